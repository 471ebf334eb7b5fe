#pragma once

// The two interfaces of the link between the plug-in and the Wisp system
// extension. The extension implements `WispExtensionProtocol` (the client's
// requests); the client exports `WispExtensionRemoteProtocol` (the calls the
// extension makes back). Every method is a one-way message; replies come
// through the callbacks. The first argument of every request is the client's
// process id in decimal digits.

#include <QByteArray>
#include <QString>

#include <functional>

namespace NMB::Platform {

using TextReply = std::function<void(const QString &text)>;

class WispExtensionProtocol
{
public:
    virtual ~WispExtensionProtocol() = default;

    virtual void registerFolder(const QString &processId, const QString &folderPath) = 0;
    virtual void unregisterFolder(const QString &processId, const QString &folderPath) = 0;
    /// `appList`: application identifiers separated by ";".
    virtual void setAppExcludeList(const QString &processId, const QString &appList) = 0;
    virtual void updateFetchStatus(const QString &processId, const QString &filePath, const QString &fileStatus) = 0;
    virtual void updateThumbnailFetchStatus(
        const QString &processId, const QString &filePath, const QString &fileStatus) = 0;
    /// Answers the identifiers of the applications fetching files, separated by ";".
    virtual void getFetchingAppList(const QString &processId, TextReply callback) = 0;
};

class WispExtensionRemoteProtocol
{
public:
    virtual ~WispExtensionRemoteProtocol() = default;

    /// Answers the client's process id.
    virtual void getAppId(TextReply callback) = 0;
    /// A text for the host, as UTF-8 bytes.
    virtual void sendMessage(const QByteArray &data) = 0;
};

} // namespace NMB::Platform
