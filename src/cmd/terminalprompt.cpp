#include "terminalprompt.h"

#include "utility.h"

#include <QByteArray>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <termios.h>
#include <unistd.h>

namespace {

// What the signal handler needs to put the terminal back. Written before the
// handlers are installed and only read while they are.
struct termios savedAttributes;
struct sigaction previousInterruptAction;
struct sigaction previousTerminateAction;

extern "C" void restoreTerminalAndResignal(int signalNumber)
{
    // Only async-signal-safe calls here.
    tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
    sigaction(signalNumber, signalNumber == SIGINT ? &previousInterruptAction : &previousTerminateAction, nullptr);
    // Delivered with the previous disposition as soon as this handler returns.
    raise(signalNumber);
}

/// While alive, echo is off on the terminal of standard input, and SIGINT and
/// SIGTERM put the attributes back before they take their usual effect.
class EchoOffGuard
{
public:
    EchoOffGuard()
    {
        if (tcgetattr(STDIN_FILENO, &savedAttributes) != 0)
            return; // not a terminal: nothing to switch, nothing to restore
        _active = true;

        struct sigaction action = {};
        action.sa_handler = restoreTerminalAndResignal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a signal whose previous handler returns ends the read.
        installUnlessIgnored(SIGINT, action, &previousInterruptAction, &_interruptHandled);
        installUnlessIgnored(SIGTERM, action, &previousTerminateAction, &_terminateHandled);

        struct termios silent = savedAttributes;
        silent.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    }

    ~EchoOffGuard()
    {
        if (!_active)
            return;
        tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
        if (_interruptHandled)
            sigaction(SIGINT, &previousInterruptAction, nullptr);
        if (_terminateHandled)
            sigaction(SIGTERM, &previousTerminateAction, nullptr);
    }

    EchoOffGuard(const EchoOffGuard &) = delete;
    EchoOffGuard &operator=(const EchoOffGuard &) = delete;

private:
    // A signal the process ignores stays ignored.
    static void installUnlessIgnored(int signalNumber, const struct sigaction &action, struct sigaction *previous,
        bool *installed)
    {
        if (sigaction(signalNumber, nullptr, previous) != 0 || previous->sa_handler == SIG_IGN)
            return;
        *installed = sigaction(signalNumber, &action, nullptr) == 0;
    }

    bool _active = false;
    bool _interruptHandled = false;
    bool _terminateHandled = false;
};

} // namespace

QString readStandardInputLine()
{
    char *buffer = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&buffer, &capacity, stdin);
    QByteArray line;
    if (length > 0)
        line = QByteArray(buffer, length);
    std::free(buffer);
    // An end of input or an interrupted read must not stick to later reads.
    clearerr(stdin);
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

QString queryPassword(const QString &user)
{
    QString password;
    {
        const EchoOffGuard echoOff;
        const QByteArray prompt = QByteArrayLiteral("Password for user ") + LNT::Utility::escapeControlCharacters(user).toLocal8Bit()
            + QByteArrayLiteral(": ");
        std::fwrite(prompt.constData(), 1, size_t(prompt.size()), stdout);
        std::fflush(stdout);
        password = readStandardInputLine();
    }
    // With echo off the terminal did not show the typed line end (and piped input
    // shows nothing): without this, the next output would continue the prompt's line.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return password;
}
