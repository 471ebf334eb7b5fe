#include "dispatchqueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace NMB::Platform {

// Shared by the queue object and its thread, so that a queue destroyed from
// one of its own tasks leaves the thread valid state to finish with.
struct DispatchQueue::State
{
    using Clock = std::chrono::steady_clock;

    std::mutex mutex;
    std::condition_variable wake;
    // Ordered by due time; equal times keep their queuing order.
    std::multimap<Clock::time_point, Task> tasks;
    bool stopping = false;
    std::thread thread;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (tasks.empty()) {
                if (stopping)
                    return;
                wake.wait(lock);
                continue;
            }
            auto first = tasks.begin();
            if (!stopping && first->first > Clock::now()) {
                wake.wait_until(lock, first->first);
                continue;
            }
            Task task = std::move(first->second);
            tasks.erase(first);
            lock.unlock();
            task();
            task = nullptr; // captured objects die outside the lock
            lock.lock();
        }
    }
};

DispatchQueue::DispatchQueue()
    : _state(std::make_shared<State>())
{
    _state->thread = std::thread([state = _state] { state->run(); });
}

DispatchQueue::~DispatchQueue()
{
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->stopping = true;
    }
    _state->wake.notify_all();
    if (isCurrent())
        _state->thread.detach();
    else
        _state->thread.join();
}

void DispatchQueue::async(Task task)
{
    asyncAfter(std::chrono::milliseconds(0), std::move(task));
}

void DispatchQueue::asyncAfter(std::chrono::milliseconds delay, Task task)
{
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->tasks.emplace(State::Clock::now() + delay, std::move(task));
    }
    _state->wake.notify_all();
}

bool DispatchQueue::isCurrent() const
{
    return std::this_thread::get_id() == _state->thread.get_id();
}

} // namespace NMB::Platform
