/*
 * Sends requests of an Account to a loopback TestServer and compares what the server received with
 * what the job reported. The usual path is to start a server, give it answers or faults, build an
 * account for it with makeAccount, and let runRequest drive a job to its end and return a
 * JobResult. Tests of operations, timers and ownership use sendRawRequest or a SimpleNetworkJob
 * directly. A test that needs a server builds its own server and account, so nothing carries over
 * between tests. The HTTP/2 and time-out checks adapt to the environment variables of the process.
 */
#include "networkfixture.h"

#include "utility.h"

#include <QBuffer>
#include <QNetworkCookieJar>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <limits>

using namespace LNT;
using namespace LNT::Test;

// Requests of an account against the loopback test server: decoration, verbs,
// redirects, origins, error texts and time-outs.
class TestNetworkJobs : public QObject
{
    Q_OBJECT

private slots:
    // An empty callerContentType means that the caller sets none. PROPFIND ends up with the XML
    // type whatever the caller chose, while PROPPATCH and PUT keep the caller's.
    void requestsCarryDecoration_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("callerContentType");
        QTest::addColumn<QByteArray>("expectedContentType");
        QTest::newRow("get") << false << QByteArray("GET") << QByteArray() << QByteArray();
        QTest::newRow("propfind") << false << QByteArray("PROPFIND") << QByteArray("application/xml") << QByteArray("text/xml; charset=utf-8");
        QTest::newRow("proppatch keeps its type") << false << QByteArray("PROPPATCH") << QByteArray("application/xml") << QByteArray("application/xml");
        QTest::newRow("put keeps its type") << false << QByteArray("PUT") << QByteArray("application/octet-stream") << QByteArray("application/octet-stream");
        QTest::newRow("get over tls") << true << QByteArray("GET") << QByteArray() << QByteArray();
        QTest::newRow("propfind over tls") << true << QByteArray("PROPFIND") << QByteArray() << QByteArray("text/xml; charset=utf-8");
    }
    void requestsCarryDecoration()
    {
        QFETCH(bool, tls);
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, callerContentType);
        QFETCH(QByteArray, expectedContentType);
        TestServer server;
        QVERIFY2(server.start(tls ? TestServer::Transport::Tls : TestServer::Transport::Plain), qPrintable(server.errorString()));
        server.router().setFallback([](const HttpRequest &) { return HttpResponse::ok("fine"); });
        AccountPtr account = makeAccount(server);

        // The pattern of a random (version 4) UUID: the third group starts with 4 and the fourth
        // with 8, 9, a or b. Being static, it is compiled once for all rows.
        static const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QSet<QByteArray> requestIds;
        // Two sends through the same account: the ids gathered in the set must differ, so an id
        // made once per account would fail at the end.
        for (int send = 0; send < 2; ++send) {
            QNetworkRequest request;
            // The account's own agent string has to replace this one, as the check on the received
            // header shows.
            request.setRawHeader("User-Agent", "caller's agent");
            if (!callerContentType.isEmpty())
                request.setRawHeader("Content-Type", callerContentType);
            // The job hands its body over to the reply, which deletes it.
            QBuffer *body = nullptr;
            if (verb != "GET") {
                // A new buffer is needed in each round, because the one from the round before was
                // deleted along with its reply.
                body = new QBuffer;
                body->setData("<d:propfind xmlns:d=\"DAV:\"/>");
                body->open(QIODevice::ReadOnly);
            }
            const JobResult result = runRequest(account, verb, server.url("/remote.php/webdav/"), request, body);
            QVERIFY(result.finished);
            QCOMPARE(result.error, QNetworkReply::NoError);

            // The server keeps the requests of both rounds, so the current one is the last.
            const HttpRequest received = server.requests().last();
            QCOMPARE(received.verb, verb);
            QCOMPARE(received.header("User-Agent"), Utility::userAgentString());
            QCOMPARE(received.header("Accept"), QByteArray("*/*"));
            QCOMPARE(received.header("Content-Type"), expectedContentType);
            QCOMPARE(received.header("Authorization"), expectedAuthorization());
            const QByteArray requestId = received.header("X-Request-ID");
            QVERIFY2(uuid.match(QString::fromLatin1(requestId)).hasMatch(), requestId.constData());
            // The id in the result must be the one that went over the wire, or a log entry could
            // not be matched with the server's.
            QCOMPARE(result.requestId, requestId);
            requestIds.insert(requestId);

            // HTTP/2 is allowed over TLS unless switched off; plain requests are left alone.
            const QVariant http2 = result.request.attribute(QNetworkRequest::Http2AllowedAttribute);
            // Over plain HTTP the attribute is not set at all, which differs from being set to
            // false; hence the check for validity before the one for the value.
            QCOMPARE(http2.isValid(), tls);
            // Only the exact text "0" switches HTTP/2 off; unset or any other text leaves it on.
            if (tls)
                QCOMPARE(http2.toBool(), qgetenv("LANTERNA_HTTP2_ENABLED") != "0");
        }
        QCOMPARE(requestIds.size(), 2);
    }

    void requestsWithoutCredentialsStillDecorated()
    {
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = makeAccount(server);
        QNetworkRequest request;
        // A request with this attribute set to true goes out without the Authorization header. The
        // other decoration must not depend on the credentials.
        request.setAttribute(QNetworkRequest::User, true);
        QVERIFY(runRequest(account, "GET", server.url("/status.php"), request).finished);
        const HttpRequest received = server.requests().last();
        QVERIFY(!received.hasHeader("Authorization"));
        QVERIFY(received.hasHeader("X-Request-ID"));
        QCOMPARE(received.header("User-Agent"), Utility::userAgentString());
    }

    void handSetCookieHeaderGoesIntoTheJar()
    {
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = makeAccount(server);
        QNetworkRequest request;
        // The header name is in lower case on purpose of the check: a raw cookie header set by the
        // caller is recognised in that spelling too.
        request.setRawHeader("cookie", "first=1; second=2");
        QVERIFY(runRequest(account, "GET", server.url("/a"), request).finished);
        QCOMPARE(server.requests().last().header("Cookie"), QByteArray("first=1; second=2"));
        const QList<QNetworkCookie> cookies = account->networkAccessManager()->cookieJar()->cookiesForUrl(server.url("/a"));
        // The text is not split at the semicolon. It is cut at the first equals sign, so the jar
        // holds one cookie named "first" with the value "1; second=2", and putting name and value
        // together again gives the header the server saw.
        QCOMPARE(cookies.size(), 1);
        QCOMPARE(cookies.first().name(), QByteArray("first"));
        QCOMPARE(cookies.first().value(), QByteArray("1; second=2"));
    }

    // GET and DELETE map to Qt's own operations only without a body. With one they have to go out
    // as custom requests, as do verbs such as MKCOL and MOVE that Qt has no operation for.
    void sendRawRequestPicksOperationByVerb_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body"); // "-" for no body device
        QTest::addColumn<int>("operation");
        QTest::addColumn<QByteArray>("receivedBody");
        QTest::newRow("head") << QByteArray("HEAD") << QByteArray("-") << int(QNetworkAccessManager::HeadOperation) << QByteArray();
        QTest::newRow("get") << QByteArray("GET") << QByteArray("-") << int(QNetworkAccessManager::GetOperation) << QByteArray();
        QTest::newRow("get with body") << QByteArray("GET") << QByteArray("query") << int(QNetworkAccessManager::CustomOperation) << QByteArray("query");
        QTest::newRow("post") << QByteArray("POST") << QByteArray("form") << int(QNetworkAccessManager::PostOperation) << QByteArray("form");
        QTest::newRow("put") << QByteArray("PUT") << QByteArray("data") << int(QNetworkAccessManager::PutOperation) << QByteArray("data");
        QTest::newRow("delete") << QByteArray("DELETE") << QByteArray("-") << int(QNetworkAccessManager::DeleteOperation) << QByteArray();
        QTest::newRow("delete with body") << QByteArray("DELETE") << QByteArray("x") << int(QNetworkAccessManager::CustomOperation) << QByteArray("x");
        QTest::newRow("mkcol") << QByteArray("MKCOL") << QByteArray("-") << int(QNetworkAccessManager::CustomOperation) << QByteArray();
        QTest::newRow("move") << QByteArray("MOVE") << QByteArray("-") << int(QNetworkAccessManager::CustomOperation) << QByteArray();
    }
    void sendRawRequestPicksOperationByVerb()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        QFETCH(int, operation);
        QFETCH(QByteArray, receivedBody);
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = makeAccount(server);
        // The buffer is created in the rows without a body too, and merely not passed on. That
        // keeps the clean-up at the end the same for all rows.
        auto device = new QBuffer;
        device->setData(body);
        device->open(QIODevice::ReadOnly);
        QNetworkReply *reply = account->sendRawRequest(verb, server.url("/target"), QNetworkRequest(), body == "-" ? nullptr : device);
        // The operation is known as soon as the reply exists, so this needs no answer from the
        // server.
        QCOMPARE(int(reply->operation()), operation);
        QCOMPARE(reply->request().url(), server.url("/target"));
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(server.requests().first().verb, verb);
        QCOMPARE(server.requests().first().body, receivedBody);
        // The reply reads from the device while it sends, so both have to stay alive until it has
        // finished. sendRawRequest leaves them to the caller, and the reply is deleted before the
        // device it reads from.
        QTRY_VERIFY(reply->isFinished());
        delete reply;
        delete device;
    }

    void emptyPropfindBodyIsSentWithLengthZero()
    {
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = makeAccount(server);
        QBuffer body;
        body.setData("<d:propfind/>");
        body.open(QIODevice::ReadOnly);
        // The position is moved to the end, so the device holds 13 bytes but has none left to
        // read. This is the state of a body that an earlier send has used up.
        body.seek(body.size());
        QNetworkRequest request;
        // 13 is the length of the body text, and thus a promise the device can no longer keep. The
        // request must go out with length 0, or the server would wait for bytes that do not come.
        request.setHeader(QNetworkRequest::ContentLengthHeader, 13);
        // The two messages below are debug output of this category. An expected message that does
        // not appear fails the test, so the category is switched on for the call.
        QLoggingCategory::setFilterRules(QStringLiteral("sync.account.debug=true"));
        QTest::ignoreMessage(QtDebugMsg, "Sending PROPFIND request with content-length=13 but IO device empty");
        QTest::ignoreMessage(QtDebugMsg, "Bad PROPFIND request!");
        QNetworkReply *reply = account->sendRawRequest("PROPFIND", server.url("/"), request, &body);
        // Both messages are written during the call itself, so the rules can be put back to normal
        // right after it.
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(server.requests().first().header("Content-Length"), QByteArray("0"));
        QTRY_VERIFY(reply->isFinished());
        delete reply;
    }

    void redirects_data()
    {
        QTest::addColumn<int>("redirects");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<int>("expectedRequests");
        // The number of requests is the first one plus one for each redirect that was followed.
        QTest::newRow("one") << 1 << 200 << 2;
        QTest::newRow("ninth is followed") << 9 << 200 << 10;
        // Requests go to /hop/0 up to /hop/9, and all ten are answered with a redirect. Nine of
        // these are followed; the tenth is not, so its 302 becomes the result of the job.
        QTest::newRow("tenth is refused") << 10 << 302 << 10;
    }
    void redirects()
    {
        QFETCH(int, redirects);
        QFETCH(int, expectedStatus);
        QFETCH(int, expectedRequests);
        TestServer server;
        QVERIFY(server.start());
        // /hop/N redirects to /hop/N+1 until N reaches the chain's length.
        server.router().onPrefix("GET", QStringLiteral("/hop/"), [redirects](const HttpRequest &request) {
            // Skips the 5 characters of "/hop/", so "/hop/3" gives 3.
            const int hop = request.path().mid(5).toInt();
            if (hop < redirects)
                return HttpResponse::redirect(302, "/hop/" + QByteArray::number(hop + 1));
            return HttpResponse::ok("arrived");
        });
        AccountPtr account = makeAccount(server);
        const JobResult result = runRequest(account, "GET", server.url("/hop/0"));
        QVERIFY(result.finished);
        QCOMPARE(result.status, expectedStatus);
        QCOMPARE(server.requests().size(), expectedRequests);
        // Every request of the chain carries its own id.
        QSet<QByteArray> ids;
        // Requests with the same id, or with none, would fall together in the set and make it
        // smaller than the number of requests.
        for (const HttpRequest &request : server.requests())
            ids.insert(request.header("X-Request-ID"));
        QCOMPARE(ids.size(), expectedRequests);
    }

    // In all three rows the job ends with the redirect itself as its result, so the expected
    // status is the code of the redirect and not that of a target.
    void redirectRefusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("warning");
        QTest::newRow("to itself") << QStringLiteral("loop") << 301 << QStringLiteral("Redirect loop detected!");
        QTest::newRow("https to http") << QStringLiteral("downgrade") << 302 << QStringLiteral("HTTPS->HTTP downgrade detected!");
        QTest::newRow("slot stops it") << QStringLiteral("slot") << 307 << QString();
    }
    void redirectRefusals()
    {
        QFETCH(QString, kind);
        QFETCH(int, expectedStatus);
        QFETCH(QString, warning);
        // The account belongs to the TLS server. The plain one is there only as the target of the
        // downgrade, and it would answer if it were asked, so its count of 0 requests means that
        // nothing was sent.
        TestServer secure;
        QVERIFY2(secure.start(TestServer::Transport::Tls), qPrintable(secure.errorString()));
        TestServer plain;
        QVERIFY(plain.start());
        plain.router().setFallback([](const HttpRequest &) { return HttpResponse::ok("plain"); });
        // The address is absolute and equal to the one requested, which is what makes it a loop
        // after a single answer.
        secure.router().on("GET", QStringLiteral("/loop"), HttpResponse::redirect(301, secure.url("/loop").toEncoded()));
        secure.router().on("GET", QStringLiteral("/downgrade"), HttpResponse::redirect(302, plain.url("/").toEncoded()));
        secure.router().on("GET", QStringLiteral("/slot"), HttpResponse::redirect(307, "/elsewhere"));
        AccountPtr account = makeAccount(secure);
        // The refusal names the job, then the reason.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LNT::SimpleNetworkJob\\(.*\\) ") + QRegularExpression::escape(warning) + QLatin1Char('$')));

        int redirectedSignals = 0;
        // The kind doubles as the path, so "loop" requests /loop. The callback receives the job to
        // connect to its signal.
        const JobResult result = runRequest(account, "GET", secure.url(QLatin1Char('/') + kind), {}, nullptr, 15000,
            [&](SimpleNetworkJob *job) {
                // The slot changes the setting while the signal is being delivered. For this to
                // stop the redirect, the job has to look at the setting after the signal and not
                // only before it.
                connect(job, &AbstractNetworkJob::redirected, job, [&, job] {
                    ++redirectedSignals;
                    if (kind == QLatin1String("slot"))
                        job->setFollowRedirects(false);
                });
            });
        QVERIFY(result.finished);
        QCOMPARE(result.status, expectedStatus);
        QCOMPARE(secure.requests().size(), 1);
        QCOMPARE(plain.requests().size(), 0);
        // The signal stands for a redirect that passed the checks for loops and downgrades, so the
        // two refused ones do not send it.
        QCOMPARE(redirectedSignals, kind == QLatin1String("slot") ? 1 : 0);
    }

    // A redirect chain leaves the account's server and returns to it, which shows both that the
    // credentials are held back and that they come back.
    void credentialsStayWithTheAccountsOrigin()
    {
        TestServer home;
        QVERIFY(home.start());
        TestServer other;
        QVERIFY(other.start());
        // home -> other -> back home.
        home.router().on("GET", QStringLiteral("/start"), HttpResponse::redirect(302, other.url("/away").toEncoded())
                                                              .setHeader("Set-Cookie", "session=home; Path=/"));
        other.router().on("GET", QStringLiteral("/away"), HttpResponse::redirect(302, home.url("/back").toEncoded()));
        home.router().on("GET", QStringLiteral("/back"), HttpResponse::ok("home again"));
        other.router().on("GET", QStringLiteral("/direct"), HttpResponse::ok("direct"));
        AccountPtr account = makeAccount(home);

        const JobResult result = runRequest(account, "GET", home.url("/start"));
        QVERIFY(result.finished);
        QCOMPARE(result.status, 200);
        // /start and /back arrive at the first server, /away at the second.
        QCOMPARE(home.requests().size(), 2);
        QCOMPARE(other.requests().size(), 1);
        QCOMPARE(home.requests().at(0).header("Authorization"), expectedAuthorization());
        // Credentials are decided anew for each request: the detour does not strip them from the
        // rest of the chain.
        QCOMPARE(home.requests().at(1).header("Authorization"), expectedAuthorization());
        QCOMPARE(home.requests().at(1).header("Cookie"), QByteArray("session=home"));
        // The same host on another port is another origin.
        QVERIFY(!other.requests().at(0).hasHeader("Authorization"));
        // Cookies are matched by host and path but not by port, so the jar alone would hand the
        // session cookie to the second server as well. Its absence shows that the origin is
        // compared before the jar is used.
        QVERIFY(!other.requests().at(0).hasHeader("Cookie"));

        // Not even a request sent straight to another server carries them.
        QVERIFY(runRequest(account, "GET", other.url("/direct")).finished);
        QVERIFY(!other.requests().last().hasHeader("Authorization"));
        QVERIFY(!other.requests().last().hasHeader("Cookie"));
    }

    void errorTexts_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("expectedErrorString");
        QTest::addColumn<QString>("expectedParsingBody");
        const QByteArray xmlError = "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                                    "<s:exception>Sabre\\DAV\\Exception\\Forbidden</s:exception><s:message>Access denied</s:message></d:error>";
        // The body is the same as in the next case, so this row shows that a text from the header
        // also keeps the message in the body from being added.
        HttpResponse withHeader = HttpResponse::withStatus(403, xmlError);
        withHeader.setHeader("LT-ErrorString", "Folder is locked");
        HttpResponse withXml = HttpResponse::withStatus(403, xmlError);
        HttpResponse withReason = HttpResponse::withStatus(404, "gone");
        withReason.reason = "Not Found";
        // %URL stands for the requested URL.
        const QString forbidden = QStringLiteral("Server replied \"403 Forbidden\" to \"GET %URL\"");
        const QString notFound = QStringLiteral("Server replied \"404 Not Found\" to \"GET %URL\"");
        QTest::newRow("header wins, body not added") << withHeader << QStringLiteral("Folder is locked") << QStringLiteral("Folder is locked");
        QTest::newRow("xml message added") << withXml << forbidden << forbidden + QStringLiteral(" (Access denied)");
        // The body "gone" is no XML error document, so both texts are the same and nothing is
        // added in brackets.
        QTest::newRow("reason phrase") << withReason << notFound << notFound;
    }
    void errorTexts()
    {
        QFETCH(HttpResponse, response);
        QFETCH(QString, expectedErrorString);
        QFETCH(QString, expectedParsingBody);
        TestServer server;
        QVERIFY(server.start());
        server.enqueueResponse(response);
        AccountPtr account = makeAccount(server);
        const QUrl url = server.url("/file");
        const JobResult result = runRequest(account, "GET", url);
        QVERIFY(result.finished);
        QCOMPARE(result.networkErrors, 1);
        // The address contains the port, which is known only once the server runs, so the
        // placeholder is filled in here and not in the rows.
        QCOMPARE(result.errorString, expectedErrorString.replace(QLatin1String("%URL"), url.toDisplayString()));
        QCOMPARE(result.errorStringParsingBody, expectedParsingBody.replace(QLatin1String("%URL"), url.toDisplayString()));
    }

    void extractErrorMessage_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // A message with text wins over the exception even when the exception comes earlier in the
        // document, and an empty message does not end the search.
        QTest::newRow("empty message passed over") << QByteArray("<error><message/><exception>X</exception><message>Y</message></error>") << QStringLiteral("Y");
        // Without any message the exception's name is the fallback. The prefixes show that
        // elements are found by their local name.
        QTest::newRow("exception only") << QByteArray("<d:error xmlns:d=\"DAV:\"><s:exception xmlns:s=\"S\">X</s:exception></d:error>") << QStringLiteral("X");
        // The outermost element decides: a message inside another kind of document is not taken
        // for an error text.
        QTest::newRow("not an error") << QByteArray("<multistatus><message>Y</message></multistatus>") << QString();
        QTest::newRow("not xml") << QByteArray("plain text") << QString();
    }
    void extractErrorMessage()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QCOMPARE(LNT::extractErrorMessage(body), expected);
        // The text is put in brackets after the base only if there is one, so an unusable body
        // leaves no empty brackets behind.
        QCOMPARE(errorMessage(QStringLiteral("Base"), body), expected.isEmpty() ? QStringLiteral("Base") : QStringLiteral("Base (%1)").arg(expected));
    }

    void timeOut()
    {
        // Unset and non-numeric values both read as 0, which stands for the default below.
        const int configured = qEnvironmentVariableIntValue("LANTERNA_TIMEOUT");
        TestServer server;
        QVERIFY(server.start());
        server.faults().add(Fault::noAnswer(), {}, FaultInjector::Always);
        AccountPtr account = makeAccount(server);
        int interval = 0;
        // Only the value 1 makes the time-out short enough to wait for. With any other value the
        // request is started and its timer is looked at instead.
        if (configured != 1) {
            // Only the interval can be checked without waiting five minutes.
            auto job = new SimpleNetworkJob(account, "GET", server.url("/hang"), QNetworkRequest(), nullptr);
            job->start();
            QVERIFY(job->reply());
            // The timer is reachable through a dynamic property of the reply, so it can be read
            // only after start() has created the reply.
            interval = job->reply()->property("timer").value<QTimer *>()->interval();
            // Seconds become milliseconds in 64 bits before the cap is applied: 2 gives 2000,
            // while 3000000 gives 3000000000, which no int holds, and is cut to 2147483647. Zero
            // and negative values mean 300000, that is five minutes.
            const qint64 expected = configured > 0 ? qMin<qint64>(qint64(configured) * 1000, std::numeric_limits<int>::max()) : 300000;
            QCOMPARE(interval, expected);
            // The server will not answer, so the job is dropped here and not waited for.
            delete job;
            return;
        }
        // Finishing at all within the wait shows the one-second timer, not the
        // five-minute default, ended it; a busy machine may take a while.
        const JobResult result = runRequest(account, "GET", server.url("/hang"), {}, nullptr, 30000);
        QVERIFY(result.finished);
        // The text says how long nothing came, and what sets that time.
        QCOMPARE(result.errorString,
            QStringLiteral("Connection timed out: the server sent nothing for 1 second; the environment variable LANTERNA_TIMEOUT "
                           "sets this time-out in seconds (default 300)"));
        // The job ends the request by aborting it, and Qt reports an aborted reply as cancelled,
        // so callers have to tell a time-out from the text.
        QCOMPARE(result.error, QNetworkReply::OperationCanceledError);
        // Qt's ordinary timers may fire a little early, by up to 5 percent, so the limit lies
        // below the full 1000 milliseconds.
        QVERIFY2(result.elapsedMilliseconds >= 900, QByteArray::number(result.elapsedMilliseconds));
    }

    void setTimeoutBeyondTheTimersRange()
    {
        TestServer server;
        QVERIFY(server.start());
        server.faults().add(Fault::noAnswer(), {}, FaultInjector::Always);
        AccountPtr account = makeAccount(server);
        auto job = new SimpleNetworkJob(account, "GET", server.url("/hang"), QNetworkRequest(), nullptr);
        // 2147483647 + 1000 is 2147484647, which would become -2147482649 if squeezed into 32
        // bits. The value is set before there is a reply, so the job has to keep it until the
        // timer is created.
        job->setTimeout(qint64(std::numeric_limits<int>::max()) + 1000);
        job->start();
        QVERIFY(job->reply());
        // The longest interval the timer takes, not one wrapped round to a negative.
        QCOMPARE(job->reply()->property("timer").value<QTimer *>()->interval(), std::numeric_limits<int>::max());
        delete job;
    }

    void timeOutWinsOverServerErrorText()
    {
        TestServer server;
        QVERIFY(server.start());
        // The headers with the server's text arrive, the body never completes.
        server.enqueueResponse(HttpResponse::withStatus(500, QByteArray(1000, 'x')).setHeader("LT-ErrorString", "server text"),
            Fault::stallMidBody(10));
        AccountPtr account = makeAccount(server);
        // The job's own 500 milliseconds apply whatever the environment says. The test errorTexts
        // shows the server's text winning for an ordinary failure; here the time-out has to come
        // first.
        const JobResult result = runRequest(account, "GET", server.url("/slow"), {}, nullptr, 10000,
            [](SimpleNetworkJob *job) { job->setTimeout(500); });
        QVERIFY(result.finished);
        // A time-out of the job's own is not the one of LANTERNA_TIMEOUT.
        QCOMPARE(result.errorString, QStringLiteral("Connection timed out: the server sent nothing for 500 milliseconds"));
    }

    // Qt reads a file body to its end while it sends it: a request whose body went out
    // whole finishes without a word about a lost body, and with the server's answer.
    void bodyReadWhileSentIsNoLoss_data()
    {
        // Both rows carry the same body and differ in verb and success code, since a PROPFIND is
        // answered with 207 where a PUT gives 201.
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("status");
        QTest::newRow("PUT") << QByteArray("PUT") << 201;
        QTest::newRow("PROPFIND") << QByteArray("PROPFIND") << 207;
    }
    void bodyReadWhileSentIsNoLoss()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, status);
        TestServer server;
        QVERIFY(server.start());
        HttpResponse answer = HttpResponse::withStatus(status, "<d:multistatus xmlns:d=\"DAV:\"/>");
        answer.setHeader("Content-Type", "application/xml; charset=utf-8");
        server.router().on(verb, QStringLiteral("/target"), answer);
        AccountPtr account = makeAccount(server);
        const QByteArray content = "<d:propfind xmlns:d=\"DAV:\"><d:prop/></d:propfind>";
        QTemporaryDir dir;
        QFile *body = new QFile(dir.filePath(QStringLiteral("body")));
        QVERIFY(body->open(QIODevice::WriteOnly));
        body->write(content);
        body->close();
        // Opening the file anew for reading puts the position back to the start and makes sure
        // that the content written before is on disk.
        QVERIFY(body->open(QIODevice::ReadOnly));
        QNetworkRequest request;
        request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
        // Turns a warning that starts with "Finishing " into a test failure, as the job's result
        // alone would not show it.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^Finishing ")));
        const JobResult result = runRequest(account, verb, server.url("/target"), request, body, 5000);
        QVERIFY(result.finished);
        QCOMPARE(result.networkErrors, 0);
        QCOMPARE(result.status, status);
        QCOMPARE(server.requests().size(), 1);
        // The server must have the whole content, since a cut body could still have been answered
        // with success.
        QCOMPARE(server.requests().first().body, content);
    }

    void credentialsTakeFailedJobsOver()
    {
        TestServer server;
        QVERIFY(server.start());
        // The queued answer is used up by the first request, so the second one reaches the route
        // below and succeeds.
        server.enqueueResponse(HttpResponse::withStatus(401));
        server.router().on("GET", QStringLiteral("/file"), HttpResponse::ok("content"));
        TestCredentials *credentials = nullptr;
        AccountPtr account = makeAccount(server, &credentials);
        // Lets the credentials take over one failed job and have it sent again. The second failure
        // would be handed on.
        credentials->retriesLeft = 1;
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        QNetworkRequest request;
        request.setRawHeader("cookie", "stale=1");
        const JobResult result = runRequest(account, "GET", server.url("/file"), request);
        QVERIFY(result.finished);
        QCOMPARE(result.status, 200);
        // A failure that the credentials took over is not an error of the job: neither its error
        // signal nor the account's signal may be seen from outside.
        QCOMPARE(result.networkErrors, 0);
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(invalid.count(), 0);
        // Sending again is a new request with its own id, so the server's log can tell the two
        // apart.
        QVERIFY(server.requests().at(0).header("X-Request-ID") != server.requests().at(1).header("X-Request-ID"));
        // The resent request takes its cookies from the jar again.
        QCOMPARE(server.requests().at(1).header("Cookie"), QByteArray("stale=1"));
    }

    // The setting decides only whether the account announces bad credentials.
    void authenticationFailures_data()
    {
        QTest::addColumn<bool>("ignoreFailure");
        QTest::addColumn<int>("expectedInvalidSignals");
        QTest::newRow("reported") << false << 1;
        QTest::newRow("ignored") << true << 0;
    }
    void authenticationFailures()
    {
        QFETCH(bool, ignoreFailure);
        QFETCH(int, expectedInvalidSignals);
        TestServer server;
        QVERIFY(server.start());
        // Each request is refused, so sending again could not help and the failure has to come out
        // at the end.
        server.router().setFallback([](const HttpRequest &) { return HttpResponse::withStatus(401); });
        AccountPtr account = makeAccount(server);
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        const JobResult result = runRequest(account, "GET", server.url("/"), {}, nullptr, 5000,
            [ignoreFailure](SimpleNetworkJob *job) { job->setIgnoreCredentialFailure(ignoreFailure); });
        QVERIFY(result.finished);
        QCOMPARE(result.error, QNetworkReply::AuthenticationRequiredError);
        // The job reports its error in both rows; ignoring the failure silences the account's
        // signal and not the job.
        QCOMPARE(result.networkErrors, 1);
        QCOMPARE(invalid.count(), expectedInvalidSignals);
    }

    // "failures" is the number of sends that fail before a request reaches the server. A job may
    // send again three times, so three failures still end well and a fourth is handed on.
    void http2Resends_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("overHttp2");
        QTest::addColumn<bool>("expectSuccess");
        QTest::newRow("GET resent twice") << QByteArray("GET") << 2 << true << true;
        QTest::newRow("GET resent three times") << QByteArray("GET") << 3 << true << true;
        QTest::newRow("fourth failure handed on") << QByteArray("GET") << 4 << true << false;
        QTest::newRow("PUT body rewound") << QByteArray("PUT") << 1 << true << true;
        QTest::newRow("PROPFIND body rewound") << QByteArray("PROPFIND") << 2 << true << true;
        // Over HTTP/1 the same error is final at the first failure.
        QTest::newRow("HTTP/1 not resent") << QByteArray("GET") << 1 << false << false;
    }
    void http2Resends()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, failures);
        QFETCH(bool, overHttp2);
        QFETCH(bool, expectSuccess);
        TestServer server;
        QVERIFY(server.start());
        // The answer repeats the body, so the result shows exactly what the last send delivered.
        server.router().setFallback([](const HttpRequest &request) { return HttpResponse::ok("got " + request.body); });
        AccountPtr account = makeAccount(server);
        // The cast relies on makeAccount having installed this type of manager. It produces the
        // failures itself, so the settings have to be in place before the request is run.
        auto manager = static_cast<SigningAccessManager *>(account->networkAccessManager());
        manager->resendFailures = failures;
        manager->resendFailuresOverHttp2 = overHttp2;

        const QByteArray content = verb == "GET" ? QByteArray() : QByteArray("<d:propfind xmlns:d=\"DAV:\"/>");
        QBuffer *body = nullptr;
        if (!content.isEmpty()) {
            body = new QBuffer;
            body->setData(content);
            QVERIFY(body->open(QIODevice::ReadOnly));
        }
        const JobResult result = runRequest(account, verb, server.url("/file"), {}, body, 10000);

        QVERIFY(result.finished);
        // The number of sends that fail: 2 failures over HTTP/2 give 2, and one successful send
        // makes 3 requests in all. With 4 failures the limit of 4 sends is used up and nothing
        // follows. Over HTTP/1 it is 1.
        const int sends = qMin(failures, overHttp2 ? 4 : 1);
        QCOMPARE(manager->createdRequests, expectSuccess ? sends + 1 : sends);
        if (expectSuccess) {
            QCOMPARE(result.error, QNetworkReply::NoError);
            QCOMPARE(result.networkErrors, 0);
            // The failed sends end inside the manager, so the server sees only the one that
            // succeeded.
            QCOMPARE(server.requests().size(), 1);
            QCOMPARE(server.requests().first().verb, verb);
            // The body goes out whole again, not from where the failed send left it.
            QCOMPARE(result.body, "got " + content);
        } else {
            QCOMPARE(result.error, QNetworkReply::ContentReSendError);
            QCOMPARE(result.networkErrors, 1);
            QCOMPARE(server.requests().size(), 0);
        }
    }

    void bodyOfAJobNeverSentIsReleased()
    {
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = makeAccount(server);
        // The guarded pointer becomes null when the buffer is deleted, which makes the release
        // visible without touching freed memory.
        QPointer<QBuffer> body = new QBuffer;
        body->setData("content");
        // The job owns the body from its construction on. Normally the reply takes over, but
        // without a start there is no reply, so the job itself has to delete it.
        auto job = new SimpleNetworkJob(account, "PUT", server.url("/file"), QNetworkRequest(), body);
        // Deleted before the job starter got to it, as when its owner aborts it.
        delete job;
        QVERIFY(body.isNull());
        QCOMPARE(server.requests().size(), 0);
    }

    // Both ways put a new access manager in place of the old one while a job still depends on the
    // old one.
    void jobOutlivesTheReplacedManager_data()
    {
        QTest::addColumn<bool>("newCredentials");
        QTest::newRow("manager reset") << false;
        QTest::newRow("credentials replaced") << true;
    }
    void jobOutlivesTheReplacedManager()
    {
        QFETCH(bool, newCredentials);
        TestServer server;
        QVERIFY(server.start());
        server.router().on("GET", QStringLiteral("/slow"), HttpResponse::ok("content"));
        // The delay leaves the reply unfinished when the manager is replaced. With an immediate
        // answer the job could be done before that mattered.
        server.faults().add(Fault::delay(300), FaultInjector::matchPath(QStringLiteral("/slow")));
        AccountPtr account = makeAccount(server);
        QPointer<QNetworkAccessManager> oldManager = account->networkAccessManager();
        // The manager goes while the request is on its way: its replies go with it
        // unless the job keeps it.
        connect(&server, &TestServer::requestReceived, account.data(), [&account, newCredentials] {
            // Runs when the server has received the request, thus after the old manager created
            // the reply. Being a single-shot connection, it replaces the manager once.
            if (newCredentials)
                account->setCredentials(new TestCredentials);
            else
                account->resetNetworkAccessManager();
        }, Qt::SingleShotConnection);
        const JobResult result = runRequest(account, "GET", server.url("/slow"), {}, nullptr, 10000,
            [](SimpleNetworkJob *job) { job->setTimeout(5000); });
        QVERIFY(result.finished);
        QCOMPARE(result.status, 200);
        // The status and the full body show that the reply was carried to its end and not cut off
        // with the manager.
        QCOMPARE(result.body, QByteArray("content"));
        // The check also holds if the old manager is already gone, since the guarded pointer is
        // null then and the account has a manager of its own.
        QVERIFY(account->networkAccessManager() != oldManager);
        // Released with the job.
        QVERIFY(QTest::qWaitFor([&oldManager] { return oldManager.isNull(); }, 5000));
    }

    void responseTimestampComesFromDateHeader()
    {
        TestServer server;
        QVERIFY(server.start());
        server.router().setFallback([](const HttpRequest &) {
            // A fixed date in the past cannot be mistaken for the current time, so a match proves
            // that the value was taken from the header.
            return HttpResponse::ok("x").setHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
        });
        AccountPtr account = makeAccount(server);
        QByteArray timestamp;
        runRequest(account, "GET", server.url("/"), {}, nullptr, 5000, [&timestamp](SimpleNetworkJob *job) {
            // The timestamp is read while the job reports its end, as the job may no longer exist
            // once runRequest has returned.
            connect(job, &SimpleNetworkJob::finishedSignal, job, [&timestamp, job] { timestamp = job->responseTimestamp(); });
        });
        // The text comes back as sent, without being parsed or converted to local time.
        QCOMPARE(timestamp, QByteArray("Sun, 06 Nov 1994 08:49:37 GMT"));
    }
};

// Creates the application object and with it the event loop that the jobs, timers and loopback
// servers run on. The moc file below is needed because the Q_OBJECT class is defined in this
// source file.
QTEST_MAIN(TestNetworkJobs)
#include "testnetworkjobs.moc"
