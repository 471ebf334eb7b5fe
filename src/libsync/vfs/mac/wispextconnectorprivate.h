#pragma once

// One link of the connector: the extension link, activated and connected at
// construction, and the host's command callback. Rebuilding the connector's
// link means making a new object of this class.

#include "vfs.h"

#include <QHash>
#include <QString>

#include <memory>

class QImage;
class QPixmap;

namespace NMB {

namespace Platform {
    class Connector;
}

class WispExtConnectorPrivate
{
public:
    /// Throws `std::runtime_error` ("Error in installExt!", "Error in
    /// connectToExt!") when the extension cannot be activated or reached.
    explicit WispExtConnectorPrivate(LNT::ExecuteCommand executeCommand);
    ~WispExtConnectorPrivate();

    WispExtConnectorPrivate(const WispExtConnectorPrivate &) = delete;
    WispExtConnectorPrivate &operator=(const WispExtConnectorPrivate &) = delete;

    /// Registers the folder; one without a status attribute becomes 'O'/'U'.
    bool vfsStart(const QString &folderPath);
    bool vfsStop(const QString &folderPath);
    /// Hands the command to the host as zero-terminated UTF-8.
    bool executeCommand(const QString &command);
    bool updateFetchStatus(const QString &path, const QString &status);
    /// Makes a square icon of the pixmap, sets it and reports "OK" or "KO".
    bool setThumbnail(const QString &path, const QPixmap &pixmap);
    bool setAppExcludeList(const QString &appList);
    /// Adds the extension's answer to `apps`, keeping earlier entries.
    bool getFetchingAppList(QHash<QString, QString> &apps);

    /// The square icon of an image: side the larger dimension, the image
    /// centred on a transparent ground.
    static QImage squareIcon(const QImage &image);

private:
    std::unique_ptr<Platform::Connector> _connector;
    LNT::ExecuteCommand _executeCommand;
};

} // namespace NMB
