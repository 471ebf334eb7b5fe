#pragma once

// A file's status as the plug-in reads it: type, size and the access,
// modification and creation times. Links are followed. Where the file system
// keeps no creation time, it reads as zero seconds.

#include <QString>

#include <ctime>
#include <optional>

namespace NMB::Platform {

struct FileStatus
{
    enum class Type { File, Folder, Other };

    Type type = Type::Other;
    qint64 size = 0;
    timespec st_atimespec {};
    timespec st_mtimespec {};
    timespec st_birthtimespec {};
};

/// The status of the file at the path, or none with errno set.
std::optional<FileStatus> fileStatus(const QString &path);

} // namespace NMB::Platform
