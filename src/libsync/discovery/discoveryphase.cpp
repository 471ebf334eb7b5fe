/*
 * Carries one discovery run from its settings to its last queued directory, and holds the state
 * its directory jobs share. Settings come in first and are locked by startJob. While the main tree
 * is walked, jobs record renames, removals and stale records here, and a later find may cancel or
 * change an earlier removal. When a root-level job ends, rootJobFinished starts the next queued
 * directory in path order. Once both queues are empty it deletes the stale records and emits
 * finished.
 */
#include "discoveryphase.h"

#include "account.h"
#include "adjustrenamedpath.h"
#include "asserts.h"
#include "davnamespaces.h"
#include "locallistingset.h"
#include "processdirectoryjob.h"
#include "propfindjob.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QVariantMap>

#include <algorithm>

namespace LNT {

// With the list A/, C/ the path A/x becomes "A/x/": the search stops at C/, the entry before it is
// A/, a prefix, so the answer is true. The path AB becomes "AB/", has the same neighbour A/, and
// is not found, because the slash is part of the comparison.
bool pathInSelectiveSyncList(const QStringList &sortedList, const QString &path)
{
    // Paths carry no leading slash, so "/" could never match as a prefix below and needs its own
    // test.
    if (sortedList.size() == 1 && sortedList.first() == QLatin1String("/"))
        return true;
    const QString pathSlash = path + QLatin1Char('/');
    const auto it = std::lower_bound(sortedList.cbegin(), sortedList.cend(), pathSlash);
    if (it != sortedList.cend() && *it == pathSlash)
        return true;
    // Nothing sorts before the path, or the list is empty; std::prev would step off the front.
    if (it == sortedList.cbegin())
        return false;
    return pathSlash.startsWith(*std::prev(it));
}

DiscoveryPhase::DiscoveryPhase()
    : _localListings(std::make_shared<LocalListingSet>())
{
}

DiscoveryPhase::~DiscoveryPhase()
{
    // A listing still reading emits to the jobs below: they go only after it.
    endLocalListings();
    // Jobs give back their share of the listing count when deleted: delete them
    // while the phase is still whole.
    qDeleteAll(findChildren<ProcessDirectoryJob *>(QString(), Qt::FindDirectChildrenOnly));
}

namespace {
QStringList sorted(QStringList list)
{
    std::sort(list.begin(), list.end());
    return list;
}
}

bool DiscoveryPhase::canChangeSettings() const
{
    ASSERT(!_jobStarted, "the settings are handed over before the first job starts");
    return !_jobStarted;
}

void DiscoveryPhase::setSettings(Settings settings)
{
    if (!canChangeSettings())
        return;
    _settings = std::move(settings);
    std::sort(_settings._selectiveSyncBlackList.begin(), _settings._selectiveSyncBlackList.end());
    std::sort(_settings._selectiveSyncWhiteList.begin(), _settings._selectiveSyncWhiteList.end());
    // The run adds to its own copy, so the settings stay as they were handed over.
    _selectiveSyncWhiteList = _settings._selectiveSyncWhiteList;
    // A journal that cannot answer is taken as past its first sync: that rule
    // only ever asks for more proof.
    const Optional<bool> completed = _settings._journal ? _settings._journal->firstSyncCompleted() : Optional<bool>();
    // Three cases: a journal that answers "not completed" gives true, one that answers "completed"
    // gives false, and no journal or no answer gives false as well.
    _firstSync = completed && !*completed;
}

void DiscoveryPhase::setSelectiveSyncBlackList(const QStringList &list)
{
    if (!canChangeSettings())
        return;
    _settings._selectiveSyncBlackList = sorted(list);
}

void DiscoveryPhase::setSelectiveSyncWhiteList(const QStringList &list)
{
    if (!canChangeSettings())
        return;
    _settings._selectiveSyncWhiteList = sorted(list);
    // The working copy has to follow, because checkSelectiveSyncNewFolder reads that one and not
    // the settings.
    _selectiveSyncWhiteList = _settings._selectiveSyncWhiteList;
}

bool DiscoveryPhase::isInSelectiveSyncBlackList(const QString &path) const
{
    if (_settings._selectiveSyncBlackList.isEmpty())
        return false;
    return pathInSelectiveSyncList(_settings._selectiveSyncBlackList, path);
}

// The questions go from cheap to costly: external storage, then the white list, then the limit,
// and only then a request to the server. Each path through here ends in one call of the callback,
// at once for the first three and from a reply for the last.
void DiscoveryPhase::checkSelectiveSyncNewFolder(const QString &path, RemotePermissions remotePerm,
    const std::function<void(bool)> &callback)
{
    const Vfs::Mode vfsMode = _settings._syncOptions._vfs->mode();
    if (vfsMode == Vfs::Off && remotePerm.hasPermission(RemotePermissions::PermMounted)) {
        // External storage is never taken in without the user's word, whatever its size.
        if (!_selectiveSyncWhiteList.contains(path + QLatin1Char('/'))) {
            emit newBigFolder(path, true);
            return callback(true);
        }
        return callback(false);
    }
    if (pathInSelectiveSyncList(_selectiveSyncWhiteList, path))
        return callback(false);

    const qint64 limit = _settings._syncOptions._newBigFolderSizeLimit;
    // A negative limit switches the size question off. A limit of 0 does not: a folder of size 0
    // is not below it and is set aside too.
    if (limit < 0 || vfsMode != Vfs::Off)
        return callback(false);

    // The phase is both the parent of the request and the context of its connections, so no
    // callback runs once the phase is gone.
    auto propfindJob = new PropfindJob(_settings._account, _settings._remoteFolder + path, this);
    propfindJob->setProperties({ QByteArrayLiteral("resourcetype"), familyNamespaceUri + ":size" });
    // The folder is synced but does not join the white list, as its size was never learned.
    connect(propfindJob, &PropfindJob::finishedWithError, this, [callback] { callback(false); });
    connect(propfindJob, &PropfindJob::result, this, [this, path, limit, callback](const QVariantMap &values) {
        // A folder below one the user already confirmed is synced whatever its size.
        const bool confirmedBelow = std::any_of(_selectiveSyncWhiteList.cbegin(), _selectiveSyncWhiteList.cend(),
            [&path](const QString &entry) { return entry.startsWith(path); });
        if (confirmedBelow)
            return callback(false);
        // A reply without a size reads as 0. With a limit of 500, a folder of 499 joins the white
        // list and one of 500 is reported.
        const qint64 size = values.value(QStringLiteral("size")).toLongLong();
        if (size < limit) {
            addToSelectiveSyncWhiteList(path);
            return callback(false);
        }
        emit newBigFolder(path, false);
        return callback(true);
    });
    propfindJob->start();
}

void DiscoveryPhase::addToSelectiveSyncWhiteList(const QString &path)
{
    const QString entry = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    // Inserting in place keeps the order that the binary search in pathInSelectiveSyncList relies
    // on: B added to A/, C/ goes in between as B/.
    const auto at = std::upper_bound(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end(), entry);
    _selectiveSyncWhiteList.insert(at, entry);
}

QString DiscoveryPhase::adjustRenamedPath(const QString &path, SyncFileItem::Direction direction) const
{
    return LNT::adjustRenamedPath(direction == SyncFileItem::Down ? _serverRenames : _localRenames, path);
}

// A removed directory can be known here as an item, as a queued job or as both, so both places are
// tried. When both hold it, the etag of the job's directory is the one returned.
QPair<bool, QByteArray> DiscoveryPhase::findAndCancelDeletedJob(const QString &originalPath)
{
    bool found = false;
    QByteArray oldEtag;
    const auto it = _pendingRemovals.constFind(originalPath);
    if (it != _pendingRemovals.cend()) {
        const SyncFileItemPtr &item = *it;
        ENFORCE(item->_instruction == TIDEL_INSTRUCTION_REMOVE
            || (item->_type == ItemTypeVirtualFile && item->_instruction == TIDEL_INSTRUCTION_NEW)
            || (item->_isRestoration && item->_instruction == TIDEL_INSTRUCTION_NEW));
        // The item is shared with the job that scheduled it, so changing its instruction is what
        // cancels it. It stays in the map, which is why hasPendingRemoval also looks at the
        // instruction; a second call for the same path would fail the condition above.
        item->_instruction = TIDEL_INSTRUCTION_NONE;
        oldEtag = item->_etag;
        found = true;
    }
    // Taking the job out of the queue before deleting it keeps rootJobFinished from starting a
    // deleted job. A path that is not queued gives null.
    if (ProcessDirectoryJob *job = _deletedDirectoryJobs.take(originalPath)) {
        oldEtag = job->_dirItem->_etag;
        delete job;
        found = true;
    }
    return { found, oldEtag };
}

bool DiscoveryPhase::isRenamedPath(const QString &path) const
{
    return _localRenames.contains(path) || _serverRenames.contains(path);
}

namespace {
/// Whether `path` is one of the folders ("folder/") of `folders`, or lies below one.
bool isAtOrBelowAnyOf(const QMap<QString, bool> &folders, const QString &path)
{
    // The folder sorting just before "path/" is the only candidate ancestor.
    const QString pathSlash = path + QLatin1Char('/');
    // upperBound steps past an equal key, so the step back lands on the folder itself when it is
    // listed. With A/ and C/, the path A finds C/ and steps back to A/, a match; the path B steps
    // back to A/ as well, which is no prefix of "B/".
    auto folder = folders.upperBound(pathSlash);
    return folder != folders.cbegin() && pathSlash.startsWith((--folder).key());
}
} // namespace

bool DiscoveryPhase::isBelowProtectedMoveSource(const QString &path) const
{
    return isAtOrBelowAnyOf(_removeProtectedPaths, path);
}

bool DiscoveryPhase::isRemovalUnderWay(const QString &path) const
{
    // An item already cancelled still counts as the path's own here, since cancelling leaves it in
    // the map.
    return !_pendingRemovals.contains(path) && isAtOrBelowAnyOf(_startedRemovals, path);
}

void DiscoveryPhase::reportItem(const SyncFileItemPtr &item)
{
    emit itemDiscovered(item);
}

void DiscoveryPhase::reportFatalError(const QString &errorString)
{
    emit fatalError(errorString);
}

void DiscoveryPhase::reportSilentlyExcluded(const QString &path)
{
    emit silentlyExcluded(path);
}

void DiscoveryPhase::recordServerRename(const QString &originalPath, const QString &newPath)
{
    _serverRenames.insert(originalPath, newPath);
}

void DiscoveryPhase::recordLocalRename(const QString &originalPath, const QString &newPath)
{
    _localRenames.insert(originalPath, newPath);
}

void DiscoveryPhase::scheduleRemoval(const QString &originalPath, const SyncFileItemPtr &item)
{
    // The phase emits nothing from this map; it is there so that a later find can reach the item
    // and change it.
    _pendingRemovals.insert(originalPath, item);
}

void DiscoveryPhase::queueDeletedDirectory(const QString &originalPath, ProcessDirectoryJob *job)
{
    // As a child of the phase the job outlives the directory job that queued it, and the
    // destructor deletes it if it never got its turn.
    job->setParent(this);
    _deletedDirectoryJobs.insert(originalPath, job);
}

void DiscoveryPhase::queueTypeChangedDirectory(const QString &originalPath, ProcessDirectoryJob *job)
{
    job->setParent(this);
    _typeChangedDirectoryJobs.insert(originalPath, job);
}

void DiscoveryPhase::protectMoveSource(const QString &originalPath)
{
    // The slash ends the folder's name in the key: with "A/" stored, the path AB is not taken for
    // something below A.
    _removeProtectedPaths.insert(originalPath + QLatin1Char('/'), true);
}

void DiscoveryPhase::recordFolderReplacedByServerFile(const QString &path)
{
    _foldersReplacedByServerFiles.insert(path + QLatin1Char('/'), true);
}

bool DiscoveryPhase::isAtOrBelowFolderReplacedByServerFile(const QString &path) const
{
    return isAtOrBelowAnyOf(_foldersReplacedByServerFiles, path);
}

void DiscoveryPhase::keepSourceOfUndoneMove(const QString &originalPath)
{
    _sourcesOfUndoneMoves.insert(originalPath + QLatin1Char('/'), true);
}

bool DiscoveryPhase::holdsSourceOfUndoneMove(const QString &path) const
{
    // The first source sorting at or after "path/" is the only candidate below it.
    const QString pathSlash = path + QLatin1Char('/');
    // With the sources A/B/ and C/, the path A looks up "A/" and finds A/B/, so it holds one. The
    // path A/B finds itself. The path B finds C/, which does not start with "B/".
    const auto source = _sourcesOfUndoneMoves.lowerBound(pathSlash);
    return source != _sourcesOfUndoneMoves.cend() && source.key().startsWith(pathSlash);
}

void DiscoveryPhase::keepMoveSource(const QString &originalPath, const QString &reason)
{
    _keptMoveSources.insert(originalPath, reason);
    // The journal must be set here. If the deletion fails, the run ends with the error and the
    // steps below are left out: no new listing is scheduled and no removal is turned round.
    if (!_settings._journal->deleteFileRecord(originalPath, true)) {
        reportFatalError(tr("Error while writing the database"));
        return;
    }
    // Without its record, the source is known only to the server's listing of
    // its folder: a folder not yet looked at lists it (see
    // holdsKeptMoveSource), and one this run already took as unchanged is
    // listed in the next run.
    _settings._journal->schedulePathForRemoteDiscovery(originalPath.toUtf8());
    // A removal already decided on turns into the restoration; one decided
    // later finds no record and comes down as new (see keptMoveSourceReason).
    const auto pending = _pendingRemovals.constFind(originalPath);
    // Only a removal bound for the server is turned round. One that was cancelled, or one that
    // goes the other way, keeps its instruction.
    if (pending != _pendingRemovals.cend() && (*pending)->_instruction == TIDEL_INSTRUCTION_REMOVE
        && (*pending)->_direction == SyncFileItem::Up) {
        const SyncFileItemPtr &item = *pending;
        item->_instruction = TIDEL_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        item->_isRestoration = true;
        item->_errorString = reason;
    }
    // The job is looked up, not taken: it keeps its place in the queue and runs in its turn,
    // restoring instead of removing.
    if (ProcessDirectoryJob *job = _deletedDirectoryJobs.value(originalPath))
        job->restoreFromServerInstead(reason);
}

bool DiscoveryPhase::holdsKeptMoveSource(const QString &path) const
{
    const QString pathSlash = path + QLatin1Char('/');
    // The hash has no order, so there is no neighbour to jump to and the entries are tried one by
    // one. They carry no trailing slash, so a source A/B counts for the folder A but not for A/B
    // itself.
    for (auto it = _keptMoveSources.cbegin(); it != _keptMoveSources.cend(); ++it) {
        if (it.key().startsWith(pathSlash))
            return true;
    }
    return false;
}

void DiscoveryPhase::forgetStaleRecord(const QString &path)
{
    _staleRecords.insert(path);
}

void DiscoveryPhase::takeStaleRecord(const QString &path)
{
    _staleRecords.remove(path);
}

bool DiscoveryPhase::hasPendingRemoval(const QString &path) const
{
    const auto item = _pendingRemovals.constFind(path);
    return (item != _pendingRemovals.cend() && (*item)->_instruction != TIDEL_INSTRUCTION_NONE)
        || _deletedDirectoryJobs.contains(path);
}

bool DiscoveryPhase::deleteStaleRecords()
{
    // Stops at the first failure. Records deleted before it stay deleted, and the set is kept as
    // it was.
    for (const QString &path : std::as_const(_staleRecords)) {
        if (!_settings._journal->deleteFileRecord(path, true))
            return false;
    }
    _staleRecords.clear();
    return true;
}

void DiscoveryPhase::beginListing()
{
    // Each call needs exactly one endListing. A missing one would make scheduleMoreJobs return
    // early for the rest of the run.
    ++_activeListings;
}

void DiscoveryPhase::endListing()
{
    --_activeListings;
}

void DiscoveryPhase::startLocalListing(DiscoverySingleLocalDirectoryJob *job)
{
    _localListings->start(job);
}

void DiscoveryPhase::endLocalListings()
{
    _localListings->endAll();
}

void DiscoveryPhase::recordDataFingerprint(const QByteArray &dataFingerprint)
{
    // An empty value means nothing was reported: a listing turns a fingerprint that is present but
    // empty into "[empty]" before it gets here.
    if (!dataFingerprint.isEmpty() && _dataFingerprint.isEmpty())
        _dataFingerprint = dataFingerprint;
}

void DiscoveryPhase::requestFollowUpSync()
{
    _followUpSyncRequested = true;
}

void DiscoveryPhase::startJob(ProcessDirectoryJob *job)
{
    ENFORCE(!_currentRootJob);
    _jobStarted = true;
    connect(job, &ProcessDirectoryJob::finished, this, [this, job] { rootJobFinished(job); });
    // Set before the start, as rootJobFinished checks it and a job may finish while still inside
    // start().
    _currentRootJob = job;
    job->start();
}

void DiscoveryPhase::rootJobFinished(ProcessDirectoryJob *job)
{
    ENFORCE(_currentRootJob == job);
    // Must be cleared before the next startJob below, which insists that no root-level job is set.
    _currentRootJob = nullptr;
    if (job->_dirItem)
        emit itemDiscovered(job->_dirItem);
    // The job is still emitting its finished signal at this point, so it cannot be deleted
    // directly.
    job->deleteLater();

    _mainTreeDone = true;

    // The queued directories one at a time, in path order.
    const bool deletedFirst = !_deletedDirectoryJobs.isEmpty()
        && (_typeChangedDirectoryJobs.isEmpty() || _deletedDirectoryJobs.firstKey() < _typeChangedDirectoryJobs.firstKey());
    if (deletedFirst) {
        const QString path = _deletedDirectoryJobs.firstKey();
        // Its items are reported as it goes: from now on its removal stands.
        _startedRemovals.insert(path + QLatin1Char('/'), true);
        startJob(_deletedDirectoryJobs.take(path));
    }
    else if (!_typeChangedDirectoryJobs.isEmpty())
        startJob(_typeChangedDirectoryJobs.take(_typeChangedDirectoryJobs.firstKey()));
    else if (!deleteStaleRecords())
        reportFatalError(tr("Error while writing the database"));
    else
        emit finished();
}

void DiscoveryPhase::scheduleMoreJobs()
{
    // Between two root-level jobs there is nothing to ask. The call may come too often without
    // harm, since a listing in flight stops it here.
    if (!_currentRootJob || _activeListings > 0)
        return;
    _currentRootJob->processSubJobs(1 - _activeListings);
}

} // namespace LNT
