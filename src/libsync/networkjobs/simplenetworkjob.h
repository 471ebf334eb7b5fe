#pragma once

#include "abstractnetworkjob.h"

namespace LNT {

/// One request of any verb on a full URL, prepared completely by its creator, for
/// callers that read the reply themselves. Account::sendRequest() makes and starts
/// one; connect to finishedSignal() before control returns to the event loop.
class NIMBRASYNC_EXPORT SimpleNetworkJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// A body without parent belongs to the job until the request is sent, then to its reply.
    SimpleNetworkJob(AccountPtr account, const QByteArray &verb, const QUrl &url, QNetworkRequest request,
        QIODevice *requestBody, QObject *parent = nullptr);

signals:
    /// The final signal: the finished reply, whatever its outcome.
    void finishedSignal(QNetworkReply *reply);

protected:
    void startRequest() override;

private slots:
    bool finished() override;

private:
    QByteArray _verb;
    QUrl _url;
    QNetworkRequest _request;
    QPointer<QIODevice> _requestBody;
};

} // namespace LNT
