/*
 * Gives requests and responses their header lookup, splits a request target into path and query,
 * and builds responses with a body from memory or from a file. Headers are kept as a list in
 * order, duplicates included, and names are compared without regard to case. The setters return
 * the response itself so that calls can be chained, and the static builders start from a default
 * response and change what they need.
 */
#include "httpmessage.h"

#include <QFile>
#include <QUrl>

namespace LNT {
namespace Test {

namespace {
// The first match wins when a header is repeated. A missing header and one with an empty value
// both give an empty result; contains tells them apart.
QByteArray firstValue(const HttpHeaderList &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

bool contains(const HttpHeaderList &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}
} // namespace

QByteArray HttpRequest::header(const QByteArray &name) const
{
    return firstValue(headers, name);
}

bool HttpRequest::hasHeader(const QByteArray &name) const
{
    return contains(headers, name);
}

// Collects repeated headers in the order they arrived, where header would show just the first.
QList<QByteArray> HttpRequest::headerValues(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(header.second);
    }
    return values;
}

// The query is cut off before decoding, so an encoded question mark stays part of the path:
// "/a%3Fb%20c?x=1" gives "/a?b c".
QString HttpRequest::path() const
{
    const int queryStart = target.indexOf('?');
    const QByteArray encodedPath = queryStart < 0 ? target : target.left(queryStart);
    return QUrl::fromPercentEncoding(encodedPath);
}

QUrlQuery HttpRequest::query() const
{
    const int queryStart = target.indexOf('?');
    if (queryStart < 0)
        return {};
    return QUrlQuery(QString::fromLatin1(target.mid(queryStart + 1)));
}

// Removes every header of that name, however it is capitalised, and puts the new one at the end.
// addHeader keeps the earlier ones, for headers that may be repeated.
HttpResponse &HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    headers.removeIf([&](const QPair<QByteArray, QByteArray> &header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
    headers.append({ name, value });
    return *this;
}

HttpResponse &HttpResponse::addHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({ name, value });
    return *this;
}

// Opens the file at once and fixes the range to send; on failure the response is left unchanged.
// Offset and length are fitted to the size: for 100 bytes, offset 30 with length -1 or 200 gives
// 70 bytes, and offset 150 gives an empty body at 100. The file is held by a shared pointer, so
// copies of the response use the same open file.
bool HttpResponse::setBodyFile(const QString &path, qint64 offset, qint64 length)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file->size();
    offset = qBound<qint64>(0, offset, size);
    bodyFile = std::move(file);
    bodyFileOffset = offset;
    bodyFileLength = length < 0 ? size - offset : qMin(length, size - offset);
    body.clear();
    return true;
}

// A file body takes precedence over the one in memory. HttpConnection announces this number as the
// Content-Length.
qint64 HttpResponse::bodySize() const
{
    return bodyFile ? bodyFileLength : body.size();
}

QByteArray HttpResponse::header(const QByteArray &name) const
{
    return firstValue(headers, name);
}

bool HttpResponse::hasHeader(const QByteArray &name) const
{
    return contains(headers, name);
}

HttpResponse HttpResponse::ok(const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse response;
    response.body = body;
    if (!contentType.isEmpty())
        response.setHeader("Content-Type", contentType);
    return response;
}

HttpResponse HttpResponse::withStatus(int status, const QByteArray &body)
{
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

HttpResponse HttpResponse::redirect(int status, const QByteArray &location)
{
    HttpResponse response;
    response.status = status;
    response.setHeader("Location", location);
    return response;
}

// Supplies the text of the status line when a response sets no reason of its own. A status not
// listed here is still sent with its number, only the text is "Unknown".
QByteArray HttpResponse::standardReason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 202: return "Accepted";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 501: return "Not Implemented";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
    }
}

} // namespace Test
} // namespace LNT
