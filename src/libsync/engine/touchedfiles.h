#pragma once

// A short-lived record of the local files that propagation is about to
// create, change, rename or remove, so that a file-system watcher can tell
// the sync's own changes from the user's: a file counts as touched for
// 3000 ms after it was reported.

#include "nimbrasynclib.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>

namespace LNT {

class NIMBRASYNC_EXPORT TouchedFiles : public QObject
{
    Q_OBJECT

public:
    /// Milliseconds on a monotonic clock.
    using Clock = std::function<qint64()>;

    /// How long a reported file counts as touched.
    static constexpr qint64 touchedDurationMsecs = 3000;
    /// How long after `scheduleClear` the whole record is dropped.
    static constexpr int clearDelayMsecs = 30000;

    explicit TouchedFiles(QObject *parent = nullptr);

    /// Replaces the monotonic clock; for tests.
    void setClock(Clock clock);

    /// Whether `fileName` was reported in the last 3000 ms. The name is
    /// compared exactly as given, against the cleaned names stored.
    bool wasFileTouched(const QString &fileName) const;

    /// Empties the record 30 s from now, unless called again before.
    void scheduleClear();
    bool isClearScheduled() const { return _clearTimer.isActive(); }

    int count() const { return int(_entries.size()); }

public slots:
    /// Records the file (its path cleaned) as touched now, after dropping the
    /// entries older than 3000 ms from the oldest end.
    void addTouchedFile(const QString &fileName);
    void clear();

private:
    struct Entry
    {
        qint64 reportedAt;
        QString fileName;
    };

    Clock _clock;
    std::deque<Entry> _entries; // oldest first
    QTimer _clearTimer;
};

} // namespace LNT
