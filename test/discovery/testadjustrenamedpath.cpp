/*
 * Checks `adjustRenamedPath` as a plain function of a rename map and a path. Each row writes its
 * renames as "old=new" strings, which the test turns into the map before it compares the result.
 */
#include "adjustrenamedpath.h"

#include <QtTest>

using namespace LNT;

class TestAdjustRenamedPath : public QObject
{
    Q_OBJECT
private slots:
    void mapsThroughRenamedAncestors_data()
    {
        QTest::addColumn<QStringList>("renames"); // "old=new" pairs
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        const QStringList nested { QStringLiteral("A=X"), QStringLiteral("A/B=Y/Z") };
        QTest::newRow("no renames") << QStringList() << "A/b.txt" << "A/b.txt";
        QTest::newRow("direct child") << QStringList { "A=X" } << "A/b.txt" << "X/b.txt";
        QTest::newRow("deep descendant") << QStringList { "A=X" } << "A/B/C/d" << "X/B/C/d";
        QTest::newRow("the renamed path itself stays") << QStringList { "A=X" } << "A" << "A";
        QTest::newRow("name sharing a prefix is no child") << QStringList { "A=X" } << "AB/c" << "AB/c";
        // Both "A" and "A/B" are ancestors of "A/B/c". The longer one is replaced, once, giving
        // "Y/Z/c" and not "X/B/c".
        QTest::newRow("deepest ancestor wins") << nested << "A/B/c" << "Y/Z/c";
        QTest::newRow("shallower ancestor for a sibling") << nested << "A/C/c" << "X/C/c";
        // The pair has an empty old name, so the "/" at the start of "/a/b" must not count as the
        // end of that name.
        QTest::newRow("leading slash is no folder end") << QStringList { "=X" } << "/a/b" << "/a/b";
        QTest::newRow("keys compare with case") << QStringList { "a=X" } << "A/b" << "A/b";
        QTest::newRow("trailing slash") << QStringList { "A=X" } << "A/" << "X/";
        QTest::newRow("empty path") << QStringList { "A=X" } << "" << "";
    }
    void mapsThroughRenamedAncestors()
    {
        QFETCH(QStringList, renames);
        QFETCH(QString, path);
        QFETCH(QString, expected);

        QMap<QString, QString> map;
        for (const QString &pair : renames)
            map.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        QCOMPARE(adjustRenamedPath(map, path), expected);
    }
};

QTEST_GUILESS_MAIN(TestAdjustRenamedPath)
#include "testadjustrenamedpath.moc"
