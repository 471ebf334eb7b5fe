#pragma once

// The logging categories of delta synchronisation. Information and more severe
// messages are on by default, debug messages only when the logging rules say so.
// The delta engine writes its diagnostics here too, never to a standard stream.

#include "nimbrasynclib.h"

#include <QByteArrayView>
#include <QLoggingCategory>
#include <QString>

namespace LNT {

/// "sync.propagate.zsync.seed": seeding a delta state from a local file, and
/// reading the control file for it.
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcZsyncSeed)
/// "sync.propagate.zsync.generate": writing the control file of a local file.
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcZsyncGenerate)
/// "sync.networkjob.zsync.get": the delta download, with the storing and
/// completing of the blocks it fetches.
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcZsyncGet)
/// "sync.networkjob.zsync.put": the delta upload.
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcZsyncPut)

/// The longest piece of control-file text a log line quotes, in bytes.
constexpr qsizetype maximumLoggedControlText = 100;

/// Text taken from a control file (the server's bytes), fit for a log line: every
/// byte outside printable ASCII, and the backslash, becomes "\xNN", and text
/// beyond maximumLoggedControlText bytes is cut and marked with "...". Escape
/// sequences would otherwise reach a terminal that shows the log.
NIMBRASYNC_EXPORT QString controlTextForLog(QByteArrayView text);

} // namespace LNT
