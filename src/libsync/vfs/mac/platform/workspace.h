#pragma once

// Custom file icons. A file's icon is kept as a PNG file in the user's cache
// folder ($XDG_CACHE_HOME), named from the file's path; never beside the
// file, where the sync would pick it up.

#include <QImage>
#include <QString>

namespace NMB::Platform {

/// Where the custom icon of the file at that path is kept.
QString customIconPath(const QString &filePath);

/// Makes the image the file's custom icon; a null image removes it. False
/// when the file does not exist or the icon cannot be stored.
bool setIcon(const QImage &image, const QString &filePath);

} // namespace NMB::Platform
