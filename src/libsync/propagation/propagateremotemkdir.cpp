#include "propagateremotemkdir.h"

#include "davnamespaces.h"
#include "deletejob.h"
#include "lanternapropagator.h"
#include "mkcoljob.h"
#include "propfindjob.h"
#include "syncjournaldb.h"

namespace LNT {

Q_LOGGING_CATEGORY(lcPropagateRemoteMkdir, "sync.propagator.remotemkdir", QtInfoMsg)

void PropagateRemoteMkdir::start()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;

    qCDebug(lcPropagateRemoteMkdir) << _item->_file;

    if (!_deleteExisting) {
        slotStartMkcolJob();
        return;
    }

    auto *deleteJob = new DeleteJob(owner->account(), owner->remoteRootPath() + _item->_file, this);
    // Only the file discovery saw may go; a newer one is brought down by the next run.
    deleteJob->setIfMatchEtag(deletePreconditionEtag(_item->_etag));
    _job = deleteJob;
    startRequest(deleteJob, &DeleteJob::finishedSignal, &PropagateRemoteMkdir::slotStartMkcolJob);
}

bool PropagateRemoteMkdir::deleteExistingSucceeded()
{
    LanternaPropagator *owner = propagator();
    QNetworkReply *reply = _job->reply();
    const QNetworkReply::NetworkError error = reply->error();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpStatus == 204 || httpStatus == 404)
        return true;

    // Whatever stays at the path would meet the MKCOL, which must not record a
    // folder where the server keeps a file.
    recordAnswer(*_job, httpStatus);
    if (error != QNetworkReply::NoError) {
        const SyncFileItem::Status status = statusForNetworkError(error, httpStatus);
        if (httpStatus == 412) {
            // Changed on the server since discovery: the next run lists the folders
            // above it, whatever their records say, and brings it down.
            owner->journal()->schedulePathForRemoteDiscovery(_item->_file.toUtf8());
            owner->requestFollowUp();
        }
        done(status, _job->errorString());
    } else {
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                .arg(httpStatus)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    }
    return false;
}

void PropagateRemoteMkdir::slotStartMkcolJob()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;

    if (qobject_cast<DeleteJob *>(_job.data()) && !deleteExistingSucceeded())
        return;

    qCDebug(lcPropagateRemoteMkdir) << _item->_file;
    auto *mkcolJob = new MkColJob(owner->account(), owner->remoteRootPath() + _item->_file, this);
    mkcolJob->_creationTime = _item->_creationTime;
    _job = mkcolJob;
    startRequest(mkcolJob, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), &PropagateRemoteMkdir::slotMkcolJobFinished);
}

void PropagateRemoteMkdir::slotMkcolJobFinished()
{
    LanternaPropagator *owner = propagator();
    const QNetworkReply::NetworkError error = recordAnswer(*_job);
    const QNetworkReply *reply = _job->reply();

    // 405: the folder exists already, which is what was wanted.
    if (_item->_httpErrorCode != 405) {
        if (error != QNetworkReply::NoError) {
            done(statusForNetworkError(error, _item->_httpErrorCode), _job->errorString());
            return;
        }
        if (_item->_httpErrorCode != 201) {
            done(SyncFileItem::NormalError,
                tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                    .arg(_item->_httpErrorCode)
                    .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
            return;
        }
    }

    _item->_fileId = reply->rawHeader("LT-FileId");
    if (!_item->_fileId.isEmpty()) {
        success();
        return;
    }

    // The server did not say which id it gave the folder: ask for it.
    auto *propfindJob = new PropfindJob(owner->account(), _job->path(), this);
    propfindJob->setProperties({ familyNamespaceUri + ":id" });
    _job = propfindJob;
    startRequest(propfindJob, &PropfindJob::result, &PropagateRemoteMkdir::propfindResult, &PropfindJob::finishedWithError,
        &PropagateRemoteMkdir::propfindError);
}

void PropagateRemoteMkdir::propfindResult(const QVariantMap &values)
{
    if (values.contains(QStringLiteral("id")))
        _item->_fileId = values.value(QStringLiteral("id")).toByteArray();
    success();
}

void PropagateRemoteMkdir::propfindError()
{
    // The folder exists; without its id no record is written, and the next
    // discovery finds the folder and records it.
    done(SyncFileItem::Success);
}

void PropagateRemoteMkdir::success()
{
    SyncFileItem itemCopy(*_item);
    // The folder's etag is only known, and recorded, once its content is synchronised.
    itemCopy._etag.clear();
    if (!propagator()->updateMetadata(itemCopy)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    done(SyncFileItem::Success);
}

void PropagateRemoteMkdir::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == AbortType::Deferred)
        emit abortFinished(SyncFileItem::NormalError);
}

} // namespace LNT
