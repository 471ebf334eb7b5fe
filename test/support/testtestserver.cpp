/*
 * Exercises an in-process HTTP server from the outside and compares what the client received with
 * what the server recorded. Each test starts its own server on the stack, sets up queued answers,
 * routes or faults before the request they apply to, sends through send(), the manager or a raw
 * socket, and waits for the result. Requests recorded, connections counted and faults added
 * therefore never carry over from one test or data row to the next.
 */
#include "testserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

using namespace LNT::Test;

// Checks the test server itself with Qt's own client, so that tests of the
// library can rely on what it records and on the faults it injects.
class TestTestServer : public QObject
{
    Q_OBJECT

    QNetworkReply *send(QNetworkAccessManager &manager, const QByteArray &verb, const QUrl &url,
        const QByteArray &body = {}, const HttpHeaderList &headers = {})
    {
        QNetworkRequest request(url);
        // Redirects are left to the caller, so a 3xx answer would show up as it was sent instead
        // of causing a second request that upsets the recorded count.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto &header : headers)
            request.setRawHeader(header.first, header.second);
        // A custom request takes any verb, so GET and PROPFIND go the same way. The caller deletes
        // the reply when it is done with it.
        return manager.sendCustomRequest(request, verb, body);
    }

    static bool waitFor(QNetworkReply *reply, int timeout = 10000)
    {
        // A reply that has already finished does not emit the signal again, so a spy made now
        // would wait for the whole timeout. Running out of time gives false and leaves the reply
        // running.
        if (reply->isFinished())
            return true;
        QSignalSpy spy(reply, &QNetworkReply::finished);
        return spy.wait(timeout);
    }

private slots:
    void recordsRequestsAndSendsScriptedAnswers_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answerBody");
        QTest::newRow("get") << QByteArray("GET") << QByteArray() << 200 << QByteArray("hello");
        QTest::newRow("put with body") << QByteArray("PUT") << QByteArray("content") << 201 << QByteArray();
        QTest::newRow("propfind") << QByteArray("PROPFIND") << QByteArray("<d:propfind/>") << 207 << QByteArray("<d:multistatus/>");
        QTest::newRow("server error") << QByteArray("DELETE") << QByteArray() << 503 << QByteArray("busy");
    }
    void recordsRequestsAndSendsScriptedAnswers()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, answerBody);
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Queued before the request goes out. No route is registered here, so the status, body and
        // X-Answer header can only come from this answer.
        server.enqueueResponse(HttpResponse::withStatus(status, answerBody).setHeader("X-Answer", "scripted"));

        QNetworkAccessManager manager;
        // The space travels percent-encoded, as "a%20file.txt"; the check of path() below expects
        // it decoded, and the query kept apart from it.
        QUrl url = server.url(QStringLiteral("/dir/a file.txt"));
        url.setQuery(QStringLiteral("x=1"));
        QNetworkReply *reply = send(manager, verb, url, body, { { "X-Custom", "value" } });
        QVERIFY(waitFor(reply));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply->rawHeader("X-Answer"), QByteArray("scripted"));
        QCOMPARE(reply->readAll(), answerBody);
        // The scripted answer sets no Date, so the server has to add it.
        QVERIFY(!reply->rawHeader("Date").isEmpty());
        delete reply;

        QCOMPARE(server.requests().size(), 1);
        const HttpRequest request = server.requests().first();
        QCOMPARE(request.verb, verb);
        QCOMPARE(request.path(), QStringLiteral("/dir/a file.txt"));
        QCOMPARE(request.query().queryItemValue(QStringLiteral("x")), QStringLiteral("1"));
        // Sent as "X-Custom" and looked up in lower case: header names compare without regard to
        // case.
        QCOMPARE(request.header("x-custom"), QByteArray("value"));
        QCOMPARE(request.body, body);
    }

    void routerPrefersLaterRoutesAndFallsBackTo404()
    {
        TestServer server;
        QVERIFY(server.start());
        // "/files/special" matches both routes, so the order of registration matters: the exact
        // route has to come second to win over the prefix. "/files/other" matches the prefix
        // alone.
        server.router().onPrefix("*", QStringLiteral("/files/"), [](const HttpRequest &) { return HttpResponse::ok("any file"); });
        server.router().on("GET", QStringLiteral("/files/special"), HttpResponse::ok("special"));
        QNetworkAccessManager manager;
        const QList<QPair<QString, QByteArray>> expected = {
            { QStringLiteral("/files/special"), "special" },
            { QStringLiteral("/files/other"), "any file" },
        };
        for (const auto &[path, answer] : expected) {
            QNetworkReply *reply = send(manager, "GET", server.url(path));
            QVERIFY(waitFor(reply));
            QCOMPARE(reply->readAll(), answer);
            delete reply;
        }
        QNetworkReply *reply = send(manager, "GET", server.url("/elsewhere"));
        QVERIFY(waitFor(reply));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        delete reply;
    }

    void keepsConnectionsAlive()
    {
        TestServer server;
        QVERIFY(server.start());
        server.router().on("*", QStringLiteral("/"), HttpResponse::ok("x"));
        QNetworkAccessManager manager;
        // Each reply finishes before the next request is sent, so the client finds its connection
        // idle and can use it again. Requests sent side by side could open several connections,
        // and the count of 1 below would not hold.
        for (int i = 0; i < 3; ++i) {
            QNetworkReply *reply = send(manager, "GET", server.url("/"));
            QVERIFY(waitFor(reply));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            delete reply;
        }
        QCOMPARE(server.requests().size(), 3);
        QCOMPARE(server.connectionCount(), 1);
        QCOMPARE(server.requests().last().connectionId, 1);
    }

    void readsChunkedBodiesAndSendsThem()
    {
        TestServer server;
        QVERIFY(server.start());
        // 40000 bytes go out as two chunks of 16384 and one of 7232, which are the hexadecimal
        // sizes 4000, 4000 and 1c40 looked for below.
        HttpResponse chunkedAnswer = HttpResponse::ok(QByteArray(40000, 'c'));
        chunkedAnswer.chunkedBody = true;
        server.router().on("POST", QStringLiteral("/upload"), chunkedAnswer);
        server.router().on("GET", QStringLiteral("/next"), HttpResponse::ok("second"));

        // Qt's client never sends chunked bodies by itself, so write the request by hand,
        // with a second request on the same connection behind it.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        // The chunks of 5 and 7 bytes join to "hello, world". The extension after the second size
        // must not reach the body, and the reader must stop right behind the empty last chunk, or
        // the start of the GET would be lost.
        socket.write("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n"
                     "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(server.waitForRequests(2));
        QCOMPARE(server.requests().at(0).body, QByteArray("hello, world"));
        QVERIFY(server.requests().at(0).chunked);
        QCOMPARE(server.requests().at(1).path(), QStringLiteral("/next"));

        QByteArray received;
        // Each try appends the bytes that have arrived since the last one. "second" is the body of
        // the later answer, so finding it at the end means that the chunked answer before it is
        // complete as well.
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll()).endsWith("second"), 5000);
        QVERIFY(received.contains("Transfer-Encoding: chunked"));
        QVERIFY(received.contains("\r\n4000\r\n" + QByteArray(0x4000, 'c') + "\r\n4000\r\n"));
        QVERIFY(received.contains("\r\n1c40\r\n" + QByteArray(0x1c40, 'c') + "\r\n0\r\n\r\n"));

        // Qt's client decodes the chunked answer.
        QNetworkAccessManager manager;
        QNetworkReply *reply = send(manager, "POST", server.url("/upload"), "x");
        QVERIFY(waitFor(reply));
        QCOMPARE(reply->readAll().size(), 40000);
        delete reply;
    }

    void injectsFaults_data()
    {
        // The two rows in which the server goes silent end through the client's transfer timeout,
        // which Qt reports as a cancelled operation; a closed connection is reported as closed by
        // the remote host.
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("expectedError");
        QTest::addColumn<QByteArray>("expectedBody");
        QTest::newRow("delay") << Fault::delay(300) << int(QNetworkReply::NoError) << QByteArray("0123456789");
        QTest::newRow("cut mid body") << Fault::cutMidBody(4) << int(QNetworkReply::RemoteHostClosedError) << QByteArray("0123");
        QTest::newRow("stall mid body") << Fault::stallMidBody(4) << int(QNetworkReply::OperationCanceledError) << QByteArray();
        QTest::newRow("no answer") << Fault::noAnswer() << int(QNetworkReply::OperationCanceledError) << QByteArray();
        QTest::newRow("connection closed") << Fault::closeConnection() << int(QNetworkReply::RemoteHostClosedError) << QByteArray();
    }
    void injectsFaults()
    {
        QFETCH(Fault, fault);
        QFETCH(int, expectedError);
        QFETCH(QByteArray, expectedBody);
        TestServer server;
        QVERIFY(server.start());
        server.router().on("GET", QStringLiteral("/file"), HttpResponse::ok("0123456789"));
        // Qt's client resends a request whose connection closed before any answer, so the rule
        // holds for every request until the first answer has been checked.
        server.faults().add(fault, FaultInjector::matchPath(QStringLiteral("/file")), FaultInjector::Always);

        QNetworkAccessManager manager;
        QNetworkRequest request(server.url("/file"));
        // Has to be longer than the 300 ms delay, so that this row still succeeds, and shorter
        // than the 10 s of waitFor(), so that the silent rows finish by themselves.
        request.setTransferTimeout(1500);
        QElapsedTimer elapsed;
        elapsed.start();
        QNetworkReply *reply = manager.get(request);
        QVERIFY(waitFor(reply));
        // Qt's client may end a body cut by a close as complete when it notices the
        // close before it has read the last bytes: the body short of the announced
        // length shows the cut then.
        if (fault.delivery == Fault::CutMidBody && reply->error() == QNetworkReply::NoError)
            QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 10);
        else
            QCOMPARE(int(reply->error()), expectedError);
        // A reply aborted by the timeout is closed and can no longer be read. The stall row
        // therefore expects an empty body, although the fault lets four bytes through.
        QCOMPARE(reply->isOpen() ? reply->readAll() : QByteArray(), expectedBody);
        // For the delay row this proves that the answer was held back for at least 300 ms; it sets
        // no upper bound.
        QVERIFY(elapsed.elapsed() >= fault.delayMilliseconds);
        delete reply;
        // Asks for at least one request instead of exactly one, because the client may have sent
        // it again.
        QVERIFY(!server.requests().isEmpty());

        // With the rule gone, the same server and route must deliver all ten bytes, so a fault
        // does no lasting harm to the server.
        server.faults().clear();
        reply = manager.get(QNetworkRequest(server.url("/file")));
        QVERIFY(waitFor(reply));
        QCOMPARE(reply->readAll(), QByteArray("0123456789"));
        delete reply;
    }

    void servesTls()
    {
        TestServer server;
        QVERIFY2(server.start(TestServer::Transport::Tls), qPrintable(server.errorString()));
        QCOMPARE(server.url().scheme(), QStringLiteral("https"));
        server.router().on("GET", QStringLiteral("/secure"), HttpResponse::ok("secret"));

        QNetworkAccessManager manager;
        QNetworkRequest request(server.url("/secure"));
        // Carries the trust in the server's certificate; the second half of the test leaves it
        // out.
        request.setSslConfiguration(server.clientSslConfiguration());
        QNetworkReply *reply = manager.get(request);
        QVERIFY(waitFor(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("secret"));
        // Qt can agree on HTTP/2 during the TLS handshake, so this checks that the exchange did
        // not switch to it.
        QVERIFY(!reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
        delete reply;
        QVERIFY(server.requests().first().encrypted);

        // Without trusting the certificate the handshake fails.
        QNetworkAccessManager otherManager;
        // Needs a manager of its own: the first one may still hold an open connection to this
        // server, and using that again would skip the handshake under test.
        QNetworkReply *untrusted = otherManager.get(QNetworkRequest(server.url("/secure")));
        QVERIFY(waitFor(untrusted));
        QCOMPARE(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
        delete untrusted;
    }

    void stopDropsOpenConnections()
    {
        TestServer server;
        QVERIFY(server.start());
        server.faults().add(Fault::noAnswer());
        QNetworkAccessManager manager;
        QNetworkReply *reply = manager.get(QNetworkRequest(server.url("/hang")));
        // Makes sure the request has reached the server, so that stop() meets a connection still
        // waiting for its answer.
        QVERIFY(server.waitForRequests(1));
        server.stop();
        QVERIFY(!server.isListening());
        // No transfer timeout is set, so the reply ends in time only if stop() really closes the
        // connection; otherwise waitFor() gives up after 10 s.
        QVERIFY(waitFor(reply));
        // The exact error is left open, since a client that sends the request again may meet a
        // refused connection instead of a closed one.
        QVERIFY(reply->error() != QNetworkReply::NoError);
        delete reply;
    }
};

QTEST_MAIN(TestTestServer)
#include "testtestserver.moc"
