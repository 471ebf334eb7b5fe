// The control-file writer against known values and the independent checker, and
// the reader's acceptance rules.

#include "deltacontrolchecker.h"
#include "deltatestsupport.h"

#include <QtTest>

#include <limits>

namespace {

// As a size_t this matches the block size arguments directly, while test tables with qint64
// columns need an explicit qint64(mebibyte).
constexpr size_t mebibyte = 1024 * 1024;

// toHex() gives 40 lower-case digits, the form in which the SHA-1 line and zs->checksum are
// compared below.
QByteArray sha1Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

} // namespace

// Qt Test runs the private slots in order of declaration. A slot named with the suffix _data fills
// a table, and the slot without the suffix then runs once per row, fetching its cells by column
// name.
class TestDeltaControlFile : public QObject
{
    Q_OBJECT

private slots:
    // Works the rolling sum out by hand for one block of three bytes. The plain sum is 97 + 98 +
    // 99 = 294 (0x126). The weighted sum counts the first byte three times and the last one once:
    // 3 * 97 + 2 * 98 + 99 = 586 (0x24a).
    void rollingSumOfAbc()
    {
        const QByteArray control = controlFileFor("abc", 3);
        const DeltaControlChecker::Parsed parsed = DeltaControlChecker::parse(control);
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        // One block makes one record: 8 bytes of rolling sum followed by 16 bytes of MD4.
        QCOMPARE(parsed.records.size(), 24);
        // Both sums are stored as 32-bit big-endian numbers, the plain sum before the weighted
        // one.
        QCOMPARE(parsed.records.left(8).toHex(' '), QByteArray("00 00 01 26 00 00 02 4a"));
        // The same block straight from the library: the returned value holds the plain sum in its
        // low 32 bits and the weighted sum in its high 32 bits, so 294 and 586 must come back here
        // too.
        const auto rsum = rcksum_calc_rsum_block(reinterpret_cast<const unsigned char *>("abc"), 3);
        QCOMPARE(rsum & 0xffffffffu, quint64(294));
        QCOMPARE(rsum >> 32, quint64(586));
    }

    void md4_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("empty") << QByteArray("") << QByteArray("31d6cfe0d16ae931b73c59d7e0c089c0");
        QTest::newRow("a") << QByteArray("a") << QByteArray("bde52cb31de33e46245e05fbdbd6fb24");
        QTest::newRow("abc") << QByteArray("abc") << QByteArray("a448017aaf21d8525fc10ae87aa6729d");
        QTest::newRow("message digest") << QByteArray("message digest") << QByteArray("d9130a8164549fe818874806e1c7014b");
        QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz") << QByteArray("d79e1c308aa5bbcdeea8ed63df412da9");
        // These 62 bytes leave no room for MD4's padding byte and 8-byte length in one 64-byte
        // block, so the digest takes a second block.
        QTest::newRow("alphanumeric") << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                                      << QByteArray("043f8582f241db351ce627e153e7f0e4");
        // At 80 bytes the message itself crosses the 64-byte block boundary.
        QTest::newRow("digits") << QByteArray("12345678901234567890123456789012345678901234567890123456789012345678901234567890")
                                << QByteArray("e33b4ddc9c38f2199c3e7b164fcc0536");
    }
    void md4()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, digest);
        unsigned char out[16];
        rcksum_calc_checksum(out, reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 16).toHex(), digest);
    }

    // The writer's output on files of interesting sizes, checked by the
    // independent checker and by the layout itself.
    void writer_data()
    {
        QTest::addColumn<QByteArray>("content");
        // A cell must have exactly its column's type, which is why block sizes are wrapped in
        // qint64 here and in the rows.
        QTest::addColumn<qint64>("blocksize");
        // The number of blocks, rounded up: 10240 bytes in blocks of 4096 are 2.5 blocks and so
        // give 3 records, and an empty file gives none.
        QTest::addColumn<int>("records");
        QTest::newRow("two whole mebibyte blocks") << randomBytes(2 * mebibyte, 1) << qint64(mebibyte) << 2;
        QTest::newRow("one byte") << QByteArray("x") << qint64(mebibyte) << 1;
        QTest::newRow("empty") << QByteArray() << qint64(mebibyte) << 0;
        QTest::newRow("two and a half blocks") << randomBytes(10240, 2) << qint64(4096) << 3;
        QTest::newRow("zeros") << QByteArray(3 * 4096, '\0') << qint64(4096) << 3;
        // The plain sum, 255 * 1048576 = 267386880, still fits in 32 bits. The weighted sum comes
        // to about 1.4 * 10^14 and has to wrap modulo 2^32 in the writer just as in the checker.
        QTest::newRow("all ones, sums wrap") << QByteArray(int(mebibyte), '\xff') << qint64(mebibyte) << 1;
    }
    // Three checks work together: the checker compares the control data with the content, the
    // header must match byte for byte, and the size left after it must be whole records, so that
    // nothing can trail them.
    void writer()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, blocksize);
        QFETCH(int, records);
        const QByteArray control = controlFileFor(content, size_t(blocksize));
        QVERIFY(!control.isEmpty());
        const QString difference = DeltaControlChecker::firstDifference(control, content);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));

        // The order of the lines is part of the expectation, and the empty line at the end
        // separates the header from the binary records. No Filename or MTime line is expected from
        // this helper.
        const QByteArray expectedHeader = "zsync: 0.6.3\nBlocksize: " + QByteArray::number(blocksize)
            + "\nLength: " + QByteArray::number(content.size()) + "\nHash-Lengths: 1,8,16\nSHA-1: " + sha1Hex(content) + "\n\n";
        QCOMPARE(control.left(expectedHeader.size()), expectedHeader);
        // A record takes 24 bytes, 8 of rolling sum and 16 of MD4, as the Hash-Lengths line says.
        // The cast gives both sides of the comparison one type.
        QCOMPARE(control.size() - expectedHeader.size(), qsizetype(records) * 24);
    }

    void writerAgreesWithCheckerOnRandomFiles()
    {
        const qint64 blocksize = 4096;
        // The fixed seed gives the same 40 sizes in each run, so a failure can be repeated.
        QRandomGenerator generator(7);
        for (int round = 0; round < 40; ++round) {
            // The upper bound is exclusive, so the + 1 lets sizes run from 0 up to 20480, which is
            // five whole blocks. Most sizes drawn end in a partial block.
            const qsizetype size = generator.bounded(int(5 * blocksize + 1));
            const QByteArray content = randomBytes(size, quint32(round));
            const QByteArray control = controlFileFor(content, size_t(blocksize));
            const QString difference = DeltaControlChecker::firstDifference(control, content);
            QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("%1 bytes: %2").arg(size).arg(difference)));
        }
    }

    // Shorter hash lengths keep the last rolling-sum bytes and the first MD4 bytes,
    // and the reader takes back what the writer wrote.
    void shortHashLengthsRoundTrip()
    {
        const QByteArray content = randomBytes(3 * 4096, 3);
        const QByteArray full = controlFileFor(content, 4096);
        // The last two arguments are the bytes kept of the rolling sum and of the MD4, which makes
        // records of 5 + 6 = 11 bytes.
        const QByteArray cut = controlFileFor(content, 4096, 5, 6);
        QVERIFY2(DeltaControlChecker::firstDifference(cut, content).isEmpty(), qPrintable(DeltaControlChecker::firstDifference(cut, content)));
        const QByteArray fullRecords = DeltaControlChecker::parse(full).records;
        const QByteArray cutRecords = DeltaControlChecker::parse(cut).records;
        QCOMPARE(cutRecords.size(), 3 * 11);
        // Of the 8 rolling-sum bytes the first three go. The sum of "abc", 00 00 01 26 00 00 02
        // 4a, would be kept as 26 00 00 02 4a.
        QCOMPARE(cutRecords.left(5), fullRecords.mid(3, 5));
        // In the full record the MD4 starts at byte 8, in the cut one at byte 5. Its first 6 bytes
        // must be the same in both.
        QCOMPARE(cutRecords.mid(5, 6), fullRecords.mid(8, 6));

        FilePtr stream = streamOf(cut);
        QTemporaryDir dir;
        zsync_state *zs = zsync_begin(stream.get(), QFile::encodeName(dir.filePath("out")).constData());
        QVERIFY(zs);
        QCOMPARE(zs->rs->checksum_bytes, 6);
        // The reader keeps the rolling sum's length in bits, 5 * 8 = 40, but the strong checksum's
        // length in bytes.
        QCOMPARE(zs->rs->rsum_bits, quint16(40));
        zsync_end(zs);
    }

    void writerReportsStreamErrors()
    {
        zsyncfile_state_s *state = zsyncfile_init(4096);
        QByteArray reported;
        // The callback is a plain function pointer, so the lambda can capture nothing. The byte
        // array it fills reaches it through error_context, which comes back as the last argument.
        state->stream_error = [](const char *operation, FILE *, void *user) {
            static_cast<QByteArray *>(user)->append(operation);
        };
        state->error_context = &reported;
        FilePtr in = streamOf(randomBytes(5000, 4));
        // Opening /dev/full for writing succeeds, and each write to it then fails with "no space
        // left on device".
        FilePtr full(fopen("/dev/full", "w"));
        QVERIFY(full);
        // Without a buffer the failure shows in fwrite itself. With one, the few record bytes
        // would fit in the buffer and the error would surface no earlier than a flush. The call
        // has to come before the first write.
        setvbuf(full.get(), nullptr, _IONBF, 0);
        QCOMPARE(zsyncfile_read_stream_write_blocksums(in.get(), full.get(), 1, state), -1);
        // The callback appends, so this also proves that it was called just once: a second report
        // would give "fwritefwrite".
        QCOMPARE(reported, QByteArray("fwrite"));
        // The function takes the pointer's address and resets it to null, which the next line
        // checks.
        zsyncfile_finish(&state);
        QVERIFY(!state);
    }

    // A modification time that has no calendar date: the line is left out, and
    // the reason is logged, not written to standard error.
    void writerLogsATimeWithoutDate()
    {
        zsyncfile_state_s *state = zsyncfile_init(4096);
        FilePtr in = streamOf("abc");
        FilePtr sums(tmpfile());
        FilePtr out(tmpfile());
        // The checksums go into a file of their own first, and zsyncfile_write then takes that
        // file as its input. The state carries what both steps share, so it must be the same one
        // and is finished only after the second.
        QCOMPARE(zsyncfile_read_stream_write_blocksums(in.get(), sums.get(), 1, state), 0);
        // With a 64-bit time_t this lies some 292 billion years ahead, a year that the int in
        // struct tm cannot hold, so the conversion fails.
        const time_t noDate = std::numeric_limits<time_t>::max();
        // Created after the checksum pass, so that what it records comes from writing the header.
        DeltaDiagnostics diagnostics;
        // The missing date is no error for the caller: the result is still 0.
        QCOMPARE(zsyncfile_write(out.get(), sums.get(), 8, 16, "f.bin", noDate, nullptr, 0, nullptr, 0, state), 0);
        QCOMPARE(diagnostics.standardError(), QByteArray());
        QCOMPARE(diagnostics.logged(),
            QStringList { QStringLiteral("sync.propagate.zsync.generate: error converting %1 to struct tm").arg(qint64(noDate)) });
        // Pushes what stdio still buffers into the file before it is read back.
        fflush(out.get());
        const QByteArray written = contentOf(out.get());
        // Blocksize follows directly on Filename, which shows that no MTime line was written
        // between them.
        QVERIFY(written.startsWith("zsync: 0.6.3\nFilename: f.bin\nBlocksize: 4096\n"));
        zsyncfile_finish(&state);
    }

    // One table of header variants: accepted, or refused with the reader's message.
    void reader_data()
    {
        QTest::addColumn<QByteArray>("header");
        // Bytes of filler after the header's empty line. -1 leaves out the empty line as well, so
        // that the stream ends inside the header.
        QTest::addColumn<qint64>("recordBytes");
        QTest::addColumn<bool>("accepted");
        // The one line expected in the log, or empty for none. It is independent of acceptance: a
        // SHA-1 of the wrong length is logged, yet the file is taken.
        QTest::addColumn<QByteArray>("message");

        const QByteArray sha1 = "SHA-1: " + QByteArray(40, 'a') + "\n";
        const QByteArray plain = "zsync: 0.6.3\nBlocksize: 4096\nLength: 8192\nHash-Lengths: 1,8,16\n" + sha1;
        // Length 8192 in blocks of 4096 makes two blocks, each with 8 + 16 bytes of checksums.
        const qint64 twoRecords = 2 * 24;
        QTest::newRow("our own header") << plain << twoRecords << true << QByteArray();
        QTest::newRow("tags in another order") << "Length: 8192\n" + sha1 + "Hash-Lengths: 1,8,16\nBlocksize: 4096\nzsync: 0.6.3\n"
                                               << twoRecords << true << QByteArray();
        QTest::newRow("zsync 0.0.4") << QByteArray("zsync: 0.0.4\nBlocksize: 4096\nLength: 8192\n") << qint64(2 * 20) << false
                                     << QByteArray("This version of zsync is not compatible with zsync 0.0.4 streams.");
        QTest::newRow("Min-Version 0.6.4") << "Min-Version: 0.6.4\n" + plain << twoRecords << false
                                           << QByteArray("control file indicates that zsync-0.6.4 or better is required");
        // The versions are compared as text: "0.6.10" sorts before "0.6.3" because '1' is less
        // than '3', so the file counts as one for an older reader.
        QTest::newRow("Min-Version 0.6.10 compares as bytes") << "Min-Version: 0.6.10\n" + plain << twoRecords << true << QByteArray();
        // The values cover a first number other than 1, a rolling length above 8 and one of 0,
        // strong lengths of 2 and 17, and a line with its third number missing. The message
        // repeats the line's value.
        for (const char *lengths : {"2,8,16", "1,9,16", "1,8,2", "1,0,16", "1,8,17", "1,8"}) {
            QTest::addRow("hash lengths %s", lengths)
                << "zsync: 0.6.3\nBlocksize: 4096\nLength: 8192\nHash-Lengths: " + QByteArray(lengths) + "\n" << twoRecords << false
                << "nonsensical hash lengths line " + QByteArray(lengths);
        }
        // Without the line a record is 4 + 16 = 20 bytes, so 40 bytes are enough for two blocks.
        QTest::newRow("no Hash-Lengths: 4 and 16") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\nLength: 8192\n") << qint64(2 * 20) << true << QByteArray();
        // A tag the reader does not know refuses the file unless an earlier Safe line names it, as
        // the next row does.
        QTest::newRow("MTime without Safe") << plain + "MTime: Tue, 15 Dec 2026 10:00:00 +0000\n" << twoRecords << false
                                            << QByteArray("unrecognised tag MTime - you need a newer version of zsync.");
        QTest::newRow("MTime named in Safe") << plain + "Safe: Recompress MTime\nMTime: Tue, 15 Dec 2026 10:00:00 +0000\n"
                                             << twoRecords << true << QByteArray();
        // The second Safe line leaves just "Other" in the list, so MTime is unknown again.
        QTest::newRow("a later Safe replaces the earlier") << plain + "Safe: MTime\nSafe: Other\nMTime: x\n" << twoRecords << false
                                                           << QByteArray("unrecognised tag MTime - you need a newer version of zsync.");
        QTest::newRow("SHA-1 of 39 characters is ignored")
            << "zsync: 0.6.3\nBlocksize: 4096\nLength: 8192\nHash-Lengths: 1,8,16\nSHA-1: " + QByteArray(39, 'a') + "\n"
            << twoRecords << true << QByteArray("SHA-1 digest from control file is wrong length.");
        QTest::newRow("no Length") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\nHash-Lengths: 1,8,16\n") << twoRecords << false
                                   << QByteArray("Not a zsync file (looked for Blocksize and Length lines)");
        // A length of 0 is treated like a missing Length line, so the same message appears.
        QTest::newRow("Length 0") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\nLength: 0\n") << qint64(0) << false
                                  << QByteArray("Not a zsync file (looked for Blocksize and Length lines)");
        // rollingSumOfAbc writes a control file with this very block size, but the reader does not
        // take it.
        QTest::newRow("block size 3") << QByteArray("zsync: 0.6.3\nBlocksize: 3\nLength: 8192\n") << twoRecords << false
                                      << QByteArray("nonsensical blocksize 3");
        // With 1024 the file would have 8 blocks and need 192 bytes of records. The 48 bytes given
        // suffice only if 4096 is in force.
        QTest::newRow("two Blocksize lines, the last counts") << QByteArray("zsync: 0.6.3\nBlocksize: 1024\nLength: 8192\nHash-Lengths: 1,8,16\nBlocksize: 4096\n")
                                                              << twoRecords << true << QByteArray();
        QTest::newRow("two Blocksize lines, each checked") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\nBlocksize: 4095\nLength: 8192\n")
                                                           << twoRecords << false << QByteArray("nonsensical blocksize 4095");
        QTest::newRow("trailing CR and blanks") << QByteArray("zsync: 0.6.3 \r\nBlocksize: 4096  \r\nLength: 8192\r\nHash-Lengths: 1,8,16 \n")
                                                << twoRecords << true << QByteArray();
        QTest::newRow("line without colon and space") << QByteArray("zsync: 0.6.3\nBlocksize:4096\n") << twoRecords << false
                                                      << QByteArray("Bad line - not a zsync file? \"Blocksize:4096\"");
        QTest::newRow("stream ends in the header") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\n") << qint64(-1) << false
                                                   << QByteArray("Bad line - not a zsync file? \"\"");
        QTest::newRow("short record area") << plain << twoRecords - 1 << false
                                           << QByteArray("short read on control file; end of file");
        // Sizes a broken or hostile server could send: refused before anything is
        // allocated from them.
        QTest::newRow("block size above 16 MiB") << QByteArray("zsync: 0.6.3\nBlocksize: 33554432\nLength: 33554432\n") << qint64(20) << false
                                                 << QByteArray("blocksize 33554432 is above the limit of 16777216");
        // The limit itself is allowed. One block of 16777216 bytes with the default lengths needs
        // a single record of 20 bytes.
        QTest::newRow("block size of 16 MiB") << QByteArray("zsync: 0.6.3\nBlocksize: 16777216\nLength: 16777216\n") << qint64(20) << true << QByteArray();
        QTest::newRow("negative length") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\nLength: -4096\n") << qint64(20) << false
                                         << QByteArray("nonsensical length -4096");
        QTest::newRow("block count beyond an int") << QByteArray("zsync: 0.6.3\nBlocksize: 1\nLength: 4294967296\n") << qint64(20) << false
                                                   << QByteArray("control file describes 4294967296 blocks, more than can be handled");
        // 2147483647 is the largest int, so the block count passes and the missing data is what
        // refuses the file: the records would take about 51 GB, and 72 bytes are there.
        QTest::newRow("records missing for a huge count") << QByteArray("zsync: 0.6.3\nBlocksize: 1\nLength: 2147483647\nHash-Lengths: 1,8,16\n")
                                                          << qint64(24 * 3) << false << QByteArray("short read on control file; end of file");
        QTest::newRow("length beyond 64 bits") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\nLength: 99999999999999999999\n") << qint64(20) << false
                                               << QByteArray("nonsensical length 99999999999999999999");
        // The largest length there is: its block count must not wrap around (to
        // one block, which a single record would then satisfy).
        QTest::newRow("largest length, one record") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\nLength: 9223372036854775807\nHash-Lengths: 1,8,16\n")
                                                    << qint64(24) << false
                                                    << QByteArray("control file describes 2251799813685248 blocks, more than can be handled");
        // The count is rounded up: 2^63 - 1 bytes in blocks of 2^24 make 2^39 = 549755813888
        // blocks. Adding the block size to the length before dividing would overflow 64 bits.
        QTest::newRow("largest length and block size") << QByteArray("zsync: 0.6.3\nBlocksize: 16777216\nLength: 9223372036854775807\n")
                                                       << qint64(20) << false
                                                       << QByteArray("control file describes 549755813888 blocks, more than can be handled");
        QTest::newRow("largest length in one-byte blocks") << QByteArray("zsync: 0.6.3\nBlocksize: 1\nLength: 9223372036854775807\n")
                                                           << qint64(20) << false
                                                           << QByteArray("control file describes 9223372036854775807 blocks, more than can be handled");
    }
    void reader()
    {
        QFETCH(QByteArray, header);
        QFETCH(qint64, recordBytes);
        QFETCH(bool, accepted);
        QFETCH(QByteArray, message);

        QByteArray control = header;
        if (recordBytes >= 0)
            control += "\n" + QByteArray(recordBytes, '\x5a');
        FilePtr stream = streamOf(control);
        QTemporaryDir dir;
        const QByteArray output = QFile::encodeName(dir.filePath("out"));
        DeltaDiagnostics diagnostics;
        zsync_state *zs = zsync_begin(stream.get(), output.constData());
        QCOMPARE(diagnostics.standardError(), QByteArray());
        QCOMPARE(zs != nullptr, accepted);
        QCOMPARE(diagnostics.logged(),
            message.isEmpty() ? QStringList() : QStringList { QStringLiteral("sync.propagate.zsync.seed: ") + QString::fromLatin1(message) });
        if (zs) {
            QCOMPARE(zsync_status(zs), 0);
            // This holds for the row with a Safe MTime line too: the line is tolerated, but its
            // date is not taken over.
            QCOMPARE(zsync_mtime(zs), time_t(-1));
        }
        // Runs for refused files as well, so zsync_end is also called with a null state here and
        // must return null.
        QCOMPARE(zsync_end(zs), nullptr);
    }

    // Control files a broken or hostile server could send. Each is refused with
    // its reason in the log, escaped and cut to a sane length; nothing reaches
    // standard error, and the reader stays within a modest amount of memory.
    void hostileControlFiles_data()
    {
        QTest::addColumn<QByteArray>("control");
        QTest::addColumn<QString>("logged"); // the whole line, or its start when it ends in "*"

        const QByteArray header = "zsync: 0.6.3\nBlocksize: 4096\nLength: 8192\nHash-Lengths: 1,8,16\n";
        QTest::newRow("terminal title and colour in a tag")
            << header + "\x1b]0;owned\x07\x1b[31m: x\n\n" + QByteArray(48, 'r')
            << QStringLiteral("unrecognised tag \\x1b]0;owned\\x07\\x1b[31m - you need a newer version of zsync.");
        // "9" sorts after the reader's own version, so the file is refused and the value gets into
        // the message. The two bytes c2 9b are the UTF-8 form of a control character and are
        // escaped one by one.
        QTest::newRow("screen clearing in Min-Version") << "Min-Version: 9\x1b[2J\xc2\x9b\n" + header + "\n" + QByteArray(48, 'r')
                                                        << QStringLiteral("control file indicates that zsync-9\\x1b[2J\\xc2\\x9b or better is required");
        // The backslash is escaped itself, so that a header containing the text "\x1b" cannot be
        // mistaken in the log for an escaped byte.
        QTest::newRow("a backslash stays readable") << QByteArray("zsync: 0.6.3\nBlock\\size: 1\n\n")
                                                    << QStringLiteral("unrecognised tag Block\\x5csize - you need a newer version of zsync.");
        QByteArray allBytes;
        // Zero is left out, and so is the newline, which would end the line early. In the sequence
        // a colon is followed by a semicolon, so no ": " turns the line into a tag.
        for (int byte = 1; byte < 256; ++byte) {
            if (byte != '\n')
                allBytes.append(char(byte));
        }
        QTest::newRow("every byte value in the first line") << allBytes + "\n\n"
                                                            << QStringLiteral("Bad line - not a zsync file? \"\\x01\\x02\\x03*");
        QTest::newRow("a line longer than the line buffer") << "zsync: 0.6.3\n" + QByteArray(5000, 'A') + "\n\n"
                                                            << QStringLiteral("Bad line - not a zsync file? \"") + QString(100, QLatin1Char('A'))
                + QStringLiteral("...\"");
        QByteArray junk = randomBytes(100000, 9);
        junk.replace('\0', '\x01').replace('\n', '\x0b'); // one long first line
        QTest::newRow("random bytes") << junk << QStringLiteral("Bad line - not a zsync file? \"*");
        QTest::newRow("largest length") << QByteArray("zsync: 0.6.3\nBlocksize: 4096\nLength: 9223372036854775807\n\n") + QByteArray(20, 'r')
                                        << QStringLiteral("control file describes 2251799813685248 blocks, more than can be handled");
        // This is 2^62: it fits in 64 bits and is a power of two, so the size limit is what
        // refuses it.
        QTest::newRow("huge block size") << QByteArray("zsync: 0.6.3\nBlocksize: 4611686018427387904\nLength: 1\n\n") + QByteArray(20, 'r')
                                         << QStringLiteral("blocksize 4611686018427387904 is above the limit of 16777216");
        // This is 2^65, whose low 64 bits are all zero. It must be reported as written and not as
        // a block size of 0.
        QTest::newRow("block size beyond 64 bits") << QByteArray("zsync: 0.6.3\nBlocksize: 36893488147419103232\nLength: 1\n\n")
                                                   << QStringLiteral("nonsensical blocksize 36893488147419103232");
        QTest::newRow("zero block size") << QByteArray("zsync: 0.6.3\nBlocksize: 0\nLength: 1\n\n") + QByteArray(20, 'r')
                                         << QStringLiteral("Not a zsync file (looked for Blocksize and Length lines)");
        // With the default 20 bytes per record the header claims about 43 GB, far beyond the 64
        // MiB allowed in the second half of the test.
        QTest::newRow("the most blocks, three records") << QByteArray("zsync: 0.6.3\nBlocksize: 1\nLength: 2147483647\n\n") + QByteArray(60, 'r')
                                                        << QStringLiteral("short read on control file; end of file");
        QTest::newRow("records cut short") << header + "\n" + QByteArray(47, 'r') << QStringLiteral("short read on control file; end of file");
        QTest::newRow("no empty line") << header << QStringLiteral("Bad line - not a zsync file? \"\"");
    }
    void hostileControlFiles()
    {
        QFETCH(QByteArray, control);
        QFETCH(QString, logged);
        QTemporaryDir dir;
        const QByteArray output = QFile::encodeName(dir.filePath("out"));
        {
            FilePtr stream = streamOf(control);
            DeltaDiagnostics diagnostics;
            QCOMPARE(zsync_begin(stream.get(), output.constData()), nullptr);
            QCOMPARE(diagnostics.standardError(), QByteArray());
            const QStringList lines = diagnostics.logged();
            QCOMPARE(lines.size(), 1);
            const QString expected = QStringLiteral("sync.propagate.zsync.seed: ") + logged;
            // The star is a marker of the table: it is cut off, and the rest must be the start of
            // the logged line.
            if (expected.endsWith(QLatin1Char('*')))
                QVERIFY2(lines.first().startsWith(expected.chopped(1)), qPrintable(lines.first()));
            else
                QCOMPARE(lines.first(), expected);
            // Printable ASCII runs from 0x20 to 0x7e, so a control byte or a byte above it that
            // reached the log unescaped fails here.
            for (const QChar character : lines.first())
                QVERIFY2(character.unicode() >= 0x20 && character.unicode() < 0x7f, qPrintable(lines.first()));
            QVERIFY2(lines.first().size() < 500, qPrintable(lines.first()));
        }
        // A refused control file must not leave an output file behind.
        QVERIFY(!QFile::exists(dir.filePath("out")));

        // Again with the address space allowed to grow by 64 MiB only: nothing the
        // header claims is allocated before the data is there.
        const int refused = runWithAddressSpaceLimit(64 * 1024 * 1024, [&control, &output] {
            const SilentMessages silent;
            FilePtr stream = streamOf(control);
            // The result travels as a number: 1 stands for a refusal, and any other value fails
            // the comparison below.
            return zsync_begin(stream.get(), output.constData()) == nullptr ? 1 : 0;
        });
        QCOMPARE(refused, 1);
    }

    // The writer's empty file is refused by the reader; its other files are taken.
    void readerTakesWhatTheWriterWrites_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("accepted");
        // The writer describes an empty file with "Length: 0", which the reader refuses.
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("one byte") << QByteArray("x") << true;
        // 12305 bytes make three whole blocks and a fourth of 17 bytes.
        QTest::newRow("several blocks") << randomBytes(3 * 4096 + 17, 5) << true;
    }
    void readerTakesWhatTheWriterWrites()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, accepted);
        FilePtr stream = streamOf(controlFileFor(content, 4096));
        QTemporaryDir dir;
        DeltaDiagnostics diagnostics;
        zsync_state *zs = zsync_begin(stream.get(), QFile::encodeName(dir.filePath("out")).constData());
        QCOMPARE(zs != nullptr, accepted);
        if (!zs) {
            QCOMPARE(diagnostics.logged(),
                QStringList { QStringLiteral("sync.propagate.zsync.seed: Not a zsync file (looked for Blocksize and Length lines)") });
            return;
        }
        QCOMPARE(zsync_file_length(zs), content.size());
        QCOMPARE(QByteArray(zs->checksum), sha1Hex(content));
        QCOMPARE(QByteArray(zs->checksum_method), QByteArray("SHA-1"));
        // The control file has no Filename line, so there is no name to return.
        QCOMPARE(zsync_filename(zs), nullptr);
        zsync_end(zs);
    }

    void hashLengthProposal_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<int>("rolling");
        QTest::addColumn<int>("strong");
        QTest::newRow("1 MiB") << qint64(mebibyte) << 4 << 6;
        // The block size stays at 1 MiB in each row. A file 1024 times as long raises both
        // proposals by two bytes.
        QTest::newRow("1 GiB") << qint64(1024 * mebibyte) << 6 << 8;
        QTest::newRow("tiny, both at their lower limits") << qint64(10) << 2 << 4;
    }
    void hashLengthProposal()
    {
        QFETCH(qint64, length);
        QFETCH(int, rolling);
        QFETCH(int, strong);
        // Starting from 0, which no row expects, shows a result that was never written.
        int rsumLength = 0;
        int checksumLength = 0;
        zsyncfile_compute_hash_lengths(length, mebibyte, &rsumLength, &checksumLength);
        QCOMPARE(rsumLength, rolling);
        QCOMPARE(checksumLength, strong);
    }
};

// The tests need no window system, so the generated main creates a QCoreApplication.
QTEST_GUILESS_MAIN(TestDeltaControlFile)
#include "testdeltacontrolfile.moc"
