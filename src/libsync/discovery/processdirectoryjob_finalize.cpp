// Finalisation: what an analysed item finally becomes (its place below a
// renamed folder, what the server's permissions allow, its placeholder name),
// whether its directory is looked into, and what the directory's own item
// becomes once everything below it is done.

#include "processdirectoryjob.h"

#include "asserts.h"
#include "discoveryphase.h"

#include <QMap>
#include <QTimer>

#include <utility>

namespace LNT {

int ProcessDirectoryJob::processSubJobs(int nbJobs)
{
    if (_queuedSubJobs.empty() && _runningSubJobs.isEmpty() && _pendingAsyncCount == 0) {
        finishJob();
        return 0;
    }

    int started = 0;
    // A sub-job that finishes during the walk leaves `_runningSubJobs`; it is only
    // deleted later, so walking a copy is safe.
    const QList<ProcessDirectoryJob *> running = _runningSubJobs;
    for (ProcessDirectoryJob *job : running) {
        started += job->processSubJobs(nbJobs - started);
        if (started >= nbJobs)
            return started;
    }

    while (started < nbJobs && !_queuedSubJobs.empty()) {
        ProcessDirectoryJob *job = _queuedSubJobs.front();
        _queuedSubJobs.pop_front();
        _runningSubJobs.append(job);
        job->start();
        ++started;
    }
    return started;
}

void ProcessDirectoryJob::finishJob()
{
    _pendingAsyncCount = -1;
    if (_dirItem) {
        if (_hasModifiedChild && _dirItem->_instruction == TIDEL_INSTRUCTION_REMOVE) {
            // Something inside changed: create the directory again where it was removed.
            _dirItem->_instruction = TIDEL_INSTRUCTION_NEW;
            _dirItem->_direction = _dirItem->_direction == SyncFileItem::Up ? SyncFileItem::Down : SyncFileItem::Up;
        }
        // A file in place of a folder that changed below on the other side;
        // or a file here in place of a server folder that holds entries this
        // side does not sync, which would go with it: the folder stays, and
        // the file becomes a conflict copy.
        const bool serverFolderHoldsIgnored
            = (_hasIgnoredChild || _dirItem->_serverHasIgnoredFiles) && _dirItem->_direction == SyncFileItem::Up;
        if ((_hasModifiedChild || serverFolderHoldsIgnored) && _dirItem->_instruction == TIDEL_INSTRUCTION_TYPE_CHANGE
            && !_dirItem->isDirectory()) {
            _dirItem->_instruction = TIDEL_INSTRUCTION_CONFLICT;
            if (_dirItem->_direction == SyncFileItem::Up) {
                _dirItem->_type = ItemTypeDirectory;
                _dirItem->_direction = SyncFileItem::Down;
            }
        }
        if (_hasIgnoredChild && _dirItem->_instruction == TIDEL_INSTRUCTION_REMOVE) {
            // A directory holding ignored entries is not removed.
            _dirItem->_instruction = TIDEL_INSTRUCTION_NONE;
        }
        if ((_hasUnlistedContent || _discovery->holdsSourceOfUndoneMove(_dirItem->_file))
            && (_dirItem->_instruction == TIDEL_INSTRUCTION_REMOVE || removesServerFolder())) {
            // Something below could not be listed, or is the source of a move
            // that waits: the folder stays as it is on both sides until a run
            // sees all it holds.
            _dirItem->_instruction = TIDEL_INSTRUCTION_NONE;
            _dirItem->_direction = SyncFileItem::None;
        }
        // Removed here but kept on the server for the entries this side
        // ignores, while something comes down into it: made again here, or
        // what comes down has no folder to land in, run after run.
        if (_hasModifiedChild && _localQueryMode == ParentDontExist && _dirItem->isDirectory()
            && (_dirItem->_instruction == TIDEL_INSTRUCTION_NONE || _dirItem->_instruction == TIDEL_INSTRUCTION_UPDATE_METADATA)) {
            _dirItem->_instruction = TIDEL_INSTRUCTION_NEW;
            _dirItem->_direction = SyncFileItem::Down;
        }
    }
    emit finished();
}

void ProcessDirectoryJob::subJobFinished()
{
    auto job = qobject_cast<ProcessDirectoryJob *>(sender());
    ASSERT(job);
    if (!job)
        return;
    _hasIgnoredChild |= job->_hasIgnoredChild;
    _hasModifiedChild |= job->_hasModifiedChild;
    _hasUnlistedContent |= job->_hasUnlistedContent;
    if (job->_dirItem)
        _discovery->reportItem(job->_dirItem);
    const auto count = _runningSubJobs.removeAll(job);
    ASSERT(count == 1);
    job->deleteLater();
    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
}

void ProcessDirectoryJob::finishAnalysis(const SyncFileItemPtr &item, const PathTuple &path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, QueryMode recurseQueryServer)
{
    bool recurse = item->isDirectory() || localEntry.isDirectory || serverEntry.isDirectory;
    // A local directory facing a server file is not entered.
    if (item->_instruction == TIDEL_INSTRUCTION_CONFLICT && !item->isDirectory())
        recurse = false;
    if (_localQueryMode != NormalQuery && _serverQueryMode != NormalQuery)
        recurse = false;
    // A local folder whose server entry is a file: the server holds no folder there
    // to list (asking would fail the whole run), so everything inside is absent on
    // the server and the type change is carried out like any other.
    if (recurseQueryServer == NormalQuery && !serverEntry.name.isNull() && !serverEntry.isDirectory)
        recurseQueryServer = ParentDontExist;

    QueryMode recurseQueryLocal = ParentDontExist;
    if (_localQueryMode == ParentNotChanged)
        recurseQueryLocal = ParentNotChanged;
    else if (localEntry.isDirectory || item->_instruction == TIDEL_INSTRUCTION_RENAME)
        recurseQueryLocal = NormalQuery;

    processFileFinalize(item, path, recurse, recurseQueryLocal, recurseQueryServer);
}

void ProcessDirectoryJob::processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse,
    QueryMode recurseQueryLocal, QueryMode recurseQueryServer)
{
    if (isVfsWithSuffix()) {
        if (item->_type == ItemTypeVirtualFile) {
            addVirtualFileSuffix(path._target);
            if (item->_instruction == TIDEL_INSTRUCTION_RENAME)
                addVirtualFileSuffix(item->_renameTarget);
            else
                addVirtualFileSuffix(item->_file);
        }
        if (item->_type == ItemTypeVirtualFileDehydration && item->_instruction == TIDEL_INSTRUCTION_SYNC
            && item->_renameTarget.isEmpty()) {
            item->_renameTarget = item->_file;
            addVirtualFileSuffix(item->_renameTarget);
        }
    }

    if (path._original != path._target
        && (item->_instruction == TIDEL_INSTRUCTION_NONE || item->_instruction == TIDEL_INSTRUCTION_UPDATE_METADATA)) {
        ASSERT(_dirItem && _dirItem->_instruction == TIDEL_INSTRUCTION_RENAME);
        // The item follows its renamed directory so that its journal record
        // moves along. The root has no directory item to follow: the item
        // keeps its instruction.
        if (_dirItem) {
            item->_instruction = TIDEL_INSTRUCTION_RENAME;
            item->_renameTarget = path._target;
            item->_direction = _dirItem->_direction;
        }
    }

    if (item->_instruction == TIDEL_INSTRUCTION_NEW && item->_direction == SyncFileItem::Down && !item->_isRestoration) {
        const QString reason = _discovery->keptMoveSourceReason(path._original);
        if (!reason.isEmpty()) {
            item->_isRestoration = true;
            item->_errorString = reason;
        }
    }

    qCInfo(lcDisco) << "Discovered" << item->_file
                    << tidel_instruction_str(static_cast<tidel_instructions_e>(item->_instruction))
                    << item->_direction << item->_type;

    if (item->isDirectory() && item->_instruction == TIDEL_INSTRUCTION_SYNC)
        item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;

    const bool removed = item->_instruction == TIDEL_INSTRUCTION_REMOVE;
    // A folder that is gone on one side: removed, or replaced by a file here.
    // (One that a server file replaces keeps its local content below as the
    // propagation of that replacement has it.)
    // A synced folder gone here that the server keeps (it changed there, or
    // holds entries this side does not sync) is no removal, yet the user may
    // have moved it: its entries would be removed before the move is found.
    const bool goneHereKeptOnServer = item->isDirectory() && recurseQueryLocal == ParentDontExist
        && (item->_instruction == TIDEL_INSTRUCTION_NONE || item->_instruction == TIDEL_INSTRUCTION_UPDATE_METADATA);
    const bool folderGoneOnOneSide = removed || goneHereKeptOnServer
        || (item->_instruction == TIDEL_INSTRUCTION_TYPE_CHANGE && !item->isDirectory()
            && item->_direction == SyncFileItem::Up);
    if (checkPermissions(item) && ((item->_isRestoration && item->isDirectory()) || recurse)) {
        auto job = new ProcessDirectoryJob(path, item, recurseQueryLocal, recurseQueryServer, this);
        if (folderGoneOnOneSide && !_discovery->isMainTreeDone()) {
            // Runs after the main tree, so that a rename found anywhere in it
            // can take a removed folder back first. Everything below it is
            // then its sub-jobs: a change at any depth reaches its item.
            if (removed || goneHereKeptOnServer)
                _discovery->queueDeletedDirectory(path._original, job);
            else
                _discovery->queueTypeChangedDirectory(path._original, job);
            return;
        }
        connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
        _queuedSubJobs.push_back(job);
        return;
    }

    // A placeholder to recreate counts as a deletion for rename detection.
    if (removed || (item->_type == ItemTypeVirtualFile && item->_instruction == TIDEL_INSTRUCTION_NEW))
        _discovery->scheduleRemoval(path._original, item);
    _discovery->reportItem(item);
}

RemotePermissions ProcessDirectoryJob::folderPermissions() const
{
    // A folder whose server entry is a file has no folder permissions there; the
    // file's own would refuse everything inside.
    if (_directoryPermissions.isNull() && _dirItem && _dirItem->isDirectory())
        return _dirItem->_remotePerm;
    return _directoryPermissions;
}

bool ProcessDirectoryJob::checkPermissions(const SyncFileItemPtr &item)
{
    if (item->_direction != SyncFileItem::Up)
        return true;

    switch (item->_instruction) {
    case TIDEL_INSTRUCTION_TYPE_CHANGE:
    case TIDEL_INSTRUCTION_NEW: {
        const RemotePermissions permissions = folderPermissions();
        if (permissions.isNull())
            return true;
        if (item->isDirectory() && !permissions.hasPermission(RemotePermissions::PermAddSubfolder)) {
            qCWarning(lcDisco) << "checkForPermission: ERROR" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_ERROR;
            item->_errorString = tr("Not allowed because you don't have permission to add subfolders to that folder");
            return false;
        }
        if (!item->isDirectory() && !permissions.hasPermission(RemotePermissions::PermAddFile)) {
            qCWarning(lcDisco) << "checkForPermission: ERROR" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_ERROR;
            item->_errorString = tr("Not allowed because you don't have permission to add files in that folder");
            return false;
        }
        return true;
    }
    case TIDEL_INSTRUCTION_SYNC: {
        const RemotePermissions permissions = item->_remotePerm;
        if (!permissions.isNull() && !permissions.hasPermission(RemotePermissions::PermWrite)) {
            qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
            item->_errorString = tr("Not allowed to upload this file because it is read-only on the server, restoring");
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            // The server's values go to the journal.
            std::swap(item->_size, item->_previousSize);
            std::swap(item->_modtime, item->_previousModtime);
            return false;
        }
        return true;
    }
    case TIDEL_INSTRUCTION_REMOVE: {
        if (_discovery->isBelowProtectedMoveSource(item->_file)) {
            qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->_errorString = tr("Moved to invalid target, restoring");
            return true; // the sub-items are restored too
        }
        const RemotePermissions permissions = item->_remotePerm;
        if (!permissions.isNull() && !permissions.hasPermission(RemotePermissions::PermDelete)) {
            qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->_errorString = tr("Not allowed to remove, restoring");
            return true;
        }
        return true;
    }
    default:
        return true;
    }
}

} // namespace LNT
