#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <memory>

class QFile;

namespace LNT {
namespace Test {

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

/// One request as the test server received it, kept for assertions.
///
/// A body larger than `bodyMemoryLimit` is spooled to a file while it arrives, so that
/// a large upload never sits in memory: `body` then holds only its first bytes,
/// `bodySize` the whole size, and `bodyFilePath` names the spooled file while the
/// request is being answered (the server removes the file afterwards, and recorded
/// requests carry an empty path).
struct HttpRequest
{
    static constexpr qint64 bodyMemoryLimit = 1024 * 1024;

    QByteArray verb;
    QByteArray target; ///< the request target as sent: path and query, still encoded
    QByteArray version; ///< "HTTP/1.1"
    HttpHeaderList headers; ///< in arrival order, names as sent
    QByteArray body; ///< decoded body (chunked bodies are joined); only its start when spooled
    qint64 bodySize = 0; ///< size of the whole decoded body
    QString bodyFilePath; ///< the spooled body while the request is answered; empty otherwise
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
    /// The whole body is in `body` (it was small enough to stay in memory).
    bool isBodyInMemory() const { return body.size() == bodySize; }
};

/// One answer of the test server. What happens to it on the wire (delays, cuts)
/// is the business of the fault-injection layer, not of this type.
///
/// The body comes from memory (`body`) or, for file contents of any size, from a
/// byte range of a file that is streamed in large blocks (`setBodyFile`).
struct HttpResponse
{
    int status = 200;
    QByteArray reason; ///< empty: the usual phrase of the status
    HttpHeaderList headers;
    QByteArray body;
    bool chunkedBody = false; ///< send the body with "Transfer-Encoding: chunked"
    std::shared_ptr<QFile> bodyFile; ///< open for reading; replaces `body` when set
    qint64 bodyFileOffset = 0;
    qint64 bodyFileLength = 0;

    /// Sends `length` bytes of the file from `offset` on (-1: up to its end) as the body.
    /// The file is opened now, so a later replacement of the path does not change the
    /// answer. Returns false when it cannot be opened.
    bool setBodyFile(const QString &path, qint64 offset = 0, qint64 length = -1);
    qint64 bodySize() const;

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
