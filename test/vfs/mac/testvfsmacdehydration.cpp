// A dehydration in the macOS mode that fails or is killed at any step: the
// sync runs that follow never change the server's file, and the local file is
// either complete or a placeholder, from which the content comes back whole.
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
#include "syncjournaldb.h"
#include "vfsmac.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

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

} // namespace

Q_DECLARE_METATYPE(Interruption)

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

        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        REQUIRE_USER_ATTRIBUTES_IN_PATH(fixture.localPath());
        fixture.account()->setDavUser(fixture.dav().user());
        RemoteTree &server = fixture.remote();
        const QByteArray original = randomBytes(fileSize);
        QVERIFY(server.addFile(fileName, original, 1500000000));
        const QString serverFile = server.contentPath(fileName);

        QSharedPointer<Vfs> vfs(new NMB::VfsMac(&HostCommandRecorder::record));
        VfsSetupParams params;
        params.localPath = fixture.localPath();
        params.journal = &fixture.journal();
        params.account = fixture.account();
        params.folderKey = QStringLiteral("dehydration");
        QString setupError;
        QVERIFY(vfs->start(params, setupError));
        SyncOptions options;
        options._vfs = vfs;
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        engine.setOptions(options);
        QStringList failures;

        // Synced and hydrated: a placeholder, pinned, then downloaded.
        const QString local = fixture.localPath(fileName);
        QVERIFY(runOnce(engine, failures));
        QVERIFY(vfs->setPinStateInFS(local, true));
        QVERIFY(runOnce(engine, failures));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QCOMPARE(status(local), QByteArray("F"));
        QVERIFY(fileContent(local) == original);
        const QByteArray serverEtag = server.find(fileName)->etag;

        // Unpinned: the next run drops the content, and it is interrupted.
        QVERIFY(vfs->setPinStateInFS(local, false));
        switch (interruption) {
        case Interruption::Failure: {
            FileCallFault fault(local, call, occurrence, FileCallFault::failWith(error));
            QVERIFY(runOnce(engine, failures));
            QVERIFY(fault.hasActed());
            break;
        }
        case Interruption::FileSizeLimit: {
            FileSizeLimit limit(fileSize / 2);
            QVERIFY(runOnce(engine, failures));
            break;
        }
        case Interruption::Kill: {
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
            break;
        }
        }

        // Whatever was left, the next runs never change the server's file.
        failures.clear();
        const bool succeeded = runOnce(engine, failures);
        QVERIFY2(fileContent(serverFile) == original, "the server's file changed");
        QCOMPARE(server.find(fileName)->etag, serverEtag);
        QVERIFY(succeeded);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        // The local file is complete or a placeholder.
        const QByteArray left = status(local);
        if (left != "O") {
            QCOMPARE(left, QByteArray("F"));
            QVERIFY(fileContent(local) == original);
        }

        // Pinned again, the content comes back whole.
        QVERIFY(vfs->setPinStateInFS(local, true));
        QVERIFY(runOnce(engine, failures));
        QVERIFY2(fileContent(serverFile) == original, "the server's file changed");
        QCOMPARE(server.find(fileName)->etag, serverEtag);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QCOMPARE(status(local), QByteArray("F"));
        QVERIFY(fileContent(local) == original);
    }
};

QTEST_GUILESS_MAIN(TestVfsMacDehydration)
#include "testvfsmacdehydration.moc"
