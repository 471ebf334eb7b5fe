#include "result.h"
#include "tidel.h"

#include <QtTest>

using namespace LNT;

class TestTidel : public QObject
{
    Q_OBJECT

private slots:
    void instructionNames_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("name");
        QTest::newRow("none") << 0 << "INSTRUCTION_NONE";
        QTest::newRow("eval rename") << 0x800 << "INSTRUCTION_EVAL_RENAME";
        QTest::newRow("update metadata") << 0x400 << "INSTRUCTION_UPDATE_METADATA";
        QTest::newRow("two bits") << 0x3 << "ERROR!";
        QTest::newRow("unknown bit") << 0x1000 << "ERROR!";
    }
    void instructionNames()
    {
        QFETCH(int, instruction);
        QFETCH(QString, name);
        QCOMPARE(QString::fromLatin1(tidel_instruction_str(static_cast<tidel_instructions_e>(instruction))), name);
    }

    void httpDate_data()
    {
        QTest::addColumn<QByteArray>("date");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("rfc 1123") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << qint64(784111777);
        // An unknown month rolls over into January of the following year.
        QTest::newRow("bad month") << QByteArray("Sun, 06 Foo 1994 08:49:37 GMT") << qint64(789382177);
    }
    void httpDate()
    {
        QFETCH(QByteArray, date);
        QFETCH(qint64, seconds);
        QCOMPARE(qint64(lt_httpdate_parse(date.constData())), seconds);
    }

    void collisionSafeHash_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("safe");
        QTest::newRow("sha1") << QByteArray("SHA1:abc") << true;
        QTest::newRow("sha256") << QByteArray("SHA256:abc") << true;
        QTest::newRow("sha3") << QByteArray("SHA3-256:abc") << true;
        QTest::newRow("md5") << QByteArray("MD5:abc") << true;
        QTest::newRow("adler") << QByteArray("Adler32:abc") << false;
        QTest::newRow("empty") << QByteArray("") << false;
    }
    void collisionSafeHash()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, safe);
        QCOMPARE(tidel_is_collision_safe_hash(header.constData()), safe);
    }

    void resultHoldsValueOrError()
    {
        Result<int, QString> good(5);
        QVERIFY(good);
        QCOMPARE(*good, 5);
        Result<int, QString> bad(QStringLiteral("failed"));
        QVERIFY(!bad);
        QCOMPARE(bad.error(), QStringLiteral("failed"));
        Optional<int> none;
        QVERIFY(!none);
        Optional<int> some(3);
        QCOMPARE(*some, 3);
    }
};

QTEST_GUILESS_MAIN(TestTidel)
#include "testtidel.moc"
