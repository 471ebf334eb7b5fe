#pragma once

#include "nimbrasynclib.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QTimer>
#include <QUrl>

class QIODevice;

namespace LNT {

class Account;
using AccountPtr = QSharedPointer<Account>;

/// The base of every request the system sends to the server. A job holds its
/// account and a path, is started by the account's job starter, sends its request
/// through the account, watches it with a time-out, follows redirects (at most
/// nine, never from https to http, without the account's credentials and cookies
/// when they leave the origin), resends HTTP/2 requests Qt cannot, lets the
/// credentials take failed requests over, and hands the finished reply to the
/// subclass's finished(). When that returns true the job deletes itself.
/// Every ending (an answer, a transport error, a time-out, a request that could not
/// be sent) reaches finished() exactly once.
class NIMBRASYNC_EXPORT AbstractNetworkJob : public QObject
{
    Q_OBJECT
public:
    AbstractNetworkJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    ~AbstractNetworkJob() override;

    /// Hands the job to the account's job starter, which decides when it is sent.
    virtual void start();
    virtual void startWithHighPriority();

    AccountPtr account() const { return _account; }
    void setPath(const QString &path) { _path = path; }
    QString path() const { return _path; }
    QNetworkReply *reply() const { return _reply; }

    void setIgnoreCredentialFailure(bool ignore) { _ignoreCredentialFailure = ignore; }
    bool ignoreCredentialFailure() const { return _ignoreCredentialFailure; }
    /// A slot connected to redirected() may clear it to stop that redirect.
    void setFollowRedirects(bool follow) { _followRedirects = follow; }
    bool followRedirects() const { return _followRedirects; }
    bool timedOut() const { return _timedOut; }
    qint64 jobId() const { return _jobId; }

    /// The "Date" header of the last finished reply.
    QByteArray responseTimestamp() const { return _responseTimestamp; }
    /// The "X-Request-ID" the current request was sent with.
    QByteArray requestId() const;

    /// "Connection timed out" and timeoutReason() after a time-out, else the
    /// server's "LT-ErrorString" header, else the reply's error text.
    QString errorString() const;
    /// Why a time-out ended the request: for how many seconds nothing came from the
    /// server, and, when the job runs under the time-out of "LANTERNA_TIMEOUT",
    /// that this variable sets it.
    QString timeoutReason() const;
    /// errorString() with the message of an XML error body added; reads the rest of
    /// the reply and hands it out through `body` when given.
    QString errorStringParsingBody(QByteArray *body = nullptr);
    /// "OK", or the error's name and errorString(). Needs a reply.
    QString replyStatusString();

    /// Sends the current request again (the credentials use it after taking a job over).
    void retry();

    /// The time-out of one request, from "LANTERNA_TIMEOUT" (seconds); 0 means five minutes.
    static int httpTimeout;
    /// The time-out this job's requests run under, in milliseconds.
    qint64 timeoutMsec() const { return _timer.interval(); }

public slots:
    void setTimeout(qint64 msec);
    void resetTimeout();

signals:
    void networkError(QNetworkReply *reply);
    void networkActivity();
    void redirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

protected:
    /// Builds and sends the request (subclasses), then arms the time-out (base).
    virtual void startRequest();
    virtual void newReplyHook(QNetworkReply *) {}
    /// Evaluates the finished reply and emits the job's final signal; true when the
    /// job may be deleted. Called once per ending, always with a reply to read.
    virtual bool finished() = 0;
    /// Default: aborts the reply, which then finishes as usual. A job whose reply is
    /// gone (deleted by someone else) gets a reply that finishes with the time-out.
    virtual void onTimedOut();

    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *requestBody = nullptr);
    void adoptRequest(QNetworkReply *reply);
    void setReply(QNetworkReply *reply);
    void setupConnections(QNetworkReply *reply);
    QNetworkReply *addTimer(QNetworkReply *reply);
    QUrl makeAccountUrl(const QString &relativePath) const;
    QUrl makeDavUrl(const QString &relativePath) const;
    /// Logs at info level, in the job's own category, "<what> of <URL> FINISHED WITH
    /// STATUS <replyStatusString()>", for example with "LSCOL". Needs a reply.
    void logFinished(const QLoggingCategory &(*category)(), const QByteArray &what);

    QByteArray _responseTimestamp;
    bool _timedOut = false;
    bool _followRedirects = true;
    AccountPtr _account;
    bool _ignoreCredentialFailure = false;
    QPointer<QNetworkReply> _reply;
    QString _path;
    QTimer _timer;
    int _redirectCount = 0;
    int _http2ResendCount = 0;

    /// The one way out of a job: calls finished() and, when that returns true,
    /// deletes the job later. A second ending (a reply finishing inside finished(),
    /// a time-out racing the answer) is ignored.
    void endJob();

protected slots:
    void slotFinished();
    void slotTimeout();

private:
    friend class NetworkJobManager;
    QNetworkRequest requestForRedirect(const QNetworkRequest &request, const QUrl &from, const QUrl &to) const;

    qint64 _jobId;
    // Set by the job starter while the job waits for the rate limit.
    bool _isWaitingInQueue = false;
    // The base startRequest() has run: the time-out now counts.
    bool _hasStarted = false;
    bool _isEnding = false;
    bool _hasEnded = false;
    QPointer<QIODevice> _requestBody;
    bool _requestBodyLost = false;
    // The body had nothing left to give when the request went out. Qt reads a body
    // to its end while it sends it, so at the end of a request an exhausted body
    // is the normal state and says nothing about a loss.
    bool _requestBodyEmptyWhenSent = false;
    // The manager that created the current reply. Its replies die with it, and the
    // account replaces its manager when the credentials change: a reply deleted
    // under a running job would leave the job without a final signal.
    QSharedPointer<QNetworkAccessManager> _replyManager;
};

/// The verb of the reply's request: "HEAD", "GET", "PUT", "POST", "DELETE" or the custom verb.
NIMBRASYNC_EXPORT QByteArray requestVerb(const QNetworkReply &reply);
/// A URL as log lines and error texts show it: without user information and query.
NIMBRASYNC_EXPORT QString urlForLog(const QUrl &url);
/// The reply's error text, or "Server replied ..." when it holds the reason phrase.
NIMBRASYNC_EXPORT QString networkReplyErrorString(const QNetworkReply &reply);
/// The message (else the exception) of an XML "error" body; empty for other bodies.
NIMBRASYNC_EXPORT QString extractErrorMessage(const QByteArray &errorResponse);
/// The base text, with " (message)" when the body holds an XML error message.
NIMBRASYNC_EXPORT QString errorMessage(const QString &baseError, const QByteArray &body);

/// Stops the time-out of a reply's job for its own lifetime (while the user decides
/// on SSL errors, for example) and restarts it afterwards.
class NIMBRASYNC_EXPORT NetworkJobTimeoutPauser
{
public:
    explicit NetworkJobTimeoutPauser(QNetworkReply *reply);
    ~NetworkJobTimeoutPauser();

private:
    QPointer<QTimer> _timer;
};

} // namespace LNT
