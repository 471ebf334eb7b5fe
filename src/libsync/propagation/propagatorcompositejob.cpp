/*
 * Runs a group of child jobs and reports one status for all of them. Each scheduling pass first
 * offers running jobs the chance to start more, then takes the next pending job, creating it from
 * a pending item when no ready job waits. When a child ends, slotSubJobFinished() drops it and
 * either asks the propagator for another pass or finalizes the group. The state, once Finished,
 * stops further passes and a second finished signal.
 */
#include "propagatorcompositejob.h"

#include "asserts.h"
#include "lanternapropagator.h"
#include "propagateitemjob.h"

namespace LNT {

namespace {
    /// How much an ending status weighs for the group; 0 for none that is an error.
    int errorSeverity(SyncFileItem::Status status)
    {
        switch (status) {
        case SyncFileItem::SoftError:
            return 1;
        case SyncFileItem::NormalError:
        case SyncFileItem::DetailError:
        case SyncFileItem::BlacklistedError:
            return 2;
        case SyncFileItem::FatalError:
            return 3;
        default:
            return 0;
        }
    }
} // namespace

PropagatorCompositeJob::PropagatorCompositeJob(LanternaPropagator *propagator)
    : PropagatorJob(propagator)
{
}

void PropagatorCompositeJob::appendJob(PropagatorJob *job)
{
    // Ready jobs run in the order they were appended, and before any pending item.
    job->_ownerComposite = this;
    _pendingJobs.append(job);
}

void PropagatorCompositeJob::appendItem(const SyncFileItemPtr &item)
{
    _pendingItems.append(item);
}

ParallelismMode PropagatorCompositeJob::parallelism() const
{
    // Only running jobs count: one that is not Concurrent gives the whole group its mode, so the
    // level above holds back as well.
    for (const PropagatorJob *job : _runningJobs) {
        const ParallelismMode mode = job->parallelism();
        if (mode != ParallelismMode::Concurrent)
            return mode;
    }
    return ParallelismMode::Concurrent;
}

qint64 PropagatorCompositeJob::committedDiskSpace() const
{
    qint64 total = 0;
    for (const PropagatorJob *job : _runningJobs)
        total += job->committedDiskSpace();
    return total;
}

void PropagatorCompositeJob::abort(PropagatorJob::AbortType abortType)
{
    if (!_runningJobs.isEmpty()) {
        // Set before the loop, since a child may answer from inside its abort(). With two running
        // jobs the first answer leaves 1 and the second reaches 0, which emits the group's own
        // answer.
        _pendingAborts = _runningJobs.size();
        // A job may finish (and leave the list) while it aborts.
        const QList<PropagatorJob *> running = _runningJobs;
        for (PropagatorJob *job : running) {
            if (abortType == AbortType::Deferred)
                connect(job, &PropagatorJob::abortFinished, this, &PropagatorCompositeJob::slotSubJobAbortFinished);
            job->abort(abortType);
        }
    } else if (abortType == AbortType::Deferred) {
        // Nothing is running, so no child will answer; without this a caller counting answers
        // would wait forever.
        emit abortFinished(SyncFileItem::NormalError);
    }
}

void PropagatorCompositeJob::slotSubJobAbortFinished()
{
    if (--_pendingAborts == 0)
        emit abortFinished(SyncFileItem::NormalError);
}

bool PropagatorCompositeJob::possiblyRunNextJob(PropagatorJob *next)
{
    // A running job passes through here on each scheduling pass. Connecting only before its start
    // keeps slotSubJobFinished() from being called several times for one end.
    if (next->_state == RunState::NotStarted)
        connect(next, &PropagatorJob::finished, this, &PropagatorCompositeJob::slotSubJobFinished);
    return next->scheduleSelfOrChild();
}

bool PropagatorCompositeJob::scheduleSelfOrChild()
{
    if (_state == RunState::Finished)
        return false;
    if (_state == RunState::NotStarted)
        _state = RunState::Running;

    // Running jobs may have more to start (directories); a Sequential one holds back the rest.
    for (int i = 0; i < _runningJobs.size(); ++i) {
        PropagatorJob *job = _runningJobs.at(i);
        ASSERT(_runningJobs.at(i)->_state == RunState::Running);
        if (possiblyRunNextJob(job))
            return true;
        if (job->parallelism() == ParallelismMode::Sequential)
            return false;
    }

    // Items that yield no job are dropped in the same pass, until one yields a job or the list is
    // empty.
    while (_pendingJobs.isEmpty() && !_pendingItems.isEmpty()) {
        const SyncFileItemPtr item = _pendingItems.takeFirst();
        if (PropagateItemJob *job = propagator()->createJob(item)) {
            appendJob(job);
            break;
        }
        // Entries that only needed their record (or nothing at all) reach here: normal.
        qCDebug(lcDirectory) << "Nothing to propagate for" << item->destination() << "instruction" << item->_instruction;
    }

    if (!_pendingJobs.isEmpty()) {
        PropagatorJob *next = _pendingJobs.takeFirst();
        // Must be in the list before it starts: a job that ends during the call below is looked up
        // there by slotSubJobFinished(), which ignores jobs it cannot find.
        _runningJobs.append(next);
        return possiblyRunNextJob(next);
    }

    // Queued, so that finished is not emitted while the caller is still in its scheduling pass.
    // Several passes may queue this call; finalize() acts on the first only.
    if (_runningJobs.isEmpty())
        QMetaObject::invokeMethod(this, "finalize", Qt::QueuedConnection);
    return false;
}

void PropagatorCompositeJob::slotSubJobFinished(SyncFileItem::Status status)
{
    auto *subJob = static_cast<PropagatorJob *>(sender());
    ASSERT(subJob);
    if (!subJob)
        return;
    const int index = _runningJobs.indexOf(subJob);
    ASSERT(index >= 0);
    if (index < 0)
        return;

    // Deleted later because the job is still emitting its signal, and scheduleSelfOrChild() may
    // yet read its parallelism() when the call that ended it returns.
    subJob->deleteLater();
    _runningJobs.remove(index);

    // The hardest error counts, whatever order the jobs end in: a soft error (try
    // again soon) that ends last must not turn a failed group into a successful one.
    if (errorSeverity(status) > errorSeverity(_errorStatus))
        _errorStatus = status;

    if (_pendingJobs.isEmpty() && _pendingItems.isEmpty() && _runningJobs.isEmpty())
        finalize();
    else
        propagator()->scheduleNextJob();
}

void PropagatorCompositeJob::finalize()
{
    if (_state == RunState::Finished)
        return;
    _state = RunState::Finished;
    // Statuses of weight 0, such as Conflict, are never stored, so a group with only those ends in
    // Success. Of two equally heavy errors the first is kept: NormalError followed by DetailError
    // reports NormalError.
    emit finished(_errorStatus == SyncFileItem::NoStatus ? SyncFileItem::Success : _errorStatus);
}

} // namespace LNT
