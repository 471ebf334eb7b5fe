/*
 * Stores custom icons as PNG files, one for each absolute path; setIcon writes or removes the file
 * that customIconPath names.
 */
#include "workspace.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace NMB::Platform {

QString customIconPath(const QString &filePath)
{
    const QString absolutePath = QFileInfo(filePath).absoluteFilePath();
    // Hashing gives 64 hex digits whatever the path's length or slashes. A moved file gets a
    // different name.
    const QByteArray name = QCryptographicHash::hash(absolutePath.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QLatin1String("/nimbra/icons/")
        + QString::fromLatin1(name) + QLatin1String(".png");
}

bool setIcon(const QImage &image, const QString &filePath)
{
    if (!QFileInfo::exists(filePath))
        return false;
    const QString iconPath = customIconPath(filePath);
    // Removing an icon that was never set counts as success.
    if (image.isNull())
        return !QFileInfo::exists(iconPath) || QFile::remove(iconPath);
    if (!QDir().mkpath(QFileInfo(iconPath).path()))
        return false;
    QSaveFile file(iconPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The data goes to a temporary file until commit, so a failed save leaves the earlier icon in
    // place.
    return image.save(&file, "PNG") && file.commit();
}

} // namespace NMB::Platform
