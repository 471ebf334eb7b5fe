/*
 * Turns the bytes of one socket into requests for a handler and writes each answer back, disturbed
 * by the given fault. readRequests fills the buffer and drives consume, a state machine that can
 * stop at any byte and go on when more arrives; a finished request goes to the handler, which
 * answers through respond. From there deliver fills the outgoing record, sendMore empties it as
 * the socket drains, and finishSending closes, mutes or frees the connection. The flag
 * _awaitingAnswer links the two halves: while it is set, no further request is read.
 */
#include "httpconnection.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QTemporaryFile>
#include <QTimer>

#include <unistd.h>

namespace LNT {
namespace Test {

namespace {
// Large blocks keep a 1 GiB transfer from costing hundreds of thousands of event-loop turns.
constexpr qint64 readBlockSize = 4 * 1024 * 1024;
constexpr qint64 sendBlockSize = 2 * 1024 * 1024;
constexpr qint64 sendHighWater = 8 * 1024 * 1024; ///< unsent bytes the socket may hold before we wait
// This limit and the next apply only while the end of the head or line has not been found; they
// keep the buffer from growing without end when a client never sends it.
constexpr qsizetype maximumHeadSize = 1024 * 1024;
constexpr qsizetype maximumLineSize = 64 * 1024;
constexpr qsizetype memoryChunkSize = 16 * 1024;

// Such answers end with their headers. deliver drops the body and serializeHead adds no
// Content-Length for them, since a client would take body bytes for the start of the next answer.
bool statusHasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Frames a body held in memory, last chunk included. A body of 40000 bytes becomes chunks of
// 16384, 16384 and 7232 bytes, with the sizes written in hex as 4000, 4000 and 1c40; an empty body
// yields just the last chunk.
QByteArray encodeChunked(const QByteArray &body)
{
    QByteArray encoded;
    for (qsizetype position = 0; position < body.size(); position += memoryChunkSize) {
        const QByteArray chunk = body.mid(position, memoryChunkSize);
        encoded += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    encoded += "0\r\n\r\n";
    return encoded;
}
} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, int id, bool encrypted, RequestHandler handler, QObject *parent)
    : QObject(parent)
    , _socket(socket)
    , _id(id)
    , _encrypted(encrypted)
    , _handler(std::move(handler))
    , _spoolDirectory(QDir::tempPath())
{
    // As a child, the socket is destroyed together with this object; the QPointer turns null
    // should it go earlier, which is why the methods test it.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readRequests);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::sendMore);
    connect(socket, &QTcpSocket::disconnected, this, [this] { emit closed(this); });
}

HttpConnection::~HttpConnection()
{
    // A body cut off in the middle of its arrival leaves no spool file behind.
    if (_spool)
        _spool->remove();
}

void HttpConnection::abort()
{
    if (_socket)
        _socket->abort();
}

void HttpConnection::readRequests()
{
    // While an answer is due, further bytes stay unread in the buffer or the socket, so requests
    // sent back to back are answered in order.
    while (_socket && !_awaitingAnswer && !_silenced) {
        const Step step = consume();
        if (step == Step::Malformed) {
            rejectMalformed();
            return;
        }
        if (step == Step::Complete) {
            // The state is reset before the handler runs, because the handler may answer at once.
            // finishSending then clears _awaitingAnswer within this very call, and setting the
            // flag afterwards would block the connection for good.
            HttpRequest request = std::move(_request);
            _request = HttpRequest();
            _readState = ReadState::Head;
            _awaitingAnswer = true;
            _handler(this, request);
            continue;
        }
        // consume needs more data. Used bytes are dropped here, once per read and not once per
        // parsed piece, and an unfinished rest moves to the front so that new data joins on behind
        // it.
        if (_bufferPosition >= _buffer.size()) {
            _buffer.resize(0); // keeps the capacity for the next block
            _bufferPosition = 0;
        } else if (_bufferPosition > 0) {
            _buffer.remove(0, _bufferPosition);
            _bufferPosition = 0;
        }
        const qint64 available = qMin(_socket->bytesAvailable(), readBlockSize);
        if (available <= 0)
            return;
        const qsizetype kept = _buffer.size();
        _buffer.resize(kept + available);
        const qint64 got = _socket->read(_buffer.data() + kept, available);
        // read may return less than asked, or -1, so the buffer shrinks back to what really
        // arrived; otherwise consume would parse filler bytes.
        _buffer.resize(kept + qMax<qint64>(got, 0));
        if (got <= 0)
            return;
    }
}

// Each turn of the loop handles one state and measures the unread bytes afresh. NeedMore leaves
// state and position as they are, so the next call resumes at the same place, even in the middle
// of a chunk.
HttpConnection::Step HttpConnection::consume()
{
    while (true) {
        const qsizetype available = _buffer.size() - _bufferPosition;
        switch (_readState) {
        case ReadState::Head: {
            if (available == 0)
                return Step::NeedMore;
            const Step step = parseHead();
            if (step == Step::Complete)
                emit headReceived(_request);
            // parseHead moves the state on only when a body follows. If it is still Head, as with
            // "Content-Length: 0", the request is already complete.
            if (step != Step::Complete || _readState == ReadState::Head)
                return step;
            break;
        }
        case ReadState::FixedBody:
        case ReadState::ChunkData: {
            // Never takes more than the body still lacks: with 10 bytes to go and 25 in the
            // buffer, 10 are taken and 15 stay for the next chunk mark or request.
            const qint64 taken = qMin<qint64>(available, _bodyRemaining);
            if (taken > 0 && !appendBody(_buffer.constData() + _bufferPosition, taken))
                return Step::Malformed;
            _bufferPosition += taken;
            _bodyRemaining -= taken;
            if (_bodyRemaining > 0)
                return Step::NeedMore;
            if (_readState == ReadState::FixedBody) {
                finishBody();
                return Step::Complete;
            }
            _readState = ReadState::ChunkDataEnd;
            break;
        }
        case ReadState::ChunkSize: {
            const qsizetype lineEnd = _buffer.indexOf("\r\n", _bufferPosition);
            if (lineEnd < 0)
                return available > maximumLineSize ? Step::Malformed : Step::NeedMore;
            QByteArray sizeText = _buffer.mid(_bufferPosition, lineEnd - _bufferPosition);
            // A chunk extension after the semicolon is ignored: "1A;x=1" announces 26 bytes. Size
            // zero marks the last chunk, after which only trailers follow.
            const qsizetype extension = sizeText.indexOf(';');
            if (extension >= 0)
                sizeText.truncate(extension);
            bool ok = false;
            const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0)
                return Step::Malformed;
            _bufferPosition = lineEnd + 2;
            _bodyRemaining = size;
            _readState = size == 0 ? ReadState::Trailers : ReadState::ChunkData;
            break;
        }
        case ReadState::ChunkDataEnd:
            if (available < 2)
                return Step::NeedMore;
            if (_buffer.mid(_bufferPosition, 2) != "\r\n")
                return Step::Malformed;
            _bufferPosition += 2;
            _readState = ReadState::ChunkSize;
            break;
        case ReadState::Trailers: {
            const qsizetype lineEnd = _buffer.indexOf("\r\n", _bufferPosition);
            if (lineEnd < 0)
                return available > maximumLineSize ? Step::Malformed : Step::NeedMore;
            // Trailer lines are skipped without being stored; the empty line ends the request.
            // With no trailers it comes right after the last chunk's size line.
            const bool emptyLine = lineEnd == _bufferPosition;
            _bufferPosition = lineEnd + 2;
            if (emptyLine) {
                finishBody();
                return Step::Complete;
            }
            break;
        }
        }
    }
}

// Parses nothing until the whole head is in the buffer, so a NeedMore leaves the request untouched
// and the search is simply repeated after the next read. On success the position stands at the
// first body byte.
HttpConnection::Step HttpConnection::parseHead()
{
    const qsizetype headEnd = _buffer.indexOf("\r\n\r\n", _bufferPosition);
    if (headEnd < 0)
        return _buffer.size() - _bufferPosition > maximumHeadSize ? Step::Malformed : Step::NeedMore;
    // Splitting at the line feed leaves a carriage return at the end of each line, which trimmed()
    // removes.
    const QList<QByteArray> lines = _buffer.mid(_bufferPosition, headEnd - _bufferPosition).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3)
        return Step::Malformed;
    _request.verb = requestLine.at(0);
    _request.target = requestLine.at(1);
    _request.version = requestLine.at(2);
    _request.encrypted = _encrypted;
    _request.connectionId = _id;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return Step::Malformed;
        _request.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    }
    _bufferPosition = headEnd + 4;

    bool hasBody = false;
    // Chunked framing is tested first and so wins over a Content-Length sent along with it. With
    // neither header the request has no body.
    if (_request.header("Transfer-Encoding").toLower().contains("chunked")) {
        _request.chunked = true;
        _readState = ReadState::ChunkSize;
        hasBody = true;
    } else if (_request.hasHeader("Content-Length")) {
        bool ok = false;
        const qlonglong length = _request.header("Content-Length").toLongLong(&ok);
        if (!ok || length < 0)
            return Step::Malformed;
        if (length > 0) {
            _bodyRemaining = length;
            _readState = ReadState::FixedBody;
            hasBody = true;
        }
    }
    // Clients such as curl wait for this before they send a large body.
    if (hasBody && _request.header("Expect").toLower() == "100-continue")
        _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    return Step::Complete;
}

// Stores the next piece of the body, in memory until the limit would be passed and in a file from
// then on. Were the limit 100, with 80 bytes held and 50 arriving, the file would get the 80 and
// then the 50, while the record in memory would stop at 100. False means that the file could not
// be opened or written.
bool HttpConnection::appendBody(const char *data, qint64 size)
{
    _request.bodySize += size;
    if (!_spool) {
        if (_request.body.size() + size <= HttpRequest::bodyMemoryLimit) {
            _request.body.append(data, size);
            return true;
        }
        auto spool = std::make_unique<QTemporaryFile>(_spoolDirectory + QStringLiteral("/body-XXXXXX"));
        // The file must outlive this object, since finishBody passes on its path. Until then the
        // destructor and rejectMalformed remove it by hand.
        spool->setAutoRemove(false);
        if (!spool->open())
            return false;
        if (spool->write(_request.body) != _request.body.size()) {
            spool->remove();
            return false;
        }
        _spool = std::move(spool);
        // The record keeps the start of the body.
        const qint64 kept = qMin<qint64>(size, HttpRequest::bodyMemoryLimit - _request.body.size());
        _request.body.append(data, kept);
    }
    return _spool->write(data, size) == size;
}

// Does nothing for a body that fitted into memory. For a spooled one the request gets the file's
// path, and releasing _spool keeps the destructor from deleting a file that now belongs to the
// request.
void HttpConnection::finishBody()
{
    if (!_spool)
        return;
    _spool->close();
    _request.bodyFilePath = _spool->fileName();
    _spool.reset();
}

void HttpConnection::rejectMalformed()
{
    // Also reached when a large body cannot be spooled (a full disk): the client hears
    // of it, and nothing half-received reaches a handler.
    if (_spool) {
        _spool->remove();
        _spool.reset();
    }
    _buffer.clear();
    _bufferPosition = 0;
    // Stays set, as the answer closes the connection: after broken framing there is no telling
    // where a next request would start.
    _awaitingAnswer = true;
    HttpRequest bad;
    HttpResponse response = HttpResponse::withStatus(400);
    response.setHeader("Connection", "close");
    deliver(bad, response, Fault());
}

void HttpConnection::respond(const HttpRequest &request, const HttpResponse &response, const Fault &fault)
{
    if (fault.delivery == Fault::NoAnswer) {
        // The connection stays open and never speaks again, like a hung server.
        _silenced = true;
        return;
    }
    if (fault.delayMilliseconds > 0) {
        // The lambda holds copies, because the caller's references may be gone when the timer
        // fires. With this object as context, the timer does nothing once the connection has been
        // destroyed.
        QTimer::singleShot(fault.delayMilliseconds, this, [=] { deliver(request, response, fault); });
        return;
    }
    deliver(request, response, fault);
}

void HttpConnection::deliver(const HttpRequest &request, const HttpResponse &response, const Fault &fault)
{
    // The client may have left during the delay or while the handler was working.
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState)
        return;
    emit answerStarted(this);
    if (fault.delivery == Fault::CloseConnection) {
        _socket->abort();
        return;
    }
    const bool bodyAllowed = request.verb != "HEAD" && !statusHasNoBody(response.status);
    const bool chunked = bodyAllowed && response.chunkedBody;
    Outgoing outgoing;
    // Written before a cut shortens anything, so the Content-Length still promises the whole body
    // and the client can tell that bytes are missing.
    outgoing.pending = serializeHead(response, chunked);
    QByteArray memoryBody;
    if (bodyAllowed && response.bodyFile) {
        outgoing.file = response.bodyFile;
        outgoing.fileOffset = response.bodyFileOffset;
        outgoing.fileRemaining = response.bodyFileLength;
        outgoing.chunked = chunked;
        outgoing.terminateChunks = chunked;
    } else if (bodyAllowed) {
        // Already framed here, so outgoing.chunked stays false for a memory body; otherwise it
        // applies to file blocks.
        memoryBody = chunked ? encodeChunked(response.body) : response.body;
    }

    if (fault.delivery == Fault::CutMidBody || fault.delivery == Fault::StallMidBody) {
        // For a chunked memory body the count includes the framing: "hello" takes 15 bytes
        // encoded, and half of it, 7, ends after "hell". For a file body just the file's own bytes
        // count.
        const qint64 total = outgoing.file ? outgoing.fileRemaining : memoryBody.size();
        const qint64 kept = fault.bytesBeforeCut < 0 ? total / 2 : qMin<qint64>(fault.bytesBeforeCut, total);
        if (outgoing.file) {
            outgoing.fileRemaining = kept;
            outgoing.terminateChunks = false;
        } else {
            memoryBody.truncate(kept);
        }
        outgoing.after = fault.delivery == Fault::CutMidBody ? AfterSending::Close : AfterSending::Stall;
    } else {
        // HTTP/1.0 closes unless the client asks for keep-alive; later versions stay open unless
        // either side says close.
        const bool http10 = request.version == "HTTP/1.0" && request.header("Connection").toLower() != "keep-alive";
        const bool closeAfter = http10 || request.header("Connection").toLower() == "close"
            || response.header("Connection").toLower() == "close";
        outgoing.after = closeAfter ? AfterSending::Close : AfterSending::KeepAlive;
    }
    // Head and memory body go out in a single write; just file bodies are sent in blocks.
    outgoing.pending += memoryBody;
    if (outgoing.terminateChunks && outgoing.fileRemaining == 0)
        outgoing.pending += "0\r\n\r\n"; // an empty file body still needs the last chunk
    outgoing.active = true;
    _outgoing = std::move(outgoing);
    sendMore();
}

// Headers set by the handler come first and are not overruled: Date and Content-Length are added
// only when absent.
QByteArray HttpConnection::serializeHead(const HttpResponse &response, bool chunked) const
{
    const QByteArray reason = response.reason.isEmpty() ? HttpResponse::standardReason(response.status) : response.reason;
    QByteArray text = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason + "\r\n";
    for (const auto &header : response.headers)
        text += header.first + ": " + header.second + "\r\n";
    if (!response.hasHeader("Date")) {
        // The C locale keeps the day and month names English, as HTTP requires, whatever the
        // system's language.
        const QString date = QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
        text += "Date: " + date.toLatin1() + "\r\n";
    }
    if (chunked) {
        text += "Transfer-Encoding: chunked\r\n";
    } else if (!statusHasNoBody(response.status) && !response.hasHeader("Content-Length")) {
        // Also for HEAD: the length is the one a GET would have.
        text += "Content-Length: " + QByteArray::number(response.bodySize()) + "\r\n";
    }
    text += "\r\n";
    return text;
}

// Runs when an answer starts and again whenever the socket has written something; without an
// active answer it does nothing. Each turn writes the pending bytes first, then the next file
// block, so the head and the chunk framing keep their place.
void HttpConnection::sendMore()
{
    while (_socket && _outgoing.active) {
        // Tested before each block is added, so a file body can queue somewhat less than 10 MiB:
        // just under 8 MiB plus one block of 2 MiB.
        if (_socket->bytesToWrite() >= sendHighWater)
            return; // bytesWritten brings us back
        if (!_outgoing.pending.isEmpty()) {
            _socket->write(_outgoing.pending);
            _outgoing.pending.clear();
            continue;
        }
        if (_outgoing.fileRemaining > 0) {
            QByteArray &block = _sendBlock; // reused: no allocation per block
            block.resize(qMin(sendBlockSize, _outgoing.fileRemaining));
            // pread: several answers may share one open file, each with its own position.
            const ssize_t got = ::pread(_outgoing.file->handle(), block.data(), block.size(), _outgoing.fileOffset);
            if (got <= 0) {
                // The file shrank or cannot be read: the client sees a cut body, never wrong bytes.
                _outgoing = Outgoing();
                _socket->abort();
                return;
            }
            // pread may return less than asked. The block, the offset and the chunk size all
            // follow the real count, and the next turn goes on from there.
            block.truncate(got);
            _outgoing.fileOffset += got;
            _outgoing.fileRemaining -= got;
            if (_outgoing.chunked) {
                _outgoing.pending = QByteArray::number(qint64(got), 16) + "\r\n" + block + "\r\n";
                if (_outgoing.fileRemaining == 0 && _outgoing.terminateChunks)
                    _outgoing.pending += "0\r\n\r\n";
                continue;
            }
            _socket->write(block.constData(), got);
            continue;
        }
        finishSending();
        return;
    }
}

void HttpConnection::finishSending()
{
    const AfterSending after = _outgoing.after;
    // Cleared before the socket is touched, so that a later bytesWritten finds no active answer
    // and cannot finish it twice.
    _outgoing = Outgoing();
    switch (after) {
    case AfterSending::Close:
        // Unlike abort, this lets the queued bytes go out first. _awaitingAnswer stays set, so
        // whatever the client still sends is not parsed.
        _socket->disconnectFromHost();
        return;
    case AfterSending::Stall:
        _silenced = true;
        return;
    case AfterSending::KeepAlive:
        _awaitingAnswer = false;
        // Bytes that have already arrived may cause no further readyRead, so a waiting request has
        // to be picked up here. Going through the event loop avoids a recursion that would deepen
        // with each request answered at once.
        if (!_buffer.isEmpty() || _socket->bytesAvailable() > 0)
            QTimer::singleShot(0, this, &HttpConnection::readRequests);
        return;
    }
}

} // namespace Test
} // namespace LNT
