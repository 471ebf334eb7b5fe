/*
 * Converts permission sets between stored bytes, server letters and a bit mask, and checks that
 * nothing is lost or invented on the way. Qt Test runs a _data slot first and then the slot of the
 * same name once per row, with QFETCH picking up that row's columns by name. The thread through
 * the cases is the difference between null and known but without letters, which is stored as a
 * single space.
 */
#include "remotepermissions.h"

#include <QtTest>

using namespace LNT;

class TestRemotePermissions : public QObject
{
    Q_OBJECT

private slots:
    // Stored values come back unchanged: null, known without letters, and letters.
    void dbRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("isNull");
        QTest::addColumn<int>("mask");
        QTest::newRow("null") << QByteArray("") << true << 0x0000;
        QTest::newRow("no permission") << QByteArray(" ") << false << 0x0001;
        QTest::newRow("write") << QByteArray("W") << false << 0x0003;
        // Bit 0 marks a known set, and the letters take the bits above it in the order of the next
        // row: W is bit 1, S bit 8, z bit 11. R (bit 7) is absent here, so the mask is 0x007E for
        // WDNVCK + 0x0100 for S + 1 = 0x017F.
        QTest::newRow("common set") << QByteArray("WDNVCKS") << false << 0x017F;
        QTest::newRow("every letter") << QByteArray("WDNVCKRSMmz") << false << 0x0FFF;
        QTest::newRow("mounted below only") << QByteArray("m") << false << 0x0401;
    }
    void dbRoundTrip()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, isNull);
        QFETCH(int, mask);
        const RemotePermissions permissions = RemotePermissions::fromDbValue(stored);
        QCOMPARE(permissions.isNull(), isNull);
        QCOMPARE(int(permissions.value()), mask);
        QCOMPARE(permissions.toDbValue(), stored);
        QCOMPARE(permissions.toString(), stored);
        QCOMPARE(RemotePermissions::fromDbValue(permissions.toDbValue()), permissions);
    }

    void fromServerString_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("empty is known") << "" << QByteArray(" ");
        QTest::newRow("alphabet order") << "SWDNVCK" << QByteArray("WDNVCKS");
        QTest::newRow("repeated") << "WWDW" << QByteArray("WD");
        // Only the capital W counts: w, X, the space and d are dropped without making the whole
        // string fail.
        QTest::newRow("unknown letters ignored") << "wXW d" << QByteArray("W");
        QTest::newRow("case matters") << "Mm" << QByteArray("Mm");
        QTest::newRow("non-Latin ignored") << QString::fromUtf8("Wé") << QByteArray("W");
    }
    void fromServerString()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, stored);
        const RemotePermissions permissions = RemotePermissions::fromServerString(server);
        QVERIFY(!permissions.isNull());
        QCOMPARE(permissions.toDbValue(), stored);
    }

    void bitAccess()
    {
        RemotePermissions permissions;
        QVERIFY(permissions.isNull());
        QVERIFY(!permissions.hasPermission(RemotePermissions::PermWrite));

        permissions.setPermission(RemotePermissions::PermShared);
        QVERIFY(!permissions.isNull());
        QVERIFY(permissions.hasPermission(RemotePermissions::PermShared));
        QCOMPARE(permissions.toDbValue(), QByteArray("S"));

        // Clearing the last letter must not fall back to null: bit 0 stays set, so the value is
        // stored as a space and differs from a default-constructed one.
        permissions.unsetPermission(RemotePermissions::PermShared);
        QVERIFY(!permissions.isNull());
        QCOMPARE(permissions.toDbValue(), QByteArray(" "));
        QVERIFY(permissions != RemotePermissions());
    }

    void travelsInVariant()
    {
        const auto permissions = RemotePermissions::fromServerString("WD");
        const QVariant variant = QVariant::fromValue(permissions);
        QCOMPARE(variant.value<RemotePermissions>(), permissions);
    }
};

QTEST_GUILESS_MAIN(TestRemotePermissions)
#include "testremotepermissions.moc"
