/*
 * Fills a FileStatus from a single statx call, which, unlike stat, can also report the creation
 * time.
 */
#include "filestatus.h"


#include <fcntl.h>
#include <sys/stat.h>

namespace NMB::Platform {

namespace {
    timespec toTimespec(const struct statx_timestamp &t)
    {
        timespec result {};
        result.tv_sec = t.tv_sec;
        result.tv_nsec = t.tv_nsec;
        return result;
    }
}

std::optional<FileStatus> fileStatus(const QString &path)
{
    struct statx buffer {};
    const QByteArray encoded = path.toUtf8();
    if (::statx(AT_FDCWD, encoded.constData(), 0, STATX_BASIC_STATS | STATX_BTIME, &buffer) != 0)
        return std::nullopt;
    FileStatus status;
    // What is neither a regular file nor a folder, such as a socket, keeps the type Other.
    if (S_ISREG(buffer.stx_mode))
        status.type = FileStatus::Type::File;
    else if (S_ISDIR(buffer.stx_mode))
        status.type = FileStatus::Type::Folder;
    status.size = qint64(buffer.stx_size);
    status.st_atimespec = toTimespec(buffer.stx_atime);
    status.st_mtimespec = toTimespec(buffer.stx_mtime);
    // The returned mask tells whether the creation time was filled in; otherwise the member keeps
    // its zero value.
    if (buffer.stx_mask & STATX_BTIME)
        status.st_birthtimespec = toTimespec(buffer.stx_btime);
    return status;
}

} // namespace NMB::Platform
