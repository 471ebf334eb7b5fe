/*
 * Passes a prepared verb, URL, request and optional body on to the base job unchanged and emits
 * the finished reply without judging it.
 */
#include "simplenetworkjob.h"

#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcSimpleNetworkJob, "sync.networkjob.simple", QtInfoMsg)

SimpleNetworkJob::SimpleNetworkJob(AccountPtr account, const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    QIODevice *requestBody, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _verb(verb)
    , _url(url)
    , _request(request)
    , _requestBody(requestBody)
{
    // A job deleted before its turn (aborted while queued) must not leak the body.
    if (requestBody && !requestBody->parent())
        requestBody->setParent(this);
}

void SimpleNetworkJob::startRequest()
{
    // The body is held by a QPointer, so one destroyed while the job waited arrives here as null,
    // not as a dangling pointer.
    sendRequest(_verb, _url, _request, _requestBody);
    AbstractNetworkJob::startRequest();
}

bool SimpleNetworkJob::finished()
{
    logFinished(lcSimpleNetworkJob, _verb);
    emit finishedSignal(reply());
    return true;
}

} // namespace LNT
