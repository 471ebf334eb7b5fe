#pragma once

// Stands in front of the C library's open() and open64() for every caller in the
// process that includes it, the sync library and Qt's file opening included: a
// fault or a kill lands where it happens in the field. A test decides what
// happens by setting the two decisions below; while they are unset, every open
// goes through untouched.
//
// Defines the two C functions: include it in exactly one source of a test program.

#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace LNT::Test::OpenInterposer {

/// Asked before a file is opened: true makes the open fail, with the errno the
/// decision has set, before the file system is touched.
using FailBeforeOpening = bool (*)(const char *path, int flags);
/// Told after a file has been opened (the descriptor is valid): it may, say,
/// kill the process the moment the file exists on disk.
using AfterOpening = void (*)(const char *path, int flags);

inline std::atomic<FailBeforeOpening> failBeforeOpening { nullptr };
inline std::atomic<AfterOpening> afterOpening { nullptr };

using Open = int (*)(const char *, int, ...);

inline int openThrough(Open systemOpen, const char *path, int flags, va_list arguments)
{
    // The mode is passed only where the open may create the file.
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(arguments, int)) : 0;
    if (const FailBeforeOpening fails = failBeforeOpening.load(); fails && fails(path, flags))
        return -1;
    const int result = systemOpen(path, flags, mode);
    if (const AfterOpening opened = afterOpening.load(); opened && result >= 0)
        opened(path, flags);
    return result;
}

} // namespace LNT::Test::OpenInterposer

extern "C" int open(const char *path, int flags, ...)
{
    using namespace LNT::Test::OpenInterposer;
    static const auto systemOpen = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
    va_list arguments;
    va_start(arguments, flags);
    const int result = openThrough(systemOpen, path, flags, arguments);
    va_end(arguments);
    return result;
}

extern "C" int open64(const char *path, int flags, ...)
{
    using namespace LNT::Test::OpenInterposer;
    static const auto systemOpen = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open64"));
    va_list arguments;
    va_start(arguments, flags);
    const int result = openThrough(systemOpen, path, flags, arguments);
    va_end(arguments);
    return result;
}
