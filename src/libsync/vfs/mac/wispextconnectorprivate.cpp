/*
 * Passes folder, fetch-status, thumbnail and app-list requests to a platform connector and turns
 * its failures into a log line and a false return. Construction installs the extension and then
 * connects to it, so a finished object has passed both steps. Starting a folder also gives it
 * initial state in extended attributes, and thumbnails are made square before they are sent.
 * Commands take another route, through the host's callback.
 */
#include "wispextconnectorprivate.h"

#include "platform/connector.h"
#include "platform/extendedattributes.h"
#include "platform/systemlog.h"
#include "wispextconnector.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <stdexcept>

namespace NMB {

// Throwing here means no object comes into being and its destructor never runs; the members
// already built, the connector among them, are still destroyed.
WispExtConnectorPrivate::WispExtConnectorPrivate(LNT::ExecuteCommand executeCommand)
    : _connector(std::make_unique<Platform::Connector>(executeCommand))
    , _executeCommand(executeCommand)
{
    if (!_connector->installExt()) {
        qCCritical(lcWispExtConnector) << "Error in installExt!";
        throw std::runtime_error("Error in installExt!");
    }
    if (!_connector->connectToExt()) {
        qCCritical(lcWispExtConnector) << "Error in connectToExt!";
        throw std::runtime_error("Error in connectToExt!");
    }
}

// Defaulted here rather than in the header, because unique_ptr needs the complete Connector type
// to delete it and the header only declares that type.
WispExtConnectorPrivate::~WispExtConnectorPrivate() = default;

bool WispExtConnectorPrivate::vfsStart(const QString &folderPath)
{
    if (!_connector) {
        qCCritical(lcWispExtConnector) << "Connector not initialized!";
        return false;
    }
    if (!_connector->registerFolder(folderPath)) {
        qCCritical(lcWispExtConnector) << "Cannot register folder!";
        return false;
    }
    const QByteArray path = folderPath.toUtf8();
    // A null buffer of size 0 asks only for the value's length, so any result from 0 up means the
    // attribute exists. The folder then keeps its stored states instead of being reset to 'O' and
    // 'U'.
    if (Platform::getxattr(path.constData(), WispExtConnector::statusAttributeName, nullptr, 0) >= 0)
        return true;

    // A new sync folder starts as an online-only placeholder.
    for (const auto &[name, value] : { std::pair { WispExtConnector::statusAttributeName, 'O' },
             std::pair { WispExtConnector::pinStateAttributeName, 'U' } }) {
        // Each value is a single byte with no terminating zero, hence the length of 1.
        if (Platform::setxattr(path.constData(), name, &value, 1) != 0) {
            qCWarning(Platform::lcSystemLog).noquote()
                << QStringLiteral("[NMX] ERROR: setxattr() failed for file %1: %2").arg(folderPath).arg(errno);
            return false;
        }
    }
    return true;
}

bool WispExtConnectorPrivate::vfsStop(const QString &folderPath)
{
    if (!_connector) {
        qCCritical(lcWispExtConnector) << "Connector not initialized!";
        return false;
    }
    if (!_connector->unregisterFolder(folderPath)) {
        qCCritical(lcWispExtConnector) << "Cannot unregister folder!";
        return false;
    }
    return true;
}

bool WispExtConnectorPrivate::executeCommand(const QString &command)
{
    if (!_connector) {
        qCWarning(lcWispExtConnector) << "Connector not initialized!";
        return false;
    }
    if (!_executeCommand) {
        qCWarning(lcWispExtConnector) << "No execute command!";
        return false;
    }
    qCDebug(lcWispExtConnector) << "Execute command" << command;
    // The named array keeps the UTF-8 bytes alive during the callback; the pointer is invalid once
    // this function returns.
    const QByteArray text = command.toUtf8();
    _executeCommand(text.constData());
    return true;
}

bool WispExtConnectorPrivate::updateFetchStatus(const QString &path, const QString &status)
{
    if (!_connector) {
        qCWarning(lcWispExtConnector) << "Connector not initialized!";
        return false;
    }
    if (!_connector->updateFetchStatus(path, status)) {
        qCCritical(lcWispExtConnector).noquote() << "Call to updateFetchStatus failed for" << path;
        return false;
    }
    return true;
}

QImage WispExtConnectorPrivate::squareIcon(const QImage &image)
{
    const int side = qMax(image.width(), image.height());
    QImage icon(side, side, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    // Only the shorter dimension gets a margin: a 200x100 image gives side 200 and origin (0, 50),
    // a 100x200 one gives (50, 0). Dividing by 2.0 keeps half pixels, so 5x4 starts at (0, 0.5).
    const QPointF origin = image.width() >= image.height() ? QPointF(0, (side - image.height()) / 2.0)
                                                           : QPointF((side - image.width()) / 2.0, 0);
    QPainter painter(&icon);
    // Source mode writes the image's pixels with their alpha instead of blending them with the
    // ground.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(origin, image);
    painter.end();
    return icon;
}

bool WispExtConnectorPrivate::setThumbnail(const QString &path, const QPixmap &pixmap)
{
    if (!_connector) {
        qCWarning(lcWispExtConnector) << "Connector not initialized!";
        return false;
    }
    bool failed = false;
    const QImage image = pixmap.toImage();
    if (image.isNull()) {
        qCWarning(lcWispExtConnector).noquote() << "Call to initWithCGImage failed for" << path;
        failed = true;
    } else if (!_connector->setThumbnail(path, squareIcon(image))) {
        qCWarning(lcWispExtConnector).noquote() << "Call to setThumbnail failed for" << path;
        failed = true;
    }
    // Reached after a failure too, so the extension is told "KO" rather than left without a
    // result. If this report itself fails, the method returns false even though the thumbnail was
    // set.
    if (!_connector->updateThumbnailFetchStatus(path, failed ? QStringLiteral("KO") : QStringLiteral("OK"))) {
        qCCritical(lcWispExtConnector).noquote() << "Call to updateThumbnailFetchStatus failed for" << path;
        failed = true;
    }
    return !failed;
}

bool WispExtConnectorPrivate::setAppExcludeList(const QString &appList)
{
    if (!_connector) {
        qCWarning(lcWispExtConnector) << "Connector not initialized!";
        return false;
    }
    if (!_connector->setAppExcludeList(appList)) {
        qCCritical(lcWispExtConnector) << "Error in setAppExcludeList!";
        return false;
    }
    return true;
}

bool WispExtConnectorPrivate::getFetchingAppList(QHash<QString, QString> &apps)
{
    if (!_connector) {
        qCWarning(lcWispExtConnector) << "Connector not initialized!";
        return false;
    }
    // Collected separately so that a failed call leaves the caller's hash untouched.
    QHash<QString, QString> answer;
    if (!_connector->getFetchingAppList(answer)) {
        qCWarning(lcWispExtConnector) << "Error in getFetchingAppList!";
        return false;
    }
    // Entries under other keys stay, while a key already present takes the new value.
    for (auto it = answer.cbegin(); it != answer.cend(); ++it)
        apps.insert(it.key(), it.value());
    return true;
}

} // namespace NMB
