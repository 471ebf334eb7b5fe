/*
 * Runs network jobs against local scripted HTTP servers and checks both sides: what a job reports
 * through its signal or callback, and which requests reached the server. A test starts a server,
 * queues answers, builds an account for that server, starts the job and spins the event loop until
 * the job has deleted itself. Answers are consumed in request order, so a test row is a script of
 * the whole exchange, redirects and fallbacks included. Servers must be started before answers or
 * expectations with placeholders are resolved, because the ports are known only then. Result
 * structs live in the test's frame and are filled by slots, which is why waiting for the job's
 * deletion comes before reading them.
 */
#include "networkfixture.h"

#include "avatarjob.h"
#include "checkserverjob.h"
#include "davnamespaces.h"
#include "determineauthtypejob.h"
#include "fetchprivatelinkurl.h"
#include "jsonapijob.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QSslCipher>

#include <functional>

using namespace LNT;
using namespace LNT::Test;

namespace {

const QByteArray statusDocument = R"({"installed":true,"version":"10.0.3.1","versionstring":"10.0.3","productname":"Nimbra"})";

QByteArray statusWith(const QByteArray &members)
{
    return "{" + members + R"(,"version":"10.0.3.1","productname":"Nimbra"})";
}

// Encodes a one-colour image in memory. A flat colour lets a test check the decoded picture by a
// single pixel.
QByteArray pngImage(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    // The buffer uses its own byte array, so the encoded bytes are still there to return after the
    // save.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data();
}

// A depth-0 answer for one file with the given properties of the family's namespace (prefix "lt").
QByteArray multistatus(const QByteArray &properties)
{
    // The href is fixed whatever path was requested; only the properties vary. They are pasted in
    // as raw XML, so the caller writes them with the "lt" prefix that is declared here.
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:lt=\"" + familyNamespaceUri + "\">"
           "<d:response><d:href>/remote.php/webdav/folder/file.txt</d:href><d:propstat><d:prop>"
        + properties + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

// Scripted answers name the servers of a test by placeholder: "{server}" is the
// account's server, "{other}" a second server on another port (another origin).
struct Servers
{
    TestServer server;
    TestServer other;

    bool start(bool tls)
    {
        // The second server takes the default transport whatever tls says, so with tls set a
        // redirect to it leaves https. It is not started when the first one fails.
        return server.start(tls ? TestServer::Transport::Tls : TestServer::Transport::Plain) && other.start();
    }
    QByteArray resolve(QByteArray text) const
    {
        // Drops the final slash of the root URL, so that "{server}/new" resolves with one slash
        // between port and path, and "{server}/" gives the root itself.
        auto base = [](const TestServer &s) { return s.url(QStringLiteral("/")).toString().chopped(1).toUtf8(); };
        // The text came in by value, so replacing in place leaves the caller's template unchanged.
        // Text without a placeholder passes through as it is.
        return text.replace("{server}", base(server)).replace("{other}", base(other));
    }
    // Call it after start(): the Location headers are resolved here, with the ports the servers
    // have by then.
    void enqueue(TestServer &target, const QList<HttpResponse> &answers) const
    {
        // Copies each answer, because its Location may be rewritten while the test row keeps the
        // placeholder.
        for (HttpResponse answer : answers) {
            // Relative targets such as "/new/status.php" hold no placeholder and stay relative, so
            // the job has to resolve them itself.
            if (answer.hasHeader("Location"))
                answer.setHeader("Location", resolve(answer.header("Location")));
            target.enqueueResponse(answer);
        }
    }
};

// Paths in the order the server recorded the requests, without their queries. Comparing this list
// checks number, order and target of the requests at once.
QStringList requestedPaths(const TestServer &server)
{
    QStringList paths;
    for (const HttpRequest &request : server.requests())
        paths.append(request.path());
    return paths;
}

// Runs a job that deletes itself to its end; false when it is still alive after
// the time given (then it is deleted here, its slots point into the caller's frame).
bool waitForDeletion(QObject *job, int timeoutMilliseconds = 15000)
{
    // The guard turns null when the job is destroyed, by whatever route, so no signal of the job
    // is needed to notice its end.
    QPointer<QObject> guard(job);
    // qWaitFor keeps processing events, including deferred deletions, without which a job that
    // calls deleteLater() would stay alive.
    if (QTest::qWaitFor([&guard] { return guard.isNull(); }, timeoutMilliseconds))
        return true;
    // Reads the guard again instead of the raw pointer: if the job went away after the last check,
    // this deletes null, which does nothing.
    delete guard.data();
    return false;
}

// Counts the endings of a probe instead of just flagging them, so that a job that signals twice or
// in two ways is noticed.
struct ProbeResult
{
    int found = 0;
    int notFound = 0;
    int timeouts = 0;
    // Written by both the found and the time-out slot. It is unambiguous only together with
    // signalCount() == 1.
    QUrl url;
    QJsonObject info;
    // Stays -1 when there was no such signal or it came with a null reply. A reply without an HTTP
    // status gives 0.
    int notFoundStatus = -1;
    bool ended = false;
    // Expected to be 1 for a finished probe: the three endings exclude each other.
    int signalCount() const { return found + notFound + timeouts; }
};

// Runs one status probe from construction to deletion. The slots hold references to the local
// result, which is sound because waitForDeletion() returns only once the job, and its connections
// with it, is gone.
ProbeResult runProbe(const AccountPtr &account, const std::function<void(CheckServerJob *)> &prepare = {})
{
    ProbeResult result;
    auto job = new CheckServerJob(account);
    // Runs before start(), so a time-out set here applies to the first request, but job->reply()
    // may not be there yet.
    if (prepare)
        prepare(job);
    QObject::connect(job, &CheckServerJob::instanceFound, job, [&result](const QUrl &url, const QJsonObject &info) {
        ++result.found;
        result.url = url;
        result.info = info;
    });
    // Takes the status out of the reply inside the slot, since the reply may not outlive the job.
    QObject::connect(job, &CheckServerJob::instanceNotFound, job, [&result](QNetworkReply *reply) {
        ++result.notFound;
        result.notFoundStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : -1;
    });
    QObject::connect(job, &CheckServerJob::timeout, job, [&result](const QUrl &url) {
        ++result.timeouts;
        result.url = url;
    });
    job->start();
    // A false value means that the job had to be deleted by force. Callers check it apart from the
    // signals, as a job can signal and still leak.
    result.ended = waitForDeletion(job);
    return result;
}

// The status code starts at -1 because 0 is a value the job really reports when it finds no code;
// -1 thus means that no signal came.
struct JsonResult
{
    int count = 0;
    QJsonDocument document;
    int statusCode = -1;
};

} // namespace

// Qt Test pairs a function with the "_data" function of the same name and runs it once per row.
// The tests create their servers, accounts and jobs locally, so rows share no state and can run
// alone or in any order.
class TestHostJobs : public QObject
{
    Q_OBJECT

private slots:
    // The status probe: answers scripted per request, in the order the probe sends them.
    void checkServer_data()
    {
        // Selects the transport of the account's server. The column order here must match the
        // order of the values streamed into the rows below.
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QList<HttpResponse>>("answers");
        QTest::addColumn<QList<HttpResponse>>("otherAnswers");
        QTest::addColumn<bool>("expectFound");
        QTest::addColumn<QString>("expectedUrl"); // when found
        QTest::addColumn<int>("expectedStatus"); // when not found
        QTest::addColumn<QStringList>("expectedPaths");
        // The limit of the account's job manager after the probe. Rows that expect 100 say that
        // the probe left it as it was.
        QTest::addColumn<int>("expectedRateLimit");

        // Expected when no fallback request may follow. The list holds what the account's server
        // saw, so a request to the other server does not show up in it.
        const QStringList statusOnly { "/status.php" };
        const QStringList withFallback { "/status.php", "/lanterna/status.php" };
        const HttpResponse found = HttpResponse::ok(statusDocument, "application/json");
        const HttpResponse notFound = HttpResponse::withStatus(404, "not here");
        auto redirect = [](int status, const QByteArray &to) { return HttpResponse::redirect(status, to); };

        // Without a permanent redirect the reported URL is the account's own, with its trailing
        // slash. The probe's "status.php" is not part of it.
        QTest::newRow("200") << false << QList<HttpResponse> { found } << QList<HttpResponse>()
                             << true << "{server}/" << 0 << statusOnly << 100;
        QTest::newRow("404, then found below lanterna/")
            << false << QList<HttpResponse> { notFound, found } << QList<HttpResponse>()
            << true << "{server}/" << 0 << withFallback << 100;
        QTest::newRow("404, then found below lanterna/ over TLS")
            << true << QList<HttpResponse> { notFound, found } << QList<HttpResponse>()
            << true << "{server}/" << 0 << withFallback << 100;
        // Had the fallback started from the redirect target, the third path would be
        // "/new/lanterna/status.php", and the reported URL would not be the plain root.
        QTest::newRow("404 after a permanent redirect: the fallback starts from the account URL")
            << false << QList<HttpResponse> { redirect(301, "/new/status.php"), notFound, found } << QList<HttpResponse>()
            << true << "{server}/" << 0 << QStringList { "/status.php", "/new/status.php", "/lanterna/status.php" } << 100;
        // The status of the last attempt is reported, and there is no third request.
        QTest::newRow("404 twice")
            << false << QList<HttpResponse> { notFound, notFound } << QList<HttpResponse>()
            << false << QString() << 404 << withFallback << 100;
        // The new base is the redirect target without its "/status.php": "/new/status.php" gives
        // "{server}/new", with no slash at the end.
        QTest::newRow("301 to /new/status.php")
            << false << QList<HttpResponse> { redirect(301, "/new/status.php"), found } << QList<HttpResponse>()
            << true << "{server}/new" << 0 << QStringList { "/status.php", "/new/status.php" } << 100;
        QTest::newRow("308 to an absolute /new/status.php")
            << false << QList<HttpResponse> { redirect(308, "{server}/new/status.php"), found } << QList<HttpResponse>()
            << true << "{server}/new" << 0 << QStringList { "/status.php", "/new/status.php" } << 100;
        // The later target replaces the earlier one, so the base ends as "{server}/b" and not
        // "{server}/a".
        QTest::newRow("301 twice: both recorded")
            << false << QList<HttpResponse> { redirect(301, "/a/status.php"), redirect(301, "/b/status.php"), found }
            << QList<HttpResponse>()
            << true << "{server}/b" << 0 << QStringList { "/status.php", "/a/status.php", "/b/status.php" } << 100;
        QTest::newRow("302: the account's URL stays")
            << false << QList<HttpResponse> { redirect(302, "/new/status.php"), found } << QList<HttpResponse>()
            << true << "{server}/" << 0 << QStringList { "/status.php", "/new/status.php" } << 100;
        // A temporary redirect ends the recording for the whole chain. The 301 that follows was
        // reached through an address that may change, so it does not count as a move of the
        // account's URL.
        QTest::newRow("302, then 301: nothing recorded")
            << false << QList<HttpResponse> { redirect(302, "/tmp/status.php"), redirect(301, "/new/status.php"), found }
            << QList<HttpResponse>()
            << true << "{server}/" << 0 << QStringList { "/status.php", "/tmp/status.php", "/new/status.php" } << 100;
        // With no "/status.php" at the end of the target, no base URL can be cut out of it. The
        // account's URL is reported although the document came from elsewhere.
        QTest::newRow("301 elsewhere than a status.php: followed, not recorded")
            << false << QList<HttpResponse> { redirect(301, "/new/info.php"), found } << QList<HttpResponse>()
            << true << "{server}/" << 0 << QStringList { "/status.php", "/new/info.php" } << 100;
        // The account's server sees just the first request. The second one is checked at the end
        // of checkServer(), where the other server must have received one request without an
        // Authorization header.
        QTest::newRow("301 to another host: reported, followed without credentials")
            << false << QList<HttpResponse> { redirect(301, "{other}/moved/status.php") } << QList<HttpResponse> { found }
            << true << "{other}/moved" << 0 << statusOnly << 100;
        // With tls set, "{other}" resolves to a plain http address. The probe ends on the redirect
        // reply itself, hence status 301, and the other server must see no request.
        QTest::newRow("301 from https to http: refused")
            << true << QList<HttpResponse> { redirect(301, "{other}/new/status.php") } << QList<HttpResponse>()
            << false << QString() << 301 << statusOnly << 100;
        // A 404 leads to the second path, while a server error ends the probe at once.
        QTest::newRow("500: no fallback")
            << false << QList<HttpResponse> { HttpResponse::withStatus(500, "broken") } << QList<HttpResponse>()
            << false << QString() << 500 << statusOnly << 100;
        QTest::newRow("401 leaves the credentials alone")
            << false << QList<HttpResponse> { HttpResponse::withStatus(401, "who are you") } << QList<HttpResponse>()
            << false << QString() << 401 << statusOnly << 100;
        // In this row and the next ones the HTTP request succeeds and the body decides. The signal
        // is instanceNotFound, yet the status it carries is 200.
        QTest::newRow("empty 200")
            << false << QList<HttpResponse> { HttpResponse::ok() } << QList<HttpResponse>()
            << false << QString() << 200 << statusOnly << 100;
        QTest::newRow("not JSON")
            << false << QList<HttpResponse> { HttpResponse::ok("<html>installed</html>", "text/html") } << QList<HttpResponse>()
            << false << QString() << 200 << statusOnly << 100;
        QTest::newRow("no installed key")
            << false << QList<HttpResponse> { HttpResponse::ok(R"({"version":"10.0.3.1"})") } << QList<HttpResponse>()
            << false << QString() << 200 << statusOnly << 100;
        // A valid document, but only its first 4096 bytes are judged.
        const QByteArray padding = "\"padding\":\"" + QByteArray(5000, 'x') + "\"";
        // The x's start at byte 29, after {"installed":true,"padding":" and run on for 5000 bytes.
        // A cut at 4096 falls inside that string and leaves broken JSON, although the "installed"
        // key is within the part that is read.
        QTest::newRow("document over 4096 bytes")
            << false << QList<HttpResponse> { HttpResponse::ok(statusWith("\"installed\":true," + padding)) }
            << QList<HttpResponse>() << false << QString() << 200 << statusOnly << 100;
        // Exactly at the limit. With empty padding the document has 75 bytes, so 4096 - 75 = 4021
        // x's are put between the quotes. The replacement hits one place, because the pair of
        // adjacent quotes occurs just once in the text.
        QTest::newRow("document of 4096 bytes")
            << false
            << QList<HttpResponse> { HttpResponse::ok(statusWith("\"installed\":true,\"padding\":\"\"").replace(
                   "\"\"", "\"" + QByteArray(4096 - statusWith("\"installed\":true,\"padding\":\"\"").size(), 'x') + "\"")) }
            << QList<HttpResponse>() << true << "{server}/" << 0 << statusOnly << 100;
        // The presence of the key makes the document a valid answer; its value is left to
        // CheckServerJob::installed().
        QTest::newRow("installed false is still found")
            << false << QList<HttpResponse> { HttpResponse::ok(statusWith("\"installed\":false")) } << QList<HttpResponse>()
            << true << "{server}/" << 0 << statusOnly << 100;
        // The value is applied to the account's job manager as a side effect of the probe, before
        // the job is gone.
        QTest::newRow("rateLimit 20")
            << false << QList<HttpResponse> { HttpResponse::ok(statusWith("\"installed\":true,\"rateLimit\":20")) }
            << QList<HttpResponse>() << true << "{server}/" << 0 << statusOnly << 20;
        // Only positive values are taken over; 0 here and -1 in the next row mark the boundary.
        QTest::newRow("rateLimit 0 leaves the limit")
            << false << QList<HttpResponse> { HttpResponse::ok(statusWith("\"installed\":true,\"rateLimit\":0")) }
            << QList<HttpResponse>() << true << "{server}/" << 0 << statusOnly << 100;
        QTest::newRow("rateLimit -1 leaves the limit")
            << false << QList<HttpResponse> { HttpResponse::ok(statusWith("\"installed\":true,\"rateLimit\":-1")) }
            << QList<HttpResponse>() << true << "{server}/" << 0 << statusOnly << 100;
    }
    void checkServer()
    {
        QFETCH(bool, tls);
        QFETCH(QList<HttpResponse>, answers);
        QFETCH(QList<HttpResponse>, otherAnswers);
        QFETCH(bool, expectFound);
        QFETCH(QString, expectedUrl);
        QFETCH(int, expectedStatus);
        QFETCH(QStringList, expectedPaths);
        QFETCH(int, expectedRateLimit);

        Servers servers;
        QVERIFY2(servers.start(tls), qPrintable(servers.server.errorString()));
        // Has to follow start(), which fixes the ports that the Location headers need.
        servers.enqueue(servers.server, answers);
        servers.enqueue(servers.other, otherAnswers);
        AccountPtr account = makeAccount(servers.server);
        // Set up before the probe runs, so that a signal sent during it is counted.
        QSignalSpy invalidCredentials(account.data(), &Account::invalidCredentials);

        const ProbeResult result = runProbe(account);
        QVERIFY(result.ended);
        // Checked before the kind of ending, since the fields below mean something only if a
        // single signal filled them.
        QCOMPARE(result.signalCount(), 1);
        QCOMPARE(result.found, expectFound ? 1 : 0);
        if (expectFound) {
            // The expected URL still has its placeholder and is resolved here, now that the
            // servers are running.
            QCOMPARE(result.url, QUrl(QString::fromUtf8(servers.resolve(expectedUrl.toUtf8()))));
            // The document comes from the end of the redirect chain: the other server's last
            // answer if the row scripts one, otherwise the last answer of the account's server.
            const HttpResponse served = otherAnswers.isEmpty() ? answers.last() : otherAnswers.last();
            QCOMPARE(result.info, QJsonDocument::fromJson(served.body).object());
        } else {
            QCOMPARE(result.notFoundStatus, expectedStatus);
        }
        QCOMPARE(requestedPaths(servers.server), expectedPaths);
        QCOMPARE(account->jobManager()->rateLimit(), expectedRateLimit);
        QCOMPARE(invalidCredentials.count(), 0);

        // Also covers the rows without answers for the other server: there the count must be 0, so
        // a refused redirect that was followed anyway fails here.
        QCOMPARE(servers.other.requests().size(), otherAnswers.size());
        for (const HttpRequest &request : servers.other.requests())
            QVERIFY(!request.hasHeader("Authorization"));
    }

    // Checks the static readers of the status document on an object that has gone through a real
    // probe.
    void checkServerReportsTheDocument_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("installed");
        QTest::newRow("installed") << statusDocument << true;
        // Adds versionstring by hand, since statusWith() leaves it out and the test reads it in
        // both rows.
        QTest::newRow("installed false") << statusWith("\"installed\":false,\"versionstring\":\"10.0.3\"") << false;
    }
    void checkServerReportsTheDocument()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, installed);
        TestServer server;
        QVERIFY(server.start());
        server.enqueueResponse(HttpResponse::ok(document, "application/json"));
        const ProbeResult result = runProbe(makeAccount(server));
        QCOMPARE(result.found, 1);
        QCOMPARE(CheckServerJob::installed(result.info), installed);
        QCOMPARE(CheckServerJob::version(result.info), QStringLiteral("10.0.3.1-Nimbra"));
        QCOMPARE(CheckServerJob::versionString(result.info), QStringLiteral("10.0.3"));
    }

    void checkServerTimesOutWhileRunning()
    {
        TestServer server;
        QVERIFY(server.start());
        // The server takes the request and stays silent, so the job's own timer is the way out.
        server.enqueueResponse(HttpResponse::ok(statusDocument), Fault::noAnswer());
        // 300 ms is far below the 15 s that waitForDeletion() allows, so an ending in time is owed
        // to the job's time-out and not to the forced deletion.
        const ProbeResult result = runProbe(makeAccount(server), [](CheckServerJob *job) { job->setTimeout(300); });
        QVERIFY(result.ended);
        QCOMPARE(result.timeouts, 1);
        QCOMPARE(result.signalCount(), 1);
        // A time-out reports the address that was asked, "/status.php" included, unlike
        // instanceFound, which reports the base URL.
        QCOMPARE(result.url, server.url(QStringLiteral("/status.php")));
    }

    // A reply that its owner deletes before the time-out still leaves the
    // probe one ending: the time-out, with the probed address.
    void checkServerTimesOutAfterItsReplyWentAway()
    {
        TestServer server;
        QVERIFY(server.start());
        server.enqueueResponse(HttpResponse::ok(statusDocument), Fault::noAnswer());
        const ProbeResult result = runProbe(makeAccount(server), [](CheckServerJob *job) {
            job->setTimeout(300);
            // Deletes the reply once the request is out, as an owner tearing down would.
            auto watch = new QTimer(job);
            // Polls, because the reply does not have to exist yet when this preparation runs
            // before start(). The timer is a child of the job and goes away with it.
            QObject::connect(watch, &QTimer::timeout, job, [job, watch] {
                if (QNetworkReply *reply = job->reply()) {
                    // Stops first, so that the job loses this one reply and no later one.
                    watch->stop();
                    delete reply;
                }
            });
            // A 5 ms interval gets many tries within the 300 ms time-out, so the reply is gone
            // well before it fires.
            watch->start(5);
        });
        QVERIFY(result.ended);
        QCOMPARE(result.timeouts, 1);
        QCOMPARE(result.signalCount(), 1);
        QCOMPARE(result.url, server.url(QStringLiteral("/status.php")));
    }

    // Over TLS the probe leaves the connection's session in the account.
    void checkServerRecordsTheTlsSession()
    {
        TestServer server;
        QVERIFY2(server.start(TestServer::Transport::Tls), qPrintable(server.errorString()));
        server.enqueueResponse(HttpResponse::ok(statusDocument, "application/json"));
        AccountPtr account = makeAccount(server);
        // The account starts with neither chain nor cipher, so what is found after the probe was
        // put there by the probe.
        QVERIFY(account->peerCertificateChain().isEmpty());
        QVERIFY(account->sessionCipher().isNull());

        const ProbeResult result = runProbe(account);
        QCOMPARE(result.found, 1);
        QCOMPARE(result.url.scheme(), QStringLiteral("https"));
        QVERIFY(!account->peerCertificateChain().isEmpty());
        // The server's own certificate comes first in a peer chain.
        QCOMPARE(account->peerCertificateChain().first(), TestCertificate::localhost().certificate);
        QVERIFY(!account->sessionCipher().isNull());
    }

    // Merging is per field: a value missing from the configuration leaves the account's value, and
    // one that is present replaces it. Each of the two merges is checked on chain, cipher and
    // ticket.
    void mergeKeepsWhatTheConfigurationLacks()
    {
        AccountPtr account = Account::create();
        const QSslCertificate certificate = TestCertificate::localhost().certificate;
        QVERIFY(!certificate.isNull());
        // value(0) gives a null cipher if the TLS backend lists none; the check below then stops
        // the test before it could compare null with null.
        const QSslCipher cipher = QSslConfiguration::supportedCiphers().value(0);
        QVERIFY(!cipher.isNull());
        account->setPeerCertificateChain({ certificate });
        account->setSessionCipher(cipher);
        account->setSessionTicket("old ticket");

        // A default configuration has no peer chain, no session cipher and no ticket, so this
        // merge must change nothing.
        mergeSslConfigurationForSslButton(QSslConfiguration(), account);
        QCOMPARE(account->peerCertificateChain(), QList<QSslCertificate> { certificate });
        QCOMPARE(account->sessionCipher(), cipher);
        QCOMPARE(account->sessionTicket(), QByteArray("old ticket"));

        // Sets the ticket alone. The new ticket must arrive while chain and cipher stay, which a
        // plain overwrite of the three would not do.
        QSslConfiguration withTicket;
        withTicket.setSessionTicket("new ticket");
        mergeSslConfigurationForSslButton(withTicket, account);
        QCOMPARE(account->sessionTicket(), QByteArray("new ticket"));
        QCOMPARE(account->peerCertificateChain(), QList<QSslCertificate> { certificate });
        QCOMPARE(account->sessionCipher(), cipher);
    }

    void jsonApi_data()
    {
        // An empty list means that addQueryParams() is not called at all, which differs from
        // calling it with an empty query.
        QTest::addColumn<QStringList>("queries"); // one addQueryParams call each
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<QString>("expectedQuery");
        QTest::addColumn<bool>("expectDocument");
        QTest::addColumn<int>("expectedStatusCode");

        // The code is followed directly by a comma and preceded by a colon without a space, the
        // form the job finds in the text. The rows below vary that form.
        const QByteArray ocs100 = R"({"ocs":{"meta":{"status":"ok","statuscode":100,"message":"OK"},"data":{}}})";
        QTest::newRow("format=json after the caller's items")
            << QStringList { "a=1" } << HttpResponse::ok(ocs100) << "a=1&format=json" << true << 100;
        // Each call sets the caller's items anew: after "a=1" and then "b=2", just "b=2" is sent,
        // with the format item after it.
        QTest::newRow("a second addQueryParams replaces the first")
            << QStringList { "a=1", "b=2" } << HttpResponse::ok(ocs100) << "b=2&format=json" << true << 100;
        QTest::newRow("no items of the caller") << QStringList() << HttpResponse::ok(ocs100) << "format=json" << true << 100;
        // The code is looked up in the raw text, not in the parsed document. The JSON is valid and
        // is delivered, but the status code is 0.
        QTest::newRow("a space after the colon is not matched")
            << QStringList() << HttpResponse::ok(R"({"ocs":{"meta":{"statuscode": 100,"status":"ok"}}})") << "format=json"
            << true << 0;
        // Here "data" stands before "meta", so its 997 is met first and reported in place of the
        // 100 in "meta".
        QTest::newRow("the first occurrence counts")
            << QStringList() << HttpResponse::ok(R"({"ocs":{"data":{"statuscode":997,"x":1},"meta":{"statuscode":100,"y":1}}})")
            << "format=json" << true << 997;
        QTest::newRow("no status code") << QStringList() << HttpResponse::ok(R"({"ocs":{"data":[]}})") << "format=json" << true << 0;
        // 99999999999 is above 2147483647, the largest 32-bit int. The conversion fails and gives
        // 0, as if there were no code.
        QTest::newRow("a status code beyond int")
            << QStringList() << HttpResponse::ok(R"({"ocs":{"meta":{"statuscode":99999999999,"a":1}}})") << "format=json" << true << 0;
        // A JSON document cannot be made from XML, so it is null, but the code is still read from
        // the statuscode element. Callers can thus get a real code together with a null document.
        QTest::newRow("XML with the prolog")
            << QStringList()
            << HttpResponse::ok("<?xml version=\"1.0\"?>\n<ocs><meta><status>failure</status><statuscode>997</statuscode></meta></ocs>",
                   "text/xml")
            << "format=json" << false << 997;
        // The prolog is compared literally: one space before "?>" is enough for the element not to
        // be searched.
        QTest::newRow("XML prolog with a space is not XML")
            << QStringList()
            << HttpResponse::ok("<?xml version=\"1.0\" ?>\n<ocs><meta><statuscode>997</statuscode></meta></ocs>", "text/xml")
            << "format=json" << false << 0;
        // The body holds code 100, but a failed HTTP status keeps it from being read: null
        // document and 0, also in the next row.
        QTest::newRow("401") << QStringList() << HttpResponse::withStatus(401, ocs100) << "format=json" << false << 0;
        QTest::newRow("500") << QStringList() << HttpResponse::withStatus(500, ocs100) << "format=json" << false << 0;
    }
    void jsonApi()
    {
        QFETCH(QStringList, queries);
        QFETCH(HttpResponse, answer);
        QFETCH(QString, expectedQuery);
        QFETCH(bool, expectDocument);
        QFETCH(int, expectedStatusCode);

        TestServer server;
        QVERIFY(server.start());
        server.enqueueResponse(answer);
        AccountPtr account = makeAccount(server);

        auto job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
        // The calls are made one after another on the same job, before start().
        for (const QString &query : queries)
            job->addQueryParams(QUrlQuery(query));
        JsonResult result;
        connect(job, &JsonApiJob::jsonReceived, job, [&result](const QJsonDocument &json, int statusCode) {
            ++result.count;
            result.document = json;
            result.statusCode = statusCode;
        });
        job->start();
        QVERIFY(waitForDeletion(job));

        // The signal comes once for failures too, so a receiver can rely on it as the end of the
        // request.
        QCOMPARE(result.count, 1);
        QCOMPARE(!result.document.isNull(), expectDocument);
        QCOMPARE(result.statusCode, expectedStatusCode);

        QCOMPARE(server.requests().size(), 1);
        const HttpRequest request = server.requests().first();
        QCOMPARE(request.verb, QByteArray("GET"));
        QCOMPARE(request.path(), QStringLiteral("/ocs/v1.php/cloud/capabilities"));
        QCOMPARE(request.query().toString(), expectedQuery);
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));
        QCOMPARE(request.header("Prefer"), QByteArray("return-minimal"));
    }

    void jsonApiTransportError()
    {
        TestServer server;
        QVERIFY(server.start());
        // The queued body would give a document and code 100; a null document and 0 therefore come
        // from the broken connection.
        server.enqueueResponse(HttpResponse::ok(R"({"ocs":{"meta":{"statuscode":100,"a":1}}})"), Fault::closeConnection());
        auto job = new JsonApiJob(makeAccount(server), QStringLiteral("ocs/v1.php/cloud/user"));
        JsonResult result;
        connect(job, &JsonApiJob::jsonReceived, job, [&result](const QJsonDocument &json, int statusCode) {
            ++result.count;
            result.document = json;
            result.statusCode = statusCode;
        });
        job->start();
        QVERIFY(waitForDeletion(job));
        QCOMPARE(result.count, 1);
        QVERIFY(result.document.isNull());
        QCOMPARE(result.statusCode, 0);
    }

    void determineAuthType_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<QByteArray>>("challenges"); // one WWW-Authenticate header each
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<bool>("expectWarning");

        // Converted to int to fit the column; the slot in the test converts the reported type in
        // the same way.
        const int bearer = DetermineAuthTypeJob::Bearer;
        const int basic = DetermineAuthTypeJob::Basic;
        QTest::newRow("bearer") << 401 << QList<QByteArray> { "Bearer realm=\"cloud\"" } << Fault() << bearer << false;
        // The scheme is found regardless of case and of its place in the header, and Bearer wins
        // over Basic when both are offered.
        QTest::newRow("BEARER later in the header")
            << 401 << QList<QByteArray> { "Basic realm=\"cloud\", BEARER realm=\"cloud\"" } << Fault() << bearer << false;
        QTest::newRow("bearer in a second header")
            << 401 << QList<QByteArray> { "Basic realm=\"cloud\"", "bEaReR realm=\"cloud\"" } << Fault() << bearer << false;
        QTest::newRow("basic only") << 401 << QList<QByteArray> { "Basic realm=\"cloud\"" } << Fault() << basic << false;
        // "Bearer" counts only with a space after it. At the end of the header there is none, so
        // the result falls back to Basic, without a warning because a header was received.
        QTest::newRow("bearer at the very end, without a space")
            << 401 << QList<QByteArray> { "Basic realm=\"cloud\", Bearer" } << Fault() << basic << false;
        // Basic is also the answer when nothing is known. The warning is what separates this from
        // a server that really offers Basic.
        QTest::newRow("no header") << 401 << QList<QByteArray>() << Fault() << basic << true;
        QTest::newRow("207 without a header") << 207 << QList<QByteArray>() << Fault() << basic << true;
        // The Bearer challenge is scripted but does not get through, so the job sees no header at
        // all.
        QTest::newRow("connection closed") << 401 << QList<QByteArray> { "Bearer realm=\"cloud\"" } << Fault::closeConnection()
                                           << basic << true;
    }
    void determineAuthType()
    {
        QFETCH(int, status);
        QFETCH(QList<QByteArray>, challenges);
        QFETCH(Fault, fault);
        QFETCH(int, expectedType);
        QFETCH(bool, expectWarning);

        TestServer server;
        QVERIFY(server.start());
        // Serves the ordinary request below, for which nothing is queued.
        server.router().setFallback([](const HttpRequest &) { return HttpResponse::ok("fine"); });
        AccountPtr account = makeAccount(server);
        QSignalSpy invalidCredentials(account.data(), &Account::invalidCredentials);

        // The account has a cookie that ordinary requests carry.
        QNetworkCookie session("session", "secret-session");
        account->networkAccessManager()->cookieJar()->setCookiesFromUrl({ session }, server.url());
        // A control request: it shows that this account does send its cookie and credentials.
        // Without it, their absence from the probe at the end would prove nothing.
        QVERIFY(runRequest(account, "GET", server.url(QStringLiteral("/ordinary"))).finished);
        QCOMPARE(server.requests().last().header("Cookie"), QByteArray("session=secret-session"));
        QVERIFY(server.requests().last().hasHeader("Authorization"));

        HttpResponse answer = HttpResponse::withStatus(status);
        for (const QByteArray &challenge : challenges)
            answer.addHeader("WWW-Authenticate", challenge);
        // Queued after the ordinary request is done, so that the probe is the one to get it.
        server.enqueueResponse(answer, fault);

        const QRegularExpression missingHeader(QStringLiteral("^Did not receive WWW-Authenticate reply to auth-test PROPFIND$"));
        // Both branches have teeth: ignoreMessage() fails the test if the warning does not come,
        // failOnWarning() fails it if the warning does come.
        if (expectWarning)
            QTest::ignoreMessage(QtWarningMsg, missingHeader);
        else
            QTest::failOnWarning(missingHeader);

        auto probe = new DetermineAuthTypeJob(account);
        QList<int> results;
        connect(probe, &DetermineAuthTypeJob::authType, probe,
            [&results](DetermineAuthTypeJob::AuthType type) { results.append(int(type)); });
        probe->start();
        QVERIFY(waitForDeletion(probe));
        // Comparing the whole list checks the type and that it was reported once.
        QCOMPARE(results, QList<int> { expectedType });
        QCOMPARE(invalidCredentials.count(), 0);

        // The last recorded request is the probe's; the first was the ordinary one.
        const HttpRequest request = server.requests().last();
        QCOMPARE(request.verb, QByteArray("PROPFIND"));
        QCOMPARE(request.path(), account->davUrl().path());
        QVERIFY(!request.hasHeader("Depth"));
        QVERIFY(!request.hasHeader("Authorization"));
        QVERIFY(!request.hasHeader("Cookie"));
    }

    void avatar_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<QString>("expectedPath");
        QTest::addColumn<bool>("expectImage");

        // The picture is 16 x 16 while the job asks for 128, so the test can tell that the image
        // is passed on in its received size.
        const QByteArray png = pngImage(16, 16, Qt::red);
        const QString oldPath = QStringLiteral("/index.php/avatar/alice/128");
        const QString newPath = QStringLiteral("/remote.php/dav/avatars/alice/128.png");
        // 9.1.0 and 10.0.0 lie on either side of the change of address: the old form has the size
        // as its last path segment, the new one as a file name, "128.png".
        QTest::newRow("server 9.1.0") << "9.1.0" << HttpResponse::ok(png, "image/png") << oldPath << true;
        QTest::newRow("server 10.0.0") << "10.0.0" << HttpResponse::ok(png, "image/png") << newPath << true;
        QTest::newRow("unknown version counts as old") << QString() << HttpResponse::ok(png, "image/png") << oldPath << true;
        // The body is a valid image, so a null result shows that the status is judged before the
        // content.
        QTest::newRow("404 with an image body") << "10.0.0" << HttpResponse::withStatus(404, png) << newPath << false;
        QTest::newRow("empty 200") << "10.0.0" << HttpResponse::ok() << newPath << false;
        // The content type claims PNG, but the bytes decide.
        QTest::newRow("not an image") << "10.0.0" << HttpResponse::ok("<html/>", "image/png") << newPath << false;
    }
    void avatar()
    {
        QFETCH(QString, serverVersion);
        QFETCH(HttpResponse, answer);
        QFETCH(QString, expectedPath);
        QFETCH(bool, expectImage);

        TestServer server;
        QVERIFY(server.start());
        server.enqueueResponse(answer);
        AccountPtr account = makeAccount(server);
        // Set before the job is made, as its URL is read right after construction and depends on
        // the version.
        account->setServerVersion(serverVersion);

        auto job = new AvatarJob(account, QStringLiteral("alice"), 128);
        // Read before start(), since the job deletes itself at its end.
        QCOMPARE(job->avatarUrl(), server.url(expectedPath));
        QList<QImage> images;
        connect(job, &AvatarJob::avatarPixmap, job, [&images](const QImage &image) { images.append(image); });
        job->start();
        QVERIFY(waitForDeletion(job));

        QCOMPARE(images.size(), 1);
        // Failures are reported by the same signal with a null image, so the count above is 1 in
        // every row.
        QCOMPARE(images.first().isNull(), !expectImage);
        if (expectImage) {
            QCOMPARE(images.first().size(), QSize(16, 16));
            QCOMPARE(images.first().pixelColor(8, 8), QColor(Qt::red));
        }
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().path(), expectedPath);
    }

    void circularAvatar_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("flat 100 x 50") << QSize(100, 50);
        QTest::newRow("tall 50 x 100") << QSize(50, 100);
        QTest::newRow("square 64 x 64") << QSize(64, 64);
    }
    void circularAvatar()
    {
        QFETCH(QSize, size);
        QImage base(size, QImage::Format_ARGB32_Premultiplied);
        base.fill(Qt::blue);

        const QImage circle = AvatarJob::makeCircularAvatar(base);
        // The width alone sets the diameter. 100 x 50 gives a 100 x 100 result whose lower half
        // has no image; 50 x 100 gives 50 x 50, which cuts off the lower part of the picture.
        const int diameter = size.width();
        QCOMPARE(circle.size(), QSize(diameter, diameter));
        // The result keeps the format of the source, which here has an alpha channel for the
        // transparent corners.
        QCOMPARE(circle.format(), base.format());
        // Outside the circle: transparent.
        QCOMPARE(qAlpha(circle.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(circle.pixel(diameter - 1, 0)), 0);
        // Inside the circle where the image reaches: the image.
        QCOMPARE(circle.pixelColor(diameter / 2, qMin(diameter, size.height()) / 2), QColor(Qt::blue));
        // Below the image: transparent, also inside the circle.
        for (int y = size.height(); y < diameter; ++y) {
            // For 100 x 50 this covers rows 50 to 99. In the tall and square cases the image
            // reaches the bottom, and the loop does not run.
            for (int x = 0; x < diameter; ++x)
                QCOMPARE(qAlpha(circle.pixel(x, y)), 0);
        }
    }

    void circularAvatarOfNothing()
    {
        // A null image has no width to take a diameter from; the result is null as well.
        QVERIFY(AvatarJob::makeCircularAvatar(QImage()).isNull());
    }

    void privateLink_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<QByteArray>("numericFileId");
        QTest::addColumn<QString>("expectedLink"); // "old:<id>" is the old-style link of that id

        // Wraps the given properties in a 207 answer, so that a row shows just what differs.
        auto properties = [](const QByteArray &props) { return HttpResponse::withStatus(207, multistatus(props)); };
        // The link wins over both ids: the server's 123 and the 9 passed by the caller.
        QTest::newRow("private link")
            << properties("<lt:fileid>123</lt:fileid><lt:privatelink>https://cloud.example/f/123</lt:privatelink>")
            << QByteArray("9") << "https://cloud.example/f/123";
        // An empty element counts as missing. The id from the answer is next in line, and none was
        // passed in.
        QTest::newRow("empty private link: the server's file id")
            << properties("<lt:fileid>123</lt:fileid><lt:privatelink></lt:privatelink>") << QByteArray() << "old:123";
        // With both properties empty, the id passed by the caller is the last resort.
        QTest::newRow("neither: the file id passed") << properties("<lt:fileid/><lt:privatelink/>") << QByteArray("77") << "old:77";
        // The callback still runs, with an empty string, so the caller learns that there is no
        // link.
        QTest::newRow("neither and no file id passed") << properties("<lt:fileid/><lt:privatelink/>") << QByteArray() << "";
        QTest::newRow("PROPFIND fails") << HttpResponse::withStatus(500) << QByteArray("77") << "old:77";
        QTest::newRow("PROPFIND fails, no file id passed") << HttpResponse::withStatus(500) << QByteArray() << "";
        // The status is a success, but the XML ends too early, and the result is the same as for a
        // failed request.
        QTest::newRow("broken XML") << HttpResponse::withStatus(207, "<d:multistatus xmlns:d=\"DAV:\"><d:response>")
                                    << QByteArray("77") << "old:77";
    }
    void privateLink()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(QByteArray, numericFileId);
        QFETCH(QString, expectedLink);

        TestServer server;
        QVERIFY(server.start());
        server.enqueueResponse(answer);
        AccountPtr account = makeAccount(server);
        // The old-style link depends on the account's address, which is not known when the rows
        // are built. "old:123" stands for the link of "123", the text after its four-character
        // prefix.
        if (expectedLink.startsWith(QLatin1String("old:")))
            expectedLink = account->deprecatedPrivateLinkUrl(expectedLink.mid(4).toUtf8()).toString(QUrl::FullyEncoded);

        QObject target;
        QStringList links;
        fetchPrivateLinkUrl(account, QStringLiteral("folder/file.txt"), numericFileId, &target,
            [&links](const QString &url) { links.append(url); });
        // Waits for a list entry, not for a non-empty link: the rows without a link get an empty
        // string, and that ends the wait too.
        QVERIFY(QTest::qWaitFor([&links] { return !links.isEmpty(); }, 15000));
        // The query has ended and deleted itself: nothing more can come.
        QTRY_VERIFY(target.children().isEmpty());
        // Also proves a single call, as a second one would have added an entry.
        QCOMPARE(links, QStringList { expectedLink });

        QCOMPARE(server.requests().size(), 1);
        const HttpRequest request = server.requests().first();
        QCOMPARE(request.verb, QByteArray("PROPFIND"));
        QCOMPARE(request.path(), account->davUrl().path() + QStringLiteral("folder/file.txt"));
        QCOMPARE(request.header("Depth"), QByteArray("0"));
        // Needed for the next check: a missing "fileid" gives -1, which would count as being
        // before "privatelink".
        QVERIFY(request.body.indexOf("fileid") >= 0);
        // If "privatelink" were missing, its -1 would make this fail, so the line checks its
        // presence as well as the order.
        QVERIFY(request.body.indexOf("fileid") < request.body.indexOf("privatelink"));
    }

    void privateLinkNotCalledForADestroyedTarget()
    {
        TestServer server;
        QVERIFY(server.start());
        // The 200 ms delay leaves time to destroy the target while the query waits for its answer.
        server.enqueueResponse(HttpResponse::withStatus(207, multistatus("<lt:privatelink>https://cloud.example/f/1</lt:privatelink>")),
            Fault::delay(200));
        AccountPtr account = makeAccount(server);

        QStringList links;
        auto target = new QObject;
        fetchPrivateLinkUrl(account, QStringLiteral("file.txt"), QByteArray("1"), target,
            [&links](const QString &url) { links.append(url); });
        // Makes sure that the request is really under way. Deleting the target earlier could pass
        // without testing a query in flight.
        QVERIFY(server.waitForRequests(1));
        delete target;
        // Long enough for the delayed answer to arrive had the query survived.
        QTest::qWait(400);
        // The wait was twice the answer's delay, so an empty list means that the callback was
        // dropped together with the target.
        QVERIFY(links.isEmpty());
    }
};

// Creates the application object whose event loop the jobs need, then runs the test class. The moc
// output is included below because the class is declared in a source file and not in a header.
QTEST_MAIN(TestHostJobs)
#include "testhostjobs.moc"
