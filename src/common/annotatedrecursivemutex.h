#pragma once

// A QRecursiveMutex whose locking a thread checker sees. Qt locks and
// unlocks it inside its own library, which a ThreadSanitizer build does not
// instrument: without these marks, every operation under the mutex on one
// thread reads as racing with those on another. Outside such a build it is a
// QRecursiveMutex and nothing more (same size, same calls).

#include <QRecursiveMutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace LNT {

class AnnotatedRecursiveMutex : public QRecursiveMutex
{
public:
    void lock()
    {
        QRecursiveMutex::lock();
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(this);
#endif
    }

    void unlock()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(this);
#endif
        QRecursiveMutex::unlock();
    }
};

} // namespace LNT
