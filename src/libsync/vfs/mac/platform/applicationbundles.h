#pragma once

// Names of installed applications. An application identifier is a desktop
// entry id here: "<identifier>.desktop" is looked for in the applications
// folders of $XDG_DATA_HOME and of each $XDG_DATA_DIRS entry, in that order.

#include <QString>

namespace NMB::Platform {

/// The Name= value of the application's desktop entry; "" when there is no
/// such entry or it has no name.
QString applicationName(const QString &identifier);

} // namespace NMB::Platform
