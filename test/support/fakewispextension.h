#pragma once

// A scriptable Wisp system extension for tests, living in the test process.
// It registers with the stand-in system under a Mach service name, answers
// activation requests as told, records every request it receives, answers
// the application-list request after a delay or never, and can call the
// connected clients (getAppId, sendMessage) or break their links at any
// moment. Everything it does to a client comes from its own thread and
// reaches the client on the link's queue, as the platform's would; the
// calls on clients return once the clients have handled them.
//
// Also here: a thread-safe recorder of the host's command callback.

#include "platform/systemextensions.h"
#include "platform/wispprotocols.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class FakeWispExtension : public NMB::Platform::SystemExtension,
                          public std::enable_shared_from_this<FakeWispExtension>
{
public:
    enum class Activation { Succeed, Fail, SucceedAfterReboot, NeedsApproval };

    struct Request
    {
        QString selector; // "registerFolder", "getFetchingAppList", ...
        QStringList arguments; // the process id first
    };

    /// A new fake, registered under the name until it is destroyed.
    static std::shared_ptr<FakeWispExtension> create(const QString &machServiceName);
    /// Unregisters and breaks every link still up.
    ~FakeWispExtension() override;

    // --- Knobs ---
    void setActivation(Activation outcome, const QString &failureText = QStringLiteral("activation refused"));
    /// Before answering, asks whether the installed version may be replaced.
    void setInstalledVersion(const QString &installedVersion, const QString &newVersion);
    /// Messages sent to each client from within the acceptance of its link,
    /// before the link is up on the client's side.
    void setMessagesOnAccept(const QList<QByteArray> &messages);
    /// The answer to the application-list request, after `delay`; none: never answer.
    void setFetchingAppListReply(std::optional<QString> reply, std::chrono::milliseconds delay = {});

    // --- What happened ---
    QList<Request> requests() const;
    QList<Request> requests(const QString &selector) const;
    void clearRequests();
    int activationCount() const;
    /// The answers the requester gave to replacement questions (true: replace).
    QList<bool> replacementAnswers() const;
    int liveConnectionCount() const;
    /// How many application-list answers the fake has sent so far.
    int fetchingAppListRepliesSent() const;
    /// Returns once everything sent to the clients so far has been handled;
    /// false when a client has not done so within ten seconds.
    bool waitForClients();

    // --- Calls on every connected client ---
    // Each returns once the clients have handled it, waiting at most ten
    // seconds (a warning says when that was not enough).
    void sendMessage(const QByteArray &data);
    /// The ids the clients answered (waits at most five seconds for them).
    QStringList askAppIds();
    void interruptConnections();
    void invalidateConnections();

    // The system's side.
    void activationRequested(std::shared_ptr<NMB::Platform::ActivationRequest> request) override;
    std::shared_ptr<NMB::Platform::WispExtensionProtocol> acceptConnection(
        std::shared_ptr<NMB::Platform::XpcPeer> peer) override;

    /// Records a request; used by the per-link service objects.
    void record(const QString &selector, const QStringList &arguments);
    /// Answers an application-list request as the knobs say.
    void answerFetchingAppList(NMB::Platform::TextReply reply);

private:
    explicit FakeWispExtension(const QString &machServiceName);
    QList<std::shared_ptr<NMB::Platform::XpcPeer>> livePeers() const;
    /// Waits for the fake's own thread, then for the peers' clients.
    bool waitFor(const QList<std::shared_ptr<NMB::Platform::XpcPeer>> &peers);
    /// Runs the task on the fake's thread and waits for it.
    void runOnOwnThread(std::function<void()> task);

    struct Private;
    std::unique_ptr<Private> d;
};

/// Collects the texts the host's command callback receives, from any thread.
/// A knob makes it hold the caller, as a busy host would.
class HostCommandRecorder
{
public:
    /// Pass this as the plug-in's command callback.
    static void record(const char *command);
    static QStringList commands();
    static void clear();

    /// Holds every thread that sends a command starting with `prefix` (after
    /// recording it) until `releaseHeld`, at most thirty seconds.
    static void holdCommandsStartingWith(const QString &prefix);
    /// Waits at most `timeout` until a thread is held; false if none came.
    static bool waitForHeldCommand(std::chrono::milliseconds timeout);
    /// Lets the held threads go and holds no more.
    static void releaseHeld();
};
