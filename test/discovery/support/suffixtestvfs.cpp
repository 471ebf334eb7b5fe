/*
 * Fakes suffix-style placeholders on a real folder: a placeholder is a regular file that ends in
 * the suffix and holds one space. Operations that write placeholders build their paths from the
 * local folder, so it must be set before them; the listing hook works on the entry it is handed.
 * The delay settings are shared with the listing's thread and go through the mutex, while the
 * recorded lists and pin states have no lock.
 */
#include "suffixtestvfs.h"

#include "syncfileitem.h"
#include "tidel_vio_local.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

namespace LNT {
namespace Test {

SuffixTestVfs::SuffixTestVfs(const QString &localFolder)
    : VfsOff(nullptr)
{
    setLocalFolder(localFolder);
}

SuffixTestVfs::~SuffixTestVfs() = default;

void SuffixTestVfs::setEntryDelay(const QString &absoluteDirectoryPath, int millisecondsPerEntry)
{
    QMutexLocker lock(&_mutex);
    _slowDirectory = absoluteDirectoryPath;
    _delayMilliseconds = millisecondsPerEntry;
}

void SuffixTestVfs::setLocalFolder(const QString &absoluteFolder)
{
    // QDir would turn an empty path into ".", so empty stays empty. Otherwise it drops a trailing
    // slash: "/t/s/" is kept as "/t/s".
    _localFolder = absoluteFolder.isEmpty() ? QString() : QDir(absoluteFolder).path();
}

bool SuffixTestVfs::createPlaceholder(const SyncFileItem &item)
{
    if (failPlaceholderCreation || !item._file.endsWith(suffix()))
        return false;
    QFile file(_localFolder + QLatin1Char('/') + item._file);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(" ", 1) == 1;
}

void SuffixTestVfs::dehydratePlaceholder(const SyncFileItem &item, bool)
{
    QFile::remove(_localFolder + QLatin1Char('/') + item._file);
    // The copy gets the new name, so the caller's item keeps the old one, which is also what is
    // recorded.
    SyncFileItem placeholder = item;
    placeholder._file = item._renameTarget;
    if (createPlaceholder(placeholder))
        dehydrated.append(item._file);
}

bool SuffixTestVfs::convertToPlaceholder(const QString &fileName, const SyncFileItem &)
{
    converted.append(fileName);
    return !failConversion;
}

bool SuffixTestVfs::isDehydratedPlaceholder(const QString &filePath, bool)
{
    const QFileInfo info(filePath);
    if (!filePath.endsWith(suffix()) || !info.isFile() || info.isSymLink() || info.size() != 1)
        return false;
    QFile file(filePath);
    return file.open(QIODevice::ReadOnly) && file.readAll() == " ";
}

bool SuffixTestVfs::statTypeVirtualFile(tidel_file_stat_t *stat, void *, const QString &directoryPath)
{
    int delay = 0;
    {
        QMutexLocker lock(&_mutex);
        if (_slowDirectory.isEmpty() || _slowDirectory == directoryPath)
            delay = _delayMilliseconds;
    }
    // Sleeps after the lock is gone, so `setEntryDelay` does not wait for a slow listing.
    if (delay > 0)
        QThread::msleep(static_cast<unsigned long>(delay));

    if (stat->type != ItemTypeFile || !stat->name.endsWith(suffix().toUtf8()))
        return false;
    stat->type = ItemTypeVirtualFile;
    return true;
}

bool SuffixTestVfs::setPinState(const QString &folderPath, PinState state)
{
    pinStates.insert(folderPath, state);
    return true;
}

Optional<PinState> SuffixTestVfs::pinState(const QString &folderPath)
{
    const auto found = pinStates.constFind(folderPath);
    if (found == pinStates.constEnd())
        return {};
    return *found;
}

} // namespace Test
} // namespace LNT
