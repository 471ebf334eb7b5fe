/*
 * Reads and writes extended attributes through the system's own calls. Each function converts the
 * name with attributeName and hands back the system's result and errno. The three that change a
 * file first ask fileCallFault, and a result other than 0 fails them before the system is reached;
 * the two reads never ask.
 */
#include "extendedattributes.h"

#include "filecalls.h"

#include <sys/xattr.h>

namespace NMB::Platform {

QByteArray attributeName(const char *name)
{
    return QByteArrayLiteral("user.") + name;
}

ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
    // A null buffer forces the size to 0, which makes the system report the value's length and
    // copy nothing.
    return ::getxattr(path, attributeName(name).constData(), value, value ? size : 0);
}

ssize_t fgetxattr(int fileDescriptor, const char *name, void *value, size_t size)
{
    return ::fgetxattr(fileDescriptor, attributeName(name).constData(), value, value ? size : 0);
}

int setxattr(const char *path, const char *name, const void *value, size_t size)
{
    if (const int fault = fileCallFault(FileCall::SetAttribute, path)) {
        errno = fault;
        return -1;
    }
    // Flags of 0 create the attribute or replace an existing value.
    return ::setxattr(path, attributeName(name).constData(), value, size, 0);
}

int fsetxattr(int fileDescriptor, const char *name, const void *value, size_t size)
{
    if (const int fault = fileCallFault(FileCall::SetAttribute, fileDescriptor)) {
        errno = fault;
        return -1;
    }
    return ::fsetxattr(fileDescriptor, attributeName(name).constData(), value, size, 0);
}

int fremovexattr(int fileDescriptor, const char *name)
{
    if (const int fault = fileCallFault(FileCall::SetAttribute, fileDescriptor)) {
        errno = fault;
        return -1;
    }
    return ::fremovexattr(fileDescriptor, attributeName(name).constData());
}

} // namespace NMB::Platform
