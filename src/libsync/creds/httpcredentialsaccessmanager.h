#pragma once

#include "accessmanager.h"
#include "nimbrasynclib.h"

#include <QPointer>

namespace LNT {

class HttpCredentials;

/// The access manager of accounts with HttpCredentials: on top of the common
/// decoration it signs each request ("Basic" with the password, "Bearer" with an
/// OAuth2 access token) and presents the client certificate. Requests whose
/// QNetworkRequest::User attribute is true leave without "Authorization".
/// A request created while a token refresh runs is marked for a retry, since it
/// still carries the old token.
class NIMBRASYNC_EXPORT HttpCredentialsAccessManager : public AccessManager
{
public:
    explicit HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

private:
    // The credentials may go first; the manager then signs nothing.
    QPointer<const HttpCredentials> _credentials;
};

} // namespace LNT
