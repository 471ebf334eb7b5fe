#pragma once

// The base of every job that carries out one sync item.

#include "cancelflag.h"
#include "propagatorjob.h"
#include "threadhandoff.h"

#include <QNetworkReply>

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace LNT {

class AbstractNetworkJob;

/// Carries out one item. A subclass implements start(), which ends by calling
/// done() exactly once. It sends its server requests through startRequest(),
/// which lists the job among the propagator's active jobs while a request is in
/// flight (once per request) and ends the item when a request goes away without
/// an answer; the destructor removes whatever is left in that list. Work that
/// reads or writes whole files runs on the thread pool through
/// startBackgroundWork(), which counts the same way. A subclass whose abort has to
/// wait for a request or for background work overrides abort() and answers a
/// Deferred abort with abortFinished().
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

    /// One entry in the propagator's active job list, shared by the requests
    /// that hold it; it goes when the last of them has ended.
    class ActiveEntry;
    using SharedActiveEntry = std::shared_ptr<ActiveEntry>;
    /// An entry for requests that run side by side as one step of the item
    /// (deleting several pieces at once): together they count once.
    static SharedActiveEntry newSharedActiveEntry();

    /// Starts `request` for this item (the caller has built and configured it,
    /// usually as a child of this job). Until the request ends the item counts
    /// among the propagator's active jobs: once per request, or once for all
    /// the requests started with the same `entry`. When the request emits
    /// `finalSignal`, the item leaves the list and then `handler` runs (a slot
    /// of the subclass or a functor, given as many of the signal's arguments as
    /// it takes). A request destroyed before its final signal takes the item out
    /// of the list as well, asks for a follow-up run and ends the item, unless it
    /// has ended already, with SoftError: nothing waits for an answer that cannot
    /// come. Returns the request.
    template <typename Request, typename Signal, typename Handler>
    Request *startRequest(Request *request, Signal finalSignal, Handler handler, SharedActiveEntry entry = {})
    {
        const std::shared_ptr<RequestWatch> watch = watchRequest(request, std::move(entry));
        connectEnding(request, finalSignal, std::move(handler), watch);
        request->start();
        return request;
    }
    /// The same for a request that ends with one of two signals (a result or an error).
    template <typename Request, typename Signal, typename Handler, typename OtherSignal, typename OtherHandler>
    Request *startRequest(Request *request, Signal finalSignal, Handler handler, OtherSignal otherFinalSignal, OtherHandler otherHandler)
    {
        const std::shared_ptr<RequestWatch> watch = watchRequest(request, {});
        connectEnding(request, finalSignal, std::move(handler), watch);
        connectEnding(request, otherFinalSignal, std::move(otherHandler), watch);
        request->start();
        return request;
    }

    /// Starts `work` for this item on the global thread pool. The work is a
    /// QRunnable QObject that deletes itself, offers cancelFlag(), and whose run()
    /// emits exactly one of `finishedSignal` and `failedSignal` (each arrives here
    /// queued). Until it has emitted, the item counts among the propagator's active
    /// jobs. Its end reaches `handler` or `failedHandler` (slots of the subclass
    /// taking the signal's arguments), unless the work was cancelled or the item
    /// has finished: then what the work hands over is dropped, and the handles it
    /// comes in (the delta state, a generated file) delete it. The work is
    /// cancelled by stopBackgroundWork() and when the item is deleted. Returns the
    /// work, which must not be used once it may have run.
    template <typename Work, typename... Arguments, typename... FailureArguments, typename Object,
        typename... HandlerArguments, typename... FailedHandlerArguments>
    Work *startBackgroundWork(Work *work, void (Work::*finishedSignal)(Arguments...),
        void (Object::*handler)(HandlerArguments...), void (Work::*failedSignal)(FailureArguments...),
        void (Object::*failedHandler)(FailedHandlerArguments...))
    {
        static_assert(std::is_base_of_v<PropagateItemJob, Object>);
        const std::shared_ptr<BackgroundWatch> watch = watchBackgroundWork(work->cancelFlag());
        connectBackgroundEnd(work, finishedSignal, handler, watch);
        connectBackgroundEnd(work, failedSignal, failedHandler, watch);
        startOnGlobalThreadPool(work);
        return work;
    }
    /// True while background work of this item has not reported its end.
    bool hasRunningBackgroundWork() const;
    /// Cancels the item's background work; `whenStopped` runs once every piece
    /// has reported its end, at once when none runs. Nothing of the cancelled work
    /// reaches its handlers.
    void stopBackgroundWork(std::function<void()> whenStopped);

private:
    /// One piece of background work, shared by the connections to its end.
    struct BackgroundWatch
    {
        CancelFlag cancel;
        bool hasEnded = false;
        /// Crossed by the end the work emits, on its way to this job.
        QueuedSignalHandoff endHandoff;
    };
    std::shared_ptr<BackgroundWatch> watchBackgroundWork(const CancelFlag &cancel);
    /// The work has emitted its end; true when that end goes to its handler.
    bool backgroundWorkEnded(BackgroundWatch &watch);

    /// Connects `endSignal` of `work` to `handler`, queued to this job. The
    /// arguments are taken by reference: they are read only once the end has
    /// crossed the watch's hand-off. In a thread checker build, two direct
    /// connections around the queued one hold the hand-off across the emission
    /// (a signal's connections are called in the order they were made).
    template <typename Object, typename Work, typename... Arguments, typename... HandlerArguments>
    void connectBackgroundEnd(Work *work, void (Work::*endSignal)(Arguments...),
        void (Object::*handler)(HandlerArguments...), const std::shared_ptr<BackgroundWatch> &watch)
    {
        if constexpr (threadCheckerBuild)
            connect(work, endSignal, work, [watch] { watch->endHandoff.emissionBegins(); }, Qt::DirectConnection);
        connect(work, endSignal, this, [this, watch, handler](const std::decay_t<Arguments> &...arguments) {
            watch->endHandoff.received();
            if (backgroundWorkEnded(*watch))
                (static_cast<Object *>(this)->*handler)(arguments...);
        });
        if constexpr (threadCheckerBuild)
            connect(work, endSignal, work, [watch] { watch->endHandoff.emissionEnds(); }, Qt::DirectConnection);
    }

    std::vector<std::shared_ptr<BackgroundWatch>> _backgroundWork;
    std::vector<std::function<void()>> _whenBackgroundWorkStopped;

    struct RequestWatch;
    /// Lists the item as active for `request` and ends the item should the
    /// request be destroyed before it has ended.
    std::shared_ptr<RequestWatch> watchRequest(QObject *request, SharedActiveEntry entry);
    /// The request has ended (or is gone): its share of the active entry goes.
    void requestEnded(RequestWatch &watch);
    /// Ends the item after one of its requests went away without an answer.
    void endAfterLostRequest();

    template <typename Request, typename Signal, typename Handler>
    void connectEnding(Request *request, Signal signal, Handler handler, const std::shared_ptr<RequestWatch> &watch)
    {
        // Connected first, so that the entry is gone before the handler runs.
        connect(request, signal, this, [this, watch] { requestEnded(*watch); });
        if constexpr (std::is_member_function_pointer_v<Handler>)
            connect(request, signal, static_cast<typename QtPrivate::FunctionPointer<Handler>::Object *>(this), handler);
        else
            connect(request, signal, this, std::move(handler));
    }

public:
    /// An operation that undoes this one's effect when it may not be carried
    /// out (owned; none by default).
    PropagateItemJob *_restoreJob = nullptr;
    SyncFileItemPtr _item;
};

} // namespace LNT
