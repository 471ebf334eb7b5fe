#pragma once

// The plug-in's link to the Wisp system extension: activates the extension
// with the system, connects to its Mach service, forwards the plug-in's
// requests, answers the two calls the extension makes back, and sets a
// file's custom icon. Results are true for success.
//
// Calling order: construct, `installExt`, `connectToExt`, then the requests
// from any thread. An interruption or invalidation of the link drops it for
// good: every later request fails until the owner builds a new Connector.
// The extension's calls arrive on a queue of the link, so the command
// callback runs on that queue's thread.

#include "wispprotocols.h"

#include <QHash>
#include <QImage>
#include <QString>

#include <chrono>
#include <memory>

namespace NMB::Platform {

class XpcConnection;

class Connector
{
public:
    /// The host's callback; receives one zero-terminated UTF-8 text.
    using ExecuteCommand = void (*)(const char *command);

    /// How long `installExt` waits for the system's answer by default; the
    /// environment variable LANTERNA_WISP_ACTIVATION_TIMEOUT_MS overrides it.
    static constexpr std::chrono::milliseconds defaultActivationTimeout { 60000 };
    /// How long `getFetchingAppList` waits for the extension's answer.
    static constexpr std::chrono::milliseconds fetchingAppListTimeout { 1000 };

    /// Keeps the callback and this process's id; contacts nothing.
    explicit Connector(ExecuteCommand executeCommand);
    /// Invalidates a link that is still up.
    ~Connector();

    Connector(const Connector &) = delete;
    Connector &operator=(const Connector &) = delete;

    /// Asks the system to activate the extension named by the host's
    /// "WispExtMachName" and waits for the answer, at most the activation
    /// time-out. An activation that completes after a reboot is a success.
    bool installExt();
    /// Sets up and resumes the link to the extension's service. True means
    /// only that the link was set up.
    bool connectToExt();

    // One-way requests: true means "handed to the link".
    bool registerFolder(const QString &folderPath);
    bool unregisterFolder(const QString &folderPath);
    bool setAppExcludeList(const QString &appList);
    bool updateFetchStatus(const QString &filePath, const QString &fileStatus);
    bool updateThumbnailFetchStatus(const QString &filePath, const QString &fileStatus);

    /// Asks the extension which applications are fetching files and waits at
    /// most a second. On an answer that is not empty, `apps` is replaced by
    /// identifier → application name ("" for an unknown application); on an
    /// empty one it is left as it was. False on time-out, and at once
    /// without a link.
    bool getFetchingAppList(QHash<QString, QString> &apps);

    /// Makes the image the file's custom icon; does not use the link.
    bool setThumbnail(const QString &filePath, const QImage &image);

    // The calls the extension makes back.
    void getAppId(const TextReply &callback);
    /// Hands UTF-8 text to the command callback unchanged; bytes that are not
    /// valid UTF-8 or hold a NUL cannot form one zero-terminated text and
    /// are dropped with a warning.
    void sendMessage(const QByteArray &data);

    /// This process's id in decimal digits, the first argument of every request.
    QString processId() const { return _processId; }

    std::shared_ptr<XpcConnection> connection() const;
    void setConnection(std::shared_ptr<XpcConnection> connection);

private:
    struct Shared;

    ExecuteCommand _executeCommand;
    QString _processId;
    // What the link's handlers and exported object reach: it outlives this
    // object for as long as one of them still runs.
    std::shared_ptr<Shared> _shared;
};

} // namespace NMB::Platform
