#pragma once

#include "abstractcredentials.h"
#include "nimbrasynclib.h"

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>

class QAuthenticator;

namespace QKeychain {
class Job;
}

namespace LNT {

class AbstractNetworkJob;
class HttpCredentialsAccessManager;

/// Credentials of kind "http": a user name with a password (basic authentication)
/// or with an OAuth2 access token and its refresh token (bearer authentication),
/// and optionally a TLS client certificate with its key.
///
/// The user name, the OAuth2 flag and a PKCS#12 bundle live in the account's
/// credential settings; the password or refresh token, the bundle's password and
/// the certificate and key in PEM form live in the system keychain, one entry each,
/// under keys that carry the account id (entries of the older form without id are
/// read once and migrated). Asking the user for a password is left to subclasses.
class NIMBRASYNC_EXPORT HttpCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class HttpCredentialsAccessManager;

public:
    /// The bundle and its password may be empty. New credentials are ready.
    HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle = QByteArray(),
        const QByteArray &clientCertPassword = QByteArray());
    ~HttpCredentials() override;

    /// Binds the account; an empty user name is then taken from its settings.
    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    /// The password, or the current access token with OAuth2.
    QString password() const { return _password; }
    /// A new HttpCredentialsAccessManager that signs with these credentials; the caller owns it.
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    /// Loads the secrets and ends in exactly one fetched(): at once when ready, after a
    /// token refresh when only a refresh token is at hand, else after the keychain reads.
    void fetchFromKeychain() override;
    /// False when the reply says the server rejected these credentials.
    bool stillValid(QNetworkReply *reply) override;
    /// Writes the settings and then, one after the other, the keychain entries.
    void persist() override;
    /// Forgets the password (with basic authentication also its keychain entry).
    void invalidateToken() override;
    /// Forgets every secret, the refresh token and its keychain entry included.
    void forgetSensitiveData() override;
    /// Takes over a job whose failed reply is marked for retry: queued while a token
    /// refresh runs, else sent again at once.
    bool retryIfNeeded(AbstractNetworkJob *job) override;
    /// Whether the user trusts the server's certificate; subclasses that can ask say so.
    virtual bool sslIsTrusted() { return false; }

    /// Reloads the user name from the account settings and returns it.
    QString fetchUser();

    /// Trades the refresh token for new tokens at the server's token endpoint. False,
    /// and nothing sent, without a refresh token; fetched() follows the answer. While
    /// a refresh runs, no second one is sent: its answer serves both.
    bool refreshAccessToken();

    /// OAuth2 is in use while a refresh token is present.
    bool isUsingOAuth() const { return !_refreshToken.isNull(); }
    bool isRenewingOAuthToken() const { return _isRenewingOAuthToken; }
    QSslKey clientSslKey() const { return _clientSslKey; }
    QSslCertificate clientSslCertificate() const { return _clientSslCertificate; }
    /// Why the last keychain read of the password failed (empty when the entry was missing).
    QString fetchErrorString() const { return _fetchErrorString; }

    /// Reads the PKCS#12 bundle into certificate and key; true for an empty bundle.
    bool unpackClientCertBundle();
    /// First step of the keychain read chain.
    void fetchFromKeychainHelper();
    /// Deletes the entries of the older key form (without account id).
    void deleteOldKeychainEntries();
    /// A keychain read is never retried later.
    bool keychainUnavailableRetryLater(QKeychain::Job *job);

    /// Names of the keychain entries besides the password's, appended to the user name.
    static const QString clientCertPasswordSuffix;
    static const QString clientCertificatePemSuffix;
    static const QString clientKeyPemSuffix;

protected slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotReadClientCertPasswordJobDone(QKeychain::Job *job);
    void slotReadClientCertPEMJobDone(QKeychain::Job *job);
    void slotReadClientKeyPEMJobDone(QKeychain::Job *job);
    void slotReadPasswordFromKeychain();
    void slotReadJobDone(QKeychain::Job *job);
    void slotWriteClientCertPasswordJobDone(QKeychain::Job *job);
    void slotWriteClientCertPEMJobDone(QKeychain::Job *job);
    void slotWriteClientKeyPEMJobDone(QKeychain::Job *job);
    void slotWritePasswordToKeychain();
    void slotWriteJobDone(QKeychain::Job *job);

protected:
    enum class KeyForm { WithAccountId, Legacy };
    /// The key of the entry `name` (the user name plus an optional suffix).
    QString keychainKeyFor(const QString &name, KeyForm form) const;
    /// The form the read chain uses: without account id while migrating.
    KeyForm readKeyForm() const { return _keychainMigration ? KeyForm::Legacy : KeyForm::WithAccountId; }
    void handleTokenAnswer(QNetworkReply *reply);
    void clearClientCertBundle();

    QString _user;
    QString _password;
    QString _refreshToken;
    QString _previousPassword;
    QString _fetchErrorString;
    bool _ready = true;
    bool _isRenewingOAuthToken = false;
    QByteArray _clientCertBundle;
    QByteArray _clientCertPassword;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    bool _keychainMigration = false;
    QList<QPointer<AbstractNetworkJob>> _retryQueue;
};

} // namespace LNT
