#pragma once

// The host program's bundle information. The host (or a test) provides each
// key of its Info.plist as a dynamic property of the application object.

#include <QString>
#include <QVariant>

namespace NMB::Platform {

/// The value of the key, or an invalid value when there is no application
/// object or it has no such property.
QVariant infoDictionaryValue(const char *key);

/// The identifier of the Wisp extension and the name of its Mach service.
inline constexpr char wispExtMachNameKey[] = "WispExtMachName";

} // namespace NMB::Platform
