#include "checksums.h"

#include <QBuffer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <zlib.h>

using namespace LNT;

namespace {

// Content that spans several read blocks and ends inside one, so that a fault in
// carrying state from block to block changes the result.
QByteArray multiBlockContent()
{
    QByteArray content;
    content.reserve(1300 * 1000 + 7);
    quint32 state = 2463534242u;
    for (int i = 0; i < 1300 * 1000 + 7; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        content.append(char(state));
    }
    return content;
}

QByteArray expectedChecksum(const QByteArray &type, const QByteArray &content)
{
    if (type == "Adler32") {
        const uLong adler = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(content.constData()),
            uInt(content.size()));
        return QByteArray::number(quint64(adler), 16);
    }
    static const QHash<QByteArray, QCryptographicHash::Algorithm> algorithms = {
        { "MD5", QCryptographicHash::Md5 },
        { "SHA1", QCryptographicHash::Sha1 },
        { "SHA256", QCryptographicHash::Sha256 },
        { "SHA3-256", QCryptographicHash::Sha3_256 },
    };
    return QCryptographicHash::hash(content, algorithms.value(type)).toHex();
}

// Keeps every thread of the global pool busy until released, so that a task
// started meanwhile waits in the queue.
class GlobalPoolBlocker
{
public:
    GlobalPoolBlocker()
        : _threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < _threads; ++i) {
            QThreadPool::globalInstance()->start([this] {
                _started.release();
                _release.acquire();
                _finished.release();
            });
        }
        _started.acquire(_threads);
    }
    ~GlobalPoolBlocker() { release(); }
    void release()
    {
        // Waits for its own tasks to leave, so that none touches this object
        // after it is gone.
        _release.release(_threads);
        _finished.acquire(_threads);
        _threads = 0;
    }

private:
    int _threads;
    QSemaphore _started;
    QSemaphore _release;
    QSemaphore _finished;
};

} // namespace

class TestChecksums : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = _dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write the test file %s", qPrintable(path));
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void environmentDefaults()
    {
        if (qEnvironmentVariableIsSet("LANTERNA_CONTENT_CHECKSUM_TYPE")
            || qEnvironmentVariableIsSet("LANTERNA_DISABLE_CHECKSUM_UPLOAD"))
            QSKIP("the environment overrides the defaults");
        QCOMPARE(contentChecksumType(), QByteArray("SHA1"));
        QVERIFY(uploadChecksumEnabled());
    }

    void headers_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("checksum");
        QTest::newRow("plain") << QByteArray("SHA1:abc") << true << QByteArray("SHA1") << QByteArray("abc");
        QTest::newRow("colon in value") << QByteArray("SHA1:a:b") << true << QByteArray("SHA1") << QByteArray("a:b");
        QTest::newRow("empty") << QByteArray() << true << QByteArray() << QByteArray();
        QTest::newRow("no colon") << QByteArray("SHA1abc") << false << QByteArray("untouched") << QByteArray("untouched");
    }
    void headers()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, parses);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, checksum);

        QByteArray parsedType = "untouched";
        QByteArray parsedChecksum = "untouched";
        QCOMPARE(parseChecksumHeader(header, &parsedType, &parsedChecksum), parses);
        QCOMPARE(parsedType, type);
        QCOMPARE(parsedChecksum, checksum);
        QCOMPARE(parseChecksumHeaderType(header), parses ? type : QByteArray());
        QCOMPARE(parseChecksumHeaderType(header).isNull(), !parses || header.isEmpty());
        if (parses && !header.isEmpty())
            QCOMPARE(makeChecksumHeader(type, checksum), header);
    }

    void makeHeaderOfEmptyParts()
    {
        QVERIFY(makeChecksumHeader("SHA1", QByteArray()).isEmpty());
        QVERIFY(makeChecksumHeader(QByteArray(), "abc").isEmpty());
    }

    void findBestChecksum_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("best");
        QTest::newRow("sha1 beats md5 and adler") << QByteArray("MD5:aa SHA1:bb Adler32:cc") << QByteArray("SHA1:bb");
        QTest::newRow("sha3 beats sha256 anywhere") << QByteArray("SHA256:aa SHA3-256:bb") << QByteArray("SHA3-256:bb");
        QTest::newRow("sha256 last, no space after") << QByteArray("MD5:aa SHA256:dd") << QByteArray("SHA256:dd");
        QTest::newRow("md5 beats adler") << QByteArray("Adler32:cc MD5:aa") << QByteArray("MD5:aa");
        QTest::newRow("adler alone") << QByteArray("Adler32:cc") << QByteArray("Adler32:cc");
        QTest::newRow("case matters") << QByteArray("sha1:bb") << QByteArray();
        QTest::newRow("unknown types") << QByteArray("CRC32:aa XYZ:bb") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void findBestChecksum()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, best);
        const QByteArray result = LNT::findBestChecksum(list);
        QCOMPARE(result, best);
        QCOMPARE(result.isNull(), best.isEmpty());
    }

    void computeNow_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("checksum");
        QTest::newRow("Adler32 abc") << QByteArray("Adler32") << QByteArray("abc") << QByteArray("24d0127");
        QTest::newRow("Adler32 empty") << QByteArray("Adler32") << QByteArray("") << QByteArray("1");
        QTest::newRow("MD5 abc") << QByteArray("MD5") << QByteArray("abc")
                                 << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("SHA1 abc") << QByteArray("SHA1") << QByteArray("abc")
                                  << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("SHA256 abc") << QByteArray("SHA256") << QByteArray("abc")
                                    << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // FIPS 202, not the older Keccak padding.
        QTest::newRow("SHA3-256 abc") << QByteArray("SHA3-256") << QByteArray("abc")
                                      << QByteArray("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
        const QByteArray big = multiBlockContent();
        for (const char *type : { "MD5", "SHA1", "SHA256", "SHA3-256", "Adler32" })
            QTest::addRow("%s multi-block", type) << QByteArray(type) << big << expectedChecksum(type, big);
        QTest::newRow("unknown type") << QByteArray("CRC32") << QByteArray("abc") << QByteArray();
        QTest::newRow("lower-case type") << QByteArray("sha1") << QByteArray("abc") << QByteArray();
        QTest::newRow("empty type") << QByteArray() << QByteArray("abc") << QByteArray();
    }
    void computeNow()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, checksum);

        QBuffer buffer(&content);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        const QByteArray result = ComputeChecksum::computeNow(&buffer, type);
        QCOMPARE(result, checksum);
        QCOMPARE(result.isNull(), checksum.isEmpty());

        QCOMPARE(ComputeChecksum::computeNowOnFile(writeFile("now.bin", content), type), checksum);
    }

    void computeNowStartsAtTheCurrentPosition()
    {
        QByteArray content = "xyzabc";
        QBuffer buffer(&content);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QVERIFY(buffer.seek(3));
        QCOMPARE(ComputeChecksum::computeNow(&buffer, "Adler32"), QByteArray("24d0127"));
    }

    void computeNowFailures()
    {
        QBuffer closed;
        QVERIFY(ComputeChecksum::computeNow(&closed, "SHA1").isNull());
        QVERIFY(ComputeChecksum::computeNow(&closed, "Adler32").isNull());
        QVERIFY(ComputeChecksum::computeNowOnFile(_dir.filePath("missing"), "SHA1").isNull());
    }

    void computeInBackground_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("onDevice");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QByteArray>("doneType");
        QTest::addColumn<QByteArray>("doneChecksum");
        QTest::newRow("file") << QByteArray("SHA1") << false << true << QByteArray("SHA1")
                              << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("device") << QByteArray("Adler32") << true << true << QByteArray("Adler32") << QByteArray("24d0127");
        QTest::newRow("missing file") << QByteArray("SHA1") << false << false << QByteArray() << QByteArray();
        QTest::newRow("unknown type") << QByteArray("CRC32") << false << true << QByteArray() << QByteArray();
        QTest::newRow("no type") << QByteArray() << true << true << QByteArray() << QByteArray();
    }
    void computeInBackground()
    {
        QFETCH(QByteArray, type);
        QFETCH(bool, onDevice);
        QFETCH(bool, fileExists);
        QFETCH(QByteArray, doneType);
        QFETCH(QByteArray, doneChecksum);

        const QString path = fileExists ? writeFile("background.txt", "abc") : _dir.filePath("missing.txt");
        ComputeChecksum computer;
        computer.setChecksumType(type);
        QCOMPARE(computer.checksumType(), type);
        QThread *emittingThread = nullptr;
        connect(&computer, &ComputeChecksum::done, this, [&] { emittingThread = QThread::currentThread(); },
            Qt::DirectConnection);
        QSignalSpy done(&computer, &ComputeChecksum::done);

        // Started twice in a row: the connection to the watcher is made once,
        // so each start still gives exactly one signal.
        for (int round = 0; round < 2; ++round) {
            if (onDevice)
                computer.start(std::make_unique<QFile>(path));
            else
                computer.start(path);
            QVERIFY(done.wait());
            QTest::qWait(20);
            QCOMPARE(done.count(), 1);
            QCOMPARE(done.first().at(0).toByteArray(), doneType);
            QCOMPARE(done.first().at(1).toByteArray(), doneChecksum);
            QCOMPARE(emittingThread, QThread::currentThread());
            done.clear();
        }
    }

    void fileVanishesBeforeTheTaskRuns()
    {
        const QString path = writeFile("vanishing.txt", "abc");
        ComputeChecksum computer;
        computer.setChecksumType("SHA1");
        QSignalSpy done(&computer, &ComputeChecksum::done);
        {
            GlobalPoolBlocker blocker;
            computer.start(path);
            QVERIFY(QFile::remove(path));
        }
        QVERIFY(done.wait());
        QCOMPARE(done.first(), (QVariantList { QByteArray(), QByteArray() }));
    }

    void validate_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("immediate");
        QTest::newRow("md5 matches") << QByteArray("MD5:900150983cd24fb0d6963f7d28e17f72") << true << QString() << false;
        QTest::newRow("adler matches") << QByteArray("Adler32:24d0127") << true << QString() << false;
        QTest::newRow("md5 differs") << QByteArray("MD5:00000000000000000000000000000000") << false
                                     << "The downloaded file does not match the checksum, it will be resumed." << false;
        QTest::newRow("unknown type") << QByteArray("CRC32:abc") << false
                                      << "The checksum header contained an unknown checksum type 'CRC32'" << false;
        QTest::newRow("malformed") << QByteArray("no colon here") << false << "The checksum header is malformed."
                                   << true;
        QTest::newRow("empty header") << QByteArray() << true << QString() << true;
    }
    void validate()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, valid);
        QFETCH(QString, message);
        QFETCH(bool, immediate);

        const QString path = writeFile("validate.txt", "abc");
        for (bool onDevice : { false, true }) {
            ValidateChecksumHeader validator;
            QSignalSpy validated(&validator, &ValidateChecksumHeader::validated);
            QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
            if (onDevice)
                validator.start(std::make_unique<QFile>(path), header);
            else
                validator.start(path, header);
            if (immediate)
                QCOMPARE(validated.count() + failed.count(), 1);
            else
                QTRY_COMPARE(validated.count() + failed.count(), 1);
            QTest::qWait(20);
            QCOMPARE(validated.count() + failed.count(), 1);

            if (valid) {
                QCOMPARE(validated.count(), 1);
                QByteArray type, checksum;
                QVERIFY(parseChecksumHeader(header, &type, &checksum));
                QCOMPARE(validated.first().at(0).toByteArray(), type);
                QCOMPARE(validated.first().at(1).toByteArray(), checksum);
            } else {
                QCOMPARE(failed.count(), 1);
                QCOMPARE(failed.first().at(0).toString(), message);
            }
        }
    }

    void validatorDeletedWhileComputing()
    {
        const QString path = writeFile("big.bin", multiBlockContent());
        GlobalPoolBlocker blocker;
        auto validator = new ValidateChecksumHeader;
        validator->start(path, "SHA256:00");
        delete validator;
        blocker.release();
        // The orphaned task still runs to its end and frees its file; nothing is delivered.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        QCoreApplication::processEvents();
    }

    void hook_data()
    {
        QTest::addColumn<QByteArray>("otherHeader");
        QTest::addColumn<QByteArray>("result");
        QTest::newRow("md5") << QByteArray("MD5:ffff") << QByteArray("MD5:900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("no type") << QByteArray("") << QByteArray();
        QTest::newRow("unknown type") << QByteArray("CRC32:1") << QByteArray();
    }
    void hook()
    {
        QFETCH(QByteArray, otherHeader);
        QFETCH(QByteArray, result);
        const QString path = writeFile("hook.txt", "abc");
        QCOMPARE(TidelChecksumHook::hook(path.toUtf8(), otherHeader, nullptr), result);
    }
};

QTEST_GUILESS_MAIN(TestChecksums)
#include "testchecksums.moc"
