#include "httpconnection.h"

#include <QDateTime>
#include <QLocale>
#include <QTimer>

namespace LNT {
namespace Test {

namespace {
// Reads the chunked body that starts at `position`; returns false while it is incomplete.
bool readChunkedBody(const QByteArray &buffer, qsizetype position, QByteArray *body, qsizetype *end, bool *malformed)
{
    body->clear();
    while (true) {
        const qsizetype lineEnd = buffer.indexOf("\r\n", position);
        if (lineEnd < 0)
            return false;
        QByteArray sizeText = buffer.mid(position, lineEnd - position);
        const qsizetype extension = sizeText.indexOf(';');
        if (extension >= 0)
            sizeText.truncate(extension);
        bool ok = false;
        const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            *malformed = true;
            return false;
        }
        position = lineEnd + 2;
        if (size == 0) {
            // Trailer headers end with an empty line.
            const qsizetype trailerEnd = buffer.indexOf("\r\n", position);
            if (trailerEnd < 0)
                return false;
            if (trailerEnd == position) {
                *end = position + 2;
                return true;
            }
            const qsizetype afterTrailers = buffer.indexOf("\r\n\r\n", position);
            if (afterTrailers < 0)
                return false;
            *end = afterTrailers + 4;
            return true;
        }
        if (buffer.size() < position + size + 2)
            return false;
        body->append(buffer.mid(position, size));
        position += size + 2;
    }
}

bool statusHasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}
} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, int id, bool encrypted, RequestHandler handler, QObject *parent)
    : QObject(parent)
    , _socket(socket)
    , _id(id)
    , _encrypted(encrypted)
    , _handler(std::move(handler))
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readRequests);
    connect(socket, &QTcpSocket::disconnected, this, [this] { emit closed(this); });
}

void HttpConnection::abort()
{
    if (_socket)
        _socket->abort();
}

void HttpConnection::readRequests()
{
    if (!_socket)
        return;
    _buffer.append(_socket->readAll());
    while (!_awaitingAnswer && !_silenced && !_buffer.isEmpty()) {
        HttpRequest request;
        qsizetype consumed = 0;
        const ParseResult result = parseRequest(&request, &consumed);
        if (result == ParseResult::Incomplete)
            return;
        if (result == ParseResult::Malformed) {
            _buffer.clear();
            HttpRequest bad;
            respond(bad, HttpResponse::withStatus(400), Fault());
            _socket->disconnectFromHost();
            return;
        }
        _buffer.remove(0, consumed);
        _awaitingAnswer = true;
        _handler(this, request);
    }
}

HttpConnection::ParseResult HttpConnection::parseRequest(HttpRequest *request, qsizetype *consumed) const
{
    const qsizetype headEnd = _buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return _buffer.size() > 1024 * 1024 ? ParseResult::Malformed : ParseResult::Incomplete;
    const QList<QByteArray> lines = _buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3)
        return ParseResult::Malformed;
    request->verb = requestLine.at(0);
    request->target = requestLine.at(1);
    request->version = requestLine.at(2);
    request->encrypted = _encrypted;
    request->connectionId = _id;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return ParseResult::Malformed;
        request->headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    }
    const qsizetype bodyStart = headEnd + 4;
    if (request->header("Transfer-Encoding").toLower().contains("chunked")) {
        request->chunked = true;
        bool malformed = false;
        qsizetype end = 0;
        if (!readChunkedBody(_buffer, bodyStart, &request->body, &end, &malformed))
            return malformed ? ParseResult::Malformed : ParseResult::Incomplete;
        *consumed = end;
        return ParseResult::Complete;
    }
    qlonglong length = 0;
    if (request->hasHeader("Content-Length")) {
        bool ok = false;
        length = request->header("Content-Length").toLongLong(&ok);
        if (!ok || length < 0)
            return ParseResult::Malformed;
    }
    if (_buffer.size() < bodyStart + length)
        return ParseResult::Incomplete;
    request->body = _buffer.mid(bodyStart, length);
    *consumed = bodyStart + length;
    return ParseResult::Complete;
}

void HttpConnection::respond(const HttpRequest &request, const HttpResponse &response, const Fault &fault)
{
    if (fault.delivery == Fault::NoAnswer) {
        // The connection stays open and never speaks again, like a hung server.
        _silenced = true;
        return;
    }
    if (fault.delayMilliseconds > 0) {
        QTimer::singleShot(fault.delayMilliseconds, this, [=] { deliver(request, response, fault); });
        return;
    }
    deliver(request, response, fault);
}

void HttpConnection::deliver(const HttpRequest &request, const HttpResponse &response, const Fault &fault)
{
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (fault.delivery == Fault::CloseConnection) {
        _socket->abort();
        return;
    }
    const QByteArray head = serializeHead(request, response);
    const QByteArray body = serializeBody(request, response);
    if (fault.delivery == Fault::CutMidBody || fault.delivery == Fault::StallMidBody) {
        const qint64 kept = fault.bytesBeforeCut < 0 ? body.size() / 2 : qMin<qint64>(fault.bytesBeforeCut, body.size());
        _socket->write(head + body.left(kept));
        if (fault.delivery == Fault::CutMidBody)
            _socket->disconnectFromHost();
        else
            _silenced = true;
        return;
    }
    _socket->write(head + body);
    const bool closeAfter = request.header("Connection").toLower() == "close"
        || response.header("Connection").toLower() == "close";
    if (closeAfter) {
        _socket->disconnectFromHost();
        return;
    }
    _awaitingAnswer = false;
    if (!_buffer.isEmpty() || _socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &HttpConnection::readRequests);
}

QByteArray HttpConnection::serializeHead(const HttpRequest &request, const HttpResponse &response) const
{
    const QByteArray reason = response.reason.isEmpty() ? HttpResponse::standardReason(response.status) : response.reason;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason + "\r\n";
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (!response.hasHeader("Date")) {
        const QString date = QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
        head += "Date: " + date.toLatin1() + "\r\n";
    }
    const bool bodyAllowed = !statusHasNoBody(response.status);
    if (bodyAllowed && response.chunkedBody) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (bodyAllowed && !response.hasHeader("Content-Length")) {
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    Q_UNUSED(request);
    head += "\r\n";
    return head;
}

QByteArray HttpConnection::serializeBody(const HttpRequest &request, const HttpResponse &response) const
{
    if (request.verb == "HEAD" || statusHasNoBody(response.status))
        return {};
    if (!response.chunkedBody)
        return response.body;
    QByteArray encoded;
    const qsizetype chunkSize = 16 * 1024;
    for (qsizetype position = 0; position < response.body.size(); position += chunkSize) {
        const QByteArray chunk = response.body.mid(position, chunkSize);
        encoded += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    encoded += "0\r\n\r\n";
    return encoded;
}

} // namespace Test
} // namespace LNT
