// The host example end to end: nimbra-host, built from examples/host, syncs in
// suffix mode against the test-server program, both as processes of their own on
// 127.0.0.1. Program paths come from the environment (NIMBRA_HOST, TEST_SERVER);
// the program's HOME and XDG folders lie in a temporary folder, and its log is
// switched off, so that what it prints is only its own report. Its messages are
// checked by what they say, not by their wording.

#include "testserverprocess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <utime.h>

namespace {

const QString serverUser = QStringLiteral("alice");
const QString serverPassword = QStringLiteral("Pw-7c1d20e9");
constexpr int programTimeoutMs = 120000;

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

qint64 anHourAgo()
{
    return QDateTime::currentSecsSinceEpoch() - 3600;
}

struct HostRun
{
    bool finished = false;
    int exitCode = -1;
    QString standardOutput;
    QString standardError;

    QString output() const { return standardOutput + standardError; }
    QString describe() const
    {
        return QStringLiteral("exit %1\n-- stdout:\n%2-- stderr:\n%3").arg(exitCode).arg(standardOutput, standardError);
    }
    /// The report line that names `path` and says `meaning`, or an empty text.
    QString lineWith(const QString &path, const QString &meaning) const
    {
        for (const QString &line : output().split(QLatin1Char('\n'))) {
            if (line.contains(path) && line.contains(meaning, Qt::CaseInsensitive))
                return line;
        }
        return QString();
    }
};

} // namespace

class TestNimbraHost : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _work;
    std::unique_ptr<LNT::Test::TestServerProcess> _server;
    QString _serverRoot;
    QString _localRoot;

    QString workPath(const QString &name) const { return _work->filePath(name); }
    QString requestLogPath() const { return workPath(QStringLiteral("requests.log")); }
    QString trashFolder() const { return workPath(QStringLiteral("home/.local/share/Trash/files")); }
    QString serverUrl() const { return _server->url().toString(); }

    bool startServer(const QStringList &extraArguments = {})
    {
        _server = std::make_unique<LNT::Test::TestServerProcess>();
        _server->setProgram(qEnvironmentVariable("TEST_SERVER"));
        _server->setRoot(_serverRoot);
        _server->setAccount(serverUser, serverPassword);
        _server->setRequestLog(requestLogPath());
        _server->setExtraArguments(extraArguments);
        _server->setStartTimeout(30000);
        if (_server->start())
            return true;
        qWarning("%s", qPrintable(_server->errorString()));
        return false;
    }

    /// One run of the program on the local folder, with `password` in its
    /// environment (none when null) and `variables` on top.
    HostRun runHost(const QString &url, const QString &password = serverPassword, const QHash<QString, QString> &variables = {}) const
    {
        return runHostWith({ _localRoot, url, serverUser }, password, variables);
    }

    /// One run of the program with the command line `arguments`.
    HostRun runHostWith(const QStringList &arguments, const QString &password = serverPassword,
        const QHash<QString, QString> &variables = {}) const
    {
        QProcess process;
        startHost(process, arguments, password, variables);
        HostRun run;
        run.finished = process.waitForFinished(programTimeoutMs) && process.exitStatus() == QProcess::NormalExit;
        if (!run.finished) {
            process.kill();
            process.waitForFinished();
        }
        run.exitCode = process.exitCode();
        run.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
        run.standardError = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    /// Starts the program with the command line `arguments` and returns at once.
    void startHost(QProcess &process, const QStringList &arguments, const QString &password = serverPassword,
        const QHash<QString, QString> &variables = {}) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = workPath(QStringLiteral("home"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*=false"));
        environment.remove(QStringLiteral("http_proxy"));
        environment.remove(QStringLiteral("NIMBRA_HOST_PASSWORD"));
        if (!password.isNull())
            environment.insert(QStringLiteral("NIMBRA_HOST_PASSWORD"), password);
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            environment.insert(it.key(), it.value());

        process.setProgram(qEnvironmentVariable("NIMBRA_HOST"));
        process.setArguments(arguments);
        process.setProcessEnvironment(environment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
    }

    /// The one local file whose name starts like a conflict copy of `baseName`.
    QString conflictCopyOf(const QString &baseName) const
    {
        const QStringList copies = QDir(_localRoot).entryList({ baseName + QStringLiteral(" (conflicted copy*") }, QDir::Files);
        return copies.size() == 1 ? copies.constFirst() : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("NIMBRA_HOST")).isExecutable(), "NIMBRA_HOST must name the program");
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
    }

    void init()
    {
        _work = std::make_unique<QTemporaryDir>();
        QVERIFY(_work->isValid());
        _serverRoot = workPath(QStringLiteral("server"));
        _localRoot = workPath(QStringLiteral("local"));
        QVERIFY(QDir().mkpath(_serverRoot));
        QVERIFY(QDir().mkpath(_localRoot));
        QVERIFY(QDir().mkpath(workPath(QStringLiteral("home"))));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/notes.txt"), "Notes\n", anHourAgo()));
        QVERIFY(startServer());
    }

    void cleanup()
    {
        _server.reset();
        _work.reset();
    }

    // Each way of not getting to the server has its own remedy, so the message
    // names the cause: a refused login, a URL where something other than a server
    // of the family answers, or no answer at all. Nothing is written locally.
    void serverNotUsable_data()
    {
        QTest::addColumn<QString>("urlPath");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("nothingListens");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("meaning");

        QTest::newRow("wrong password") << QString() << QStringLiteral("not-the-password") << false << 1
                                        << QStringList { QStringLiteral("refused the login"), QStringLiteral("401"), serverUser };
        // Refused before asking the server anything.
        QTest::newRow("no password") << QString() << QString() << false << 2
                                     << QStringList { QStringLiteral("no password"), QStringLiteral("NIMBRA_HOST_PASSWORD") };
        QTest::newRow("URL with the WebDAV path")
            << QStringLiteral("remote.php/webdav/") << serverPassword << false << 1
            << QStringList { QStringLiteral("not as a server of the"), QStringLiteral("WebDAV path"), QStringLiteral("404") };
        QTest::newRow("nothing listens") << QString() << serverPassword << true << 1
                                         << QStringList { QStringLiteral("cannot reach"), QStringLiteral("Connection refused") };
    }

    void serverNotUsable()
    {
        QFETCH(QString, urlPath);
        QFETCH(QString, password);
        QFETCH(bool, nothingListens);
        QFETCH(int, exitCode);
        QFETCH(QStringList, meaning);

        QString url = serverUrl() + urlPath;
        if (nothingListens) {
            // A port that was free a moment ago.
            QTcpServer listener;
            QVERIFY(listener.listen(QHostAddress::LocalHost));
            url = QStringLiteral("http://127.0.0.1:%1/").arg(listener.serverPort());
        }
        QFile::resize(requestLogPath(), 0);

        const HostRun run = runHost(url, password.isEmpty() ? QString() : password);
        QVERIFY2(run.finished, qPrintable(run.describe()));
        QCOMPARE(run.exitCode, exitCode);
        for (const QString &words : meaning)
            QVERIFY2(run.standardError.contains(words, Qt::CaseInsensitive), qPrintable(words + QStringLiteral(" missing in:\n") + run.describe()));
        if (!meaning.contains(QStringLiteral("cannot reach")))
            QVERIFY2(!run.standardError.contains(QStringLiteral("cannot reach"), Qt::CaseInsensitive), qPrintable(run.describe()));
        if (password.isEmpty())
            QVERIFY2(readFile(requestLogPath()).isEmpty(), readFile(requestLogPath()).constData());
        QVERIFY(QDir(_localRoot).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    // A command line the program cannot use is said to be one (exit code 2), before
    // any request; "--help" is no error.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments"); // %1 the server's "127.0.0.1:<port>", %2 the local folder
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("standardOutput"); // what it contains
        QTest::addColumn<QString>("standardError");

        QTest::newRow("--help") << QStringList { "--help" } << 0 << "usage: NIMBRA_HOST_PASSWORD=<password> nimbra-host" << QString();
        QTest::newRow("too few arguments") << QStringList { "%2" } << 2 << QString() << "usage: NIMBRA_HOST_PASSWORD=<password> nimbra-host";
        QTest::newRow("URL without a scheme") << QStringList { "%2", "%1/", serverUser } << 2 << QString() << "needs http:// or https://";
        QTest::newRow("URL of another scheme") << QStringList { "%2", "ftp://%1/", serverUser } << 2 << QString() << "needs http:// or https://";
        QTest::newRow("URL without a host") << QStringList { "%2", "http:///", serverUser } << 2 << QString() << "needs http:// or https://";
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, standardOutput);
        QFETCH(QString, standardError);

        const QString server = QStringLiteral("127.0.0.1:%1").arg(_server->url().port());
        for (QString &argument : arguments)
            argument = argument.replace(QLatin1String("%1"), server).replace(QLatin1String("%2"), _localRoot);
        QFile::resize(requestLogPath(), 0);

        const HostRun run = runHostWith(arguments);
        QVERIFY2(run.finished, qPrintable(run.describe()));
        QCOMPARE(run.exitCode, exitCode);
        if (standardOutput.isEmpty())
            QVERIFY2(run.standardOutput.isEmpty(), qPrintable(run.describe()));
        else
            QVERIFY2(run.standardOutput.contains(standardOutput), qPrintable(run.describe()));
        if (standardError.isEmpty()) {
            QVERIFY2(run.standardError.isEmpty(), qPrintable(run.describe()));
        } else {
            QVERIFY2(run.standardError.contains(standardError), qPrintable(run.describe()));
            // A bad command line is not taken for a server that cannot be reached.
            QVERIFY2(!run.standardError.contains(QStringLiteral("cannot reach")), qPrintable(run.describe()));
        }
        QVERIFY2(readFile(requestLogPath()).isEmpty(), readFile(requestLogPath()).constData());
        QVERIFY(QDir(_localRoot).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    // A file new on the server arrives as a placeholder, and the report says so;
    // renamed to its plain name, the file itself comes down, reported as such.
    void placeholderThenItsContent()
    {
        const HostRun first = runHost(serverUrl());
        QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.describe()));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/notes.txt.nimbra")), QByteArray(" "));
        QVERIFY2(first.standardOutput.split(QLatin1Char('\n')).contains(QStringLiteral("placeholder notes.txt.nimbra")), qPrintable(first.describe()));
        QVERIFY2(first.lineWith(QStringLiteral("notes.txt"), QStringLiteral("down")).isEmpty(), qPrintable(first.describe()));

        QVERIFY(QFile::rename(_localRoot + QStringLiteral("/notes.txt.nimbra"), _localRoot + QStringLiteral("/notes.txt")));
        const HostRun second = runHost(serverUrl());
        QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.describe()));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/notes.txt")), QByteArray("Notes\n"));
        QVERIFY(!QFile::exists(_localRoot + QStringLiteral("/notes.txt.nimbra")));
        QVERIFY2(second.standardOutput.split(QLatin1Char('\n')).contains(QStringLiteral("down notes.txt")), qPrintable(second.describe()));
        QVERIFY2(second.lineWith(QStringLiteral("notes.txt"), QStringLiteral("placeholder")).isEmpty(), qPrintable(second.describe()));
    }

    void nameTooLongForAPlaceholder_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("249 bytes") << 249;
        QTest::newRow("254 bytes") << 254;
        // Two bytes a character: 250 bytes in 125 characters.
        QTest::newRow("250 bytes, not ASCII") << -250;
    }

    // A server file whose placeholder's name would pass the 255 bytes a file name
    // may have: each run names it once as one that can have no placeholder here,
    // writes nothing for it and exits 0; the other files arrive all the same.
    void nameTooLongForAPlaceholder()
    {
        QFETCH(int, bytes);

        const QString name = bytes > 0 ? QString(bytes - 4, QLatin1Char('n')) + QStringLiteral(".txt")
                                       : QString(-bytes / 2 - 2, QChar(0xe9)) + QStringLiteral(".txt");
        QCOMPARE(name.toUtf8().size(), qAbs(bytes));
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + name, "long\n", anHourAgo()));
        QVERIFY(writeFile(_serverRoot + QStringLiteral("/other.txt"), "other\n", anHourAgo()));
        for (int runNumber = 1; runNumber <= 2; ++runNumber) {
            const HostRun run = runHost(serverUrl());
            QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.describe()));
            const QStringList lines = run.output().split(QLatin1Char('\n')).filter(name);
            QVERIFY2(lines.size() == 1, qPrintable(run.describe()));
            QVERIFY2(lines.constFirst().startsWith(QStringLiteral("not synced: ") + name + QStringLiteral(" (No placeholder can be made")),
                qPrintable(run.describe()));
            QVERIFY2(!run.output().contains(QStringLiteral("next run")), qPrintable(run.describe()));
            // Nothing but the other placeholders (and the journal) here.
            QStringList local = QDir(_localRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            local.removeIf([](const QString &entry) { return entry.startsWith(QLatin1String(".sync_")); });
            QCOMPARE(local, QStringList({ QStringLiteral("notes.txt.nimbra"), QStringLiteral("other.txt.nimbra") }));
        }
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + name), QByteArray("long\n"));
    }

    // Names with control characters are printed escaped: one name is one line,
    // and nothing in it acts on the terminal. The file keeps its name.
    void controlCharactersInNamesAreEscaped()
    {
        const QString name = QStringLiteral("evil\x1b]0;TITLE\x07\x1b[2K\rAll files are in sync.\nx") + QChar(0x9b) + QStringLiteral(".txt");
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + name, "evil\n", anHourAgo()));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/up\x1b[31m.txt"), "up\n", anHourAgo()));
        const HostRun run = runHost(serverUrl());
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.describe()));
        QVERIFY2(run.standardOutput.split(QLatin1Char('\n'))
                     .contains(QStringLiteral("placeholder evil\\x1B]0;TITLE\\x07\\x1B[2K\\rAll files are in sync.\\nx\\u009B.txt.nimbra")),
            qPrintable(run.describe()));
        QVERIFY2(run.standardOutput.split(QLatin1Char('\n')).contains(QStringLiteral("up up\\x1B[31m.txt")), qPrintable(run.describe()));
        const QString output = run.output();
        const auto control = std::find_if(output.cbegin(), output.cend(), [](QChar c) {
            return c != QLatin1Char('\n') && (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f));
        });
        QVERIFY2(control == output.cend(), qPrintable(run.describe()));
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + name + QStringLiteral(".nimbra")), QByteArray(" "));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/up\x1b[31m.txt")), QByteArray("up\n"));
    }

    // As nimbracmd: what the system exclusion list names, hidden files and the
    // hidden temporary file of a download that was killed stay local and are not
    // reported as failures; a file written just now goes up in the same run.
    void syncsWithTheSettingsOfNimbracmd()
    {
        const QStringList leftLocal = { QStringLiteral("notes.txt~"), QStringLiteral(".profile"), QStringLiteral(".notes.txt.~1f2e3d4c") };
        for (const QString &name : leftLocal)
            QVERIFY(writeFile(_localRoot + QLatin1Char('/') + name, "local only\n", anHourAgo()));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/fresh.txt"), "written just now\n"));

        const HostRun run = runHost(serverUrl());
        QVERIFY2(run.finished, qPrintable(run.describe()));
        QVERIFY2(run.exitCode == 0, qPrintable(run.describe()));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/fresh.txt")), QByteArray("written just now\n"));
        QVERIFY2(!run.lineWith(QStringLiteral("fresh.txt"), QStringLiteral("up")).isEmpty(), qPrintable(run.describe()));
        QVERIFY2(!run.output().contains(QStringLiteral("changed"), Qt::CaseInsensitive), qPrintable(run.describe()));
        for (const QString &name : leftLocal) {
            QVERIFY2(!QFile::exists(_serverRoot + QLatin1Char('/') + name), qPrintable(name + QLatin1Char('\n') + run.describe()));
            QVERIFY2(QFile::exists(_localRoot + QLatin1Char('/') + name), qPrintable(name));
            QVERIFY2(run.lineWith(name, QStringLiteral("failed")).isEmpty(), qPrintable(run.describe()));
        }
    }

    // A file whose time lies a little ahead of the clock is left for a later run
    // by the engine; the report says so, and does not claim that it changed.
    void fileAheadOfTheClockIsLeftForTheNextRun()
    {
        const qint64 ahead = QDateTime::currentSecsSinceEpoch() + 9;
        QVERIFY(writeFile(_localRoot + QStringLiteral("/ahead.txt"), "from a fast clock\n", ahead));

        const HostRun run = runHost(serverUrl());
        QVERIFY2(run.finished, qPrintable(run.describe()));
        QVERIFY2(run.exitCode == 0, qPrintable(run.describe()));
        if (QFile::exists(_serverRoot + QStringLiteral("/ahead.txt")))
            QSKIP("the run reached the file after its time had passed");
        QVERIFY2(!run.lineWith(QStringLiteral("ahead.txt"), QStringLiteral("next run")).isEmpty(), qPrintable(run.describe()));
        QVERIFY2(!run.output().contains(QStringLiteral("changed"), Qt::CaseInsensitive), qPrintable(run.describe()));
    }

    // A one-byte placeholder that the journal does not know goes to the trash;
    // the report says that, not that something came down.
    void leftoverPlaceholderIsReportedAsMovedToTheTrash()
    {
        QVERIFY(writeFile(_localRoot + QStringLiteral("/leftover.txt.nimbra"), " ", anHourAgo()));

        const HostRun run = runHost(serverUrl());
        QVERIFY2(run.finished, qPrintable(run.describe()));
        QVERIFY2(run.exitCode == 0, qPrintable(run.describe()));
        QVERIFY(!QFile::exists(_localRoot + QStringLiteral("/leftover.txt.nimbra")));
        QCOMPARE(readFile(trashFolder() + QStringLiteral("/leftover.txt.nimbra")), QByteArray(" "));
        QVERIFY2(!run.lineWith(QStringLiteral("leftover.txt.nimbra"), QStringLiteral("trash")).isEmpty(), qPrintable(run.describe()));
        QVERIFY2(run.lineWith(QStringLiteral("leftover.txt.nimbra"), QStringLiteral("down")).isEmpty(), qPrintable(run.describe()));
        // The placeholder of the server's file was written.
        QVERIFY2(!run.lineWith(QStringLiteral("notes.txt.nimbra"), QStringLiteral("placeholder")).isEmpty(), qPrintable(run.describe()));
    }

    // The user's own file at a placeholder's name becomes a conflict copy once the
    // server has the file; the run that makes the copy names it, later runs do
    // not report it again. A server that asks for conflict copies gets it.
    void conflictCopyIsNamedOnce_data()
    {
        QTest::addColumn<bool>("serverTakesConflictCopies");
        QTest::newRow("kept locally") << false;
        QTest::newRow("uploaded") << true;
    }

    void conflictCopyIsNamedOnce()
    {
        QFETCH(bool, serverTakesConflictCopies);
        QHash<QString, QString> variables;
        variables.insert(QStringLiteral("LANTERNA_UPLOAD_CONFLICT_FILES"), serverTakesConflictCopies ? QStringLiteral("1") : QStringLiteral("0"));
        QVERIFY(writeFile(_localRoot + QStringLiteral("/notes.txt.nimbra"), "the user's own notes\n", anHourAgo()));

        const HostRun first = runHost(serverUrl(), serverPassword, variables);
        QVERIFY2(first.finished, qPrintable(first.describe()));
        QVERIFY2(first.exitCode == 0, qPrintable(first.describe()));
        const QString copy = conflictCopyOf(QStringLiteral("notes"));
        QVERIFY2(!copy.isEmpty(), qPrintable(QDir(_localRoot).entryList().join(QLatin1Char('\n'))));
        QCOMPARE(readFile(_localRoot + QLatin1Char('/') + copy), QByteArray("the user's own notes\n"));
        // Named with the file it is a copy of.
        QVERIFY2(!first.lineWith(copy, QStringLiteral("notes.txt")).isEmpty(), qPrintable(first.describe()));
        QCOMPARE(QFile::exists(_serverRoot + QLatin1Char('/') + copy), serverTakesConflictCopies);
        if (serverTakesConflictCopies)
            QVERIFY2(!first.lineWith(copy, QStringLiteral("up")).isEmpty(), qPrintable(first.describe()));

        for (int run = 2; run <= 3; ++run) {
            const HostRun later = runHost(serverUrl(), serverPassword, variables);
            QVERIFY2(later.finished, qPrintable(later.describe()));
            QVERIFY2(later.exitCode == 0, qPrintable(later.describe()));
            QVERIFY2(!later.output().contains(QStringLiteral("conflict"), Qt::CaseInsensitive), qPrintable(later.describe()));
        }
        QVERIFY(QFile::exists(_localRoot + QLatin1Char('/') + copy));
    }

    // A hydrated file's upload reached the server, but its answer never came:
    // the program was killed while the server held the answer back. The user
    // then appended to the file. The next run sends the change with the
    // checksum of the bytes it sends, which the test server checks: exit 0, the
    // server holds the appended file, and no conflict copy is made.
    void changeAfterAnUploadWhoseAnswerWasLost()
    {
        // Every answer to a PUT of the file comes 8 s late: long enough to kill
        // the program meanwhile. The server runs on, as it keeps checksums only
        // while it runs.
        _server.reset();
        QVERIFY(startServer({ QStringLiteral("--delay"), QStringLiteral("PUT:notes.txt=8000") }));
        const HostRun placeholder = runHost(serverUrl());
        QVERIFY2(placeholder.finished && placeholder.exitCode == 0, qPrintable(placeholder.describe()));
        QVERIFY(QFile::rename(_localRoot + QStringLiteral("/notes.txt.nimbra"), _localRoot + QStringLiteral("/notes.txt")));
        const HostRun hydration = runHost(serverUrl());
        QVERIFY2(hydration.finished && hydration.exitCode == 0, qPrintable(hydration.describe()));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/notes.txt")), QByteArray("Notes\n"));

        QVERIFY(writeFile(_localRoot + QStringLiteral("/notes.txt"), "Notes, edited\n", anHourAgo() + 60));
        QFile::resize(requestLogPath(), 0);
        QProcess killed;
        startHost(killed, { _localRoot, serverUrl(), serverUser });
        // The request log has the PUT once the server stored it; the answer is held back.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(requestLogPath()).contains("PUT "), 60000);
        killed.kill();
        QVERIFY(killed.waitForFinished(programTimeoutMs));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/notes.txt")), QByteArray("Notes, edited\n"));

        QVERIFY(writeFile(_localRoot + QStringLiteral("/notes.txt"), "Notes, edited\nand appended\n", anHourAgo() + 120));
        const HostRun run = runHost(serverUrl());
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.describe() + QString::fromUtf8(readFile(requestLogPath()))));
        QCOMPARE(readFile(_serverRoot + QStringLiteral("/notes.txt")), QByteArray("Notes, edited\nand appended\n"));
        QCOMPARE(readFile(_localRoot + QStringLiteral("/notes.txt")), QByteArray("Notes, edited\nand appended\n"));
        QVERIFY2(conflictCopyOf(QStringLiteral("notes")).isEmpty(), qPrintable(QDir(_localRoot).entryList().join(QLatin1Char('\n'))));
        QVERIFY2(!run.lineWith(QStringLiteral("notes.txt"), QStringLiteral("up")).isEmpty(), qPrintable(run.describe()));
    }

    void conflictCopyFoundIsNotReportedAsMade_data() { conflictCopyIsNamedOnce_data(); }

    // A conflict copy that another client made reaches the run from the server:
    // the run reports what it did with it (a placeholder brought down, or the
    // file left on the server), never that it made a conflict copy.
    void conflictCopyFoundIsNotReportedAsMade()
    {
        QFETCH(bool, serverTakesConflictCopies);
        QHash<QString, QString> variables;
        variables.insert(QStringLiteral("LANTERNA_UPLOAD_CONFLICT_FILES"), serverTakesConflictCopies ? QStringLiteral("1") : QStringLiteral("0"));
        const QString othersCopy = QStringLiteral("notes (conflicted copy Bob 2026-01-01 120000).txt");
        // Taken in by the running server before its next listing.
        QVERIFY(writeFile(_serverRoot + QLatin1Char('/') + othersCopy, "Bob's notes\n", anHourAgo()));

        for (int run = 1; run <= 2; ++run) {
            const HostRun result = runHost(serverUrl(), serverPassword, variables);
            QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
            QVERIFY2(!result.output().contains(QStringLiteral("conflict copy:")), qPrintable(result.describe()));
            if (run == 1 && serverTakesConflictCopies)
                QVERIFY2(!result.lineWith(othersCopy, QStringLiteral("placeholder")).isEmpty(), qPrintable(result.describe()));
            // Left on the server, and said so: no local copy was renamed.
            if (run == 1 && !serverTakesConflictCopies) {
                const QString line = result.lineWith(othersCopy, QStringLiteral("not synced"));
                QVERIFY2(line.contains(QStringLiteral("on the server")) && !line.contains(QStringLiteral("renamed")), qPrintable(result.describe()));
            }
        }
        QCOMPARE(readFile(_serverRoot + QLatin1Char('/') + othersCopy), QByteArray("Bob's notes\n"));
    }
};

QTEST_GUILESS_MAIN(TestNimbraHost)
#include "testnimbrahost.moc"
