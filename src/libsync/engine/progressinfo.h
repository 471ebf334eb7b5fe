#pragma once

// The progress of one sync run: its phase, the items in transfer with their
// byte progress, file and byte totals, smoothed rates and the time left.
//
// The engine owns one object, resets it when a run starts, feeds it while the
// run goes on and hands it by reference to whoever shows progress. Rates are
// smoothed once a second with a factor that ramps up from 0 towards 0.9, so
// the estimate neither jumps at the start nor sticks to a stale rate. The time
// left blends the estimate from the measured byte rate with an optimistic one
// from the best rates seen, leaning towards the optimistic one while many small
// files move near their best file rate and the byte rate is low.
//
// Only counted items take part: items whose instruction is NONE, IGNORE, ERROR
// or UPDATE_METADATA change nothing in any feeding operation. Only
// size-dependent items (files being transferred, not placeholders) count bytes.

#include "nimbrasynclib.h"
#include "syncfileitem.h"

#include <QDataStream>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace LNT {

class NIMBRASYNC_EXPORT ProgressInfo : public QObject
{
    Q_OBJECT

public:
    /// The phase of the run; the engine writes `_status` directly.
    enum Status {
        Starting = 0,
        Discovery = 1,
        Reconcile = 2, // discovery done, propagation being prepared
        Propagation = 3,
        Done = 4,
    };

    /// What the estimate operations return.
    struct Estimates
    {
        /// The smoothed rate truncated towards zero (units per second).
        qint64 estimatedBandwidth = 0;
        /// Milliseconds left.
        quint64 estimatedEta = 0;
    };

    /// Progress of one quantity: bytes, items, or the bytes of one item.
    struct NIMBRASYNC_EXPORT Progress
    {
        /// One smoothing tick; meant to run once a second.
        void update();
        /// Rate and time left; both 0 while the rate is 0.
        Estimates estimates() const;
        qint64 completed() const { return _completed; }
        qint64 remaining() const { return _total - _completed; }
        /// Caps at `_total`, and never lets the next tick see negative progress.
        void setCompleted(qint64 completed);

        double _progressPerSec = 0.0;
        qint64 _prevCompleted = 0;
        double _initialSmoothing = 1.0; // multiplied by 0.7 at each tick
        qint64 _completed = 0;
        qint64 _total = 0;
    };

    struct ProgressItem
    {
        SyncFileItem _item;
        Progress _progress; // in bytes
    };

    ProgressInfo();

    /// Whether the item takes part in progress at all.
    static bool isCountedItem(const SyncFileItem &item);
    /// Whether the item's bytes count: a file (not a placeholder) being transferred.
    static bool isSizeDependent(const SyncFileItem &item);

    /// Converts a time left in milliseconds from double: NaN or at most 0 gives
    /// 0, 2^64 and above gives the largest value, anything else is truncated.
    /// A stalled transfer's rate decays towards 0 without reaching it, so the
    /// quotient can grow beyond any integer.
    static quint64 millisecondsFromDouble(double milliseconds);

    int status() const { return _status; }

    /// Back to the state of a new run: phase `Starting`, no items, no totals,
    /// the default best rates, the estimate timer stopped.
    void reset();

    /// Starts the once-a-second estimate updates; only `reset` stops them.
    void startEstimateUpdates();
    bool isUpdatingEstimates() const { return _updateEstimatesTimer.isActive(); }

    /// Adds a discovered item to the totals.
    void adjustTotalsForFile(const SyncFileItem &item);
    /// The item's transfer size changed to `newSize` (delta transfers know the
    /// real size only once they start).
    void updateTotalsForFile(const SyncFileItem &item, qint64 newSize);
    /// `completed` bytes of the item are done so far.
    void setProgressItem(const SyncFileItem &item, qint64 completed);
    /// The item is finished.
    void setProgressComplete(const SyncFileItem &item);

    qint64 totalFiles() const { return _fileProgress._total; }
    qint64 completedFiles() const { return _fileProgress._completed; }
    /// The number of the file being worked on: completed plus in transfer.
    qint64 currentFile() const { return completedFiles() + _currentItems.size(); }
    qint64 totalSize() const { return _sizeProgress._total; }
    qint64 completedSize() const { return _sizeProgress._completed; }

    /// The estimates of one item in transfer; zero for an item not in transfer.
    Estimates fileProgress(const SyncFileItem &item) const;
    /// The blended estimates of the whole run.
    Estimates totalProgress() const;
    /// Milliseconds left at the best rates seen.
    quint64 optimisticEta() const;
    /// Whether the estimate is plausible enough to show.
    bool trustEta() const;

public slots:
    /// One tick of the smoothing of every rate.
    void updateEstimates();

public:
    int _status = Starting;
    /// Items whose transfer has begun and not completed, by `_file`.
    QHash<QString, ProgressItem> _currentItems;
    /// The item completed last; a default item whenever byte progress arrives.
    SyncFileItem _lastCompletedItem;
    // The folder discovery reported last; the engine writes them, and only one
    // of the two is non-empty at a time.
    QString _currentDiscoveredRemoteFolder;
    QString _currentDiscoveredLocalFolder;
    QTimer _updateEstimatesTimer;
    Progress _sizeProgress;
    Progress _fileProgress;
    /// Bytes of the completed size-dependent items.
    qint64 _totalSizeOfCompletedJobs = 0;
    double _maxFilesPerSecond = 10.0;
    double _maxBytesPerSecond = 2000000.0;

private:
    void recomputeCompletedSize();
};

/// Rates, totals and best rates only: the phase, the items and the folders are
/// not part of the stream form.
NIMBRASYNC_EXPORT QDataStream &operator<<(QDataStream &stream, const ProgressInfo &info);
NIMBRASYNC_EXPORT QDataStream &operator>>(QDataStream &stream, ProgressInfo &info);

} // namespace LNT
