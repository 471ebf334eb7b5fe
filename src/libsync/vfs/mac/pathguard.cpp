/*
 * Serialises work per path through one mutex-guarded set, so holders of different paths run side
 * by side.
 */
#include "pathguard.h"

namespace NMB {

PathGuard::Hold::Hold(PathGuard &guard, const QString &path)
    : _guard(guard)
    , _path(path)
{
    _guard.acquire(_path);
}

PathGuard::Hold::~Hold()
{
    _guard.release(_path);
}

void PathGuard::acquire(const QString &path)
{
    std::unique_lock<std::mutex> locker(_lock);
    _released.wait(locker, [&] { return !_held.contains(path); });
    _held.insert(path);
}

void PathGuard::release(const QString &path)
{
    {
        std::lock_guard<std::mutex> locker(_lock);
        _held.remove(path);
    }
    // Waking just one thread could pick a waiter for another path.
    _released.notify_all();
}

} // namespace NMB
