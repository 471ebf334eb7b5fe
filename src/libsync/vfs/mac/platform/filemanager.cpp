/*
 * Reads a file's permission bits, size and times by path, and applies the permissions and times
 * again. The size is never applied.
 */
#include "filemanager.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace NMB::Platform {

std::optional<FileAttributes> attributesOfItem(const QString &path)
{
    struct stat status {};
    if (::stat(path.toUtf8().constData(), &status) != 0)
        return std::nullopt;
    FileAttributes attributes;
    // The mask drops the file type bits: 0100644 becomes 0644.
    attributes.permissions = status.st_mode & 07777;
    attributes.size = qint64(status.st_size);
    attributes.accessTime = status.st_atim;
    attributes.modificationTime = status.st_mtim;
    return attributes;
}

bool setAttributes(const FileAttributes &attributes, const QString &path)
{
    const QByteArray encodedPath = path.toUtf8();
    const timespec times[2] = { attributes.accessTime, attributes.modificationTime };
    // If the times fail, chmod is skipped; if chmod fails, the new times stay.
    return ::utimensat(AT_FDCWD, encodedPath.constData(), times, 0) == 0
        && ::chmod(encodedPath.constData(), attributes.permissions) == 0;
}

} // namespace NMB::Platform
