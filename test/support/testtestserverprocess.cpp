// The test-server program as a process: what start() makes of what a program
// announces (scripts that stand in for it), and the real program over a folder.

#include "testserverprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

using namespace LNT::Test;

// Starts the test-server program as a child process and checks what its wrapper reports and what
// the server answers over HTTP. The first cases put small shell scripts in the program's place, to
// fix how announced lines, a missing program, early exits and timeouts are judged. The others run
// the program that TEST_SERVER names over a temporary folder, and compare its answers with the
// files on disk. A case sets program, root, account and options first, then calls start(), and
// only then sends requests, because the WebDAV address comes from the running server. State that
// has to survive a restart lives in the folder, so a case stops and starts one server object over
// the same root.
class TestTestServerProcess : public QObject
{
    Q_OBJECT

    QTemporaryDir _work;
    // Shared by the sendTo() calls of every case, and it outlives their replies, which sendTo()
    // deletes before it returns.
    QNetworkAccessManager _manager;

    /// One request to the server's WebDAV folder as user "alice": status, ETag, LT-FileId and body.
    std::tuple<int, QByteArray, QByteArray, QByteArray> sendTo(const TestServerProcess &server, const QByteArray &verb,
        const QString &path, const QByteArray &body = {})
    {
        // Parsing the path as a relative URL lets callers pass more than a file name: an empty
        // path means the WebDAV folder itself, and "notes.txt?zsync" carries a query. The folder's
        // address has to end in a slash, or its last segment would be replaced.
        QNetworkRequest request(server.webDavUrl().resolved(QUrl(path)));
        // Sent with the first request, so no 401 round trip is needed; nothing here answers an
        // authentication challenge. The account has to match the one in setUpServer().
        request.setRawHeader("Authorization", "Basic " + QByteArray("alice:Pw-73c1").toBase64());
        // Depth 1 asks for the folder and its direct children, which is what the listing checks
        // count on.
        if (verb == "PROPFIND")
            request.setRawHeader("Depth", "1");
        // A PUT takes the overload with a body even when that body is empty, so that it still
        // uploads a file of zero bytes. Other verbs without a body send none.
        std::unique_ptr<QNetworkReply> reply(body.isEmpty() && verb != "PUT" ? _manager.sendCustomRequest(request, verb)
                                                                             : _manager.sendCustomRequest(request, verb, body));
        // The spy exists before the event loop runs again, so it cannot miss the signal. The check
        // before waiting matters because a reply that had finished already would not signal again,
        // and the wait would last its full ten seconds.
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(10000);
        // Without an HTTP answer the attribute is an invalid QVariant and the status becomes 0.
        // That is how a lost answer or a timeout shows to the caller; loseAnswer() relies on it.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return std::make_tuple(status, reply->rawHeader("ETag"), reply->rawHeader("LT-FileId"), reply->readAll());
    }

    /// The test-server program over `root`, with the account sendTo() uses.
    static void setUpServer(TestServerProcess &server, const QString &root)
    {
        // The cases check that TEST_SERVER names an executable before they come here, so an unset
        // variable fails with a message of its own.
        server.setProgram(qEnvironmentVariable("TEST_SERVER"));
        server.setRoot(root);
        server.setAccount(QStringLiteral("alice"), QStringLiteral("Pw-73c1"));
    }

    /// A shell script that stands in for the server program.
    QString script(const QByteArray &body)
    {
        // Counts across calls, so each data row of start() gets a new file (server-1.sh,
        // server-2.sh and so on) and does not rewrite a script that an earlier row ran.
        static int count = 0;
        const QString path = _work.filePath(QStringLiteral("server-%1.sh").arg(++count));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body + "\n") < 0)
            return QString();
        // Closing writes out the buffered text, and Linux refuses to execute a file that is still
        // open for writing.
        file.close();
        // A newly created file has no execute permission, and the script is started directly
        // through its "#!" line.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

private slots:
    void start_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("error"); // part of errorString() when not started
        QTest::addColumn<QString>("webDavUrl");
        // "exec" makes sleep take the place of the shell, so the process that start() launched is
        // the one that stays alive, and stopping it leaves no child of the shell behind.
        QTest::newRow("ready")
            << QByteArray("echo 'url http://127.0.0.1:4711/'; echo 'port 4711'; echo 'webdav http://127.0.0.1:4711/remote.php/webdav/'; "
                          "echo ready; exec sleep 30")
            << true << QString() << QStringLiteral("http://127.0.0.1:4711/remote.php/webdav/");
        // The word "ready" arrives as "rea" and, 0.2 seconds later, "dy", so a reader that judged
        // each piece by itself would miss it. The WebDAV path differs from the row above, which
        // shows that it is taken from the announcement.
        QTest::newRow("announced in pieces")
            << QByteArray("printf 'url http://127.0.0.1:4711/\\nwebdav http://127.0.0.1:4711/dav/\\nrea'; sleep 0.2; echo dy; exec sleep 30")
            << true << QString() << QStringLiteral("http://127.0.0.1:4711/dav/");
        // What the program wrote to its error output has to end up in errorString(), after the
        // reason.
        QTest::newRow("ends before ready")
            << QByteArray("echo 'url http://127.0.0.1:4711/'; echo 'no such option' >&2; exit 2") << false
            << QStringLiteral("ended before it got ready: no such option") << QString();
        // The word "ready" alone is not enough: without addresses there is nothing to send a
        // request to.
        QTest::newRow("ready without addresses") << QByteArray("echo ready; exec sleep 30") << false
                                                 << QStringLiteral("without announcing its addresses") << QString();
        // The script lives for 30 seconds, so it is the ready timeout set in start() that ends
        // this row.
        QTest::newRow("never ready") << QByteArray("echo 'url http://127.0.0.1:4711/'; exec sleep 30") << false
                                     << QStringLiteral("did not get ready") << QString();
    }
    void start()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, started);
        QFETCH(QString, error);
        QFETCH(QString, webDavUrl);
        TestServerProcess server;
        server.setProgram(script(body));
        server.setRoot(_work.path());
        // The "ends before ready" row expects the script's error output inside errorString().
        server.setErrorOutput(TestServerProcess::ErrorOutput::Captured);
        // Far longer than the 0.2 second pause in the row that announces in pieces, yet short
        // enough that the row that never gets ready ends soon.
        server.setReadyTimeout(2000);
        QCOMPARE(server.start(), started);
        // Also checks that a failed start leaves no process behind: two of the failing scripts
        // would otherwise go on sleeping for 30 seconds.
        QCOMPARE(server.isRunning(), started);
        if (started) {
            QCOMPARE(server.url(), QUrl(QStringLiteral("http://127.0.0.1:4711/")));
            QCOMPARE(server.webDavUrl(), QUrl(webDavUrl));
            // The process has to be gone when stop() returns, since the next line asks without
            // waiting.
            server.stop();
            QVERIFY(!server.isRunning());
        } else {
            QVERIFY2(server.errorString().contains(error), qPrintable(server.errorString()));
        }
    }

    // The path lies in this test's own temporary folder, where nothing creates that name, so the
    // launch itself fails and no announcement is ever read.
    void missingProgram()
    {
        TestServerProcess server;
        server.setProgram(_work.filePath(QStringLiteral("no-such-program")));
        QVERIFY(!server.start());
        QVERIFY2(server.errorString().startsWith(QLatin1String("cannot start")), qPrintable(server.errorString()));
    }

    // The real program serves its folder over WebDAV at the address it announced.
    void servesItsRoot()
    {
        const QString program = qEnvironmentVariable("TEST_SERVER");
        QVERIFY2(QFileInfo(program).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        QFile file(root.filePath(QStringLiteral("hello.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("hello\n") == 6);
        file.close();

        TestServerProcess server;
        server.setProgram(program);
        server.setRoot(root.path());
        server.setAccount(QStringLiteral("alice"), QStringLiteral("Pw-73c1"));
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Only the host is compared; the case sets no port and takes the one the server announced.
        QCOMPARE(server.url().host(), QStringLiteral("127.0.0.1"));

        QNetworkAccessManager manager;
        QNetworkRequest request(server.webDavUrl().resolved(QUrl(QStringLiteral("hello.txt"))));
        request.setRawHeader("Authorization", "Basic " + QByteArray("alice:Pw-73c1").toBase64());
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // No event loop runs between get() and this wait, so the reply cannot have finished
        // unnoticed. Unlike sendTo(), a timeout fails the case right here.
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("hello\n"));

        server.stop();
        QVERIFY(!server.isRunning());
    }

    // What the folder holds decides ids and etags: a restart keeps them for an
    // unchanged file, and edits behind the server's back show in the next listing.
    void restartsAndEditsBehindTheServer()
    {
        const QString program = qEnvironmentVariable("TEST_SERVER");
        QVERIFY2(QFileInfo(program).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("sub")));
        // Each file holds its own relative path as content, so "sub/edited.txt" starts with 14
        // bytes. The length check further down builds on that.
        for (const char *name : { "keep.txt", "sub/gone.txt", "sub/edited.txt" }) {
            QFile file(root.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(name) > 0);
        }
        TestServerProcess server;
        server.setProgram(program);
        server.setRoot(root.path());
        server.setAccount(QStringLiteral("alice"), QStringLiteral("Pw-73c1"));
        // The server is asked for its address on every call, so requests after the restart go to
        // whatever address it announced then.
        const auto send = [&](const QByteArray &verb, const QString &path, const QByteArray &body = {}) {
            return sendTo(server, verb, path, body);
        };

        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const auto [keepStatus, keepEtag, keepId, keepBody] = send("GET", QStringLiteral("keep.txt"));
        QCOMPARE(keepStatus, 200);
        // 201 means created. This file comes from a client and keep.txt was there before the
        // server, so the restart is checked for both origins.
        QCOMPARE(std::get<0>(send("PUT", QStringLiteral("sub/put.txt"), "uploaded")), 201);
        const auto [putStatus, putEtag, putId, putBody] = send("GET", QStringLiteral("sub/put.txt"));
        QCOMPARE(putBody, QByteArray("uploaded"));
        server.stop();

        // Restarted over the same folder: the same ids and etags.
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Comparing whole tuples checks status, ETag, id and body together against the values from
        // before the restart.
        QCOMPARE(send("GET", QStringLiteral("keep.txt")), std::make_tuple(200, keepEtag, keepId, keepBody));
        QCOMPARE(send("GET", QStringLiteral("sub/put.txt")), std::make_tuple(200, putEtag, putId, putBody));

        // Behind the server: one file deleted, one edited, one added.
        QVERIFY(QFile::remove(root.filePath(QStringLiteral("sub/gone.txt"))));
        QFile edited(root.filePath(QStringLiteral("sub/edited.txt")));
        QVERIFY(edited.open(QIODevice::Append) && edited.write(" and more") > 0);
        // Closing writes the appended bytes to disk before the server is asked; otherwise the
        // listing could still show the old length.
        edited.close();
        QFile added(root.filePath(QStringLiteral("sub/added.txt")));
        QVERIFY(added.open(QIODevice::WriteOnly) && added.write("new") > 0);
        added.close();
        // The server has been running during the three changes, so a listing remembered from its
        // start would fail the checks below.
        const auto [listStatus, listEtag, listId, listing] = send("PROPFIND", QStringLiteral("sub/"));
        QCOMPARE(listStatus, 207);
        QVERIFY(!listing.contains("gone.txt"));
        QVERIFY(listing.contains("added.txt"));
        // 23 is the new length of edited.txt: the 14 bytes of "sub/edited.txt" plus the 9 of " and
        // more".
        QVERIFY(listing.contains("<d:getcontentlength>23</d:getcontentlength>"));
        QCOMPARE(std::get<3>(send("GET", QStringLiteral("sub/edited.txt"))), QByteArray("sub/edited.txt and more"));
        // Deleted behind the server, then by a client: done, not a server error.
        QVERIFY(QFile::remove(root.filePath(QStringLiteral("sub/added.txt"))));
        // The listing above has shown this file to the client, so the server knew of it when it
        // vanished. The DELETE still reports success, and the GET after it finds nothing.
        QCOMPARE(std::get<0>(send("DELETE", QStringLiteral("sub/added.txt"))), 204);
        QCOMPARE(std::get<0>(send("GET", QStringLiteral("sub/added.txt"))), 404);
        server.stop();
    }

    // A file whose content a client replaces keeps its id, and has it and its new
    // etag after a restart too; the server's own record of it never shows.
    void replacedFileKeepsItsIdAcrossRestarts()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        QFile file(root.filePath(QStringLiteral("notes.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("first") == 5);
        file.close();
        TestServerProcess server;
        setUpServer(server, root.path());
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const auto [status, etag, id, body] = sendTo(server, "GET", QStringLiteral("notes.txt"));
        QCOMPARE(status, 200);
        QVERIFY(!id.isEmpty());

        const auto [putStatus, putEtag, putId, putBody] = sendTo(server, "PUT", QStringLiteral("notes.txt"), "second version");
        // 204 tells that an existing file was replaced; a new one would give 201. The answer to
        // the PUT itself carries the id and the new ETag.
        QCOMPARE(putStatus, 204);
        QCOMPARE(putId, id);
        QVERIFY(putEtag != etag);
        server.stop();

        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Expects the ETag from the PUT and the id from before it, so both have to outlast the
        // server process.
        QCOMPARE(sendTo(server, "GET", QStringLiteral("notes.txt")), std::make_tuple(200, putEtag, id, QByteArray("second version")));
        const QByteArray listing = std::get<3>(sendTo(server, "PROPFIND", QString()));
        // One response for the folder itself and one for notes.txt. A third would mean that a file
        // of the server's own had slipped into the listing.
        QCOMPARE(listing.count("<d:response>"), 2);
        QVERIFY(!listing.contains("test-server"));
        server.stop();
    }

    // A file's control file describes its content now; with --keep-first-control-files
    // it describes the content the server first saw, though a client wrote a new one
    // since (with no control file) and nobody asked for the old one before. A new file
    // at the same path gets its own either way.
    void controlFilesAcrossChanges_data()
    {
        QTest::addColumn<bool>("keepFirst");
        QTest::newRow("made for each content") << false;
        QTest::newRow("--keep-first-control-files") << true;
    }
    void controlFilesAcrossChanges()
    {
        QFETCH(bool, keepFirst);
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
        // Looks for the hash as a complete header line, with the line breaks on both sides and the
        // lower-case digits that toHex() gives. The contents compared here, "first", "other" and
        // "newer", are all 5 bytes long, so a length could not tell them apart.
        const auto describes = [](const QByteArray &control, const QByteArray &content) {
            return control.contains("\nSHA-1: " + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex() + '\n');
        };
        QTemporaryDir root;
        QFile file(root.filePath(QStringLiteral("notes.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("first") == 5);
        file.close();
        TestServerProcess server;
        setUpServer(server, root.path());
        if (keepFirst)
            server.setExtraArguments({ QStringLiteral("--keep-first-control-files") });
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        // The first content is replaced before any control file has been requested, so with the
        // option the server must have kept what it needs by itself.
        const auto [putStatus, putEtag, putId, putBody] = sendTo(server, "PUT", QStringLiteral("notes.txt"), "other");
        QCOMPARE(putStatus, 204);
        const auto [status, etag, id, control] = sendTo(server, "GET", QStringLiteral("notes.txt?zsync"));
        QCOMPARE(status, 200);
        QCOMPARE(etag, putEtag); // the file's present ETag, whichever content the control file describes
        QVERIFY2(describes(control, keepFirst ? QByteArray("first") : QByteArray("other")), control.constData());

        // Deleting ends the file's history: the next PUT gives 201, and for this new file the
        // first content is "newer". Both rows therefore expect the same control file from here on.
        QCOMPARE(std::get<0>(sendTo(server, "DELETE", QStringLiteral("notes.txt"))), 204);
        QCOMPARE(std::get<0>(sendTo(server, "PUT", QStringLiteral("notes.txt"), "newer")), 201);
        const QByteArray newFileControl = std::get<3>(sendTo(server, "GET", QStringLiteral("notes.txt?zsync")));
        QVERIFY2(describes(newFileControl, "newer"), newFileControl.constData());
        server.stop();
    }

    void keepFirstControlFilesNeedsDeltaMetadata()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        TestServerProcess server;
        setUpServer(server, root.path());
        // The two options contradict each other, and the program has to refuse them at startup
        // instead of running with one of them ignored. Its message reaches errorString() because
        // the error output is captured.
        server.setExtraArguments({ QStringLiteral("--keep-first-control-files"), QStringLiteral("--without-delta-metadata") });
        server.setErrorOutput(TestServerProcess::ErrorOutput::Captured);
        QVERIFY(!server.start());
        QVERIFY2(server.errorString().contains(QStringLiteral("--keep-first-control-files needs the delta metadata")), qPrintable(server.errorString()));
    }

    // "--lose-answer" carries the request out and closes the connection without
    // an answer, the given number of times; the next one is answered. (Qt sends
    // a request again once when the connection closes before any answer: both
    // are lost here.)
    void loseAnswer()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        TestServerProcess server;
        setUpServer(server, root.path());
        // The count of 2 covers one sendTo() call: the PUT and the repeat that Qt sends. With a
        // count of 1 the repeat would be answered, and the first check below would not see status
        // 0.
        server.setExtraArguments({ QStringLiteral("--lose-answer"), QStringLiteral("PUT:notes.txt*2") });
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        QCOMPARE(std::get<0>(sendTo(server, "PUT", QStringLiteral("notes.txt"), "first")), 0);
        // Reading the file from disk proves that the upload was carried out although its answer
        // was lost.
        QFile stored(root.filePath(QStringLiteral("notes.txt")));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), QByteArray("first"));
        // The rule is used up, so this PUT is answered, with 204 instead of 201 because the lost
        // one had already created the file.
        QCOMPARE(std::get<0>(sendTo(server, "PUT", QStringLiteral("notes.txt"), "second")), 204);
        server.stop();
    }

    void loseAnswerRefusesAMalformedRule()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        TestServerProcess server;
        setUpServer(server, root.path());
        // "none" stands where a number of times belongs, so the rule cannot be read and the
        // program has to end before it is ready.
        server.setExtraArguments({ QStringLiteral("--lose-answer"), QStringLiteral("PUT:a.txt*none") });
        server.setErrorOutput(TestServerProcess::ErrorOutput::Captured);
        QVERIFY(!server.start());
        QVERIFY2(server.errorString().contains(QStringLiteral("--lose-answer needs VERB:path[*TIMES]")), qPrintable(server.errorString()));
    }

    void plainHttp_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("200 to everything") << 200;
        QTest::newRow("404 to everything") << 404;
    }

    // "--plain-http" stands for a web server that is not of the family: every
    // verb on every path gets the one status and an HTML page, the capabilities
    // and WebDAV paths too, and nothing of the folder is served.
    void plainHttp()
    {
        QFETCH(int, status);
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        QFile file(root.filePath(QStringLiteral("hello.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("hello\n") == 6);
        file.close();
        TestServerProcess server;
        setUpServer(server, root.path());
        server.setExtraArguments({ QStringLiteral("--plain-http"), QString::number(status) });
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        // The last path climbs out of the WebDAV folder: from /remote.php/webdav/ the two ".."
        // steps lead to the root, which gives /ocs/v1.php/cloud/capabilities. The empty path asks
        // for the WebDAV folder itself.
        for (const auto &[verb, path] : { std::pair<QByteArray, QString> { "GET", "hello.txt" }, { "PROPFIND", "" }, { "PUT", "new.txt" },
                 { "GET", "../../ocs/v1.php/cloud/capabilities?format=json" } }) {
            const auto [answer, etag, fileId, body] = sendTo(server, verb, path, verb == "PUT" ? QByteArray("new\n") : QByteArray());
            QVERIFY2(answer == status, qPrintable(verb + ' ' + path + ": " + QString::number(answer)));
            // The page has to name the status it came with, which ties the body to the row's
            // number.
            QVERIFY2(body.startsWith("<!DOCTYPE html>") && body.contains(QByteArray::number(status)), body.constData());
            QVERIFY(fileId.isEmpty());
        }
        // The PUT got the configured status, even 200 in one row, yet nothing may have been
        // stored.
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("new.txt"))));
        server.stop();
    }

    // The first two rows combine the plain mode with options that act on the served folder. The
    // others give a bad status: 99 lies below the range, and "ok" is no number. Each expected
    // message names the offending option or value.
    void plainHttpRefusesWhatNeedsTheTree_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("with --answer") << QStringList { "--plain-http", "200", "--answer", "GET:a=500" } << "--answer needs the tree";
        QTest::newRow("with --without-ocs") << QStringList { "--plain-http", "404", "--without-ocs" } << "--without-ocs needs the tree";
        QTest::newRow("status out of range") << QStringList { "--plain-http", "99" } << "a status from 200 to 599, not 99";
        QTest::newRow("status not a number") << QStringList { "--plain-http", "ok" } << "a status from 200 to 599, not ok";
    }

    void plainHttpRefusesWhatNeedsTheTree()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        TestServerProcess server;
        setUpServer(server, root.path());
        server.setExtraArguments(arguments);
        server.setErrorOutput(TestServerProcess::ErrorOutput::Captured);
        QVERIFY(!server.start());
        QVERIFY2(server.errorString().contains(error), qPrintable(server.errorString()));
    }

    // One server per folder; the next one removes what a killed one left in its
    // staging folder, but not the upload directories that clients resume.
    void oneServerPerFolderAndNoLeftovers()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
        QTemporaryDir root;
        const QString staging = root.filePath(QStringLiteral(".test-server-staging"));
        QVERIFY(QDir().mkpath(staging + QStringLiteral("/uploads/alice/4711")));
        // Two loose files directly in the staging folder stand for what a killed server left, and
        // one lies in an upload directory that a client may still resume. They exist before the
        // server starts, since the cleaning is expected at startup.
        for (const QString &name : { QStringLiteral("/body-aB3dE9"), QStringLiteral("/assembled-Zz0011"), QStringLiteral("/uploads/alice/4711/0000000000000000") }) {
            QFile leftover(staging + name);
            QVERIFY(leftover.open(QIODevice::WriteOnly) && leftover.write("partial") == 7);
        }

        TestServerProcess server;
        setUpServer(server, root.path());
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Lists files only, hidden ones included, so the uploads directory does not count. The
        // check directly follows start(), so the cleaning has to be done by the time the server is
        // ready.
        QCOMPARE(QDir(staging).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(QFileInfo::exists(staging + QStringLiteral("/uploads/alice/4711/0000000000000000")));

        TestServerProcess second;
        setUpServer(second, root.path());
        second.setErrorOutput(TestServerProcess::ErrorOutput::Captured);
        QVERIFY(!second.start());
        QVERIFY2(second.errorString().contains(QStringLiteral("is served by another test-server already")), qPrintable(second.errorString()));
        // The refused second server must not disturb the first, which still runs and still answers
        // a listing.
        QVERIFY(server.isRunning());
        QCOMPARE(std::get<0>(sendTo(server, "PROPFIND", QString())), 207);
        server.stop();
    }
};

// Supplies main() with an application object, which the network manager and the waits for signals
// need for their event loop. The moc output is included after the class because a Q_OBJECT class
// defined in a source file needs its generated code in the same place.
QTEST_MAIN(TestTestServerProcess)
#include "testtestserverprocess.moc"
