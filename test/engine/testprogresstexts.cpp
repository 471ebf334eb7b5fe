/*
 * Tests the texts that describe a sync item, the grouping of statuses into warnings and ignored
 * items, and the dispatcher that passes progress on to listeners. An installed translator wraps
 * the texts it is asked for in <> and counts the lookups, so the tests see both what was said and
 * whether it went through translation. Texts and statuses are checked by tables; the dispatcher
 * tests connect to its signals and look at what arrives.
 */
#include "progressdispatcher.h"
#include "progressinfo.h"
#include "recordingtranslator.h"

#include <QCoreApplication>
#include <QtTest>

using namespace LNT;

// The translator is shared by the whole run and its counter is not reset between tests or rows, so
// a test has to compare counts from before and after a call.
class TestProgressTexts : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots. Without the installed translator the texts
    // would arrive without their <> marks and the rows would fail.
    void initTestCase()
    {
        QVERIFY(QCoreApplication::installTranslator(&_translator));
    }

    void texts_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("renameTarget");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("action");

        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        const int none = SyncFileItem::None;
        const int file = ItemTypeFile;
        // A null string, which also serves the rows whose instruction has no use for a target.
        const QString noTarget;
        const QString transferred = QStringLiteral("<Server version downloaded, copied changed local file into conflict file>");

        QTest::newRow("remove") << int(TIDEL_INSTRUCTION_REMOVE) << down << file << noTarget << "<Deleted>" << "<deleting>";
        QTest::newRow("rename") << int(TIDEL_INSTRUCTION_RENAME) << up << file << "b/c.txt" << "<Moved to b/c.txt>" << "<moving>";
        QTest::newRow("eval rename") << int(TIDEL_INSTRUCTION_EVAL_RENAME) << down << file << "x" << "<Moved to x>" << "<moving>";
        // A missing target is no error for the text: the placeholder is filled with nothing, and
        // the space before it stays.
        QTest::newRow("rename without target") << int(TIDEL_INSTRUCTION_RENAME) << down << file << noTarget << "<Moved to >" << "<moving>";
        // Direction is looked at before type: an upload reads "Uploaded" even for a placeholder.
        // The type changes the result in the downward direction, as the next two rows show.
        QTest::newRow("new placeholder up")
            << int(TIDEL_INSTRUCTION_NEW) << up << int(ItemTypeVirtualFile) << noTarget << "<Uploaded>" << "<uploading>";
        QTest::newRow("new placeholder down")
            << int(TIDEL_INSTRUCTION_NEW) << down << int(ItemTypeVirtualFile) << noTarget << "<Virtual file created>" << "<downloading>";
        QTest::newRow("dehydration")
            << int(TIDEL_INSTRUCTION_SYNC) << down << int(ItemTypeVirtualFileDehydration) << noTarget << "<Replaced by virtual file>"
            << "<downloading>";
        QTest::newRow("sync up") << int(TIDEL_INSTRUCTION_SYNC) << up << file << noTarget << "<Uploaded>" << "<uploading>";
        QTest::newRow("type change down") << int(TIDEL_INSTRUCTION_TYPE_CHANGE) << down << file << noTarget << "<Downloaded>" << "<downloading>";
        // Neither up nor down counts as a download, so any direction other than up ends in the
        // same texts.
        QTest::newRow("new without direction") << int(TIDEL_INSTRUCTION_NEW) << none << file << noTarget << "<Downloaded>" << "<downloading>";
        // The result of a conflict is the same for both directions; the action still follows the
        // direction.
        QTest::newRow("conflict down") << int(TIDEL_INSTRUCTION_CONFLICT) << down << file << noTarget << transferred << "<downloading>";
        QTest::newRow("conflict up") << int(TIDEL_INSTRUCTION_CONFLICT) << up << file << noTarget << transferred << "<uploading>";
        QTest::newRow("ignore") << int(TIDEL_INSTRUCTION_IGNORE) << none << file << noTarget << "<Ignored>" << "<ignoring>";
        QTest::newRow("stat error") << int(TIDEL_INSTRUCTION_STAT_ERR) << none << file << noTarget << "<Filesystem access error>" << "<error>";
        QTest::newRow("error") << int(TIDEL_INSTRUCTION_ERROR) << up << file << noTarget << "<Error>" << "<error>";
        QTest::newRow("metadata")
            << int(TIDEL_INSTRUCTION_UPDATE_METADATA) << down << file << noTarget << "<Updated local metadata>" << "<updating local metadata>";
        // The expected action is a null QString and not an empty literal, because the test below
        // tells the two apart.
        QTest::newRow("none") << int(TIDEL_INSTRUCTION_NONE) << down << file << noTarget << "<Unknown>" << QString();
        QTest::newRow("eval") << int(TIDEL_INSTRUCTION_EVAL) << up << file << noTarget << "<Unknown>" << QString();
    }

    // Every text goes through the context "progress" (the translator marks it
    // with <>); an instruction without an action yields a null text without
    // a lookup.
    void texts()
    {
        QFETCH(int, instruction);
        QFETCH(int, direction);
        QFETCH(int, type);
        QFETCH(QString, renameTarget);
        QFETCH(QString, result);
        QFETCH(QString, action);

        SyncFileItem item;
        item._file = QStringLiteral("a.txt");
        item._instruction = instruction;
        item._direction = SyncFileItem::Direction(direction);
        item._type = ItemType(type);
        item._renameTarget = renameTarget;

        QCOMPARE(Progress::asResultString(item), result);
        // Taken after the result text, whose own lookup would otherwise be counted with the
        // action's.
        const int lookupsBefore = _translator.lookups;
        const QString actionText = Progress::asActionString(item);
        QCOMPARE(actionText, action);
        // QCOMPARE treats a null and an empty string as equal, so the line above cannot notice an
        // empty text where a null one is promised.
        QCOMPARE(actionText.isNull(), action.isNull());
        QCOMPARE(_translator.lookups - lookupsBefore, action.isNull() ? 0 : 1);
    }

    void statusKinds_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("warning");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("no status") << int(SyncFileItem::NoStatus) << false << false;
        QTest::newRow("fatal") << int(SyncFileItem::FatalError) << true << false;
        QTest::newRow("normal") << int(SyncFileItem::NormalError) << true << false;
        QTest::newRow("soft") << int(SyncFileItem::SoftError) << true << false;
        QTest::newRow("success") << int(SyncFileItem::Success) << false << false;
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << true << false;
        // The one status that is of both kinds. Code that handles ignored items separately has to
        // ask for that kind before it asks for warnings.
        QTest::newRow("ignored") << int(SyncFileItem::FileIgnored) << true << true;
        QTest::newRow("restoration") << int(SyncFileItem::Restoration) << true << false;
        QTest::newRow("detail") << int(SyncFileItem::DetailError) << true << false;
        QTest::newRow("blacklisted") << int(SyncFileItem::BlacklistedError) << true << false;
        // A number outside the enumeration can arrive through a cast; it must fall into neither
        // kind instead of being taken for an error.
        QTest::newRow("outside the enumeration") << 12 << false << false;
    }

    void statusKinds()
    {
        QFETCH(int, status);
        QFETCH(bool, warning);
        QFETCH(bool, ignored);
        QCOMPARE(Progress::isWarningKind(SyncFileItem::Status(status)), warning);
        QCOMPARE(Progress::isIgnoredKind(SyncFileItem::Status(status)), ignored);
    }

    void dispatcherRelaysNamedFoldersOnly()
    {
        ProgressDispatcher *dispatcher = ProgressDispatcher::instance();
        // Repeated calls must return the same object, since a listener connected to one instance
        // would hear nothing from another.
        QCOMPARE(ProgressDispatcher::instance(), dispatcher);
        QVERIFY(!dispatcher->parent());

        ProgressInfo progress;
        QStringList folders;
        const ProgressInfo *received = nullptr;
        // The lambda captures local variables by reference. It runs directly inside
        // setProgressInfo(), as sender and receiver live in the same thread, so received can be
        // compared with the address of progress.
        connect(dispatcher, &ProgressDispatcher::progressInfo, this,
            [&](const QString &folder, const ProgressInfo &info) {
                folders << folder;
                received = &info;
            });
        dispatcher->setProgressInfo(QString(), progress);
        // A null and an empty folder name are both dropped before the signal, so listeners do not
        // have to check for a missing name.
        dispatcher->setProgressInfo(QStringLiteral(""), progress);
        QVERIFY(folders.isEmpty());
        dispatcher->setProgressInfo(QStringLiteral("Documents"), progress);
        QCOMPARE(folders, QStringList { "Documents" });
        QCOMPARE(received, &progress); // by reference, not a copy
        // The dispatcher outlives this method, while the captured variables do not. Leaving the
        // connection in place would let a later signal write to dead stack memory.
        disconnect(dispatcher, nullptr, this, nullptr);
    }

    void dispatcherErrorSignalQueues()
    {
        // The host may relay errors across threads: the category is a registered type.
        ProgressDispatcher dispatcher;
        QSignalSpy spy(&dispatcher, &ProgressDispatcher::syncError);
        // The queued call runs when the event loop turns, which happens inside spy.wait(). The
        // wait therefore begins before the signal is emitted and does not miss it.
        QMetaObject::invokeMethod(&dispatcher, [&dispatcher] {
            emit dispatcher.syncError(QStringLiteral("f"), QStringLiteral("quota"), ErrorCategory::InsufficientRemoteStorage);
        }, Qt::QueuedConnection);
        QVERIFY(spy.wait(5000));
        // The spy keeps arguments as QVariant, which works for the category because its type is
        // known to the meta-type system. Index 2 is the third signal argument.
        QCOMPARE(spy.at(0).at(2).value<ErrorCategory>(), ErrorCategory::InsufficientRemoteStorage);
        // Fixes the numeric value, so that reordering the enumeration shows up here.
        QCOMPARE(int(ErrorCategory::InsufficientRemoteStorage), 1);
    }

private:
    // As a member it stays alive through all test slots, which an installed translator needs
    // because the application keeps a pointer to it and no copy.
    Test::RecordingTranslator _translator { "progress" };
};

QTEST_GUILESS_MAIN(TestProgressTexts)
#include "testprogresstexts.moc"
