#pragma once

// Small stateless operations on local files that the rest of the sync core uses
// instead of calling the file system directly: renames, removal, the trash,
// permissions, existence tests and reading from an offset. The sync library
// adds its own operations to the same namespace.

#include "tidellib.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcFileSystem)

namespace LNT {
namespace FileSystem {

    /// The path unchanged; long paths need no prefix on this platform.
    TIDEL_EXPORT QString longWinPath(const QString &path);

    /// Hidden is a matter of the name here, so this does nothing.
    TIDEL_EXPORT void setFileHidden(const QString &path, bool hidden);

    /// Clears every write bit; when making writable, adds the write bits the
    /// process's file-creation mask allows (always the owner's). True on success.
    TIDEL_EXPORT bool setFileReadOnly(const QString &path, bool readonly);

    /// As setFileReadOnly, except that a file its owner may already write keeps
    /// its permissions when made writable.
    TIDEL_EXPORT bool setFileReadOnlyWeak(const QString &path, bool readonly);

    /// Exactly read, write and execute for the owner (0700).
    TIDEL_EXPORT bool setFolderMinimumPermissions(const QString &path);

    /// Adds write permission for the owner.
    TIDEL_EXPORT bool setUserWritePermission(const QString &path);

    /// Renames without replacing: fails when the target exists (a dangling
    /// link there counts as existing).
    TIDEL_EXPORT bool rename(const QString &from, const QString &to, QString *errorString = nullptr);

    /// Renames over an existing target in one atomic step: afterwards the target
    /// is either the old file or the new one, never missing.
    TIDEL_EXPORT bool uncheckedRenameReplace(const QString &from, const QString &to, QString *errorString);

    /// Whether the path exists. A QFileInfo of the very same path (exact
    /// spelling) is reused to spare a status call; any other is ignored.
    TIDEL_EXPORT bool fileExists(const QString &path, const QFileInfo &fileInfo = QFileInfo());

    /// Opens the file read-only and seeks to the byte offset; on failure the
    /// device's error text goes to errorString (which may be null).
    TIDEL_EXPORT bool openAndSeekFileSharedRead(QFile *file, QString *errorString, qint64 seek);

    TIDEL_EXPORT bool remove(const QString &path, QString *errorString = nullptr);

    /// Moves the file or folder to the user's trash (the XDG trash). The trash
    /// folder below the data folder ($XDG_DATA_HOME, else ~/.local/share) is made
    /// first, mode 0700; when that is impossible (no absolute data folder, or a
    /// file in the way) nothing is moved and the result is false.
    TIDEL_EXPORT bool moveToTrash(const QString &path, QString *errorString);

    /// Files are never locked against deletion on this platform.
    TIDEL_EXPORT bool isFileLocked(const QString &path);

    /// Whether the name ends in ".lnk" (case-sensitive).
    TIDEL_EXPORT bool isLnkFile(const QString &path);

    /// There are no junctions on this platform.
    TIDEL_EXPORT bool isJunction(const QString &path);

} // namespace FileSystem
} // namespace LNT
