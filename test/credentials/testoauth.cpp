// OAuth2 token refresh, the retry of requests that fail meanwhile, and what the
// debug log of an authenticated exchange may show: against the loopback test server
// and a real keychain.

#include "credentialsfixture.h"
#include "testcertificate.h"
#include "testserver.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {
const QString tokenPath = QStringLiteral("/index.php/apps/oauth2/api/v1/token");

QByteArray basic(const QString &user, const QString &password)
{
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

// A WebDAV resource that accepts one Authorization header and demands another otherwise.
HttpRouter::Handler resourceAccepting(const QByteArray &authorization)
{
    // The handler runs after this function has returned, so it holds its own copy of the expected
    // value. The header is compared whole: Bearer old-access fails against Bearer new-access, and
    // so does a request without the header.
    return [authorization](const HttpRequest &request) {
        if (request.header("Authorization") == authorization)
            return HttpResponse::ok("content of " + request.path().toUtf8());
        // HTTP wants a 401 to name the scheme it demands. Basic is named even where a bearer token
        // is expected, so the client cannot tell from the challenge that a new token is wanted.
        HttpResponse refusal = HttpResponse::withStatus(401, "not logged in");
        refusal.setHeader("WWW-Authenticate", "Basic realm=\"Nimbra\"");
        return refusal;
    };
}

// Keeps the order of arrival, so at(0) is a first attempt and at(1) its retry. Requests that a
// fault leaves without an answer are in the list too: the /dav/slow test counts two, the first of
// them unanswered.
QList<HttpRequest> requestsTo(const TestServer &server, const QString &path)
{
    QList<HttpRequest> matching;
    const QList<HttpRequest> requests = server.requests();
    for (const HttpRequest &request : requests) {
        if (request.path() == path)
            matching.append(request);
    }
    return matching;
}

// The URL passed in is the server's with the path /, so it already ends in the slash that stands
// before the account id; none is added here.
QString keyOf(const QString &name, const QUrl &url, const QString &accountId)
{
    return name + QLatin1Char(':') + url.toString() + QStringLiteral(":") + accountId;
}

// credentials is the same object that the account was given, kept by its concrete type. Once the
// account gets other credentials the pointer is no longer to be used;
// queuedJobsOutliveReplacedCredentials() leaves it alone from then on.
struct OAuthAccount
{
    AccountPtr account;
    TestHttpCredentials *credentials = nullptr;
};

// The refresh token is what makes these credentials OAuth2: old-access then goes out as a bearer
// token. With a null refresh token the same password goes out with Basic.
OAuthAccount makeOAuthAccount(const TestServer &server, const QString &accountId)
{
    OAuthAccount result;
    result.credentials = new TestHttpCredentials(QStringLiteral("alice"), QStringLiteral("old-access"));
    result.credentials->setRefreshToken(QStringLiteral("old-refresh"));
    result.account = Account::create();
    result.account->setUrl(server.url(QStringLiteral("/")));
    result.account->setId(accountId);
    result.account->setCredentials(result.credentials);
    return result;
}

// Everything logged while it lives, in the form a log file would show it.
class LogCapture
{
public:
    // _instance is set before the handler is installed, because handle() uses it without a check
    // and a message may come at once.
    LogCapture()
    {
        _instance = this;
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        // The reverse of the constructor: the old handler is back in place before _instance
        // becomes null. Being in the destructor, this also happens when a failed QVERIFY leaves
        // the test early.
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules(QString());
        _instance = nullptr;
    }
    QString text() const
    {
        QMutexLocker lock(&_mutex);
        return _text;
    }

private:
    // Static, since Qt takes a plain function as handler; hence one instance at a time. Messages
    // are not passed on to the previous handler, so QtTest sees none of them while a capture lives
    // and ignoreMessage() has nothing to match.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        QMutexLocker lock(&_instance->_mutex);
        _instance->_text += QString::fromLatin1(context.category) + QLatin1Char(' ')
            + qFormatLogMessage(type, context, message) + QLatin1Char('\n');
    }

    static inline LogCapture *_instance = nullptr;
    QtMessageHandler _previous = nullptr;
    mutable QMutex _mutex;
    QString _text;
};

// A PKCS#12 bundle of the test certificate, protected by `passphrase`.
QByteArray makeBundle(const QString &passphrase, QString *error)
{
    // Writes the certificate and key as PEM files, lets the openssl program join them and reads
    // the bundle from its output, since no -out is given. On failure the result is empty and
    // *error is set. The temporary directory is removed on return, and the two files with it.
    const TestCertificate &certificate = TestCertificate::localhost();
    QTemporaryDir dir;
    QFile certificateFile(dir.filePath(QStringLiteral("cert.pem")));
    QFile keyFile(dir.filePath(QStringLiteral("key.pem")));
    if (!certificate.isValid() || !certificateFile.open(QIODevice::WriteOnly) || !keyFile.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("no certificate: %1").arg(certificate.errorString);
        return QByteArray();
    }
    certificateFile.write(certificate.certificate.toPem());
    keyFile.write(certificate.privateKey.toPem());
    certificateFile.close();
    keyFile.close();
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"), certificateFile.fileName(),
            QStringLiteral("-inkey"), keyFile.fileName(), QStringLiteral("-passout"), QStringLiteral("pass:") + passphrase });
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        *error = QString::fromLocal8Bit(openssl.readAll());
        return QByteArray();
    }
    return openssl.readAllStandardOutput();
}
} // namespace

// The tests steer the timing with faults on the token path: a delay keeps the refresh open while
// other requests fail, time out or are deleted, and no answer at all keeps it from ending. Much of
// the verdict comes from the server's list of requests, which shows what was really sent and how
// often.
class TestOAuth : public QObject
{
    Q_OBJECT

private slots:
    void init() { REQUIRE_KEYCHAIN(); }

    void tokenAnswers_data()
    {
        // The outcomes fall in three groups. A 200 with an access token replaces ours, and the
        // refresh token too if one came. A 400 or 401 drops the refresh token. With 503, an empty
        // body or a broken transfer both tokens stay as they were.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("cutOff");
        QTest::addColumn<QString>("expectedPassword");
        QTest::addColumn<QString>("expectedRefreshToken");
        QTest::addColumn<QByteArray>("expectedAuthorization");

        // The header expected on a request sent after the refresh. basicOld belongs to the refused
        // rows: without a refresh token the credentials are no longer OAuth2, and old-access goes
        // out as a Basic password.
        const QByteArray bearerNew = "Bearer new-access";
        const QByteArray bearerOld = "Bearer old-access";
        const QByteArray basicOld = basic(QStringLiteral("alice"), QStringLiteral("old-access"));
        QTest::newRow("both tokens") << 200 << QByteArray(R"({"access_token":"new-access","refresh_token":"new-refresh","token_type":"Bearer","expires_in":3600})")
                                     << false << "new-access" << "new-refresh" << bearerNew;
        // Servers that do not rotate refresh tokens leave it out: keep ours, stay with OAuth2.
        QTest::newRow("access token only") << 200 << QByteArray(R"({"access_token":"new-access"})") << false
                                           << "new-access" << "old-refresh" << bearerNew;
        QTest::newRow("refused with 400") << 400 << QByteArray(R"({"error":"invalid_grant"})") << false << "old-access"
                                          << QString() << basicOld;
        QTest::newRow("refused with 401") << 401 << QByteArray(R"({"error":"invalid_client"})") << false << "old-access"
                                          << QString() << basicOld;
        // Failures that say nothing about the refresh token keep everything as it was.
        QTest::newRow("server error") << 503 << QByteArray(R"({"error":"server_error"})") << false << "old-access"
                                      << "old-refresh" << bearerOld;
        QTest::newRow("empty body") << 200 << QByteArray() << false << "old-access" << "old-refresh" << bearerOld;
        // The body is complete and valid as registered, but the fault ends the connection in the
        // middle of it, so nothing of it may be taken over.
        QTest::newRow("answer cut off") << 200 << QByteArray(R"({"access_token":"new-access","refresh_token":"new-refresh"})")
                                        << true << "old-access" << "old-refresh" << bearerOld;
    }

    void tokenAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, cutOff);
        QFETCH(QString, expectedPassword);
        QFETCH(QString, expectedRefreshToken);
        QFETCH(QByteArray, expectedAuthorization);

        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        HttpResponse answer = HttpResponse::withStatus(status, body);
        answer.setHeader("Content-Type", "application/json");
        if (status == 401)
            answer.setHeader("WWW-Authenticate", "Basic realm=\"Nimbra\"");
        server.router().on("POST", tokenPath, answer);
        if (cutOff)
            server.faults().add(Fault::cutMidBody(), FaultInjector::matchPath(tokenPath));
        // Sends the Authorization header back as the body, so the answer to the next request tells
        // which credentials it carried.
        server.router().on("GET", QStringLiteral("/dav/file"), [](const HttpRequest &request) {
            return HttpResponse::ok(request.header("Authorization"));
        });
        // A separate id per row, such as token-both-tokens, keeps an entry written in one row from
        // spoiling the check in another that nothing was stored.
        const QString accountId = QStringLiteral("token-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        OAuthAccount oauth = makeOAuthAccount(server, accountId);
        QSignalSpy fetched(oauth.credentials, &AbstractCredentials::fetched);

        // Three rows warn: server error, empty body and answer cut off. QtTest fails a row whose
        // announced message does not come, so this condition has to be kept in step with the data.
        if (cutOff || status >= 500 || body.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error while refreshing the token")));
        QVERIFY(oauth.credentials->refreshAccessToken());
        QVERIFY(oauth.credentials->isRenewingOAuthToken());
        QVERIFY(fetched.wait(10000));

        QCOMPARE(fetched.count(), 1);
        QVERIFY(!oauth.credentials->isRenewingOAuthToken());
        QCOMPARE(oauth.credentials->password(), expectedPassword);
        QCOMPARE(oauth.credentials->refreshToken(), expectedRefreshToken);
        // QCOMPARE takes a null and an empty QString as equal, so the line above would let an
        // empty token pass for a dropped one.
        QCOMPARE(oauth.credentials->refreshToken().isNull(), expectedRefreshToken.isNull());
        QCOMPARE(oauth.credentials->ready(), true);

        // The token request: the client's identity, the refresh token in the form, no user credentials.
        const QList<HttpRequest> tokenRequests = requestsTo(server, tokenPath);
        QCOMPARE(tokenRequests.size(), 1);
        const QString clientIdentity = Theme::instance()->oauthClientId() + QLatin1Char(':') + Theme::instance()->oauthClientSecret();
        QCOMPARE(tokenRequests.first().header("Authorization"), "Basic " + clientIdentity.toUtf8().toBase64());
        QCOMPARE(tokenRequests.first().body, QByteArray("grant_type=refresh_token&refresh_token=old-refresh"));
        QCOMPARE(tokenRequests.first().header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));

        // What the next request carries shows which kind of credentials we ended with.
        const JobResult next = runRequest(oauth.account, "GET", server.url(QStringLiteral("/dav/file")));
        QCOMPARE(next.status, 200);
        QCOMPARE(next.body, expectedAuthorization);

        const QString passwordKey = keyOf(QStringLiteral("alice"), server.url(QStringLiteral("/")), accountId);
        const bool tokensArrived = expectedPassword == QLatin1String("new-access");
        if (tokensArrived) {
            QVERIFY(QTest::qWaitFor([&] { return readKeychainEntry(passwordKey).exists(); }, 10000));
            // The refresh token is stored, not the access token. In the "access token only" row
            // this is old-refresh, the one kept.
            QCOMPARE(readKeychainEntry(passwordKey).data, expectedRefreshToken.toUtf8());
            QCOMPARE(oauth.account->credentialSetting(QStringLiteral("oauth")).toBool(), true);
        } else {
            // An entry that should stay absent cannot be waited for, so the check follows a short
            // pause in which a wrong write would land.
            QTest::qWait(100);
            QVERIFY(!readKeychainEntry(passwordKey).exists());
        }
    }

    // Tokens of some servers hold characters that a form would otherwise change.
    void refreshTokenIsSentAsAFormValue()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.router().on("POST", tokenPath, HttpResponse::ok(R"({"access_token":"new-access"})", "application/json"));
        OAuthAccount oauth = makeOAuthAccount(server, QStringLiteral("form-value"));
        // In a form a bare + is read as a space and a bare & ends the value, so the special
        // characters are percent-encoded: + becomes %2B, / %2F, = %3D, & %26, % %25 and the space
        // %20.
        oauth.credentials->setRefreshToken(QStringLiteral("a+b/c=d&e%f g"));
        QSignalSpy fetched(oauth.credentials, &AbstractCredentials::fetched);

        QVERIFY(oauth.credentials->refreshAccessToken());
        QVERIFY(fetched.wait(10000));

        const QList<HttpRequest> tokenRequests = requestsTo(server, tokenPath);
        QCOMPARE(tokenRequests.size(), 1);
        QCOMPARE(tokenRequests.first().body, QByteArray("grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26e%25f%20g"));
    }

    void oneTokenRequestAtATime()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.router().on("POST", tokenPath, HttpResponse::ok(R"({"access_token":"new-access","refresh_token":"new-refresh"})", "application/json"));
        // Holds the answer for 300 ms. If a second request followed the first, its answer would
        // come at about 600 ms; the test looks at about 700, which is 400 ms after fetched().
        server.faults().add(Fault::delay(300), FaultInjector::matchPath(tokenPath));
        OAuthAccount oauth = makeOAuthAccount(server, QStringLiteral("one-refresh"));
        QSignalSpy fetched(oauth.credentials, &AbstractCredentials::fetched);

        // Handing the token request over delivers the events already pending; a refresh
        // asked for among them (another rejected request) must join the running one.
        // A second token request would spend a refresh token that the server rotates.
        bool askedDuringHandOver = false;
        // Queued, so it runs when events are next delivered, which has to happen inside the
        // refreshAccessToken() call below; askedDuringHandOver proves that it did. A failed
        // QVERIFY in the lambda leaves the lambda only, yet is still recorded as a failure.
        QMetaObject::invokeMethod(oauth.credentials, [&] {
            askedDuringHandOver = true;
            QVERIFY(oauth.credentials->refreshAccessToken());
        }, Qt::QueuedConnection);
        QVERIFY(oauth.credentials->refreshAccessToken());
        QVERIFY(askedDuringHandOver);
        QVERIFY(oauth.credentials->refreshAccessToken());

        QVERIFY(fetched.wait(10000));
        QTest::qWait(400); // a second answer would arrive by now
        QCOMPARE(requestsTo(server, tokenPath).size(), 1);
        QCOMPARE(fetched.count(), 1);
        QCOMPARE(oauth.credentials->password(), QStringLiteral("new-access"));
        QCOMPARE(oauth.credentials->refreshToken(), QStringLiteral("new-refresh"));
    }

    void requestsFailingDuringOneRefreshAreRetriedOnce()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.router().onPrefix("GET", QStringLiteral("/dav/"), resourceAccepting("Bearer new-access"));
        server.router().on("POST", tokenPath, HttpResponse::ok(R"({"access_token":"new-access","refresh_token":"new-refresh"})", "application/json"));
        // The refresh stays open long enough for the second request to fail while it runs,
        // also on a loaded machine.
        server.faults().add(Fault::delay(3000), FaultInjector::matchPath(tokenPath));
        OAuthAccount oauth = makeOAuthAccount(server, QStringLiteral("retry-account"));
        QSignalSpy fetched(oauth.credentials, &AbstractCredentials::fetched);

        QList<JobResult> results;
        // Sends a GET and appends its outcome. Connecting after sendRequest() is early enough, as
        // the reply is delivered through the event loop. The values are copied out of the reply
        // inside the slot, so the checks do not depend on how long it lives.
        auto send = [&](const QString &path) {
            SimpleNetworkJob *job = oauth.account->sendRequest("GET", server.url(path));
            connect(job, &SimpleNetworkJob::finishedSignal, this, [&results](QNetworkReply *reply) {
                JobResult result;
                result.finished = true;
                result.error = reply->error();
                result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                result.body = reply->readAll();
                results.append(result);
            });
        };
        send(QStringLiteral("/dav/first"));
        // The token request at the server proves that the first 401 has come back and the refresh
        // is open, with close to 3 seconds left for the second request to fail in.
        QVERIFY(QTest::qWaitFor([&] { return !requestsTo(server, tokenPath).isEmpty(); }, 10000));
        QVERIFY(oauth.credentials->isRenewingOAuthToken());
        send(QStringLiteral("/dav/second"));

        QVERIFY(QTest::qWaitFor([&] { return results.size() == 2; }, 15000));
        QTest::qWait(200); // nothing further may arrive
        QCOMPARE(results.size(), 2);
        for (const JobResult &result : std::as_const(results)) {
            QCOMPARE(result.error, QNetworkReply::NoError);
            QCOMPARE(result.status, 200);
        }
        QCOMPARE(fetched.count(), 1);
        QCOMPARE(requestsTo(server, tokenPath).size(), 1);
        for (const QString &path : { QStringLiteral("/dav/first"), QStringLiteral("/dav/second") }) {
            // Two attempts per path: the first with the old token, the retry with the new. A retry
            // is a request of its own, so its X-Request-ID has to differ.
            const QList<HttpRequest> sent = requestsTo(server, path);
            QCOMPARE(sent.size(), 2);
            QCOMPARE(sent.at(0).header("Authorization"), QByteArray("Bearer old-access"));
            QCOMPARE(sent.at(1).header("Authorization"), QByteArray("Bearer new-access"));
            QVERIFY(sent.at(0).header("X-Request-ID") != sent.at(1).header("X-Request-ID"));
        }
    }

    void requestTimingOutDuringTheRefreshReportsItsRetry()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.router().onPrefix("GET", QStringLiteral("/dav/"), resourceAccepting("Bearer new-access"));
        server.router().on("POST", tokenPath, HttpResponse::ok(R"({"access_token":"new-access"})", "application/json"));
        // The times interlock: the job gives up after 1 second, the refresh ends after 2. The
        // timeout thus falls within the refresh, and the job has to wait for the new token and be
        // sent again instead of reporting the timeout.
        server.faults().add(Fault::delay(2000), FaultInjector::matchPath(tokenPath));
        // Sent during the refresh, the first attempt gets no answer at all.
        server.faults().add(Fault::noAnswer(), FaultInjector::matchPath(QStringLiteral("/dav/slow")));
        OAuthAccount oauth = makeOAuthAccount(server, QStringLiteral("timed-out-retry"));
        QVERIFY(oauth.credentials->refreshAccessToken());

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Network job timeout")));
        const JobResult result = runRequest(oauth.account, "GET", server.url(QStringLiteral("/dav/slow")), {}, nullptr, 15000,
            [](SimpleNetworkJob *job) { job->setTimeout(1000); });

        QVERIFY(result.finished);
        QCOMPARE(result.status, 200);
        QCOMPARE(result.error, QNetworkReply::NoError);
        QVERIFY(result.errorString != QStringLiteral("Connection timed out"));
        QCOMPARE(requestsTo(server, QStringLiteral("/dav/slow")).size(), 2);
    }

    void queuedJobDeletedDuringTheRefreshIsSkipped()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.router().onPrefix("GET", QStringLiteral("/dav/"), resourceAccepting("Bearer new-access"));
        server.router().on("POST", tokenPath, HttpResponse::ok(R"({"access_token":"new-access"})", "application/json"));
        server.faults().add(Fault::delay(3000), FaultInjector::matchPath(tokenPath));
        OAuthAccount oauth = makeOAuthAccount(server, QStringLiteral("deleted-job"));
        QSignalSpy fetched(oauth.credentials, &AbstractCredentials::fetched);

        QPointer<SimpleNetworkJob> kept = oauth.account->sendRequest("GET", server.url(QStringLiteral("/dav/kept")));
        QPointer<SimpleNetworkJob> dropped = oauth.account->sendRequest("GET", server.url(QStringLiteral("/dav/dropped")));
        QSignalSpy keptFinished(kept.data(), &SimpleNetworkJob::finishedSignal);
        QSignalSpy droppedFinished(dropped.data(), &SimpleNetworkJob::finishedSignal);
        // Both rejected and queued while the token request waits at the server.
        QVERIFY(QTest::qWaitFor([&] { return !requestsTo(server, tokenPath).isEmpty(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return requestsTo(server, QStringLiteral("/dav/dropped")).size() == 1; }, 10000));
        // The server's list shows that the request arrived, not that its 401 has reached the
        // client; the pause lets the job be queued first.
        QTest::qWait(100);
        QVERIFY(oauth.credentials->isRenewingOAuthToken());
        QVERIFY(dropped);
        delete dropped.data();

        QVERIFY(fetched.wait(10000));
        // The retry may have finished while the test waited for fetched(), and wait() would not
        // see a signal that is already past; hence the count first.
        QVERIFY(keptFinished.count() == 1 || keptFinished.wait(10000));
        QCOMPARE(requestsTo(server, QStringLiteral("/dav/kept")).size(), 2);
        QCOMPARE(requestsTo(server, QStringLiteral("/dav/dropped")).size(), 1);
        QCOMPARE(droppedFinished.count(), 0);
    }

    void queuedJobsOutliveReplacedCredentials()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.router().onPrefix("GET", QStringLiteral("/dav/"), resourceAccepting(basic(QStringLiteral("bob"), QStringLiteral("pw"))));
        // The refresh never ends while the owner replaces the credentials.
        server.faults().add(Fault::noAnswer(), FaultInjector::matchPath(tokenPath));
        OAuthAccount oauth = makeOAuthAccount(server, QStringLiteral("replaced-credentials"));

        SimpleNetworkJob *job = oauth.account->sendRequest("GET", server.url(QStringLiteral("/dav/file")));
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        int status = 0;
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&status](QNetworkReply *reply) {
            status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : -1;
        });
        QVERIFY(QTest::qWaitFor([&] { return !requestsTo(server, tokenPath).isEmpty(); }, 10000));
        QTest::qWait(100);
        QVERIFY(oauth.credentials->isRenewingOAuthToken());
        QCOMPARE(finished.count(), 0);

        // The open refresh belongs to the credentials that are replaced here and gets no answer,
        // so its end cannot release the job. The replacement itself has to set the queued job
        // going, with bob's password.
        oauth.account->setCredentials(new TestHttpCredentials(QStringLiteral("bob"), QStringLiteral("pw")));

        QVERIFY(finished.wait(10000));
        QCOMPARE(status, 200);
        const QList<HttpRequest> sent = requestsTo(server, QStringLiteral("/dav/file"));
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(1).header("Authorization"), basic(QStringLiteral("bob"), QStringLiteral("pw")));
    }

    void demandOfAnotherServerLeavesTheCredentialsAlone_data()
    {
        QTest::addColumn<bool>("oauth");
        QTest::newRow("basic") << false;
        QTest::newRow("oauth") << true;
    }
    void demandOfAnotherServerLeavesTheCredentialsAlone()
    {
        // home redirects the request to elsewhere, which refuses it with a 401. That refusal says
        // nothing about the account's credentials, so there must be no refresh, no
        // invalidCredentials() and no second try there.
        QFETCH(bool, oauth);
        TestServer home;
        TestServer elsewhere;
        QVERIFY2(home.start(), qPrintable(home.errorString()));
        QVERIFY2(elsewhere.start(), qPrintable(elsewhere.errorString()));
        const QUrl target = elsewhere.url(QStringLiteral("/login"));
        home.router().on("GET", QStringLiteral("/dav/file"), [target](const HttpRequest &) {
            return HttpResponse::withStatus(302).setHeader("Location", target.toEncoded());
        });
        HttpResponse refusal = HttpResponse::withStatus(401, "not logged in");
        refusal.setHeader("WWW-Authenticate", "Basic realm=\"elsewhere\"");
        elsewhere.router().on("GET", QStringLiteral("/login"), refusal);
        OAuthAccount account = makeOAuthAccount(home, QStringLiteral("elsewhere"));
        if (!oauth)
            account.credentials->setRefreshToken(QString());
        QSignalSpy invalid(account.account.data(), &Account::invalidCredentials);

        const JobResult result = runRequest(account.account, "GET", home.url(QStringLiteral("/dav/file")));

        // Our credentials never went there, so its refusal is the job's error only.
        QVERIFY(result.finished);
        QCOMPARE(result.error, QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(elsewhere.requests().size(), 1);
        QVERIFY(!elsewhere.requests().first().hasHeader("Authorization"));
        QCOMPARE(invalid.count(), 0);
        QVERIFY(requestsTo(home, tokenPath).isEmpty());
        QVERIFY(!account.credentials->isRenewingOAuthToken());
        QCOMPARE(account.credentials->password(), QStringLiteral("old-access"));
    }

    // The resource accepts new-access only and the token path answers 503, so no retry can
    // succeed. The refresh token is kept and the job is sent again, until a limit ends it with the
    // authentication error.
    void failingTokenEndpointEndsTheRequest()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.router().onPrefix("GET", QStringLiteral("/dav/"), resourceAccepting("Bearer new-access"));
        server.router().on("POST", tokenPath, HttpResponse::withStatus(503, R"({"error":"server_error"})"));
        OAuthAccount oauth = makeOAuthAccount(server, QStringLiteral("failing-endpoint"));

        const JobResult result = runRequest(oauth.account, "GET", server.url(QStringLiteral("/dav/file")));

        QVERIFY(result.finished);
        QCOMPARE(result.error, QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(oauth.credentials->refreshToken(), QStringLiteral("old-refresh"));
        // The first attempt and three retries.
        QCOMPARE(requestsTo(server, QStringLiteral("/dav/file")).size(), 4);
        // The last rejection may have started a refresh that is still open. At most one token
        // request belongs to each of the four rejections, and a shared one makes it fewer.
        QVERIFY(QTest::qWaitFor([&] { return !oauth.credentials->isRenewingOAuthToken(); }, 10000));
        QVERIFY(requestsTo(server, tokenPath).size() <= 4);
    }

    void debugLogHoldsNoSecret()
    {
        const QString password = QStringLiteral("Basic-Secret-Pw-1");
        const QString bundlePassphrase = QStringLiteral("Bundle-Pass-3");
        const QString oldAccess = QStringLiteral("Access-Old-4");
        const QString refreshToken = QStringLiteral("Refresh-Secret-2");
        const QString newAccess = QStringLiteral("Access-New-5");
        const QString newRefresh = QStringLiteral("Refresh-New-6");
        const QString appPassword = QStringLiteral("App-Secret-7");
        QString bundleError;
        const QByteArray bundle = makeBundle(bundlePassphrase, &bundleError);
        QVERIFY2(!bundle.isEmpty(), qPrintable(bundleError));

        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.router().onPrefix("GET", QStringLiteral("/basic/"), resourceAccepting(basic(QStringLiteral("alice"), password)));
        server.router().onPrefix("GET", QStringLiteral("/dav/"), resourceAccepting("Bearer " + newAccess.toUtf8()));
        server.router().on("POST", tokenPath,
            HttpResponse::ok(QStringLiteral(R"({"access_token":"%1","refresh_token":"%2"})").arg(newAccess, newRefresh).toUtf8(),
                "application/json"));
        const QUrl url = server.url(QStringLiteral("/"));
        const QString accountId = QStringLiteral("log-account");

        {
            LogCapture log;
            auto credentials = new TestHttpCredentials(QStringLiteral("alice"), password, bundle, bundlePassphrase.toUtf8());
            // A key is there only if the bundle could be opened with the pass phrase, so the run
            // really uses that secret.
            QVERIFY(!credentials->clientSslKey().isNull());
            AccountPtr account = Account::create();
            account->setUrl(url);
            account->setId(accountId);
            account->setCredentials(credentials);

            // Basic authentication, stored with the bundle's pass phrase.
            QCOMPARE(runRequest(account, "GET", server.url(QStringLiteral("/basic/file"))).status, 200);
            credentials->persist();
            QVERIFY(QTest::qWaitFor([&] { return readKeychainEntry(keyOf(QStringLiteral("alice"), url, accountId)).exists(); }, 10000));

            // OAuth2: a rejected access token, a refresh, the retry and the keychain write.
            credentials->setPassword(oldAccess);
            credentials->setRefreshToken(refreshToken);
            QCOMPARE(runRequest(account, "GET", server.url(QStringLiteral("/dav/file"))).status, 200);
            QCOMPARE(credentials->password(), newAccess);
            // The key already holds the basic password from the persist() above, so existence
            // proves nothing; the wait is for the new content.
            QVERIFY(QTest::qWaitFor(
                [&] { return readKeychainEntry(keyOf(QStringLiteral("alice"), url, accountId)).data == newRefresh.toUtf8(); }, 10000));

            // A failing token endpoint whose answer still carries tokens.
            server.enqueueResponse(HttpResponse::withStatus(502, R"({"access_token":"Leaked-Token-8","refresh_token":"Leaked-Refresh-9"})"));
            QSignalSpy refreshed(credentials, &AbstractCredentials::fetched);
            QVERIFY(credentials->refreshAccessToken());
            QVERIFY(refreshed.wait(10000));
            // The token route still answers 200, but the enqueued 502 is served first. Its body
            // would parse as a token answer, and the unchanged password shows that the tokens in
            // it were not taken over.
            QCOMPARE(credentials->password(), newAccess);

            // A restart that reads everything back and refreshes again.
            AccountPtr restarted = Account::create();
            restarted->setUrl(url);
            restarted->setId(accountId);
            auto fetching = new TestHttpCredentials(QStringLiteral("alice"), QString());
            fetching->setReady(false);
            restarted->setCredentials(fetching);
            restarted->setCredentialSetting(QStringLiteral("user"), QStringLiteral("alice"));
            restarted->setCredentialSetting(QStringLiteral("oauth"), true);
            // The bundle is put in the account's settings, while its pass phrase is left to the
            // keychain, where persist() stored it. The key checked below is there only if the
            // fetch reads the phrase back.
            restarted->setCredentialSetting(QStringLiteral("clientCertPkcs12"), bundle);
            QSignalSpy fetched(fetching, &AbstractCredentials::fetched);
            fetching->fetchFromKeychain();
            QVERIFY(fetched.wait(10000));
            QVERIFY(fetching->ready());
            QVERIFY(!fetching->clientSslKey().isNull());

            // An unauthorised request with basic credentials invalidates them.
            credentials->setRefreshToken(QString());
            // The refresh token is gone, so the wrong password is sent with Basic and the 401 is
            // final, with no refresh to follow it.
            credentials->setPassword(password + QStringLiteral("-wrong"));
            QCOMPARE(runRequest(account, "GET", server.url(QStringLiteral("/basic/file"))).status, 401);
            credentials->invalidateToken();

            QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
            account->setAppPassword(appPassword);
            account->retrieveAppPassword();
            QVERIFY(retrieved.wait(10000));
            QCOMPARE(retrieved.first().at(0).toString(), appPassword);

            const QString text = log.text();
            // An empty capture would pass the checks below, so the log has to show first that it
            // recorded the exchange.
            QVERIFY2(text.contains(QLatin1String("sync.httpcredentials")), "the exchange was not logged at all");
            // The last entry is the Base64 of alice and the password, the form in which they stand
            // in the Authorization header; a log that printed the header would show them without
            // holding the plain text.
            const QStringList secrets = { password, password + QStringLiteral("-wrong"), bundlePassphrase, oldAccess,
                refreshToken, newAccess, newRefresh, appPassword, QStringLiteral("Leaked-Token-8"),
                QStringLiteral("Leaked-Refresh-9"),
                QString::fromLatin1((QStringLiteral("alice:") + password).toUtf8().toBase64()) };
            for (const QString &secret : secrets)
                QVERIFY2(!text.contains(secret), qPrintable(QStringLiteral("the log shows %1").arg(secret)));
        }
    }
};

// Runs under a QCoreApplication, so no display is needed, and its event loop delivers the replies
// and keychain results. The moc file is included below because the class with Q_OBJECT is declared
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOAuth)
#include "testoauth.moc"
