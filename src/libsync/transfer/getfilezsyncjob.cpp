#include "getfilezsyncjob.h"

#include "account.h"
#include "asserts.h"
#include "bandwidthmanager.h"
#include "lanternapropagator.h"
#include "utility.h"
#include "zsync.h"
#include "zsynceligibility.h"
#include "zsynclogging.h"
#include "zsyncseedrunnable.h"

#include <QThreadPool>

#include <cstdlib>

namespace LNT {

GETFileZsyncJob::GETFileZsyncJob(LanternaPropagator *propagator, const SyncFileItemPtr &item, const QString &path,
    const QSharedPointer<QFile> &targetFile, const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag,
    const QByteArray &controlData, QObject *parent)
    : GETJob(propagator->account(), path, parent)
    , _targetFile(targetFile)
    , _syncItem(item)
    , _propagator(propagator)
    , _requestHeaders(headers)
    , _expectedEtag(expectedEtag)
    , _controlData(controlData)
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

void GETFileZsyncJob::emitFinishedOnce()
{
    if (_finishedEmitted)
        return;
    _finishedEmitted = true;
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
    emit finishedSignal();
}

void GETFileZsyncJob::finishNow()
{
    emitFinishedOnce();
    deleteLater();
}

void GETFileZsyncJob::startRequest()
{
    const QString seedFile = _propagator->getFilePath(_syncItem->_file);
    auto *runnable = new ZsyncSeedRunnable(_controlData, seedFile, _targetFile->fileName(), ZsyncSeedRunnable::SeedMode::Write);
    connect(runnable, &ZsyncSeedRunnable::finishedSignal, this, &GETFileZsyncJob::seedFinished);
    connect(runnable, &ZsyncSeedRunnable::failedSignal, this, &GETFileZsyncJob::seedFailed);
    QThreadPool::globalInstance()->start(runnable);
}

void GETFileZsyncJob::seedFailed(const QString &errorString)
{
    fail(errorString);
    qCCritical(lcZsyncGet) << errorString;
    deleteUnparsableZsyncMetadata(_propagator, _syncItem->_file, errorString);
    finishNow();
}

void GETFileZsyncJob::seedFinished(ZsyncStatePtr zs)
{
    _deltaState = zs;
    if (_propagator->isAbortRequested()) {
        // The run was aborted while the local copy was read: nothing is fetched.
        _failureText = tr("Aborted");
        _failureStatus = SyncFileItem::SoftError;
        finishNow();
        return;
    }
    if (!_deltaState) {
        // The seeding reports a control file it cannot parse through
        // seedFailed(); should a state still be missing, the job ends all the same.
        ASSERT(false, "seeding finished without a state");
        fail(tr("Unable to parse zsync file."));
        finishNow();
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
        finishNow();
        return;
    }
    qCDebug(lcZsyncGet) << "Number of ranges:" << _rangeCount;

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
        if (!releaseDelta()) {
            fail(tr("Unable to complete the file from its local copy."));
        } else {
            _complete = true;
            _failureStatus = SyncFileItem::Success;
        }
        finishNow();
        return;
    }

    _receiver = zsync_begin_receive(state, 0);
    if (!_receiver) {
        fail(tr("Failed to initialize zsync receive structure."));
        finishNow();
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
    const qint64 end = qMin<qint64>(last, _syncItem->_size - 1);
    _requestHeaders["Range"] = "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(end);
    qCDebug(lcZsyncGet) << _syncItem->_file << "HTTP GET with range" << _requestHeaders["Range"];
    sendGet(_requestHeaders);
}

void GETFileZsyncJob::startFullDownload(const QString &reason)
{
    if (!prepareFullDownload(reason)) {
        finishNow();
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

    // A server may ignore "Range" and send the whole file: that is the download.
    if (_phase == Phase::Ranges && status == 200 && !prepareFullDownload(QStringLiteral("the server ignored the range"))) {
        reply->abort();
        return;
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
            if (_targetFile->write(buffer, count) != count) {
                fail(_targetFile->errorString());
                qCWarning(lcZsyncGet) << "Error while writing to file:" << _failureText;
                reply->abort();
                return;
            }
        } else if (_rangeCount == 0) {
            qCWarning(lcZsyncGet) << "No ranges to fetch.";
        } else {
            const qint64 first = _byteRanges[2 * _rangeIndex];
            qCDebug(lcZsyncGet) << "About to zsync" << count << "bytes @" << first << "pos:" << _rangeOffset << "of" << _syncItem->_file;
            if (zsync_receive_data(_receiver, reinterpret_cast<const unsigned char *>(buffer), first + _rangeOffset, size_t(count)) != 0) {
                const QString text = QStringLiteral("Failed to receive data for: ") + _propagator->getFilePath(_syncItem->_file);
                qCWarning(lcZsyncGet) << "Error while writing to file:" << text;
                if (httpStatus() >= 200 && httpStatus() <= 299) {
                    // The server's blocks do not match its control file.
                    _fallbackReason = text;
                } else {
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
        if (concludeReply())
            deleteLater();
    }
}

void GETFileZsyncJob::slotOverallDownloadProgress(qint64, qint64)
{
    emit overallDownloadProgress(_bytesReceived, 0);
}

bool GETFileZsyncJob::finished()
{
    QNetworkReply *reply = this->reply();
    if (_consumingBody && _failureStatus == SyncFileItem::NoStatus && _fallbackReason.isEmpty() && reply->bytesAvailable() > 0) {
        _waitingForData = true;
        QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
        return false;
    }
    return concludeReply();
}

bool GETFileZsyncJob::concludeReply()
{
    QNetworkReply *reply = this->reply();
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);

    if (!_fallbackReason.isEmpty()) {
        const QString reason = _fallbackReason;
        _fallbackReason.clear();
        // Started from the event loop: this reply is still being delivered.
        QMetaObject::invokeMethod(this, [this, reason] { startFullDownload(reason); }, Qt::QueuedConnection);
        return false;
    }
    if (_failureStatus != SyncFileItem::NoStatus) {
        emitFinishedOnce();
        return true;
    }
    const bool answered = reply->error() == QNetworkReply::NoError && httpStatus() >= 200 && httpStatus() <= 299;
    if (_phase == Phase::FullDownload) {
        _complete = answered;
        emitFinishedOnce();
        return true;
    }
    if (!answered) {
        // A failed range (a closed connection, a time-out, an error status): the
        // download judges the reply, and nothing more is fetched.
        emitFinishedOnce();
        return true;
    }

    const qint64 first = _byteRanges[2 * _rangeIndex];
    const qint64 span = _byteRanges[2 * _rangeIndex + 1] - first;
    if (_rangeOffset <= span) {
        // The range ends in the padded last block, or the server sent less.
        const qint64 filler = span - _rangeOffset + 1;
        qCDebug(lcZsyncGet) << "About to zsync" << filler << "filler bytes @" << first << "pos:" << _rangeOffset << "of" << _syncItem->_file;
        const QByteArray zeros(filler, '\0');
        if (zsync_receive_data(_receiver, reinterpret_cast<const unsigned char *>(zeros.constData()), first + _rangeOffset, size_t(filler)) != 0) {
            const QString text = QStringLiteral("Failed to receive data for: ") + _propagator->getFilePath(_syncItem->_file);
            qCWarning(lcZsyncGet) << "Error while writing to file:" << text;
            QMetaObject::invokeMethod(this, [this, text] { startFullDownload(text); }, Qt::QueuedConnection);
            return false;
        }
    }

    if (_rangeIndex + 1 < _rangeCount) {
        ++_rangeIndex;
        const qint64 nextFirst = _byteRanges[2 * _rangeIndex];
        const qint64 nextLast = _byteRanges[2 * _rangeIndex + 1];
        QMetaObject::invokeMethod(this, [this, nextFirst, nextLast] { startCurrentRange(nextFirst, nextLast); }, Qt::QueuedConnection);
        return false;
    }

    if (!releaseDelta()) {
        fail(tr("Unable to complete the file from its fetched blocks."));
    } else {
        _complete = true;
    }
    emitFinishedOnce();
    return true;
}

} // namespace LNT
