// Whole sync runs of the engine against the WebDAV test server on 127.0.0.1,
// a real local folder and a real journal.

#include "discoverydriver.h"
#include "errorcategory.h"
#include "progressinfo.h"
#include "remotetree.h"
#include "syncengine.h"
#include "suffixtestvfs.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace LNT;
using namespace LNT::Test;

namespace {

/// Suffix mode, but the suffix was never set.
class SuffixlessVfs : public SuffixTestVfs
{
public:
    QString fileSuffix() const override { return {}; }
};

/// The engine's signals of one run, in order, as short names.
class SignalRecorder : public QObject
{
public:
    explicit SignalRecorder(SyncEngine &engine)
    {
        connect(&engine, &SyncEngine::rootEtag, this, [this] { events << QStringLiteral("rootEtag"); });
        connect(&engine, &SyncEngine::aboutToPropagate, this, [this] { events << QStringLiteral("aboutToPropagate"); });
        connect(&engine, &SyncEngine::started, this, [this] { events << QStringLiteral("started"); });
        connect(&engine, &SyncEngine::itemCompleted, this,
            [this](const SyncFileItemPtr &item) { completed << item->_file; });
        connect(&engine, &SyncEngine::transmissionProgress, this, [this](const ProgressInfo &progress) {
            const QString status = QStringLiteral("status%1").arg(progress.status());
            if (events.isEmpty() || events.last() != status)
                events << status;
        });
        connect(&engine, &SyncEngine::syncError, this,
            [this](const QString &message, ErrorCategory) { errors << message; });
        connect(&engine, &SyncEngine::finished, this,
            [this](bool success) { events << QStringLiteral("finished(%1)").arg(success ? "true" : "false"); ++finishedCount; });
    }

    bool waitForFinished(int timeout = 60000)
    {
        return QTest::qWaitFor([this] { return finishedCount > 0; }, timeout);
    }

    QStringList events;
    QStringList completed;
    QStringList errors;
    int finishedCount = 0;
};

} // namespace

class TestSyncEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Local removals go to the trash: keep it inside a temporary home.
        QVERIFY(_home.isValid());
        qputenv("HOME", _home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (_home.path() + QStringLiteral("/data")).toUtf8());
    }

    // A whole run against the server: the phases in order, one finished(true),
    // the server's folders created locally, and a second run of the same
    // engine without a root etag.
    void wholeRunSignalOrder()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A")));
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A/B")));

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        {
            SignalRecorder recorder(engine);
            engine.startSync();
            QVERIFY(recorder.waitForFinished());
            QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.join(QLatin1Char('\n'))));
            QCOMPARE(recorder.finishedCount, 1);
            const QStringList expectedOrder = { QStringLiteral("status0"), QStringLiteral("status1"),
                QStringLiteral("rootEtag"), QStringLiteral("status2"), QStringLiteral("aboutToPropagate"),
                QStringLiteral("status3"), QStringLiteral("status4"), QStringLiteral("finished(true)") };
            QStringList phases = recorder.events;
            phases.removeDuplicates();
            // The two server folders are created locally, so the run starts
            // propagating after it announced it.
            const qsizetype startedAt = phases.indexOf(QStringLiteral("started"));
            QVERIFY(startedAt > phases.indexOf(QStringLiteral("aboutToPropagate")));
            phases.removeAt(startedAt);
            QCOMPARE(phases, expectedOrder);
            QVERIFY(QFileInfo(fixture.localPath(QStringLiteral("A/B"))).isDir());
            QCOMPARE(engine.followUp(), SyncFollowUp::None);
            QVERIFY(!SyncEngine::s_anySyncRunning);
            QVERIFY(!engine.isSyncRunning());
        }

        SignalRecorder second(engine);
        engine.startSync();
        QVERIFY(second.waitForFinished());
        QCOMPARE(second.finishedCount, 1);
        QVERIFY(second.errors.isEmpty());
        QVERIFY(!second.events.contains(QStringLiteral("rootEtag")));
        QVERIFY(!second.events.contains(QStringLiteral("started")));
        QVERIFY(second.events.contains(QStringLiteral("aboutToPropagate")));
        QCOMPARE(second.events.last(), QStringLiteral("finished(true)"));
    }

    void earlyFailure_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::addColumn<SyncFollowUp>("followUp");
        QTest::newRow("missing folder") << "missing folder" << "Unable to find local sync folder." << SyncFollowUp::Delayed;
        QTest::newRow("journal cannot be opened")
            << "journal" << "Unable to open or create the local sync database. Make sure you have write access in the sync folder."
            << SyncFollowUp::None;
        QTest::newRow("suffix mode without suffix")
            << "suffix" << "Using virtual files with suffix, but suffix is not set" << SyncFollowUp::None;
    }

    void earlyFailure()
    {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QFETCH(SyncFollowUp, followUp);

        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QTemporaryDir scratch;
        QString localPath = fixture.localPath();
        // A directory standing where the journal file should be.
        const QString journalPath = scratch.path() + QStringLiteral("/journal.db");
        SyncJournalDb blockedJournal(journalPath);
        SyncJournalDb *journal = &fixture.journal();
        if (failure == QLatin1String("missing folder")) {
            localPath = scratch.path() + QStringLiteral("/does-not-exist/");
        } else if (failure == QLatin1String("suffix")) {
            SyncOptions options;
            options._vfs = QSharedPointer<SuffixlessVfs>::create();
            fixture.options = options;
        } else {
            QVERIFY(QDir().mkpath(journalPath));
            journal = &blockedJournal;
        }

        SyncEngine engine(fixture.account(), localPath, QStringLiteral("/"), journal);
        engine.setOptions(fixture.options);
        SignalRecorder recorder(engine);
        engine.startSync();
        // The failure ends the run before startSync returns.
        QCOMPARE(recorder.errors, QStringList { message });
        QCOMPARE(recorder.finishedCount, 1);
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(false)"));
        QCOMPARE(engine.followUp(), followUp);
        QVERIFY(!SyncEngine::s_anySyncRunning);
        QVERIFY(!engine.isSyncRunning());
    }

    void oneRunAtATime()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A")));
        DiscoveryDriver other;
        QVERIFY(other.isValid());

        SyncEngine first(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SyncEngine second(other.account(), other.localPath(), QStringLiteral("/"), &other.journal());
        SignalRecorder firstRecorder(first);
        SignalRecorder secondRecorder(second);

        first.startSync();
        QVERIFY(first.isSyncRunning());
        // Refused: the same engine again, and another engine of the process.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"false\"")));
        first.startSync();
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"false\"")));
        second.startSync();
        QVERIFY(secondRecorder.events.isEmpty());
        QVERIFY(!second.isSyncRunning());

        QVERIFY(firstRecorder.waitForFinished());
        QCOMPARE(firstRecorder.finishedCount, 1);
        QCOMPARE(firstRecorder.events.last(), QStringLiteral("finished(true)"));
        QVERIFY(secondRecorder.events.isEmpty());

        // After the first has finished, the second may run.
        second.startSync();
        QVERIFY(secondRecorder.waitForFinished());
        QCOMPARE(secondRecorder.finishedCount, 1);
    }

    void abortDuringDiscovery()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A")));
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);

        // Idle: nothing happens.
        engine.abort();
        QVERIFY(recorder.events.isEmpty());

        engine.startSync();
        engine.abort();
        QCOMPARE(recorder.errors, QStringList { QStringLiteral("Aborted") });
        QCOMPARE(recorder.finishedCount, 1);
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(false)"));
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // The listing still in flight must not reach the engine any more.
        QTest::qWait(200);
        QCOMPARE(recorder.finishedCount, 1);
        QVERIFY(!recorder.events.contains(QStringLiteral("aboutToPropagate")));
    }

    void destroyedWhilePropagatingReleasesTheProcessFlag()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A")));
        {
            SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
            // The loop ends right after the pass that starts propagation, before
            // the propagator's first job has run.
            QEventLoop loop;
            bool propagating = false;
            connect(&engine, &SyncEngine::aboutToPropagate, &loop, [&propagating, &loop] {
                propagating = true;
                loop.quit();
            });
            int finishedCount = 0;
            connect(&engine, &SyncEngine::finished, this, [&finishedCount] { ++finishedCount; });
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            engine.startSync();
            loop.exec();
            QVERIFY(propagating);
            QCOMPARE(finishedCount, 0);
            QVERIFY(SyncEngine::s_anySyncRunning);
        }
        // The engine is gone mid-run; another engine can still start.
        QVERIFY(!SyncEngine::s_anySyncRunning);
        SyncEngine next(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(next);
        next.startSync();
        QVERIFY(recorder.waitForFinished());
        QCOMPARE(recorder.finishedCount, 1);
    }

    void restoreOldFiles()
    {
        auto makeItem = [](const QString &file, SyncFileItem::Direction direction, int instruction) {
            auto item = SyncFileItemPtr::create();
            item->_file = file;
            item->_direction = direction;
            item->_instruction = instruction;
            return item;
        };
        SyncFileItemVector items;
        items << makeItem(QStringLiteral("changed"), SyncFileItem::Down, TIDEL_INSTRUCTION_SYNC);
        items << makeItem(QStringLiteral("removed"), SyncFileItem::Down, TIDEL_INSTRUCTION_REMOVE);
        items << makeItem(QStringLiteral("renamed"), SyncFileItem::Down, TIDEL_INSTRUCTION_RENAME);
        items << makeItem(QStringLiteral("uploaded"), SyncFileItem::Up, TIDEL_INSTRUCTION_SYNC);
        items << makeItem(QStringLiteral("removedOnServer"), SyncFileItem::Up, TIDEL_INSTRUCTION_REMOVE);
        SyncEngine::restoreOldFiles(items);
        QCOMPARE(items[0]->_instruction, int(TIDEL_INSTRUCTION_CONFLICT));
        QCOMPARE(items[0]->_direction, SyncFileItem::Down);
        QCOMPARE(items[1]->_instruction, int(TIDEL_INSTRUCTION_NEW));
        QCOMPARE(items[1]->_direction, SyncFileItem::Up);
        QCOMPARE(items[2]->_instruction, int(TIDEL_INSTRUCTION_RENAME));
        QCOMPARE(items[3]->_instruction, int(TIDEL_INSTRUCTION_SYNC));
        QCOMPARE(items[4]->_instruction, int(TIDEL_INSTRUCTION_REMOVE));
        QCOMPARE(items[4]->_direction, SyncFileItem::Up);
    }

private:
    QTemporaryDir _home;
};

QTEST_GUILESS_MAIN(TestSyncEngine)
#include "testsyncengine.moc"
