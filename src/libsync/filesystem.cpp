#include "filesystem.h"

#include "tidel_misc.h"
#include "tidel_vio_local.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace LNT {

bool FileSystem::fileEquals(const QString &fn1, const QString &fn2)
{
    QFile f1(fn1);
    QFile f2(fn2);
    if (!f1.open(QIODevice::ReadOnly) || !f2.open(QIODevice::ReadOnly)) {
        qCWarning(lcFileSystem) << "fileEquals: Failed to open " << fn1 << "or" << fn2;
        return false;
    }

    if (f1.size() != f2.size())
        return false;

    const int bufferSize = 16 * 1024;
    char buffer1[bufferSize];
    char buffer2[bufferSize];
    for (;;) {
        const qint64 size1 = f1.read(buffer1, bufferSize);
        const qint64 size2 = f2.read(buffer2, bufferSize);
        // Equal only when both reached their end together; a read error on
        // either side (a negative count) never counts as equality.
        if (size1 != size2 || size1 < 0)
            return false;
        if (size1 == 0)
            return true;
        if (std::memcmp(buffer1, buffer2, static_cast<size_t>(size1)) != 0)
            return false;
    }
}

qint64 FileSystem::getSize(const QString &filename)
{
    return QFileInfo(filename).size();
}

time_t FileSystem::getModTime(const QString &filename)
{
    tidel_file_stat_t status;
    const QByteArray path = filename.toUtf8();
    if (tidel_vio_local_stat(path.constData(), &status) != -1 && status.modtime != 0)
        return static_cast<time_t>(status.modtime);

    qCWarning(lcFileSystem) << "Could not get modification time for" << filename
                            << "with tidel, using QFileInfo (file renamed?)";
    return static_cast<time_t>(
        Utility::qDateTimeToTime_t(QFileInfo(filename).fileTime(QFileDevice::FileModificationTime)));
}

bool FileSystem::setModTime(const QString &filename, time_t modTime)
{
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = modTime;
    times[0].tv_usec = times[1].tv_usec = 0;
    const QByteArray path = filename.toUtf8();
    const int rc = c_utimes(path.constData(), times);
    if (rc != 0) {
        const int error = errno;
        qCWarning(lcFileSystem) << "Error setting mtime for" << filename << "failed: rc" << rc << ", errno:" << error;
        return false;
    }
    return true;
}

bool FileSystem::fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
{
    return getSize(fileName) != previousSize || getModTime(fileName) != previousMtime;
}

bool FileSystem::verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
{
    const qint64 currentSize = getSize(fileName);
    const time_t currentMtime = getModTime(fileName);
    if (currentSize == previousSize && currentMtime == previousMtime)
        return true;
    qCInfo(lcFileSystem) << "File" << fileName << "has changed:"
                         << "size: " << previousSize << "<->" << currentSize << ", mtime: " << qint64(previousMtime)
                         << "<->" << qint64(currentMtime);
    return false;
}

bool FileSystem::removeRecursively(const QString &path, const std::function<void(const QString &, bool)> &onDeleted,
    QStringList *errors)
{
    bool allRemoved = true;
    // A folder replaced by a link since it was discovered must not lead the
    // removal into whatever the link points to: its entries are left alone and
    // the final rmdir fails on the link, which reports the folder. The test
    // looks at the cleaned path: "link/" and "link/." reach through the link.
    const bool isLink = QFileInfo(QDir::cleanPath(path)).isSymLink();
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (!isLink && it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        // isDir() follows links: a link to a directory is removed as a link,
        // so the removal never leaves the tree.
        if (entry.isDir() && !entry.isSymLink() && !isJunction(entry.absoluteFilePath())) {
            if (!removeRecursively(path + QLatin1Char('/') + entry.fileName(), onDeleted, errors))
                allRemoved = false;
            continue;
        }
        const QString entryPath = it.filePath();
        QString removeError;
        if (FileSystem::remove(entryPath, &removeError)) {
            if (onDeleted)
                onDeleted(entryPath, false);
        } else {
            if (errors) {
                errors->append(QCoreApplication::translate("FileSystem", "Error removing '%1': %2")
                                   .arg(QDir::toNativeSeparators(entryPath), removeError));
            }
            qCWarning(lcFileSystem) << "Error removing " << entryPath << ':' << removeError;
            allRemoved = false;
        }
    }

    if (!allRemoved)
        return false;

    if (QDir().rmdir(path)) {
        if (onDeleted)
            onDeleted(path, true);
        return true;
    }
    if (errors) {
        errors->append(
            QCoreApplication::translate("FileSystem", "Could not remove folder '%1'").arg(QDir::toNativeSeparators(path)));
    }
    qCWarning(lcFileSystem) << "Error removing folder" << path;
    return false;
}

bool FileSystem::getInode(const QString &filename, quint64 *inode)
{
    tidel_file_stat_t status;
    const QByteArray path = filename.toUtf8();
    if (tidel_vio_local_stat(path.constData(), &status) == 0) {
        *inode = status.inode;
        return true;
    }
    return false;
}

FilePermissionHolder::FilePermissionHolder(QString path)
    : _file(path)
    // Only the file's own bits: Qt's "user" flags say what this process may
    // do, which for the super-user includes writing any file, and setting
    // them back would make a read-only file writable.
    , _permissions(_file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser))
    , _hadFile(_file.exists())
{
}

FilePermissionHolder::~FilePermissionHolder()
{
    if (_hadFile)
        _file.setPermissions(_permissions);
}

} // namespace LNT
