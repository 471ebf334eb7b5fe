/*
 * Checks the text that a sync status turns into for the socket API and how two statuses compare. A
 * status pairs a tag with a shared flag, and the table gives the text for both states of that
 * flag. The flag is switched on the same object between the two comparisons, so the text has to
 * follow the current state.
 */
#include "syncfilestatus.h"

#include <QtTest>

using namespace LNT;

class TestSyncFileStatus : public QObject
{
    Q_OBJECT

private slots:
    void socketText_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sharedText");
        // Nop is the one tag here that gets no +SWM suffix when shared.
        QTest::newRow("nop") << int(SyncFileStatus::Nop) << "NOP" << "NOP";
        QTest::newRow("sync") << int(SyncFileStatus::Sync) << "SYNC" << "SYNC+SWM";
        QTest::newRow("ignore") << int(SyncFileStatus::Ignore) << "IGNORE" << "IGNORE+SWM";
        QTest::newRow("ok") << int(SyncFileStatus::Ok) << "OK" << "OK+SWM";
        QTest::newRow("error") << int(SyncFileStatus::Error) << "ERROR" << "ERROR+SWM";
        // Excluded has the same text as Ignore, so a tag cannot be recovered from its text.
        QTest::newRow("excluded") << int(SyncFileStatus::Excluded) << "IGNORE" << "IGNORE+SWM";
        QTest::newRow("online") << int(SyncFileStatus::Online) << "ONLINE" << "ONLINE+SWM";
    }
    void socketText()
    {
        QFETCH(int, tag);
        QFETCH(QString, text);
        QFETCH(QString, sharedText);
        SyncFileStatus status(static_cast<SyncFileStatus::SyncFileStatusTag>(tag));
        QCOMPARE(status.toSocketAPIString(), text);
        status.setShared(true);
        QCOMPARE(status.toSocketAPIString(), sharedText);
    }

    void equality()
    {
        SyncFileStatus status;
        QCOMPARE(status.tag(), SyncFileStatus::Nop);
        QVERIFY(!status.shared());
        SyncFileStatus other(SyncFileStatus::Ok);
        QVERIFY(status != other);
        status.set(SyncFileStatus::Ok);
        QVERIFY(status == other);
        status.setShared(true);
        // Both sides hold the tag Ok by now, so only the shared flag can make them differ.
        QVERIFY(status != other);
        QCOMPARE(QVariant::fromValue(status).value<SyncFileStatus>(), status);
    }
};

QTEST_GUILESS_MAIN(TestSyncFileStatus)
#include "testsyncfilestatus.moc"
