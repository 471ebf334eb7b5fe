#pragma once

// The system log of the Wisp link. Every text written here begins with "[NMX]".

#include <QLoggingCategory>

namespace NMB::Platform {
Q_DECLARE_LOGGING_CATEGORY(lcSystemLog)
}
