#pragma once

// A list of propagation jobs run in list order under the scheduler's limits.

#include "propagatorjob.h"

#include <QList>

namespace LNT {

/// Holds the jobs of one directory level: jobs not started yet, items whose job
/// is made only when it is about to start, and the running jobs. Jobs start in
/// list order; a running Sequential job holds back everything after it. The
/// composite finishes once everything has finished, with the last error status
/// a sub-job reported (Success when there was none). It schedules each finished
/// sub-job for deletion; the jobs themselves are child objects of the propagator.
class NIMBRASYNC_EXPORT PropagatorCompositeJob : public PropagatorJob
{
    Q_OBJECT
public:
    explicit PropagatorCompositeJob(LanternaPropagator *propagator);

    void appendJob(PropagatorJob *job);
    /// Its job is made by the propagator's createJob() when it is about to start.
    void appendItem(const SyncFileItemPtr &item);

    /// The first running job's mode other than Concurrent.
    ParallelismMode parallelism() const override;
    qint64 committedDiskSpace() const override;

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    bool scheduleSelfOrChild() override;
    void slotSubJobAbortFinished();
    /// Starts `next` (or a job below it), listening for its end when it had not started.
    bool possiblyRunNextJob(LNT::PropagatorJob *next);
    void slotSubJobFinished(SyncFileItem::Status status);
    /// Invoked queued by name once nothing is left, so that the composite ends
    /// after its parents' scheduling calls have returned.
    void finalize();

public:
    QList<PropagatorJob *> _pendingJobs;
    QList<SyncFileItemPtr> _pendingItems;
    QList<PropagatorJob *> _runningJobs;
    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
    qint64 _pendingAborts = 0;
};

} // namespace LNT
