// vfshost: a host program of the libraries for the whole-run tests of the
// virtual-file modes. It runs one folder in suffix mode, or in the macOS mode
// (behind the fake system extension, the engine's status tracker connected to
// the plug-in as the desktop host connects it), and does one thing per process:
//
//     VFSHOST_PASSWORD=<password> vfshost <suffix|mac> <local folder> <server URL> <user> sync
//     VFSHOST_PASSWORD=<password> vfshost <suffix|mac> <local folder> <server URL> <user>
//         pin <path> <online-only|keep-local|unspecified>
//
// "sync" runs the engine as nimbracmd does (again while a run asks for a
// follow-up, at most three times more), with the settings of nimbracmd: the
// system exclusion list, hidden files left out, files uploaded however recently
// they changed. In the macOS mode it then waits for the dehydrations the
// plug-in's workers queued, so that a run that reports its end has done them.
// Each failed file goes to standard error as "failed: <path> (<why>)". Exit code
// 0 when the last run succeeded and no file failed, 1 otherwise, 2 for a bad
// command line.
//
// "pin" sets a pin state the way a user sets it through the host: the path is
// relative to the folder and names the file or folder as it is found there (a
// placeholder in suffix mode by its suffixed name). In suffix mode the state goes
// to the journal; in the macOS mode to the entry's pin attribute ("unspecified"
// removes it).
//
// VFSHOST_STAND_IN makes the host do one thing wrong, for the tests' checks of
// themselves: "pins-ignored" (a pin changes nothing), "placeholder-uploaded"
// (before a sync, every placeholder passes for a file of the user's).

#include "account.h"
#include "configfile.h"
#include "excludedfiles.h"
#include "fakewispextension.h"
#include "httpcredentials.h"
#include "platform/extendedattributes.h"
#include "serverprobe.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "syncpasses.h"
#include "vfs.h"
#include "vfsmac.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

const char passwordVariable[] = "VFSHOST_PASSWORD";
const QString serviceName = QStringLiteral("com.corvane.test.wisp.vfshost");
/// nimbracmd's default number of follow-up runs.
constexpr int maximumFollowUps = 3;

/// Nobody to ask for a password: a request that needs a new one fails.
class HostCredentials : public LNT::HttpCredentials
{
public:
    using LNT::HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }
};

/// The host's side of the plug-in's commands. The hydrations it asks for are
/// left to the engine, which downloads a placeholder pinned to stay local.
void ignoreHostCommand(const char *)
{
}

void printLine(FILE *stream, const QString &line)
{
    std::fprintf(stream, "%s\n", qPrintable(line));
    std::fflush(stream);
}

int usage()
{
    printLine(stderr,
        QStringLiteral("usage: %1=<password> vfshost <suffix|mac> <folder> <server URL> <user> "
                       "sync | pin <path> <online-only|keep-local|unspecified>")
            .arg(QLatin1String(passwordVariable)));
    return 2;
}

/// The folder's virtual-file mode: the plug-in, started on the folder.
class HostedFolder
{
public:
    HostedFolder(LNT::Vfs::Mode mode, const QString &localFolder, const LNT::AccountPtr &account, LNT::SyncJournalDb &journal)
        : _mode(mode)
        , _localFolder(localFolder)
    {
        if (mode == LNT::Vfs::Mac) {
            QCoreApplication::instance()->setProperty("WispExtMachName", serviceName);
            _extension = FakeWispExtension::create(serviceName);
            _vfs.reset(new NMB::VfsMac(&ignoreHostCommand));
        } else {
            _vfs.reset(LNT::createVfsFromPlugin(LNT::Vfs::Suffix, nullptr).release());
        }
        if (!_vfs) {
            _error = QStringLiteral("the plug-in cannot be loaded");
            return;
        }
        LNT::VfsSetupParams params;
        params.localPath = localFolder;
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.journal = &journal;
        params.folderKey = QStringLiteral("vfshost");
        if (!_vfs->start(params, _error))
            _vfs.reset();
    }

    /// The workers stop before the journal and the extension go.
    ~HostedFolder()
    {
        if (_vfs)
            _vfs->stop();
    }

    /// Unmarks every placeholder below the folder, as a host that lost track
    /// of them would: the sync takes each for a file the user wrote.
    void forgetPlaceholders()
    {
        QDirIterator it(_localFolder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (_mode == LNT::Vfs::Suffix) {
                const QString plain = path.chopped(_vfs->fileSuffix().size());
                if (path.endsWith(_vfs->fileSuffix()) && it.fileInfo().size() == 1 && !QFileInfo::exists(plain))
                    QFile::rename(path, plain);
                continue;
            }
            const int descriptor = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0)
                continue;
            char status = 0;
            if (NMB::Platform::fgetxattr(descriptor, NMB::WispExtConnector::statusAttributeName, &status, 1) == 1 && status == 'O') {
                NMB::Platform::fremovexattr(descriptor, NMB::WispExtConnector::statusAttributeName);
                NMB::Platform::fremovexattr(descriptor, NMB::WispExtConnector::pinStateAttributeName);
            }
            ::close(descriptor);
        }
    }

    bool isStarted() const { return !_vfs.isNull(); }
    QString error() const { return _error; }
    QSharedPointer<LNT::Vfs> vfs() const { return _vfs; }

    /// Waits until the dehydrations the workers queued have ended; false when
    /// they did not within a minute.
    bool waitForDehydrations()
    {
        if (_mode != LNT::Vfs::Mac)
            return true;
        NMB::WorkerInfo &queue = static_cast<NMB::VfsMac *>(_vfs.data())->workQueue(NMB::WorkerInfo::Dehydration);
        const auto ended = [&queue] {
            std::lock_guard<std::mutex> locker(queue._lock);
            return queue._pendingPaths.empty() && queue._pathsQueuedOnce.isEmpty();
        };
        const QDeadlineTimer deadline(std::chrono::minutes(1));
        while (!ended()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return true;
    }

    /// Sets the pin state of the entry at `relative`; false when it could not.
    bool pin(const QString &relative, LNT::PinState state)
    {
        if (_mode == LNT::Vfs::Suffix)
            return _vfs->setPinState(relative, state);
        const QString path = QDir::cleanPath(_localFolder + relative);
        if (state != LNT::PinState::Unset)
            return _vfs->setPinStateInFS(path, state == LNT::PinState::KeepLocal);
        const int descriptor = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            return false;
        const bool removed = NMB::Platform::fremovexattr(descriptor, NMB::WispExtConnector::pinStateAttributeName) == 0
            || errno == NMB::Platform::noAttributeError;
        ::close(descriptor);
        return removed;
    }

private:
    const LNT::Vfs::Mode _mode;
    const QString _localFolder;
    std::shared_ptr<FakeWispExtension> _extension;
    QSharedPointer<LNT::Vfs> _vfs;
    QString _error;
};

struct RunOutcome
{
    bool succeeded = false;
    LNT::SyncFollowUp followUp = LNT::SyncFollowUp::None;
    QStringList failedFiles;
};

RunOutcome runOnce(const LNT::AccountPtr &account, const QString &localFolder, LNT::SyncJournalDb &journal, HostedFolder &folder)
{
    RunOutcome outcome;
    LNT::SyncEngine engine(account, localFolder, QStringLiteral("/"), &journal);
    LNT::SyncOptions options;
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    options._vfs = folder.vfs();
    engine.setOptions(options);
    engine.setSkipHiddenFiles(true);
    const QString exclusionList = LNT::ConfigFile::excludeFileFromSystem(false);
    engine.excludes().addExcludeFilePath(exclusionList);
    if (!engine.excludes().reloadExcludeFiles()) {
        outcome.failedFiles << QStringLiteral("cannot load the system exclusion list %1").arg(exclusionList);
        return outcome;
    }
    // As the desktop host connects them: the plug-in's workers act on the statuses.
    QObject::connect(&engine.syncFileStatusTracker(), &LNT::SyncFileStatusTracker::fileStatusChanged, folder.vfs().data(),
        &LNT::Vfs::fileStatusChanged);
    QObject::connect(&engine, &LNT::SyncEngine::itemCompleted, &engine, [&outcome](const LNT::SyncFileItemPtr &item) {
        if (isFailedItem(*item))
            outcome.failedFiles << QStringLiteral("%1 (%2)").arg(item->destination(), item->_errorString);
    });
    QObject::connect(&engine, &LNT::SyncEngine::syncError, &engine,
        [](const QString &message) { printLine(stderr, QStringLiteral("sync error: %1").arg(message)); });
    QObject::connect(&engine, &LNT::SyncEngine::finished, &engine, [](bool success) { QCoreApplication::exit(success ? 0 : 1); });
    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    outcome.succeeded = QCoreApplication::exec() == 0;
    outcome.followUp = engine.followUp();
    if (!folder.waitForDehydrations()) {
        outcome.succeeded = false;
        printLine(stderr, QStringLiteral("the plug-in's dehydrations did not end"));
    }
    return outcome;
}

std::optional<LNT::PinState> pinStateNamed(const QString &name)
{
    if (name == QLatin1String("online-only"))
        return LNT::PinState::CloudOnly;
    if (name == QLatin1String("keep-local"))
        return LNT::PinState::KeepLocal;
    if (name == QLatin1String("unspecified"))
        return LNT::PinState::Unset;
    return std::nullopt;
}

int runHost(const QStringList &arguments)
{
    if (arguments.size() < 6)
        return usage();
    const QString &modeName = arguments.at(1);
    if (modeName != QLatin1String("suffix") && modeName != QLatin1String("mac"))
        return usage();
    const LNT::Vfs::Mode mode = modeName == QLatin1String("mac") ? LNT::Vfs::Mac : LNT::Vfs::Suffix;
    const QDir localDirectory(arguments.at(2));
    if (!localDirectory.exists())
        return usage();
    const QString localFolder = localDirectory.absolutePath() + QLatin1Char('/');
    const QUrl serverUrl(arguments.at(3));
    const QString &user = arguments.at(4);
    const QString &command = arguments.at(5);
    const bool isSync = command == QLatin1String("sync") && arguments.size() == 6;
    const bool isPin = command == QLatin1String("pin") && arguments.size() == 8 && pinStateNamed(arguments.at(7));
    if (!isSync && !isPin)
        return usage();

    LNT::AccountPtr account = LNT::Account::create();
    account->setCredentials(new HostCredentials(user, qEnvironmentVariable(passwordVariable)));
    account->setUrl(serverUrl);
    LNT::SyncJournalDb journal(localFolder + LNT::SyncJournalDb::makeDbName(localFolder, serverUrl, QStringLiteral("/"), user));
    HostedFolder folder(mode, localFolder, account, journal);
    if (!folder.isStarted()) {
        printLine(stderr, QStringLiteral("vfshost: the %1 mode cannot start: %2").arg(modeName, folder.error()));
        return 1;
    }
    const QString standIn = qEnvironmentVariable("VFSHOST_STAND_IN");
    if (isPin) {
        if (standIn == QLatin1String("pins-ignored"))
            return 0;
        if (folder.pin(arguments.at(6), *pinStateNamed(arguments.at(7))))
            return 0;
        printLine(stderr, QStringLiteral("vfshost: cannot pin %1").arg(arguments.at(6)));
        return 1;
    }

    const ServerProbeResult probe = probeServer(account);
    if (probe.outcome != ServerProbeOutcome::Reached) {
        printLine(stderr, QStringLiteral("vfshost: cannot use the server: %1").arg(probe.errorString));
        return 1;
    }
    LNT::SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    if (standIn == QLatin1String("placeholder-uploaded"))
        folder.forgetPlaceholders();
    RunOutcome outcome;
    for (int run = 0; run <= maximumFollowUps; ++run) {
        outcome = runOnce(account, localFolder, journal, folder);
        if (outcome.followUp == LNT::SyncFollowUp::None)
            break;
    }
    for (const QString &failed : std::as_const(outcome.failedFiles))
        printLine(stderr, QStringLiteral("failed: %1").arg(failed));
    return outcome.succeeded && outcome.failedFiles.isEmpty() ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int exitCode = runHost(application.arguments());
    // What the run's jobs posted goes before the application object does: a
    // queued call holding the plug-in or the account must not outlive it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return exitCode;
}
