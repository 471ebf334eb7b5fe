/*
 * Defines the log category; debug messages are off by default.
 */
#include "systemlog.h"

namespace NMB::Platform {
Q_LOGGING_CATEGORY(lcSystemLog, "vfs.mac.systemlog", QtInfoMsg)
}
