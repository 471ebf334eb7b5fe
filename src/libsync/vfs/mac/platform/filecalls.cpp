/*
 * Puts an optional, process-wide hook in front of the system calls that change files. Each wrapper
 * asks fileCallFault for an errno: 0 lets the real call run, another value is stored in errno and
 * the wrapper returns -1. The atomic flag tells whether a hook is installed, while the mutex
 * guards the function object itself.
 */
#include "filecalls.h"

#include <QFile>
#include <QMutex>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NMB::Platform {

namespace {
    QMutex hookMutex;
    FileCallHook installedHook;
    // Read on every call: the common case, no hook, takes no lock.
    std::atomic<bool> hookInstalled { false };

    FileCallHook currentHook()
    {
        if (!hookInstalled.load(std::memory_order_acquire))
            return {};
        QMutexLocker locker(&hookMutex);
        // Returns a copy, so the hook runs without the mutex and may itself make wrapped calls or
        // replace the hook. A call already under way can still run the old hook after its removal.
        return installedHook;
    }

    /// Runs `call` unless the hook asks for a failure, which sets errno.
    template <typename Call>
    int unlessFaulted(int fault, Call call)
    {
        if (fault != 0) {
            errno = fault;
            return -1;
        }
        return call();
    }
}

void setFileCallHook(FileCallHook hook)
{
    QMutexLocker locker(&hookMutex);
    installedHook = std::move(hook);
    // Stored last and with release order, which pairs with the acquire load in currentHook.
    hookInstalled.store(bool(installedHook), std::memory_order_release);
}

int fileCallFault(FileCall call, const char *path)
{
    const FileCallHook hook = currentHook();
    return hook ? hook(call, QFile::decodeName(path)) : 0;
}

int fileCallFault(FileCall call, int fileDescriptor)
{
    const FileCallHook hook = currentHook();
    if (!hook)
        return 0;
    char path[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fileDescriptor);
    // readlink adds no terminating zero, so the length it returns bounds the path. If it fails, as
    // for a descriptor that is not open, the hook gets an empty path.
    const ssize_t length = ::readlink(link.constData(), path, sizeof path);
    return hook(call, length < 0 ? QString() : QFile::decodeName(QByteArray(path, int(length))));
}

int open(const char *path, int flags, mode_t mode)
{
    return unlessFaulted(fileCallFault(FileCall::Open, path), [&] { return ::open(path, flags, mode); });
}

int fsync(int fileDescriptor)
{
    return unlessFaulted(fileCallFault(FileCall::Sync, fileDescriptor), [&] { return ::fsync(fileDescriptor); });
}

int ftruncate(int fileDescriptor, off_t length)
{
    return unlessFaulted(
        fileCallFault(FileCall::Truncate, fileDescriptor), [&] { return ::ftruncate(fileDescriptor, length); });
}

int futimens(int fileDescriptor, const timespec times[2])
{
    return unlessFaulted(
        fileCallFault(FileCall::SetTimes, fileDescriptor), [&] { return ::futimens(fileDescriptor, times); });
}

int utimensat(const char *path, const timespec times[2])
{
    return unlessFaulted(
        fileCallFault(FileCall::SetTimes, path), [&] { return ::utimensat(AT_FDCWD, path, times, 0); });
}

int close(int fileDescriptor)
{
    // The descriptor is closed even when the close is reported as failed, as
    // the system does.
    const int fault = fileCallFault(FileCall::Close, fileDescriptor);
    // The fault is asked for before this line, because a closed descriptor no longer has a path to
    // look up.
    const int result = ::close(fileDescriptor);
    if (fault != 0) {
        errno = fault;
        return -1;
    }
    return result;
}

ssize_t write(int fileDescriptor, const void *data, size_t size)
{
    // Checked here and not through unlessFaulted, whose int result is narrower than the ssize_t
    // byte count.
    const int fault = fileCallFault(FileCall::Write, fileDescriptor);
    if (fault != 0) {
        errno = fault;
        return -1;
    }
    return ::write(fileDescriptor, data, size);
}

} // namespace NMB::Platform
