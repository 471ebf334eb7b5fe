#pragma once

// The sync status of every path of one sync folder, as a file manager shows
// it: being synchronised, up to date, in error, a folder with an error below
// it, excluded, or nothing yet.

#include "nimbrasynclib.h"
#include "syncfileitem.h"
#include "syncfilestatus.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>

namespace LNT {

class SyncEngine;

/// Answers the status of a path relative to the sync folder (`fileStatus`) and
/// announces each change through `fileStatusChanged`, with the path's absolute
/// name. The engine that owns the tracker feeds it with the items of a run and
/// the run's start and end; its owner may report paths touched on disk.
///
/// Three things are kept: per path the number of items in propagation at or
/// below it (a folder shows `Sync` while any is counted), the errors and
/// exclusions of the current or last run (a folder with an error below shows
/// `Ignore`), and the paths touched since the last propagation began (shown as
/// `Sync`). Works with no receiver connected; its consistency checks only log.
class NIMBRASYNC_EXPORT SyncFileStatusTracker : public QObject
{
    Q_OBJECT
public:
    /// Whether the shared mark is known: from an item, the journal, or not yet.
    enum SharedFlag { UnknownShared = 0, NotShared = 1, Shared = 2 };
    enum PathKnownFlag { PathUnknown = 0, PathKnown = 1 };

    /// Order of the problem paths. Names differ only by case on a file system
    /// that does not tell them apart, so only there the order (and with it
    /// every comparison of problem paths) ignores case.
    class PathComparator
    {
    public:
        PathComparator();
        explicit PathComparator(Qt::CaseSensitivity caseSensitivity)
            : _caseSensitivity(caseSensitivity)
        {
        }
        bool operator()(const QString &a, const QString &b) const
        {
            return a.compare(b, _caseSensitivity) < 0;
        }
        Qt::CaseSensitivity caseSensitivity() const { return _caseSensitivity; }

    private:
        Qt::CaseSensitivity _caseSensitivity;
    };
    /// Relative path -> `Error` or `Excluded`.
    using ProblemsMap = std::map<QString, SyncFileStatus::SyncFileStatusTag, PathComparator>;

    /// Connects itself to the engine's run signals; the engine outlives it.
    explicit SyncFileStatusTracker(SyncEngine *syncEngine);
    ~SyncFileStatusTracker() override;

    /// The status to show now for a path relative to the sync folder ("" is
    /// the folder itself).
    SyncFileStatus fileStatus(const QString &relativePath);

    /// The problem tag of `path`: its own entry, else `Ignore` when an error
    /// lies below it (for the root: anywhere), else `Nop`. An exclusion never
    /// marks the ancestors.
    static SyncFileStatus::SyncFileStatusTag lookupProblem(const QString &path, const ProblemsMap &problemMap);

public slots:
    /// An absolute local path that changed on disk; shows `Sync` until the
    /// next run has looked at it.
    void slotPathTouched(const QString &fileName);
    /// A relative path that discovery excluded without making an item of it.
    void slotAddSilentlyExcluded(const QString &folderPath);

signals:
    void fileStatusChanged(const QString &systemFileName, LNT::SyncFileStatus fileStatus);

private slots:
    void slotAboutToPropagate(LNT::SyncFileItemVector &items);
    void slotItemCompleted(const LNT::SyncFileItemPtr &item);
    void slotSyncFinished();
    void slotSyncEngineRunningChanged();

private:
    SyncFileStatus resolveSyncAndErrorStatus(const QString &relativePath, SharedFlag sharedFlag,
        PathKnownFlag isPathKnown = PathKnown);
    void incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag);
    void decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag);
    /// Announces every ancestor of `path`, the root first.
    void invalidateParentPaths(const QString &path);
    /// The absolute name of a relative path, without a trailing "/".
    QString getSystemDestination(const QString &relativePath) const;
    /// Records an item's error or exclusion under its `_file`, or drops it.
    void recordProblem(const SyncFileItem &item, bool dropOtherwise);

    SyncEngine *_syncEngine;
    ProblemsMap _problems;
    QSet<QString> _dirtyPaths;
    QHash<QString, int> _syncCount;
};

} // namespace LNT
