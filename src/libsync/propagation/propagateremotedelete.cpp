#include "propagateremotedelete.h"

#include "asserts.h"
#include "deletejob.h"
#include "lanternapropagator.h"
#include "networkerrorstatus.h"
#include "syncjournaldb.h"

namespace LNT {

Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "sync.propagator.remotedelete", QtInfoMsg)

void PropagateRemoteDelete::start()
{
    if (propagator()->isAbortRequested())
        return;
    qCDebug(lcPropagateRemoteDelete) << _item->_file;
    sendDelete();
}

void PropagateRemoteDelete::sendDelete()
{
    LanternaPropagator *owner = propagator();
    _job = new DeleteJob(owner->account(), owner->_remoteRootPath + _item->_file, this);
    // The family's servers compare "If-Match" with a file's etag only; a folder
    // is checked before the request instead.
    if (!_item->isDirectory())
        _job->setIfMatchEtag(deletePreconditionEtag(_item->_etag));
    connect(_job.data(), &DeleteJob::finishedSignal, this, &PropagateRemoteDelete::slotDeleteJobFinished);
    owner->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteDelete::slotDeleteJobFinished()
{
    LanternaPropagator *owner = propagator();
    owner->_activeJobList.removeOne(this);

    ASSERT(_job);
    if (!_job)
        return;
    QNetworkReply *reply = _job->reply();
    const QNetworkReply::NetworkError error = reply->error();
    _item->_httpErrorCode = qint16(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    _item->_responseTimestamp = _job->responseTimestamp();
    _item->_requestId = _job->requestId();

    if (error != QNetworkReply::NoError && error != QNetworkReply::ContentNotFoundError) {
        const SyncFileItem::Status status = itemStatusForNetworkError(error, _item->_httpErrorCode, &owner->_followUpNeeded);
        if (_item->_httpErrorCode == 412) {
            // Changed on the server since discovery: the next run brings it down.
            owner->_followUpNeeded = true;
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

    const QString recordPath = _item->_originalFile.isEmpty() ? _item->_file : _item->_originalFile;
    owner->_journal->deleteFileRecord(recordPath, _item->isDirectory());
    owner->_journal->commit(QStringLiteral("Remote Remove"));
    done(SyncFileItem::Success);
}

void PropagateRemoteDelete::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == AbortType::Deferred)
        emit abortFinished(SyncFileItem::NormalError);
}

} // namespace LNT
