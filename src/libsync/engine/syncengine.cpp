/*
 * Drives a sync run from its start checks through discovery and propagation to its end. startSync
 * checks the folder, the free space and the journal and starts discovery; discovered items are
 * either settled at once or queued in order in `_runItems`; when discovery ends, the queue goes to
 * a propagator whose signals update the progress. Every run that has begun ends in finalize,
 * whether it succeeds, fails or is aborted during discovery. Flags keep a second run out, both on
 * this engine and in the whole process, and `_followUp` records whether another run is wanted.
 */
#include "syncengine.h"

#include "account.h"
#include "cleanuppollsjob.h"
#include "discoveryphase.h"
#include "enginelogging.h"
#include "errorblacklistcheck.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "journaltidying.h"
#include "lanternapropagator.h"
#include "processdirectoryjob.h"
#include "progressinfo.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslSocket>

#include <cerrno>
#include <unistd.h>

namespace LNT {

namespace {
    /// Below this much free space on its disk, a journal that cannot be
    /// opened is taken for a full disk: creating it, or opening it with its
    /// write-ahead log, needs a few pages at least.
    constexpr qint64 journalSpaceNeeded = 1000 * 1000;
}

// Shared by all engines of the process, so only one of them can run at a time.
// `_ownsAnySyncRunning` tells an engine whether the flag is its own to clear.
bool SyncEngine::s_anySyncRunning = false;
// A reference and not a copy: setting it through the engine changes the value in SyncOptions.
std::chrono::milliseconds &SyncEngine::minimumFileAgeForUpload = SyncOptions::minimumFileAgeForUpload;

SyncEngine::SyncEngine(AccountPtr account, const QString &localPath, const QString &remotePath, SyncJournalDb *journal)
    : _account(std::move(account))
    , _localPath(localPath)
    , _remotePath(remotePath)
    , _journal(journal)
    , _progress(std::make_unique<ProgressInfo>())
{
    registerSyncFileItemMetaTypes();
    // This only logs; the engine is still built. Paths are formed as `_localPath + item._file`, so
    // without the slash the folder and file names would run together.
    if (!localPath.endsWith(QLatin1Char('/')))
        qCCritical(lcEngine, "ASSERT: \"%s\" in file %s, line %d", "localPath.endsWith(QLatin1Char('/'))", __FILE__, __LINE__);
    _excludes = std::make_unique<ExcludedFiles>();
    // It connects itself to this engine's signals.
    _statusTracker = std::make_unique<SyncFileStatusTracker>(this);
}

SyncEngine::~SyncEngine()
{
    // No slot may run on a half-destroyed engine: cut the per-run objects off first.
    if (_discovery) {
        disconnect(_discovery.get(), nullptr, this, nullptr);
        disconnect(_discovery.get(), nullptr, _statusTracker.get(), nullptr);
    }
    if (_propagator)
        disconnect(_propagator.data(), nullptr, this, nullptr);
    // During discovery this goes through finalize, which also clears the run flags. During
    // propagation it only requests the abort and leaves the flags set, which is why they are
    // looked at again below.
    abort();
    if (_runActive) {
        // Propagation was asked to abort but its end never reaches this engine:
        // release the process-wide flag, or no engine could start again.
        if (_ownsAnySyncRunning)
            s_anySyncRunning = false;
        _ownsAnySyncRunning = false;
        _runActive = false;
    }
    _excludes.reset();
}

AccountPtr SyncEngine::account() const
{
    return _account;
}

QString SyncEngine::lapLine(const char *heading, const QString &lapName)
{
    // Building the text also records the lap. qCInfo does not evaluate its arguments while its
    // category is disabled, so a lap is recorded only when the line is really logged.
    return QString::fromLatin1(heading) + QString::number(_lapTimer.addLapTime(lapName)) + QStringLiteral("ms");
}

// Can be entered twice for one run. If the journal holds unfinished polls, the first call only
// starts their replay and returns, and the job's finished signal calls this method again. A
// refused start emits nothing, whereas once `_runActive` is set each failure below reports an
// error and goes through finalize, so that listeners get their finished signal.
void SyncEngine::startSync()
{
    // A start during this engine's own run or poll replay would work on the same
    // journal records twice.
    if (_runActive || _pollReplay) {
        qCCritical(lcEngine, "ASSERT: \"%s\" in file %s, line %d", "false", __FILE__, __LINE__);
        return;
    }

    if (_journal->exists()) {
        const QVector<SyncJournalDb::PollInfo> pollInfos = _journal->getPollInfos();
        if (!pollInfos.isEmpty()) {
            qCInfo(lcEngine) << "Finish Poll jobs before starting a sync";
            auto *job = new CleanupPollsJob(pollInfos, _account, _journal, _localPath, _options._vfs, this);
            _pollReplay = job;
            // The replay is over before its finished starts the run, or that
            // start would be refused as one during the replay.
            connect(job, &CleanupPollsJob::finished, this, [this] { _pollReplay = nullptr; });
            connect(job, &CleanupPollsJob::finished, this, &SyncEngine::startSync);
            connect(job, &CleanupPollsJob::aborted, this, &SyncEngine::slotCleanPollsJobAborted);
            job->start();
            return;
        }
    }

    // Tested after the poll replay, not before it, because another engine may have started a run
    // while the polls were being finished.
    if (s_anySyncRunning || _runActive) {
        qCCritical(lcEngine, "ASSERT: \"%s\" in file %s, line %d", "false", __FILE__, __LINE__);
        return;
    }

    s_anySyncRunning = true;
    _ownsAnySyncRunning = true;
    _runActive = true;
    // What the last run left behind is cleared here, before the first check that can fail, so that
    // a run that fails early does not show the previous run's follow-up or progress.
    _followUp = SyncFollowUp::None;
    _conflictFilesSeen.clear();
    _progress->reset();

    if (!QDir(_localPath).exists()) {
        // A missing folder or too little space may change with time, so these two cases ask for a
        // delayed run. The unwritable folder below leaves `_followUp` at None.
        _followUp = SyncFollowUp::Delayed;
        Q_EMIT syncError(QStringLiteral("Unable to find local sync folder."), ErrorCategory::Normal);
        finalize(false);
        return;
    }

    // A folder that cannot be written (a read-only file system, no write permission)
    // will not become writable by waiting: one clear error, and no run again soon.
    if (::access(QFile::encodeName(_localPath).constData(), W_OK) != 0) {
        // errno is saved at once, since any later call, the logging included, may overwrite it
        // before the message is chosen.
        const int reason = errno;
        qCWarning(lcEngine) << "The local folder" << _localPath << "is not writable:" << qt_error_string(reason);
        Q_EMIT syncError(reason == EROFS
                ? tr("The local folder %1 is on a read-only file system.").arg(QDir::toNativeSeparators(_localPath))
                : tr("The local folder %1 is not writable.").arg(QDir::toNativeSeparators(_localPath)),
            ErrorCategory::Normal);
        finalize(false);
        return;
    }

    const qint64 minimumFreeSpace = criticalFreeSpaceLimit();
    const qint64 freeBytes = Utility::freeDiskSpace(_localPath);
    // A negative value means that the free space could not be found out. That is no proof of a
    // full disk, so the run goes on with a warning.
    if (freeBytes < 0) {
        qCWarning(lcEngine) << "Could not determine free space available at" << _localPath;
    } else if (freeBytes < minimumFreeSpace) {
        qCWarning(lcEngine) << "Too little space available at" << _localPath << ". Have" << freeBytes
                            << "bytes and require at least" << minimumFreeSpace << "bytes";
        _followUp = SyncFollowUp::Delayed;
        Q_EMIT syncError(tr("Only %1 are available, need at least %2 to start",
                             "Placeholders are postfixed with file sizes using Utility::octetsToString()")
                             .arg(Utility::octetsToString(freeBytes), Utility::octetsToString(minimumFreeSpace))
                + criticalFreeSpaceLimitText(),
            ErrorCategory::Normal);
        finalize(false);
        return;
    } else {
        qCInfo(lcEngine) << "There are" << freeBytes << "bytes available at" << _localPath;
    }

    _runItems.clear();
    _hasItemsToPropagate = false;

    if (QFileInfo::exists(_journal->databaseFilePath()))
        qCInfo(lcEngine) << "Sync with existing sync journal";
    else
        qCInfo(lcEngine) << "New sync (no sync journal exists)";
    qCInfo(lcEngine).noquote() << "Using Qt " + QString::fromLatin1(qVersion()) + " SSL library "
            + QSslSocket::sslLibraryVersionString() + " on " + Utility::platformName();

    if (!_journal->open()) {
        qCWarning(lcEngine) << "No way to create a sync journal!";
        // A full disk is the likelier cause then: its remedy is not write access.
        const qint64 freeBytes = Utility::freeDiskSpace(_localPath);
        // With 400,000 bytes free the message names the full disk. With 5,000,000 bytes free, or
        // with a negative and so unknown value, it falls through to the message about write
        // access.
        if (freeBytes >= 0 && freeBytes < journalSpaceNeeded) {
            failRun(tr("Unable to open or create the local sync database: the disk of the sync folder is full (%1 free).")
                        .arg(Utility::octetsToString(freeBytes)));
            return;
        }
        failRun(tr("Unable to open or create the local sync database. Make sure you have write access in the sync folder."));
        return;
    }

    _journal->clearEtagStorageFilter();
    // Conflict files are excluded from the run unless the server's capabilities allow uploading
    // them.
    _excludes->setExcludeConflictFiles(!_account->capabilities().uploadConflictFiles());

    // In suffix mode the suffix is what tells a placeholder's name from that of a real file, so an
    // empty one ends the run before discovery starts.
    if (_options._vfs && _options._vfs->mode() == Vfs::Suffix && _options._vfs->fileSuffix().isEmpty()) {
        failRun(tr("Using virtual files with suffix, but suffix is not set"));
        return;
    }

    bool ok = false;
    const QStringList selectiveSyncBlackList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // An empty list is a valid answer and means that nothing is deselected. A failed read must not
    // be taken for it, or folders the user has deselected would be synced, so `ok` decides and not
    // the list.
    if (!ok) {
        qCWarning(lcEngine) << "Could not retrieve selective sync list from DB";
        failRun(tr("Unable to read the blacklist from the local database"));
        return;
    }
    qCInfo(lcEngine) << (selectiveSyncBlackList.isEmpty() ? "NOT Using Selective Sync" : "Using Selective Sync");

    _lapTimer.start();
    _progress->_status = ProgressInfo::Starting;
    Q_EMIT transmissionProgress(*_progress);

    qCInfo(lcEngine) << "#### Discovery start ####################################################";
    if (_account->isHttp2Supported())
        qCInfo(lcEngine) << "Server" << _account->serverVersion() << "Using HTTP/2";
    else
        qCInfo(lcEngine) << "Server" << _account->serverVersion();

    _progress->_status = ProgressInfo::Discovery;
    Q_EMIT transmissionProgress(*_progress);

    _discovery = std::make_unique<DiscoveryPhase>();
    DiscoveryPhase::Settings settings;
    settings._account = _account;
    settings._excludes = _excludes.get();
    settings._journal = _journal;
    // Both roots are handed over with a trailing slash whatever form the engine was given. The
    // local path is expected to have one already, but the constructor does not enforce it.
    settings._localFolder = _localPath.endsWith(QLatin1Char('/')) ? _localPath : _localPath + QLatin1Char('/');
    settings._remoteFolder = _remotePath.endsWith(QLatin1Char('/')) ? _remotePath : _remotePath + QLatin1Char('/');
    settings._syncOptions = _options;
    settings._shouldDiscoverLocally = [this](const QString &path) { return shouldDiscoverLocally(path); };
    settings._selectiveSyncBlackList = selectiveSyncBlackList;
    settings._selectiveSyncWhiteList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
    if (!ok) {
        qCWarning(lcEngine) << "Unable to read selective sync list, aborting.";
        failRun(tr("Unable to read from the sync journal."));
        return;
    }

    QString invalidFilenamePattern = _account->capabilities().invalidFilenameRegex();
    // A pattern from the server takes precedence. Without one, servers older than 8.1.0 get a
    // fixed pattern that matches a backslash or any of : ? * " < > | in a name, and newer servers
    // get no pattern at all.
    if (invalidFilenamePattern.isEmpty() && _account->serverVersionInt() < Account::makeServerVersion(8, 1, 0))
        invalidFilenamePattern = QStringLiteral("[\\\\:?*\"<>|]");
    if (!invalidFilenamePattern.isEmpty())
        settings._invalidFilenamePattern = QRegularExpression(invalidFilenamePattern);
    settings._serverBlacklistedFiles = _account->capabilities().blacklistedFiles();
    settings._skipHiddenFiles = _skipHiddenFiles;
    _discovery->setSettings(std::move(settings));

    // These connections are made before the root job starts, so that no item, error or end of
    // discovery can be missed.
    connect(_discovery.get(), &DiscoveryPhase::itemDiscovered, this, &SyncEngine::slotItemDiscovered);
    connect(_discovery.get(), &DiscoveryPhase::newBigFolder, this, &SyncEngine::newBigFolder);
    connect(_discovery.get(), &DiscoveryPhase::fatalError, this, [this](const QString &message) {
        Q_EMIT syncError(message, ErrorCategory::Normal);
        finalize(false);
    });
    connect(_discovery.get(), &DiscoveryPhase::finished, this, &SyncEngine::slotDiscoveryFinished);
    connect(_discovery.get(), &DiscoveryPhase::silentlyExcluded, _statusTracker.get(),
        &SyncFileStatusTracker::slotAddSilentlyExcluded);

    auto *rootJob = new ProcessDirectoryJob(_discovery.get(), PinState::KeepLocal, _discovery.get());
    _discovery->startJob(rootJob);
    connect(rootJob, &ProcessDirectoryJob::etag, this, &SyncEngine::slotRootEtagReceived);
}

void SyncEngine::failRun(const QString &message)
{
    // The error goes out before finalize emits finished, so a listener knows the reason by the
    // time the run ends. Callers must return right afterwards, because finalize has released the
    // discovery.
    Q_EMIT syncError(message, ErrorCategory::Normal);
    finalize(false);
}

// Intake of discovered items.

void SyncEngine::slotItemDiscovered(const SyncFileItemPtr &item)
{
    // Collected ahead of the early returns below, so that conflict files with nothing to do are
    // noted too. conflictRecordMaintenance gets the whole set at the end of propagation.
    if (Utility::isConflictFile(item->_file))
        _conflictFilesSeen.insert(item->_file);

    if (item->_instruction == TIDEL_INSTRUCTION_NONE) {
        // An unchanged conflict file would otherwise pass without notice. The shared item is
        // marked as an unresolved conflict instead, but it is still not queued, as there is
        // nothing to propagate.
        if (_account->capabilities().uploadConflictFiles() && Utility::isConflictFile(item->_file)) {
            item->_errorString = tr("Unresolved conflict.");
            item->_instruction = TIDEL_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::Conflict;
        }
        return;
    }
    // A pure metadata change of anything but a folder is settled here, so it enters neither
    // `_runItems` nor the totals and does not set `_hasItemsToPropagate`. A change from the server
    // is applied to disk and journal and reported as completed; one in the other direction only
    // updates the journal. Folders go on to the queue with the other items.
    if (item->_instruction == TIDEL_INSTRUCTION_UPDATE_METADATA && item->_type != ItemTypeDirectory) {
        if (item->_direction == SyncFileItem::Down) {
            applyMetadataUpdate(*item);
            Q_EMIT itemCompleted(item);
        } else {
            _journal->updateLocalMetadata(item->_file, item->_modtime, item->_size, item->_inode);
        }
        return;
    }

    // Comes before the queue and the totals. The check gets the item by reference, and
    // adjustTotalsForFile skips items by their instruction, so a change made here must already be
    // in place.
    checkErrorBlacklisting(*item);
    _hasItemsToPropagate = true;
    // Lower bound: a new item goes before the items that compare equal to it.
    const auto position = std::lower_bound(_runItems.begin(), _runItems.end(), item,
        [](const SyncFileItemPtr &a, const SyncFileItemPtr &b) { return *a < *b; });
    _runItems.insert(position, item);
    _progress->adjustTotalsForFile(*item);
    // An empty etag is taken as the sign of a folder that discovery found locally, since etags
    // come from the server.
    if (item->_type == ItemTypeDirectory)
        slotFolderDiscovered(item->_etag.isEmpty(), item->_file);
}

void SyncEngine::applyMetadataUpdate(SyncFileItem &item)
{
    const QString filePath = _localPath + item._file;
    SyncJournalFileRecord previous;
    // The file's mode is touched only if the write permission differs from the one in the journal,
    // so a mode set by the user survives other metadata changes. Permissions that are null do not
    // make a file read-only. Without an earlier record there is nothing to compare, and the mode
    // stays as it is.
    if (_journal->getFileRecord(item._file.toUtf8(), &previous) && !previous._path.isEmpty()
        && previous._remotePerm.hasPermission(RemotePermissions::PermWrite)
            != item._remotePerm.hasPermission(RemotePermissions::PermWrite)) {
        const bool readOnly = !item._remotePerm.isNull() && !item._remotePerm.hasPermission(RemotePermissions::PermWrite);
        FileSystem::setFileReadOnlyWeak(filePath, readOnly);
    }
    SyncJournalFileRecord record = item.toSyncJournalFileRecordWithInode(filePath);
    // The new record is built from the item, which may carry no checksum. The known one is kept
    // then, as storing the record would otherwise erase it. If the journal had no record,
    // `previous` is a default one and adds nothing from the journal.
    if (record._checksumHeader.isEmpty())
        record._checksumHeader = previous._checksumHeader;
    record._serverHasIgnoredFiles |= previous._serverHasIgnoredFiles;

    bool placeholderUpdated = true;
    if (_options._vfs) {
        if (item._type == ItemTypeFile)
            _options._vfs->convertToPlaceholder(filePath, item);
        if (item._type == ItemTypeVirtualFile) {
            QString error;
            if (!_options._vfs->updateMetadata(filePath, item._creationTime, item._modtime, item._size, item._fileId, &error)) {
                // The item belongs to the caller, so slotItemDiscovered then emits itemCompleted
                // with this error in it and not with a success.
                item._instruction = TIDEL_INSTRUCTION_ERROR;
                item._errorString = tr("Could not update virtual file metadata: %1").arg(error);
                item._status = SyncFileItem::NormalError;
                placeholderUpdated = false;
            }
        }
    }
    // The journal must not claim metadata that the placeholder does not have,
    // or the next run would find nothing to retry; nor may the folders above it
    // keep the server's new etags, or the next run would not list them.
    if (placeholderUpdated) {
        // Nothing lies below a file: records left there from when the path was
        // a folder (a run that stopped before the folder's own record was
        // written) would have a later run take what appears at those paths
        // again for synced content, and remove it.
        if (record._type != ItemTypeDirectory)
            _journal->deleteFileRecord(item._file, true);
        // Must follow the deletion above, which is given this same path and would otherwise remove
        // the fresh record.
        _journal->setFileRecord(record);
    } else
        _journal->schedulePathForRemoteDiscovery(item._file.toUtf8());
}

void SyncEngine::slotNewItem(const SyncFileItemPtr &item)
{
    // For items the propagator adds while it runs, which discovery never counted. Without this,
    // their completion would raise the completed count against a total that lacks them.
    _progress->adjustTotalsForFile(*item);
}

void SyncEngine::slotFolderDiscovered(bool local, const QString &folder)
{
    // At most one report goes out per 200 ms, and those in between are dropped, not kept for
    // later. Of folders found at 0, 150 and 210 ms, the first and the third are shown. The timer
    // is invalid until its first start, so the very first folder passes.
    if (_folderProgressThrottle.isValid() && _folderProgressThrottle.elapsed() < 200)
        return;
    _folderProgressThrottle.start();
    if (local) {
        _progress->_currentDiscoveredLocalFolder = folder;
        _progress->_currentDiscoveredRemoteFolder.clear();
    } else {
        _progress->_currentDiscoveredRemoteFolder = folder;
        _progress->_currentDiscoveredLocalFolder.clear();
    }
    Q_EMIT transmissionProgress(*_progress);
}

void SyncEngine::slotRootEtagReceived(const QString &etag)
{
    // Once a non-empty etag is stored, later ones are neither stored nor emitted.
    if (!_rootEtag.isEmpty())
        return;
    qCDebug(lcEngine) << "Root etag:" << etag;
    _rootEtag = etag;
    Q_EMIT rootEtag(_rootEtag);
}

// From discovery to propagation.

void SyncEngine::slotDiscoveryFinished()
{
    if (!_discovery)
        return;

    qCInfo(lcEngine).noquote() << lapLine("#### Discovery end #################################################### ", QStringLiteral("Discovery Finished"));

    // The journal is needed from here to the end of the run, so a failure ends the run before
    // anything has been propagated.
    if (!_journal->open()) {
        qCWarning(lcEngine) << "Bailing out, DB failure";
        failRun(tr("Cannot open the sync journal"));
        return;
    }
    _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery"));

    _progress->_currentDiscoveredRemoteFolder.clear();
    _progress->_currentDiscoveredLocalFolder.clear();
    _progress->_status = ProgressInfo::Reconcile;
    Q_EMIT transmissionProgress(*_progress);

    const QByteArray storedFingerprint = _journal->dataFingerprint();
    // An empty stored fingerprint gives nothing to compare with and is skipped. Any other
    // difference is treated as a server restored from a backup. The items are changed before
    // aboutToPropagate is emitted and before the propagator starts, so both work with the restored
    // instructions.
    if (!storedFingerprint.isEmpty() && storedFingerprint != _discovery->dataFingerprint()) {
        qCInfo(lcEngine) << "data fingerprint changed, assume restore from backup" << storedFingerprint
                         << _discovery->dataFingerprint();
        restoreOldFiles(_runItems);
    }

    // Only None is replaced, so a follow-up already chosen is not overwritten.
    // slotPropagationFinished keeps to the same rule.
    if (_discovery->isFollowUpSyncRequested() && _followUp == SyncFollowUp::None)
        _followUp = SyncFollowUp::Immediate;

    qCInfo(lcEngine).noquote() << lapLine("#### Reconcile (aboutToPropagate) #################################################### ",
        QStringLiteral("Reconcile (aboutToPropagate)"));
    _localDiscovery.clearPaths();
    Q_EMIT aboutToPropagate(_runItems);
    qCInfo(lcEngine).noquote() << lapLine("#### Reconcile (aboutToPropagate OK) #################################################### ",
        QStringLiteral("Reconcile (aboutToPropagate OK)"));

    _progress->_status = ProgressInfo::Propagation;
    Q_EMIT transmissionProgress(*_progress);
    // The ticks begin only now. During discovery no bytes move, and ticks that early would use up
    // the quick adaptation of the first ones on rates of 0.
    _progress->startEstimateUpdates();

    if (!qEnvironmentVariable("LANTERNA_POST_UPDATE_SCRIPT").isEmpty())
        qCWarning(lcEngine) << "**** Attention: POST_UPDATE_SCRIPT installed, but not executed because compiled with NDEBUG";

    _journal->commit(QStringLiteral("post treewalk"));

    _propagator = QSharedPointer<LanternaPropagator>::create(_account, _localPath, _remotePath, _journal);
    _propagator->setSyncOptions(_options);
    _propagator->setExcludedFiles(_excludes.get());
    LanternaPropagator *propagator = _propagator.data();
    connect(propagator, &LanternaPropagator::itemCompleted, this, &SyncEngine::slotItemCompleted);
    connect(propagator, &LanternaPropagator::progress, this, &SyncEngine::slotProgress);
    connect(propagator, &LanternaPropagator::updateFileTotal, this, &SyncEngine::updateFileTotal);
    // Queued, so that slotPropagationFinished runs from the event loop and never inside the
    // propagator's own call. finalize drops the propagator, which must not happen while it is
    // still emitting. It also lets this method finish even if the propagator is done at once.
    connect(propagator, &LanternaPropagator::finished, this, &SyncEngine::slotPropagationFinished, Qt::QueuedConnection);
    connect(propagator, &LanternaPropagator::seenLockedFile, this, &SyncEngine::seenLockedFile);
    connect(propagator, &LanternaPropagator::touchedFile, this, &SyncEngine::slotAddTouchedFile);
    connect(propagator, &LanternaPropagator::insufficientLocalStorage, this, &SyncEngine::slotInsufficientLocalStorage);
    connect(propagator, &LanternaPropagator::insufficientRemoteStorage, this, &SyncEngine::slotInsufficientRemoteStorage);
    connect(propagator, &LanternaPropagator::newItem, this, &SyncEngine::slotNewItem);

    // Passes on the limits stored earlier: setNetworkLimits may have been called while there was
    // no propagator to receive them.
    setNetworkLimits(_uploadLimit, _downloadLimit);

    // The three cleanups compare the journal with the complete item list and are handed the
    // propagator. They must therefore come after its creation and before `_runItems` is cleared.
    deleteStaleDownloadInfos(_runItems);
    deleteStaleUploadInfos(_runItems);
    deleteStaleErrorBlacklistEntries(_runItems);
    _journal->commit(QStringLiteral("post stale entry removal"));

    // Only the signal depends on there being work. The propagator is started with an empty list
    // too, because its finished signal is what brings the run to slotPropagationFinished.
    if (_hasItemsToPropagate)
        Q_EMIT started();

    _propagator->start(_runItems);
    _runItems.clear();

    qCInfo(lcEngine).noquote() << lapLine("#### Post-Reconcile end #################################################### ",
        QStringLiteral("Post-Reconcile Finished"));
}

// Keeps local data when the server seems to have gone back to an older state. Only items directed
// at the local side are changed, as only they could overwrite or delete local files. An update
// from the server (SYNC, Down) becomes a conflict, and a local deletion (REMOVE, Down) becomes an
// upload of a new item (NEW, Up).
void SyncEngine::restoreOldFiles(SyncFileItemVector &items)
{
    for (const auto &item : items) {
        if (item->_direction != SyncFileItem::Down)
            continue;
        if (item->_instruction == TIDEL_INSTRUCTION_SYNC) {
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
        } else if (item->_instruction == TIDEL_INSTRUCTION_REMOVE) {
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Up;
        }
    }
}

// End of a run, abort and limits.

void SyncEngine::slotItemCompleted(const SyncFileItemPtr &item)
{
    // The counts are updated before either signal, so a listener that reads the progress already
    // finds this item among the completed ones.
    _progress->setProgressComplete(*item);
    Q_EMIT transmissionProgress(*_progress);
    Q_EMIT itemCompleted(item);
}

void SyncEngine::slotProgress(const SyncFileItem &item, qint64 current)
{
    _progress->setProgressItem(item, current);
    Q_EMIT transmissionProgress(*_progress);
}

void SyncEngine::updateFileTotal(const SyncFileItem &item, qint64 newSize)
{
    // Also sets the item's own progress back to 0 bytes, so the next report from slotProgress
    // counts against the new size.
    _progress->updateTotalsForFile(item, newSize);
    Q_EMIT transmissionProgress(*_progress);
}

void SyncEngine::slotPropagationFinished(bool success)
{
    if (_propagator && _propagator->isFollowUpNeeded() && _followUp == SyncFollowUp::None)
        _followUp = SyncFollowUp::Immediate;
    // The fingerprint is stored after a success only. After a failed run the old one stays, so the
    // next run sees the difference again and repeats the restore step.
    if (success && _discovery)
        _journal->setDataFingerprint(_discovery->dataFingerprint());
    // From now on a file met on both sides without a record is no copy made by
    // hand before the first sync, however few records the journal keeps: only
    // its content can prove it equal. Whatever the outcome: after a run that
    // propagated anything, the stricter rule is the one that loses nothing.
    _journal->setFirstSyncCompleted();
    // Has to run before finalize, which clears `_conflictFilesSeen` and drops the propagator that
    // the cleanup is given.
    conflictRecordMaintenance();
    _journal->deleteStaleFlagsEntries();
    _journal->commit(QStringLiteral("All Finished."), false);

    // The last item was already announced by slotItemCompleted. Clearing it keeps the final Done
    // report from naming it a second time.
    _progress->_lastCompletedItem = SyncFileItem();
    _progress->_status = ProgressInfo::Done;
    Q_EMIT transmissionProgress(*_progress);

    finalize(success);
}

// The common end of a run. Some callers have no discovery or propagator yet, and after an aborted
// poll replay not even an active run, so each step must cope with missing state. `_followUp` is
// left alone, so that it can still be read after the finished signal; startSync resets it.
void SyncEngine::finalize(bool success)
{
    qCInfo(lcEngine).noquote() << "Sync run took " + QString::number(_lapTimer.addLapTime(QStringLiteral("Sync Finished"))) + "ms";
    _lapTimer.stop();

    if (_discovery) {
        // The Vfs outlives no listing of the run, even one it cut short.
        _discovery->endLocalListings();
        // finalize can be running in a slot called by the discovery itself, for instance on
        // fatalError. Deleting the object directly would destroy the sender in the middle of its
        // signal, so that is left to the event loop.
        _discovery.release()->deleteLater();
    }

    // Only the run that set the process-wide flag may clear it.
    if (_ownsAnySyncRunning)
        s_anySyncRunning = false;
    _ownsAnySyncRunning = false;
    // Cleared before the signal, so a listener of finished no longer finds this run marked as
    // active.
    _runActive = false;

    Q_EMIT finished(success);

    // The rest of the run's state goes only after the signal, so slots called directly can still
    // use it.
    _propagator.reset();
    _conflictFilesSeen.clear();
    _reportedSummaryErrors.clear();
    _localDiscovery.reset();
    _touchedFiles.scheduleClear();
}

void SyncEngine::abort()
{
    // With a propagator this is only a request: the run goes on until the propagator's finished
    // signal arrives. Without one, discovery is cut off at once. Its signals are disconnected
    // first, so that neither a late item nor a second end reaches the engine, and finalize then
    // finds `_discovery` already released. If neither exists, nothing happens.
    if (_propagator) {
        qCInfo(lcEngine) << "Aborting sync";
        _propagator->requestAbort();
    } else if (_discovery) {
        disconnect(_discovery.get(), nullptr, this, nullptr);
        disconnect(_discovery.get(), nullptr, _statusTracker.get(), nullptr);
        _discovery->endLocalListings();
        _discovery.release()->deleteLater();
        Q_EMIT syncError(tr("Aborted"), ErrorCategory::Normal);
        finalize(false);
    }
}

void SyncEngine::setNetworkLimits(int upload, int download)
{
    // Stored in any case, so that limits set between runs reach the propagator of the next one.
    _uploadLimit = upload;
    _downloadLimit = download;
    if (!_propagator)
        return;
    _propagator->setUploadLimit(upload);
    _propagator->setDownloadLimit(download);
    if (_propagator->downloadLimit() != 0 || _propagator->uploadLimit() != 0)
        qCInfo(lcEngine) << "Network Limits (down/up) " << _propagator->downloadLimit() << _propagator->uploadLimit();
}

void SyncEngine::slotSummaryError(const QString &message)
{
    // A message is reported once per run however many files cause it; finalize empties the set.
    // The text itself is the key, so messages that differ in any character are reported
    // separately.
    if (_reportedSummaryErrors.contains(message))
        return;
    _reportedSummaryErrors.insert(message);
    Q_EMIT syncError(message, ErrorCategory::Normal);
}

void SyncEngine::slotInsufficientLocalStorage()
{
    slotSummaryError(tr("Disk space is low: Downloads that would reduce free space below %1 were skipped.")
                         .arg(Utility::octetsToString(freeSpaceLimit())));
}

void SyncEngine::slotInsufficientRemoteStorage()
{
    const QString message = tr("There is insufficient space available on the server for some uploads.");
    // Repeats the check of slotSummaryError instead of calling it, because this error needs its
    // own category and that method always reports Normal. Both use the same set.
    if (_reportedSummaryErrors.contains(message))
        return;
    _reportedSummaryErrors.insert(message);
    Q_EMIT syncError(message, ErrorCategory::InsufficientRemoteStorage);
}

void SyncEngine::slotCleanPollsJobAborted(const QString &error)
{
    // Cleared first, or the next startSync would be refused as a start during the replay. No run
    // has begun yet, so `_ownsAnySyncRunning` is false and finalize leaves the process-wide flag
    // of another engine untouched; listeners still get their finished signal.
    _pollReplay = nullptr;
    Q_EMIT syncError(error, ErrorCategory::Normal);
    finalize(false);
}

// Forwarding to the blacklist check, the journal tidying and the discovery scope.

bool SyncEngine::checkErrorBlacklisting(SyncFileItem &item)
{
    // The callback leads to slotInsufficientRemoteStorage, so full-server errors found during
    // discovery and those from the propagator share one report per run.
    return ErrorBlacklistCheck(_journal, [this] { slotInsufficientRemoteStorage(); }).checkErrorBlacklisting(item);
}

void SyncEngine::deleteStaleDownloadInfos(const SyncFileItemVector &syncItems)
{
    JournalTidying(_journal, _account, _propagator.data(), this).deleteStaleDownloadInfos(syncItems);
}

void SyncEngine::deleteStaleUploadInfos(const SyncFileItemVector &syncItems)
{
    JournalTidying(_journal, _account, _propagator.data(), this).deleteStaleUploadInfos(syncItems);
}

void SyncEngine::deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems)
{
    JournalTidying(_journal, _account, _propagator.data(), this).deleteStaleErrorBlacklistEntries(syncItems);
}

void SyncEngine::conflictRecordMaintenance()
{
    // The helper is built for this one call, so what it needs from the run, such as the conflict
    // files seen, has to be passed in here.
    JournalTidying(_journal, _account, _propagator.data(), this).conflictRecordMaintenance(_conflictFilesSeen);
}

void SyncEngine::wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    JournalTidying::wipeVirtualFiles(localPath, journal, vfs);
}

bool SyncEngine::wasFileTouched(const QString &fileName) const
{
    return _touchedFiles.wasFileTouched(fileName);
}

void SyncEngine::setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QString> paths)
{
    // Holds for one run only, since finalize resets it; a caller that wants other than the default
    // scope must set it again before each start.
    _localDiscovery.setLocalDiscoveryOptions(style, std::move(paths));
}

bool SyncEngine::shouldDiscoverLocally(const QString &path) const
{
    // Discovery asks this through the callback set in startSync, so the options must be in place
    // before the run starts.
    return _localDiscovery.shouldDiscoverLocally(path);
}

void SyncEngine::slotAddTouchedFile(const QString &fn)
{
    // Fed by the propagator's touchedFile signal. wasFileTouched answers from this list, which
    // finalize hands to scheduleClear and does not empty on the spot as slotClearTouchedFiles
    // does.
    _touchedFiles.addTouchedFile(fn);
}

void SyncEngine::slotClearTouchedFiles()
{
    _touchedFiles.clear();
}

} // namespace LNT
