// A dehydration in the macOS mode that fails or is killed at any step: the
// sync runs that follow never change the server's file, and the local file is
// either complete or a placeholder, from which the content comes back whole;
// what the user writes into the file left behind is synced, never cut.
// The engine runs against the test server, with the plug-in's Vfs, the fake
// extension and a real journal.

#include "account.h"
#include "attributefolder.h"
#include "davserver.h"
#include "discoverydriver.h"
#include "enginerun.h"
#include "fakewispextension.h"
#include "filecallfault.h"
#include "filesystem.h"
#include "filesizelimit.h"
#include "isolatedhome.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "vfsmac.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace LNT;
using namespace LNT::Test;
using NMB::Platform::FileCall;
using WispTest::fileContent;
using WispTest::status;

Q_DECLARE_METATYPE(NMB::Platform::FileCall)

namespace {

const QString serviceName = QStringLiteral("com.corvane.test.wisp.dehydration");
const QString fileName = QStringLiteral("big.bin");
constexpr qint64 fileSize = 2 * 1024 * 1024;

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

/// How a dehydration is interrupted.
enum class Interruption {
    Failure, ///< the call fails with an errno, inside a sync run
    FileSizeLimit, ///< a file-size limit below the file's size, inside a sync run
    Kill, ///< another process dehydrating the file dies at the call
};

/// What happens to the file after a dehydration was killed, before the next run.
enum class Aftermath {
    Nothing,
    LocalAppend, ///< the user appends to the file in place
    BothChanged, ///< the same, and the server's file changes too
    ZerosWritten, ///< the user saves a file of another length holding only zeros
};

enum class Tracker {
    Disconnected,
    Connected, ///< the status tracker's changes reach the plug-in, as in the host
};

/// A sync folder in the macOS mode against the test server, with one file
/// synced and hydrated, and the engine that syncs it.
class HydratedFolder
{
public:
    explicit HydratedFolder(Tracker tracker = Tracker::Disconnected)
        : original(randomBytes(fileSize))
        , local(fixture.localPath(fileName))
        , _tracker(tracker)
    {
    }

    /// The plug-in is stopped before the journal goes, as the host does: the
    /// engine's discovery may hold it beyond its pointer here, and its workers
    /// would go on using the journal.
    ~HydratedFolder() { stopPlugin(); }

    /// Syncs the file and hydrates it; false (a test failure logged) when
    /// either went wrong.
    bool start()
    {
        [&] {
            QVERIFY(fixture.isValid());
            fixture.account()->setDavUser(fixture.dav().user());
            QVERIFY(server().addFile(fileName, original, 1500000000));
            QVERIFY(restart());

            // A placeholder, pinned, then downloaded.
            QVERIFY(runOnce(*engine, failures));
            QVERIFY(vfs->setPinStateInFS(local, true));
            QVERIFY(runOnce(*engine, failures));
            QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
            QCOMPARE(status(local), QByteArray("F"));
            QVERIFY(fileContent(local) == original);
            serverEtag = server().find(fileName)->etag;
        }();
        return !QTest::currentTestFailed();
    }

    /// A new plug-in and engine for the folder, as a new process of the host
    /// has: the old ones are gone first. False (a test failure logged) when
    /// the plug-in could not start.
    bool restart()
    {
        stopPlugin();
        [&] {
            vfs.reset(new NMB::VfsMac(&HostCommandRecorder::record));
            VfsSetupParams params;
            params.localPath = fixture.localPath();
            params.journal = &fixture.journal();
            params.account = fixture.account();
            params.folderKey = QStringLiteral("dehydration");
            QString setupError;
            QVERIFY2(vfs->start(params, setupError), qPrintable(setupError));
            SyncOptions options;
            options._vfs = vfs;
            engine = std::make_unique<SyncEngine>(
                fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
            engine->setOptions(options);
            if (_tracker == Tracker::Connected) {
                QObject::connect(&engine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged,
                    vfs.data(), &Vfs::fileStatusChanged);
            }
        }();
        return !QTest::currentTestFailed();
    }

    /// Runs the child program named by the environment variable on the
    /// folder ("<service> <folder/> <journal>" and `arguments`); false (a test
    /// failure logged) unless it died by a signal.
    bool runDyingChild(const char *programVariable, const QStringList &arguments)
    {
        [&] {
            // The journal is the dying process's now, as it would be the host's.
            const QString journalPath = fixture.journal().databaseFilePath();
            fixture.journal().close();
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            // The test server answers from this process's event loop meanwhile.
            QSignalSpy finished(&child, &QProcess::finished);
            child.start(QString::fromLocal8Bit(qgetenv(programVariable)),
                QStringList { serviceName, fixture.localPath(), journalPath } + arguments);
            QVERIFY2(child.waitForStarted(60000), "the child process did not start");
            QVERIFY2(finished.wait(120000), "the child process did not end");
            QVERIFY2(child.exitStatus() == QProcess::CrashExit,
                qPrintable(QStringLiteral("the child process ended with %1").arg(child.exitCode())));
        }();
        return !QTest::currentTestFailed();
    }

    /// Another process dehydrates the file, as the host would, and dies by
    /// SIGKILL at the call; false (a test failure logged) if it did not.
    bool killDehydrationAt(FileCall call, int occurrence)
    {
        return runDyingChild("WISP_DEHYDRATION_CHILD",
            { fileName, QString::number(int(call)), QString::number(occurrence) });
    }

    /// Another process syncs the folder, as the host would, and dies by
    /// SIGKILL at the call on one of the files ("|" between them); false (a
    /// test failure logged) if it did not. "after-pin-write" lets the call
    /// write the pin state 'P' first.
    bool killSyncAt(const QString &files, FileCall call, int occurrence, const QString &when = QStringLiteral("before"))
    {
        return runDyingChild("WISP_SYNC_CHILD",
            { fixture.account()->url().toString(), fixture.account()->davPath(), fixture.dav().user(), files,
                QString::number(int(call)), QString::number(occurrence), when });
    }

    /// Puts a new version of the file on the server.
    bool changeOnServer(const QString &name, const QByteArray &content, qint64 modificationTime)
    {
        QTemporaryDir scratch;
        const QString newVersion = scratch.filePath(QStringLiteral("new"));
        return scratch.isValid() && WispTest::writeFile(newVersion, content)
            && server().writeFile(name, newVersion, modificationTime, modificationTime);
    }

    /// The conflict copies of the file in the folder.
    QStringList conflictCopies() const
    {
        return QDir(fixture.localPath()).entryList({ QStringLiteral("big (conflicted copy*") }, QDir::Files);
    }

    /// One engine run, its failures in `failures` and each item's status in
    /// `outcomes` (both cleared first); with the tracker connected, then
    /// waits for the dehydrations it had the plug-in's workers queue.
    bool sync()
    {
        failures.clear();
        outcomes.clear();
        QObject context;
        QObject::connect(engine.get(), &SyncEngine::itemCompleted, &context,
            [this](const SyncFileItemPtr &item) { outcomes.insert(item->_file, item->_status); });
        const bool succeeded = runOnce(*engine, failures);
        const auto dehydrationsEnded = [this] {
            NMB::WorkerInfo &queue =
                static_cast<NMB::VfsMac *>(vfs.data())->workQueue(NMB::WorkerInfo::Dehydration);
            std::lock_guard<std::mutex> locker(queue._lock);
            return queue._pendingPaths.empty() && queue._pathsQueuedOnce.isEmpty();
        };
        if (!QTest::qWaitFor(dehydrationsEnded, 60000)) {
            qWarning("The plug-in's dehydrations did not end");
            return false;
        }
        return succeeded;
    }

    RemoteTree &server() { return fixture.remote(); }
    QByteArray serverContent() { return fileContent(fixture.remote().contentPath(fileName)); }

    DiscoveryDriver fixture;
    const QByteArray original;
    const QString local;
    QSharedPointer<Vfs> vfs;
    std::unique_ptr<SyncEngine> engine;
    QStringList failures;
    QHash<QString, SyncFileItem::Status> outcomes;
    QByteArray serverEtag; ///< of the original, once started

private:
    void stopPlugin()
    {
        engine.reset();
        if (vfs)
            vfs->stop(); // returns once every worker has ended
        vfs.reset();
    }

    const Tracker _tracker;
};

} // namespace

Q_DECLARE_METATYPE(Interruption)
Q_DECLARE_METATYPE(Aftermath)
Q_DECLARE_METATYPE(Tracker)

class TestVfsMacDehydration : public QObject
{
    Q_OBJECT

    IsolatedHome _home;
    std::shared_ptr<FakeWispExtension> _fake;

private slots:
    void initTestCase()
    {
        QVERIFY(_home.enter());
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        QCoreApplication::instance()->setProperty("WispExtMachName", serviceName);
        _fake = FakeWispExtension::create(serviceName);
    }

    void interruptedDehydration_data()
    {
        QTest::addColumn<Interruption>("interruption");
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<int>("error");

        QTest::newRow("status write fails") << Interruption::Failure << FileCall::SetAttribute << 1 << ENOSPC;
        QTest::newRow("write-through fails") << Interruption::Failure << FileCall::Sync << 1 << EIO;
        QTest::newRow("truncation fails") << Interruption::Failure << FileCall::Truncate << 1 << EIO;
        QTest::newRow("growing back fails") << Interruption::Failure << FileCall::Truncate << 2 << ENOSPC;
        QTest::newRow("time restore fails") << Interruption::Failure << FileCall::SetTimes << 1 << EPERM;
        QTest::newRow("closing fails") << Interruption::Failure << FileCall::Close << 1 << EIO;
        QTest::newRow("file-size limit") << Interruption::FileSizeLimit << FileCall::Open << 0 << 0;
        QTest::newRow("killed before opening") << Interruption::Kill << FileCall::Open << 1 << 0;
        QTest::newRow("killed before the status write") << Interruption::Kill << FileCall::SetAttribute << 1 << 0;
        QTest::newRow("killed before the write-through") << Interruption::Kill << FileCall::Sync << 1 << 0;
        QTest::newRow("killed before the truncation") << Interruption::Kill << FileCall::Truncate << 1 << 0;
        QTest::newRow("killed between the truncations") << Interruption::Kill << FileCall::Truncate << 2 << 0;
        QTest::newRow("killed before the time restore") << Interruption::Kill << FileCall::SetTimes << 1 << 0;
        QTest::newRow("killed before closing") << Interruption::Kill << FileCall::Close << 1 << 0;
    }

    void interruptedDehydration()
    {
        QFETCH(Interruption, interruption);
        QFETCH(FileCall, call);
        QFETCH(int, occurrence);
        QFETCH(int, error);

        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString &local = folder.local;
        const QByteArray &original = folder.original;

        // Unpinned: the next run drops the content, and it is interrupted.
        QVERIFY(folder.vfs->setPinStateInFS(local, false));
        switch (interruption) {
        case Interruption::Failure: {
            FileCallFault fault(local, call, occurrence, FileCallFault::failWith(error));
            QVERIFY(folder.sync());
            QVERIFY(fault.hasActed());
            break;
        }
        case Interruption::FileSizeLimit: {
            FileSizeLimit limit(fileSize / 2);
            QVERIFY(folder.sync());
            break;
        }
        case Interruption::Kill:
            QVERIFY(folder.killDehydrationAt(call, occurrence));
            break;
        }

        // Whatever was left, the next runs never change the server's file.
        const bool succeeded = folder.sync();
        QVERIFY2(folder.serverContent() == original, "the server's file changed");
        QCOMPARE(folder.server().find(fileName)->etag, folder.serverEtag);
        QVERIFY(succeeded);
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        // The local file is complete or a placeholder.
        const QByteArray left = status(local);
        if (left != "O") {
            QCOMPARE(left, QByteArray("F"));
            QVERIFY(fileContent(local) == original);
        }

        // Pinned again, the content comes back whole.
        QVERIFY(folder.vfs->setPinStateInFS(local, true));
        QVERIFY(folder.sync());
        QVERIFY2(folder.serverContent() == original, "the server's file changed");
        QCOMPARE(folder.server().find(fileName)->etag, folder.serverEtag);
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QCOMPARE(status(local), QByteArray("F"));
        QVERIFY(fileContent(local) == original);
    }

    // A dehydration killed after the file was marked leaves it 'D': whole,
    // emptied by the first truncation, or zeros after the second. The user
    // may write into it before the next run. What it holds then is never
    // uploaded over the server's version, which may be the only copy of the
    // original content: it becomes a conflict copy, and the file the
    // placeholder its pin asks for. A file left as it was is dehydrated.
    void userWritesAfterKilledDehydration_data()
    {
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<Aftermath>("aftermath");
        QTest::addColumn<QByteArray>("left"); // what the kill left of the content: "whole", "empty", "zeros"
        QTest::addColumn<bool>("pinnedAgain"); // the user pins the file to stay local before the run
        QTest::addColumn<Tracker>("tracker");

        QTest::newRow("killed before the truncation, left as it was")
            << FileCall::Truncate << 1 << Aftermath::Nothing << QByteArray("whole") << false << Tracker::Disconnected;
        QTest::newRow("killed before the truncation, appended to")
            << FileCall::Truncate << 1 << Aftermath::LocalAppend << QByteArray("whole") << false << Tracker::Disconnected;
        QTest::newRow("killed after the first truncation, appended to")
            << FileCall::Truncate << 2 << Aftermath::LocalAppend << QByteArray("empty") << false << Tracker::Disconnected;
        QTest::newRow("killed after the second truncation, appended to")
            << FileCall::SetTimes << 1 << Aftermath::LocalAppend << QByteArray("zeros") << false << Tracker::Disconnected;
        QTest::newRow("killed before the truncation, appended to, the server's file changed too")
            << FileCall::Truncate << 1 << Aftermath::BothChanged << QByteArray("whole") << false << Tracker::Disconnected;
        QTest::newRow("killed after the first truncation, appended to, the server's file changed too")
            << FileCall::Truncate << 2 << Aftermath::BothChanged << QByteArray("empty") << false << Tracker::Disconnected;
        // Zeros are what a dropped content reads as, but a dropped content has
        // no length but nought or the synced one.
        QTest::newRow("killed before the truncation, saved as zeros of another length")
            << FileCall::Truncate << 1 << Aftermath::ZerosWritten << QByteArray("whole") << false << Tracker::Disconnected;
        QTest::newRow("killed after the first truncation, appended to, pinned to stay local again")
            << FileCall::Truncate << 2 << Aftermath::LocalAppend << QByteArray("empty") << true << Tracker::Disconnected;
        QTest::newRow("killed after the first truncation, appended to, pinned again, the server's file changed too")
            << FileCall::Truncate << 2 << Aftermath::BothChanged << QByteArray("empty") << true << Tracker::Disconnected;
        // The status tracker reports the conflict item's own path as
        // excluded: the placeholder written there stays online only.
        QTest::newRow("killed after the status write, appended to, tracker connected")
            << FileCall::Sync << 1 << Aftermath::LocalAppend << QByteArray("whole") << false << Tracker::Connected;
        QTest::newRow("killed after the first truncation, appended to, tracker connected")
            << FileCall::Truncate << 2 << Aftermath::LocalAppend << QByteArray("empty") << false << Tracker::Connected;
        QTest::newRow("killed after the second truncation, appended to, tracker connected")
            << FileCall::SetTimes << 1 << Aftermath::LocalAppend << QByteArray("zeros") << false << Tracker::Connected;
    }

    void userWritesAfterKilledDehydration()
    {
        QFETCH(FileCall, call);
        QFETCH(int, occurrence);
        QFETCH(Aftermath, aftermath);
        QFETCH(QByteArray, left);
        QFETCH(bool, pinnedAgain);
        QFETCH(Tracker, tracker);

        HydratedFolder folder(tracker);
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString &local = folder.local;
        QVERIFY(folder.vfs->setPinStateInFS(local, false));
        QVERIFY(folder.killDehydrationAt(call, occurrence));
        QCOMPARE(status(local), QByteArray(1, NMB::WispExtConnector::dehydratingStatus));
        QByteArray content;
        if (left == "whole")
            content = folder.original;
        else if (left == "zeros")
            content = QByteArray(fileSize, '\0');
        QVERIFY(fileContent(local) == content);

        const QByteArray appended("the user's lines, written after the crash\n");
        const QByteArray zeros(fileSize / 2, '\0');
        QByteArray written = content + appended;
        if (aftermath == Aftermath::ZerosWritten) {
            written = zeros;
            QVERIFY(WispTest::writeFile(local, zeros));
        } else if (aftermath != Aftermath::Nothing) {
            QFile file(local);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(appended), qint64(appended.size()));
            file.close();
        }
        QByteArray serverVersion = folder.original;
        if (aftermath == Aftermath::BothChanged) {
            serverVersion = randomBytes(fileSize + 4096);
            QTemporaryDir scratch;
            QVERIFY(scratch.isValid());
            const QString newVersion = scratch.filePath(QStringLiteral("new"));
            QVERIFY(WispTest::writeFile(newVersion, serverVersion));
            QVERIFY(folder.server().writeFile(fileName, newVersion, 1600000000, 1600000000));
        }
        const QByteArray serverEtag = folder.server().find(fileName)->etag;
        if (pinnedAgain)
            QVERIFY(folder.vfs->setPinStateInFS(local, true));

        QVERIFY(folder.sync());
        QVERIFY2(folder.serverContent() == serverVersion, "the server's file changed");
        QCOMPARE(folder.server().find(fileName)->etag, serverEtag);
        if (pinnedAgain) {
            // The file is the server's version, downloaded.
            QCOMPARE(status(local), QByteArray("F"));
            QCOMPARE(WispTest::pin(local), QByteArray("P"));
            QVERIFY(fileContent(local) == serverVersion);
        } else {
            // The file is the placeholder of the server's version, pinned online only.
            QCOMPARE(status(local), QByteArray("O"));
            QCOMPARE(WispTest::pin(local), QByteArray("U"));
            QCOMPARE(QFileInfo(local).size(), qint64(serverVersion.size()));
            QVERIFY(fileContent(local) == QByteArray(serverVersion.size(), '\0'));
        }
        const QStringList copies = folder.conflictCopies();
        if (aftermath == Aftermath::Nothing) {
            QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
            QVERIFY2(copies.isEmpty(), qPrintable(copies.join(", ")));
        } else {
            // Kept as a conflict copy, and reported as one.
            QCOMPARE(folder.outcomes.value(fileName), SyncFileItem::Conflict);
            QCOMPARE(copies.size(), 1);
            QVERIFY2(fileContent(folder.fixture.localPath(copies.first())) == written,
                "the conflict copy does not hold what the user wrote");
            // A plain file of the user's from the start, without the marks of
            // the file it was made from.
            const QString copy = folder.fixture.localPath(copies.first());
            QVERIFY2(status(copy).isNull(), status(copy).constData());
            QVERIFY(WispTest::pin(copy).isNull());
        }

        // The next run changes nothing; the copy is an ordinary file of the
        // user's, which every run names as a conflict copy.
        const auto onlyTheCopyIsNamed = [&] {
            for (const QString &failure : std::as_const(folder.failures)) {
                if (copies.isEmpty() || !failure.startsWith(copies.first() + QStringLiteral(": ")))
                    return false;
            }
            return true;
        };
        QVERIFY(folder.sync());
        QVERIFY2(onlyTheCopyIsNamed(), qPrintable(folder.failures.join('\n')));
        QVERIFY2(folder.serverContent() == serverVersion, "the server's file changed");
        QCOMPARE(folder.server().find(fileName)->etag, serverEtag);
        QCOMPARE(folder.conflictCopies(), copies);
        if (!copies.isEmpty()) {
            const QString copy = folder.fixture.localPath(copies.first());
            QVERIFY(fileContent(copy) == written);
            QVERIFY2(status(copy).isNull(), status(copy).constData());
            QVERIFY(WispTest::pin(copy).isNull());
        }

        // Pinned again, the server's version comes back whole.
        QVERIFY(folder.vfs->setPinStateInFS(local, true));
        QVERIFY(folder.sync());
        QVERIFY2(onlyTheCopyIsNamed(), qPrintable(folder.failures.join('\n')));
        QCOMPARE(status(local), QByteArray("F"));
        QVERIFY(fileContent(local) == serverVersion);
        QVERIFY2(folder.serverContent() == serverVersion, "the server's file changed");
    }

    // The same while the server removes the file: nothing there is to be
    // kept, and the user's bytes go up as a new file, never lost.
    void userWritesAfterKilledDehydrationWhileTheServerRemoves()
    {
        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString &local = folder.local;
        QVERIFY(folder.vfs->setPinStateInFS(local, false));
        QVERIFY(folder.killDehydrationAt(FileCall::Truncate, 2));
        const QByteArray written("the user's lines, written after the crash\n");
        QVERIFY(WispTest::writeFile(local, written));
        QVERIFY(folder.server().remove(fileName));

        for (int run = 0; run < 3; ++run) {
            QVERIFY(folder.sync());
            QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
            QVERIFY2(fileContent(local) == written, "the user's bytes are gone");
        }
        QVERIFY2(folder.server().exists(fileName), "the user's file was not uploaded");
        QVERIFY(folder.serverContent() == written);
        QVERIFY(folder.conflictCopies().isEmpty());
        QVERIFY(status(local) != QByteArray(1, NMB::WispExtConnector::dehydratingStatus));
    }

    // A dehydration killed at any call from its 'D' mark to its journal write
    // is recorded by the next run as a completed one records it: a
    // placeholder, its own pin state online only. A wipe of virtual files then
    // takes it, and a server change updates the placeholder, never downloads.
    void killedDehydrationIsRecordedAsPlaceholder_data()
    {
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<int>("occurrence");

        QTest::newRow("killed before the write-through") << FileCall::Sync << 1;
        QTest::newRow("killed before the truncation") << FileCall::Truncate << 1;
        QTest::newRow("killed between the truncations") << FileCall::Truncate << 2;
        QTest::newRow("killed before the time restore") << FileCall::SetTimes << 1;
        QTest::newRow("killed before the online-only status") << FileCall::SetAttribute << 2;
        QTest::newRow("killed after the online-only status") << FileCall::Close << 1;
    }

    void killedDehydrationIsRecordedAsPlaceholder()
    {
        QFETCH(FileCall, call);
        QFETCH(int, occurrence);

        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString &local = folder.local;
        QVERIFY(folder.vfs->setPinStateInFS(local, false));
        QVERIFY(folder.killDehydrationAt(call, occurrence));

        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QCOMPARE(status(local), QByteArray("O"));
        SyncJournalFileRecord record;
        QVERIFY(folder.fixture.journal().getFileRecord(fileName, &record));
        QVERIFY(record.isValid());
        QCOMPARE(record._type, ItemTypeVirtualFile);
        const auto pinInJournal = folder.fixture.journal().internalPinStates().rawForPath(fileName.toUtf8());
        QVERIFY(pinInJournal);
        QCOMPARE(*pinInJournal, PinState::CloudOnly);

        // A server change only updates the placeholder.
        const QByteArray serverVersion = randomBytes(fileSize + 4096);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString newVersion = scratch.filePath(QStringLiteral("new"));
        QVERIFY(WispTest::writeFile(newVersion, serverVersion));
        QVERIFY(folder.server().writeFile(fileName, newVersion, 1600000000, 1600000000));
        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QCOMPARE(status(local), QByteArray("O"));
        QCOMPARE(WispTest::pin(local), QByteArray("U"));
        QCOMPARE(QFileInfo(local).size(), qint64(serverVersion.size()));
        QVERIFY2(fileContent(local) == QByteArray(serverVersion.size(), '\0'), "the file was downloaded");
        QVERIFY(folder.serverContent() == serverVersion);

        // A wipe of virtual files takes the placeholder and its record.
        folder.vfs->stop();
        SyncEngine::wipeVirtualFiles(folder.fixture.localPath(), folder.fixture.journal(), *folder.vfs);
        QVERIFY2(!QFileInfo::exists(local), "the wipe left the placeholder");
        QVERIFY(folder.fixture.journal().getFileRecord(fileName, &record));
        QVERIFY(!record.isValid());
    }

    // A dehydration killed after the content went, and the user renames the
    // file: it is the placeholder of the server's file, moved. Nothing empty
    // or of zeros goes up, and the server's content stays whole.
    void renamedAfterKilledDehydration_data()
    {
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<Tracker>("tracker");
        for (const Tracker tracker : { Tracker::Disconnected, Tracker::Connected }) {
            const char *with = tracker == Tracker::Connected ? ", tracker connected" : "";
            QTest::addRow("emptied%s", with) << FileCall::Truncate << 2 << tracker;
            QTest::addRow("zeros%s", with) << FileCall::SetTimes << 1 << tracker;
        }
    }

    void renamedAfterKilledDehydration()
    {
        QFETCH(FileCall, call);
        QFETCH(int, occurrence);
        QFETCH(Tracker, tracker);

        HydratedFolder folder(tracker);
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        QVERIFY(folder.vfs->setPinStateInFS(folder.local, false));
        QVERIFY(folder.killDehydrationAt(call, occurrence));
        const QString moved = folder.fixture.localPath(QStringLiteral("moved.bin"));
        QVERIFY(QFile::rename(folder.local, moved));

        QVERIFY(folder.restart());
        for (int run = 1; run <= 2; ++run) {
            QVERIFY(folder.sync());
            QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        }
        const QStringList onServer = folder.server().paths();
        for (const QString &path : onServer) {
            const QByteArray content = fileContent(folder.server().contentPath(path));
            QVERIFY2(content == folder.original, qPrintable(path + QStringLiteral(" holds what nobody wrote")));
        }
        QVERIFY2(!onServer.isEmpty(), "the server's file is gone");
        QCOMPARE(status(moved), QByteArray("O"));
        QVERIFY(fileContent(moved) == QByteArray(fileSize, '\0'));
    }

    // A dehydration killed between its journal writes, right before the pin
    // state: the record and the pin change together or not at all, and the
    // file the user made online only is never hydrated again by the pin of
    // before. A journal an earlier version left so (the placeholder's record,
    // the keep-local pin) is mended by the next listing.
    void killedBeforeThePinWrite_data()
    {
        QTest::addColumn<Tracker>("tracker");
        QTest::addColumn<bool>("earlierVersionsJournal");
        QTest::newRow("engine alone") << Tracker::Disconnected << false;
        QTest::newRow("tracker connected") << Tracker::Connected << false;
        QTest::newRow("an earlier version's journal") << Tracker::Disconnected << true;
        QTest::newRow("an earlier version's journal, tracker connected") << Tracker::Connected << true;
    }

    void killedBeforeThePinWrite()
    {
        QFETCH(Tracker, tracker);
        QFETCH(bool, earlierVersionsJournal);

        HydratedFolder folder(tracker);
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString &local = folder.local;
        QVERIFY(folder.vfs->setPinStateInFS(local, false));
        QVERIFY(folder.runDyingChild("WISP_DEHYDRATION_CHILD", { fileName, QStringLiteral("pin-statement"), QStringLiteral("0") }));
        QCOMPARE(status(local), QByteArray("O"));
        QCOMPARE(WispTest::pin(local), QByteArray("U"));
        SyncJournalFileRecord record;
        QVERIFY(folder.fixture.journal().getFileRecord(fileName, &record));
        auto pinInJournal = folder.fixture.journal().internalPinStates().rawForPath(fileName.toUtf8());
        QVERIFY(pinInJournal);
        QCOMPARE(*pinInJournal, PinState::KeepLocal);
        if (earlierVersionsJournal)
            QVERIFY(folder.fixture.journal().setFileRecordType(fileName, ItemTypeVirtualFile));
        else
            QCOMPARE(record._type, ItemTypeFile); // the type went back with the pin

        QVERIFY(folder.restart());
        for (int run = 1; run <= 2; ++run) {
            QVERIFY(folder.sync());
            QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
            QCOMPARE(status(local), QByteArray("O"));
            QCOMPARE(WispTest::pin(local), QByteArray("U"));
            QVERIFY2(fileContent(local) == QByteArray(fileSize, '\0'), "the file was hydrated again");
            QVERIFY(folder.fixture.journal().getFileRecord(fileName, &record));
            QCOMPARE(record._type, ItemTypeVirtualFile);
            pinInJournal = folder.fixture.journal().internalPinStates().rawForPath(fileName.toUtf8());
            QVERIFY(pinInJournal);
            QCOMPARE(*pinInJournal, PinState::CloudOnly);
        }
        QVERIFY2(folder.serverContent() == folder.original, "the server's file changed");
        QCOMPARE(folder.server().find(fileName)->etag, folder.serverEtag);
    }

    // A download of a placeholder pinned to stay local, in a folder pinned
    // online only, killed after its file took the placeholder's place and
    // before the journal recorded it: the next run recognises the finished
    // download (unmarked, the server's size and time) and records it as a
    // hydrated file with the user's pin; later server changes arrive.
    void downloadKilledBeforeItsRecord_data()
    {
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("serverEditBeforeRerun");

        for (const bool serverEdit : { false, true }) {
            const char *suffix = serverEdit ? ", then a server edit" : "";
            QTest::addRow("killed after the rename into place%s", suffix) << FileCall::SetAttribute << 1 << "before" << serverEdit;
            QTest::addRow("killed after the hydrated status%s", suffix) << FileCall::SetAttribute << 2 << "before" << serverEdit;
            QTest::addRow("killed after the pin state%s", suffix) << FileCall::SetAttribute << 2 << "after-pin-write" << serverEdit;
        }
    }

    void downloadKilledBeforeItsRecord()
    {
        QFETCH(FileCall, call);
        QFETCH(int, occurrence);
        QFETCH(QString, when);
        QFETCH(bool, serverEditBeforeRerun);

        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString name = QStringLiteral("top.txt");
        const QString path = folder.fixture.localPath(name);
        const QByteArray content = randomBytes(64 * 1024);
        QVERIFY(folder.server().addFile(name, content, 1500000000));
        QVERIFY(folder.sync());
        QCOMPARE(status(path), QByteArray("O"));
        QVERIFY(folder.vfs->setPinStateInFS(path, true));

        QVERIFY(folder.killSyncAt(name, call, occurrence, when));
        QVERIFY2(fileContent(path) == content, "the kill came before the download was in place");

        // Another client may change the file before the next run: the file
        // left in place is the version the placeholder stood for, and the
        // server's new one replaces it.
        const QByteArray expected = serverEditBeforeRerun ? randomBytes(72 * 1024) : content;
        if (serverEditBeforeRerun)
            QVERIFY(folder.changeOnServer(name, expected, 1550000000));

        QVERIFY(folder.restart());
        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QCOMPARE(status(path), QByteArray("F"));
        QCOMPARE(WispTest::pin(path), QByteArray("P"));
        QVERIFY2(fileContent(path) == expected, "the server's version is not in place");
        SyncJournalFileRecord record;
        QVERIFY(folder.fixture.journal().getFileRecord(name, &record));
        QCOMPARE(record._type, ItemTypeFile);
        const auto pinInJournal = folder.fixture.journal().internalPinStates().rawForPath(name.toUtf8());
        QVERIFY(pinInJournal);
        QCOMPARE(*pinInJournal, PinState::KeepLocal);

        const QByteArray newContent = randomBytes(80 * 1024);
        QVERIFY(folder.changeOnServer(name, newContent, 1600000000));
        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QVERIFY2(fileContent(path) == newContent, "the server's change did not arrive");
        QCOMPARE(status(path), QByteArray("F"));
        QCOMPARE(WispTest::pin(path), QByteArray("P"));
        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QVERIFY(folder.outcomes.isEmpty());
        QVERIFY(folder.serverContent() == folder.original);
    }

    // Only a download left in place by a killed run is the server's version.
    // The user's own file put in place of a placeholder while another client
    // wrote the server's file, both of one size within one second, is an
    // edit of theirs: it is kept, and the server's next version does not
    // overwrite it unseen.
    void userFileMatchingTheServersSizeAndTimeIsNoDownload()
    {
        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString name = QStringLiteral("race.txt");
        const QString path = folder.fixture.localPath(name);
        QVERIFY(folder.server().addFile(name, "BASE0\n", 1500000000));
        QVERIFY(folder.sync());
        QCOMPARE(status(path), QByteArray("O"));

        const qint64 sameSecond = 1600000000;
        QVERIFY(folder.changeOnServer(name, "SERVR\n", sameSecond));
        // Saved as editors save: a new file moved over the old one.
        const QString saved = folder.fixture.localPath(QStringLiteral("race.txt.saving"));
        QVERIFY(WispTest::writeFile(saved, "LOCAL\n"));
        QVERIFY(FileSystem::setModTime(saved, time_t(sameSecond)));
        QVERIFY(QFile::remove(path) && QFile::rename(saved, path));

        QVERIFY(folder.sync());
        // The contents differ: the user's file is kept as a conflict copy.
        QCOMPARE(folder.outcomes.value(name), SyncFileItem::Conflict);
        QVERIFY(folder.changeOnServer(name, "NEXT-VERSION\n", sameSecond + 100));
        QVERIFY(folder.sync());

        const auto holdsTheUsersText = [&] {
            const QStringList files = QDir(folder.fixture.localPath()).entryList({ QStringLiteral("race*") }, QDir::Files);
            for (const QString &file : files) {
                if (fileContent(folder.fixture.localPath(file)) == "LOCAL\n")
                    return true;
            }
            for (const QString &serverPath : folder.server().paths()) {
                if (serverPath.startsWith(QLatin1String("race")) && !folder.server().find(serverPath)->isFolder()
                    && fileContent(folder.server().contentPath(serverPath)) == "LOCAL\n")
                    return true;
            }
            return false;
        };
        QVERIFY2(holdsTheUsersText(), "the user's edit is in no file here or on the server");
    }

    // A placeholder's creation killed at any of its calls leaves nothing at
    // the file's name, or the whole placeholder: the next run makes or keeps
    // it, never takes a file of zeros for the user's (no conflict copy, no
    // download into a folder pinned online only, no upload).
    void placeholderCreationKilled_data()
    {
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<int>("occurrence");

        QTest::newRow("killed before it is opened") << FileCall::Open << 1;
        QTest::newRow("killed before its size") << FileCall::Truncate << 1;
        QTest::newRow("killed before its status") << FileCall::SetAttribute << 1;
        QTest::newRow("killed before its pin state") << FileCall::SetAttribute << 2;
        QTest::newRow("killed before its times") << FileCall::SetTimes << 1;
        QTest::newRow("killed before it is closed") << FileCall::Close << 1;
    }

    void placeholderCreationKilled()
    {
        QFETCH(FileCall, call);
        QFETCH(int, occurrence);

        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString name = QStringLiteral("new.txt");
        const QString path = folder.fixture.localPath(name);
        const QByteArray content = randomBytes(100 * 1024);
        QVERIFY(folder.server().addFile(name, content, 1500000000));
        const QByteArray etag = folder.server().find(name)->etag;

        // Its calls, under whatever name the placeholder is written.
        QVERIFY(folder.killSyncAt(name + QStringLiteral("|.new.txt.~placeholder"), call, occurrence));

        QVERIFY(folder.restart());
        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QVERIFY(folder.outcomes.isEmpty());
        QCOMPARE(status(path), QByteArray("O"));
        QCOMPARE(WispTest::pin(path), QByteArray("U"));
        QCOMPARE(QFileInfo(path).size(), qint64(content.size()));
        QCOMPARE(QFileInfo(path).lastModified().toSecsSinceEpoch(), qint64(1500000000));
        const QStringList left = QDir(folder.fixture.localPath())
                                     .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, QStringList({ fileName, name }));
        QVERIFY(fileContent(folder.fixture.remote().contentPath(name)) == content);
        QCOMPARE(folder.server().find(name)->etag, etag);
        QCOMPARE(folder.server().paths(), QStringList({ fileName, name }));
    }

    // A folder left syncing is repaired when it starts: the files still
    // marked syncing, then the folder's own status. Killed in between, the
    // next start repairs the folder although nothing below it needs it.
    void journalRepairKilledBeforeTheFolderStatus()
    {
        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString name = QStringLiteral("a.txt");
        const QString path = folder.fixture.localPath(name);
        const QString root = QDir::cleanPath(folder.fixture.localPath());
        QVERIFY(folder.server().addFile(name, "alpha", 1500000000));
        QVERIFY(folder.sync());
        QCOMPARE(status(path), QByteArray("O"));
        for (const QString &syncing : { root, path })
            QVERIFY(WispTest::setAttribute(syncing, NMB::WispExtConnector::statusAttributeName, "H50"));

        QVERIFY(folder.killSyncAt(QString(), FileCall::SetAttribute, 1));
        QCOMPARE(status(path), QByteArray("O"));
        QCOMPARE(status(root), QByteArray("H50"));

        QVERIFY(folder.restart());
        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        QVERIFY2(!status(root).startsWith('H'), status(root).constData());
        QCOMPARE(status(path), QByteArray("O"));
    }

    // A process killed while hydrations it queued wait for the host leaves
    // their flags in the journal. The next process starts the folder afresh:
    // every file pinned to stay local is hydrated by its first run.
    void hydrationsQueuedByAKilledProcess()
    {
        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        QStringList names;
        QHash<QString, QByteArray> contents;
        for (int index = 0; index < 6; ++index) {
            const QString name = QStringLiteral("pinned-%1.txt").arg(index);
            names.append(name);
            contents.insert(name, randomBytes(4096 * (index + 1)));
            QVERIFY(folder.server().addFile(name, contents.value(name), 1500000000));
        }
        QVERIFY(folder.sync());
        for (const QString &name : std::as_const(names)) {
            const QString path = folder.fixture.localPath(name);
            QCOMPARE(status(path), QByteArray("O"));
            QVERIFY(folder.vfs->setPinStateInFS(path, true));
        }

        QVERIFY(folder.runDyingChild("WISP_QUEUED_HYDRATION_CHILD", names));
        QVERIFY(folder.restart());
        QVERIFY(folder.sync());
        QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        for (const QString &name : std::as_const(names)) {
            const QString path = folder.fixture.localPath(name);
            QVERIFY2(status(path) == "F", qPrintable(name + QStringLiteral(" is not hydrated")));
            QVERIFY(fileContent(path) == contents.value(name));
            SyncJournalFileRecord record;
            QVERIFY(folder.fixture.journal().getFileRecord(name, &record));
            QVERIFY(!record._hydrating);
        }
    }
};

QTEST_GUILESS_MAIN(TestVfsMacDehydration)
#include "testvfsmacdehydration.moc"
