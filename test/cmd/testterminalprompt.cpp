// The terminal prompts of nimbracmd, run in the terminalprobe program: through a
// real pseudo-terminal (echo, restored attributes, Ctrl-C), and with standard
// input piped or from /dev/null.

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString probeProgram()
{
    return qEnvironmentVariable("TERMINALPROBE");
}

/// The probe with a pseudo-terminal as its controlling terminal and its standard
/// input, output and error. The test keeps both ends open, so the terminal's
/// attributes can be read after the probe has ended.
class PtyChild
{
public:
    ~PtyChild()
    {
        if (_pid > 0 && !_exited) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_master >= 0)
            ::close(_master);
        if (_slave >= 0)
            ::close(_slave);
    }

    bool start(const QStringList &arguments)
    {
        if (::openpty(&_master, &_slave, nullptr, nullptr, nullptr) != 0)
            return false;
        // Everything the child needs is prepared before fork: it may only call
        // async-signal-safe functions until exec.
        std::vector<QByteArray> storage { probeProgram().toLocal8Bit() };
        for (const QString &argument : arguments)
            storage.push_back(argument.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &item : storage)
            argv.push_back(item.data());
        argv.push_back(nullptr);

        _pid = ::fork();
        if (_pid < 0)
            return false;
        if (_pid == 0) {
            ::setsid();
            ::ioctl(_slave, TIOCSCTTY, 0);
            ::dup2(_slave, STDIN_FILENO);
            ::dup2(_slave, STDOUT_FILENO);
            ::dup2(_slave, STDERR_FILENO);
            ::close(_master);
            if (_slave > STDERR_FILENO)
                ::close(_slave);
            // Ctrl-C must reach the probe with its usual effect, whatever the test runner set.
            struct sigaction defaultAction = {};
            defaultAction.sa_handler = SIG_DFL;
            ::sigaction(SIGINT, &defaultAction, nullptr);
            ::sigaction(SIGTERM, &defaultAction, nullptr);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return true;
    }

    /// Reads the terminal's output until it contains `text`.
    bool waitForOutput(const QByteArray &text, int timeoutMilliseconds = 20000)
    {
        QDeadlineTimer deadline(timeoutMilliseconds);
        while (!_output.contains(text)) {
            if (deadline.hasExpired() || !readAvailable(int(deadline.remainingTime())))
                return false;
        }
        return true;
    }

    void write(const QByteArray &input) { QCOMPARE(::write(_master, input.constData(), size_t(input.size())), input.size()); }

    /// Waits for the probe to end; its wait status, or -1.
    int waitForExit(int timeoutMilliseconds = 20000)
    {
        QDeadlineTimer deadline(timeoutMilliseconds);
        while (!deadline.hasExpired()) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _exited = true;
                while (readAvailable(0)) { }
                return status;
            }
            readAvailable(20);
        }
        return -1;
    }

    bool isEchoOn() const
    {
        struct termios attributes;
        return ::tcgetattr(_slave, &attributes) == 0 && (attributes.c_lflag & ECHO);
    }

    pid_t pid() const { return _pid; }
    QByteArray output() const { return _output; }

private:
    // One read of what is there within the time-out; false when nothing came.
    bool readAvailable(int timeoutMilliseconds)
    {
        pollfd descriptor { _master, POLLIN, 0 };
        if (::poll(&descriptor, 1, timeoutMilliseconds) <= 0 || !(descriptor.revents & POLLIN))
            return false;
        char buffer[4096];
        const ssize_t count = ::read(_master, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        _output.append(buffer, count);
        return true;
    }

    int _master = -1;
    int _slave = -1;
    pid_t _pid = -1;
    bool _exited = false;
    QByteArray _output;
};

struct ProbeRun
{
    bool finished = false;
    QByteArray standardOutput;
    QByteArray standardError;
};

/// The probe with standard input from a pipe (written and closed), or from /dev/null.
ProbeRun runProbe(const QStringList &arguments, const QByteArray *pipedInput)
{
    QProcess process;
    process.setProgram(probeProgram());
    process.setArguments(arguments);
    if (!pipedInput)
        process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (pipedInput) {
        process.write(*pipedInput);
        process.closeWriteChannel();
    }
    ProbeRun run;
    run.finished = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    return run;
}

const QByteArray prompt = "Password for user alice: ";

} // namespace

class TestTerminalPrompt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFileInfo(probeProgram()).isExecutable(), "TERMINALPROBE must name the probe"); }

    void typedPasswordIsNotEchoed()
    {
        PtyChild terminal;
        QVERIFY(terminal.start({ QStringLiteral("query"), QStringLiteral("alice") }));
        QVERIFY2(terminal.waitForOutput(prompt), terminal.output().constData());
        QVERIFY(!terminal.isEchoOn());

        terminal.write("s3cret\r");
        const int status = terminal.waitForExit();
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // The typed text never shows, and what follows starts a line of its own
        // (the terminal turns the program's line end into CR LF).
        QVERIFY2(terminal.output().contains(prompt + "\r\n|password=s3cret|echo=on"), terminal.output().constData());
        QCOMPARE(terminal.output().count("s3cret"), 1);
        QVERIFY(terminal.isEchoOn());
    }

    void interruptedPromptRestoresEcho_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("byKeyboard");
        QTest::newRow("Ctrl-C") << int(SIGINT) << true;
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    }

    void interruptedPromptRestoresEcho()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, byKeyboard);

        PtyChild terminal;
        QVERIFY(terminal.start({ QStringLiteral("query"), QStringLiteral("alice") }));
        QVERIFY2(terminal.waitForOutput(prompt), terminal.output().constData());
        terminal.write("half");
        QVERIFY(!terminal.isEchoOn());

        if (byKeyboard)
            terminal.write("\x03");
        else
            QCOMPARE(::kill(terminal.pid(), signalNumber), 0);
        const int status = terminal.waitForExit();
        // The signal still ends the program, as it would without the prompt.
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(status)));
        QCOMPARE(WTERMSIG(status), signalNumber);
        QVERIFY(terminal.isEchoOn());
        QVERIFY(!terminal.output().contains("half"));
    }

    void pipedInput_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("password");

        QTest::newRow("one line") << QByteArray("piped secret\n") << "piped secret";
        QTest::newRow("first of two lines") << QByteArray("first\nsecond\n") << "first";
        QTest::newRow("without line end") << QByteArray("last") << "last";
        QTest::newRow("CRLF line end") << QByteArray("dos\r\n") << "dos";
        QTest::newRow("UTF-8") << QByteArray("p\xc3\xa4ss\n") << QString::fromUtf8("p\xc3\xa4ss");
        QTest::newRow("empty line") << QByteArray("\n") << "";
        QTest::newRow("nothing") << QByteArray() << "";
    }

    void pipedInput()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, password);

        const ProbeRun run = runProbe({ QStringLiteral("query"), QStringLiteral("alice") }, &input);
        QVERIFY2(run.finished, run.standardError.constData());
        QCOMPARE(run.standardOutput, prompt + "\n|password=" + password.toUtf8() + "|echo=none\n");
    }

    void endOfInputGivesAnEmptyPassword()
    {
        const ProbeRun run = runProbe({ QStringLiteral("query"), QStringLiteral("alice") }, nullptr);
        QVERIFY2(run.finished, run.standardError.constData());
        QCOMPARE(run.standardOutput, prompt + "\n|password=|echo=none\n");
    }

    void askFromUser_data()
    {
        QTest::addColumn<bool>("interactive");
        QTest::addColumn<QByteArray>("standardOutput");
        QTest::addColumn<QByteArray>("report");

        QTest::newRow("interactive") << true << prompt + '\n' << QByteArray("asked=1 persisted=1 password=typed\n");
        // No prompt, nothing stored, the old password kept: the request fails as it would without an answer.
        QTest::newRow("non-interactive") << false << QByteArray() << QByteArray("asked=1 persisted=0 password=old\n");
    }

    void askFromUser()
    {
        QFETCH(bool, interactive);
        QFETCH(QByteArray, standardOutput);
        QFETCH(QByteArray, report);

        QStringList arguments { QStringLiteral("ask"), QStringLiteral("alice"), QStringLiteral("old") };
        if (!interactive)
            arguments << QStringLiteral("--non-interactive");
        const QByteArray input = "typed\n";
        const ProbeRun run = runProbe(arguments, &input);
        QVERIFY2(run.finished, run.standardError.constData());
        QCOMPARE(run.standardOutput, standardOutput);
        QCOMPARE(run.standardError, report);
    }
};

QTEST_GUILESS_MAIN(TestTerminalPrompt)
#include "testterminalprompt.moc"
