#include "propagatedirectory.h"

#include "filesystem.h"
#include "lanternapropagator.h"
#include "propagateitemjob.h"
#include "syncjournaldb.h"
#include "vfs.h"

namespace LNT {

PropagateDirectory::PropagateDirectory(LanternaPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
    , _firstJob(propagator->createJob(item))
    , _subJobs(propagator)
{
    if (_firstJob) {
        connect(_firstJob.get(), &PropagatorJob::finished, this, &PropagateDirectory::slotFirstJobFinished);
        _firstJob->_ownerComposite = &_subJobs;
    }
    connect(&_subJobs, &PropagatorJob::finished, this, &PropagateDirectory::slotSubJobsFinished);
}

PropagateDirectory::~PropagateDirectory() = default;

ParallelismMode PropagateDirectory::parallelism() const
{
    if (_firstJob && _firstJob->parallelism() != ParallelismMode::Concurrent)
        return ParallelismMode::Sequential;
    return _subJobs.parallelism() == ParallelismMode::Concurrent ? ParallelismMode::Concurrent
                                                                 : ParallelismMode::Sequential;
}

qint64 PropagateDirectory::committedDiskSpace() const
{
    return _subJobs.committedDiskSpace();
}

bool PropagateDirectory::scheduleSelfOrChild()
{
    if (_state == RunState::Finished)
        return false;
    if (_state == RunState::NotStarted)
        _state = RunState::Running;

    if (_firstJob) {
        if (_firstJob->_state == RunState::NotStarted)
            return _firstJob->scheduleSelfOrChild();
        if (_firstJob->_state == RunState::Running)
            return false; // nothing inside starts before the directory's own operation ended
    }
    return _subJobs.scheduleSelfOrChild();
}

void PropagateDirectory::abort(PropagatorJob::AbortType abortType)
{
    if (_firstJob)
        _firstJob->abort(AbortType::Immediate);
    if (abortType == AbortType::Deferred)
        connect(&_subJobs, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished, Qt::UniqueConnection);
    _subJobs.abort(abortType);
}

void PropagateDirectory::slotFirstJobFinished(SyncFileItem::Status status)
{
    _firstJob.release()->deleteLater();

    switch (status) {
    case SyncFileItem::SoftError:
    case SyncFileItem::Success:
    case SyncFileItem::Conflict:
    case SyncFileItem::Restoration:
        propagator()->scheduleNextJob();
        return;
    default:
        break;
    }

    if (_state == RunState::Finished)
        return;
    // Only what lies below this folder waits for it; the rest of the run goes on.
    qCWarning(lcPropagator).noquote()
        << QStringLiteral("The folder \"%1\" could not be propagated (%2); the entries below it wait for the next run")
               .arg(_item->destination(), _item->_errorString);
    abort(AbortType::Immediate);
    _state = RunState::Finished;
    emit finished(status);
}

SyncFileItem PropagateDirectory::recordedItem() const
{
    SyncFileItem recorded(*_item);
    if (_recordedEtag == RecordedEtag::PreviousEtag) {
        // The record at the destination (moved there with the folder, or made
        // with the mark of a folder still being filled) holds the previous etag.
        SyncJournalFileRecord previous;
        const bool found = propagator()->journal()->getFileRecord(_item->destination().toUtf8(), &previous) && previous.isValid();
        recorded._etag = found ? previous._etag : QByteArrayLiteral("_invalid_");
    }
    return recorded;
}

void PropagateDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    if (!_item->_file.isEmpty() && status == SyncFileItem::Success) {
        LanternaPropagator *owner = propagator();
        const int instruction = _item->_instruction;
        if (instruction == TIDEL_INSTRUCTION_RENAME && _item->_originalFile != _item->_renameTarget) {
            // No record may survive under the old name.
            owner->journal()->deleteFileRecord(_item->_originalFile, true);
        }
        if (instruction == TIDEL_INSTRUCTION_NEW && _item->_direction == SyncFileItem::Down) {
            // The directory's own entries changed its time while they were made.
            FileSystem::setModTime(owner->getFilePath(_item->destination()), _item->_modtime);
        }
        // A folder that took the place of a file from the server was recorded
        // without the server's etag when it was made: its content has come now.
        const bool folderFromTheServer = _item->_direction != SyncFileItem::Up
            && (instruction == TIDEL_INSTRUCTION_TYPE_CHANGE || instruction == TIDEL_INSTRUCTION_CONFLICT)
            && (_item->_status == SyncFileItem::Success || _item->_status == SyncFileItem::Conflict
                || _item->_status == SyncFileItem::Restoration);
        if (instruction == TIDEL_INSTRUCTION_RENAME || instruction == TIDEL_INSTRUCTION_NEW
            || instruction == TIDEL_INSTRUCTION_UPDATE_METADATA || folderFromTheServer) {
            if (!owner->updateMetadata(recordedItem())) {
                _item->_status = SyncFileItem::FatalError;
                status = SyncFileItem::FatalError;
                _item->_errorString = tr("Error writing metadata to the database");
                qCWarning(lcDirectory) << "Error writing to the database for file" << _item->_file;
            }
        }
    }
    _state = RunState::Finished;
    emit finished(status);
}

} // namespace LNT
