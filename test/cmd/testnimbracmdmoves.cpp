// nimbracmd end to end, changes of the user that meet a change of another client
// (moves, removals, files new on both sides): the built program syncs against the
// test-server program, both as processes of their own, on 127.0.0.1, and the test
// looks at both folders and the server's request log.
// Program paths come from the environment (NIMBRACMD, TEST_SERVER); HOME and the
// XDG folders of the program lie in a temporary folder.

#include "testserverprocess.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <utime.h>

namespace {

const QString serverUser = QStringLiteral("alice");
const QString serverPassword = QStringLiteral("Pw-7c2d90ab");
constexpr int programTimeoutMs = 120000;

bool writeFile(const QString &path, const QByteArray &content, qint64 modificationTime)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    struct utimbuf times = { modificationTime, modificationTime };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Every file below `root` but the journal and the server's own folder, by
/// relative path, with its content; folders with "/" as content.
QMap<QString, QByteArray> treeContent(const QString &root)
{
    static const QRegularExpression journal(QStringLiteral("^\\.sync_[0-9a-f]{12}\\.db(-wal|-shm|-journal)?$"));
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = QDir(root).relativeFilePath(it.filePath());
        if (journal.match(relative).hasMatch() || relative.startsWith(QLatin1String(".test-server-staging")))
            continue;
        tree.insert(relative, it.fileInfo().isDir() ? QByteArray("/") : readFile(it.filePath()));
    }
    return tree;
}

QString describe(const QMap<QString, QByteArray> &tree)
{
    QStringList lines;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        lines << it.key() + QStringLiteral(": ") + QString::fromUtf8(it.value()).trimmed();
    return lines.join(QLatin1Char('\n'));
}

/// The conflict copies in `tree`, with their content.
QMap<QString, QByteArray> conflictCopies(const QMap<QString, QByteArray> &tree)
{
    QMap<QString, QByteArray> copies;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.key().contains(QLatin1String("(conflicted copy")))
            copies.insert(it.key(), it.value());
    }
    return copies;
}

struct ProgramRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray standardError;
};

class ServerProcess
{
public:
    bool start(const QString &root, const QString &logFile, const QStringList &extraArguments)
    {
        _logFile = logFile;
        _process.setProgram(qEnvironmentVariable("TEST_SERVER"));
        _process.setRoot(root);
        _process.setAccount(serverUser, serverPassword);
        _process.setRequestLog(logFile);
        _process.setExtraArguments(extraArguments);
        _process.setStartTimeout(30000);
        _process.setReadyTimeout(30000);
        if (_process.start())
            return true;
        qWarning("%s", qPrintable(_process.errorString()));
        return false;
    }

    void stop() { _process.stop(); }
    int port() const { return _process.url().port(); }

    QString webDavUrl() const
    {
        QString text = _process.url().toString();
        while (text.endsWith(QLatin1Char('/')))
            text.chop(1);
        return text + QStringLiteral("/remote.php/webdav/");
    }

    void clearRequestLog() const { QFile(_logFile).resize(0); }
    /// The log lines whose verb is one of `verbs`.
    QStringList requestsOf(const QStringList &verbs) const
    {
        QStringList matching;
        for (const QString &line : QString::fromUtf8(readFile(_logFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (verbs.contains(line.section(QLatin1Char(' '), 0, 0)))
                matching << line;
        }
        return matching;
    }

    /// Sends what another WebDAV client would send; whether it succeeded.
    bool send(const QByteArray &verb, const QString &path, const QByteArray &body = {},
        const QMap<QByteArray, QByteArray> &headers = {}) const
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(webDavUrl() + path));
        request.setRawHeader("Authorization", "Basic " + (serverUser + QLatin1Char(':') + serverPassword).toUtf8().toBase64());
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            request.setRawHeader(it.key(), it.value());
        QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError;
        if (!ok)
            qWarning("%s %s: %s", verb.constData(), qPrintable(path), qPrintable(reply->errorString()));
        delete reply;
        return ok;
    }
    bool move(const QString &path, const QString &destination) const
    {
        return send("MOVE", path, {}, { { "Destination", QUrl(webDavUrl() + destination).toEncoded() } });
    }
    bool remove(const QString &path) const { return send("DELETE", path); }
    bool put(const QString &path, const QByteArray &content, qint64 modificationTime) const
    {
        return send("PUT", path, content, { { "X-LT-Mtime", QByteArray::number(modificationTime) } });
    }

private:
    LNT::Test::TestServerProcess _process;
    QString _logFile;
};

} // namespace

class TestNimbracmdMoves : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _work;
    std::unique_ptr<ServerProcess> _server;
    QString _serverRoot;
    QString _localRoot;
    qint64 _past = 0;

    int _port = 0;

    QString workPath(const QString &name) const { return _work->filePath(name); }

    /// Starts the server, again on the port of its first start: the journal's
    /// name depends on the server's URL.
    bool startServer(const QStringList &extraArguments = {})
    {
        if (_server)
            _server->stop();
        _server = std::make_unique<ServerProcess>();
        const QStringList port = _port ? QStringList { QStringLiteral("--port"), QString::number(_port) } : QStringList();
        if (!_server->start(_serverRoot, workPath(QStringLiteral("requests.log")), port + extraArguments))
            return false;
        _port = _server->port();
        return true;
    }

    /// Starts the program with the usual command line; the caller waits for it.
    void startSync(QProcess &process, const QStringList &extraArguments = {}) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = workPath(QStringLiteral("home"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        for (const char *proxy : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY" })
            environment.remove(QString::fromLatin1(proxy));
        process.setProcessEnvironment(environment);
        process.setProgram(qEnvironmentVariable("NIMBRACMD"));
        process.setArguments(QStringList { QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"),
                                 serverPassword }
            + extraArguments + QStringList { _localRoot, _server->webDavUrl() });
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
    }

    ProgramRun sync(const QStringList &extraArguments = {}) const
    {
        QProcess process;
        startSync(process, extraArguments);
        ProgramRun run;
        run.finished = process.waitForFinished(programTimeoutMs) && process.exitStatus() == QProcess::NormalExit;
        if (!run.finished) {
            process.kill();
            process.waitForFinished();
        }
        run.exitCode = process.exitCode();
        run.standardError = process.readAllStandardError();
        return run;
    }

    /// The run's lines that name `path` as not synchronised.
    static QList<QByteArray> notSynchronisedLines(const ProgramRun &run, const QString &path)
    {
        QList<QByteArray> lines;
        for (const QByteArray &line : run.standardError.split('\n')) {
            if (line.startsWith("Not synchronised: \"" + path.toUtf8() + "\" ("))
                lines << line;
        }
        return lines;
    }

    QString bothTrees() const
    {
        return QStringLiteral("server:\n") + describe(treeContent(_serverRoot)) + QStringLiteral("\nlocal:\n")
            + describe(treeContent(_localRoot));
    }

private slots:
    /// The run's own messages, without its log lines (which start with the time).
    static QByteArray messages(const ProgramRun &run)
    {
        static const QRegularExpression logLine(QStringLiteral("^\\d\\d-\\d\\d \\d\\d:\\d\\d:"));
        QList<QByteArray> lines;
        for (const QByteArray &line : run.standardError.split('\n')) {
            if (!logLine.match(QString::fromUtf8(line)).hasMatch())
                lines << line;
        }
        return lines.join('\n').right(3000);
    }

    /// The lines of the run's output that name `path` in double quotes, as
    /// the program names files.
    static QList<QByteArray> linesNaming(const ProgramRun &run, const QString &path)
    {
        QList<QByteArray> lines;
        for (const QByteArray &line : run.standardError.split('\n')) {
            if (line.contains("\"" + path.toUtf8() + "\""))
                lines << line;
        }
        return lines;
    }

    void initTestCase()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("NIMBRACMD")).isExecutable(), "NIMBRACMD must name the program");
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
    }

    void init()
    {
        _work = std::make_unique<QTemporaryDir>();
        QVERIFY(_work->isValid());
        _serverRoot = workPath(QStringLiteral("server"));
        _localRoot = workPath(QStringLiteral("local"));
        QVERIFY(QDir().mkpath(_localRoot));
        QVERIFY(QDir().mkpath(workPath(QStringLiteral("home"))));
        _past = QDateTime::currentSecsSinceEpoch() - 7 * 24 * 3600;
        _port = 0;
    }

    void cleanup()
    {
        _server.reset();
        _work.reset();
    }

    void renameAlikeOnBothSides_data()
    {
        QTest::addColumn<QString>("original"); // a file, or a folder holding "g.txt"
        QTest::addColumn<QString>("renamed");
        QTest::addColumn<bool>("editedHere");
        QTest::addColumn<bool>("editedOnServer");
        QTest::addColumn<bool>("moveAnswerLost"); // the program's own MOVE, done by the server, its answer cut

        const QList<std::pair<QString, QString>> renames = { { QStringLiteral("f.txt"), QStringLiteral("fx.txt") },
            { QStringLiteral("D"), QStringLiteral("Dx") } };
        for (const auto &[original, renamed] : renames) {
            const char *kind = original == QLatin1String("D") ? "folder" : "file";
            QTest::addRow("%s, unchanged", kind) << original << renamed << false << false << false;
            QTest::addRow("%s, edited here", kind) << original << renamed << true << false << false;
            QTest::addRow("%s, edited on the server", kind) << original << renamed << false << true << false;
            QTest::addRow("%s, edited on both sides", kind) << original << renamed << true << true << false;
            QTest::addRow("%s, renamed here, its MOVE's answer lost", kind) << original << renamed << false << false << true;
            QTest::addRow("%s, renamed here, its MOVE's answer lost, edited after", kind)
                << original << renamed << true << false << true;
        }
    }

    // A rename made alike on both sides (by another client, or by this
    // program's own MOVE whose answer never came) is one move: the record
    // follows it, an edit of one side goes to the other as an ordinary edit,
    // and only edits on both sides make a conflict copy.
    void renameAlikeOnBothSides()
    {
        QFETCH(QString, original);
        QFETCH(QString, renamed);
        QFETCH(bool, editedHere);
        QFETCH(bool, editedOnServer);
        QFETCH(bool, moveAnswerLost);

        const bool isFolder = original == QLatin1String("D");
        const QString file = isFolder ? original + QStringLiteral("/g.txt") : original;
        const QString renamedFile = isFolder ? renamed + QStringLiteral("/g.txt") : renamed;
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + file, "synced content\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/other.txt"), "untouched\n", _past));
        QVERIFY(startServer(moveAnswerLost ? QStringList { QStringLiteral("--lose-answer"), QStringLiteral("MOVE:%1").arg(original) }
                                           : QStringList()));
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(QFile::rename(_localRoot + QLatin1Char('/') + original, _localRoot + QLatin1Char('/') + renamed));
        if (moveAnswerLost) {
            const ProgramRun cut = sync();
            QVERIFY(cut.finished);
            QVERIFY2(cut.exitCode != 0, cut.standardError.right(2000).constData());
            QVERIFY2(QFileInfo::exists(_serverRoot + QLatin1Char('/') + renamedFile), qPrintable(bothTrees()));
        } else {
            QVERIFY(_server->move(original, renamed));
        }
        const QByteArray localEdit = "edited here, a longer line\n";
        const QByteArray serverEdit = "edited on the server\n";
        if (editedHere)
            QVERIFY(writeFile(_localRoot + QLatin1Char('/') + renamedFile, localEdit, _past + 100));
        if (editedOnServer)
            QVERIFY(_server->put(renamedFile, serverEdit, _past + 200));
        _server->clearRequestLog();

        const ProgramRun run = sync();
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, run.standardError.right(3000).constData());

        const QMap<QString, QByteArray> local = treeContent(_localRoot);
        const QMap<QString, QByteArray> copies = conflictCopies(local);
        QMap<QString, QByteArray> localWithoutCopies = local;
        for (auto it = copies.cbegin(); it != copies.cend(); ++it)
            localWithoutCopies.remove(it.key());
        QVERIFY2(localWithoutCopies == treeContent(_serverRoot), qPrintable(bothTrees()));
        QVERIFY2(!local.contains(file) && local.contains(renamedFile), qPrintable(bothTrees()));

        const QByteArray expected = editedOnServer ? serverEdit : editedHere ? localEdit : QByteArray("synced content\n");
        QCOMPARE(local.value(renamedFile), expected);
        if (editedHere && editedOnServer) {
            // Both changed the content: the user's edit is kept beside it.
            QCOMPARE(copies.size(), 1);
            QCOMPARE(copies.first(), localEdit);
        } else {
            QVERIFY2(copies.isEmpty(), qPrintable(bothTrees()));
            // Only what changed travels, and in its one direction.
            const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE" }).filter(QStringLiteral("/remote.php/"));
            const QStringList expectedVerbs = editedHere ? QStringList { QStringLiteral("PUT") }
                : editedOnServer                         ? QStringList { QStringLiteral("GET") }
                                                         : QStringList();
            QStringList verbs;
            for (const QString &line : transfers)
                verbs << line.section(QLatin1Char(' '), 0, 0);
            QVERIFY2(verbs == expectedVerbs, qPrintable(transfers.join(QLatin1Char('\n'))));
        }

        // Nothing is left for the next run.
        _server->clearRequestLog();
        const ProgramRun next = sync();
        QCOMPARE(next.exitCode, 0);
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    void moveIntoFolderTheServerMadeAFile_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination"); // below "b"
        QTest::addColumn<QString>("sourceFile"); // the file that must stay on the server

        QTest::newRow("file into the folder") << "c.txt" << "b/a" << "c.txt";
        QTest::newRow("file into a folder below it") << "c.txt" << "b/deep/a" << "c.txt";
        QTest::newRow("folder into the folder") << "S" << "b/S" << "S/s.txt";
        // The source's folder is not listed again on the server unless the run
        // asks for it; "x" is looked at after "b", "S" before it.
        QTest::newRow("file of a folder into the folder") << "S/s.txt" << "b/a" << "S/s.txt";
        QTest::newRow("file of a folder looked at later into the folder") << "x/x.txt" << "b/a" << "x/x.txt";
        QTest::newRow("file of a folder looked at later into a folder below it") << "x/x.txt" << "b/deep/a" << "x/x.txt";
    }

    // The user moves a synced file or folder into synced folder "b" while
    // another client replaces "b" by a file: the local "b" stays only as a
    // conflict copy, which never goes up. The move's source stays on the server
    // and comes back here, the run names it, and no later run removes it.
    void moveIntoFolderTheServerMadeAFile()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(QString, sourceFile);

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/c.txt"), "moved file\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/S/s.txt"), "in moved folder\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/x/x.txt"), "in a folder after b\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/b/old.txt"), "old\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/b/deep/d.txt"), "deep\n", _past));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        const QByteArray sourceContent = readFile(_serverRoot + QLatin1Char('/') + sourceFile);

        QVERIFY(QFile::rename(_localRoot + QLatin1Char('/') + source, _localRoot + QLatin1Char('/') + destination));
        QVERIFY(_server->send("DELETE", QStringLiteral("b")));
        QVERIFY(_server->put(QStringLiteral("b"), "the server's file b\n", _past + 300));

        const ProgramRun first = sync();
        QVERIFY(first.finished);
        QVERIFY2(readFile(_serverRoot + QLatin1Char('/') + sourceFile) == sourceContent, qPrintable(bothTrees()));
        QVERIFY2(readFile(_localRoot + QLatin1Char('/') + sourceFile) == sourceContent, qPrintable(bothTrees()));
        // The move was not carried out, and the run says so.
        QVERIFY2(first.exitCode != 0 || !notSynchronisedLines(first, source).isEmpty(), first.standardError.right(3000).constData());
        // What the user moved is in the local conflict copy of "b".
        const QMap<QString, QByteArray> copies = conflictCopies(treeContent(_localRoot));
        const QString movedFile = destination.mid(2) + sourceFile.mid(source.size());
        const bool keptInCopy = std::any_of(copies.keyBegin(), copies.keyEnd(), [&](const QString &path) {
            return path.endsWith(QLatin1Char('/') + movedFile) && copies.value(path) == sourceContent;
        });
        QVERIFY2(keptInCopy, qPrintable(bothTrees()));

        _server->clearRequestLog();
        const ProgramRun second = sync();
        QCOMPARE(second.exitCode, 0);
        QVERIFY2(_server->requestsOf({ "DELETE" }).isEmpty(), qPrintable(_server->requestsOf({ "DELETE" }).join(QLatin1Char('\n'))));
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + sourceFile), sourceContent);
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + sourceFile), sourceContent);
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/b")), QByteArray("the server's file b\n"));
    }

    void fileNewOnBothSidesAfterTheFirstSync_data()
    {
        QTest::addColumn<QString>("history"); // what the runs before did
        QTest::newRow("the last synced file deleted") << "deleted";
        QTest::newRow("a first run on two empty trees") << "empty";
        QTest::newRow("the only synced folder put on the unsynced list") << "unsynced";
    }

    // Once a run has completed, a file that the user and another client both
    // create is two versions, however few records the journal has left: the
    // same size and second without a checksum prove nothing then, and what the
    // user wrote is kept, also after another client's later edit comes down.
    void fileNewOnBothSidesAfterTheFirstSync()
    {
        QFETCH(QString, history);

        QVERIFY(QDir().mkpath(_serverRoot));
        if (history == QLatin1String("deleted"))
            QVERIFY(writeFile(_serverRoot + QStringLiteral("/f.txt"), "synced\n", _past));
        if (history == QLatin1String("unsynced"))
            QVERIFY(writeFile(_serverRoot + QStringLiteral("/D/x.txt"), "left out later\n", _past));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        if (history == QLatin1String("deleted")) {
            QVERIFY(QFile::remove(_localRoot + QStringLiteral("/f.txt")));
            QCOMPARE(sync().exitCode, 0);
            QVERIFY2(!QFileInfo::exists(_serverRoot + QStringLiteral("/f.txt")), qPrintable(bothTrees()));
        } else if (history == QLatin1String("unsynced")) {
            const QString list = workPath(QStringLiteral("unsynced.txt"));
            QVERIFY(writeFile(list, "D\n", _past));
            QCOMPARE(sync({ QStringLiteral("--unsyncedfolders"), list }).exitCode, 0);
            QVERIFY2(!QFileInfo::exists(_localRoot + QStringLiteral("/D")), qPrintable(bothTrees()));
        }

        // Equal in size and second, different in content, without a checksum.
        const QByteArray userContent = "LOCAL\n";
        QVERIFY(writeFile(_localRoot + QStringLiteral("/g.txt"), userContent, _past + 500));
        QVERIFY(_server->put(QStringLiteral("g.txt"), "SERVR\n", _past + 500));
        const auto holdsUserContent = [&] {
            const QMap<QString, QByteArray> local = treeContent(_localRoot);
            const QMap<QString, QByteArray> server = treeContent(_serverRoot);
            return std::find(local.cbegin(), local.cend(), userContent) != local.cend()
                || std::find(server.cbegin(), server.cend(), userContent) != server.cend();
        };

        const ProgramRun run = sync();
        QVERIFY(run.finished);
        QVERIFY2(holdsUserContent(), qPrintable(bothTrees()));
        QVERIFY2(readFile(_localRoot + QStringLiteral("/g.txt")) == readFile(_serverRoot + QStringLiteral("/g.txt")),
            qPrintable(bothTrees()));

        QVERIFY(_server->put(QStringLiteral("g.txt"), "a later edit of another client\n", _past + 900));
        const ProgramRun later = sync();
        QVERIFY2(later.exitCode == 0, messages(later).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/g.txt")), QByteArray("a later edit of another client\n"));
        QVERIFY2(holdsUserContent(), qPrintable(bothTrees()));
    }

    // A first run killed after it recorded files (before its end records that
    // a run completed) leaves the next run a first sync: copies made by hand
    // on both sides are taken as equal without a transfer, and nothing of
    // either side is lost.
    void firstRunKilledLeavesAFirstSync()
    {
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/same.txt"), "copied by hand\n", _past));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/same.txt"), "copied by hand\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/down.txt"), "only on the server\n", _past));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/up.txt"), "only here\n", _past));
        // The download's answer is held back: the program is killed while it waits.
        QVERIFY(startServer({ QStringLiteral("--delay"), QStringLiteral("GET:down.txt=60000") }));
        {
            QProcess process;
            startSync(process);
            QVERIFY(process.waitForStarted(programTimeoutMs));
            QVERIFY(QTest::qWaitFor([&] { return !_server->requestsOf({ "GET" }).filter(QStringLiteral("/down.txt")).isEmpty(); },
                programTimeoutMs));
            QCOMPARE(process.state(), QProcess::Running);
            ::kill(pid_t(process.processId()), SIGKILL);
            QVERIFY(process.waitForFinished(programTimeoutMs));
        }
        QVERIFY2(!QFileInfo::exists(_localRoot + QStringLiteral("/down.txt")), qPrintable(bothTrees()));

        // Another pair of copies made by hand meanwhile.
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/later.txt"), "also copied by hand\n", _past + 50));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/later.txt"), "also copied by hand\n", _past + 50));
        QVERIFY(startServer());
        _server->clearRequestLog();
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, messages(next).constData());
        const QMap<QString, QByteArray> local = treeContent(_localRoot);
        QVERIFY2(local == treeContent(_serverRoot), qPrintable(bothTrees()));
        QVERIFY2(conflictCopies(local).isEmpty(), qPrintable(bothTrees()));
        QCOMPARE(local.value(QStringLiteral("down.txt")), QByteArray("only on the server\n"));
        QCOMPARE(local.value(QStringLiteral("up.txt")), QByteArray("only here\n"));
        const QStringList transfers = _server->requestsOf({ "GET", "PUT" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.filter(QStringLiteral("same.txt")).isEmpty() && transfers.filter(QStringLiteral("later.txt")).isEmpty(),
            qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    void failedListingBelowARemoval_data()
    {
        QTest::addColumn<QString>("failing"); // the folder whose listing fails
        QTest::addColumn<QString>("fault"); // "503" once, "403" or "dropped" (the connection closed) every time
        QTest::addColumn<QString>("change"); // of another client, in the failing folder ("C": in "C/s")
        QTest::addColumn<bool>("replacedByFile"); // the user put a file in the folder's place

        for (const QString &failing : { QStringLiteral("C/s"), QStringLiteral("C/s/t") }) {
            for (const QString &fault : { QStringLiteral("503"), QStringLiteral("403") }) {
                for (const QString &change : { QStringLiteral("new file"), QStringLiteral("edited file"), QStringLiteral("moved-in file") })
                    QTest::addRow("%s, %s, %s", qPrintable(failing), qPrintable(fault), qPrintable(change))
                        << failing << fault << change << false;
            }
        }
        // The folder's own listing, and a dropped connection, did keep it before.
        QTest::newRow("C, 503, new file") << "C" << "503" << "new file" << false;
        QTest::newRow("C, 403, new file") << "C" << "403" << "new file" << false;
        QTest::newRow("C/s, dropped, new file") << "C/s" << "dropped" << "new file" << false;
        QTest::newRow("C replaced by a file, C/s, 503, new file") << "C/s" << "503" << "new file" << true;
        QTest::newRow("C replaced by a file, C/s/t, 403, edited file") << "C/s/t" << "403" << "edited file" << true;
    }

    // The user removes synced folder "C" (or puts a file in its place) while
    // another client changes something below it, and the server fails to list
    // the folder that holds the change. What the server holds there is
    // unknown: that folder and every folder above it stay on the server, the
    // run names it and fails, and the next run brings the change down.
    void failedListingBelowARemoval()
    {
        QFETCH(QString, failing);
        QFETCH(QString, fault);
        QFETCH(QString, change);
        QFETCH(bool, replacedByFile);

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/C/c.txt"), "c\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/C/s/d.txt"), "d\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/C/s/t/d.txt"), "deeper d\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/m.txt"), "moved by another client\n", _past));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(QDir(_localRoot + QStringLiteral("/C")).removeRecursively());
        const QByteArray userFile = "the user's file in the folder's place\n";
        if (replacedByFile)
            QVERIFY(writeFile(_localRoot + QStringLiteral("/C"), userFile, _past + 100));
        const QString changedFolder = failing == QLatin1String("C") ? QStringLiteral("C/s") : failing;
        QString changed;
        QByteArray changedContent;
        if (change == QLatin1String("new file")) {
            changed = changedFolder + QStringLiteral("/new.txt");
            changedContent = "new from another client\n";
            QVERIFY(_server->put(changed, changedContent, _past + 200));
        } else if (change == QLatin1String("edited file")) {
            changed = changedFolder + QStringLiteral("/d.txt");
            changedContent = "edited by another client\n";
            QVERIFY(_server->put(changed, changedContent, _past + 200));
        } else {
            changed = changedFolder + QStringLiteral("/m.txt");
            changedContent = "moved by another client\n";
            QVERIFY(_server->move(QStringLiteral("m.txt"), changed));
        }

        const QStringList faultArguments = fault == QLatin1String("dropped")
            ? QStringList { QStringLiteral("--lose-answer"), QStringLiteral("PROPFIND:%1").arg(failing) }
            : QStringList { QStringLiteral("--answer"),
                  QStringLiteral("PROPFIND:%1=%2%3").arg(failing, fault, fault == QLatin1String("503") ? QStringLiteral("*1") : QString()) };
        QVERIFY(startServer(faultArguments));
        const ProgramRun failed = sync();
        QVERIFY(failed.finished);
        QVERIFY2(failed.exitCode == 1, messages(failed).constData());
        QVERIFY2(!linesNaming(failed, failing).isEmpty(), messages(failed).constData());
        // Neither the failing folder nor one above it went from the server.
        for (const QString &line : _server->requestsOf({ "DELETE", "PUT", "MOVE" })) {
            const QString target = QUrl::fromPercentEncoding(line.section(QLatin1Char(' '), 1, 1).toUtf8());
            for (QString folder = failing; !folder.isEmpty(); folder = folder.section(QLatin1Char('/'), 0, -2))
                QVERIFY2(!target.endsWith(QLatin1Char('/') + folder), qPrintable(line));
        }
        QVERIFY2(readFile(_serverRoot + QLatin1Char('/') + changed) == changedContent, qPrintable(bothTrees()));

        QVERIFY(startServer());
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, messages(next).constData());
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + changed), changedContent);
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + changed), changedContent);
        QMap<QString, QByteArray> local = treeContent(_localRoot);
        const QMap<QString, QByteArray> copies = conflictCopies(local);
        if (replacedByFile) {
            // The user's file stays here beside the folder that came back.
            QVERIFY2(std::find(copies.cbegin(), copies.cend(), userFile) != copies.cend(), qPrintable(bothTrees()));
        }
        for (auto it = copies.cbegin(); it != copies.cend(); ++it)
            local.remove(it.key());
        QVERIFY2(local == treeContent(_serverRoot), qPrintable(bothTrees()));

        // Nothing is left for the run after.
        _server->clearRequestLog();
        QCOMPARE(sync().exitCode, 0);
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    void failedListingOfAMovedFolder_data()
    {
        QTest::addColumn<QString>("mover"); // "user" (here) or "other client" (on the server)
        QTest::addColumn<QString>("fault"); // the answer to the moved folder's listing, once
        QTest::addColumn<bool>("parentRemoved"); // the other client also removes the folder the move left
        for (const QString &fault : { QStringLiteral("403"), QStringLiteral("404"), QStringLiteral("503") }) {
            QTest::addRow("user, %s", qPrintable(fault)) << "user" << fault << false;
            QTest::addRow("other client, %s", qPrintable(fault)) << "other client" << fault << false;
            QTest::addRow("other client, %s, parent removed", qPrintable(fault)) << "other client" << fault << true;
        }
    }

    // A synced folder is moved to "E" on one side (the user's "D", or the
    // other client's "P/D", "P" removed too in some rows) while the other
    // side edits a file in it; the server answers the listing of the moved
    // folder with an error once. The move is left undone: the run fails
    // naming it (a refusal is no success either), nothing of the source goes
    // with a removal of "P", and the next run makes the move and brings the
    // edit across.
    void failedListingOfAMovedFolder()
    {
        QFETCH(QString, mover);
        QFETCH(QString, fault);
        QFETCH(bool, parentRemoved);

        const bool userMoves = mover == QLatin1String("user");
        // The user moves a folder the root's listing shows: a move of one
        // below it that the server changed is no move (a new folder here).
        const QString source = userMoves ? QStringLiteral("D") : QStringLiteral("P/D");
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + source + QStringLiteral("/d.txt"), "d\n", _past));
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + source + QStringLiteral("/e.txt"), "e\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/P/p.txt"), "p\n", _past));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        // The listing the run needs is of the folder's place on the server:
        // the old name for the user's move, the new one for the other client's.
        const QByteArray edit = "edited while the folder moved\n";
        if (userMoves) {
            QVERIFY(QDir(_localRoot).rename(source, QStringLiteral("E")));
            QVERIFY(_server->put(source + QStringLiteral("/e.txt"), edit, _past + 200));
        } else {
            QVERIFY(_server->move(source, QStringLiteral("E")));
            if (parentRemoved)
                QVERIFY(_server->remove(QStringLiteral("P")));
            QVERIFY(writeFile(_localRoot + QLatin1Char('/') + source + QStringLiteral("/e.txt"), edit, _past + 200));
        }
        const QString listed = userMoves ? source : QStringLiteral("E");

        QVERIFY(startServer({ QStringLiteral("--answer"), QStringLiteral("PROPFIND:%1=%2*1").arg(listed, fault) }));
        _server->clearRequestLog();
        const ProgramRun failed = sync();
        QVERIFY(failed.finished);
        // The edit made in the source here is still there.
        if (!userMoves)
            QVERIFY2(readFile(_localRoot + QLatin1Char('/') + source + QStringLiteral("/e.txt")) == edit, qPrintable(bothTrees()));
        QVERIFY2(failed.exitCode == 1, messages(failed).constData());
        QVERIFY2(!linesNaming(failed, source).isEmpty() || !linesNaming(failed, QStringLiteral("E")).isEmpty(), messages(failed).constData());
        const QStringList deletes = _server->requestsOf({ "DELETE" });
        QVERIFY2(deletes.isEmpty(), qPrintable(deletes.join(QLatin1Char('\n'))));

        QVERIFY(startServer());
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, messages(next).constData());
        const QMap<QString, QByteArray> local = treeContent(_localRoot);
        QVERIFY2(conflictCopies(local).isEmpty(), qPrintable(bothTrees()));
        QVERIFY2(local == treeContent(_serverRoot), qPrintable(bothTrees()));
        QCOMPARE(local.value(QStringLiteral("E/e.txt")), edit);
        QCOMPARE(local.value(QStringLiteral("E/d.txt")), QByteArray("d\n"));
        QVERIFY2(!QFileInfo::exists(_localRoot + QLatin1Char('/') + source), qPrintable(bothTrees()));
        QCOMPARE(QFileInfo::exists(_localRoot + QStringLiteral("/P")), !parentRemoved);
    }

    void fileInPlaceOfAFolderHoldingUnsyncedEntries_data()
    {
        QTest::addColumn<bool>("knownBefore"); // a run saw the other client's hidden file before the user's change
        QTest::newRow("hidden file seen by an earlier run") << true;
        QTest::newRow("hidden file new in the same round") << false;
    }

    // Another client keeps a hidden file (which this client does not sync) in
    // synced folder "F"; the user replaces "F" here by a file. The server's
    // folder cannot give way without taking that file along: it stays, with
    // the hidden file, and the user's file is kept here as a conflict copy.
    void fileInPlaceOfAFolderHoldingUnsyncedEntries()
    {
        QFETCH(bool, knownBefore);

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/F/a.txt"), "a\n", _past));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        const QByteArray hidden = "another client's hidden file\n";
        QVERIFY(_server->put(QStringLiteral("F/.hidden.txt"), hidden, _past + 100));
        if (knownBefore) {
            QCOMPARE(sync().exitCode, 0);
            QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/F/.hidden.txt")));
        }

        QVERIFY(QDir(_localRoot + QStringLiteral("/F")).removeRecursively());
        const QByteArray userFile = "the user's file in the folder's place\n";
        QVERIFY(writeFile(_localRoot + QStringLiteral("/F"), userFile, _past + 200));
        _server->clearRequestLog();
        const ProgramRun run = sync();
        QVERIFY2(run.finished && run.exitCode == 0, messages(run).constData());
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/F/.hidden.txt")), hidden);
        const QStringList deletes = _server->requestsOf({ "DELETE" });
        QVERIFY2(deletes.filter(QStringLiteral("/F ")).isEmpty(), qPrintable(deletes.join(QLatin1Char('\n'))));
        const QMap<QString, QByteArray> copies = conflictCopies(treeContent(_localRoot));
        QVERIFY2(std::find(copies.cbegin(), copies.cend(), userFile) != copies.cend(), qPrintable(bothTrees()));

        // Nothing is left for the run after but naming the copy.
        _server->clearRequestLog();
        QCOMPARE(sync().exitCode, 0);
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/F/.hidden.txt")), hidden);
    }

    void folderMovedHereWhileTheServerAddsToIt_data()
    {
        QTest::addColumn<QString>("target"); // where the user moves folder "A"
        QTest::addColumn<bool>("hiddenOnServer"); // "A" holds a file of another client that this side leaves out
        for (const bool hidden : { false, true }) {
            const char *holding = hidden ? ", holding a hidden file on the server" : "";
            // Found after "A" itself is looked at (its place sorts later, below a folder).
            QTest::addRow("into a folder listed after it%s", holding) << "C/C" << hidden;
            // Found in the same listing, before "A" is entered.
            QTest::addRow("beside it%s", holding) << "Z" << hidden;
        }
    }

    // The user moves synced folder "A" while another client adds a file to it.
    // The move goes up as one move: nothing in it is deleted on the server
    // (whether the move is found before or after the folder is looked at),
    // and the new file comes down into the moved folder.
    void folderMovedHereWhileTheServerAddsToIt()
    {
        QFETCH(QString, target);
        QFETCH(bool, hiddenOnServer);

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/A/b.txt"), "b\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/A/S/s.txt"), "s\n", _past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/C/c.txt"), "c\n", _past));
        if (hiddenOnServer)
            QVERIFY(writeFile(_serverRoot + QStringLiteral("/A/.hidden.txt"), "another client's hidden file\n", _past));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(QDir(_localRoot).rename(QStringLiteral("A"), target));
        QVERIFY(_server->put(QStringLiteral("A/new.txt"), "new from another client\n", _past + 200));
        _server->clearRequestLog();
        const ProgramRun run = sync();
        QVERIFY2(run.finished && run.exitCode == 0, messages(run).constData());
        const QStringList deletes = _server->requestsOf({ "DELETE" });
        QVERIFY2(deletes.isEmpty(), qPrintable(deletes.join(QLatin1Char('\n'))));

        QCOMPARE(sync().exitCode, 0);
        const QMap<QString, QByteArray> local = treeContent(_localRoot);
        QMap<QString, QByteArray> server = treeContent(_serverRoot);
        server.remove(target + QStringLiteral("/.hidden.txt")); // not synced here
        QVERIFY2(local == server, qPrintable(bothTrees()));
        QCOMPARE(local.value(target + QStringLiteral("/b.txt")), QByteArray("b\n"));
        QCOMPARE(local.value(target + QStringLiteral("/S/s.txt")), QByteArray("s\n"));
        QCOMPARE(local.value(target + QStringLiteral("/new.txt")), QByteArray("new from another client\n"));
        QVERIFY2(!QFileInfo::exists(_localRoot + QStringLiteral("/A")), qPrintable(bothTrees()));
        if (hiddenOnServer)
            QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + target + QStringLiteral("/.hidden.txt")),
                QByteArray("another client's hidden file\n"));
    }
};

QTEST_GUILESS_MAIN(TestNimbracmdMoves)
#include "testnimbracmdmoves.moc"
