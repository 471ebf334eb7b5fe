/*
 * Checks the checksum functions and classes against digests from other sources, and checks that a
 * failed or partial read yields no checksum at all. Slots ending in _data supply rows, and the
 * slots of the same name run them through direct calls, background computation or header
 * validation. The helpers at the top make repeatable content and controlled faults: a device that
 * fails at a chosen byte, a mapping whose tail cannot be read, and a blocker that holds the global
 * thread pool so that a task is caught before it starts. Background results arrive through the
 * event loop, so a spy is attached before start() and the test then waits. The slots share one
 * temporary directory and overwrite files in it.
 */
#include "checksums.h"

#include <QBuffer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cstring>

#include <zlib.h>

#include <sys/mman.h>
#include <unistd.h>

using namespace LNT;

namespace {

// Content that spans several read blocks and ends inside one, so that a fault in
// carrying state from block to block changes the result.
QByteArray multiBlockContent()
{
    QByteArray content;
    // 1300007 bytes are one full 1 MiB block (1048576) and 251431 bytes of the next.
    content.reserve(1300 * 1000 + 7);
    // A fixed seed gives the same bytes on every run. It must not be zero: the shifts and xors
    // below would then produce zero forever.
    quint32 state = 2463534242u;
    for (int i = 0; i < 1300 * 1000 + 7; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        content.append(char(state));
    }
    return content;
}

// Computes the reference value straight from zlib or Qt, without the code under test. The type
// must be Adler32 or a key of the table; for another one value() would return a default algorithm
// instead of reporting an error.
QByteArray expectedChecksum(const QByteArray &type, const QByteArray &content)
{
    if (type == "Adler32") {
        // The inner call with Z_NULL returns the start value 1, from which the outer call
        // continues over the content.
        const uLong adler = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(content.constData()),
            uInt(content.size()));
        // Hexadecimal without leading zeros: a sum of 0x024d0127 becomes "24d0127", seven digits
        // and not eight.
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

// Longer than one read block of the computation (1 MiB) and ending inside a
// later one; byte i is i modulo 251, so that no two blocks are alike.
QByteArray beyondOneBlockContent()
{
    // Two full blocks (2097152 bytes) and 402849 bytes of a third. The buffer starts
    // uninitialized, so the loop has to write every byte. Since 1048576 modulo 251 is 149, the
    // second block starts with 149 where the first starts with 0.
    QByteArray content(2500001, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i % 251);
    return content;
}

// A device of `size` bytes that fails once reading reaches `failAt`: with an
// error, or by reporting no more data although its end is not reached.
class FailingDevice : public QIODevice
{
public:
    enum Failure { ReadError, EndsEarly };

    // `failAt` must not exceed `size`, because readData() cuts its reads at `failAt` alone.
    // Passing the same number for both gives a device without a fault.
    FailingDevice(qint64 size, qint64 failAt, Failure failure)
        : _size(size)
        , _failAt(failAt)
        , _failure(failure)
    {
    }

    // Reports the full size whatever the fault, which is what lets a reader notice that the data
    // ended too soon.
    qint64 size() const override { return _size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 position = pos();
        // Tested before the fault, so that a device with `failAt` equal to `size` ends normally
        // instead of failing at its last position.
        if (position >= _size)
            return 0;
        if (position >= _failAt) {
            if (_failure == ReadError) {
                setErrorString(QStringLiteral("injected read error"));
                return -1;
            }
            // By its return value this looks like a normal end of data; only a comparison with
            // size() tells the two apart.
            return 0;
        }
        // Cuts the read at the fault, so the bytes before it are delivered first and the next call
        // fails. With `failAt` at 1572864, a request for 1 MiB at position 1048576 gets 524288
        // bytes.
        const qint64 length = qMin(maxSize, _failAt - position);
        std::memset(data, 'x', size_t(length));
        return length;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 _size;
    qint64 _failAt;
    Failure _failure;
};

// Memory mapped from a file of `fileSize` bytes over a longer range. Through
// /proc/self/mem the range reads like a file whose reading fails with EIO in
// the middle: the kernel serves the file's pages and then the pages past its
// end, which have nothing behind them, fail.
class MappingPastEndOfFile
{
public:
    // Leaves `_address` null when opening, resizing or mapping fails, so callers must check
    // offset() before use. `fileSize` should be a multiple of the page size: the rest of a partly
    // filled last page reads as zeros, and the failure would then start later than `fileSize`.
    MappingPastEndOfFile(const QString &path, qint64 fileSize, qint64 mappedSize)
        : _mappedSize(mappedSize)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite) || !file.resize(fileSize))
            return;
        // The mapping outlives the file descriptor, which closes when `file` goes out of scope at
        // the end of the constructor.
        void *address = mmap(nullptr, size_t(mappedSize), PROT_READ, MAP_SHARED, file.handle(), 0);
        if (address != MAP_FAILED)
            _address = address;
    }
    ~MappingPastEndOfFile()
    {
        if (_address)
            munmap(_address, size_t(_mappedSize));
    }

    /// The offset in /proc/self/mem at which the mapping starts; 0 when mapping failed.
    qint64 offset() const { return qint64(reinterpret_cast<quintptr>(_address)); }

private:
    // Not to be dereferenced beyond the file's end: a direct access there raises SIGBUS, while a
    // read through /proc/self/mem returns an error.
    void *_address = nullptr;
    qint64 _mappedSize;
};

// The types that the two read-failure tests run through. computeNow_data() has a list of its own,
// so a new type has to be added in both places.
const char *const allTypes[] = { "MD5", "SHA1", "SHA256", "SHA3-256", "Adler32" };

// Keeps every thread of the global pool busy until released, so that a task
// started meanwhile waits in the queue.
class GlobalPoolBlocker
{
public:
    // Starts one task per pool thread and returns only when all of them are running. If the pool
    // is still busy with other work, this waits until that work has made room.
    GlobalPoolBlocker()
        : _threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < _threads; ++i) {
            QThreadPool::globalInstance()->start([this] {
                // Three semaphores mark the stages of a task: it reports that it occupies a
                // thread, waits to be let go, and reports that it is about to leave.
                _started.release();
                _release.acquire();
                _finished.release();
            });
        }
        // Without this wait a thread could still be free when the constructor returns, and a task
        // started next might run at once.
        _started.acquire(_threads);
    }
    // Also covers a test that returns early from a failed check, which would otherwise leave the
    // pool threads blocked.
    ~GlobalPoolBlocker() { release(); }
    void release()
    {
        // Waits for its own tasks to leave, so that none touches this object
        // after it is gone.
        _release.release(_threads);
        _finished.acquire(_threads);
        // Makes a second call harmless: after an explicit release() the destructor releases and
        // acquires zero permits and returns at once.
        _threads = 0;
    }

private:
    int _threads;
    QSemaphore _started;
    QSemaphore _release;
    QSemaphore _finished;
};

} // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase() first, and
// runs a slot that has a _data partner once per row. A failed QVERIFY or QCOMPARE returns from the
// function it stands in, so the rest of that slot is skipped for the row.
class TestChecksums : public QObject
{
    Q_OBJECT

private:
    // Removed with its content when the test object is destroyed, so the slots do not clean up
    // after themselves.
    QTemporaryDir _dir;

    // Replaces any earlier file of that name, so nothing of a longer previous row remains. The
    // file is closed by the time the caller gets the path, so its content can be read back through
    // another handle.
    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = _dir.filePath(name);
        QFile file(path);
        // QVERIFY cannot be used here, since it expands to a return without a value. qFatal ends
        // the whole run instead.
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write the test file %s", qPrintable(path));
        return path;
    }

private slots:
    // A failure here keeps the other slots from running, which all rely on the directory.
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void environmentDefaults()
    {
        // The defaults show only when neither variable is set, even to an empty value; otherwise
        // the slot is skipped, not failed.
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
        // The first colon separates the type from the checksum, and later ones belong to the
        // checksum.
        QTest::newRow("colon in value") << QByteArray("SHA1:a:b") << true << QByteArray("SHA1") << QByteArray("a:b");
        // An empty header counts as parsed and overwrites both outputs with empty values, unlike
        // the malformed one below.
        QTest::newRow("empty") << QByteArray() << true << QByteArray() << QByteArray();
        // On failure the outputs must keep what the caller had in them, here the word that
        // headers() puts there beforehand.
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
        // QCOMPARE treats a null and an empty array as equal, so nullness is checked separately.
        // The type is null both for a malformed header and for an empty one.
        QCOMPARE(parseChecksumHeaderType(header).isNull(), !parses || header.isEmpty());
        // Round trip: "SHA1" and "a:b" must join into "SHA1:a:b" again.
        if (parses && !header.isEmpty())
            QCOMPARE(makeChecksumHeader(type, checksum), header);
    }

    // A header needs both parts; with either one missing the result is empty and not "SHA1:" or
    // ":abc".
    void makeHeaderOfEmptyParts()
    {
        QVERIFY(makeChecksumHeader("SHA1", QByteArray()).isEmpty());
        QVERIFY(makeChecksumHeader(QByteArray(), "abc").isEmpty());
    }

    void findBestChecksum_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("best");
        // In the rows that list several known types the best one is never first, so code that
        // simply took the first entry would fail.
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
        // The namespace is required: inside the class the plain name finds this slot, which takes
        // no argument, and hides the function under test.
        const QByteArray result = LNT::findBestChecksum(list);
        QCOMPARE(result, best);
        QCOMPARE(result.isNull(), best.isEmpty());
    }

    void computeNow_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("checksum");
        // The low half is 1 + 97 + 98 + 99 = 295 = 0x127. The high half adds up the running sums
        // 98 + 196 + 295 = 589 = 0x24d, which together print as "24d0127".
        QTest::newRow("Adler32 abc") << QByteArray("Adler32") << QByteArray("abc") << QByteArray("24d0127");
        // With no bytes the low half stays at its start value 1 and the high half at 0.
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
        // Type names are matched exactly, including case, and anything else yields a null result
        // instead of falling back to a default type.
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
        // Callers can recognize a failure by a null result, which the comparison above would not
        // tell from an empty one.
        QCOMPARE(result.isNull(), checksum.isEmpty());

        QCOMPARE(ComputeChecksum::computeNowOnFile(writeFile("now.bin", content), type), checksum);
    }

    // Digests written down from md5sum, sha1sum, sha256sum, "openssl dgst
    // -sha3-256" and zlib over the same bytes.
    void knownDigests_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("checksum");
        const QByteArray empty("");
        const QByteArray oneByte("a");
        const QByteArray beyondOneBlock = beyondOneBlockContent();
        // One row per type, one digest per content. The Adler32 value for "a" can be checked by
        // hand: both halves are 1 + 97 = 98 = 0x62, which gives "620062".
        const struct {
            const char *type;
            const char *empty;
            const char *oneByte;
            const char *beyondOneBlock;
        } rows[] = {
            { "MD5", "d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
                "b0aa7499805090907eaacf012fe9b690" },
            { "SHA1", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8",
                "ccd2c95840990469ff5a983aeba14f41475312e5" },
            { "SHA256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
                "7e89cf6f02f6651b9028f1db4ded2b80e381b3f638dfd5d34e205f6e23713c30" },
            { "SHA3-256", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
                "80084bf2fba02475726feb2cab2d8215eab14bc6bdd8bfb2c8151257032ecd8b",
                "74465e98fe7cca76d6eb91a1e2619c750279e29e1ca7efb63ad39c261a6211eb" },
            { "Adler32", "1", "620062", "8c49663c" },
        };
        for (const auto &row : rows) {
            QTest::addRow("%s empty", row.type) << QByteArray(row.type) << empty << QByteArray(row.empty);
            QTest::addRow("%s one byte", row.type) << QByteArray(row.type) << oneByte << QByteArray(row.oneByte);
            QTest::addRow("%s beyond one block", row.type)
                << QByteArray(row.type) << beyondOneBlock << QByteArray(row.beyondOneBlock);
        }
    }
    void knownDigests()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, checksum);

        QCOMPARE(ComputeChecksum::computeNowOnFile(writeFile("known.bin", content), type), checksum);

        QBuffer buffer(&content);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QCOMPARE(ComputeChecksum::computeNow(&buffer, type), checksum);

        // The exported shortcuts compute the same.
        using Shortcut = QByteArray (*)(QIODevice *);
        const QHash<QByteArray, Shortcut> shortcuts = { { "MD5", calcMd5 }, { "SHA1", calcSha1 },
            { "Adler32", calcAdler32 } };
        // The lookup gives a null pointer for SHA256 and SHA3-256, which have no entry in the
        // table, and the check is then skipped.
        if (const Shortcut shortcut = shortcuts.value(type)) {
            // computeNow() has read the buffer to its end, so it is wound back to offer the same
            // bytes again.
            QVERIFY(buffer.seek(0));
            QCOMPARE(shortcut(&buffer), checksum);
        }
    }

    // A real file descriptor whose reading fails with EIO after more than one
    // read block has been hashed: the result is no checksum, never the digest
    // of the part that was read.
    void readErrorInTheMiddleOfAFile_data()
    {
        QTest::addColumn<QByteArray>("type");
        for (const char *type : allTypes)
            QTest::newRow(type) << QByteArray(type);
    }
    void readErrorInTheMiddleOfAFile()
    {
        QFETCH(QByteArray, type);
        const qint64 fileSize = qint64(3) << 19; // one and a half read blocks
        // The range is four times the file's size, so 4718592 unreadable bytes follow the 1572864
        // readable ones and a reader asking for further whole blocks still meets the failure
        // inside the mapping. The object has to live until the last read below.
        MappingPastEndOfFile mapping(_dir.filePath("mapped.bin"), fileSize, 4 * fileSize);
        QVERIFY(mapping.offset() != 0);
        QFile memory(QStringLiteral("/proc/self/mem"));
        if (!memory.open(QIODevice::ReadOnly))
            QSKIP("/proc/self/mem cannot be read here");

        // The fixture does what it claims: the file's bytes read, then EIO.
        QVERIFY(memory.seek(mapping.offset()));
        QCOMPARE(memory.read(fileSize).size(), fileSize);
        QCOMPARE(memory.read(1), QByteArray());
        QVERIFY(!memory.errorString().isEmpty());

        // A second handle, so that neither data buffered nor an error recorded by the check above
        // can affect the computation.
        QFile file(QStringLiteral("/proc/self/mem"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.seek(mapping.offset()));
        const QByteArray result = ComputeChecksum::computeNow(&file, type);
        // Prints the digest if one is returned by mistake.
        QVERIFY2(result.isNull(), result.constData());
    }

    // A device that fails partway, now or in the background, yields nothing.
    void deviceFailingPartway_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<qint64>("failAt");
        QTest::addColumn<int>("failure");
        // The device is three of these blocks long. The faults therefore lie at byte 0, at
        // 1048576, at 3145727 with only the last byte missing, and at 1572864 in the middle of the
        // second block.
        const qint64 block = qint64(1) << 20;
        for (const char *type : allTypes) {
            QTest::addRow("%s error at once", type) << QByteArray(type) << qint64(0) << int(FailingDevice::ReadError);
            QTest::addRow("%s error after one block", type)
                << QByteArray(type) << block << int(FailingDevice::ReadError);
            QTest::addRow("%s error before the last byte", type)
                << QByteArray(type) << 3 * block - 1 << int(FailingDevice::ReadError);
            QTest::addRow("%s ends early", type)
                << QByteArray(type) << block + block / 2 << int(FailingDevice::EndsEarly);
        }
    }
    void deviceFailingPartway()
    {
        QFETCH(QByteArray, type);
        QFETCH(qint64, failAt);
        QFETCH(int, failure);
        const qint64 size = qint64(3) << 20;

        FailingDevice device(size, failAt, FailingDevice::Failure(failure));
        QVERIFY(device.open(QIODevice::ReadOnly));
        QVERIFY(ComputeChecksum::computeNow(&device, type).isNull());

        ComputeChecksum computer;
        computer.setChecksumType(type);
        QSignalSpy done(&computer, &ComputeChecksum::done);
        // Needs a device of its own: the first one has already been read up to its fault, and
        // start() takes ownership of what it is given.
        computer.start(std::make_unique<FailingDevice>(size, failAt, FailingDevice::Failure(failure)));
        QVERIFY(done.wait());
        // A failure empties the type as well as the checksum, so a receiver cannot mistake it for
        // a result of the requested type.
        QCOMPARE(done.first(), (QVariantList { QByteArray(), QByteArray() }));

        // The same device without the fault does give a checksum.
        FailingDevice whole(size, size, FailingDevice::Failure(failure));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        QVERIFY(!ComputeChecksum::computeNow(&whole, type).isEmpty());
    }

    void computeNowStartsAtTheCurrentPosition()
    {
        QByteArray content = "xyzabc";
        QBuffer buffer(&content);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        // Skips "xyz", so the result must be that of "abc" alone. A computation that rewound the
        // device would include all six bytes.
        QVERIFY(buffer.seek(3));
        QCOMPARE(ComputeChecksum::computeNow(&buffer, "Adler32"), QByteArray("24d0127"));
    }

    void computeNowFailures()
    {
        // Never opened, so nothing can be read from it. Unlike start(), computeNow() expects the
        // caller to have opened the device.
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
        // A direct connection runs the lambda in whichever thread emits, which is what is to be
        // recorded. A queued one would run in the test's thread in any case and prove nothing.
        connect(&computer, &ComputeChecksum::done, this, [&] { emittingThread = QThread::currentThread(); },
            Qt::DirectConnection);
        QSignalSpy done(&computer, &ComputeChecksum::done);

        // Started twice in a row: the connection to the watcher is made once,
        // so each start still gives exactly one signal.
        for (int round = 0; round < 2; ++round) {
            // The device is handed over unopened, and the "device" row still expects a checksum,
            // so opening it is part of the background computation.
            if (onDevice)
                computer.start(std::make_unique<QFile>(path));
            else
                computer.start(path);
            // wait() only counts a signal that arrives during the call, so start() must not emit
            // done() itself, not even for a missing file or an unknown type.
            QVERIFY(done.wait());
            // Leaves time for a surplus second signal to arrive before the count is checked.
            QTest::qWait(20);
            QCOMPARE(done.count(), 1);
            QCOMPARE(done.first().at(0).toByteArray(), doneType);
            QCOMPARE(done.first().at(1).toByteArray(), doneChecksum);
            QCOMPARE(emittingThread, QThread::currentThread());
            // Empties the spy so that the next round again expects a count of one.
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
            // Must exist before start(), so that the task is queued while the file is removed. At
            // the end of this scope the destructor frees the threads, and the task then finds no
            // file. This relies on the computation using the global pool.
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
        // True where the header alone decides the outcome, so that the signal is emitted inside
        // start(). An unknown type is not such a case: it is reported only after the background
        // step.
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
            // Both signals are watched and their counts added: a sum of one means exactly one
            // outcome, neither silence nor success and failure together.
            QSignalSpy validated(&validator, &ValidateChecksumHeader::validated);
            QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
            if (onDevice)
                validator.start(std::make_unique<QFile>(path), header);
            else
                validator.start(path, header);
            // QCOMPARE looks before the event loop has run again and so proves that the signal
            // came from within start(). QTRY_COMPARE keeps processing events until the background
            // result is there or its timeout expires.
            if (immediate)
                QCOMPARE(validated.count() + failed.count(), 1);
            else
                QTRY_COMPARE(validated.count() + failed.count(), 1);
            QTest::qWait(20);
            QCOMPARE(validated.count() + failed.count(), 1);

            if (valid) {
                QCOMPARE(validated.count(), 1);
                // The signal must carry the two parts of the header as parsed, which are both
                // empty for an empty header.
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
        // Holds the pool so that the validator is certain to be deleted before its task has begun,
        // whatever the speed of the machine.
        GlobalPoolBlocker blocker;
        auto validator = new ValidateChecksumHeader;
        validator->start(path, "SHA256:00");
        delete validator;
        // Has to come before waitForDone(), which would otherwise wait for the blocked tasks until
        // its time limit. It waits only for the blocker's own tasks, not for the validator's.
        blocker.release();
        // The orphaned task still runs to its end and frees its file; nothing is delivered.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        // Delivers events still pending from the finished task, so that a delivery to the deleted
        // validator would show up here.
        QCoreApplication::processEvents();
    }

    void hook_data()
    {
        QTest::addColumn<QByteArray>("otherHeader");
        QTest::addColumn<QByteArray>("result");
        // Only the type is taken from the other header. Its value "ffff" is ignored, and the
        // result is a full header computed from the file's content.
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

// Provides a QCoreApplication without a GUI, whose event loop the waiting tests need.
QTEST_GUILESS_MAIN(TestChecksums)
#include "testchecksums.moc"
