/*
 * Plays the system extension's side inside the test process. A fake registers under a service
 * name, and each connection it accepts gets its own service object that passes incoming requests
 * back to be logged. Tests set the outcomes beforehand; activation and list requests copy those
 * settings under one mutex, then answer from the fake's own queue. Calls towards the clients run
 * on that queue too, and the caller blocks until they have been handled or a limit has passed. The
 * recorder at the end is separate, process-wide state: it logs host commands and can hold the
 * thread that issues a matching one.
 */
#include "fakewispextension.h"

#include "platform/dispatchqueue.h"
#include "platform/xpcconnection.h"

#include <condition_variable>
#include <mutex>

using namespace NMB::Platform;

namespace {

/// How long a call on the clients waits for them: a client that hangs fails
/// the test in seconds, not at the test's time-out.
constexpr std::chrono::milliseconds clientWaitLimit { 10000 };

/// Receives the requests of one client link.
class FakeService : public WispExtensionProtocol
{
public:
    // The reference back is weak, so a connection's service does not keep the fake alive. Requests
    // that arrive after the fake has gone are dropped.
    explicit FakeService(std::weak_ptr<FakeWispExtension> fake)
        : _fake(std::move(fake))
    {
    }

    void registerFolder(const QString &processId, const QString &folderPath) override
    {
        record(QStringLiteral("registerFolder"), { processId, folderPath });
    }
    void unregisterFolder(const QString &processId, const QString &folderPath) override
    {
        record(QStringLiteral("unregisterFolder"), { processId, folderPath });
    }
    void setAppExcludeList(const QString &processId, const QString &appList) override
    {
        record(QStringLiteral("setAppExcludeList"), { processId, appList });
    }
    void updateFetchStatus(const QString &processId, const QString &filePath, const QString &fileStatus) override
    {
        record(QStringLiteral("updateFetchStatus"), { processId, filePath, fileStatus });
    }
    void updateThumbnailFetchStatus(
        const QString &processId, const QString &filePath, const QString &fileStatus) override
    {
        record(QStringLiteral("updateThumbnailFetchStatus"), { processId, filePath, fileStatus });
    }
    // The request is logged before the answer is scheduled, so a test that sees it in the log
    // cannot assume that the reply has gone out.
    void getFetchingAppList(const QString &processId, TextReply callback) override
    {
        record(QStringLiteral("getFetchingAppList"), { processId });
        if (auto fake = _fake.lock())
            fake->answerFetchingAppList(std::move(callback));
    }

private:
    void record(const QString &selector, const QStringList &arguments)
    {
        if (auto fake = _fake.lock())
            fake->record(selector, arguments);
    }

    std::weak_ptr<FakeWispExtension> _fake;
};

} // namespace

// The mutex guards the settings, logs and peer list. The service name is written only during
// construction and is read without it.
struct FakeWispExtension::Private
{
    QString machServiceName;
    mutable QMutex mutex;
    Activation activation = Activation::Succeed;
    QString failureText;
    // Installed version first, new version second. While unset, activation skips the replacement
    // question.
    std::optional<std::pair<QString, QString>> versions;
    // Holds an empty text from the start, so an unconfigured fake does reply. Only std::nullopt
    // leaves the caller without an answer.
    std::optional<QString> fetchingAppListReply = QString();
    std::chrono::milliseconds fetchingAppListDelay { 0 };
    QList<QByteArray> messagesOnAccept;
    QList<Request> requests;
    int activationCount = 0;
    int fetchingAppListRepliesSent = 0;
    QList<bool> replacementAnswers;
    // Peers that became invalid stay listed until destruction, so go through livePeers() to reach
    // the usable ones.
    QList<std::shared_ptr<XpcPeer>> peers;
    // Last: its thread ends before the state above goes.
    DispatchQueue queue;
};

FakeWispExtension::FakeWispExtension(const QString &machServiceName)
    : d(std::make_unique<Private>())
{
    d->machServiceName = machServiceName;
}

// Registration needs a shared owner, which does not exist yet inside the constructor. The same
// ownership is what shared_from_this() relies on later.
std::shared_ptr<FakeWispExtension> FakeWispExtension::create(const QString &machServiceName)
{
    std::shared_ptr<FakeWispExtension> fake(new FakeWispExtension(machServiceName));
    SystemExtensionManager::shared().registerExtension(machServiceName, fake);
    return fake;
}

// Unregisters before cutting the peers. The list is swapped out under the lock and invalidated
// outside it, because the mutex is not recursive and must not be held while other code runs.
FakeWispExtension::~FakeWispExtension()
{
    SystemExtensionManager::shared().unregisterExtension(d->machServiceName, this);
    QList<std::shared_ptr<XpcPeer>> peers;
    {
        QMutexLocker locker(&d->mutex);
        peers.swap(d->peers);
    }
    for (const auto &peer : peers)
        peer->invalidate();
}

// Affects later activation requests only, since each one copies the outcome when it arrives. The
// text is used for Activation::Fail alone.
void FakeWispExtension::setActivation(Activation outcome, const QString &failureText)
{
    QMutexLocker locker(&d->mutex);
    d->activation = outcome;
    d->failureText = failureText;
}

void FakeWispExtension::setInstalledVersion(const QString &installedVersion, const QString &newVersion)
{
    QMutexLocker locker(&d->mutex);
    d->versions = std::make_pair(installedVersion, newVersion);
}

void FakeWispExtension::setMessagesOnAccept(const QList<QByteArray> &messages)
{
    QMutexLocker locker(&d->mutex);
    d->messagesOnAccept = messages;
}

void FakeWispExtension::setFetchingAppListReply(std::optional<QString> reply, std::chrono::milliseconds delay)
{
    QMutexLocker locker(&d->mutex);
    d->fetchingAppListReply = std::move(reply);
    d->fetchingAppListDelay = delay;
}

QList<FakeWispExtension::Request> FakeWispExtension::requests() const
{
    QMutexLocker locker(&d->mutex);
    // A list of its own, made under the lock: a shared one would be read
    // outside it while the extension's thread appends.
    return QList<Request>(d->requests.cbegin(), d->requests.cend());
}

// Filters a copy, so the mutex is not held during the comparison.
QList<FakeWispExtension::Request> FakeWispExtension::requests(const QString &selector) const
{
    QList<Request> matching;
    for (const Request &request : requests()) {
        if (request.selector == selector)
            matching.append(request);
    }
    return matching;
}

// Empties the request log only; the activation count, replacement answers and reply count carry
// on.
void FakeWispExtension::clearRequests()
{
    QMutexLocker locker(&d->mutex);
    d->requests.clear();
}

int FakeWispExtension::activationCount() const
{
    QMutexLocker locker(&d->mutex);
    return d->activationCount;
}

QList<bool> FakeWispExtension::replacementAnswers() const
{
    QMutexLocker locker(&d->mutex);
    return d->replacementAnswers;
}

int FakeWispExtension::liveConnectionCount() const
{
    return livePeers().size();
}

int FakeWispExtension::fetchingAppListRepliesSent() const
{
    QMutexLocker locker(&d->mutex);
    return d->fetchingAppListRepliesSent;
}

bool FakeWispExtension::waitForClients()
{
    return waitFor(livePeers());
}

// The empty task is a barrier: once it has run, calls queued before it have been issued, and only
// then does waiting for the clients make sense. A failed wait does not end the loop, so each
// hanging client gets its own warning. The limit applies per peer: three hanging clients can take
// 3 x 10 s = 30 s.
bool FakeWispExtension::waitFor(const QList<std::shared_ptr<XpcPeer>> &peers)
{
    runOnOwnThread([] {});
    bool handled = true;
    for (const auto &peer : peers) {
        if (!peer->waitForClient(clientWaitLimit)) {
            qWarning("FakeWispExtension: a client has not handled its calls within %d ms", int(clientWaitLimit.count()));
            handled = false;
        }
    }
    return handled;
}

// Returns a snapshot with shared ownership: the peers outlive the lock, but one may become invalid
// right after the check.
QList<std::shared_ptr<XpcPeer>> FakeWispExtension::livePeers() const
{
    QMutexLocker locker(&d->mutex);
    QList<std::shared_ptr<XpcPeer>> live;
    for (const auto &peer : d->peers) {
        if (peer->isValid())
            live.append(peer);
    }
    return live;
}

// Blocks until the task has run, which is why callers may capture their locals by reference.
// Calling it from the queue's own thread would wait forever, and so would holding the fake's mutex
// if the task needs it.
void FakeWispExtension::runOnOwnThread(std::function<void()> task)
{
    // The standard library's waits, which thread checkers see through.
    std::mutex mutex;
    std::condition_variable ran;
    // Covers a task that finishes before the wait begins, as well as spurious wake-ups.
    bool done = false;
    d->queue.async([&] {
        task();
        // Notifying with the lock held keeps the waiting function from returning and destroying
        // the condition variable while it is still in use here.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ran.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ran.wait(lock, [&] { return done; });
}

// One snapshot serves both sending and waiting, so a client that connects in between is neither
// sent the message nor waited for.
void FakeWispExtension::sendMessage(const QByteArray &data)
{
    const auto peers = livePeers();
    runOnOwnThread([&] {
        for (const auto &peer : peers)
            peer->remoteObjectProxy().sendMessage(data);
    });
    waitFor(peers);
}

// The ids come in order of arrival, not of connection. Without peers the condition 0 >= 0 holds at
// once and the list is empty; with two peers of which one stays silent, the single id is returned
// after 5 s.
QStringList FakeWispExtension::askAppIds()
{
    struct Answers
    {
        std::mutex mutex;
        std::condition_variable arrived;
        QStringList ids;
    };
    // Shared with the callbacks, because a reply may still arrive after the wait has timed out and
    // this function has returned.
    auto answers = std::make_shared<Answers>();
    const auto peers = livePeers();
    runOnOwnThread([&] {
        for (const auto &peer : peers) {
            peer->remoteObjectProxy().getAppId([answers](const QString &id) {
                std::lock_guard<std::mutex> lock(answers->mutex);
                answers->ids.append(id);
                answers->arrived.notify_all();
            });
        }
    });
    std::unique_lock<std::mutex> lock(answers->mutex);
    answers->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return answers->ids.size() >= peers.size(); });
    return answers->ids;
}

void FakeWispExtension::interruptConnections()
{
    const auto peers = livePeers();
    runOnOwnThread([&] {
        for (const auto &peer : peers)
            peer->interrupt();
    });
    waitFor(peers);
}

void FakeWispExtension::invalidateConnections()
{
    // Taken before the cut: afterwards livePeers() would leave these peers out, and nobody would
    // wait for their clients to handle it.
    const auto peers = livePeers();
    runOnOwnThread([&] {
        for (const auto &peer : peers)
            peer->invalidate();
    });
    waitFor(peers);
}

// The settings are copied now, so changing them later does not alter a request already under way.
// The outcome is delivered from the queue, not from the caller's thread.
void FakeWispExtension::activationRequested(std::shared_ptr<ActivationRequest> request)
{
    Activation outcome;
    QString failureText;
    std::optional<std::pair<QString, QString>> versions;
    {
        QMutexLocker locker(&d->mutex);
        ++d->activationCount;
        outcome = d->activation;
        failureText = d->failureText;
        versions = d->versions;
    }
    std::weak_ptr<FakeWispExtension> weakThis = shared_from_this();
    auto answer = [request, outcome, failureText] {
        switch (outcome) {
        case Activation::Succeed:
            request->finish(ActivationResult::Completed);
            break;
        case Activation::SucceedAfterReboot:
            request->finish(ActivationResult::WillCompleteAfterReboot);
            break;
        case Activation::Fail:
            request->fail(failureText);
            break;
        // Only reports that approval is needed; the request is neither finished nor failed here.
        case Activation::NeedsApproval:
            request->needsUserApproval();
            break;
        }
    };
    d->queue.async([request, versions, answer, weakThis] {
        if (!versions) {
            answer();
            return;
        }
        // The chosen action is logged, but does not change the outcome: the configured one follows
        // whatever the client decides.
        request->askToReplace(versions->first, versions->second, [answer, weakThis](ReplacementAction action) {
            // This scope ends before answer() so that the mutex is free when the client's code
            // runs. The locker is also destroyed before the strong reference, which may be the
            // last one.
            if (auto fake = weakThis.lock()) {
                QMutexLocker locker(&fake->d->mutex);
                fake->d->replacementAnswers.append(action == ReplacementAction::Replace);
            }
            answer();
        });
    });
}

// The peer is listed first, then the prepared messages go out with the mutex released, before the
// service object is handed back.
std::shared_ptr<WispExtensionProtocol> FakeWispExtension::acceptConnection(std::shared_ptr<XpcPeer> peer)
{
    QList<QByteArray> messages;
    {
        QMutexLocker locker(&d->mutex);
        d->peers.append(peer);
        messages = d->messagesOnAccept;
    }
    for (const QByteArray &message : std::as_const(messages))
        peer->remoteObjectProxy().sendMessage(message);
    return std::make_shared<FakeService>(weak_from_this());
}

void FakeWispExtension::record(const QString &selector, const QStringList &arguments)
{
    QMutexLocker locker(&d->mutex);
    d->requests.append({ selector, arguments });
}

// Text and delay are read under one lock, so they belong to the same setting. The delay runs from
// this request, and the queue's thread is not blocked by a wait here.
void FakeWispExtension::answerFetchingAppList(TextReply reply)
{
    std::optional<QString> text;
    std::chrono::milliseconds delay;
    {
        QMutexLocker locker(&d->mutex);
        text = d->fetchingAppListReply;
        delay = d->fetchingAppListDelay;
    }
    if (!text)
        return;
    std::weak_ptr<FakeWispExtension> weakThis = weak_from_this();
    d->queue.asyncAfter(delay, [reply = std::move(reply), text = *text, weakThis] {
        reply(text);
        // Counted after the reply has been called, so a count of 1 means that one callback has
        // already returned.
        if (auto fake = weakThis.lock()) {
            QMutexLocker locker(&fake->d->mutex);
            ++fake->d->fetchingAppListRepliesSent;
        }
    });
}

namespace {
// Guards the four variables below. The one condition variable signals both ways, a command being
// held and the hold being lifted, hence notify_all() throughout.
std::mutex recorderMutex;
QStringList recordedCommands;
QString heldPrefix; // empty: none held
int heldCount = 0;
std::condition_variable heldChanged;
}

// Logs the command first, so commands() shows it even while it is held. A match blocks the issuing
// thread, but the wait gives up the lock, which lets other threads record, query and release.
// After 30 s the command goes on with a warning, and the prefix stays set for the next one.
void HostCommandRecorder::record(const char *command)
{
    const QString text = QString::fromUtf8(command);
    std::unique_lock<std::mutex> lock(recorderMutex);
    recordedCommands.append(text);
    if (heldPrefix.isEmpty() || !text.startsWith(heldPrefix))
        return;
    ++heldCount;
    heldChanged.notify_all();
    if (!heldChanged.wait_for(lock, std::chrono::seconds(30), [] { return heldPrefix.isEmpty(); }))
        qWarning("HostCommandRecorder: a held command was not released within 30 s");
    --heldCount;
}

// Replacing one prefix by another does not free commands already held, as they wait for the prefix
// to become empty.
void HostCommandRecorder::holdCommandsStartingWith(const QString &prefix)
{
    std::lock_guard<std::mutex> lock(recorderMutex);
    heldPrefix = prefix;
}

// Returns true at once if a command is already held, so it does not matter which of the two comes
// first; false means the timeout passed with none held.
bool HostCommandRecorder::waitForHeldCommand(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(recorderMutex);
    return heldChanged.wait_for(lock, timeout, [] { return heldCount > 0; });
}

// Frees every held command, and later ones pass until a new prefix is set.
void HostCommandRecorder::releaseHeld()
{
    std::lock_guard<std::mutex> lock(recorderMutex);
    heldPrefix.clear();
    heldChanged.notify_all();
}

QStringList HostCommandRecorder::commands()
{
    std::lock_guard<std::mutex> lock(recorderMutex);
    return recordedCommands;
}

// Empties the log only; a hold in force stays.
void HostCommandRecorder::clear()
{
    std::lock_guard<std::mutex> lock(recorderMutex);
    recordedCommands.clear();
}
