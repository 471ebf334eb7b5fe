#include "locallistingset.h"

#include "discoverysinglelocaldirectoryjob.h"
#include "threadhandoff.h"

#include <QThreadPool>

namespace LNT {

void LocalListingSet::start(DiscoverySingleLocalDirectoryJob *job)
{
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        if (_ended) {
            delete job;
            return;
        }
        _waitingToRun.insert(job);
        ++_unreturned;
    }
    job->_listings = shared_from_this();
    startOnGlobalThreadPool(job);
}

void LocalListingSet::endAll()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _ended = true;
    // A listing still in the pool's queue is only a pointer there: a listing
    // whose run has begun left `_waitingToRun` first, under this lock, so
    // every pointer tried here is alive.
    for (const DiscoverySingleLocalDirectoryJob *job : std::exchange(_waitingToRun, {})) {
        auto *waiting = const_cast<DiscoverySingleLocalDirectoryJob *>(job);
        if (QThreadPool::globalInstance()->tryTake(waiting)) {
            delete waiting;
            --_unreturned;
        }
    }
    _allReturned.wait(lock, [this] { return _unreturned == 0; });
}

bool LocalListingSet::isIdle()
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return _unreturned == 0;
}

bool LocalListingSet::runBegins(const DiscoverySingleLocalDirectoryJob *job)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _waitingToRun.erase(job);
    return !_ended;
}

void LocalListingSet::runEnds()
{
    const std::lock_guard<std::mutex> lock(_mutex);
    --_unreturned;
    _allReturned.notify_all();
}

} // namespace LNT
