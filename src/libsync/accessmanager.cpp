/*
 * Prepares each request just before Qt sends it. createRequest works on a copy, compares its URL
 * with the origin given to setAccountOrigin, fills in headers, HTTP/2 and redirect settings, then
 * restores or withholds the cookie settings. The caller's cookie settings travel in the request's
 * own attributes, so a redirect built from the reply's request brings them back here. Until an
 * origin is set, each URL counts as the account's own.
 */
#include "accessmanager.h"

#include "cookiejar.h"
#include "utility.h"

#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QUuid>
#include <QVersionNumber>

namespace LNT {

Q_LOGGING_CATEGORY(lcAccessManager, "sync.accessmanager", QtInfoMsg)

namespace {
// Where a request that left the account's origin keeps the caller's cookie
// settings until it comes home.
const auto savedCookieLoadControl = QNetworkRequest::Attribute(QNetworkRequest::User + 1);
const auto savedCookieSaveControl = QNetworkRequest::Attribute(QNetworkRequest::User + 2);

// A request with automatic cookies leaves home with `saved` Automatic and `control` Manual. On a
// second foreign hop `saved` is already valid; storing again would save Manual and lose the
// caller's choice.
void withholdCookies(QNetworkRequest &request, QNetworkRequest::Attribute control, QNetworkRequest::Attribute saved)
{
    // The first hop away keeps the caller's setting; later hops find the manual one.
    if (!request.attribute(saved).isValid())
        request.setAttribute(saved, request.attribute(control, QNetworkRequest::Automatic));
    request.setAttribute(control, QNetworkRequest::Manual);
}

void restoreCookieControl(QNetworkRequest &request, QNetworkRequest::Attribute control, QNetworkRequest::Attribute saved)
{
    const QVariant callerSetting = request.attribute(saved);
    if (!callerSetting.isValid())
        return;
    request.setAttribute(control, callerSetting);
    // An invalid QVariant unsets the attribute, so a later trip away saves the setting afresh.
    request.setAttribute(saved, QVariant());
}

bool isHttp2Allowed()
{
    // Read once, on the first https request, and kept for the process.
    static const bool allowed = [] {
        const QByteArray setting = qgetenv("LANTERNA_HTTP2_ENABLED");
        // "0" turns HTTP/2 off and "1" turns it on; otherwise the running Qt decides: 5.12.3 gives
        // false, 5.12.4 true.
        return setting != "0" && (QLibraryInfo::version() >= QVersionNumber(5, 12, 4) || setting == "1");
    }();
    return allowed;
}
} // namespace

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    QNetworkProxy proxy = this->proxy();
    proxy.setHostName(QStringLiteral(" "));
    setProxy(proxy);
    // The request jobs apply their own redirect rules (loops, downgrades, origins).
    setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    setCookieJar(new CookieJar);
}

void AccessManager::setRawCookie(const QByteArray &header, const QUrl &url)
{
    // The first '=' separates, so "a=b=c" gives the name "a" and the value "b=c"; without one, the
    // cookie has no name.
    const qsizetype separator = header.indexOf('=');
    QNetworkCookie cookie;
    if (separator < 0) {
        cookie.setValue(header);
    } else {
        cookie.setName(header.left(separator));
        cookie.setValue(header.mid(separator + 1));
    }
    qCDebug(lcAccessManager) << cookie.name();
    cookieJar()->setCookiesFromUrl({ cookie }, url);
}

void AccessManager::setAccountOrigin(const QUrl &url)
{
    _accountOrigin = url;
}

bool AccessManager::isAccountOrigin(const QUrl &url) const
{
    return _accountOrigin.isEmpty() || isSameOrigin(_accountOrigin, url);
}

bool AccessManager::isSameOrigin(const QUrl &first, const QUrl &second)
{
    const QString scheme = first.scheme().toLower();
    // An omitted port counts as the scheme's default, so an https URL without a port matches one
    // with 443. Other schemes get -1 and match when both omit it.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return scheme == second.scheme().toLower()
        && first.host().compare(second.host(), Qt::CaseInsensitive) == 0
        && first.port(defaultPort) == second.port(defaultPort);
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest decorated(request);
    const bool toAccountOrigin = isAccountOrigin(decorated.url());

    // Has to precede the base class call, which reads the jar when it loads cookies automatically.
    if (toAccountOrigin && decorated.hasRawHeader("cookie"))
        setRawCookie(decorated.rawHeader("cookie"), decorated.url());

    decorated.setRawHeader("User-Agent", Utility::userAgentString());
    decorated.setRawHeader("Accept", "*/*");

    const QByteArray verb = decorated.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb == "PROPFIND")
        decorated.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));

    // Drawn anew on each pass, so a resend or redirect has its own ID;
    // AbstractNetworkJob::requestId() reads it back from the reply's request.
    const QByteArray requestId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    qCInfo(lcAccessManager) << op << verb << decorated.url().toString(QUrl::RemovePassword | QUrl::RemoveQuery) << "has X-Request-ID" << requestId;
    decorated.setRawHeader("X-Request-ID", requestId);

    if (decorated.url().scheme() == QLatin1String("https"))
        decorated.setAttribute(QNetworkRequest::Http2AllowedAttribute, isHttp2Allowed());

    // A policy set on the request itself would outrank the manager's, so it is overwritten here.
    decorated.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    if (toAccountOrigin) {
        // A request redirected back home may carry the manual settings of a hop
        // elsewhere: the caller's own settings (a probe that goes without cookies)
        // come back.
        restoreCookieControl(decorated, QNetworkRequest::CookieLoadControlAttribute, savedCookieLoadControl);
        restoreCookieControl(decorated, QNetworkRequest::CookieSaveControlAttribute, savedCookieSaveControl);
    } else {
        // Neither the account's login nor its cookies leave its server.
        decorated.setRawHeader("Authorization", QByteArray());
        // Manual loading keeps the jar's cookies out of the request; manual saving keeps the other
        // server's cookies out of the jar.
        withholdCookies(decorated, QNetworkRequest::CookieLoadControlAttribute, savedCookieLoadControl);
        withholdCookies(decorated, QNetworkRequest::CookieSaveControlAttribute, savedCookieSaveControl);
    }

    return QNetworkAccessManager::createRequest(op, decorated, outgoingData);
}

} // namespace LNT
