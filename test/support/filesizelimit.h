#pragma once

// Lowers the largest file this process may write (as a disk full for a moment
// would stop it) while it lives; writes or truncations past it fail with
// "File too large" (EFBIG) instead of ending the process. Or, for a process
// that is to die at its first write past the limit, as by `kill -9` at that
// very moment: the call starts, nothing is written, and the process is gone
// before its next instruction.

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

class FileSizeLimit
{
public:
    enum class AtTheLimit {
        Fail, ///< the write fails with EFBIG
        KillProcess, ///< the process dies by SIGKILL
    };

    explicit FileSizeLimit(rlim_t bytes, AtTheLimit atTheLimit = AtTheLimit::Fail)
    {
        std::signal(SIGXFSZ, atTheLimit == AtTheLimit::Fail ? SIG_IGN : &killOnTheSpot);
        getrlimit(RLIMIT_FSIZE, &_previous);
        rlimit lowered = _previous;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &_previous); }

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    // The signal comes from within the write call and is handled before it
    // returns.
    static void killOnTheSpot(int) { ::kill(::getpid(), SIGKILL); }

    rlimit _previous;
};
