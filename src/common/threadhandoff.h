#pragma once

// Hand-offs between threads that go through Qt, made visible to a thread
// checker. Qt's thread pool and its event queues lock inside Qt, which a
// ThreadSanitizer build does not instrument: the checker sees neither that a
// runnable's run() follows its start, nor that the receiver of a queued signal
// runs after the emission. Outside such a build everything here is nothing.

#include <QObject>
#include <QThreadPool>

#include <memory>
#include <type_traits>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

#include <mutex>
#endif

namespace LNT {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadCheckerBuild = true;
#else
inline constexpr bool threadCheckerBuild = false;
#endif

/// On the handing thread: what it has done so far is handed over with `key`
/// (say, a runnable just before it is started on the pool). Both sides must
/// give the same address: a runnable that is also a QObject, as its own class
/// on both sides, never once as a QRunnable *.
inline void markHandoffRelease([[maybe_unused]] const void *key)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void *>(key));
#endif
}

/// On the taking thread: it goes on from what was handed over with `key`
/// (say, at the start of the runnable's run()).
inline void markHandoffAcquire([[maybe_unused]] const void *key)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void *>(key));
#endif
}

/// Starts `work` on Qt's global thread pool, handing it what this thread has
/// done so far: its run() begins with markHandoffAcquire(this).
template <typename Work>
void startOnGlobalThreadPool(Work *work)
{
    markHandoffRelease(work);
    QThreadPool::globalInstance()->start(work);
}

/// The arguments of a queued signal. Qt copies them on the emitting thread,
/// inside the emission and so after any mark the emitter could set, then posts
/// them; a mark cannot cover them. In a checker build this is a mutex that the
/// emitting thread holds across the emission and that the receiver passes
/// through before it touches the arguments (or drops them): the receiver runs
/// only once the event is posted, so the mutex adds no order but that of the
/// emission itself, which the checker now sees. Recursive, so that an emission
/// received on its own thread goes through. Outside such a build it holds
/// nothing.
class QueuedSignalHandoff
{
public:
    void emissionBegins()
    {
#if defined(__SANITIZE_THREAD__)
        _mutex.lock();
#endif
    }
    void emissionEnds()
    {
#if defined(__SANITIZE_THREAD__)
        _mutex.unlock();
#endif
    }
    /// On the receiving thread, before the arguments are read.
    void received()
    {
#if defined(__SANITIZE_THREAD__)
        const std::lock_guard<std::recursive_mutex> lock(_mutex);
#endif
    }

private:
#if defined(__SANITIZE_THREAD__)
    std::recursive_mutex _mutex;
#endif
};

/// Connects `signal` of `sender`, emitted on another thread, to `receive` on
/// the thread of `context` (queued there), through `handoff`: in a thread
/// checker build two direct connections around the queued one hold the
/// hand-off across the emission (a signal's connections are called in the
/// order they were made), and `receive` runs once it has been passed. One
/// hand-off may serve several signals of the same sender.
template <typename Sender, typename... Arguments, typename Receive>
void connectThroughHandoff(Sender *sender, void (Sender::*signal)(Arguments...), const QObject *context,
    const std::shared_ptr<QueuedSignalHandoff> &handoff, Receive receive)
{
    if constexpr (threadCheckerBuild)
        QObject::connect(sender, signal, sender, [handoff] { handoff->emissionBegins(); }, Qt::DirectConnection);
    QObject::connect(sender, signal, context, [handoff, receive](const std::decay_t<Arguments> &...arguments) {
        handoff->received();
        receive(arguments...);
    });
    if constexpr (threadCheckerBuild)
        QObject::connect(sender, signal, sender, [handoff] { handoff->emissionEnds(); }, Qt::DirectConnection);
}

} // namespace LNT
