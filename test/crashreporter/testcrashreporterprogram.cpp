// Nimbra_crash_reporter as a process: a wrong argument count ends it at once
// with exit code 1, before any window is shown, with or without a display; a
// right one without a display ends it with exit code 1 and says why in a line of
// its own, without Qt's lines about platform plug-ins.

#include <QFileInfo>
#include <QProcess>
#include <QtTest>

namespace {

/// The display the program is started with.
enum class Display {
    Offscreen, ///< Qt's window-less platform, as for every test
    None, ///< no display variable and no platform chosen
    X11WithoutDisplay, ///< the X11 platform named, but no display variable
    Unreachable, ///< DISPLAY names an X server that does not run
};

} // namespace

Q_DECLARE_METATYPE(Display)

class TestCrashReporterProgram : public QObject
{
    Q_OBJECT

private:
    struct Outcome
    {
        int exitCode = -1;
        QByteArray standardError;
    };

    /// Runs the program to its end; a dialog would keep it running, so it must end by itself.
    static Outcome run(const QStringList &arguments, Display display)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM" })
            environment.remove(QString::fromLatin1(name));
        if (display == Display::Offscreen)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        else if (display == Display::X11WithoutDisplay)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        else if (display == Display::Unreachable)
            environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":4711"));

        QProcess process;
        process.setProgram(qEnvironmentVariable("CRASH_REPORTER"));
        process.setArguments(arguments);
        process.setProcessEnvironment(environment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        if (process.exitStatus() != QProcess::NormalExit)
            return { 128 + process.exitCode(), process.readAllStandardError() };
        return { process.exitCode(), process.readAllStandardError() };
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("CRASH_REPORTER")).isExecutable(), "CRASH_REPORTER must name the program");
    }

    void wrongArgumentCount_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Display>("display");
        for (const auto &[name, display] : { std::pair { "offscreen", Display::Offscreen }, std::pair { "no display", Display::None } }) {
            QTest::addRow("no argument, %s", name) << QStringList {} << display;
            QTest::addRow("two arguments, %s", name) << QStringList { "first.dmp", "second.dmp" } << display;
        }
    }

    void wrongArgumentCount()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Display, display);

        const Outcome outcome = run(arguments, display);

        QVERIFY2(outcome.exitCode == 1, outcome.standardError.constData());
        QVERIFY2(outcome.standardError.contains("Invalid number of arguments"), outcome.standardError.constData());
        QVERIFY2(!outcome.standardError.contains("platform plugin"), outcome.standardError.constData());
    }

    void noDisplay_data()
    {
        QTest::addColumn<Display>("display");
        QTest::newRow("no display variable") << Display::None;
        QTest::newRow("X11 asked for, no display variable") << Display::X11WithoutDisplay;
        QTest::newRow("display not running") << Display::Unreachable;
    }

    void noDisplay()
    {
        QFETCH(Display, display);

        const Outcome outcome
            = run({ qEnvironmentVariable("LANTERNA_TEST_SOURCE_DIR") + QStringLiteral("/data/crash.dmp") }, display);

        QVERIFY2(outcome.exitCode == 1, outcome.standardError.constData());
        QVERIFY2(outcome.standardError.startsWith(
                     "No display to show the crash-report dialog on: set DISPLAY or WAYLAND_DISPLAY to a running display server."),
            outcome.standardError.constData());
        // The program's own line only: none of Qt's, which suggest reinstalling it.
        QVERIFY2(outcome.standardError.count('\n') == 1, outcome.standardError.constData());
        QVERIFY2(!outcome.standardError.contains("Reinstalling"), outcome.standardError.constData());
        QVERIFY2(!outcome.standardError.contains("platform plugin"), outcome.standardError.constData());
    }
};

QTEST_GUILESS_MAIN(TestCrashReporterProgram)
#include "testcrashreporterprogram.moc"
