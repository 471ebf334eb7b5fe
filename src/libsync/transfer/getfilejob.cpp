/*
 * Downloads one file into a device, with resuming, throttling and checks of the reply.
 * startRequest() sends the request, slotMetaDataChanged() judges the headers and only then sets
 * _saveBody, and slotReadyRead() moves the body block by block until the reply is finished and
 * drained. Failures store their text and status first and then abort the reply, because aborting
 * re-enters these slots. The end can be reached from slotReadyRead() or finished(), and
 * _finishReported lets only the first of them emit finishedSignal().
 */
#include "getfilejob.h"

#include "account.h"
#include "bandwidthmanager.h"
#include "parseetag.h"
#include "propagatorjob.h"
#include "utility.h"

#include <QDateTime>
#include <QIODevice>
#include <QNetworkReply>
#include <QRegularExpression>

namespace LNT {

Q_LOGGING_CATEGORY(lcGetJob, "sync.networkjob.get", QtInfoMsg)

GETJob::GETJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

GETJob::~GETJob()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
}

void GETJob::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    // Queued, so the manager's loop over its jobs finishes before any reading starts. The wake-up
    // is needed because a job waiting for allowance may have a full read buffer and then gets no
    // further readyRead().
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

void GETJob::continueDownload()
{
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

// A failure found by the job itself wins over the reply's own error, which after an abort would
// only say that the operation was cancelled.
QString GETJob::errorString() const
{
    if (!_failureText.isEmpty())
        return _failureText;
    return AbstractNetworkJob::errorString();
}

void GETJob::onTimedOut()
{
    qCWarning(lcGetJob) << "Timeout" << urlForLog(reply() ? reply()->request().url() : QUrl(path()));
    // Text and status are set before abort(), which can finish the job before it returns.
    _failureText = tr("Connection Timeout") + QStringLiteral(": ") + timeoutReason();
    _failureStatus = SyncFileItem::FatalError;
    if (!reply()) {
        // The reply went away (its owner deleted it): the job still ends, through
        // a reply that reports the time-out.
        AbstractNetworkJob::onTimedOut();
        return;
    }
    reply()->abort();
}

// A device may take fewer bytes than offered: if it accepts 6 of 10, the second round offers the
// last 4 from data + 6. A write of 0 bytes counts as failure, as the loop could otherwise spin
// forever. Size 0 succeeds without a write.
bool GETJob::writeWhole(QIODevice &device, const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 written = device.write(data + done, size - done);
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

GETFileJob::GETFileJob(AccountPtr account, const QString &path, QSharedPointer<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag, qint64 resumeOffset, QObject *parent)
    : GETJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtag(expectedEtag)
    , _resumeOffset(resumeOffset)
{
}

// A non-empty direct URL replaces the WebDAV address in startRequest() and turns off the ETag
// checks in slotMetaDataChanged().
GETFileJob::GETFileJob(AccountPtr account, const QUrl &url, QSharedPointer<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag, qint64 resumeOffset, QObject *parent)
    // The path is only shown in log lines: without its query, which may be a signature.
    : GETJob(account, url.toString(QUrl::FullyEncoded | QUrl::RemoveQuery | QUrl::RemoveUserInfo), parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtag(expectedEtag)
    , _resumeOffset(resumeOffset)
    , _directUrl(url)
{
}

// Rounds down to whole 4096-byte pages and stops at 1000 of them. 10000 available bytes give 8192,
// and the remaining 1808 are read in the next round; 5000000 give 4096000. Up to one page is
// returned as it is.
qint64 GETFileJob::blockSize(qint64 available)
{
    if (available <= 4096)
        return available;
    return qMin<qint64>(available / 4096, 1000) * 4096;
}

void GETFileJob::startRequest()
{
    // An offset of 1000 asks for "bytes=1000-", everything from byte 1000 on. This must happen
    // before the headers are copied into the request below.
    if (_resumeOffset > 0) {
        _headers["Range"] = "bytes=" + QByteArray::number(_resumeOffset) + '-';
        _headers["Accept-Ranges"] = "bytes";
        qCDebug(lcGetJob) << "Retry with range " << _headers["Range"];
    }

    QNetworkRequest request;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    request.setPriority(QNetworkRequest::LowPriority);

    sendRequest("GET", _directUrl.isEmpty() ? makeDavUrl(path()) : _directUrl, request);

    // Registering also tells the job whether it is limited. The reply's data arrives through the
    // event loop, so this is settled before the first block is read.
    if (_bandwidthManager)
        _bandwidthManager->registerDownloadJob(this);

    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);

    AbstractNetworkJob::startRequest();
}

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    // The bounded buffer makes throttling work: when slotReadyRead() leaves bytes unread, the
    // reply stops taking more from the network instead of piling them up in memory.
    reply->setReadBufferSize(maximumBlockSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
    // The end of the reply runs the same slot, since the last bytes may still be buffered and the
    // closing branch there needs a finished reply.
    connect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

bool GETFileJob::isErrorReply() const
{
    if (!reply())
        return false;
    const int status = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 means that no HTTP answer came, so there is no error body to collect: 404 gives
    // true, 206 and 0 give false.
    return status != 0 && (status < 200 || status > 299);
}

// Ends the download with an error of its own. It needs a reply, and callers must return straight
// after it, because the job may already have ended when it comes back.
void GETFileJob::failAndAbort(const QString &text)
{
    _failureText = text;
    _failureStatus = SyncFileItem::NormalError;
    // Nothing more of this reply may reach the device: a later block written after
    // a failed one would land at the wrong offset.
    _saveBody = false;
    _readingStopped = true;
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
    QNetworkReply *reply = this->reply();
    if (!reply->isFinished()) {
        reply->abort(); // finishes the reply, which ends the job
        return;
    }
    // A reply that already finished ignores abort(): the job ends here, with its
    // failure, although the reply itself reports no error.
    endJob();
}

// A missing header keeps the earlier value, while text that is no number or does not fit into 32
// bits gives 0. It is read again in finished(), after the whole reply has arrived.
void GETFileJob::readCreationTime()
{
    const QByteArray header = reply()->rawHeader("x-lt-ctime");
    if (header.isEmpty())
        return;
    bool ok = false;
    const qint32 value = header.toInt(&ok);
    _replyCreationTime = ok ? value : 0;
}

// The gate in front of the device: every early return leaves _saveBody unset, so slotReadyRead()
// writes nothing for redirects, error statuses or failed checks.
void GETFileJob::slotMetaDataChanged()
{
    QNetworkReply *reply = this->reply();
    if (!reply)
        return;
    reply->setReadBufferSize(maximumBlockSize);

    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without the disconnect, the end of this reply would reach the closing branch of
    // slotReadyRead(), which reports the download as finished and deletes the job while the real
    // answer is still to come.
    if (httpStatus == 301 || httpStatus == 302 || httpStatus == 303 || httpStatus == 307 || httpStatus == 308
        || httpStatus == 401) {
        // The base job follows the redirect or renews the login; this body is not the file.
        bool ok = disconnect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
        if (ok)
            ok = disconnect(reply, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
        if (!ok)
            qCCritical(lcGetJob, "ASSERT: \"%s\" in file %s, line %d", "ok", __FILE__, __LINE__);
        return;
    }
    if (httpStatus < 200 || httpStatus > 299) {
        // An error body is read for its text only, and only its first megabyte
        // (collectErrorBody): a reply that never ends must not fill the memory.
        reply->setReadBufferSize(maximumErrorBodySize + 1);
        return;
    }
    if (reply->error() != QNetworkReply::NoError)
        return;

    _replyEtag = getEtagFromReply(reply);

    if (!_directUrl.isEmpty()) {
        if (!_replyEtag.isEmpty()) {
            qCInfo(lcGetJob) << "Direct download used, ignoring server ETag" << _replyEtag;
            // Cleared so that the ETag of a foreign address is not taken for the file's version on
            // the server.
            _replyEtag.clear();
        }
    } else {
        if (_replyEtag.isEmpty()) {
            qCWarning(lcGetJob) << "No E-Tag reply by server, considering it invalid";
            failAndAbort(tr("No E-Tag received from server, check Proxy/Gateway"));
            return;
        }
        // The part already on disk belongs to the expected version; appending bytes of another one
        // would mix two versions in one file.
        if (!_expectedEtag.isEmpty() && _expectedEtag != _replyEtag) {
            qCWarning(lcGetJob) << "We received a different E-Tag for resuming!" << _expectedEtag << "vs" << _replyEtag;
            failAndAbort(tr("We received a different E-Tag for resuming. Retrying next time."));
            return;
        }
    }

    // Without a Content-Range the body starts at 0. "bytes 1000-4999/5000" gives 1000, which must
    // equal the resume offset.
    qint64 start = 0;
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    if (!contentRange.isEmpty()) {
        static const QRegularExpression pattern(QStringLiteral("bytes (\\d+)-"));
        const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(contentRange));
        if (match.hasMatch())
            start = match.captured(1).toLongLong();
    }
    if (start != _resumeOffset) {
        qCWarning(lcGetJob) << "Wrong content-range: " << contentRange << " while expecting start was" << _resumeOffset;
        if (!contentRange.isEmpty()) {
            failAndAbort(tr("Server returned wrong content-range"));
            return;
        }
        // The server ignored the range and sends the whole file: start over.
        _device->close();
        // Opening for writing only discards the partial content of a file, so the full body
        // replaces it instead of following it.
        if (!_device->open(QIODevice::WriteOnly)) {
            failAndAbort(_device->errorString());
            return;
        }
        // Otherwise currentDownloadPosition() would keep reporting the old offset for a download
        // that began again.
        _resumeOffset = 0;
    }

    const QVariant lastModified = reply->header(QNetworkRequest::LastModifiedHeader);
    if (lastModified.isValid())
        _replyModTime = Utility::qDateTimeToTime_t(lastModified.toDateTime());
    readCreationTime();

    // Set last, once every check has passed and the device stands at the right position.
    _saveBody = true;
}

// Runs on each wake-up of an error reply and does nothing until the body exceeds the limit. Then
// it keeps the first part, builds the message and aborts.
void GETFileJob::collectErrorBody()
{
    QNetworkReply *reply = this->reply();
    if (_errorBodyCut || !isErrorReply())
        return;
    // Left in the reply while it fits, so that the usual error path reads it; past
    // the limit the first megabyte is kept here and the rest is refused.
    if (reply->bytesAvailable() <= maximumErrorBodySize)
        return;
    _errorBody = reply->read(maximumErrorBodySize);
    // Set before abort() below, which can call slotReadyRead() and so this method again.
    _errorBodyCut = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    QString text = reply->hasRawHeader("LT-ErrorString")
        ? QString::fromUtf8(reply->rawHeader("LT-ErrorString"))
        : tr("Server replied \"%1 %2\" to \"%3 %4\"").arg(QString::number(status), reason, QStringLiteral("GET"), urlForLog(reply->request().url()));
    _failureText = errorMessage(text, _errorBody);
    qCWarning(lcGetJob) << "Error body larger than" << maximumErrorBodySize << "bytes, aborting the reply";
    reply->abort();
}

// Called for new data, for the end of the reply and for the manager's nudges, so it must cope with
// having nothing to read.
void GETFileJob::slotReadyRead()
{
    QNetworkReply *reply = this->reply();
    if (!reply) {
        qCDebug(lcGetJob) << "no reply";
        return;
    }
    if (_readingStopped)
        return;

    if (!_saveBody) {
        collectErrorBody();
        // Collecting may have aborted the reply and ended the job; the local pointer must not be
        // used then.
        if (!this->reply())
            return;
    }

    while (reply->bytesAvailable() > 0 && _saveBody) {
        qint64 toRead = blockSize(reply->bytesAvailable());
        if (_bandwidthLimited && _bandwidthManager) {
            // Asked anew for each block, because the share changes as other transfers come and go.
            const qint64 allowed = _bandwidthManager->downloadAllowance(this);
            if (allowed <= 0)
                return; // the next tick's nudge goes on
            toRead = qMin(toRead, allowed);
        }
        const QByteArray block = reply->read(toRead);
        if (block.isEmpty() && toRead > 0 && reply->error() != QNetworkReply::NoError) {
            qCWarning(lcGetJob) << "Error while reading from device: " << networkReplyErrorString(*reply);
            failAndAbort(networkReplyErrorString(*reply));
            return;
        }
        if (!_device || !_device->isWritable()) {
            qCWarning(lcGetJob) << "Cannot write into tmp file!";
            failAndAbort(tr("Cannot write into the temporary download file"));
            return;
        }
        if (!writeWhole(*_device, block.constData(), block.size())) {
            qCWarning(lcGetJob) << "Error while writing to file" << block.size() << _device->errorString();
            failAndAbort(_device->errorString());
            return;
        }
        if (_bandwidthLimited && _bandwidthManager)
            _bandwidthManager->spendDownload(this, block.size());
        // The device's size includes the part from an earlier run, so the progress of a resumed
        // download does not start at 0.
        emit writeProgress(_device->size());
    }

    // A throttled reply can be finished while bytes are still buffered. With 50000 left and 20000
    // allowed per tick, the job ends in the third tick, not when the network is done. A body that
    // is not saved need not be drained.
    if (reply->isFinished() && (reply->bytesAvailable() == 0 || !_saveBody)) {
        qCDebug(lcGetJob) << "Actually finished!";
        if (_bandwidthManager)
            _bandwidthManager->unregisterDownloadJob(this);
        if (!_finishReported) {
            qCInfo(lcGetJob) << "GET of" << urlForLog(reply->request().url()) << "FINISHED WITH STATUS"
                             << replyStatusString() << reply->rawHeader("Content-Range")
                             << reply->rawHeader("Content-Length");
            _finishReported = true;
            emit finishedSignal();
        }
        _finishReported = true;
        deleteLater();
    }
}

// Returns false while body bytes are unread, which leaves the ending to slotReadyRead() once the
// buffer is empty. It needs a reply.
bool GETFileJob::finished()
{
    if (_saveBody && reply()->bytesAvailable() > 0)
        return false;
    readCreationTime();
    if (!_finishReported) {
        _finishReported = true;
        emit finishedSignal();
    }
    return true;
}

// The larger of the device's position and the resume offset: before the first write after resuming
// at 1000 it gives 1000 even if the device reports 0.
qint64 GETFileJob::currentDownloadPosition()
{
    if (_device && _device->pos() > 0 && _device->pos() > _resumeOffset)
        return _device->pos();
    return _resumeOffset;
}

// LT-ETag takes precedence when both headers are present, and a mismatch is only logged. The
// result is empty when neither header holds a usable value, which slotMetaDataChanged() rejects
// for WebDAV downloads.
QByteArray getEtagFromReply(QNetworkReply *reply)
{
    const QByteArray ltEtag = parseEtag(reply->rawHeader("LT-ETag").constData());
    const QByteArray etag = parseEtag(reply->rawHeader("ETag").constData());
    if (!ltEtag.isEmpty() && ltEtag != etag)
        qCDebug(lcPropagator) << "Quite peculiar, we have an etag != LT-Etag [no problem!]" << etag << ltEtag;
    return ltEtag.isEmpty() ? etag : ltEtag;
}

} // namespace LNT
