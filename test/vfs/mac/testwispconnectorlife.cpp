// The life of the process's connector: built on first use and retried after
// a failure, its link rebuilt while other threads use it, and a rebuild that
// fails. Each scenario needs a connector of its own, which only tests may ask for.

#include "boundedcall.h"
#include "fakewispextension.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <stdexcept>
#include <thread>

using NMB::WispExtConnector;
using Activation = FakeWispExtension::Activation;

Q_DECLARE_METATYPE(FakeWispExtension::Activation)

class TestWispConnectorLife : public QObject
{
    Q_OBJECT

private:
    const QString _serviceName = QStringLiteral("com.corvane.test.wisp.life");

private slots:
    void initTestCase() { QCoreApplication::instance()->setProperty("WispExtMachName", _serviceName); }

    void init() { HostCommandRecorder::clear(); }

    void cleanup() { WispExtConnector::resetInstanceForTesting(); }

    void failedFirstConstructionIsRetried_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<Activation>("activation");

        QTest::newRow("nothing registered") << false << Activation::Succeed;
        QTest::newRow("activation refused") << true << Activation::Fail;
        QTest::newRow("approval never given") << true << Activation::NeedsApproval;
    }

    void failedFirstConstructionIsRetried()
    {
        QFETCH(bool, registered);
        QFETCH(Activation, activation);

        std::shared_ptr<FakeWispExtension> fake;
        if (registered) {
            fake = FakeWispExtension::create(_serviceName);
            fake->setActivation(activation);
        }
        QTest::ignoreMessage(QtCriticalMsg, "Error in installExt!");
        QTest::ignoreMessage(QtCriticalMsg, "Error in WispExtConnectorPrivate constructor");
        // An activation awaiting approval may never be answered: bounded here.
        const auto thrown = callWithin(std::chrono::seconds(15), [] {
            try {
                WispExtConnector::instance(&HostCommandRecorder::record);
                return QStringLiteral("nothing thrown");
            } catch (const std::runtime_error &error) {
                return QString::fromUtf8(error.what());
            }
        });
        // A construction still waiting holds the connector's lock: nothing
        // after it could run, so the test program ends here.
        if (!thrown)
            qFatal("The connector's construction did not return within 15 s");
        QCOMPARE(*thrown, QStringLiteral("Error in WispExtConnectorPrivate constructor!"));

        // Nothing was stored: the next call builds the connector anew.
        if (!fake)
            fake = FakeWispExtension::create(_serviceName);
        fake->setActivation(Activation::Succeed);
        WispExtConnector *connector = WispExtConnector::instance(&HostCommandRecorder::record);
        QVERIFY(connector);
        QCOMPARE(WispExtConnector::instance(nullptr), connector);
        QVERIFY(connector->sendStatusToFinder("/sync/a", false, 0, true));
        QCOMPARE(HostCommandRecorder::commands(), QStringList { "STATUS:OK:/sync/a" });
    }

    void resetWhileInUse()
    {
        auto fake = FakeWispExtension::create(_serviceName);
        WispExtConnector *connector = WispExtConnector::instance(&HostCommandRecorder::record);
        QVERIFY(connector);

        // Eight threads report statuses, as workers and listers do, while the
        // link is rebuilt under them; the sanitizer build checks the memory.
        std::atomic<bool> stop { false };
        std::atomic<int> sent { 0 };
        std::vector<std::thread> senders;
        for (int i = 0; i < 8; ++i) {
            senders.emplace_back([&, i] {
                const QString path = QStringLiteral("/sync/file%1").arg(i);
                while (!stop) {
                    if (connector->sendStatusToFinder(path, true, 50, false))
                        ++sent;
                }
            });
        }
        const int rebuilds = 20;
        for (int i = 0; i < rebuilds; ++i) {
            connector->resetConnector(&HostCommandRecorder::record);
            QVERIFY(connector->vfsSetAppExcludeList(QStringLiteral("after rebuild %1").arg(i)));
        }
        QTRY_VERIFY(sent > 0);
        stop = true;
        for (auto &sender : senders)
            sender.join();

        QCOMPARE(fake->activationCount(), rebuilds + 1);
        QTRY_COMPARE(fake->requests("setAppExcludeList").size(), rebuilds);
        const QStringList commands = HostCommandRecorder::commands();
        QCOMPARE(commands.size(), sent.load());
        QVERIFY(commands.first().startsWith("STATUS:SYNC_50:/sync/file"));
        // Only the newest link is still up.
        QVERIFY(fake->waitForClients());
        QCOMPARE(fake->liveConnectionCount(), 1);
    }

    void failedRebuildLeavesNoLink()
    {
        auto fake = FakeWispExtension::create(_serviceName);
        WispExtConnector *connector = WispExtConnector::instance(&HostCommandRecorder::record);
        QVERIFY(connector);
        bool isPlaceholder = false, isSyncing = false;

        fake->setActivation(Activation::Fail);
        QTest::ignoreMessage(QtCriticalMsg, "Error in installExt!");
        QTest::ignoreMessage(QtCriticalMsg, "Error in WispExtConnectorPrivate constructor");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, connector->resetConnector(&HostCommandRecorder::record));
        QCOMPARE(fake->activationCount(), 2);

        // Without a link, every request fails quietly, and a rebuild is not tried again.
        QTest::failOnWarning(QRegularExpression("^(Connector not initialized|No execute command|Error in|Cannot)"));
        QVERIFY(!connector->sendStatusToFinder("/sync/a", false, 0, true));
        QVERIFY(!connector->vfsStart("drive", "key", "/sync", isPlaceholder, isSyncing));
        QVERIFY(!connector->vfsStop("drive", "key"));
        QVERIFY(!connector->vfsSetAppExcludeList("org.a"));
        QHash<QString, QString> apps;
        QVERIFY(!connector->vfsGetFetchingAppList(apps));
        fake->setActivation(Activation::Succeed);
        connector->resetConnector(&HostCommandRecorder::record);
        QCOMPARE(fake->activationCount(), 2);
        QVERIFY(HostCommandRecorder::commands().isEmpty());
        QVERIFY(fake->waitForClients());
        QCOMPARE(fake->liveConnectionCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestWispConnectorLife)
#include "testwispconnectorlife.moc"
