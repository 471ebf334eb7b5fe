/*
 * Tests the bookkeeping behind a sync run's progress display. Items first add to the totals, then
 * report bytes while in transfer, may change their total on the way, and finally move to the
 * completed figures. Repeated calls to updateEstimates() turn the completed amounts into smoothed
 * rates, from which bandwidth and time left follow. The tests read and set the public fields
 * directly, which lets them fix exact rates and drive the ticks by hand; one test relies on the
 * real timer.
 */
#include "progressinfo.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace LNT;

namespace {

// This value has no exact double: converted, it rounds up to 2^64, one more than the type can
// hold.
constexpr quint64 maxMilliseconds = std::numeric_limits<quint64>::max();

// Defaults describe a plain download of 100 bytes. Fields not set here, such as _affectedItems,
// keep the defaults of SyncFileItem.
SyncFileItem itemOf(const QString &file, int instruction, ItemType type = ItemTypeFile, qint64 size = 100,
    SyncFileItem::Direction direction = SyncFileItem::Down)
{
    SyncFileItem item;
    item._file = file;
    item._instruction = instruction;
    item._type = type;
    item._size = size;
    item._direction = direction;
    return item;
}

} // namespace

class TestProgressInfo : public QObject
{
    Q_OBJECT

private slots:
    // The test gives items a size of 100 in all rows, so an expected 0 bytes shows that the size
    // was left out on purpose. Files and bytes follow separate rules: an operation can count as a
    // file without moving any content.
    void countingRules_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("affectedItems");
        QTest::addColumn<qint64>("expectedFiles");
        QTest::addColumn<qint64>("expectedBytes");

        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        QTest::newRow("new file down") << int(TIDEL_INSTRUCTION_NEW) << int(ItemTypeFile) << down << 1 << 1LL << 100LL;
        QTest::newRow("changed file up") << int(TIDEL_INSTRUCTION_SYNC) << int(ItemTypeFile) << up << 1 << 1LL << 100LL;
        QTest::newRow("conflict") << int(TIDEL_INSTRUCTION_CONFLICT) << int(ItemTypeFile) << down << 1 << 1LL << 100LL;
        QTest::newRow("type change") << int(TIDEL_INSTRUCTION_TYPE_CHANGE) << int(ItemTypeFile) << down << 1 << 1LL << 100LL;
        // Hydrating fetches the content, so the bytes count, unlike the rows below that create a
        // placeholder or turn a file into one.
        QTest::newRow("placeholder to hydrate")
            << int(TIDEL_INSTRUCTION_NEW) << int(ItemTypeVirtualFileDownload) << down << 1 << 1LL << 100LL;
        QTest::newRow("removal") << int(TIDEL_INSTRUCTION_REMOVE) << int(ItemTypeFile) << up << 1 << 1LL << 0LL;
        QTest::newRow("move") << int(TIDEL_INSTRUCTION_RENAME) << int(ItemTypeFile) << down << 1 << 1LL << 0LL;
        QTest::newRow("new directory") << int(TIDEL_INSTRUCTION_NEW) << int(ItemTypeDirectory) << down << 1 << 1LL << 0LL;
        // A directory removal is one item but stands for five affected ones, so it adds 5 to the
        // file count and still no bytes.
        QTest::newRow("directory removal of five")
            << int(TIDEL_INSTRUCTION_REMOVE) << int(ItemTypeDirectory) << down << 5 << 5LL << 0LL;
        QTest::newRow("placeholder creation")
            << int(TIDEL_INSTRUCTION_NEW) << int(ItemTypeVirtualFile) << down << 1 << 1LL << 0LL;
        QTest::newRow("dehydration")
            << int(TIDEL_INSTRUCTION_SYNC) << int(ItemTypeVirtualFileDehydration) << down << 1 << 1LL << 0LL;
        // From here on the items are not counted at all. They must also leave no trace in the
        // later steps, neither a current entry nor a last completed item.
        QTest::newRow("none") << int(TIDEL_INSTRUCTION_NONE) << int(ItemTypeFile) << down << 1 << 0LL << 0LL;
        QTest::newRow("ignore") << int(TIDEL_INSTRUCTION_IGNORE) << int(ItemTypeFile) << down << 1 << 0LL << 0LL;
        QTest::newRow("error") << int(TIDEL_INSTRUCTION_ERROR) << int(ItemTypeFile) << up << 1 << 0LL << 0LL;
        QTest::newRow("metadata only")
            << int(TIDEL_INSTRUCTION_UPDATE_METADATA) << int(ItemTypeFile) << down << 1 << 0LL << 0LL;
    }

    // Totals after discovery, and the same figures as completed ones once the
    // item has reported all its bytes and finished.
    void countingRules()
    {
        QFETCH(int, instruction);
        QFETCH(int, type);
        QFETCH(int, direction);
        QFETCH(int, affectedItems);
        QFETCH(qint64, expectedFiles);
        QFETCH(qint64, expectedBytes);

        SyncFileItem item = itemOf(QStringLiteral("a/file"), instruction, ItemType(type), 100,
            SyncFileItem::Direction(direction));
        item._affectedItems = affectedItems;
        // Derived from the expected file count, because an item that counts towards no file must
        // not show up as being in transfer either.
        const bool counted = expectedFiles > 0;

        ProgressInfo progress;
        progress.adjustTotalsForFile(item);
        QCOMPARE(progress.totalFiles(), expectedFiles);
        QCOMPARE(progress.totalSize(), expectedBytes);

        // Reports the full 100 bytes even where none are expected. The entry is still created for
        // a counted item, but its bytes stay out of completedSize().
        progress.setProgressItem(item, 100);
        QCOMPARE(progress._currentItems.size(), counted ? 1 : 0);
        // The item in transfer counts as one here, even for the directory removal with five
        // affected items.
        QCOMPARE(progress.currentFile(), counted ? 1LL : 0LL);
        QCOMPARE(progress.completedSize(), expectedBytes);

        // Passing the size the item already has must be neutral: nothing is added for rows with
        // 100 bytes, and rows without bytes do not gain any.
        progress.updateTotalsForFile(item, 100);
        QCOMPARE(progress.totalSize(), expectedBytes);

        // Completion removes the entry and books its bytes under the completed jobs.
        // completedSize() stays the same across the step, so the bytes are not counted twice.
        progress.setProgressComplete(item);
        QCOMPARE(progress.completedFiles(), expectedFiles);
        QCOMPARE(progress.completedSize(), expectedBytes);
        QCOMPARE(progress._totalSizeOfCompletedJobs, expectedBytes);
        QVERIFY(progress._currentItems.isEmpty());
        QCOMPARE(progress._lastCompletedItem._file, counted ? item._file : QString());
    }

    void completedFilesNeverExceedTheTotal()
    {
        ProgressInfo progress;
        SyncFileItem item = itemOf(QStringLiteral("dir"), TIDEL_INSTRUCTION_REMOVE, ItemTypeDirectory);
        item._affectedItems = 5;
        progress.adjustTotalsForFile(item);
        progress.setProgressComplete(item);
        // The second completion would bring the count to 10; it is held at the total of 5.
        progress.setProgressComplete(item);
        QCOMPARE(progress.completedFiles(), 5LL);
    }

    void bytesBeyondTheItemSizeAreCapped()
    {
        ProgressInfo progress;
        const SyncFileItem item = itemOf(QStringLiteral("f"), TIDEL_INSTRUCTION_NEW);
        progress.adjustTotalsForFile(item);
        // 150 bytes are reported for a file of 100. The entry is capped at 100, which keeps the
        // overall sum within the total too.
        progress.setProgressItem(item, 150);
        QCOMPARE(progress._currentItems.value(item._file)._progress.completed(), 100LL);
        QCOMPARE(progress.completedSize(), 100LL);
    }

    void progressClearsTheLastCompletedItem()
    {
        ProgressInfo progress;
        const SyncFileItem first = itemOf(QStringLiteral("first"), TIDEL_INSTRUCTION_NEW);
        const SyncFileItem second = itemOf(QStringLiteral("second"), TIDEL_INSTRUCTION_NEW);
        progress.adjustTotalsForFile(first);
        progress.adjustTotalsForFile(second);
        progress.setProgressComplete(first);
        QCOMPARE(progress._lastCompletedItem._file, first._file);
        // Progress on another item clears the last completed one, so a receiver can tell an update
        // about a running transfer from one about a finished item.
        progress.setProgressItem(second, 10);
        QVERIFY(progress._lastCompletedItem._file.isEmpty());
    }

    void newTotalOfAnItemNotYetInTransfer()
    {
        ProgressInfo progress;
        const SyncFileItem item = itemOf(QStringLiteral("delta"), TIDEL_INSTRUCTION_SYNC);
        progress.adjustTotalsForFile(item);
        // The total drops from 100 to 40 before any byte was reported. An entry has to be created
        // at this point to remember the new total, with 0 bytes completed.
        progress.updateTotalsForFile(item, 40);
        QCOMPARE(progress.totalSize(), 40LL);
        QVERIFY(progress._currentItems.contains(item._file));
        QCOMPARE(progress._currentItems.value(item._file)._progress._total, 40LL);
        QCOMPARE(progress._currentItems.value(item._file)._progress.completed(), 0LL);

        // A second change starts from the entry's total, not from the item's size.
        progress.updateTotalsForFile(item, 70);
        // 40 + (70 - 40) = 70. Taking the item's size of 100 as the old value would give 40 + (70
        // - 100) = 10.
        QCOMPARE(progress.totalSize(), 70LL);

        progress.setProgressItem(item, 70);
        progress.setProgressComplete(item);
        // The entry's 70 bytes are booked, not the 100 that the item itself still carries.
        QCOMPARE(progress._totalSizeOfCompletedJobs, 70LL);
        QCOMPARE(progress.completedSize(), 70LL);
    }

    void completingWithoutProgressAddsNoBytes()
    {
        ProgressInfo progress;
        const SyncFileItem item = itemOf(QStringLiteral("f"), TIDEL_INSTRUCTION_NEW);
        progress.adjustTotalsForFile(item);
        // Bytes come from the entry in transfer. There is none here, so the file counts as
        // completed while the byte figures stay at 0.
        progress.setProgressComplete(item);
        QCOMPARE(progress._totalSizeOfCompletedJobs, 0LL);
        QCOMPARE(progress.completedSize(), 0LL);
        QCOMPARE(progress.completedFiles(), 1LL);
    }

    void smoothingRampsUp()
    {
        ProgressInfo progress;
        const SyncFileItem item = itemOf(QStringLiteral("big"), TIDEL_INSTRUCTION_NEW, ItemTypeFile, 3000000);
        progress.adjustTotalsForFile(item);
        progress.setProgressItem(item, 1000000);

        progress.updateEstimates();
        // The initial smoothing starts at 1.0, which gives the old rate no weight, so the first
        // tick takes the measured 1,000,000 bytes as they are.
        QCOMPARE(progress._sizeProgress._progressPerSec, 1000000.0);
        QCOMPARE(progress.totalProgress().estimatedBandwidth, 1000000LL);
        QCOMPARE(progress.fileProgress(item).estimatedBandwidth, 1000000LL);
        // 2,000,000 bytes are left at 1,000,000 per second, which makes 2 seconds or 2000 ms.
        QCOMPARE(progress.fileProgress(item).estimatedEta, quint64(2000));

        progress.updateEstimates();
        // No bytes arrived since the last tick, so what remains is the old rate times its weight.
        // The initial smoothing is now 0.7, the weight 0.9 × 0.3 = 0.27, and the rate 270,000.
        QCOMPARE(progress._sizeProgress._progressPerSec, 0.9 * (1 - 0.7) * 1000000.0);
        QCOMPARE(progress.totalProgress().estimatedBandwidth, 270000LL);
    }

    void itemNotInTransferHasNoEstimate()
    {
        ProgressInfo progress;
        // No call has created an entry for this item, so both figures must come back as 0 rather
        // than be computed from an entry that does not exist.
        const ProgressInfo::Estimates estimates = progress.fileProgress(itemOf(QStringLiteral("x"), TIDEL_INSTRUCTION_NEW));
        QCOMPARE(estimates.estimatedBandwidth, 0LL);
        QCOMPARE(estimates.estimatedEta, quint64(0));
    }

    void millisecondsFromDouble_data()
    {
        QTest::addColumn<double>("milliseconds");
        QTest::addColumn<quint64>("expected");
        // NaN compares false with any number, so plain range checks let it through; it needs a
        // test of its own before the conversion.
        QTest::newRow("nan") << std::nan("") << quint64(0);
        QTest::newRow("negative") << -5.0 << quint64(0);
        QTest::newRow("zero") << 0.0 << quint64(0);
        QTest::newRow("fraction truncated") << 1999.9 << quint64(1999);
        // 2^63 is one above the largest signed 64-bit value, so the conversion must not take a
        // detour through qint64.
        QTest::newRow("2^63") << 9223372036854775808.0 << quint64(9223372036854775808ULL);
        // The input is 2^64 after rounding and no longer fits. The upper check must therefore
        // include equality, since a test for "greater than" would pass this value on to an
        // undefined conversion.
        QTest::newRow("max as double is 2^64") << double(maxMilliseconds) << maxMilliseconds;
        QTest::newRow("far beyond") << 1e30 << maxMilliseconds;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << maxMilliseconds;
    }

    void millisecondsFromDouble()
    {
        QFETCH(double, milliseconds);
        QFETCH(quint64, expected);
        QCOMPARE(ProgressInfo::millisecondsFromDouble(milliseconds), expected);
    }

    // While a transfer stalls the smoothed rate decays towards 0 without
    // reaching it; the time left must stay a clamped number (the sanitizer
    // build traps an unclamped conversion).
    void stalledTransferKeepsAClampedEstimate()
    {
        ProgressInfo progress;
        const SyncFileItem item = itemOf(QStringLiteral("stuck"), TIDEL_INSTRUCTION_NEW, ItemTypeFile, 1000000000);
        progress.adjustTotalsForFile(item);
        progress.setProgressItem(item, 1000000);
        progress.updateEstimates();
        // No bytes arrive during these ticks. With the old rate weighted by at most 0.9, less than
        // 1,000,000 × 0.9^600 is left, about 3.5 × 10^-22 bytes per second. The remaining
        // 999,000,000 bytes would then take far more than 2^64 ms.
        for (int tick = 0; tick < 600; ++tick)
            progress.updateEstimates();

        QVERIFY(progress._sizeProgress._progressPerSec > 0.0);
        QCOMPARE(progress.fileProgress(item).estimatedEta, maxMilliseconds);
        QCOMPARE(progress.totalProgress().estimatedEta, maxMilliseconds);
        QCOMPARE(progress.totalProgress().estimatedBandwidth, 0LL);
        // The optimistic estimate divides by the best rate, still 2,000,000 bytes per second, and
        // gives about 500 seconds. The gap to the clamped maximum is what makes the measured
        // estimate untrustworthy.
        QVERIFY(progress.optimisticEta() < maxMilliseconds);
        QVERIFY(!progress.trustEta());
    }

    // Many files moving at their best rate while bytes crawl: the estimate
    // leans on the best rates seen.
    void optimisticBlend()
    {
        ProgressInfo progress;
        // Totals and rates are set without any item, so the ratios to the best rates are exact and
        // no smoothing interferes.
        progress._fileProgress._total = 1000;
        progress._sizeProgress._total = 1000000000000000LL;
        progress._fileProgress._progressPerSec = 9.0; // above 0.8 of the best, 10
        progress._sizeProgress._progressPerSec = 1.0; // below 1 % of the best, 2,000,000
        const quint64 optimistic = progress.optimisticEta();
        // 1000 files at 10 per second take 100,000 ms, and 10^15 bytes at 2,000,000 per second
        // take 500,000,000,000 ms. The two are added: 500,000,100,000 ms.
        QCOMPARE(optimistic, quint64(1000 / 10 * 1000 + 1000000000000000LL / 2000000 * 1000));
        QCOMPARE(progress.totalProgress().estimatedEta, optimistic);
        // Blending affects the time left alone; the bandwidth shown is still the measured 1 byte
        // per second.
        QCOMPARE(progress.totalProgress().estimatedBandwidth, 1LL);

        // At exactly 0.8 of the best rate the factor is 3 / ((0.8 - 0.5) × 10),
        // and 0.8 - 0.5 is 0.30000000000000004 in double: the factor stays just
        // below 1 and a trace of the measured estimate (10^18 ms) remains.
        progress._fileProgress._progressPerSec = 8.0;
        // The remaining share is around 10^-16, and times 10^18 ms that is a few hundred
        // milliseconds at most, which is why the next bound allows 1000.
        QVERIFY(progress.totalProgress().estimatedEta > optimistic);
        QVERIFY(progress.totalProgress().estimatedEta < optimistic + 1000);

        // Bytes at 10 % of their best rate or more: the measured estimate only.
        progress._sizeProgress._progressPerSec = 400000.0;
        // 400,000 is 20 % of the best rate. 10^15 / 400,000 = 2.5 × 10^9 seconds, or 2.5 × 10^12
        // ms. That is about five times the optimistic figure and still trusted.
        QCOMPARE(progress.totalProgress().estimatedEta, quint64(2500000000000ULL));
        QVERIFY(progress.trustEta());
    }

    void withoutBytesOnlyFilesCount()
    {
        ProgressInfo progress;
        progress._fileProgress._total = 10;
        progress._fileProgress._progressPerSec = 2.0;
        // With no bytes in the total, time comes from the files: 10 at 2 per second take 5
        // seconds. The bandwidth field then holds files per second, not bytes.
        QCOMPARE(progress.totalProgress().estimatedEta, quint64(5000));
        QCOMPARE(progress.totalProgress().estimatedBandwidth, 2LL);
    }

    void resetAndTimer()
    {
        ProgressInfo progress;
        QVERIFY(!progress.isUpdatingEstimates());
        // With nothing to do and no rate measured, the estimate must be 0 and not the result of
        // dividing 0 by 0.
        QCOMPARE(progress.totalProgress().estimatedEta, quint64(0));
        QCOMPARE(progress.totalProgress().estimatedBandwidth, 0LL);
        QVERIFY(!progress.trustEta());

        const SyncFileItem item = itemOf(QStringLiteral("f"), TIDEL_INSTRUCTION_NEW, ItemTypeFile, 5000000);
        progress._status = ProgressInfo::Propagation;
        progress._currentDiscoveredRemoteFolder = QStringLiteral("remote");
        progress.adjustTotalsForFile(item);
        progress.setProgressItem(item, 4000000);
        progress.startEstimateUpdates();
        // Called by hand after starting the timer, so the test gets its first tick without running
        // an event loop.
        progress.updateEstimates();
        QCOMPARE(progress._updateEstimatesTimer.interval(), 1000);

        // The rates keep decaying after the run is done.
        progress._status = ProgressInfo::Done;
        QVERIFY(progress.isUpdatingEstimates());
        // The first tick measures 4,000,000 bytes per second, above the starting best of
        // 2,000,000, so the best rate follows. The reset below has to undo this.
        QCOMPARE(progress._maxBytesPerSecond, 4000000.0);

        progress.reset();
        // Reaching Done left the timer running; reset() is the step that stops it.
        QVERIFY(!progress.isUpdatingEstimates());
        QCOMPARE(progress.status(), int(ProgressInfo::Starting));
        QVERIFY(progress._currentItems.isEmpty());
        QVERIFY(progress._currentDiscoveredRemoteFolder.isEmpty());
        QCOMPARE(progress.totalSize(), 0LL);
        QCOMPARE(progress.completedSize(), 0LL);
        QCOMPARE(progress._sizeProgress._initialSmoothing, 1.0);
        // The best rates go back to values above zero, because the optimistic estimate divides by
        // them before a new run has measured anything.
        QCOMPARE(progress._maxBytesPerSecond, 2000000.0);
        QCOMPARE(progress._maxFilesPerSecond, 10.0);
        QVERIFY(!progress.trustEta());
    }

    void timerDrivesTheEstimates()
    {
        ProgressInfo progress;
        const SyncFileItem item = itemOf(QStringLiteral("f"), TIDEL_INSTRUCTION_NEW, ItemTypeFile, 5000);
        progress.adjustTotalsForFile(item);
        progress.setProgressItem(item, 1000);
        progress.startEstimateUpdates();
        // The first tick gives exactly 1000, and the next one would already lower it to 270. The
        // check therefore has to poll several times within the one-second interval; the 10 seconds
        // are room for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(progress._sizeProgress._progressPerSec, 1000.0, 10000);
    }

    void streamFormHoldsOnlyRatesAndTotals()
    {
        ProgressInfo source;
        const SyncFileItem item = itemOf(QStringLiteral("f"), TIDEL_INSTRUCTION_NEW, ItemTypeFile, 5000);
        source._status = ProgressInfo::Propagation;
        source.adjustTotalsForFile(item);
        source.setProgressItem(item, 1000);
        // The tick comes before completion so that rate, previous amount and smoothing hold values
        // other than the defaults. Otherwise a target that read nothing could pass the comparisons
        // below.
        source.updateEstimates();
        source.setProgressComplete(item);
        // Differs from the starting value of 10, which shows that the field was really read back.
        source._maxFilesPerSecond = 12.5;

        QByteArray bytes;
        {
            // QDataStream writes neither names nor types, so reading has to follow the same order
            // and widths as writing. A changed field breaks both ends at once.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << source;
        }
        // Two progress records of five 8-byte fields, then three 8-byte fields.
        QCOMPARE(bytes.size(), 2 * 5 * 8 + 3 * 8);

        ProgressInfo target;
        QDataStream in(bytes);
        in >> target;
        QCOMPARE(in.status(), QDataStream::Ok);
        QCOMPARE(target._sizeProgress._progressPerSec, source._sizeProgress._progressPerSec);
        QCOMPARE(target._sizeProgress._prevCompleted, source._sizeProgress._prevCompleted);
        QCOMPARE(target._sizeProgress._initialSmoothing, source._sizeProgress._initialSmoothing);
        QCOMPARE(target.completedSize(), source.completedSize());
        QCOMPARE(target.totalSize(), source.totalSize());
        QCOMPARE(target.completedFiles(), 1LL);
        QCOMPARE(target.totalFiles(), 1LL);
        QCOMPARE(target._totalSizeOfCompletedJobs, source._totalSizeOfCompletedJobs);
        QCOMPARE(target._maxFilesPerSecond, 12.5);
        QCOMPARE(target._maxBytesPerSecond, source._maxBytesPerSecond);
        // The source was in Propagation and had a last completed item. Neither is in the stream,
        // so the target keeps its own initial values.
        QCOMPARE(target.status(), int(ProgressInfo::Starting));
        QVERIFY(target._lastCompletedItem._file.isEmpty());
    }
};

// Runs the tests under a QCoreApplication without a GUI. The estimate timer needs it, as its ticks
// arrive through the event loop.
QTEST_GUILESS_MAIN(TestProgressInfo)
#include "testprogressinfo.moc"
