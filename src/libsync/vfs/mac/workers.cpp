#include "workers.h"

#include "vfsmac.h"

namespace NMB {

void WorkerInfo::push(const QString &path)
{
    {
        QMutexLocker locker(&_lock);
        _pendingPaths.push_front(path);
    }
    _workAvailable.wakeOne();
}

bool WorkerInfo::pushOnce(const QString &path)
{
    {
        QMutexLocker locker(&_lock);
        if (_pathsQueuedOnce.contains(path))
            return false;
        _pathsQueuedOnce.insert(path);
        _pendingPaths.push_front(path);
    }
    _workAvailable.wakeOne();
    return true;
}

void WorkerInfo::requestStop()
{
    {
        QMutexLocker locker(&_lock);
        _stopRequested = true;
    }
    _workAvailable.wakeAll();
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
    queue._lock.lock();
    for (;;) {
        while (queue._pendingPaths.empty() && !queue._stopRequested) {
            qCDebug(lcVfsMac) << "Worker" << _kind << _index << "waiting";
            queue._workAvailable.wait(&queue._lock);
        }
        if (queue._stopRequested)
            break; // paths still queued stay unprocessed
        const QString path = queue._pendingPaths.back();
        queue._pendingPaths.pop_back();
        const bool emptied = queue._pendingPaths.empty();
        queue._lock.unlock();

        qCDebug(lcVfsMac) << "Worker" << _kind << _index << "working";
        if (_kind == WorkerInfo::Hydration)
            _owner->hydrate(path);
        else
            _owner->dehydrate(path, emptied); // only the last one refreshes its folder

        queue._lock.lock();
        queue._pathsQueuedOnce.remove(path);
    }
    queue._lock.unlock();
    qCDebug(lcVfsMac) << "Worker" << _kind << _index << "ended";
}

} // namespace NMB
