#pragma once

// The sync engine: drives discovery and propagation of one sync folder.

#include "nimbrasynclib.h"

#include <chrono>

namespace LNT {

/// Runs the sync of one folder. (For now only the settings the transfers read.)
class NIMBRASYNC_EXPORT SyncEngine
{
public:
    /// Files modified more recently than this are not uploaded in a run: they may
    /// still be being written. 2000 ms unless changed; the command-line program sets 0.
    static std::chrono::milliseconds minimumFileAgeForUpload;
};

} // namespace LNT
