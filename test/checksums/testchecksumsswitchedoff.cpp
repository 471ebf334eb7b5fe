#include "checksums.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

using namespace LNT;

// Runs with LANTERNA_DISABLE_CHECKSUM_COMPUTATIONS and LANTERNA_DISABLE_CHECKSUM_UPLOAD
// set and LANTERNA_CONTENT_CHECKSUM_TYPE set to an empty value.
class TestChecksumsSwitchedOff : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QFile file(_dir.filePath("abc.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("abc"), qint64(3));
    }

    void environment()
    {
        QVERIFY(qEnvironmentVariableIsSet("LANTERNA_CONTENT_CHECKSUM_TYPE"));
        // Set but empty means no content checksum, not the default type.
        QCOMPARE(contentChecksumType(), QByteArray(""));
        QVERIFY(!uploadChecksumEnabled());
        // Read once: a later change of the environment has no effect.
        qputenv("LANTERNA_DISABLE_CHECKSUM_UPLOAD", "");
        QVERIFY(!uploadChecksumEnabled());
    }

    void nothingIsComputed()
    {
        QByteArray content = "abc";
        QBuffer buffer(&content);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QVERIFY(ComputeChecksum::computeNow(&buffer, "Adler32").isNull());
        QVERIFY(ComputeChecksum::computeNowOnFile(_dir.filePath("abc.txt"), "SHA1").isNull());

        ComputeChecksum computer;
        computer.setChecksumType("SHA1");
        QSignalSpy done(&computer, &ComputeChecksum::done);
        computer.start(_dir.filePath("abc.txt"));
        QVERIFY(done.wait());
        QCOMPARE(done.first(), (QVariantList { QByteArray(), QByteArray() }));
    }

    void validation_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("message");
        // The computation yields no type, which reads as an unknown type even
        // for a correct header: a download is never taken as verified.
        QTest::newRow("correct sha1") << QByteArray("SHA1:a9993e364706816aba3e25717850c26c9cd0d89d") << false
                                      << "The checksum header contained an unknown checksum type 'SHA1'";
        QTest::newRow("malformed") << QByteArray("nocolon") << false << "The checksum header is malformed.";
        QTest::newRow("empty header") << QByteArray() << true << QString();
    }
    void validation()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, valid);
        QFETCH(QString, message);

        ValidateChecksumHeader validator;
        QSignalSpy validated(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
        validator.start(_dir.filePath("abc.txt"), header);
        QTRY_COMPARE(validated.count() + failed.count(), 1);
        QCOMPARE(validated.count(), valid ? 1 : 0);
        if (!valid)
            QCOMPARE(failed.first().at(0).toString(), message);
    }
};

QTEST_GUILESS_MAIN(TestChecksumsSwitchedOff)
#include "testchecksumsswitchedoff.moc"
