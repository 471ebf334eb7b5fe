// nimbracmd as a process: what it prints where, and its exit codes, for command
// lines that end before a sync starts.

#include "theme.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs the program named by NIMBRACMD as a child process and compares its exit code and both
// output streams with what a command line should give. runNimbracmd waits for the end and collects
// the result in a ProgramRun; tests look at finished first, because the other fields prove nothing
// about a run that hung or crashed. usageFixture supplies the expected usage text, and a failure
// in initTestCase keeps the other tests from running without the program or that text.
struct ProgramRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

ProgramRun runNimbracmd(const QStringList &arguments)
{
    QProcess process;
    process.setProgram(qEnvironmentVariable("NIMBRACMD"));
    process.setArguments(arguments);
    // With the null device as input, a program that asked a question would read end-of-file
    // instead of waiting for an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    ProgramRun run;
    // False when the program didn't start, crashed or took longer than 60000 ms, one minute.
    run.finished = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    return run;
}

// Gives an empty array when the file can't be read. initTestCase rejects that, since endsWith()
// would then pass on two bare newlines.
QByteArray usageFixture()
{
    QFile file(qEnvironmentVariable("LANTERNA_TEST_SOURCE_DIR") + QStringLiteral("/data/usage.txt"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestNimbracmd : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("NIMBRACMD")).isExecutable(), "NIMBRACMD must name the program");
        QVERIFY(!usageFixture().isEmpty());
        QVERIFY(_root.isValid());
    }

    // Wrong command lines expect exit code 2; missingFolder() covers a well-formed one that fails
    // with 1.
    void usageAndVersion_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("usageOnStandardOutput");

        QTest::newRow("--help") << QStringList { "--help" } << 0 << true;
        QTest::newRow("no arguments") << QStringList() << 2 << false;
        QTest::newRow("-h alone") << QStringList { "-h" } << 2 << false;
        QTest::newRow("unknown option") << QStringList { "--bogus", "/", "https://server" } << 2 << false;
        QTest::newRow("bad number") << QStringList { "--uplimit", "fast", "/", "https://server" } << 2 << false;
        // The switch counts only in the right place: alone, as in version(), it gives 0, but after
        // -s it is a usage error.
        QTest::newRow("-v after other arguments") << QStringList { "-s", "-v", "/", "https://server" } << 2 << false;
        QTest::newRow("file URL") << QStringList { "/", "file:///etc/" } << 2 << false;
        // Ports end at 65535, so 99999 can't be valid.
        QTest::newRow("port out of range") << QStringList { "/", "http://127.0.0.1:99999/" } << 2 << false;
        QTest::newRow("no host") << QStringList { "/", "::::" } << 2 << false;
    }

    // The usage text byte for byte: on standard output when asked for, else on
    // standard error after one line that says what was wrong.
    void usageAndVersion()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(bool, usageOnStandardOutput);

        const ProgramRun run = runNimbracmd(arguments);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
        if (usageOnStandardOutput) {
            QCOMPARE(run.standardOutput, usageFixture());
            QCOMPARE(run.standardError, QByteArray());
        } else {
            QCOMPARE(run.standardOutput, QByteArray());
            QVERIFY2(run.standardError.startsWith("nimbracmd: "), run.standardError.constData());
            QVERIFY(run.standardError.endsWith("\n\n" + usageFixture()));
            // The two extra newlines are the end of the error line and the blank line after it.
            // With 40 newlines in the usage text there must be 42, so a second error line would
            // fail.
            QCOMPARE(run.standardError.count('\n'), usageFixture().count('\n') + 2);
        }
    }

    void version_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::newRow("-v") << "-v";
        QTest::newRow("--version") << "--version";
    }

    void version()
    {
        QFETCH(QString, argument);
        const ProgramRun run = runNimbracmd({ argument });
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.standardOutput, LNT::Theme::instance()->versionSwitchOutput().toUtf8());
        // The text above comes from the theme itself and would follow any change there; this fixes
        // its length at three lines.
        QCOMPARE(run.standardOutput.count('\n'), 3);
        QCOMPARE(run.standardError, QByteArray());
    }

    void missingFolder()
    {
        const QString missing = _root.filePath(QStringLiteral("missing"));
        const ProgramRun run = runNimbracmd({ missing, QStringLiteral("https://server") });
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardOutput, QByteArray());
        // The argument has no slash at its end, but the message is expected to show one after the
        // path.
        QCOMPARE(run.standardError, "Source dir '" + missing.toLocal8Bit() + "/' does not exist.\n");
    }
};

QTEST_GUILESS_MAIN(TestNimbracmd)
#include "testnimbracmd.moc"
