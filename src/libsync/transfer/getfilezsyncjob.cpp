#include "getfilezsyncjob.h"

#include "account.h"
#include "bandwidthmanager.h"
#include "checksums.h"
#include "lanternapropagator.h"
#include "utility.h"
#include "zsync.h"
#include "zsynclogging.h"

#include <QRegularExpression>

#include <cstdlib>

namespace LNT {

GETFileZsyncJob::GETFileZsyncJob(LanternaPropagator *propagator, const SyncFileItemPtr &item, const QString &path,
    const QSharedPointer<QFile> &targetFile, const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag,
    const ZsyncStatePtr &seededState, QObject *parent)
    : GETJob(propagator->account(), path, parent)
    , _targetFile(targetFile)
    , _syncItem(item)
    , _propagator(propagator)
    , _requestHeaders(headers)
    , _expectedEtag(expectedEtag)
    , _deltaState(seededState)
{
}

GETFileZsyncJob::~GETFileZsyncJob()
{
    releaseDelta();
}

bool GETFileZsyncJob::releaseDelta()
{
    free(_byteRanges);
    _byteRanges = nullptr;
    _rangeCount = 0;
    zsync_end_receive(_receiver);
    _receiver = nullptr;
    bool completed = true;
    if (_deltaState && !_stateCompleted) {
        _stateCompleted = true;
        completed = zsync_complete(_deltaState.get()) == 0;
    }
    _deltaState.reset();
    return completed;
}

int GETFileZsyncJob::httpStatus() const
{
    return reply() ? reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

void GETFileZsyncJob::fail(const QString &text)
{
    _failureText = text;
    _failureStatus = SyncFileItem::NormalError;
}

void GETFileZsyncJob::endComplete()
{
    _complete = true;
    _failureStatus = SyncFileItem::Success;
    end();
}

void GETFileZsyncJob::end()
{
    if (_ended)
        return;
    _ended = true;
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
    emit finishedSignal();
    deleteLater();
}

bool GETFileZsyncJob::endIfAborted()
{
    if (!_propagator->isAbortRequested())
        return false;
    _failureText = tr("Aborted");
    _failureStatus = SyncFileItem::SoftError;
    end();
    return true;
}

bool GETFileZsyncJob::endIfAbortedOrUnreadable(const QByteArray &checksum)
{
    if (endIfAborted())
        return true;
    if (!checksum.isEmpty())
        return false;
    fail(tr("The file assembled from its blocks could not be read."));
    end();
    return true;
}

void GETFileZsyncJob::startRequest()
{
    // Not from inside start(): whoever starts the job connects to its end first.
    QMetaObject::invokeMethod(this, &GETFileZsyncJob::begin, Qt::QueuedConnection);
}

void GETFileZsyncJob::begin()
{
    if (endIfAborted())
        return;
    if (!_deltaState) {
        fail(tr("Unable to parse zsync file."));
        end();
        return;
    }
    zsync_state *state = _deltaState.get();
    long long got = 0;
    long long total = 0;
    zsync_progress(state, &got, &total);
    qCInfo(lcZsyncGet).noquote() << "Done reading: " + _propagator->getFilePath(_syncItem->_file) + " "
            + QString::number(total > 0 ? double(got) * 100.0 / double(total) : 0.0, 'f', 1) + "% of target seeded.";

    _byteRanges = zsync_needed_byte_ranges(state, &_rangeCount, 0);
    if (!_byteRanges) {
        fail(tr("Failed to get zsync byte ranges."));
        end();
        return;
    }
    qCDebug(lcZsyncGet) << "Number of ranges:" << _rangeCount;
    _blockSize = qint64(state->blocksize);
    _controlSha1 = state->checksum ? QByteArray(state->checksum).toLower() : QByteArray();

    const qint64 controlLength = zsync_file_length(state);
    if (controlLength != _syncItem->_size) {
        // The control file describes another version of the file.
        startFullDownload(QStringLiteral("the control file describes %1 bytes, the file has %2")
                              .arg(controlLength)
                              .arg(_syncItem->_size));
        return;
    }
    if (_rangeCount == 0) {
        _propagator->reportFileTotal(*_syncItem, 0);
        completeAssembly(tr("Unable to complete the file from its local copy."));
        return;
    }

    _receiver = zsync_begin_receive(state, 0);
    if (!_receiver) {
        fail(tr("Failed to initialize zsync receive structure."));
        end();
        return;
    }
    qint64 totalBytes = 0;
    for (int i = 0; i < _rangeCount; ++i)
        totalBytes += _byteRanges[2 * i + 1] - _byteRanges[2 * i] + 1;
    qCDebug(lcZsyncGet) << "Total bytes:" << totalBytes;
    _propagator->reportFileTotal(*_syncItem, totalBytes);

    _phase = Phase::Ranges;
    startCurrentRange(_byteRanges[0], _byteRanges[1]);
}

void GETFileZsyncJob::completeAssembly(const QString &completionError)
{
    if (!releaseDelta()) {
        fail(completionError);
        end();
        return;
    }
    // The blocks were checked one by one against a control file that may describe
    // another version than the server's: the whole file is checked as a download is.
    _phase = Phase::Verifying;
    auto *sha1 = new ComputeChecksum(this);
    sha1->setChecksumType(checksumTypeSha1);
    connect(sha1, &ComputeChecksum::done, this, &GETFileZsyncJob::assembledSha1Computed);
    sha1->start(_targetFile->fileName());
}

void GETFileZsyncJob::assembledSha1Computed(const QByteArray &, const QByteArray &checksum)
{
    if (endIfAbortedOrUnreadable(checksum))
        return;
    if (_controlSha1.isEmpty()) {
        startFullDownload(QStringLiteral("the control file names no SHA-1 of the file"));
        return;
    }
    if (checksum != _controlSha1) {
        startFullDownload(QStringLiteral("the assembled file does not have the control file's SHA-1 (%1, not %2)")
                              .arg(QString::fromLatin1(checksum), QString::fromLatin1(_controlSha1)));
        return;
    }
    _assembledSha1 = checksum;

    // Only the server's own checksum of its version proves the file: of a range
    // answer, else of the listing. Both come through findBestChecksum(), so its
    // type is one ComputeChecksum knows. The download asks for a delta only with
    // a listing checksum; without any, the whole file is fetched all the same.
    const QByteArray expected = !_replyChecksumHeader.isEmpty() ? _replyChecksumHeader : findBestChecksum(_syncItem->_checksumHeader);
    if (expected.isEmpty()) {
        startFullDownload(QStringLiteral("the server names no checksum of its version that could prove the assembled file"));
        return;
    }
    const QByteArray type = parseChecksumHeaderType(expected);
    if (type == checksumTypeSha1) {
        serverChecksumComputed(expected, type, checksum);
        return;
    }
    auto *computation = new ComputeChecksum(this);
    computation->setChecksumType(type);
    connect(computation, &ComputeChecksum::done, this,
        [this, expected](const QByteArray &checksumType, const QByteArray &computed) { serverChecksumComputed(expected, checksumType, computed); });
    computation->start(_targetFile->fileName());
}

void GETFileZsyncJob::serverChecksumComputed(const QByteArray &expectedHeader, const QByteArray &checksumType, const QByteArray &checksum)
{
    if (endIfAbortedOrUnreadable(checksum))
        return;
    const QByteArray computedHeader = makeChecksumHeader(checksumType, checksum);
    if (computedHeader.compare(expectedHeader, Qt::CaseInsensitive) != 0) {
        startFullDownload(QStringLiteral("the assembled file does not have the server's checksum (%1, not %2)")
                              .arg(QString::fromLatin1(computedHeader), QString::fromLatin1(expectedHeader)));
        return;
    }
    endComplete();
}

void GETFileZsyncJob::sendGet(const QMap<QByteArray, QByteArray> &headers)
{
    QNetworkRequest request;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    request.setPriority(QNetworkRequest::LowPriority);
    _consumingBody = false;
    _waitingForData = false;
    QNetworkReply *reply = sendRequest("GET", makeDavUrl(path()), request);
    reply->setReadBufferSize(readBufferSize);
    qCDebug(lcZsyncGet) << _bandwidthManager.data() << (_bandwidthLimited ? "true" : "false");
    if (_bandwidthManager)
        _bandwidthManager->registerDownloadJob(this);
    if (reply->error() != QNetworkReply::NoError)
        qCWarning(lcZsyncGet) << " Network error:" << reply->errorString();
    _rangeOffset = 0;
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileZsyncJob::slotOverallDownloadProgress);
    connect(reply, &QIODevice::readyRead, this, &GETFileZsyncJob::slotReadyRead);
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileZsyncJob::slotMetaDataChanged);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity, Qt::UniqueConnection);
    AbstractNetworkJob::startRequest();
}

void GETFileZsyncJob::startCurrentRange(qint64 first, qint64 last)
{
    if (endIfAborted())
        return;
    _askedFirst = first;
    _askedLast = qMin<qint64>(last, _syncItem->_size - 1);
    _requestHeaders["Range"] = "bytes=" + QByteArray::number(_askedFirst) + '-' + QByteArray::number(_askedLast);
    qCDebug(lcZsyncGet) << _syncItem->_file << "HTTP GET with range" << _requestHeaders["Range"];
    sendGet(_requestHeaders);
}

void GETFileZsyncJob::startFullDownload(const QString &reason)
{
    if (endIfAborted())
        return;
    if (!prepareFullDownload(reason)) {
        end();
        return;
    }
    QMap<QByteArray, QByteArray> headers = _requestHeaders;
    headers.remove("Range");
    sendGet(headers);
}

bool GETFileZsyncJob::prepareFullDownload(const QString &reason)
{
    qCInfo(lcZsyncGet) << "Downloading the whole of" << _syncItem->_file << "instead of its changed blocks:" << reason;
    releaseDelta();
    _phase = Phase::FullDownload;
    if ((!_targetFile->isOpen() && !_targetFile->open(QIODevice::Append | QIODevice::Unbuffered)) || !_targetFile->resize(0)) {
        fail(_targetFile->errorString());
        return false;
    }
    _propagator->reportFileTotal(*_syncItem, _syncItem->_size);
    return true;
}

bool GETFileZsyncJob::isAskedRange(const QByteArray &contentRange) const
{
    static const QRegularExpression pattern(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(contentRange.trimmed()));
    if (!match.hasMatch())
        return false;
    bool firstOk = false;
    bool lastOk = false;
    const qint64 first = match.captured(1).toLongLong(&firstOk);
    const qint64 last = match.captured(2).toLongLong(&lastOk);
    return firstOk && lastOk && first == _askedFirst && last == _askedLast;
}

void GETFileZsyncJob::slotMetaDataChanged()
{
    QNetworkReply *reply = this->reply();
    if (!reply)
        return;
    reply->setReadBufferSize(readBufferSize);
    const int status = httpStatus();
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308 || status == 401) {
        // The base job follows the redirect or renews the login; this body is not the file.
        _consumingBody = false;
        return;
    }
    if (status < 200 || status > 299) {
        // A range the server refuses: its body still goes to the receiver, which
        // rejects it unless it holds the target's own bytes. A refused whole file
        // keeps its body in the reply for the error text.
        _consumingBody = _phase == Phase::Ranges;
        _targetFile->close();
        return;
    }
    if (reply->error() != QNetworkReply::NoError)
        return;

    _replyEtag = getEtagFromReply(reply);
    if (!_expectedEtag.isEmpty() && _expectedEtag != _replyEtag) {
        qCWarning(lcZsyncGet) << "We received a different E-Tag for delta!" << _expectedEtag << "vs" << _replyEtag;
        fail(tr("We received a different E-Tag for delta. Retrying next time."));
        reply->abort();
        return;
    }
    const QVariant lastModified = reply->header(QNetworkRequest::LastModifiedHeader);
    if (lastModified.isValid())
        _replyModTime = Utility::qDateTimeToTime_t(lastModified.toDateTime());

    if (_phase == Phase::Ranges) {
        // The assembled file is proven by the listing's checksum, and recorded
        // under the ETag of the last answer: every range must come from the
        // version the listing named, or a file the server has replaced since
        // would be recorded as its new version. The whole file comes instead,
        // with its own ETag and checksum.
        if (!_replyEtag.isEmpty() && !_syncItem->_etag.isEmpty() && _replyEtag != _syncItem->_etag) {
            _fallbackReason = QStringLiteral("the server's file changed since it was listed (ETag %1, listed %2)")
                                  .arg(QString::fromUtf8(_replyEtag), QString::fromUtf8(_syncItem->_etag));
            reply->abort();
            return;
        }
        if (status == 200) {
            // A server may ignore "Range" and send the whole file: that is the download.
            if (!prepareFullDownload(QStringLiteral("the server ignored the range"))) {
                reply->abort();
                return;
            }
        } else if (status != 206 || !isAskedRange(reply->rawHeader("Content-Range"))) {
            // Bytes of another place, or of unknown extent: nothing to feed the blocks.
            _fallbackReason = QStringLiteral("the server answered the range %1-%2 with status %3 and \"Content-Range: %4\"")
                                  .arg(_askedFirst)
                                  .arg(_askedLast)
                                  .arg(status)
                                  .arg(QString::fromLatin1(reply->rawHeader("Content-Range")));
            reply->abort();
            return;
        }
        const QByteArray checksum = findBestChecksum(reply->rawHeader("LT-Checksum"));
        if (!checksum.isEmpty())
            _replyChecksumHeader = checksum;
    }
    _consumingBody = true;
}

void GETFileZsyncJob::slotReadyRead()
{
    QNetworkReply *reply = this->reply();
    if (!reply)
        return;
    while (_consumingBody && _failureStatus == SyncFileItem::NoStatus && _fallbackReason.isEmpty() && reply->bytesAvailable() > 0) {
        qint64 toRead = qMin(reply->bytesAvailable(), maximumReadSize);
        if (_bandwidthLimited && _bandwidthManager) {
            const qint64 allowed = _bandwidthManager->downloadAllowance(this);
            if (allowed <= 0)
                return; // the next tick's nudge goes on
            toRead = qMin(toRead, allowed);
        }
        char buffer[maximumReadSize];
        const qint64 count = reply->read(buffer, toRead);
        if (count < 0) {
            fail(networkReplyErrorString(*reply));
            qCWarning(lcZsyncGet) << "Error while reading from device: " << _failureText;
            reply->abort();
            return;
        }
        if (_phase == Phase::FullDownload) {
            if (!writeWhole(*_targetFile, buffer, count)) {
                fail(_targetFile->errorString());
                qCWarning(lcZsyncGet) << "Error while writing to file:" << _failureText;
                reply->abort();
                return;
            }
        } else if (_rangeCount == 0) {
            qCWarning(lcZsyncGet) << "No ranges to fetch.";
        } else {
            const bool answered = httpStatus() >= 200 && httpStatus() <= 299;
            if (answered && _rangeOffset + count > _askedLast - _askedFirst + 1) {
                _fallbackReason = QStringLiteral("the server sent more than the range %1-%2").arg(_askedFirst).arg(_askedLast);
                reply->abort();
                return;
            }
            qCDebug(lcZsyncGet) << "About to zsync" << count << "bytes @" << _askedFirst << "pos:" << _rangeOffset << "of" << _syncItem->_file;
            if (zsync_receive_data(_receiver, reinterpret_cast<const unsigned char *>(buffer), _askedFirst + _rangeOffset, size_t(count)) != 0) {
                const QString writeError = targetWriteError();
                const QString text = writeError.isEmpty()
                    ? QStringLiteral("Failed to receive data for: ") + _propagator->getFilePath(_syncItem->_file)
                    : writeError;
                qCWarning(lcZsyncGet) << "Error while writing to file:" << text;
                if (answered && writeError.isEmpty()) {
                    // The server's blocks do not match its control file.
                    _fallbackReason = text;
                } else {
                    // A refused range's body, or a target file that cannot take the
                    // blocks (a full disk, say), where the whole file would fail alike.
                    fail(text);
                }
                reply->abort();
                return;
            }
        }
        _rangeOffset += count;
        _bytesReceived += count;
        if (_bandwidthLimited && _bandwidthManager)
            _bandwidthManager->spendDownload(this, count);
    }
    if (_waitingForData && reply->isFinished() && reply->bytesAvailable() == 0) {
        _waitingForData = false;
        concludeReply();
    }
}

void GETFileZsyncJob::slotOverallDownloadProgress(qint64, qint64)
{
    emit overallDownloadProgress(_bytesReceived, 0);
}

bool GETFileZsyncJob::finished()
{
    // The job ends through end() alone, never by the base deleting it.
    if (_ended)
        return false;
    QNetworkReply *reply = this->reply();
    if (_consumingBody && _failureStatus == SyncFileItem::NoStatus && _fallbackReason.isEmpty() && reply->bytesAvailable() > 0) {
        _waitingForData = true;
        QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
        return false;
    }
    concludeReply();
    return false;
}

QString GETFileZsyncJob::targetWriteError() const
{
    const int error = _deltaState ? zsync_write_error(_deltaState.get()) : 0;
    return error != 0 ? qt_error_string(error) : QString();
}

bool GETFileZsyncJob::feedFiller(qint64 offset, qint64 length)
{
    if (length <= 0)
        return true;
    const QByteArray zeros(qMin(length, _blockSize), '\0');
    while (length > 0) {
        const qint64 piece = qMin<qint64>(length, zeros.size());
        if (zsync_receive_data(_receiver, reinterpret_cast<const unsigned char *>(zeros.constData()), offset, size_t(piece)) != 0)
            return false;
        offset += piece;
        length -= piece;
    }
    return true;
}

void GETFileZsyncJob::concludeReply()
{
    QNetworkReply *reply = this->reply();
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);

    // Every next step starts from the event loop: this reply is still being delivered.
    const auto fallBack = [this](const QString &reason) {
        QMetaObject::invokeMethod(this, [this, reason] { startFullDownload(reason); }, Qt::QueuedConnection);
    };
    if (!_fallbackReason.isEmpty()) {
        fallBack(std::exchange(_fallbackReason, QString()));
        return;
    }
    if (_failureStatus != SyncFileItem::NoStatus) {
        end();
        return;
    }
    const bool answered = reply->error() == QNetworkReply::NoError && httpStatus() >= 200 && httpStatus() <= 299;
    if (_phase == Phase::FullDownload) {
        if (answered)
            endComplete();
        else
            end();
        return;
    }
    if (!answered) {
        // A failed range (a closed connection, a time-out, an error status): the
        // download judges the reply, and nothing more is fetched.
        end();
        return;
    }

    const qint64 asked = _askedLast - _askedFirst + 1;
    if (_rangeOffset < asked) {
        fallBack(QStringLiteral("the server sent %1 of the %2 bytes of the range %3-%4")
                     .arg(_rangeOffset)
                     .arg(asked)
                     .arg(_askedFirst)
                     .arg(_askedLast));
        return;
    }
    // The range ends at the file's last byte; its block goes on to a padded end.
    const qint64 blockRangeEnd = _byteRanges[2 * _rangeIndex + 1];
    const qint64 filler = blockRangeEnd - _askedLast;
    if (filler > 0) {
        qCDebug(lcZsyncGet) << "About to zsync" << filler << "filler bytes @" << _askedFirst << "pos:" << _rangeOffset << "of"
                            << _syncItem->_file;
        if (!feedFiller(_askedLast + 1, filler)) {
            const QString writeError = targetWriteError();
            if (!writeError.isEmpty()) {
                qCWarning(lcZsyncGet) << "Error while writing to file:" << writeError;
                fail(writeError);
                end();
                return;
            }
            const QString text = QStringLiteral("Failed to receive data for: ") + _propagator->getFilePath(_syncItem->_file);
            qCWarning(lcZsyncGet) << "Error while writing to file:" << text;
            fallBack(text);
            return;
        }
    }

    if (_rangeIndex + 1 < _rangeCount) {
        ++_rangeIndex;
        const qint64 nextFirst = _byteRanges[2 * _rangeIndex];
        const qint64 nextLast = _byteRanges[2 * _rangeIndex + 1];
        QMetaObject::invokeMethod(this, [this, nextFirst, nextLast] { startCurrentRange(nextFirst, nextLast); }, Qt::QueuedConnection);
        return;
    }
    completeAssembly(tr("Unable to complete the file from its fetched blocks."));
}

} // namespace LNT
