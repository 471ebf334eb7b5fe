#pragma once

// The logging category of the sync engine ("sync.engine"), shared by the
// engine and the helpers it forwards to.

#include "nimbrasynclib.h"

#include <QLoggingCategory>

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcEngine)

} // namespace LNT
