#pragma once

#include "nimbrasynclib.h"

namespace LNT {

/**
 * The outcome of one sync run of a folder. For now only its state is here;
 * the theme maps the state to texts and icons.
 */
class NIMBRASYNC_EXPORT SyncResult
{
public:
    // The numbers are stable: callers and the theme rely on them.
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6, // success, some files were ignored
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
};

} // namespace LNT
