/*
 * Turns the items and bytes reported during a sync run into smoothed rates and times left.
 * Discovered items raise the totals, byte reports and completions raise the done counts, and a
 * one-second timer turns the difference since its last tick into rates, which the estimate methods
 * read. Bytes done are summed afresh on each report from two sources: a running sum for finished
 * items and the entries of `_currentItems`. The stream operators save and load both Progress
 * members and the best rates.
 */
#include "progressinfo.h"

#include <cmath>
#include <limits>

namespace LNT {

namespace {

    double clampToUnitInterval(double value)
    {
        return std::min(1.0, std::max(0.0, value));
    }

} // namespace

quint64 ProgressInfo::millisecondsFromDouble(double milliseconds)
{
    // 2^64 is exact in double; (double)UINT64_MAX rounds up to it, so the
    // bound must be tested with >= before any conversion.
    constexpr double twoToThe64 = 18446744073709551616.0;
    if (std::isnan(milliseconds) || milliseconds <= 0.0)
        return 0;
    if (milliseconds >= twoToThe64)
        return std::numeric_limits<quint64>::max();
    // Converting a double that does not fit the integer type is undefined behaviour, so only
    // values between 0 and 2^64 may get here.
    return quint64(milliseconds);
}

// The old rate weighs nothing at the first tick, then 0.27, 0.459 and so on towards 0.9, as
// `_initialSmoothing` goes 1, 0.7, 0.49. Ticks that see 1000 and then 2000 new units give rates of
// 1000 and 0.27 * 1000 + 0.73 * 2000 = 1730. The difference is not divided by elapsed time, so the
// timer interval has to stay at one second.
void ProgressInfo::Progress::update()
{
    const double initialSmoothing = _initialSmoothing;
    _initialSmoothing = initialSmoothing * 0.7;
    const double smoothing = 0.9 * (1.0 - initialSmoothing);
    const qint64 progressSinceLastTick = _completed - _prevCompleted;
    _progressPerSec = smoothing * _progressPerSec + (1.0 - smoothing) * double(progressSinceLastTick);
    _prevCompleted = _completed;
}

ProgressInfo::Estimates ProgressInfo::Progress::estimates() const
{
    Estimates result;
    result.estimatedBandwidth = qint64(_progressPerSec);
    if (_progressPerSec != 0.0)
        result.estimatedEta = millisecondsFromDouble(double(_total - _completed) / _progressPerSec * 1000.0);
    return result;
}

void ProgressInfo::Progress::setCompleted(qint64 completed)
{
    _completed = std::min(completed, _total);
    // With `_prevCompleted` at 800, a transfer that starts over and reports 300 lowers both values
    // to 300; the next tick would otherwise see -500.
    _prevCompleted = std::min(_prevCompleted, _completed);
}

ProgressInfo::ProgressInfo()
{
    connect(&_updateEstimatesTimer, &QTimer::timeout, this, &ProgressInfo::updateEstimates);
    reset();
}

bool ProgressInfo::isCountedItem(const SyncFileItem &item)
{
    switch (item._instruction) {
    case TIDEL_INSTRUCTION_NONE:
    case TIDEL_INSTRUCTION_IGNORE:
    case TIDEL_INSTRUCTION_ERROR:
    case TIDEL_INSTRUCTION_UPDATE_METADATA:
        return false;
    // An instruction not listed above counts, while in isSizeDependent an unlisted one does not. A
    // REMOVE therefore counts as an item but adds no bytes.
    default:
        return true;
    }
}

bool ProgressInfo::isSizeDependent(const SyncFileItem &item)
{
    if (item.isDirectory())
        return false;
    if (item._type == ItemTypeVirtualFile || item._type == ItemTypeVirtualFileDehydration)
        return false;
    switch (item._instruction) {
    case TIDEL_INSTRUCTION_NEW:
    case TIDEL_INSTRUCTION_CONFLICT:
    case TIDEL_INSTRUCTION_SYNC:
    case TIDEL_INSTRUCTION_TYPE_CHANGE:
        return true;
    default:
        return false;
    }
}

void ProgressInfo::reset()
{
    _status = Starting;
    _currentItems.clear();
    _currentDiscoveredRemoteFolder.clear();
    _currentDiscoveredLocalFolder.clear();
    _sizeProgress = Progress();
    _fileProgress = Progress();
    _totalSizeOfCompletedJobs = 0;
    _maxFilesPerSecond = 10.0;
    _maxBytesPerSecond = 2000000.0;
    _updateEstimatesTimer.stop();
    _lastCompletedItem = SyncFileItem();
}

void ProgressInfo::startEstimateUpdates()
{
    _updateEstimatesTimer.start(1000);
}

void ProgressInfo::adjustTotalsForFile(const SyncFileItem &item)
{
    if (!isCountedItem(item))
        return;
    // setProgressComplete adds the same `_affectedItems` to the completed count, so both sides
    // must use the same unit.
    _fileProgress._total += item._affectedItems;
    if (isSizeDependent(item))
        _sizeProgress._total += item._size;
}

void ProgressInfo::updateTotalsForFile(const SyncFileItem &item, qint64 newSize)
{
    if (!isCountedItem(item))
        return;
    // The old size is read before setProgressItem, which may insert an entry, and the new total is
    // written after it, since an inserted entry starts with `item._size`. An item of 1000 bytes
    // changed to 400 and then to 300 moves the run's total by -600 and then by -100.
    const auto entry = _currentItems.constFind(item._file);
    const qint64 oldSize = entry != _currentItems.constEnd() ? entry->_progress._total : item._size;
    _sizeProgress._total += newSize - oldSize;
    setProgressItem(item, 0);
    _currentItems[item._file]._progress._total = newSize;
}

void ProgressInfo::setProgressItem(const SyncFileItem &item, qint64 completed)
{
    if (!isCountedItem(item))
        return;
    auto entry = _currentItems.find(item._file);
    if (entry == _currentItems.end()) {
        ProgressItem progressItem;
        progressItem._item = item;
        // Has to be set before setCompleted, which caps at `_total` and would turn every report
        // into 0.
        progressItem._progress._total = item._size;
        entry = _currentItems.insert(item._file, progressItem);
    }
    entry->_progress.setCompleted(completed);
    recomputeCompletedSize();
    _lastCompletedItem = SyncFileItem();
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
    if (!isCountedItem(item))
        return;
    _fileProgress.setCompleted(_fileProgress._completed + item._affectedItems);
    // The item's bytes move from its entry to the running sum. The entry's total is used because
    // updateTotalsForFile may have changed it from `item._size`. The entry must be gone before the
    // recount, or its bytes would count twice.
    const auto entry = _currentItems.constFind(item._file);
    if (isSizeDependent(item) && entry != _currentItems.constEnd())
        _totalSizeOfCompletedJobs += entry->_progress._total;
    _currentItems.remove(item._file);
    recomputeCompletedSize();
    _lastCompletedItem = item;
}

void ProgressInfo::recomputeCompletedSize()
{
    qint64 completed = _totalSizeOfCompletedJobs;
    for (const ProgressItem &entry : std::as_const(_currentItems)) {
        if (isSizeDependent(entry._item))
            completed += entry._progress._completed;
    }
    _sizeProgress.setCompleted(completed);
}

ProgressInfo::Estimates ProgressInfo::fileProgress(const SyncFileItem &item) const
{
    return _currentItems.value(item._file)._progress.estimates();
}

quint64 ProgressInfo::optimisticEta() const
{
    // Files and bytes are added up as if done one after the other: 50 files at 10 per second and
    // 4,000,000 bytes at 2,000,000 per second give 5000 + 2000 = 7000 ms.
    return millisecondsFromDouble(double(_fileProgress.remaining()) / _maxFilesPerSecond * 1000.0
        + double(_sizeProgress.remaining()) / _maxBytesPerSecond * 1000.0);
}

ProgressInfo::Estimates ProgressInfo::totalProgress() const
{
    const Estimates file = _fileProgress.estimates();
    // Without bytes to transfer the byte rate says nothing, so the item count alone gives the
    // estimate.
    if (_sizeProgress._total == 0)
        return file;
    const Estimates size = _sizeProgress.estimates();

    // 1 when files move at close to their best rate, 0 at half of it or below.
    const double nearMaxFps = clampToUnitInterval(
        (_fileProgress._progressPerSec - 0.5 * _maxFilesPerSecond) / ((0.8 - 0.5) * _maxFilesPerSecond));
    // 1 when bytes move at 1 % of their best rate or below, 0 from 10 % on.
    const double slowTransfer = 1.0
        - clampToUnitInterval(
            (_sizeProgress._progressPerSec - 0.01 * _maxBytesPerSecond) / ((0.1 - 0.01) * _maxBytesPerSecond));
    // At the default best rates, 6.5 files per second give (6.5 - 5) / 3 = 0.5 and 110,000 bytes
    // per second give 1 - 90,000 / 180,000 = 0.5. The optimistic estimate then weighs 0.25.
    const double beOptimistic = nearMaxFps * slowTransfer;

    Estimates result;
    result.estimatedBandwidth = size.estimatedBandwidth;
    result.estimatedEta = millisecondsFromDouble(
        (1.0 - beOptimistic) * double(size.estimatedEta) + beOptimistic * double(optimisticEta()));
    return result;
}

bool ProgressInfo::trustEta() const
{
    // The comparison is strict, so an optimistic estimate of 0 makes the result false.
    return totalProgress().estimatedEta < 100 * optimisticEta();
}

void ProgressInfo::updateEstimates()
{
    _sizeProgress.update();
    _fileProgress.update();
    for (ProgressItem &entry : _currentItems)
        entry._progress.update();
    _maxFilesPerSecond = std::max(_maxFilesPerSecond, _fileProgress._progressPerSec);
    _maxBytesPerSecond = std::max(_maxBytesPerSecond, _sizeProgress._progressPerSec);
}

namespace {

    QDataStream &writeProgress(QDataStream &stream, const ProgressInfo::Progress &progress)
    {
        // The field order must match readProgress, as the stream carries no field names.
        return stream << progress._progressPerSec << progress._prevCompleted << progress._initialSmoothing
                      << progress._completed << progress._total;
    }

    QDataStream &readProgress(QDataStream &stream, ProgressInfo::Progress &progress)
    {
        return stream >> progress._progressPerSec >> progress._prevCompleted >> progress._initialSmoothing
            >> progress._completed >> progress._total;
    }

} // namespace

QDataStream &operator<<(QDataStream &stream, const ProgressInfo &info)
{
    writeProgress(stream, info._sizeProgress);
    writeProgress(stream, info._fileProgress);
    return stream << info._totalSizeOfCompletedJobs << info._maxFilesPerSecond << info._maxBytesPerSecond;
}

QDataStream &operator>>(QDataStream &stream, ProgressInfo &info)
{
    readProgress(stream, info._sizeProgress);
    readProgress(stream, info._fileProgress);
    return stream >> info._totalSizeOfCompletedJobs >> info._maxFilesPerSecond >> info._maxBytesPerSecond;
}

} // namespace LNT
