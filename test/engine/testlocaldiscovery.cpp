/*
 * Tests how a sync run chooses the local paths it reads again. A scope holds a normalised set of
 * paths and answers per path, a tracker hands paths it was given to a partial run and takes back
 * the unsettled ones when that run ends, and a record of touched files answers for a limited time.
 * The larger tests are table-driven: a method ending in _data fills rows, and the method with the
 * same name runs once per row. The tracker expects its calls in the order start, completed items,
 * finish.
 */
#include "localdiscoveryscope.h"
#include "localdiscoverytracker.h"
#include "syncfileitembuilder.h"
#include "touchedfiles.h"

#include <QtTest>

using namespace LNT;
using LNT::Test::SyncFileItemBuilder;

namespace {

// The ordered set sorts the paths and merges duplicates, so the order in which a row lists its
// input has no effect.
std::set<QString> setOf(const QStringList &paths)
{
    return std::set<QString>(paths.begin(), paths.end());
}

// Iterates in the set's sorted order, by UTF-16 code unit. Expected lists must therefore be
// written in ascending order, or the list comparison fails although the sets are equal.
QStringList listOf(const std::set<QString> &paths)
{
    return QStringList(paths.begin(), paths.end());
}

} // namespace

class TestLocalDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void normalisation_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("kept");
        // An entry is covered when it continues a kept one with a character up to '/'. After "foo"
        // comes '.' (0x2E) in "foo.bar" and '/' (0x2F) in "foo/x", so both go; 'd' (0x64) in
        // "food" lies above and the path stays.
        QTest::newRow("separators up to slash")
            << QStringList { "foo", "foo.bar", "foo/x", "food" } << QStringList { "foo", "food" };
        // Both deeper levels fall to "a" itself, while "ab" shares its first letter but no
        // separator.
        QTest::newRow("nested chain")
            << QStringList { "a", "a/b", "a/b/c", "ab" } << QStringList { "a", "ab" };
        // '0' (0x30) directly follows '/' (0x2F), so "A0" is the closest neighbour that must
        // survive next to the contents of "A/".
        QTest::newRow("trailing slash covers its contents")
            << QStringList { "A/", "A/b", "A0" } << QStringList { "A/", "A0" };
        // The empty path is a prefix of any string, so it needs its own rule: it does not swallow
        // "x", and both entries stay.
        QTest::newRow("root covers nothing") << QStringList { "", "x" } << QStringList { "", "x" };
        QTest::newRow("case matters") << QStringList { "A", "a/b" } << QStringList { "A", "a/b" };
    }

    void normalisation()
    {
        QFETCH(QStringList, paths);
        QFETCH(QStringList, kept);
        LocalDiscoveryScope scope;
        // Normalisation takes place while the options are set; the result is read back through
        // paths().
        scope.setLocalDiscoveryOptions(PartialDiscovery, setOf(paths));
        QCOMPARE(scope.style(), PartialDiscovery);
        QCOMPARE(listOf(scope.paths()), kept);
    }

    // The style travels as an int column and is cast back in the test. Rows cover the three ways a
    // path can relate to an entry: above it, equal to it or below it.
    void shouldDiscoverLocally_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("expected");

        const QStringList ax { "A/X" };
        const int partial = PartialDiscovery;
        QTest::newRow("root as parent") << partial << ax << "" << true;
        QTest::newRow("parent") << partial << ax << "A" << true;
        QTest::newRow("the path itself") << partial << ax << "A/X" << true;
        QTest::newRow("below it") << partial << ax << "A/X/Y" << true;
        QTest::newRow("sibling") << partial << ax << "A/Y" << false;
        QTest::newRow("elsewhere") << partial << ax << "B" << false;
        QTest::newRow("longer name") << partial << ax << "A/XY" << false;
        // '.' sorts below '/', so "A/X.tmp" is treated as if it lay below "A/X". This matches the
        // normalisation, which drops such an entry because "A/X" answers for it.
        QTest::newRow("full stop counts as separator") << partial << ax << "A/X.tmp" << true;
        // "A" is a string prefix of "AB/X", but the next character is 'B' and not a separator, so
        // "A" is no parent of it.
        QTest::newRow("name prefix of a parent") << partial << QStringList { "AB/X" } << "A" << false;
        // "A.b" sorts before "A/X", so the first entry after "A" is not one of its children. A
        // lookup that stops at that entry would miss "A/X" and answer false.
        QTest::newRow("parent among longer names") << partial << QStringList { "A.b", "A/X" } << "A" << true;
        QTest::newRow("full discovery, empty set") << int(FullDiscovery) << QStringList() << "B" << true;
        QTest::newRow("full discovery ignores the set") << int(FullDiscovery) << ax << "B" << true;
        // The root counts as a parent as soon as there is an entry, as in the first row. With an
        // empty set there is nothing below it to look for.
        QTest::newRow("partial and empty: not even the root") << partial << QStringList() << "" << false;
        QTest::newRow("partial and empty") << partial << QStringList() << "A" << false;
        QTest::newRow("trailing slash: below") << partial << QStringList { "A/" } << "A/b/c" << true;
        // The entry "A/" is longer than "A", yet the directory must still be read to reach its
        // contents.
        QTest::newRow("trailing slash: parent") << partial << QStringList { "A/" } << "A" << true;
        QTest::newRow("trailing slash: other") << partial << QStringList { "A/" } << "AB" << false;
        QTest::newRow("case matters") << partial << ax << "a/x" << false;
    }

    void shouldDiscoverLocally()
    {
        QFETCH(int, style);
        QFETCH(QStringList, paths);
        QFETCH(QString, path);
        QFETCH(bool, expected);
        LocalDiscoveryScope scope;
        scope.setLocalDiscoveryOptions(LocalDiscoveryStyle(style), setOf(paths));
        QCOMPARE(scope.shouldDiscoverLocally(path), expected);
    }

    void resetRestoresFullDiscovery()
    {
        LocalDiscoveryScope scope;
        QCOMPARE(scope.style(), FullDiscovery);
        scope.setLocalDiscoveryOptions(PartialDiscovery, setOf({ "A" }));
        // Clearing the paths leaves the style partial, which means that nothing is discovered.
        // Going back to discovering everything takes reset(), which restores the style as well.
        scope.clearPaths();
        QCOMPARE(scope.style(), PartialDiscovery);
        QVERIFY(!scope.shouldDiscoverLocally(QStringLiteral("A")));
        scope.reset();
        QCOMPARE(scope.style(), FullDiscovery);
        QVERIFY(scope.paths().empty());
        QVERIFY(scope.shouldDiscoverLocally(QStringLiteral("A")));
    }

    // The column "collected" holds what the next run must look at again after x was touched,
    // handed to a partial run and completed with the given status.
    void tracker_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("runSucceeded");
        QTest::addColumn<QStringList>("collected");

        const int sync = TIDEL_INSTRUCTION_SYNC;
        QTest::newRow("failed item, failed run") << int(SyncFileItem::NormalError) << sync << false << QStringList { "x" };
        // A good run does not outweigh the failed item: x is collected whatever the run reports.
        QTest::newRow("failed item, good run") << int(SyncFileItem::NormalError) << sync << true << QStringList { "x" };
        QTest::newRow("success, failed run") << int(SyncFileItem::Success) << sync << false << QStringList();
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << sync << false << QStringList();
        QTest::newRow("ignored") << int(SyncFileItem::FileIgnored) << sync << false << QStringList();
        QTest::newRow("restoration") << int(SyncFileItem::Restoration) << sync << false << QStringList();
        // Without a status the instruction decides: NONE and UPDATE_METADATA leave nothing to
        // repeat, whereas NEW further down means work that did not get done.
        QTest::newRow("nothing to do") << int(SyncFileItem::NoStatus) << int(TIDEL_INSTRUCTION_NONE) << false << QStringList();
        QTest::newRow("metadata only")
            << int(SyncFileItem::NoStatus) << int(TIDEL_INSTRUCTION_UPDATE_METADATA) << false << QStringList();
        QTest::newRow("no status, new") << int(SyncFileItem::NoStatus) << int(TIDEL_INSTRUCTION_NEW) << true << QStringList { "x" };
        QTest::newRow("blacklisted") << int(SyncFileItem::BlacklistedError) << sync << true << QStringList { "x" };
    }

    // addTouchedPath(x), a partial run in which x completes, the end of the run.
    void tracker()
    {
        QFETCH(int, status);
        QFETCH(int, instruction);
        QFETCH(bool, runSucceeded);
        QFETCH(QStringList, collected);

        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("x"));
        QCOMPARE(listOf(tracker.localDiscoveryPaths()), QStringList { "x" });
        // Starting the run moves the touched paths out of the visible set, so paths added from
        // here on can be told apart from those the run is working on.
        tracker.startSyncPartialDiscovery();
        QVERIFY(tracker.localDiscoveryPaths().empty());
        tracker.slotItemCompleted(SyncFileItemBuilder(QStringLiteral("x"))
                .status(SyncFileItem::Status(status))
                .instruction(instruction)
                .build());
        // In the rows with a failed run and an empty result, completing the item must already have
        // dropped x; otherwise the failure would bring it back.
        tracker.slotSyncFinished(runSucceeded);
        QCOMPARE(listOf(tracker.localDiscoveryPaths()), collected);
    }

    void trackerRunOutcome()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.addTouchedPath(QStringLiteral("old"));
        tracker.addTouchedPath(QStringLiteral("untouched"));
        tracker.startSyncPartialDiscovery();
        // A settled move clears both of its paths.
        tracker.slotItemCompleted(SyncFileItemBuilder(QStringLiteral("old"))
                .status(SyncFileItem::Success)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .renameTarget(QStringLiteral("a"))
                .build());
        // A failed move collects its source only.
        tracker.slotItemCompleted(SyncFileItemBuilder(QStringLiteral("src"))
                .status(SyncFileItem::NormalError)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .renameTarget(QStringLiteral("dst"))
                .build());
        // The failed run returns what no item settled. "a" and "old" were cleared by the move,
        // "untouched" never completed, and "src" was collected by its own failure.
        tracker.slotSyncFinished(false);
        QCOMPARE(listOf(tracker.localDiscoveryPaths()), (QStringList { "src", "untouched" }));

        // A second partial run that succeeds forgets what it was given.
        tracker.startSyncPartialDiscovery();
        tracker.slotSyncFinished(true);
        QVERIFY(tracker.localDiscoveryPaths().empty());

        tracker.addTouchedPath(QStringLiteral("y"));
        tracker.startSyncPartialDiscovery();
        // Starting a full run discards the paths of the partial one, so the failure that follows
        // has no "y" to give back.
        tracker.startSyncFullDiscovery();
        tracker.slotSyncFinished(false);
        QVERIFY(tracker.localDiscoveryPaths().empty());
    }

    void touchedFileBoundary_data()
    {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("touched");
        // The limit of 3000 ms is inclusive: a file counts as touched at exactly 3000 and no
        // longer at 3001.
        QTest::newRow("now") << 0LL << true;
        QTest::newRow("3000 ms") << 3000LL << true;
        QTest::newRow("3001 ms") << 3001LL << false;
    }

    void touchedFileBoundary()
    {
        QFETCH(qint64, age);
        QFETCH(bool, touched);
        qint64 now = 1000000;
        TouchedFiles files;
        // The clock captures now by reference, so changing the variable moves the time without
        // waiting. The variable is declared before files and therefore outlives the object that
        // reads it.
        files.setClock([&now] { return now; });
        files.addTouchedFile(QStringLiteral("/sync/a.txt"));
        now += age;
        QCOMPARE(files.wasFileTouched(QStringLiteral("/sync/a.txt")), touched);
        QVERIFY(!files.wasFileTouched(QStringLiteral("/sync/b.txt")));
    }

    void touchedFilesAreStoredCleaned()
    {
        TouchedFiles files;
        files.setClock([] { return qint64(5000); });
        files.addTouchedFile(QStringLiteral("/sync/a//b"));
        QVERIFY(files.wasFileTouched(QStringLiteral("/sync/a/b")));
        // Cleaning happens when a path is added, not when it is looked up. A caller that asks with
        // "a//b" misses the stored "a/b", so lookups must use the clean form.
        QVERIFY(!files.wasFileTouched(QStringLiteral("/sync/a//b")));
        files.addTouchedFile(QStringLiteral("/sync/c/../d"));
        QVERIFY(files.wasFileTouched(QStringLiteral("/sync/d")));
    }

    void touchedFilesPruneFromTheOldestEnd()
    {
        qint64 now = 0;
        TouchedFiles files;
        files.setClock([&now] { return now; });
        files.addTouchedFile(QStringLiteral("/a"));
        now = 1000;
        files.addTouchedFile(QStringLiteral("/b"));
        now = 4000; // /a is 4000 ms old, /b exactly 3000 ms
        files.addTouchedFile(QStringLiteral("/c"));
        // Adding /c drops /a, which is past the limit, and keeps /b, which sits exactly on it: /b
        // and /c make 2.
        QCOMPARE(files.count(), 2);
        QVERIFY(files.wasFileTouched(QStringLiteral("/b")));

        // The newest report of a path decides.
        now = 6000;
        files.addTouchedFile(QStringLiteral("/b"));
        now = 8500;
        // /b was reported at 1000 and again at 6000. At 8500 the newer report is 2500 ms old and
        // counts; /c, from 4000, is 4500 ms old and does not.
        QVERIFY(files.wasFileTouched(QStringLiteral("/b")));
        QVERIFY(!files.wasFileTouched(QStringLiteral("/c")));

        files.scheduleClear();
        QVERIFY(files.isClearScheduled());
        // Clearing directly avoids waiting for the scheduled clear, since this test runs no event
        // loop.
        files.clear();
        QCOMPARE(files.count(), 0);
        QVERIFY(!files.wasFileTouched(QStringLiteral("/b")));
    }
};

QTEST_GUILESS_MAIN(TestLocalDiscovery)
#include "testlocaldiscovery.moc"
