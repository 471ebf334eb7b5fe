/*
 * Runs a server executable as a child process and reads its standard output line by line until
 * both addresses and the readiness mark have arrived. The setters only store values; start() turns
 * them into a command line, so a new root or account reaches the server at the next start. Failed
 * starts leave through fail(), which records the reason and ends the child. One object owns at
 * most one child, because start() and the destructor both go through stop().
 */
#include "testserverprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace LNT {
namespace Test {

TestServerProcess::TestServerProcess()
    : _program(QCoreApplication::applicationDirPath() + QStringLiteral("/test-server"))
{
}

TestServerProcess::~TestServerProcess()
{
    stop();
}

void TestServerProcess::setProgram(const QString &program)
{
    _program = program;
}

void TestServerProcess::setRoot(const QString &root)
{
    _root = root;
}

void TestServerProcess::setAccount(const QString &user, const QString &password)
{
    _user = user;
    _password = password;
}

void TestServerProcess::setRequestLog(const QString &path)
{
    _requestLog = path;
}

void TestServerProcess::setExtraArguments(const QStringList &arguments)
{
    _extraArguments = arguments;
}

void TestServerProcess::setErrorOutput(ErrorOutput output)
{
    _errorOutput = output;
}

void TestServerProcess::setStartTimeout(int milliseconds)
{
    _startTimeout = milliseconds;
}

void TestServerProcess::setReadyTimeout(int milliseconds)
{
    _readyTimeout = milliseconds;
}

QStringList TestServerProcess::arguments() const
{
    // An empty user decides for no authentication, whatever the password holds. Root "r", no user
    // and log "l" give: --root r --no-authentication --request-log l, then the extra arguments.
    QStringList arguments { QStringLiteral("--root"), _root };
    if (_user.isEmpty())
        arguments << QStringLiteral("--no-authentication");
    else
        arguments << QStringLiteral("--user") << _user << QStringLiteral("--password") << _password;
    if (!_requestLog.isEmpty())
        arguments << QStringLiteral("--request-log") << _requestLog;
    return arguments + _extraArguments;
}

bool TestServerProcess::start()
{
    // QProcess does not start while a child is running, so an earlier one has to end first.
    // Clearing the addresses keeps those of the last run from passing the check at "ready".
    stop();
    _errorString.clear();
    _url.clear();
    _webDavUrl.clear();
    _process.setProgram(_program);
    _process.setArguments(arguments());
    _process.setProcessChannelMode(
        _errorOutput == ErrorOutput::Forwarded ? QProcess::ForwardedErrorChannel : QProcess::SeparateChannels);
    _process.start();
    if (!_process.waitForStarted(_startTimeout))
        return fail(QStringLiteral("cannot start %1: %2").arg(_program, _process.errorString()));

    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < _readyTimeout) {
        // Takes complete lines only; a line received in part stays buffered until its newline
        // arrives.
        while (_process.canReadLine()) {
            const QString line = QString::fromUtf8(_process.readLine()).trimmed();
            if (line.startsWith(QLatin1String("url ")))
                _url = QUrl(line.mid(4));
            else if (line.startsWith(QLatin1String("webdav ")))
                _webDavUrl = QUrl(line.mid(7));
            else if (line == QLatin1String("ready")) {
                if (_url.isValid() && _webDavUrl.isValid())
                    return true;
                return fail(QStringLiteral("%1 got ready without announcing its addresses").arg(_program));
            }
        }
        if (_process.state() != QProcess::Running)
            return fail(QStringLiteral("%1 ended before it got ready").arg(_program));
        // Waits in slices of at most one second, so that the child's state and the total time are
        // looked at again even when no output comes.
        _process.waitForReadyRead(1000);
    }
    return fail(QStringLiteral("%1 did not get ready within %2 s").arg(_program).arg(_readyTimeout / 1000.0));
}

void TestServerProcess::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(10000);
    }
}

bool TestServerProcess::fail(const QString &reason)
{
    _errorString = reason;
    // Read before stop(), so the message carries what the child wrote up to the failure and not
    // what it prints while it is being terminated.
    const QByteArray errors = _errorOutput == ErrorOutput::Captured ? _process.readAllStandardError().trimmed() : QByteArray();
    if (!errors.isEmpty())
        _errorString += QStringLiteral(": ") + QString::fromLocal8Bit(errors);
    stop();
    return false;
}

} // namespace Test
} // namespace LNT
