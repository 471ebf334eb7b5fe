#pragma once

// The sync library's file operations, added to the low-level library's
// `LNT::FileSystem` namespace: content comparison, sizes and modification
// times, change detection against remembered values, recursive removal with
// per-entry reporting, and the inode of a path. Failures are results (false,
// or a fallback value) plus a warning on "common.filesystem"; nothing throws.

#include "filesystembase.h"
#include "nimbrasynclib.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <ctime>
#include <functional>

namespace LNT {
namespace FileSystem {

    /// True when both files can be opened, have the same size and the same
    /// bytes. Reads in fixed blocks, and nothing when the sizes differ.
    NIMBRASYNC_EXPORT bool fileEquals(const QString &fn1, const QString &fn2);

    /// The file's size (0 for a missing file).
    NIMBRASYNC_EXPORT qint64 getSize(const QString &filename);

    /// The modification time in seconds since the epoch; falls back to
    /// QFileInfo (with a warning) when the low-level status read fails.
    NIMBRASYNC_EXPORT time_t getModTime(const QString &filename);

    /// Sets access and modification time to the given second.
    NIMBRASYNC_EXPORT bool setModTime(const QString &filename, time_t modTime);

    /// True when size or modification time differ from the remembered ones.
    NIMBRASYNC_EXPORT bool fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime);

    /// True when size and modification time still match the remembered ones;
    /// logs the difference otherwise.
    NIMBRASYNC_EXPORT bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime);

    /// Removes the directory `path` and everything below it. Symbolic links
    /// are removed, never followed. Children are reported through `onDeleted`
    /// (path, is-directory) before their parent; an entry that cannot be
    /// removed adds a text to `errors` and keeps its ancestors in place, while
    /// the rest is still removed. True when the whole tree is gone.
    NIMBRASYNC_EXPORT bool removeRecursively(const QString &path,
        const std::function<void(const QString &path, bool isDir)> &onDeleted = nullptr,
        QStringList *errors = nullptr);

    /// The inode number of the path (links not followed); false, and `inode`
    /// untouched, when it cannot be read.
    NIMBRASYNC_EXPORT bool getInode(const QString &filename, quint64 *inode);

} // namespace FileSystem

/// Puts a file's permission bits back when it goes out of scope, for code that
/// has to make a read-only file writable for a moment. A file that did not
/// exist when the holder was made is left alone.
class NIMBRASYNC_EXPORT FilePermissionHolder
{
public:
    explicit FilePermissionHolder(QString path);
    ~FilePermissionHolder();

    FilePermissionHolder(const FilePermissionHolder &) = delete;
    FilePermissionHolder &operator=(const FilePermissionHolder &) = delete;

private:
    QFile _file;
    QFileDevice::Permissions _permissions;
    bool _hadFile; // restoring "no permissions" would lock out a file made meanwhile
};

} // namespace LNT
