#pragma once

// Deletes an item on the server.

#include "httperror.h"
#include "propagateitemjob.h"
#include "result.h"

#include <QPointer>

namespace LNT {

class DeleteJob;
class RequestEtagJob;

/// Deletes the item on the server and then its journal records. The deletion
/// only happens when the server still has what discovery saw: a file is
/// deleted with its etag as precondition, a folder only after its current etag
/// (which changes with anything below it) was read and found unchanged. A
/// changed item is left alone and ends in SoftError; the next run, which it
/// asks for, brings the server's change down.
class NIMBRASYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    /// A folder may hold a lot, which the server removes before it answers.
    bool isQuickJob() const override { return !_item->isDirectory(); }

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    void start() override;
    void slotDeleteJobFinished();

private:
    /// Reads the folder's current etag; the deletion follows only when it is unchanged.
    void checkFolderEtag();
    void slotFolderEtagReceived(const Result<QString, HttpError> &etag);
    void sendDelete();

    QPointer<RequestEtagJob> _etagJob;
    QPointer<DeleteJob> _job;
};

} // namespace LNT
