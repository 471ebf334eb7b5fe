#include "networkjobmanager.h"

#include "abstractnetworkjob.h"

#include <QEventLoop>
#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcNetworkJobManager, "sync.networkjobmanager", QtInfoMsg)

NetworkJobManager::NetworkJobManager()
{
    connect(&_timer, &QTimer::timeout, this, &NetworkJobManager::slotRequestTimerTimeout);
    _timer.start(1000);
}

void NetworkJobManager::add(AbstractNetworkJob *job, bool highPriority)
{
    QPointer<AbstractNetworkJob> guard(job);
    {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // The pending events may have deleted the job (its owner aborted it).
    if (!guard)
        return;
    // Jobs deleted while they waited hold no place: a job that arrives while
    // only such remain is not held back behind them.
    _queue.removeIf([](const QPointer<AbstractNetworkJob> &waiting) { return waiting.isNull(); });
    if (highPriority || (_queue.isEmpty() && _startedCount < _rateLimit)) {
        job->startRequest();
        ++_startedCount;
        return;
    }
    qCInfo(lcNetworkJobManager).nospace() << "Too many requests. Queing request: " << job->jobId();
    job->_isWaitingInQueue = true;
    _queue.enqueue(guard);
}

void NetworkJobManager::setRateLimit(int limit)
{
    _rateLimit = limit;
}

void NetworkJobManager::slotRequestTimerTimeout()
{
    _startedCount = 0;
    while (_startedCount < _rateLimit && !_queue.isEmpty()) {
        const QPointer<AbstractNetworkJob> job = _queue.dequeue();
        // A job deleted while it waited is dropped without using up the window.
        if (!job)
            continue;
        qCInfo(lcNetworkJobManager).nospace() << "Dequeing request: " << job->jobId();
        job->_isWaitingInQueue = false;
        job->startRequest();
        ++_startedCount;
    }
}

} // namespace LNT
