#pragma once

// The calls that change a placeholder file's content and attributes, as the
// platform offers them: the system's results, with errno set on failure,
// symbolic links followed.
//
// A hook can stand between each of them and the system, to make one fail or
// to act at that very moment, as a full disk, another program or a crash
// would. It exists for tests; without one, every call goes straight through.

#include <QString>

#include <ctime>
#include <functional>
#include <sys/types.h>

namespace NMB::Platform {

enum class FileCall {
    Open, ///< `open`
    SetAttribute, ///< `setxattr`, `fsetxattr`, `fremovexattr`
    Sync, ///< `fsync`
    Truncate, ///< `ftruncate`
    SetTimes, ///< `futimens`, `utimensat`
    Close, ///< `close`
    Write, ///< `write`
};

/// Runs before a call with the path of its file (for a descriptor, the path
/// the system names for it). A result other than 0 fails the call with that
/// errno, without making it.
using FileCallHook = std::function<int(FileCall call, const QString &path)>;

/// Installs the hook for every thread; an empty one removes it.
void setFileCallHook(FileCallHook hook);

/// Runs the hook, if any, for a call on the path; the errno it asks for, else 0.
int fileCallFault(FileCall call, const char *path);
/// The same for a call on a descriptor.
int fileCallFault(FileCall call, int fileDescriptor);

int open(const char *path, int flags, mode_t mode = 0);
int fsync(int fileDescriptor);
int ftruncate(int fileDescriptor, off_t length);
int futimens(int fileDescriptor, const timespec times[2]);
int utimensat(const char *path, const timespec times[2]);
int close(int fileDescriptor);
ssize_t write(int fileDescriptor, const void *data, size_t size);

} // namespace NMB::Platform
