// Nimbra_crash_reporter as a process: a wrong argument count ends it at once
// with exit code 1, before any window is shown.

#include <QFileInfo>
#include <QProcess>
#include <QtTest>

class TestCrashReporterProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("CRASH_REPORTER")).isExecutable(), "CRASH_REPORTER must name the program");
    }

    void wrongArgumentCount_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no argument") << QStringList {};
        QTest::newRow("two arguments") << QStringList { "first.dmp", "second.dmp" };
    }

    void wrongArgumentCount()
    {
        QFETCH(QStringList, arguments);
        QProcess process;
        process.setProgram(qEnvironmentVariable("CRASH_REPORTER"));
        process.setArguments(arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        // A dialog would keep the program running: it must end by itself.
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QVERIFY(process.readAllStandardError().contains("Invalid number of arguments"));
    }
};

QTEST_GUILESS_MAIN(TestCrashReporterProgram)
#include "testcrashreporterprogram.moc"
