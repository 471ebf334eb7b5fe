#pragma once

// The states a sync folder can be in. They sit below the sync result so that
// the theme, which maps each state to a text and an icon, need not know the
// result itself; `SyncResult` inherits them, so they read `SyncResult::Success`.

namespace LNT {

struct SyncResultStatus
{
    // The numbers are stable: callers and the theme rely on them.
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        SuccessWithIgnored = 6,
        Error = 7,
        SetupError = 8,
        SyncPaused = 9,
    };
};

} // namespace LNT
