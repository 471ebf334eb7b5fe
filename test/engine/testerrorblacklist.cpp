/*
 * Checks how ErrorBlacklistCheck decides whether an item that failed earlier is skipped in this
 * run. Apart from the case without a journal, each test writes entries into a real journal in a
 * temporary folder, stops the check's clock at `now` and passes a newly built item to
 * checkErrorBlacklisting. The answer shows in two places: the return value, and the item itself,
 * whose instruction, status, error text and _hasBlacklistEntry the check may change. Two tests are
 * driven by tables, one for matching an item against its entry and one for the wording of the
 * remaining wait.
 */
#include "errorblacklistcheck.h"
#include "syncjournaldb.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace LNT;

namespace {

// In seconds. Entries are dated relative to this value and the check's clock returns it, so the
// time left is exact however long a test takes.
constexpr qint64 now = 1700000000;

/// A journal in a temporary folder, and a check on it whose clock stands at `now`.
struct BlacklistFixture
{
    // The callback captures `this` to count its calls, so a fixture has to stay at the address
    // where it was built.
    BlacklistFixture()
        : journal(dir.filePath(QStringLiteral(".sync_test.db")))
        , check(&journal, [this] { ++insufficientRemoteStorageCalls; })
    {
        check.setClock([] { return now; });
    }

    // Writes one entry straight into the journal. It runs out at lastTryTime + ignoreDuration,
    // both in seconds: now - 100 with 3600 leaves 3500 seconds. The error string is fixed because
    // the tests expect it at the start of the item's message.
    void addEntry(const QString &file, const QByteArray &etag, qint64 modtime, const QString &renameTarget,
        qint64 lastTryTime, qint64 ignoreDuration,
        SyncJournalErrorBlacklistRecord::Category category = SyncJournalErrorBlacklistRecord::Normal)
    {
        SyncJournalErrorBlacklistRecord entry;
        entry._file = file;
        entry._lastTryEtag = etag;
        entry._lastTryModtime = modtime;
        entry._renameTarget = renameTarget;
        entry._lastTryTime = lastTryTime;
        entry._ignoreDuration = ignoreDuration;
        entry._retryCount = 2;
        entry._errorString = QStringLiteral("Server said no");
        entry._errorCategory = category;
        journal.setErrorBlacklistEntry(entry);
    }

    // The order of these members matters: the journal's path comes from dir, and check takes the
    // journal's address and a callback on the counter. Destruction runs backwards, so the journal
    // goes before its folder is removed.
    QTemporaryDir dir;
    SyncJournalDb journal;
    int insufficientRemoteStorageCalls = 0;
    ErrorBlacklistCheck check;
};

// Builds an item that is due to be synced. Since the instruction starts as SYNC, an item that ends
// up as IGNORE was changed by the check.
SyncFileItem itemOf(const QString &file, SyncFileItem::Direction direction, const QByteArray &etag, qint64 modtime,
    const QString &renameTarget = QString())
{
    SyncFileItem item;
    item._file = file;
    item._direction = direction;
    item._etag = etag;
    item._modtime = modtime;
    item._renameTarget = renameTarget;
    item._instruction = TIDEL_INSTRUCTION_SYNC;
    item._type = ItemTypeFile;
    return item;
}

} // namespace

class TestErrorBlacklist : public QObject
{
    Q_OBJECT

private slots:
    // Each row sets one item against one entry for the same file. Every entry carries an etag or a
    // modification time, as one with neither would not be valid. Rows that block must use `hour`,
    // because decision() compares the message with a fixed wait of 58 minutes.
    void decision_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QByteArray>("itemEtag");
        QTest::addColumn<qint64>("itemModtime");
        QTest::addColumn<QString>("itemRenameTarget");
        QTest::addColumn<QByteArray>("entryEtag");
        QTest::addColumn<qint64>("entryModtime");
        QTest::addColumn<QString>("entryRenameTarget");
        QTest::addColumn<qint64>("ignoreDuration"); // the entry's last try was 100 s ago
        QTest::addColumn<bool>("blocked");

        const int down = SyncFileItem::Down;
        const int up = SyncFileItem::Up;
        const int none = SyncFileItem::None;
        const qint64 hour = 3600;
        const qint64 gone = 100; // expires exactly now
        const QString noTarget;
        const QString target = QStringLiteral("b.txt");

        // The modification times differ (5 and 7) and the item is still blocked: for a download
        // the etag decides.
        QTest::newRow("down, same etag") << down << QByteArray("e1") << 5LL << noTarget << QByteArray("e1") << 7LL << noTarget << hour << true;
        QTest::newRow("down, other etag") << down << QByteArray("e2") << 5LL << noTarget << QByteArray("e1") << 5LL << noTarget << hour << false;
        // An empty etag on either side, here and in the next row, counts as a change, so the
        // download is tried again.
        QTest::newRow("down, item etag empty") << down << QByteArray() << 5LL << noTarget << QByteArray("e1") << 5LL << noTarget << hour << false;
        QTest::newRow("down, entry etag empty") << down << QByteArray("e1") << 5LL << noTarget << QByteArray() << 5LL << noTarget << hour << false;
        // Ran out one second ago: now - 100 + 99 is now - 1. The next row ends exactly at now,
        // which counts as expired too.
        QTest::newRow("down, same etag, expired") << down << QByteArray("e1") << 5LL << noTarget << QByteArray("e1") << 5LL << noTarget << 99LL << false;
        QTest::newRow("down, expires now") << down << QByteArray("e1") << 5LL << noTarget << QByteArray("e1") << 5LL << noTarget << gone << false;
        // The reverse of the first row: the etags differ, but for an upload the modification time
        // decides.
        QTest::newRow("up, same mtime") << up << QByteArray("e2") << 5LL << noTarget << QByteArray("e1") << 5LL << noTarget << hour << true;
        // A modification time of 0 on either side never matches, even though the etags here are
        // equal.
        QTest::newRow("up, item mtime 0") << up << QByteArray("e1") << 0LL << noTarget << QByteArray("e1") << 5LL << noTarget << hour << false;
        QTest::newRow("up, entry mtime 0") << up << QByteArray("e1") << 5LL << noTarget << QByteArray("e1") << 0LL << noTarget << hour << false;
        QTest::newRow("up, other mtime") << up << QByteArray("e1") << 6LL << noTarget << QByteArray("e1") << 5LL << noTarget << hour << false;
        QTest::newRow("up, same rename target") << up << QByteArray() << 5LL << target << QByteArray() << 5LL << target << hour << true;
        QTest::newRow("up, rename target changed") << up << QByteArray() << 5LL << target << QByteArray() << 5LL << QString("c.txt") << hour << false;
        QTest::newRow("up, rename target added") << up << QByteArray() << 5LL << target << QByteArray() << 5LL << noTarget << hour << false;
        QTest::newRow("up, same mtime, expired") << up << QByteArray() << 5LL << noTarget << QByteArray() << 5LL << noTarget << 99LL << false;
        // Without a direction there is nothing to compare, so only the expiry can lift the block.
        QTest::newRow("none, everything differs") << none << QByteArray("e2") << 6LL << target << QByteArray("e1") << 5LL << noTarget << hour << true;
        QTest::newRow("none, expired") << none << QByteArray("e1") << 5LL << noTarget << QByteArray("e1") << 5LL << noTarget << gone << false;
    }

    void decision()
    {
        QFETCH(int, direction);
        QFETCH(QByteArray, itemEtag);
        QFETCH(qint64, itemModtime);
        QFETCH(QString, itemRenameTarget);
        QFETCH(QByteArray, entryEtag);
        QFETCH(qint64, entryModtime);
        QFETCH(QString, entryRenameTarget);
        QFETCH(qint64, ignoreDuration);
        QFETCH(bool, blocked);

        BlacklistFixture fixture;
        fixture.addEntry(QStringLiteral("a.txt"), entryEtag, entryModtime, entryRenameTarget, now - 100, ignoreDuration);
        SyncFileItem item = itemOf(QStringLiteral("a.txt"), SyncFileItem::Direction(direction), itemEtag, itemModtime, itemRenameTarget);

        // The check takes the item by reference and changes it, so the comparisons below look at
        // its state after this call.
        QCOMPARE(fixture.check.checkErrorBlacklisting(item), blocked);
        // A valid entry is kept for the next run whether it blocks or not.
        QVERIFY(item._hasBlacklistEntry);
        // The wait is 3600 - 100 = 3500 seconds, or 58.3 minutes, shown as 58.
        if (blocked) {
            QCOMPARE(item._instruction, int(TIDEL_INSTRUCTION_IGNORE));
            QCOMPARE(item._status, SyncFileItem::BlacklistedError);
            QCOMPARE(item._errorString,
                QStringLiteral("Server said no (skipped due to earlier error, trying again in 58 minute(s))"));
        } else {
            QCOMPARE(item._instruction, int(TIDEL_INSTRUCTION_SYNC));
            QCOMPARE(item._status, SyncFileItem::NoStatus);
            QVERIFY(item._errorString.isEmpty());
        }
        // The entries of this table have the Normal category, which must not report missing
        // storage even when they block.
        QCOMPARE(fixture.insufficientRemoteStorageCalls, 0);
    }

    // The flag is set to true beforehand in both halves, so the test fails if the check merely
    // leaves it alone. The first item has an entry that is not valid, the second has no entry at
    // all.
    void withoutValidEntryNothingIsKept()
    {
        BlacklistFixture fixture;
        // Neither an etag nor a modification time of the last try: not valid.
        fixture.addEntry(QStringLiteral("invalid.txt"), QByteArray(), 0, QString(), now - 100, 3600);
        SyncFileItem item = itemOf(QStringLiteral("invalid.txt"), SyncFileItem::None, "e1", 5);
        item._hasBlacklistEntry = true;
        QVERIFY(!fixture.check.checkErrorBlacklisting(item));
        QVERIFY(!item._hasBlacklistEntry);

        SyncFileItem unknown = itemOf(QStringLiteral("unknown.txt"), SyncFileItem::None, "e1", 5);
        unknown._hasBlacklistEntry = true;
        QVERIFY(!fixture.check.checkErrorBlacklisting(unknown));
        QVERIFY(!unknown._hasBlacklistEntry);
        QCOMPARE(unknown._instruction, int(TIDEL_INSTRUCTION_SYNC));
    }

    void withoutJournalNothingIsBlocked()
    {
        ErrorBlacklistCheck check(nullptr);
        SyncFileItem item = itemOf(QStringLiteral("a.txt"), SyncFileItem::None, "e1", 5);
        // Has to be announced before the call; the test also fails if the message does not appear.
        QTest::ignoreMessage(QtCriticalMsg, "Journal is undefined!");
        QVERIFY(!check.checkErrorBlacklisting(item));
        QCOMPARE(item._instruction, int(TIDEL_INSTRUCTION_SYNC));
    }

    // The callback needs both a block and the InsufficientRemoteStorage category. "one" and "two"
    // meet both; "changed" is not blocked and "normal" has the other category, which makes two
    // calls for four items.
    void insufficientRemoteStorageOncePerBlockedItem()
    {
        BlacklistFixture fixture;
        const auto quota = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        fixture.addEntry(QStringLiteral("one"), QByteArray(), 5, QString(), now - 100, 3600, quota);
        fixture.addEntry(QStringLiteral("two"), QByteArray(), 5, QString(), now - 100, 3600, quota);
        fixture.addEntry(QStringLiteral("changed"), QByteArray(), 5, QString(), now - 100, 3600, quota);
        fixture.addEntry(QStringLiteral("normal"), QByteArray(), 5, QString(), now - 100, 3600);

        SyncFileItem one = itemOf(QStringLiteral("one"), SyncFileItem::Up, QByteArray(), 5);
        SyncFileItem two = itemOf(QStringLiteral("two"), SyncFileItem::Up, QByteArray(), 5);
        // Modification time 6 against the entry's 5: the file changed since the failure, so it is
        // tried again.
        SyncFileItem changed = itemOf(QStringLiteral("changed"), SyncFileItem::Up, QByteArray(), 6);
        SyncFileItem normal = itemOf(QStringLiteral("normal"), SyncFileItem::Up, QByteArray(), 5);
        QVERIFY(fixture.check.checkErrorBlacklisting(one));
        QVERIFY(fixture.check.checkErrorBlacklisting(two));
        QVERIFY(!fixture.check.checkErrorBlacklisting(changed));
        QVERIFY(fixture.check.checkErrorBlacklisting(normal));
        QCOMPARE(fixture.insufficientRemoteStorageCalls, 2);
    }

    void waitText_data()
    {
        QTest::addColumn<qint64>("ignoreDuration");
        QTest::addColumn<QString>("wait");
        QTest::newRow("seconds") << 45LL << "45 second(s)";
        QTest::newRow("a day") << 86400LL << "1 day(s)";
        // 2,592,000,000 ms does not fit an int.
        QTest::newRow("thirty days") << 30 * 86400LL << "1 month(s)";
        QTest::newRow("a year") << 365 * 86400LL << "1 year(s)";
    }

    // The last try is at `now` itself, so the whole ignoreDuration is still to come and the text
    // names exactly that span, in one unit.
    void waitText()
    {
        QFETCH(qint64, ignoreDuration);
        QFETCH(QString, wait);
        BlacklistFixture fixture;
        fixture.addEntry(QStringLiteral("a.txt"), "e1", 5, QString(), now, ignoreDuration);
        SyncFileItem item = itemOf(QStringLiteral("a.txt"), SyncFileItem::Down, "e1", 5);
        QVERIFY(fixture.check.checkErrorBlacklisting(item));
        QCOMPARE(item._errorString,
            QStringLiteral("Server said no (skipped due to earlier error, trying again in %1)").arg(wait));
    }
};

QTEST_GUILESS_MAIN(TestErrorBlacklist)
#include "testerrorblacklist.moc"
