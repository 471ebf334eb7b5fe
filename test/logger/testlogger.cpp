/*
 * Drives the process-wide logger through rotation, compression, expiry, level filters and its
 * private temporary folder, and checks the results in real files. The tests share the one
 * Logger::instance(), so cleanup() puts its settings back after each test function, and each call
 * of freshDir() hands out a new folder. Log file names carry the minute, so the rotation tests
 * install a fixed or movable clock before they call enterNextLogFile(). Cases that write to the
 * standard streams or abort start this same program again through runChild(); main() then hands
 * over to childMain(), and the test judges exit state, output or log file.
 */
#include "logger.h"

#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace LNT;
using namespace std::chrono_literals;

namespace {
// Lies 5 seconds into its minute, so a test can add 10 seconds twice (14:12:15, 14:12:25) and
// still be in 14:12. Files opened at this time are expected under 20220608_1412.
const QDateTime firstMinute(QDate(2022, 6, 8), QTime(14, 12, 5));

// Sorted by name, so a test can compare it with a literal list, and a match also proves that no
// extra file appeared. Subfolders and hidden files are left out by the filter.
QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

// A file that cannot be opened reads the same as an empty one, so a test has to compare with known
// content or check existence to tell them apart.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE return from the function they stand in: a failure here is recorded for the
// running test but ends only this helper. The file is closed on return, so the logger finds the
// whole content.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// What gzip(1) reads from an archive; empty when it finds the archive damaged.
QByteArray gunzip(const QString &archive)
{
    QProcess gzip;
    // With -c the result goes to standard output and the archive stays in place for later checks.
    gzip.start(QStringLiteral("gzip"), { QStringLiteral("-dc"), archive });
    // waitForFinished() is also false when gzip could not be started, so a system without it gives
    // an empty result too. The exit status is tested before the exit code because the code has a
    // meaning only after a normal exit.
    if (!gzip.waitForFinished(30000) || gzip.exitStatus() != QProcess::NormalExit || gzip.exitCode() != 0)
        return QByteArray();
    return gzip.readAllStandardOutput();
}

// Runs this test program again in one of the child modes of main().
QProcess *runChild(const QStringList &arguments)
{
    // The caller owns the returned process; the tests put it into a std::unique_ptr. What the
    // child wrote stays buffered in it and can be read after the child has ended.
    auto *process = new QProcess;
    process->start(QCoreApplication::applicationFilePath(), QStringList { QStringLiteral("--child") } + arguments);
    process->waitForFinished(30000);
    return process;
}

// The child modes: things that end or take over the process.
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // main() comes here only with argc > 2, so argv[2] exists. The one mode that needs argv[3]
    // checks for it itself.
    const QString mode = QString::fromLocal8Bit(argv[2]);
    if (mode == QLatin1String("stdout")) {
        Logger::instance()->setLogFile(QStringLiteral("-"));
        qWarning("a line for standard output");
        return 0;
    }
    if (mode == QLatin1String("nofile")) {
        Logger::instance()->setLogFile(QString());
        qDebug("a debug line goes nowhere");
        qWarning("a warning goes nowhere");
        qInfo("an info line for standard error");
        qCritical("a critical line for standard error");
        return 0;
    }
    if (mode == QLatin1String("fatal") && argc > 3) {
        Logger::instance()->setLogFile(QString::fromLocal8Bit(argv[3]));
        // These lines go out right before the abort, so the parent can tell by the last one,
        // number 99, whether they reached the file.
        for (int i = 0; i < 100; ++i)
            qInfo("line %d before the end", i);
        // Does not return: Qt aborts the process once the message is handled, and the parent sees
        // a crash exit.
        qFatal("the reason the process ended");
    }
    // An unknown mode, or "fatal" without a file name, ends with 2, distinct from the 0 that the
    // tests ask for.
    return 2;
}
}

class TestLogger : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    int _count = 0;

    // The rows of a data-driven test run the same function again, so each call counts up (logs1,
    // logs2, ...) and no row sees the files of another. The folders lie under _tmp and go when it
    // is destroyed.
    QString freshDir()
    {
        const QString dir = _tmp.filePath(QStringLiteral("logs%1").arg(++_count));
        QDir().mkpath(dir);
        return dir;
    }

private slots:
    void initTestCase()
    {
        // When initTestCase() fails, QtTest runs none of the test functions, so they can rely on
        // _tmp.
        QVERIFY(_tmp.isValid());
    }

    // QtTest calls this after each test function and each data row, also after a failed check. The
    // logger outlives them, so a setting left over would change the next test: an expiry of one
    // hour, for example, could remove files that another test planted. A test that changes a
    // further setting needs its reset here.
    void cleanup()
    {
        Logger *logger = Logger::instance();
        logger->disableTemporaryFolderLogDir();
        logger->setLogFile(QString());
        logger->setLogDir(QString());
        logger->setLogExpire(0h);
        logger->setIsCLientLog(false);
        logger->setMinLogLevel(0);
        logger->setLogDebug(false);
        // Some tests install a clock that reads one of their local variables, so it must not stay
        // in place for the next test.
        Logger::setClockForTesting({});
    }

    void rotationNumbersAndCompression()
    {
        Logger *logger = Logger::instance();
        const QString dir = freshDir();
        logger->setLogDir(dir);
        // A file of an earlier minute numbered 10 is neither numbered nor compressed.
        writeFile(dir + QStringLiteral("/20220608_1200_Nimbra.log.10"), "old\n");
        // Another product's or a client's files are not ours to touch.
        writeFile(dir + QStringLiteral("/20220608_1200_Nimbra_client.log.1"), "client\n");

        QDateTime now = firstMinute;
        // The lambda reads now by reference, so changing the variable moves the logger's clock
        // without installing it again.
        Logger::setClockForTesting([&now] { return now; });
        // The rotations at 14:12:05, 14:12:15 and 14:12:25 fall into one minute, so the files get
        // the numbers 0, 1 and 2 and none of them is compressed yet.
        for (int i = 0; i < 3; ++i) {
            logger->enterNextLogFile();
            QVERIFY(logger->isLoggingToFile());
            Logger::pelagoLog(QStringLiteral("content of file %1").arg(i));
            now = now.addSecs(10);
        }
        QCOMPARE(filesIn(dir),
            QStringList({ "20220608_1200_Nimbra.log.10", "20220608_1200_Nimbra_client.log.1",
                "20220608_1412_Nimbra.log.0", "20220608_1412_Nimbra.log.1", "20220608_1412_Nimbra.log.2" }));
        // Has to be read at this point, because the next rotation replaces the file by its
        // archive.
        const QByteArray lastContent = readFile(dir + QStringLiteral("/20220608_1412_Nimbra.log.2"));
        QVERIFY(lastContent.contains("content of file 2"));

        // The first rotation of the next minute starts at 0 again and
        // compresses the finished files of the minute before.
        now = QDateTime(QDate(2022, 6, 8), QTime(14, 13, 1));
        logger->enterNextLogFile();
        QCOMPARE(filesIn(dir),
            QStringList({ "20220608_1200_Nimbra.log.10", "20220608_1200_Nimbra_client.log.1",
                "20220608_1412_Nimbra.log.0.gz", "20220608_1412_Nimbra.log.1.gz", "20220608_1412_Nimbra.log.2.gz",
                "20220608_1413_Nimbra.log.0" }));

        // Unpacking with the gzip program instead of the logger's own library shows that the
        // archives are valid outside it. Archive i must still hold the text of file i, so the
        // numbers were not mixed up.
        for (int i = 0; i < 3; ++i) {
            const QString archive = dir + QStringLiteral("/20220608_1412_Nimbra.log.%1.gz").arg(i);
            QVERIFY(gunzip(archive).contains(QStringLiteral("content of file %1").arg(i).toUtf8()));
        }
        QCOMPARE(readFile(dir + QStringLiteral("/20220608_1412_Nimbra.log.2.gz.unused")), QByteArray());
        QVERIFY(lastContent.size() > 0);
    }

    void existingArchiveIsReplaced()
    {
        Logger *logger = Logger::instance();
        const QString dir = freshDir();
        logger->setLogDir(dir);
        // Minute 12:00 lies before the clock's 14:12, so the rotation compresses this file, and
        // finds its archive name already taken.
        writeFile(dir + QStringLiteral("/20220608_1200_Nimbra.log.3"), "fresh content\n");
        writeFile(dir + QStringLiteral("/20220608_1200_Nimbra.log.3.gz"), "stale, not even gzip");
        Logger::setClockForTesting([] { return firstMinute; });
        logger->enterNextLogFile();

        QCOMPARE(gunzip(dir + QStringLiteral("/20220608_1200_Nimbra.log.3.gz")), QByteArray("fresh content\n"));
        // The plain file goes once its archive is complete; failedCompressionKeepsTheLog() covers
        // the opposite outcome.
        QVERIFY(!QFile::exists(dir + QStringLiteral("/20220608_1200_Nimbra.log.3")));
    }

    void clientLogsKeepToThemselves()
    {
        Logger *logger = Logger::instance();
        const QString dir = freshDir();
        logger->setLogDir(dir);
        logger->setIsCLientLog(true);
        writeFile(dir + QStringLiteral("/20220608_1200_Nimbra.log.1"), "host\n");
        writeFile(dir + QStringLiteral("/20220608_1200_Nimbra_client.log.1"), "client\n");
        Logger::setClockForTesting([] { return firstMinute; });
        logger->enterNextLogFile();
        // In client mode the roles are swapped: the client's file of 12:00 is compressed, the
        // other one stays as it is, and the new file carries _client in its name.
        QCOMPARE(filesIn(dir),
            QStringList({ "20220608_1200_Nimbra.log.1", "20220608_1200_Nimbra_client.log.1.gz",
                "20220608_1412_Nimbra_client.log.0" }));
    }

    // The rows are measured against files two hours old: a limit of 1 hour is passed, one of 3
    // hours is not, and 0 means no limit rather than removal at once.
    void expiry_data()
    {
        QTest::addColumn<int>("expireHours");
        QTest::addColumn<bool>("oldFilesRemain");
        QTest::newRow("older than the expiry") << 1 << false;
        QTest::newRow("expiry 0 never removes") << 0 << true;
        QTest::newRow("younger than the expiry") << 3 << true;
    }
    void expiry()
    {
        QFETCH(int, expireHours);
        QFETCH(bool, oldFilesRemain);
        Logger *logger = Logger::instance();
        const QString dir = freshDir();
        logger->setLogDir(dir);
        logger->setLogExpire(std::chrono::hours(expireHours));

        // Two hours old: one archive, one file of a minute already numbered 10.
        const QStringList old { "20220608_1200_Nimbra.log.0.gz", "20220608_1200_Nimbra.log.10" };
        // The rotation renames neither of them, since .gz is already packed and number 10 is not
        // compressed. A name that is gone therefore means removal.
        for (const QString &name : old) {
            QFile file(dir + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
            file.flush(); // a later flush would set the time again
            // The files get 12:12:05 against a logger clock of 14:12:05, so their age does not
            // depend on the day the test runs.
            QVERIFY(file.setFileTime(firstMinute.addSecs(-2 * 3600), QFileDevice::FileModificationTime));
        }
        Logger::setClockForTesting([] { return firstMinute; });
        logger->enterNextLogFile();

        const QStringList files = filesIn(dir);
        // The new file must be there in every row, which shows that the rotation took place at
        // all.
        QVERIFY(files.contains(QStringLiteral("20220608_1412_Nimbra.log.0")));
        for (const QString &name : old)
            QCOMPARE(files.contains(name), oldFilesRemain);
    }

    void expiryKeepsTheCurrentLog()
    {
        Logger *logger = Logger::instance();
        const QString dir = freshDir();
        logger->setLogDir(dir);
        logger->setLogExpire(1h);
        QDateTime now = firstMinute;
        Logger::setClockForTesting([&now] { return now; });
        logger->enterNextLogFile();
        Logger::pelagoLog(QStringLiteral("written long ago"));

        // Nothing was written for longer than the expiry.
        const QString current = dir + QStringLiteral("/20220608_1412_Nimbra.log.0");
        // The file was really written during this test run and would look new to a clock set to
        // 2022, so both its times are moved back to 14:12:05.
        const utimbuf times { firstMinute.toSecsSinceEpoch(), firstMinute.toSecsSinceEpoch() };
        QCOMPARE(::utime(QFile::encodeName(current).constData(), &times), 0);
        // At 17:12:05 the file is three hours old, well past the limit of one hour, yet it is
        // still the open log until this rotation closes it.
        now = firstMinute.addSecs(3 * 3600);
        logger->enterNextLogFile();

        // It is closed and archived like any finished file, not removed.
        QCOMPARE(filesIn(dir), QStringList({ "20220608_1412_Nimbra.log.0.gz", "20220608_1712_Nimbra.log.0" }));
        QVERIFY(gunzip(current + QStringLiteral(".gz")).contains("written long ago"));
    }

    void failedCompressionKeepsTheLog()
    {
        Logger *logger = Logger::instance();
        const QString dir = freshDir();
        logger->setLogDir(dir);
        const QString finished = dir + QStringLiteral("/20220608_1200_Nimbra.log.4");
        writeFile(finished, "still needed\n");
        // Something that can be neither removed nor written as an archive.
        QVERIFY(QDir().mkpath(finished + QStringLiteral(".gz/occupied")));
        Logger::setClockForTesting([] { return firstMinute; });
        logger->enterNextLogFile();

        // No archive holds the content, so the plain file must still be there and unchanged.
        QCOMPARE(readFile(finished), QByteArray("still needed\n"));
        QVERIFY(QFileInfo(finished + QStringLiteral(".gz")).isDir());
        QVERIFY(logger->isLoggingToFile()); // the rotation itself went on
    }

    void noLogDirectoryNoRotation()
    {
        Logger *logger = Logger::instance();
        logger->setLogDir(QString());
        // Without a folder there is no place for a next file, so the call must leave the logger
        // with no output instead of choosing a place itself.
        logger->enterNextLogFile();
        QVERIFY(logger->isNoop());
    }

    void minimumLevel()
    {
        Logger *logger = Logger::instance();
        const QString file = _tmp.filePath(QStringLiteral("levels.log"));
        logger->setLogFile(file);
        // The expected lines give the ranking info 0, debug 1, warning 2, with critical not below
        // warning. A minimum of 2 lets warning and critical through; a minimum of 1 adds debug but
        // still drops info.
        logger->setMinLogLevel(2);
        qInfo("an info line");
        qDebug("a debug line");
        qWarning("a warning line");
        qCritical("a critical line");
        logger->setMinLogLevel(1);
        qInfo("a second info line");
        qDebug("a second debug line");

        const QByteArray content = readFile(file);
        // The texts are chosen so that none contains another: "a second info line" does not
        // contain "an info line", so this check speaks of the first message alone.
        QVERIFY(!content.contains("an info line"));
        QVERIFY(!content.contains("a debug line"));
        QVERIFY(content.contains("[W]"));
        QVERIFY(content.contains("a warning line"));
        QVERIFY(content.contains("[C]"));
        QVERIFY(!content.contains("a second info line")); // info ranks below debug
        QVERIFY(content.contains("a second debug line"));
        // The pattern carries the source file's base name only.
        QVERIFY(!content.contains("/testlogger.cpp"));
    }

    void debugRules()
    {
        QLoggingCategory engine("sync.engine");
        QLoggingCategory sql("sync.database.sql");
        QLoggingCategory foreign("qt.network.ssl");
        Logger::instance()->setLogDebug(true);
        QVERIFY(engine.isDebugEnabled());
        // A category created after the rules were set must follow them too, not just those that
        // existed before.
        QVERIFY(QLoggingCategory("vfs.suffix").isDebugEnabled());
        QVERIFY(!sql.isDebugEnabled());
        // Warnings are on by default, so this shows that the rules silence the whole category and
        // not merely its debug output.
        QVERIFY(!sql.isWarningEnabled());
        QVERIFY(!foreign.isWarningEnabled());
        Logger::instance()->setLogDebug(false);
        // Turning the mode off must bring the silenced categories back, or later warnings from
        // them would be lost.
        QVERIFY(foreign.isWarningEnabled());
        QVERIFY(sql.isWarningEnabled());
    }

    void logFileCannotBeOpened()
    {
        Logger *logger = Logger::instance();
        QSignalSpy spy(logger, &Logger::guiMessage);
        const QString path = _tmp.filePath(QStringLiteral("missing/dir/file.log"));
        // The parent folders do not exist, so opening fails even for the superuser, whom missing
        // permissions would not stop.
        logger->setLogFile(path);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("Error"));
        QVERIFY(spy.at(0).at(1).toString().contains(path));
        QVERIFY(logger->isNoop());
    }

    void logWindowSeesEveryLine()
    {
        Logger *logger = Logger::instance();
        QSignalSpy spy(logger, &Logger::logWindowLog);
        logger->setLogFile(QString()); // also without a file
        Logger::pelagoLog(QStringLiteral("shown in the window"));
        QCOMPARE(spy.count(), 1);
        // Only the end is compared, because the logger puts text of its own in front of the
        // message; the leading space separates the two.
        QVERIFY(spy.at(0).at(0).toString().endsWith(QStringLiteral(" shown in the window")));
    }

    void standardOutput()
    {
        // Uses a child because standard output of this process carries the test report, and the
        // log line could not be told apart from it.
        std::unique_ptr<QProcess> child(runChild({ QStringLiteral("stdout") }));
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 0);
        const QByteArray output = child->readAllStandardOutput();
        QVERIFY2(output.contains("[W]") && output.contains("a line for standard output"), output.constData());
    }

    void withoutFileOnlySeriousMessagesReachStandardError()
    {
        std::unique_ptr<QProcess> child(runChild({ QStringLiteral("nofile") }));
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 0);
        const QByteArray errors = child->readAllStandardError();
        QVERIFY2(errors.contains("[C]") && errors.contains("a critical line for standard error"), errors.constData());
        QVERIFY2(errors.contains("[I]") && errors.contains("an info line for standard error"), errors.constData());
        // The debug text and the warning text both end in these words, so one check covers the
        // two. Info gets through although it ranks below both, so the minimum level is not what
        // decides here.
        QVERIFY2(!errors.contains("goes nowhere"), errors.constData());
        QVERIFY(child->readAllStandardOutput().isEmpty());
    }

    void fatalMessageKeepsTheLastLines()
    {
        const QString file = _tmp.filePath(QStringLiteral("fatal.log"));
        std::unique_ptr<QProcess> child(runChild({ QStringLiteral("fatal"), file }));
        // QProcess reports an abort as a crash; a normal exit would mean that the child never got
        // as far as qFatal().
        QCOMPARE(child->exitStatus(), QProcess::CrashExit);
        const QByteArray content = readFile(file);
        // The child is gone by now, so only what it brought into the file before the abort counts.
        // Lines left in a buffer would be missing here.
        QVERIFY(content.contains("line 99 before the end"));
        QVERIFY2(content.contains("[F]") && content.contains("the reason the process ended"), content.right(300).constData());
    }

    void temporaryLogDirectoryIsPrivate()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // Has to be set before the logger is asked for its path, which then lies inside tmp and
        // away from any real log folder of the user.
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        const QString path = Logger::temporaryFolderLogDirPath();
        QVERIFY(path.startsWith(tmp.path() + QStringLiteral("/Nimbra-logdir")));

        Logger *logger = Logger::instance();
        logger->setupTemporaryFolderLogDir();
        QVERIFY(logger->isLoggingToTemporaryFolderLogDir());
        QVERIFY(logger->logDebug());
        QFileInfo info(path);
        // isDir() follows a link to its target and would accept a linked folder, so the link is
        // tested for separately.
        QVERIFY(info.isDir() && !info.isSymLink());
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
        // st_mode also holds the file type; the mask leaves the permission bits, which must grant
        // access to the owner alone.
        QCOMPARE(status.st_mode & 0777, mode_t(0700));

        logger->enterNextLogFile();
        QVERIFY(logger->isLoggingToFile());
        QCOMPARE(filesIn(path).size(), 1);

        // Leaving the mode ends file output and the debug rules.
        logger->disableTemporaryFolderLogDir();
        QVERIFY(!logger->isLoggingToTemporaryFolderLogDir());
        QVERIFY(logger->isNoop());
        QVERIFY(!logger->logDebug());
        qunsetenv("TMPDIR");
    }

    void temporaryLogDirectoryRefusesOthers_data()
    {
        QTest::addColumn<QString>("plant");
        QTest::addColumn<QString>("reason");
        QTest::newRow("symbolic link") << "symlink" << "it is a symbolic link";
        QTest::newRow("another owner") << "owner" << "it belongs to another user (uid 65534)";
        QTest::newRow("a file") << "file" << "it is not a directory";
    }
    void temporaryLogDirectoryRefusesOthers()
    {
        QFETCH(QString, plant);
        QFETCH(QString, reason);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        const QString path = Logger::temporaryFolderLogDirPath();
        const QString elsewhere = tmp.filePath(QStringLiteral("attacker"));
        // The link needs an existing folder as its target, so that the refusal comes from the link
        // itself and not from a target that is not there.
        QVERIFY(QDir().mkpath(elsewhere));

        if (plant == QLatin1String("symlink")) {
            QVERIFY(QFile::link(elsewhere, path));
        } else if (plant == QLatin1String("owner")) {
            // Giving a folder to another user takes superuser rights, so for others this row is
            // skipped while the remaining rows still run.
            if (::geteuid() != 0)
                QSKIP("only the superuser can give a directory away");
            QVERIFY(QDir().mkpath(path));
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        } else {
            writeFile(path, "in the way");
        }

        // The refusal names the folder and the reason.
        const QString logFile = tmp.filePath(QStringLiteral("refusal.log"));
        Logger *logger = Logger::instance();
        // The refusal is itself a log message, so an ordinary log file has to be in use before the
        // setup to catch it, and is given up again before it is read.
        logger->setLogFile(logFile);
        logger->setupTemporaryFolderLogDir();
        logger->setLogFile(QString());
        const QByteArray log = readFile(logFile);
        QVERIFY2(log.contains("[W]") && log.contains(QStringLiteral("Not logging into the temporary folder %1 because %2").arg(path, reason).toLocal8Bit()),
            log.constData());

        QVERIFY(!logger->isLoggingToTemporaryFolderLogDir());
        QVERIFY(!logger->logDebug());
        logger->enterNextLogFile();
        QVERIFY(logger->isNoop());
        // Nothing may have been written through the link, not even by the rotation after the
        // refusal.
        QVERIFY(filesIn(elsewhere).isEmpty());
        qunsetenv("TMPDIR");
    }

    // With TMPDIR naming a folder that does not exist, Qt gives no temporary
    // folder at all: the log directory is then not made anywhere else (such as
    // the file system's root, where the superuser could create it), and the
    // refusal names the missing folder.
    void temporaryLogDirectoryWithoutTemporaryFolder()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString missing = tmp.filePath(QStringLiteral("missing"));
        // Taken before and after the setup, this list shows a folder newly made in the root
        // without stumbling over one that was already there.
        const auto inRoot = [] { return QDir(QStringLiteral("/")).entryList({ QStringLiteral("*-logdir-*") }, QDir::AllEntries | QDir::Hidden); };
        const QStringList before = inRoot();
        qputenv("TMPDIR", QFile::encodeName(missing));
        // Runs on every way out, also when a failed check returns early, and removes only entries
        // that are not in before.
        const auto cleanUp = qScopeGuard([&] {
            qunsetenv("TMPDIR");
            for (const QString &made : inRoot()) {
                if (!before.contains(made))
                    QDir(QStringLiteral("/") + made).removeRecursively();
            }
        });
        QCOMPARE(Logger::temporaryFolderLogDirPath(), QString());

        const QString logFile = tmp.filePath(QStringLiteral("refusal.log"));
        Logger *logger = Logger::instance();
        logger->setLogFile(logFile);
        logger->setupTemporaryFolderLogDir();
        logger->setLogFile(QString());
        const QByteArray log = readFile(logFile);
        QVERIFY2(log.contains(QStringLiteral("Not logging into the temporary folder %1 because it does not exist").arg(missing).toLocal8Bit()),
            log.constData());
        QVERIFY(!logger->isLoggingToTemporaryFolderLogDir());
        QVERIFY(!logger->logDebug());
        QCOMPARE(inRoot(), before);
        // The setup must not create the folder named by TMPDIR either.
        QVERIFY(!QFileInfo::exists(missing));
    }

    void temporaryLogDirectoryIsTightened()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        const QString path = Logger::temporaryFolderLogDirPath();
        QVERIFY(QDir().mkpath(path));
        // mkpath() leaves the mode to the umask, and a strict one could give 0700 from the start,
        // so that the check below would prove nothing. Hence the wider mode is set outright.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);

        Logger *logger = Logger::instance();
        logger->setupTemporaryFolderLogDir();
        QVERIFY(logger->isLoggingToTemporaryFolderLogDir());
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0700));
        qunsetenv("TMPDIR");
    }

    void compressSingleLogFailures()
    {
        QVERIFY(!Logger::compressSingleLog(_tmp.filePath(QStringLiteral("no-such-file")), _tmp.filePath(QStringLiteral("x.gz"))));
        const QString source = _tmp.filePath(QStringLiteral("source.log"));
        // That is 3145745 bytes, an odd number, so copying in blocks of an even size has to deal
        // with a shorter last block.
        writeFile(source, QByteArray(3 * 1024 * 1024 + 17, 'a'));
        QVERIFY(!Logger::compressSingleLog(source, _tmp.filePath(QStringLiteral("missing/dir/x.gz"))));
        // Uses the same source as the failed attempt before, which shows that the failure left it
        // usable.
        QVERIFY(Logger::compressSingleLog(source, source + QStringLiteral(".gz")));
        // The source is read again after the call, so this also shows that compressSingleLog()
        // leaves it in place; removing it is up to the rotation.
        QCOMPARE(gunzip(source + QStringLiteral(".gz")), readFile(source));
    }
};

int main(int argc, char **argv)
{
    // Has to come before qExec(), which would take the arguments as its own. A child must not run
    // the tests either, as it would start children in turn.
    if (argc > 2 && qstrcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestLogger test;
    return QTest::qExec(&test, argc, argv);
}

#include "testlogger.moc"
