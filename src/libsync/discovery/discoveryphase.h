#pragma once

// One discovery run: the state that every directory job of the run shares, the
// throttle that lists one directory at a time, the queue of removed directories
// that run after the main tree, and the selective-sync questions.

#include "accountfwd.h"
#include "nimbrasynclib.h"
#include "remotepermissions.h"
#include "syncfileitem.h"
#include "syncoptions.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class ExcludedFiles;

namespace LNT {

class DiscoverySingleLocalDirectoryJob;
class LocalListingSet;
class ProcessDirectoryJob;
class SyncJournalDb;

/// Whether `path` (relative to the sync folder, no trailing "/") lies in a
/// selective-sync list: the list's entries end in "/" and must be sorted in
/// ordinary string order. A path is in the list when it is an entry itself, or
/// when the entry sorting just before it is one of its ancestors. Only that one
/// neighbour is looked at: with A/ and A/B/ listed, A/C is not found. A list
/// holding only "/" holds everything.
NIMBRASYNC_EXPORT bool pathInSelectiveSyncList(const QStringList &sortedList, const QString &path);

/// The object of one discovery run. The engine creates it, hands it what the
/// run is given (`setSettings`), hands it the root directory job with
/// `startJob` and listens to its signals. The directory jobs read the settings
/// and tell the phase what they decided through its methods; only the phase
/// emits its signals.
///
/// Directory jobs are throttled: a further directory starts only when no
/// listing, remote or local, is in flight, whatever the options' parallel job
/// count says. Directories being removed wait in a queue and run one at a
/// time, in path order, after the main tree; `finished` comes after the last
/// of them.
class NIMBRASYNC_EXPORT DiscoveryPhase : public QObject
{
    Q_OBJECT

public:
    /// What a run is given. The engine fills it and hands it over once, before
    /// the first job starts; it does not change during the run.
    struct Settings
    {
        QStringList _selectiveSyncBlackList; ///< entries end in "/"; sorted when handed over
        /// Entries end in "/"; sorted when handed over. The run's own list starts
        /// from this one and grows (see `selectiveSyncWhiteList`).
        QStringList _selectiveSyncWhiteList;
        QString _localFolder; ///< absolute, ends in "/"
        QString _remoteFolder; ///< below the WebDAV root, ends in "/"
        SyncJournalDb *_journal = nullptr; ///< not owned
        AccountPtr _account;
        SyncOptions _syncOptions;
        ExcludedFiles *_excludes = nullptr; ///< not owned
        QRegularExpression _invalidFilenamePattern; ///< empty pattern: none
        QStringList _serverBlacklistedFiles;
        bool _skipHiddenFiles = false;
        /// Whether the local directory (relative to the sync folder) must be listed.
        std::function<bool(const QString &)> _shouldDiscoverLocally;
    };

    DiscoveryPhase();
    /// Ends the local listings (see `endLocalListings`) first.
    ~DiscoveryPhase() override;

    /// Ends the run's local listings: those not yet started never run, the
    /// running ones are waited for. The engine calls it before it lets go of
    /// the settings' Vfs, which the listings read through without owning it;
    /// no local listing starts afterwards.
    void endLocalListings();

    // Set-up, by the engine. Each of these is refused once a job has started.

    /// Hands over what the run is given; sorts both selective-sync lists.
    void setSettings(Settings settings);
    /// Replaces one list of the settings, stored sorted: the look-ups depend on that order.
    void setSelectiveSyncBlackList(const QStringList &list);
    void setSelectiveSyncWhiteList(const QStringList &list);

    /// What the run was given.
    const Settings &settings() const { return _settings; }

    /// Makes the job the root-level job and starts it. Only one root-level job
    /// runs at a time.
    void startJob(ProcessDirectoryJob *job);

    // Results, read by the engine when discovery has finished.

    /// The server folder's data fingerprint from the first listing that
    /// reported one; "[empty]" for an empty one.
    QByteArray dataFingerprint() const { return _dataFingerprint; }
    /// Whether a job asked for another sync run after this one.
    bool isFollowUpSyncRequested() const { return _followUpSyncRequested; }

    // Questions the directory jobs ask.

    /// Whether no run of the folder had completed when the settings were handed
    /// over (the journal's history says so, not its count of records): the
    /// folder's first sync, where both sides may hold copies made by hand. A
    /// journal that cannot be read counts as past its first sync.
    bool isFirstSync() const { return _firstSync; }

    bool isInSelectiveSyncBlackList(const QString &path) const;

    /// The white list as the run has grown it: the settings' list plus the new
    /// server folders found below the size limit.
    const QStringList &selectiveSyncWhiteList() const { return _selectiveSyncWhiteList; }

    /// Decides whether a directory new on the server stays out of the sync:
    /// `callback(true)` sets it aside (external storage, or not below the size
    /// limit, both reported with `newBigFolder`), `callback(false)` syncs it and
    /// a folder found below the limit joins the white list. The answer comes
    /// before the call returns or later from the event loop; a failed size
    /// query answers false.
    void checkSelectiveSyncNewFolder(const QString &path, RemotePermissions remotePerm,
        const std::function<void(bool)> &callback);

    /// `path` through the renames found on the server (for `Down`) or locally
    /// (every other direction).
    QString adjustRenamedPath(const QString &path, SyncFileItem::Direction direction) const;

    /// Whether the path is the source of a rename found earlier in this run.
    bool isRenamedPath(const QString &path) const;

    /// A hydration that a killed run left unrecorded was ended in this run
    /// while its placeholder, of this inode, was no longer at its name: the
    /// user moved it, and its byte is ours wherever it is found.
    void recordPlaceholderOfEndedHydration(quint64 inode) { _placeholdersOfEndedHydrations.insert(inode); }
    bool isPlaceholderOfEndedHydration(quint64 inode) const { return _placeholdersOfEndedHydrations.contains(inode); }

    /// Whether removing `path` is forbidden because it is, or lies below, the
    /// source of a move recorded with `protectMoveSource`.
    bool isBelowProtectedMoveSource(const QString &path) const;

    /// A move from `originalPath` waits for a later run (a listing it needs
    /// failed): that folder and every folder above it stay on both sides.
    void keepSourceOfUndoneMove(const QString &originalPath);
    /// Whether the folder `path` is, or holds, the source of a move that waits.
    bool holdsSourceOfUndoneMove(const QString &path) const;

    /// Whether removing `path` is already decided for good: it is, or lies
    /// below, a removed directory whose job has run and reported its items,
    /// and no pending item of its own could still be cancelled. A move found
    /// later cannot take it back.
    bool isRemovalUnderWay(const QString &path) const;

    /// Whether removed directories still wait to be run after the main tree.
    bool hasQueuedDeletedDirectories() const { return !_deletedDirectoryJobs.isEmpty(); }

    // What the directory jobs report and record.

    /// An item is decided: passes it on with `itemDiscovered`.
    void reportItem(const LNT::SyncFileItemPtr &item);
    /// The run cannot go on: passes it on with `fatalError`.
    void reportFatalError(const QString &errorString);
    /// An entry was excluded without a visible item: passes it on with `silentlyExcluded`.
    void reportSilentlyExcluded(const QString &path);

    /// A rename found on the server: `originalPath` now lives at `newPath`.
    void recordServerRename(const QString &originalPath, const QString &newPath);
    /// A rename found locally: `originalPath` now lives at `newPath`.
    void recordLocalRename(const QString &originalPath, const QString &newPath);

    /// The item will remove `originalPath` (or recreate a placeholder there);
    /// rename detection may still cancel it with `findAndCancelDeletedJob`.
    void scheduleRemoval(const QString &originalPath, const SyncFileItemPtr &item);
    /// Queues the job of a directory being removed; the phase takes it over and
    /// runs it after the main tree unless `findAndCancelDeletedJob` takes it back.
    void queueDeletedDirectory(const QString &originalPath, ProcessDirectoryJob *job);
    /// Queues the job of a folder replaced by a file here; the phase
    /// takes it over and runs it after the main tree, in path order with the
    /// removed directories. No rename takes it back: the path stays in use.
    void queueTypeChangedDirectory(const QString &originalPath, ProcessDirectoryJob *job);
    /// Whether the root job has finished: the jobs run from now on are the
    /// queued directories and their sub-directories.
    bool isMainTreeDone() const { return _mainTreeDone; }
    /// Cancels a pending removal of `originalPath` (an item, a queued removed
    /// directory or both) because the path was really moved. Returns whether
    /// anything was cancelled and the etag the removed entry had.
    QPair<bool, QByteArray> findAndCancelDeletedJob(const QString &originalPath);
    /// The move source `originalPath` and everything below it must not be removed.
    void protectMoveSource(const QString &originalPath);

    /// The local folder at `path` stays here only as a conflict copy: the
    /// server replaced it by a file.
    void recordFolderReplacedByServerFile(const QString &path);
    bool isAtOrBelowFolderReplacedByServerFile(const QString &path) const;
    /// A local move whose source is `originalPath` cannot be carried out on
    /// the server: the source stays there and comes back here as a
    /// restoration named with `reason`. Its records go at once, so that a run
    /// stopped before the download has the next run download it, and never
    /// remove the server's copy.
    void keepMoveSource(const QString &originalPath, const QString &reason);
    /// The text of a restoration of `path` as a kept move source; empty when
    /// it is none.
    QString keptMoveSourceReason(const QString &path) const { return _keptMoveSources.value(path); }
    /// Whether a kept move source lies below the folder `path`: the folder is
    /// listed on the server even when unchanged, as the source has no record.
    bool holdsKeptMoveSource(const QString &path) const;

    /// The record of `path`, gone from both sides, is deleted (with the
    /// records below it) when the run's discovery ends, unless a move made
    /// alike on both sides takes it over first with `takeStaleRecord`: the
    /// move's new path may come later in the walk than the old one.
    void forgetStaleRecord(const QString &path);
    /// Keeps the stale record of `path` (and those below it) from deletion.
    void takeStaleRecord(const QString &path);
    /// Whether a removal of `path` waits that rename detection could still
    /// cancel: an item, or a queued removed directory.
    bool hasPendingRemoval(const QString &path) const;

    /// A listing, remote or local, starts or ends; no further directory starts
    /// while one is in flight.
    void beginListing();
    void endListing();
    /// Starts a local listing on the global pool, ended with the run's others
    /// by `endLocalListings`.
    void startLocalListing(DiscoverySingleLocalDirectoryJob *job);

    /// Keeps the first non-empty fingerprint a listing reports.
    void recordDataFingerprint(const QByteArray &dataFingerprint);
    /// Another sync run is wanted after this one.
    void requestFollowUpSync();

public slots:
    /// Lets the tree start one more directory when no listing is in flight.
    /// Queued with a zero-delay timer by the jobs after each step.
    void scheduleMoreJobs();

signals:
    /// The run cannot go on; the engine ends it.
    void fatalError(const QString &errorString);
    void itemDiscovered(const LNT::SyncFileItemPtr &item);
    /// The root job and every queued directory's job have finished.
    void finished();
    /// A new server folder stays out of the sync until the user decides:
    /// `isExternal` for external storage, false for a folder at or above the
    /// size limit.
    void newBigFolder(const QString &folder, bool isExternal);
    /// An entry was excluded without a visible item.
    void silentlyExcluded(const QString &folderPath);

private:
    void rootJobFinished(ProcessDirectoryJob *job);
    /// Deletes the stale records no move took over; false when the journal failed.
    bool deleteStaleRecords();
    /// A new server folder below the size limit joins the run's white list,
    /// kept sorted.
    void addToSelectiveSyncWhiteList(const QString &path);
    /// False, with an assertion message, once a job has started.
    bool canChangeSettings() const;

    Settings _settings;
    bool _jobStarted = false;
    bool _firstSync = false;

    // Run state shared by the directory jobs.

    ProcessDirectoryJob *_currentRootJob = nullptr; ///< the root, or one queued directory; null between them
    /// Items that will remove a path (or recreate a placeholder), by original
    /// path; rename detection cancels them.
    QMap<QString, SyncFileItemPtr> _pendingRemovals;
    /// Jobs of directories being removed, by original path; children of the phase.
    QMap<QString, ProcessDirectoryJob *> _deletedDirectoryJobs;
    /// Jobs of folders replaced by a file on one side, by original path; children of the phase.
    QMap<QString, ProcessDirectoryJob *> _typeChangedDirectoryJobs;
    bool _mainTreeDone = false; ///< the root job has finished
    QMap<QString, QString> _serverRenames; ///< original path -> new path
    QMap<QString, QString> _localRenames; ///< original path -> new path
    /// Move sources ("path/") whose removal must not be carried out.
    QMap<QString, bool> _removeProtectedPaths;
    /// Removed directories ("path/") whose queued job has been started.
    QMap<QString, bool> _startedRemovals;
    int _activeListings = 0; ///< remote and local listings in flight
    std::shared_ptr<LocalListingSet> _localListings;
    QStringList _selectiveSyncWhiteList; ///< sorted, entries end in "/"; grows during the run
    QSet<quint64> _placeholdersOfEndedHydrations; ///< inodes; see recordPlaceholderOfEndedHydration
    QMap<QString, bool> _foldersReplacedByServerFiles; ///< "path/"
    QMap<QString, bool> _sourcesOfUndoneMoves; ///< "path/"; see keepSourceOfUndoneMove
    QHash<QString, QString> _keptMoveSources; ///< original path -> text of its restoration
    QSet<QString> _staleRecords; ///< paths whose records go when discovery ends; see forgetStaleRecord

    // Results.

    QByteArray _dataFingerprint;
    bool _followUpSyncRequested = false;
};

} // namespace LNT
