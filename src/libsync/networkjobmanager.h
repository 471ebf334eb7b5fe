#pragma once

#include "nimbrasynclib.h"

#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QTimer>

namespace LNT {

class AbstractNetworkJob;

/// The per-account starter of request jobs. It starts at most the rate limit of
/// normal-priority requests per one-second window and queues the rest in arrival
/// order; high-priority jobs start at once and count towards the window.
/// A queued job that is deleted before its turn is skipped.
class NIMBRASYNC_EXPORT NetworkJobManager : public QObject
{
    Q_OBJECT
public:
    NetworkJobManager();

    /// Starts the job now or queues it. Delivers the events already pending first,
    /// so slots of other objects may run inside this call.
    void add(AbstractNetworkJob *job, bool highPriority);
    /// Takes effect at once for add() and from the next tick for the queue.
    void setRateLimit(int limit);
    int rateLimit() const { return _rateLimit; }

public slots:
    /// The one-second tick: opens a new window and starts queued jobs.
    void slotRequestTimerTimeout();

private:
    QQueue<QPointer<AbstractNetworkJob>> _queue;
    int _startedCount = 0;
    QTimer _timer;
    int _rateLimit = 100;
};

} // namespace LNT
