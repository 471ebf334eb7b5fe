/*
 * Feeds one-line item descriptions to itemFromText() and checks both directions: a valid line
 * gives an item of the expected type that prints back unchanged, a malformed one gives a null
 * pointer.
 */
#include "syncfileitemtext.h"

#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

// The text the tables write items in reads back as the same text, so a table
// that builds items and one that checks them mean the same thing by a line.
class TestSyncFileItemText : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        // The word after the direction selects the type, and a line without one stands for a plain
        // file. A rename target comes last, behind "->".
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("type");
        QTest::newRow("file") << "a SYNC Up" << int(ItemTypeFile);
        QTest::newRow("folder") << "D/x REMOVE Down dir" << int(ItemTypeDirectory);
        QTest::newRow("no direction") << "a IGNORE None" << int(ItemTypeFile);
        QTest::newRow("rename") << "a RENAME Up ->D/b" << int(ItemTypeFile);
        QTest::newRow("placeholder rename") << "a.nimbra RENAME Up placeholder ->b.nimbra" << int(ItemTypeVirtualFile);
        QTest::newRow("hydrate") << "a SYNC Down hydrate" << int(ItemTypeVirtualFileDownload);
        QTest::newRow("dehydrate") << "a SYNC Down dehydrate" << int(ItemTypeVirtualFileDehydration);
        QTest::newRow("error") << "a ERROR None" << int(ItemTypeFile);
    }
    void roundTrip()
    {
        QFETCH(QString, line);
        QFETCH(int, type);
        const SyncFileItemPtr item = itemFromText(line);
        QVERIFY(item);
        QCOMPARE(int(item->_type), type);
        // Holds for the rename rows too: "a RENAME Up ->D/b" keeps "a" in both fields.
        QCOMPARE(item->_originalFile, item->_file);
        // itemDescription() leaves out the path, so it is put in front: "a" and "SYNC Up" make "a
        // SYNC Up".
        QCOMPARE(item->_file + QLatin1Char(' ') + itemDescription(*item), line);
    }

    void malformedLinesMakeNoItem_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("empty") << "";
        QTest::newRow("no direction") << "a SYNC";
        QTest::newRow("unknown instruction") << "a COPY Up";
        // Words are case-sensitive: "Up" is accepted in the table above, "up" is not.
        QTest::newRow("old direction spelling") << "a SYNC up";
        QTest::newRow("unknown type word") << "a SYNC Up folder";
    }
    void malformedLinesMakeNoItem()
    {
        QFETCH(QString, line);
        QVERIFY(!itemFromText(line));
    }
};

QTEST_GUILESS_MAIN(TestSyncFileItemText)
#include "testsyncfileitemtext.moc"
