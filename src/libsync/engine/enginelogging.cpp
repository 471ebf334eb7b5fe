/*
 * Defines the engine's logging category; debug messages are off by default.
 */
#include "enginelogging.h"

namespace LNT {

Q_LOGGING_CATEGORY(lcEngine, "sync.engine", QtInfoMsg)

} // namespace LNT
