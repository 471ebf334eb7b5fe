#pragma once

// A file's attributes as the file manager reads and applies them: its
// permission bits, logical size and access and modification times. Used to
// put back what writing a file's content changes.

#include <QString>

#include <ctime>
#include <optional>
#include <sys/types.h>

namespace NMB::Platform {

struct FileAttributes
{
    mode_t permissions = 0;
    qint64 size = 0;
    timespec accessTime {};
    timespec modificationTime {};
};

/// The attributes of the file at the path (links followed), or none with errno set.
std::optional<FileAttributes> attributesOfItem(const QString &path);

/// Applies the permissions and times; false with errno set on failure.
bool setAttributes(const FileAttributes &attributes, const QString &path);

} // namespace NMB::Platform
