/*
 * Holds one server account's identity, URLs, credentials and network access manager, and sends its
 * requests. setCredentials() gives the account its first manager; until then sendRawRequest()
 * answers with an error reply. The cookie jar outlives the managers: replacing the credentials or
 * the manager moves it to the successor. Both setUrl() and installNetworkAccessManager() pass the
 * account's origin on, so URL and credentials may be set in either order. The WebDAV path and the
 * version checks are worked out on demand from the stored capabilities and version text.
 */
#include "account.h"

#include "abstractcredentials.h"
#include "accessmanager.h"
#include "asserts.h"
#include "cookiejar.h"
#include "localerrorreply.h"
#include "simplenetworkjob.h"
#include "theme.h"
#include "utility.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>

namespace LNT {

// QtInfoMsg leaves the debug messages of this category off unless logging rules enable them.
// accountssl.cpp declares and uses the same category.
Q_LOGGING_CATEGORY(lcAccount, "sync.account", QtInfoMsg)

QColor Account::defaultDriveColor = QColor(QStringLiteral("#9F9F9F"));

// The drive color is copied here, so changing defaultDriveColor later affects only accounts
// created afterwards.
Account::Account(QObject *parent)
    : QObject(parent)
    , _driveColor(defaultDriveColor)
    , _capabilities(QVariantMap())
    , _davPath(Theme::instance()->webDavPath())
{
    qRegisterMetaType<AccountPtr>("AccountPtr");
}

Account::~Account()
{
    // Runs before the members are destroyed, so the network access manager member still exists
    // while the credentials go.
    delete _credentials;
}

AccountPtr Account::create()
{
    AccountPtr account(new Account);
    // The constructor cannot do this, because the shared pointer exists only after it returns.
    // Without this step sharedFromThis() returns null, and sendRequest() would hand that null to
    // its job.
    account->setSharedThis(account);
    return account;
}

void Account::setSharedThis(AccountPtr sharedThis)
{
    // A weak reference, since a strong one would make the account keep itself alive forever.
    _sharedThis = sharedThis.toWeakRef();
}

AccountPtr Account::sharedFromThis()
{
    return _sharedThis.toStrongRef();
}

QString Account::davUser() const
{
    // The fallback is not stored: as long as _davUser is empty, the answer follows the current
    // credentials, and without credentials it is empty.
    if (!_davUser.isEmpty() || !_credentials)
        return _davUser;
    return _credentials->user();
}

void Account::setDavUser(const QString &user)
{
    if (_davUser == user)
        return;
    _davUser = user;
    emit wantsAccountSaved(this);
}

QString Account::davDisplayName() const
{
    if (!_displayName.isEmpty() || !_credentials)
        return _displayName;
    return _credentials->user();
}

void Account::setDavDisplayName(const QString &name)
{
    // Unlike setDavUser(), this emits nothing; a caller that wants the name stored has to ask
    // through requestSave().
    _displayName = name;
}

QString Account::displayName() const
{
    QString name = QStringLiteral("%1@%2").arg(davUser(), _url.host());
    const int port = _url.port();
    if (port > 0 && port != 80 && port != 443)
        name += QLatin1Char(':') + QString::number(port);
    return name;
}

QString Account::driveName() const
{
    return _driveName.isEmpty() ? displayName() : _driveName;
}

void Account::setDriveName(const QString &name)
{
    _driveName = name;
    emit accountChangedDriveName();
}

QString Account::driveId() const
{
    static const QRegularExpression separators(QStringLiteral("[(/|.)]"));
    const QStringList parts = _url.toString().split(separators);
    return parts.size() < 3 ? QString() : parts.at(2);
}

void Account::setAvatar(const QImage &image)
{
    _avatar = image;
    emit accountChangedAvatar();
}

void Account::setUrl(const QUrl &url)
{
    _url = url;
    // This overwrites a host given to setUserVisibleHost(), which therefore has to be called after
    // setUrl().
    _userVisibleUrl = url;
    if (auto manager = qobject_cast<AccessManager *>(_networkAccessManager.data()))
        manager->setAccountOrigin(_url);
}

void Account::setUserVisibleHost(const QString &host)
{
    _userVisibleUrl.setHost(host, QUrl::DecodedMode);
}

QString Account::davPath() const
{
    // With chunkingNg() the stored _davPath is ignored, so setDavPath() and setNonShib() have no
    // effect on the result. The user is part of the path, so it changes along with davUser().
    if (capabilities().chunkingNg())
        return QStringLiteral("/remote.php/dav/files/") + davUser() + QLatin1Char('/');
    if (_davPath.endsWith(QLatin1Char('/')))
        return _davPath;
    return _davPath + QLatin1Char('/');
}

void Account::setNonShib(bool nonShib)
{
    // Replaces whatever setDavPath() stored before; the later of the two calls wins.
    _davPath = nonShib ? Theme::instance()->webDavPathNonShib() : Theme::instance()->webDavPath();
}

QUrl Account::davUrl() const
{
    return Utility::concatUrlPath(_url, davPath());
}

QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    const QString encodedId = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(numericFileId)));
    return Utility::concatUrlPath(_userVisibleUrl, QStringLiteral("/index.php/f/") + encodedId);
}

void Account::setCredentials(AbstractCredentials *credentials)
{
    // The jar is a child of the old manager and would be deleted with it, so it is detached before
    // the manager is released. On the first call there is no manager, jar stays null and the new
    // manager keeps its own.
    QNetworkCookieJar *jar = nullptr;
    if (_networkAccessManager) {
        jar = _networkAccessManager->cookieJar();
        jar->setParent(nullptr);
        _networkAccessManager.reset();
    }
    // Passing the current credentials again must not delete them, as they are used right below.
    // The pointer must not be null for the same reason.
    if (_credentials != credentials) {
        delete _credentials;
        _credentials = credentials;
    }
    _credentials->setAccount(this);
    installNetworkAccessManager(_credentials->createQNAM());
    if (jar)
        _networkAccessManager->setCookieJar(jar);
    connect(_credentials, &AbstractCredentials::fetched, this, &Account::slotCredentialsFetched);
    connect(_credentials, &AbstractCredentials::asked, this, &Account::slotCredentialsAsked);
}

void Account::installNetworkAccessManager(QNetworkAccessManager *manager)
{
    // deleteLater leaves the destruction to the event loop, so a manager can be released while one
    // of its own signals is still being handled.
    _networkAccessManager = QSharedPointer<QNetworkAccessManager>(manager, &QObject::deleteLater);
    if (auto accessManager = qobject_cast<AccessManager *>(manager))
        accessManager->setAccountOrigin(_url);
    connect(manager, &QNetworkAccessManager::sslErrors, this, &Account::slotHandleSslErrors);
    connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this, &Account::proxyAuthenticationRequired);
}

void Account::resetNetworkAccessManager()
{
    if (!_credentials || !_networkAccessManager)
        return;
    qCDebug(lcAccount) << "Resetting QNAM";
    // Has to be read before installNetworkAccessManager(), which replaces _networkAccessManager;
    // afterwards this would return the new manager's jar.
    QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
    installNetworkAccessManager(_credentials->createQNAM());
    // The old manager dies later; the jar moves over and with it its ownership.
    _networkAccessManager->setCookieJar(jar);
}

void Account::requestSave()
{
    emit wantsAccountSaved(this);
}

QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials)
        return QVariant();
    // Settings are kept per authentication type: with type "abc", key "user" is looked up as
    // "abc_user" first. If that is missing or null, the plain "user" entry answers.
    // setCredentialSetting() writes the prefixed form only.
    const QVariant value = _settingsMap.value(_credentials->authType() + QLatin1Char('_') + key);
    if (!value.isNull())
        return value;
    return _settingsMap.value(key);
}

void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    // Without credentials there is no type to build the key from, so the value is dropped.
    if (!_credentials)
        return;
    _settingsMap.insert(_credentials->authType() + QLatin1Char('_') + key, value);
}

void Account::slotCredentialsFetched()
{
    emit credentialsFetched(_credentials);
}

void Account::slotCredentialsAsked()
{
    emit credentialsAsked(_credentials);
}

void Account::handleInvalidCredentials()
{
    emit invalidCredentials();
}

void Account::clearQNAMCache()
{
    if (_networkAccessManager)
        _networkAccessManager->clearAccessCache();
}

QString Account::cookieJarPath() const
{
    // The id is part of the file name, so setId() has to come first: id "7" gives "cookies7.db",
    // while an empty id gives "cookies.db".
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/cookies") + id()
        + QStringLiteral(".db");
}

void Account::clearCookieJar()
{
    auto jar = _networkAccessManager ? qobject_cast<CookieJar *>(_networkAccessManager->cookieJar()) : nullptr;
    ASSERT(jar);
    if (!jar)
        return;
    jar->setAllCookies(QList<QNetworkCookie>());
    // The jar is empty only in memory so far; the owner is asked to save the account.
    emit wantsAccountSaved(this);
}

void Account::lendCookieJarTo(QNetworkAccessManager *other)
{
    QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
    // setCookieJar() makes the other manager the jar's parent, and its destruction would then
    // delete the account's cookies. Restoring the old parent prevents that. The account must
    // already have a manager, and the jar must outlive its use by the borrower.
    QObject *owner = jar->parent();
    other->setCookieJar(jar);
    jar->setParent(owner);
}

namespace {
// The operation the manager uses for a verb: a body turns HEAD, GET and DELETE into custom requests.
QNetworkAccessManager::Operation operationForVerb(const QByteArray &verb, const QIODevice *body)
{
    if (verb == "HEAD" && !body)
        return QNetworkAccessManager::HeadOperation;
    if (verb == "GET" && !body)
        return QNetworkAccessManager::GetOperation;
    if (verb == "POST")
        return QNetworkAccessManager::PostOperation;
    if (verb == "PUT")
        return QNetworkAccessManager::PutOperation;
    if (verb == "DELETE" && !body)
        return QNetworkAccessManager::DeleteOperation;
    return QNetworkAccessManager::CustomOperation;
}

// The request as the manager would record it, so that the verb can be read back from the reply.
QNetworkRequest requestWithVerb(QNetworkRequest request, const QByteArray &verb, const QIODevice *body)
{
    // Only custom requests carry their verb as an attribute; for the others the operation already
    // tells it.
    if (operationForVerb(verb, body) == QNetworkAccessManager::CustomOperation)
        request.setAttribute(QNetworkRequest::CustomVerbAttribute, verb);
    return request;
}
} // namespace

QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, QIODevice *body)
{
    // -1 switches off Qt's limit on the decompression ratio, so a strongly compressed reply is not
    // aborted for it.
    request.setDecompressedSafetyCheckThreshold(-1);
    request.setUrl(url);
    request.setSslConfiguration(getOrCreateSslConfig());

    QNetworkAccessManager *manager = _networkAccessManager.data();
    if (!manager) {
        // Without credentials there is nothing to send with; the failure reaches the
        // sender through the reply like any other, so that its job still ends.
        qCWarning(lcAccount) << "Cannot send" << verb << "request without credentials";
        return new LocalErrorReply(operationForVerb(verb, body), requestWithVerb(request, verb, body),
            QNetworkReply::UnknownNetworkError, tr("Cannot send the request: the account has no credentials"));
    }

    switch (operationForVerb(verb, body)) {
    case QNetworkAccessManager::HeadOperation:
        return manager->head(request);
    case QNetworkAccessManager::GetOperation:
        return manager->get(request);
    case QNetworkAccessManager::PostOperation:
        return manager->post(request, body);
    case QNetworkAccessManager::PutOperation:
        return manager->put(request, body);
    case QNetworkAccessManager::DeleteOperation:
        return manager->deleteResource(request);
    default:
        break;
    }

    if (verb == "PROPFIND") {
        const auto buffer = qobject_cast<QBuffer *>(body);
        // An empty PROPFIND is only logged here; the request still goes out.
        const bool isEmpty = !body || (buffer ? buffer->data().isEmpty() : body->size() == 0);
        if (isEmpty)
            qCDebug(lcAccount) << "Bad PROPFIND request!";
    }

    // A body that is closed or read to its end supplies no bytes, so a positive Content-Length
    // would announce data that never comes. A PROPFIND declared with 120 bytes is then sent with
    // length 0; other verbs are logged and keep their header.
    if (body && (!body->isOpen() || body->atEnd())) {
        const QByteArray contentLength = request.rawHeader("Content-Length");
        if (contentLength.toLongLong() > 0) {
            qCDebug(lcAccount).noquote() << "Sending " + verb + " request with content-length=" + contentLength + " but "
                    + (body->isOpen() ? "IO device empty" : "IO device closed");
            if (verb == "PROPFIND") {
                qCDebug(lcAccount) << "Bad PROPFIND request!";
                request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
            }
        }
    }
    return manager->sendCustomRequest(request, verb, body);
}

SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, QIODevice *body)
{
    auto job = new SimpleNetworkJob(sharedFromThis(), verb, url, request, body, nullptr);
    job->start();
    return job;
}

void Account::setCapabilities(const QVariantMap &capabilities)
{
    _capabilities = Capabilities(capabilities);
}

void Account::setServerVersion(const QString &version)
{
    if (version == _serverVersion)
        return;
    // Kept because the signal reports both texts, and the member already holds the new one when
    // receivers run.
    const QString previous = _serverVersion;
    _serverVersion = version;
    emit serverVersionChanged(this, previous, version);
}

int Account::makeServerVersion(int major, int minor, int patch)
{
    // Each part gets eight bits below the major number: 10.2.5 gives 655360 + 512 + 5 = 655877.
    // Versions order correctly only while minor and patch stay below 256.
    return int(qint64(major) * 65536 + qint64(minor) * 256 + patch);
}

int Account::serverVersionInt() const
{
    const QStringList parts = _serverVersion.split(QLatin1Char('.'));
    // Missing or non-numeric parts count as 0: "10.2" reads as 10.2.0, and an empty version gives
    // 0.
    auto part = [&parts](int index) { return index < parts.size() ? parts.at(index).toInt() : 0; };
    return makeServerVersion(part(0), part(1), part(2));
}

bool Account::serverVersionUnsupported() const
{
    const int version = serverVersionInt();
    // 0 means the version is not known or not readable, which does not count as unsupported.
    if (version == 0)
        return false;
    if (version < makeServerVersion(10, 0, 0))
        return true;
    // The comparison is case-sensitive and looks at the raw text, so this ending rules out a
    // server of any version number.
    return _serverVersion.endsWith(QLatin1String("Vespera"));
}

} // namespace LNT
