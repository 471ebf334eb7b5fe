#pragma once

// A serial queue with a thread of its own: tasks run one after the other, in
// the order they were queued (delayed ones when they fall due), never on the
// caller's thread. It stands in for the system's dispatch queues, on which
// the extension link's answers and callbacks arrive.

#include <chrono>
#include <functional>
#include <memory>

namespace NMB::Platform {

class DispatchQueue
{
public:
    using Task = std::function<void()>;

    DispatchQueue();
    /// Runs every task still queued, delayed ones at once, then ends the
    /// thread. Safe to call from a task of this queue.
    ~DispatchQueue();

    DispatchQueue(const DispatchQueue &) = delete;
    DispatchQueue &operator=(const DispatchQueue &) = delete;

    void async(Task task);
    void asyncAfter(std::chrono::milliseconds delay, Task task);

    /// Whether the calling code runs on this queue's thread.
    bool isCurrent() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

} // namespace NMB::Platform
