/*
 * Asks the server for its status document and turns the outcome into one of three signals.
 * startRequest sends the GET and hooks the TLS slots to the reply; while the request runs,
 * slotRedirected may move _serverUrl and the TLS slots pass session data to the account. finished
 * then either restarts the same job once below the fallback directory or judges the body and
 * reports. onTimedOut is the other way out: it reports by itself and detaches the reply from the
 * job.
 */
#include "checkserverjob.h"

#include "account.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace LNT {

// Messages below info level are off by default, so the debug line in encryptedSlot shows only when
// this category is turned up.
Q_LOGGING_CATEGORY(lcCheckServerJob, "sync.networkjob.checkserver", QtInfoMsg)

namespace {
const QString statusDocument = QStringLiteral("status.php");
// The trailing slash lets finished put this straight in front of statusDocument, which gives
// "lanterna/status.php".
const QString fallbackDirectory = QStringLiteral("lanterna/");
// The body is judged on its beginning only: a status document is small, and
// whatever a misconfigured server sends instead need not be read in full.
constexpr qint64 judgedBytes = 4096;
} // namespace

CheckServerJob::CheckServerJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, statusDocument, parent)
{
    setIgnoreCredentialFailure(true);
    connect(this, &AbstractNetworkJob::redirected, this, &CheckServerJob::slotRedirected);
}

QString CheckServerJob::version(const QJsonObject &info)
{
    // toVariant also turns a number into text, and a missing key into an empty string: "10.0.1"
    // and "Drive" give "10.0.1-Drive", an empty object gives just "-".
    return info.value(QLatin1String("version")).toVariant().toString() + QLatin1Char('-')
        + info.value(QLatin1String("productname")).toVariant().toString();
}

QString CheckServerJob::versionString(const QJsonObject &info)
{
    return info.value(QLatin1String("versionstring")).toVariant().toString();
}

bool CheckServerJob::installed(const QJsonObject &info)
{
    // Only a JSON true counts; a string such as "true" gives false.
    return info.value(QLatin1String("installed")).toBool();
}

void CheckServerJob::startRequest()
{
    // Every attempt starts from the account's URL; only a permanent redirect of
    // this attempt moves it.
    _serverUrl = account()->url();
    QNetworkReply *reply = sendRequest("GET", Utility::concatUrlPath(_serverUrl, path()));
    if (reply) {
        // These connections belong to one reply, so the retry in finished gets its own by going
        // through startRequest again.
        connect(reply, &QNetworkReply::metaDataChanged, this, &CheckServerJob::metaDataChangedSlot);
        connect(reply, &QNetworkReply::encrypted, this, &CheckServerJob::encryptedSlot);
    }
    AbstractNetworkJob::startRequest();
}

void CheckServerJob::slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount)
{
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString path = targetUrl.path(QUrl::FullyDecoded);
    // The leading slash makes the match cover a whole path segment: "/sub/status.php" ends with
    // it, "/sub/oldstatus.php" does not.
    const QString suffix = QLatin1Char('/') + statusDocument;
    // Only an unbroken chain of permanent redirects moves the server: after a
    // temporary one the target may be gone tomorrow.
    if ((httpCode == 301 || httpCode == 308) && redirectCount == _permanentRedirects && path.endsWith(suffix)) {
        _serverUrl = targetUrl;
        // Cuts the document off again to get the server's base: "/sub/status.php" has 15
        // characters and the suffix 11, so the first 4, "/sub", stay. The path was read fully
        // decoded and must therefore be set in decoded mode.
        _serverUrl.setPath(path.left(path.size() - suffix.size()), QUrl::DecodedMode);
        qCInfo(lcCheckServerJob) << "status.php was permanently redirected to" << targetUrl << "new server url is" << _serverUrl;
        ++_permanentRedirects;
    }
}

bool CheckServerJob::finished()
{
    if (reply()->request().url().scheme() == QLatin1String("https") && reply()->error() == QNetworkReply::NoError
        && reply()->sslConfiguration().sessionTicket().isEmpty()) {
        qCInfo(lcCheckServerJob) << "No SSL session identifier / session ticket is used, this might impact sync performance negatively.";
    }

    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());

    if (reply()->error() == QNetworkReply::ContentNotFoundError && !_subdirFallback) {
        // Set before the restart, so that a 404 on the second attempt goes on to the checks below
        // instead of looping.
        _subdirFallback = true;
        setPath(fallbackDirectory + statusDocument);
        startRequest();
        qCInfo(lcCheckServerJob) << "Retrying with" << reply()->url();
        // False keeps the job alive, since it now waits for the reply of the second request.
        return false;
    }

    // peek leaves the bytes in the reply, so a receiver of instanceNotFound can still read the
    // body.
    const QByteArray body = reply()->peek(judgedBytes);
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (body.isEmpty() || httpStatus != 200) {
        qCWarning(lcCheckServerJob) << "error: status.php replied " << httpStatus << body;
        emit instanceNotFound(reply());
        return true;
    }

    QJsonParseError parseError;
    const QJsonDocument status = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || status.isNull()) {
        qCWarning(lcCheckServerJob) << "status.php from server is not valid JSON!" << body << reply()->request().url()
                                    << parseError.errorString();
    }
    // After a parse failure the document is null and this object empty, so the code runs on
    // without a special case and ends in instanceNotFound below.
    const QJsonObject info = status.object();

    // A missing or non-numeric value becomes 0, and then the job manager keeps the limit it has.
    const int rateLimit = info.value(QLatin1String("rateLimit")).toInt(0);
    if (rateLimit > 0) {
        account()->jobManager()->setRateLimit(rateLimit);
        qCInfo(lcCheckServerJob) << "Rate limit set to" << rateLimit << "requests per second for drive"
                                 << info.value(QLatin1String("productname")).toString();
    }

    qCInfo(lcCheckServerJob) << "status.php returns: " << status << " " << reply()->error() << " Reply: " << reply();
    if (info.contains(QLatin1String("installed"))) {
        emit instanceFound(_serverUrl, info);
    } else {
        qCWarning(lcCheckServerJob) << "No proper answer on " << reply()->url();
        emit instanceNotFound(reply());
    }
    return true;
}

void CheckServerJob::onTimedOut()
{
    qCWarning(lcCheckServerJob) << "TIMEOUT";
    if (!reply())
        qCWarning(lcCheckServerJob) << "Timeout even there was no reply?";
    // The time-out is the job's one ending also when its reply went away or
    // finished without being read: the answer is not awaited any further.
    emit timeout(reply() ? reply()->url() : makeAccountUrl(path()));
    // The running reply is not aborted: it goes with the job, which ends the
    // transfer. An answer arriving before then must not end the job a second time.
    if (reply())
        reply()->disconnect(this);
    // Deletion waits for the event loop, so the job still exists while this call returns to its
    // caller.
    deleteLater();
}

void CheckServerJob::metaDataChangedSlot()
{
    if (!reply())
        return;
    // Hands over the whole configuration; the merge after it passes on only those session items
    // that are present.
    account()->setSslConfiguration(reply()->sslConfiguration());
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());
}

void CheckServerJob::encryptedSlot()
{
    if (!reply())
        return;
    qCDebug(lcCheckServerJob) << "SSL/TLS initialized";
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());
}

void mergeSslConfigurationForSslButton(const QSslConfiguration &config, AccountPtr account)
{
    // Runs up to three times per reply, from encryptedSlot, metaDataChangedSlot and finished, so
    // an item missing early on can still be filled in by a later call.
    if (!config.peerCertificateChain().isEmpty())
        account->setPeerCertificateChain(config.peerCertificateChain());
    else
        qCWarning(lcCheckServerJob) << "No peer certificate chain";

    if (!config.sessionCipher().isNull())
        account->setSessionCipher(config.sessionCipher());
    else
        qCWarning(lcCheckServerJob) << "No session cipher";

    if (!config.sessionTicket().isEmpty())
        account->setSessionTicket(config.sessionTicket());
    else
        qCInfo(lcCheckServerJob) << "No session ticket";
}

} // namespace LNT
