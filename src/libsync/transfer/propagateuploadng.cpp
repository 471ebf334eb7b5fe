#include "propagateuploadng.h"

#include "account.h"
#include "asserts.h"
#include "checksums.h"
#include "deletejob.h"
#include "filesystem.h"
#include "getfilejob.h"
#include "lanternapropagator.h"
#include "lscoljob.h"
#include "mkcoljob.h"
#include "movejob.h"
#include "networkerrorstatus.h"
#include "putfilejob.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "uploaddevice.h"
#include "utility.h"
#include "propagatedownload.h"
#include "simplenetworkjob.h"
#include "zsync.h"
#include "zsynceligibility.h"
#include "zsyncgeneraterunnable.h"
#include "zsynclogging.h"
#include "zsyncseedrunnable.h"

#include <QDir>
#include <QHash>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

namespace LNT {

Q_DECLARE_LOGGING_CATEGORY(lcPropagateUpload)

PropagateUploadFileNG::PropagateUploadFileNG(LanternaPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateUploadFileCommon(propagator, item)
    , _bytesToUpload(item->_size)
{
}

QUrl PropagateUploadFileNG::chunkUrl(qint64 chunk) const
{
    const QUrl directory = uploadDirectoryUrl(propagator()->account(), _transferId);
    if (chunk == -1)
        return directory;
    // Zero-padded, so that the names of one directory sort by offset.
    return Utility::concatUrlPath(directory, QStringLiteral("%1").arg(chunk, 16, 10, QLatin1Char('0')));
}

QUrl PropagateUploadFileNG::uploadDirectoryUrl(const AccountPtr &account, quint32 transferId)
{
    return Utility::concatUrlPath(account->url(),
        QStringLiteral("remote.php/dav/uploads/") + account->davUser() + QLatin1Char('/') + QString::number(transferId));
}

qint64 PropagateUploadFileNG::adaptedChunkSize(qint64 currentChunkSize, qint64 chunkLength, qint64 elapsedMilliseconds,
    const SyncOptions &options)
{
    const qint64 target = options._targetChunkUploadDuration;
    if (target <= 0)
        return currentChunkSize;
    const qint64 uploadTime = elapsedMilliseconds + 1; // never a division by zero
    const qint64 predicted = chunkLength * target / uploadTime;
    const qint64 next = currentChunkSize / 2 + predicted / 2;
    const qint64 adapted = qMax(options._minChunkSize, qMin(options._maxChunkSize, next));
    qCInfo(lcPropagateUpload) << "Chunked upload of" << chunkLength << "bytes took" << uploadTime << "ms, desired is" << target
                              << "ms, expected good chunk size is" << predicted << "bytes and nudged next chunk size to "
                              << adapted << "bytes";
    return adapted;
}

QList<QPair<qint64, qint64>> PropagateUploadFileNG::deltaUploadRanges(const long long *pairs, int count, qint64 localSize, qint64 serverSize)
{
    QList<QPair<qint64, qint64>> ranges;
    const qint64 shorter = qMin(localSize, serverSize);
    for (int i = 0; i < count; ++i) {
        const qint64 start = pairs[2 * i];
        qint64 size = pairs[2 * i + 1] - start + 1;
        if (start >= shorter)
            continue;
        if (start + size > shorter)
            size = shorter - start;
        ranges.append({ start, size });
    }
    if (localSize > serverSize) {
        if (!ranges.isEmpty() && ranges.last().first + ranges.last().second == serverSize)
            ranges.last().second += localSize - serverSize;
        else
            ranges.append({ serverSize, localSize - serverSize });
    }
    return ranges;
}

void PropagateUploadFileNG::doStartUpload()
{
    LanternaPropagator *owner = propagator();
    _deltaUpload = isZsyncPropagationEnabled(owner, _item);
    if (_deltaUpload && _item->_remotePerm.hasPermission(RemotePermissions::PermLetterZ)) {
        // The ranges to send are known once the server's control file is compared.
        qCInfo(lcZsyncPut) << "Retrieving zsync metadata for:" << _item->_file;
        startRequest(createZsyncMetadataGet(owner, _item->_file, this, &_zsyncMetadataTooLarge, lcZsyncPut),
            &SimpleNetworkJob::finishedSignal, &PropagateUploadFileNG::slotZsyncGetMetaFinished);
        return;
    }
    uploadWholeFile();
}

void PropagateUploadFileNG::uploadWholeFile()
{
    _pendingRanges = { ByteRange { 0, _item->_size } };
    _initialRanges = _pendingRanges;
    _bytesToUpload = _item->_size;
    doStartUploadNext();
}

void PropagateUploadFileNG::slotZsyncGetMetaFinished(QNetworkReply *reply)
{
    if (_finished)
        return;
    if (!isZsyncMetadataUsable(reply, _zsyncMetadataTooLarge)) {
        qCWarning(lcZsyncPut) << "Failed to retrieve zsync metadata for:" << _item->_file;
        uploadWholeFile();
        return;
    }
    const QByteArray data = reply->readAll();
    qCInfo(lcZsyncPut) << "Retrieved zsync metadata for:" << _item->_file << "size:" << data.size();
    startBackgroundWork(new ZsyncSeedRunnable(data, propagator()->getFilePath(_item->_file), QString(), ZsyncSeedRunnable::SeedMode::Scan),
        &ZsyncSeedRunnable::finishedSignal, &PropagateUploadFileNG::slotZsyncSeedFinished, &ZsyncSeedRunnable::failedSignal,
        &PropagateUploadFileNG::slotZsyncSeedFailed);
}

QString PropagateUploadFileNG::unprovenControlFile(const zsync_state &state) const
{
    // Only what the server provably holds may be left out: the version the journal
    // recorded, which is the server's current one, with that version's SHA-1 and size.
    SyncJournalFileRecord record;
    if (!propagator()->journal()->getFileRecord(_item->_file, &record) || !record.isValid())
        return QStringLiteral("the journal holds no record of the server's version");
    if (record._etag != _item->_etag)
        return QStringLiteral("the journal holds another version than the server's");
    const qint64 controlLength = zsync_file_length(&state);
    if (controlLength != record._fileSize)
        return QStringLiteral("the control file describes %1 bytes, the server's version has %2").arg(controlLength).arg(record._fileSize);
    QByteArray type;
    QByteArray recordedSha1;
    if (!parseChecksumHeader(record._checksumHeader, &type, &recordedSha1) || type != checksumTypeSha1 || recordedSha1.isEmpty())
        return QStringLiteral("the journal holds no SHA-1 of the server's version");
    const QByteArray controlSha1 = state.checksum ? QByteArray(state.checksum) : QByteArray();
    if (controlSha1.compare(recordedSha1, Qt::CaseInsensitive) != 0)
        return QStringLiteral("the control file describes another version than the server's (SHA-1 %1, not %2)")
            .arg(QString::fromLatin1(controlSha1), QString::fromLatin1(recordedSha1));
    return {};
}

void PropagateUploadFileNG::slotZsyncSeedFinished(ZsyncStatePtr zs)
{
    // The state is released when the last handle goes, on every path out of here.
    if (_finished)
        return;
    if (!zs) {
        // The seeding reports an unreadable control file through its failure
        // signal; should a state still be missing, the item ends all the same.
        ASSERT(false, "seeding finished without a state");
        abortWithError(SyncFileItem::NormalError, tr("Unable to parse zsync file."));
        return;
    }
    LanternaPropagator *owner = propagator();
    long long known = 0;
    long long total = 0;
    zsync_progress(zs.get(), &known, &total);
    qCInfo(lcZsyncPut).noquote() << "Done reading: " + _item->_file + " "
            + QString::number(total > 0 ? double(known) * 100.0 / double(total) : 0.0, 'f', 1) + "% of target seeded.";
    int count = 0;
    std::unique_ptr<long long, decltype(&free)> pairs(zsync_needed_byte_ranges(zs.get(), &count, 0), &free);
    if (!pairs) {
        abortWithError(SyncFileItem::NormalError, tr("Failed to get zsync byte ranges."));
        return;
    }
    qCDebug(lcZsyncPut) << "Number of ranges:" << count;
    const QString unproven = unprovenControlFile(*zs);
    if (!unproven.isEmpty()) {
        qCInfo(lcZsyncPut) << "Uploading the whole of" << _item->_file << "instead of its changed blocks:" << unproven;
        uploadWholeFile();
        return;
    }
    const qint64 serverSize = zsync_file_length(zs.get());
    const qint64 localSize = _item->_size;
    if (count == 0 && localSize == serverSize) {
        QByteArray type;
        QByteArray localChecksum;
        const bool localIsSha1 = parseChecksumHeader(_item->_checksumHeader, &type, &localChecksum) && type == checksumTypeSha1;
        if (localIsSha1 && localChecksum.compare(QByteArray(zs->checksum), Qt::CaseInsensitive) != 0) {
            qCInfo(lcZsyncPut) << "Uploading the whole of" << _item->_file << ": every block matched, the SHA-1 does not";
            uploadWholeFile();
            return;
        }
        // The server holds these very bytes.
        owner->reportFileTotal(*_item, 0);
        finalize();
        return;
    }
    _pendingRanges.clear();
    qint64 bytes = 0;
    for (const auto &range : deltaUploadRanges(pairs.get(), count, localSize, serverSize)) {
        qCDebug(lcZsyncPut) << "Upload range:" << range.first << range.second;
        _pendingRanges.append(ByteRange { range.first, range.second });
        bytes += range.second;
    }
    qCDebug(lcZsyncPut) << "Total bytes:" << bytes << "of file size" << localSize;
    // A restart in a new directory sends these ranges again, not the whole file.
    _initialRanges = _pendingRanges;
    owner->reportFileTotal(*_item, bytes);
    _bytesToUpload = bytes;
    doStartUploadNext();
}

void PropagateUploadFileNG::slotZsyncSeedFailed(ZsyncSeedRunnable::Failure failure, const QString &errorString)
{
    if (_finished)
        return;
    if (failure != ZsyncSeedRunnable::Failure::UnparsableControlFile && failure != ZsyncSeedRunnable::Failure::Cancelled) {
        // A failure of this machine says nothing about the server's control
        // file, which stays: the whole file goes up instead.
        qCWarning(lcZsyncPut) << "Uploading the whole of" << _item->_file << "instead of its changed blocks:" << errorString;
        uploadWholeFile();
        return;
    }
    qCCritical(lcZsyncPut) << errorString;
    deleteUnparsableZsyncMetadata(propagator(), _item->_file, failure);
    abortWithError(SyncFileItem::NormalError, errorString);
}

void PropagateUploadFileNG::slotZsyncGenerationFinished(OwnedFile generatedFile)
{
    // Should the item end before the file goes up, the handle removes it.
    _generatedMetadataFile = generatedFile;
    startMetadataUploadWhenReady();
    continueChunksIfIdle();
}

void PropagateUploadFileNG::slotZsyncGenerationFailed(const QString &errorString)
{
    qCWarning(lcZsyncPut) << "Failed to generate zsync metadata file:" << errorString;
    if (_finished)
        return;
    continueWithoutDelta(errorString);
    continueChunksIfIdle();
}

void PropagateUploadFileNG::continueWithoutDelta(const QString &reason)
{
    // The generation works on this machine alone: its failure leaves the server's
    // control file alone and ends in the plain upload of the whole file.
    qCInfo(lcZsyncPut) << "Uploading the whole of" << _item->_file << "without a new control file:" << reason;
    _deltaUpload = false;
    _metadataUploadPending = false;
    _generatedMetadataFile = OwnedFile();
    // Chunks of the delta ranges may be up already, named after their offsets:
    // the bytes between them go up as chunks of their own, so that all of them
    // line up into the whole file. A range being sent keeps its start.
    QList<ByteRange> between;
    qint64 covered = 0;
    for (const ByteRange &range : std::as_const(_initialRanges)) {
        if (range.start > covered)
            between.append(ByteRange { covered, range.start - covered });
        covered = qMax(covered, range.start + range.size);
    }
    if (covered < _item->_size)
        between.append(ByteRange { covered, _item->_size - covered });
    _pendingRanges.append(between);
    std::sort(_pendingRanges.begin(), _pendingRanges.end(), [](const ByteRange &a, const ByteRange &b) { return a.start < b.start; });
    _initialRanges = { ByteRange { 0, _item->_size } };
    _bytesToUpload = _item->_size;
    propagator()->reportFileTotal(*_item, _item->_size);
}

void PropagateUploadFileNG::continueChunksIfIdle()
{
    // A running request (the directory's MKCOL or listing, a chunk, a deletion)
    // goes on to the next chunk when it ends; with none running, the upload waited
    // for the control file that now no longer comes.
    if (_finished || _deltaUpload || !_directorySettled || !_jobs.isEmpty())
        return;
    startNextChunk();
}

void PropagateUploadFileNG::startMetadataUploadWhenReady()
{
    if (!_directorySettled || _generatedMetadataFile.isNull() || _finished)
        return;
    LanternaPropagator *owner = propagator();
    // Removed when this scope ends; the opened device still reads it.
    const OwnedFile generatedFile = std::exchange(_generatedMetadataFile, OwnedFile());
    const QString fileName = generatedFile.fileName();
    const qint64 size = FileSystem::getSize(fileName);
    qCDebug(lcPropagateUpload) << "Finished generation of:" << fileName << "size:" << size;
    auto device = std::make_unique<UploadDevice>(fileName, 0, size, &owner->bandwidthManager());
    if (!device->open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateUpload) << "Could not prepare generated file: " << fileName << device->errorString();
        continueWithoutDelta(device->errorString());
        return;
    }
    // Counted here, once the directory is settled, so that a restart cannot drop it.
    _sent += size;
    _bytesToUpload += size;
    _metadataBytes = size;
    qCDebug(lcPropagateUpload) << "Starting upload of .zsync";
    UploadDevice *body = device.get();
    startPut(new PUTFileJob(owner->account(), Utility::concatUrlPath(chunkUrl(), QStringLiteral(".zsync")), std::move(device),
                 {}, 0, this),
        body, &PropagateUploadFileNG::slotZsyncMetadataUploadFinished);
}

void PropagateUploadFileNG::slotZsyncMetadataUploadFinished()
{
    auto job = qobject_cast<PUTFileJob *>(sender());
    _jobs.removeOne(job);
    if (_finished || _aborting)
        return;
    QNetworkReply *reply = job->reply();
    if (reply->error() != QNetworkReply::NoError) {
        // Without the new control file the MOVE of ".file.zsync" cannot be
        // built, but the plain MOVE of ".file" can: a refused or failed control
        // file costs the delta only, and the whole file goes up in this run.
        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qCWarning(lcZsyncPut) << "The server did not take the control file of" << _item->_file << ":" << httpStatus
                              << job->errorString();
        _sent -= _metadataBytes;
        _metadataBytes = 0;
        continueWithoutDelta(job->errorString());
        continueChunksIfIdle();
        return;
    }
    qCDebug(lcPropagateUpload) << "Uploading of .zsync complete";
    _metadataUploadPending = false;
    doFinalMove();
}

void PropagateUploadFileNG::doStartUploadNext()
{
    LanternaPropagator *owner = propagator();
    if (_deltaUpload && !_generationStarted) {
        // The new control file is made while the ranges go up.
        _generationStarted = true;
        _metadataUploadPending = true;
        startBackgroundWork(new ZsyncGenerateRunnable(owner->getFilePath(_item->_file)), &ZsyncGenerateRunnable::finishedSignal,
            &PropagateUploadFileNG::slotZsyncGenerationFinished, &ZsyncGenerateRunnable::failedSignal,
            &PropagateUploadFileNG::slotZsyncGenerationFailed);
    }
    const SyncJournalDb::UploadInfo progress = owner->journal()->getUploadInfo(_item->_file);
    const bool sameFile = progress._valid && progress._transferid != 0 && progress._modtime == _item->_modtime
        && progress._size == _item->_size;
    // Size and time alone do not tell a rewritten file: its old chunks would mix
    // old bytes into the new file. An unknown checksum on either side cannot tell.
    const bool sameContent = progress._contentChecksum == _item->_checksumHeader || progress._contentChecksum.isEmpty()
        || _item->_checksumHeader.isEmpty();

    if (sameFile && sameContent) {
        _transferId = progress._transferid;
        auto job = new LsColJob(owner->account(), chunkUrl(), this);
        _jobs.append(job);
        job->setProperties({ QByteArrayLiteral("resourcetype"), QByteArrayLiteral("getcontentlength") });
        connect(job, &LsColJob::directoryListingIterated, this, &PropagateUploadFileNG::slotPropfindIterate);
        connect(job, &QObject::destroyed, this, &PropagateUploadFileNG::slotJobDestroyed);
        startRequest(job, &LsColJob::finishedWithoutError, &PropagateUploadFileNG::slotPropfindFinished,
            &LsColJob::finishedWithError, &PropagateUploadFileNG::slotPropfindFinishedWithError);
        return;
    }
    if (progress._valid && progress._transferid != 0) {
        // The old directory holds another version of the file: drop it, whatever the answer.
        qCInfo(lcPropagateUpload) << "Discarding the upload directory of another version of" << _item->_file;
        _transferId = progress._transferid;
        (new DeleteJob(owner->account(), chunkUrl(), this))->start();
    }
    startNewUpload();
}

void PropagateUploadFileNG::slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties)
{
    const QString directory = chunkUrl().path(QUrl::FullyDecoded);
    if (name == directory)
        return; // the directory itself
    if (!name.startsWith(directory + QLatin1Char('/'))) {
        // A broken listing (a sibling whose name begins with the transfer id): not
        // part of this upload, and not ours to delete.
        qCWarning(lcPropagateUpload) << "Ignoring an entry outside the upload directory:" << name;
        return;
    }
    const QString entryName = name.mid(directory.size() + 1);
    if (entryName.isEmpty() || entryName.contains(QLatin1Char('/')) || entryName == QLatin1String(".")
        || entryName == QLatin1String("..")) {
        // Something below a sub-folder, or a name that is no entry: this directory
        // cannot be trusted to assemble the file.
        qCWarning(lcPropagateUpload) << "Unexpected entry in the upload directory:" << name;
        _directoryUnusable = true;
        return;
    }

    // Only what this client writes counts as a chunk: a 16-digit offset holding
    // 1 .. file size bytes. Anything else would be joined into the file by the
    // final MOVE, so it is deleted like a stale chunk.
    static const QRegularExpression chunkNamePattern(QStringLiteral("^[0-9]{16}$"));
    bool sizeKnown = false;
    const qint64 size = properties.value(QStringLiteral("getcontentlength")).toLongLong(&sizeKnown);
    const bool isFolder = properties.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection"));
    if (!chunkNamePattern.match(entryName).hasMatch() || isFolder || !sizeKnown || size < 1 || size > _item->_size) {
        qCInfo(lcPropagateUpload) << "Not a chunk of this upload:" << entryName << "length" << (sizeKnown ? size : -1);
        _strayEntries.append(entryName);
        return;
    }
    _remoteChunks[entryName.toLongLong()] = RemoteChunk { size, entryName };
}

void PropagateUploadFileNG::slotPropfindFinished()
{
    LanternaPropagator *owner = propagator();
    _jobs.removeOne(qobject_cast<AbstractNetworkJob *>(sender()));
    if (_finished)
        return;

    _chunkOffset = 0;
    _sent = 0;
    if (_directoryUnusable) {
        qCWarning(lcPropagateUpload) << "Starting the upload of" << _item->_file << "anew: its upload directory holds unexpected entries";
        _remoteChunks.clear();
        _strayEntries.clear();
        (new DeleteJob(owner->account(), chunkUrl(), this))->start();
        startNewUpload();
        return;
    }
    for (auto it = _remoteChunks.begin(); it != _remoteChunks.end();) {
        if (markRangeAsDone(it.key(), it->size)) {
            qCDebug(lcPropagateUpload) << "Reusing existing data:" << it->size;
            _sent += it->size;
            it = _remoteChunks.erase(it);
        } else {
            qCDebug(lcPropagateUpload) << "Discarding existing data:" << it->size;
            ++it;
        }
    }

    if (_sent > _bytesToUpload) {
        qCCritical(lcPropagateUpload).nospace() << "Inconsistency while resuming " << _item->_file << ": the size on the server ("
                                                << _sent << ") is bigger than the size of the file (" << _item->_size << ")";
        (new DeleteJob(owner->account(), chunkUrl(), this))->start();
        startNewUpload();
        return;
    }

    qCInfo(lcPropagateUpload) << "Resuming " << _item->_file << "; sent =" << _sent << "; total=" << _bytesToUpload;
    QStringList toDelete = _strayEntries;
    for (const RemoteChunk &chunk : std::as_const(_remoteChunks))
        toDelete.append(chunk.name);
    _remoteChunks.clear();
    _strayEntries.clear();
    if (toDelete.isEmpty()) {
        startNextChunk();
        return;
    }

    qCInfo(lcPropagateUpload) << "To Delete" << toDelete;
    _chunkDeletionFailed = false;
    // The deletions run side by side as one step, and count once.
    const SharedActiveEntry deletions = newSharedActiveEntry();
    for (const QString &entryName : std::as_const(toDelete)) {
        auto job = new DeleteJob(owner->account(), Utility::concatUrlPath(chunkUrl(), entryName), this);
        _jobs.append(job);
        startRequest(job, &DeleteJob::finishedSignal, &PropagateUploadFileNG::slotDeleteJobFinished, deletions);
    }
}

void PropagateUploadFileNG::slotPropfindFinishedWithError()
{
    auto job = qobject_cast<LsColJob *>(sender());
    _jobs.removeOne(job);
    if (_finished)
        return;
    QNetworkReply *reply = job->reply();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const SyncFileItem::Status status = statusForNetworkError(reply->error(), httpStatus);
    if (status == SyncFileItem::FatalError) {
        _item->_requestId = job->requestId();
        abortWithError(status, job->errorStringParsingBody());
        return;
    }
    // The directory is gone or unreadable: a new one takes its place.
    startNewUpload();
}

void PropagateUploadFileNG::slotDeleteJobFinished()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    _jobs.removeOne(job);
    if (_finished)
        return;

    QNetworkReply *reply = job->reply();
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError && error != QNetworkReply::ContentNotFoundError) {
        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const SyncFileItem::Status status = itemStatusForNetworkError(error, httpStatus);
        if (status == SyncFileItem::FatalError) {
            _item->_requestId = job->requestId();
            abortWithError(status, job->errorString());
            return;
        }
        qCWarning(lcPropagateUpload) << "DeleteJob errored out" << job->errorString() << reply->url();
        _chunkDeletionFailed = true;
    }

    // The last deletion to finish decides how the upload goes on.
    for (AbstractNetworkJob *other : std::as_const(_jobs)) {
        if (qobject_cast<DeleteJob *>(other))
            return;
    }
    if (_chunkDeletionFailed) {
        startNewUpload();
        return;
    }
    startNextChunk();
}

void PropagateUploadFileNG::startNewUpload()
{
    LanternaPropagator *owner = propagator();
    _transferId = QRandomGenerator::global()->generate() ^ quint32(_item->_modtime) ^ (quint32(_item->_size) << 16)
        ^ quint32(qHash(_item->_file, 0));
    // A new directory receives the whole file, whatever a resume took over from the old one.
    _pendingRanges = _initialRanges;
    _sent = 0;
    owner->reportProgress(*_item, 0);

    SyncJournalDb::UploadInfo info;
    info._valid = true;
    info._chunk = 0;
    info._transferid = _transferId;
    info._modtime = _item->_modtime;
    info._size = _item->_size;
    info._errorCount = 0;
    info._contentChecksum = _item->_checksumHeader;
    owner->journal()->setUploadInfo(_item->_file, info);
    owner->journal()->commit(QStringLiteral("Upload info"));

    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("LT-Total-Length")] = QByteArray::number(_item->_size);
    auto job = new MkColJob(owner->account(), chunkUrl(), headers, this);
    job->_creationTime = _item->_creationTime;
    // Kept among the running requests, so that an abort reaches it.
    _jobs.append(job);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileNG::slotJobDestroyed);
    startRequest(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), &PropagateUploadFileNG::slotMkColFinished);
}

void PropagateUploadFileNG::slotMkColFinished(QNetworkReply::NetworkError error)
{
    auto job = qobject_cast<MkColJob *>(sender());
    _jobs.removeOne(job);
    if (_finished)
        return;
    QNetworkReply *reply = job->reply();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_httpErrorCode = qint16(httpStatus);
    if (error == QNetworkReply::NoError && httpStatus == 201) {
        startNextChunk();
        return;
    }
    _item->_requestId = job->requestId();
    const SyncFileItem::Status status = statusForNetworkError(error, httpStatus);
    // A refusal without a network error (another 2xx) still ends the item with an error.
    abortWithError(status == SyncFileItem::NoStatus || status == SyncFileItem::Success ? SyncFileItem::NormalError : status,
        job->errorStringParsingBody());
}

bool PropagateUploadFileNG::markRangeAsDone(qint64 start, qint64 size)
{
    for (auto it = _pendingRanges.begin(); it != _pendingRanges.end(); ++it) {
        if (it->start != start || it->size < size)
            continue;
        it->start += size;
        it->size -= size;
        if (it->size == 0)
            _pendingRanges.erase(it);
        return true;
    }
    return false;
}

void PropagateUploadFileNG::startNextChunk()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;
    ENFORCE(_bytesToUpload >= _sent, "Sent data exceeds file size");
    if (!_directorySettled) {
        // The directory the MOVE will name is known now: the metadata may go in.
        _directorySettled = true;
        startMetadataUploadWhenReady();
        if (_finished)
            return;
    }
    if (_pendingRanges.isEmpty()) {
        doFinalMove();
        return;
    }

    _chunkOffset = _pendingRanges.first().start;
    _chunkLength = qMin(owner->currentChunkSize(), _pendingRanges.first().size);

    std::unique_ptr<UploadDevice> device = openUploadDevice(_chunkOffset, _chunkLength);
    if (!device)
        return;
    UploadDevice *body = device.get();

    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("LT-Chunk-Offset")] = QByteArray::number(_chunkOffset);
    startPut(new PUTFileJob(owner->account(), chunkUrl(_chunkOffset), std::move(device), headers, 0, this), body,
        &PropagateUploadFileNG::slotPutFinished);
}

void PropagateUploadFileNG::startPut(PUTFileJob *job, UploadDevice *body, void (PropagateUploadFileNG::*onFinished)())
{
    _jobs.append(job);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileNG::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, body, &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileNG::slotJobDestroyed);
    startRequest(job, &PUTFileJob::finishedSignal, onFinished);
}

PUTFileJob *PropagateUploadFileNG::takeFinishedPut()
{
    auto job = qobject_cast<PUTFileJob *>(sender());
    _jobs.removeOne(job);
    if (_finished)
        return nullptr;
    QNetworkReply *reply = job->reply();
    if (reply->error() != QNetworkReply::NoError) {
        recordAnswer(*job, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        commonErrorHandling(job);
        return nullptr;
    }
    return job;
}

void PropagateUploadFileNG::slotPutFinished()
{
    PUTFileJob *job = takeFinishedPut();
    if (!job)
        return;
    LanternaPropagator *owner = propagator();

    markRangeAsDone(_chunkOffset, _chunkLength);
    _sent += _chunkLength;
    ENFORCE(_sent <= _bytesToUpload, "can't send more than size");

    const SyncOptions &options = owner->syncOptions();
    if (options._targetChunkUploadDuration > 0)
        owner->setCurrentChunkSize(adaptedChunkSize(owner->currentChunkSize(), _chunkLength, job->msSinceStart(), options));

    // Even after the last chunk the server holds no file until the MOVE: a
    // changed file ends the upload here, before bytes of two versions become one.
    const bool allSent = _sent == _bytesToUpload;
    if (!checkLocalFileAfterChunk(ServerCopy::Incomplete))
        return;

    if (!allSent) {
        if (_item->_hasBlacklistEntry) {
            owner->journal()->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }
        // A chunk went through: earlier resetting errors no longer count.
        SyncJournalDb::UploadInfo info = owner->journal()->getUploadInfo(_item->_file);
        info._errorCount = 0;
        owner->journal()->setUploadInfo(_item->_file, info);
        owner->journal()->commit(QStringLiteral("Upload info"));
    }
    startNextChunk();
}

void PropagateUploadFileNG::doFinalMove()
{
    if (!_pendingRanges.isEmpty() || _metadataUploadPending)
        return;
    ENFORCE(_jobs.isEmpty(), "MOVE for upload even though jobs are still running");
    LanternaPropagator *owner = propagator();
    const AccountPtr account = owner->account();
    _finished = true;

    const QString destination =
        QDir::cleanPath(account->davUrl().path(QUrl::FullyDecoded) + owner->remoteRootPath() + _item->_file);
    QMap<QByteArray, QByteArray> requestHeaders = headers();
    // The condition is on the destination's etag: "If-Match" would be checked
    // against the upload directory's ".file".
    const QByteArray ifMatch = requestHeaders.take(QByteArrayLiteral("If-Match"));
    if (!ifMatch.isEmpty())
        requestHeaders[QByteArrayLiteral("If")] = "<" + QUrl::toPercentEncoding(destination, "/") + "> ([" + ifMatch + "])";
    if (!_transmissionChecksumHeader.isEmpty())
        requestHeaders[QByteArrayLiteral("LT-Checksum")] = _transmissionChecksumHeader;
    requestHeaders[QByteArrayLiteral("LT-Total-Length")] = QByteArray::number(_bytesToUpload);
    requestHeaders[QByteArrayLiteral("LT-Total-File-Length")] = QByteArray::number(_item->_size);

    const QUrl source = Utility::concatUrlPath(chunkUrl(), _deltaUpload ? QStringLiteral("/.file.zsync") : QStringLiteral("/.file"));
    auto job = new MoveJob(account, source, destination, requestHeaders, this);
    _jobs.append(job);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileNG::slotJobDestroyed);
    // The server assembles the file before it answers.
    adjustLastJobTimeout(job, _item->_size);
    startRequest(job, &MoveJob::finishedSignal, &PropagateUploadFileNG::slotMoveJobFinished);
}

void PropagateUploadFileNG::slotMoveJobFinished()
{
    auto job = qobject_cast<MoveJob *>(sender());
    _jobs.removeOne(job);
    if (_state == RunState::Finished)
        return;

    // After a Deferred abort that spared this MOVE, its outcome ends the job, and
    // the abort is complete with it.
    const bool spared = _moveSparedByAbort;
    if (spared) {
        _aborting = false;
        connect(this, &PropagatorJob::finished, this, [this](SyncFileItem::Status status) { emit abortFinished(status); });
    }

    QNetworkReply *reply = job->reply();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    recordAnswer(*job, httpStatus);
    if (reply->error() != QNetworkReply::NoError) {
        commonErrorHandling(job);
        return;
    }

    if (httpStatus == 201 || httpStatus == 204) {
        const QByteArray fileId = reply->rawHeader("LT-FileID");
        if (fileId.isEmpty()) {
            qCWarning(lcPropagateUpload) << "Server did not return a LT-FileID" << _item->_file;
            abortWithError(SyncFileItem::NormalError, tr("Missing File ID from server"));
            return;
        }
        if (!_item->_fileId.isEmpty() && _item->_fileId != fileId)
            qCWarning(lcPropagateUpload) << "File ID changed!" << _item->_fileId << fileId;
        _item->_fileId = fileId;
        _item->_etag = getEtagFromReply(reply);
        if (_item->_etag.isEmpty()) {
            qCWarning(lcPropagateUpload) << "Server did not return an ETAG" << _item->_file;
            abortWithError(SyncFileItem::NormalError, tr("Missing ETag from server"));
            return;
        }
        finalize();
        return;
    }
    if (httpStatus == 202) {
        pollForCompletion(reply);
        return;
    }
    abortWithError(SyncFileItem::NormalError, tr("Unexpected return code from server (%1)").arg(httpStatus));
}

void PropagateUploadFileNG::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0)
        return; // how a finishing reply reports itself
    propagator()->reportProgress(*_item, _sent + sent);
}

void PropagateUploadFileNG::abort(PropagatorJob::AbortType abortType)
{
    abortNetworkJobs(abortType, [this, abortType](AbstractNetworkJob *job) {
        if (abortType == AbortType::Deferred && qobject_cast<MoveJob *>(job)) {
            _moveSparedByAbort = true;
            return false;
        }
        return true;
    });
}

} // namespace LNT
