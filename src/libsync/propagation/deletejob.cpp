/*
 * Sends a DELETE, with an If-Match header when an etag was set, and signals the end without
 * judging the reply.
 */
#include "deletejob.h"

#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcDeleteJob, "sync.networkjob.delete", QtInfoMsg)

DeleteJob::DeleteJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

DeleteJob::DeleteJob(AccountPtr account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
}

void DeleteJob::startRequest()
{
    QNetworkRequest request;
    if (!_ifMatchEtag.isEmpty())
        request.setRawHeader("If-Match", '"' + _ifMatchEtag + '"');
    QNetworkReply *newReply = sendRequest("DELETE", _url.isValid() ? _url : makeDavUrl(path()), request);
    // Only logged; the outcome is left to finished().
    if (newReply->error() != QNetworkReply::NoError)
        qCWarning(lcDeleteJob) << " Network error: " << newReply->errorString();
    AbstractNetworkJob::startRequest();
}

QByteArray deletePreconditionEtag(const QByteArray &itemEtag)
{
    // Both forms of a missing etag, an empty value and the text empty_etag, become an empty
    // result, for which startRequest() sends no If-Match.
    if (itemEtag.isEmpty() || itemEtag == "empty_etag")
        return QByteArray();
    return itemEtag;
}

bool DeleteJob::finished()
{
    logFinished(lcDeleteJob, "DELETE");
    emit finishedSignal();
    return true;
}

} // namespace LNT
