#include "abstractnetworkjob.h"

#include "abstractcredentials.h"
#include "accessmanager.h"
#include "account.h"
#include "asserts.h"
#include "localerrorreply.h"
#include "utility.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QXmlStreamReader>

#include <limits>

namespace LNT {

Q_LOGGING_CATEGORY(lcNetworkJob, "sync.abstractnetworkjob", QtInfoMsg)

int AbstractNetworkJob::httpTimeout = qEnvironmentVariableIntValue("LANTERNA_TIMEOUT");

namespace {
int jobCounter = 0;

QString translate(const char *text)
{
    return QCoreApplication::translate("LNT::AbstractNetworkJob", text);
}

QString errorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

// A time-out too long for the timer is cut to the longest interval it takes
// instead of wrapping round to a short or negative one.
int timerInterval(qint64 milliseconds)
{
    return int(qBound(qint64(std::numeric_limits<int>::min()), milliseconds, qint64(std::numeric_limits<int>::max())));
}

// Seconds from the environment; 0 stands for five minutes.
int timeoutInterval(int seconds)
{
    return seconds == 0 ? 300 * 1000 : timerInterval(qint64(seconds) * 1000);
}

// The body is rewound for a second send; a closed one is opened again.
void rewind(QIODevice *body)
{
    if (!body)
        return;
    if (!body->isOpen())
        body->open(QIODevice::ReadOnly);
    body->seek(0);
}
} // namespace

AbstractNetworkJob::AbstractNetworkJob(AccountPtr account, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
    , _jobId(jobCounter++)
{
    ASSERT(account != parent);
    _timer.setSingleShot(true);
    _timer.setInterval(timeoutInterval(httpTimeout));
    connect(&_timer, &QTimer::timeout, this, &AbstractNetworkJob::slotTimeout);
    connect(this, &AbstractNetworkJob::networkActivity, this, &AbstractNetworkJob::resetTimeout);
    if (_account)
        connect(_account.data(), &Account::propagatorNetworkActivity, this, &AbstractNetworkJob::resetTimeout);
}

AbstractNetworkJob::~AbstractNetworkJob()
{
    // The reply must not report back into a job that is half destroyed.
    if (_reply) {
        _reply->disconnect(this);
        delete _reply.data();
    }
}

void AbstractNetworkJob::start()
{
    _account->jobManager()->add(this, false);
}

void AbstractNetworkJob::startWithHighPriority()
{
    _account->jobManager()->add(this, true);
}

void AbstractNetworkJob::startRequest()
{
    _hasStarted = true;
    _timer.start();
    const QUrl url = _account ? _account->url() : QUrl();
    qCInfo(lcNetworkJob) << metaObject()->className() << "created for"
                         << QStringLiteral("%1://%2%3").arg(url.scheme(), url.host(), url.path()) << "+" << urlForLog(QUrl(_path))
                         << (parent() ? parent()->metaObject()->className() : "");
}

void AbstractNetworkJob::setTimeout(qint64 msec)
{
    _timer.start(timerInterval(msec));
}

void AbstractNetworkJob::resetTimeout()
{
    const int interval = _timer.interval();
    _timer.stop();
    _timer.start(interval);
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    QIODevice *requestBody)
{
    // Taken before the previous reply goes, so that a replaced manager outlives it too.
    QSharedPointer<QNetworkAccessManager> manager = _account->sharedNetworkAccessManager();
    _requestBodyEmptyWhenSent = requestBody && (!requestBody->isOpen() || requestBody->atEnd());
    QNetworkReply *reply = _account->sendRawRequest(verb, url, request, requestBody);
    _requestBody = requestBody;
    _requestBodyLost = false;
    // The body belongs to the newest reply, so that it survives the previous one.
    if (_requestBody && reply)
        _requestBody->setParent(reply);
    adoptRequest(reply);
    _replyManager = std::move(manager);
    return reply;
}

void AbstractNetworkJob::adoptRequest(QNetworkReply *reply)
{
    addTimer(reply);
    setReply(reply);
    if (!reply)
        return;
    setupConnections(reply);
    newReplyHook(reply);
}

QNetworkReply *AbstractNetworkJob::addTimer(QNetworkReply *reply)
{
    if (reply)
        reply->setProperty("timer", QVariant::fromValue(&_timer));
    return reply;
}

void AbstractNetworkJob::setReply(QNetworkReply *reply)
{
    if (reply)
        reply->setProperty("doNotHandleAuth", true);
    QNetworkReply *previous = _reply;
    _reply = reply;
    if (previous && previous != reply) {
        previous->disconnect(this);
        delete previous;
    }
}

void AbstractNetworkJob::setupConnections(QNetworkReply *reply)
{
    connect(reply, &QNetworkReply::finished, this, &AbstractNetworkJob::slotFinished);
    connect(reply, &QNetworkReply::encrypted, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::sslErrors, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::uploadProgress, this, &AbstractNetworkJob::networkActivity);
    if (reply->manager()) {
        connect(reply->manager(), &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &AbstractNetworkJob::networkActivity, Qt::UniqueConnection);
    }
}

QUrl AbstractNetworkJob::makeAccountUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->url(), relativePath);
}

QUrl AbstractNetworkJob::makeDavUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->davUrl(), relativePath);
}

void AbstractNetworkJob::logFinished(const QLoggingCategory &(*category)(), const QByteArray &what)
{
    qCInfo(category).noquote() << what + " of" << urlForLog(_reply->request().url())
                               << "FINISHED WITH STATUS" << replyStatusString();
}

QByteArray AbstractNetworkJob::requestId() const
{
    return _reply ? _reply->request().rawHeader("X-Request-ID") : QByteArray();
}

void AbstractNetworkJob::slotTimeout()
{
    if (_hasEnded || _isEnding)
        return;
    if (_isWaitingInQueue || !_hasStarted) {
        // Account activity or setTimeout() can start the timer of a job that has not
        // been sent yet. Ending it here would end it before it began; time spent
        // waiting for the start or the rate limit does not count, the timer starts
        // over when the request goes out.
        qCInfo(lcNetworkJob) << "Time-out of a job still waiting for its turn ignored" << _jobId;
        return;
    }
    _timedOut = true;
    qCWarning(lcNetworkJob) << "Network job timeout" << urlForLog(_reply ? _reply->request().url() : QUrl(_path));
    onTimedOut();
}

void AbstractNetworkJob::onTimedOut()
{
    if (_reply) {
        _reply->abort();
        return;
    }
    // The reply is gone (its owner deleted it): the job still ends through
    // finished(), with a reply that reports the time-out.
    const QNetworkRequest request { QUrl(_path) };
    adoptRequest(new LocalErrorReply(QNetworkAccessManager::UnknownOperation, request,
        QNetworkReply::OperationCanceledError, translate("Connection timed out")));
}

QNetworkRequest AbstractNetworkJob::requestForRedirect(const QNetworkRequest &request, const QUrl &from, const QUrl &to) const
{
    QNetworkRequest redirected(request);
    if (!AccessManager::isSameOrigin(from, to)) {
        // The login and the cookies were made for the previous server; the access
        // manager adds the right ones again for the account's own server.
        redirected.setRawHeader("Authorization", QByteArray());
        redirected.setRawHeader("Cookie", QByteArray());
    }
    return redirected;
}

void AbstractNetworkJob::slotFinished()
{
    QNetworkReply *reply = _reply;
    if (!reply || _hasEnded || _isEnding)
        return;
    _timer.stop();

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        qCWarning(lcNetworkJob).noquote() << QStringLiteral("SslHandshakeFailedError: ") + errorString()
                + QStringLiteral(" : can be caused by a webserver wanting SSL client certificates");
    }

    const QByteArray verb = requestVerb(*reply);
    // A body closed under the running request, or one that had nothing to give when
    // the request went out, did not deliver what the request announced. One that Qt
    // has read to its end while sending it did.
    if (_requestBody && (!_requestBody->isOpen() || _requestBodyEmptyWhenSent)) {
        const QByteArray contentLength = reply->request().rawHeader("Content-Length");
        if (contentLength.toLongLong() > 0) {
            qCWarning(lcNetworkJob).noquote() << "Finishing " + verb + " request with content-length=" + contentLength + " but "
                    + (_requestBody->isOpen() ? "IO device empty" : "IO device closed");
            if (verb == "PROPFIND") {
                qCCritical(lcNetworkJob) << "Bad PROPFIND request!";
                // The server answered a request whose body was lost: whatever it said
                // is no answer to the question, so the job ends with an error rather
                // than leaving its owner waiting.
                _requestBodyLost = true;
                emit networkError(reply);
                endJob();
                return;
            }
        }
    }

    if (reply->error() == QNetworkReply::ContentReSendError && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) {
        if ((_requestBody && _requestBody->isSequential()) || verb.isEmpty()) {
            qCWarning(lcNetworkJob) << "Can't resend HTTP2 request, verb or body not suitable" << urlForLog(reply->request().url())
                                    << verb << _requestBody.data();
        } else if (_http2ResendCount >= 3) {
            qCWarning(lcNetworkJob) << "Not resending HTTP2 request, number of resends exhausted" << urlForLog(reply->request().url())
                                    << _http2ResendCount;
        } else {
            qCInfo(lcNetworkJob) << "HTTP2 resending" << urlForLog(reply->request().url());
            ++_http2ResendCount;
            resetTimeout();
            rewind(_requestBody);
            sendRequest(verb, reply->request().url(), reply->request(), _requestBody);
            return;
        }
    }

    if (reply->error() != QNetworkReply::NoError) {
        if (_account->credentials() && _account->credentials()->retryIfNeeded(this))
            return;
        if (!_ignoreCredentialFailure || reply->error() != QNetworkReply::AuthenticationRequiredError) {
            qCWarning(lcNetworkJob) << errorName(reply->error()) << errorString()
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (reply->error() == QNetworkReply::ProxyAuthenticationRequiredError)
                qCWarning(lcNetworkJob) << reply->rawHeader("Proxy-Authenticate");
        }
        emit networkError(reply);
    }

    _responseTimestamp = reply->rawHeader("Date");

    const QUrl requestedUrl = reply->request().url();
    QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (_followRedirects && !target.isEmpty()) {
        if (target.isRelative())
            target = requestedUrl.resolved(target);
        if (verb == "POST" && requestedUrl.hasQuery() && !target.hasQuery() && !_requestBody)
            qCWarning(lcNetworkJob) << "Redirecting a POST request with an implicit body loses that body";

        QString refusal;
        if (requestedUrl.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http"))
            refusal = QStringLiteral("HTTPS->HTTP downgrade detected!");
        else if (requestedUrl == target || _redirectCount >= 9)
            refusal = QStringLiteral("Redirect loop detected!");
        else if (_requestBody && _requestBody->isSequential())
            refusal = QStringLiteral("cannot redirect request with sequential body");
        else if (verb.isEmpty())
            refusal = QStringLiteral("cannot redirect request: could not detect original verb");

        if (!refusal.isEmpty()) {
            qCWarning(lcNetworkJob).noquote() << this << refusal;
        } else {
            emit redirected(reply, target, _redirectCount);
            if (_followRedirects) {
                ++_redirectCount;
                qCInfo(lcNetworkJob) << "Redirecting" << verb << urlForLog(requestedUrl) << urlForLog(target);
                resetTimeout();
                rewind(_requestBody);
                sendRequest(verb, target, requestForRedirect(reply->request(), requestedUrl, target), _requestBody);
                return;
            }
        }
    }

    if (_account->credentials() && !_account->credentials()->stillValid(reply) && !_ignoreCredentialFailure)
        _account->handleInvalidCredentials();

    endJob();
}

void AbstractNetworkJob::endJob()
{
    if (_hasEnded || _isEnding)
        return;
    _timer.stop();
    _isEnding = true;
    const bool done = finished();
    _isEnding = false;
    // A job that sent its request again ends with the answer to that one.
    if (!done)
        return;
    _hasEnded = true;
    qCDebug(lcNetworkJob) << "Network job" << metaObject()->className() << "finished for" << _path;
    deleteLater();
}

void AbstractNetworkJob::retry()
{
    ENFORCE(_reply);
    QNetworkRequest request = _reply->request();
    const QUrl url = request.url();
    const QByteArray verb = requestVerb(*_reply);
    qCInfo(lcNetworkJob) << "Restarting" << verb << url;
    // A request that timed out while a token refresh ran is sent again: its outcome,
    // not the earlier time-out, is what the job reports.
    _timedOut = false;
    resetTimeout();
    if (_requestBody)
        _requestBody->seek(0);
    // The access manager adds the cookies that are current now.
    request.setRawHeader("cookie", QByteArray());
    sendRequest(verb, url, request, _requestBody);
}

QString AbstractNetworkJob::errorString() const
{
    if (_timedOut)
        return translate("Connection timed out") + QStringLiteral(": ") + timeoutReason();
    if (!_reply)
        return translate("Unknown error: network reply was deleted");
    if (_requestBodyLost)
        return translate("The request body was lost before the request was sent");
    if (_reply->hasRawHeader("LT-ErrorString"))
        return QString::fromUtf8(_reply->rawHeader("LT-ErrorString"));
    return networkReplyErrorString(*_reply);
}

QString AbstractNetworkJob::timeoutReason() const
{
    // A user who waited minutes for nothing must learn how long the wait is, and
    // how to change it.
    const qint64 milliseconds = timeoutMsec();
    QString reason;
    if (milliseconds % 1000 != 0)
        reason = translate("the server sent nothing for %1 milliseconds").arg(milliseconds);
    else if (milliseconds == 1000)
        reason = translate("the server sent nothing for 1 second");
    else
        reason = translate("the server sent nothing for %1 seconds").arg(milliseconds / 1000);
    if (timeoutMsec() == timeoutInterval(httpTimeout))
        reason += translate("; the environment variable LANTERNA_TIMEOUT sets this time-out in seconds (default 300)");
    return reason;
}

QString AbstractNetworkJob::errorStringParsingBody(QByteArray *body)
{
    const QString base = errorString();
    if (base.isEmpty() || !_reply)
        return QString();
    const QByteArray replyBody = _reply->readAll();
    if (body)
        *body = replyBody;
    const QString extra = extractErrorMessage(replyBody);
    if (!extra.isEmpty() && !_reply->hasRawHeader("LT-ErrorString"))
        return QStringLiteral("%1 (%2)").arg(base, extra);
    return base;
}

QString AbstractNetworkJob::replyStatusString()
{
    ENFORCE(_reply);
    if (_reply->error() == QNetworkReply::NoError)
        return QStringLiteral("OK");
    return QStringLiteral("%1 %2").arg(errorName(_reply->error()), errorString());
}

QByteArray requestVerb(const QNetworkReply &reply)
{
    switch (reply.operation()) {
    case QNetworkAccessManager::HeadOperation:
        return "HEAD";
    case QNetworkAccessManager::GetOperation:
        return "GET";
    case QNetworkAccessManager::PutOperation:
        return "PUT";
    case QNetworkAccessManager::PostOperation:
        return "POST";
    case QNetworkAccessManager::DeleteOperation:
        return "DELETE";
    case QNetworkAccessManager::CustomOperation:
        return reply.request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    case QNetworkAccessManager::UnknownOperation:
        break;
    }
    return QByteArray();
}

QString urlForLog(const QUrl &url)
{
    // A query may carry a signature that grants access (a direct download's URL).
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
}

QString networkReplyErrorString(const QNetworkReply &reply)
{
    const QString base = reply.errorString();
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    if (!reason.isEmpty() && status != 0 && base.contains(reason)) {
        return translate("Server replied \"%1 %2\" to \"%3 %4\"")
            .arg(QString::number(status), reason, QString::fromLatin1(requestVerb(reply)), urlForLog(reply.request().url()));
    }
    return base;
}

QString extractErrorMessage(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error"))
        return QString();
    QString exception;
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNextStartElement();
        if (reader.name() == QLatin1String("message")) {
            const QString message = reader.readElementText();
            if (!message.isEmpty())
                return message;
        } else if (reader.name() == QLatin1String("exception")) {
            exception = reader.readElementText();
        }
    }
    return exception;
}

QString errorMessage(const QString &baseError, const QByteArray &body)
{
    const QString message = extractErrorMessage(body);
    if (message.isEmpty())
        return baseError;
    return baseError + QStringLiteral(" (%1)").arg(message);
}

NetworkJobTimeoutPauser::NetworkJobTimeoutPauser(QNetworkReply *reply)
{
    _timer = reply->property("timer").value<QTimer *>();
    if (_timer)
        _timer->stop();
}

NetworkJobTimeoutPauser::~NetworkJobTimeoutPauser()
{
    if (_timer)
        _timer->start(_timer->interval());
}

} // namespace LNT
