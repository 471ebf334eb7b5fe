// Seeding a delta state from local data (write and scan mode), the known and
// missing ranges, the receiver of fetched data, and completing and ending a state.
// The independent checker's brute-force search is the oracle of the matching.

#include "deltacontrolchecker.h"
#include "deltatestsupport.h"

#include <QtTest>

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

// Byte offsets in the expectations are whole multiples of this: block 3 covers bytes 12288 to
// 16383. Its 64-bit type makes products such as id * blockSize 64-bit as well.
constexpr qint64 blockSize = 4096;

using ByteRanges = QList<QPair<qint64, qint64>>;

// Gives a whole block even at the end of the content, padded with zeros as seeding and receiving
// pad it. For 10240 bytes, block 2 is 2048 bytes of content followed by 2048 zeros.
QByteArray block(const QByteArray &content, qint64 id)
{
    // mid() clips at the end of the content, so data is never longer than a block and the padding
    // length below cannot be negative.
    QByteArray data = content.mid(id * blockSize, blockSize);
    data.append(QByteArray(blockSize - data.size(), '\0'));
    return data;
}

/// Sets or, for a null value, unsets an environment variable.
void restoreEnvironment(const char *name, const QByteArray &value)
{
    // Null and empty differ here: qgetenv() gives a null array for an unset variable, while one
    // set to an empty value is put back as empty.
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

// Works on its own copy, so the caller's content stays usable as the target. Everything from
// `position` on moves up by the inserted length, which puts later blocks off their boundaries
// unless that length is a multiple of the block size.
QByteArray withInserted(QByteArray content, qint64 position, const QByteArray &inserted)
{
    content.insert(position, inserted);
    return content;
}

/// A delta state for `target` (control file by the library's writer) whose output
/// file lies in its own temporary folder.
struct DeltaRun
{
    // zs stays null if zsync_begin() fails; the constructor does not report it.
    explicit DeltaRun(const QByteArray &target, int rsumBytes = 8)
        : target(target)
        , outputPath(dir.filePath(QStringLiteral("output")))
    {
        // The stream closes when the constructor returns, while the state lives on, so the state
        // has to take all it needs from the control file during zsync_begin().
        FilePtr control = streamOf(controlFileFor(target, blockSize, rsumBytes));
        zs = zsync_begin(control.get(), QFile::encodeName(outputPath).constData());
    }
    // The result can be ignored because a state given an output path returns no name to free. The
    // body runs before the members are destroyed, so the state ends while its folder still exists.
    // A test that ends the state itself must clear zs first.
    ~DeltaRun() { zsync_end(zs); }

    // Returns the number of blocks the engine reports as found. Write mode stores them in the
    // output file under their target numbers; scan mode only records local block numbers.
    int seed(const QByteArray &local, bool scan = false)
    {
        FilePtr f = streamOf(local);
        return zsync_submit_source_file(zs, f.get(), 0, scan ? 1 : 0);
    }
    // Pairs are first and last byte, both inclusive, and run to the end of a whole block: a
    // 10240-byte target with nothing known gives 0 to 12287, not 10239.
    ByteRanges missing() const
    {
        int count = -1;
        long long *ranges = zsync_needed_byte_ranges(zs, &count, 0);
        ByteRanges result;
        // count is the number of pairs, so the array holds twice as many values.
        for (int i = 0; i < count; ++i)
            result.append({ranges[2 * i], ranges[2 * i + 1]});
        // The array belongs to the caller and comes from the C allocator.
        free(ranges);
        return result;
    }
    // Asks for each block in turn instead of reading the range list, which gives a second view of
    // the state beside missing(). Only numbers below the target's block count are asked for, so a
    // longer local file's extra blocks do not appear after a scan.
    QList<int> knownBlocks() const
    {
        QList<int> known;
        for (int id = 0; id < zs->blocks; ++id) {
            if (already_got_block(zs->rs, id))
                known.append(id);
        }
        return known;
    }
    // A missing file and an empty one both read as an empty array, which is what the scan mode
    // test expects.
    QByteArray output() const
    {
        QFile file(outputPath);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
    /// Every known block (write mode) is in the output file at its place, and its
    /// content occurs byte for byte in `local` (padded as seeding pads it).
    QString checkKnownBlocksAgainst(const QByteArray &local) const
    {
        const QByteArray written = output();
        // Without the extra zeros a short last block could not be found: its padded form, say 2048
        // bytes and 2048 zeros, runs past the end of the local data.
        const QByteArray paddedLocal = local + QByteArray(blockSize, '\0');
        for (int id : knownBlocks()) {
            const QByteArray expected = block(target, id);
            if (written.mid(id * blockSize, blockSize) != expected)
                return QStringLiteral("block %1 is known but not written").arg(id);
            // This catches a block marked as known on a checksum alone, as the search compares the
            // bytes themselves.
            if (!DeltaControlChecker::occursIn(paddedLocal, expected))
                return QStringLiteral("block %1 is known but does not occur in the local data").arg(id);
        }
        // An empty string means no problem; callers test isEmpty() and print the text otherwise.
        return {};
    }

    // Must stay declared before outputPath: members are initialised in declaration order, and the
    // constructor builds the path from this folder.
    QTemporaryDir dir;
    QByteArray target;
    QString outputPath;
    zsync_state *zs = nullptr;
};

} // namespace

// Lets the test columns carry this type. The macro has to stand at global scope, hence after the
// unnamed namespace is closed.
Q_DECLARE_METATYPE(ByteRanges)

class TestDeltaMatching : public QObject
{
    Q_OBJECT

private slots:
    void writeMode_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<ByteRanges>("missing");

        const QByteArray eight = randomBytes(8 * blockSize, 11);
        QTest::newRow("identical copy") << eight << eight << ByteRanges();
        // Only block 0 is broken. Blocks 1 to 7 survive one byte later, block 1 at offset 4097, so
        // they are found only if seeding looks at every offset and not just at block boundaries.
        QTest::newRow("one byte inserted near the start") << eight << withInserted(eight, 100, "x")
                                                          << ByteRanges{{0, blockSize - 1}};
        QTest::newRow("one byte removed in block 3") << eight << QByteArray(eight).remove(3 * blockSize + 7, 1)
                                                     << ByteRanges{{3 * blockSize, 4 * blockSize - 1}};
        // With nothing found, the eight missing blocks must come back as one range, not as eight.
        QTest::newRow("no local data") << eight << QByteArray() << ByteRanges{{0, 8 * blockSize - 1}};
        QTest::newRow("unrelated local data") << eight << randomBytes(8 * blockSize, 12) << ByteRanges{{0, 8 * blockSize - 1}};
        const QByteArray partial = randomBytes(2 * blockSize + blockSize / 2, 13);
        QTest::newRow("identical copy with a short last block") << partial << partial << ByteRanges();
        // The changed tail covers bytes 8192 to 10239, yet the missing range runs to 12287, as
        // ranges are counted in whole blocks.
        QTest::newRow("short last block changed") << partial << partial.left(2 * blockSize) + randomBytes(blockSize / 2, 14)
                                                  << ByteRanges{{2 * blockSize, 3 * blockSize - 1}};
        const QByteArray fifty = randomBytes(50 * blockSize, 15);
        // The later insertion is made first, so that it does not shift the position of the earlier
        // one. With passes of 16 blocks, the two edits in blocks 20 and 35 also test that matching
        // carries on from one pass to the next.
        QTest::newRow("insertions across seeding passes")
            << fifty << withInserted(withInserted(fifty, 35 * blockSize + 10, "abc"), 20 * blockSize + 100, "y")
            << ByteRanges{{20 * blockSize, 21 * blockSize - 1}, {35 * blockSize, 36 * blockSize - 1}};
        // Blocks 5 to 7 come first, then two stray bytes, so blocks 0 to 4 start at offset 12290:
        // out of order and unaligned, but all present.
        QTest::newRow("blocks moved around") << eight
                                             << eight.mid(5 * blockSize) + "zz" + eight.left(5 * blockSize) << ByteRanges();
    }
    void writeMode()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, local);
        QFETCH(ByteRanges, missing);
        DeltaRun run(target);
        QVERIFY(run.zs);
        const int found = run.seed(local);
        QCOMPARE(run.missing(), missing);
        // The return value counts target blocks, not matching places in the local data; the two
        // differ when target blocks repeat.
        QCOMPARE(found, run.knownBlocks().size());
        const QString problem = run.checkKnownBlocksAgainst(local);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The status is 2 with all blocks known, 0 with none and 1 in between. One inserted byte
        // leaves 7 of 8 blocks found, hence 1.
        QCOMPARE(zsync_status(run.zs), missing.isEmpty() ? 2 : (found == 0 ? 0 : 1));
        // Completing is tried only when no block is missing. For the target of 10240 bytes it must
        // also remove the padding, or the output would not equal the target.
        if (missing.isEmpty()) {
            QCOMPARE(zsync_complete(run.zs), 0);
            QCOMPARE(run.output(), target);
        }
    }

    // The local data holds the repeated content once, at offset 100, and that one place must fill
    // both blocks 1 and 4. Stopping at the first target block with a matching checksum would leave
    // block 4 to be downloaded.
    void twoEqualTargetBlocksFromOneWindow()
    {
        QByteArray target = randomBytes(6 * blockSize, 21);
        const QByteArray repeated = randomBytes(blockSize, 22);
        // The replacement has the length of what it replaces, so the other blocks keep their
        // places.
        target.replace(1 * blockSize, blockSize, repeated);
        target.replace(4 * blockSize, blockSize, repeated);
        DeltaRun run(target);
        const QByteArray local = randomBytes(100, 23) + repeated + randomBytes(100, 24);
        QCOMPARE(run.seed(local), 2);
        QCOMPARE(run.knownBlocks(), (QList<int>{1, 4}));
        QVERIFY(run.checkKnownBlocksAgainst(local).isEmpty());
    }

    // Copies of target blocks at non-overlapping, unaligned places in noise are
    // all found, and every block reported found really occurs in the local data.
    void placedCopiesAreFound()
    {
        // A fixed seed makes a failing round repeatable.
        QRandomGenerator generator(31);
        for (int round = 0; round < 12; ++round) {
            // Between 2 and 6 blocks.
            const int blocks = 2 + generator.bounded(5);
            const QByteArray target = randomBytes(blocks * blockSize, quint32(100 + round));
            QByteArray local;
            QList<int> placed;
            for (int id = 0; id < blocks; ++id) {
                // The gap is 0 to 4095 bytes long, so copies land at arbitrary offsets. Its seeds
                // (0 to 5 in round 0, from 1000 on later) never meet the targets' seeds, 100 to
                // 111, so the noise does not repeat the target's bytes.
                local += randomBytes(generator.bounded(int(blockSize)), quint32(1000 * round + id));
                if (generator.bounded(2)) {
                    local += block(target, id);
                    placed.append(id);
                }
            }
            DeltaRun run(target);
            run.seed(local);
            const QList<int> known = run.knownBlocks();
            // Checks one direction only: each placed block is known. The brute-force check below
            // covers the other, that no known block is absent from the local data.
            for (int id : placed)
                QVERIFY2(known.contains(id), qPrintable(QStringLiteral("round %1: block %2 not found").arg(round).arg(id)));
            const QString problem = run.checkKnownBlocksAgainst(local);
            QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(problem)));
        }
    }

    // Scan mode records local block numbers whose content the target holds at
    // the same place, or shifted by the local blocks skipped so far.
    void scanMode_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<ByteRanges>("missing");
        const QByteArray forty = randomBytes(40 * blockSize, 41);
        QTest::newRow("identical") << forty << forty << ByteRanges();
        // Local block 21 holds target block 20, one block skipped, and so on to the end. Only
        // local block 20 is new, so the missing range is counted in local block numbers.
        QTest::newRow("a new block inserted before block 20")
            << forty << withInserted(forty, 20 * blockSize, randomBytes(blockSize, 42))
            << ByteRanges{{20 * blockSize, 21 * blockSize - 1}};
        // Local block 20 now holds target block 21, a higher number. Skipped local blocks shift
        // the comparison towards lower target numbers only, so nothing from block 20 on lines up
        // again.
        QTest::newRow("block 20 removed") << forty << QByteArray(forty).remove(20 * blockSize, blockSize)
                                          << ByteRanges{{20 * blockSize, 40 * blockSize - 1}};
        QTest::newRow("one byte inserted: nothing after it lines up")
            << forty << withInserted(forty, 5 * blockSize + 1, "x") << ByteRanges{{5 * blockSize, 40 * blockSize - 1}};
    }
    // The ranges checked here are those an upload would send, so a block recorded wrongly would be
    // left out of it.
    void scanMode()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, local);
        QFETCH(ByteRanges, missing);
        DeltaRun run(target);
        run.seed(local, true);
        QCOMPARE(run.missing(), missing);
        // Scan mode writes nothing.
        QCOMPARE(run.output(), QByteArray());
        // Every recorded local block holds the content of some target block.
        for (int id : run.knownBlocks()) {
            // The block may match at another number, so the whole target is searched, not just the
            // same place.
            QVERIFY2(DeltaControlChecker::occursIn(target, block(local, id)),
                qPrintable(QStringLiteral("local block %1 recorded without a match").arg(id)));
        }
    }

    // Two target blocks share a bucket, and local block 0 holds target block 1's
    // content. Local block 0 differs from target block 0, so it must not be
    // recorded: an upload would otherwise skip a block the server lacks.
    void scanModeRecordsOnlyMatchedBlocks()
    {
        const QByteArray target = randomBytes(3 * blockSize, 51);
        DeltaRun run(target);
        const QByteArray second = block(target, 1);
        // Block 1's rolling sum is given to both blocks below, so a lookup by that sum finds two
        // candidates and only the strong checksum tells them apart.
        const uint64_t sharedSum = rcksum_calc_rsum_block(reinterpret_cast<const unsigned char *>(second.constData()), blockSize);
        // Both blocks are registered before seeding, each with the strong checksum of its own
        // content.
        for (int id : {0, 1}) {
            unsigned char checksum[16];
            const QByteArray data = block(target, id);
            rcksum_calc_checksum(checksum, reinterpret_cast<const unsigned char *>(data.constData()), blockSize);
            rcksum_add_target_block(run.zs->rs, id, sharedSum, checksum);
        }
        // Local blocks 1 and 2 are noise, so local block 0 is the only one that matches any target
        // block.
        const QByteArray local = second + randomBytes(2 * blockSize, 52);
        run.seed(local, true);
        QVERIFY(!already_got_block(run.zs->rs, 0));
        // The range starts at byte 0 and covers all three blocks: the content of target block 1
        // found at local block 0 counts for neither number.
        QCOMPARE(run.missing(), (ByteRanges{{0, 3 * blockSize - 1}}));
    }

    void knownRanges()
    {
        QTemporaryDir dir;
        rcksum_state *rs = rcksum_init(10, size_t(blockSize), 8, 16, QFile::encodeName(dir.filePath("o")).constData());
        QVERIFY(rs);
        // Blocks 5 and 7 first make two ranges; 6 then closes the gap, and the three must merge
        // into one. The list stores inclusive first and last numbers, here 5 and 7.
        for (int id : {5, 7, 6})
            add_to_ranges(rs, id);
        QCOMPARE(rs->numranges, 1);
        QCOMPARE(rs->ranges[0], 5);
        QCOMPARE(rs->ranges[1], 7);
        // Adding a known block again must change nothing. With 9 and 0 added, the ranges are 0, 5
        // to 7 and 9, hence three.
        add_to_ranges(rs, 6);
        add_to_ranges(rs, 9);
        add_to_ranges(rs, 0);
        QCOMPARE(rs->numranges, 3);
        // The answer is the block itself when it is known, otherwise the next known one above it:
        // 1 gives 5, 6 gives 6 and 8 gives 9.
        QCOMPARE(next_known_block(rs, 1), 5);
        QCOMPARE(next_known_block(rs, 6), 6);
        QCOMPARE(next_known_block(rs, 8), 9);
        // Block 8 joins 5 to 7 with 9. That leaves 0 and 5 to 9, six known blocks of ten, so four
        // remain to do.
        add_to_ranges(rs, 8);
        QCOMPARE(rs->numranges, 2);
        QCOMPARE(rcksum_blocks_todo(rs), 4);
        rcksum_end(rs);
    }

    // Unlike the byte ranges, these pairs exclude their end: with 3 and 4 known of ten blocks, 0,
    // 3, 5, 10 means blocks 0 to 2 and 5 to 9.
    void neededBlockRanges_data()
    {
        QTest::addColumn<QList<int>>("known");
        QTest::addColumn<int>("to");
        QTest::addColumn<QList<int>>("needed");
        QTest::newRow("[3, 4] known") << QList<int>{3, 4} << 10 << QList<int>{0, 3, 5, 10};
        // A limit beyond the last block is cut to the block count, so the result equals that of
        // the row above.
        QTest::newRow("[3, 4] known, to beyond the end") << QList<int>{3, 4} << 1000 << QList<int>{0, 3, 5, 10};
        QTest::newRow("nothing known") << QList<int>{} << 10 << QList<int>{0, 10};
        QTest::newRow("everything known") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9} << 10 << QList<int>{};
        QTest::newRow("start and end known") << QList<int>{0, 1, 9} << 10 << QList<int>{2, 9};
        QTest::newRow("several gaps") << QList<int>{1, 3, 5, 7} << 10 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10};
        // The limit is exclusive too: blocks 0 and 2 are needed below 4, and the gaps at 4, 6 and
        // 8 are left out.
        QTest::newRow("up to block 4") << QList<int>{1, 3, 5, 7} << 4 << QList<int>{0, 1, 2, 3};
    }
    void neededBlockRanges()
    {
        QFETCH(QList<int>, known);
        QFETCH(int, to);
        QFETCH(QList<int>, needed);
        QTemporaryDir dir;
        rcksum_state *rs = rcksum_init(10, size_t(blockSize), 8, 16, QFile::encodeName(dir.filePath("o")).constData());
        for (int id : known)
            add_to_ranges(rs, id);
        int count = -1;
        int *ranges = rcksum_needed_block_ranges(rs, &count, 0, to);
        // The result must be non-null even when everything is known; the empty answer is a count
        // of 0, not a null pointer.
        QVERIFY(ranges);
        QCOMPARE(QList<int>(ranges, ranges + 2 * count), needed);
        free(ranges);
        rcksum_end(rs);
    }

    void progressOfTwoAndAHalfBlocks()
    {
        DeltaRun run(randomBytes(2 * blockSize + blockSize / 2, 61));
        QCOMPARE(run.missing(), (ByteRanges{{0, 3 * blockSize - 1}}));
        long long got = -1;
        long long total = -1;
        zsync_progress(run.zs, &got, &total);
        QCOMPARE(got, 0);
        // The total counts the padding of the last block: 12288 for a target of 10240 bytes.
        QCOMPARE(total, 3 * blockSize);
        QCOMPARE(zsync_status(run.zs), 0);
        // Both outputs are optional for a caller.
        zsync_progress(run.zs, nullptr, nullptr);
        int count = 0;
        // The last argument selects a kind of range, and for kind 1 this state has none to offer.
        QCOMPARE(zsync_needed_byte_ranges(run.zs, &count, 1), nullptr);
    }

    // Fetched data in pieces: the receiver's handling of partial blocks.
    void receiver_data()
    {
        QTest::addColumn<QList<qint64>>("pieces"); // offset, length, ...
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<int>("failures");
        QTest::addColumn<QList<int>>("known");
        QTest::newRow("whole blocks in one call") << QList<qint64>{0, 3 * blockSize} << false << 0 << QList<int>{0, 1, 2};
        // The first 1000 bytes must be kept by the receiver until the other 3096 arrive, as a
        // checksum covers a whole block only.
        QTest::newRow("block 1 in two calls") << QList<qint64>{blockSize, 1000, blockSize + 1000, blockSize - 1000} << false << 0
                                              << QList<int>{1};
        // A piece that starts inside a block whose beginning was not received cannot be used. The
        // 1000 bytes that follow then begin block 1 but never complete it.
        QTest::newRow("second part first is dropped") << QList<qint64>{blockSize + 1000, blockSize - 1000, blockSize, 1000} << false << 0
                                                      << QList<int>{};
        // The pieces meet at 5000 and 10000, inside blocks 1 and 2, so each call but the last
        // leaves a partial block for the next one to finish.
        QTest::newRow("pieces straddling blocks") << QList<qint64>{0, 5000, 5000, 5000, 10000, 2288} << false << 0 << QList<int>{0, 1, 2};
        // Block 0 comes before the damage and is stored. Block 2 is intact but stays missing as
        // well, since it follows the bad block in the same call.
        QTest::newRow("corrupt block fails and stays missing") << QList<qint64>{0, 3 * blockSize} << true << 1 << QList<int>{0};
        // Of the three blocks from offset 8192 only the first belongs to the target; the other two
        // are ignored without counting as a failure.
        QTest::newRow("data past the last block is dropped") << QList<qint64>{2 * blockSize, 3 * blockSize} << false << 0 << QList<int>{2};
    }
    void receiver()
    {
        QFETCH(QList<qint64>, pieces);
        QFETCH(bool, corrupt);
        QFETCH(int, failures);
        QFETCH(QList<int>, known);
        QByteArray target = randomBytes(3 * blockSize, 71);
        DeltaRun run(target);
        // The extra bytes give the row that reads past the target real memory to read: it ends at
        // 20480 of 24576 bytes.
        QByteArray fetched = target + randomBytes(3 * blockSize, 72);
        // One flipped bit in block 1 is enough for its checksum to fail.
        if (corrupt)
            fetched[blockSize + 17] = char(fetched[blockSize + 17] ^ 1);
        zsync_receiver *zr = zsync_begin_receive(run.zs, 0);
        int failed = 0;
        for (int i = 0; i < pieces.size(); i += 2) {
            // Each call returns 0 or a failure, so the sum counts failing calls, not bad blocks.
            failed += zsync_receive_data(zr, reinterpret_cast<const unsigned char *>(fetched.constData() + pieces[i]),
                pieces[i], size_t(pieces[i + 1]));
        }
        zsync_end_receive(zr);
        QCOMPARE(failed, failures);
        QCOMPARE(run.knownBlocks(), known);
        QVERIFY(run.checkKnownBlocksAgainst(target).isEmpty());
    }

    // The target is 5096 bytes long, so 1000 bytes stay in the receiver after the data call and
    // block 1 is not yet known. A call of length 0 at the end of the data marks the end: the rest
    // is filled with zeros, checked and stored.
    void zeroLengthCallPadsAndVerifies()
    {
        const QByteArray target = randomBytes(blockSize + 1000, 81);
        DeltaRun run(target);
        zsync_receiver *zr = zsync_begin_receive(run.zs, 0);
        const auto *data = reinterpret_cast<const unsigned char *>(target.constData());
        QCOMPARE(zsync_receive_data(zr, data, 0, size_t(target.size())), 0);
        QCOMPARE(run.knownBlocks(), QList<int>{0});
        QCOMPARE(zsync_receive_data(zr, data, target.size(), 0), 0);
        QCOMPARE(run.knownBlocks(), (QList<int>{0, 1}));
        zsync_end_receive(zr);
        QCOMPARE(zsync_complete(run.zs), 0);
        QCOMPARE(run.output(), target);
    }

    // Verifying and storing fetched blocks: an empty range does nothing, blocks
    // outside the target are refused.
    void submitBlocks_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<int>("result");
        QTest::addColumn<QList<int>>("known");
        QTest::newRow("blocks 1 and 2") << 1 << 2 << 0 << QList<int>{1, 2};
        QTest::newRow("empty range") << 2 << 1 << 0 << QList<int>{};
        QTest::newRow("empty range after the last block") << 4 << 3 << 0 << QList<int>{};
        QTest::newRow("a block before the first") << -1 << 0 << -1 << QList<int>{};
        // Block 3 exists and its data is right, but the range reaches block 4, so the call is
        // refused as a whole and block 3 is not stored either.
        QTest::newRow("a block past the last") << 3 << 4 << -1 << QList<int>{};
    }
    void submitBlocks()
    {
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(int, result);
        QFETCH(QList<int>, known);
        const QByteArray target = randomBytes(4 * blockSize, 95);
        DeltaRun run(target);
        // For a negative first block the data starts at the target's beginning, since there is no
        // content before it to point to.
        const QByteArray data = first >= 0 ? target.mid(first * blockSize) : target;
        QCOMPARE(rcksum_submit_blocks(run.zs->rs, reinterpret_cast<const unsigned char *>(data.constData()), first, last), result);
        QCOMPARE(run.knownBlocks(), known);
        QVERIFY(run.checkKnownBlocksAgainst(target).isEmpty());
    }

    // A full disk: the blocks stay missing and the failure is reported; the
    // system's reason is logged and kept for the caller; nothing reaches standard
    // error. Seeding stops at the first block it cannot write.
    void storingOnAFullDisk_data()
    {
        QTest::addColumn<bool>("seeding");
        QTest::addColumn<QString>("category");
        // Each way of storing logs under its own category, so the expected message depends on the
        // row.
        QTest::newRow("receiving fetched blocks") << false << QStringLiteral("sync.networkjob.zsync.get");
        QTest::newRow("seeding") << true << QStringLiteral("sync.propagate.zsync.seed");
    }
    void storingOnAFullDisk()
    {
        QFETCH(bool, seeding);
        QFETCH(QString, category);
        const QByteArray target = randomBytes(3 * blockSize, 91);
        FilePtr control = streamOf(controlFileFor(target, blockSize));
        // Opening this device succeeds and each write to it fails with ENOSPC, so the state starts
        // normally and the error appears only when a block is stored.
        zsync_state *zs = zsync_begin(control.get(), "/dev/full");
        QVERIFY(zs);
        QCOMPARE(zsync_write_error(zs), 0);
        DeltaDiagnostics diagnostics;
        if (seeding) {
            FilePtr local = streamOf(target);
            // Every block matches, but the result counts stored blocks, hence 0.
            QCOMPARE(zsync_submit_source_file(zs, local.get(), 0, 0), 0);
        } else {
            zsync_receiver *zr = zsync_begin_receive(zs, 0);
            QCOMPARE(zsync_receive_data(zr, reinterpret_cast<const unsigned char *>(target.constData()), 0, size_t(target.size())), 1);
            zsync_end_receive(zr);
        }
        QCOMPARE(rcksum_blocks_todo(zs->rs), 3);
        QCOMPARE(zsync_write_error(zs), ENOSPC);
        // Exactly one entry for three blocks: the failure must not be logged once per block.
        QCOMPARE(diagnostics.logged(), QStringList { category + QStringLiteral(": IO error: ") + qt_error_string(ENOSPC) });
        QCOMPARE(diagnostics.standardError(), QByteArray());
        QCOMPARE(zsync_end(zs), nullptr);
    }

    // The block size is the server's choice: seeding a one-byte local file against
    // 16 MiB blocks takes memory for the file and one block, not for a whole pass
    // of 16 blocks and its context (272 MiB).
    void seedingMemoryFollowsTheLocalFile()
    {
        // The target is one byte, so it makes a single block that is almost all padding.
        const size_t hugeBlock = 16 * 1024 * 1024;
        const QByteArray target("x");
        const QByteArray control = controlFileFor(target, hugeBlock);
        QTemporaryDir dir;
        const QByteArray output = QFile::encodeName(dir.filePath(QStringLiteral("output")));
        // The limit of 96 MiB leaves room for a few blocks of 16 MiB but lies far below the 272
        // MiB of a whole pass, so sizing the buffer by the block size alone would fail here.
        const int found = runWithAddressSpaceLimit(96 * 1024 * 1024, [&control, &target, &output] {
            const SilentMessages silent;
            FilePtr stream = streamOf(control);
            zsync_state *zs = zsync_begin(stream.get(), output.constData());
            if (!zs)
                return 255;
            // 255 cannot be mistaken for the expected count of 1.
            FilePtr local = streamOf(target);
            const int blocks = zsync_submit_source_file(zs, local.get(), 0, 0);
            zsync_end(zs);
            return blocks;
        });
        QCOMPARE(found, 1);
    }

    void completeCutsToLength()
    {
        const QByteArray target = randomBytes(2 * blockSize + 5, 101);
        DeltaRun run(target);
        run.seed(target);
        QFile output(run.outputPath);
        // Seeding writes whole blocks, so the file is 12288 bytes long until completing cuts it to
        // 8197.
        QCOMPARE(output.size(), 3 * blockSize);
        QCOMPARE(zsync_complete(run.zs), 0);
        QCOMPARE(output.size(), target.size());
        // A state can be completed once; the second call must fail and not touch the file again.
        QCOMPARE(zsync_complete(run.zs), -1);
        QCOMPARE(zsync_end(run.zs), nullptr);
        // The state has just been ended, so the destructor must not end it a second time.
        run.zs = nullptr;
        QVERIFY(output.exists());
    }

    // Without an output path the state makes its own file in the temporary
    // folder, never in the current directory, and names it when it ends.
    void ownOutputFileLivesInTheTemporaryFolder_data()
    {
        QTest::addColumn<bool>("complete");
        QTest::newRow("ended") << false;
        QTest::newRow("completed, then ended") << true;
    }
    void ownOutputFileLivesInTheTemporaryFolder()
    {
        QFETCH(bool, complete);
        QTemporaryDir temporaryFolder;
        QTemporaryDir workingFolder;
        // Both the temporary folder and the current directory are redirected to empty folders, so
        // the file shows up in one of them wherever the engine puts it.
        const QByteArray savedTmp = qgetenv("TMPDIR");
        const QString savedCwd = QDir::currentPath();
        qputenv("TMPDIR", QFile::encodeName(temporaryFolder.path()));
        QDir::setCurrent(workingFolder.path());

        const QByteArray target = randomBytes(blockSize + 10, 111);
        FilePtr control = streamOf(controlFileFor(target, blockSize));
        zsync_state *zs = zsync_begin(control.get(), nullptr);
        // Restored before the first check, because a failing QVERIFY leaves the function at once
        // and would carry the changed environment into later tests.
        restoreEnvironment("TMPDIR", savedTmp);
        QDir::setCurrent(savedCwd);
        QVERIFY(zs);
        FilePtr local = streamOf(target);
        zsync_submit_source_file(zs, local.get(), 0, 0);
        if (complete)
            QCOMPARE(zsync_complete(zs), 0);
        // With no path given, the name is handed to the caller, who frees it. It is copied into
        // the QFileInfo first.
        char *name = zsync_end(zs);
        QVERIFY(name);
        const QFileInfo info(QFile::decodeName(name));
        free(name);
        QCOMPARE(info.absolutePath(), QFileInfo(temporaryFolder.path()).absoluteFilePath());
        QVERIFY(info.fileName().startsWith("rcksum-"));
        QVERIFY(info.exists());
        // A completed file has the target's 4106 bytes; one merely ended keeps its two whole
        // blocks, 8192 bytes.
        QCOMPARE(info.size(), complete ? target.size() : 2 * blockSize);
        QVERIFY(QDir(workingFolder.path()).isEmpty());
    }

    // The engine's positioned write is its own: a library exporting "pwrite" would
    // replace the C library's for every caller in the process (SQLite, Qt).
    void positionedWriteStaysTheSystemOne()
    {
        // The sync library comes before the C library (and a sanitizer's runtime,
        // which wraps pwrite) in the lookup order of the process.
        Dl_info found {};
        // dlsym() yields the definition that callers in the process would get, and dladdr() tells
        // which library it lies in.
        QVERIFY(dladdr(dlsym(RTLD_DEFAULT, "pwrite"), &found));
        QVERIFY2(!QByteArray(found.dli_fname).contains("Nimbrasync"), found.dli_fname);
        Dl_info engine {};
        // Proves that the library name searched for above is the right one. If the library were
        // renamed, the check above would pass without testing anything.
        QVERIFY(dladdr(reinterpret_cast<void *>(&rcksum_init), &engine));
        QVERIFY(QByteArray(engine.dli_fname).contains("Nimbrasync"));
    }

    // Nothing is seeded, so this also shows that the file exists from the start. After the rename,
    // ending the state must return the new name, or the caller would look for the file under the
    // old one.
    void renameTakesOverTheOwnFile()
    {
        QTemporaryDir dir;
        const QByteArray target = randomBytes(blockSize, 121);
        FilePtr control = streamOf(controlFileFor(target, blockSize));
        const QByteArray savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(dir.path()));
        zsync_state *zs = zsync_begin(control.get(), nullptr);
        restoreEnvironment("TMPDIR", savedTmp);
        const QByteArray renamed = QFile::encodeName(dir.filePath("renamed"));
        QCOMPARE(zsync_rename_file(zs, renamed.constData()), 0);
        char *name = zsync_end(zs);
        QCOMPARE(QByteArray(name), renamed);
        free(name);
        QVERIFY(QFile::exists(dir.filePath("renamed")));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestDeltaMatching)
#include "testdeltamatching.moc"
