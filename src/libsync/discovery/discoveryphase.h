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
#include <QMap>
#include <QObject>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>

class ExcludedFiles;

namespace LNT {

class ProcessDirectoryJob;
class SyncJournalDb;

/// Whether `path` (relative to the sync folder, no trailing "/") lies in a
/// selective-sync list: the list's entries end in "/" and must be sorted in
/// ordinary string order. A path is in the list when it is an entry itself, or
/// when the entry sorting just before it is one of its ancestors. Only that one
/// neighbour is looked at: with A/ and A/B/ listed, A/C is not found. A list
/// holding only "/" holds everything.
NIMBRASYNC_EXPORT bool pathInSelectiveSyncList(const QStringList &sortedList, const QString &path);

/// The object of one discovery run. The engine creates it, fills the set-up
/// members (from `_selectiveSyncBlackList` to `_shouldDiscoverLocally`), hands
/// it the root directory job with `startJob` and listens to its signals.
///
/// Directory jobs are throttled: a further directory starts only when no
/// listing, remote or local, is in flight, whatever the options' parallel job
/// count says. Directories being removed wait in `_deletedDirectoryJobs` and run
/// one at a time, in path order, after the main tree; `finished` comes after the
/// last of them.
class NIMBRASYNC_EXPORT DiscoveryPhase : public QObject
{
    Q_OBJECT

public:
    DiscoveryPhase();
    ~DiscoveryPhase() override;

    /// Store the list sorted; the look-ups depend on that order.
    void setSelectiveSyncBlackList(const QStringList &list);
    void setSelectiveSyncWhiteList(const QStringList &list);

    bool isInSelectiveSyncBlackList(const QString &path) const;

    /// Decides whether a directory new on the server stays out of the sync:
    /// `callback(true)` sets it aside (external storage, or not below the size
    /// limit, both reported with `newBigFolder`), `callback(false)` syncs it.
    /// The answer comes before the call returns or later from the event loop;
    /// a failed size query answers false.
    void checkSelectiveSyncNewFolder(const QString &path, RemotePermissions remotePerm,
        const std::function<void(bool)> &callback);

    /// `path` through the renames found on the server (for `Down`) or locally
    /// (every other direction).
    QString adjustRenamedPath(const QString &path, SyncFileItem::Direction direction) const;

    /// Cancels a pending removal of `originalPath` (an item, a queued removed
    /// directory or both) because the path was really moved. Returns whether
    /// anything was cancelled and the etag the removed entry had.
    QPair<bool, QByteArray> findAndCancelDeletedJob(const QString &originalPath);

    /// Whether the path is the source of a rename found earlier in this run.
    bool isRenamedPath(const QString &path) const;

    /// Makes the job the root-level job and starts it. Only one root-level job
    /// runs at a time.
    void startJob(ProcessDirectoryJob *job);

public slots:
    /// Lets the tree start one more directory when no listing is in flight.
    /// Queued with a zero-delay timer by the jobs after each step.
    void scheduleMoreJobs();

signals:
    /// The run cannot go on; the engine ends it.
    void fatalError(const QString &errorString);
    void itemDiscovered(const LNT::SyncFileItemPtr &item);
    /// The root job and every removed-directory job have finished.
    void finished();
    /// A new server folder stays out of the sync until the user decides:
    /// `isExternal` for external storage, false for a folder at or above the
    /// size limit.
    void newBigFolder(const QString &folder, bool isExternal);
    /// An entry was excluded without a visible item.
    void silentlyExcluded(const QString &folderPath);

public:
    // Run state shared by the directory jobs.

    ProcessDirectoryJob *_currentRootJob = nullptr; ///< the root, or one removed directory; null between them
    /// Items that will remove a path (or recreate a placeholder), by original
    /// path; rename detection cancels them.
    QMap<QString, SyncFileItemPtr> _pendingRemovals;
    /// Jobs of directories being removed, by original path; children of the phase.
    QMap<QString, ProcessDirectoryJob *> _deletedDirectoryJobs;
    QMap<QString, QString> _serverRenames; ///< original path -> new path
    QMap<QString, QString> _localRenames; ///< original path -> new path
    /// Move sources ("path/") whose removal must not be carried out.
    QMap<QString, bool> _removeProtectedPaths;
    int _activeListings = 0; ///< remote and local listings in flight

    // Set-up by the engine before the first job starts.

    QStringList _selectiveSyncBlackList; ///< sorted, entries end in "/"
    QStringList _selectiveSyncWhiteList; ///< sorted, entries end in "/"; grows during the run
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

    // Results the engine reads when discovery has finished.

    /// From the first listing that reports one; "[empty]" for an empty one.
    QByteArray _dataFingerprint;
    bool _followUpSyncRequested = false;

private:
    void rootJobFinished(ProcessDirectoryJob *job);
};

} // namespace LNT
