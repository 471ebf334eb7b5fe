// test-server: the family-dialect WebDAV test server as a program of its own, for
// end-to-end tests, benchmarks and demonstrations. It listens on 127.0.0.1 only.
//
// It serves the folder given with --root as the tree: changes made through WebDAV
// land in that folder, and the same folder always gives the same ids and etags. Once
// it listens it prints, one per line, "url <server URL>", "port <port>",
// "webdav <WebDAV URL>" and "ready" on standard output.
//
// Ids and file etags come from what is stored, so that a restarted server gives an
// unchanged file the same ones; a file whose content a client replaces keeps its id,
// which the new stored file carries in an extended attribute. Edits made in the
// folder behind the server's back are taken in before the next listing (PROPFIND)
// is answered: the server watches the folder for changes (inotify) and reads the
// folder again when any came. A GET looks at the stored file first, and a DELETE
// of a file already gone succeeds. An authenticated POST to "test-server/rescan"
// below the server's URL reads the folder again at once; the answer (200, the
// number of changed paths) comes once the tree has taken the changes in.
//
// With --plain-http STATUS it serves no tree at all: every request gets STATUS and a
// short HTML page, as a web server that is not of the family answers (200 to every
// path, or 404 to every path). It then prints the same lines; the WebDAV URL is
// where a client of the family would look.
//
// One server serves a folder at a time (a second one on the same folder ends with
// an error); at its start it removes what a killed predecessor left in the staging
// folder but the upload directories.

#include "davserver.h"
#include "deltametadataserver.h"
#include "remotetree.h"
#include "testserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextStream>

#include <QDirIterator>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace LNT::Test;

namespace {
int signalPipe[2] = { -1, -1 };

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so that the server cleans its staging folder up.
void quitOnTerminationSignals(QCoreApplication *application)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, application);
    QObject::connect(notifier, &QSocketNotifier::activated, application, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Notices that anything changed below the served folder, by whom ever: the server's
// own writes count too, and a read of the folder finds nothing new for them. Every
// folder is watched (new ones as they appear); the spool folder is not. When the
// watches cannot be set up, every check reports a change.
class StorageWatcher : public QObject
{
public:
    StorageWatcher(const QString &root, const QString &ignoredFolder, QObject *parent)
        : QObject(parent)
        , _ignoredFolder(ignoredFolder)
        , _descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (_descriptor < 0) {
            _broken = true;
            return;
        }
        auto notifier = new QSocketNotifier(_descriptor, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &StorageWatcher::readEvents);
        watchTree(root);
    }
    ~StorageWatcher() override
    {
        if (_descriptor >= 0)
            ::close(_descriptor);
    }

    /// Whether anything changed since the last call (or the watches are incomplete).
    bool takeChanged()
    {
        readEvents();
        const bool changed = _changed || _broken;
        _changed = false;
        return changed;
    }

private:
    static constexpr uint32_t events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM
        | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

    void watch(const QString &folder)
    {
        if (folder == _ignoredFolder)
            return;
        const int watchDescriptor = ::inotify_add_watch(_descriptor, QFile::encodeName(folder).constData(), events | IN_ONLYDIR);
        if (watchDescriptor < 0)
            _broken = true; // too many folders for the system's limit: read the folder every time
        else
            _folders.insert(watchDescriptor, folder);
    }

    void watchTree(const QString &root)
    {
        watch(root);
        QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString folder = it.next();
            if (!folder.startsWith(_ignoredFolder + QLatin1Char('/')))
                watch(folder);
        }
    }

    void readEvents()
    {
        if (_descriptor < 0)
            return;
        alignas(struct inotify_event) char buffer[16384];
        while (true) {
            const ssize_t length = ::read(_descriptor, buffer, sizeof buffer);
            if (length <= 0)
                return;
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
                offset += ssize_t(sizeof(struct inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    _changed = true;
                    continue;
                }
                if (event->mask & IN_IGNORED) {
                    _folders.remove(event->wd);
                    continue;
                }
                const QString folder = _folders.value(event->wd);
                if (folder.isEmpty() || folder == _ignoredFolder)
                    continue;
                const QString name = event->len > 0 ? QFile::decodeName(event->name) : QString();
                const QString path = name.isEmpty() ? folder : folder + QLatin1Char('/') + name;
                if (path == _ignoredFolder)
                    continue; // the server's spool folder comes and goes
                _changed = true;
                // A folder made or moved in here brings its own tree along.
                if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                    watchTree(path);
            }
        }
    }

    QString _ignoredFolder;
    int _descriptor;
    QHash<int, QString> _folders;
    bool _changed = false;
    bool _broken = false;
};

// Knobs for end-to-end tests and benchmarks: scripted answers, lost answers and
// delays on tree paths, and a server without the OCS API.
struct TreeRule
{
    QByteArray verb;
    QString path;
    int value = 0;
    int times = -1; ///< -1: every time
};

// "VERB:tree/path=NUMBER", optionally followed by "*TIMES"; VERB "*" stands for any verb.
bool parseTreeRule(const QString &text, TreeRule *rule)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    const int equals = text.lastIndexOf(QLatin1Char('='));
    if (colon <= 0 || equals <= colon + 1)
        return false;
    rule->verb = text.left(colon).toLatin1();
    rule->path = text.mid(colon + 1, equals - colon - 1);
    QString value = text.mid(equals + 1);
    const int star = value.indexOf(QLatin1Char('*'));
    bool ok = true;
    if (star >= 0) {
        rule->times = value.mid(star + 1).toInt(&ok);
        value.truncate(star);
    }
    bool valueOk = false;
    rule->value = value.toInt(&valueOk);
    return ok && valueOk && rule->value >= 0 && (star < 0 || rule->times > 0);
}

// "VERB:tree/path", optionally followed by "*TIMES"; VERB "*" stands for any verb.
bool parseLostAnswerRule(const QString &text, TreeRule *rule)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    const int star = text.lastIndexOf(QLatin1Char('*'));
    if (star > colon + 1)
        return parseTreeRule(text.left(star) + QStringLiteral("=0") + text.mid(star), rule);
    return parseTreeRule(text + QStringLiteral("=0"), rule);
}

// The request paths of a tree path below both WebDAV roots.
QStringList requestPaths(const DavServer &dav, const QString &treePath)
{
    return { QLatin1Char('/') + DavServer::webDavRoot() + treePath, QLatin1Char('/') + dav.davFilesRoot() + treePath };
}

bool applyTestKnobs(const QStringList &answers, const QStringList &lostAnswers, const QStringList &delays, bool withoutOcs,
    DavServer &dav, QTextStream &errors)
{
    for (const QString &text : answers) {
        TreeRule rule;
        if (!parseTreeRule(text, &rule) || rule.value < 100 || rule.value > 599) {
            errors << "test-server: --answer needs VERB:path=STATUS, not " << text << "\n";
            return false;
        }
        const HttpResponse answer = DavServer::errorResponse(rule.value, "ScriptedAnswer", QStringLiteral("Scripted answer"));
        if (rule.times < 0) {
            dav.overrideAnswer(rule.verb, rule.path, answer);
            continue;
        }
        // A limited number of times: a route ahead of the WebDAV server, which
        // answers once the scripted answers are used up.
        auto remaining = std::make_shared<int>(rule.times);
        for (const QString &path : requestPaths(dav, rule.path)) {
            dav.http().router().on(rule.verb, path, [remaining, answer, &dav](const HttpRequest &request) {
                if (*remaining <= 0)
                    return dav.handle(request);
                --*remaining;
                return answer;
            });
        }
    }
    for (const QString &text : lostAnswers) {
        TreeRule rule;
        if (!parseLostAnswerRule(text, &rule)) {
            errors << "test-server: --lose-answer needs VERB:path[*TIMES], not " << text << "\n";
            return false;
        }
        // The request is carried out; then the connection closes without the answer.
        const QStringList targets = requestPaths(dav, rule.path);
        const QByteArray verb = rule.verb;
        dav.http().faults().add(Fault::closeConnection(),
            [targets, verb](const HttpRequest &request) {
                return (verb == "*" || request.verb == verb) && targets.contains(request.path());
            },
            rule.times < 0 ? FaultInjector::Always : rule.times);
    }
    for (const QString &text : delays) {
        TreeRule rule;
        if (!parseTreeRule(text, &rule)) {
            errors << "test-server: --delay needs VERB:path=MILLISECONDS, not " << text << "\n";
            return false;
        }
        const QStringList targets = requestPaths(dav, rule.path);
        const QByteArray verb = rule.verb;
        dav.http().faults().add(Fault::delay(rule.value),
            [targets, verb](const HttpRequest &request) {
                return (verb == "*" || request.verb == verb) && targets.contains(request.path());
            },
            FaultInjector::Always);
    }
    if (withoutOcs) {
        const auto notFound = [](const HttpRequest &) { return HttpResponse::withStatus(404); };
        dav.onArea(QStringLiteral("ocs/"), notFound);
    }
    return true;
}
/// Appends one line per answered request to `fileName`: verb, target as sent,
/// status, and the Range header when sent. False when the file cannot be written.
bool logRequests(TestServer &http, const QString &fileName, std::unique_ptr<QFile> &requestLog)
{
    requestLog = std::make_unique<QFile>(fileName);
    if (!requestLog->open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    QFile *log = requestLog.get();
    QObject::connect(&http, &TestServer::requestAnswered, &http, [log](const HttpRequest &request, int status) {
        const QByteArray range = request.header("Range");
        log->write(request.verb + ' ' + request.target + ' ' + QByteArray::number(status)
            + (range.isEmpty() ? QByteArray() : ' ' + range) + '\n');
        log->flush();
    });
    return true;
}

/// The answer of a web server that is not of the family to any request.
HttpResponse plainAnswer(const HttpRequest &request, int status)
{
    const QByteArray title = QByteArray::number(status) + ' ' + HttpResponse::standardReason(status);
    HttpResponse response = HttpResponse::withStatus(status);
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    if (request.verb != "HEAD")
        response.body = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
    return response;
}

/// Serves --plain-http: every request gets `status`, nothing is stored.
int servePlainHttp(QCoreApplication &application, int status, quint16 port, const QString &requestLogFile, QTextStream &errors)
{
    TestServer http;
    http.router().setFallback([status](const HttpRequest &request) { return plainAnswer(request, status); });
    std::unique_ptr<QFile> requestLog;
    if (!requestLogFile.isEmpty() && !logRequests(http, requestLogFile, requestLog)) {
        errors << "test-server: cannot write " << requestLogFile << "\n";
        return 2;
    }
    if (!http.start(TestServer::Transport::Plain, port)) {
        errors << "test-server: cannot listen: " << http.errorString() << "\n";
        return 1;
    }
    QObject::connect(&http, &TestServer::requestAnswered, &http, [&http] { http.clearRequests(); });

    quitOnTerminationSignals(&application);
    QTextStream out(stdout);
    out << "url " << http.url().toString() << "\n"
        << "port " << http.port() << "\n"
        << "webdav " << http.url(QStringLiteral("/remote.php/webdav/")).toString() << "\n"
        << "ready\n";
    out.flush();
    return application.exec();
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("test-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves a folder as a WebDAV tree of the server family on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption rootOption(QStringLiteral("root"),
        QStringLiteral("The folder to serve; WebDAV changes land in it (default: an empty temporary folder)."), QStringLiteral("folder"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("The port to listen on (default: one the system picks)."),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("The user name (default: user)."), QStringLiteral("name"),
        QStringLiteral("user"));
    const QCommandLineOption passwordOption(QStringLiteral("password"), QStringLiteral("The password (default: secret)."),
        QStringLiteral("password"), QStringLiteral("secret"));
    const QCommandLineOption noAuthenticationOption(QStringLiteral("no-authentication"), QStringLiteral("Accept requests without credentials."));
    const QCommandLineOption requestLogOption(QStringLiteral("request-log"),
        QStringLiteral("Append one line per request to this file: verb, target as sent, status, and the Range header when sent."), QStringLiteral("file"));
    const QCommandLineOption capabilitiesOption(QStringLiteral("capabilities"),
        QStringLiteral("A JSON file whose object replaces the OCS capabilities."), QStringLiteral("file"));
    const QCommandLineOption versionOption(QStringLiteral("server-version"), QStringLiteral("The version to report (default: 10.11.0.0)."),
        QStringLiteral("version"));
    parser.addOptions({ rootOption, portOption, userOption, passwordOption, noAuthenticationOption, requestLogOption,
        capabilitiesOption, versionOption });
    const QCommandLineOption answerOption(QStringLiteral("answer"),
        QStringLiteral("Answer VERB (* for any) on a tree path with an error STATUS, every time or the first TIMES times, for example "
                       "GET:docs/a.txt=423 or GET:docs/a.txt=500*1. Repeatable."),
        QStringLiteral("VERB:path=STATUS[*TIMES]"));
    const QCommandLineOption loseAnswerOption(QStringLiteral("lose-answer"),
        QStringLiteral("Carry out VERB (* for any) on a tree path, then close the connection without an answer, every time or the "
                       "first TIMES times, for example PUT:docs/a.txt*1. Repeatable."),
        QStringLiteral("VERB:path[*TIMES]"));
    const QCommandLineOption delayOption(QStringLiteral("delay"),
        QStringLiteral("Hold the answers to VERB (* for any) on a tree path for MILLISECONDS. Repeatable."), QStringLiteral("VERB:path=MILLISECONDS"));
    const QCommandLineOption withoutOcsOption(QStringLiteral("without-ocs"), QStringLiteral("Answer 404 to every OCS request, as a plain WebDAV server does."));
    parser.addOptions({ answerOption, loseAnswerOption, delayOption, withoutOcsOption });
    const QCommandLineOption withoutDeltaMetadataOption(QStringLiteral("without-delta-metadata"),
        QStringLiteral("Offer no delta metadata (zsync control files), as a server without delta sync."));
    const QCommandLineOption keepFirstControlFilesOption(QStringLiteral("keep-first-control-files"),
        QStringLiteral("Keep each file's first control file across changes, as a server whose metadata was written by a client that "
                       "sends none with its later versions (a delta upload still replaces it)."));
    const QCommandLineOption refuseControlFilesOption(QStringLiteral("refuse-control-files"),
        QStringLiteral("Answer STATUS to every PUT of a new control file (\".zsync\" in an upload directory), as a server or "
                       "proxy that refuses them."),
        QStringLiteral("STATUS"));
    parser.addOptions({ withoutDeltaMetadataOption, keepFirstControlFilesOption, refuseControlFilesOption });
    const QCommandLineOption plainHttpOption(QStringLiteral("plain-http"),
        QStringLiteral("Serve no tree: answer every request with STATUS (200 to 599) and a short HTML page, as a web server that is "
                       "not of the family does; only --port and --request-log apply."),
        QStringLiteral("STATUS"));
    parser.addOption(plainHttpOption);
    parser.process(application);

    QTextStream errors(stderr);
    std::unique_ptr<QTemporaryDir> temporaryRoot;
    QString root = parser.value(rootOption);
    if (root.isEmpty()) {
        temporaryRoot = std::make_unique<QTemporaryDir>();
        root = temporaryRoot->path();
    }
    if (parser.isSet(withoutDeltaMetadataOption) && parser.isSet(keepFirstControlFilesOption)) {
        errors << "test-server: --keep-first-control-files needs the delta metadata that --without-delta-metadata turns off\n";
        return 2;
    }
    int controlFileStatus = 0;
    if (parser.isSet(refuseControlFilesOption)) {
        bool statusOk = false;
        controlFileStatus = parser.value(refuseControlFilesOption).toInt(&statusOk);
        if (!statusOk || controlFileStatus < 400 || controlFileStatus > 599) {
            errors << "test-server: --refuse-control-files needs a status from 400 to 599, not " << parser.value(refuseControlFilesOption)
                   << "\n";
            return 2;
        }
        if (parser.isSet(withoutDeltaMetadataOption)) {
            errors << "test-server: --refuse-control-files needs the delta metadata that --without-delta-metadata turns off\n";
            return 2;
        }
    }
    if (!QFileInfo(root).isDir()) {
        errors << "test-server: " << root << " is not a folder\n";
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        errors << "test-server: invalid port " << parser.value(portOption) << "\n";
        return 2;
    }
    if (parser.isSet(plainHttpOption)) {
        const QList<QCommandLineOption> treeOptions { noAuthenticationOption, capabilitiesOption, versionOption, answerOption,
            loseAnswerOption, delayOption, withoutOcsOption, withoutDeltaMetadataOption, keepFirstControlFilesOption,
            refuseControlFilesOption };
        for (const QCommandLineOption &option : treeOptions) {
            if (parser.isSet(option)) {
                errors << "test-server: --" << option.names().constFirst() << " needs the tree that --plain-http does not serve\n";
                return 2;
            }
        }
        bool statusOk = false;
        const int status = parser.value(plainHttpOption).toInt(&statusOk);
        if (!statusOk || status < 200 || status > 599) {
            errors << "test-server: --plain-http needs a status from 200 to 599, not " << parser.value(plainHttpOption) << "\n";
            return 2;
        }
        return servePlainHttp(application, status, quint16(port), parser.value(requestLogOption), errors);
    }

    // One server per folder: a second one would hand out what the first one changes
    // behind its back, and take its spooled uploads for leftovers. The lock lasts as
    // long as the process.
    const int rootDescriptor = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootDescriptor < 0 || ::flock(rootDescriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        errors << "test-server: " << root
               << (error == EWOULDBLOCK ? QStringLiteral(" is served by another test-server already")
                                        : QStringLiteral(" cannot be locked: ") + QString::fromLocal8Bit(std::strerror(error)))
               << "\n";
        return 1;
    }

    RemoteTree tree(root);
    // What a server that was killed left in its staging folder (the upload
    // directories stay, for the clients to resume).
    tree.removeStagingLeftovers();
    if (!tree.importStorage()) {
        errors << "test-server: cannot read " << root << "\n";
        return 1;
    }
    TestServer http;
    DavServer dav(&http, &tree);
    dav.setCredentials(parser.value(userOption), parser.value(passwordOption));
    if (parser.isSet(noAuthenticationOption))
        dav.setAuthentication(DavServer::Authentication::None);
    if (parser.isSet(versionOption))
        dav.setServerVersion(parser.value(versionOption));
    if (parser.isSet(capabilitiesOption)) {
        QFile file(parser.value(capabilitiesOption));
        QJsonParseError error;
        const QJsonDocument document = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error) : QJsonDocument();
        if (!document.isObject()) {
            errors << "test-server: " << file.fileName() << " holds no JSON object\n";
            return 2;
        }
        dav.setCapabilities(document.object());
    }

    std::unique_ptr<DeltaMetadataServer> deltaMetadata;
    if (!parser.isSet(withoutDeltaMetadataOption))
        deltaMetadata = std::make_unique<DeltaMetadataServer>(&dav);
    if (parser.isSet(keepFirstControlFilesOption))
        deltaMetadata->setControlFileRenewal(DeltaMetadataServer::ControlFileRenewal::KeepFirst);
    if (controlFileStatus != 0)
        deltaMetadata->setMetadataPutStatus(controlFileStatus);

    if (!applyTestKnobs(parser.values(answerOption), parser.values(loseAnswerOption), parser.values(delayOption), parser.isSet(withoutOcsOption), dav, errors))
        return 2;

    // Edits behind the server's back are in the tree before any listing is answered.
    StorageWatcher watcher(QFileInfo(root).absoluteFilePath(), tree.stagingPath(), &application);
    QObject::connect(&http, &TestServer::requestReceived, &http, [&tree, &watcher](const HttpRequest &request) {
        if (request.verb == "PROPFIND" && watcher.takeChanged())
            tree.rescanStorage();
    });

    dav.onArea(QStringLiteral("test-server/rescan"), [&tree](const HttpRequest &request) {
        if (request.verb != "POST")
            return HttpResponse::withStatus(405);
        return HttpResponse::ok(QByteArray::number(tree.rescanStorage()) + '\n');
    });

    std::unique_ptr<QFile> requestLog;
    if (parser.isSet(requestLogOption) && !logRequests(http, parser.value(requestLogOption), requestLog)) {
        errors << "test-server: cannot write " << parser.value(requestLogOption) << "\n";
        return 2;
    }

    if (!http.start(TestServer::Transport::Plain, quint16(port))) {
        errors << "test-server: cannot listen: " << http.errorString() << "\n";
        return 1;
    }
    // Recorded requests would only grow; the log above is the program's record.
    QObject::connect(&http, &TestServer::requestAnswered, &http, [&http] { http.clearRequests(); });

    quitOnTerminationSignals(&application);
    QTextStream out(stdout);
    out << "url " << dav.url().toString() << "\n"
        << "port " << http.port() << "\n"
        << "webdav " << dav.webDavUrl().toString() << "\n"
        << "ready\n";
    out.flush();
    return application.exec();
}
