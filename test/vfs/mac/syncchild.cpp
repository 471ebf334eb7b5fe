// A process that runs one sync of a folder in the macOS mode, as a host does,
// and dies by SIGKILL at a chosen file call of one file: what a crash in the
// middle of a download or of a placeholder's creation leaves behind.
//
//     wispsyncchild <service name> <sync folder/> <journal> <server URL> <WebDAV path> <WebDAV user>
//                   <file> <call> <occurrence> <before|after-pin-write> [tracker]
//
// <file> is a path below the folder (or several, separated by "|", whose
// calls count together), <call> the number of a
// NMB::Platform::FileCall. "after-pin-write" writes the pin state 'P' itself
// in place of the chosen call, then dies: the moment after a download's marks.
// "tracker" connects the engine's status tracker to the plug-in, as the host
// does, and waits for the dehydrations its workers queued. Occurrence 0
// names no call: one ordinary run, whose failures go to standard error.
// Exit codes: 2 bad arguments or the folder could not be started, 3 the
// chosen call never came (for occurrence 0: the run failed), 0 otherwise.

#include "account.h"
#include "dummycredentials.h"
#include "enginerun.h"
#include "fakewispextension.h"
#include "filecallfault.h"
#include "platform/extendedattributes.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "vfsmac.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const bool withTracker = arguments.size() == 12 && arguments.at(11) == QLatin1String("tracker");
    if (arguments.size() != 11 && !withTracker) {
        std::fprintf(stderr,
            "usage: %s <service> <folder/> <journal> <server URL> <WebDAV path> <user> <file> <call> <occurrence> "
            "<before|after-pin-write> [tracker]\n",
            argv[0]);
        return 2;
    }
    const QString &serviceName = arguments.at(1);
    const QString &folder = arguments.at(2);
    QStringList paths;
    for (const QString &file : arguments.at(7).split(QLatin1Char('|')))
        paths.append(QDir::cleanPath(folder + file)); // the folder itself for an empty one
    const QString &path = paths.first();
    const auto call = NMB::Platform::FileCall(arguments.at(8).toInt());
    const int occurrence = arguments.at(9).toInt();
    const bool writePinFirst = arguments.at(10) == QLatin1String("after-pin-write");

    application.setProperty("WispExtMachName", serviceName);
    const auto extension = FakeWispExtension::create(serviceName);
    LNT::SyncJournalDb journal(arguments.at(3));
    auto account = LNT::Account::create();
    account->setUrl(QUrl(arguments.at(4)));
    account->setDavPath(arguments.at(5));
    account->setCredentials(new LNT::DummyCredentials);
    account->setDavUser(arguments.at(6));

    // From the folder's start on: starting it repairs what a run left.
    FileCallFault fault(paths, call, occurrence, [&] {
        if (writePinFirst) {
            // Through the hook again, as a later call of the kind: it goes through.
            const char pinned = 'P';
            NMB::Platform::setxattr(path.toUtf8().constData(), NMB::WispExtConnector::pinStateAttributeName, &pinned, 1);
        }
        return FileCallFault::killProcess()();
    });
    QSharedPointer<LNT::Vfs> vfs(new NMB::VfsMac(&HostCommandRecorder::record));
    LNT::VfsSetupParams params;
    params.localPath = folder;
    params.journal = &journal;
    params.account = account;
    params.folderKey = QStringLiteral("dehydration");
    QString error;
    if (!vfs->start(params, error))
        return 2;
    LNT::SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    LNT::SyncEngine engine(account, folder, QStringLiteral("/"), &journal);
    LNT::SyncOptions options;
    options._vfs = vfs;
    engine.setOptions(options);
    if (withTracker) {
        QObject::connect(&engine.syncFileStatusTracker(), &LNT::SyncFileStatusTracker::fileStatusChanged, vfs.data(),
            &LNT::Vfs::fileStatusChanged);
    }

    QStringList failures;
    const bool succeeded = runOnce(engine, failures);
    if (withTracker) {
        NMB::WorkerInfo &queue = static_cast<NMB::VfsMac *>(vfs.data())->workQueue(NMB::WorkerInfo::Dehydration);
        const auto ended = [&queue] {
            std::lock_guard<std::mutex> locker(queue._lock);
            return queue._pendingPaths.empty() && queue._pathsQueuedOnce.isEmpty();
        };
        if (!QTest::qWaitFor(ended, 60000))
            std::fprintf(stderr, "The plug-in's dehydrations did not end\n");
    }
    for (const QString &failure : std::as_const(failures))
        std::fprintf(stderr, "%s\n", qPrintable(failure));
    if (occurrence == 0)
        return succeeded ? 0 : 3;
    return fault.hasActed() ? 0 : 3;
}
