#pragma once

#include "abstractsslerrorhandler.h"
#include "capabilities.h"
#include "networkjobmanager.h"
#include "nimbrasynclib.h"

#include <QAuthenticator>
#include <QColor>
#include <QNetworkProxy>
#include <QImage>
#include <QNetworkRequest>
#include <QObject>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QUrl>
#include <QVariantMap>
#include <QWeakPointer>

#include <memory>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace LNT {

class AbstractCredentials;
class Account;
class SimpleNetworkJob;
using AccountPtr = QSharedPointer<Account>;

/// One server account: its URLs and WebDAV path, user and names, credentials, the
/// network access manager every request of the account leaves through, the
/// server's capabilities and version, and the job starter of its requests.
/// The account stores nothing itself: it emits wantsAccountSaved() and its owner
/// saves. Always held through AccountPtr; create() is the only way to make one.
class NIMBRASYNC_EXPORT Account : public QObject
{
    Q_OBJECT
public:
    static AccountPtr create();
    ~Account() override;

    void setSharedThis(AccountPtr sharedThis);
    AccountPtr sharedFromThis();

    QString id() const { return _id; }

    /// The stored WebDAV user, else the credentials' user.
    QString davUser() const;
    void setDavUser(const QString &user);
    QString davDisplayName() const;
    void setDavDisplayName(const QString &name);
    /// "user@host", with ":port" for a port other than 80 and 443.
    QString displayName() const;
    QString driveName() const;
    void setDriveName(const QString &name);
    /// The first label of the server's host name.
    QString driveId() const;
    QColor driveColor() const { return _driveColor; }
    QImage avatar() const { return _avatar; }
    void setAvatar(const QImage &image);

    void setUrl(const QUrl &url);
    QUrl url() const { return _url; }
    void setUserVisibleHost(const QString &host);
    /// The WebDAV path: "/remote.php/dav/files/<user>/" with the newer upload
    /// protocol, else the stored path ending in "/".
    QString davPath() const;
    void setDavPath(const QString &path) { _davPath = path; }
    void setNonShib(bool nonShib);
    QUrl davUrl() const;
    QUrl deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const;

    AbstractCredentials *credentials() const { return _credentials; }
    /// Takes ownership; makes a new network access manager that keeps the cookie jar.
    void setCredentials(AbstractCredentials *credentials);
    QVariant credentialSetting(const QString &key) const;
    void setCredentialSetting(const QString &key, const QVariant &value);
    /// Asks the owner to store the account, after its credentials changed
    /// their settings: emits wantsAccountSaved().
    void requestSave();
    void handleInvalidCredentials();

    QNetworkAccessManager *networkAccessManager() const { return _networkAccessManager.data(); }
    QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager() const { return _networkAccessManager; }
    /// Replaces the network access manager by a new one of the credentials, keeping the cookie jar.
    void resetNetworkAccessManager();
    QString cookieJarPath() const;
    void clearCookieJar();
    /// Lets another manager use the account's jar while the account keeps owning it.
    void lendCookieJarTo(QNetworkAccessManager *other);

    /// Sends one request through the account's manager; the verb picks Qt's operation.
    /// Never null: without a manager (no credentials yet) the reply finishes with an
    /// error on the next turn of the event loop. The caller owns the reply.
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *body = nullptr);
    /// Starts a generic request job; connect to its finishedSignal. The job deletes itself.
    SimpleNetworkJob *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *body = nullptr);

    /// The configuration every request carries: the stored one, else a fresh default
    /// that allows TLS session reuse.
    QSslConfiguration getOrCreateSslConfig();
    void setSslConfiguration(const QSslConfiguration &configuration) { _sslConfiguration = configuration; }

    /// The TLS session of the last status probe, kept for the owner's certificate
    /// display. The probe writes each item only when its connection had one.
    QSslCipher sessionCipher() const { return _sessionCipher; }
    void setSessionCipher(const QSslCipher &cipher) { _sessionCipher = cipher; }
    QByteArray sessionTicket() const { return _sessionTicket; }
    void setSessionTicket(const QByteArray &ticket) { _sessionTicket = ticket; }
    QList<QSslCertificate> peerCertificateChain() const { return _peerCertificateChain; }
    void setPeerCertificateChain(const QList<QSslCertificate> &chain) { _peerCertificateChain = chain; }

    // SSL trust and the app password (accountssl.cpp).
    /// Certificates the owner approved. They are trusted for this account only, and
    /// only when exactly these certificates are presented again.
    QList<QSslCertificate> approvedCerts() const { return _approvedCerts; }
    void setApprovedCerts(const QList<QSslCertificate> &certificates);
    void addApprovedCerts(const QList<QSslCertificate> &certificates);
    /// Forgets the certificates the owner refused, so that the owner is asked again.
    void resetRejectedCertificates();
    /// Takes ownership; a different handler replaces (and deletes) the current one.
    void setSslErrorHandler(AbstractSslErrorHandler *handler);
    /// The app password lives in the system keychain, one entry per account.
    void setAppPassword(const QString &password);
    /// Emits appPasswordRetrieved() with the password, or with an empty text.
    void retrieveAppPassword();
    void deleteAppPassword();
    /// The owner's key of the account; it is part of the keychain keys.
    void setId(const QString &id) { _id = id; }

    const Capabilities &capabilities() const { return _capabilities; }
    void setCapabilities(const QVariantMap &capabilities);
    QString serverVersion() const { return _serverVersion; }
    void setServerVersion(const QString &version);
    static int makeServerVersion(int major, int minor, int patch);
    int serverVersionInt() const;
    bool serverVersionUnsupported() const;
    /// Whether the server speaks HTTP/2 to this account; only logged.
    bool isHttp2Supported() const { return _http2Supported; }
    void setHttp2Supported(bool supported) { _http2Supported = supported; }

    NetworkJobManager *jobManager() { return &_jobManager; }

    static QColor defaultDriveColor;

public slots:
    void clearQNAMCache();
    void slotCredentialsFetched();
    void slotCredentialsAsked();
    /// Ignores errors about approved certificates; asks the handler about the others.
    void slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors);

signals:
    void propagatorNetworkActivity();
    void invalidCredentials();
    void credentialsFetched(LNT::AbstractCredentials *credentials);
    void credentialsAsked(LNT::AbstractCredentials *credentials);
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void wantsAccountSaved(LNT::Account *account);
    void serverVersionChanged(LNT::Account *account, const QString &previousVersion, const QString &newVersion);
    void accountChangedAvatar();
    void accountChangedDriveName();
    void appPasswordRetrieved(QString password);

private:
    Account(QObject *parent = nullptr);
    void installNetworkAccessManager(QNetworkAccessManager *manager);

    QSslCipher _sessionCipher;
    QByteArray _sessionTicket;
    QList<QSslCertificate> _peerCertificateChain;
    QWeakPointer<Account> _sharedThis;
    QString _id;
    QString _davUser;
    QString _displayName;
    QString _driveName;
    QColor _driveColor;
    QImage _avatar;
    QVariantMap _settingsMap;
    QUrl _url;
    QUrl _userVisibleUrl;
    QSslConfiguration _sslConfiguration;
    Capabilities _capabilities;
    QString _serverVersion;
    QSharedPointer<QNetworkAccessManager> _networkAccessManager;
    AbstractCredentials *_credentials = nullptr;
    QString _davPath;
    NetworkJobManager _jobManager;

    QList<QSslCertificate> _approvedCerts;
    QList<QSslCertificate> _rejectedCertificates;
    std::unique_ptr<AbstractSslErrorHandler> _sslErrorHandler;
    bool _http2Supported = false;
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::AccountPtr)
