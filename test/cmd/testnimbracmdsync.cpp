// nimbracmd end to end: the built program syncs against the test-server program,
// both as processes of their own, on 127.0.0.1. The test looks at both folders and
// at the server's request log. Program paths come from the environment (NIMBRACMD,
// TEST_SERVER); HOME and the XDG folders of the program lie in a temporary folder,
// and its standard input is /dev/null.

#include "familytestserver.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testserverprocess.h"
#include "testshard.h"
#include "unprivilegedrun.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <signal.h>
#include <optional>
#include <tuple>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

namespace {

const QString serverUser = QStringLiteral("alice");
const QString serverPassword = QStringLiteral("Pw-4f9e1c7a");
constexpr int programTimeoutMs = 120000;

/// One file or folder as a test compares it.
struct EntryState
{
    bool isFolder = false;
    QByteArray contentHash;
    qint64 modificationTime = 0;

    bool operator==(const EntryState &other) const
    {
        return isFolder == other.isFolder && contentHash == other.contentHash
            && (isFolder || modificationTime == other.modificationTime);
    }
};

using TreeState = QMap<QString, EntryState>;

bool isBookkeeping(const QString &relativePath)
{
    static const QRegularExpression journal(QStringLiteral("^\\.sync_[0-9a-f]{12}\\.db(-wal|-shm|-journal)?$"));
    return journal.match(relativePath).hasMatch() || relativePath.startsWith(QLatin1String(".test-server-staging"));
}

/// Every file and folder below `root` but the journal and the server's own folder;
/// files with their content's hash and modification time (seconds).
TreeState treeState(const QString &root)
{
    TreeState state;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = QDir(root).relativeFilePath(it.filePath());
        if (isBookkeeping(relative))
            continue;
        EntryState entry;
        entry.isFolder = it.fileInfo().isDir();
        if (!entry.isFolder) {
            QFile file(it.filePath());
            if (file.open(QIODevice::ReadOnly)) {
                QCryptographicHash hash(QCryptographicHash::Sha1);
                hash.addData(&file);
                entry.contentHash = hash.result().toHex();
            }
            entry.modificationTime = it.fileInfo().lastModified().toSecsSinceEpoch();
        }
        state.insert(relative, entry);
    }
    return state;
}

QString describe(const TreeState &state)
{
    QStringList lines;
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        lines << QStringLiteral("%1 %2 %3").arg(it.key(), it->isFolder ? QStringLiteral("dir") : QString::fromLatin1(it->contentHash.left(8)))
                     .arg(it->modificationTime);
    return lines.join(QLatin1Char('\n'));
}

bool writeFile(const QString &path, const QByteArray &content, qint64 modificationTime = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    if (modificationTime == 0)
        return true;
    struct utimbuf times = { modificationTime, modificationTime };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The sample tree: nested folders, a non-ASCII name, an empty file and a file
/// of a few blocks, all with modification times in the past.
bool writeSampleTree(const QString &root)
{
    const qint64 past = QDateTime::currentSecsSinceEpoch() - 30 * 24 * 3600;
    QByteArray larger;
    for (int i = 0; i < 20000; ++i)
        larger += QByteArray::number(i) + '\n';
    return writeFile(root + QStringLiteral("/readme.txt"), "Hello\n", past)
        && writeFile(root + QStringLiteral("/empty.txt"), QByteArray(), past - 60)
        && writeFile(root + QStringLiteral("/docs/report.txt"), "Quarterly figures\n", past - 120)
        && writeFile(root + QStringLiteral("/docs/deep/er/notes.txt"), "deep\n", past - 180)
        && writeFile(root + QString::fromUtf8("/Fotos/Gr\u00fc\u00dfe \u65e5\u672c.txt"), "Servus\n", past - 240)
        && writeFile(root + QStringLiteral("/data/numbers.txt"), larger, past - 300);
}

struct ProgramRun
{
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    qint64 milliseconds = 0;

    QByteArray output() const { return standardOutput + standardError; }
};

/// The lines of `output` that name `path` (in double quotes, as the program
/// names files).
QList<QByteArray> linesNaming(const QByteArray &output, const QString &path)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : output.split('\n')) {
        if (line.contains("\"" + path.toUtf8() + "\""))
            lines << line;
    }
    return lines;
}

/// The lines of `output` that name `path` as not synchronised (among the
/// program's log lines, which name it too).
QList<QByteArray> notSynchronisedLines(const QByteArray &output, const QString &path)
{
    QList<QByteArray> lines = linesNaming(output, path);
    lines.removeIf([&path](const QByteArray &line) { return !line.startsWith("Not synchronised: \"" + path.toUtf8() + "\" ("); });
    return lines;
}

/// The test-server program serving one folder, with its request log.
class ServerProcess
{
public:
    bool start(const QString &root, const QString &logFile, const QStringList &extraArguments = {})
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

    /// "http://127.0.0.1:<port>", no trailing "/".
    QString url() const
    {
        QString text = _process.url().toString();
        while (text.endsWith(QLatin1Char('/')))
            text.chop(1);
        return text;
    }
    QString webDavUrl() const { return url() + QStringLiteral("/remote.php/webdav/"); }
    int port() const { return _process.url().port(); }

    QStringList requestLog() const
    {
        return QString::fromUtf8(readFile(_logFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clearRequestLog() const { QFile(_logFile).resize(0); }
    /// The log lines whose verb is one of `verbs`.
    QStringList requestsOf(const QStringList &verbs) const
    {
        QStringList matching;
        for (const QString &line : requestLog()) {
            if (verbs.contains(line.section(QLatin1Char(' '), 0, 0)))
                matching << line;
        }
        return matching;
    }

    /// Tells the server that the test changed its folder.
    bool rescan() const
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(url() + QStringLiteral("/test-server/rescan")));
        request.setRawHeader("Authorization", "Basic " + (serverUser + QLatin1Char(':') + serverPassword).toUtf8().toBase64());
        QNetworkReply *reply = manager.post(request, QByteArray());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError;
        delete reply;
        return ok;
    }

    /// Replaces a file through WebDAV, as another client does: with the
    /// "LT-Checksum" given (none when empty) and the modification time.
    bool put(const QString &path, const QByteArray &content, const QByteArray &checksum, qint64 modificationTime) const
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(webDavUrl() + path));
        request.setRawHeader("Authorization", "Basic " + (serverUser + QLatin1Char(':') + serverPassword).toUtf8().toBase64());
        request.setRawHeader("X-LT-Mtime", QByteArray::number(modificationTime));
        if (!checksum.isEmpty())
            request.setRawHeader("LT-Checksum", checksum);
        QNetworkReply *reply = manager.put(request, content);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError;
        if (!ok)
            qWarning("PUT %s: %s", qPrintable(path), qPrintable(reply->errorString()));
        delete reply;
        return ok;
    }

    /// Sends `verb` to `path` below the server's URL, with the headers given;
    /// the answer's status (0 when none came).
    int request(const QByteArray &verb, const QString &path, const QByteArray &body = {},
        const QMap<QByteArray, QByteArray> &headers = {}) const
    {
        QNetworkAccessManager manager;
        QNetworkRequest message(QUrl(url() + QLatin1Char('/') + path));
        message.setRawHeader("Authorization", "Basic " + (serverUser + QLatin1Char(':') + serverPassword).toUtf8().toBase64());
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            message.setRawHeader(it.key(), it.value());
        QNetworkReply *reply = manager.sendCustomRequest(message, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        return status;
    }

    /// Sends a request another WebDAV client would send: "MOVE" (to
    /// `destination`) or "DELETE".
    bool send(const QByteArray &verb, const QString &path, const QString &destination = QString()) const
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(webDavUrl() + path));
        request.setRawHeader("Authorization", "Basic " + (serverUser + QLatin1Char(':') + serverPassword).toUtf8().toBase64());
        if (!destination.isEmpty())
            request.setRawHeader("Destination", QUrl(webDavUrl() + destination).toEncoded());
        QNetworkReply *reply = manager.sendCustomRequest(request, verb);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError;
        if (!ok)
            qWarning("%s %s: %s", verb.constData(), qPrintable(path), qPrintable(reply->errorString()));
        delete reply;
        return ok;
    }

private:
    LNT::Test::TestServerProcess _process;
    QString _logFile;
};

} // namespace

class TestNimbracmdSync : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _work;
    std::unique_ptr<ServerProcess> _server;
    QString _serverRoot;
    QString _localRoot;
    /// Variables the program gets on top of its usual environment.
    QHash<QString, QString> _programVariables;

    QString workPath(const QString &name) const { return _work->filePath(name); }

    QProcessEnvironment programEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = workPath(QStringLiteral("home"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        environment.remove(QStringLiteral("http_proxy"));
        environment.remove(QStringLiteral("https_proxy"));
        environment.remove(QStringLiteral("HTTP_PROXY"));
        environment.remove(QStringLiteral("HTTPS_PROXY"));
        for (auto it = _programVariables.cbegin(); it != _programVariables.cend(); ++it)
            environment.insert(it.key(), it.value());
        return environment;
    }

    /// Runs the program to its end, at most programTimeoutMs. The event loop runs
    /// meanwhile, so that a server in this process answers it.
    ProgramRun runNimbracmd(const QStringList &arguments, const QHash<QString, QString> &environment = {}) const
    {
        QProcess process;
        process.setProgram(qEnvironmentVariable("NIMBRACMD"));
        process.setArguments(arguments);
        QProcessEnvironment processEnvironment = programEnvironment();
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            processEnvironment.insert(it.key(), it.value());
        process.setProcessEnvironment(processEnvironment);
        process.setStandardInputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        process.start();
        ProgramRun run;
        if (process.waitForStarted(programTimeoutMs) && process.state() != QProcess::NotRunning) {
            deadline.start(programTimeoutMs);
            loop.exec();
        }
        run.finished = process.state() == QProcess::NotRunning && process.error() != QProcess::FailedToStart;
        if (!run.finished) {
            process.kill();
            process.waitForFinished();
        }
        run.milliseconds = timer.elapsed();
        run.crashed = process.exitStatus() != QProcess::NormalExit;
        run.exitCode = process.exitCode();
        run.standardOutput = process.readAllStandardOutput();
        run.standardError = process.readAllStandardError();
        return run;
    }

    /// The usual command line: credentials as options, no prompts, the WebDAV URL.
    ProgramRun sync(const QStringList &extraArguments = {}, const QHash<QString, QString> &environment = {}) const
    {
        return runNimbracmd(QStringList { QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"),
                                serverPassword }
                + extraArguments + QStringList { _localRoot, _server->webDavUrl() },
            environment);
    }

    /// Runs the program as sync() does and sends it `signalNumber` as soon as
    /// `stopWhen` holds. False when it did not hold before the program ended.
    bool syncStoppedWhen(const std::function<bool()> &stopWhen, int signalNumber, const QStringList &extraArguments = {}) const
    {
        QProcess process;
        process.setProgram(qEnvironmentVariable("NIMBRACMD"));
        process.setArguments(QStringList { QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser,
                                 QStringLiteral("-p"), serverPassword }
            + extraArguments + QStringList { _localRoot, _server->webDavUrl() });
        process.setProcessEnvironment(programEnvironment());
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted(programTimeoutMs))
            return false;
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning || stopWhen(); }, programTimeoutMs))
            qWarning("The program neither ended nor reached the point to stop at");
        const bool stopped = process.state() != QProcess::NotRunning && stopWhen();
        if (process.state() != QProcess::NotRunning && process.processId() > 0) {
            ::kill(pid_t(process.processId()), stopped ? signalNumber : SIGKILL);
            process.waitForFinished(programTimeoutMs);
        }
        return stopped;
    }

    /// Starts the program with the usual command line and returns at once: the
    /// test acts while it runs.
    void startSync(QProcess &process, const QStringList &extraArguments = {}, const QHash<QString, QString> &environment = {}) const
    {
        QProcessEnvironment processEnvironment = programEnvironment();
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            processEnvironment.insert(it.key(), it.value());
        process.setProgram(qEnvironmentVariable("NIMBRACMD"));
        process.setArguments(QStringList { QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"),
                                 serverPassword }
            + extraArguments + QStringList { _localRoot, _server->webDavUrl() });
        process.setProcessEnvironment(processEnvironment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        process.waitForStarted(programTimeoutMs);
    }

    bool startServer(const QStringList &extraArguments = {})
    {
        _server = std::make_unique<ServerProcess>();
        return _server->start(_serverRoot, workPath(QStringLiteral("requests.log")), extraArguments);
    }

    /// Where the trash keeps a file or folder it took, by its path below the
    /// trash's "files" folder (the program's XDG_DATA_HOME lies in the test's home).
    QString trashedFile(const QString &pathInTrash) const
    {
        return workPath(QStringLiteral("home/.local/share/Trash/files/")) + pathInTrash;
    }

    QStringList journalFiles() const
    {
        return QDir(_localRoot).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("NIMBRACMD")).isExecutable(), "NIMBRACMD must name the program");
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
    }

    void init()
    {
        if (!TestShard::runsHere(QTest::currentTestFunction()))
            QSKIP("another shard runs this case");
        _work = std::make_unique<QTemporaryDir>();
        QVERIFY(_work->isValid());
        _serverRoot = workPath(QStringLiteral("server"));
        _localRoot = workPath(QStringLiteral("local"));
        QVERIFY(QDir().mkpath(_serverRoot));
        QVERIFY(QDir().mkpath(_localRoot));
        QVERIFY(QDir().mkpath(workPath(QStringLiteral("home"))));
        QVERIFY(writeSampleTree(_serverRoot));
    }

    void cleanup()
    {
        _programVariables.clear();
        _server.reset();
        _work.reset();
    }

    // The first sync brings the whole tree down; a second one with nothing changed
    // transfers and changes nothing on the server.
    void firstSyncThenNoChange()
    {
        QVERIFY(startServer());
        const TreeState serverTree = treeState(_serverRoot);

        const ProgramRun first = sync();
        QVERIFY2(first.finished && !first.crashed, first.standardError.right(2000).constData());
        QCOMPARE(first.exitCode, 0);
        QVERIFY2(treeState(_localRoot) == serverTree, qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(serverTree)));
        QCOMPARE(journalFiles().size(), 1);
        QVERIFY(QRegularExpression(QStringLiteral("^\\.sync_[0-9a-f]{12}\\.db$")).match(journalFiles().constFirst()).hasMatch());
        QCOMPARE(first.standardOutput, QByteArray());

        _server->clearRequestLog();
        const ProgramRun second = sync();
        QCOMPARE(second.exitCode, 0);
        QVERIFY(!_server->requestLog().isEmpty());
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
        QVERIFY(treeState(_serverRoot) == serverTree);
    }

    // Local additions, edits, renames and deletions reach the server.
    void localChangesGoUp()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(writeFile(_localRoot + QStringLiteral("/new/added.txt"), "added locally\n"));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/readme.txt"), "Hello, edited with another size\n"));
        QVERIFY(QFile::rename(_localRoot + QStringLiteral("/docs/report.txt"), _localRoot + QStringLiteral("/docs/renamed.txt")));
        QVERIFY(QFile::remove(_localRoot + QStringLiteral("/empty.txt")));
        QVERIFY(QDir(_localRoot + QStringLiteral("/docs/deep")).removeRecursively());

        const ProgramRun run = sync();
        QVERIFY2(run.exitCode == 0, run.standardError.right(3000).constData());
        QVERIFY2(treeState(_serverRoot) == treeState(_localRoot),
            qPrintable(describe(treeState(_serverRoot)) + "\n--\n" + describe(treeState(_localRoot))));
        QVERIFY(!_server->requestsOf({ "MOVE" }).isEmpty());
    }

    void changedFileKeepsItsId_data()
    {
        QTest::addColumn<QString>("chunkSize"); // LANTERNA_CHUNK_SIZE; empty: the default
        QTest::addColumn<QString>("storingRequest"); // the start of the request log's line that stores the file
        QTest::newRow("in one request") << QString() << "PUT /remote.php/dav/files/alice/data/numbers.txt ";
        QTest::newRow("through an upload directory") << "5000" << "MOVE /remote.php/dav/uploads/alice/";
    }

    // A file changed here is uploaded over the server's version, which keeps its id:
    // the run warns of no changed file id, and the next run has nothing to do.
    void changedFileKeepsItsId()
    {
        QFETCH(QString, chunkSize);
        QFETCH(QString, storingRequest);
        if (!chunkSize.isEmpty())
            _programVariables.insert(QStringLiteral("LANTERNA_CHUNK_SIZE"), chunkSize);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QByteArray changed = readFile(_localRoot + QStringLiteral("/data/numbers.txt"));
        changed.replace("12345", "54321");
        QVERIFY(writeFile(_localRoot + QStringLiteral("/data/numbers.txt"), changed));
        _server->clearRequestLog();
        const ProgramRun run = sync();
        QVERIFY2(run.exitCode == 0, run.standardError.right(3000).constData());
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/data/numbers.txt")), changed);
        const QStringList requests = _server->requestLog();
        QVERIFY2(std::any_of(requests.cbegin(), requests.cend(), [&](const QString &line) { return line.startsWith(storingRequest); }),
            qPrintable(requests.join(QLatin1Char('\n'))));
        QVERIFY(run.standardError.contains("sync.propagator.upload")); // the log is there to look at
        QVERIFY2(!run.output().contains("File ID changed!"), run.output().right(3000).constData());

        _server->clearRequestLog();
        QCOMPARE(sync().exitCode, 0);
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    // A change on the server comes down; a file deleted there goes to the trash here.
    void serverChangeComesDown()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        const QByteArray numbers = readFile(_localRoot + QStringLiteral("/data/numbers.txt"));
        QVERIFY(!numbers.isEmpty());

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs/report.txt"), "Figures changed on the server\n"));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs/server-new.txt"), "new on the server\n"));
        QVERIFY(QFile::remove(_serverRoot + QStringLiteral("/data/numbers.txt")));
        QVERIFY(_server->rescan());

        const ProgramRun run = sync();
        QVERIFY2(run.exitCode == 0, run.standardError.right(3000).constData());
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
        QCOMPARE(readFile(workPath(QStringLiteral("home/.local/share/Trash/files/numbers.txt"))), numbers);
    }

    // Delta sync end to end: whatever the local side holds, a file changed on the
    // server arrives in the same run and the run exits 0. Without a local copy to
    // take blocks from (deleted here), or with nothing to fetch (emptied there),
    // the file comes whole, and no control file is deleted on the server.
    // An upload reached the server, but its answer never came: the program was
    // killed while the server held the answer back. The user then appended to
    // the file. The next run takes the server's version for that upload and
    // sends the change with the checksum of the bytes it sends, which the test
    // server checks: exit 0, both sides hold the appended file, and no conflict
    // copy is made.
    void changeAfterAnUploadWhoseAnswerWasLost()
    {
        // Every answer to a PUT of the file comes 8 s late: long enough to kill
        // the program meanwhile. The server runs on, as it keeps checksums only
        // while it runs.
        QVERIFY(startServer({ QStringLiteral("--delay"), QStringLiteral("PUT:readme.txt=8000") }));
        QCOMPARE(sync().exitCode, 0);

        const QString path = _localRoot + QStringLiteral("/readme.txt");
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 600;
        QVERIFY(writeFile(path, "Hello, edited\n", past));
        QProcess killed;
        startSync(killed);
        // The request log has the PUT once the server stored it; the answer is held back.
        QTRY_VERIFY_WITH_TIMEOUT(!_server->requestsOf({ "PUT" }).filter(QStringLiteral("readme.txt")).isEmpty(), 60000);
        killed.kill();
        QVERIFY(killed.waitForFinished(programTimeoutMs));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt")), QByteArray("Hello, edited\n"));

        QVERIFY(writeFile(path, "Hello, edited\nand appended\n", past + 60));
        const ProgramRun run = sync();
        const QString log = _server->requestLog().join(QLatin1Char('\n'));
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, (run.output().right(3000) + log.toUtf8().right(2000)).constData());
        QVERIFY2(readFile(_serverRoot + QStringLiteral("/readme.txt")) == "Hello, edited\nand appended\n",
            (run.output().right(3000) + log.toUtf8().right(2000)).constData());
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));

        _server->clearRequestLog();
        QCOMPARE(sync().exitCode, 0);
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    void deltaSyncBringsServerChanges_data()
    {
        QTest::addColumn<QString>("localChange"); // "none", "deleted"
        QTest::addColumn<QString>("serverChange"); // "edited", "emptied"
        QTest::addColumn<bool>("delta"); // the control file is asked for
        QTest::newRow("changed on the server") << "none" << "edited" << true;
        QTest::newRow("deleted here, changed on the server") << "deleted" << "edited" << false;
        QTest::newRow("emptied on the server") << "none" << "emptied" << false;
        QTest::newRow("deleted here, emptied on the server") << "deleted" << "emptied" << false;
    }
    void deltaSyncBringsServerChanges()
    {
        QFETCH(QString, localChange);
        QFETCH(QString, serverChange);
        QFETCH(bool, delta);
        const QStringList deltaOptions { QStringLiteral("--deltasync"), QStringLiteral("--deltasyncmin"), QStringLiteral("0") };
        QVERIFY(startServer());
        const ProgramRun first = sync(deltaOptions);
        QVERIFY2(first.exitCode == 0, first.standardError.right(3000).constData());

        const QString name = QStringLiteral("/data/numbers.txt");
        if (localChange == QLatin1String("deleted"))
            QVERIFY(QFile::remove(_localRoot + name));
        QByteArray changed;
        if (serverChange == QLatin1String("edited")) {
            changed = readFile(_serverRoot + name);
            changed.replace("12345", "54321");
            changed.append("one more line\n");
            // Another client's upload with its checksum, which the server lists:
            // what a delta download needs to prove its result.
            QVERIFY(_server->put(name.mid(1), changed, "SHA1:" + QCryptographicHash::hash(changed, QCryptographicHash::Sha1).toHex(),
                QDateTime::currentSecsSinceEpoch() - 3600));
        } else {
            QVERIFY(writeFile(_serverRoot + name, changed, QDateTime::currentSecsSinceEpoch() - 3600));
            QVERIFY(_server->rescan());
        }
        _server->clearRequestLog();

        const ProgramRun run = sync(deltaOptions);
        QVERIFY2(run.finished && !run.crashed, run.standardError.right(3000).constData());
        QVERIFY2(run.exitCode == 0, run.standardError.right(3000).constData());
        QCOMPARE(readFile(_localRoot + name), changed);
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
        const QStringList deletes = _server->requestsOf({ "DELETE" });
        QVERIFY2(deletes.isEmpty(), qPrintable(deletes.join(QLatin1Char('\n'))));
        const QStringList controlFileGets = _server->requestsOf({ "GET" }).filter(QStringLiteral("numbers.txt?zsync"));
        QVERIFY2(controlFileGets.size() == (delta ? 1 : 0), qPrintable(_server->requestLog().join(QLatin1Char('\n'))));
    }

    // Another client replaced the folder "docs" by a file: the file arrives, another
    // change on the server arrives in the same run, the run exits 0, the synced files
    // of the folder go to the trash and the file written into it meanwhile is kept in
    // a conflict copy of it.
    void folderThatBecameAFileOnTheServer()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(QDir(_serverRoot + QStringLiteral("/docs")).removeRecursively());
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs"), "a file now\n"));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/readme.txt"), "Hello, changed on the server\n"));
        QVERIFY(_server->rescan());
        QVERIFY(writeFile(_localRoot + QStringLiteral("/docs/deep/mine.txt"), "written here\n"));

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs")), QByteArray("a file now\n"));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/readme.txt")), QByteArray("Hello, changed on the server\n"));
        const QStringList copies = QDir(_localRoot).entryList({ QStringLiteral("docs (conflicted copy*") }, QDir::Dirs);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + copies.constFirst() + QStringLiteral("/deep/mine.txt")),
            QByteArray("written here\n"));
        // The synced content went as the server's removal takes it: to the trash.
        QVERIFY(!QFileInfo::exists(_localRoot + QLatin1Char('/') + copies.constFirst() + QStringLiteral("/report.txt")));
        QCOMPARE(readFile(workPath(QStringLiteral("home/.local/share/Trash/files/report.txt"))), QByteArray("Quarterly figures\n"));

        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs")), QByteArray("a file now\n"));
    }

    void typeChangeCutShort_data()
    {
        QTest::addColumn<QString>("path"); // a synced folder replaced by a file, or a synced file the server replaces by a folder
        // "to file", "to file, written here" (the user adds a file to the folder), "to folder": by another client;
        // "to file here": by the user, while the server gives the folder a new etag
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("movedFrom"); // the server moved a folder above the path from there first
        // "lost answer" or "503" on the download, "killed" while it is under way, "503 on another file" that
        // ends the run before the replacement
        QTest::addColumn<QString>("disturbance");
        const QList<std::tuple<const char *, QString, QString, QString>> changes {
            { "folder to file at the top", QStringLiteral("docs"), QStringLiteral("to file"), QString() },
            { "folder to file two levels down", QStringLiteral("docs/deep/er"), QStringLiteral("to file"), QString() },
            { "folder to file in a folder the server moved", QStringLiteral("papers/deep"), QStringLiteral("to file"), QStringLiteral("docs") },
            { "folder written here to file", QStringLiteral("docs/deep/er"), QStringLiteral("to file, written here"), QString() },
            { "file to folder at the top", QStringLiteral("readme.txt"), QStringLiteral("to folder"), QString() },
            { "file to folder one level down", QStringLiteral("docs/report.txt"), QStringLiteral("to folder"), QString() },
            { "file to folder in a folder the server moved", QStringLiteral("papers/report.txt"), QStringLiteral("to folder"), QStringLiteral("docs") },
        };
        for (const auto &[name, path, change, movedFrom] : changes) {
            for (const QString &disturbance : { QStringLiteral("lost answer"), QStringLiteral("503"), QStringLiteral("killed"),
                     QStringLiteral("503 on another file") })
                QTest::addRow("%s, %s", name, qPrintable(disturbance)) << path << change << movedFrom << disturbance;
        }
        QTest::newRow("folder to file here two levels down, 503 on another file")
            << QStringLiteral("docs/deep/er") << QStringLiteral("to file here") << QString() << QStringLiteral("503 on another file");
        QTest::newRow("folder to file here at the top, 503 on another file")
            << QStringLiteral("docs") << QStringLiteral("to file here") << QString() << QStringLiteral("503 on another file");
    }

    // Another client replaced a synced folder by a file (or a file by a folder),
    // at the top, deeper, or in a folder it also moved, and the run that brings
    // the change down fails at its download: the answer is lost after the server
    // sent it, the server answers 503, or the program is killed while it waits
    // for the answer (the local folder already gone); or another download fails
    // and ends the run before the replacement. The next run completes the
    // change: the folders above keep no etag that would say their content had
    // come, nor does anything record the new entry before its content is in
    // place. A file the user wrote into the folder stays in its conflict copy.
    // So does a replacement here whose run ended early: the folders above do
    // not vouch for the replaced folder's old record.
    void typeChangeCutShort()
    {
        QFETCH(QString, path);
        QFETCH(QString, change);
        QFETCH(QString, movedFrom);
        QFETCH(QString, disturbance);
        QVERIFY(startServer());
        const int port = _server->port();
        QCOMPARE(sync().exitCode, 0);
        if (!movedFrom.isEmpty())
            QVERIFY(_server->send("MOVE", movedFrom, path.section(QLatin1Char('/'), 0, 0)));

        const QString serverPath = _serverRoot + QLatin1Char('/') + path;
        const QString localPath = _localRoot + QLatin1Char('/') + path;
        // The download that the disturbance meets: the file itself, or the one in the new folder.
        QString downloaded = path;
        const bool becomesFile = change.startsWith(QLatin1String("to file"));
        const bool writtenHere = change.endsWith(QLatin1String("written here"));
        const bool replacedHere = change == QLatin1String("to file here");
        const QByteArray fileContent = replacedHere ? "a file here\n" : "a file now\n";
        const QString otherFile = QStringLiteral("data/numbers.txt");
        if (disturbance == QLatin1String("503 on another file"))
            QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + otherFile, "edited on the server\n", QDateTime::currentSecsSinceEpoch() - 60));
        if (writtenHere)
            QVERIFY(writeFile(localPath + QStringLiteral("/mine.txt"), "written here\n"));
        if (replacedHere) {
            QVERIFY(QDir(localPath).removeRecursively());
            QVERIFY(writeFile(localPath, fileContent, QDateTime::currentSecsSinceEpoch() - 60));
            // Its content unchanged, the folder gets a new etag (the server derives
            // it from the folder's time when it starts).
            const qint64 touched = QDateTime::currentSecsSinceEpoch() - 30;
            struct utimbuf times = { touched, touched };
            QCOMPARE(::utime(QFile::encodeName(serverPath).constData(), &times), 0);
        } else if (becomesFile) {
            QVERIFY(QDir(serverPath).removeRecursively());
            QVERIFY(writeFile(serverPath, "a file now\n", QDateTime::currentSecsSinceEpoch() - 60));
        } else {
            QVERIFY(QFile::remove(serverPath));
            downloaded += QStringLiteral("/inside.txt");
            QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + downloaded, "inside the folder now\n", QDateTime::currentSecsSinceEpoch() - 60));
        }
        _server->stop();

        const auto restartServer = [&](const QStringList &faults) {
            _server->stop();
            return startServer(QStringList { QStringLiteral("--port"), QString::number(port) } + faults);
        };
        if (disturbance == QLatin1String("killed")) {
            // The download's answer is held back: the program is killed while it
            // waits for it (the server logs the request before its answer).
            QVERIFY(restartServer({ QStringLiteral("--delay"), QStringLiteral("GET:%1=60000").arg(downloaded) }));
            const bool killed = syncStoppedWhen([&] {
                const QStringList gets = _server->requestsOf({ "GET" });
                return std::any_of(gets.cbegin(), gets.cend(), [&downloaded](const QString &line) {
                    return line.section(QLatin1Char(' '), 1, 1).endsWith(QLatin1Char('/') + downloaded);
                });
            }, SIGKILL);
            QVERIFY(killed);
            // Unless the user wrote into it, the local folder (or file) went before the download.
            if (!writtenHere)
                QCOMPARE(QFileInfo(localPath).isDir(), !becomesFile);
        } else {
            QStringList fault;
            QString failing = downloaded;
            if (disturbance == QLatin1String("503"))
                fault = QStringList { QStringLiteral("--answer"), QStringLiteral("GET:%1=503*1").arg(downloaded) };
            else if (disturbance == QLatin1String("lost answer"))
                fault = QStringList { QStringLiteral("--lose-answer"), QStringLiteral("GET:%1*2").arg(downloaded) };
            else
                fault = QStringList { QStringLiteral("--answer"), QStringLiteral("GET:%1=503*1").arg(failing = otherFile) };
            QVERIFY(restartServer(fault));
            const ProgramRun failed = sync();
            QVERIFY2(failed.finished && !failed.crashed && failed.exitCode == 1, failed.output().right(3000).constData());
            QVERIFY2(!linesNaming(failed.output(), failing).isEmpty(), failed.output().right(3000).constData());
        }

        {
            // The retry delay a failed download keeps is over.
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
            journal.wipeErrorBlacklist();
        }
        QVERIFY(restartServer({}));
        const ProgramRun next = sync();
        QVERIFY2(next.finished && !next.crashed && next.exitCode == 0, next.output().right(3000).constData());
        if (becomesFile) {
            QCOMPARE(readFile(localPath), fileContent);
            QCOMPARE(readFile(serverPath), fileContent);
        } else
            QCOMPARE(readFile(_localRoot + QLatin1Char('/') + downloaded), QByteArray("inside the folder now\n"));
        // The user's file stays here, in a conflict copy of the folder.
        const auto withoutConflictCopy = [&] {
            TreeState local = treeState(_localRoot);
            if (!writtenHere)
                return local;
            const QFileInfo folder(localPath);
            const QStringList copies = folder.dir().entryList({ folder.fileName() + QStringLiteral(" (conflicted copy*") }, QDir::Dirs);
            if (copies.size() != 1 || readFile(folder.dir().filePath(copies.constFirst()) + QStringLiteral("/mine.txt")) != "written here\n")
                return TreeState();
            const QString copy = QDir(_localRoot).relativeFilePath(folder.dir().filePath(copies.constFirst()));
            local.removeIf([&copy](const auto &entry) { return entry.key() == copy || entry.key().startsWith(copy + QLatin1Char('/')); });
            return local;
        };
        QVERIFY2(withoutConflictCopy() == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));

        _server->clearRequestLog();
        const ProgramRun quiet = sync();
        QVERIFY2(quiet.exitCode == 0, quiet.output().right(3000).constData());
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
        QVERIFY2(withoutConflictCopy() == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
    }

    void editsOfOneSizeAndSecondOnBothSides_data()
    {
        QTest::addColumn<QString>("localChange"); // "edit", "new", "edit and rename" (readme.txt onto the name)
        QTest::addColumn<QString>("name"); // of the file both sides wrote
        QTest::addColumn<QByteArray>("localContent");
        QTest::addColumn<QByteArray>("serverContent");
        const QString readme = QStringLiteral("readme.txt");
        const QString added = QStringLiteral("g.txt");
        QTest::newRow("synced file, different contents") << "edit" << readme << QByteArray("LOCAL\n") << QByteArray("SERVR\n");
        QTest::newRow("synced file, equal contents") << "edit" << readme << QByteArray("SAME.\n") << QByteArray("SAME.\n");
        QTest::newRow("new on both sides, different contents") << "new" << added << QByteArray("LOCAL\n") << QByteArray("SERVR\n");
        QTest::newRow("new on both sides, equal contents") << "new" << added << QByteArray("SAME.\n") << QByteArray("SAME.\n");
        QTest::newRow("synced file edited and renamed onto the server's new name")
            << "edit and rename" << added << QByteArray("LOCAL\n") << QByteArray("SERVR\n");
    }

    // Another client that sends no checksum wrote a file while the user wrote one
    // here at the same path, both of one size and within one second: a synced
    // file edited on both sides, a file new on both sides, or a synced file the
    // user edited and renamed onto that name. Equal size and time prove nothing
    // after the folder's first sync: different contents make a conflict copy,
    // equal ones none; nothing is lost either way.
    void editsOfOneSizeAndSecondOnBothSides()
    {
        QFETCH(QString, localChange);
        QFETCH(QString, name);
        QFETCH(QByteArray, localContent);
        QFETCH(QByteArray, serverContent);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        const qint64 sameSecond = QDateTime::currentSecsSinceEpoch() - 3600;
        QVERIFY(_server->put(name, serverContent, QByteArray(), sameSecond));
        const QString renamed = QStringLiteral("readme.txt");
        if (localChange == QLatin1String("edit and rename")) {
            QVERIFY(writeFile(_localRoot + QLatin1Char('/') + renamed, localContent, sameSecond));
            QVERIFY(QFile::rename(_localRoot + QLatin1Char('/') + renamed, _localRoot + QLatin1Char('/') + name));
        } else {
            QVERIFY(writeFile(_localRoot + QLatin1Char('/') + name, localContent, sameSecond));
        }

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + name), serverContent);
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + name), serverContent);
        const QString stem = QFileInfo(name).completeBaseName();
        const QStringList copies = QDir(_localRoot).entryList({ stem + QStringLiteral("*conflict*") }, QDir::Files);
        if (localContent == serverContent) {
            QVERIFY2(copies.isEmpty(), qPrintable(copies.join(QLatin1Char('\n'))));
        } else {
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readFile(_localRoot + QLatin1Char('/') + copies.constFirst()), localContent);
        }
        // The renamed file's old name goes on the server as it went here.
        if (localChange == QLatin1String("edit and rename"))
            QVERIFY(!QFileInfo::exists(_serverRoot + QLatin1Char('/') + renamed));

        _server->clearRequestLog();
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        const QStringList transfers = _server->requestsOf({ "GET", "PUT" }).filter(name);
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    void folderRenameCutShortKeepsTheRecordsBelowIt_data()
    {
        QTest::addColumn<QString>("edited"); // "here", "on the server", "on both sides": docs/report.txt
        QTest::addColumn<QString>("cut"); // "503 below", "SIGTERM after the MOVE", "SIGKILL after the MOVE"
        QTest::newRow("edited here, its upload answered 503") << "here" << "503 below";
        QTest::newRow("edited on the server, its download answered 503") << "on the server" << "503 below";
        QTest::newRow("edited on the server, SIGTERM after the MOVE") << "on the server" << "SIGTERM after the MOVE";
        QTest::newRow("edited on the server, SIGKILL after the MOVE") << "on the server" << "SIGKILL after the MOVE";
        QTest::newRow("edited on both sides, SIGKILL after the MOVE") << "on both sides" << "SIGKILL after the MOVE";
    }

    // The user renamed the synced folder "docs" to "moved" and a file below it
    // changed; the run that moves the folder on the server is cut short after the
    // MOVE: a request below it fails, or the program is stopped once the file's
    // download has begun and its answer is held back. The records below the folder moved with it, so the
    // next run knows the file as synced at its new place: a change on one side
    // goes to the other, no conflict copy is made of content only one side
    // changed, and edits on both sides are both kept.
    void folderRenameCutShortKeepsTheRecordsBelowIt()
    {
        QFETCH(QString, edited);
        QFETCH(QString, cut);
        // The file's transfer below the moved folder is the request cut short.
        const QString transferRule = (edited == QLatin1String("here") ? QStringLiteral("PUT") : QStringLiteral("GET"))
            + QStringLiteral(":moved/report.txt=");
        const bool stopped = cut != QLatin1String("503 below");
        QVERIFY(startServer({ stopped ? QStringLiteral("--delay") : QStringLiteral("--answer"),
            transferRule + (stopped ? QStringLiteral("60000") : QStringLiteral("503*1")) }));
        QCOMPARE(sync().exitCode, 0);

        const QByteArray localEdit("Figures edited here, longer\n");
        const QByteArray serverEdit("Figures edited on the server\n");
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 600;
        if (edited != QLatin1String("here"))
            QVERIFY(_server->put(QStringLiteral("docs/report.txt"), serverEdit, QByteArray(), past));
        if (edited != QLatin1String("on the server"))
            QVERIFY(writeFile(_localRoot + QStringLiteral("/docs/report.txt"), localEdit, past));
        QVERIFY(QDir().rename(_localRoot + QStringLiteral("/docs"), _localRoot + QStringLiteral("/moved")));

        if (stopped) {
            // The download's temporary file is made once the folder's move is done with.
            const QRegularExpression folderMoved(QStringLiteral("^MOVE \\S*/docs 201$"));
            const auto downloadBegun = [&] {
                return !_server->requestLog().filter(folderMoved).isEmpty()
                    && !QDir(_localRoot + QStringLiteral("/moved"))
                            .entryList({ QStringLiteral(".report.txt.~*") }, QDir::Files | QDir::Hidden)
                            .isEmpty();
            };
            QVERIFY(syncStoppedWhen(downloadBegun, cut.startsWith(QLatin1String("SIGTERM")) ? SIGTERM : SIGKILL));
            // The same server again (the folder's journal is named after its
            // address), without the delay.
            const int port = _server->port();
            _server->stop();
            QVERIFY(startServer({ QStringLiteral("--port"), QString::number(port) }));
        } else {
            const ProgramRun failed = sync({ QStringLiteral("--max-sync-retries"), QStringLiteral("0") });
            QVERIFY2(failed.finished && !failed.crashed && failed.exitCode != 0, failed.output().right(3000).constData());
            // As the retry delay passing would.
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
            QCOMPARE(journal.wipeErrorBlacklist(), 1);
        }
        QVERIFY(QFileInfo(_serverRoot + QStringLiteral("/moved")).isDir());

        const ProgramRun next = sync();
        QVERIFY2(next.finished && !next.crashed && next.exitCode == 0, next.output().right(3000).constData());
        const QByteArray expected = edited == QLatin1String("here") ? localEdit : serverEdit;
        QCOMPARE(readFile(_localRoot + QStringLiteral("/moved/report.txt")), expected);
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/moved/report.txt")), expected);
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/moved/deep/er/notes.txt")), QByteArray("deep\n"));
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/docs")));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs")));
        const QStringList copies = QDir(_localRoot + QStringLiteral("/moved")).entryList({ QStringLiteral("report*conflict*") }, QDir::Files);
        if (edited == QLatin1String("on both sides")) {
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readFile(_localRoot + QStringLiteral("/moved/") + copies.constFirst()), localEdit);
        } else {
            QVERIFY2(copies.isEmpty(), qPrintable(copies.join(QLatin1Char('\n'))));
        }
        {
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
            QStringList below;
            QVERIFY(journal.getFilesBelowPath("docs", [&below](const LNT::SyncJournalFileRecord &record) {
                below << QString::fromUtf8(record._path);
            }));
            QVERIFY2(below.isEmpty(), qPrintable(below.join(QLatin1Char('\n'))));
        }

        _server->clearRequestLog();
        const ProgramRun after = sync();
        QVERIFY2(after.exitCode == 0, after.output().right(3000).constData());
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    void editAfterTheSameBytesWereStoredAgain_data()
    {
        QTest::addColumn<QByteArray>("otherClientWrites"); // over the synced "Version one\n"
        QTest::addColumn<bool>("withChecksum"); // the other client's upload names its SHA1
        QTest::newRow("the same bytes, with their checksum") << QByteArray("Version one\n") << true;
        QTest::newRow("the same bytes, without checksum") << QByteArray("Version one\n") << false;
        QTest::newRow("other bytes, with their checksum") << QByteArray("Version two\n") << true;
    }

    // Another client stores the synced file's bytes again (a new ETag) and the
    // user edits the file here. A version the server lists with the journal's
    // checksum is the synced content: the edit goes up as any edit, and no
    // conflict copy is made. Without that proof (no checksum, other bytes) both
    // versions are kept.
    void editAfterTheSameBytesWereStoredAgain()
    {
        QFETCH(QByteArray, otherClientWrites);
        QFETCH(bool, withChecksum);
        const auto sha1 = [](const QByteArray &content) {
            return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        };
        QVERIFY(startServer());
        const QByteArray synced("Version one\n");
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 3600;
        QVERIFY(_server->put(QStringLiteral("readme.txt"), synced, sha1(synced), past));
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(_server->put(QStringLiteral("readme.txt"), otherClientWrites, withChecksum ? sha1(otherClientWrites) : QByteArray(),
            past + 60));
        const QByteArray edit("Version one, edited here\n");
        QVERIFY(writeFile(_localRoot + QStringLiteral("/readme.txt"), edit, past + 120));

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        const QStringList copies = QDir(_localRoot).entryList({ QStringLiteral("readme*conflict*") }, QDir::Files);
        if (withChecksum && otherClientWrites == synced) {
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt")), edit);
            QCOMPARE(readFile(_localRoot + QStringLiteral("/readme.txt")), edit);
            QVERIFY2(copies.isEmpty(), qPrintable(copies.join(QLatin1Char('\n'))));
        } else {
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt")), otherClientWrites);
            QCOMPARE(readFile(_localRoot + QStringLiteral("/readme.txt")), otherClientWrites);
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readFile(_localRoot + QLatin1Char('/') + copies.constFirst()), edit);
        }

        _server->clearRequestLog();
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        const QStringList transfers = _server->requestsOf({ "GET", "PUT" }).filter(QStringLiteral("readme"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    // A killed run left a chunked upload of another version of "readme.txt" on
    // the server, every chunk stored, its final MOVE checked but not yet carried
    // out; the journal names that upload. The user's newer version, small enough
    // for one PUT, goes up after that upload's directory is removed, so the
    // killed run's MOVE, finished late, finds nothing to put over it.
    void newUploadRemovesTheDirectoryOfAnUnfinishedOne()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        const quint32 transferId = 4242421;
        const QString directory = QStringLiteral("remote.php/dav/uploads/") + serverUser + QLatin1Char('/') + QString::number(transferId);
        const QByteArray killedVersion = QByteArray("Version of the killed run\n").repeated(300);
        const qint64 killedTime = QDateTime::currentSecsSinceEpoch() - 600;
        QCOMPARE(_server->request("MKCOL", directory, {}, { { "LT-Total-Length", QByteArray::number(killedVersion.size()) } }), 201);
        const qint64 chunkSize = 5000;
        for (qint64 offset = 0; offset < killedVersion.size(); offset += chunkSize) {
            const QString chunk = directory + QStringLiteral("/%1").arg(offset, 16, 10, QLatin1Char('0'));
            QCOMPARE(_server->request("PUT", chunk, killedVersion.mid(offset, chunkSize)), 201);
        }
        {
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
            LNT::SyncJournalDb::UploadInfo info;
            info._valid = true;
            info._transferid = transferId;
            info._size = killedVersion.size();
            info._modtime = killedTime;
            info._contentChecksum = "SHA1:" + QCryptographicHash::hash(killedVersion, QCryptographicHash::Sha1).toHex();
            journal.setUploadInfo(QStringLiteral("readme.txt"), info);
            QVERIFY(journal.commit(QStringLiteral("test")));
        }
        const QByteArray newer("The newer version, written here\n");
        QVERIFY(writeFile(_localRoot + QStringLiteral("/readme.txt"), newer, killedTime + 60));

        _server->clearRequestLog();
        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt")), newer);
        const QStringList requests = _server->requestLog();
        const auto position = [&requests](const QString &start) {
            for (qsizetype i = 0; i < requests.size(); ++i) {
                if (requests.at(i).startsWith(start))
                    return i;
            }
            return qsizetype(-1);
        };
        const qsizetype removal = position(QStringLiteral("DELETE /") + directory + QLatin1Char(' '));
        const qsizetype upload = position(QStringLiteral("PUT /remote.php/dav/files/alice/readme.txt "));
        QVERIFY2(removal >= 0 && upload > removal, qPrintable(requests.join(QLatin1Char('\n'))));

        // The killed run's MOVE, which the server had checked already, comes last.
        const int lateMove = _server->request("MOVE", directory + QStringLiteral("/.file"), {},
            { { "Destination", (_server->url() + QStringLiteral("/remote.php/dav/files/alice/readme.txt")).toUtf8() },
                { "LT-Total-Length", QByteArray::number(killedVersion.size()) } });
        QCOMPARE(lateMove, 404);
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt")), newer);
    }

    void folderGoneHereWhileTheServerMadeItAFile_data()
    {
        QTest::addColumn<bool>("restoredHere"); // false: another client moves the server's folder back
        QTest::newRow("the server's folder comes back") << false;
        QTest::newRow("the user restores the folder over the file") << true;
    }

    // The user deleted the folder "docs" while another client put it aside (as
    // into a trash) and wrote a file "docs" in its place: the file arrives and no
    // record of the folder's content is left. When the folder comes back, on the
    // server (with its ETags) or here (a copy restored from a backup), it is new:
    // what is there arrives on the other side, nothing is removed anywhere.
    void folderGoneHereWhileTheServerMadeItAFile()
    {
        QFETCH(bool, restoredHere);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        const TreeState folderSynced = treeState(_localRoot + QStringLiteral("/docs"));
        QVERIFY(QDir().mkpath(workPath(QStringLiteral("backup"))));
        QCOMPARE(QProcess::execute(QStringLiteral("cp"),
                     { QStringLiteral("-a"), _localRoot + QStringLiteral("/docs"), workPath(QStringLiteral("backup/docs")) }),
            0);

        // Hidden names are not synced: the folder is out of this client's sight.
        QVERIFY(_server->send("MOVE", QStringLiteral("docs"), QStringLiteral(".aside")));
        QVERIFY(_server->put(QStringLiteral("docs"), "a file now\n", QByteArray(), QDateTime::currentSecsSinceEpoch() - 60));
        QVERIFY(QDir(_localRoot + QStringLiteral("/docs")).removeRecursively());

        const ProgramRun replaced = sync();
        QVERIFY2(replaced.exitCode == 0, replaced.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs")), QByteArray("a file now\n"));
        {
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
            QStringList below;
            QVERIFY(journal.getFilesBelowPath("docs", [&below](const LNT::SyncJournalFileRecord &record) {
                below << QString::fromUtf8(record._path);
            }));
            QVERIFY2(below.isEmpty(), qPrintable(below.join(QLatin1Char('\n'))));
        }

        if (restoredHere) {
            QVERIFY(QFile::remove(_localRoot + QStringLiteral("/docs")));
            QCOMPARE(QProcess::execute(QStringLiteral("cp"),
                         { QStringLiteral("-a"), workPath(QStringLiteral("backup/docs")), _localRoot + QStringLiteral("/docs") }),
                0);
        } else {
            QVERIFY(_server->send("DELETE", QStringLiteral("docs")));
            QVERIFY(_server->send("MOVE", QStringLiteral(".aside"), QStringLiteral("docs")));
        }

        const ProgramRun back = sync();
        QVERIFY2(back.exitCode == 0, back.output().right(3000).constData());
        QVERIFY2(treeState(_localRoot + QStringLiteral("/docs")) == folderSynced,
            qPrintable(describe(treeState(_localRoot + QStringLiteral("/docs")))));
        QVERIFY2(treeState(_serverRoot + QStringLiteral("/docs")) == folderSynced,
            qPrintable(describe(treeState(_serverRoot + QStringLiteral("/docs")))));

        const ProgramRun after = sync();
        QVERIFY2(after.exitCode == 0, after.output().right(3000).constData());
        QVERIFY2(treeState(_serverRoot + QStringLiteral("/docs")) == folderSynced,
            qPrintable(describe(treeState(_serverRoot + QStringLiteral("/docs")))));
    }

    // The user replaced the synced folder "docs" by a file: the file goes up in
    // the folder's place and no record of the folder's content is left, so a
    // folder that appears there later is new on both sides.
    void folderReplacedByAFileHere()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        QVERIFY(QDir(_localRoot + QStringLiteral("/docs")).removeRecursively());
        QVERIFY(writeFile(_localRoot + QStringLiteral("/docs"), "a file now\n", QDateTime::currentSecsSinceEpoch() - 60));

        const ProgramRun run = sync();
        QVERIFY2(run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs")), QByteArray("a file now\n"));
        LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
        QStringList below;
        QVERIFY(journal.getFilesBelowPath("docs", [&below](const LNT::SyncJournalFileRecord &record) {
            below << QString::fromUtf8(record._path);
        }));
        QVERIFY2(below.isEmpty(), qPrintable(below.join(QLatin1Char('\n'))));
    }

    void removedFolderKeepsWhatTheOtherSideChangedBelow_data()
    {
        QTest::addColumn<bool>("removedHere"); // false: another client removes the folder on the server
        QTest::addColumn<QString>("changedPath"); // written by the other side, below the removed folder
        QTest::newRow("removed here, edited on the server two levels down") << true << QStringLiteral("docs/deep/er/notes.txt");
        QTest::newRow("removed here, added on the server two levels down") << true << QStringLiteral("docs/deep/er/new.txt");
        QTest::newRow("removed here, added on the server one level down") << true << QStringLiteral("docs/deep/new.txt");
        QTest::newRow("removed on the server, edited here two levels down") << false << QStringLiteral("docs/deep/er/notes.txt");
        QTest::newRow("removed on the server, added here two levels down") << false << QStringLiteral("docs/deep/er/new.txt");
        QTest::newRow("removed on the server, added here in a new folder") << false << QStringLiteral("docs/deep/er/new/new.txt");
    }

    // A folder removed on one side while the other side changed or added a file
    // somewhere below it: that file survives on both sides with the folders
    // leading to it, the rest of the folder goes, the run exits 0 and the next
    // one finds both sides alike.
    void removedFolderKeepsWhatTheOtherSideChangedBelow()
    {
        QFETCH(bool, removedHere);
        QFETCH(QString, changedPath);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        const QByteArray content("changed while the folder was removed\n");
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 60;
        if (removedHere) {
            QVERIFY(QDir(_localRoot + QStringLiteral("/docs")).removeRecursively());
            QVERIFY(_server->put(changedPath, content, QByteArray(), past));
        } else {
            QVERIFY(_server->send("DELETE", QStringLiteral("docs")));
            QVERIFY(writeFile(_localRoot + QLatin1Char('/') + changedPath, content, past));
        }

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + changedPath), content);
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + changedPath), content);
        // What neither side changed goes as the removal has it.
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs/report.txt")));
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/docs/report.txt")));

        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
    }

    // Another client removed the folder "docs" while a file this client does not
    // sync (a hidden one) lies two levels below it here: that file and the
    // folders leading to it stay, the synced files go, the run exits 0.
    void removedFolderKeepsAnUnsyncedFileBelow()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        QVERIFY(_server->send("DELETE", QStringLiteral("docs")));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/docs/deep/er/.mine"), "kept here\n"));

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/deep/er/.mine")), QByteArray("kept here\n"));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs/report.txt")));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs/deep/er/notes.txt")));
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/docs/deep/er/.mine")));

        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/deep/er/.mine")), QByteArray("kept here\n"));
    }

    // The user replaced the synced folder "docs" by a file while another client
    // added a file two levels below it: both stay. The folder with the server's
    // new file takes the name here, the user's file is kept as a conflict copy,
    // the folder's other content goes, and the runs end with exit 0.
    void folderReplacedByAFileHereWhileTheServerAddedBelow()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        QVERIFY(QDir(_localRoot + QStringLiteral("/docs")).removeRecursively());
        QVERIFY(writeFile(_localRoot + QStringLiteral("/docs"), "a file now\n", QDateTime::currentSecsSinceEpoch() - 60));
        QVERIFY(_server->put(QStringLiteral("docs/deep/er/new.txt"), "new on the server\n", QByteArray(),
            QDateTime::currentSecsSinceEpoch() - 60));

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/deep/er/new.txt")), QByteArray("new on the server\n"));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs/deep/er/new.txt")), QByteArray("new on the server\n"));
        const QStringList copies = QDir(_localRoot).entryList({ QStringLiteral("docs (conflicted copy*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + copies.constFirst()), QByteArray("a file now\n"));

        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/deep/er/new.txt")), QByteArray("new on the server\n"));
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + copies.constFirst()), QByteArray("a file now\n"));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs/report.txt")));
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/docs/report.txt")));
    }

    void typeChangeCompletedAfterARunCutShort_data()
    {
        QTest::addColumn<QString>("replaced"); // the path whose type changes
        QTest::addColumn<bool>("replacedHere"); // false: another client changes its type on the server
        QTest::addColumn<QString>("serverChange"); // what another client changes at or below it
        QTest::newRow("folder two levels down made a file here, a file below deleted on the server")
            << QStringLiteral("docs/deep") << true << QStringLiteral("delete docs/deep/er/notes.txt");
        QTest::newRow("folder two levels down made a file here, a folder below moved out on the server")
            << QStringLiteral("docs/deep") << true << QStringLiteral("move docs/deep/er docs/er");
        QTest::newRow("folder two levels down made a file here, a file below stored again with its bytes")
            << QStringLiteral("docs/deep") << true << QStringLiteral("store docs/deep/er/notes.txt");
        QTest::newRow("folder three levels down made a file here, a file in it deleted on the server")
            << QStringLiteral("docs/deep/er") << true << QStringLiteral("delete docs/deep/er/notes.txt");
        QTest::newRow("top-level folder made a file here, a file in it deleted on the server")
            << QStringLiteral("docs") << true << QStringLiteral("delete docs/report.txt");
        QTest::newRow("folder two levels down made a file on the server") << QStringLiteral("docs/deep") << false << QString();
        QTest::newRow("folder of files three levels down made a file on the server") << QStringLiteral("docs/deep/er") << false << QString();
        QTest::newRow("top-level folder made a file on the server") << QStringLiteral("docs") << false << QString();
        QTest::newRow("folder of files in a folder the server renamed, made a file there")
            << QStringLiteral("moved/deep/er") << false << QStringLiteral("move docs moved");
        QTest::newRow("file one level down made a folder here, stored again with its bytes on the server")
            << QStringLiteral("docs/report.txt") << true << QStringLiteral("store docs/report.txt");
        QTest::newRow("file one level down made a folder on the server") << QStringLiteral("docs/report.txt") << false << QString();
    }

    // A type change (a folder replaced by a file or back, here or on the server)
    // while the server changed something at or below it that counts as no
    // change of the content there (a file deleted, a folder moved out, the same
    // bytes stored again); the first run fails on another file (its upload
    // answers 503) before the type change is carried out. The folders above it
    // keep the etags that have the next run list them again: that run carries
    // the type change out, or keeps both when the server's folder changed, and
    // exits 0; nothing either side wrote is lost.
    void typeChangeCompletedAfterARunCutShort()
    {
        QFETCH(QString, replaced);
        QFETCH(bool, replacedHere);
        QFETCH(QString, serverChange);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        const qint64 past = QDateTime::currentSecsSinceEpoch() - 60;
        const QStringList change = serverChange.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const TreeState movedFolder = change.value(0) == QLatin1String("move") ? treeState(_serverRoot + QLatin1Char('/') + change.at(1)) : TreeState();
        if (change.value(0) == QLatin1String("delete")) {
            QVERIFY(_server->send("DELETE", change.at(1)));
        } else if (change.value(0) == QLatin1String("move")) {
            QVERIFY(_server->send("MOVE", change.at(1), change.at(2)));
        } else if (change.value(0) == QLatin1String("store")) {
            const QByteArray bytes = readFile(_serverRoot + QLatin1Char('/') + change.at(1));
            QVERIFY(_server->put(change.at(1), bytes, QByteArray(), QFileInfo(_serverRoot + QLatin1Char('/') + change.at(1)).lastModified().toSecsSinceEpoch()));
        }
        const bool becomesFolder = QFileInfo(_localRoot + QLatin1Char('/') + replaced).isFile();
        // What the side changing the type writes: a file, or a folder holding one.
        const QByteArray written("written where the other type was\n");
        const QString writtenFile = becomesFolder ? replaced + QStringLiteral("/inside.txt") : replaced;
        if (replacedHere) {
            const QString path = _localRoot + QLatin1Char('/') + replaced;
            QVERIFY(becomesFolder ? QFile::remove(path) : QDir(path).removeRecursively());
            QVERIFY(writeFile(_localRoot + QLatin1Char('/') + writtenFile, written, past));
        } else {
            QVERIFY(_server->send("DELETE", replaced));
            if (becomesFolder)
                QCOMPARE(_server->request("MKCOL", QStringLiteral("remote.php/webdav/") + replaced), 201);
            QVERIFY(_server->put(writtenFile, written, QByteArray(), past));
        }
        // A change elsewhere whose upload fails ends the first run before the
        // type change, which runs after the rest of the tree.
        const QByteArray edit("Hello, edited here\n");
        QVERIFY(writeFile(_localRoot + QStringLiteral("/readme.txt"), edit, past));
        // The same port: the journal belongs to the server's URL.
        const QString port = QString::number(_server->port());
        QVERIFY(startServer({ QStringLiteral("--port"), port, QStringLiteral("--answer"), QStringLiteral("PUT:readme.txt=503*1") }));
        const ProgramRun cut = sync();
        QVERIFY2(cut.finished && !cut.crashed && cut.exitCode == 1, cut.output().right(3000).constData());
        QVERIFY(startServer({ QStringLiteral("--port"), port }));
        {
            // The failed upload would wait for its retry time.
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
            journal.wipeErrorBlacklist();
        }

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt")), edit);

        // Both sides alike but for conflict copies, which stay here.
        TreeState local = treeState(_localRoot);
        QStringList copies;
        for (auto it = local.begin(); it != local.end();) {
            if (it.key().contains(QLatin1String(" (conflicted copy "))) {
                copies << it.key();
                it = local.erase(it);
            } else {
                ++it;
            }
        }
        const TreeState server = treeState(_serverRoot);
        QVERIFY2(local == server, qPrintable(describe(local) + "\n--\n" + describe(server)));

        // What the type change wrote is at its place, or kept as the conflict
        // copy when the server's folder holds content of its own there.
        const bool atItsPlace = readFile(_localRoot + QLatin1Char('/') + writtenFile) == written;
        const bool keptAsCopy = std::any_of(copies.cbegin(), copies.cend(), [&](const QString &copy) {
            return readFile(_localRoot + QLatin1Char('/') + copy) == written;
        });
        QVERIFY2(atItsPlace || keptAsCopy, qPrintable(describe(treeState(_localRoot))));
        // What another client moved or stored again is on both sides.
        for (auto it = movedFolder.cbegin(); it != movedFolder.cend(); ++it) {
            const QString path = change.at(2) + QLatin1Char('/') + it.key();
            if (path != replaced && !path.startsWith(replaced + QLatin1Char('/')))
                QVERIFY2(treeState(_localRoot + QLatin1Char('/') + change.at(2)).value(it.key()) == *it, qPrintable(path));
        }
        if (change.value(0) == QLatin1String("store"))
            QVERIFY2(QFileInfo::exists(_localRoot + QLatin1Char('/') + change.at(1)), qPrintable(describe(treeState(_localRoot))));
    }

    void folderRecordedWithAStaleEtagBelowAnUpToDateOne_data()
    {
        QTest::addColumn<bool>("madeAFile"); // false: the folder is removed here
        QTest::newRow("made a file here") << true;
        QTest::newRow("removed here") << false;
    }

    // A journal written before the folders above a type change kept their old
    // etags: "docs" holds the server's etag, "docs/deep" an older one. The
    // folder's replacement or removal here is refused as a change on the server
    // once; the path and the folders above it are listed again, and the runs
    // end with exit 0 and both sides alike.
    void folderRecordedWithAStaleEtagBelowAnUpToDateOne()
    {
        QFETCH(bool, madeAFile);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        const QString journalPath = _localRoot + QLatin1Char('/') + journalFiles().value(0);
        QByteArray olderEtag;
        {
            LNT::SyncJournalDb journal(journalPath);
            LNT::SyncJournalFileRecord record;
            QVERIFY(journal.getFileRecord(QStringLiteral("docs/deep"), &record) && record.isValid());
            olderEtag = record._etag;
        }
        QVERIFY(_server->send("DELETE", QStringLiteral("docs/deep/er/notes.txt")));
        QCOMPARE(sync().exitCode, 0);
        {
            LNT::SyncJournalDb journal(journalPath);
            LNT::SyncJournalFileRecord record;
            QVERIFY(journal.getFileRecord(QStringLiteral("docs/deep"), &record) && record.isValid());
            QVERIFY(record._etag != olderEtag);
            record._etag = olderEtag;
            QVERIFY(journal.setFileRecord(record));
        }

        QVERIFY(QDir(_localRoot + QStringLiteral("/docs/deep")).removeRecursively());
        const QByteArray written("a file now\n");
        if (madeAFile)
            QVERIFY(writeFile(_localRoot + QStringLiteral("/docs/deep"), written, QDateTime::currentSecsSinceEpoch() - 60));

        ProgramRun run = sync();
        if (run.exitCode != 0) {
            QVERIFY2(run.output().contains("The folder has changed on the server since it was discovered"), run.output().right(3000).constData());
            run = sync();
        }
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        if (madeAFile)
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs/deep")), written);
        else
            QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/docs/deep")));
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
        QCOMPARE(sync().exitCode, 0);
    }

    void unreadableFolderIsNoRemoval_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("permissions");
        QTest::addColumn<bool>("serverRemovesParent"); // another client removes "docs" meanwhile
        const int readableOnly = int(QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        const int noRead = int(QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QTest::newRow("listable, not searchable (chmod 644)") << QStringLiteral("docs") << readableOnly << false;
        QTest::newRow("listable, not searchable, deeper") << QStringLiteral("docs/deep") << readableOnly << false;
        QTest::newRow("not listable") << QStringLiteral("docs") << noRead << false;
        QTest::newRow("listable, not searchable, its parent removed on the server")
            << QStringLiteral("docs/deep") << readableOnly << true;
    }

    // A folder whose content cannot be read here is no removal: the run names it
    // and exits non-zero, nothing below it is removed on either side, and once it
    // can be read again the next run finds it as it was. Root reads everything:
    // the case runs as an unprivileged user.
    void unreadableFolderIsNoRemoval()
    {
        RUN_UNPRIVILEGED();
        QFETCH(QString, folder);
        QFETCH(int, permissions);
        QFETCH(bool, serverRemovesParent);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        const QString locked = _localRoot + QLatin1Char('/') + folder;
        const auto usual = QFile::permissions(locked);
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions(permissions)));
        auto restore = qScopeGuard([&] { QFile::setPermissions(locked, usual); });
        if (serverRemovesParent) {
            QVERIFY(_server->send("DELETE", QStringLiteral("docs")));
        } else {
            // Another client's edit below it comes once the folder can be read.
            QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs/deep/er/notes.txt"), "deep, edited on the server\n"));
            QVERIFY(_server->rescan());
        }
        _server->clearRequestLog();

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode != 0, run.output().right(3000).constData());
        QVERIFY2(!linesNaming(run.output(), folder).isEmpty(), run.output().right(3000).constData());
        const QStringList deletes = _server->requestsOf({ "DELETE" });
        QVERIFY2(deletes.isEmpty(), qPrintable(deletes.join(QLatin1Char('\n'))));
        if (!serverRemovesParent) {
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs/deep/er/notes.txt")), QByteArray("deep, edited on the server\n"));
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs/report.txt")), QByteArray("Quarterly figures\n"));
        }

        QVERIFY(QFile::setPermissions(locked, usual));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/deep/er/notes.txt")), QByteArray("deep\n"));
        const ProgramRun readable = sync();
        QVERIFY2(readable.exitCode == 0, readable.output().right(3000).constData());
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
        QCOMPARE(QFileInfo::exists(_serverRoot + QStringLiteral("/docs/deep/er/notes.txt")), !serverRemovesParent);
        if (!serverRemovesParent)
            QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/deep/er/notes.txt")), QByteArray("deep, edited on the server\n"));
    }

    void folderFromAFileOnTheServerCanGoHere_data()
    {
        QTest::addColumn<bool>("editedHere"); // the file was edited here too: a conflict copy of it stays
        QTest::addColumn<bool>("replacedByAFile"); // the user puts a file in the folder's place, else removes it
        QTest::newRow("removed") << false << false;
        QTest::newRow("replaced by a file") << false << true;
        QTest::newRow("edited here, then removed") << true << false;
        QTest::newRow("edited here, then replaced by a file") << true << true;
    }

    // Another client replaced the synced file "docs/report.txt" by a folder; once the
    // folder has come, its record holds the server's etag, so that the user can
    // remove it (or put a file in its place) and the next run carries that out.
    void folderFromAFileOnTheServerCanGoHere()
    {
        QFETCH(bool, editedHere);
        QFETCH(bool, replacedByAFile);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(QFile::remove(_serverRoot + QStringLiteral("/docs/report.txt")));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs/report.txt/inside.txt"), "inside\n"));
        QVERIFY(_server->rescan());
        if (editedHere)
            QVERIFY(writeFile(_localRoot + QStringLiteral("/docs/report.txt"), "edited here\n", QDateTime::currentSecsSinceEpoch() - 60));

        const ProgramRun arrived = sync();
        QVERIFY2(arrived.exitCode == 0, arrived.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/report.txt/inside.txt")), QByteArray("inside\n"));
        {
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
            LNT::SyncJournalFileRecord record;
            QVERIFY(journal.getFileRecord(QStringLiteral("docs/report.txt"), &record) && record.isValid());
            QCOMPARE(record._type, ItemTypeDirectory);
            QVERIFY2(record._etag != "_invalid_", record._etag.constData());
        }

        QVERIFY(QDir(_localRoot + QStringLiteral("/docs/report.txt")).removeRecursively());
        if (replacedByAFile)
            QVERIFY(writeFile(_localRoot + QStringLiteral("/docs/report.txt"), "a file again\n", QDateTime::currentSecsSinceEpoch() - 60));
        const ProgramRun gone = sync();
        QVERIFY2(gone.exitCode == 0, gone.output().right(3000).constData());
        if (replacedByAFile)
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs/report.txt")), QByteArray("a file again\n"));
        else
            QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/docs/report.txt")));

        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        TreeState local = treeState(_localRoot);
        if (editedHere) {
            // The user's edit stays here in its conflict copy.
            const QStringList copies = QDir(_localRoot + QStringLiteral("/docs")).entryList({ QStringLiteral("report (conflicted copy*") }, QDir::Files);
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/") + copies.constFirst()), QByteArray("edited here\n"));
            local.remove(QStringLiteral("docs/") + copies.constFirst());
        }
        QVERIFY2(local == treeState(_serverRoot), qPrintable(describe(local) + "\n--\n" + describe(treeState(_serverRoot))));
    }

    // A journal of an earlier version holds such a folder with the mark of a
    // folder still being filled in place of an etag: removing the folder here
    // makes the server's folder listed again, and the removal reaches the
    // server without a run that fails for good.
    void folderRecordedWithoutItsEtagCanGoHere()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        QVERIFY(QFile::remove(_serverRoot + QStringLiteral("/docs/report.txt")));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs/report.txt/inside.txt"), "inside\n"));
        QVERIFY(_server->rescan());
        QCOMPARE(sync().exitCode, 0);
        {
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().value(0));
            LNT::SyncJournalFileRecord record;
            QVERIFY(journal.getFileRecord(QStringLiteral("docs/report.txt"), &record) && record.isValid());
            record._etag = "_invalid_";
            QVERIFY(journal.setFileRecord(record));
        }

        QVERIFY(QDir(_localRoot + QStringLiteral("/docs/report.txt")).removeRecursively());
        const ProgramRun gone = sync();
        QVERIFY2(gone.exitCode == 0, gone.output().right(3000).constData());
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/docs/report.txt")));
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
    }

    // The user renamed the synced folder "docs" while another client replaced it
    // by a file on the server: no rename (there is no folder to move), the renamed
    // folder goes up as a new one, the server's file and its other change arrive,
    // and the run exits 0.
    void localRenameOfAFolderThatBecameAFileOnTheServer()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        const TreeState folderSynced = treeState(_localRoot + QStringLiteral("/docs"));

        QVERIFY(QDir().rename(_localRoot + QStringLiteral("/docs"), _localRoot + QStringLiteral("/moved")));
        QVERIFY(QDir(_serverRoot + QStringLiteral("/docs")).removeRecursively());
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs"), "a file now\n"));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/readme.txt"), "Hello, changed on the server\n"));
        QVERIFY(_server->rescan());

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs")), QByteArray("a file now\n"));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/readme.txt")), QByteArray("Hello, changed on the server\n"));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs")), QByteArray("a file now\n"));
        QVERIFY2(treeState(_serverRoot + QStringLiteral("/moved")) == folderSynced,
            qPrintable(describe(treeState(_serverRoot + QStringLiteral("/moved")))));
        QVERIFY2(treeState(_localRoot + QStringLiteral("/moved")) == folderSynced,
            qPrintable(describe(treeState(_localRoot + QStringLiteral("/moved")))));

        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
    }

    // The user renamed the synced file "readme.txt" while another client replaced
    // it by a folder on the server: the renamed file goes up as a new one, the
    // server's folder arrives, nothing is lost.
    void localRenameOfAFileThatBecameAFolderOnTheServer()
    {
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(QFile::rename(_localRoot + QStringLiteral("/readme.txt"), _localRoot + QStringLiteral("/renamed.txt")));
        QVERIFY(QFile::remove(_serverRoot + QStringLiteral("/readme.txt")));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/readme.txt/inside.txt"), "inside\n"));
        QVERIFY(_server->rescan());

        const ProgramRun run = sync();
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/readme.txt/inside.txt")), QByteArray("inside\n"));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/renamed.txt")), QByteArray("Hello\n"));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/renamed.txt")), QByteArray("Hello\n"));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt/inside.txt")), QByteArray("inside\n"));

        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
    }

    // A server that kept the control file of the version this client has, while
    // another client wrote a new version of the same length: every block is found
    // here and the control file's SHA-1 matches, which proves nothing about the
    // new version. With no checksum the client can check in the listing, no delta
    // is tried (the control file is not even asked for); with one, it refuses the
    // assembled file. The run takes the whole file and exits 0, and the next run
    // finds nothing to do.
    void deltaSyncDoesNotBelieveAStaleControlFile_data()
    {
        QTest::addColumn<QByteArray>("checksumType"); // of the other client's upload; empty: none
        QTest::addColumn<bool>("contentChanges"); // false: the same bytes again, a new ETag only
        QTest::newRow("no checksum") << QByteArray() << true;
        QTest::newRow("\"sha1:\" in lower case") << QByteArray("sha1") << true;
        QTest::newRow("an unknown type") << QByteArray("SHA512") << true;
        QTest::newRow("a SHA1 the client checks") << QByteArray("SHA1") << true;
        QTest::newRow("a new ETag, the same content") << QByteArray() << false;
    }
    void deltaSyncDoesNotBelieveAStaleControlFile()
    {
        QFETCH(QByteArray, checksumType);
        QFETCH(bool, contentChanges);
        const QStringList deltaOptions { QStringLiteral("--deltasync"), QStringLiteral("--deltasyncmin"), QStringLiteral("0") };
        QVERIFY(startServer({ QStringLiteral("--keep-first-control-files") }));
        const ProgramRun first = sync(deltaOptions);
        QVERIFY2(first.exitCode == 0, first.standardError.right(3000).constData());

        const QString name = QStringLiteral("data/numbers.txt");
        const QByteArray old = readFile(_localRoot + QLatin1Char('/') + name);
        QByteArray current = old;
        if (contentChanges)
            current.replace("12345", "54321");
        QVERIFY(current.size() == old.size() && (current != old) == contentChanges);
        QByteArray checksum;
        if (checksumType == "SHA512")
            checksum = "SHA512:" + QCryptographicHash::hash(current, QCryptographicHash::Sha512).toHex();
        else if (!checksumType.isEmpty())
            checksum = checksumType + ':' + QCryptographicHash::hash(current, QCryptographicHash::Sha1).toHex();
        QVERIFY(_server->put(name, current, checksum, QDateTime::currentSecsSinceEpoch() - 3600));
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + name), current);
        _server->clearRequestLog();

        const ProgramRun run = sync(deltaOptions);
        QVERIFY2(run.finished && !run.crashed, run.standardError.right(3000).constData());
        QVERIFY2(run.exitCode == 0, run.standardError.right(3000).constData());
        const QByteArray local = readFile(_localRoot + QLatin1Char('/') + name);
        QVERIFY2(local == current, local == old ? "the local file keeps the old version" : "the local file is neither version");
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
        // Only with a checksum the client can check was the stale control file read,
        // and it named nothing to fetch (a range asked for would mean the server
        // made a new one, and this test stages nothing).
        const QStringList gets = _server->requestsOf({ "GET" }).filter(QStringLiteral("numbers.txt"));
        const QString log = _server->requestLog().join(QLatin1Char('\n'));
        QVERIFY2(gets.filter(QStringLiteral("numbers.txt?zsync")).size() == (checksumType == "SHA1" ? 1 : 0), qPrintable(log));
        QVERIFY2(gets.filter(QStringLiteral("bytes=")).isEmpty(), qPrintable(log));
        QVERIFY2(_server->requestsOf({ "DELETE" }).isEmpty(), qPrintable(log));

        _server->clearRequestLog();
        const TreeState synced = treeState(_localRoot);
        const ProgramRun second = sync(deltaOptions);
        QVERIFY2(second.exitCode == 0, second.standardError.right(3000).constData());
        QVERIFY2(treeState(_localRoot) == synced, qPrintable(describe(treeState(_localRoot))));
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    // The server keeps the control file of a file's first version A (all versions
    // have one length). This client last synced C (A with its first block
    // changed, uploaded without delta, which leaves the control file alone);
    // another client then uploaded B (A with its third block changed). A delta
    // from C would fetch B's first block, which is A's, and assemble A, whose
    // SHA-1 the control file names. Without a checksum of B in the listing no
    // delta is tried; with one, the assembled file is refused. Either way B
    // arrives in that run, exit 0, and the next run has nothing to do.
    void deltaSyncDoesNotTakeAnOlderVersion_data()
    {
        QTest::addColumn<bool>("checksumListed"); // the other client sent the SHA1 of B
        QTest::newRow("no checksum of the server's version") << false;
        QTest::newRow("the SHA1 of the server's version") << true;
    }
    void deltaSyncDoesNotTakeAnOlderVersion()
    {
        QFETCH(bool, checksumListed);
        const QStringList deltaOptions { QStringLiteral("--deltasync"), QStringLiteral("--deltasyncmin"), QStringLiteral("0") };
        constexpr int block = 1024 * 1024;
        const QString name = QStringLiteral("data/blocks.bin");
        QByteArray first(3 * block + 500, Qt::Uninitialized);
        QRandomGenerator generator(55);
        for (char &byte : first)
            byte = char(generator.bounded(256));
        const auto withBlockChanged = [](QByteArray content, int index) {
            for (int i = 0; i < 100; ++i)
                content[index * block + i * 97] = char(~content[index * block + i * 97]);
            return content;
        };
        const QByteArray synced = withBlockChanged(first, 0);
        const QByteArray server = withBlockChanged(first, 2);
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + name, first, QDateTime::currentSecsSinceEpoch() - 7200));
        QVERIFY(startServer({ QStringLiteral("--keep-first-control-files") }));
        const ProgramRun download = sync(deltaOptions);
        QVERIFY2(download.exitCode == 0, download.standardError.right(3000).constData());
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + name), first);

        QVERIFY(writeFile(_localRoot + QLatin1Char('/') + name, synced, QDateTime::currentSecsSinceEpoch() - 3600));
        const ProgramRun upload = sync();
        QVERIFY2(upload.exitCode == 0, upload.standardError.right(3000).constData());
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + name), synced);

        const QByteArray checksum = checksumListed ? "SHA1:" + QCryptographicHash::hash(server, QCryptographicHash::Sha1).toHex() : QByteArray();
        QVERIFY(_server->put(name, server, checksum, QDateTime::currentSecsSinceEpoch() - 1800));
        _server->clearRequestLog();
        const ProgramRun run = sync(deltaOptions);
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, run.standardError.right(3000).constData());
        const QByteArray local = readFile(_localRoot + QLatin1Char('/') + name);
        QVERIFY2(local == server, local == first ? "the local file is the control file's older version" : "the local file is not the server's");
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
        const QString log = _server->requestLog().join(QLatin1Char('\n'));
        const QStringList gets = _server->requestsOf({ "GET" }).filter(QStringLiteral("blocks.bin"));
        QVERIFY2(gets.filter(QStringLiteral("blocks.bin?zsync")).size() == (checksumListed ? 1 : 0), qPrintable(log));
        QVERIFY2(gets.filter(QStringLiteral("bytes=")).size() == (checksumListed ? 1 : 0), qPrintable(log));
        QVERIFY2(_server->requestsOf({ "DELETE" }).isEmpty(), qPrintable(log));

        _server->clearRequestLog();
        const ProgramRun next = sync(deltaOptions);
        QVERIFY2(next.exitCode == 0, next.standardError.right(3000).constData());
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + name), server);
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    // A delta upload while the temporary folder is missing: neither the comparison
    // with the server's control file nor the new control file can be made here.
    // That is no fault of the server's control file, which is not deleted: the
    // edit goes up whole in that run, which exits 0.
    void deltaUploadWithoutTemporaryFolder()
    {
        const QStringList deltaOptions { QStringLiteral("--deltasync"), QStringLiteral("--deltasyncmin"), QStringLiteral("0") };
        // Through an upload directory, where delta uploads are made.
        _programVariables.insert(QStringLiteral("LANTERNA_CHUNK_SIZE"), QStringLiteral("5000"));
        QVERIFY(startServer());
        const ProgramRun first = sync(deltaOptions);
        QVERIFY2(first.exitCode == 0, first.standardError.right(3000).constData());

        const QString name = QStringLiteral("/data/numbers.txt");
        QByteArray edited = readFile(_localRoot + name);
        edited.replace("12345", "54321");
        QVERIFY(writeFile(_localRoot + name, edited));
        _server->clearRequestLog();
        const ProgramRun run = sync(deltaOptions, { { QStringLiteral("TMPDIR"), workPath(QStringLiteral("missing")) } });
        const QString log = _server->requestLog().join(QLatin1Char('\n'));
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, (run.output().right(3000) + log.toUtf8().right(2000)).constData());
        QCOMPARE(readFile(_serverRoot + name), edited);
        QVERIFY2(_server->requestsOf({ "GET" }).filter(QStringLiteral("numbers.txt?zsync")).size() == 1, qPrintable(log));
        QVERIFY2(_server->requestsOf({ "DELETE" }).isEmpty(), qPrintable(log));
        QVERIFY2(_server->requestsOf({ "MOVE" }).filter(QStringLiteral("/.file ")).size() == 1, qPrintable(log));

        _server->clearRequestLog();
        const ProgramRun next = sync(deltaOptions);
        QVERIFY2(next.exitCode == 0, next.standardError.right(3000).constData());
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    void deltaUploadWhoseControlFileIsRefused_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("refused (403)") << QStringLiteral("403");
        QTest::newRow("failed (500)") << QStringLiteral("500");
    }

    // A server or proxy that does not take the new control file costs the delta
    // only: the edit goes up whole in the same run (the MOVE names "/.file"),
    // which exits 0, and the next run has nothing to do.
    void deltaUploadWhoseControlFileIsRefused()
    {
        QFETCH(QString, status);
        const QStringList deltaOptions { QStringLiteral("--deltasync"), QStringLiteral("--deltasyncmin"), QStringLiteral("0") };
        // Through an upload directory, where delta uploads are made.
        _programVariables.insert(QStringLiteral("LANTERNA_CHUNK_SIZE"), QStringLiteral("5000"));
        QVERIFY(startServer({ QStringLiteral("--refuse-control-files"), status }));
        const ProgramRun first = sync(deltaOptions);
        QVERIFY2(first.exitCode == 0, first.standardError.right(3000).constData());

        const QString name = QStringLiteral("/data/numbers.txt");
        QByteArray edited = readFile(_localRoot + name);
        edited.replace("12345", "54321");
        QVERIFY(writeFile(_localRoot + name, edited, QDateTime::currentSecsSinceEpoch() - 60));
        _server->clearRequestLog();
        const ProgramRun run = sync(deltaOptions);
        const QString log = _server->requestLog().join(QLatin1Char('\n'));
        QVERIFY2(run.finished && !run.crashed && run.exitCode == 0, (run.output().right(3000) + log.toUtf8().right(2000)).constData());
        QCOMPARE(readFile(_serverRoot + name), edited);
        QVERIFY2(_server->requestsOf({ "GET" }).filter(QStringLiteral("numbers.txt?zsync")).size() == 1, qPrintable(log));
        QVERIFY2(_server->requestsOf({ "PUT" }).filter(QStringLiteral("/.zsync ") + status).size() == 1, qPrintable(log));
        QVERIFY2(_server->requestsOf({ "MOVE" }).filter(QStringLiteral("/.file ")).size() == 1, qPrintable(log));
        QVERIFY2(_server->requestsOf({ "MOVE" }).filter(QStringLiteral("/.file.zsync ")).isEmpty(), qPrintable(log));

        _server->clearRequestLog();
        const ProgramRun next = sync(deltaOptions);
        QVERIFY2(next.exitCode == 0, next.standardError.right(3000).constData());
        const QStringList transfers = _server->requestsOf({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).filter(QStringLiteral("/remote.php/"));
        QVERIFY2(transfers.isEmpty(), qPrintable(transfers.join(QLatin1Char('\n'))));
    }

    void conflictKeepsBothVersions_data()
    {
        QTest::addColumn<bool>("serverAsksForCopies");
        QTest::newRow("copies stay here") << false;
        QTest::newRow("the server asks for copies") << true;
    }

    // The same file changed on both sides: both versions are kept. A copy that
    // stays here is named from the run that makes it on; one that the server
    // asks for is uploaded and named by no run.
    void conflictKeepsBothVersions()
    {
        QFETCH(bool, serverAsksForCopies);
        if (serverAsksForCopies)
            _programVariables.insert(QStringLiteral("LANTERNA_UPLOAD_CONFLICT_FILES"), QStringLiteral("1"));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/readme.txt"), "server version\n"));
        QVERIFY(_server->rescan());
        QVERIFY(writeFile(_localRoot + QStringLiteral("/readme.txt"), "local version, longer\n"));

        const ProgramRun made = sync({ QStringLiteral("--silent") });
        QCOMPARE(made.exitCode, 0);
        QCOMPARE(readFile(_localRoot + QStringLiteral("/readme.txt")), QByteArray("server version\n"));
        const QStringList conflicts = QDir(_localRoot).entryList({ QStringLiteral("readme*conflict*") }, QDir::Files);
        QCOMPARE(conflicts.size(), 1);
        const QString copy = conflicts.constFirst();
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + copy), QByteArray("local version, longer\n"));
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + copy), serverAsksForCopies ? QByteArray("local version, longer\n") : QByteArray());

        const ProgramRun later = sync({ QStringLiteral("--silent") });
        QCOMPARE(later.exitCode, 0);
        if (serverAsksForCopies) {
            QCOMPARE(made.standardError, QByteArray());
            QCOMPARE(later.standardError, QByteArray());
            return;
        }
        // Named once in each run, with the file it is a copy of when it is made.
        const QList<QByteArray> madeLines = linesNaming(made.standardError, copy);
        QVERIFY2(madeLines.size() == 1 && madeLines.constFirst().contains("\"readme.txt\""), made.standardError.constData());
        QCOMPARE(made.standardError.count('\n'), 1);
        QVERIFY2(linesNaming(later.standardError, copy).size() == 1, later.standardError.constData());
        QCOMPARE(later.standardError.count('\n'), 1);
    }

    // Another client's conflict copy on a server that does not ask for them stays
    // there; the run names it as a copy on the server, not as one made here.
    void serverConflictCopyIsNotDownloaded()
    {
        const QString othersCopy = QStringLiteral("readme (conflicted copy Bob 2026-01-01 120000).txt");
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + othersCopy, "Bob's version\n"));
        QVERIFY(startServer());

        const ProgramRun run = sync({ QStringLiteral("--silent") });
        QCOMPARE(run.exitCode, 0);
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/readme.txt")));
        QVERIFY(!QFileInfo::exists(_localRoot + QLatin1Char('/') + othersCopy));
        const QList<QByteArray> lines = linesNaming(run.standardError, othersCopy);
        QVERIFY2(lines.size() == 1 && lines.constFirst().contains("on the server") && !lines.constFirst().contains("renamed"),
            run.standardError.constData());
        QCOMPARE(run.standardError.count('\n'), 1);
    }

    void fileNameRules_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("allowed");
        // Servers from 8.1 on say in their capabilities which names they refuse;
        // older ones refuse the characters \ : ? * " < > | without saying so.
        QTest::newRow("server 10.11") << "10.11.0.0" << true;
        QTest::newRow("server 8.0") << "8.0.0.0" << false;
    }

    // Names with characters that older servers refuse: the test server reports
    // its version in its capabilities, as a server of the family does, and the
    // program syncs them with a newer one. What it leaves out it names, with the
    // refused character, also under "--silent", and the exit code stays 0.
    // Hidden files stay out unnamed, also those whose names the server refuses.
    void fileNameRules()
    {
        QFETCH(QString, serverVersion);
        QFETCH(bool, allowed);

        const QStringList serverNames { QStringLiteral("co:lon.txt"), QStringLiteral("percent%20name #hash?.txt") };
        const QString localName = QStringLiteral("back\\slash.txt");
        for (const QString &name : serverNames)
            QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + name, name.toUtf8()));
        QVERIFY(writeFile(_localRoot + QLatin1Char('/') + localName, "mine\n"));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/.their:hidden"), "hidden there\n"));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/.my:hidden"), "hidden here\n"));
        QVERIFY(startServer({ QStringLiteral("--server-version"), serverVersion }));

        const ProgramRun run = sync({ QStringLiteral("--silent") });
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        for (const QString &name : serverNames)
            QCOMPARE(readFile(_localRoot + QLatin1Char('/') + name), allowed ? name.toUtf8() : QByteArray());
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + localName), allowed ? QByteArray("mine\n") : QByteArray());
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/docs/report.txt")));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/.their:hidden")));
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/.my:hidden")));
        if (allowed) {
            QCOMPARE(run.standardError, QByteArray());
            return;
        }
        const QList<std::pair<QString, QByteArray>> refused { { serverNames.at(0), "':'" }, { serverNames.at(1), "'?'" },
            { localName, "'\\'" } };
        for (const auto &[name, character] : refused) {
            const QList<QByteArray> lines = linesNaming(run.standardError, name);
            QVERIFY2(lines.size() == 1 && lines.constFirst().contains(character), run.standardError.constData());
        }
        QCOMPARE(run.standardError.count('\n'), 3);
    }

    void namesThatCannotBeSynced_data()
    {
        QTest::addColumn<QString>("setUp");
        // The line that names the entry in every run; empty: no line names it.
        QTest::addColumn<QByteArray>("line");

        QTest::newRow("local name that is not UTF-8")
            << "not UTF-8" << QByteArray("Not synchronised: \"n\xef\xbf\xbd.txt\" (The file name is not valid UTF-8");
        // Nothing is written through the link; the server's file stays as it is.
        QTest::newRow("local symbolic link where the server has a file")
            << "link" << QByteArray("Not synchronised: \"cfg\" (A symbolic link here, where the server has an entry of this name");
        // The user's own folder pattern: no line in any run.
        QTest::newRow("folder left out by a pattern for folders") << "build/" << QByteArray();
    }

    // What cannot be synced is named in each run, or, when the user's exclusion
    // list leaves it out, in none; either way the runs exit 0, and the rest of
    // the tree goes both ways.
    void namesThatCannotBeSynced()
    {
        QFETCH(QString, setUp);
        QFETCH(QByteArray, line);

        QStringList arguments { QStringLiteral("--silent") };
        const QByteArray localFolder = QFile::encodeName(_localRoot);
        if (setUp == QLatin1String("not UTF-8")) {
            const int descriptor = ::open((localFolder + "/n\xe9.txt").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(descriptor >= 0);
            QVERIFY(::write(descriptor, "local\n", 6) == 6);
            ::close(descriptor);
        } else if (setUp == QLatin1String("link")) {
            QVERIFY(writeFile(_serverRoot + QStringLiteral("/cfg"), "server's\n"));
            QVERIFY(writeFile(workPath(QStringLiteral("target")), "the link's target\n"));
            QVERIFY(QFile::link(workPath(QStringLiteral("target")), _localRoot + QStringLiteral("/cfg")));
        } else {
            QVERIFY(writeFile(_serverRoot + QStringLiteral("/build/server.o"), "server's\n"));
            QVERIFY(writeFile(_localRoot + QStringLiteral("/build/local.o"), "local\n"));
            QVERIFY(writeFile(workPath(QStringLiteral("exclude.lst")), "build/\n"));
            arguments << QStringLiteral("--exclude") << workPath(QStringLiteral("exclude.lst"));
        }
        QVERIFY(writeFile(_localRoot + QStringLiteral("/mine.txt"), "mine\n"));
        QVERIFY(startServer());

        for (int runNumber = 1; runNumber <= 2; ++runNumber) {
            const ProgramRun run = sync(arguments);
            QVERIFY2(run.finished && !run.crashed, run.standardError.constData());
            QVERIFY2(run.exitCode == 0, run.standardError.constData());
            if (line.isEmpty()) {
                QVERIFY2(run.standardError.isEmpty(), run.standardError.constData());
            } else {
                QVERIFY2(run.standardError.startsWith(line) && run.standardError.count('\n') == 1, run.standardError.constData());
            }
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/mine.txt")), QByteArray("mine\n"));
            QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/report.txt")), QByteArray("Quarterly figures\n"));
        }
        if (setUp == QLatin1String("link")) {
            QVERIFY(QFileInfo(_localRoot + QStringLiteral("/cfg")).isSymLink());
            QCOMPARE(readFile(workPath(QStringLiteral("target"))), QByteArray("the link's target\n"));
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/cfg")), QByteArray("server's\n"));
        } else if (setUp == QLatin1String("build/")) {
            QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/build/local.o")));
            QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/build/server.o")));
        } else {
            QCOMPARE(QDir(_serverRoot).entryList({ QStringLiteral("n*.txt") }, QDir::Files), QStringList());
        }
    }

    // A list written with CR LF line ends still keeps its folders away.
    void unsyncedFoldersWithCarriageReturns()
    {
        QVERIFY(startServer());
        const QString list = workPath(QStringLiteral("unsynced.txt"));
        QVERIFY(writeFile(list, "# not wanted here\r\ndocs\r\n\r\n"));

        const ProgramRun run = sync({ QStringLiteral("--unsyncedfolders"), list });
        QCOMPARE(run.exitCode, 0);
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs")));
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/readme.txt")));
        for (const QString &line : _server->requestsOf({ "GET" }))
            QVERIFY2(!line.contains(QLatin1String("/docs/")), qPrintable(line));
    }

    // The list is kept in the journal: a run without the option still leaves the
    // folders out, and says which and how to have them back; a given list that
    // names no folder brings every folder back.
    void unsyncedFoldersListIsKept()
    {
        QVERIFY(startServer());
        const QString list = workPath(QStringLiteral("unsynced.txt"));
        QVERIFY(writeFile(list, "docs\ndata/\n"));
        const ProgramRun first = sync({ QStringLiteral("--silent"), QStringLiteral("--unsyncedfolders"), list });
        QCOMPARE(first.exitCode, 0);
        QCOMPARE(first.standardError, QByteArray()); // the user has just named them
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs")));

        const ProgramRun kept = sync({ QStringLiteral("--silent") });
        QCOMPARE(kept.exitCode, 0);
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs")));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/data")));
        QCOMPARE(kept.standardError.count('\n'), 1);
        QVERIFY2(kept.standardError.contains("\"docs/\"") && kept.standardError.contains("\"data/\""), kept.standardError.constData());
        QVERIFY2(kept.standardError.contains("--unsyncedfolders"), kept.standardError.constData());

        QVERIFY(writeFile(list, "# every folder again\n\n"));
        const ProgramRun cleared = sync({ QStringLiteral("--silent"), QStringLiteral("--unsyncedfolders"), list });
        QCOMPARE(cleared.exitCode, 0);
        QCOMPARE(cleared.standardError, QByteArray());
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));

        const ProgramRun after = sync({ QStringLiteral("--silent") });
        QCOMPARE(after.exitCode, 0);
        QCOMPARE(after.standardError, QByteArray());
    }

    void unsyncedFolderForms_data()
    {
        QTest::addColumn<QByteArray>("list");
        // The folders the list leaves out, relative to the synced folder.
        QTest::addColumn<QStringList>("leftOut");

        QTest::newRow("plain") << QByteArray("docs\n") << QStringList { "docs" };
        QTest::newRow("leading slash, as a server path") << QByteArray("/docs\n") << QStringList { "docs" };
        QTest::newRow("trailing slash") << QByteArray("docs/\n") << QStringList { "docs" };
        QTest::newRow("nested, both slashes") << QByteArray("/docs/deep/\n") << QStringList { "docs/deep" };
        QTest::newRow("one folder written twice") << QByteArray("/data\ndata//\n") << QStringList { "data" };
        QTest::newRow("indented comments") << QByteArray("  # docs\n\t#data\n") << QStringList();
        QTest::newRow("blank lines, comment, folder") << QByteArray("\n   \n  # the big one\n/data\n") << QStringList { "data" };
        QTest::newRow("relative with \"./\"") << QByteArray("./docs\n") << QStringList { "docs" };
        QTest::newRow("\".\" between names") << QByteArray("docs/./deep/.\n") << QStringList { "docs/deep" };
    }

    // "/A", "A" and "A/" leave out the same folder; blank lines and lines whose
    // first non-blank character is "#" leave out nothing. A later run without
    // the option names exactly the folders the kept list leaves out.
    void unsyncedFolderForms()
    {
        QFETCH(QByteArray, list);
        QFETCH(QStringList, leftOut);

        QVERIFY(startServer());
        const QString listFile = workPath(QStringLiteral("unsynced.txt"));
        QVERIFY(writeFile(listFile, list));
        const ProgramRun first = sync({ QStringLiteral("-s"), QStringLiteral("--unsyncedfolders"), listFile });
        QVERIFY2(first.exitCode == 0, first.standardError.constData());
        QCOMPARE(first.standardError, QByteArray());

        TreeState expected = treeState(_serverRoot);
        expected.removeIf([&](const auto &entry) {
            return std::any_of(leftOut.cbegin(), leftOut.cend(), [&](const QString &folder) {
                return entry.key() == folder || entry.key().startsWith(folder + QLatin1Char('/'));
            });
        });
        QVERIFY2(treeState(_localRoot) == expected, qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(expected)));
        for (const QString &folder : leftOut)
            QVERIFY(_server->requestsOf({ "GET" }).filter(QLatin1Char('/') + folder + QLatin1Char('/')).isEmpty());

        const ProgramRun later = sync({ QStringLiteral("-s") });
        QCOMPARE(later.exitCode, 0);
        QVERIFY2(treeState(_localRoot) == expected, qPrintable(describe(treeState(_localRoot))));
        if (leftOut.isEmpty()) {
            QCOMPARE(later.standardError, QByteArray());
            return;
        }
        QStringList quoted;
        for (const QString &folder : leftOut)
            quoted << QLatin1Char('"') + folder + QStringLiteral("/\"");
        QCOMPARE(later.standardError.count('\n'), 1);
        QVERIFY2(later.standardError.startsWith(
                     QStringLiteral("Not synchronised: %1, left out by the unsynced-folders list").arg(quoted.join(QStringLiteral(", "))).toUtf8()),
            later.standardError.constData());
    }

    void unsyncedFolderThroughParent_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("above the synced folder") << QByteArray("# mine\n../docs\n") << QByteArray("../docs\" on line 2");
        QTest::newRow("back into it") << QByteArray("data\ndocs/../data/\n") << QByteArray("docs/../data/\" on line 2");
        QTest::newRow("at the end, CR LF") << QByteArray("docs/deep/..\r\n") << QByteArray("docs/deep/..\" on line 1");
    }

    // The server resolves no "..": such a line would leave nothing out while
    // later runs named it as left out. The run refuses the list before it
    // touches the folder, as it does a list it cannot read.
    void unsyncedFolderThroughParent()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, line);

        QVERIFY(startServer());
        const QString listFile = workPath(QStringLiteral("unsynced.txt"));
        QVERIFY(writeFile(listFile, list));
        const ProgramRun run = sync({ QStringLiteral("-s"), QStringLiteral("--unsyncedfolders"), listFile });
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.startsWith(QStringLiteral("The list of unsynced folders \"%1\" names \"").arg(listFile).toUtf8())
                && run.standardError.contains(line) && run.standardError.count('\n') == 1,
            run.standardError.constData());
        QVERIFY(treeState(_localRoot).isEmpty());
        QVERIFY(_server->requestsOf({ "PROPFIND", "GET" }).filter(QStringLiteral("/remote.php/")).isEmpty());
    }

    // A list that an earlier version kept with a leading "/" left nothing out;
    // the next run leaves the folder out as meant, and names it in the form
    // that works. An entry through ".." leaves nothing out and is not named.
    void unsyncedFoldersKeptInAnOlderForm()
    {
        QVERIFY(startServer());
        QCOMPARE(sync({ QStringLiteral("-s") }).exitCode, 0);
        QCOMPARE(journalFiles().size(), 1);
        {
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + journalFiles().constFirst());
            QVERIFY(journal.setSelectiveSyncList(LNT::SyncJournalDb::SelectiveSyncBlackList,
                { QStringLiteral("/docs/"), QStringLiteral("docs/../data/") }));
            journal.close();
        }
        const TreeState serverBefore = treeState(_serverRoot);

        const ProgramRun run = sync({ QStringLiteral("-s") });
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs")));
        QVERIFY(treeState(_serverRoot) == serverBefore);
        const QList<QByteArray> lines = run.standardError.chopped(1).split('\n');
        QVERIFY2(lines.size() == 2 && lines.at(0).startsWith("Moved to the trash: \"docs\" (")
                && lines.at(1).startsWith("Not synchronised: \"docs/\", left out by the unsynced-folders list")
                && !lines.at(1).contains(".."),
            run.standardError.constData());
        QCOMPARE(readFile(trashedFile(QStringLiteral("docs/report.txt"))), QByteArray("Quarterly figures\n"));
        QVERIFY(QFileInfo(_localRoot + QStringLiteral("/data")).isDir());
    }

    void syncedFolderEnteringTheList_data()
    {
        // What the user does locally in the folder before it enters the list.
        QTest::addColumn<QHash<QString, QByteArray>>("localWrites");
        // What goes to the trash, and the path it has there (below the trash's "files").
        QTest::addColumn<QHash<QString, QString>>("trashed");
        // What stays here without being uploaded.
        QTest::addColumn<QStringList>("kept");

        QTest::newRow("only synced files") << QHash<QString, QByteArray>()
                                           << QHash<QString, QString> { { "docs", "docs/report.txt" } } << QStringList();
        QTest::newRow("a file made here") << QHash<QString, QByteArray> { { "docs/mine.txt", "mine\n" } }
                                          << QHash<QString, QString> { { "docs/report.txt", "report.txt" }, { "docs/deep", "deep/er/notes.txt" } }
                                          << QStringList { "docs/mine.txt" };
        QTest::newRow("a synced file edited here") << QHash<QString, QByteArray> { { "docs/report.txt", "my figures\n" } }
                                                   << QHash<QString, QString> { { "docs/deep", "deep/er/notes.txt" } }
                                                   << QStringList { "docs/report.txt" };
    }

    // A synced folder that enters the unsynced-folders list: what the server
    // holds of it goes to the trash here, each removal named; what the user has
    // here only stays, and is named as not uploaded, also in later runs. The
    // server keeps everything.
    void syncedFolderEnteringTheList()
    {
        using Writes = QHash<QString, QByteArray>;
        using Trashed = QHash<QString, QString>;
        QFETCH(Writes, localWrites);
        QFETCH(Trashed, trashed);
        QFETCH(QStringList, kept);

        QVERIFY(startServer());
        QCOMPARE(sync({ QStringLiteral("-s") }).exitCode, 0);
        for (auto it = localWrites.cbegin(); it != localWrites.cend(); ++it)
            QVERIFY(writeFile(_localRoot + QLatin1Char('/') + it.key(), it.value()));
        const TreeState serverBefore = treeState(_serverRoot);
        const QString listFile = workPath(QStringLiteral("unsynced.txt"));
        QVERIFY(writeFile(listFile, "docs\n"));

        const ProgramRun run = sync({ QStringLiteral("-s"), QStringLiteral("--unsyncedfolders"), listFile });
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        QVERIFY(treeState(_serverRoot) == serverBefore);
        for (auto it = trashed.cbegin(); it != trashed.cend(); ++it) {
            const QList<QByteArray> lines = linesNaming(run.standardError, it.key());
            QVERIFY2(lines.size() == 1 && lines.constFirst().startsWith("Moved to the trash: \"" + it.key().toUtf8() + "\" ("),
                run.standardError.constData());
            QVERIFY(!QFileInfo::exists(_localRoot + QLatin1Char('/') + it.key()));
            QVERIFY2(QFileInfo::exists(trashedFile(it.value())), qPrintable(it.value()));
        }
        const auto checkKept = [&](const ProgramRun &someRun) {
            for (const QString &path : kept) {
                const QList<QByteArray> lines = linesNaming(someRun.standardError, path);
                QVERIFY2(lines.size() == 1 && lines.constFirst().startsWith("Not synchronised: \"" + path.toUtf8() + "\" (kept here, not uploaded"),
                    someRun.standardError.constData());
                QCOMPARE(readFile(_localRoot + QLatin1Char('/') + path), localWrites.value(path));
            }
        };
        checkKept(run);
        QCOMPARE(run.standardError.count('\n'), trashed.size() + kept.size());

        // Later runs name what stays here, and the list's folder.
        const ProgramRun later = sync({ QStringLiteral("-s") });
        QCOMPARE(later.exitCode, 0);
        checkKept(later);
        QCOMPARE(later.standardError.count('\n'), kept.size() + 1);
        QVERIFY(treeState(_serverRoot) == serverBefore);
    }

    void folderOfAPlaceholderJournal_data()
    {
        QTest::addColumn<QString>("journalName");
        QTest::addColumn<bool>("heldOpen");
        // Another program's journal, or one of the name nimbracmd would use.
        QTest::newRow("another journal") << ".sync_0123456789ab.db" << false;
        QTest::newRow("nimbracmd's own journal") << QString() << false;
        // A running host keeps its journal locked: unreadable, it is not taken
        // for one without placeholders.
        QTest::newRow("another journal, held open by its program") << ".sync_0123456789ab.db" << true;
    }

    // A folder whose journal records placeholders is synced by a host in suffix
    // mode: the program refuses it, says why, and sends no request, rather than
    // upload every placeholder as a file.
    void folderOfAPlaceholderJournal()
    {
        QFETCH(QString, journalName);
        QFETCH(bool, heldOpen);

        QVERIFY(startServer());
        QVERIFY(sync().exitCode == 0);
        if (journalName.isEmpty())
            journalName = journalFiles().value(0);
        // The journal's default locking is exclusive: held from its first write.
        std::optional<LNT::SyncJournalDb> journal(std::in_place, _localRoot + QLatin1Char('/') + journalName);
        {
            LNT::SyncJournalFileRecord record;
            record._path = "readme.txt";
            record._type = ItemTypeVirtualFile;
            record._etag = "etag";
            record._fileId = "id-readme";
            record._modtime = 1700000000;
            QVERIFY(journal->setFileRecord(record));
            QVERIFY(journal->commit(QStringLiteral("a placeholder recorded")));
            if (!heldOpen)
                journal.reset();
        }
        QVERIFY(QFile::remove(_localRoot + QStringLiteral("/readme.txt")));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/readme.txt.nimbra"), " "));
        _server->clearRequestLog();

        const ProgramRun run = sync({ QStringLiteral("--silent") });
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardError.count('\n'), 1);
        QVERIFY2(run.standardError.contains("placeholders") && run.standardError.contains(journalName.toUtf8()),
            run.standardError.constData());
        QVERIFY2(_server->requestLog().isEmpty(), qPrintable(_server->requestLog().join(QLatin1Char('\n'))));
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/readme.txt.nimbra")));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt")), QByteArray("Hello\n"));
    }

    void placeholderJournalAboveTheFolder_data()
    {
        QTest::addColumn<bool>("recordsPlaceholders");
        QTest::addColumn<bool>("heldOpen");
        QTest::newRow("the journal above records placeholders") << true << false;
        QTest::newRow("the journal above records none") << false << false;
        // A host keeps its journal open, locked, while it runs: what cannot be
        // read cannot count as a journal without placeholders.
        QTest::newRow("the journal above held open by its program") << true << true;
    }

    // A subfolder of a folder that a host syncs with placeholders is refused as
    // the folder itself is, naming the journal above it, before any request; a
    // journal above that records no placeholder does not stop the run.
    void placeholderJournalAboveTheFolder()
    {
        QFETCH(bool, recordsPlaceholders);
        QFETCH(bool, heldOpen);
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);
        const QString journalName = journalFiles().value(0);
        QVERIFY(!journalName.isEmpty());
        std::optional<LNT::SyncJournalDb> journal;
        if (recordsPlaceholders) {
            // The journal's default locking is exclusive: held from its first write.
            journal.emplace(_localRoot + QLatin1Char('/') + journalName);
            LNT::SyncJournalFileRecord record;
            record._path = "docs/report.txt";
            record._type = ItemTypeVirtualFile;
            record._etag = "etag";
            record._fileId = "id-report";
            record._modtime = 1700000000;
            QVERIFY(journal->setFileRecord(record));
            QVERIFY(journal->commit(QStringLiteral("a placeholder recorded")));
            if (!heldOpen)
                journal.reset();
        }
        QVERIFY(writeFile(_localRoot + QStringLiteral("/docs/deep/new.txt"), "written here\n"));
        _server->clearRequestLog();

        const ProgramRun run = runNimbracmd({ QStringLiteral("--non-interactive"), QStringLiteral("--silent"),
            QStringLiteral("-u"), serverUser, QStringLiteral("-p"), serverPassword, _localRoot + QStringLiteral("/docs/deep"),
            _server->webDavUrl() + QStringLiteral("docs/deep") });
        QVERIFY(run.finished && !run.crashed);
        if (!recordsPlaceholders) {
            QVERIFY2(run.exitCode == 0, run.output().right(3000).constData());
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/docs/deep/new.txt")), QByteArray("written here\n"));
            return;
        }
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardError.count('\n'), 1);
        QVERIFY2(run.standardError.contains("placeholders")
                && run.standardError.contains(QDir(QFileInfo(_localRoot).canonicalFilePath()).filePath(journalName).toUtf8()),
            run.standardError.constData());
        QVERIFY2(_server->requestLog().isEmpty(), qPrintable(_server->requestLog().join(QLatin1Char('\n'))));
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/docs/deep/new.txt")));
    }

    void netrc_data()
    {
        QTest::addColumn<QByteArray>("netrc");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("host"); // in the server URL

        const QByteArray user = serverUser.toUtf8();
        const QByteArray password = serverPassword.toUtf8();
        QTest::newRow("entry for the server, no -u and -p")
            << QByteArray("machine 127.0.0.1 login " + user + " password " + password + "\n") << QStringList() << "127.0.0.1";
        QTest::newRow("entry for another host only, with -u and -p") << QByteArray("machine elsewhere.example login bob password nope\n")
                                                                     << QStringList { "-u", serverUser, "-p", serverPassword }
                                                                     << "127.0.0.1";
        QTest::newRow("comments, quotes and CR LF line ends")
            << QByteArray("# the test server\r\nmachine 127.0.0.1\r\n  login \"" + user + "\"\r\n  password \"" + password + "\" # quoted\r\n")
            << QStringList() << "127.0.0.1";
        QTest::newRow("host in another case") << QByteArray("machine LOCALHOST login " + user + " password " + password + "\n")
                                              << QStringList() << "localhost";
        QTest::newRow("login only, the password from -p") << QByteArray("machine 127.0.0.1 login " + user + "\n")
                                                          << QStringList { "-u", "someone-else", "-p", serverPassword } << "127.0.0.1";
    }

    void netrc()
    {
        QFETCH(QByteArray, netrc);
        QFETCH(QStringList, arguments);
        QFETCH(QString, host);

        QVERIFY(startServer());
        QVERIFY(writeFile(workPath(QStringLiteral("home/.netrc")), netrc));
        const QString url = QStringLiteral("http://%1:%2/remote.php/webdav/").arg(host).arg(_server->port());
        const ProgramRun run = runNimbracmd(QStringList { QStringLiteral("--non-interactive"), QStringLiteral("-n") } + arguments
            + QStringList { _localRoot, url });
        QVERIFY2(run.exitCode == 0, run.standardError.right(2000).constData());
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/docs/report.txt")));
    }

    void urlForms_data()
    {
        QTest::addColumn<QString>("urlTemplate"); // %1 the server's "127.0.0.1:<port>"
        QTest::addColumn<QString>("expectedFile");

        QTest::newRow("lanterna scheme") << "lanterna://%1/remote.php/webdav/" << "docs/report.txt";
        QTest::newRow("server URL only") << "http://%1" << "docs/report.txt";
        QTest::newRow("no scheme") << "%1" << "docs/report.txt";
        QTest::newRow("remote folder") << "http://%1/remote.php/webdav/docs/" << "report.txt";
    }

    void urlForms()
    {
        QFETCH(QString, urlTemplate);
        QFETCH(QString, expectedFile);

        QVERIFY(startServer());
        const QString url = urlTemplate.arg(QStringLiteral("127.0.0.1:%1").arg(_server->port()));
        const ProgramRun run = runNimbracmd({ QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"),
            serverPassword, _localRoot, url });
        QVERIFY2(run.exitCode == 0, run.standardError.right(2000).constData());
        QVERIFY(QFileInfo::exists(_localRoot + QLatin1Char('/') + expectedFile));
    }

    // The password of the URL shows up nowhere, not even in the debug log.
    void passwordInUrlStaysSecret()
    {
        QVERIFY(startServer());
        const QString url = QStringLiteral("http://%1:%2@127.0.0.1:%3/remote.php/webdav/").arg(serverUser, serverPassword).arg(_server->port());
        const ProgramRun run = runNimbracmd({ QStringLiteral("--non-interactive"), QStringLiteral("--logdebug"), _localRoot, url });
        QCOMPARE(run.exitCode, 0);
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/docs/report.txt")));
        QVERIFY(run.standardOutput.size() > 1000); // the debug log
        QVERIFY(!run.output().contains(serverPassword.toUtf8()));
        const QByteArray basic = (serverUser + QLatin1Char(':') + serverPassword).toUtf8().toBase64();
        QVERIFY(!run.output().contains(basic));
    }

    void wrongPassword_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("remedy");
        const QByteArray check = "check the user name and password.";
        QTest::newRow("interactive") << QStringList { "-p", "wrong" } << check;
        QTest::newRow("non-interactive, silent") << QStringList { "--non-interactive", "--silent", "-p", "wrong" } << check;
        // Without a prompt, no password is sent: the remedy is to give one.
        QTest::newRow("non-interactive, no password") << QStringList { "--non-interactive", "--silent" }
                                                      << QByteArray("No password was given: give it with -p <password>");
    }

    // A wrong password ends the program soon, with nothing to read on standard
    // input, and says that the server refused the login and what to do.
    void wrongPassword()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, remedy);
        QVERIFY(startServer());
        const ProgramRun run = runNimbracmd(arguments + QStringList { QStringLiteral("-u"), serverUser, _localRoot, _server->webDavUrl() });
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.standardOutput.contains("Error connecting to server\n"));
        const QByteArray refused = "The server refused the login of user \"" + serverUser.toUtf8() + "\" (401)";
        const QByteArray lastLine = run.standardError.chopped(1).split('\n').constLast();
        QVERIFY2(lastLine.startsWith(refused) && lastLine.contains(remedy), run.standardError.right(2000).constData());
        if (arguments.contains(QLatin1String("--silent")))
            QCOMPARE(run.standardError, lastLine + '\n');
        QVERIFY(run.milliseconds < 30000);
        QVERIFY(journalFiles().isEmpty());
    }

    void missingUserName_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("netrc"); // empty: no netrc file
        QTest::addColumn<QByteArray>("standardOutput");

        const QByteArray prompt = "Please enter user name: \n";
        QTest::newRow("end of input at the prompt") << QStringList() << QByteArray() << prompt;
        QTest::newRow("--non-interactive, silent") << QStringList { "--non-interactive", "--silent", "-p", serverPassword } << QByteArray()
                                                   << QByteArray();
    }

    // No user name from anywhere: the program says how to give one and sends no
    // request, rather than logging in with an empty name.
    void missingUserName()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, netrc);
        QFETCH(QByteArray, standardOutput);

        QVERIFY(startServer());
        if (!netrc.isEmpty())
            QVERIFY(writeFile(workPath(QStringLiteral("home/.netrc")), netrc));
        _server->clearRequestLog();
        const ProgramRun run = runNimbracmd(arguments + QStringList { _localRoot, _server->webDavUrl() });
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardOutput, standardOutput);
        const QByteArray message = "No user name to log in with: give it with -u <name>, in the server URL (https://name@server/...), "
                                   "or with -n from the netrc file (~/.netrc).\n";
        QVERIFY2(run.standardError.endsWith(message), run.standardError.right(2000).constData());
        if (arguments.contains(QLatin1String("--silent")))
            QCOMPARE(run.standardError, message);
        QVERIFY2(_server->requestLog().isEmpty(), qPrintable(_server->requestLog().join(QLatin1Char('\n'))));
        QVERIFY(journalFiles().isEmpty());
    }

    void missingPassword_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("netrc"); // empty: no netrc file

        QTest::newRow("-u, end of input at the prompt") << QStringList { "-u", serverUser } << QByteArray();
        QTest::newRow("-n, an entry without a password") << QStringList { "-n" }
                                                         << QByteArray("machine 127.0.0.1 login " + serverUser.toUtf8() + "\n");
    }

    // A password prompt that reads nothing: the program says that no password was
    // given and how to give one, and sends no request.
    void missingPassword()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, netrc);

        QVERIFY(startServer());
        if (!netrc.isEmpty())
            QVERIFY(writeFile(workPath(QStringLiteral("home/.netrc")), netrc));
        _server->clearRequestLog();
        const ProgramRun run = runNimbracmd(arguments + QStringList { _localRoot, _server->webDavUrl() });
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        // The prompt's line ends before the message.
        QCOMPARE(run.standardOutput, "Password for user " + serverUser.toUtf8() + ": \n");
        const QByteArray lastLine = run.standardError.chopped(1).split('\n').constLast();
        QVERIFY2(lastLine.contains("No password"), run.standardError.constData());
        for (const char *way : { "-p", "URL", "-n", "netrc" })
            QVERIFY2(lastLine.contains(way), lastLine.constData());
        QVERIFY2(_server->requestLog().isEmpty(), qPrintable(_server->requestLog().join(QLatin1Char('\n'))));
        QVERIFY(journalFiles().isEmpty());
    }

    void unreachableServer_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("reason"); // Qt's text, or its beginning

        QTest::newRow("nothing listening") << "closed port" << "Connection refused";
        // The reserved top-level domain resolves nowhere, also without a network.
        QTest::newRow("unknown host") << "unknown host" << "Host nimbracmd-test.invalid not found";
        QTest::newRow("certificate not trusted") << "self-signed TLS" << "SSL handshake failed";
    }

    // A server that cannot be reached: the one line on standard output, and why
    // on standard error, also under "--silent".
    void unreachableServer()
    {
        QFETCH(QString, server);
        QFETCH(QString, reason);

        LNT::Test::TestServer tlsServer;
        QString url;
        if (server == QLatin1String("closed port")) {
            QVERIFY(startServer());
            url = _server->webDavUrl();
            _server->stop();
        } else if (server == QLatin1String("unknown host")) {
            url = QStringLiteral("http://nimbracmd-test.invalid/remote.php/webdav/");
        } else {
            QVERIFY(tlsServer.start(LNT::Test::TestServer::Transport::Tls));
            url = tlsServer.url(QStringLiteral("/remote.php/webdav/")).toString();
        }

        const ProgramRun run = runNimbracmd({ QStringLiteral("--non-interactive"), QStringLiteral("--silent"), QStringLiteral("-u"),
            serverUser, QStringLiteral("-p"), serverPassword, _localRoot, url });
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardOutput, QByteArray("Error connecting to server\n"));
        const QByteArray expected = "Error connecting to server " + QUrl(url).adjusted(QUrl::RemovePath).toString().toUtf8() + ": "
            + reason.toUtf8();
        QVERIFY2(run.standardError.startsWith(expected), run.standardError.constData());
        QCOMPARE(run.standardError.count('\n'), 1);
        QVERIFY(journalFiles().isEmpty());
        // Only a certificate that is not trusted gets the hint at the option that
        // accepts it; nothing is accepted without it.
        QCOMPARE(run.standardError.contains("--trust accepts it"), server == QLatin1String("self-signed TLS"));
        if (server == QLatin1String("self-signed TLS"))
            QCOMPARE(tlsServer.requests().size(), 0);
    }

    void serverUrlNamesNoFolder_data()
    {
        QTest::addColumn<QString>("remotePath"); // below the WebDAV URL
        QTest::addColumn<QByteArray>("reason");

        const QByteArray prefix = "The sync failed: Server replied with an error while reading directory '' : ";
        QTest::newRow("a file") << "readme.txt" << prefix + "\"/readme.txt\" is a file on the server, not a folder\n";
        QTest::newRow("a file in a folder") << "docs/report.txt"
                                            << prefix + "\"/docs/report.txt\" is a file on the server, not a folder\n";
        QTest::newRow("a missing folder") << "nope/" << QByteArray(". The folder \"/nope\" does not exist on the server\n");
        QTest::newRow("a missing folder in a folder") << "docs/nope"
                                                      << QByteArray(". The folder \"/docs/nope\" does not exist on the server\n");
    }

    // A server URL that names a file, or a folder the server does not have, is
    // said to be one; nothing is synchronised, and nothing goes up.
    void serverUrlNamesNoFolder()
    {
        QFETCH(QString, remotePath);
        QFETCH(QByteArray, reason);

        QVERIFY(startServer());
        QVERIFY(writeFile(_localRoot + QStringLiteral("/mine.txt"), "mine\n"));
        const TreeState serverBefore = treeState(_serverRoot);
        const ProgramRun run = runNimbracmd({ QStringLiteral("--non-interactive"), QStringLiteral("--silent"), QStringLiteral("-u"),
            serverUser, QStringLiteral("-p"), serverPassword, _localRoot, _server->webDavUrl() + remotePath });
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.endsWith(reason), run.standardError.constData());
        QVERIFY2(run.standardError.startsWith("The sync failed: Server replied with an error while reading directory '' : "),
            run.standardError.constData());
        QCOMPARE(run.standardError.count('\n'), 1);
        QVERIFY(!run.standardError.contains("outside the folder"));
        QVERIFY(_server->requestsOf({ "PUT", "MKCOL", "MOVE", "DELETE" }).isEmpty());
        QVERIFY(treeState(_serverRoot) == serverBefore);
    }

    void timeOutEndsTheRun_data()
    {
        QTest::addColumn<QString>("stalled");
        QTest::addColumn<QByteArray>("standardOutput");
        QTest::addColumn<QByteArray>("lineStart"); // of the one line on standard error
        QTest::addColumn<QByteArray>("lineEnd");

        const QByteArray reason = ": the server sent nothing for 3 seconds; the environment variable LANTERNA_TIMEOUT sets this time-out "
                                  "in seconds (default 300)";
        QTest::newRow("capabilities never answered") << "capabilities" << QByteArray("Error connecting to server\n")
                                                     << QByteArray("Error connecting to server http://127.0.0.1:")
                                                     << QByteArray("Connection timed out" + reason + "\n");
        QTest::newRow("listing never answered")
            << "listing" << QByteArray() << QByteArray("The sync failed: Server replied with an error while reading directory 'docs' : ")
            << QByteArray("Connection timed out" + reason + "\n");
        // A download that times out fails its file only; the rest arrives.
        QTest::newRow("download stalls") << "download" << QByteArray()
                                         << QByteArray("1 file could not be synchronised: \"data/numbers.bin\" (Connection Timeout" + reason)
                                         << QByteArray(")\n");
    }

    // A server that accepts the request and then sends nothing: when the time-out
    // ends the run, the message says so and names the variable that sets it.
    void timeOutEndsTheRun()
    {
        QFETCH(QString, stalled);
        QFETCH(QByteArray, standardOutput);
        QFETCH(QByteArray, lineStart);
        QFETCH(QByteArray, lineEnd);

        LNT::Test::FamilyTestServer server;
        server.dav.setCredentials(serverUser, serverPassword);
        QVERIFY(server.tree.addFile(QStringLiteral("readme.txt"), "Hello\n"));
        QVERIFY(server.tree.addFolder(QStringLiteral("docs")));
        QVERIFY(server.tree.addFile(QStringLiteral("docs/report.txt"), "Quarterly figures\n"));
        QVERIFY(server.tree.addFolder(QStringLiteral("data")));
        QVERIFY(server.tree.addFileOfSize(QStringLiteral("data/numbers.bin"), 100000));
        using LNT::Test::Fault;
        using LNT::Test::HttpRequest;
        if (stalled == QLatin1String("capabilities")) {
            server.http.faults().add(Fault::noAnswer(), LNT::Test::FaultInjector::matchPath(QStringLiteral("/ocs/v1.php/cloud/capabilities"), "GET"),
                LNT::Test::FaultInjector::Always);
        } else if (stalled == QLatin1String("listing")) {
            server.http.faults().add(Fault::noAnswer(),
                [](const HttpRequest &request) { return request.verb == "PROPFIND" && request.path().contains(QLatin1String("/docs")); },
                LNT::Test::FaultInjector::Always);
        } else {
            server.http.faults().add(Fault::stallMidBody(1000),
                [](const HttpRequest &request) { return request.verb == "GET" && request.path().endsWith(QLatin1String("/numbers.bin")); },
                LNT::Test::FaultInjector::Always);
        }
        QVERIFY(server.start());

        const ProgramRun run = runNimbracmd({ QStringLiteral("--non-interactive"), QStringLiteral("--silent"), QStringLiteral("--max-sync-retries"),
                                                QStringLiteral("0"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"), serverPassword,
                                                _localRoot, server.dav.webDavUrl().toString() },
            { { QStringLiteral("LANTERNA_TIMEOUT"), QStringLiteral("3") } });
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardOutput, standardOutput);
        QByteArray summary = run.standardError;
        // A download cut by the time-out is left for the next run: named first.
        if (stalled == QLatin1String("download")) {
            QVERIFY2(summary.startsWith("Not synchronised: \"data/numbers.bin\" (Connection Timeout"), summary.constData());
            summary = summary.mid(summary.indexOf('\n') + 1);
        }
        QVERIFY2(summary.startsWith(lineStart), run.standardError.constData());
        QVERIFY2(summary.endsWith(lineEnd), run.standardError.constData());
        QCOMPARE(summary.count('\n'), 1);
        if (stalled == QLatin1String("download"))
            QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/report.txt")), QByteArray("Quarterly figures\n"));
    }

    // Below the critical limit no run starts at all: the message names the
    // limit in bytes and the variables that set it. No file arrives.
    void runBelowTheCriticalFreeSpace()
    {
        const QByteArray huge = "9000000000000000000";
        QVERIFY(startServer());
        const QHash<QString, QString> environment { { QStringLiteral("LANTERNA_FREE_SPACE_BYTES"), QString::fromLatin1(huge) },
            { QStringLiteral("LANTERNA_CRITICAL_FREE_SPACE_BYTES"), QString::fromLatin1(huge) } };
        const ProgramRun run = sync({ QStringLiteral("--silent") }, environment);
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.startsWith("The sync failed: Only "), run.standardError.constData());
        QVERIFY2(run.standardError.endsWith(" to start: the limit is " + huge
                     + " bytes, set by the environment variable LANTERNA_CRITICAL_FREE_SPACE_BYTES and never above "
                       "LANTERNA_FREE_SPACE_BYTES\n"),
            run.standardError.constData());
        QCOMPARE(run.standardError.count('\n'), 1);
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/readme.txt")), QByteArray("Hello\n"));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/readme.txt")));
        QVERIFY(_server->requestsOf({ "GET" }).filter(QStringLiteral("/remote.php/")).isEmpty());
    }

    void fullDisk_data()
    {
        QTest::addColumn<QString>("criticalFreeSpaceBytes"); // empty: not set
        QTest::addColumn<QByteArray>("message"); // the start of the one line on standard error
        QTest::newRow("below the critical limit") << QString() << QByteArray("The sync failed: Only 0 ");
        // No limit keeps the run from trying: the journal cannot be made.
        QTest::newRow("no critical limit")
            << QStringLiteral("0") << QByteArray("The sync failed: Unable to open or create the local sync database: the disk of the sync folder is full (0 ");
    }

    // On a full disk (a small memory file system mounted on the local folder
    // and filled, in namespaces of the program's own) the run fails with a
    // message that names the disk space, not write access.
    void fullDisk()
    {
        QFETCH(QString, criticalFreeSpaceBytes);
        QFETCH(QByteArray, message);
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("needs unshare");
        const QStringList namespaces { QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount") };
        if (QProcess::execute(unshare, namespaces + QStringList { QStringLiteral("true") }) != 0)
            QSKIP("user and mount namespaces are not available here");
        QVERIFY(startServer());

        const QString fillAndRun = QStringLiteral(
            "mount -t tmpfs -o size=256k tmpfs \"$0\" || exit 99; dd if=/dev/zero of=\"$0/fill\" bs=4096 2>/dev/null; exec \"$@\"");
        QProcess process;
        process.setProgram(unshare);
        process.setArguments(namespaces
            + QStringList { QStringLiteral("sh"), QStringLiteral("-c"), fillAndRun, _localRoot, qEnvironmentVariable("NIMBRACMD"),
                QStringLiteral("--silent"), QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"),
                serverPassword, _localRoot, _server->webDavUrl() });
        QProcessEnvironment environment = programEnvironment();
        if (!criticalFreeSpaceBytes.isEmpty())
            environment.insert(QStringLiteral("LANTERNA_CRITICAL_FREE_SPACE_BYTES"), criticalFreeSpaceBytes);
        process.setProcessEnvironment(environment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        QVERIFY(process.waitForFinished(programTimeoutMs));
        const QByteArray standardError = process.readAllStandardError();
        if (process.exitCode() == 99)
            QSKIP("a memory file system cannot be mounted here");
        QVERIFY2(process.exitCode() == 1, standardError.constData());
        QVERIFY2(standardError.startsWith(message), standardError.constData());
        QVERIFY2(!standardError.contains("write access"), standardError.constData());
        QCOMPARE(standardError.count('\n'), 1);
        QVERIFY(_server->requestsOf({ "GET" }).filter(QStringLiteral("/remote.php/")).isEmpty());
    }

    void downloadsBelowTheFreeSpaceReserve_data()
    {
        QTest::addColumn<bool>("everyDownloadTooLarge");
        QTest::newRow("one download does not fit") << false;
        QTest::newRow("no download fits") << true;
    }

    // A download that would leave less free disk space than the reserve is
    // skipped and named, the message naming the limit and its variable; the
    // downloads that fit arrive and a local file goes up. The run exits 1, and
    // the next run tries the file again. The local folder lies on a memory file
    // system, whose free space other programs hardly change; the reserve is set
    // half the large file below the free space.
    void downloadsBelowTheFreeSpaceReserve()
    {
        QFETCH(bool, everyDownloadTooLarge);
        if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            QSKIP("needs the memory file system /dev/shm");
        QTemporaryDir memoryFolder(QStringLiteral("/dev/shm/testnimbracmdsync-XXXXXX"));
        QVERIFY(memoryFolder.isValid());
        _localRoot = memoryFolder.path();

        // Sparse: the server lists its size, and its disk holds next to nothing of it.
        const qint64 largeSize = 64 * 1000 * 1000;
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 3600;
        {
            QFile large(_serverRoot + QStringLiteral("/large.bin"));
            QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(largeSize));
        }
        struct utimbuf times = { past, past };
        QVERIFY(::utime(QFile::encodeName(_serverRoot + QStringLiteral("/large.bin")).constData(), &times) == 0);
        QVERIFY(startServer());
        QVERIFY(writeFile(_localRoot + QStringLiteral("/mine.txt"), "written here\n", past));

        const qint64 freeBytes = QStorageInfo(_localRoot).bytesAvailable();
        QVERIFY(freeBytes > largeSize);
        const QString reserve = everyDownloadTooLarge ? QStringLiteral("9000000000000000000") : QString::number(freeBytes - largeSize / 2);
        const QHash<QString, QString> environment { { QStringLiteral("LANTERNA_FREE_SPACE_BYTES"), reserve },
            { QStringLiteral("LANTERNA_CRITICAL_FREE_SPACE_BYTES"), QStringLiteral("0") } };
        const QByteArray reason = "(The download would reduce free local disk space below the limit of " + reserve.toLatin1()
            + " bytes, set by the environment variable LANTERNA_FREE_SPACE_BYTES)";
        TreeState expectedHere = treeState(_serverRoot);
        expectedHere.remove(QStringLiteral("large.bin"));
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const ProgramRun run = sync({}, environment);
            QVERIFY2(run.finished && !run.crashed, run.standardError.right(3000).constData());
            QVERIFY2(run.exitCode == 1, run.standardError.right(3000).constData());
            QVERIFY2(!run.standardError.contains("Operation canceled"), run.standardError.right(3000).constData());
            QVERIFY2(notSynchronisedLines(run.standardError, QStringLiteral("large.bin")) == QList<QByteArray> { "Not synchronised: \"large.bin\" " + reason },
                run.standardError.right(3000).constData());
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/mine.txt")), QByteArray("written here\n"));
            // Nothing of the file here, not even a temporary file.
            QVERIFY2(QDir(_localRoot).entryList({ QStringLiteral("*large.bin*") }, QDir::Files | QDir::Hidden).isEmpty(),
                qPrintable(QDir(_localRoot).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char('\n'))));
            if (everyDownloadTooLarge) {
                QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/readme.txt")));
                const QList<QByteArray> lines = notSynchronisedLines(run.standardError, QStringLiteral("docs/report.txt"));
                QVERIFY2(lines.size() == 1 && lines.constFirst().endsWith(reason), run.standardError.right(3000).constData());
            } else {
                TreeState here = treeState(_localRoot);
                here.remove(QStringLiteral("mine.txt"));
                QVERIFY2(here == expectedHere, qPrintable(describe(here) + "\n--\n" + describe(expectedHere)));
            }
        }
        QVERIFY(_server->requestsOf({ "GET" }).filter(QStringLiteral("large.bin")).isEmpty());
    }

    // A server without the OCS API is no server of the family.
    void serverWithoutOcs()
    {
        QVERIFY(startServer({ QStringLiteral("--without-ocs") }));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/mine.txt"), "mine\n"));
        const TreeState before = treeState(_localRoot);

        const ProgramRun run = sync();
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardOutput, QByteArray("Error connecting to server\n"));
        QVERIFY(treeState(_localRoot) == before);
        QVERIFY(journalFiles().isEmpty());
        QVERIFY(_server->requestsOf({ "PROPFIND", "PUT" }).isEmpty());
    }

    void serverNotOfTheFamily_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<QStringList>("arguments");
        // What the message gives as the reason.
        QTest::addColumn<QByteArray>("reason");

        QTest::newRow("404 to every path") << QStringList { "--plain-http", "404" } << QStringList() << QByteArray("404");
        QTest::newRow("200 to every path") << QStringList { "--plain-http", "200" } << QStringList() << QByteArray("the answer holds none");
        QTest::newRow("200 to every path, silent") << QStringList { "--plain-http", "200" } << QStringList { "-s" }
                                                   << QByteArray("the answer holds none");
        QTest::newRow("WebDAV without the OCS API") << QStringList { "--without-ocs" } << QStringList { "-s" } << QByteArray("404");
    }

    // Something that answers but is no server of the family is told apart from
    // an unreachable server, with a hint at the URL; nothing is written locally,
    // no journal either.
    void serverNotOfTheFamily()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, reason);

        QVERIFY(startServer(serverArguments));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/mine.txt"), "mine\n"));
        const TreeState before = treeState(_localRoot);

        const ProgramRun run = sync(arguments);
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardOutput, QByteArray("Error connecting to server\n"));
        const QByteArray message = run.standardError.chopped(1).split('\n').constLast();
        QVERIFY2(message.startsWith("The server at " + _server->url().toUtf8()
                     + " answers, but not as a server of the Lanterna family: it has no capabilities (")
                && message.contains(reason) && message.contains("remote.php/webdav/"),
            run.standardError.right(2000).constData());
        if (arguments.contains(QLatin1String("-s")))
            QCOMPARE(run.standardError, message + '\n');
        QVERIFY(treeState(_localRoot) == before);
        QVERIFY(QDir(_localRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) == QStringList { "mine.txt" });
        QVERIFY(_server->requestsOf({ "PROPFIND", "PUT", "MKCOL" }).isEmpty());
    }

    void noJournalBeforeTheServerIsRecognised_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("journalKept");

        const QStringList davPath { "--nonshib", "--davpath", "remote.php/webdav/" };
        QTest::newRow("--nonshib, 200 to every path") << QStringList { "--plain-http", "200" } << davPath << 1 << false;
        QTest::newRow("--nonshib, 404 to every path") << QStringList { "--plain-http", "404" } << davPath << 1 << false;
        QTest::newRow("exclusion list missing") << QStringList() << QStringList { "--exclude", "/nonexistent/list" } << 1 << false;
        // A server of the family: the journal stays, also when the run fails.
        QTest::newRow("--nonshib, server of the family") << QStringList() << davPath << 0 << true;
        QTest::newRow("a file fails") << QStringList { "--answer", "GET:readme.txt=500" } << QStringList() << 1 << true;
    }

    // A run that stops before the server has listed the synced folder leaves the
    // local folder as it was: no journal of a server that may be none of the
    // family. Once the server answered as one, the journal stays.
    void noJournalBeforeTheServerIsRecognised()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(bool, journalKept);

        QVERIFY(startServer(serverArguments));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/mine.txt"), "mine\n"));
        const ProgramRun run = sync(QStringList { QStringLiteral("-s") } + arguments);
        QVERIFY(run.finished && !run.crashed);
        QVERIFY2(run.exitCode == exitCode, run.standardError.right(2000).constData());
        const QStringList bookkeeping
            = QDir(_localRoot).entryList({ QStringLiteral(".sync_*") }, QDir::Files | QDir::Hidden | QDir::System);
        if (journalKept)
            QVERIFY2(journalFiles().size() == 1, qPrintable(bookkeeping.join(QLatin1Char(' '))));
        else
            QVERIFY2(bookkeeping.isEmpty(), qPrintable(bookkeeping.join(QLatin1Char(' '))));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/mine.txt")), QByteArray("mine\n"));
    }

    void serverMoveIntoAFolderRemovedHere_data()
    {
        QTest::addColumn<QString>("source"); // what another client moves into "c"
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("sourceFolderRemoved"); // the other client then removes the file's folder
        // Folders are looked at in name order: a removed source before "c" has
        // been decided on before the move into "c" is found, one after it not.
        QTest::newRow("folder sorting before it") << QStringLiteral("b") << QStringLiteral("c/moved") << false;
        QTest::newRow("folder sorting after it") << QStringLiteral("d") << QStringLiteral("c/moved") << false;
        QTest::newRow("file from a folder sorting before it") << QStringLiteral("b/b.txt") << QStringLiteral("c/b.txt") << false;
        QTest::newRow("folder deeper") << QStringLiteral("b") << QStringLiteral("c/in/moved") << false;
        QTest::newRow("file from a folder removed after it") << QStringLiteral("d/d.txt") << QStringLiteral("c/d.txt") << true;
        // A conflict copy keeps the source folder here, and its files are removed one by one.
        QTest::newRow("folder sorting before it, holding a conflict copy") << QStringLiteral("b") << QStringLiteral("c/moved") << false;
        QTest::newRow("folder sorting before it, holding a conflict copy, into a folder made a file")
            << QStringLiteral("b") << QStringLiteral("c/moved") << false;
        QTest::newRow("subfolder holding a conflict copy, into a folder made a file")
            << QStringLiteral("b/sub") << QStringLiteral("c/moved") << false;
    }

    // The user removes folder "c" while another client moves a synced file or
    // folder into it: what was moved there is the other side's, and stays on
    // both sides (in "c", made again here); the rest of "c" goes.
    void serverMoveIntoAFolderRemovedHere()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, sourceFolderRemoved);
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 3600;
        for (const QString &name : { QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d") })
            QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + name + QLatin1Char('/') + name + QStringLiteral(".txt"), "text " + name.toUtf8() + '\n', past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/c/in/in.txt"), "text in\n", past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/b/sub/sub.txt"), "text sub\n", past));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        const bool withConflictCopy = QByteArray(QTest::currentDataTag()).contains("conflict copy");
        const QString conflictCopy = _localRoot + QLatin1Char('/') + source + QStringLiteral("/x (conflicted copy 2026-01-01 120000).txt");
        if (withConflictCopy)
            QVERIFY(writeFile(conflictCopy, "a conflict copy\n", past));
        QVERIFY(QDir(_localRoot + QStringLiteral("/c")).removeRecursively());
        const bool madeAFile = QByteArray(QTest::currentDataTag()).contains("made a file");
        if (madeAFile)
            QVERIFY(writeFile(_localRoot + QStringLiteral("/c"), "c is a file now\n"));
        QVERIFY(_server->send("MOVE", source, target));
        if (sourceFolderRemoved)
            QVERIFY(_server->send("DELETE", source.section(QLatin1Char('/'), 0, 0)));
        _server->clearRequestLog();

        const ProgramRun run = sync();
        QVERIFY2(run.exitCode == 0, run.output().right(3000).constData());
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());

        TreeState local = treeState(_localRoot);
        if (withConflictCopy) {
            // The copies stay here (the user's file "c" becomes one), wherever their folder went.
            const QStringList kept = local.keys().filter(QStringLiteral("(conflicted copy"));
            QCOMPARE(kept.size(), madeAFile ? 2 : 1);
            QByteArrayList contents;
            for (const QString &copy : kept) {
                contents << readFile(_localRoot + QLatin1Char('/') + copy);
                local.remove(copy);
            }
            QVERIFY(contents.contains("a conflict copy\n"));
            QVERIFY(!madeAFile || contents.contains("c is a file now\n"));
            if (!QFileInfo::exists(_serverRoot + QLatin1Char('/') + source))
                local.remove(source);
        }
        const TreeState server = treeState(_serverRoot);
        QVERIFY2(local == server, qPrintable(describe(local) + "\n--\n" + describe(server)));
        const QString movedFile = source.endsWith(QLatin1String(".txt")) ? target
                                                                           : target + QLatin1Char('/') + source.section(QLatin1Char('/'), -1) + QStringLiteral(".txt");
        const QString sourceName = source.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + movedFile), "text " + sourceName.toUtf8() + '\n');
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/c/c.txt")));
        QVERIFY(!QFileInfo::exists(_serverRoot + QLatin1Char('/') + source));
    }

    void localMoveIntoAFolderRemovedOnTheServer_data()
    {
        QTest::addColumn<QString>("moved"); // the folder the user moves into "C"
        QTest::addColumn<QStringList>("faults"); // of the first run after the changes
        // Folders are looked at in name order: "A" is decided on before "C", "Z" after.
        QTest::newRow("no fault") << QStringLiteral("A") << QStringList();
        QTest::newRow("the new file's answer lost") << QStringLiteral("A")
                                                    << QStringList { QStringLiteral("--lose-answer"), QStringLiteral("*:A/a.txt*2") };
        QTest::newRow("503 on the move") << QStringLiteral("A") << QStringList { QStringLiteral("--answer"), QStringLiteral("MOVE:A=503*1") };
        QTest::newRow("folder sorting after it") << QStringLiteral("Z") << QStringList();
    }

    // The user moves folder "A" into "C" while another client removes "C" and
    // edits and adds files in "A": every file of "A" stays, the user's
    // unchanged ones and the other client's new versions alike.
    void localMoveIntoAFolderRemovedOnTheServer()
    {
        QFETCH(QString, moved);
        QFETCH(QStringList, faults);
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 3600;
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + moved + QStringLiteral("/b.txt"), "text b\n", past));
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + moved + QStringLiteral("/d.txt"), "text d, never changed\n", past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/C/c.txt"), "text c\n", past));
        QVERIFY(startServer());
        const int port = _server->port();
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(QDir().rename(_localRoot + QLatin1Char('/') + moved, _localRoot + QStringLiteral("/C/B")));
        QVERIFY(_server->send("DELETE", QStringLiteral("C")));
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + moved + QStringLiteral("/b.txt"), "text b, edited on the server\n", past + 60));
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + moved + QStringLiteral("/a.txt"), "text a, new on the server\n", past + 60));
        _server->stop();
        QVERIFY(startServer(QStringList { QStringLiteral("--port"), QString::number(port) } + faults));

        const ProgramRun first = sync();
        QVERIFY(first.finished && !first.crashed);
        _server->stop();
        QVERIFY(startServer({ QStringLiteral("--port"), QString::number(port) }));
        const ProgramRun run = sync();
        QVERIFY2(run.exitCode == 0, run.output().right(3000).constData());
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());

        const TreeState local = treeState(_localRoot);
        const TreeState server = treeState(_serverRoot);
        QVERIFY2(local == server, qPrintable(describe(local) + "\n--\n" + describe(server)));
        QByteArrayList contents;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (!it->isFolder)
                contents << readFile(_localRoot + QLatin1Char('/') + it.key());
        }
        for (const QByteArray &text : { QByteArray("text d, never changed\n"), QByteArray("text b, edited on the server\n"),
                 QByteArray("text a, new on the server\n") })
            QVERIFY2(contents.contains(text), qPrintable(describe(local) + "\nmissing: " + text));
    }

    void syncedFileMovedOverAnother_data()
    {
        QTest::addColumn<QString>("serverChange"); // what another client did with "a.txt" meanwhile
        QTest::newRow("nothing") << QString();
        QTest::newRow("edited it") << QStringLiteral("edit");
        QTest::newRow("moved it") << QStringLiteral("move");
        QTest::newRow("removed it") << QStringLiteral("remove");
    }

    // The user replaces "a.txt" by moving the synced "A/b.txt" over it, both of
    // one size and second: the file now at "a.txt" is b's content, not the
    // recorded a, whatever another client did with a meanwhile; nothing of
    // either is lost, and both sides end alike.
    void syncedFileMovedOverAnother()
    {
        QFETCH(QString, serverChange);
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 3600;
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/a.txt"), "text a\n", past));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/A/b.txt"), "text b\n", past));
        QVERIFY(startServer());
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(QFile::remove(_localRoot + QStringLiteral("/a.txt")));
        QVERIFY(QFile::rename(_localRoot + QStringLiteral("/A/b.txt"), _localRoot + QStringLiteral("/a.txt")));
        if (serverChange == QLatin1String("edit")) {
            QVERIFY(writeFile(_serverRoot + QStringLiteral("/a.txt"), "text a, edited on the server\n", past + 60));
            QVERIFY(_server->rescan());
        } else if (serverChange == QLatin1String("move")) {
            QVERIFY(_server->send("MOVE", QStringLiteral("a.txt"), QStringLiteral("A/d.txt")));
        } else if (serverChange == QLatin1String("remove")) {
            QVERIFY(_server->send("DELETE", QStringLiteral("a.txt")));
        }

        const ProgramRun run = sync();
        QVERIFY2(run.exitCode == 0, run.output().right(3000).constData());
        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());

        // The conflict copy (the server's edit here) stays on this side only.
        const QStringList copies = QDir(_localRoot).entryList({ QStringLiteral("a (conflicted copy*") }, QDir::Files);
        TreeState local = treeState(_localRoot);
        for (const QString &copy : copies)
            local.remove(copy);
        const TreeState server = treeState(_serverRoot);
        QVERIFY2(local == server, qPrintable(describe(local) + "\n--\n" + describe(server)));
        const bool edited = serverChange == QLatin1String("edit");
        QCOMPARE(copies.size(), edited ? 1 : 0);
        if (edited) {
            // Which of the two keeps the name is the conflict's rule; both stay.
            const QByteArray named = readFile(_serverRoot + QStringLiteral("/a.txt"));
            const QByteArray copied = readFile(_localRoot + QLatin1Char('/') + copies.constFirst());
            QVERIFY2((named == "text b\n" && copied == "text a, edited on the server\n")
                    || (copied == "text b\n" && named == "text a, edited on the server\n"),
                named + "\n--\n" + copied);
        } else {
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/a.txt")), QByteArray("text b\n"));
        }
        if (serverChange == QLatin1String("move"))
            QCOMPARE(readFile(_serverRoot + QStringLiteral("/A/d.txt")), QByteArray("text a\n"));
        QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/A/b.txt")));
    }

    void folderTheServerFailedToListIsListedAgain_data()
    {
        QTest::addColumn<QString>("failingFolder");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("exitCode"); // a folder the server refuses to show is named, not a failure
        QTest::addColumn<bool>("moved"); // another client moved "docs/deep" to "Fotos/moved"
        QTest::newRow("new folder, 503") << QStringLiteral("docs/fresh") << 503 << 1 << false;
        QTest::newRow("new folder, 403") << QStringLiteral("docs/fresh") << 403 << 0 << false;
        QTest::newRow("changed folder two levels down, 503") << QStringLiteral("docs/deep/er") << 503 << 1 << false;
        QTest::newRow("changed folder two levels down, 404") << QStringLiteral("docs/deep/er") << 404 << 0 << false;
        QTest::newRow("folder moved, 503 at its new path") << QStringLiteral("Fotos/moved") << 503 << 1 << true;
    }

    // A folder the server failed to list once is listed by the next run: the
    // folders above it do not keep the etags that said what changed below.
    void folderTheServerFailedToListIsListedAgain()
    {
        QFETCH(QString, failingFolder);
        QFETCH(int, status);
        QFETCH(int, exitCode);
        QFETCH(bool, moved);
        QVERIFY(startServer());
        const int port = _server->port();
        QCOMPARE(sync().exitCode, 0);

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs/fresh/new.txt"), "new on the server\n"));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/docs/deep/er/notes.txt"), "deep, edited on the server\n"));
        QVERIFY(_server->rescan());
        if (moved)
            QVERIFY(_server->send("MOVE", QStringLiteral("docs/deep"), QStringLiteral("Fotos/moved")));
        _server->stop();
        QVERIFY(startServer({ QStringLiteral("--port"), QString::number(port), QStringLiteral("--answer"),
            QStringLiteral("PROPFIND:%1=%2*1").arg(failingFolder).arg(status) }));

        const ProgramRun failed = sync();
        QVERIFY2(failed.finished && !failed.crashed && failed.exitCode == exitCode, failed.output().right(3000).constData());
        QVERIFY2(!linesNaming(failed.output(), failingFolder).isEmpty(), failed.output().right(3000).constData());

        const ProgramRun next = sync();
        QVERIFY2(next.exitCode == 0, next.output().right(3000).constData());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/docs/fresh/new.txt")), QByteArray("new on the server\n"));
        const QString deep = moved ? QStringLiteral("/Fotos/moved") : QStringLiteral("/docs/deep");
        QCOMPARE(readFile(_localRoot + deep + QStringLiteral("/er/notes.txt")), QByteArray("deep, edited on the server\n"));
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
    }

    // A journal that earlier runs filled is no journal of an unknown server: a
    // later run that stops before the listing leaves it with what it records,
    // or the next run would take every file for new.
    void existingJournalStaysWhenTheListingFails()
    {
        QVERIFY(startServer());
        const int port = _server->port();
        const QStringList login { QStringLiteral("--non-interactive"), QStringLiteral("-s"), QStringLiteral("-u"), serverUser,
            QStringLiteral("-p"), serverPassword, _localRoot };
        const QString folderUrl = _server->webDavUrl() + QStringLiteral("docs");
        const ProgramRun first = runNimbracmd(login + QStringList { folderUrl });
        QVERIFY2(first.exitCode == 0, first.standardError.constData());
        QCOMPARE(journalFiles().size(), 1);
        const QString journalPath = _localRoot + QLatin1Char('/') + journalFiles().constFirst();

        // The same server, on the same port, now failing to list the synced folder.
        _server->stop();
        QVERIFY(startServer({ QStringLiteral("--port"), QString::number(port), QStringLiteral("--answer"), QStringLiteral("PROPFIND:docs=503") }));
        QCOMPARE(_server->webDavUrl() + QStringLiteral("docs"), folderUrl);
        const ProgramRun failed = runNimbracmd(login + QStringList { folderUrl });
        QVERIFY(failed.finished && !failed.crashed);
        QVERIFY2(failed.exitCode == 1, failed.standardError.constData());
        QVERIFY2(failed.standardError.contains("Service Unavailable"), failed.standardError.constData());

        QCOMPARE(journalFiles(), QStringList { QFileInfo(journalPath).fileName() });
        LNT::SyncJournalDb journal(journalPath);
        LNT::SyncJournalFileRecord record;
        QVERIFY(journal.getFileRecord(QByteArrayLiteral("report.txt"), &record));
        QVERIFY(record.isValid());
        QCOMPARE(readFile(_localRoot + QStringLiteral("/report.txt")), QByteArray("Quarterly figures\n"));
    }

    // "--nonshib" skips the OCS requests; "--davpath" names the WebDAV path.
    void nonShibWithDavPath()
    {
        QVERIFY(startServer());
        const ProgramRun run = sync({ QStringLiteral("--nonshib"), QStringLiteral("--davpath"), QStringLiteral("remote.php/webdav/") });
        QVERIFY2(run.exitCode == 0, run.standardError.right(2000).constData());
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/docs/report.txt")));
        for (const QString &line : _server->requestLog())
            QVERIFY2(!line.contains(QLatin1String("/ocs/")), qPrintable(line));
    }

    void badCommandLineInput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // The last line of standard error; its beginning when it lacks the newline.
        QTest::addColumn<QByteArray>("message");

        const QByteArray excludeMessage = "Cannot load system exclude list or list supplied via --exclude: \"/nonexistent/list\" (the list "
                                          "given with --exclude): No such file or directory\n";
        QTest::newRow("missing exclusion list") << QStringList { "--exclude", "/nonexistent/list" } << 1 << excludeMessage;
        QTest::newRow("missing exclusion list, silent") << QStringList { "--silent", "--exclude", "/nonexistent/list" } << 1 << excludeMessage;
        // Syncing without the list would download the folders meant to stay away.
        QTest::newRow("missing unsynced-folders list") << QStringList { "--unsyncedfolders", "/nonexistent/list" } << 1
                                                       << QByteArray("Could not read the list of unsynced folders \"/nonexistent/list\": No such file or directory\n");
        QTest::newRow("unsynced-folders list is a folder, silent") << QStringList { "--silent", "--unsyncedfolders", "/" } << 1
                                                                   << QByteArray("Could not read the list of unsynced folders \"/\": ");
    }

    // Start-up errors: their message on standard error, their exit code, no abort,
    // nothing synchronised.
    void badCommandLineInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);

        QVERIFY(startServer());
        const ProgramRun run = sync(arguments);
        QVERIFY(run.finished);
        QVERIFY(!run.crashed);
        QCOMPARE(run.exitCode, exitCode);
        const QByteArray lastLine = run.standardError.chopped(1).split('\n').constLast() + '\n';
        QVERIFY2(message.endsWith('\n') ? lastLine == message : lastLine.startsWith(message), run.standardError.right(2000).constData());
        if (arguments.contains(QLatin1String("--silent")))
            QCOMPARE(run.standardError, lastLine);
        QCOMPARE(run.standardOutput, QByteArray());
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs")));
    }

    void badProxy_data()
    {
        QTest::addColumn<QStringList>("arguments");

        // Spoken to as an HTTP proxy, these would fail far from the option.
        QTest::newRow("SOCKS proxy") << QStringList { "--httpproxy", "socks5://127.0.0.1:1080" };
        QTest::newRow("HTTPS proxy") << QStringList { "--httpproxy", "https://127.0.0.1:3128" };
        QTest::newRow("proxy without scheme") << QStringList { "--httpproxy", "proxy:8080" };
        QTest::newRow("proxy port beyond 16 bits") << QStringList { "--httpproxy", "http://127.0.0.1:65616" };
        QTest::newRow("proxy port not a number, silent") << QStringList { "--silent", "--httpproxy", "http://proxy:port" };
    }

    // A proxy that is not "http://host:port" is a bad command line: exit code 2,
    // what is wrong, then the usage text; no request, nothing synchronised.
    void badProxy()
    {
        QFETCH(QStringList, arguments);

        QVERIFY(startServer());
        _server->clearRequestLog();
        const ProgramRun run = sync(arguments);
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.standardOutput, QByteArray());
        QVERIFY2(run.standardError.startsWith("nimbracmd: Could not read httpproxy. The proxy should have the format \"http://hostname:port\".\n\n"
                                              "nimbracmd - command line Nimbra client tool\n"),
            run.standardError.constData());
        QVERIFY(run.standardError.contains("\nUsage: nimbracmd [OPTION] <source_dir> <server_url>\n"));
        QVERIFY2(_server->requestLog().isEmpty(), qPrintable(_server->requestLog().join(QLatin1Char('\n'))));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs")));
        QVERIFY(journalFiles().isEmpty());
    }

    void failedProxyIsNamed_data()
    {
        QTest::addColumn<QString>("scheme"); // of the server
        QTest::addColumn<QString>("variable"); // the environment's proxy variable; empty: --httpproxy
        QTest::newRow("--httpproxy") << "http" << QString();
        QTest::newRow("--httpproxy, silent") << "http" << QString();
        QTest::newRow("http_proxy in the environment") << "http" << "http_proxy";
        // An https:// server is reached through a tunnel that the proxy opens.
        QTest::newRow("https, --httpproxy") << "https" << QString();
        QTest::newRow("https, https_proxy in the environment") << "https" << "https_proxy";
    }

    // A proxy that refuses the connection is named as the one that failed, not
    // the server behind it.
    void failedProxyIsNamed()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, variable);

        // A port that was free a moment ago: nothing listens there.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        const QString proxy = QStringLiteral("http://127.0.0.1:%1").arg(listener.serverPort());
        listener.close();
        // Requests to this machine never go through a proxy: the server lies elsewhere.
        const QString server = scheme + QStringLiteral("://nimbracmd-test.invalid");
        QStringList arguments { QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"), serverPassword };
        if (QByteArray(QTest::currentDataTag()).contains("silent"))
            arguments << QStringLiteral("--silent");
        QHash<QString, QString> environment;
        if (!variable.isEmpty())
            environment.insert(variable, proxy);
        else
            arguments << QStringLiteral("--httpproxy") << proxy;
        const ProgramRun run = runNimbracmd(arguments + QStringList { _localRoot, server + QStringLiteral("/remote.php/webdav/") }, environment);
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardOutput, QByteArray("Error connecting to server\n"));
        const QByteArray lastLine = run.standardError.chopped(1).split('\n').constLast();
        QVERIFY2(lastLine.startsWith("Error connecting to the proxy " + proxy.toUtf8() + ": "), run.standardError.constData());
        QVERIFY2(!lastLine.contains(server.toUtf8()), run.standardError.constData());
        if (arguments.contains(QLatin1String("--silent")))
            QCOMPARE(run.standardError, lastLine + '\n');
        QVERIFY(journalFiles().isEmpty());
    }

    void netrcGivesNothing_data()
    {
        QTest::addColumn<QByteArray>("netrc"); // empty: no netrc file
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("standardOutput");
        QTest::addColumn<QByteArray>("message");

        const QByteArray otherHost = "machine elsewhere.example login bob password nope\n";
        const QByteArray missing = "the netrc file \"%1/.netrc\" that -n reads does not exist";
        const QByteArray noEntry = "the netrc file \"%1/.netrc\" that -n reads has no entry for the host 127.0.0.1, nor a default one";
        QTest::newRow("no file, no user name") << QByteArray() << QStringList { "--non-interactive", "-p", serverPassword } << QByteArray()
                                               << "No user name to log in with: " + missing;
        QTest::newRow("no entry for the host, no user name, silent")
            << otherHost << QStringList { "--non-interactive", "--silent", "-p", serverPassword } << QByteArray()
            << "No user name to log in with: " + noEntry;
        QTest::newRow("no entry for the host, end of input at the prompt")
            << otherHost << QStringList() << QByteArray("Please enter user name: \n") << "No user name to log in with: " + noEntry;
        QTest::newRow("file that breaks off, no user name")
            << QByteArray("machine 127.0.0.1 login " + serverUser.toUtf8() + " password") << QStringList { "--non-interactive" }
            << QByteArray() << QByteArray("No user name to log in with: the netrc file \"%1/.netrc\" that -n reads breaks off");
        QTest::newRow("no file, no password at the prompt") << QByteArray() << QStringList { "-u", serverUser }
                                                             << "Password for user " + serverUser.toUtf8() + ": \n"
                                                             << "No password was given: " + missing;
        QTest::newRow("entry without a password, no password at the prompt")
            << QByteArray("machine 127.0.0.1 login " + serverUser.toUtf8() + "\n") << QStringList()
            << "Password for user " + serverUser.toUtf8() + ": \n"
            << QByteArray("No password was given: the entry for the host 127.0.0.1 in the netrc file \"%1/.netrc\" that -n reads has no "
                          "password. Give the password there");
        QTest::newRow("macros only, no user name")
            << QByteArray("macdef init\ncd /\n\n") << QStringList { "--non-interactive", "-p", serverPassword } << QByteArray()
            << QByteArray("No user name to log in with: the netrc file \"%1/.netrc\" that -n reads holds only macros");
    }

    // "-n" that finds nothing for the server: the message names the netrc file and
    // says why, rather than suggesting the option the user gave; no request is sent.
    void netrcGivesNothing()
    {
        QFETCH(QByteArray, netrc);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, standardOutput);
        QFETCH(QByteArray, message);

        QVERIFY(startServer());
        if (!netrc.isEmpty())
            QVERIFY(writeFile(workPath(QStringLiteral("home/.netrc")), netrc));
        _server->clearRequestLog();
        const ProgramRun run = runNimbracmd(QStringList { QStringLiteral("-n") } + arguments + QStringList { _localRoot, _server->webDavUrl() });
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardOutput, standardOutput);
        const QByteArray lastLine = run.standardError.chopped(1).split('\n').constLast();
        const QByteArray expected = QString::fromUtf8(message).arg(workPath(QStringLiteral("home"))).toUtf8();
        QVERIFY2(lastLine.startsWith(expected), run.standardError.constData());
        QVERIFY2(!lastLine.contains("or with -n"), lastLine.constData());
        if (arguments.contains(QLatin1String("--silent")))
            QCOMPARE(run.standardError, lastLine + '\n');
        QVERIFY2(_server->requestLog().isEmpty(), qPrintable(_server->requestLog().join(QLatin1Char('\n'))));
        QVERIFY(journalFiles().isEmpty());
    }

    // Without "--exclude" the system list must be there: the message says where
    // it was looked for. A copy of the program finds none beside itself.
    void missingSystemExclusionList()
    {
        QVERIFY(startServer());
        const QString programFolder = workPath(QStringLiteral("elsewhere/bin"));
        QVERIFY(QDir().mkpath(programFolder));
        const QString program = programFolder + QStringLiteral("/nimbracmd");
        QVERIFY(QFile::copy(qEnvironmentVariable("NIMBRACMD"), program));
        QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner));

        QProcess process;
        process.setProgram(program);
        process.setArguments({ QStringLiteral("--non-interactive"), QStringLiteral("--silent"), QStringLiteral("-u"), serverUser,
            QStringLiteral("-p"), serverPassword, _localRoot, _server->webDavUrl() });
        process.setProcessEnvironment(programEnvironment());
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        QVERIFY(process.waitForFinished(programTimeoutMs));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QByteArray standardError = process.readAllStandardError();
        QCOMPARE(standardError,
            "Cannot load system exclude list or list supplied via --exclude: \"" + workPath(QStringLiteral("elsewhere/Resources/sync-exclude.lst")).toUtf8()
                + "\" (the system list, looked for in ../Resources/ from the program's folder): No such file or directory\n");
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/docs")));
    }

    void passwordHiddenFromTheProcessList_data()
    {
        QTest::addColumn<bool>("inUrl");
        QTest::newRow("-p") << false;
        QTest::newRow("password in the URL") << true;
    }

    // While the program runs, /proc/<pid>/cmdline shows its arguments but not the password.
    void passwordHiddenFromTheProcessList()
    {
        QFETCH(bool, inUrl);

        QVERIFY(startServer({ QStringLiteral("--delay"), QStringLiteral("GET:data/numbers.txt=5000") }));
        QStringList arguments { QStringLiteral("--non-interactive") };
        QString url = _server->webDavUrl();
        if (inUrl)
            url.replace(QLatin1String("http://"), QStringLiteral("http://%1:%2@").arg(serverUser, serverPassword));
        else
            arguments << QStringLiteral("-u") << serverUser << QStringLiteral("-p") << serverPassword;
        QProcess program;
        program.setProgram(qEnvironmentVariable("NIMBRACMD"));
        program.setArguments(arguments + QStringList { _localRoot, url });
        program.setProcessEnvironment(programEnvironment());
        program.setStandardInputFile(QProcess::nullDevice());
        program.start();
        QTRY_VERIFY_WITH_TIMEOUT(!_server->requestsOf({ "GET" }).filter(QStringLiteral("numbers.txt")).isEmpty(), 60000);

        const QByteArray commandLine = readFile(QStringLiteral("/proc/%1/cmdline").arg(program.processId()));
        QVERIFY2(commandLine.contains(QFile::encodeName(_localRoot)), commandLine.constData());
        QVERIFY(commandLine.contains(serverUser.toUtf8()));
        QVERIFY2(!commandLine.contains(serverPassword.toUtf8()), commandLine.constData());

        QVERIFY(program.waitForFinished(programTimeoutMs));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(treeState(_localRoot) == treeState(_serverRoot));
    }

    void failedFiles_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("failed");
        // The file the summary names first; empty when the order is not fixed.
        QTest::addColumn<QString>("firstFile");

        const QStringList preconditionFailed { "--answer", "GET:readme.txt=412" };
        QTest::newRow("412 on every pass") << preconditionFailed << QStringList() << 1 << "readme.txt";
        QTest::newRow("412 on every pass, silent") << preconditionFailed << QStringList { "--silent" } << 1 << "readme.txt";
        QTest::newRow("server error") << QStringList { "--answer", "GET:docs/report.txt=500" } << QStringList { "--silent" } << 1
                                      << "docs/report.txt";
        QTest::newRow("two files") << preconditionFailed + QStringList { "--answer", "GET:docs/report.txt=500" } << QStringList() << 2
                                   << QString();
        QTest::newRow("a locked file does not count") << preconditionFailed + QStringList { "--answer", "GET:docs/report.txt=423" }
                                                      << QStringList { "--silent" } << 1 << "readme.txt";
        QTest::newRow("a folder the server cannot list") << QStringList { "--answer", "PROPFIND:data=503" } << QStringList { "--silent" }
                                                         << 1 << "data";
    }

    // A run that leaves files in an error exits with 1 and names them in one
    // line on standard error, also under "--silent"; the other files arrive.
    void failedFiles()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(QStringList, arguments);
        QFETCH(int, failed);
        QFETCH(QString, firstFile);

        QVERIFY(startServer(serverArguments));
        const ProgramRun run = sync(arguments);
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.endsWith('\n'), run.standardError.right(2000).constData());
        const QByteArray summary = run.standardError.chopped(1).split('\n').constLast();
        const QByteArray expected = failed == 1 ? QByteArray("1 file could not be synchronised: \"" + firstFile.toUtf8() + "\" (")
                                                : QByteArray::number(failed) + " files could not be synchronised, the first: \"";
        QVERIFY2(summary.startsWith(expected), summary.constData());
        // Only files left for a later run (412, 423) are named before it, one line each.
        if (arguments.contains(QLatin1String("--silent"))) {
            const qsizetype leftForLater = serverArguments.filter(QRegularExpression(QStringLiteral("=(412|423)$"))).size();
            QList<QByteArray> lines = run.standardError.chopped(1).split('\n');
            lines.removeLast();
            QVERIFY2(lines.size() == leftForLater, run.standardError.constData());
            for (const QByteArray &line : std::as_const(lines))
                QVERIFY2(line.startsWith("Not synchronised: \""), run.standardError.constData());
        }
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/docs/deep/er/notes.txt")));
    }

    // A folder the server refuses to list (403) stays out of the sync without
    // failing it, and is named; the rest arrives.
    void folderTheServerRefusesIsNoFailure()
    {
        QVERIFY(startServer({ QStringLiteral("--answer"), QStringLiteral("PROPFIND:data=403") }));
        const ProgramRun run = sync({ QStringLiteral("--silent") });
        QVERIFY2(run.exitCode == 0, run.standardError.right(2000).constData());
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/docs/deep/er/notes.txt")));
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/data/numbers.txt")));
        // It is left out, and said to be.
        QVERIFY2(linesNaming(run.standardError, QStringLiteral("data")).size() == 1, run.standardError.constData());
        QCOMPARE(run.standardError.count('\n'), 1);
    }

    void filesLeftForALaterRunAreNamed_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // The files named as not synchronised, each with a word of its reason.
        QTest::addColumn<QList<std::pair<QString, QByteArray>>>("named");
        // The line after them, when there is one: the failure summary.
        QTest::addColumn<QByteArray>("summary");

        const QStringList locked { "--answer", "GET:lk.txt=423" };
        const QList<std::pair<QString, QByteArray>> lockedFile { { "lk.txt", "423" } };
        QTest::newRow("locked, silent") << locked << QStringList { "-s", "--max-sync-retries", "1" } << 0 << lockedFile << QByteArray();
        QTest::newRow("locked, no follow-up run") << locked << QStringList { "--max-sync-retries", "0" } << 0 << lockedFile << QByteArray();
        // A file changed on the server meanwhile (412) is a failure; it is named
        // as left out all the same, as is every other one, not only the first.
        QTest::newRow("changed meanwhile, and locked")
            << locked + QStringList { "--answer", "GET:docs/report.txt=412", "--answer", "GET:readme.txt=412" } << QStringList { "-s" } << 1
            << QList<std::pair<QString, QByteArray>> { { "lk.txt", "423" }, { "docs/report.txt", "412" }, { "readme.txt", "412" } }
            << QByteArray("2 files could not be synchronised, the first: ");
    }

    // A file that a soft error leaves for a later run (locked on the server,
    // changed during the run) is named on standard error with the reason, also
    // under "--silent"; a locked file alone does not fail the run.
    void filesLeftForALaterRunAreNamed()
    {
        using NamedFiles = QList<std::pair<QString, QByteArray>>;
        QFETCH(QStringList, serverArguments);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(NamedFiles, named);
        QFETCH(QByteArray, summary);

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/lk.txt"), "locked\n"));
        QVERIFY(startServer(serverArguments));
        const ProgramRun run = sync(arguments);
        QVERIFY2(run.finished && !run.crashed, run.standardError.right(2000).constData());
        QVERIFY2(run.exitCode == exitCode, run.standardError.right(2000).constData());
        QVERIFY(!QFileInfo::exists(_localRoot + QStringLiteral("/lk.txt")));
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/docs/deep/er/notes.txt")));
        for (const auto &[path, reason] : named) {
            const QByteArray start = "Not synchronised: \"" + path.toUtf8() + "\" (";
            const QList<QByteArray> lines = linesNaming(run.standardError, path);
            QVERIFY2(std::count_if(lines.cbegin(), lines.cend(), [&](const QByteArray &line) { return line.startsWith(start) && line.contains(reason); })
                    == 1,
                run.standardError.right(3000).constData());
        }
        if (!arguments.contains(QLatin1String("-s")))
            return;
        QList<QByteArray> lines = run.standardError.split('\n');
        QCOMPARE(lines.takeLast(), QByteArray());
        if (!summary.isEmpty())
            QVERIFY2(lines.takeLast().startsWith(summary), run.standardError.constData());
        QCOMPARE(lines.size(), named.size());
    }

    void controlCharactersInNamesAreEscaped_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("silent") << QStringList { "--silent", "--max-sync-retries", "0" };
        // The log on standard error quotes the name too.
        QTest::newRow("with the log") << QStringList { "--max-sync-retries", "0" };
        QTest::newRow("debug log on standard output") << QStringList { "--logdebug", "--max-sync-retries", "0" };
    }

    // A server file whose name would set the terminal's title, erase the line
    // and show a forged "All files are in sync." on a line of its own: every line
    // the program prints shows the name's control characters escaped, so that
    // the name stays on the one line that names it. The file's name on the disk
    // and in the requests is the server's.
    void controlCharactersInNamesAreEscaped()
    {
        QFETCH(QStringList, arguments);

        const QString name = QStringLiteral("evil\x1b]0;TITLE\x07\x1b[2K\rAll files are in sync.\nx") + QChar(0x9b) + QStringLiteral("2J.txt");
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + name, "evil\n"));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/ok\x7f.txt"), "ok\n"));
        QVERIFY(startServer({ QStringLiteral("--answer"), QStringLiteral("GET:") + name + QStringLiteral("=423") }));
        const ProgramRun run = sync(arguments);
        QVERIFY2(run.finished && !run.crashed, run.standardError.right(3000).constData());
        QVERIFY2(run.exitCode == 0, run.standardError.right(3000).constData());
        // The file held back is named once, on one line, with its name escaped.
        const QByteArray escapedName = "evil\\x1B]0;TITLE\\x07\\x1B[2K\\rAll files are in sync.\\nx\\u009B2J.txt";
        const QList<QByteArray> named = linesNaming(run.standardError, QString::fromUtf8(escapedName));
        QVERIFY2(std::count_if(named.cbegin(), named.cend(), [](const QByteArray &line) { return line.startsWith("Not synchronised: \""); }) == 1,
            run.standardError.right(3000).constData());
        // No control character but the line ends, in any line of either stream.
        for (const QByteArray &stream : { run.standardOutput, run.standardError }) {
            const QString text = QString::fromUtf8(stream);
            const auto control = std::find_if(text.cbegin(), text.cend(), [](QChar c) {
                return c != QLatin1Char('\n') && c != QLatin1Char('\t') && (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f));
            });
            QVERIFY2(control == text.cend(), qPrintable(QStringLiteral("U+%1 in: %2").arg(control == text.cend() ? 0 : control->unicode(), 4, 16, QLatin1Char('0'))
                                                         .arg(text.right(3000))));
            for (const QByteArray &line : stream.split('\n'))
                QVERIFY2(!line.startsWith("All files are in sync."), stream.right(3000).constData());
        }
        // The other file arrives under its own name.
        QCOMPARE(readFile(_localRoot + QStringLiteral("/ok\x7f.txt")), QByteArray("ok\n"));
        QVERIFY(!QFileInfo::exists(_localRoot + QLatin1Char('/') + name));
    }

    void fileChangedDuringItsUpload_data()
    {
        QTest::addColumn<QString>("chunkSize");
        QTest::addColumn<bool>("inChunks");
        QTest::addColumn<QString>("retries"); // --max-sync-retries
        // One PUT: the file changes once the server has stored the body, while
        // it holds the answer back. The server keeps the older bytes.
        QTest::newRow("one request, no follow-up run") << QStringLiteral("4000000") << false << QStringLiteral("0");
        QTest::newRow("one request, a follow-up run") << QStringLiteral("4000000") << false << QStringLiteral("1");
        // Two chunks through an upload directory: the file changes once the
        // first is answered, while the last one goes up. Nothing is assembled.
        QTest::newRow("in chunks, no follow-up run") << QStringLiteral("1000000") << true << QStringLiteral("0");
        QTest::newRow("in chunks, a follow-up run") << QStringLiteral("1000000") << true << QStringLiteral("1");
    }

    // A file that changes while it goes up (under a bandwidth limit) is not
    // synced by that upload: it is named as left for the next run, and the run
    // fails, unless a follow-up run uploads it. The next run brings the change
    // up, without a conflict copy.
    void fileChangedDuringItsUpload()
    {
        QFETCH(QString, chunkSize);
        QFETCH(bool, inChunks);
        QFETCH(QString, retries);
        _programVariables.insert(QStringLiteral("LANTERNA_CHUNK_SIZE"), chunkSize);
        _programVariables.insert(QStringLiteral("LANTERNA_TARGET_CHUNK_UPLOAD_DURATION"), QStringLiteral("0"));
        QVERIFY(startServer(inChunks ? QStringList() : QStringList { QStringLiteral("--delay"), QStringLiteral("PUT:big.bin=3000") }));
        QCOMPARE(sync().exitCode, 0);

        const QString path = _localRoot + QStringLiteral("/big.bin");
        QByteArray content(2000000, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char('a' + i % 23);
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 600;
        QVERIFY(writeFile(path, content, past));
        _server->clearRequestLog();
        QProcess program;
        startSync(program, { QStringLiteral("--uplimit"), QStringLiteral("400"), QStringLiteral("--max-sync-retries"), retries });
        if (inChunks) {
            QTRY_VERIFY_WITH_TIMEOUT(!_server->requestsOf({ "PUT" }).filter(QStringLiteral("/remote.php/dav/uploads/")).isEmpty(), 60000);
        } else {
            // Logged once stored, while the answer is held back.
            QTRY_VERIFY_WITH_TIMEOUT(!_server->requestsOf({ "PUT" }).filter(QStringLiteral("/big.bin ")).isEmpty(), 60000);
        }
        QCOMPARE(program.state(), QProcess::Running);
        const QByteArray changed = content + "appended during the upload";
        QVERIFY(writeFile(path, changed, past + 60));
        QVERIFY(program.waitForFinished(programTimeoutMs));
        const QByteArray standardError = program.readAllStandardError();
        const QString log = _server->requestLog().join(QLatin1Char('\n'));
        QVERIFY2(program.exitStatus() == QProcess::NormalExit, standardError.constData());

        if (retries == QLatin1String("0")) {
            QVERIFY2(program.exitCode() == 1, (standardError + log.toUtf8().right(2000)).constData());
            const QList<QByteArray> lines = notSynchronisedLines(standardError, QStringLiteral("big.bin"));
            QVERIFY2(lines.size() == 1 && lines.constFirst().contains("changed"), standardError.right(3000).constData());
            // The server holds what was read, or nothing when it was never assembled.
            if (inChunks) {
                QVERIFY(!QFileInfo::exists(_serverRoot + QStringLiteral("/big.bin")));
                QVERIFY2(_server->requestsOf({ "MOVE" }).isEmpty(), qPrintable(log));
            } else {
                QVERIFY(readFile(_serverRoot + QStringLiteral("/big.bin")) == content);
            }
            const ProgramRun next = sync();
            QVERIFY2(next.exitCode == 0, next.standardError.right(3000).constData());
        } else {
            QVERIFY2(program.exitCode() == 0, (standardError + log.toUtf8().right(2000)).constData());
            QVERIFY2(notSynchronisedLines(standardError, QStringLiteral("big.bin")).isEmpty(), standardError.right(3000).constData());
        }
        QVERIFY(readFile(_serverRoot + QStringLiteral("/big.bin")) == changed);
        QVERIFY2(treeState(_localRoot) == treeState(_serverRoot),
            qPrintable(describe(treeState(_localRoot)) + "\n--\n" + describe(treeState(_serverRoot))));
    }

    // A run that fails as a whole says why, also under "--silent".
    void failedRunSaysWhy()
    {
        // The listing of the synchronised remote folder itself fails.
        QVERIFY(startServer({ QStringLiteral("--answer"), QStringLiteral("PROPFIND:docs=500") }));
        const ProgramRun run = runNimbracmd({ QStringLiteral("--silent"), QStringLiteral("--non-interactive"), QStringLiteral("-u"),
            serverUser, QStringLiteral("-p"), serverPassword, _localRoot, _server->webDavUrl() + QStringLiteral("docs/") });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.startsWith("The sync failed: "), run.standardError.constData());
        QVERIFY2(run.standardError.contains("Internal Server Error"), run.standardError.constData());
        QCOMPARE(run.standardError.count('\n'), 1);
    }

    // A file held back by the error blacklist has still not arrived: the run
    // right after the failed one fails too, without asking the server again.
    void fileHeldBackByTheBlacklistFails()
    {
        QVERIFY(startServer({ QStringLiteral("--answer"), QStringLiteral("GET:readme.txt=500") }));
        QCOMPARE(sync().exitCode, 1);
        _server->clearRequestLog();

        const ProgramRun run = sync({ QStringLiteral("--silent") });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.startsWith("1 file could not be synchronised: \"readme.txt\" ("), run.standardError.constData());
        QVERIFY2(run.standardError.contains("skipped due to earlier error"), run.standardError.constData());
        QCOMPARE(run.standardError.count('\n'), 1);
        QVERIFY(_server->requestsOf({ "GET" }).filter(QStringLiteral("readme.txt")).isEmpty());
    }

    void hiddenFiles_data()
    {
        QTest::addColumn<bool>("syncHidden");
        QTest::newRow("with -h") << true;
        QTest::newRow("without -h") << false;
    }

    void hiddenFiles()
    {
        QFETCH(bool, syncHidden);

        QVERIFY(writeFile(_serverRoot + QStringLiteral("/.server-hidden"), "from the server\n"));
        QVERIFY(startServer());
        QVERIFY(writeFile(_localRoot + QStringLiteral("/.local-hidden"), "from here\n"));

        const ProgramRun run = sync(syncHidden ? QStringList { QStringLiteral("-h") } : QStringList());
        QVERIFY2(run.exitCode == 0, run.standardError.right(2000).constData());
        QCOMPARE(QFileInfo::exists(_localRoot + QStringLiteral("/.server-hidden")), syncHidden);
        QCOMPARE(QFileInfo::exists(_serverRoot + QStringLiteral("/.local-hidden")), syncHidden);
    }

    // A second program on a folder whose sync is running fails without touching it.
    void secondProgramOnRunningSync()
    {
        QVERIFY(startServer({ QStringLiteral("--delay"), QStringLiteral("GET:data/numbers.txt=10000") }));
        QProcess first;
        first.setProgram(qEnvironmentVariable("NIMBRACMD"));
        first.setArguments({ QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"), serverPassword,
            _localRoot, _server->webDavUrl() });
        first.setProcessEnvironment(programEnvironment());
        first.setStandardInputFile(QProcess::nullDevice());
        first.start();
        QTRY_VERIFY_WITH_TIMEOUT(!_server->requestsOf({ "GET" }).filter(QStringLiteral("numbers.txt")).isEmpty(), 60000);

        const ProgramRun second = sync();
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.standardError.contains("Another nimbracmd is synchronising"), second.standardError.right(2000).constData());
        QCOMPARE(first.state(), QProcess::Running);

        QVERIFY(first.waitForFinished(programTimeoutMs));
        QCOMPARE(first.exitCode(), 0);
        QVERIFY(treeState(_localRoot) == treeState(_serverRoot));
    }

    void followUpRuns_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("runs");
        QTest::addColumn<int>("exitCode");

        const QStringList locked { "--answer", "GET:docs/report.txt=423" };
        const QStringList failing { "--answer", "GET:readme.txt=500" };
        // A locked file is no failure of the run: it is tried again.
        QTest::newRow("default retries") << locked << QStringList() << 4 << 0;
        QTest::newRow("--max-sync-retries 0") << locked << QStringList { "--max-sync-retries", "0" } << 1 << 0;
        QTest::newRow("--max-sync-retries 1") << locked << QStringList { "--max-sync-retries", "1" } << 2 << 0;
        QTest::newRow("every run fails") << locked + failing << QStringList() << 4 << 1;
        QTest::newRow("locked once") << QStringList { "--answer", "GET:docs/report.txt=423*1" } << QStringList() << 2 << 0;
    }

    // A server that asks for another run (a locked file) gets the first run and
    // the allowed retries; the exit code is the last run's.
    void followUpRuns()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(QStringList, arguments);
        QFETCH(int, runs);
        QFETCH(int, exitCode);

        QVERIFY(startServer(serverArguments));
        const ProgramRun run = sync(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(_server->requestsOf({ "GET" }).filter(QStringLiteral("report.txt")).size(), runs);
        QCOMPARE(_server->requestsOf({ "PROPFIND" }).filter(QRegularExpression(QStringLiteral(" /remote.php/dav/files/[^/]+/ "))).size(), runs);
        QVERIFY(QFileInfo::exists(_localRoot + QStringLiteral("/docs/deep/er/notes.txt")));
    }
};

QTEST_GUILESS_MAIN(TestNimbracmdSync)
#include "testnimbracmdsync.moc"
