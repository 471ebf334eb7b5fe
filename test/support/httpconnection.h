#pragma once

#include "faultinjector.h"
#include "httpmessage.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <functional>
#include <memory>

class QFile;

namespace LNT {
namespace Test {

/// One client connection of the test server: reads HTTP/1.1 requests (with
/// Content-Length or chunked bodies, several per connection) and writes the
/// answers it is given, disturbed as the fault says. Requests on one connection
/// are answered in order; the next one is read only after the previous answer.
///
/// Bodies of any size travel in large blocks: a request body beyond
/// HttpRequest::bodyMemoryLimit is spooled to a file in the spool folder while it
/// arrives, and a file body of an answer is read and sent a block at a time as the
/// socket drains. "Expect: 100-continue" is answered before the body is read.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    /// Called for every complete request; the receiver answers with `respond`.
    using RequestHandler = std::function<void(HttpConnection *, const HttpRequest &)>;

    HttpConnection(QTcpSocket *socket, int id, bool encrypted, RequestHandler handler, QObject *parent = nullptr);
    ~HttpConnection() override;

    int id() const { return _id; }
    /// Where large request bodies are spooled (default: the system's temporary folder).
    void setSpoolDirectory(const QString &path) { _spoolDirectory = path; }
    void respond(const HttpRequest &request, const HttpResponse &response, const Fault &fault);
    /// Drops the connection at once.
    void abort();

signals:
    void closed(LNT::Test::HttpConnection *connection);
    /// The head of a request has been read; its body may still be on its way.
    void headReceived(const LNT::Test::HttpRequest &head);
    /// The answer to the request being handled starts to go out (or the
    /// connection is closed in its place, as a fault demands).
    void answerStarted(LNT::Test::HttpConnection *connection);

private:
    enum class ReadState { Head, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailers };
    enum class Step { Complete, NeedMore, Malformed };
    enum class AfterSending { KeepAlive, Close, Stall };

    void readRequests();
    Step consume();
    Step parseHead();
    bool appendBody(const char *data, qint64 size);
    void finishBody();
    void rejectMalformed();
    void deliver(const HttpRequest &request, const HttpResponse &response, const Fault &fault);
    QByteArray serializeHead(const HttpResponse &response, bool chunked) const;
    void sendMore();
    void finishSending();

    QPointer<QTcpSocket> _socket;
    int _id;
    bool _encrypted;
    RequestHandler _handler;
    QString _spoolDirectory;
    QByteArray _buffer;
    qsizetype _bufferPosition = 0; ///< bytes of `_buffer` already consumed
    bool _awaitingAnswer = false; ///< a request is being answered; later ones wait
    bool _silenced = false; ///< a request got no answer; the connection stays open and mute

    // The request being read.
    ReadState _readState = ReadState::Head;
    HttpRequest _request;
    qint64 _bodyRemaining = 0; ///< of the fixed body or the current chunk
    std::unique_ptr<QFile> _spool;

    // The answer being sent.
    struct Outgoing
    {
        QByteArray pending; ///< bytes ready to be written (head, memory body, chunk framing)
        std::shared_ptr<QFile> file;
        qint64 fileOffset = 0; ///< where the next file block starts
        qint64 fileRemaining = 0; ///< file bytes still to send
        bool chunked = false; ///< frame the file's blocks as chunks
        bool terminateChunks = false; ///< end the chunked body with its last chunk (not after a cut)
        AfterSending after = AfterSending::KeepAlive;
        bool active = false;
    };
    Outgoing _outgoing;
    QByteArray _sendBlock;
};

} // namespace Test
} // namespace LNT
