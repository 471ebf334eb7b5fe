/*
 * Runs the propagation tree in phases: the first job if there is one, then the sub jobs, then the
 * removals held in _dirDeletionJobs. No phase is stored; scheduleSelfOrChild() works it out from
 * the states of the three on each call. A hard error in the sub jobs ends the root before the
 * removals start, otherwise the end of the removals ends it.
 */
#include "propagaterootdirectory.h"

#include "lanternapropagator.h"
#include "propagateitemjob.h"

#include <memory>

namespace LNT {

PropagateRootDirectory::PropagateRootDirectory(LanternaPropagator *propagator)
    : PropagateDirectory(propagator, SyncFileItemPtr::create())
    , _dirDeletionJobs(propagator)
{
    // With no removals filed, the empty group still emits this signal from its queued finalize(),
    // so the root ends in that case too.
    connect(&_dirDeletionJobs, &PropagatorJob::finished, this, &PropagateRootDirectory::slotDirDeletionJobsFinished);
}

qint64 PropagateRootDirectory::committedDiskSpace() const
{
    return _subJobs.committedDiskSpace() + _dirDeletionJobs.committedDiskSpace();
}

bool PropagateRootDirectory::scheduleSelfOrChild()
{
    if (_state == RunState::Finished)
        return false;
    if (_state == RunState::NotStarted)
        _state = RunState::Running;

    // While the first job is running neither branch applies, so no sub job starts before it is
    // Finished.
    if (_firstJob && _firstJob->_state == RunState::NotStarted) {
        if (_firstJob->scheduleSelfOrChild())
            return true;
    } else if (!_firstJob || _firstJob->_state == RunState::Finished) {
        if (_subJobs.scheduleSelfOrChild())
            return true;
    }

    // A finished _subJobs returns false above, so the pass requested by slotSubJobsFinished() gets
    // here.
    if (_subJobs._state == RunState::Finished) {
        qCInfo(lcDirectory) << "All actions propagated, checking for deletion jobs";
        return _dirDeletionJobs.scheduleSelfOrChild();
    }
    return false;
}

void PropagateRootDirectory::abort(PropagatorJob::AbortType abortType)
{
    // Cut off at once even in a deferred abort, because only the two groups below are waited for.
    if (_firstJob)
        _firstJob->abort(AbortType::Immediate);

    if (abortType == AbortType::Deferred) {
        struct AbortProgress
        {
            bool subJobsAborted = false;
            bool deletionsAborted = false;
        };
        // A group with nothing running emits abortFinished from inside abort(), so both
        // connections must exist before the calls below. Whichever group answers second passes the
        // signal on; the shared pointer keeps the flags alive after this method returns.
        auto progress = std::make_shared<AbortProgress>();
        connect(&_subJobs, &PropagatorJob::abortFinished, this, [this, progress] {
            progress->subJobsAborted = true;
            if (progress->deletionsAborted)
                emit abortFinished(SyncFileItem::NormalError);
        });
        connect(&_dirDeletionJobs, &PropagatorJob::abortFinished, this, [this, progress] {
            progress->deletionsAborted = true;
            if (progress->subJobsAborted)
                emit abortFinished(SyncFileItem::NormalError);
        });
    }
    _subJobs.abort(abortType);
    _dirDeletionJobs.abort(abortType);
}

void PropagateRootDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    switch (status) {
    case SyncFileItem::SoftError:
    case SyncFileItem::Success:
    case SyncFileItem::Conflict:
    case SyncFileItem::Restoration:
        // The next pass starts the deferred removals.
        propagator()->scheduleNextJob();
        return;
    default:
        break;
    }

    if (_state == RunState::Finished)
        return;
    qCWarning(lcDirectory) << "Propagate sub job finished with error, aborting...";
    abort(AbortType::Immediate);
    // From here on scheduleSelfOrChild() returns false, which keeps the removals from starting.
    _state = RunState::Finished;
    emit finished(status);
}

void PropagateRootDirectory::slotDirDeletionJobsFinished(SyncFileItem::Status status)
{
    qCInfo(lcDirectory) << "All deletion jobs finished";
    _state = RunState::Finished;
    emit finished(status);
}

} // namespace LNT
