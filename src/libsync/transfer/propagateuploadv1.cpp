/*
 * Sends one file as a single PUT or as numbered chunks, keeping its position in the sync journal
 * so that an interrupted transfer can go on. Control passes from doStartUpload(), which may first
 * delete a leftover upload directory, to startTransfer(), then alternates between startNextChunk()
 * and slotPutFinished() until an answer carries an e-tag or an error ends it. _startChunk is where
 * this run began and _currentChunk how many chunks it has started; their sum modulo _chunkCount is
 * the next chunk's number. _jobs holds the requests in flight, so a finished one must leave it
 * before the next step is decided.
 */
#include "propagateuploadv1.h"

#include "account.h"
#include "deletejob.h"
#include "filesystem.h"
#include "getfilejob.h"
#include "lanternapropagator.h"
#include "propagateuploadng.h"
#include "putfilejob.h"
#include "syncjournaldb.h"
#include "uploaddevice.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <cmath>
#include <memory>

namespace LNT {

Q_DECLARE_LOGGING_CATEGORY(lcPropagateUpload)

namespace {
// Each chunk PUT remembers how many of its bytes were sent, for the progress of
// chunks in flight together.
const char bytesWrittenProperty[] = "byteWritten";
}

PropagateUploadFileV1::PropagateUploadFileV1(LanternaPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateUploadFileCommon(propagator, item)
{
}

qint64 PropagateUploadFileV1::chunkSize() const
{
    return propagator()->syncOptions()._initialChunkSize;
}

quint32 PropagateUploadFileV1::newTransferId() const
{
    return QRandomGenerator::global()->generate() ^ quint32(_item->_modtime) ^ (quint32(_item->_size) << 16);
}

// Transfer id 0 is what startTransfer() records for a single PUT, so there is nothing to delete
// for it. Such a record, or a server without the directory scheme, leads straight to
// startTransfer().
void PropagateUploadFileV1::doStartUpload()
{
    LanternaPropagator *owner = propagator();
    const SyncJournalDb::UploadInfo progress = owner->journal()->getUploadInfo(_item->_file);
    if (progress._valid && progress._transferid != 0 && owner->account()->capabilities().chunkingNg()) {
        // A chunked upload of another version of the file was left unfinished
        // (this scheme names no directory). Its directory goes first: a final
        // MOVE that a killed run sent late would put that version over this one.
        qCInfo(lcPropagateUpload) << "Removing the upload directory of an unfinished upload of" << _item->_file;
        auto job = new DeleteJob(owner->account(),
            PropagateUploadFileNG::uploadDirectoryUrl(owner->account(), progress._transferid), this);
        _jobs.append(job);
        connect(job, &QObject::destroyed, this, &PropagateUploadFileV1::slotJobDestroyed);
        startRequest(job, &DeleteJob::finishedSignal, &PropagateUploadFileV1::slotUnfinishedUploadRemoved);
        return;
    }
    startTransfer();
}

void PropagateUploadFileV1::slotUnfinishedUploadRemoved()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    // Must leave the list before startTransfer(): startNextChunk() holds back a last or only chunk
    // while _jobs has an entry, so a small file would not be sent.
    _jobs.removeOne(job);
    if (_finished || _aborting)
        return;
    LanternaPropagator *owner = propagator();
    QNetworkReply *reply = job->reply();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // 404 counts as success, since there is no directory left to remove. The record is cleared
    // first because startTransfer() reads it again and could otherwise resume under the id just
    // removed.
    if (httpStatus == 204 || httpStatus == 404) {
        owner->journal()->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
        owner->journal()->commit(QStringLiteral("Upload info"));
        startTransfer();
        return;
    }
    // The directory stays, and with it the file's resume record: the next run
    // tries again before it uploads.
    recordAnswer(*job, httpStatus);
    const SyncFileItem::Status status = reply->error() == QNetworkReply::NoError
        ? SyncFileItem::NormalError
        : statusForNetworkError(reply->error(), httpStatus);
    done(status, tr("The upload directory of an unfinished upload could not be removed: %1").arg(job->errorString()));
}

// Works out the chunks, then resumes or starts over. 25 bytes in chunks of 10 give ceil(2.5) = 3;
// an empty file gives 0, which startNextChunk() handles like 1, as a single PUT.
void PropagateUploadFileV1::startTransfer()
{
    LanternaPropagator *owner = propagator();
    _chunkCount = int(std::ceil(double(_item->_size) / double(chunkSize())));
    _startChunk = 0;
    _transferId = newTransferId();

    const SyncJournalDb::UploadInfo progress = owner->journal()->getUploadInfo(_item->_file);
    // A checksum missing on either side does not prevent a resume; size and modification time then
    // decide alone.
    const bool checksumsAgree = progress._contentChecksum == _item->_checksumHeader || progress._contentChecksum.isEmpty()
        || _item->_checksumHeader.isEmpty();
    if (progress._valid && progress._transferid != 0 && progress._modtime == _item->_modtime && progress._size == _item->_size
        && checksumsAgree) {
        _startChunk = progress._chunk;
        _transferId = progress._transferid;
        qCInfo(lcPropagateUpload) << _item->_file << ": Resuming from chunk " << _startChunk;
    } else if (_chunkCount <= 1 && !_item->_checksumHeader.isEmpty()) {
        // Remembers the content checksum, so that a poll replay can tell the file.
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._chunk = 0;
        // Id 0 keeps this record from being taken for a resumable transfer, both above and in
        // doStartUpload().
        info._transferid = 0;
        info._modtime = _item->_modtime;
        info._size = _item->_size;
        info._errorCount = 0;
        info._contentChecksum = _item->_checksumHeader;
        owner->journal()->setUploadInfo(_item->_file, info);
        owner->journal()->commit(QStringLiteral("Upload info"));
    }

    _currentChunk = 0;
    owner->reportProgress(*_item, 0);
    startNextChunk();
}

// A server that disables parallel chunks has the last word. Next comes the environment variable: a
// non-empty value other than "false" or "0" allows them even on an old server. Without it, the
// server must be at least 8.0.3.
bool PropagateUploadFileV1::parallelChunksAllowed() const
{
    const AccountPtr account = propagator()->account();
    if (account->capabilities().chunkingParallelUploadDisabled())
        return false;
    const QByteArray setting = qgetenv("LANTERNA_PARALLEL_CHUNK");
    if (!setting.isEmpty())
        return setting != "false" && setting != "0";
    return account->serverVersionInt() >= Account::makeServerVersion(8, 0, 3);
}

// Sends the chunk that is due, and calls itself again while more may run in parallel; otherwise
// slotPutFinished() continues the transfer. Of 5 chunks sent from the start, 0 to 3 can overlap,
// while 4 waits until _jobs is empty.
void PropagateUploadFileV1::startNextChunk()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;
    // The last chunk goes alone: it is started again when the others are done.
    if (!_jobs.isEmpty() && _startChunk + _currentChunk >= _chunkCount - 1)
        return;

    QMap<QByteArray, QByteArray> requestHeaders = headers();
    requestHeaders[QByteArrayLiteral("LT-Total-Length")] = QByteArray::number(_item->_size);
    requestHeaders[QByteArrayLiteral("LT-Chunk-Size")] = QByteArray::number(chunkSize());

    QString path = _item->_file;
    qint64 chunkStart = 0;
    qint64 length = _item->_size;
    bool isFinal = true;
    if (_chunkCount > 1) {
        // The modulo wraps a resumed transfer round: starting at 3 of 5, the order is 3, 4, 0, 1,
        // 2. If chunk 4 brings no e-tag, the earlier chunks are thus sent again before the upload
        // is given up.
        const int number = (_currentChunk + _startChunk) % _chunkCount;
        const quint32 remoteTransferId = _transferId ^ quint32(chunkSize());
        qCInfo(lcPropagateUpload) << "Upload chunk" << number << "of" << _chunkCount << "transferid(remote)=" << remoteTransferId;
        path += QStringLiteral("-chunking-%1-%2-%3").arg(remoteTransferId).arg(_chunkCount).arg(number);
        requestHeaders[QByteArrayLiteral("LT-Chunked")] = QByteArrayLiteral("1");
        chunkStart = qint64(number) * chunkSize();
        isFinal = number == _chunkCount - 1;
        length = chunkSize();
        if (isFinal) {
            // 25 bytes in chunks of 10 leave 5 for the last chunk. For 20 bytes the remainder is
            // 0, which stands for a full last chunk, not an empty one.
            const qint64 remainder = _item->_size % chunkSize();
            length = remainder == 0 ? chunkSize() : remainder;
        }
    }
    qCDebug(lcPropagateUpload) << _chunkCount << isFinal << chunkStart << length;

    // Discovery saw nothing at the path: should another client have put a file
    // there since, the server refuses (412) rather than lose that file. A chunk
    // names a path of its own, so only the single PUT can say this.
    if (_chunkCount <= 1 && _item->_instruction == TIDEL_INSTRUCTION_NEW)
        requestHeaders[QByteArrayLiteral("If-None-Match")] = QByteArrayLiteral("*");

    if (isFinal && !_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUpload) << owner->remoteRootPath() + path << _transmissionChecksumHeader;
        requestHeaders[QByteArrayLiteral("LT-Checksum")] = _transmissionChecksumHeader;
    }

    std::unique_ptr<UploadDevice> device = openUploadDevice(chunkStart, length);
    if (!device)
        return;
    UploadDevice *body = device.get();

    PUTFileJob *job = nullptr;
    {
        // The job is given the count of chunks this run started before it, not the number within
        // the file: resumed at 3, the first job has chunk() 0. slotPutFinished() adds _startChunk
        // back.
        QMutexLocker locker(&_chunkMutex);
        job = new PUTFileJob(owner->account(), owner->remoteRootPath() + path, std::move(device), requestHeaders, _currentChunk, this);
        ++_currentChunk;
    }
    _jobs.append(job);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileV1::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, body, &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileV1::slotJobDestroyed);
    if (isFinal)
        adjustLastJobTimeout(job, _item->_size);
    startRequest(job, &PUTFileJob::finishedSignal, &PropagateUploadFileV1::slotPutFinished);

    // _currentChunk already counts the chunk just sent, so this asks whether the next one lies
    // before the last. With 5 chunks from 0 it holds after chunk 2 (3 < 4) and fails after chunk 3
    // (4 < 4).
    const bool parallel = parallelChunksAllowed() && _currentChunk + _startChunk < _chunkCount - 1;
    if (parallel && owner->activeJobCount() < owner->maximumActiveTransferJob() && _currentChunk < _chunkCount) {
        startNextChunk();
        return;
    }
    if (!parallel || _currentChunk >= _chunkCount)
        owner->scheduleNextJob();
}

void PropagateUploadFileV1::slotPutFinished()
{
    auto job = qobject_cast<PUTFileJob *>(sender());
    LanternaPropagator *owner = propagator();
    _jobs.removeOne(job);
    if (_finished)
        return; // the outcome was decided already

    QNetworkReply *reply = job->reply();
    if (recordAnswer(*job) != QNetworkReply::NoError) {
        commonErrorHandling(job);
        return;
    }

    if (_item->_httpErrorCode == 202) {
        pollForCompletion(reply);
        return;
    }

    const QByteArray etag = getEtagFromReply(reply);
    _finished = !etag.isEmpty();

    if (!checkLocalFileAfterChunk(_finished ? ServerCopy::Stored : ServerCopy::Incomplete))
        return;

    if (!_finished) {
        // One chunk was stored.
        if (_currentChunk >= _chunkCount) {
            // All chunks have been started by now. While another is in flight it may still bring
            // the e-tag, so only the last answer without one is an error.
            if (_jobs.isEmpty())
                done(SyncFileItem::NormalError, tr("The server did not acknowledge the last chunk. (No e-tag was present)"));
            return;
        }
        if (_item->_hasBlacklistEntry) {
            owner->journal()->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }
        // Resume after the lowest chunk that is surely stored: below every chunk still in flight.
        int storedUpTo = job->chunk();
        // With 5 chunks from 0, if chunk 2 finishes while 1 and 3 are in flight, storedUpTo
        // becomes min(2, 0, 2) = 0 and the record names chunk 1. A resume may send chunk 2 twice,
        // but it cannot skip chunk 1. With chunk 0 still in flight the value is -1 and the record
        // names 0.
        for (AbstractNetworkJob *other : std::as_const(_jobs)) {
            if (auto put = qobject_cast<PUTFileJob *>(other))
                storedUpTo = qMin(storedUpTo, put->chunk() - 1);
        }
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._chunk = (storedUpTo + _startChunk + 1) % _chunkCount;
        info._transferid = _transferId;
        info._modtime = _item->_modtime;
        info._errorCount = 0;
        info._contentChecksum = _item->_checksumHeader;
        info._size = _item->_size;
        owner->journal()->setUploadInfo(_item->_file, info);
        owner->journal()->commit(QStringLiteral("Upload info"));
        startNextChunk();
        return;
    }

    // The file is complete on the server.
    const QByteArray fileId = reply->rawHeader("LT-FileID");
    if (!fileId.isEmpty()) {
        if (!_item->_fileId.isEmpty() && _item->_fileId != fileId)
            qCWarning(lcPropagateUpload) << "File ID changed!" << _item->_fileId << fileId;
        _item->_fileId = fileId;
    }
    _item->_etag = etag;
    const QByteArray mtimeAnswer = reply->rawHeader("X-LT-MTime");
    if (mtimeAnswer != "accepted")
        qCWarning(lcPropagateUpload) << "Server does not support X-LT-MTime" << mtimeAnswer;
    finalize();
}

// Adds up finished chunks and the sent part of those in flight. With chunks 0, 1 and 2 of 10 bytes
// running, _currentChunk is 3: two chunks give 20, the two other jobs take 20 off again, and what
// each job has sent is added.
void PropagateUploadFileV1::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0)
        return; // how the network stack reports completion
    int chunksDone = _currentChunk + _startChunk - 1;
    // After a wrap only the chunks of this run count: started at 3 of 5 and now sending chunk 0,
    // _currentChunk is 3, so two are done.
    if (_currentChunk + _startChunk > _chunkCount)
        chunksDone = _currentChunk - 1;
    qint64 amount = qint64(chunksDone) * chunkSize();

    if (QObject *job = sender())
        job->setProperty(bytesWrittenProperty, sent);
    if (_jobs.size() > 1) {
        amount -= qint64(_jobs.size() - 1) * chunkSize();
        for (AbstractNetworkJob *job : std::as_const(_jobs))
            amount += job->property(bytesWrittenProperty).toLongLong();
    } else {
        amount += sent;
    }
    propagator()->reportProgress(*_item, amount);
}

void PropagateUploadFileV1::abort(PropagatorJob::AbortType abortType)
{
    _transferId = newTransferId();
    abortNetworkJobs(abortType, [this, abortType](AbstractNetworkJob *job) {
        if (abortType != AbortType::Deferred)
            return true;
        auto put = qobject_cast<PUTFileJob *>(job);
        if (!put)
            return true;
        // True once the last chunk has been started, as with 3 + 2 = 5 of 5. The test for 0
        // protects the modulo for an empty file, whose PUT is therefore not spared.
        const bool lastChunkStarted = _chunkCount > 0 && (_currentChunk + _startChunk) % _chunkCount == 0;
        const bool allBytesHandedOver = put->device() && put->device()->atEnd();
        return !(lastChunkStarted && allBytesHandedOver);
    });
}

} // namespace LNT
