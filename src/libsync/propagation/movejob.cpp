/*
 * Sends one WebDAV MOVE and signals when the reply has come in. startRequest() builds the headers
 * from what the constructors and the setter stored, then sends to the full URL if one was given,
 * else to the account's path. finished() does not judge the status: receivers read it from the
 * reply.
 */
#include "movejob.h"

#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcMoveJob, "sync.networkjob.move", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateRemoteMove, "sync.propagator.remotemove", QtInfoMsg)

MoveJob::MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _destination(destination)
{
}

MoveJob::MoveJob(AccountPtr account, const QUrl &url, const QString &destination,
    QMap<QByteArray, QByteArray> extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _destination(destination)
    , _url(url)
    , _extraHeaders(std::move(extraHeaders))
{
}

void MoveJob::startRequest()
{
    QNetworkRequest request;
    // Slashes stay as separators, the rest is encoded: "/a b/c" is sent as "/a%20b/c".
    request.setRawHeader("Destination", QUrl::toPercentEncoding(_destination, "/"));
    if (_existingDestination == ExistingDestination::Keep)
        request.setRawHeader("Overwrite", "F");
    for (auto it = _extraHeaders.cbegin(); it != _extraHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    // The path constructor leaves _url empty and so invalid, which selects makeDavUrl().
    QNetworkReply *newReply = sendRequest("MOVE", _url.isValid() ? _url : makeDavUrl(path()), request);
    if (newReply->error() != QNetworkReply::NoError)
        qCWarning(lcPropagateRemoteMove) << " Network error: " << newReply->errorString();
    AbstractNetworkJob::startRequest();
}

bool MoveJob::finished()
{
    qCInfo(lcMoveJob) << "MOVE of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    emit finishedSignal();
    return true;
}

} // namespace LNT
