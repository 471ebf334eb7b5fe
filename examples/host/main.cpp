// nimbra-host: the smallest host program of the two libraries. It syncs one local
// folder with one folder on a server of the Lanterna family, with virtual files in
// suffix mode: files that are new on the server arrive as placeholders named
// "<name>.nimbra", local files go up.
//
//     NIMBRA_HOST_PASSWORD=<password> nimbra-host <local folder> <server URL> <user>
//
// The server URL is the server's address without the WebDAV path
// ("http://127.0.0.1:8080"); the whole WebDAV folder of the user is synced. Each
// file or folder the run changed is named on standard output ("up mine.txt", "down
// notes.txt.nimbra"); the libraries' log goes to standard error. Exit code 0 when the run succeeded, 1 when it failed, 2
// for a bad command line.

#include "account.h"
#include "httpcredentials.h"
#include "jsonapijob.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonObject>
#include <QNetworkReply>

#include <cstdio>

namespace {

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

/// Runs one OCS request to its end; the document's "ocs"/"data" object, or an
/// empty one with `*reached` false when the server could not be asked.
QJsonObject fetchOcsData(const LNT::AccountPtr &account, const QString &path, bool *reached)
{
    QEventLoop loop;
    bool answered = false;
    QJsonObject data;
    auto *job = new LNT::JsonApiJob(account, path);
    // Exactly one jsonReceived ends the job, also after a network error; the job
    // deletes itself after it.
    QObject::connect(job, &LNT::JsonApiJob::jsonReceived, &loop, [&](const QJsonDocument &json, int) {
        answered = true;
        *reached = job->reply() && job->reply()->error() == QNetworkReply::NoError;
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
bool probeServer(const LNT::AccountPtr &account)
{
    bool reached = false;
    const QJsonObject capabilities = objectAt(fetchOcsData(account, QStringLiteral("ocs/v1.php/cloud/capabilities"), &reached), "capabilities");
    if (!reached)
        return false;
    account->setCapabilities(capabilities.toVariantMap());
    account->setServerVersion(objectAt(objectAt(capabilities, "core"), "status").value(QLatin1String("version")).toString());
    const QJsonObject user = fetchOcsData(account, QStringLiteral("ocs/v1.php/cloud/user"), &reached);
    if (reached) {
        account->setDavUser(user.value(QLatin1String("id")).toString());
        account->setDavDisplayName(user.value(QLatin1String("display-name")).toString());
    }
    return true;
}

int fail(const QString &message, int exitCode = 1)
{
    std::fprintf(stderr, "nimbra-host: %s\n", qPrintable(message));
    return exitCode;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 4)
        return fail(QStringLiteral("usage: NIMBRA_HOST_PASSWORD=<password> nimbra-host <local folder> <server URL> <user>"), 2);
    const QDir localDirectory(arguments.at(1));
    if (!localDirectory.exists())
        return fail(QStringLiteral("%1 is not a folder").arg(arguments.at(1)), 2);
    const QString localFolder = localDirectory.absolutePath() + QLatin1Char('/'); // the engine wants the "/"
    const QUrl serverUrl(arguments.at(2));
    const QString user = arguments.at(3);
    const QString remoteFolder = QStringLiteral("/");

    LNT::AccountPtr account = LNT::Account::create();
    account->setCredentials(new HostCredentials(user, qEnvironmentVariable("NIMBRA_HOST_PASSWORD")));
    account->setUrl(serverUrl);
    if (!probeServer(account))
        return fail(QStringLiteral("cannot reach the server at %1").arg(serverUrl.toString()));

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

    LNT::SyncEngine engine(account, localFolder, remoteFolder, &journal);
    LNT::SyncOptions options;
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    options._vfs = vfs;
    engine.setOptions(options);

    QObject::connect(&engine, &LNT::SyncEngine::itemCompleted, &engine, [](const LNT::SyncFileItemPtr &item) {
        if (!item->_errorString.isEmpty())
            std::fprintf(stderr, "%s: %s\n", qPrintable(item->destination()), qPrintable(item->_errorString));
        else if (item->_instruction != TIDEL_INSTRUCTION_UPDATE_METADATA) // only the journal learnt something
            std::printf("%s %s\n", item->_direction == LNT::SyncFileItem::Up ? "up" : "down", qPrintable(item->destination()));
    });
    QObject::connect(&engine, &LNT::SyncEngine::syncError, &engine,
        [](const QString &message) { std::fprintf(stderr, "sync error: %s\n", qPrintable(message)); });
    QObject::connect(&engine, &LNT::SyncEngine::finished, &application, [](bool success) { QCoreApplication::exit(success ? 0 : 1); });
    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    const int exitCode = application.exec();
    vfs->stop();
    return exitCode;
}
