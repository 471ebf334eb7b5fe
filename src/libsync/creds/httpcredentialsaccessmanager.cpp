/*
 * Copies each request, adds whatever Authorization header and TLS identity the credentials hold at
 * that moment, and passes the copy to the base manager, so a changed password or token takes
 * effect with the next request.
 */
#include "httpcredentialsaccessmanager.h"

#include "httpcredentials.h"

#include <QNetworkReply>
#include <QSslConfiguration>

namespace LNT {

HttpCredentialsAccessManager::HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent)
    : AccessManager(parent)
    , _credentials(credentials)
{
}

QNetworkReply *HttpCredentialsAccessManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest signedRequest(request);
    // An attribute that was never set converts to false, so requests are signed unless the caller
    // opts out.
    const bool withoutCredentials = request.attribute(QNetworkRequest::User).toBool();

    if (!withoutCredentials) {
        // Without a stored password, a password in the URL itself is used instead, and then always
        // as Basic.
        if (_credentials && !_credentials->_password.isEmpty()) {
            if (_credentials->isUsingOAuth()) {
                signedRequest.setRawHeader("Authorization", "Bearer " + _credentials->_password.toUtf8());
            } else {
                // User "ann" with password "pw" gives "ann:pw", sent as "Basic YW5uOnB3".
                const QString userAndPassword = _credentials->user() + QLatin1Char(':') + _credentials->_password;
                signedRequest.setRawHeader("Authorization", "Basic " + userAndPassword.toUtf8().toBase64());
            }
        } else if (!request.url().password(QUrl::FullyDecoded).isEmpty()) {
            const QString userInfo = request.url().userInfo(QUrl::PrettyDecoded);
            signedRequest.setRawHeader("Authorization", "Basic " + userInfo.toUtf8().toBase64());
        }
    }

    // Certificate and key are set only as a pair, and also on requests that go without
    // Authorization.
    if (_credentials && !_credentials->_clientSslKey.isNull() && !_credentials->_clientSslCertificate.isNull()) {
        // Starting from the request's own configuration keeps its other TLS settings.
        QSslConfiguration configuration = signedRequest.sslConfiguration();
        configuration.setLocalCertificate(_credentials->_clientSslCertificate);
        configuration.setPrivateKey(_credentials->_clientSslKey);
        signedRequest.setSslConfiguration(configuration);
    }

    QNetworkReply *reply = AccessManager::createRequest(op, signedRequest, outgoingData);

    // Sent with the old token while a new one is on its way: retried once it is there.
    // The token request itself goes without credentials and must never wait for itself.
    if (_credentials && _credentials->_isRenewingOAuthToken && !withoutCredentials)
        reply->setProperty("lanterna-need-retry", true);

    return reply;
}

} // namespace LNT
