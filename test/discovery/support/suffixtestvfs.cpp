#include "suffixtestvfs.h"

#include "syncfileitem.h"
#include "tidel_vio_local.h"

#include <QFile>
#include <QMutexLocker>
#include <QThread>

namespace LNT {
namespace Test {

SuffixTestVfs::SuffixTestVfs()
    : VfsOff(nullptr)
{
}

SuffixTestVfs::~SuffixTestVfs() = default;

void SuffixTestVfs::setEntryDelay(const QString &absoluteDirectoryPath, int millisecondsPerEntry)
{
    QMutexLocker lock(&_mutex);
    _slowDirectory = absoluteDirectoryPath;
    _delayMilliseconds = millisecondsPerEntry;
}

bool SuffixTestVfs::createPlaceholder(const SyncFileItem &item)
{
    QFile file(_localFolder + QLatin1Char('/') + item._file + suffix());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(" ", 1) == 1;
}

bool SuffixTestVfs::statTypeVirtualFile(tidel_file_stat_t *stat, void *, const QString &directoryPath)
{
    int delay = 0;
    {
        QMutexLocker lock(&_mutex);
        if (_slowDirectory.isEmpty() || _slowDirectory == directoryPath)
            delay = _delayMilliseconds;
    }
    if (delay > 0)
        QThread::msleep(static_cast<unsigned long>(delay));

    if (stat->type != ItemTypeFile || !stat->name.endsWith(suffix().toUtf8()))
        return false;
    stat->type = ItemTypeVirtualFile;
    return true;
}

Optional<PinState> SuffixTestVfs::pinState(const QString &)
{
    return {};
}

} // namespace Test
} // namespace LNT
