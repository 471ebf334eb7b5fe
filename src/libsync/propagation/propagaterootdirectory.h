#pragma once

// The root of the propagation tree.

#include "propagatedirectory.h"

namespace LNT {

/// The sync folder itself: runs everything the propagator filed under the
/// root, then, only when that ended without a hard error, the removals that
/// were deferred to the end of the run (so that moves out of a removed folder
/// happen before the removal). Always Sequential.
class NIMBRASYNC_EXPORT PropagateRootDirectory : public PropagateDirectory
{
    Q_OBJECT
public:
    explicit PropagateRootDirectory(LanternaPropagator *propagator);

    ParallelismMode parallelism() const override { return ParallelismMode::Sequential; }
    qint64 committedDiskSpace() const override;

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    bool scheduleSelfOrChild() override;
    void slotSubJobsFinished(SyncFileItem::Status status) override;
    void slotDirDeletionJobsFinished(SyncFileItem::Status status);

public:
    PropagatorCompositeJob _dirDeletionJobs;
};

} // namespace LNT
