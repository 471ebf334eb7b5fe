#pragma once

// The WebDAV DELETE request.

#include "abstractnetworkjob.h"

namespace LNT {

/// Deletes one resource on the server. The caller reads the outcome from the
/// job's reply when finishedSignal() arrives; the job deletes itself afterwards.
/// Unconditional unless an etag precondition is set.
class NIMBRASYNC_EXPORT DeleteJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// DELETE of a path below the account's WebDAV URL.
    DeleteJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    /// DELETE of exactly this URL.
    DeleteJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

    /// Sends "If-Match" with the etag in double quotes, so that the server
    /// refuses (412) when the resource changed since the etag was read. Only
    /// files carry such an etag; an empty one sends no precondition.
    void setIfMatchEtag(const QByteArray &etag) { _ifMatchEtag = etag; }

signals:
    /// Once per job, whatever the outcome.
    void finishedSignal();

protected:
    void startRequest() override;
    bool finished() override;

private:
    QUrl _url;
    QByteArray _ifMatchEtag;
};

/// The etag to send as "If-Match" when deleting what discovery saw with
/// `itemEtag`: none when discovery knew no etag.
NIMBRASYNC_EXPORT QByteArray deletePreconditionEtag(const QByteArray &itemEtag);

} // namespace LNT
