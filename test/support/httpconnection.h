#pragma once

#include "faultinjector.h"
#include "httpmessage.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <functional>

namespace LNT {
namespace Test {

/// One client connection of the test server: reads HTTP/1.1 requests (with
/// Content-Length or chunked bodies, several per connection) and writes the
/// answers it is given, disturbed as the fault says. Requests on one connection
/// are answered in order; the next one is read only after the previous answer.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    /// Called for every complete request; the receiver answers with `respond`.
    using RequestHandler = std::function<void(HttpConnection *, const HttpRequest &)>;

    HttpConnection(QTcpSocket *socket, int id, bool encrypted, RequestHandler handler, QObject *parent = nullptr);

    int id() const { return _id; }
    void respond(const HttpRequest &request, const HttpResponse &response, const Fault &fault);
    /// Drops the connection at once.
    void abort();

signals:
    void closed(LNT::Test::HttpConnection *connection);

private:
    enum class ParseResult { Incomplete, Complete, Malformed };

    void readRequests();
    ParseResult parseRequest(HttpRequest *request, qsizetype *consumed) const;
    void deliver(const HttpRequest &request, const HttpResponse &response, const Fault &fault);
    QByteArray serializeHead(const HttpRequest &request, const HttpResponse &response) const;
    QByteArray serializeBody(const HttpRequest &request, const HttpResponse &response) const;

    QPointer<QTcpSocket> _socket;
    int _id;
    bool _encrypted;
    RequestHandler _handler;
    QByteArray _buffer;
    bool _awaitingAnswer = false; ///< a request is being answered; later ones wait
    bool _silenced = false; ///< a request got no answer; the connection stays open and mute
};

} // namespace Test
} // namespace LNT
