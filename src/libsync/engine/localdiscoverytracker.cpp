/*
 * Two sets take turns: one collects paths for the next run, the other holds those given to the run
 * in progress. Starting a partial run moves the first into the second; completed items then leave
 * the second or join the first, and the end of the run merges or drops what remains. A caller must
 * read localDiscoveryPaths() before startSyncPartialDiscovery(), which empties it.
 */
#include "localdiscoverytracker.h"

namespace LNT {

Q_LOGGING_CATEGORY(lcLocalDiscoveryTracker, "sync.localdiscoverytracker", QtInfoMsg)

namespace {

    bool isSettled(const SyncFileItem &item)
    {
        switch (item._status) {
        case SyncFileItem::Success:
        case SyncFileItem::Conflict:
        case SyncFileItem::FileIgnored:
        case SyncFileItem::Restoration:
            return true;
        // Without a status the instruction decides: nothing to do or a metadata update counts as
        // settled, a transfer that was never finished does not.
        case SyncFileItem::NoStatus:
            return item._instruction == TIDEL_INSTRUCTION_NONE || item._instruction == TIDEL_INSTRUCTION_UPDATE_METADATA;
        default:
            return false;
        }
    }

    /// The key form of a path: through UTF-8 and back, as the journal stores it.
    QString asKey(const QString &path)
    {
        return QString::fromUtf8(path.toUtf8());
    }

} // namespace

LocalDiscoveryTracker::LocalDiscoveryTracker() = default;

void LocalDiscoveryTracker::addTouchedPath(const QString &relativePath)
{
    qCDebug(lcLocalDiscoveryTracker) << "inserted touched" << relativePath;
    _localDiscoveryPaths.insert(relativePath);
}

void LocalDiscoveryTracker::startSyncFullDiscovery()
{
    _localDiscoveryPaths.clear();
    _previousLocalDiscoveryPaths.clear();
    qCDebug(lcLocalDiscoveryTracker) << "full discovery";
}

void LocalDiscoveryTracker::startSyncPartialDiscovery()
{
    if (lcLocalDiscoveryTracker().isDebugEnabled()) {
        QStringList paths;
        for (const QString &path : _localDiscoveryPaths)
            paths.append(path);
        qCDebug(lcLocalDiscoveryTracker) << "partial discovery with paths: " << paths;
    }
    _previousLocalDiscoveryPaths = std::move(_localDiscoveryPaths);
    // A moved-from set has valid but unspecified contents, so it is emptied explicitly.
    _localDiscoveryPaths.clear();
}

void LocalDiscoveryTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    if (isSettled(*item)) {
        const QString file = asKey(item->_file);
        if (_previousLocalDiscoveryPaths.erase(file))
            qCDebug(lcLocalDiscoveryTracker) << "wiped successful item" << file;
        // A rename concerns two paths and either may have been listed; one left behind would be
        // listed again after a failed run.
        if (!item->_renameTarget.isEmpty()) {
            const QString renameTarget = asKey(item->_renameTarget);
            if (_previousLocalDiscoveryPaths.erase(renameTarget))
                qCDebug(lcLocalDiscoveryTracker) << "wiped successful item" << renameTarget;
        }
    } else {
        // Goes into the next run's set, so the path is kept even when the run as a whole ends in
        // success.
        const QString file = asKey(item->_file);
        _localDiscoveryPaths.insert(file);
        qCDebug(lcLocalDiscoveryTracker) << "inserted error item" << file;
    }
}

void LocalDiscoveryTracker::slotSyncFinished(bool success)
{
    if (success) {
        qCDebug(lcLocalDiscoveryTracker) << "sync success, forgetting last sync's local discovery path list";
    } else {
        // Merged, not assigned: with a and b handed over, a settled and c touched meanwhile, the
        // next run gets b and c.
        _localDiscoveryPaths.insert(_previousLocalDiscoveryPaths.begin(), _previousLocalDiscoveryPaths.end());
        qCDebug(lcLocalDiscoveryTracker) << "sync failed, keeping last sync's local discovery path list";
    }
    _previousLocalDiscoveryPaths.clear();
}

} // namespace LNT
