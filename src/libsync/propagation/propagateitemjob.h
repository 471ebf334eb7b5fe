#pragma once

// The base of every job that carries out one sync item.

#include "propagatorjob.h"

#include <QNetworkReply>

namespace LNT {

class AbstractNetworkJob;

/// Carries out one item. A subclass implements start(), which ends by calling
/// done() exactly once. While it has a server request in flight it is listed in
/// the propagator's `_activeJobList` (once per request); the destructor removes
/// whatever is left there. A subclass whose abort has to wait for a request
/// overrides abort() and answers a Deferred abort with abortFinished().
class NIMBRASYNC_EXPORT PropagateItemJob : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateItemJob(LanternaPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateItemJob() override;

    bool scheduleSelfOrChild() override;

    SyncFileItemPtr item() const { return _item; }

    /// The text shown for a server error: a file locked on the server gets an
    /// explanation, anything else stays as it is.
    static QString translateError(const QString &errorString);

public slots:
    virtual void start() = 0;
    /// Completes a job whose restore job has finished.
    void slotRestoreJobFinished(SyncFileItem::Status status);

protected:
    /// The item status for this job's failed request (see itemStatusForNetworkError());
    /// a file locked on the server also asks the propagator for a follow-up run.
    SyncFileItem::Status statusForNetworkError(QNetworkReply::NetworkError error, int httpStatus,
        const QByteArray &body = QByteArray());
    /// Ends the job: records the status and texts in the item, keeps the error
    /// blacklist, reports the item through the propagator's itemCompleted(),
    /// emits finished() and, after a FatalError, aborts the whole propagation.
    /// A second call ends the process.
    virtual void done(SyncFileItem::Status status, const QString &errorString = QString());
    /// Records the server's answer to `job` in the item: the HTTP status, the
    /// response date and the request id.
    void recordAnswer(const AbstractNetworkJob &job, int httpStatus);
    /// Records the answer of `job`'s finished reply, with the status the reply
    /// carries, and returns the reply's network error.
    QNetworkReply::NetworkError recordAnswer(const AbstractNetworkJob &job);

public:
    /// An operation that undoes this one's effect when it may not be carried
    /// out (owned; none by default).
    PropagateItemJob *_restoreJob = nullptr;
    SyncFileItemPtr _item;
};

} // namespace LNT
