#pragma once

#include "abstractnetworkjob.h"

namespace LNT {

/// One request of any verb on a full URL, for callers that read the reply
/// themselves: connect to finishedSignal() before the job can finish.
class NIMBRASYNC_EXPORT SimpleNetworkJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// A body without parent belongs to the job until the request is sent, then to its reply.
    SimpleNetworkJob(AccountPtr account, const QByteArray &verb, const QUrl &url, QNetworkRequest request,
        QIODevice *requestBody, QObject *parent = nullptr);

signals:
    /// The finished reply, whatever its outcome (null when it is already gone).
    void finishedSignal(QNetworkReply *reply);

protected:
    void startRequest() override;
    bool finished() override;

private:
    QByteArray _verb;
    QUrl _url;
    QNetworkRequest _request;
    QPointer<QIODevice> _requestBody;
};

} // namespace LNT
