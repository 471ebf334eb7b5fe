/*
 * Takes one sync item from its start to its reported result and keeps the propagator's list of
 * active jobs in step with the work in flight. scheduleSelfOrChild() invokes the subclass's
 * start(); requests and pool work are tracked by small watch objects shared with their signal
 * connections; done() turns the outcome into the item's final status, updates the blacklist and
 * tells the propagator and the listeners. _state ties these together: ends that arrive late check
 * it before they touch a finished item.
 */
#include "propagateitemjob.h"

#include "abstractnetworkjob.h"
#include "asserts.h"
#include "errorblacklist.h"
#include "lanternapropagator.h"
#include "networkerrorstatus.h"
#include "syncjournaldb.h"
#include "tidel.h"

#include <QTimer>

#include <algorithm>

namespace LNT {

PropagateItemJob::PropagateItemJob(LanternaPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
{
}

PropagateItemJob::~PropagateItemJob()
{
    // Work on the pool outlives the item: it stops at its next piece, and what it
    // would have handed over goes with its handles.
    for (const auto &watch : _backgroundWork) {
        watch->cancel.raise();
        // An end posted but not received is destroyed with this job; the
        // hand-off shows a thread checker that its emission is over.
        watch->endHandoff.received();
    }
    // A job deleted while its request is in flight must not keep counting
    // against the scheduler's limits.
    if (auto *owner = propagator())
        owner->forgetActiveJob(this);
    _item.reset();
    delete _restoreJob;
}

bool PropagateItemJob::scheduleSelfOrChild()
{
    if (_state != RunState::NotStarted)
        return false;
    qCInfo(lcPropagator) << "Starting" << tidel_instruction_str(tidel_instructions_e(_item->_instruction))
                         << "propagation of" << _item->destination() << "by" << this;
    // Set before start() is invoked: on the job's own thread the call is direct, so start() may
    // already reach done(), and a later assignment would overwrite Finished.
    _state = RunState::Running;
    QMetaObject::invokeMethod(this, "start");
    return true;
}

QString PropagateItemJob::translateError(const QString &errorString)
{
    if (errorString.contains(QLatin1String("Sabre\\DAV\\Exception\\Locked"), Qt::CaseSensitive))
        return tr("Synchronization cannot be done because the file is opened at the same time locally and on Nimbra webapp.");
    return errorString;
}

void PropagateItemJob::done(SyncFileItem::Status statusArgument, const QString &errorString)
{
    ENFORCE(_state != RunState::Finished);
    // Set before anything is reported, so that a lost request or a background end arriving
    // meanwhile finds the item finished and is dropped.
    _state = RunState::Finished;
    SyncFileItem &item = *_item;
    item._status = statusArgument;

    const QString message = translateError(errorString);
    // A restoration keeps the text that led to it: "X" with a failure message "Y" becomes "X;
    // Restoration Failed: Y". For other items the first text wins, and the message is used only
    // when there is none yet.
    if (item._isRestoration) {
        if (item._status == SyncFileItem::Success || item._status == SyncFileItem::Conflict)
            item._status = SyncFileItem::Restoration;
        else
            item._errorString += tr("; Restoration Failed: %1").arg(message);
    } else if (item._errorString.isEmpty()) {
        item._errorString = message;
    }

    LanternaPropagator *owner = propagator();
    // Has to come before the switch, so that blacklistUpdate() gets the softened status. A
    // DetailError is left as it is.
    if (owner->isAbortRequested()
        && (item._status == SyncFileItem::NormalError || item._status == SyncFileItem::FatalError)) {
        // Interrupted by the abort: no ignore duration, the next run tries again.
        item._status = SyncFileItem::SoftError;
    }

    switch (item._status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
        blacklistUpdate(owner->journal(), item);
        break;
    case SyncFileItem::Success:
    case SyncFileItem::Restoration:
        if (item._hasBlacklistEntry) {
            owner->journal()->wipeErrorBlacklistEntry(item._file);
            // An item with two different paths has the entries of both wiped.
            if (item._originalFile != item._file)
                owner->journal()->wipeErrorBlacklistEntry(item._originalFile);
        }
        break;
    default:
        break;
    }

    // Taken after the adjustments above: a restoration that passed Success emits Restoration here,
    // and an error during an abort emits SoftError.
    const SyncFileItem::Status status = item._status;
    if (status == SyncFileItem::FatalError || status == SyncFileItem::NormalError || status == SyncFileItem::SoftError
        || !item._errorString.isEmpty()) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << item.destination() << "by" << this
                                << "with status" << status << "and error:" << item._errorString;
    } else {
        qCInfo(lcPropagator) << "Completed propagation of" << item.destination() << "by" << this << "with status"
                             << status;
    }

    // Keep the item alive and the propagator reachable: receivers may delete this job.
    const SyncFileItemPtr keptItem = _item;
    owner->reportItemCompleted(keptItem);
    emit finished(status);
    // The abort comes last, once this item's own result is out. Only locals are used from here on,
    // as the job may be gone.
    if (status == SyncFileItem::FatalError)
        owner->requestAbort();
}

// Both 412 and 423 give SoftError, but only 423 sets the flag and so leads to a follow-up run.
SyncFileItem::Status PropagateItemJob::statusForNetworkError(QNetworkReply::NetworkError error, int httpStatus, const QByteArray &body)
{
    bool followUpNeeded = false;
    const SyncFileItem::Status status = itemStatusForNetworkError(error, httpStatus, &followUpNeeded, body);
    if (followUpNeeded)
        propagator()->requestFollowUp();
    return status;
}

void PropagateItemJob::slotRestoreJobFinished(SyncFileItem::Status status)
{
    QString message;
    if (_restoreJob) {
        // The flag is read before it is set below; the other way round, the text would be taken
        // from every restore item.
        if (_restoreJob->_item->_isRestoration)
            message = _restoreJob->_item->_errorString;
        _restoreJob->_item->_isRestoration = true;
        _restoreJob->_item->_errorString.clear();
    }

    // Even a successful restore ends in SoftError, not Success: the effect of this job's own
    // operation has been undone.
    if (status == SyncFileItem::Success || status == SyncFileItem::Conflict || status == SyncFileItem::Restoration)
        done(SyncFileItem::SoftError, message);
    else
        done(status, tr("A file or folder was removed from a read only share, but restoring failed: %1").arg(message));
}

QNetworkReply::NetworkError PropagateItemJob::recordAnswer(const AbstractNetworkJob &job)
{
    const QNetworkReply *reply = job.reply();
    // Without an HTTP answer, as after a refused connection, the attribute is missing and toInt()
    // records 0.
    recordAnswer(job, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    return reply->error();
}

void PropagateItemJob::recordAnswer(const AbstractNetworkJob &job, int httpStatus)
{
    _item->_httpErrorCode = qint16(httpStatus);
    _item->_responseTimestamp = job.responseTimestamp();
    _item->_requestId = job.requestId();
}

class PropagateItemJob::ActiveEntry
{
public:
    /// Requests holding the entry; it is listed while this is above 0.
    int runningRequests = 0;
};

// Shared by the connections to a request's final signals and to its destruction; whichever comes
// first sets hasEnded, and the others then change nothing.
struct PropagateItemJob::RequestWatch
{
    SharedActiveEntry entry;
    bool hasEnded = false;
};

PropagateItemJob::SharedActiveEntry PropagateItemJob::newSharedActiveEntry()
{
    return std::make_shared<ActiveEntry>();
}

std::shared_ptr<PropagateItemJob::RequestWatch> PropagateItemJob::watchRequest(QObject *request, SharedActiveEntry entry)
{
    auto watch = std::make_shared<RequestWatch>();
    watch->entry = entry ? std::move(entry) : newSharedActiveEntry();
    // Only the step from 0 to 1 lists the job. Three requests on one shared entry raise the count
    // to 3 but register once; without a shared entry each request has its own count and registers
    // by itself.
    if (watch->entry->runningRequests++ == 0)
        propagator()->registerActiveJob(this);
    // A request is deleted after its final signal; one deleted before it (its
    // owner gone, a reply torn down) would leave the item waiting for ever.
    connect(request, &QObject::destroyed, this, [this, watch] {
        // The usual case: the final signal came first and has already released the entry.
        if (watch->hasEnded)
            return;
        // The entry is released at once, while ending the item waits for the event loop.
        requestEnded(*watch);
        qCWarning(lcPropagator) << "A request of" << _item->destination() << "went away without an answer";
        // Not from inside the request's destructor: whoever learns of the item's
        // end may delete what owns the request.
        QTimer::singleShot(0, this, &PropagateItemJob::endAfterLostRequest);
    });
    return watch;
}

void PropagateItemJob::requestEnded(RequestWatch &watch)
{
    if (watch.hasEnded)
        return;
    watch.hasEnded = true;
    // Counterpart of watchRequest(): with three requests on one entry, the first two ends leave 2
    // and 1, and the third reaches 0 and unregisters the job.
    if (--watch.entry->runningRequests == 0)
        propagator()->unregisterActiveJob(this);
}

std::shared_ptr<PropagateItemJob::BackgroundWatch> PropagateItemJob::watchBackgroundWork(const CancelFlag &cancel)
{
    auto watch = std::make_shared<BackgroundWatch>();
    watch->cancel = cancel;
    _backgroundWork.push_back(watch);
    // Reading or writing a whole file counts like a request.
    propagator()->registerActiveJob(this);
    return watch;
}

// Takes the piece off the active list and the item's own list, and decides whether its result is
// still wanted. A second end of the same piece returns false and unregisters nothing.
bool PropagateItemJob::backgroundWorkEnded(BackgroundWatch &watch)
{
    if (watch.hasEnded)
        return false;
    watch.hasEnded = true;
    propagator()->unregisterActiveJob(this);
    // The caller still holds a shared pointer to the watch, so the reference stays valid after its
    // entry is erased.
    _backgroundWork.erase(std::remove_if(_backgroundWork.begin(), _backgroundWork.end(),
                              [&watch](const std::shared_ptr<BackgroundWatch> &other) { return other.get() == &watch; }),
        _backgroundWork.end());
    // Decided before the waiting callbacks run, since they may end the item.
    const bool deliver = !watch.cancel.isRaised() && _state != RunState::Finished;
    if (_backgroundWork.empty() && !_whenBackgroundWorkStopped.empty()) {
        // Moved out first, so that each callback runs once and the loop does not walk a list that
        // a callback could change.
        const auto waiting = std::exchange(_whenBackgroundWorkStopped, {});
        for (const auto &whenStopped : waiting)
            whenStopped();
    }
    return deliver;
}

// Cancelled work still counts until its end has arrived.
bool PropagateItemJob::hasRunningBackgroundWork() const
{
    return !_backgroundWork.empty();
}

void PropagateItemJob::stopBackgroundWork(std::function<void()> whenStopped)
{
    // Raising the flag only asks the work to stop; the entries stay until backgroundWorkEnded()
    // removes them. With two pieces running, the callback waits for the second end.
    for (const auto &watch : _backgroundWork)
        watch->cancel.raise();
    if (_backgroundWork.empty()) {
        // Runs inside this call, so the caller must be ready for it before stopBackgroundWork()
        // returns.
        whenStopped();
        return;
    }
    _whenBackgroundWorkStopped.push_back(std::move(whenStopped));
}

void PropagateItemJob::endAfterLostRequest()
{
    // Another answer may have ended the item between the request's loss and this deferred call,
    // and a second done() would end the process.
    if (_state == RunState::Finished)
        return;
    // Asked for before done(), whose receivers may delete this job.
    propagator()->requestFollowUp();
    done(SyncFileItem::SoftError, tr("The request to the server ended without an answer."));
}

} // namespace LNT
