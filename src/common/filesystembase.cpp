#include "filesystembase.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcFileSystem, "common.filesystem", QtInfoMsg)

namespace LNT {
namespace FileSystem {

namespace {

    constexpr QFile::Permissions allWritePermissions =
        QFile::WriteOwner | QFile::WriteUser | QFile::WriteGroup | QFile::WriteOther;

    // The file-creation mask, read without changing it: setting it to 0 for a
    // moment, as umask(2) alone would need, gives files that other threads
    // create meanwhile world-writable modes.
    mode_t readFileCreationMask()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        // Files under /proc report size 0, so read to the end rather than test atEnd().
        if (status.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = status.readAll().split('\n');
            for (const QByteArray &line : lines) {
                if (line.startsWith("Umask:")) {
                    bool ok = false;
                    const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                    if (ok)
                        return mode_t(mask);
                }
            }
        }
        // Unknown: assume the strictest common mask, so that nobody but the
        // owner gains write permission.
        return S_IWGRP | S_IWOTH;
    }

    QFile::Permissions defaultWritePermissions()
    {
        static const QFile::Permissions permissions = [] {
            const mode_t mask = readFileCreationMask();
            QFile::Permissions result = QFile::WriteUser;
            if (!(mask & S_IWGRP))
                result |= QFile::WriteGroup;
            if (!(mask & S_IWOTH))
                result |= QFile::WriteOther;
            return result;
        }();
        return permissions;
    }

    // rename(2) errors that mean the existing target stood in the way.
    bool isTargetError(int error)
    {
        return error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == EBUSY;
    }

    /// Creates each missing folder of the absolute `path` with mode 0700.
    bool makePrivatePath(const QString &path)
    {
        QString current;
        const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (const QString &segment : segments) {
            current += QLatin1Char('/') + segment;
            const QByteArray encoded = QFile::encodeName(current);
            if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
                qCWarning(lcFileSystem) << "Could not create" << current << ::strerror(errno);
                return false;
            }
        }
        return QFileInfo(path).isDir();
    }

    /// The user's trash folder must be there before QFile::moveToTrash runs: when
    /// it cannot make it, Qt puts the file into "files/" below the process's
    /// current folder and reports success.
    bool ensureHomeTrashFolder()
    {
        const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (dataHome.isEmpty() || QDir::isRelativePath(dataHome)) {
            qCWarning(lcFileSystem) << "No usable data folder for the trash:" << dataHome;
            return false;
        }
        const QString trash = dataHome + QStringLiteral("/Trash");
        if (!makePrivatePath(trash)) {
            qCWarning(lcFileSystem) << "The trash folder" << trash << "is not a folder";
            return false;
        }
        return true;
    }

} // namespace

QString longWinPath(const QString &path)
{
    return path;
}

void setFileHidden(const QString &, bool)
{
}

bool setFileReadOnly(const QString &path, bool readonly)
{
    QFile file(path);
    QFile::Permissions permissions = file.permissions();
    permissions &= ~allWritePermissions;
    if (!readonly)
        permissions |= defaultWritePermissions();
    return file.setPermissions(permissions);
}

bool setFileReadOnlyWeak(const QString &path, bool readonly)
{
    QFile file(path);
    if (!readonly && (file.permissions() & QFile::WriteOwner))
        return true; // already writable; keep what the user chose
    return setFileReadOnly(path, readonly);
}

bool setFolderMinimumPermissions(const QString &path)
{
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool setUserWritePermission(const QString &path)
{
    QFile file(path);
    return file.setPermissions(file.permissions() | QFile::WriteUser);
}

bool rename(const QString &from, const QString &to, QString *errorString)
{
    QFile source(from);
    QString error;
    // QFile sees an existing target only through a status call that follows
    // links. Onto a dangling link it falls back to copying through the link:
    // the content lands wherever the link points, the link stays, and the
    // source is gone. Such a target counts as existing.
    const QFileInfo target(to);
    if (target.isSymLink() && !target.exists()) {
        error = QCoreApplication::translate("QFile", "Destination file exists");
    } else {
        if (source.rename(to))
            return true;
        error = source.errorString();
    }
    qCWarning(lcFileSystem) << "Error renaming file" << from << "to" << to << "failed: " << error;
    if (errorString)
        *errorString = error;
    return false;
}

bool uncheckedRenameReplace(const QString &from, const QString &to, QString *errorString)
{
    QString unused;
    QString &errorText = errorString ? *errorString : unused;
    // One rename(2) replaces the target atomically; removing the target first
    // would lose it whenever the rename then failed.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;

    const int error = errno;
    errorText = qt_error_string(error);
    if (isTargetError(error))
        qCWarning(lcFileSystem) << "Target file could not be removed." << to << errorText;
    qCWarning(lcFileSystem) << "Renaming temp file to final failed: " << errorText;
    return false;
}

bool fileExists(const QString &path, const QFileInfo &fileInfo)
{
    if (fileInfo.filePath() != path)
        return QFileInfo::exists(path);
    return fileInfo.exists();
}

bool openAndSeekFileSharedRead(QFile *file, QString *errorString, qint64 seek)
{
    QString unused;
    QString &error = errorString ? *errorString : unused;
    error.clear();
    if (!file->open(QIODevice::ReadOnly) || !file->seek(seek)) {
        error = file->errorString();
        return false;
    }
    return true;
}

bool remove(const QString &path, QString *errorString)
{
    QFile file(path);
    if (file.remove())
        return true;
    if (errorString)
        *errorString = file.errorString();
    return false;
}

bool moveToTrash(const QString &path, QString *errorString)
{
    QFile file(path);
    if (ensureHomeTrashFolder() && file.moveToTrash())
        return true;
    if (errorString)
        *errorString = QCoreApplication::translate("FileSystem", "Delete canceled because move to trash failed!");
    return false;
}

bool isFileLocked(const QString &)
{
    return false;
}

bool isLnkFile(const QString &path)
{
    return path.endsWith(QLatin1String(".lnk"));
}

bool isJunction(const QString &)
{
    return false;
}

} // namespace FileSystem
} // namespace LNT
