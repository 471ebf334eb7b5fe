#pragma once

// The work queues of the macOS plug-in and the workers that drain them. Each
// kind of work (hydration, dehydration) has one queue shared by its threads:
// paths go in at the front and come out at the back, so they are taken in
// the order queued. A worker blocks on its queue without time-outs and ends
// at its next look at the queue once stopping was requested, never in the
// middle of a path.

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>

class QThread;

namespace NMB {

class VfsMac;

struct WorkerInfo
{
    enum Kind { Hydration = 0, Dehydration = 1 };

    // The standard library's, which thread checkers see through.
    std::mutex _lock; // guards the three fields below
    std::deque<QString> _pendingPaths;
    QSet<QString> _pathsQueuedOnce; // queued with pushOnce, until their work has ended
    bool _stopRequested = false;
    std::condition_variable _workAvailable; // once per queued path; all at shutdown
    QList<QThread *> _threads; // not owned: each thread deletes itself when finished

    /// Puts the path at the front and wakes one worker.
    void push(const QString &path);
    /// The same, unless the path was queued with this call and its work has
    /// not ended yet; false then.
    bool pushOnce(const QString &path);
    /// Sets the stop flag and wakes every worker.
    void requestStop();
};

class Worker : public QObject
{
    Q_OBJECT

public:
    Worker(VfsMac *owner, int kind, int index);

    /// The worker loop; runs on the worker's thread when it starts.
    void start();

private:
    VfsMac *_owner;
    int _kind;
    int _index;
};

} // namespace NMB
