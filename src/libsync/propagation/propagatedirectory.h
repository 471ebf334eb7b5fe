#pragma once

// The job of one directory: its own operation first, then everything inside it.

#include "propagatorcompositejob.h"

#include <memory>

namespace LNT {

class PropagateItemJob;

/// Runs the directory's own operation (when its item has one) to completion,
/// then the jobs inside the directory. When they all succeeded it writes the
/// directory's journal record, so that a directory's etag is stored only once
/// its whole content is in step. A failed first job aborts the directory.
class NIMBRASYNC_EXPORT PropagateDirectory : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateDirectory(LanternaPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDirectory() override;

    ParallelismMode parallelism() const override;
    qint64 committedDiskSpace() const override;

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    bool scheduleSelfOrChild() override;
    virtual void slotSubJobsFinished(SyncFileItem::Status status);
    void slotFirstJobFinished(SyncFileItem::Status status);

private:
    /// The directory's item as its record is written.
    SyncFileItem recordedItem() const;

public:
    /// Whether the directory's record takes the etag the server listed for it.
    /// A job below it that runs after the main tree (a removal, a type change)
    /// may not have run when the directory is done: its record then keeps the
    /// etag it had, so that the next run lists it again.
    enum class RecordedEtag { ServerEtag, PreviousEtag };
    RecordedEtag _recordedEtag = RecordedEtag::ServerEtag;

    SyncFileItemPtr _item;
    /// The operation of the directory's own item; null when it needs none or has finished.
    std::unique_ptr<PropagateItemJob> _firstJob;
    PropagatorCompositeJob _subJobs;
};

} // namespace LNT
