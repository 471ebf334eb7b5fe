#include "propagateremotedelete.h"

#include "deletejob.h"
#include "lanternapropagator.h"
#include "parseetag.h"
#include "requestetagjob.h"
#include "syncjournaldb.h"

namespace LNT {

Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "sync.propagator.remotedelete", QtInfoMsg)

void PropagateRemoteDelete::start()
{
    if (propagator()->isAbortRequested())
        return;
    qCDebug(lcPropagateRemoteDelete) << _item->_file;
    // "If-Match" cannot guard a folder: the family's servers compare it with a
    // file's etag only. A folder's etag changes with anything below it, so it
    // is read first, and a folder that gained or changed content is left alone.
    if (_item->isDirectory() && !deletePreconditionEtag(_item->_etag).isEmpty())
        checkFolderEtag();
    else
        sendDelete();
}

void PropagateRemoteDelete::checkFolderEtag()
{
    LanternaPropagator *owner = propagator();
    _etagJob = new RequestEtagJob(owner->account(), owner->remoteRootPath() + _item->_file, this);
    startRequest(_etagJob.data(), &RequestEtagJob::finishedWithResult, &PropagateRemoteDelete::slotFolderEtagReceived);
}

void PropagateRemoteDelete::slotFolderEtagReceived(const Result<QString, HttpError> &etag)
{
    LanternaPropagator *owner = propagator();
    if (_state == RunState::Finished) // the check was cut short by an abort
        return;

    if (!etag) {
        const HttpError &error = etag.error();
        if (error.code == 404) {
            // Already gone: the deletion answers 404, which counts as done.
            sendDelete();
            return;
        }
        QNetworkReply *reply = _etagJob ? _etagJob->reply() : nullptr;
        _item->_httpErrorCode = qint16(error.code);
        if (_etagJob) {
            _item->_responseTimestamp = _etagJob->responseTimestamp();
            _item->_requestId = _etagJob->requestId();
        }
        const QNetworkReply::NetworkError networkError = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
        done(statusForNetworkError(networkError, error.code), error.message);
        return;
    }

    const QByteArray current = parseEtag(etag->toUtf8().constData());
    const QByteArray discovered = parseEtag(_item->_etag.constData());
    if (current != discovered) {
        qCInfo(lcPropagateRemoteDelete) << "Not deleting" << _item->_file << "- it changed on the server:" << discovered
                                        << "->" << current;
        // The next run lists it, and the folders above it, whatever their
        // records say (the mark of a folder still being filled is no etag the
        // server gave): it finds what changed there.
        owner->journal()->schedulePathForRemoteDiscovery(_item->_file.toUtf8());
        owner->requestFollowUp();
        done(SyncFileItem::SoftError, tr("The folder has changed on the server since it was discovered, it will be synchronized again."));
        return;
    }
    sendDelete();
}

void PropagateRemoteDelete::sendDelete()
{
    LanternaPropagator *owner = propagator();
    _job = new DeleteJob(owner->account(), owner->remoteRootPath() + _item->_file, this);
    // The family's servers compare "If-Match" with a file's etag only; a folder
    // is checked before the request instead.
    if (!_item->isDirectory())
        _job->setIfMatchEtag(deletePreconditionEtag(_item->_etag));
    startRequest(_job.data(), &DeleteJob::finishedSignal, &PropagateRemoteDelete::slotDeleteJobFinished);
}

void PropagateRemoteDelete::slotDeleteJobFinished()
{
    LanternaPropagator *owner = propagator();
    const QNetworkReply::NetworkError error = recordAnswer(*_job);
    const QNetworkReply *reply = _job->reply();

    if (error != QNetworkReply::NoError && error != QNetworkReply::ContentNotFoundError) {
        const SyncFileItem::Status status = statusForNetworkError(error, _item->_httpErrorCode);
        if (_item->_httpErrorCode == 412) {
            // Changed on the server since discovery: the next run lists the folders
            // above it, whatever their records say, and brings it down.
            owner->journal()->schedulePathForRemoteDiscovery(_item->_file.toUtf8());
            owner->requestFollowUp();
        }
        done(status, _job->errorString());
        return;
    }

    if (_item->_httpErrorCode != 204 && _item->_httpErrorCode != 404) {
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        return;
    }

    owner->journal()->deleteFileRecord(owner->currentRecordPath(*_item), _item->isDirectory());
    owner->journal()->commit(QStringLiteral("Remote Remove"));
    done(SyncFileItem::Success);
}

void PropagateRemoteDelete::abort(PropagatorJob::AbortType abortType)
{
    if (_etagJob && _etagJob->reply())
        _etagJob->reply()->abort();
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == AbortType::Deferred)
        emit abortFinished(SyncFileItem::NormalError);
}

} // namespace LNT
