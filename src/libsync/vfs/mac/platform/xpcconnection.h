#pragma once

// The client end of a link to an extension's Mach service, and the service's
// view of the same link. Messages are one-way and asynchronous: the client's
// requests run on a queue of the service's side, the service's calls and
// replies on a queue of the client's side, each in the order sent. Calls the
// service makes on the client before the link is up (while it accepts the
// link) wait and are delivered, in order, once it is. A link whose service
// does not exist is invalidated as soon as it is resumed; once invalidated,
// messages in either direction are dropped silently.

#include "wispprotocols.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace NMB::Platform {

class XpcChannel;

class XpcConnection
{
public:
    /// A connection to the named service; nothing is contacted before `resume`.
    explicit XpcConnection(const QString &machServiceName);
    /// Invalidates the connection.
    ~XpcConnection();

    XpcConnection(const XpcConnection &) = delete;
    XpcConnection &operator=(const XpcConnection &) = delete;

    QString serviceName() const;

    // Set before `resume`.
    void setExportedObject(std::shared_ptr<WispExtensionRemoteProtocol> object);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    /// Connects to the service; with no such service the connection is
    /// invalidated (its handler runs on the client's queue).
    void resume();
    /// Ends the link for good; the invalidation handler runs once.
    void invalidate();

    /// Requests to the service: queued while the link is up, dropped otherwise.
    WispExtensionProtocol &remoteObjectProxy();

private:
    std::shared_ptr<XpcChannel> _channel;
};

/// The service's end of one client link, handed to the extension when the
/// client connects.
class XpcPeer
{
public:
    explicit XpcPeer(std::shared_ptr<XpcChannel> channel);

    /// Calls to the client's exported object: queued to the client while the
    /// link is up, held until it is while it is being set up, dropped once it
    /// is invalidated. Replies come back on the service's queue.
    WispExtensionRemoteProtocol &remoteObjectProxy();

    /// The service went away for a moment: the client's interruption handler
    /// runs. The link itself stays usable.
    void interrupt();
    /// Ends the link for good, as the client's `invalidate` does.
    void invalidate();
    bool isValid() const;

    /// Returns once everything queued to the client so far has run, or
    /// after `timeout`: false then.
    bool waitForClient(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<XpcChannel> _channel;
};

} // namespace NMB::Platform
