#include "propagatedownload.h"

#include "account.h"
#include "asserts.h"
#include "checksums.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "getfilejob.h"
#include "getfilezsyncjob.h"
#include "lanternapropagator.h"
#include "parseetag.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"
#include "zsynceligibility.h"
#include "zsynclogging.h"

#include "simplenetworkjob.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QNetworkReply>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace LNT {

Q_LOGGING_CATEGORY(lcPropagateDownload, "sync.propagator.download", QtInfoMsg)

namespace {

const QString recallFileName = QStringLiteral(".sys.admin#recall#");

// Keeps the group of the file the download replaces; the owner stays.
void preserveGroupOwnership(const QString &fileName, const QFileInfo &existingFile)
{
    const QByteArray name = QFile::encodeName(fileName);
    if (::chown(name.constData(), uid_t(-1), existingFile.groupId()) != 0) {
        qCWarning(lcPropagateDownload) << "Unable to chown" << fileName << "to previous group owner" << strerror(errno);
    }
}

/// Whether the file at a placeholder's name holds nothing of the user's: the
/// placeholder itself, or an empty file (a placeholder whose write was cut short).
bool holdsNoUserData(Vfs &vfs, const QString &path)
{
    if (vfs.isDehydratedPlaceholder(path, true))
        return true;
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.size() == 0;
}

} // namespace

QString createDownloadTmpFileName(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash < 0 ? QString() : path.left(slash);
    // "." + name + ".~" + 8 hexadecimal digits must fit one file name.
    const QString name = Utility::leftUtf8Bytes(path.mid(slash + 1), Utility::maximumFileNameBytes - 13);
    const quint32 random = QRandomGenerator::global()->generate() % 4294967295u;
    const QString tmpName = QLatin1Char('.') + name + QStringLiteral(".~") + QString::number(random, 16);
    return directory.isEmpty() ? tmpName : directory + QLatin1Char('/') + tmpName;
}

QString recallCopyName(const QString &fileName, const QDateTime &time)
{
    const QFileInfo info(fileName);
    const QString name = info.fileName();
    const QString stamp = QStringLiteral("_.sys.admin#recall#-") + time.toUTC().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString copy = dot <= 0 ? name + stamp : name.left(dot) + stamp + name.mid(dot);
    const QString folder = fileName.left(fileName.size() - name.size());
    return folder + copy;
}

void handleRecallFile(const QString &filePath, const QString &folderPath, SyncJournalDb &journal)
{
    qCDebug(lcPropagateDownload) << "handleRecallFile: " << filePath;
    FileSystem::setFileHidden(filePath, true);

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateDownload) << "Could not open recall file" << file.errorString();
        return;
    }
    const QString baseDir = QFileInfo(filePath).absoluteDir().path() + QLatin1Char('/');
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        // Drop the line feed, not whatever the last character is.
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QString recalledFile = QDir::cleanPath(baseDir + QString::fromUtf8(line));
        if (!recalledFile.startsWith(folderPath) || !recalledFile.startsWith(baseDir)) {
            qCWarning(lcPropagateDownload) << "Ignoring recall of " << recalledFile;
            continue;
        }
        const QString relativePath = recalledFile.mid(folderPath.size());
        SyncJournalFileRecord record;
        if (!journal.getFileRecord(relativePath, &record) || !record.isValid()) {
            qCWarning(lcPropagateDownload) << "No db entry for recall of" << relativePath;
            continue;
        }
        qCInfo(lcPropagateDownload) << "Recalling" << relativePath << "Checksum:" << record._checksumHeader;
        const QString target = recallCopyName(recalledFile, QDateTime::currentDateTimeUtc());
        qCDebug(lcPropagateDownload) << "Copy recall file: " << recalledFile << " -> " << target;
        if (QFileInfo::exists(target))
            FileSystem::remove(target);
        QFile::copy(recalledFile, target);
    }
}

PropagateDownloadFile::PropagateDownloadFile(LanternaPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

bool PropagateDownloadFile::isQuickJob() const
{
    return _item->_size < LanternaPropagator::smallFileSize();
}

qint64 PropagateDownloadFile::committedDiskSpace() const
{
    if (_state != RunState::Running)
        return 0;
    return qBound<qint64>(0, _item->_size - _startOffset - _receivedBytes, _item->_size);
}

void PropagateDownloadFile::start()
{
    LanternaPropagator *propagator = this->propagator();
    if (propagator->isAbortRequested())
        return;
    qCDebug(lcPropagateDownload) << _item->_file << propagator->activeJobCount();
    _runTimer.start();
    Vfs &vfs = *propagator->syncOptions()._vfs;
    const QString localPath = propagator->getFilePath(_item->_file);

    if (_item->_type == ItemTypeVirtualFileDehydration) {
        // In the macOS mode the plug-in's own workers may have dehydrated the
        // file already, or be at it (its size reads 0 meanwhile): the plug-in
        // waits for them, and checks the content itself before it drops it.
        const bool onlineOnlyInMacMode = vfs.mode() == Vfs::Mac && vfs.isDehydratedPlaceholder(localPath, true);
        if (onlineOnlyInMacMode
            || FileSystem::verifyFileUnchanged(localPath, _item->_previousSize, _item->_previousModtime)) {
            qCDebug(lcPropagateDownload) << "dehydrating file" << _item->_file;
            // What the user keeps at the placeholder's name is theirs: it
            // becomes a conflict copy before the placeholder takes the name.
            if (_item->_file != _item->_renameTarget && !keepUserFileAtPlaceholderName(_item->_renameTarget))
                return;
            vfs.dehydratePlaceholder(*_item, true);
            // The operation reports nothing: a suffix placeholder that is not
            // there, or a file still beside it, means the file was kept, and the
            // journal must go on describing it.
            if (vfs.mode() == Vfs::Suffix
                && (!vfs.isDehydratedPlaceholder(propagator->getFilePath(_item->_renameTarget), true)
                    || (_item->_file != _item->_renameTarget && FileSystem::fileExists(localPath)))) {
                qCWarning(lcPropagateDownload) << "Failed to create placeholder for" << _item->_renameTarget;
                done(SyncFileItem::SoftError, tr("Failed to create placeholder for %1").arg(_item->_renameTarget));
                return;
            }
            // Likewise a macOS file that is still hydrated (an edit the plug-in
            // found, or a failure), or a placeholder that does not stand for
            // the version the journal would record.
            if (vfs.mode() == Vfs::Mac) {
                const bool isPlaceholder = vfs.isDehydratedPlaceholder(localPath, true);
                if (!isPlaceholder
                    && !FileSystem::verifyFileUnchanged(localPath, _item->_previousSize, _item->_previousModtime)) {
                    propagator->requestFollowUp();
                    done(SyncFileItem::SoftError, tr("File has changed since discovery"));
                    return;
                }
                if (!isPlaceholder || !FileSystem::verifyFileUnchanged(localPath, _item->_size, _item->_modtime)) {
                    qCWarning(lcPropagateDownload) << "Failed to create placeholder for" << _item->_file;
                    done(SyncFileItem::SoftError, tr("Failed to create placeholder for %1").arg(_item->_file));
                    return;
                }
            }
            propagator->journal()->deleteFileRecord(propagator->currentRecordPath(_item->_originalFile));
            updateMetadata(!_keptUserFileNote.isEmpty());
        } else {
            propagator->requestFollowUp();
            done(SyncFileItem::SoftError, tr("File has changed since discovery"));
        }
        return;
    }

    if (vfs.mode() == Vfs::Off && _item->_type == ItemTypeVirtualFile) {
        qCWarning(lcPropagateDownload) << "ignored virtual file type of" << _item->_file;
        _item->_type = ItemTypeFile;
    }

    if (_item->_type == ItemTypeVirtualFile) {
        qCDebug(lcPropagateDownload) << "creating placeholder" << _item->_file;
        const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
        const QString parent = propagator->localRootPath() + (slash < 0 ? QString() : _item->_file.left(slash));
        if (!QFileInfo(parent).isDir()) {
            qCWarning(lcPropagateDownload) << "Parent dir of" << _item->_file << "does not exist. Ignoring propagation.";
            done(SyncFileItem::SoftError, tr("Parent dir of %1 does not exist. Ignoring propagation.").arg(_item->_file));
        } else if (_item->_instruction == TIDEL_INSTRUCTION_CONFLICT && !keepUserFileAtPlaceholderName(_item->_file)) {
            return;
        } else if (vfs.createPlaceholder(*_item)) {
            updateMetadata(_item->_instruction == TIDEL_INSTRUCTION_CONFLICT);
        } else {
            qCWarning(lcPropagateDownload) << "Failed to create placeholder for" << _item->_file;
            done(SyncFileItem::SoftError, tr("Failed to create placeholder for %1").arg(_item->_file));
        }
        return;
    }

    if (_deleteExistingFolder) {
        deleteExistingFolder();
        if (_state == RunState::Finished)
            return;
    }

    const bool collisionSafe = _item->_checksumHeader.startsWith("SHA") || _item->_checksumHeader.startsWith("MD5:");
    if (_item->_instruction == TIDEL_INSTRUCTION_CONFLICT && _item->_size == _item->_previousSize
        && !_item->_checksumHeader.isEmpty() && (collisionSafe || _item->_modtime == _item->_previousModtime)) {
        qCDebug(lcPropagateDownload) << _item->_file << "may not need download, computing checksum";
        auto computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(parseChecksumHeaderType(_item->_checksumHeader));
        connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::conflictChecksumComputed);
        // The local comparison counts like a request: it may spare a long download.
        propagator->registerActiveJob(this);
        computeChecksum->start(localPath);
        return;
    }

    startDownload();
}

void PropagateDownloadFile::removeResumeData()
{
    propagator()->journal()->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
}

void PropagateDownloadFile::startDownload()
{
    LanternaPropagator *propagator = this->propagator();
    if (propagator->isAbortRequested())
        return;
    if (propagator->localFileNameClash(_item->_file)) {
        done(SyncFileItem::SoftError,
            tr("File %1 can not be downloaded because of a local file name clash!").arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    propagator->reportProgress(*_item, 0);

    QString tmpFileName;
    const SyncJournalDb::DownloadInfo resume = propagator->journal()->getDownloadInfo(_item->_file);
    if (resume._valid) {
        // A row without an etag names a file that holds no download prefix.
        if (!resume._etag.isEmpty() && resume._etag == _item->_etag) {
            tmpFileName = resume._tmpfile;
            _resumeEtag = resume._etag;
        } else {
            // The server has another version now: the partial file is useless.
            FileSystem::remove(propagator->localRootPath() + resume._tmpfile);
            removeResumeData();
        }
    }
    if (tmpFileName.isEmpty())
        tmpFileName = createDownloadTmpFileName(_item->_file);

    _tmpFile = QSharedPointer<QFile>::create(propagator->localRootPath() + tmpFileName);
    _startOffset = _tmpFile->size();
    if (_startOffset > 0 && _startOffset == _item->_size) {
        qCInfo(lcPropagateDownload) << "File is already complete, no need to download";
        downloadFinished();
        return;
    }

    // The journal names the temporary file before it exists: a run killed the
    // moment it is created leaves a file the next run resumes or removes, never
    // one nobody knows of.
    SyncJournalDb::DownloadInfo info;
    info._tmpfile = tmpFileName;
    info._etag = _item->_etag;
    info._errorCount = 0;
    info._valid = true;
    propagator->journal()->setDownloadInfo(_item->_file, info);
    propagator->journal()->commit(QStringLiteral("download file start"));

    if (_tmpFile->exists())
        FileSystem::setFileReadOnly(_tmpFile->fileName(), false);
    if (!_tmpFile->open(QIODevice::Append | QIODevice::Unbuffered)) {
        qCWarning(lcPropagateDownload) << "could not open temporary file" << _tmpFile->fileName();
        if (!_tmpFile->exists())
            removeResumeData();
        done(SyncFileItem::NormalError, _tmpFile->errorString());
        return;
    }
    FileSystem::setFileHidden(_tmpFile->fileName(), true);

    const DiskSpaceState diskSpace = propagator->diskSpaceCheck();
    if (diskSpace != DiskSpaceState::SpaceOk) {
        if (_startOffset == 0) {
            _tmpFile->close();
            FileSystem::remove(_tmpFile->fileName());
            removeResumeData();
        }
        // Only this download is skipped: downloads that fit and every upload go
        // on, and the next run tries it again. Each text names the limit exactly
        // and what sets it: a user who meets it must be able to tell whether the
        // disk or the setting is the cause.
        propagator->reportInsufficientLocalStorage();
        if (diskSpace == DiskSpaceState::SpaceBelowReserve)
            done(SyncFileItem::SoftError,
                tr("The download would reduce free local disk space below the limit")
                    + tr(" of %1 bytes, set by the environment variable LANTERNA_FREE_SPACE_BYTES").arg(freeSpaceLimit()));
        else
            done(SyncFileItem::SoftError,
                tr("Free space on disk is less than %1").arg(Utility::octetsToString(criticalFreeSpaceLimit()))
                    + criticalFreeSpaceLimitText());
        return;
    }

    if (!_deltaGivenUp && _item->_remotePerm.hasPermission(RemotePermissions::PermLetterZ)
        && isZsyncPropagationEnabled(propagator, _item)) {
        const QString withoutDelta = reasonAgainstDelta();
        if (withoutDelta.isEmpty()) {
            qCInfo(lcZsyncGet) << "Retrieving zsync metadata for:" << _item->_file;
            _zsyncMetadataTooLarge = false;
            startRequest(createZsyncMetadataGet(propagator, _item->_file, this, &_zsyncMetadataTooLarge, lcZsyncGet),
                &SimpleNetworkJob::finishedSignal, &PropagateDownloadFile::slotZsyncGetMetaFinished);
            return;
        }
        qCInfo(lcZsyncGet) << "No delta download of" << _item->_file << ":" << withoutDelta;
    }

    startFullDownload();
}

QString PropagateDownloadFile::reasonAgainstDelta() const
{
    if (_item->_size <= 0)
        return QStringLiteral("the file is empty, there is nothing to fetch");
    // The control file's own SHA-1 proves only that the assembled file is the one
    // it describes, which may be an older version: only a checksum the server
    // gives for the version it holds now can prove the result.
    if (findBestChecksum(_item->_checksumHeader).isEmpty())
        return QStringLiteral("the server names no checksum of its version that could prove the assembled file");
    if (_item->_type == ItemTypeVirtualFileDownload)
        return QStringLiteral("the local file is a placeholder");
    // The journal's size of the file says nothing about what is here now: the
    // local copy may be gone while the server's file changed.
    LanternaPropagator *propagator = this->propagator();
    const QString localPath = propagator->getFilePath(_item->_file);
    const QFileInfo local(localPath);
    if (!local.isFile() || local.isSymLink() || local.size() == 0)
        return QStringLiteral("no local copy to seed from");
    if (propagator->syncOptions()._vfs->isDehydratedPlaceholder(localPath, true))
        return QStringLiteral("the local file is a placeholder");
    return {};
}

void PropagateDownloadFile::fallBackToPlainDownload(const QString &reason)
{
    qCInfo(lcZsyncGet) << "Downloading the whole of" << _item->_file << "instead of its changed blocks:" << reason;
    // The delta's temporary file holds blocks at their places and holes: it goes,
    // and the plain download starts afresh with a file and a row of its own.
    discardTemporaryFile();
    if (propagator()->isAbortRequested()) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    _deltaStarted = false;
    _deltaGivenUp = true;
    _resumeEtag.clear();
    startDownload();
}

void PropagateDownloadFile::slotZsyncGetMetaFinished(QNetworkReply *reply)
{
    LanternaPropagator *propagator = this->propagator();
    if (propagator->isAbortRequested())
        return; // the run's abort ends the job, as before any request
    if (!isZsyncMetadataUsable(reply, _zsyncMetadataTooLarge)) {
        qCWarning(lcZsyncGet) << "Failed to retrieve zsync metadata for:" << _item->_file;
        startFullDownload();
        return;
    }
    const QByteArray data = reply->readAll();
    _resumeEtag = getEtagFromReply(reply);
    qCInfo(lcZsyncGet) << "Retrieved zsync metadata for:" << _item->_file << "size:" << data.size() << "etag:" << _resumeEtag;

    // The delta download writes blocks at their places and leaves holes where ranges
    // are still missing: the temporary file is no download prefix any more. Its row
    // stays, without an etag, so that whatever interrupts the download (a crash
    // included), the next run removes the file instead of resuming it.
    SyncJournalDb::DownloadInfo info = propagator->journal()->getDownloadInfo(_item->_file);
    info._etag.clear();
    propagator->journal()->setDownloadInfo(_item->_file, info);
    propagator->journal()->commit(QStringLiteral("download file delta start"));
    _deltaStarted = true;

    startBackgroundWork(new ZsyncSeedRunnable(data, propagator->getFilePath(_item->_file), _tmpFile->fileName(),
                            ZsyncSeedRunnable::SeedMode::Write),
        &ZsyncSeedRunnable::finishedSignal, &PropagateDownloadFile::slotZsyncSeedFinished, &ZsyncSeedRunnable::failedSignal,
        &PropagateDownloadFile::slotZsyncSeedFailed);
}

void PropagateDownloadFile::slotZsyncSeedFinished(ZsyncStatePtr zs)
{
    LanternaPropagator *propagator = this->propagator();
    auto *job = new GETFileZsyncJob(propagator, _item, propagator->remoteRootPath() + _item->_file, _tmpFile, {},
        _resumeEtag, zs, this);
    _job = job;
    connect(job, &GETFileZsyncJob::overallDownloadProgress, this, &PropagateDownloadFile::slotDownloadProgress);
    job->setBandwidthManager(&propagator->bandwidthManager());
    startRequest(job, &GETJob::finishedSignal, &PropagateDownloadFile::slotGetFinished);
}

void PropagateDownloadFile::slotZsyncSeedFailed(ZsyncSeedRunnable::Failure failure, const QString &errorString)
{
    if (failure != ZsyncSeedRunnable::Failure::UnparsableControlFile && failure != ZsyncSeedRunnable::Failure::Cancelled) {
        // A failure of this machine, nothing the server's answer is to blame
        // for: the whole file still comes, and the control file stays.
        qCWarning(lcZsyncGet) << errorString;
        fallBackToPlainDownload(errorString);
        return;
    }
    qCCritical(lcZsyncGet) << errorString;
    deleteUnparsableZsyncMetadata(propagator(), _item->_file, failure);
    discardTemporaryFile();
    done(SyncFileItem::NormalError, errorString);
}

// A failed download's file goes together with the journal's row naming it:
// a row whose file is gone stands for a download renamed into place, and a
// file the user later puts at the item's name must never pass for that.
void PropagateDownloadFile::discardTemporaryFile()
{
    _tmpFile->close();
    FileSystem::remove(_tmpFile->fileName());
    removeResumeData();
}

QUrl PropagateDownloadFile::usableDirectDownloadUrl() const
{
    if (_item->_directDownloadUrl.isEmpty())
        return {};
    // Only an absolute http(s) URL: a path-like text would become a local file.
    const QUrl url(_item->_directDownloadUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool isWeb = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    const bool accountIsHttps = propagator()->account()->url().scheme().toLower() == QLatin1String("https");
    if (!url.isValid() || !isWeb || url.host().isEmpty() || (accountIsHttps && scheme != QLatin1String("https"))) {
        qCWarning(lcPropagateDownload) << "Ignoring the direct download URL of" << _item->_file
                                       << "(not an absolute https URL, or http on an https account)";
        return {};
    }
    return url;
}

void PropagateDownloadFile::startFullDownload()
{
    LanternaPropagator *propagator = this->propagator();
    QMap<QByteArray, QByteArray> headers;
    const QUrl directUrl = usableDirectDownloadUrl();
    GETFileJob *job = nullptr;
    if (!directUrl.isEmpty()) {
        qCInfo(lcPropagateDownload) << "directDownloadUrl given for " << _item->_file << urlForLog(directUrl);
        if (!_item->_directDownloadCookies.isEmpty())
            headers["Cookie"] = _item->_directDownloadCookies.toUtf8();
        job = new GETFileJob(propagator->account(), directUrl, _tmpFile, headers, _resumeEtag, _startOffset, this);
    } else {
        _item->_directDownloadUrl.clear();
        job = new GETFileJob(propagator->account(), propagator->remoteRootPath() + _item->_file, _tmpFile, headers,
            _resumeEtag, _startOffset, this);
    }
    _job = job;
    job->setBandwidthManager(&propagator->bandwidthManager());
    connect(job, &GETFileJob::downloadProgress, this, &PropagateDownloadFile::slotDownloadProgress);
    startRequest(job, &GETJob::finishedSignal, &PropagateDownloadFile::slotGetFinished);
}

void PropagateDownloadFile::slotGetFinished()
{
    LanternaPropagator *propagator = this->propagator();
    // Only the final signal of _job calls this: a request that goes away before
    // it ends has already ended the item through startRequest().
    GETJob *job = _job.data();
    if (!job) {
        ASSERT(false, "a download request ended that is no longer known");
        propagator->requestFollowUp();
        done(SyncFileItem::SoftError, tr("The download ended without an answer from the server."));
        return;
    }

    // A delta download that did not end with the whole file leaves blocks at their
    // places and holes between them: never anything to resume.
    auto *zsyncJob = qobject_cast<GETFileZsyncJob *>(job);
    if (zsyncJob && !zsyncJob->isComplete())
        discardTemporaryFile();
    if (zsyncJob && zsyncJob->isComplete() && !zsyncJob->isFullDownload()) {
        deltaDownloadVerified(*zsyncJob);
        return;
    }

    QNetworkReply *reply = job->reply();
    if (zsyncJob && !zsyncJob->isComplete() && reply && reply->error() == QNetworkReply::NoError) {
        // The reply went well, the job did not (the file could not be completed).
        done(job->_failureStatus == SyncFileItem::NoStatus ? SyncFileItem::NormalError : job->_failureStatus, job->errorString());
        return;
    }
    if (!reply) {
        discardTemporaryFile();
        if (job->_failureStatus == SyncFileItem::NoStatus) {
            qCCritical(lcPropagateDownload, "ASSERT: \"%s\" in file %s, line %d with message: %s", "false", __FILE__,
                __LINE__, "Download slot finished, but there was no reply!");
            done(SyncFileItem::FatalError, tr("Download slot finished, but there was no reply!"));
        } else {
            done(job->_failureStatus, job->errorString());
        }
        return;
    }

    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    recordAnswer(*job, httpStatus);

    QNetworkReply::NetworkError err = reply->error();
    // The job stopped the transfer on a failure of its own (a failed write, say)
    // after the reply had already finished without error: the same outcome as when
    // it aborted a reply still running.
    if (err == QNetworkReply::NoError && job->_failureStatus != SyncFileItem::NoStatus && job->_failureStatus != SyncFileItem::Success)
        err = QNetworkReply::OperationCanceledError;
    if (err != QNetworkReply::NoError) {
        const bool badRange = job->resumeOffset() > 0 && httpStatus == 416;
        if (badRange) {
            qCWarning(lcPropagateDownload) << "server replied 416 to our range request, trying again without";
            propagator->requestFollowUp();
        }
        const bool notFound = httpStatus == 404;
        if (notFound)
            qCWarning(lcPropagateDownload) << "server replied 404, assuming file was deleted";

        if ((_tmpFile->exists() && _tmpFile->size() == 0) || badRange || notFound)
            discardTemporaryFile();

        if (!_item->_directDownloadUrl.isEmpty() && err != QNetworkReply::OperationCanceledError) {
            qCWarning(lcPropagateDownload) << "Direct download of" << urlForLog(QUrl(_item->_directDownloadUrl))
                                           << "failed. Retrying through lanterna.";
            _item->_directDownloadUrl.clear();
            start();
            return;
        }

        QByteArray body;
        QString errorText;
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        if (job->isErrorBodyCut()) {
            // The server's error body was too large to keep: judged by its status
            // and the part that was kept, as if the reply had ended normally.
            body = job->errorBody();
            errorText = job->_failureText;
            status = statusForNetworkError(
                httpStatus >= 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError, httpStatus, body);
            done(status, errorText);
            return;
        }

        if (err == QNetworkReply::OperationCanceledError || badRange) {
            job->_failureStatus = SyncFileItem::SoftError;
        } else if (notFound) {
            job->_failureText = tr("File was deleted from server");
            job->_failureStatus = SyncFileItem::SoftError;
            propagator->journal()->schedulePathForRemoteDiscovery(_item->_file.toUtf8());
        }

        if (notFound)
            errorText = job->_failureText;
        else if (httpStatus < 400)
            errorText = job->errorString();
        else
            errorText = job->errorStringParsingBody(&body);

        status = job->_failureStatus;
        if (status == SyncFileItem::NoStatus)
            status = statusForNetworkError(err, httpStatus, body);
        done(status, errorText);
        return;
    }

    takeReplyAttributes(*job);
    _tmpFile->close();

    const QByteArray lengthHeader = reply->rawHeader("Content-Length");
    bool lengthOk = false;
    qint64 bodySize = lengthHeader.toLongLong(&lengthOk);
    if (!lengthOk)
        bodySize = 0;
    const bool hasLength = !lengthHeader.isEmpty();
    const QByteArray encoding = reply->rawHeader("content-encoding").toLower();
    const bool compressedOverHttp2 = (encoding == "gzip" || encoding == "deflate")
        && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();

    // A delta download's last reply holds one range; its fallback holds the whole file.
    const bool checkBodySize = !_deltaStarted || (zsyncJob && zsyncJob->isFullDownload());
    if (!compressedOverHttp2 && checkBodySize) {
        if (hasLength && _tmpFile->size() > 0 && bodySize == 0) {
            discardTemporaryFile();
            done(SyncFileItem::SoftError, QStringLiteral("Broken webserver returning empty content length for non-empty file on resume"));
            return;
        }
        if (bodySize > 0 && bodySize != _tmpFile->size() - job->resumeOffset()) {
            qCDebug(lcPropagateDownload) << bodySize << _tmpFile->size() << job->resumeOffset();
            propagator->requestFollowUp();
            done(SyncFileItem::SoftError, tr("The file could not be downloaded completely."));
            return;
        }
    }

    if (_tmpFile->size() == 0 && _item->_size > 0) {
        discardTemporaryFile();
        done(SyncFileItem::NormalError,
            tr("The downloaded file is empty despite the server announced it should have been %1.")
                .arg(Utility::octetsToString(_item->_size)));
        return;
    }

    readConflictHeaders(*reply);

    QByteArray checksumHeader = findBestChecksum(reply->rawHeader("LT-Checksum"));
    const QByteArray contentMd5 = reply->rawHeader("Content-MD5");
    if (checksumHeader.isEmpty() && !contentMd5.isEmpty())
        checksumHeader = "MD5:" + contentMd5;

    auto validator = new ValidateChecksumHeader(this);
    connect(validator, &ValidateChecksumHeader::validated, this, &PropagateDownloadFile::transmissionChecksumValidated);
    connect(validator, &ValidateChecksumHeader::validationFailed, this, &PropagateDownloadFile::slotChecksumFail);
    validator->start(_tmpFile->fileName(), checksumHeader);
}

void PropagateDownloadFile::slotChecksumFail(const QString &errorMessage)
{
    discardTemporaryFile();
    propagator()->requestFollowUp();
    done(SyncFileItem::SoftError, errorMessage);
}

void PropagateDownloadFile::transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum)
{
    const QByteArray type = contentChecksumType();
    if (type == checksumType || type.isEmpty()) {
        contentChecksumComputed(checksumType, checksum);
        return;
    }
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(type);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::contentChecksumComputed);
    computeChecksum->start(_tmpFile->fileName());
}

void PropagateDownloadFile::contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    _item->_checksumHeader = makeChecksumHeader(checksumType, checksum);
    downloadFinished();
}

void PropagateDownloadFile::slotDownloadProgress(qint64 received, qint64)
{
    if (!_job)
        return;
    _receivedBytes = received;
    propagator()->reportProgress(*_item, _startOffset + received);
}

void PropagateDownloadFile::readConflictHeaders(const QNetworkReply &reply)
{
    if (reply.rawHeader("LT-Conflict") != "1")
        return;
    _conflictRecord.path = _item->_file.toUtf8();
    _conflictRecord.basePath = reply.rawHeader("LT-ConflictInitialBasePath");
    _conflictRecord.baseFileId = reply.rawHeader("LT-ConflictBaseFileId");
    _conflictRecord.baseEtag = reply.rawHeader("LT-ConflictBaseEtag");
    const QByteArray baseModtime = reply.rawHeader("LT-ConflictBaseMtime");
    if (!baseModtime.isEmpty())
        _conflictRecord.baseModtime = baseModtime.toLongLong();
}

void PropagateDownloadFile::takeReplyAttributes(const GETJob &job)
{
    if (!job._replyEtag.isEmpty())
        _item->_etag = parseEtag(job._replyEtag.constData());
    if (job._replyModTime != 0)
        _item->_modtime = job._replyModTime;
    if (job._replyCreationTime != 0)
        _item->_creationTime = job._replyCreationTime;
}

void PropagateDownloadFile::deltaDownloadVerified(GETFileZsyncJob &job)
{
    if (QNetworkReply *reply = job.reply()) {
        recordAnswer(job, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        takeReplyAttributes(job);
        readConflictHeaders(*reply);
    }
    _tmpFile->close();
    // Checked against the control file and the server's checksum already; its
    // SHA-1 stands for the transmission checksum.
    transmissionChecksumValidated(checksumTypeSha1, job.assembledSha1());
}

void PropagateDownloadFile::abort(PropagatorJob::AbortType abortType)
{
    if (hasRunningBackgroundWork()) {
        // Seeding writes into the temporary file: the item ends once it has stopped.
        stopBackgroundWork([this, abortType] {
            if (_state != RunState::Finished) {
                discardTemporaryFile();
                done(SyncFileItem::SoftError, tr("Aborted"));
            }
            if (abortType == AbortType::Deferred)
                emit abortFinished(SyncFileItem::NormalError);
        });
        return;
    }
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == AbortType::Deferred)
        emit abortFinished(SyncFileItem::NormalError);
}

void PropagateDownloadFile::downloadFinished()
{
    LanternaPropagator *propagator = this->propagator();
    if (_tmpFile->isOpen())
        qCCritical(lcPropagateDownload, "ASSERT: \"%s\" in file %s, line %d", "!_tmpFile.get()->isOpen()", __FILE__, __LINE__);

    const QString fn = propagator->getFilePath(_item->_file);
    if (propagator->localFileNameClash(_item->_file)) {
        done(SyncFileItem::SoftError,
            tr("File %1 cannot be saved because of a local file name clash!").arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    // The journal holds the time the file system stores.
    FileSystem::setModTime(_tmpFile->fileName(), _item->_modtime);
    _item->_modtime = FileSystem::getModTime(_tmpFile->fileName());

    Vfs &vfs = *propagator->syncOptions()._vfs;
    bool previousFileExists = FileSystem::fileExists(fn);
    if (vfs.mode() != Vfs::WinCfApi && vfs.mode() != Vfs::Mac) {
        if (previousFileExists) {
            const QFileInfo existing(fn);
            if (existing.permissions() != QFileInfo(_tmpFile->fileName()).permissions())
                _tmpFile->setPermissions(existing.permissions());
            preserveGroupOwnership(_tmpFile->fileName(), existing);
            if (!vfs.convertToPlaceholder(_tmpFile->fileName(), *_item)) {
                done(SyncFileItem::SoftError, tr("File conversion to placeholder failed"));
                return;
            }
        }
        if (_tmpFile->exists()) {
            const bool readOnly = !_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::PermWrite);
            FileSystem::setFileReadOnlyWeak(_tmpFile->fileName(), readOnly);
        }
    }

    const bool isConflict = _item->_instruction == TIDEL_INSTRUCTION_CONFLICT
        && (QFileInfo(fn).isDir() || !FileSystem::fileEquals(fn, _tmpFile->fileName()));
    if (isConflict) {
        QString error;
        if (!moveLocalFileAside(&error)) {
            done(SyncFileItem::SoftError, error);
            return;
        }
        previousFileExists = false;
    }

    if (previousFileExists) {
        // The last moment before the rename: what the user changed since discovery stays.
        if (!FileSystem::verifyFileUnchanged(fn, _item->_previousSize, _item->_previousModtime)) {
            propagator->requestFollowUp();
            done(SyncFileItem::SoftError, tr("File has changed since discovery"));
            return;
        }
    }
    // The hydrated file replaces its placeholder, not what the user wrote into it.
    if (vfs.mode() == Vfs::Suffix && _item->_type == ItemTypeVirtualFileDownload
        && !keepUserFileAtPlaceholderName(_item->_file + vfs.fileSuffix()))
        return;

    // A hydration leaves its placeholder beside the file until its record is
    // written: the row says what lands, so that a run killed in between leaves
    // the next one the file's version to record, edited since or not.
    if (vfs.mode() == Vfs::Suffix && _item->_type == ItemTypeVirtualFileDownload)
        recordLanding();

    propagator->reportTouchedFile(fn);
    QString renameError;
    if (!FileSystem::uncheckedRenameReplace(_tmpFile->fileName(), fn, &renameError)) {
        if (FileSystem::isFileLocked(fn))
            propagator->reportSeenLockedFile(fn);
        else
            propagator->requestFollowUp();
        done(SyncFileItem::SoftError, renameError);
        return;
    }

    if (Utility::isCreationDateValid(_item->_creationTime))
        Utility::setCreationDate(fn, _item->_creationTime);
    FileSystem::setFileHidden(fn, false);

    // The journal records the size on disk, which may differ from what discovery saw.
    _item->_size = FileSystem::getSize(fn);

    if (_conflictRecord.isValid())
        propagator->journal()->setConflictRecord(_conflictRecord);

    if (vfs.mode() == Vfs::Suffix) {
        if (_item->_type == ItemTypeVirtualFileDownload) {
            const QString placeholderPath = _item->_file + vfs.fileSuffix();
            const QString placeholderFile = propagator->getFilePath(placeholderPath);
            qCDebug(lcPropagateDownload) << "Download of previous virtual file finished" << placeholderFile;
            if (holdsNoUserData(vfs, placeholderFile))
                QFile::remove(placeholderFile);
            else if (FileSystem::fileExists(placeholderFile))
                qCWarning(lcPropagateDownload) << "Not removing" << placeholderFile << "which holds data of its own";
            propagator->journal()->deleteFileRecord(placeholderPath);
            const auto pin = propagator->journal()->internalPinStates().rawForPath(placeholderPath.toUtf8());
            if (pin && *pin != PinState::FromParent) {
                vfs.setPinState(_item->_file, *pin);
                vfs.setPinState(placeholderPath, PinState::FromParent);
            }
        }
        const auto pin = vfs.pinState(_item->_file);
        if (pin && *pin == PinState::CloudOnly)
            vfs.setPinState(_item->_file, PinState::Unset);
    }

    updateMetadata(isConflict || !_keptUserFileNote.isEmpty());
}

void PropagateDownloadFile::recordLanding()
{
    LanternaPropagator *propagator = this->propagator();
    SyncJournalDb::DownloadInfo info = propagator->journal()->getDownloadInfo(_item->_file);
    // Only a row that names this very file: once it is renamed, its absence
    // says that it landed.
    if (!info._valid || propagator->localRootPath() + info._tmpfile != _tmpFile->fileName() || info._etag != _item->_etag)
        return;
    info._landedSize = FileSystem::getSize(_tmpFile->fileName());
    info._landedModtime = _item->_modtime;
    info._landedChecksum = _item->_checksumHeader;
    propagator->journal()->setDownloadInfo(_item->_file, info);
    propagator->journal()->commit(QStringLiteral("download lands"));
}

void PropagateDownloadFile::updateMetadata(bool isConflict)
{
    LanternaPropagator *propagator = this->propagator();
    const QString fn = propagator->getFilePath(_item->_file);
    if (!propagator->updateMetadata(*_item)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    // A temporary file of an earlier run that this one did not take up (the
    // local file already had the content) goes with its row.
    const SyncJournalDb::DownloadInfo left = propagator->journal()->getDownloadInfo(_item->_file);
    if (left._valid && !left._tmpfile.isEmpty() && (!_tmpFile || propagator->localRootPath() + left._tmpfile != _tmpFile->fileName()))
        FileSystem::remove(propagator->localRootPath() + left._tmpfile);
    removeResumeData();
    propagator->journal()->commit(QStringLiteral("download file start2"));

    done(isConflict ? SyncFileItem::Conflict : SyncFileItem::Success, _keptUserFileNote);

    if (!_item->_remotePerm.hasPermission(RemotePermissions::PermShared)
        && (_item->_file == recallFileName || _item->_file.endsWith(QLatin1Char('/') + recallFileName))) {
        handleRecallFile(fn, propagator->localRootPath(), *propagator->journal());
    }

    if (isQuickJob() && _runTimer.isValid() && _runTimer.elapsed() > 5000) {
        qCWarning(lcPropagateDownload) << "WARNING: Unexpectedly slow connection, took" << _runTimer.elapsed() << "msec for"
                                       << _item->_size - _startOffset << "bytes for" << _item->_file;
    }
}

bool PropagateDownloadFile::moveLocalFileAside(QString *error)
{
    const bool isFolder = QFileInfo(propagator()->getFilePath(_item->_file)).isDir();
    if (!propagator()->createConflict(_item, _ownerComposite, error))
        return false;
    if (isFolder)
        forgetReplacedFolder();
    return true;
}

void PropagateDownloadFile::forgetReplacedFolder()
{
    // The records below the folder would make a later run take the file's path
    // for a folder whose content was synced.
    propagator()->journal()->deleteFileRecord(_item->_file, true);
}

bool PropagateDownloadFile::keepUserFileAtPlaceholderName(const QString &placeholderFile)
{
    LanternaPropagator *propagator = this->propagator();
    Vfs &vfs = *propagator->syncOptions()._vfs;
    const QString path = propagator->getFilePath(placeholderFile);
    const QFileInfo info(path);
    // A macOS-mode placeholder has the size of the version it stands for:
    // zeros of another length are what the user wrote.
    const bool placeholderOfItsVersion =
        holdsNoUserData(vfs, path) && (vfs.mode() != Vfs::Mac || info.size() == 0 || info.size() == _item->_size);
    if ((vfs.mode() != Vfs::Suffix && vfs.mode() != Vfs::Mac) || !placeholderFile.endsWith(vfs.fileSuffix())
        || !info.isFile() || info.isSymLink() || placeholderOfItsVersion)
        return true;

    const QString baseFile = placeholderFile.chopped(vfs.fileSuffix().size());
    QString error;
    QString conflictName;
    if (!propagator->createConflict(_item, placeholderFile, baseFile, _ownerComposite, &error, &conflictName)) {
        qCWarning(lcPropagateDownload) << "Could not keep" << path << "as a conflict copy:" << error;
        done(SyncFileItem::SoftError,
            tr("%1 holds data of its own and could not be kept as a conflict copy: %2").arg(placeholderFile, error));
        return false;
    }
    _keptUserFileNote = tr("%1 held data of its own and was kept as %2.").arg(placeholderFile, conflictName);
    return true;
}

void PropagateDownloadFile::deleteExistingFolder()
{
    const QString existingDir = propagator()->getFilePath(_item->_file);
    if (!QFileInfo(existingDir).isDir())
        return;
    QDir dir(existingDir);
    // What placeholder writes cut short left there is nothing to keep a copy of.
    Vfs &vfs = *propagator()->syncOptions()._vfs;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (vfs.isLeftTemporaryPlaceholder(dir.filePath(name)))
            QFile::remove(dir.filePath(name));
    }
    if (dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()
        && QDir().rmdir(existingDir)) {
        forgetReplacedFolder();
        return;
    }
    QString error;
    if (!moveLocalFileAside(&error))
        done(SyncFileItem::NormalError, error);
}

void PropagateDownloadFile::conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    LanternaPropagator *propagator = this->propagator();
    propagator->unregisterActiveJob(this);
    if (makeChecksumHeader(checksumType, checksum) == _item->_checksumHeader) {
        qCDebug(lcPropagateDownload) << _item->_file << "remote and local checksum match";
        const QString fn = propagator->getFilePath(_item->_file);
        if (_item->_modtime != _item->_previousModtime) {
            FileSystem::setModTime(fn, _item->_modtime);
            propagator->reportTouchedFile(fn);
        }
        _item->_modtime = FileSystem::getModTime(fn);
        updateMetadata(false);
        return;
    }
    startDownload();
}

} // namespace LNT
