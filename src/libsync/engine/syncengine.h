#pragma once

// One synchronisation of one local folder with one server folder, from the
// checks at the start through discovery and propagation to the end of the run.

#include "accountfwd.h"
#include "errorcategory.h"
#include "localdiscoveryscope.h"
#include "nimbrasynclib.h"
#include "syncfileitem.h"
#include "syncoptions.h"
#include "touchedfiles.h"
#include "utility.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <set>

class ExcludedFiles;

namespace LNT {

class CleanupPollsJob;
class DiscoveryPhase;
class LanternaPropagator;
class ProgressInfo;
class SyncFileStatusTracker;
class SyncJournalDb;
class Vfs;

/// Whether the caller should run the engine again after a run.
enum class SyncFollowUp : int {
    None = 0, ///< no further run needed
    Immediate = 1, ///< discovery or propagation asked for another run
    Delayed = 2, ///< the run could not start (folder missing, disk full): try later
};

/// Runs one sync of a local folder with a remote folder of an account.
///
/// The caller owns the engine, sets the options, the hidden-files switch and the
/// network limits, then invokes `startSync` (also by name, queued). Every run
/// that passes the one-run check ends with exactly one `finished`, emitted after
/// the process-wide running flag is cleared; a refused `startSync` emits
/// nothing. After `finished`, `followUp()` says whether to run again.
/// Only one run is active in a process at a time; all engines live on the
/// thread of the event loop.
class NIMBRASYNC_EXPORT SyncEngine : public QObject
{
    Q_OBJECT
public:
    /// `localPath` must end with "/"; the journal is not owned and stays open.
    SyncEngine(AccountPtr account, const QString &localPath, const QString &remotePath, SyncJournalDb *journal);
    /// Aborts a running run first (during discovery that still emits
    /// `syncError` and `finished(false)`; during propagation nothing follows).
    ~SyncEngine() override;

    /// Starts a run; the outcome arrives as signals.
    Q_INVOKABLE void startSync();
    /// Stops the current run; nothing happens while idle.
    void abort();
    /// Bytes per second, 0 for no limit; applies to the current run and later ones.
    void setNetworkLimits(int upload, int download);

    const QString &localPath() const { return _localPath; }
    SyncJournalDb *journal() const { return _journal; }
    ExcludedFiles &excludes() { return *_excludes; }
    /// The sync status of every path of the folder, for the caller's display.
    SyncFileStatusTracker &syncFileStatusTracker() { return *_statusTracker; }
    bool skipHiddenFiles() const { return _skipHiddenFiles; }
    void setSkipHiddenFiles(bool skip) { _skipHiddenFiles = skip; }
    const SyncOptions &options() const { return _options; }
    void setOptions(const SyncOptions &options) { _options = options; }
    SyncFollowUp followUp() const { return _followUp; }
    AccountPtr account() const;
    bool isSyncRunning() const { return _runActive; }
    /// Uploads left pending by an earlier run are being replayed before this run.
    bool isReplayingPolls() const { return !_pollReplay.isNull(); }

    // Error blacklist and journal tidying, for the run's items.
    bool checkErrorBlacklisting(SyncFileItem &item);
    void deleteStaleDownloadInfos(const SyncFileItemVector &syncItems);
    void deleteStaleUploadInfos(const SyncFileItemVector &syncItems);
    void deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems);
    void conflictRecordMaintenance();
    /// Removes every placeholder of the folder and its journal records.
    static void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);

    // Local discovery scope and touched files.
    /// Whether propagation changed the local file in the last few seconds.
    bool wasFileTouched(const QString &fileName) const;
    /// Scope of the local discovery of the next run.
    void setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QString> paths = {});
    bool shouldDiscoverLocally(const QString &path) const;

    /// Rewrites download items after the server was restored from a backup:
    /// a changed file becomes a conflict, a removal becomes an upload.
    static void restoreOldFiles(SyncFileItemVector &items);

    /// A run is active in this process.
    static bool s_anySyncRunning;
    /// Files changed more recently than this are not uploaded in this run.
    /// The value lives with the options, where the uploads read it; this is
    /// another name for it.
    static std::chrono::milliseconds &minimumFileAgeForUpload;

signals:
    void rootEtag(const QString &etag);
    /// The sorted item list that propagation is about to carry out.
    void aboutToPropagate(LNT::SyncFileItemVector &items);
    void itemCompleted(const LNT::SyncFileItemPtr &item);
    void transmissionProgress(const LNT::ProgressInfo &progress);
    void syncError(const QString &message, LNT::ErrorCategory category = LNT::ErrorCategory::Normal);
    void finished(bool success);
    /// At least one item is propagated in this run.
    void started();
    void newBigFolder(const QString &folder, bool isExternal);
    void seenLockedFile(const QString &fileName);

private slots:
    void slotFolderDiscovered(bool local, const QString &folder);
    void slotRootEtagReceived(const QString &etag);
    void slotItemDiscovered(const LNT::SyncFileItemPtr &item);
    void slotNewItem(const LNT::SyncFileItemPtr &item);
    void slotDiscoveryFinished();
    void slotItemCompleted(const LNT::SyncFileItemPtr &item);
    void slotPropagationFinished(bool success);
    void slotProgress(const LNT::SyncFileItem &item, qint64 current);
    void updateFileTotal(const LNT::SyncFileItem &item, qint64 newSize);
    void slotCleanPollsJobAborted(const QString &error);
    void slotSummaryError(const QString &message);
    void slotInsufficientLocalStorage();
    void slotInsufficientRemoteStorage();
    void slotAddTouchedFile(const QString &fn);
    void slotClearTouchedFiles();

private:
    /// The one end of every run: clears the run flags, then emits `finished`.
    void finalize(bool success);
    /// Ends a run before propagation with one `syncError`.
    void failRun(const QString &message);
    void applyMetadataUpdate(SyncFileItem &item);
    QString lapLine(const char *heading, const QString &lapName);

    SyncFileItemVector _runItems;
    AccountPtr _account;
    bool _hasItemsToPropagate = false;
    bool _runActive = false;
    /// This engine's run set `s_anySyncRunning`; only then does it clear it.
    bool _ownsAnySyncRunning = false;
    /// The replay of stored polls that precedes a run, while it works.
    QPointer<CleanupPollsJob> _pollReplay;
    QString _localPath;
    QString _remotePath;
    QString _rootEtag;
    SyncJournalDb *_journal;
    std::unique_ptr<DiscoveryPhase> _discovery;
    QSharedPointer<LanternaPropagator> _propagator;
    QSet<QString> _conflictFilesSeen;
    std::unique_ptr<ProgressInfo> _progress;
    std::unique_ptr<ExcludedFiles> _excludes;
    std::unique_ptr<SyncFileStatusTracker> _statusTracker;
    Utility::StopWatch _lapTimer;
    bool _skipHiddenFiles = false;
    int _uploadLimit = 0;
    int _downloadLimit = 0;
    SyncOptions _options;
    SyncFollowUp _followUp = SyncFollowUp::None;
    /// Holds the touched files and the 30 s timer that clears them.
    TouchedFiles _touchedFiles;
    QElapsedTimer _folderProgressThrottle;
    QSet<QString> _reportedSummaryErrors;
    /// Style and paths of the local discovery of the next run.
    LocalDiscoveryScope _localDiscovery;
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::SyncFollowUp)
