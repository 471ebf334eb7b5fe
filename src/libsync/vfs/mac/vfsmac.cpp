#include "vfsmac.h"

#include "account.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "syncjournaldb.h"
#include "platform/filestatus.h"
#include "tidel_vio_local.h"
#include "syncfileitem.h"
#include "wispextconnector.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <optional>
#include <stdexcept>

namespace NMB {

Q_LOGGING_CATEGORY(lcVfsMac, "vfs.mac", QtInfoMsg)

namespace {
    constexpr int workersPerKind = 5;
    constexpr unsigned long threadWaitMilliseconds = 1000;

    Platform::FileStatus serverStatus(bool isFolder, qint64 size, time_t modificationTime, time_t creationTime)
    {
        Platform::FileStatus status;
        status.type = isFolder ? Platform::FileStatus::Type::Folder : Platform::FileStatus::Type::File;
        status.size = size;
        status.st_atimespec.tv_sec = modificationTime;
        status.st_mtimespec.tv_sec = modificationTime;
        status.st_birthtimespec.tv_sec = creationTime;
        return status;
    }
}

VfsMac::VfsMac(LNT::ExecuteCommand executeCommand, QObject *parent)
    : Vfs(executeCommand, parent)
{
    try {
        _extConnector = WispExtConnector::instance(executeCommand);
    } catch (const std::runtime_error &) {
        _extConnector = nullptr;
    }
    if (!_extConnector) {
        qCCritical(lcVfsMac) << "Error getting WispExtConnector instance";
        throw std::runtime_error("Error getting WispExtConnector instance!");
    }
    startWorkers();
}

void VfsMac::startWorkers()
{
    for (int kind : { WorkerInfo::Hydration, WorkerInfo::Dehydration }) {
        for (int index = 0; index < workersPerKind; ++index) {
            auto *thread = new QThread;
            thread->setObjectName(QStringLiteral("wisp-%1-%2")
                                      .arg(kind == WorkerInfo::Hydration ? QLatin1String("hydration")
                                                                          : QLatin1String("dehydration"))
                                      .arg(index));
            workQueue(kind)._threads.append(thread);
            auto *worker = new Worker(this, kind, index);
            worker->moveToThread(thread);
            connect(thread, &QThread::started, worker, &Worker::start);
            connect(thread, &QThread::finished, worker, &QObject::deleteLater);
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            thread->start(QThread::InheritPriority);
        }
    }
}

VfsMac::~VfsMac()
{
    stopWorkers();
}

void VfsMac::stopWorkers()
{
    for (WorkerInfo &queue : _workQueues)
        queue.requestStop();
    for (WorkerInfo &queue : _workQueues) {
        for (QThread *thread : std::as_const(queue._threads)) {
            thread->quit();
            // A worker busy with a path may hold the journal's lock or be in
            // the middle of a file: it is waited for, never terminated, and
            // the queues it reads stay alive until it has ended.
            while (!thread->wait(threadWaitMilliseconds))
                qCWarning(lcVfsMac) << "Still waiting for worker thread" << thread->objectName();
        }
        // Each thread deletes itself: it is not to be looked at again.
        queue._threads.clear();
        // The workers' last step was to release this lock: taking it orders
        // all they did before what follows, also for a thread checker, to
        // which the wait of QThread (inside Qt) shows nothing.
        std::lock_guard<std::mutex> ended(queue._lock);
    }
}

QString VfsMac::driveId() const
{
    return _setupParams.account ? _setupParams.account->driveId() : QString();
}

void VfsMac::stop()
{
    qCDebug(lcVfsMac) << "stop - driveId = " << driveId();
    // The host may delete the journal once the folder is stopped: no worker
    // may use it any more, and nothing is queued for them.
    _stopped = true;
    stopWorkers();
}

void VfsMac::unregisterFolder()
{
    qCDebug(lcVfsMac) << "unregisterFolder - driveId = " << driveId();
    if (!_extConnector) {
        qCCritical(lcVfsMac) << "WispExtConnector not initialized!";
        return;
    }
    if (!_extConnector->vfsStop(driveId(), _setupParams.folderKey))
        qCCritical(lcVfsMac) << "Error in vfsStop!";
}

void VfsMac::resetWispConnector()
{
    try {
        _extConnector->resetConnector(_executeCommand);
    } catch (const std::runtime_error &) {
        qCCritical(lcVfsMac) << "Error resetting WispExtConnector";
    }
}

bool VfsMac::startImpl(const LNT::VfsSetupParams &params, QString &)
{
    qCDebug(lcVfsMac) << "startImpl - driveId = " << driveId();
    if (!_extConnector) {
        qCCritical(lcVfsMac) << "WispExtConnector not initialized!";
        return false;
    }
    if (!setAppExcludeList())
        qCWarning(lcVfsMac) << "Error in setAppExcludeList!";
    // A hydration is queued and flagged by a process that may have died since:
    // a flag left behind would keep the file from ever being queued again.
    if (params.journal && !params.journal->cancelAllHydrations())
        qCWarning(lcVfsMac) << "Could not clear the hydrating flags of the journal";

    const QString folderPath = QDir::toNativeSeparators(params.localPath);
    bool isPlaceholder = false;
    bool isSyncing = false;
    if (!_extConnector->vfsStart(driveId(), params.folderKey, folderPath, isPlaceholder, isSyncing)) {
        qCCritical(lcVfsMac) << "Error in vfsStart!";
        resetWispConnector();
        return false;
    }
    removeHydrationLeftovers(params.localPath);
    if (!isPlaceholder || !isSyncing)
        return true;

    // The folder was left syncing: repair what is still marked so below it,
    // and the folder's own status, also when nothing below needs it any more
    // (a run killed after repairing the last file, before the folder).
    QList<QString> repaired;
    _extConnector->checkFilesAttributes(folderPath, repaired);
    QSet<QString> foldersToRefresh { QDir::cleanPath(folderPath) };
    for (const QString &path : std::as_const(repaired)) {
        const QFileInfo info(path);
        if (info.isDir()) {
            foldersToRefresh.insert(path);
        } else {
            checkAndFixMetadata(path);
            // A hydration that died left the placeholder; the journal keeps
            // the user's keep-local pin, as the file's attribute does.
            QString relative;
            if (relativePath(path, relative) && *pinState(relative) == LNT::PinState::KeepLocal)
                storeFilePinState(relative, LNT::PinState::KeepLocal);
            foldersToRefresh.insert(info.absolutePath());
        }
    }
    bool result = true;
    for (const QString &folder : std::as_const(foldersToRefresh)) {
        if (!_extConnector->vfsProcessDirStatus(folder)) {
            qCWarning(lcVfsMac) << "Error in vfsProcessDirStatus for " << folder << errno;
            result = false;
        }
    }
    return result;
}

void VfsMac::removeHydrationLeftovers(const QString &folder)
{
    // No hydration of this folder runs before it has started: what one left
    // (a host's, killed halfway) is never taken up, whatever became of its
    // placeholder since: renamed, removed, unpinned, repaired or hydrated.
    QDirIterator found(folder, { QStringLiteral(".*.~hydration") },
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (found.hasNext()) {
        const QString leftover = found.next();
        const QString name = found.fileName();
        const QString placeholder = found.fileInfo().dir().filePath(name.mid(1, name.size() - 12));
        if (WispExtConnector::hydrationFileName(placeholder) != leftover)
            continue;
        qCInfo(lcVfsMac).noquote() << "Removing what a hydration left:" << leftover;
        if (!QFile::remove(leftover))
            qCWarning(lcVfsMac).noquote() << "Could not remove" << leftover;
    }
}

// --- Pin states, status queries, thumbnails ---

bool VfsMac::updateDirStatus(const QString &path)
{
    return _extConnector->vfsProcessDirStatus(path);
}

bool VfsMac::forceDirSyncStatus(const QString &path)
{
    return _extConnector->vfsSetStatus(path, true, 100, false, true, false);
}

bool VfsMac::forceStatus(const QString &path, bool isSyncing, int progress, bool isHydrated, bool refreshParent)
{
    return _extConnector->vfsSetStatus(path, isSyncing, progress, isHydrated, refreshParent, true);
}

bool VfsMac::setPinState(const QString &folderPath, LNT::PinState state)
{
    setPinStateInDb(folderPath, state);
    return true;
}

bool VfsMac::setPinStateInFS(const QString &path, bool pinned)
{
    const bool result = _extConnector->vfsSetPinState(QDir::toNativeSeparators(path), pinned ? 'P' : 'U');
    if (!result)
        qCCritical(lcVfsMac) << "Error in vfsSetPinState!";
    return result;
}

LNT::Optional<LNT::PinState> VfsMac::pinState(const QString &folderPath)
{
    char pin = 0;
    if (!_extConnector->vfsGetPinState(this->folderPath() + folderPath, pin))
        return LNT::PinState::Unset;
    switch (pin) {
    case 'P':
        return LNT::PinState::KeepLocal;
    case 'U':
        return LNT::PinState::CloudOnly;
    default:
        return LNT::PinState::Unset;
    }
}

bool VfsMac::status(const QString &path, bool &isHydrated, bool &isSyncing)
{
    bool isPlaceholder = false;
    int progress = 0;
    if (!_extConnector->vfsGetStatus(QDir::toNativeSeparators(path), isPlaceholder, isHydrated, isSyncing, progress)) {
        qCCritical(lcVfsMac) << "Error in vfsGetStatus!";
        return false;
    }
    return isPlaceholder;
}

LNT::Optional<LNT::ItemAvailability> VfsMac::availability(const QString &folderPath)
{
    return availabilityInDb(folderPath);
}

bool VfsMac::setThumbnail(const QString &path, const QPixmap &pixmap)
{
    const bool result = _extConnector->vfsSetThumbnail(path, pixmap);
    if (!result)
        qCCritical(lcVfsMac) << "Error in vfsSetThumbnail!";
    return result;
}

// --- Application exclusion list, excluded paths ---

void VfsMac::loadAppExcludeList(LNT::ConfigFile::Scope scope, QString &list)
{
    QFile file(LNT::ConfigFile().excludeFile(scope, true));
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QStringList fields = QString::fromUtf8(file.readLine()).split(QLatin1Char(';'));
        if (fields.size() != 2) {
            qCCritical(lcVfsMac) << "Syntax error in Wisp exclusion file!";
            break;
        }
        if (!list.isEmpty())
            list.append(QLatin1Char(';'));
        list.append(fields.first());
    }
}

bool VfsMac::setAppExcludeList()
{
    QString list;
    loadAppExcludeList(LNT::ConfigFile::SystemList, list);
    loadAppExcludeList(LNT::ConfigFile::UserList, list);
    const bool result = _extConnector->vfsSetAppExcludeList(list);
    if (!result)
        qCWarning(lcVfsMac) << "Error in vfsSetAppExcludeList!";
    return result;
}

bool VfsMac::getFetchingAppList(QHash<QString, QString> &apps)
{
    const bool result = _extConnector->vfsGetFetchingAppList(apps);
    if (!result)
        qCWarning(lcVfsMac) << "Error in vfsGetFetchingAppList!";
    return result;
}

void VfsMac::exclude(const QString &path)
{
    qCDebug(lcVfsMac) << "exclude - path = " << path;
    const QString nativePath = QDir::toNativeSeparators(path);
    // The status tracker reports a conflict's own path as excluded, though it
    // holds the server's version, which the journal records: the file keeps
    // its marks. Only a finished hydration or download marks a placeholder
    // hydrated: an online-only one holds no content, and taken for hydrated
    // its zeros would be recorded as the server's. A plain file (the conflict
    // copy itself) has no marks to change.
    if (!QFileInfo(path).isDir()) {
        QByteArray value;
        if (!_extConnector->vfsGetStatusValue(nativePath, value)) {
            qCCritical(lcVfsMac) << "Error in vfsGetStatus!";
            return;
        }
        QString relative;
        LNT::SyncJournalFileRecord record;
        const bool recorded = !_stopped && _setupParams.journal && relativePath(path, relative)
            && _setupParams.journal->getFileRecord(relative, &record) && record.isValid();
        if (!value.startsWith('F') || recorded) {
            qCDebug(lcVfsMac) << "Not marking" << path << "excluded - it is no hydrated placeholder outside the sync";
            return;
        }
    }
    if (!_extConnector->vfsSetPinState(nativePath, 'E')) {
        qCCritical(lcVfsMac) << "Error in vfsSetPinState!";
        return;
    }
    if (!_extConnector->vfsSetStatus(nativePath, false, 0, true, true, false))
        qCCritical(lcVfsMac) << "Error in vfsSetStatus!";
}

bool VfsMac::isExcluded(const QString &path)
{
    return _extConnector->vfsIsExcluded(QDir::toNativeSeparators(path));
}

// --- Status changes, the workers' work, journal repair ---

void VfsMac::fileStatusChanged(const QString &path, LNT::SyncFileStatus status)
{
    qCDebug(lcVfsMac) << "fileStatusChanged - path = " << path << " - status = " << int(status.tag());
    if (!LNT::FileSystem::fileExists(path))
        return;
    switch (status.tag()) {
    case LNT::SyncFileStatus::Excluded:
        exclude(path);
        break;
    case LNT::SyncFileStatus::Ok:
        // A stopped folder's journal may be gone already.
        if (!_stopped)
            checkAndFixMetadata(path);
        break;
    case LNT::SyncFileStatus::Sync:
        queueForPinState(path);
        break;
    default:
        break;
    }
}

void VfsMac::queueForPinState(const QString &path)
{
    // A stopped folder's journal may be gone already; no worker runs anyway.
    if (_stopped || QFileInfo(path).isDir())
        return;
    QString relative;
    if (!relativePath(path, relative))
        return;
    const LNT::PinState pin = *pinState(relative);
    // A file whose dehydration has not ended counts as online only here: the
    // hydration finishes or keeps it first.
    bool isHydrated = false, isSyncing = false;
    const bool dehydrated = status(path, isHydrated, isSyncing) && !isHydrated;
    if (!dehydrated && pin == LNT::PinState::CloudOnly) {
        // Once until its dehydration has ended, however often the status comes.
        workQueue(WorkerInfo::Dehydration).pushOnce(path);
    } else if (dehydrated && pin == LNT::PinState::KeepLocal) {
        // The flag is set in the same journal step that finds it clear, so a
        // path waiting for a worker is never queued twice.
        if (_setupParams.journal && _setupParams.journal->markFileRecordHydratingIfClear(relative))
            workQueue(WorkerInfo::Hydration).push(path);
    }
}

void VfsMac::hydrate(const QString &path)
{
    qCDebug(lcVfsMac) << "hydrate - path = " << path;
    // A dehydration of the file may be running, a worker's or the engine's:
    // it ends first. Finished from here meanwhile, it would have two writers
    // of the file's size, times and status, and could end marked hydrated
    // with its content gone.
    const auto hold = _dehydrations.take(QDir::cleanPath(path));
    QByteArray status;
    if (_extConnector->vfsGetStatusValue(QDir::toNativeSeparators(path), status)
        && status.startsWith(WispExtConnector::dehydratingStatus))
        finishInterruptedDehydration(path, nullptr);
    // Queued while the file was pinned to stay local: a pin changed since
    // (to online only, say) is the user's last word.
    QString relative;
    if (relativePath(path, relative) && *pinState(relative) == LNT::PinState::KeepLocal) {
        if (!_extConnector->vfsHydratePlaceHolder(QDir::toNativeSeparators(path)))
            qCCritical(lcVfsMac) << "Error in vfsHydratePlaceHolder!";
    } else {
        qCInfo(lcVfsMac).noquote() << "Not hydrating" << path << "- it is no longer pinned to stay local";
    }
    checkAndFixMetadata(path);
    clearHydratingFlag(path);
}

void VfsMac::dehydrate(const QString &path, bool refreshParent)
{
    const auto hold = _dehydrations.take(QDir::cleanPath(path));
    dehydrateHeld(path, refreshParent);
}

void VfsMac::dehydrateHeld(const QString &path, bool refreshParent)
{
    qCDebug(lcVfsMac) << "dehydrate - path = " << path;
    // A 'U' pin is not enough: the status tracker also announces files just
    // edited or being uploaded, whose content exists nowhere else yet. Only
    // the content the journal records goes, and the connector checks that on
    // the descriptor through which it drops it.
    QString relative;
    LNT::SyncJournalFileRecord record;
    if (!_setupParams.journal || !relativePath(path, relative)
        || !_setupParams.journal->getFileRecord(relative, &record) || !record.isValid()) {
        qCInfo(lcVfsMac).noquote() << "Not dehydrating" << path << "- the sync has no record of its content";
        return;
    }
    const WispExtConnector::SyncedContent synced { record._fileSize, time_t(record._modtime) };
    switch (_extConnector->vfsDehydrateSyncedPlaceHolder(QDir::toNativeSeparators(path), refreshParent, synced)) {
    case WispExtConnector::Dehydration::Kept:
        return;
    case WispExtConnector::Dehydration::Failed:
        qCCritical(lcVfsMac) << "Error in vfsDehydratePlaceHolder!";
        break;
    case WispExtConnector::Dehydration::Done:
        break;
    }
    checkAndFixMetadata(path);
    clearHydratingFlag(path);
}

WispExtConnector::DehydrationEnd VfsMac::finishInterruptedDehydration(const QString &path, tidel_file_stat_t *listed)
{
    QString relative;
    LNT::SyncJournalFileRecord record;
    if (!_setupParams.journal || !relativePath(path, relative, ResolveLinks)
        || !_setupParams.journal->getFileRecord(relative, &record) || !record.isValid()) {
        qCWarning(lcVfsMac).noquote() << "Could not finish the interrupted dehydration of" << path
                                      << "- the sync has no record of its content";
        return WispExtConnector::DehydrationEnd::Failed;
    }
    const WispExtConnector::SyncedContent synced { record._fileSize, time_t(record._modtime),
        time_t(record._creationTime) };
    const auto end = _extConnector->vfsFinishInterruptedDehydration(QDir::toNativeSeparators(path), synced);
    switch (end) {
    case WispExtConnector::DehydrationEnd::Finished:
        qCInfo(lcVfsMac).noquote() << "Finished the interrupted dehydration of" << path;
        // What the dehydration would have recorded: a placeholder, online only.
        recordDehydrated(relative, record);
        if (listed) {
            listed->size = record._fileSize;
            listed->modtime = record._modtime;
        }
        break;
    case WispExtConnector::DehydrationEnd::UserContent:
        // The file is to become the placeholder the dehydration meant, and
        // what the user wrote a conflict copy. Recorded as a placeholder
        // first: should the file be gone before the placeholder is made, the
        // next run makes it again, never takes the file for removed.
        recordDehydrated(relative, record);
        break;
    case WispExtConnector::DehydrationEnd::NotInterrupted:
        break;
    case WispExtConnector::DehydrationEnd::Failed:
        qCWarning(lcVfsMac).noquote() << "Could not finish the interrupted dehydration of" << path;
        break;
    }
    return end;
}

void VfsMac::recordDehydrated(const QString &relative, const LNT::SyncJournalFileRecord &record)
{
    storeFileTypeAndPinState(relative, record, ItemTypeVirtualFile, LNT::PinState::CloudOnly);
}

void VfsMac::storeFileTypeAndPinState(
    const QString &relative, const LNT::SyncJournalFileRecord &record, ItemType type, LNT::PinState state)
{
    // Both in one journal step: a pin state left over from before would
    // otherwise win over the file's own, should the process die in between.
    const auto stored = _setupParams.journal->internalPinStates().rawForPath(relative.toUtf8());
    const bool typeIsRight = !record.isValid() || record._type == type;
    if (typeIsRight && stored && *stored == state)
        return;
    if (!_setupParams.journal->setFileRecordTypeAndPinState(relative, type, state))
        qCCritical(lcVfsMac) << "Could not record the item type and pin state of" << relative;
}

bool VfsMac::finishRenamedDehydration(const QString &path, tidel_file_stat_t *listed)
{
    // The user may rename a file whose dehydration had not ended: the record
    // of its old name (the same inode, nothing at that name any more) says
    // what the file was. Without it, the emptied file would be taken for a new
    // one of the user's and uploaded. Only a hydrated file's record: one of a
    // placeholder names an inode that a hydration may have freed since, now
    // another file's.
    QString relative;
    LNT::SyncJournalFileRecord atPath, record;
    if (!_setupParams.journal || !relativePath(path, relative, ResolveLinks)
        || !_setupParams.journal->getFileRecord(relative, &atPath) || atPath.isValid()
        || !_setupParams.journal->getFileRecordByInode(listed->inode, &record) || !record.isValid()
        || record._type == ItemTypeDirectory || record._type == ItemTypeVirtualFile
        || record._type == ItemTypeVirtualFileDownload || record._path == relative.toUtf8()
        || LNT::FileSystem::fileExists(folderPath() + QString::fromUtf8(record._path)))
        return false;
    const WispExtConnector::SyncedContent synced { record._fileSize, time_t(record._modtime),
        time_t(record._creationTime) };
    if (_extConnector->vfsFinishInterruptedDehydration(QDir::toNativeSeparators(path), synced)
        != WispExtConnector::DehydrationEnd::Finished)
        return false;
    qCInfo(lcVfsMac).noquote() << "Finished the interrupted dehydration of" << path << "renamed from" << record._path;
    recordDehydrated(QString::fromUtf8(record._path), record);
    listed->size = record._fileSize;
    listed->modtime = record._modtime;
    return true;
}

bool VfsMac::forgetLeftDehydrationMark(const QString &path)
{
    QString relative;
    LNT::SyncJournalFileRecord record;
    if (!_setupParams.journal || !relativePath(path, relative, ResolveLinks)
        || !_setupParams.journal->getFileRecord(relative, &record) || record.isValid())
        return false;
    // Every dehydration the sync starts has a record: a marked file without
    // one is the user's, a conflict copy kept of a file written into while
    // its dehydration had not ended (or a copy of one).
    qCInfo(lcVfsMac).noquote() << "Removing the dehydration mark of" << path << "- the sync has no record of it";
    return _extConnector->vfsRemovePlaceholderAttributes(QDir::toNativeSeparators(path));
}

bool VfsMac::forgetMarksOfUnrecordedUserFile(const QString &path)
{
    QString relative;
    LNT::SyncJournalFileRecord record;
    if (!_setupParams.journal || !relativePath(path, relative, ResolveLinks)
        || !_setupParams.journal->getFileRecord(relative, &record) || record.isValid() || holdsOnlyZeros(path))
        return false;
    qCInfo(lcVfsMac).noquote() << "Removing the placeholder marks of" << path
                               << "- it holds content of its own and the sync has no record of it";
    return _extConnector->vfsRemovePlaceholderAttributes(QDir::toNativeSeparators(path));
}

void VfsMac::clearHydratingFlag(const QString &path)
{
    QString relative;
    if (!_setupParams.journal || !relativePath(path, relative))
        return;
    if (!_setupParams.journal->setFileRecordHydrating(relative, false))
        qCWarning(lcVfsMac) << "Could not clear the hydrating flag of" << relative;
}

void VfsMac::checkAndFixMetadata(const QString &path)
{
    qCDebug(lcVfsMac) << "checkAndFixMetadata - path = " << path;
    const QFileInfo info(path);
    if (!info.isFile() && !info.isDir()) {
        qCCritical(lcVfsMac) << "Not a file or directory!";
        return;
    }
    // Without a status attribute the path is an ordinary file or folder: its
    // record and pin state are the sync's, and recording it as a placeholder
    // would let a wipe of virtual files delete its content.
    bool isHydrated = false, isSyncing = false;
    if (!status(path, isHydrated, isSyncing))
        return;
    QString relative;
    if (!_setupParams.journal || !relativePath(path, relative))
        return;

    if (info.isDir()) {
        // Only the folder's own entry: the entries below it are pins of their
        // own (a file kept local in a folder online only), which a repair of
        // the folder must not take away.
        const LNT::PinState attributePin = *pinState(relative);
        const auto journalPin = pinStateInDb(relative);
        if (!journalPin || *journalPin != attributePin)
            _setupParams.journal->internalPinStates().setForPath(relative.toUtf8(), attributePin);
        return;
    }

    LNT::SyncJournalFileRecord record;
    if (!_setupParams.journal->getFileRecord(relative, &record))
        return;
    storeFileTypeAndPinState(relative, record, isHydrated ? ItemTypeFile : ItemTypeVirtualFile,
        isHydrated ? LNT::PinState::KeepLocal : LNT::PinState::CloudOnly);
}

void VfsMac::storeFilePinState(const QString &relative, LNT::PinState state)
{
    // Discovery takes a file's state from the journal's own entry for it, else
    // from its folder's pin attribute: a file marked to stay local in a folder
    // pinned 'U' needs its own entry, or the next run dehydrates it.
    if (!_setupParams.journal)
        return;
    const auto stored = _setupParams.journal->internalPinStates().rawForPath(relative.toUtf8());
    if ((!stored || *stored != state) && !setPinStateInDb(relative, state))
        qCCritical(lcVfsMac) << "Error in setPinStateInDb!";
}

bool VfsMac::relativePath(const QString &absolutePath, QString &relative, LinkResolution resolution) const
{
    QString path = absolutePath;
    QString folder = folderPath();
    if (resolution == ResolveLinks) {
        path = QFileInfo(absolutePath).canonicalFilePath();
        folder = QFileInfo(_setupParams.localPath).canonicalFilePath();
        if (path.isEmpty() || folder.isEmpty())
            return false;
        if (!folder.endsWith(QLatin1Char('/')))
            folder.append(QLatin1Char('/'));
    }
    if (path.startsWith(folder)) {
        relative = path.mid(folder.size());
        return true;
    }
    if (path.size() + 1 == folder.size() && folder.startsWith(path)) {
        relative = QString(); // the folder itself
        return true;
    }
    return false;
}

QString VfsMac::folderPath() const
{
    // Relative paths drop as many characters as the folder path has.
    const QString &path = _setupParams.localPath;
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

bool VfsMac::updateMetadata(
    const QString &filePath, time_t creationTime, time_t modificationTime, qint64 size, const QByteArray &, QString *error)
{
    qCDebug(lcVfsMac) << "updateMetadata - path = " << filePath;
    if (!_extConnector) {
        qCCritical(lcVfsMac) << "WispExtConnector not initialized!";
        return false;
    }
    const Platform::FileStatus status = serverStatus(false, size, modificationTime, creationTime);
    const bool result = _extConnector->vfsUpdateMetadata(filePath, &status, error);
    if (!result)
        qCCritical(lcVfsMac) << "Error in vfsUpdateMetadata!";
    return result;
}

bool VfsMac::createPlaceholder(const LNT::SyncFileItem &item)
{
    qCDebug(lcVfsMac) << "createPlaceholder - file = " << item._file;
    if (item._file.isEmpty()) {
        qCCritical(lcVfsMac) << "Empty file!";
        return false;
    }
    if (item._type == ItemTypeSymlink) {
        qCDebug(lcVfsMac) << "Cannot create a placeholder for a link file!";
        return false;
    }
    if (LNT::FileSystem::fileExists(folderPath() + item._file)) {
        qCWarning(lcVfsMac).noquote() << "File/directory " << item._file << " already exists!";
        return false;
    }
    const Platform::FileStatus status =
        serverStatus(item._type == ItemTypeDirectory, item._size, time_t(item._modtime), time_t(item._creationTime));
    // Written under a hidden name and moved into place: a crash leaves no
    // file of zeros without marks, which the next run would take for the user's.
    const QString fileName = QFileInfo(item._file).fileName();
    const QString temporaryPath = item._type == ItemTypeDirectory
        ? QString()
        : folderPath() + item._file.left(item._file.size() - fileName.size()) + temporaryPlaceholderName(fileName);
    if (!_extConnector->vfsCreatePlaceHolder(QDir::toNativeSeparators(item._file),
            QDir::toNativeSeparators(folderPath()), &status, QDir::toNativeSeparators(temporaryPath))) {
        qCCritical(lcVfsMac) << "Error in vfsCreatePlaceHolder!";
        return false;
    }
    return true;
}

void VfsMac::dehydratePlaceholder(const LNT::SyncFileItem &item, bool refreshParent)
{
    qCDebug(lcVfsMac) << "dehydratePlaceholder - file = " << item._file;
    if (item._file.isEmpty()) {
        qCWarning(lcVfsMac) << "No file!";
        return;
    }
    const QString path = folderPath() + item._file;
    if (!LNT::FileSystem::fileExists(path)) {
        qCCritical(lcVfsMac) << "File doesn't exist!";
        return;
    }
    // A worker may be dehydrating the file already: it ends first, and what
    // it left is looked at afresh.
    const auto hold = _dehydrations.take(QDir::cleanPath(path));
    bool isHydrated = false, isSyncing = false;
    if (status(path, isHydrated, isSyncing) && isHydrated) {
        qCDebug(lcVfsMac) << "Dehydrate file " << path;
        dehydrateHeld(path, refreshParent);
    }
    applyItemMetadata(path, item);
}

void VfsMac::applyItemMetadata(const QString &path, const LNT::SyncFileItem &item)
{
    // The server's version may have changed in the same run: the journal
    // records the item's size and time, and the placeholder must stand for
    // the same version, or hydrating it fails on the mismatch for good.
    QByteArray value;
    if (!_extConnector->vfsGetStatusValue(QDir::toNativeSeparators(path), value) || value != "O")
        return;
    const QFileInfo placeholder(path);
    const qint64 modificationTime = placeholder.lastModified().toSecsSinceEpoch();
    if (placeholder.size() == item._size && modificationTime == qint64(item._modtime))
        return;
    // Only the placeholder of the version the journal still records: one
    // written to since is not cut to another size.
    QString relative;
    LNT::SyncJournalFileRecord record;
    if (!_setupParams.journal || !relativePath(path, relative)
        || !_setupParams.journal->getFileRecord(relative, &record) || !record.isValid()
        || placeholder.size() != record._fileSize || modificationTime != qint64(record._modtime)) {
        qCWarning(lcVfsMac).noquote() << "Not giving" << path << "the server's size and time - it is not what the sync made of it";
        return;
    }
    const Platform::FileStatus status =
        serverStatus(false, item._size, time_t(item._modtime), time_t(item._creationTime));
    QString error;
    if (!_extConnector->vfsUpdateMetadata(QDir::toNativeSeparators(path), &status, &error))
        qCWarning(lcVfsMac).noquote() << "Could not give" << path << "the server's size and time:" << error;
}

bool VfsMac::convertToPlaceholder(const QString &filePath, const LNT::SyncFileItem &item)
{
    qCDebug(lcVfsMac) << "convertToPlaceholder - path = " << filePath;
    if (filePath.isEmpty()) {
        qCCritical(lcVfsMac) << "Invalid parameters";
        return false;
    }
    if (!LNT::FileSystem::fileExists(filePath)) {
        qCDebug(lcVfsMac) << "File doesn't exist";
        return false;
    }
    const QFileInfo info(filePath);
    if (info.isSymLink()) {
        qCDebug(lcVfsMac) << "Do not manage Symlink!";
        return false;
    }
    if (item._instruction == TIDEL_INSTRUCTION_CONFLICT)
        forgetConflictCopyMarks(item.destination());
    bool isPlaceholder = false, isHydrated = false, isSyncing = false;
    int progress = 0;
    if (!_extConnector->vfsGetStatus(QDir::toNativeSeparators(filePath), isPlaceholder, isHydrated, isSyncing, progress)) {
        qCCritical(lcVfsMac) << "Error in vfsGetStatus!";
        return false;
    }
    const bool hydrated = item._type == ItemTypeFile || item._type == ItemTypeVirtualFileDownload;
    if (isPlaceholder && (!hydrated || info.isDir() || !needsHydratedMarks(filePath, isHydrated, item.destination())))
        return true;
    if (!_extConnector->vfsConvertToPlaceHolder(QDir::toNativeSeparators(filePath), hydrated)) {
        qCCritical(lcVfsMac) << "Error in vfsConvertToPlaceHolder!";
        return false;
    }
    if (info.isDir())
        convertDirContentToPlaceholder(filePath, hydrated);
    else if (hydrated)
        storeFilePinState(item.destination(), LNT::PinState::KeepLocal); // the path may be a download's temporary file
    return true;
}

void VfsMac::forgetConflictCopyMarks(const QString &baseRelative)
{
    // A conflict copy is the file it was made from, renamed: it carries that
    // file's marks ('D', 'O', 'F' and its pin). It is the user's plain file
    // from now on, also once virtual files are turned off.
    if (!_setupParams.journal)
        return;
    const QByteArray base = baseRelative.toUtf8();
    for (const QByteArray &copy : _setupParams.journal->conflictRecordPaths()) {
        if (_setupParams.journal->conflictRecord(copy).basePath != base)
            continue;
        const QString path = folderPath() + QString::fromUtf8(copy);
        QByteArray value;
        LNT::SyncJournalFileRecord record;
        const QFileInfo info(path);
        if (!info.isFile() || info.isSymLink() || !_extConnector->vfsGetStatusValue(QDir::toNativeSeparators(path), value)
            || value.isNull() || !_setupParams.journal->getFileRecord(copy, &record) || record.isValid())
            continue;
        qCInfo(lcVfsMac).noquote() << "Removing the placeholder marks of the conflict copy" << path;
        _extConnector->vfsRemovePlaceholderAttributes(QDir::toNativeSeparators(path));
    }
}

bool VfsMac::needsHydratedMarks(const QString &filePath, bool isHydrated, const QString &relative)
{
    const QString path = QDir::toNativeSeparators(filePath);
    // Still marked 'D' (a conflict copy of content written into a file whose
    // dehydration had not ended, just uploaded): the user's, never to be
    // finished as a placeholder.
    QByteArray value;
    if (!isHydrated)
        return _extConnector->vfsGetStatusValue(path, value) && value.startsWith(WispExtConnector::dehydratingStatus);
    // A download into a placeholder's place killed before its marks were
    // written: the pin it was made for is written too.
    char pin = 0;
    if (!_extConnector->vfsGetPinState(path, pin) || pin == 0)
        return true;
    LNT::SyncJournalFileRecord record;
    if (pin == 'P' && _setupParams.journal && _setupParams.journal->getFileRecord(relative, &record)
        && (record._type == ItemTypeVirtualFile || record._type == ItemTypeVirtualFileDownload))
        storeFilePinState(relative, LNT::PinState::KeepLocal);
    return false;
}

void VfsMac::convertDirContentToPlaceholder(const QString &dirPath, bool isHydrated)
{
    const QFileInfoList entries =
        QDir(dirPath).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        const QString path = entry.filePath();
        qCDebug(lcVfsMac) << "convertToPlaceholder - path = " << path;
        if (path.isEmpty()) {
            qCCritical(lcVfsMac) << "Invalid parameters";
            continue;
        }
        if (!LNT::FileSystem::fileExists(path)) {
            qCDebug(lcVfsMac) << "File doesn't exist";
            continue;
        }
        if (entry.isSymLink()) {
            qCDebug(lcVfsMac) << "Do not manage Symlink!";
            continue;
        }
        bool isPlaceholder = false, entryHydrated = false, isSyncing = false;
        int progress = 0;
        if (!_extConnector->vfsGetStatus(QDir::toNativeSeparators(path), isPlaceholder, entryHydrated, isSyncing, progress)) {
            qCCritical(lcVfsMac) << "Error in vfsGetStatus!";
            continue;
        }
        if (isPlaceholder)
            continue;
        // A file below the folder holds local content: marking it online-only
        // would hide later edits from the sync and let a wipe delete it.
        const bool markHydrated = entry.isDir() ? isHydrated : true;
        if (!_extConnector->vfsConvertToPlaceHolder(QDir::toNativeSeparators(path), markHydrated)) {
            qCCritical(lcVfsMac) << "Error in vfsConvertToPlaceHolder!";
            continue;
        }
        QString relative;
        if (entry.isDir())
            convertDirContentToPlaceholder(path, isHydrated);
        else if (relativePath(path, relative))
            storeFilePinState(relative, LNT::PinState::KeepLocal);
    }
}

bool VfsMac::updateFetchStatus(const QString &temporaryFilePath, const QString &filePath, qint64 bytesReceived,
    bool &canceled, bool &finished, bool refreshParent)
{
    qCInfo(lcVfsMac).noquote() << "updateFetchStatus " << filePath << " - " << bytesReceived;
    if (temporaryFilePath.isEmpty() || filePath.isEmpty()) {
        qCCritical(lcVfsMac) << "Invalid parameters";
        return false;
    }
    if (!LNT::FileSystem::fileExists(filePath))
        return true;
    bool isPlaceholder = false, isHydrated = false, isSyncing = false;
    int progress = 0;
    if (!_extConnector->vfsGetStatus(QDir::toNativeSeparators(filePath), isPlaceholder, isHydrated, isSyncing, progress)) {
        qCCritical(lcVfsMac) << "Error in vfsGetStatus!";
        return false;
    }
    finished = false;
    if (!_extConnector->vfsUpdateFetchStatus(QDir::toNativeSeparators(temporaryFilePath),
            QDir::toNativeSeparators(filePath), static_cast<unsigned long long>(qMax<qint64>(bytesReceived, 0)),
            canceled, finished, refreshParent)) {
        qCCritical(lcVfsMac) << "Error in vfsUpdateFetchStatus!";
        checkAndFixMetadata(filePath);
        return false;
    }
    if (!finished)
        return true;

    QString relative;
    if (!_setupParams.journal || !relativePath(filePath, relative))
        return true;
    // Only the type and inode columns: the engine may write the same record
    // meanwhile. The content came under an inode of its own; the placeholder's
    // is freed, and may be the next new file's, which a record left naming it
    // would take for this one moved.
    LNT::SyncJournalFileRecord record;
    if (!_setupParams.journal->getFileRecord(relative, &record))
        return true;
    quint64 inode = 0;
    if (!record.isValid() || !LNT::FileSystem::getInode(filePath, &inode) || inode == record._inode) {
        storeFileTypeAndPinState(relative, record, ItemTypeFile, LNT::PinState::KeepLocal);
    } else if (!_setupParams.journal->setFileRecordTypeInodeAndPinState(
                   relative, ItemTypeFile, inode, LNT::PinState::KeepLocal)) {
        qCCritical(lcVfsMac) << "Could not record the item type, inode and pin state of" << relative;
    }
    return true;
}

bool VfsMac::isDehydratedPlaceholder(const QString &filePath, bool isAbsolute)
{
    const QString path = isAbsolute ? filePath : folderPath() + filePath;
    bool isPlaceholder = false, isHydrated = false, isSyncing = false;
    int progress = 0;
    if (!_extConnector->vfsGetStatus(QDir::toNativeSeparators(path), isPlaceholder, isHydrated, isSyncing, progress))
        return false;
    // A file without a status is an ordinary file, not a placeholder. One
    // whose dehydration has not ended is one only while it holds nothing the
    // user wrote since (the check that finishing it makes), and only while
    // the sync has a record of it.
    QByteArray value;
    if (isPlaceholder && !isHydrated && _extConnector->vfsGetStatusValue(QDir::toNativeSeparators(path), value)
        && value.startsWith(WispExtConnector::dehydratingStatus)) {
        QString relative;
        LNT::SyncJournalFileRecord record;
        if (!_setupParams.journal || !relativePath(path, relative, ResolveLinks)
            || !_setupParams.journal->getFileRecord(relative, &record) || !record.isValid())
            return false;
        const WispExtConnector::SyncedContent synced { record._fileSize, time_t(record._modtime) };
        const std::optional<bool> userContent = _extConnector->vfsHoldsUserContent(QDir::toNativeSeparators(path), synced);
        return userContent && !*userContent;
    }
    if (!isPlaceholder || isHydrated)
        return false;
    // Nothing stops the user from writing into an online-only file: one that
    // holds anything but the zeros the plug-in wrote is theirs.
    return QFileInfo(path).isDir() || holdsOnlyZeros(path);
}

bool VfsMac::holdsOnlyZeros(const QString &path)
{
    const std::optional<bool> onlyZeros = _extConnector->vfsHoldsOnlyZeros(QDir::toNativeSeparators(path));
    return onlyZeros && *onlyZeros;
}

void VfsMac::recordEndedDehydration(const QString &path)
{
    // Only a dehydration marks online only a file the journal records as
    // hydrated, and only once its content is gone: one killed before its
    // journal write left this, which the record now follows.
    QString relative;
    LNT::SyncJournalFileRecord record;
    if (!_setupParams.journal || !relativePath(path, relative, ResolveLinks)
        || !_setupParams.journal->getFileRecord(relative, &record) || !record.isValid())
        return;
    if (record._type != ItemTypeFile && record._type != ItemTypeVirtualFileDehydration) {
        // A journal whose record a dehydration wrote apart from its pin state
        // (as earlier versions did) may keep the keep-local pin of before: the
        // file's own 'U' is the user's choice, and the pin is made to follow.
        char pin = 0;
        const auto stored = _setupParams.journal->internalPinStates().rawForPath(relative.toUtf8());
        if (record._type != ItemTypeVirtualFile || !stored || *stored != LNT::PinState::KeepLocal
            || !_extConnector->vfsGetPinState(path, pin) || pin != 'U')
            return;
    }
    qCInfo(lcVfsMac).noquote() << "Recording the ended dehydration of" << path;
    recordDehydrated(relative, record);
}

bool VfsMac::statTypeVirtualFile(tidel_file_stat_t *stat, void *, const QString &directoryPath)
{
    // The listing has typed the entry from its own status read, links not
    // followed: reading it again here would cost a second one per entry.
    const QString path = directoryPath + QLatin1Char('/') + QString::fromUtf8(stat->name);
    if (stat->type == ItemTypeSymlink) {
        qCDebug(lcVfsMac) << "Status type SoftLink:" << path;
        return true;
    }
    QByteArray status;
    if (!_extConnector->vfsGetStatusValue(QDir::toNativeSeparators(path), status)) {
        qCCritical(lcVfsMac) << "Error in vfsGetStatus!";
        return false;
    }
    if (status.isNull())
        return false; // not a placeholder
    bool isHydrated = status.startsWith('F');
    if (stat->type == ItemTypeDirectory)
        return true;
    if (stat->type != ItemTypeFile) {
        qCCritical(lcVfsMac) << "Not a file or directory!";
        return false;
    }
    // A dehydration that stopped half-way left a placeholder whose size and
    // times may not be the synced ones yet: it is finished before the sync
    // looks at it, or it could never be hydrated again. One the user wrote
    // into stays marked and is listed as a placeholder, which discovery
    // finds holding data of its own.
    // The mark may also be that of a dehydration running now (a worker's):
    // it ends first, and the entry is looked at as it left it.
    std::optional<PathGuard::Hold> dehydrationEnded;
    if (status.startsWith(WispExtConnector::dehydratingStatus)) {
        dehydrationEnded.emplace(_dehydrations, QDir::cleanPath(path));
        if (!_extConnector->vfsGetStatusValue(QDir::toNativeSeparators(path), status)) {
            qCCritical(lcVfsMac) << "Error in vfsGetStatus!";
            return false;
        }
        if (status.isNull())
            return false; // not a placeholder any more
        isHydrated = status.startsWith('F');
    }
    if (status.startsWith(WispExtConnector::dehydratingStatus)) {
        if (finishRenamedDehydration(path, stat)) {
            // a placeholder now, moved from the name its record has
        } else if (forgetLeftDehydrationMark(path)) {
            return false; // an ordinary file now
        } else {
            finishInterruptedDehydration(path, stat);
        }
    } else if (!isHydrated && forgetMarksOfUnrecordedUserFile(path)) {
        return false; // an ordinary file now
    } else if (!isHydrated && status == "O") {
        recordEndedDehydration(path);
    }
    char pin = 0;
    if (!_extConnector->vfsGetPinState(path, pin)) {
        qCCritical(lcVfsMac) << "Error in vfsGetPinState!";
        return false;
    }
    if (!isHydrated && pin == 'P') {
        // To be hydrated; unless a worker already has it queued, discovery
        // downloads it.
        QString relative;
        LNT::SyncJournalFileRecord record;
        if (_setupParams.journal && relativePath(path, relative, ResolveLinks)
            && _setupParams.journal->getFileRecord(relative, &record) && record.isValid())
            stat->type = record._hydrating ? ItemTypeVirtualFile : ItemTypeVirtualFileDownload;
        return true;
    }
    if (isHydrated && pin == 'U') {
        stat->type = ItemTypeVirtualFileDehydration;
        return true;
    }
    if (isHydrated)
        return false;
    stat->type = ItemTypeVirtualFile;
    return true;
}

} // namespace NMB
