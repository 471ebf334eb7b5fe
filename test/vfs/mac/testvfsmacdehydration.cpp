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
#include "filesizelimit.h"
#include "isolatedhome.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncfileitem.h"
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

/// A sync folder in the macOS mode against the test server, with one file
/// synced and hydrated, and the engine that syncs it.
class HydratedFolder
{
public:
    HydratedFolder()
        : original(randomBytes(fileSize))
        , local(fixture.localPath(fileName))
    {
    }

    /// Syncs the file and hydrates it; false (a test failure logged) when
    /// either went wrong.
    bool start()
    {
        [&] {
            QVERIFY(fixture.isValid());
            fixture.account()->setDavUser(fixture.dav().user());
            QVERIFY(server().addFile(fileName, original, 1500000000));

            vfs.reset(new NMB::VfsMac(&HostCommandRecorder::record));
            VfsSetupParams params;
            params.localPath = fixture.localPath();
            params.journal = &fixture.journal();
            params.account = fixture.account();
            params.folderKey = QStringLiteral("dehydration");
            QString setupError;
            QVERIFY(vfs->start(params, setupError));
            SyncOptions options;
            options._vfs = vfs;
            engine = std::make_unique<SyncEngine>(
                fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
            engine->setOptions(options);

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

    /// Another process dehydrates the file, as the host would, and dies by
    /// SIGKILL at the call; false (a test failure logged) if it did not.
    bool killDehydrationAt(FileCall call, int occurrence)
    {
        [&] {
            // The journal is the dying process's now, as it would be the host's.
            const QString journalPath = fixture.journal().databaseFilePath();
            fixture.journal().close();
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QString::fromLocal8Bit(qgetenv("WISP_DEHYDRATION_CHILD")),
                { serviceName, fixture.localPath(), journalPath, fileName, QString::number(int(call)),
                    QString::number(occurrence) });
            QVERIFY2(child.waitForFinished(60000), "the dehydrating process did not end");
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        }();
        return !QTest::currentTestFailed();
    }

    /// One engine run, its failures in `failures` and each item's status in
    /// `outcomes` (both cleared first).
    bool sync()
    {
        failures.clear();
        outcomes.clear();
        QObject context;
        QObject::connect(engine.get(), &SyncEngine::itemCompleted, &context,
            [this](const SyncFileItemPtr &item) { outcomes.insert(item->_file, item->_status); });
        return runOnce(*engine, failures);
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
};

} // namespace

Q_DECLARE_METATYPE(Interruption)
Q_DECLARE_METATYPE(Aftermath)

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

    // A dehydration killed after the file was marked and before its content
    // went leaves the whole file marked 'D'. The user may write into it before
    // the next run: those bytes are synced as any edit, never cut; a file left
    // as it was is dehydrated.
    void editAfterKilledDehydration_data()
    {
        QTest::addColumn<Aftermath>("aftermath");
        QTest::newRow("left as it was") << Aftermath::Nothing;
        QTest::newRow("appended to") << Aftermath::LocalAppend;
        QTest::newRow("appended to, the server's file changed too") << Aftermath::BothChanged;
        // Zeros are what a dropped content reads as, but a dropped content has
        // no length but nought or the synced one.
        QTest::newRow("saved as zeros of another length") << Aftermath::ZerosWritten;
    }

    void editAfterKilledDehydration()
    {
        QFETCH(Aftermath, aftermath);

        HydratedFolder folder;
        REQUIRE_USER_ATTRIBUTES_IN_PATH(folder.fixture.localPath());
        QVERIFY(folder.start());
        const QString &local = folder.local;
        QVERIFY(folder.vfs->setPinStateInFS(local, false));
        QVERIFY(folder.killDehydrationAt(FileCall::Truncate, 1));
        QCOMPARE(status(local), QByteArray(1, NMB::WispExtConnector::dehydratingStatus));
        QVERIFY(fileContent(local) == folder.original);

        const QByteArray appended("the user's lines, written after the crash\n");
        const QByteArray edited = folder.original + appended;
        const QByteArray serverVersion = randomBytes(fileSize);
        const QByteArray zeros(fileSize / 2, '\0');
        if (aftermath == Aftermath::ZerosWritten) {
            QFile file(local);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(zeros), qint64(zeros.size()));
            file.close();
        } else if (aftermath != Aftermath::Nothing) {
            QFile file(local);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(appended), qint64(appended.size()));
            file.close();
        }
        if (aftermath == Aftermath::BothChanged) {
            QTemporaryDir scratch;
            QVERIFY(scratch.isValid());
            const QString newVersion = scratch.filePath(QStringLiteral("new"));
            QFile file(newVersion);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(serverVersion), qint64(serverVersion.size()));
            file.close();
            QVERIFY(folder.server().writeFile(fileName, newVersion, 1600000000, 1600000000));
        }

        QVERIFY(folder.sync());
        if (aftermath == Aftermath::BothChanged)
            QCOMPARE(folder.outcomes.value(fileName), SyncFileItem::Conflict);
        else
            QVERIFY2(folder.failures.isEmpty(), qPrintable(folder.failures.join('\n')));
        switch (aftermath) {
        case Aftermath::Nothing:
            QCOMPARE(status(local), QByteArray("O"));
            QCOMPARE(fileContent(local), QByteArray(fileSize, '\0'));
            QVERIFY2(folder.serverContent() == folder.original, "the server's file changed");
            QCOMPARE(folder.server().find(fileName)->etag, folder.serverEtag);
            break;
        case Aftermath::LocalAppend:
            QVERIFY2(folder.serverContent() == edited, "the user's edit did not reach the server");
            QVERIFY(fileContent(local) == edited);
            break;
        case Aftermath::ZerosWritten:
            QVERIFY2(folder.serverContent() == zeros, "the user's file did not reach the server");
            QVERIFY(fileContent(local) == zeros);
            break;
        case Aftermath::BothChanged: {
            QVERIFY2(folder.serverContent() == serverVersion, "the server's new version was overwritten");
            QVERIFY(fileContent(local) == serverVersion);
            const QStringList copies = QDir(folder.fixture.localPath())
                                           .entryList({ QStringLiteral("big (conflicted copy*") }, QDir::Files);
            QCOMPARE(copies.size(), 1);
            QVERIFY2(fileContent(folder.fixture.localPath(copies.first())) == edited,
                "the conflict copy does not hold the user's edit");
            break;
        }
        }
    }
};

QTEST_GUILESS_MAIN(TestVfsMacDehydration)
#include "testvfsmacdehydration.moc"
