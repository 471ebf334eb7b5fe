// Sync runs of the engine in the macOS mode, with the plug-in loaded as the
// loader loads it, the fake extension, a real journal and the test server.
// The test plays the host: it fetches the content the plug-in asks for and
// reports it through `updateFetchStatus`.

#include "account.h"
#include "attributefolder.h"
#include "davserver.h"
#include "discoverydriver.h"
#include "enginerun.h"
#include "fakewispextension.h"
#include "isolatedhome.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncfilestatus.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "vfs.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QPluginLoader>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace LNT;
using namespace LNT::Test;
using WispTest::fileContent;

namespace {

const QString serviceName = QStringLiteral("com.corvane.test.wisp.sync");

/// "status/pin" of a path, "-" for a missing attribute.
QString marks(const QString &path)
{
    const QByteArray status = WispTest::attribute(path, NMB::WispExtConnector::statusAttributeName);
    const QByteArray pin = WispTest::attribute(path, NMB::WispExtConnector::pinStateAttributeName);
    return QString::fromLatin1(status.isNull() ? "-" : status) + QLatin1Char('/')
        + QString::fromLatin1(pin.isNull() ? "-" : pin);
}

} // namespace

class TestVfsMacSync : public QObject
{
    Q_OBJECT

    IsolatedHome _home;
    QPluginLoader _loader { QString::fromLocal8Bit(qgetenv("WISP_PLUGIN")) };
    std::shared_ptr<FakeWispExtension> _fake;

private slots:
    void initTestCase()
    {
        QVERIFY(_home.enter());
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        QCoreApplication::instance()->setProperty("WispExtMachName", serviceName);
        _fake = FakeWispExtension::create(serviceName);
        QVERIFY2(_loader.load(), qPrintable(_loader.errorString()));
    }

    void syncInMacMode()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        REQUIRE_USER_ATTRIBUTES_IN_PATH(fixture.localPath());
        fixture.account()->setDavUser(fixture.dav().user());
        RemoteTree &server = fixture.remote();
        const qint64 past = 1500000000;
        QVERIFY(server.addFile(QStringLiteral("top.txt"), "top content", past));
        QVERIFY(server.addFolder(QStringLiteral("A"), past));
        QVERIFY(server.addFile(QStringLiteral("A/s1.txt"), "server one", past));

        auto *factory = qobject_cast<PluginFactory *>(_loader.instance());
        QVERIFY(factory);
        QSharedPointer<Vfs> vfs(qobject_cast<Vfs *>(factory->create(&HostCommandRecorder::record, nullptr)));
        QVERIFY(vfs);
        VfsSetupParams params;
        params.localPath = fixture.localPath();
        params.journal = &fixture.journal();
        params.account = fixture.account();
        params.folderKey = QStringLiteral("sync");
        QString error;
        QVERIFY(vfs->start(params, error));
        // Stopped before the journal goes, as the host does: the engine's
        // discovery may hold the plug-in beyond this function.
        const auto stopPlugin = qScopeGuard([&] { vfs->stop(); });
        // The registration marks the root online only, pinned 'U'.
        QCOMPARE(marks(fixture.localPath()), QStringLiteral("O/U"));

        SyncOptions options;
        options._vfs = vfs;
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        engine.setOptions(options);
        QStringList failures;

        // New server files become placeholders of the server's size, without content.
        QVERIFY(runOnce(engine, failures));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        const QString top = fixture.localPath(QStringLiteral("top.txt"));
        const QString s1 = fixture.localPath(QStringLiteral("A/s1.txt"));
        QCOMPARE(marks(top), QStringLiteral("O/U"));
        QCOMPARE(fileContent(top), QByteArray(11, '\0'));
        QCOMPARE(fileContent(s1), QByteArray(10, '\0'));
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("top.txt"), &record) && record.isValid());
        QCOMPARE(record._type, ItemTypeVirtualFile);

        // Pinned, it is downloaded by the next run and marked hydrated.
        QVERIFY(vfs->setPinStateInFS(top, true));
        QVERIFY(runOnce(engine, failures));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QCOMPARE(fileContent(top), QByteArray("top content"));
        QCOMPARE(marks(top), QStringLiteral("F/P"));

        // A hydration the host performs.
        HostCommandRecorder::clear();
        QVERIFY(vfs->setPinStateInFS(s1, true));
        vfs->fileStatusChanged(s1, SyncFileStatus(SyncFileStatus::Sync));
        QTRY_COMPARE(HostCommandRecorder::commands().filter(QStringLiteral("MAKE_AVAILABLE_LOCALLY_DIRECT:")),
            QStringList { QStringLiteral("MAKE_AVAILABLE_LOCALLY_DIRECT:") + s1 });
        QTemporaryDir downloads;
        const QString download = downloads.filePath(QStringLiteral("s1"));
        QVERIFY(QFile::copy(server.storagePath() + QStringLiteral("/A/s1.txt"), download));
        bool canceled = false, finished = false;
        QVERIFY(vfs->updateFetchStatus(download, s1, 10, canceled, finished, true));
        QVERIFY(finished);
        QCOMPARE(fileContent(s1), QByteArray("server one"));
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("A/s1.txt"), &record) && record.isValid());
        QCOMPARE(record._type, ItemTypeFile);
        QCOMPARE(*vfs->pinStateInDb(QStringLiteral("A/s1.txt")), PinState::KeepLocal);

        // A local folder with files is uploaded; its files stay hydrated.
        QVERIFY(fixture.writeLocalFile(QStringLiteral("L/l1.txt"), "local one", past));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("L/sub/l2.txt"), "local two", past));
        QVERIFY(runOnce(engine, failures));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        const QString l1 = fixture.localPath(QStringLiteral("L/l1.txt"));
        const QString l2 = fixture.localPath(QStringLiteral("L/sub/l2.txt"));
        QCOMPARE(marks(l1), QStringLiteral("F/P"));
        QCOMPARE(marks(l2), QStringLiteral("F/P"));
        QVERIFY(server.find(QStringLiteral("L/sub/l2.txt")));

        // A metadata change on the server leaves their content.
        QVERIFY(server.setModificationTime(QStringLiteral("L/l1.txt"), past + 500));
        QVERIFY(server.touch(QStringLiteral("L/l1.txt")));
        QVERIFY(runOnce(engine, failures));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QCOMPARE(fileContent(l1), QByteArray("local one"));
        QCOMPARE(fileContent(l2), QByteArray("local two"));

        // Wiping the virtual files removes placeholders only.
        SyncEngine::wipeVirtualFiles(fixture.localPath(), fixture.journal(), *vfs);
        QCOMPARE(fileContent(l1), QByteArray("local one"));
        QCOMPARE(fileContent(l2), QByteArray("local two"));
        QCOMPARE(fileContent(top), QByteArray("top content"));
        QCOMPARE(fileContent(s1), QByteArray("server one"));
    }
};

QTEST_GUILESS_MAIN(TestVfsMacSync)
#include "testvfsmacsync.moc"
