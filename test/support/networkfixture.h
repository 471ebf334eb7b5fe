#pragma once

// Shared pieces of the network tests: credentials with knobs that sign requests
// the way real ones do and an account on a loopback test server.

#include "abstractcredentials.h"
#include "accessmanager.h"
#include "account.h"
#include "simplenetworkjob.h"
#include "requestrunner.h"
#include "testserver.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

namespace LNT {
namespace Test {

/// A reply that never reaches the wire: it takes the request body as if sending had
/// begun, then fails with "content must be sent again" the way Qt's HTTP/2 transport
/// reports a stream the server reset. The test server speaks HTTP/1.1 only.
class ResendRequiredReply : public QNetworkReply
{
public:
    ResendRequiredReply(QNetworkAccessManager *manager, QNetworkAccessManager::Operation op,
        const QNetworkRequest &request, QIODevice *body, bool http2Used)
        : QNetworkReply(manager)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        if (body && body->isOpen())
            body->readAll();
        setAttribute(QNetworkRequest::Http2WasUsedAttribute, http2Used);
        setError(ContentReSendError, QStringLiteral("The content must be sent again"));
        open(QIODevice::ReadOnly);
        QMetaObject::invokeMethod(this, [this] {
            setFinished(true);
            emit errorOccurred(error());
            emit finished();
        }, Qt::QueuedConnection);
    }
    void abort() override { }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

inline QByteArray expectedAuthorization(const QString &user = QStringLiteral("alice"), const QString &password = QStringLiteral("secret"))
{
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

/// Adds "Authorization: Basic ..." like the account's real credentials, unless
/// the request asks to go without (QNetworkRequest::User). Knob: the next
/// `resendFailures` requests fail with ResendRequiredReply instead of going out.
class SigningAccessManager : public AccessManager
{
public:
    explicit SigningAccessManager(const QByteArray &authorization)
        : _authorization(authorization)
    {
    }

    int resendFailures = 0;
    bool resendFailuresOverHttp2 = true;
    int createdRequests = 0;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        ++createdRequests;
        QNetworkRequest signedRequest(request);
        if (!signedRequest.attribute(QNetworkRequest::User).toBool())
            signedRequest.setRawHeader("Authorization", _authorization);
        if (resendFailures > 0) {
            --resendFailures;
            return new ResendRequiredReply(this, op, signedRequest, outgoingData, resendFailuresOverHttp2);
        }
        return AccessManager::createRequest(op, signedRequest, outgoingData);
    }

private:
    QByteArray _authorization;
};

/// Credentials with knobs: the user and password they sign with, whether replies
/// leave them valid, and how many failed jobs they take over.
class TestCredentials : public AbstractCredentials
{
    Q_OBJECT
public:
    QString authType() const override { return QStringLiteral("test"); }
    QString user() const override { return userName; }
    QNetworkAccessManager *createQNAM() const override
    {
        return new SigningAccessManager(expectedAuthorization(userName, password));
    }
    bool ready() const override { return true; }
    void fetchFromKeychain() override { emit fetched(); }
    void askFromUser() override { emit asked(); }
    bool stillValid(QNetworkReply *reply) override
    {
        return !invalidOnAuthenticationError || reply->error() != QNetworkReply::AuthenticationRequiredError;
    }
    void persist() override { }
    void invalidateToken() override { }
    void forgetSensitiveData() override { }
    bool retryIfNeeded(AbstractNetworkJob *job) override
    {
        if (retriesLeft <= 0)
            return false;
        --retriesLeft;
        QMetaObject::invokeMethod(job, [job] { job->retry(); }, Qt::QueuedConnection);
        return true;
    }

    QString userName = QStringLiteral("alice");
    QString password = QStringLiteral("secret");
    bool invalidOnAuthenticationError = true;
    int retriesLeft = 0;
};

/// An account on the server's URL, signed by TestCredentials and trusting the
/// server's certificate.
inline AccountPtr makeAccount(const TestServer &server, TestCredentials **credentials = nullptr)
{
    AccountPtr account = Account::create();
    auto testCredentials = new TestCredentials;
    account->setCredentials(testCredentials);
    account->setUrl(server.url(QStringLiteral("/")));
    if (server.url().scheme() == QLatin1String("https"))
        account->setSslConfiguration(server.clientSslConfiguration());
    if (credentials)
        *credentials = testCredentials;
    return account;
}

} // namespace Test
} // namespace LNT
