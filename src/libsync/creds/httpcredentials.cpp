#include "httpcredentials.h"

#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "account.h"
#include "asserts.h"
#include "httpcredentialsaccessmanager.h"
#include "keychainjobs.h"
#include "simplenetworkjob.h"
#include "theme.h"
#include "utility.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace LNT {

Q_LOGGING_CATEGORY(lcHttpCredentials, "sync.httpcredentials", QtInfoMsg)

namespace {
const char authenticationFailedProperty[] = "lanterna-authentication-failed";
const char needRetryProperty[] = "lanterna-need-retry";
const char credentialRetriesProperty[] = "lanterna-credential-retries";
const int maximumCredentialRetries = 3;

const QString userSettingKey = QStringLiteral("user");
const QString oauthSettingKey = QStringLiteral("oauth");
const QString clientCertBundleSettingKey = QStringLiteral("clientCertPkcs12");

// The token request goes out without the user's credentials; it must never wait
// for its own refresh, so neither its reply nor an authentication demand for it
// may put it into the retry mechanism.
bool isSentWithoutCredentials(const QNetworkReply *reply)
{
    return reply->request().attribute(QNetworkRequest::User).toBool();
}

// Credentials go to the account's own origin only, so a demand from a server that a
// redirect led to says nothing about them.
bool isFromElsewhere(const QNetworkReply *reply, const Account *account)
{
    return account && !AccessManager::isSameOrigin(account->url(), reply->url());
}

QString keychainErrorText(const QKeychain::Job *job)
{
    return QString::number(job->error()) + QLatin1Char(' ') + job->errorString();
}
} // namespace

const QString HttpCredentials::clientCertPasswordSuffix = QStringLiteral("_clientCertPassword");
const QString HttpCredentials::clientCertificatePemSuffix = QStringLiteral("_clientCertificatePEM");
const QString HttpCredentials::clientKeyPemSuffix = QStringLiteral("_clientKeyPEM");

HttpCredentials::HttpCredentials(
    const QString &user, const QString &password, const QByteArray &clientCertBundle, const QByteArray &clientCertPassword)
    : _user(user)
    , _password(password)
    , _clientCertBundle(clientCertBundle)
    , _clientCertPassword(clientCertPassword)
{
    if (!unpackClientCertBundle())
        ASSERT(false, "pkcs12 client cert bundle passed to HttpCredentials must be valid");
}

HttpCredentials::~HttpCredentials()
{
    // The answer of a running refresh will never reach these credentials: the jobs
    // waiting for it are sent again from the event loop, signed by the credentials
    // the account has by then, rather than left waiting for ever.
    for (const QPointer<AbstractNetworkJob> &job : std::as_const(_retryQueue)) {
        if (!job)
            continue;
        QMetaObject::invokeMethod(job.data(), [job = job.data()] {
            if (job->reply())
                job->retry();
        }, Qt::QueuedConnection);
    }
}

void HttpCredentials::setAccount(Account *account)
{
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QString HttpCredentials::authType() const
{
    return QStringLiteral("http");
}

QString HttpCredentials::user() const
{
    return _user;
}

QNetworkAccessManager *HttpCredentials::createQNAM() const
{
    auto manager = new HttpCredentialsAccessManager(this);
    connect(manager, &QNetworkAccessManager::authenticationRequired, this, &HttpCredentials::slotAuthentication);
    return manager;
}

bool HttpCredentials::ready() const
{
    return _ready;
}

QString HttpCredentials::fetchUser()
{
    _user = _account->credentialSetting(userSettingKey).toString();
    return _user;
}

bool HttpCredentials::unpackClientCertBundle()
{
    if (_clientCertBundle.isEmpty())
        return true;
    QBuffer bundle(&_clientCertBundle);
    if (!bundle.open(QIODevice::ReadOnly))
        return false;
    QList<QSslCertificate> caCertificates;
    return QSslCertificate::importPkcs12(
        &bundle, &_clientSslKey, &_clientSslCertificate, &caCertificates, _clientCertPassword);
}

void HttpCredentials::clearClientCertBundle()
{
    // Overwrite before releasing, so the pass phrase does not linger in freed memory.
    _clientCertBundle.fill('\0');
    _clientCertBundle.clear();
    _clientCertPassword.fill('\0');
    _clientCertPassword.clear();
}

QString HttpCredentials::keychainKeyFor(const QString &name, KeyForm form) const
{
    return keychainKey(_account->url().toString(), name, form == KeyForm::WithAccountId ? _account->id() : QString());
}

void HttpCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    fetchUser();

    if (ready()) {
        emit fetched();
        return;
    }
    if (!_refreshToken.isEmpty()) {
        refreshAccessToken();
        return;
    }
    _keychainMigration = false;
    fetchFromKeychainHelper();
}

void HttpCredentials::fetchFromKeychainHelper()
{
    _clientCertBundle = _account->credentialSetting(clientCertBundleSettingKey).toByteArray();
    if (!_clientCertBundle.isEmpty()) {
        // The bundle's password has only ever been stored under the key with account id.
        auto job = newReadKeychainJob(keychainKeyFor(_user + clientCertPasswordSuffix, KeyForm::WithAccountId));
        onKeychainJobFinished(job, this, &HttpCredentials::slotReadClientCertPasswordJobDone);
        job->start();
        return;
    }
    auto job = newReadKeychainJob(keychainKeyFor(_user + clientCertificatePemSuffix, readKeyForm()));
    onKeychainJobFinished(job, this, &HttpCredentials::slotReadClientCertPEMJobDone);
    job->start();
}

void HttpCredentials::slotReadClientCertPasswordJobDone(QKeychain::Job *job)
{
    if (job->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Could not retrieve client cert password from keychain" << job->errorString();
    } else {
        _clientCertPassword = static_cast<QKeychain::ReadPasswordJob *>(job)->binaryData();
    }
    if (!unpackClientCertBundle())
        qCWarning(lcHttpCredentials) << "Could not unpack client cert bundle";
    clearClientCertBundle();
    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadClientCertPEMJobDone(QKeychain::Job *job)
{
    const QByteArray data = static_cast<QKeychain::ReadPasswordJob *>(job)->binaryData();
    if (job->error() == QKeychain::NoError && !data.isEmpty()) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(data, QSsl::Pem);
        if (!certificates.isEmpty())
            _clientSslCertificate = certificates.first();
    }
    auto keyJob = newReadKeychainJob(keychainKeyFor(_user + clientKeyPemSuffix, readKeyForm()));
    onKeychainJobFinished(keyJob, this, &HttpCredentials::slotReadClientKeyPEMJobDone);
    keyJob->start();
}

void HttpCredentials::slotReadClientKeyPEMJobDone(QKeychain::Job *job)
{
    const QByteArray data = static_cast<QKeychain::ReadPasswordJob *>(job)->binaryData();
    if (job->error() == QKeychain::NoError && !data.isEmpty()) {
        for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Dsa, QSsl::Ec }) {
            _clientSslKey = QSslKey(data, algorithm, QSsl::Pem, QSsl::PrivateKey, QByteArray());
            if (!_clientSslKey.isNull())
                break;
        }
        if (_clientSslKey.isNull())
            qCWarning(lcHttpCredentials) << "Could not load SSL key into Qt!";
    }
    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadPasswordFromKeychain()
{
    auto job = newReadKeychainJob(keychainKeyFor(_user, readKeyForm()));
    onKeychainJobFinished(job, this, &HttpCredentials::slotReadJobDone);
    job->start();
}

void HttpCredentials::slotReadJobDone(QKeychain::Job *job)
{
    const QKeychain::Error error = job->error();
    if (!_keychainMigration && error == QKeychain::EntryNotFound) {
        qCWarning(lcHttpCredentials) << "Could not find keychain entries, attempting to read from legacy locations";
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    const QString secret = static_cast<QKeychain::ReadPasswordJob *>(job)->textData();
    if (_account->credentialSetting(oauthSettingKey).toBool())
        _refreshToken = secret;
    else
        _password = secret;

    if (_user.isEmpty()) {
        qCWarning(lcHttpCredentials) << "Strange: User is empty!";
        // Every fetch ends in fetched(), also this one: nothing usable was found.
        _ready = false;
        emit fetched();
        return;
    }

    if (!_refreshToken.isEmpty() && error == QKeychain::NoError) {
        refreshAccessToken();
    } else if (!_password.isEmpty() && error == QKeychain::NoError) {
        _ready = true;
        emit fetched();
    } else {
        _fetchErrorString = error == QKeychain::EntryNotFound ? QString() : job->errorString();
        _password = QString();
        _ready = false;
        // Asking the user is the owner's decision once it sees fetched() without ready:
        // a prompt from inside the keychain chain would come unasked for.
        emit fetched();
        return;
    }

    if (_keychainMigration && _ready) {
        persist();
        deleteOldKeychainEntries();
        qCWarning(lcHttpCredentials) << "Migrated old keychain entries";
    }
}

bool HttpCredentials::keychainUnavailableRetryLater(QKeychain::Job *)
{
    return false;
}

void HttpCredentials::deleteOldKeychainEntries()
{
    for (const QString &name : { _user, _user + clientKeyPemSuffix, _user + clientCertificatePemSuffix }) {
        auto job = newDeleteKeychainJob(keychainKeyFor(name, KeyForm::Legacy));
        job->start();
    }
}

void HttpCredentials::persist()
{
    if (_user.isEmpty())
        return;

    _account->setCredentialSetting(userSettingKey, _user);
    _account->setCredentialSetting(oauthSettingKey, isUsingOAuth());
    if (!_clientCertBundle.isEmpty())
        _account->setCredentialSetting(clientCertBundleSettingKey, _clientCertBundle);
    _account->requestSave();

    if (!_clientCertBundle.isEmpty()) {
        auto job = newWriteKeychainJob(keychainKeyFor(_user + clientCertPasswordSuffix, KeyForm::WithAccountId));
        job->setBinaryData(_clientCertPassword);
        onKeychainJobFinished(job, this, &HttpCredentials::slotWriteClientCertPasswordJobDone);
        job->start();
        clearClientCertBundle();
        return;
    }
    if (_account->credentialSetting(clientCertBundleSettingKey).isNull() && !_clientSslCertificate.isNull()) {
        auto job = newWriteKeychainJob(keychainKeyFor(_user + clientCertificatePemSuffix, KeyForm::WithAccountId));
        job->setBinaryData(_clientSslCertificate.toPem());
        onKeychainJobFinished(job, this, &HttpCredentials::slotWriteClientCertPEMJobDone);
        job->start();
        return;
    }
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWriteClientCertPasswordJobDone(QKeychain::Job *job)
{
    if (job->error() != QKeychain::NoError)
        qCWarning(lcHttpCredentials) << "Could not write client cert password to credentials" << keychainErrorText(job);
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWriteClientCertPEMJobDone(QKeychain::Job *job)
{
    if (job->error() != QKeychain::NoError)
        qCWarning(lcHttpCredentials) << "Could not write client cert to credentials" << keychainErrorText(job);
    if (_clientSslKey.isNull()) {
        slotWritePasswordToKeychain();
        return;
    }
    auto keyJob = newWriteKeychainJob(keychainKeyFor(_user + clientKeyPemSuffix, KeyForm::WithAccountId));
    keyJob->setBinaryData(_clientSslKey.toPem());
    onKeychainJobFinished(keyJob, this, &HttpCredentials::slotWriteClientKeyPEMJobDone);
    keyJob->start();
}

void HttpCredentials::slotWriteClientKeyPEMJobDone(QKeychain::Job *job)
{
    if (job->error() != QKeychain::NoError)
        qCWarning(lcHttpCredentials) << "Could not write client key to credentials" << keychainErrorText(job);
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWritePasswordToKeychain()
{
    auto job = newWriteKeychainJob(keychainKeyFor(_user, KeyForm::WithAccountId));
    job->setTextData(isUsingOAuth() ? _refreshToken : _password);
    onKeychainJobFinished(job, this, &HttpCredentials::slotWriteJobDone);
    job->start();
}

void HttpCredentials::slotWriteJobDone(QKeychain::Job *job)
{
    if (job->error() != QKeychain::NoError)
        qCWarning(lcHttpCredentials) << "Error while writing password" << keychainErrorText(job);
}

void HttpCredentials::invalidateToken()
{
    if (!_password.isEmpty())
        _previousPassword = _password;
    _password = QString();
    _ready = false;

    fetchUser();
    const QString key = keychainKeyFor(_user, KeyForm::WithAccountId);
    if (key.isEmpty()) {
        qCWarning(lcHttpCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    _account->clearCookieJar();

    if (_refreshToken.isEmpty()) {
        // With OAuth2 the entry holds the refresh token, which stays usable.
        newDeleteKeychainJob(key)->start();
        // Clear the connection cache from the event loop, not inside the reply handling
        // that got us here.
        QTimer::singleShot(0, _account, &Account::clearQNAMCache);
    }
}

void HttpCredentials::forgetSensitiveData()
{
    _refreshToken = QString();
    invalidateToken();
    _previousPassword = QString();
}

bool HttpCredentials::stillValid(QNetworkReply *reply)
{
    if (isFromElsewhere(reply, _account))
        return true;
    switch (reply->error()) {
    case QNetworkReply::AuthenticationRequiredError:
        return false;
    case QNetworkReply::OperationCanceledError:
        return !reply->property(authenticationFailedProperty).toBool();
    default:
        return true;
    }
}

void HttpCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *)
{
    if (!_ready || isFromElsewhere(reply, _account))
        return;
    qCWarning(lcHttpCredentials) << "Stop request: Authentication failed for"
                                 << reply->url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    reply->setProperty(authenticationFailedProperty, true);

    if (isSentWithoutCredentials(reply))
        return;

    if (_isRenewingOAuthToken) {
        reply->setProperty(needRetryProperty, true);
    } else if (isUsingOAuth()) {
        // One refresh per request: a second demand for the same reply is not retried.
        if (reply->property(needRetryProperty).toBool())
            return;
        reply->setProperty(needRetryProperty, true);
        qCInfo(lcHttpCredentials) << "Refreshing token";
        refreshAccessToken();
    }
    // The authenticator stays empty, so the request ends with its authentication error.
}

bool HttpCredentials::retryIfNeeded(AbstractNetworkJob *job)
{
    QNetworkReply *reply = job->reply();
    if (!reply || !reply->property(needRetryProperty).toBool() || isSentWithoutCredentials(reply))
        return false;
    // While the token endpoint keeps failing, every retry with the old token would
    // start the next refresh: a job gives up after a few rounds and reports its error.
    const int retries = job->property(credentialRetriesProperty).toInt();
    if (retries >= maximumCredentialRetries) {
        qCWarning(lcHttpCredentials) << "Not retrying" << reply->url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
                                     << "again after" << retries << "token refreshes";
        return false;
    }
    job->setProperty(credentialRetriesProperty, retries + 1);
    if (_isRenewingOAuthToken) {
        _retryQueue.append(job);
    } else {
        job->retry();
    }
    return true;
}

bool HttpCredentials::refreshAccessToken()
{
    if (_refreshToken.isEmpty())
        return false;
    // One token request at a time: a server that rotates refresh tokens refuses the
    // one a second request would still send, which would log the user out.
    if (_isRenewingOAuthToken)
        return true;

    const QUrl url = Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/apps/oauth2/api/v1/token"));
    QNetworkRequest request;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    const QString clientIdentity =
        QStringLiteral("%1:%2").arg(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
    request.setRawHeader("Authorization", "Basic " + clientIdentity.toUtf8().toBase64());
    // Sent without the user's credentials; this also keeps it out of the retry queue.
    request.setAttribute(QNetworkRequest::User, true);

    // The token is percent-encoded as a form value: read as part of a query, a "+" in
    // it would reach the server as a space and a "&" would cut it short.
    auto body = new QBuffer;
    body->setData("grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(_refreshToken));
    body->open(QIODevice::ReadOnly);

    // Set before the request is handed over: starting it delivers pending events, and
    // an authentication demand among them must join this refresh, not start another.
    // The token request itself stays out of the retry mechanism all the same, since
    // it is sent without the user's credentials.
    _isRenewingOAuthToken = true;
    SimpleNetworkJob *job = _account->sendRequest("POST", url, request, body);
    job->setTimeout(qMin<qint64>(job->timeoutMsec(), 30000));
    connect(job, &SimpleNetworkJob::finishedSignal, this, &HttpCredentials::handleTokenAnswer);
    return true;
}

void HttpCredentials::handleTokenAnswer(QNetworkReply *reply)
{
    const QByteArray body = reply ? reply->readAll() : QByteArray();
    const int httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    QJsonParseError parseError;
    const QJsonObject answer = QJsonDocument::fromJson(body, &parseError).object();
    const QString accessToken = answer.value(QStringLiteral("access_token")).toString();

    if (httpStatus == 400 || httpStatus == 401) {
        // The server refused the refresh token ("invalid_grant" and the like): log out.
        qCDebug(lcHttpCredentials) << "Expired refresh token. Logging out";
        _refreshToken = QString();
    } else if (!reply || reply->error() != QNetworkReply::NoError || httpStatus < 200 || httpStatus > 299
        || accessToken.isEmpty()) {
        // A network failure, a time-out or a server error says nothing about the
        // refresh token: keep everything and refresh again on the next rejection.
        // The body is not logged, it may hold tokens.
        qCWarning(lcHttpCredentials) << "Error while refreshing the token"
                                     << (reply ? reply->errorString() : QStringLiteral("reply deleted"))
                                     << "HTTP status" << httpStatus << "body size" << body.size()
                                     << parseError.errorString();
    } else {
        _ready = true;
        _password = accessToken;
        // Servers that do not rotate the refresh token leave it out of the answer;
        // the one we sent stays valid then.
        const QString refreshToken = answer.value(QStringLiteral("refresh_token")).toString();
        if (!refreshToken.isEmpty())
            _refreshToken = refreshToken;
        persist();
    }

    _isRenewingOAuthToken = false;
    const auto queue = std::exchange(_retryQueue, {});
    for (const QPointer<AbstractNetworkJob> &job : queue) {
        if (job)
            job->retry();
    }
    emit fetched();
}

} // namespace LNT
