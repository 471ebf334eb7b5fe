#include "extendedattributes.h"

#include <sys/xattr.h>

namespace NMB::Platform {

QByteArray attributeName(const char *name)
{
    return QByteArrayLiteral("user.") + name;
}

ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
    return ::getxattr(path, attributeName(name).constData(), value, value ? size : 0);
}

int setxattr(const char *path, const char *name, const void *value, size_t size)
{
    return ::setxattr(path, attributeName(name).constData(), value, size, 0);
}

int fsetxattr(int fileDescriptor, const char *name, const void *value, size_t size)
{
    return ::fsetxattr(fileDescriptor, attributeName(name).constData(), value, size, 0);
}

} // namespace NMB::Platform
