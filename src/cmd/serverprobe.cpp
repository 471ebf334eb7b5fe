#include "serverprobe.h"

#include "account.h"
#include "httpproxysetting.h"
#include "jsonapijob.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(lcServerProbe, "sync.cmd.serverprobe", QtInfoMsg)

namespace {

QJsonObject objectAt(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toObject();
}

ServerProbeOutcome outcomeOf(const QNetworkReply *reply)
{
    if (!reply)
        return ServerProbeOutcome::Failed;
    if (reply->error() == QNetworkReply::NoError)
        return ServerProbeOutcome::Reached;
    // The credentials stop a request that the server answers with 401 (it is
    // then cancelled), so the status is what shows the refused login.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::AuthenticationRequiredError || status == 401)
        return ServerProbeOutcome::LoginRefused;
    // No such path: what answers has no OCS API. Other errors (a server error,
    // a refused access) may come from a server of the family too.
    if (status == 404 || status == 405 || status == 410)
        return ServerProbeOutcome::NotOfTheFamily;
    return ServerProbeOutcome::Failed;
}

/// Runs one OCS request to its end and hands its document to `handle`.
template<typename Handler>
ServerProbeResult fetchJson(const LNT::AccountPtr &account, const QString &path, Handler handle)
{
    QEventLoop loop;
    bool answered = false;
    ServerProbeResult result;
    auto job = new LNT::JsonApiJob(account, path);
    // The job ends with exactly one jsonReceived, also after a network error, so
    // the loop always ends. The job deletes itself after that signal.
    QObject::connect(job, &LNT::JsonApiJob::jsonReceived, job, [&](const QJsonDocument &json, int) {
        answered = true;
        result.outcome = outcomeOf(job->reply());
        if (result.outcome != ServerProbeOutcome::Reached) {
            result.errorString = job->errorString();
            result.networkError = job->reply() ? job->reply()->error() : QNetworkReply::UnknownNetworkError;
        }
        handle(json.object());
        loop.quit();
    });
    job->start();
    // An answer delivered inside start() has quit a loop that was not running yet.
    if (!answered)
        loop.exec();
    return result;
}

/// Whether `error`, for a request sent through a proxy, is the proxy's: the
/// program connects to the proxy only (the proxy looks the server up), so a
/// refused connection or an unknown host is the proxy's too. For an https://
/// server the request goes through a tunnel that the proxy opens, and Qt
/// reports the proxy's failures there as an unknown error whose text names the
/// proxy ("Proxy connection refused").
bool isProxyFailure(QNetworkReply::NetworkError error, const QString &errorString)
{
    switch (error) {
    case QNetworkReply::UnknownNetworkError:
        return errorString.contains(QLatin1String("proxy"), Qt::CaseInsensitive);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return true;
    default:
        return false;
    }
}

} // namespace

ServerProbeResult probeServer(const LNT::AccountPtr &account)
{
    bool hasCapabilities = false;
    ServerProbeResult capabilities = fetchJson(account, QStringLiteral("ocs/v1.php/cloud/capabilities"), [&](const QJsonObject &document) {
        const QJsonObject capabilities = objectAt(objectAt(objectAt(document, "ocs"), "data"), "capabilities");
        qCDebug(lcServerProbe) << "Server capabilities" << capabilities;
        hasCapabilities = !capabilities.isEmpty();
        account->setCapabilities(capabilities.toVariantMap());
        account->setServerVersion(objectAt(objectAt(capabilities, "core"), "status").value(QLatin1String("version")).toString());
    });
    if (capabilities.outcome != ServerProbeOutcome::Reached)
        return capabilities;
    // A web server that answers every path, or a login page behind a
    // redirection, answers with something else.
    if (!hasCapabilities)
        return { ServerProbeOutcome::NotOfTheFamily, QStringLiteral("the answer holds none") };

    fetchJson(account, QStringLiteral("ocs/v1.php/cloud/user"), [&](const QJsonObject &document) {
        const QJsonObject data = objectAt(objectAt(document, "ocs"), "data");
        account->setDavUser(data.value(QLatin1String("id")).toString());
        account->setDavDisplayName(data.value(QLatin1String("display-name")).toString());
    });
    return capabilities;
}

QString notOfTheFamilyMessage(const QUrl &serverUrl, const QString &reason)
{
    return QStringLiteral("The server at %1 answers, but not as a server of the Lanterna family: it has no capabilities (%2); "
                          "check the URL: the address of a Lanterna server, followed by its WebDAV path, such as "
                          "https://server/remote.php/webdav/")
        .arg(serverUrl.toString(), reason);
}

QString connectionFailureMessage(const ServerProbeResult &probe, const QUrl &serverUrl, bool trusted)
{
    if (isProxyFailure(probe.networkError, probe.errorString)) {
        const QString proxy = HttpProxySetting::proxyFor(serverUrl);
        if (!proxy.isEmpty())
            return QStringLiteral("Error connecting to the proxy %1: %2").arg(proxy, probe.errorString);
    }
    QString message = QStringLiteral("Error connecting to server %1: %2").arg(serverUrl.toString(), probe.errorString);
    // Nothing is trusted unless asked for, but the user must learn how to ask.
    if (probe.networkError == QNetworkReply::SslHandshakeFailedError && !trusted)
        message += QStringLiteral(". If you are sure that this is your server's certificate, --trust accepts it "
                                  "(and any other certificate this server shows).");
    return message;
}
