/*
 * Runs the link to the extension in stages: activation blocks on a delegate that the system
 * answers from its own queue, connecting builds a fresh connection with its exported object and
 * handlers, and the requests then send through whatever link is current. That link sits in a
 * mutex-guarded state shared with the handlers, which refer to it weakly, so a late interruption
 * cannot reach into a destroyed Connector. Text for the host passes one check before its callback,
 * whether it comes over the link or through the Connector's own method.
 */
#include "connector.h"

#include "applicationbundles.h"
#include "hostbundle.h"
#include "systemextensions.h"
#include "systemlog.h"
#include "workspace.h"
#include "xpcconnection.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace NMB::Platform {

namespace {

    // An unset, non-numeric or negative value gives the default: "250" waits 250 ms, "-5" waits
    // 60000 ms. "0" is accepted and leaves no time to wait, so only an answer that is already
    // there counts.
    std::chrono::milliseconds activationTimeout()
    {
        bool ok = false;
        const int milliseconds = qEnvironmentVariableIntValue("LANTERNA_WISP_ACTIVATION_TIMEOUT_MS", &ok);
        return ok && milliseconds >= 0 ? std::chrono::milliseconds(milliseconds) : Connector::defaultActivationTimeout;
    }

    /// Receives the system's answers to one activation request.
    class SystemExtensionRequestDelegate : public ActivationRequestDelegate
    {
    public:
        // Agrees to the replacement without comparing the two versions, so an older version may
        // replace a newer one.
        ReplacementAction actionForReplacingExtension(
            const QString &identifier, const QString &installedVersion, const QString &newVersion) override
        {
            qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Replacing extension %1 version %2 with version %3")
                                                 .arg(identifier, installedVersion, newVersion);
            return ReplacementAction::Replace;
        }

        void requestDidFail(const QString &, const QString &errorText) override
        {
            qCWarning(lcSystemLog).noquote()
                << QStringLiteral("[NMX] ERROR: System extension request failed: %1").arg(errorText);
            // Must be set before signalEnd(): the waiting thread reads the error as soon as it
            // wakes, and would otherwise take the failure for a success.
            _error = true;
            signalEnd();
        }

        void requestDidFinish(const QString &identifier, ActivationResult result) override
        {
            if (result == ActivationResult::WillCompleteAfterReboot)
                qCInfo(lcSystemLog).noquote()
                    << QStringLiteral("[NMX] System extension will apply after reboot. %1").arg(int(result));
            else
                qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Extension %1 registered").arg(identifier);
            signalEnd();
        }

        // Does not end the wait, so an approval that leads to an answer within the time-out still
        // counts.
        void requestNeedsUserApproval(const QString &identifier) override
        {
            qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Extension %1 requires user approval").arg(identifier);
        }

        /// Blocks until the system has answered with success or failure, at
        /// most `timeout`; false when it has not. A request that awaits the
        /// user's approval may never be answered.
        bool wait(std::chrono::milliseconds timeout)
        {
            std::unique_lock<std::mutex> lock(_mutex);
            // The predicate is tested before sleeping, so an answer that arrived between
            // submitting the request and this call is not lost. It also filters out spurious
            // wake-ups.
            return _answered.wait_for(lock, timeout, [this] { return _ended; });
        }

        bool error() const { return _error; }

    private:
        void signalEnd()
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _ended = true;
            _answered.notify_all();
        }

        std::mutex _mutex;
        std::condition_variable _answered;
        bool _ended = false;
        // Atomic because error() reads it without taking the mutex.
        std::atomic<bool> _error { false };
    };

    /// Hands the extension's message to the host's callback.
    void deliverMessage(Connector::ExecuteCommand executeCommand, const QByteArray &data)
    {
        qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] sendMessage called");
        if (!executeCommand) {
            qCWarning(lcSystemLog).noquote() << QStringLiteral("[NMX] sendMessage: no command callback, message dropped");
            return;
        }
        // Stateless makes a multi-byte character cut off at the end an error; otherwise the
        // decoder would keep the partial bytes for a next call that never comes.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        // decode() only returns a proxy, and the decoding runs when it is converted to QString.
        // The variable is therefore needed although its text is not: without it, hasError() would
        // have nothing to report.
        const QString text = decoder.decode(data);
        // A NUL is valid UTF-8 and passes the decoder, so it needs its own test; the callback
        // would see the text end there.
        if (decoder.hasError() || data.contains('\0')) {
            qCWarning(lcSystemLog).noquote()
                << QStringLiteral("[NMX] sendMessage: message is not one UTF-8 text, dropped (%1 bytes)").arg(data.size());
            return;
        }
        Q_UNUSED(text);
        // QByteArray keeps a terminating zero after its bytes.
        executeCommand(data.constData());
    }

    /// What the link exposes to the extension. It holds copies of the values it
    /// needs, so it stays valid whatever becomes of the Connector.
    class ConnectorExports : public WispExtensionRemoteProtocol
    {
    public:
        ConnectorExports(Connector::ExecuteCommand executeCommand, const QString &processId)
            : _executeCommand(executeCommand)
            , _processId(processId)
        {
        }

        void getAppId(TextReply callback) override
        {
            qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] getAppId called");
            callback(_processId);
        }

        void sendMessage(const QByteArray &data) override { deliverMessage(_executeCommand, data); }

    private:
        const Connector::ExecuteCommand _executeCommand;
        const QString _processId;
    };

    QString wispExtMachName()
    {
        return infoDictionaryValue(wispExtMachNameKey).toString();
    }

} // namespace

struct Connector::Shared
{
    mutable std::mutex mutex;
    std::shared_ptr<XpcConnection> connection;
};

Connector::Connector(ExecuteCommand executeCommand)
    : _executeCommand(executeCommand)
    , _processId(QString::number(QCoreApplication::applicationPid()))
    , _shared(std::make_shared<Shared>())
{
}

Connector::~Connector()
{
    qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] App terminating");
    if (auto old = connection()) {
        // connection() has released the mutex by now, which matters because the invalidation
        // handler locks it as well.
        old->invalidate();
        setConnection(nullptr);
    }
}

bool Connector::installExt()
{
    const QString identifier = wispExtMachName();
    if (identifier.isEmpty()) {
        qCWarning(lcSystemLog).noquote() << QStringLiteral("[NMX] No WispExtMachName");
        return false;
    }
    auto delegate = std::make_shared<SystemExtensionRequestDelegate>();
    SystemExtensionManager::shared().submitActivationRequest(identifier, delegate);
    qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Activation request sent");

    // The system answers on its own queue; a request awaiting the user's
    // approval is not answered at all, so the wait is bounded.
    const bool answered = delegate->wait(activationTimeout());
    if (!answered)
        qCWarning(lcSystemLog).noquote() << QStringLiteral("[NMX] Activation request not answered in time");
    // No answer in time counts as a failure, just like a reported error. An answer that arrives
    // later no longer changes this result.
    const bool success = answered && !delegate->error();
    qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Activation request returned %1")
                                         .arg(success ? QLatin1String("OK") : QLatin1String("KO"));
    return success;
}

bool Connector::connectToExt()
{
    qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Setup connection with Wisp extension");
    const QString machName = wispExtMachName();
    if (machName.isEmpty()) {
        qCWarning(lcSystemLog).noquote() << QStringLiteral("[NMX] WispExtMachName undefined");
        return false;
    }
    auto newConnection = std::make_shared<XpcConnection>(machName);
    if (auto old = connection())
        old->invalidate();
    // From here on requests use the new link, although its handlers are installed further down.
    setConnection(newConnection);

    qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Set exported interface for connection with Wisp extension");
    newConnection->setExportedObject(std::make_shared<ConnectorExports>(_executeCommand, _processId));
    qCInfo(lcSystemLog).noquote()
        << QStringLiteral("[NMX] Set remote object interface for connection with Wisp extension");

    qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Setup connection handlers with Wisp extension");
    // The handlers drop exactly this link, and only while the Connector lives.
    std::weak_ptr<Shared> weakShared = _shared;
    // Weak, because a shared_ptr captured by the connection's own handlers would let the
    // connection keep itself alive.
    std::weak_ptr<XpcConnection> weakConnection = newConnection;
    auto dropConnection = [weakShared, weakConnection](const char *message) {
        qCWarning(lcSystemLog).noquote() << QString::fromLatin1(message);
        auto shared = weakShared.lock();
        auto lost = weakConnection.lock();
        // Either the Connector's state or the link is already gone, so there is nothing to drop.
        // The warning above has been logged all the same.
        if (!shared || !lost)
            return;
        std::lock_guard<std::mutex> lock(shared->mutex);
        // If link A was replaced by B, a late invalidation of A finds B here and leaves it in
        // place. `lost` still holds the link during the reset and is released after the lock, so
        // the connection is not destroyed under the mutex.
        if (shared->connection == lost)
            shared->connection.reset();
    };
    newConnection->setInterruptionHandler(
        [dropConnection] { dropConnection("[NMX] Connection with Wisp extension interrupted"); });
    newConnection->setInvalidationHandler(
        [dropConnection] { dropConnection("[NMX] Connection with Wisp extension invalidated"); });

    qCInfo(lcSystemLog).noquote() << QStringLiteral("[NMX] Resume connection with Wisp extension");
    // Comes last so that the exported object and both handlers are in place before the link starts
    // to carry traffic.
    newConnection->resume();
    return true;
}

bool Connector::registerFolder(const QString &folderPath)
{
    // The local shared_ptr keeps the link alive for the whole call even if a handler drops it
    // meanwhile, and the mutex is not held while sending. The other requests work the same way.
    auto link = connection();
    if (!link)
        return false;
    link->remoteObjectProxy().registerFolder(_processId, folderPath);
    return true;
}

bool Connector::unregisterFolder(const QString &folderPath)
{
    auto link = connection();
    if (!link)
        return false;
    link->remoteObjectProxy().unregisterFolder(_processId, folderPath);
    return true;
}

bool Connector::setAppExcludeList(const QString &appList)
{
    auto link = connection();
    if (!link)
        return false;
    link->remoteObjectProxy().setAppExcludeList(_processId, appList);
    return true;
}

bool Connector::updateFetchStatus(const QString &filePath, const QString &fileStatus)
{
    auto link = connection();
    if (!link)
        return false;
    link->remoteObjectProxy().updateFetchStatus(_processId, filePath, fileStatus);
    return true;
}

bool Connector::updateThumbnailFetchStatus(const QString &filePath, const QString &fileStatus)
{
    auto link = connection();
    if (!link)
        return false;
    link->remoteObjectProxy().updateThumbnailFetchStatus(_processId, filePath, fileStatus);
    return true;
}

bool Connector::getFetchingAppList(QHash<QString, QString> &apps)
{
    // Shared with the reply callback, which may run after this call gave up.
    struct Reply
    {
        std::mutex mutex;
        std::condition_variable condition;
        QString text;
        bool done = false;
    };
    auto reply = std::make_shared<Reply>();

    // Without a link nothing can answer: no use waiting for it.
    const auto link = connection();
    if (!link) {
        qCWarning(lcSystemLog).noquote() << QStringLiteral("[NMX] getFetchingAppList: no connection");
        return false;
    }
    link->remoteObjectProxy().getFetchingAppList(_processId, [reply](const QString &text) {
        std::lock_guard<std::mutex> lock(reply->mutex);
        reply->text = text;
        reply->done = true;
        reply->condition.notify_all();
    });

    QString text;
    {
        std::unique_lock<std::mutex> lock(reply->mutex);
        // `done` is tested first, so a reply that came before the wait began is picked up at once.
        // On a time-out `apps` has not been touched.
        if (!reply->condition.wait_for(lock, fetchingAppListTimeout, [&] { return reply->done; })) {
            qCWarning(lcSystemLog).noquote() << QStringLiteral("[NMX] getFetchingAppList timeout");
            return false;
        }
        text = reply->text;
    }
    // Splitting an empty text would still yield one empty identifier and so a bogus entry in the
    // result.
    if (text.isEmpty())
        return true;

    QHash<QString, QString> found;
    // "a;b" gives two entries. Empty parts are kept, so "a;b;" adds a third with an empty key and
    // an empty name, while a repeated identifier ends up as a single entry.
    for (const QString &identifier : text.split(QLatin1Char(';')))
        found.insert(identifier, applicationName(identifier));
    apps = found;
    return true;
}

bool Connector::setThumbnail(const QString &filePath, const QImage &image)
{
    return setIcon(image, filePath);
}

void Connector::getAppId(const TextReply &callback)
{
    // The temporary is enough because the callback runs before getAppId returns. Going through the
    // exported class gives the same answer as the link does.
    ConnectorExports(_executeCommand, _processId).getAppId(callback);
}

void Connector::sendMessage(const QByteArray &data)
{
    // Runs the command callback on the calling thread, unlike a message that arrives over the
    // link.
    deliverMessage(_executeCommand, data);
}

std::shared_ptr<XpcConnection> Connector::connection() const
{
    std::lock_guard<std::mutex> lock(_shared->mutex);
    return _shared->connection;
}

void Connector::setConnection(std::shared_ptr<XpcConnection> connection)
{
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the previous connection is torn down with the mutex free, and a handler that takes the mutex
    // cannot deadlock.
    std::shared_ptr<XpcConnection> old;
    std::lock_guard<std::mutex> lock(_shared->mutex);
    old = std::move(_shared->connection);
    _shared->connection = std::move(connection);
}

} // namespace NMB::Platform
