#pragma once

#include "abstractnetworkjob.h"

#include <QJsonDocument>
#include <QUrlQuery>

namespace LNT {

/// One GET to the server's OCS API below the account URL (not the WebDAV URL),
/// asking for JSON. Hands back the parsed document with the OCS status code found
/// in the body.
///
/// Ends with exactly one jsonReceived. A network or HTTP error gives a null
/// document and the status code 0; a body that is no JSON gives a null document
/// with whatever status code the body holds.
class NIMBRASYNC_EXPORT JsonApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// `path` is relative to the account URL, for example "ocs/v1.php/cloud/capabilities".
    JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    /// Replaces (does not merge) the extra query items; call before start().
    /// "format=json" always follows them.
    void addQueryParams(const QUrlQuery &params);

public slots:
    void startRequest() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

protected:
    bool finished() override;

private:
    QUrlQuery _additionalParams;
};

} // namespace LNT
