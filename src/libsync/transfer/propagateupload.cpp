/*
 * Takes one local file through the steps around its upload, whichever requests a scheme uses to
 * send the bytes. Control moves from slot to slot: a checksum computation or request is connected
 * to the step that follows it, so what must outlast a step is kept in the item and a few members.
 * A step that cannot go on calls done() and returns without starting the next one. The item's size
 * and modification time are settled just before the bytes go up, and later checks compare the
 * local file with that pair. Resume data, poll data and the final record go into the journal,
 * where a later run finds them.
 */
#include "propagateupload.h"

#include "account.h"
#include "checksums.h"
#include "deletejob.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "parseetag.h"
#include "polljob.h"
#include "uploaddevice.h"
#include "requestetagjob.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <memory>

namespace LNT {

// Messages below info level are off by default, so the server's answer body that
// commonErrorHandling() logs with qCDebug appears only when a logging rule enables it.
Q_LOGGING_CATEGORY(lcPropagateUpload, "sync.propagator.upload", QtInfoMsg)

PropagateUploadFileCommon::PropagateUploadFileCommon(LanternaPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

// The comparison is strict: a file of exactly smallFileSize() bytes is no quick job.
bool PropagateUploadFileCommon::isQuickJob() const
{
    return _item->_size < LanternaPropagator::smallFileSize();
}

// Gives the key under which folder quotas are looked up, spent and remembered, so all three must
// use this form: "Docs/a.txt" gives "Docs", and a file at the top of the sync folder gives ".".
QString PropagateUploadFileCommon::folderOfFile() const
{
    return QFileInfo(_item->_file).path();
}

void PropagateUploadFileCommon::start()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;

    // The quota is only a guess, yet it spares a transfer that would be refused. With 999 bytes
    // known, a file of 1000 ends here and one of 999 goes on.
    const qint64 quotaGuess = owner->knownFolderQuota(folderOfFile());
    if (_item->_size > quotaGuess) {
        // No request was sent, so the code is set by hand; the item then looks like one the server
        // refused for lack of space.
        _item->_httpErrorCode = 507;
        owner->reportInsufficientRemoteStorage();
        done(SyncFileItem::DetailError, tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(_item->_size)));
        return;
    }

    if (!_deleteExisting) {
        slotComputeContentChecksum();
        return;
    }
    // A folder is in the way. Its etag changes with anything below it: it is
    // only deleted when it is still what discovery saw.
    if (deletePreconditionEtag(_item->_etag).isEmpty()) {
        // Without an ETag fit for a precondition there is nothing to compare the server's answer
        // with, so the deletion goes out without asking first.
        deleteExisting();
        return;
    }
    auto job = new RequestEtagJob(owner->account(), owner->remoteRootPath() + _item->_file, this);
    // The list holds plain pointers. The connection to destroyed() takes a job out when its object
    // goes, so an abort never walks over a dangling entry.
    _jobs.append(job);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    startRequest(job, &RequestEtagJob::finishedWithResult, &PropagateUploadFileCommon::slotFolderEtagReceived);
}

void PropagateUploadFileCommon::slotFolderEtagReceived(const Result<QString, HttpError> &etag)
{
    // An answer that arrives after the item ended or while it is being aborted must not start the
    // deletion.
    if (_finished || _aborting)
        return;
    auto job = qobject_cast<RequestEtagJob *>(sender());
    // Its answer is in: it no longer counts as a request in transit, which would
    // hold back the single chunk (its object goes later).
    _jobs.removeOne(job);
    LanternaPropagator *owner = propagator();
    if (!etag) {
        const HttpError &error = etag.error();
        if (error.code == 404) {
            deleteExisting(); // already gone; the DELETE says so too
            return;
        }
        _item->_httpErrorCode = qint16(error.code);
        QNetworkReply *reply = job ? job->reply() : nullptr;
        // Without a reply to ask, the error counts as UnknownNetworkError, and the HTTP code is
        // still passed on for choosing the status.
        const QNetworkReply::NetworkError networkError = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
        done(statusForNetworkError(networkError, error.code), error.message);
        return;
    }
    // Both values go through parseEtag(), so that they are compared in the same form.
    const QByteArray current = parseEtag(etag->toUtf8().constData());
    const QByteArray discovered = parseEtag(_item->_etag.constData());
    if (current != discovered) {
        qCInfo(lcPropagateUpload) << "Not replacing" << _item->_file << "- it changed on the server:" << discovered << "->" << current;
        // The next run lists it, and the folders above it, whatever their
        // records say: it finds what changed there.
        owner->journal()->schedulePathForRemoteDiscovery(_item->_file.toUtf8());
        owner->requestFollowUp();
        done(SyncFileItem::SoftError, tr("The folder has changed on the server since it was discovered, it will be synchronized again."));
        return;
    }
    deleteExisting();
}

// Reached when there is no usable ETag, when the ETag is still the discovered one, and when the
// ETag request got a 404. The checksums start only from the slot that receives the answer.
void PropagateUploadFileCommon::deleteExisting()
{
    LanternaPropagator *owner = propagator();
    auto job = new DeleteJob(owner->account(), owner->remoteRootPath() + _item->_file, this);
    _jobs.append(job);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    startRequest(job, &DeleteJob::finishedSignal, &PropagateUploadFileCommon::slotDeleteExistingFinished);
}

void PropagateUploadFileCommon::slotDeleteExistingFinished()
{
    // The job is found through sender(), so this slot works only when the job's signal calls it,
    // not as a plain function call.
    auto job = qobject_cast<DeleteJob *>(sender());
    if (_finished || _aborting)
        return;
    // As for the ETag request: answered, no longer in transit.
    _jobs.removeOne(job);
    QNetworkReply *reply = job->reply();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // 204 means deleted and 404 means nothing was there: either way the path is free for the file.
    if (httpStatus == 204 || httpStatus == 404) {
        slotComputeContentChecksum();
        return;
    }
    // Anything else leaves the folder in place: uploading over it would fail or
    // lose what it holds.
    recordAnswer(*job, httpStatus);
    LanternaPropagator *owner = propagator();
    // A 200, for example, carries no network error from which a status could be derived, yet it
    // does not confirm the deletion. It ends the item with NormalError and names the code
    // received.
    if (reply->error() == QNetworkReply::NoError) {
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                .arg(httpStatus)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        return;
    }
    const SyncFileItem::Status status = statusForNetworkError(reply->error(), httpStatus);
    // A 412 says that a precondition of the request did not hold, so another run has to look at
    // the folder again.
    if (httpStatus == 412)
        owner->requestFollowUp();
    done(status, job->errorString());
}

void PropagateUploadFileCommon::slotComputeContentChecksum()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;
    // Hashing a large file takes a while: it counts like a request until the upload starts.
    owner->registerActiveJob(this);
    const QString filePath = owner->getFilePath(_item->_file);
    // Read before hashing on purpose. If the time is 100 here and the file is written at 105 while
    // it is hashed, slotStartUpload() sees 105 and gives up. Read afterwards, the time would match
    // a checksum of older bytes.
    _item->_modtime = FileSystem::getModTime(filePath);

    // Always computed from the file as it is now: a checksum the item carries
    // may be the server's, or one of a version the user has changed since, and
    // an upload sends the checksum of the bytes it sends.
    auto computation = new ComputeChecksum(this);
    computation->setChecksumType(contentChecksumType());
    connect(computation, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotComputeTransmissionChecksum);
    // Deletion is deferred because the computation is still emitting its signal at that moment;
    // without it the object would stay until this job is destroyed.
    connect(computation, &ComputeChecksum::done, computation, &QObject::deleteLater);
    computation->start(filePath);
}

void PropagateUploadFileCommon::slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum)
{
    _item->_checksumHeader = makeChecksumHeader(contentChecksumType, contentChecksum);
    LanternaPropagator *owner = propagator();
    // When the server understands the content checksum's type, the same value serves for the
    // transmission too and the file is not read a second time.
    if (owner->account()->capabilities().supportedChecksumTypes().contains(contentChecksumType)) {
        slotStartUpload(contentChecksumType, contentChecksum);
        return;
    }
    auto computation = new ComputeChecksum(this);
    // With upload checksums switched off the type is empty, but control still passes through the
    // computation's done() signal to slotStartUpload().
    computation->setChecksumType(uploadChecksumEnabled() ? owner->account()->capabilities().uploadChecksumType() : QByteArray());
    connect(computation, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotStartUpload);
    connect(computation, &ComputeChecksum::done, computation, &QObject::deleteLater);
    computation->start(owner->getFilePath(_item->_file));
}

void PropagateUploadFileCommon::slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    LanternaPropagator *owner = propagator();
    // Takes back the registration made in slotComputeContentChecksum(), before any of the checks
    // below can end the item.
    owner->unregisterActiveJob(this);
    _transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);
    // Without a content checksum the item keeps the transmission checksum, so the journal record
    // still gets one when there is one.
    if (_item->_checksumHeader.isEmpty())
        _item->_checksumHeader = _transmissionChecksumHeader;

    const QString filePath = owner->getFilePath(_item->_file);
    // Existence is tested first, because the modification time of a missing file would say
    // nothing.
    if (!FileSystem::fileExists(filePath)) {
        done(SyncFileItem::SoftError, tr("File Removed"));
        return;
    }
    const qint64 modificationTime = FileSystem::getModTime(filePath);
    if (modificationTime != _item->_modtime) {
        qCInfo(lcPropagateUpload) << "The local file changed during checksumming:" << _item->_file;
        _item->_modtime = modificationTime;
        owner->requestFollowUp();
        done(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
        return;
    }
    // The size from discovery, which start() used for the quota, may be outdated. From here on
    // this size and `_modtime` describe the version going up, and localFileChanged() and
    // checkLocalFileAfterChunk() compare against them.
    _item->_size = FileSystem::getSize(filePath);

    // A file modified moments ago may still be being written; one far in the
    // future (a wrong clock) would never become old enough.
    const qint64 age = Utility::qDateTimeFromTime_t(_item->_modtime).msecsTo(QDateTime::currentDateTimeUtc());
    // A file stamped 5 seconds ahead has an age of -5000 and waits like a fresh one; one stamped
    // an hour ahead has -3600000 and goes up at once.
    if (age >= -9999 && age < qint64(SyncOptions::minimumFileAgeForUpload.count())) {
        qCInfo(lcPropagateUpload) << "Not uploading" << _item->_file << "yet, it was modified" << age << "ms ago";
        owner->requestFollowUp();
        done(SyncFileItem::SoftError, tr("Local file changed during sync."));
        return;
    }
    doStartUpload();
}

QMap<QByteArray, QByteArray> PropagateUploadFileCommon::headers()
{
    QMap<QByteArray, QByteArray> result;
    result[QByteArrayLiteral("Content-Type")] = QByteArrayLiteral("application/octet-stream");
    result[QByteArrayLiteral("X-LT-Mtime")] = QByteArray::number(_item->_modtime);
    result[QByteArrayLiteral("X-LT-Ctime")] = QByteArray::number(_item->_creationTime);
    // An unset variable, or one that is not a number, reads as 0 and leaves the header out.
    if (qEnvironmentVariableIntValue("LANTERNA_LAZYOPS") != 0)
        result[QByteArrayLiteral("LT-LazyOps")] = QByteArrayLiteral("true");
    // The recall copies match here, since their names contain "_.sys.admin#recall#-".
    if (_item->_file.contains(QLatin1String(".sys.admin#recall#")))
        result[QByteArrayLiteral("LT-Tag")] = QByteArrayLiteral(".sys.admin#recall#");
    // If-Match lets the server refuse the upload with 412 when its version is no longer the one
    // discovery saw, instead of overwriting it. The header is left out when no earlier version of
    // this file stands there: for a new file, a type change or a folder just deleted.
    if (!_item->_etag.isEmpty() && _item->_etag != "empty_etag" && _item->_instruction != TIDEL_INSTRUCTION_NEW
        && _item->_instruction != TIDEL_INSTRUCTION_TYPE_CHANGE && !_deleteExisting) {
        result[QByteArrayLiteral("If-Match")] = '"' + _item->_etag + '"';
    }
    // Details the record lacks are left out rather than sent empty. For the time, -1 is the mark
    // for unknown, so a time of 0 is still sent.
    const ConflictRecord conflict = propagator()->journal()->conflictRecord(_item->_file.toUtf8());
    if (conflict.isValid()) {
        result[QByteArrayLiteral("LT-Conflict")] = QByteArrayLiteral("1");
        if (!conflict.basePath.isEmpty())
            result[QByteArrayLiteral("LT-ConflictInitialBasePath")] = conflict.basePath;
        if (!conflict.baseFileId.isEmpty())
            result[QByteArrayLiteral("LT-ConflictBaseFileId")] = conflict.baseFileId;
        if (conflict.baseModtime != -1)
            result[QByteArrayLiteral("LT-ConflictBaseMtime")] = QByteArray::number(conflict.baseModtime);
        if (!conflict.baseEtag.isEmpty())
            result[QByteArrayLiteral("LT-ConflictBaseEtag")] = conflict.baseEtag;
    }
    return result;
}

void PropagateUploadFileCommon::startPollJob(const QString &path)
{
    LanternaPropagator *owner = propagator();
    auto job = new PollJob(owner->account(), path, _item, owner->journal(), owner->localRootPath(), this);
    // The poll's address, with the file's time and size, is committed before the request starts,
    // so that it is on record even if the program ends while the server is still working.
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    info._url = path;
    info._modtime = _item->_modtime;
    info._fileSize = _item->_size;
    owner->journal()->setPollInfo(info);
    owner->journal()->commit(QStringLiteral("add poll info"));
    startRequest(job, &PollJob::finishedSignal, &PropagateUploadFileCommon::slotPollFinished);
}

// The poll job was given the item, and its outcome is read from there. `_finished` must not be
// tested here: pollForCompletion() has already set it, and the result would be dropped.
void PropagateUploadFileCommon::slotPollFinished()
{
    if (_item->_status == SyncFileItem::Success)
        finalize();
    else
        done(_item->_status, _item->_errorString);
}

void PropagateUploadFileCommon::finalize()
{
    LanternaPropagator *owner = propagator();
    const QString folder = folderOfFile();
    owner->spendFolderQuota(folder, _item->_size);

    // The record comes before the resume data is cleared: when it cannot be written, the item ends
    // here and the upload row stays as it was.
    if (!owner->updateMetadata(*_item)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    if (_item->_instruction == TIDEL_INSTRUCTION_NEW || _item->_instruction == TIDEL_INSTRUCTION_TYPE_CHANGE) {
        // A newly uploaded file does not inherit a cloud-only pin of its folder.
        Vfs &vfs = *owner->syncOptions()._vfs;
        const auto pin = vfs.pinState(_item->_file);
        if (pin && *pin == PinState::CloudOnly)
            vfs.setPinState(_item->_file, PinState::Unset);
    }
    // An empty UploadInfo replaces the row, which also forgets the errors counted by
    // checkResettingErrors().
    owner->journal()->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    owner->journal()->commit(QStringLiteral("upload file start"));
    if (!_localChangeAfterUpload.isEmpty()) {
        // The record names the version that went up: the next run finds the
        // local file changed against it and uploads the change.
        done(SyncFileItem::SoftError, _localChangeAfterUpload);
        return;
    }
    done(SyncFileItem::Success);
}

void PropagateUploadFileCommon::checkResettingErrors()
{
    LanternaPropagator *owner = propagator();
    const int httpStatus = _item->_httpErrorCode;
    // Only 412 and the codes the server lists in its capabilities count towards a reset; any other
    // failure leaves the resume data alone.
    if (httpStatus != 412
        && !owner->account()->capabilities().httpErrorCodesThatResetFailingChunkedUploads().contains(httpStatus)) {
        return;
    }
    SyncJournalDb::UploadInfo info = owner->journal()->getUploadInfo(_item->_file);
    const int errorCount = info._errorCount;
    // The stored count goes 1, 2, 3 over the first three such errors. The next one finds 3 and
    // writes an empty record, so the chunks are given up and counting starts from 0.
    if (errorCount < 3) {
        info._errorCount = errorCount + 1;
        qCInfo(lcPropagateUpload) << "Error count for maybe-reset error" << httpStatus << "on file" << _item->_file << "is"
                                  << errorCount + 1;
    } else {
        qCInfo(lcPropagateUpload) << "Reset transfer of" << _item->_file << "due to repeated error" << httpStatus;
        info = SyncJournalDb::UploadInfo();
    }
    owner->journal()->setUploadInfo(_item->_file, info);
    owner->journal()->commit(QStringLiteral("Upload info"));
}

void PropagateUploadFileCommon::commonErrorHandling(AbstractNetworkJob *job)
{
    LanternaPropagator *owner = propagator();
    QByteArray body;
    const QString errorString = job->errorStringParsingBody(&body);
    qCDebug(lcPropagateUpload) << body;

    // The code is read from the item, so the caller must have stored the reply's HTTP status there
    // before calling.
    if (_item->_httpErrorCode == 412) {
        // The server's version changed since discovery: list it again next time.
        owner->journal()->schedulePathForRemoteDiscovery(_item->_file.toUtf8());
        owner->requestFollowUp();
    }
    // Counted before the cause is sorted out below, so a failure blamed on a local change counts
    // as well.
    checkResettingErrors();

    SyncFileItem::Status status = statusForNetworkError(job->reply()->error(), _item->_httpErrorCode, body);
    QString text = errorString;
    if (_item->_httpErrorCode == 507) {
        const QString folder = folderOfFile();
        // The server has just refused this size, so at most one byte less can fit: after a refused
        // file of 1000 bytes the guess is 999, and start() stops the next file of that size
        // without a request.
        owner->rememberFolderQuota(folder, _item->_size - 1);
        status = SyncFileItem::DetailError;
        text = tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(_item->_size));
        owner->reportInsufficientRemoteStorage();
    } else if (status != SyncFileItem::FatalError && status != SyncFileItem::SoftError && localFileChanged()) {
        // What went up may hold bytes of two versions, which a server may refuse
        // for their checksum: the change is the cause, and no reason to hold the
        // file back. The next run uploads it.
        owner->requestFollowUp();
        status = SyncFileItem::SoftError;
        text = tr("Local file changed during sync.");
    }
    abortWithError(status, text);
}

bool PropagateUploadFileCommon::localFileChanged() const
{
    const QString filePath = propagator()->getFilePath(_item->_file);
    return !FileSystem::fileExists(filePath) || !FileSystem::verifyFileUnchanged(filePath, _item->_size, _item->_modtime);
}

void PropagateUploadFileCommon::abortWithError(SyncFileItem::Status status, const QString &error)
{
    // During an abort the failing requests are its result, not a new error, and must not end the
    // item a second time.
    if (_aborting)
        return;
    // The other requests are stopped before done(), so that no chunk keeps running for an item
    // that has ended.
    abort(AbortType::Immediate);
    done(status, error);
}

void PropagateUploadFileCommon::adjustLastJobTimeout(AbstractNetworkJob *job, qint64 fileSize)
{
    // The result is in milliseconds: 5 * 10^9 bytes give 900000, or 15 minutes, and the cap is
    // reached at 10^10 bytes. For 10^6 bytes it is 180, so the job's own time-out stays in force.
    const qint64 sizeBased = qint64(double(fileSize * 180000LL) / 1e9);
    const qint64 maximum = 30 * 60 * 1000;
    job->setTimeout(qMax(job->timeoutMsec(), qMin(sizeBased, maximum)));
}

void PropagateUploadFileCommon::abortNetworkJobs(PropagatorJob::AbortType abortType,
    const std::function<bool(AbstractNetworkJob *)> &mayAbortJob)
{
    if (_aborting)
        return;
    _aborting = true;

    // The work on the thread pool (comparing, generating) counts as one more
    // thing to stop; it is asked to once the requests are aborted.
    auto runningCount = std::make_shared<int>(1);
    // The count starts at 1 for the background work, and each running request adds one. With two
    // requests of which one may not be aborted it reaches 3 and falls to 1, so abortFinished() is
    // not emitted while that request runs. An immediate abort counts too, but emits nothing.
    const auto oneStopped = [this, runningCount, abortType] {
        if (--*runningCount == 0 && abortType == AbortType::Deferred)
            emit abortFinished(SyncFileItem::NormalError);
    };
    // Aborting a reply can run slots that take jobs out of `_jobs`, so the loop walks over a copy.
    const QList<AbstractNetworkJob *> jobs = _jobs;
    for (AbstractNetworkJob *job : jobs) {
        QNetworkReply *reply = job->reply();
        if (!reply || !reply->isRunning())
            continue;
        ++*runningCount;
        if (!mayAbortJob(job))
            continue; // runs on, and keeps the count above 0
        // Connected before the abort, because abort() emits finished() during the call and a later
        // connection would miss it.
        if (abortType == AbortType::Deferred)
            connect(reply, &QNetworkReply::finished, this, oneStopped);
        reply->abort();
    }
    // Comes last so that the background work's share keeps the count above 0 while the loop is
    // still adding requests, even when the first replies finish at once.
    stopBackgroundWork(oneStopped);
}

// A null result means the item is already being ended, so the caller has to return without sending
// anything.
std::unique_ptr<UploadDevice> PropagateUploadFileCommon::openUploadDevice(qint64 start, qint64 length)
{
    LanternaPropagator *owner = propagator();
    const QString filePath = owner->getFilePath(_item->_file);
    auto device = std::make_unique<UploadDevice>(filePath, start, length, &owner->bandwidthManager());
    if (!device->open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateUpload) << "Could not prepare upload device: " << device->errorString();
        // Only a locked file is reported to the propagator, but every failure to open ends with
        // SoftError.
        if (FileSystem::isFileLocked(filePath))
            owner->reportSeenLockedFile(filePath);
        abortWithError(SyncFileItem::SoftError, device->errorString());
        return nullptr;
    }
    return device;
}

void PropagateUploadFileCommon::pollForCompletion(QNetworkReply *reply)
{
    const QString location = QString::fromUtf8(reply->rawHeader("LT-JobStatus-Location"));
    if (location.isEmpty()) {
        done(SyncFileItem::NormalError, tr("Poll URL missing"));
        return;
    }
    // Results of other requests stop counting from here on; the poll alone decides how the item
    // ends.
    _finished = true;
    startPollJob(location);
}

bool PropagateUploadFileCommon::checkLocalFileAfterChunk(ServerCopy serverCopy)
{
    const QString filePath = propagator()->getFilePath(_item->_file);
    const bool removed = !FileSystem::fileExists(filePath);
    // Uses the size and time set in slotStartUpload(). A removed file is told apart first, because
    // it gets its own message and, before the upload is complete, no follow-up run.
    if (!removed && FileSystem::verifyFileUnchanged(filePath, _item->_size, _item->_modtime))
        return true;
    const QString change = removed ? tr("The local file was removed during sync.") : tr("Local file changed during sync.");
    if (serverCopy == ServerCopy::Incomplete) {
        // Nothing went up: the next run's discovery sees a removal by itself.
        if (!removed)
            propagator()->requestFollowUp();
        abortWithError(SyncFileItem::SoftError, change);
        return false;
    }
    // Returns true despite the change, so that the scheme goes on to finalize(), which writes the
    // record and then ends the item with the text kept here.
    propagator()->requestFollowUp();
    _localChangeAfterUpload = change;
    return true;
}

// A job whose answer slot already took it out of the list matches nothing here, so its later
// destruction changes nothing.
void PropagateUploadFileCommon::slotJobDestroyed(QObject *job)
{
    // The job is being destroyed: compare addresses only, without treating it as
    // an AbstractNetworkJob any more. Its QObject part is its first base.
    _jobs.removeIf([job](AbstractNetworkJob *candidate) { return static_cast<void *>(candidate) == static_cast<void *>(job); });
}

void PropagateUploadFileCommon::done(SyncFileItem::Status status, const QString &errorString)
{
    // May already be true, as after a poll; the call still has to reach the base class to end the
    // item.
    _finished = true;
    PropagateItemJob::done(status, errorString);
}

} // namespace LNT
