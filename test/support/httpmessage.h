#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QUrlQuery>

namespace LNT {
namespace Test {

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

/// One request as the test server received it, kept for assertions.
struct HttpRequest
{
    QByteArray verb;
    QByteArray target; ///< the request target as sent: path and query, still encoded
    QByteArray version; ///< "HTTP/1.1"
    HttpHeaderList headers; ///< in arrival order, names as sent
    QByteArray body; ///< decoded body (chunked bodies are joined)
    bool chunked = false; ///< the body came with "Transfer-Encoding: chunked"
    bool encrypted = false; ///< the request came over TLS
    int connectionId = 0; ///< the TCP connection that carried it, counted from 1

    /// The first value of a header, looked up without regard to case; empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    /// Every value of a header, in arrival order.
    QList<QByteArray> headerValues(const QByteArray &name) const;
    /// The decoded path without the query.
    QString path() const;
    QUrlQuery query() const;
};

/// One answer of the test server. What happens to it on the wire (delays, cuts)
/// is the business of the fault-injection layer, not of this type.
struct HttpResponse
{
    int status = 200;
    QByteArray reason; ///< empty: the usual phrase of the status
    HttpHeaderList headers;
    QByteArray body;
    bool chunkedBody = false; ///< send the body with "Transfer-Encoding: chunked"

    /// Replaces every header of that name (without regard to case) by one value.
    HttpResponse &setHeader(const QByteArray &name, const QByteArray &value);
    HttpResponse &addHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;

    static HttpResponse ok(const QByteArray &body = {}, const QByteArray &contentType = "text/plain");
    static HttpResponse withStatus(int status, const QByteArray &body = {});
    static HttpResponse redirect(int status, const QByteArray &location);
    static QByteArray standardReason(int status);
};

} // namespace Test
} // namespace LNT

Q_DECLARE_METATYPE(LNT::Test::HttpRequest)
Q_DECLARE_METATYPE(LNT::Test::HttpResponse)
