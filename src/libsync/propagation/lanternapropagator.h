#pragma once

// Carries out the item list of one sync run.

#include "accountfwd.h"
#include "nimbrasynclib.h"
#include "propagatorjob.h"
#include "syncfileitem.h"
#include "syncoptions.h"

#include <QAtomicInt>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class ExcludedFiles;

namespace LNT {

class BandwidthManager;
class PropagateItemJob;
class PropagatorCompositeJob;
class PropagateRootDirectory;
class SyncJournalDb;
class Vfs;

enum class DiskSpaceState {
    SpaceOk = 0,
    /// Running downloads would leave less than the ordinary reserve.
    SpaceBelowReserve = 1,
    /// Less than the critical reserve is free already.
    SpaceCritical = 2,
};

/// Free bytes a download must leave on the local disk: LANTERNA_FREE_SPACE_BYTES
/// when it is set to a decimal number, else 250,000,000. Read once per process.
NIMBRASYNC_EXPORT qint64 freeSpaceLimit();
/// Free bytes below which nothing more is downloaded: LANTERNA_CRITICAL_FREE_SPACE_BYTES
/// when set, else 50,000,000; never above freeSpaceLimit() and never negative.
NIMBRASYNC_EXPORT qint64 criticalFreeSpaceLimit();
/// ": the limit is <bytes> bytes, set by ...": the critical limit in bytes and the
/// environment variables that set it, to follow a message about that limit.
NIMBRASYNC_EXPORT QString criticalFreeSpaceLimitText();

/// The propagator of one sync run. The engine constructs it after discovery,
/// gives it the run's options and bandwidth limits and calls start() with the
/// sorted items. It builds a tree of jobs (one directory job per folder, one
/// item job per item), starts them under its parallelism limits and offers the
/// jobs what they share: the paths, the journal, the account, the options, the
/// list of jobs with a request in flight and the folders renamed so far.
/// finished() is emitted exactly once, also after an abort.
///
/// Jobs read what the run was given through the const accessors and change the
/// run's shared state only through the methods of "What a job may do"; the
/// signals are emitted by the propagator alone, on a job's report.
class NIMBRASYNC_EXPORT LanternaPropagator : public QObject
{
    Q_OBJECT
public:
    /// A "/" is appended to the local and remote folder unless they end with one.
    LanternaPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder, SyncJournalDb *journal);
    ~LanternaPropagator() override;

    /// Builds the job tree from items sorted by destination ("/" lowest) and
    /// queues the first scheduling pass.
    void start(const SyncFileItemVector &items);
    /// The tree of the current run; null before start().
    PropagateRootDirectory *rootJob() const { return _rootJob; }

    /// The job that carries out the item; null for an item that needs no operation.
    PropagateItemJob *createJob(const SyncFileItemPtr &item);

    // What the run is given: fixed at construction or set by the engine before start().

    /// The local sync folder, ending with "/".
    const QString &localRootPath() const { return _localRootPath; }
    /// The remote folder below the account's WebDAV root, ending with "/".
    const QString &remoteRootPath() const { return _remoteRootPath; }
    /// The folder's journal (not owned).
    SyncJournalDb *journal() const { return _journal; }
    AccountPtr account() const;

    const SyncOptions &syncOptions() const { return _syncOptions; }
    /// Copies the options; chunk sizes below 1 are replaced by their defaults,
    /// and the upload chunk size starts at the initial size.
    void setSyncOptions(const SyncOptions &options);

    /// The folder's exclusion rules (not owned; null: none). A file matched by a
    /// removable pattern ("]" in a list) may go together with its folder, so it
    /// does not keep the folder from being removed locally.
    void setExcludedFiles(const ExcludedFiles *excludes) { _excludedFiles = excludes; }
    const ExcludedFiles *excludedFiles() const { return _excludedFiles; }

    /// Bytes per second (meaning of the value: the bandwidth manager), kept as
    /// 32 bits. The engine may change them while the run goes on.
    void setDownloadLimit(qint64 limit);
    void setUploadLimit(qint64 limit);
    qint32 downloadLimit() const { return _downloadLimit; }
    qint32 uploadLimit() const { return _uploadLimit; }
    /// Holds the run's transfers back to the limits.
    BandwidthManager &bandwidthManager() const { return _bandwidthManager; }

    // What a job may do: read and change the state the jobs of one run share,
    // and report to the engine.

    /// Asks for another sync run right after this one; it cannot be taken back.
    void requestFollowUp() { _followUpNeeded = true; }
    bool isFollowUpNeeded() const { return _followUpNeeded; }

    /// Notes that the folder `from` was renamed or moved to `to` in this run;
    /// adjustRenamedPath() follows it.
    void recordRenamedFolder(const QString &from, const QString &to);
    /// Old folder path -> new folder path of each folder renamed or moved so far.
    const QMap<QString, QString> &renamedFolders() const { return _renamedFolders; }
    /// The path with its deepest ancestor renamed in this run replaced by the new name.
    QString adjustRenamedPath(const QString &path) const;

    /// Moves the journal's records of the folder discovery knew at `from`, and
    /// of everything below it, to `to` inside the open transaction, so that a
    /// stop or a failure below leaves each record where its file is now. False
    /// when the journal fails.
    bool moveFolderRecords(const QString &from, const QString &to);
    /// Where the journal keeps now the record discovery found at `path`: below
    /// a folder whose records moved in this run, at the new place.
    QString currentRecordPath(const QString &path) const;
    /// The same for the item's record (at its original path, when it has one).
    QString currentRecordPath(const SyncFileItem &item) const;

    /// The largest upload the folder is known to take, learnt from 507 answers;
    /// the largest qint64 while nothing is known.
    qint64 knownFolderQuota(const QString &folder) const;
    /// Notes that the folder takes at most `bytes` more; a lower limit known
    /// already stays.
    void rememberFolderQuota(const QString &folder, qint64 bytes);
    /// Takes an upload of `bytes` off the folder's known limit, if one is known.
    void spendFolderQuota(const QString &folder, qint64 bytes);

    /// Upload chunk size of the upload-directory protocol, adapted by the uploads
    /// to the time their chunks take.
    qint64 currentChunkSize() const { return _currentChunkSize; }
    void setCurrentChunkSize(qint64 size) { _currentChunkSize = size; }

    /// A job's reports: each emits the signal of its name (progress() and
    /// updateFileTotal() for the last two), so that the engine hears of it.
    void reportItemCompleted(const SyncFileItemPtr &item);
    void reportTouchedFile(const QString &fileName);
    void reportSeenLockedFile(const QString &fileName);
    void reportInsufficientRemoteStorage();
    void reportInsufficientLocalStorage();
    void reportProgress(const SyncFileItem &item, qint64 bytes);
    void reportFileTotal(const SyncFileItem &item, qint64 newSize);

    /// The local root followed by the relative path.
    QString getFilePath(const QString &relativePath) const;
    /// On a case-preserving, case-insensitive file system: true when the local
    /// file found under the path is stored with other letter case. Always false
    /// on a case-sensitive one.
    bool localFileNameClash(const QString &relativePath);
    DiskSpaceState diskSpaceCheck() const;

    /// Writes the item's journal record after a successful operation, see the static form.
    bool updateMetadata(const SyncFileItem &item);
    /// Brings the local file at the item's destination below `localDir` in line
    /// with the virtual-file layer and writes its journal record (inode read from
    /// the disk). False when the journal write failed.
    static bool updateMetadata(const SyncFileItem &item, const QString &localDir, SyncJournalDb &journal, Vfs &vfs);

    /// Keeps the local file of the item as a conflict copy: renames it to a
    /// conflict name beside it that nothing holds yet, nor a placeholder of it
    /// (numbered when the plain one is taken) and records the conflict in the
    /// journal. When the server accepts conflict uploads, the copy's upload is
    /// queued in `composite` (after newItem() announced it), or left to the
    /// next run when there is no composite or the copy is a folder. False, with the rename's
    /// error text in `*error` when given, when the file could not be renamed or
    /// no conflict name is free.
    bool createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error);
    /// The same for a local version kept under another name than its base
    /// file's (what the user wrote into a placeholder): `localFile` is renamed
    /// to the conflict name of `baseFile`, both relative; `*conflictName`, when
    /// given, receives that name.
    bool createConflict(const SyncFileItemPtr &item, const QString &localFile, const QString &baseFile,
        PropagatorCompositeJob *composite, QString *error, QString *conflictName = nullptr);

    // Scheduling and abort.

    /// Queues one scheduling pass; several requests within one turn of the
    /// event loop give one pass.
    void scheduleNextJob();
    /// At most this many jobs with a request in flight, quick jobs aside.
    int maximumActiveTransferJob() const;
    /// Never more than this many jobs with a request in flight.
    int hardMaximumActiveJob() const;
    /// Transfers of smaller files count as quick jobs.
    static qint64 smallFileSize() { return 100 * 1024; }
    /// Stops the propagation: running jobs get a Deferred abort and 5000 ms to
    /// answer before everything is aborted at once. Only the first call acts.
    void requestAbort();
    /// Sets only the flag that requestAbort() sets first, before its abort
    /// reaches the jobs: jobs start nothing new, and what is in flight goes on.
    /// Tests use it to hold a run in that moment.
    void raiseAbortFlag() { _abortFlag.storeRelaxed(1); }
    bool isAbortRequested() const { return _abortFlag.loadRelaxed() != 0; }

    // Jobs with work in flight count against the limits above.

    /// Lists `job` as active once more (one entry per request or local step in flight).
    void registerActiveJob(PropagateItemJob *job);
    /// Takes one of the job's entries off the list.
    void unregisterActiveJob(PropagateItemJob *job);
    /// Takes every entry of the job off the list (a job that goes away).
    void forgetActiveJob(PropagateItemJob *job);
    /// The active entries, in the order they were listed.
    const QList<PropagateItemJob *> &activeJobs() const { return _activeJobList; }
    int activeJobCount() const { return int(_activeJobList.size()); }

signals:
    /// An item created during propagation (the upload of a conflict copy).
    void newItem(const LNT::SyncFileItemPtr &item);
    void itemCompleted(const LNT::SyncFileItemPtr &item);
    void progress(const LNT::SyncFileItem &item, qint64 bytes);
    void updateFileTotal(const LNT::SyncFileItem &item, qint64 newSize);
    /// The propagation has ended; true only when everything succeeded. Emitted once.
    void finished(bool success);
    void seenLockedFile(const QString &fileName);
    /// A local file is about to be changed by the propagation.
    void touchedFile(const QString &fileName);
    void insufficientLocalStorage();
    void insufficientRemoteStorage();
    /// The limit set with setDownloadLimit() changed.
    void downloadLimitChanged();
    /// The limit set with setUploadLimit() changed.
    void uploadLimitChanged();

public slots:
    /// The end of an abort's grace period.
    void abortTimeout();
    void emitFinished(SyncFileItem::Status status);
    /// One scheduling pass: starts at most one job.
    void scheduleNextJobImpl();

private:
    /// Owns the bandwidth manager, which propagation knows by name only: it is
    /// made and deleted where the transfer jobs are made, and follows the
    /// limits through downloadLimitChanged() and uploadLimitChanged().
    struct BandwidthManagerDeleter
    {
        void operator()(BandwidthManager *manager) const;
    };
    static std::unique_ptr<BandwidthManager, BandwidthManagerDeleter> createBandwidthManager(LanternaPropagator *propagator);

    // Given to the run.
    const QString _localRootPath;
    const QString _remoteRootPath;
    SyncJournalDb *const _journal;
    AccountPtr _account;
    SyncOptions _syncOptions;
    const ExcludedFiles *_excludedFiles = nullptr;
    qint32 _downloadLimit = 0;
    qint32 _uploadLimit = 0;

    // Shared by the jobs of the run, changed through the methods above.
    bool _followUpNeeded = false;
    QMap<QString, QString> _renamedFolders;
    QMap<QString, QString> _movedRecordFolders; ///< discovered folder path -> where its records are now
    QHash<QString, qint64> _knownFolderQuota;
    qint64 _currentChunkSize = 10 * 1000 * 1000;
    /// Built with both limits still 0.
    const std::unique_ptr<BandwidthManager, BandwidthManagerDeleter> _ownedBandwidthManager;
    BandwidthManager &_bandwidthManager;

    // The run itself.
    QAtomicInt _abortFlag = 0;
    bool _finishedReported = false;
    PropagateRootDirectory *_rootJob = nullptr;
    bool _scheduleArmed = false;
    /// Item jobs with a server request in flight, once per request.
    QList<PropagateItemJob *> _activeJobList;
};

} // namespace LNT
