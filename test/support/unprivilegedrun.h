#pragma once

// Runs the current test case again as an unprivileged user, for cases about
// permissions: the superuser passes through every permission, and CI runs the
// tests as the superuser.

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace LNT {
namespace Test {

    /// Runs the current test function (and its current data row) in a child
    /// process of this test program, as the user and group 65534 ("nobody")
    /// through `setpriv`, and keeps its outcome and output. The child gets a
    /// home, configuration and temporary folder of its own that it may write.
    ///
    ///     if (UnprivilegedRun::isNeeded()) {
    ///         const UnprivilegedRun child;
    ///         QVERIFY2(child.outcome() == UnprivilegedRun::Passed, qPrintable(child.output()));
    ///         return;
    ///     }
    class UnprivilegedRun
    {
    public:
        enum Outcome {
            Passed,
            Failed,
            /// `setpriv` is missing, or the user cannot reach the test program
            /// (a build folder inside a private directory).
            CannotRun,
        };

        static constexpr uint unprivilegedId = 65534;

        /// True for the superuser, for whom permissions do not apply.
        static bool isNeeded() { return ::geteuid() == 0; }

        UnprivilegedRun()
        {
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty() || !_home.isValid()) {
                _outcome = CannotRun;
                _output = QStringLiteral("setpriv is not installed");
                return;
            }
            const QByteArray home = QFile::encodeName(_home.path());
            const QByteArray runtime = home + "/run";
            if (::chown(home.constData(), unprivilegedId, unprivilegedId) != 0 || ::mkdir(runtime.constData(), 0700) != 0
                || ::chown(runtime.constData(), unprivilegedId, unprivilegedId) != 0) {
                _outcome = CannotRun;
                _output = QStringLiteral("cannot hand %1 to the unprivileged user").arg(_home.path());
                return;
            }

            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("HOME"), _home.path());
            environment.insert(QStringLiteral("TMPDIR"), _home.path());
            environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _home.path() + QStringLiteral("/config"));
            environment.insert(QStringLiteral("XDG_DATA_HOME"), _home.path() + QStringLiteral("/data"));
            environment.insert(QStringLiteral("XDG_CACHE_HOME"), _home.path() + QStringLiteral("/cache"));
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QFile::decodeName(runtime));

            QString testCase = QString::fromLatin1(QTest::currentTestFunction());
            if (const char *tag = QTest::currentDataTag())
                testCase += QLatin1Char(':') + QString::fromUtf8(tag);

            QProcess child;
            child.setProcessEnvironment(environment);
            child.setWorkingDirectory(_home.path());
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(setpriv,
                { QStringLiteral("--reuid=%1").arg(unprivilegedId), QStringLiteral("--regid=%1").arg(unprivilegedId),
                    QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(), testCase });
            if (!child.waitForStarted() || !child.waitForFinished(240000)) {
                child.kill();
                child.waitForFinished();
                _outcome = Failed;
                _output = QStringLiteral("the unprivileged run of %1 did not finish: %2").arg(testCase, child.errorString());
                return;
            }
            _output = QString::fromLocal8Bit(child.readAll());
            // setpriv's own codes for a program it could not execute.
            const int exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
            if (exitCode == 126 || exitCode == 127)
                _outcome = CannotRun;
            else
                _outcome = exitCode == 0 ? Passed : Failed;
        }

        Outcome outcome() const { return _outcome; }
        QString output() const { return _output; }

    private:
        QTemporaryDir _home;
        Outcome _outcome = Failed;
        QString _output;
    };

} // namespace Test
} // namespace LNT

/// Runs the rest of the current test case as the unprivileged user when this
/// process is the superuser, and ends the case here with the child's outcome.
#define RUN_UNPRIVILEGED()                                                                                        \
    do {                                                                                                          \
        if (LNT::Test::UnprivilegedRun::isNeeded()) {                                                             \
            const LNT::Test::UnprivilegedRun child;                                                               \
            if (child.outcome() == LNT::Test::UnprivilegedRun::CannotRun)                                         \
                QFAIL(qPrintable(QStringLiteral("cannot run this case as an unprivileged user: ") + child.output())); \
            QVERIFY2(child.outcome() == LNT::Test::UnprivilegedRun::Passed, qPrintable(child.output()));          \
            return;                                                                                               \
        }                                                                                                         \
    } while (false)
