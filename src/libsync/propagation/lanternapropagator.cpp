#include "lanternapropagator.h"

#include "account.h"
#include "adjustrenamedpath.h"
#include "propagateitemjob.h"
#include "propagaterootdirectory.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <limits>

namespace LNT {

namespace {

    QString withTrailingSlash(const QString &path)
    {
        return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    }

    /// A decimal 64-bit value of the variable, or `fallback` when it is unset or does not parse.
    qint64 environmentBytes(const char *name, qint64 fallback)
    {
        bool ok = false;
        const qint64 value = qEnvironmentVariable(name).toLongLong(&ok, 10);
        return ok ? value : fallback;
    }

    bool isInstruction(const SyncFileItemPtr &item, tidel_instructions_e instruction)
    {
        return item->_instruction == instruction;
    }

} // namespace

qint64 freeSpaceLimit()
{
    static const qint64 limit = environmentBytes("LANTERNA_FREE_SPACE_BYTES", 250 * 1000 * 1000);
    return limit;
}

qint64 criticalFreeSpaceLimit()
{
    static const qint64 configured = environmentBytes("LANTERNA_CRITICAL_FREE_SPACE_BYTES", 50 * 1000 * 1000);
    return qMax(qint64(0), qMin(configured, freeSpaceLimit()));
}

QString criticalFreeSpaceLimitText()
{
    return QCoreApplication::translate("LNT::LanternaPropagator",
        ": the limit is %1 bytes, set by the environment variable LANTERNA_CRITICAL_FREE_SPACE_BYTES and never "
        "above LANTERNA_FREE_SPACE_BYTES")
        .arg(criticalFreeSpaceLimit());
}

LanternaPropagator::LanternaPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
    SyncJournalDb *journal)
    : _localRootPath(withTrailingSlash(localDir))
    , _remoteRootPath(withTrailingSlash(remoteFolder))
    , _journal(journal)
    , _account(account)
    , _ownedBandwidthManager(createBandwidthManager(this))
    , _bandwidthManager(*_ownedBandwidthManager)
{
    registerPropagatorMetaTypes();
}

LanternaPropagator::~LanternaPropagator()
{
    // Item jobs take themselves off the active job list when they die, so
    // they have to go while the members still exist, not in ~QObject. A job
    // that owns others (directories) deletes them itself; the guards notice.
    delete _rootJob;
    _rootJob = nullptr;
    QList<QPointer<PropagatorJob>> jobs;
    for (PropagatorJob *job : findChildren<PropagatorJob *>(Qt::FindDirectChildrenOnly))
        jobs.append(job);
    for (const QPointer<PropagatorJob> &job : jobs)
        delete job.data();
}

AccountPtr LanternaPropagator::account() const
{
    return _account;
}

void LanternaPropagator::setSyncOptions(const SyncOptions &options)
{
    _syncOptions = options;
    // A chunk size below 1 would make the uploads divide by zero or never advance.
    const SyncOptions defaults;
    const auto guard = [](qint64 &size, qint64 fallback, const char *what) {
        if (size < 1) {
            qCWarning(lcPropagator) << "Invalid" << what << "chunk size" << size << "- using" << fallback;
            size = fallback;
        }
    };
    guard(_syncOptions._initialChunkSize, defaults._initialChunkSize, "initial");
    guard(_syncOptions._minChunkSize, defaults._minChunkSize, "minimum");
    guard(_syncOptions._maxChunkSize, defaults._maxChunkSize, "maximum");
    _currentChunkSize = _syncOptions._initialChunkSize;
}

void LanternaPropagator::setDownloadLimit(qint64 limit)
{
    _downloadLimit = static_cast<qint32>(limit);
    emit downloadLimitChanged();
}

void LanternaPropagator::setUploadLimit(qint64 limit)
{
    _uploadLimit = static_cast<qint32>(limit);
    emit uploadLimitChanged();
}

QString LanternaPropagator::getFilePath(const QString &relativePath) const
{
    return _localRootPath + relativePath;
}

QString LanternaPropagator::adjustRenamedPath(const QString &path) const
{
    return LNT::adjustRenamedPath(_renamedFolders, path);
}

void LanternaPropagator::recordRenamedFolder(const QString &from, const QString &to)
{
    _renamedFolders.insert(from, to);
}

bool LanternaPropagator::moveFolderRecords(const QString &from, const QString &to)
{
    if (!_journal->moveFileRecords(currentRecordPath(from), to))
        return false;
    _movedRecordFolders.insert(from, to);
    return true;
}

QString LanternaPropagator::currentRecordPath(const QString &path) const
{
    return LNT::adjustRenamedPath(_movedRecordFolders, path);
}

QString LanternaPropagator::currentRecordPath(const SyncFileItem &item) const
{
    return currentRecordPath(item._originalFile.isEmpty() ? item._file : item._originalFile);
}

qint64 LanternaPropagator::knownFolderQuota(const QString &folder) const
{
    return _knownFolderQuota.value(folder, std::numeric_limits<qint64>::max());
}

void LanternaPropagator::rememberFolderQuota(const QString &folder, qint64 bytes)
{
    _knownFolderQuota[folder] = qMin(knownFolderQuota(folder), bytes);
}

void LanternaPropagator::spendFolderQuota(const QString &folder, qint64 bytes)
{
    const auto quota = _knownFolderQuota.find(folder);
    if (quota != _knownFolderQuota.end())
        quota.value() -= bytes;
}

bool LanternaPropagator::localFileNameClash(const QString &relativePath)
{
    const QString file = _localRootPath + relativePath;
    if (file.isEmpty() || !Utility::fsCasePreserving())
        return false;
    const QFileInfo info(file);
    if (!info.exists()) {
        qCWarning(lcPropagator) << "No valid fileinfo" << file;
        return false;
    }
    const QString canonical = info.canonicalFilePath().normalized(QString::NormalizationForm_C);
    // A difference only in the path of the sync root itself is no clash.
    return canonical != file && !canonical.endsWith(relativePath, Qt::CaseSensitive);
}

DiskSpaceState LanternaPropagator::diskSpaceCheck() const
{
    const qint64 freeBytes = Utility::freeDiskSpace(_localRootPath);
    if (freeBytes < 0)
        return DiskSpaceState::SpaceOk;
    if (freeBytes < criticalFreeSpaceLimit())
        return DiskSpaceState::SpaceCritical;
    if (freeBytes - (_rootJob ? _rootJob->committedDiskSpace() : 0) < freeSpaceLimit())
        return DiskSpaceState::SpaceBelowReserve;
    return DiskSpaceState::SpaceOk;
}

bool LanternaPropagator::updateMetadata(const SyncFileItem &item)
{
    return updateMetadata(item, _localRootPath, *_journal, *_syncOptions._vfs);
}

bool LanternaPropagator::updateMetadata(const SyncFileItem &item, const QString &localDir, SyncJournalDb &journal, Vfs &vfs)
{
    const QString fsPath = localDir + item.destination();
    vfs.convertToPlaceholder(fsPath, item);
    const SyncJournalFileRecord record = item.toSyncJournalFileRecordWithInode(fsPath);
    // Nothing lies below a file. Records left there from when the path was a
    // folder (whatever became of the local folder) would have a later run take
    // what appears at those paths again for synced content, and remove it.
    const bool isFile = record._type == ItemTypeFile || record._type == ItemTypeVirtualFile
        || record._type == ItemTypeVirtualFileDownload || record._type == ItemTypeVirtualFileDehydration;
    if (isFile && !journal.deleteFileRecord(QString::fromUtf8(record._path), true))
        return false;
    return journal.setFileRecord(record);
}

void LanternaPropagator::reportItemCompleted(const SyncFileItemPtr &item)
{
    emit itemCompleted(item);
}

void LanternaPropagator::reportTouchedFile(const QString &fileName)
{
    emit touchedFile(fileName);
}

void LanternaPropagator::reportSeenLockedFile(const QString &fileName)
{
    emit seenLockedFile(fileName);
}

void LanternaPropagator::reportInsufficientRemoteStorage()
{
    emit insufficientRemoteStorage();
}

void LanternaPropagator::reportInsufficientLocalStorage()
{
    emit insufficientLocalStorage();
}

void LanternaPropagator::reportProgress(const SyncFileItem &item, qint64 bytes)
{
    emit progress(item, bytes);
}

void LanternaPropagator::reportFileTotal(const SyncFileItem &item, qint64 newSize)
{
    emit updateFileTotal(item, newSize);
}

void LanternaPropagator::start(const SyncFileItemVector &items)
{
    delete _rootJob;
    _rootJob = new PropagateRootDirectory(this);

    // (destination prefix, directory job) of the folders that enclose the current item.
    QList<QPair<QString, PropagateDirectory *>> directories { { QString(), _rootJob } };
    // Removals run last; the one found last comes first.
    QList<PropagatorJob *> deferredJobs;
    QString removedPrefix;
    QString conflictPrefix;
    // A local folder that a file from the server replaces: what it holds of the synced
    // content the server no longer has is removed, as any removal, before the file
    // arrives; the folder then goes when empty, else it is kept as a conflict copy.
    // Nothing else in it is carried out on its own, but for renames out of it (an
    // upload into it would only fail, the server holding a file there).
    QString replacedFolderPrefix;
    // A job that runs after the main tree (a folder's removal, a type change)
    // completes the folders that enclose it only once it ran: they keep their
    // old etags in this run, so that the next run lists them again whether it
    // ran or not. Recording the server's new etag above it before would have
    // the next run take the journal's stale record of the path for the
    // server's entry.
    const auto keepOldEtagsOfEnclosingFolders = [&directories] {
        for (const auto &entry : std::as_const(directories)) {
            if (entry.second->_item->_instruction == TIDEL_INSTRUCTION_UPDATE_METADATA)
                entry.second->_item->_instruction = TIDEL_INSTRUCTION_NONE;
            else
                entry.second->_recordedEtag = PropagateDirectory::RecordedEtag::PreviousEtag;
        }
    };

    for (const SyncFileItemPtr &item : items) {
        if (!replacedFolderPrefix.isEmpty()
            && (item->destination().startsWith(replacedFolderPrefix)
                || (item->_file.startsWith(replacedFolderPrefix) && !isInstruction(item, TIDEL_INSTRUCTION_RENAME)))
            && !(isInstruction(item, TIDEL_INSTRUCTION_REMOVE) && item->_direction == SyncFileItem::Down)) {
            qCInfo(lcPropagator) << "Skipping job inside a folder that a file replaces" << item->_file << item->_instruction;
            item->_instruction = TIDEL_INSTRUCTION_NONE;
            continue;
        }

        if (!removedPrefix.isEmpty() && item->_file.startsWith(removedPrefix)) {
            auto *removal = deferredJobs.isEmpty() ? nullptr : qobject_cast<PropagateDirectory *>(deferredJobs.first());
            if (isInstruction(item, TIDEL_INSTRUCTION_REMOVE)) {
                qCInfo(lcPropagator) << "Removal of item" << item->_file
                                     << "already taken care of. (by the removal of the parent directory). Propagation ignored.";
                if (removal)
                    ++removal->_item->_affectedItems;
                continue;
            }
            if (item->isDirectory()
                && (isInstruction(item, TIDEL_INSTRUCTION_NEW) || isInstruction(item, TIDEL_INSTRUCTION_TYPE_CHANGE))) {
                qCInfo(lcPropagator) << item->_file << "New directory within a deleted directory. Propagation ignored.";
                if (removal)
                    ++removal->_item->_affectedItems;
                continue;
            }
            if (isInstruction(item, TIDEL_INSTRUCTION_IGNORE))
                continue;
            if (!isInstruction(item, TIDEL_INSTRUCTION_RENAME)) {
                qCWarning(lcPropagator) << "WARNING:  Job within a removed directory?  This should not happen!"
                                        << item->_file << item->_instruction;
            }
        }

        if (!conflictPrefix.isEmpty()) {
            if (item->destination().startsWith(conflictPrefix)) {
                qCInfo(lcPropagator) << "Skipping job inside CONFLICT directory" << item->_file << item->_instruction;
                item->_instruction = TIDEL_INSTRUCTION_NONE;
                continue;
            }
            conflictPrefix.clear();
        }

        while (!item->destination().startsWith(directories.last().first))
            directories.removeLast();

        if (item->isDirectory()) {
            auto *directory = new PropagateDirectory(this, item);
            if (isInstruction(item, TIDEL_INSTRUCTION_TYPE_CHANGE) && item->_direction == SyncFileItem::Up) {
                // Nothing is uploaded into the new folder in this run; the next run does it.
                const QString inside = item->destination() + QLatin1Char('/');
                for (const SyncFileItemPtr &other : items) {
                    if (other->destination().startsWith(inside))
                        other->_instruction = TIDEL_INSTRUCTION_NONE;
                }
                requestFollowUp();
            }
            if (isInstruction(item, TIDEL_INSTRUCTION_REMOVE)) {
                deferredJobs.prepend(directory);
                removedPrefix = item->_file + QLatin1Char('/');
                keepOldEtagsOfEnclosingFolders();
            } else {
                directories.last().second->_subJobs.appendJob(directory);
            }
            directories.append({ item->destination() + QLatin1Char('/'), directory });
        } else {
            if (isInstruction(item, TIDEL_INSTRUCTION_TYPE_CHANGE)) {
                if (PropagateItemJob *job = createJob(item))
                    deferredJobs.prepend(job);
                keepOldEtagsOfEnclosingFolders();
                if (item->_direction == SyncFileItem::Down)
                    replacedFolderPrefix = item->_file + QLatin1Char('/');
                else
                    removedPrefix = item->_file + QLatin1Char('/');
            } else {
                directories.last().second->_subJobs.appendItem(item);
            }
            if (isInstruction(item, TIDEL_INSTRUCTION_CONFLICT))
                conflictPrefix = item->_file + QLatin1Char('/');
        }
    }

    for (PropagatorJob *job : std::as_const(deferredJobs))
        _rootJob->_dirDeletionJobs.appendJob(job);

    connect(_rootJob, &PropagatorJob::finished, this, &LanternaPropagator::emitFinished);
    _scheduleArmed = true;
    QTimer::singleShot(0, this, &LanternaPropagator::scheduleNextJobImpl);
}

void LanternaPropagator::scheduleNextJob()
{
    if (_scheduleArmed)
        return;
    _scheduleArmed = true;
    QTimer::singleShot(0, this, &LanternaPropagator::scheduleNextJobImpl);
}

int LanternaPropagator::maximumActiveTransferJob() const
{
    const int parallel = _syncOptions._parallelNetworkJobs;
    if (parallel <= 0)
        return 1;
    return qMin(3, (parallel + 1) / 2);
}

int LanternaPropagator::hardMaximumActiveJob() const
{
    const int parallel = _syncOptions._parallelNetworkJobs;
    return parallel <= 0 ? 1 : parallel;
}

void LanternaPropagator::scheduleNextJobImpl()
{
    _scheduleArmed = false;
    if (!_rootJob)
        return;
    const int active = _activeJobList.size();
    const int soft = maximumActiveTransferJob();
    const int hard = hardMaximumActiveJob();

    const auto scheduleOne = [this] {
        if (_rootJob->scheduleSelfOrChild() && !_scheduleArmed) {
            _scheduleArmed = true;
            QTimer::singleShot(0, this, &LanternaPropagator::scheduleNextJobImpl);
        }
    };

    if (active < soft) {
        scheduleOne();
        return;
    }
    if (active >= hard)
        return;

    int quick = 0;
    for (int i = 0; i < soft && i < active; ++i) {
        if (_activeJobList.at(i)->isQuickJob())
            ++quick;
    }
    if (active < soft + quick) {
        qCDebug(lcPropagator) << "Can pump in another request! activeJobs =" << active;
        scheduleOne();
    }
}

void LanternaPropagator::registerActiveJob(PropagateItemJob *job)
{
    _activeJobList.append(job);
}

void LanternaPropagator::unregisterActiveJob(PropagateItemJob *job)
{
    _activeJobList.removeOne(job);
}

void LanternaPropagator::forgetActiveJob(PropagateItemJob *job)
{
    _activeJobList.removeAll(job);
}

void LanternaPropagator::requestAbort()
{
    if (_abortFlag.fetchAndStoreOrdered(1) != 0)
        return;

    if (_rootJob) {
        connect(_rootJob, &PropagatorJob::abortFinished, this, &LanternaPropagator::emitFinished);
        QMetaObject::invokeMethod(_rootJob, "abort", Qt::QueuedConnection,
            Q_ARG(PropagatorJob::AbortType, PropagatorJob::AbortType::Deferred));
        QTimer::singleShot(5000, this, SLOT(abortTimeout()));
        return;
    }
    if (!_finishedReported) {
        _finishedReported = true;
        emit finished(false);
    }
}

void LanternaPropagator::abortTimeout()
{
    if (_rootJob)
        _rootJob->abort(PropagatorJob::AbortType::Immediate);
    if (!_finishedReported) {
        _finishedReported = true;
        emit finished(false);
    }
}

void LanternaPropagator::emitFinished(SyncFileItem::Status status)
{
    if (_finishedReported)
        return;
    _finishedReported = true;
    emit finished(status == SyncFileItem::Success);
}

} // namespace LNT
