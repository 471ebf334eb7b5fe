#pragma once

#include "faultinjector.h"
#include "httpmessage.h"
#include "httprouter.h"
#include "testcertificate.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>

class QTcpServer;

namespace LNT {
namespace Test {

class HttpConnection;

/// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: each test starts its own
/// on an ephemeral port, plain or with TLS, and stops it when done.
///
/// Every request is recorded. Answers come, in this order, from the queue of
/// scripted answers (one per request), else from the router. The fault injector
/// then decides how the answer travels (delayed, cut mid-body, never sent).
///
/// Large request bodies are spooled to files in the spool folder (see HttpRequest);
/// a handler may move such a file away, otherwise it is removed once the request
/// has been answered. The WebDAV layer (DavServer) sits on top of the router.
class TestServer : public QObject
{
    Q_OBJECT
public:
    enum class Transport { Plain, Tls };

    explicit TestServer(QObject *parent = nullptr);
    ~TestServer() override;

    /// Listens on 127.0.0.1 with a port the system picks, with no requests recorded
    /// and no answers scripted (routes and fault rules stay). TLS uses a certificate
    /// made at run time (see TestCertificate) and offers only HTTP/1.1.
    /// `port` 0 lets the system pick one.
    bool start(Transport transport = Transport::Plain, quint16 port = 0);
    /// The certificate TLS connections present from the next start on (default: localhost()).
    void setCertificate(const TestCertificate &certificate);
    /// Stops listening and drops every open connection.
    void stop();
    bool isListening() const;
    QString errorString() const { return _errorString; }

    quint16 port() const;
    /// "http://127.0.0.1:<port>" (or https) followed by the path.
    QUrl url(const QString &path = QStringLiteral("/")) const;
    /// Where large request bodies are spooled from the next connection on (default:
    /// the system's temporary folder). On the file system of the handler's target, a
    /// spooled upload is moved into place instead of being copied.
    void setSpoolDirectory(const QString &path) { _spoolDirectory = path; }
    /// A client configuration that trusts the server's certificate (TLS only).
    QSslConfiguration clientSslConfiguration() const;

    HttpRouter &router() { return _router; }
    FaultInjector &faults() { return _faults; }

    /// The answer to the next request that arrives, before the router is asked.
    void enqueueResponse(const HttpResponse &response, const Fault &fault = {});

    /// The requests received so far; large bodies appear with their size and first bytes.
    QList<HttpRequest> requests() const { return _requests; }
    void clearRequests() { _requests.clear(); }
    /// Runs the event loop until `count` requests have arrived in total.
    bool waitForRequests(int count, int timeoutMilliseconds = 5000);
    /// Connections accepted since the start.
    int connectionCount() const { return _connectionCount; }

    /// Requests of `verb` ("*": any verb) that have arrived and whose answer has
    /// not started to go out yet: held by a delay, or never answered while their
    /// connection stays open. A client that sends a request only after the
    /// previous answer arrived never has more than one in flight.
    int requestsInFlight(const QByteArray &verb = "*") const;
    /// The most requests of `verb` that were in flight at once since the start or
    /// the last reset.
    int peakRequestsInFlight(const QByteArray &verb = "*") const { return _peakInFlight.value(verb); }
    void resetPeakRequestsInFlight() { _peakInFlight.clear(); }

signals:
    /// A request's head has arrived (its body may still be on its way).
    void requestStarted(const LNT::Test::HttpRequest &head);
    void requestReceived(const LNT::Test::HttpRequest &request);
    /// The answer to a request has been chosen (before faults and delays apply).
    void requestAnswered(const LNT::Test::HttpRequest &request, int status);

private:
    void acceptConnection(qintptr socketDescriptor);
    void answer(HttpConnection *connection, const HttpRequest &request);

    std::unique_ptr<QTcpServer> _listener;
    Transport _transport = Transport::Plain;
    QSslConfiguration _serverSslConfiguration;
    TestCertificate _certificate;
    HttpRouter _router;
    FaultInjector _faults;
    struct ScriptedAnswer
    {
        HttpResponse response;
        Fault fault;
    };
    QQueue<ScriptedAnswer> _script;
    QList<HttpRequest> _requests;
    QList<HttpConnection *> _connections;
    QHash<HttpConnection *, QByteArray> _unansweredVerbs; ///< the verb each connection awaits an answer to
    QHash<QByteArray, int> _peakInFlight; ///< by verb, "*" for all
    int _connectionCount = 0;
    QString _errorString;
    QString _spoolDirectory;
};

} // namespace Test
} // namespace LNT
