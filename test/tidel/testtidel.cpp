/*
 * Checks small C-style helpers for names, dates, strings, memory, file times and file name
 * encoding, together with the Result and Optional types. A slot whose name ends in _data fills a
 * table, and Qt Test then calls the slot of the same name once per row, which reads its values
 * with QFETCH. Buffers handed out by the C functions go straight into CString, which frees them
 * even when a check ends the slot early. The slots share no state, and those that create files
 * work in a temporary folder of their own.
 */
#include "c_utf8.h"
#include "result.h"
#include "tidel.h"
#include "tidel_misc.h"

#include <QtTest>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// unique_ptr would call delete by default, but these buffers need free. The deleter is not called
// for a null pointer, so a function that returned null needs no extra case.
struct FreeDeleter
{
    void operator()(void *pointer) const { std::free(pointer); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// The raw names of a directory's entries, as the file system reports them.
QList<QByteArray> rawEntryNames(const QString &path)
{
    QList<QByteArray> names;
    DIR *dir = opendir(QFile::encodeName(path).constData());
    if (!dir)
        return names;
    while (dirent *entry = readdir(dir)) {
        // Copied at once, because the next readdir() may overwrite the entry.
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    closedir(dir);
    return names;
}

} // namespace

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
        // 0x3 is 0x1 and 0x2 together; a name stands for a single instruction, so a combination
        // gives the error text.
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
        // The second row has the same day and time with a month that does not exist: 789382177 -
        // 784111777 is 5270400 seconds, or 61 days, which leads from 6 November 1994 to 6 January
        // 1995.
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
        // The type before the colon decides: the same "abc" that passes after MD5 is refused here.
        QTest::newRow("adler") << QByteArray("Adler32:abc") << false;
        QTest::newRow("empty") << QByteArray("") << false;
    }
    void collisionSafeHash()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, safe);
        QCOMPARE(tidel_is_collision_safe_hash(header.constData()), safe);
    }

    void stringCopies_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QByteArray>("copy");
        QTest::newRow("limit beyond the end") << QByteArray("abc") << 10 << QByteArray("abc");
        QTest::newRow("limit inside") << QByteArray("abc") << 2 << QByteArray("ab");
        QTest::newRow("limit 0") << QByteArray("abc") << 0 << QByteArray("");
        QTest::newRow("empty") << QByteArray("") << 5 << QByteArray("");
    }
    void stringCopies()
    {
        QFETCH(QByteArray, source);
        QFETCH(int, limit);
        QFETCH(QByteArray, copy);
        // The limit counts bytes without the terminator: 2 on "abc" gives "ab". A limit of 0 still
        // gives an allocated, empty string and not null.
        const CString limited(c_strndup(source.constData(), size_t(limit)));
        QVERIFY(limited);
        QCOMPARE(QByteArray(limited.get()), copy);
        const CString whole(c_strdup(source.constData()));
        QVERIFY(whole);
        QCOMPARE(QByteArray(whole.get()), source);
    }

    void stringEquality_data()
    {
        // A null pointer needs a flag of its own, because constData() of a null QByteArray points
        // to an empty string.
        QTest::addColumn<bool>("firstIsNull");
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("equal");
        QTest::newRow("null") << true << QByteArray() << QByteArray("a") << false;
        QTest::newRow("two empty") << false << QByteArray("") << QByteArray("") << true;
        QTest::newRow("same") << false << QByteArray("abc") << QByteArray("abc") << true;
        QTest::newRow("prefix") << false << QByteArray("ab") << QByteArray("abc") << false;
        QTest::newRow("case") << false << QByteArray("abc") << QByteArray("ABC") << false;
    }
    void stringEquality()
    {
        QFETCH(bool, firstIsNull);
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, equal);
        const char *a = firstIsNull ? nullptr : first.constData();
        QCOMPARE(c_streq(a, second.constData()), equal);
        QCOMPARE(c_streq(second.constData(), a), equal);
        // Null equals nothing, not even another null.
        QVERIFY(!c_streq(nullptr, nullptr));
    }

    void allocations()
    {
        // A size of zero gives null, where plain malloc may return a pointer. A caller must
        // therefore not take null for lack of memory without looking at the size.
        QVERIFY(!c_malloc(0));
        QVERIFY(!c_calloc(0, 8));
        QVERIFY(!c_calloc(8, 0));
        std::unique_ptr<unsigned char, FreeDeleter> block(static_cast<unsigned char *>(c_malloc(64)));
        QVERIFY(block);
        // Unlike malloc, c_malloc hands out cleared memory.
        for (int index = 0; index < 64; ++index)
            QCOMPARE(block.get()[index], 0);
        QVERIFY(!c_strdup(nullptr));
        QCOMPARE(c_strncasecmp("HeLLo", "hello!", 5), 0);
    }

    void memoryReport()
    {
        if (!QFileInfo::exists("/proc/self/statm"))
            QSKIP("no memory statistics on this system");
        // This is the actual check: Qt Test fails the slot when an announced message does not
        // arrive.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^Memory: \\d+K total size, \\d+K resident, \\d+K shared$"));
        tidel_memstat_check();
    }

    void setFileTimes()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray path = QFile::encodeName(dir.filePath(QString::fromUtf8("caf\u00e9")));
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        const struct timeval times[2] = { { 784111777, 0 }, { 784111777, 0 } };
        QCOMPARE(c_utimes(path.constData(), times), 0);
        struct stat status;
        QCOMPARE(::stat(path.constData(), &status), 0);
        QCOMPARE(qint64(status.st_mtime), qint64(784111777));

        // Cleared first, so that an older error cannot pass for the one of this call.
        errno = 0;
        QCOMPARE(c_utimes(QFile::encodeName(dir.filePath("missing")).constData(), times), -1);
        QCOMPARE(errno, ENOENT);
    }

    // Names must lead back to their file whatever normalisation form they are
    // stored in: this file system does not rewrite names.
    void fileNamesCrossUnchanged_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("composed") << QByteArray("caf\xc3\xa9.txt");
        QTest::newRow("decomposed") << QByteArray("cafe\xcc\x81.txt");
        QTest::newRow("not UTF-8") << QByteArray("caf\xe9.txt");
    }
    void fileNamesCrossUnchanged()
    {
        QFETCH(QByteArray, name);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Joined as bytes, since a QString could not carry the name that is not UTF-8.
        const QByteArray path = QFile::encodeName(dir.path()) + '/' + name;
        FILE *created = std::fopen(path.constData(), "w");
        QVERIFY(created);
        std::fclose(created);
        // QTemporaryDir cannot remove a name that is not UTF-8.
        const auto removeFile = qScopeGuard([&path] { ::unlink(path.constData()); });

        const QList<QByteArray> entries = rawEntryNames(dir.path());
        QCOMPARE(entries.size(), 1);
        const QByteArray internal = c_utf8_from_locale(entries.first().constData());
        QCOMPARE(internal, name);

        // The way back to the file system: stat() finds the file if the converted path has the
        // very bytes it was created with, for the composed and the decomposed form alike.
        const CString back(c_utf8_path_to_locale((QFile::encodeName(dir.path()) + '/' + internal).constData()));
        QVERIFY(back);
        struct stat status;
        QCOMPARE(::stat(back.get(), &status), 0);
        const CString nameBack(c_utf8_string_to_locale(internal.constData()));
        QCOMPARE(QByteArray(nameBack.get()), name);
    }

    void nullNames()
    {
        QVERIFY(c_utf8_from_locale(nullptr).isNull());
        QVERIFY(!c_utf8_string_to_locale(nullptr));
        QVERIFY(!c_utf8_path_to_locale(nullptr));
    }

    void resultHoldsValueOrError()
    {
        // The two types differ, so the argument alone decides between value and error: an int
        // makes a value, a QString an error.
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
