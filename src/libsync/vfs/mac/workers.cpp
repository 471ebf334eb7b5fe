#include "workers.h"

#include "vfsmac.h"

namespace NMB {

void WorkerInfo::push(const QString &path)
{
    {
        std::lock_guard<std::mutex> locker(_lock);
        _pendingPaths.push_front(path);
    }
    _workAvailable.notify_one();
}

bool WorkerInfo::pushOnce(const QString &path)
{
    {
        std::lock_guard<std::mutex> locker(_lock);
        if (_pathsQueuedOnce.contains(path))
            return false;
        _pathsQueuedOnce.insert(path);
        _pendingPaths.push_front(path);
    }
    _workAvailable.notify_one();
    return true;
}

void WorkerInfo::requestStop()
{
    {
        std::lock_guard<std::mutex> locker(_lock);
        _stopRequested = true;
    }
    _workAvailable.notify_all();
}

Worker::Worker(VfsMac *owner, int kind, int index)
    : _owner(owner)
    , _kind(kind)
    , _index(index)
{
}

void Worker::start()
{
    qCDebug(lcVfsMac) << "Worker" << _kind << _index << "started";
    WorkerInfo &queue = _owner->workQueue(_kind);
    std::unique_lock<std::mutex> lock(queue._lock);
    for (;;) {
        while (queue._pendingPaths.empty() && !queue._stopRequested) {
            qCDebug(lcVfsMac) << "Worker" << _kind << _index << "waiting";
            queue._workAvailable.wait(lock);
        }
        if (queue._stopRequested)
            break; // paths still queued stay unprocessed
        const QString path = queue._pendingPaths.back();
        queue._pendingPaths.pop_back();
        const bool emptied = queue._pendingPaths.empty();
        lock.unlock();

        qCDebug(lcVfsMac) << "Worker" << _kind << _index << "working";
        if (_kind == WorkerInfo::Hydration)
            _owner->hydrate(path);
        else
            _owner->dehydrate(path, emptied); // only the last one refreshes its folder

        lock.lock();
        queue._pathsQueuedOnce.remove(path);
    }
    qCDebug(lcVfsMac) << "Worker" << _kind << _index << "ended";
    // The last step on the queue: stopping the workers takes the lock after
    // this (see VfsMac), which orders everything a worker did before it.
    lock.unlock();
}

} // namespace NMB
