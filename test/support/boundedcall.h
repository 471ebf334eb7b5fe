#pragma once

// Runs a call that may block (a wait on another party, a worker, the system)
// with a bound, so that a broken build fails the test in seconds instead of
// hanging it until CTest gives up.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

/// Runs `call` on a thread of its own and waits at most `timeout` for its
/// result; none when it has not returned by then. The thread is then left to
/// finish alone: whatever `call` uses must be owned by it (captured by value
/// or through shared pointers), never borrowed from the caller's stack.
template <typename Call>
auto callWithin(std::chrono::milliseconds timeout, Call call) -> std::optional<decltype(call())>
{
    using Result = decltype(call());
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable returned;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, call = std::move(call)]() mutable {
        Result result = call();
        // What the call holds goes before the caller hears of the result.
        { [[maybe_unused]] const Call done = std::move(call); }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(result);
        shared->returned.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->returned.wait_for(lock, timeout, [&] { return shared->result.has_value(); });
    return shared->result;
}
