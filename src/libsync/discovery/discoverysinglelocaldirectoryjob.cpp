#include "discoverysinglelocaldirectoryjob.h"

#include "locallistingset.h"
#include "threadhandoff.h"
#include "tidel_vio_local.h"
#include "vfs.h"

#include <QDir>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>

namespace LNT {

namespace {

    Q_LOGGING_CATEGORY(lcLocalListing, "sync.discoveryphase", QtInfoMsg)

    QString withoutTrailingSlash(QString path)
    {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path;
    }

    LocalInfo localInfoFrom(const tidel_file_stat_t &entry, const QString &name)
    {
        LocalInfo info;
        info.name = name;
        info.creationTime = entry.creationTime;
        info.modtime = entry.modtime;
        info.size = entry.size;
        info.inode = entry.inode;
        info.type = entry.type;
        info.isDirectory = entry.type == ItemTypeDirectory;
        info.isHidden = entry.isHidden;
        info.isVirtualFile = entry.type == ItemTypeVirtualFile || entry.type == ItemTypeVirtualFileDownload;
        info.isSymLink = entry.type == ItemTypeSymlink;
        return info;
    }

} // namespace

DiscoverySingleLocalDirectoryJob::DiscoverySingleLocalDirectoryJob(
    const QString &localRoot, const QString &relativePath, Vfs *vfs, QObject *parent)
    : QObject(parent)
    , _path(localRoot + relativePath)
    , _relativePath(withoutTrailingSlash(relativePath))
    , _vfs(vfs)
{
    qRegisterMetaType<QList<LocalInfo>>("QVector<LocalInfo>");
    // Items leave this job on a pool thread.
    registerSyncFileItemMetaTypes();
}

void DiscoverySingleLocalDirectoryJob::run()
{
    // Everything set up before the start (see startOnGlobalThreadPool).
    markHandoffAcquire(this);
    if (!_listings) {
        list();
        return;
    }
    if (_listings->runBegins(this))
        list();
    // The run may let go of the Vfs from here on.
    _listings->runEnds();
}

void DiscoverySingleLocalDirectoryJob::list()
{
    const QString path = withoutTrailingSlash(_path);

    tidel_vio_handle_t *directory = tidel_vio_local_opendir(path);
    if (!directory) {
        const int error = errno;
        qCInfo(lcLocalListing) << "Error while opening directory" << path << error;
        const QString errorText = tr("Error while opening directory %1").arg(path);
        switch (error) {
        case EACCES:
            emit finishedUnreadable(tr("Directory not accessible on client, permission denied"));
            return;
        case ENOENT:
            emit finishedFatalError(tr("Directory not found: %1").arg(path));
            return;
        case ENOTDIR:
            // The entry became a file since its parent was listed: leave it
            // for the next run rather than ending this one.
            emit finishedNonFatalError(errorText);
            return;
        default:
            emit finishedFatalError(errorText);
            return;
        }
    }

    QList<LocalInfo> entries;
    int readError = 0;
    for (;;) {
        errno = 0;
        const std::unique_ptr<tidel_file_stat_t> entry = tidel_vio_local_readdir(directory, _vfs);
        if (!entry) {
            readError = errno;
            break;
        }
        if (entry->statusError != 0) {
            // The entry is there but cannot be examined: taking it for absent
            // would make it look removed here.
            const int error = entry->statusError;
            tidel_vio_local_closedir(directory);
            qCWarning(lcLocalListing) << "Cannot examine an entry of" << path << entry->name << "- errno:" << error;
            const QString reason = error == EACCES ? tr("permission denied") : QString::fromLocal8Bit(strerror(error));
            emit finishedUnreadable(tr("Directory not accessible on client, its entries cannot be examined: %1").arg(reason));
            return;
        }
        if (entry->type == ItemTypeSkip)
            continue;

        // Names are UTF-8 on this platform whatever the locale says; bytes
        // that do not decode make the entry unusable for the server. Left out
        // and named, as other names that cannot be synced are: no error of the
        // run, which the user could not end by any sync.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString name = decoder.decode(entry->name);
        if (decoder.hasError()) {
            emit childIgnored(true);
            auto item = SyncFileItemPtr::create();
            item->_file = _relativePath.isEmpty() ? name : _relativePath + QLatin1Char('/') + name;
            item->_instruction = TIDEL_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::FileIgnored;
            item->_errorString = tr("The file name is not valid UTF-8, which the server needs. Please rename the file.");
            emit itemDiscovered(item);
            continue;
        }
        entries.append(localInfoFrom(*entry, name));
    }

    if (readError != 0) {
        // Some file systems end the listing of an empty directory with EINVAL.
        const bool emptyDirectory = readError == EINVAL
            && QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (!emptyDirectory) {
            tidel_vio_local_closedir(directory);
            qCWarning(lcLocalListing) << "readdir failed for file in " << path << " - errno: " << readError;
            emit finishedFatalError(tr("Error while reading directory %1").arg(path));
            return;
        }
    }

    errno = 0;
    tidel_vio_local_closedir(directory);
    if (errno != 0)
        qCWarning(lcLocalListing) << "closedir failed for file in " << path << " - errno: " << errno;
    emit finished(entries);
}

} // namespace LNT
