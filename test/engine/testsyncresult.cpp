#include "recordingtranslator.h"
#include "syncresult.h"

#include <QCoreApplication>
#include <QtTest>

using namespace LNT;

namespace {

SyncFileItemPtr completed(const QString &file, SyncFileItem::Status status, int instruction,
    SyncFileItem::Direction direction, ItemType type = ItemTypeFile, const QString &errorString = QString())
{
    auto item = SyncFileItemPtr::create();
    item->_file = file;
    item->_status = status;
    item->_instruction = instruction;
    item->_direction = direction;
    item->_type = type;
    item->_errorString = errorString;
    return item;
}

/// new, removed, updated, renamed, new conflicts, old conflicts, errors
QList<int> countersOf(const SyncResult &result)
{
    return { result._numNewItems, result._numRemovedItems, result._numUpdatedItems, result._numRenamedItems,
        result._numNewConflictItems, result._numOldConflictItems, result._numErrorItems };
}

/// The names of the first-item pointers that are set.
QStringList firstItemsOf(const SyncResult &result)
{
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

class TestSyncResult : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QCoreApplication::installTranslator(&_translator)); }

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

        QTest::newRow("downloaded new file") << completed(f, success, TIDEL_INSTRUCTION_NEW, down)
                                             << QList<int> { 1, 0, 0, 0, 0, 0, 0 } << QStringList { "new" } << false << false << QStringList();
        QTest::newRow("upload") << completed(f, success, TIDEL_INSTRUCTION_NEW, up)
                                << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << false << QStringList();
        QTest::newRow("downloaded change") << completed(f, success, TIDEL_INSTRUCTION_SYNC, down)
                                           << QList<int> { 0, 0, 1, 0, 0, 0, 0 } << QStringList { "updated" } << false << false << QStringList();
        QTest::newRow("local removal") << completed(f, success, TIDEL_INSTRUCTION_REMOVE, down)
                                       << QList<int> { 0, 1, 0, 0, 0, 0, 0 } << QStringList { "deleted" } << false << false << QStringList();
        QTest::newRow("local move") << completed(f, success, TIDEL_INSTRUCTION_RENAME, down)
                                    << QList<int> { 0, 0, 0, 1, 0, 0, 0 } << QStringList { "renamed" } << false << false << QStringList();
        QTest::newRow("type change") << completed(f, success, TIDEL_INSTRUCTION_TYPE_CHANGE, down)
                                     << QList<int> { 1, 0, 0, 0, 0, 0, 0 } << QStringList { "new" } << false << false << QStringList();
        QTest::newRow("metadata only") << completed(f, success, TIDEL_INSTRUCTION_UPDATE_METADATA, down)
                                       << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << false << QStringList();
        QTest::newRow("normal error")
            << completed(f, SyncFileItem::NormalError, TIDEL_INSTRUCTION_NEW, down, ItemTypeFile, "Forbidden")
            << QList<int> { 0, 0, 0, 0, 0, 0, 1 } << QStringList { "error" } << true << false << QStringList { "<a.txt: Forbidden>" };
        QTest::newRow("fatal error on upload")
            << completed(f, SyncFileItem::FatalError, TIDEL_INSTRUCTION_SYNC, up, ItemTypeFile, "Gone")
            << QList<int> { 0, 0, 0, 0, 0, 0, 1 } << QStringList { "error" } << true << false << QStringList { "<a.txt: Gone>" };
        QTest::newRow("ignored") << completed(f, SyncFileItem::FileIgnored, TIDEL_INSTRUCTION_IGNORE, SyncFileItem::None)
                                 << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << true << false << QStringList();
        QTest::newRow("blacklisted")
            << completed(f, SyncFileItem::BlacklistedError, TIDEL_INSTRUCTION_IGNORE, down, ItemTypeFile, "skipped")
            << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << true << false << QStringList();
        QTest::newRow("soft error") << completed(f, SyncFileItem::SoftError, TIDEL_INSTRUCTION_NEW, down, ItemTypeFile, "busy")
                                    << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << true << false << QStringList();
        QTest::newRow("success with a text") << completed(f, success, TIDEL_INSTRUCTION_NEW, down, ItemTypeFile, "note")
                                             << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << false << QStringList();
        QTest::newRow("new conflict") << completed(f, SyncFileItem::Conflict, TIDEL_INSTRUCTION_CONFLICT, down)
                                      << QList<int> { 0, 0, 0, 0, 1, 0, 0 } << QStringList { "conflict" } << true << false << QStringList();
        QTest::newRow("old conflict") << completed(f, SyncFileItem::Conflict, TIDEL_INSTRUCTION_NEW, up)
                                      << QList<int> { 0, 0, 0, 0, 0, 1, 0 } << QStringList() << true << false << QStringList();
        QTest::newRow("downloaded new folder") << completed(f, success, TIDEL_INSTRUCTION_NEW, down, ItemTypeDirectory)
                                               << QList<int> { 1, 0, 0, 0, 0, 0, 0 } << QStringList { "new" } << false << true << QStringList();
        QTest::newRow("uploaded new folder") << completed(f, success, TIDEL_INSTRUCTION_NEW, up, ItemTypeDirectory)
                                             << QList<int> { 0, 0, 0, 0, 0, 0, 0 } << QStringList() << false << true << QStringList();
        QTest::newRow("folder changed only in metadata")
            << completed(f, success, TIDEL_INSTRUCTION_UPDATE_METADATA, down, ItemTypeDirectory)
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

        SyncResult result;
        result.processCompletedItem(item);
        QCOMPARE(countersOf(result), counters);
        QCOMPARE(firstItemsOf(result), firstItems);
        QCOMPARE(result._foundFilesNotSynced, notSynced);
        QCOMPARE(result._folderStructureWasChanged, structureChanged);
        QCOMPARE(result.errorStrings(), errors);
        for (const SyncFileItemPtr &first : { result._firstItemNew, result._firstItemDeleted, result._firstItemUpdated,
                 result._firstItemRenamed, result._firstNewConflictItem, result._firstItemError }) {
            if (first)
                QCOMPARE(first, item);
        }
    }

    void firstItemsStayFirst()
    {
        SyncResult result;
        const auto first = completed("one", SyncFileItem::Success, TIDEL_INSTRUCTION_NEW, SyncFileItem::Down);
        const auto second = completed("two", SyncFileItem::Success, TIDEL_INSTRUCTION_NEW, SyncFileItem::Down);
        const auto firstError = completed("e1", SyncFileItem::NormalError, TIDEL_INSTRUCTION_SYNC, SyncFileItem::Up, ItemTypeFile, "x");
        const auto secondError = completed("e2", SyncFileItem::FatalError, TIDEL_INSTRUCTION_SYNC, SyncFileItem::Up, ItemTypeFile, "y");
        for (const auto &item : { first, second, firstError, secondError })
            result.processCompletedItem(item);
        QCOMPARE(result._numNewItems, 2);
        QCOMPARE(result._firstItemNew, first);
        QCOMPARE(result._numErrorItems, 2);
        QCOMPARE(result._firstItemError, firstError);
        QCOMPARE(result.errorString(), QStringLiteral("<e1: x>"));
        QCOMPARE(result.errorStrings().size(), 2);

        // Copies share their items.
        const SyncResult copy = result;
        QCOMPARE(copy._firstItemNew.data(), first.data());
    }

    void errorsFolderAndReset()
    {
        SyncResult result;
        QVERIFY(result.errorString().isNull());
        QVERIFY(!result.syncTime().isValid());
        result.appendErrorString(QStringLiteral("first"));
        result.appendErrorString(QStringLiteral("second"));
        QCOMPARE(result.errorString(), QStringLiteral("first"));
        result.clearErrors();
        QVERIFY(result.errorString().isNull());

        result.setFolder(QStringLiteral("Documents"));
        result.setStatus(SyncResult::Error);
        QCOMPARE(result.syncTime().timeSpec(), Qt::UTC);
        QVERIFY(qAbs(result.syncTime().secsTo(QDateTime::currentDateTimeUtc())) < 60);
        result.appendErrorString(QStringLiteral("e"));
        result.processCompletedItem(completed("n", SyncFileItem::Success, TIDEL_INSTRUCTION_NEW, SyncFileItem::Down));

        result.reset();
        QVERIFY(result.folder().isEmpty());
        QCOMPARE(result.status(), SyncResult::Undefined);
        QVERIFY(!result.syncTime().isValid());
        QVERIFY(result.errorStrings().isEmpty());
        QCOMPARE(result._numNewItems, 0);
        QVERIFY(!result._firstItemNew);
    }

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
        QTest::newRow("with ignored") << 6 << "Success, some files were ignored.";
        QTest::newRow("error") << int(SyncResult::Error) << "Error";
        QTest::newRow("setup error") << int(SyncResult::SetupError) << "SetupError";
        QTest::newRow("paused") << 9 << "Sync Paused";
        QTest::newRow("outside") << 10 << "";
    }

    // Plain texts: the translator installed for every context leaves them alone.
    void statusString()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        SyncResult result;
        result.setStatus(SyncResult::Status(status));
        QCOMPARE(result.statusString(), text);
        QCOMPARE(int(SyncResult::SuccessWithIgnored), 6);
        QCOMPARE(int(SyncResult::SyncPaused), 9);
    }

private:
    Test::RecordingTranslator _translator { "QObject" };
};

QTEST_GUILESS_MAIN(TestSyncResult)
#include "testsyncresult.moc"
