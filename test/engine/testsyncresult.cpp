/*
 * Feeds finished sync items into a SyncResult and checks what the result makes of them: counters,
 * the first item of each kind, flags and error texts. The rows of completedItem_data() each
 * describe one item and the complete outcome expected from it, and countersOf() and firstItemsOf()
 * turn the result's members into lists that compare in one step. Further tests cover several items
 * in a row, the error list, the reset and the status texts. A translator installed before the
 * first test stays active throughout.
 */
#include "recordingtranslator.h"
#include "syncfileitembuilder.h"
#include "syncresult.h"

#include <QCoreApplication>
#include <QtTest>

using namespace LNT;
using LNT::Test::SyncFileItemBuilder;

namespace {

/// new, removed, updated, renamed, new conflicts, old conflicts, errors
QList<int> countersOf(const SyncResult &result)
{
    // The number lists in completedItem_data() rely on this order, so a counter can only be added
    // or moved together with the rows.
    return { result._numNewItems, result._numRemovedItems, result._numUpdatedItems, result._numRenamedItems,
        result._numNewConflictItems, result._numOldConflictItems, result._numErrorItems };
}

/// The names of the first-item pointers that are set.
QStringList firstItemsOf(const SyncResult &result)
{
    // Tells which pointers are set, not what they point to; completedItem() checks that
    // separately. The names come out in the fixed order below, whatever order the items arrived
    // in. Old conflicts have a counter but no pointer, so they have no name here.
    QStringList names;
    const QList<QPair<QString, SyncFileItemPtr>> firsts = {
        { "new", result._firstItemNew }, { "deleted", result._firstItemDeleted },
        { "updated", result._firstItemUpdated }, { "renamed", result._firstItemRenamed },
        { "conflict", result._firstNewConflictItem }, { "error", result._firstItemError },
    };
    for (const auto &first : firsts) {
        if (first.second)
            names << first.first;
    }
    return names;
}

} // namespace

// Each test builds its own results, so the tests share nothing but the translator.
class TestSyncResult : public QObject
{
    Q_OBJECT

private slots:
    // Done once before the first test, so each error text and status text below is produced with
    // the translator in place.
    void initTestCase() { QVERIFY(QCoreApplication::installTranslator(&_translator)); }

    // One item per row, with all that may change in a fresh result. Neighbouring rows often differ
    // in a single property, which shows what that property decides.
    void completedItem_data()
    {
        QTest::addColumn<SyncFileItemPtr>("item");
        QTest::addColumn<QList<int>>("counters");
        QTest::addColumn<QStringList>("firstItems");
        QTest::addColumn<bool>("notSynced");
        QTest::addColumn<bool>("structureChanged");
        QTest::addColumn<QStringList>("errors");

        const auto up = SyncFileItem::Up;
        const auto down = SyncFileItem::Down;
        const auto success = SyncFileItem::Success;
        const QString f = QStringLiteral("a.txt");

        // The base case: a success that brings something new to the local side is counted,
        // remembered and nothing else.
        QTest::newRow("downloaded new file") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_NEW).direction(down).type(ItemTypeFile).build()
                                             << QList<int> { 1, 0, 0, 0, 0, 0, 0 } << QStringList { "new" } << false << false << QStringList();
        // Differs from the row above only in its direction. Successful uploads do not touch the
        // counters, which describe changes on the local side.
        QTest::newRow("upload") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_NEW).direction(up).type(ItemTypeFile).build()
                                << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << false << QStringList();
        QTest::newRow("downloaded change") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_SYNC).direction(down).type(ItemTypeFile).build()
                                           << QList<int> { 0, 0, 1, 0, 0, 0, 0 } << QStringList { "updated" } << false << false << QStringList();
        QTest::newRow("local removal") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_REMOVE).direction(down).type(ItemTypeFile).build()
                                       << QList<int> { 0, 1, 0, 0, 0, 0, 0 } << QStringList { "deleted" } << false << false << QStringList();
        QTest::newRow("local move") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_RENAME).direction(down).type(ItemTypeFile).build()
                                    << QList<int> { 0, 0, 0, 1, 0, 0, 0 } << QStringList { "renamed" } << false << false << QStringList();
        // A file replaced by another type counts as new, not as updated.
        QTest::newRow("type change") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_TYPE_CHANGE).direction(down).type(ItemTypeFile).build()
                                     << QList<int> { 1, 0, 0, 0, 0, 0, 0 } << QStringList { "new" } << false << false << QStringList();
        // A change of metadata alone is a success that leaves no trace in the result.
        QTest::newRow("metadata only") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_UPDATE_METADATA).direction(down).type(ItemTypeFile).build()
                                       << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << false << QStringList();
        // The status outranks the instruction: a failed download of a new file raises the error
        // counter, not the one for new files. The error text is listed together with the file
        // name.
        QTest::newRow("normal error")
            << SyncFileItemBuilder(f).status(SyncFileItem::NormalError).instruction(TIDEL_INSTRUCTION_NEW).direction(down).type(ItemTypeFile).errorString("Forbidden").build()
            << QList<int> { 0, 0, 0, 0, 0, 0, 1 } << QStringList { "error" } << true << false << QStringList { "<a.txt: Forbidden>" };
        // Errors are recorded for uploads as well, and a fatal one is treated like a normal one.
        QTest::newRow("fatal error on upload")
            << SyncFileItemBuilder(f).status(SyncFileItem::FatalError).instruction(TIDEL_INSTRUCTION_SYNC).direction(up).type(ItemTypeFile).errorString("Gone").build()
            << QList<int> { 0, 0, 0, 0, 0, 0, 1 } << QStringList { "error" } << true << false << QStringList { "<a.txt: Gone>" };
        // An ignored file is not an error, but it does mark the result as having files that were
        // not synced.
        QTest::newRow("ignored") << SyncFileItemBuilder(f).status(SyncFileItem::FileIgnored).instruction(TIDEL_INSTRUCTION_IGNORE).direction(SyncFileItem::None).type(ItemTypeFile).build()
                                 << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << true << false << QStringList();
        // The item carries a text, yet neither the error counter nor the error list takes it; only
        // the flag for unsynced files is set.
        QTest::newRow("blacklisted")
            << SyncFileItemBuilder(f).status(SyncFileItem::BlacklistedError).instruction(TIDEL_INSTRUCTION_IGNORE).direction(down).type(ItemTypeFile).errorString("skipped").build()
            << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << true << false << QStringList();
        // Handled like a blacklisted item: flagged as not synced, with its text left out of the
        // errors.
        QTest::newRow("soft error") << SyncFileItemBuilder(f).status(SyncFileItem::SoftError).instruction(TIDEL_INSTRUCTION_NEW).direction(down).type(ItemTypeFile).errorString("busy").build()
                                    << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << true << false << QStringList();
        // The same as "downloaded new file" except for the text, and that alone keeps the item out
        // of the counters. It is not reported as an error either.
        QTest::newRow("success with a text") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_NEW).direction(down).type(ItemTypeFile).errorString("note").build()
                                             << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << false << QStringList();
        // Conflicts set the flag for unsynced files, whether new or old.
        QTest::newRow("new conflict") << SyncFileItemBuilder(f).status(SyncFileItem::Conflict).instruction(TIDEL_INSTRUCTION_CONFLICT).direction(down).type(ItemTypeFile).build()
                                      << QList<int> { 0, 0, 0, 0, 1, 0, 0 } << QStringList { "conflict" } << true << false << QStringList();
        // With the same status but another instruction and direction the conflict counts as old:
        // the sixth counter goes up and no first item is kept.
        QTest::newRow("old conflict") << SyncFileItemBuilder(f).status(SyncFileItem::Conflict).instruction(TIDEL_INSTRUCTION_NEW).direction(up).type(ItemTypeFile).build()
                                      << QList<int> { 0, 0, 0, 0, 0, 1, 0 } << QStringList() << true << false << QStringList();
        // A new folder counts like a new file and in addition marks the folder structure as
        // changed.
        QTest::newRow("downloaded new folder") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_NEW).direction(down).type(ItemTypeDirectory).build()
                                               << QList<int> { 1, 0, 0, 0, 0, 0, 0 } << QStringList { "new" } << false << true << QStringList();
        // The structure flag does not depend on the direction, so it is set here although no
        // counter moves.
        QTest::newRow("uploaded new folder") << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_NEW).direction(up).type(ItemTypeDirectory).build()
                                             << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << true << QStringList();
        // Metadata leaves the set of folders as it was, and the flag stays off.
        QTest::newRow("folder changed only in metadata")
            << SyncFileItemBuilder(f).status(success).instruction(TIDEL_INSTRUCTION_UPDATE_METADATA).direction(down).type(ItemTypeDirectory).build()
            << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << false << QStringList();
    }

    void completedItem()
    {
        QFETCH(SyncFileItemPtr, item);
        QFETCH(QList<int>, counters);
        QFETCH(QStringList, firstItems);
        QFETCH(bool, notSynced);
        QFETCH(bool, structureChanged);
        QFETCH(QStringList, errors);

        // A fresh result per row, so that everything found afterwards stems from this one item.
        SyncResult result;
        result.processCompletedItem(item);
        QCOMPARE(countersOf(result), counters);
        QCOMPARE(firstItemsOf(result), firstItems);
        QCOMPARE(result._foundFilesNotSynced, notSynced);
        QCOMPARE(result._folderStructureWasChanged, structureChanged);
        QCOMPARE(result.errorStrings(), errors);
        // Any pointer that was set must hold the very item passed in; the names checked above only
        // say that it is set.
        for (const SyncFileItemPtr &first : { result._firstItemNew, result._firstItemDeleted, result._firstItemUpdated,
                 result._firstItemRenamed, result._firstNewConflictItem, result._firstItemError }) {
            // Most pointers are null in each row, which firstItemsOf() has already judged.
            if (first)
                QCOMPARE(first, item);
        }
    }

    // Later items of the same kind raise the counter but do not replace the remembered first one.
    void firstItemsStayFirst()
    {
        SyncResult result;
        const auto first = SyncFileItemBuilder("one").status(SyncFileItem::Success).instruction(TIDEL_INSTRUCTION_NEW).direction(SyncFileItem::Down).type(ItemTypeFile).build();
        const auto second = SyncFileItemBuilder("two").status(SyncFileItem::Success).instruction(TIDEL_INSTRUCTION_NEW).direction(SyncFileItem::Down).type(ItemTypeFile).build();
        const auto firstError = SyncFileItemBuilder("e1").status(SyncFileItem::NormalError).instruction(TIDEL_INSTRUCTION_SYNC).direction(SyncFileItem::Up).type(ItemTypeFile).errorString("x").build();
        const auto secondError = SyncFileItemBuilder("e2").status(SyncFileItem::FatalError).instruction(TIDEL_INSTRUCTION_SYNC).direction(SyncFileItem::Up).type(ItemTypeFile).errorString("y").build();
        // The order matters: "one" must come before "two" and "e1" before "e2" for the
        // expectations below.
        for (const auto &item : { first, second, firstError, secondError })
            result.processCompletedItem(item);
        QCOMPARE(result._numNewItems, 2);
        QCOMPARE(result._firstItemNew, first);
        QCOMPARE(result._numErrorItems, 2);
        // The second error is fatal and still does not displace the earlier normal one.
        QCOMPARE(result._firstItemError, firstError);
        // The single error text is the first entry of the list, which holds both.
        QCOMPARE(result.errorString(), QStringLiteral("<e1: x>"));
        QCOMPARE(result.errorStrings().size(), 2);

        // Copies share their items.
        const SyncResult copy = result;
        // Compares raw addresses: the copy points to the same item and holds no duplicate.
        QCOMPARE(copy._firstItemNew.data(), first.data());
    }

    void errorsFolderAndReset()
    {
        SyncResult result;
        // With no errors the text is null, which is stricter than empty.
        QVERIFY(result.errorString().isNull());
        QVERIFY(!result.syncTime().isValid());
        result.appendErrorString(QStringLiteral("first"));
        result.appendErrorString(QStringLiteral("second"));
        // Texts appended directly come back unchanged, without the file name that processed items
        // add.
        QCOMPARE(result.errorString(), QStringLiteral("first"));
        result.clearErrors();
        QVERIFY(result.errorString().isNull());

        result.setFolder(QStringLiteral("Documents"));
        // From here the result has a sync time, which was invalid at the start; it must be in UTC.
        result.setStatus(SyncResult::Error);
        QCOMPARE(result.syncTime().timeSpec(), Qt::UTC);
        // Allows a minute between the stamp and this check, in either direction, so that a slow
        // machine does not fail the test.
        QVERIFY(qAbs(result.syncTime().secsTo(QDateTime::currentDateTimeUtc())) < 60);
        // Fills the error list and a counter first, so that the reset below has something to
        // clear.
        result.appendErrorString(QStringLiteral("e"));
        result.processCompletedItem(SyncFileItemBuilder("n").status(SyncFileItem::Success).instruction(TIDEL_INSTRUCTION_NEW).direction(SyncFileItem::Down).type(ItemTypeFile).build());

        // Brings the result back to the state of a new one: no folder, status Undefined, no valid
        // time, no errors, no counts and no remembered items.
        result.reset();
        QVERIFY(result.folder().isEmpty());
        QCOMPARE(result.status(), SyncResult::Undefined);
        QVERIFY(!result.syncTime().isValid());
        QVERIFY(result.errorStrings().isEmpty());
        QCOMPARE(result._numNewItems, 0);
        QVERIFY(!result._firstItemNew);
    }

    // The status is passed as a plain int so that a number without an enumerator can be a row as
    // well.
    void statusString_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("undefined") << int(SyncResult::Undefined) << "Undefined";
        QTest::newRow("not yet started") << int(SyncResult::NotYetStarted) << "Not yet Started";
        QTest::newRow("prepare") << int(SyncResult::SyncPrepare) << "SyncPrepare";
        QTest::newRow("running") << int(SyncResult::SyncRunning) << "Sync Running";
        QTest::newRow("abort") << int(SyncResult::SyncAbortRequested) << "Sync Request aborted by user";
        QTest::newRow("success") << int(SyncResult::Success) << "Success";
        // Written as a number on purpose of the table: statusString() checks that 6 is
        // SuccessWithIgnored, and likewise that 9 is SyncPaused.
        QTest::newRow("with ignored") << 6 << "Success, some files were ignored.";
        QTest::newRow("error") << int(SyncResult::Error) << "Error";
        QTest::newRow("setup error") << int(SyncResult::SetupError) << "SetupError";
        QTest::newRow("paused") << 9 << "Sync Paused";
        // One past SyncPaused. A value without a text gives an empty string.
        QTest::newRow("outside") << 10 << "";
    }

    // Plain texts: the translator installed for every context leaves them alone.
    void statusString()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        SyncResult result;
        // The cast lets the row with 10 through, which names no status.
        result.setStatus(SyncResult::Status(status));
        QCOMPARE(result.statusString(), text);
        // Ties the literal numbers of the table to their enumerators, so that inserting a status
        // before them is noticed.
        QCOMPARE(int(SyncResult::SuccessWithIgnored), 6);
        QCOMPARE(int(SyncResult::SyncPaused), 9);
    }

private:
    // A member, because the application keeps only a pointer to it; this way it outlives all the
    // test slots.
    Test::RecordingTranslator _translator { "QObject" };
};

// Provides the QCoreApplication that installTranslator() needs, without any GUI.
QTEST_GUILESS_MAIN(TestSyncResult)
#include "testsyncresult.moc"
