#pragma once

// The logging categories of delta synchronisation. Information and more severe
// messages are on by default, debug messages only when the logging rules say so.

#include "nimbrasynclib.h"

#include <QLoggingCategory>

namespace LNT {

/// "sync.propagate.zsync.seed": seeding a delta state from a local file.
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcZsyncSeed)
/// "sync.propagate.zsync.generate": writing the control file of a local file.
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcZsyncGenerate)
/// "sync.networkjob.zsync.get": the delta download.
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcZsyncGet)
/// "sync.networkjob.zsync.put": the delta upload.
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcZsyncPut)

} // namespace LNT
