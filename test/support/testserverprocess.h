#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace LNT {
namespace Test {

/// The test-server program as a process of its own, for end-to-end tests and
/// benchmarks: start() runs it over a folder and waits until it announces its
/// addresses ("url", "webdav") and "ready"; the destructor stops it.
///
///     TestServerProcess server;
///     server.setRoot(folder);
///     if (!server.start())
///         fail(server.errorString());
///     ... server.webDavUrl() ...
class TestServerProcess
{
public:
    /// Where the server's standard error goes.
    enum class ErrorOutput {
        Forwarded, ///< onto this program's standard error
        Captured, ///< kept, and added to errorString() when the start fails
    };

    TestServerProcess();
    ~TestServerProcess();
    TestServerProcess(const TestServerProcess &) = delete;
    TestServerProcess &operator=(const TestServerProcess &) = delete;

    /// "test-server" beside the running program unless set.
    void setProgram(const QString &program);
    QString program() const { return _program; }
    /// The folder the server serves (--root).
    void setRoot(const QString &root);
    /// Basic authentication with this account; without one the server asks for none.
    void setAccount(const QString &user, const QString &password);
    /// A file the server appends one line per request to (--request-log).
    void setRequestLog(const QString &path);
    /// Further options, after the ones above.
    void setExtraArguments(const QStringList &arguments);
    void setErrorOutput(ErrorOutput output);
    /// How long the program may take to start, and then to get ready.
    void setStartTimeout(int milliseconds);
    void setReadyTimeout(int milliseconds);

    /// The command-line arguments start() passes.
    QStringList arguments() const;

    /// Starts the program and waits until it is ready; false, with errorString(),
    /// when it could not start, ended or did not get ready in time (it is then stopped).
    bool start();
    /// Terminates the server, and kills it when it does not end in time.
    void stop();

    bool isRunning() const { return _process.state() != QProcess::NotRunning; }
    QString errorString() const { return _errorString; }
    /// The addresses the server announced: its root ("http://127.0.0.1:<port>/")
    /// and the WebDAV folder below it.
    QUrl url() const { return _url; }
    QUrl webDavUrl() const { return _webDavUrl; }
    qint64 processId() const { return _process.processId(); }

private:
    bool fail(const QString &reason);

    QProcess _process;
    QString _program;
    QString _root;
    QString _user;
    QString _password;
    QString _requestLog;
    QStringList _extraArguments;
    ErrorOutput _errorOutput = ErrorOutput::Forwarded;
    int _startTimeout = 10000;
    int _readyTimeout = 30000;
    QString _errorString;
    QUrl _url;
    QUrl _webDavUrl;
};

} // namespace Test
} // namespace LNT
