// nimbra-host: the smallest host program of the two libraries. It syncs one local
// folder with one folder on a server of the Lanterna family, with virtual files in
// suffix mode: files that are new on the server arrive as placeholders named
// "<name>.nimbra", local files go up.
//
//     NIMBRA_HOST_PASSWORD=<password> nimbra-host <local folder> <server URL> <user>
//
// The server URL is the server's address without the WebDAV path
// ("http://127.0.0.1:8080"); the whole WebDAV folder of the user is synced. It
// syncs with the settings of nimbracmd: the system exclusion list, hidden files
// left out, files uploaded however recently they changed.
//
// What the run did goes to standard output, one line per file: "up mine.txt",
// "down notes.txt", "placeholder report.pdf.nimbra" (only the placeholder was
// written), "moved to the trash: old.txt.nimbra", "conflict copy:
// <name>, the local version of <file>". What it left out or could not do goes to
// standard error: "left for the next run: <file> (<why>)", "not synced: <file>
// (<why>)", "failed: <file> (<why>)"; so does the libraries' log. Control
// characters in names show escaped ("\x1B"), so that each line is one line. Exit code 0 when
// the run succeeded (and for "--help"), 1 when it failed or the server could not
// be used, 2 for a bad command line (a server URL without http:// or https://
// among them) or no password in the environment.

#include "account.h"
#include "configfile.h"
#include "excludedfiles.h"
#include "httpcredentials.h"
#include "jsonapijob.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSet>

#include <cstdio>

namespace {

const char passwordVariable[] = "NIMBRA_HOST_PASSWORD";

/// What a host must add to the library's credentials: how to ask the user for a
/// password. This program has no one to ask; the request that needed a new
/// password then fails with its authentication error.
class HostCredentials : public LNT::HttpCredentials
{
public:
    using LNT::HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }
};

QJsonObject objectAt(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toObject();
}

/// How asking the server for its capabilities ended. Each failure needs another
/// remedy, so each gets its own message.
enum class ProbeOutcome {
    Reached, ///< a server of the family: its capabilities are in
    LoginRefused, ///< it refused the user name and password (401)
    NotOfTheFamily, ///< something answers at the URL, but has no capabilities
    Unreachable, ///< no answer: refused connection, unknown host, SSL error, time-out
};

struct ProbeResult
{
    ProbeOutcome outcome = ProbeOutcome::Unreachable;
    /// The request's own error text; empty when the server was reached.
    QString reason;
};

/// Runs one OCS request to its end; the answer's "ocs"/"data" object, or an
/// empty one when the request failed.
QJsonObject fetchOcsData(const LNT::AccountPtr &account, const QString &path, ProbeResult *result)
{
    QEventLoop loop;
    bool answered = false;
    QJsonObject data;
    auto *job = new LNT::JsonApiJob(account, path);
    // Exactly one jsonReceived ends the job, also after a network error; the job
    // deletes itself after it.
    QObject::connect(job, &LNT::JsonApiJob::jsonReceived, &loop, [&](const QJsonDocument &json, int) {
        answered = true;
        const QNetworkReply *reply = job->reply();
        const QVariant httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
        if (reply && reply->error() == QNetworkReply::NoError) {
            result->outcome = ProbeOutcome::Reached;
        } else if ((reply && reply->error() == QNetworkReply::AuthenticationRequiredError) || httpStatus.toInt() == 401) {
            // The credentials cancel a request answered with 401, so the status
            // is what shows the refused login.
            result->outcome = ProbeOutcome::LoginRefused;
        } else {
            // An HTTP status means that something answered.
            result->outcome = httpStatus.isValid() ? ProbeOutcome::NotOfTheFamily : ProbeOutcome::Unreachable;
        }
        result->reason = result->outcome == ProbeOutcome::Reached ? QString() : job->errorString();
        data = objectAt(objectAt(json.object(), "ocs"), "data");
        loop.quit();
    });
    job->start();
    if (!answered)
        loop.exec();
    return data;
}

/// The server's capabilities and the user's id, asked for before the first run
/// as nimbracmd does: the engine chooses the WebDAV path, the upload protocol and
/// the checksums by them.
ProbeResult probeServer(const LNT::AccountPtr &account)
{
    ProbeResult result;
    const QJsonObject capabilities = objectAt(fetchOcsData(account, QStringLiteral("ocs/v1.php/cloud/capabilities"), &result), "capabilities");
    if (result.outcome != ProbeOutcome::Reached)
        return result;
    // A web server that answers every path, or a plain WebDAV server, may answer
    // 200 with something else.
    if (capabilities.isEmpty())
        return { ProbeOutcome::NotOfTheFamily, QStringLiteral("its answer holds no capabilities") };
    account->setCapabilities(capabilities.toVariantMap());
    account->setServerVersion(objectAt(objectAt(capabilities, "core"), "status").value(QLatin1String("version")).toString());
    ProbeResult userResult;
    const QJsonObject user = fetchOcsData(account, QStringLiteral("ocs/v1.php/cloud/user"), &userResult);
    if (userResult.outcome == ProbeOutcome::Reached) {
        account->setDavUser(user.value(QLatin1String("id")).toString());
        account->setDavDisplayName(user.value(QLatin1String("display-name")).toString());
    }
    return result;
}

QString probeFailureMessage(const ProbeResult &probe, const QUrl &serverUrl, const QString &user)
{
    const QString server = serverUrl.toString();
    switch (probe.outcome) {
    case ProbeOutcome::Reached:
        break;
    case ProbeOutcome::LoginRefused:
        return QStringLiteral("the server at %1 refused the login of user \"%2\" (401): check the user name and the password in %3")
            .arg(server, user, QLatin1String(passwordVariable));
    case ProbeOutcome::NotOfTheFamily: {
        QString message = QStringLiteral("%1 answers, but not as a server of the Lanterna family: it has no capabilities (%2)")
                              .arg(server, probe.reason);
        // The most common cause: the WebDAV URL given instead of the server's.
        if (serverUrl.path().contains(QLatin1String("/remote.php/")))
            message += QStringLiteral("; the URL includes the WebDAV path, give the server's address without \"remote.php/...\"");
        return message;
    }
    case ProbeOutcome::Unreachable:
        return QStringLiteral("cannot reach the server at %1: %2").arg(server, probe.reason);
    }
    return QString();
}

/// Writes one line of the report. File names come from the server and from the
/// local disk: their control characters are shown escaped, so that a name can
/// neither act on the terminal nor pass for a line of its own.
void printLine(FILE *stream, const QString &line)
{
    std::fprintf(stream, "%s\n", qPrintable(LNT::Utility::escapeControlCharacters(line)));
    std::fflush(stream);
}

/// Qt's own handler, which writes the libraries' log to standard error.
QtMessageHandler qtMessageHandler = nullptr;

/// The libraries' log lines quote file names too: escaped as the report's are.
void escapingMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    qtMessageHandler(type, context, LNT::Utility::escapeControlCharacters(message));
}

/// The run's report: one line for each thing the run did or left undone, each
/// said once. Conflict copies are named when they are made; a copy made by an
/// earlier run, which the engine meets again in every run, is not reported again.
class RunReport
{
public:
    RunReport(const QString &localFolder, LNT::SyncJournalDb &journal, const LNT::SyncOptions &options)
        : _localFolder(localFolder)
        , _journal(journal)
        , _movesRemovalsToTrash(options._moveFilesToTrash)
    {
        const QByteArrayList known = _journal.conflictRecordPaths();
        _conflictCopiesBeforeRun = QSet<QByteArray>(known.cbegin(), known.cend());
        _reportedConflictCopies = _conflictCopiesBeforeRun;
    }

    void itemCompleted(const LNT::SyncFileItem &item)
    {
        const QString path = item.destination();
        _itemFiles.insert(item._file.toUtf8());
        if (item._instruction == TIDEL_INSTRUCTION_UPDATE_METADATA) // only the journal learnt something
            return;
        if (item._instruction == TIDEL_INSTRUCTION_IGNORE && item._status == LNT::SyncFileItem::Conflict) {
            // A conflict copy found again; named in the run that made it. The
            // engine's reason speaks of a local copy: another client's copy that
            // only the server holds is said to be left there.
            if (_conflictCopiesBeforeRun.contains(item._file.toUtf8()))
                return;
            const QFileInfo local(_localFolder + path);
            const QString reason = local.exists() || local.isSymLink()
                ? item._errorString
                : QStringLiteral("a conflict copy on the server, not downloaded: the server does not ask for conflict copies");
            printLine(stderr, QStringLiteral("not synced: %1 (%2)").arg(path, reason));
            return;
        }
        switch (item._status) {
        case LNT::SyncFileItem::Success:
        case LNT::SyncFileItem::Conflict:
            printLine(stdout, doneText(item));
            reportNewConflictCopies();
            return;
        case LNT::SyncFileItem::Restoration: // the server's version put back, for a change it does not allow
            printLine(stdout, QStringLiteral("%1 (%2)").arg(doneText(item), item._errorString));
            return;
        case LNT::SyncFileItem::SoftError:
            printLine(stderr, QStringLiteral("left for the next run: %1 (%2)").arg(path, leftReason(item)));
            return;
        case LNT::SyncFileItem::FileIgnored:
        case LNT::SyncFileItem::NoStatus:
            if (!item._errorString.isEmpty())
                printLine(stderr, QStringLiteral("not synced: %1 (%2)").arg(path, item._errorString));
            return;
        default:
            printLine(stderr, QStringLiteral("failed: %1 (%2)").arg(path, item._errorString));
            return;
        }
    }

    /// Conflict copies made for an item that did not end well. At its end the
    /// engine also records the conflict copies the run merely found (on the
    /// server, from another client); each of those was an item of its own.
    void finished() { reportNewConflictCopies(_itemFiles); }

private:
    QString doneText(const LNT::SyncFileItem &item) const
    {
        const bool up = item._direction == LNT::SyncFileItem::Up;
        switch (item._instruction) {
        case TIDEL_INSTRUCTION_REMOVE:
            if (up)
                return QStringLiteral("removed on the server: %1").arg(item._file);
            return (_movesRemovalsToTrash ? QStringLiteral("moved to the trash: %1") : QStringLiteral("removed: %1")).arg(item._file);
        case TIDEL_INSTRUCTION_RENAME:
            return (up ? QStringLiteral("moved on the server: %1 -> %2") : QStringLiteral("moved: %1 -> %2")).arg(item._file, item._renameTarget);
        default:
            if (up)
                return QStringLiteral("up %1").arg(item.destination());
            // A placeholder holds none of the file's content: saying "down" would
            // claim that the file arrived.
            if (item._type == ItemTypeVirtualFile || item._type == ItemTypeVirtualFileDehydration)
                return QStringLiteral("placeholder %1").arg(item.destination());
            return QStringLiteral("down %1").arg(item.destination());
        }
    }

    /// Why a file is left for the next run. An upload that the engine defers
    /// because of the file's age, before asking the server anything, carries the
    /// engine's text for a file that changed during the sync; with no minimum age
    /// it is a file whose time lies ahead of the clock.
    static QString leftReason(const LNT::SyncFileItem &item)
    {
        if (item._direction == LNT::SyncFileItem::Up && item._instruction != TIDEL_INSTRUCTION_REMOVE && !item.isDirectory()
            && item._httpErrorCode == 0) {
            const qint64 ageMs = QDateTime::fromSecsSinceEpoch(item._modtime).msecsTo(QDateTime::currentDateTimeUtc());
            if (ageMs < 0)
                return QStringLiteral("its modification time lies in the future");
            if (ageMs < qint64(LNT::SyncEngine::minimumFileAgeForUpload.count()))
                return QStringLiteral("it was modified moments ago and may still be being written");
        }
        return item._errorString;
    }

    void reportNewConflictCopies(const QSet<QByteArray> &foundCopies = {})
    {
        for (const QByteArray &copy : _journal.conflictRecordPaths()) {
            if (_reportedConflictCopies.contains(copy) || foundCopies.contains(copy))
                continue;
            _reportedConflictCopies.insert(copy);
            const LNT::ConflictRecord record = _journal.conflictRecord(copy);
            printLine(stdout, QStringLiteral("conflict copy: %1, the local version of %2")
                                  .arg(QString::fromUtf8(copy), QString::fromUtf8(record.basePath)));
        }
    }

    const QString _localFolder; ///< ends in "/"
    LNT::SyncJournalDb &_journal;
    const bool _movesRemovalsToTrash;
    QSet<QByteArray> _conflictCopiesBeforeRun;
    QSet<QByteArray> _reportedConflictCopies;
    /// The files of the items the run reported.
    QSet<QByteArray> _itemFiles;
};

int fail(const QString &message, int exitCode = 1)
{
    printLine(stderr, QStringLiteral("nimbra-host: %1").arg(message));
    return exitCode;
}

QString usage()
{
    return QStringLiteral("usage: %1=<password> nimbra-host <local folder> <server URL> <user>").arg(QLatin1String(passwordVariable));
}

/// Why `url` cannot be a server's address; empty when it can. Without a scheme a
/// URL such as "127.0.0.1:8080/" does not even name a host, and the request
/// would fail as if the server could not be reached.
QString serverUrlProblem(const QString &text, const QUrl &url)
{
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return QStringLiteral("the server URL \"%1\" needs http:// or https:// and a host, as in http://127.0.0.1:8080").arg(text);
    return QString();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    qtMessageHandler = qInstallMessageHandler(escapingMessageHandler);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--help")) {
        printLine(stdout, usage());
        return 0;
    }
    if (arguments.size() != 4)
        return fail(usage(), 2);
    const QDir localDirectory(arguments.at(1));
    if (!localDirectory.exists())
        return fail(QStringLiteral("%1 is not a folder").arg(arguments.at(1)), 2);
    const QString localFolder = localDirectory.absolutePath() + QLatin1Char('/'); // the engine wants the "/"
    const QUrl serverUrl(arguments.at(2));
    const QString urlProblem = serverUrlProblem(arguments.at(2), serverUrl);
    if (!urlProblem.isEmpty())
        return fail(urlProblem, 2);
    const QString user = arguments.at(3);
    const QString remoteFolder = QStringLiteral("/");
    // Without a password the server can only refuse the login.
    const QString password = qEnvironmentVariable(passwordVariable);
    if (password.isEmpty())
        return fail(QStringLiteral("no password given: set %1 to the password of user \"%2\"").arg(QLatin1String(passwordVariable), user), 2);

    LNT::AccountPtr account = LNT::Account::create();
    account->setCredentials(new HostCredentials(user, password));
    account->setUrl(serverUrl);
    const ProbeResult probe = probeServer(account);
    if (probe.outcome != ProbeOutcome::Reached)
        return fail(probeFailureMessage(probe, serverUrl, user));

    LNT::SyncJournalDb journal(localFolder + LNT::SyncJournalDb::makeDbName(localFolder, serverUrl, remoteFolder, user));

    // The suffix plug-in, found beside libNimbra_tidel. A folder without a pin
    // state is kept local; Unset lets what is new on the server arrive as
    // placeholders and leaves local files as they are (CloudOnly would turn them
    // into placeholders too).
    QSharedPointer<LNT::Vfs> vfs(LNT::createVfsFromPlugin(LNT::Vfs::Suffix, nullptr).release());
    if (!vfs)
        return fail(QStringLiteral("the suffix plug-in cannot be loaded"));
    LNT::VfsSetupParams params;
    params.localPath = localFolder;
    params.remotePath = remoteFolder;
    params.account = account;
    params.journal = &journal;
    QString error;
    if (!vfs->start(params, error))
        return fail(QStringLiteral("the suffix mode cannot start: %1").arg(error));
    vfs->setPinState(QString(), LNT::PinState::Unset);

    // What nimbracmd sets, with its defaults. Files are uploaded however recently
    // they changed (the engine's own minimum age leaves them for a later run).
    LNT::SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    LNT::SyncEngine engine(account, localFolder, remoteFolder, &journal);
    LNT::SyncOptions options;
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    options._deltaSyncEnabled = false;
    options._deltaSyncMinFileSize = 10 * 1024 * 1024;
    options._vfs = vfs;
    engine.setOptions(options);
    engine.setSkipHiddenFiles(true);
    // The system exclusion list keeps the engine's own files out of the sync:
    // without it, the hidden temporary file of a download that was killed would
    // be taken for a new file of the user.
    const QString exclusionList = LNT::ConfigFile::excludeFileFromSystem(false);
    engine.excludes().addExcludeFilePath(exclusionList);
    if (!engine.excludes().reloadExcludeFiles())
        return fail(QStringLiteral("cannot load the system exclusion list %1").arg(exclusionList));

    RunReport report(localFolder, journal, options);
    QObject::connect(&engine, &LNT::SyncEngine::itemCompleted, &engine,
        [&report](const LNT::SyncFileItemPtr &item) { report.itemCompleted(*item); });
    QObject::connect(&engine, &LNT::SyncEngine::syncError, &engine,
        [](const QString &message) { printLine(stderr, QStringLiteral("sync error: %1").arg(message)); });
    QObject::connect(&engine, &LNT::SyncEngine::finished, &application, [&report](bool success) {
        report.finished();
        QCoreApplication::exit(success ? 0 : 1);
    });
    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    const int exitCode = application.exec();
    // Objects of the run whose deletion was deferred (a run cut short leaves
    // some) hold the account and the Vfs: they go now, before the objects
    // below and the application object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    vfs->stop();
    return exitCode;
}
