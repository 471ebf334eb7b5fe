#pragma once

#include "abstractnetworkjob.h"

namespace LNT {

/// Probes a path below the account URL (not the WebDAV URL) with HEAD and hands
/// the reply over: whether the entity exists is the receiver's judgement of its
/// status and error. Ends with exactly one exists(), then deletes itself. Offered
/// to the host program.
class NIMBRASYNC_EXPORT EntityExistsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    EntityExistsJob(AccountPtr account, const QString &path, QObject *parent);

signals:
    void exists(QNetworkReply *reply);

protected:
    void startRequest() override;

private slots:
    bool finished() override;
};

} // namespace LNT
