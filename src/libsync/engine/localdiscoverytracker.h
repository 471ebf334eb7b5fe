#pragma once

// Collects, between runs, the local paths the next run must look at when it
// narrows local discovery: paths that changed locally, and paths of items
// that did not settle in a run. The caller reports touched paths, picks a
// full or a partial discovery before each run and hands the collected set to
// the engine's local discovery options; it connects the engine's `itemCompleted`
// and `finished` to the two slots.

#include "nimbrasynclib.h"
#include "syncfileitem.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <set>

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcLocalDiscoveryTracker)

class NIMBRASYNC_EXPORT LocalDiscoveryTracker : public QObject
{
    Q_OBJECT

public:
    LocalDiscoveryTracker();

    /// A path (relative to the sync folder) changed locally since the last run.
    void addTouchedPath(const QString &relativePath);

    /// The next run lists everything locally: both sets are dropped.
    void startSyncFullDiscovery();
    /// The next run uses the collected paths: they move aside until the run
    /// has finished, and collecting starts afresh.
    void startSyncPartialDiscovery();

    /// The paths collected for the next run.
    const std::set<QString> &localDiscoveryPaths() const { return _localDiscoveryPaths; }

public slots:
    /// A settled item (success, conflict, ignored, restored, or nothing to do)
    /// is not listed again; any other is collected for the next run.
    void slotItemCompleted(const LNT::SyncFileItemPtr &item);
    /// A failed run gives its remaining paths back for the next run; a
    /// successful one forgets them.
    void slotSyncFinished(bool success);

private:
    std::set<QString> _localDiscoveryPaths;
    /// The paths handed to the run in progress.
    std::set<QString> _previousLocalDiscoveryPaths;
};

} // namespace LNT
