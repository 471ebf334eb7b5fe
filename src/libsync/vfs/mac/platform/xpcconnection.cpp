/*
 * Carries one-way calls between a client and a service within one process. XpcConnection is the
 * client's end and XpcPeer the service's; both refer to one XpcChannel, which holds the link's
 * state, the two receiving objects and a queue for each side. A call on a proxy becomes a task on
 * the receiver's queue, and a reply comes back as a task on the asker's queue. The client sets its
 * exported object and handlers first and then calls resume, which makes the link Active or
 * Invalidated.
 */
#include "xpcconnection.h"

#include "dispatchqueue.h"
#include "systemextensions.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace NMB::Platform {

namespace {

    /// Forwards the client's requests to the service's queue.
    class ServiceProxy : public WispExtensionProtocol
    {
    public:
        explicit ServiceProxy(XpcChannel *channel)
            : _channel(channel)
        {
        }

        void registerFolder(const QString &processId, const QString &folderPath) override;
        void unregisterFolder(const QString &processId, const QString &folderPath) override;
        void setAppExcludeList(const QString &processId, const QString &appList) override;
        void updateFetchStatus(const QString &processId, const QString &filePath, const QString &fileStatus) override;
        void updateThumbnailFetchStatus(
            const QString &processId, const QString &filePath, const QString &fileStatus) override;
        void getFetchingAppList(const QString &processId, TextReply callback) override;

    private:
        // Not an owning pointer: the proxy is a member of the channel it points to, and owning it
        // would keep the channel alive forever.
        XpcChannel *_channel;
    };

    /// Forwards the service's calls to the client's queue.
    class ClientProxy : public WispExtensionRemoteProtocol
    {
    public:
        explicit ClientProxy(XpcChannel *channel)
            : _channel(channel)
        {
        }

        void getAppId(TextReply callback) override;
        void sendMessage(const QByteArray &data) override;

    private:
        XpcChannel *_channel;
    };

} // namespace

/// The state both ends of one link share.
class XpcChannel : public std::enable_shared_from_this<XpcChannel>
{
public:
    // Suspended lasts until resume. Invalidated can be reached from both other states and is
    // final.
    enum class State { Suspended, Active, Invalidated };

    explicit XpcChannel(const QString &serviceName)
        : serviceName(serviceName)
        , serviceProxy(this)
        , clientProxy(this)
    {
    }

    /// Runs `send` with the service's object on the service's queue, if the link is up.
    void toService(std::function<void(WispExtensionProtocol &)> send)
    {
        std::shared_ptr<WispExtensionProtocol> object;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Requests sent before the link is up are dropped, not kept as calls to the client
            // are, so the client has to resume before it sends.
            if (state != State::Active || !serviceObject)
                return;
            object = serviceObject;
        }
        // The task shares ownership of the object, so a request already queued still reaches it
        // after an invalidation.
        serviceQueue.async([object, send = std::move(send)] { send(*object); });
    }

    // Runs `send` with the client's object on the client's queue. The call is dropped once the
    // link is invalidated, or if it is up with no object exported.
    void toClient(std::function<void(WispExtensionRemoteProtocol &)> send)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == State::Suspended) {
            // The service may call the client while it accepts the link:
            // that waits until the link is up.
            waitingForClient.push_back(std::move(send));
            return;
        }
        if (state != State::Active || !clientObject)
            return;
        // Queued under the lock, so that calls keep their order.
        clientQueue.async([object = clientObject, send = std::move(send)] { send(*object); });
    }

    /// A reply callback that delivers on `queue` of this link, unless the
    /// link has been invalidated by then.
    TextReply replyOn(DispatchQueue XpcChannel::*queue, TextReply callback)
    {
        // Weak, because the other side may keep the reply for any length of time and must not keep
        // the channel and its queues alive with it.
        std::weak_ptr<XpcChannel> weakChannel = shared_from_this();
        return [weakChannel, queue, callback = std::move(callback)](const QString &text) {
            // Validity is checked when the answer is given: a reply queued before an invalidation
            // still runs, a later one is dropped without notice.
            auto channel = weakChannel.lock();
            if (!channel || !channel->isValid())
                return;
            (channel.get()->*queue).async([callback, text] { callback(text); });
        };
    }

    bool isValid() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return state != State::Invalidated;
    }

    // Brings a suspended link up with the object the extension supplies. Without an extension, or
    // when it refuses with null, the link is invalidated. On a link that is already up or
    // invalidated this does nothing.
    void resume()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state != State::Suspended)
                return;
        }
        // The mutex is free from here on, because the service may call the client or invalidate
        // the link from within acceptConnection, and locking it twice on one thread would
        // deadlock.
        std::shared_ptr<WispExtensionProtocol> object;
        if (auto extension = SystemExtensionManager::shared().lookUpService(serviceName))
            object = extension->acceptConnection(std::make_shared<XpcPeer>(shared_from_this()));
        if (!object) {
            invalidate();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Checked again, since the link may have been invalidated while the extension was
        // accepting; the new object is then let go.
        if (state == State::Suspended) {
            serviceObject = std::move(object);
            state = State::Active;
            // Queued under the lock that also sets Active, so no newer call can overtake the
            // waiting ones. With no exported object they are discarded.
            for (auto &send : waitingForClient) {
                if (clientObject)
                    clientQueue.async([object = clientObject, send = std::move(send)] { send(*object); });
            }
            waitingForClient.clear();
        }
    }

    void invalidate()
    {
        // These locals outlive the lock below, so the objects and waiting calls are destroyed with
        // the mutex free, and a destructor that calls into the channel does not deadlock.
        std::function<void()> handler;
        std::shared_ptr<WispExtensionProtocol> oldServiceObject;
        std::shared_ptr<WispExtensionRemoteProtocol> oldClientObject;
        std::vector<std::function<void(WispExtensionRemoteProtocol &)>> oldWaiting;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Only the first call passes, so the invalidation handler is queued at most once.
            if (state == State::Invalidated)
                return;
            state = State::Invalidated;
            handler = std::move(invalidationHandler);
            // A moved-from std::function has an unspecified value, so it is emptied explicitly.
            invalidationHandler = nullptr;
            interruptionHandler = nullptr;
            // The service's object may hold its peer, and so this channel.
            oldServiceObject = std::move(serviceObject);
            oldClientObject = std::move(clientObject);
            oldWaiting.swap(waitingForClient);
        }
        if (handler)
            clientQueue.async(std::move(handler));
    }

    void interrupt()
    {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state != State::Active)
                return;
            // Copied, not moved: the link stays Active and a further interruption calls the
            // handler again.
            handler = interruptionHandler;
        }
        if (handler)
            clientQueue.async(std::move(handler));
    }

    const QString serviceName;
    // Guards the members from `state` to `waitingForClient`.
    mutable std::mutex mutex;
    State state = State::Suspended;
    std::shared_ptr<WispExtensionRemoteProtocol> clientObject;
    // Set by resume together with Active and given up by invalidate.
    std::shared_ptr<WispExtensionProtocol> serviceObject;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    // Calls to the client made before the link was up, in order.
    std::vector<std::function<void(WispExtensionRemoteProtocol &)>> waitingForClient;
    ServiceProxy serviceProxy;
    ClientProxy clientProxy;
    // Last, so that their threads end before the members above go.
    DispatchQueue clientQueue;
    DispatchQueue serviceQueue;
};

namespace {

    void ServiceProxy::registerFolder(const QString &processId, const QString &folderPath)
    {
        // The capture copies the arguments, because the caller's references may be gone when the
        // task runs.
        _channel->toService([=](WispExtensionProtocol &s) { s.registerFolder(processId, folderPath); });
    }

    void ServiceProxy::unregisterFolder(const QString &processId, const QString &folderPath)
    {
        _channel->toService([=](WispExtensionProtocol &s) { s.unregisterFolder(processId, folderPath); });
    }

    void ServiceProxy::setAppExcludeList(const QString &processId, const QString &appList)
    {
        _channel->toService([=](WispExtensionProtocol &s) { s.setAppExcludeList(processId, appList); });
    }

    void ServiceProxy::updateFetchStatus(const QString &processId, const QString &filePath, const QString &fileStatus)
    {
        _channel->toService(
            [=](WispExtensionProtocol &s) { s.updateFetchStatus(processId, filePath, fileStatus); });
    }

    void ServiceProxy::updateThumbnailFetchStatus(
        const QString &processId, const QString &filePath, const QString &fileStatus)
    {
        _channel->toService(
            [=](WispExtensionProtocol &s) { s.updateThumbnailFetchStatus(processId, filePath, fileStatus); });
    }

    void ServiceProxy::getFetchingAppList(const QString &processId, TextReply callback)
    {
        // Wrapped so that the answer arrives on the client's queue. If the link is not up, the
        // request is dropped and the callback never runs.
        TextReply reply = _channel->replyOn(&XpcChannel::clientQueue, std::move(callback));
        _channel->toService([=](WispExtensionProtocol &s) { s.getFetchingAppList(processId, reply); });
    }

    void ClientProxy::getAppId(TextReply callback)
    {
        // The service's question is answered on the service's queue, the mirror of
        // getFetchingAppList.
        TextReply reply = _channel->replyOn(&XpcChannel::serviceQueue, std::move(callback));
        _channel->toClient([=](WispExtensionRemoteProtocol &c) { c.getAppId(reply); });
    }

    void ClientProxy::sendMessage(const QByteArray &data)
    {
        _channel->toClient([=](WispExtensionRemoteProtocol &c) { c.sendMessage(data); });
    }

} // namespace

XpcConnection::XpcConnection(const QString &machServiceName)
    : _channel(std::make_shared<XpcChannel>(machServiceName))
{
}

XpcConnection::~XpcConnection()
{
    // Letting go of the pointer might not end the link, as the service's object can hold a peer
    // that shares the channel. A handler still set is queued here, so it must not rely on this
    // connection object.
    _channel->invalidate();
}

QString XpcConnection::serviceName() const
{
    return _channel->serviceName;
}

void XpcConnection::setExportedObject(std::shared_ptr<WispExtensionRemoteProtocol> object)
{
    std::lock_guard<std::mutex> lock(_channel->mutex);
    // After an invalidation the object is ignored, since nothing would release it again. Calls
    // already queued keep the object they were queued with.
    if (_channel->state != XpcChannel::State::Invalidated)
        _channel->clientObject = std::move(object);
}

void XpcConnection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(_channel->mutex);
    if (_channel->state != XpcChannel::State::Invalidated)
        _channel->interruptionHandler = std::move(handler);
}

void XpcConnection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(_channel->mutex);
    // A handler set after the invalidation is not stored and never runs.
    if (_channel->state != XpcChannel::State::Invalidated)
        _channel->invalidationHandler = std::move(handler);
}

void XpcConnection::resume()
{
    _channel->resume();
}

void XpcConnection::invalidate()
{
    _channel->invalidate();
}

WispExtensionProtocol &XpcConnection::remoteObjectProxy()
{
    // The reference points into the channel and is valid only while something, such as this
    // connection, owns that channel.
    return _channel->serviceProxy;
}

XpcPeer::XpcPeer(std::shared_ptr<XpcChannel> channel)
    : _channel(std::move(channel))
{
}

WispExtensionRemoteProtocol &XpcPeer::remoteObjectProxy()
{
    return _channel->clientProxy;
}

void XpcPeer::interrupt()
{
    _channel->interrupt();
}

void XpcPeer::invalidate()
{
    _channel->invalidate();
}

bool XpcPeer::isValid() const
{
    return _channel->isValid();
}

// Waits until the client's queue has run what was queued before this call, by adding a marker task
// behind it. False means the time ran out. Calls still waiting for the link to come up are not in
// the queue and are not waited for.
bool XpcPeer::waitForClient(std::chrono::milliseconds timeout)
{
    // Waiting on the client's own thread would block the very thread that has to run the marker.
    if (_channel->clientQueue.isCurrent())
        return true;
    // Shared with the task, which may run after this call gave up.
    struct Done
    {
        std::mutex mutex;
        std::condition_variable reached;
        bool value = false;
    };
    auto done = std::make_shared<Done>();
    _channel->clientQueue.async([done] {
        std::lock_guard<std::mutex> lock(done->mutex);
        done->value = true;
        done->reached.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a marker that ran before the wait began as well as spurious wake-ups.
    return done->reached.wait_for(lock, timeout, [&] { return done->value; });
}

} // namespace NMB::Platform
