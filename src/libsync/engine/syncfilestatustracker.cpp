/*
 * Works out the status to display for the paths of a sync folder and emits fileStatusChanged when
 * one may have changed. At aboutToPropagate the problem map is rebuilt and the items to carry out
 * are counted up through their parents; itemCompleted updates the problem and counts down again,
 * and finished drops whatever counts remain. fileStatus checks the excludes, the touched paths and
 * the journal before resolveSyncAndErrorStatus joins counts and problems. A change to this state
 * comes before the signal about it, because the announced status is computed from that same state.
 */
#include "syncfilestatustracker.h"

#include "asserts.h"
#include "excludedfiles.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QLoggingCategory>

#include <utility>

namespace LNT {

Q_LOGGING_CATEGORY(lcStatusTracker, "sync.statustracker", QtInfoMsg)

namespace {

    bool isErrorStatus(SyncFileItem::Status status)
    {
        return status == SyncFileItem::FatalError || status == SyncFileItem::NormalError
            || status == SyncFileItem::DetailError || status == SyncFileItem::BlacklistedError;
    }

    bool hasErrorStatus(const SyncFileItem &item)
    {
        if (item._instruction == TIDEL_INSTRUCTION_ERROR || isErrorStatus(item._status))
            return true;
        // The blacklist entry of an earlier failure is still on an item whose
        // retry has just worked: that item is fine.
        if (item._status == SyncFileItem::Success || item._status == SyncFileItem::Restoration)
            return false;
        // Before its retry has succeeded, an item with a blacklist entry still counts as an error,
        // so slotAboutToPropagate records it as one even though its own status is not an error.
        return item._hasBlacklistEntry;
    }

    // recordProblem asks this only after hasErrorStatus has said no, so an ignored item that also
    // failed is recorded as an error. A restoration is no error there but is marked as excluded
    // here.
    bool hasExcludedStatus(const SyncFileItem &item)
    {
        return item._instruction == TIDEL_INSTRUCTION_IGNORE || item._status == SyncFileItem::Conflict
            || item._status == SyncFileItem::FileIgnored || item._status == SyncFileItem::Restoration;
    }

    // Decides whether an item takes part in the counting. Both slotAboutToPropagate and
    // slotItemCompleted ask it, and the counts balance only if an item's instruction gives the
    // same answer both times.
    bool isPropagating(int instruction)
    {
        return instruction != TIDEL_INSTRUCTION_NONE && instruction != TIDEL_INSTRUCTION_UPDATE_METADATA
            && instruction != TIDEL_INSTRUCTION_IGNORE && instruction != TIDEL_INSTRUCTION_ERROR;
    }

    SyncFileStatusTracker::SharedFlag sharedFlagOf(const RemotePermissions &permissions)
    {
        return permissions.hasPermission(RemotePermissions::PermShared) ? SyncFileStatusTracker::Shared
                                                                       : SyncFileStatusTracker::NotShared;
    }

    /// The parent of a relative path; the root's children have the root ("").
    QString parentPath(const QString &relativePath)
    {
        // "a/b/c" gives "a/b" and "a" gives "". The root would give itself, so the recursive
        // callers stop at an empty path.
        const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
        return slash >= 0 ? relativePath.left(slash) : QString();
    }

} // namespace

SyncFileStatusTracker::PathComparator::PathComparator()
    : _caseSensitivity(Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive)
{
}

SyncFileStatusTracker::SyncFileStatusTracker(SyncEngine *syncEngine)
    : _syncEngine(syncEngine)
{
    connect(syncEngine, &SyncEngine::aboutToPropagate, this, &SyncFileStatusTracker::slotAboutToPropagate);
    connect(syncEngine, &SyncEngine::itemCompleted, this, &SyncFileStatusTracker::slotItemCompleted);
    // Both on finished, in this order: the counts are dropped before the root
    // is announced.
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncFinished);
    connect(syncEngine, &SyncEngine::started, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
}

SyncFileStatusTracker::~SyncFileStatusTracker() = default;

// Starts at the first key not less than the path, so an exact entry is met first and wins over
// anything below it. The comparison must use the map's own case rule, otherwise the prefix test
// would disagree with the order of the keys.
SyncFileStatus::SyncFileStatusTag SyncFileStatusTracker::lookupProblem(const QString &path, const ProblemsMap &problemMap)
{
    const Qt::CaseSensitivity caseSensitivity = problemMap.key_comp().caseSensitivity();
    // Keys that start with `path` follow each other in the map's order.
    for (auto it = problemMap.lower_bound(path); it != problemMap.end(); ++it) {
        const QString &key = it->first;
        const SyncFileStatus::SyncFileStatusTag tag = it->second;
        if (key.compare(path, caseSensitivity) == 0)
            return tag;
        if (!key.startsWith(path, caseSensitivity))
            return SyncFileStatus::Nop;
        // A shared prefix alone does not make a child. For "a", the key "a.txt" sorts before "a/b"
        // and is passed over because its next character is "."; an error at "a/b" then gives
        // Ignore. The empty path has no separator to test, so any error counts for the root.
        if (tag == SyncFileStatus::Error && (path.isEmpty() || key.at(path.size()) == QLatin1Char('/')))
            return SyncFileStatus::Ignore;
    }
    return SyncFileStatus::Nop;
}

SyncFileStatus SyncFileStatusTracker::fileStatus(const QString &relativePath)
{
    ASSERT(!relativePath.endsWith(QLatin1Char('/')));

    // The root has no journal record and cannot be excluded.
    if (relativePath.isEmpty())
        return resolveSyncAndErrorStatus(QString(), NotShared, PathKnown);

    const QString &localPath = _syncEngine->localPath();
    if (_syncEngine->excludes().isExcluded(localPath + relativePath, localPath, _syncEngine->skipHiddenFiles()))
        return SyncFileStatus(SyncFileStatus::Excluded);

    // A touched path shows Sync before the journal is read, so this answer carries no shared mark.
    if (_dirtyPaths.contains(relativePath))
        return SyncFileStatus(SyncFileStatus::Sync);

    SyncJournalFileRecord record;
    if (_syncEngine->journal()->getFileRecord(relativePath.toUtf8(), &record) && record.isValid())
        return resolveSyncAndErrorStatus(relativePath, sharedFlagOf(record._remotePerm), PathKnown);

    // Not in the journal yet (or unreadable): nothing to show unless it syncs
    // or has a problem.
    return resolveSyncAndErrorStatus(relativePath, NotShared, PathUnknown);
}

SyncFileStatus SyncFileStatusTracker::resolveSyncAndErrorStatus(const QString &relativePath, SharedFlag sharedFlag,
    PathKnownFlag isPathKnown)
{
    SyncFileStatus status(isPathKnown == PathKnown ? SyncFileStatus::Ok : SyncFileStatus::Nop);
    // A running count outranks a problem: an item being retried shows Sync, and its recorded error
    // appears once the count is back to zero.
    if (_syncCount.value(relativePath, 0) != 0) {
        status.set(SyncFileStatus::Sync);
    } else {
        const SyncFileStatus::SyncFileStatusTag problem = lookupProblem(relativePath, _problems);
        if (problem != SyncFileStatus::Nop)
            status.set(problem);
    }

    ASSERT(sharedFlag != UnknownShared,
        "The shared status needs to have been fetched from a SyncFileItem or the DB at this point.");
    if (sharedFlag == Shared)
        status.setShared(true);
    return status;
}

// Only the step from 0 to 1 is announced and passed on to the parent. With "a/x" and then "a/y",
// the first sets "a/x", "a" and the root to 1; the second sets "a/y" to 1 and "a" to 2 and stops
// there, leaving the root at 1.
void SyncFileStatusTracker::incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag)
{
    const int previous = _syncCount.value(relativePath, 0);
    _syncCount.insert(relativePath, previous + 1);
    if (previous != 0)
        return;

    // Parents are reached without an item at hand, so their shared mark has to come from the
    // journal through fileStatus.
    const SyncFileStatus status = sharedFlag == UnknownShared ? fileStatus(relativePath)
                                                              : resolveSyncAndErrorStatus(relativePath, sharedFlag);
    emit fileStatusChanged(getSystemDestination(relativePath), status);

    ASSERT(!relativePath.endsWith(QLatin1Char('/')));
    if (!relativePath.isEmpty())
        incSyncCountAndEmitStatusChanged(parentPath(relativePath), UnknownShared);
}

// Mirrors the increment: only the step from 1 to 0 is announced and passed on. With "a" at 2,
// finishing "a/x" lowers it to 1 and the root keeps its count; finishing "a/y" then clears "a" and
// the root.
void SyncFileStatusTracker::decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag)
{
    const int previous = _syncCount.value(relativePath, 0);
    _syncCount.insert(relativePath, previous - 1);
    if (previous != 1)
        return;

    // The entry is removed before the status is computed, so the path no longer shows Sync and a
    // recorded problem can come through.
    _syncCount.remove(relativePath);
    const SyncFileStatus status = sharedFlag == UnknownShared ? fileStatus(relativePath)
                                                              : resolveSyncAndErrorStatus(relativePath, sharedFlag);
    emit fileStatusChanged(getSystemDestination(relativePath), status);

    ASSERT(!relativePath.endsWith(QLatin1Char('/')));
    if (!relativePath.isEmpty())
        decSyncCountAndEmitStatusChanged(parentPath(relativePath), UnknownShared);
}

// An error also announces the ancestors, since lookupProblem shows it on them; an exclusion does
// not affect them. With dropOtherwise unset, an item without a problem leaves an existing entry
// alone.
void SyncFileStatusTracker::recordProblem(const SyncFileItem &item, bool dropOtherwise)
{
    if (hasErrorStatus(item)) {
        _problems[item._file] = SyncFileStatus::Error;
        invalidateParentPaths(item.destination());
    } else if (hasExcludedStatus(item)) {
        _problems[item._file] = SyncFileStatus::Excluded;
    } else if (dropOtherwise) {
        _problems.erase(item._file);
    }
}

void SyncFileStatusTracker::slotAboutToPropagate(SyncFileItemVector &items)
{
    // Leftover counts would hide the step from 0 to 1, and with it the announcement.
    ASSERT(_syncCount.isEmpty());

    // The old problems are set aside under the same case rule, so that the new map holds only what
    // this run finds and the two can be compared below.
    ProblemsMap oldProblems(_problems.key_comp());
    std::swap(_problems, oldProblems);

    for (const SyncFileItemPtr &item : std::as_const(items)) {
        const QString destination = item->destination();
        qCDebug(lcStatusTracker) << "Investigating" << destination << item->_status << item->_instruction;
        _dirtyPaths.remove(destination);
        recordProblem(*item, false);

        const SharedFlag sharedFlag = sharedFlagOf(item->_remotePerm);
        if (isPropagating(item->_instruction))
            incSyncCountAndEmitStatusChanged(destination, sharedFlag);
        else
            emit fileStatusChanged(getSystemDestination(destination), resolveSyncAndErrorStatus(destination, sharedFlag));
    }

    // Touched files that this run does not propagate get their real status.
    const QSet<QString> dirtyPaths = std::exchange(_dirtyPaths, {});
    // The member was emptied first because fileStatus would otherwise still answer Sync for these
    // paths. Walking a separate set also means that a path touched by a receiver during the loop
    // does not alter the iteration.
    for (const QString &path : dirtyPaths)
        emit fileStatusChanged(getSystemDestination(path), fileStatus(path));

    // Problems that went away since the last run.
    for (const auto &problem : _problems)
        oldProblems.erase(problem.first);
    // What remains had a problem before and has none now. Only a former error had marked its
    // ancestors, so only then are they announced again.
    for (const auto &problem : oldProblems) {
        if (problem.second == SyncFileStatus::Error)
            invalidateParentPaths(problem.first);
        emit fileStatusChanged(getSystemDestination(problem.first), fileStatus(problem.first));
    }
}

void SyncFileStatusTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    const QString destination = item->destination();
    qCDebug(lcStatusTracker) << "Item completed" << destination << item->_status << item->_instruction;
    // Recorded before the count goes down, so that when the item and its parents leave Sync, their
    // announced status already includes the error.
    recordProblem(*item, true);

    const SharedFlag sharedFlag = sharedFlagOf(item->_remotePerm);
    if (isPropagating(item->_instruction))
        decSyncCountAndEmitStatusChanged(destination, sharedFlag);
    else
        emit fileStatusChanged(getSystemDestination(destination), resolveSyncAndErrorStatus(destination, sharedFlag));
}

void SyncFileStatusTracker::slotSyncFinished()
{
    // Dropping every count here keeps unbalanced counts (an aborted folder job)
    // from outliving the run.
    const QHash<QString, int> counts = std::exchange(_syncCount, {});
    // The counts are already gone from the member here, so fileStatus reports the status after the
    // run instead of Sync.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        emit fileStatusChanged(getSystemDestination(it.key()), fileStatus(it.key()));
}

// Announces the root even when no count touched it, as in a run with nothing to propagate, where
// slotSyncFinished has no entry for it.
void SyncFileStatusTracker::slotSyncEngineRunningChanged()
{
    emit fileStatusChanged(getSystemDestination(QString()), resolveSyncAndErrorStatus(QString(), NotShared));
}

void SyncFileStatusTracker::slotPathTouched(const QString &fileName)
{
    const QString &folderPath = _syncEngine->localPath();
    ASSERT(fileName.startsWith(folderPath));
    // The folder path ends with "/", so cutting off its length leaves a relative path without a
    // leading slash, the form the other lookups use.
    _dirtyPaths.insert(fileName.mid(folderPath.size()));
    emit fileStatusChanged(fileName, SyncFileStatus(SyncFileStatus::Sync));
}

void SyncFileStatusTracker::slotAddSilentlyExcluded(const QString &folderPath)
{
    // This entry lasts at most until the next slotAboutToPropagate, which starts a new problem
    // map.
    _problems[folderPath] = SyncFileStatus::Excluded;
    emit fileStatusChanged(getSystemDestination(folderPath), resolveSyncAndErrorStatus(folderPath, NotShared));
}

void SyncFileStatusTracker::invalidateParentPaths(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // For "a/b/c" this gives "", "a" and "a/b"; the path itself is left to the caller. An
        // empty path announces nothing.
        const QString parent = parts.mid(0, i).join(QLatin1Char('/'));
        emit fileStatusChanged(getSystemDestination(parent), fileStatus(parent));
    }
}

QString SyncFileStatusTracker::getSystemDestination(const QString &relativePath) const
{
    QString systemPath = _syncEngine->localPath() + relativePath;
    // For the root, the result is the folder path without its final "/".
    if (systemPath.endsWith(QLatin1Char('/')))
        systemPath.chop(1);
    return systemPath;
}

} // namespace LNT
