/*
 * Accepts local connections, wraps each in an HttpConnection and answers its requests from the
 * script or the router. acceptConnection() prepares the socket and connects the signals; the
 * connection then calls back into answer(), which records the request, counts it as in flight and
 * chooses the response and the fault. The request stops counting when its answer starts or its
 * connection closes. All of this is driven by events, so a test must let the event loop run, as
 * waitForRequests() does.
 */
#include "testserver.h"

#include "httpconnection.h"
#include "testcertificate.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace LNT {
namespace Test {

namespace {
// Hands raw socket descriptors to the test server, which wraps them in a plain or TLS socket.
class Listener : public QTcpServer
{
public:
    explicit Listener(std::function<void(qintptr)> accept)
        : _accept(std::move(accept))
    {
    }

protected:
    // Replaces the default, which would create a QTcpSocket itself and queue it as a pending
    // connection.
    void incomingConnection(qintptr socketDescriptor) override { _accept(socketDescriptor); }

private:
    std::function<void(qintptr)> _accept;
};
} // namespace

TestServer::TestServer(QObject *parent)
    : QObject(parent)
    , _spoolDirectory(QDir::tempPath())
{
}

TestServer::~TestServer()
{
    stop();
}

bool TestServer::start(Transport transport, quint16 port)
{
    // Makes a second start() a restart: the old listener and its connections go before the new
    // transport and port apply.
    stop();
    // Each start is a fresh run: what an earlier run recorded or left scripted is gone.
    _requests.clear();
    _script.clear();
    _connectionCount = 0;
    _peakInFlight.clear();
    _transport = transport;
    if (transport == Transport::Tls) {
        // A certificate given to setCertificate() comes first; the generated one is asked for only
        // without it.
        const TestCertificate &certificate = _certificate.isValid() ? _certificate : TestCertificate::localhost();
        if (!certificate.isValid()) {
            _errorString = certificate.errorString;
            return false;
        }
        _serverSslConfiguration = QSslConfiguration::defaultConfiguration();
        _serverSslConfiguration.setLocalCertificate(certificate.certificate);
        _serverSslConfiguration.setPrivateKey(certificate.privateKey);
        _serverSslConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Clients must not switch to HTTP/2: this server speaks HTTP/1.1 only.
        _serverSslConfiguration.setAllowedNextProtocols({ QSslConfiguration::NextProtocolHttp1_1 });
    }
    _listener = std::make_unique<Listener>([this](qintptr descriptor) { acceptConnection(descriptor); });
    if (!_listener->listen(QHostAddress::LocalHost, port)) {
        _errorString = _listener->errorString();
        // After a failed start, port() gives 0 and isListening() false.
        _listener.reset();
        return false;
    }
    return true;
}

void TestServer::setCertificate(const TestCertificate &certificate)
{
    _certificate = certificate;
}

// Recorded requests, peaks and unused scripted answers stay until the next start(), so a test can
// still look at them after stopping.
void TestServer::stop()
{
    if (_listener)
        _listener->close();
    _listener.reset();
    // The loop runs over a copy, with the members already empty while the connections are torn
    // down.
    const auto connections = _connections;
    _connections.clear();
    _unansweredVerbs.clear();
    for (HttpConnection *connection : connections) {
        // Without this, a closed signal during abort() would run the handler that calls
        // deleteLater() on a connection deleted here.
        connection->disconnect(this);
        connection->abort();
        delete connection;
    }
}

bool TestServer::isListening() const
{
    return _listener && _listener->isListening();
}

quint16 TestServer::port() const
{
    return _listener ? _listener->serverPort() : 0;
}

QUrl TestServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(_transport == Transport::Tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    // A path without a leading slash gets one: "a.txt" becomes "/a.txt".
    url.setPath(path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path);
    return url;
}

QSslConfiguration TestServer::clientSslConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const TestCertificate &certificate = TestCertificate::localhost();
    // Adds to the default authorities instead of replacing them; when no certificate could be
    // generated, the defaults are returned unchanged.
    if (certificate.isValid())
        configuration.setCaCertificates(configuration.caCertificates() << certificate.certificate);
    return configuration;
}

int TestServer::requestsInFlight(const QByteArray &verb) const
{
    if (verb == "*")
        return int(_unansweredVerbs.size());
    // Counts connections, as each holds at most one unanswered verb.
    return int(std::count(_unansweredVerbs.cbegin(), _unansweredVerbs.cend(), verb));
}

void TestServer::enqueueResponse(const HttpResponse &response, const Fault &fault)
{
    _script.enqueue({ response, fault });
}

bool TestServer::waitForRequests(int count, int timeoutMilliseconds)
{
    QDeadlineTimer deadline(timeoutMilliseconds);
    // Each round ends with the next request or after 10 ms, whichever is first, so the deadline is
    // checked even when nothing arrives. Requests recorded before the call count too: with two
    // already there, a count of 3 waits for one more.
    while (_requests.size() < count && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        connect(this, &TestServer::requestReceived, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return _requests.size() >= count;
}

void TestServer::acceptConnection(qintptr socketDescriptor)
{
    QTcpSocket *socket = nullptr;
    if (_transport == Transport::Tls) {
        auto sslSocket = new QSslSocket;
        if (!sslSocket->setSocketDescriptor(socketDescriptor)) {
            delete sslSocket;
            return;
        }
        // The configuration holds the certificate and key, so it has to be set before the
        // handshake starts.
        sslSocket->setSslConfiguration(_serverSslConfiguration);
        sslSocket->startServerEncryption();
        socket = sslSocket;
    } else {
        socket = new QTcpSocket;
        // Unbuffered: reads and writes go straight between the kernel and our large
        // blocks, without a second copy through the socket's own buffers.
        if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState,
                QIODevice::ReadWrite | QIODevice::Unbuffered)) {
            delete socket;
            return;
        }
    }
    // The first connection after a start gets number 1; a socket that could not be set up returned
    // above and takes no number.
    auto connection = new HttpConnection(socket, ++_connectionCount, _transport == Transport::Tls,
        [this](HttpConnection *from, const HttpRequest &request) { answer(from, request); }, this);
    connection->setSpoolDirectory(_spoolDirectory);
    connect(connection, &HttpConnection::headReceived, this, &TestServer::requestStarted);
    _connections.append(connection);
    connect(connection, &HttpConnection::answerStarted, this,
        [this](HttpConnection *answered) { _unansweredVerbs.remove(answered); });
    connect(connection, &HttpConnection::closed, this, [this](HttpConnection *closed) {
        _unansweredVerbs.remove(closed);
        _connections.removeAll(closed);
        // Deleted later because the connection is still emitting this signal.
        closed->deleteLater();
    });
}

void TestServer::answer(HttpConnection *connection, const HttpRequest &request)
{
    HttpRequest recorded = request;
    recorded.bodyFilePath.clear(); // the spooled file does not outlive the answer
    _requests.append(recorded);
    // Must come before the peak is taken, so that the request counts itself: a GET arriving while
    // a PUT is unanswered gives a peak of at least 2 for "*", but may give only 1 for GET.
    _unansweredVerbs.insert(connection, request.verb);
    for (const QByteArray &verb : { QByteArray("*"), request.verb })
        _peakInFlight[verb] = qMax(_peakInFlight.value(verb), requestsInFlight(verb));
    // Emitted before an answer is chosen, so a directly connected slot can still script the answer
    // to this very request or change what the router will serve.
    emit requestReceived(recorded);
    HttpResponse response;
    Fault fault;
    if (!_script.isEmpty()) {
        const ScriptedAnswer scripted = _script.dequeue();
        response = scripted.response;
        fault = scripted.fault;
    } else {
        // The handler gets the original request, whose body file path is still set, not the
        // recorded copy.
        response = _router.route(request);
    }
    if (!request.bodyFilePath.isEmpty())
        QFile::remove(request.bodyFilePath); // unless the handler moved it into place
    emit requestAnswered(recorded, response.status);
    // Asked for scripted answers as well; an injected fault replaces the scripted one, which
    // otherwise stays.
    const Fault injected = _faults.take(request);
    if (!injected.isNone())
        fault = injected;
    // Uses the local copy, so a slot that called clearRequests() above does no harm to it.
    connection->respond(recorded, response, fault);
}

} // namespace Test
} // namespace LNT
