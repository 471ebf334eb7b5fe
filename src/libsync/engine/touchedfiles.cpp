/*
 * Reports are queued in time order: adding one trims expired entries from the front, while lookups
 * search from the back and check the age themselves, so stale leftovers do no harm.
 */
#include "touchedfiles.h"

#include <QDir>
#include <QElapsedTimer>

namespace LNT {

TouchedFiles::TouchedFiles(QObject *parent)
    : QObject(parent)
    , _clock([] {
        // A timer started on each call makes its start time the current monotonic time.
        QElapsedTimer timer;
        timer.start();
        return timer.msecsSinceReference();
    })
{
    _clearTimer.setSingleShot(true);
    _clearTimer.setInterval(clearDelayMsecs);
    connect(&_clearTimer, &QTimer::timeout, this, &TouchedFiles::clear);
}

void TouchedFiles::setClock(Clock clock)
{
    _clock = std::move(clock);
}

void TouchedFiles::addTouchedFile(const QString &fileName)
{
    const qint64 now = _clock();
    // An entry aged exactly 3000 ms stays and still counts as touched; at 3001 it goes.
    while (!_entries.empty() && now - _entries.front().reportedAt > touchedDurationMsecs)
        _entries.pop_front();
    _entries.push_back({ now, QDir::cleanPath(fileName) });
}

bool TouchedFiles::wasFileTouched(const QString &fileName) const
{
    // Newest first, because a file reported twice is judged by its latest report.
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        if (it->fileName == fileName)
            return _clock() - it->reportedAt <= touchedDurationMsecs;
    }
    return false;
}

void TouchedFiles::scheduleClear()
{
    _clearTimer.start();
}

void TouchedFiles::clear()
{
    _entries.clear();
}

} // namespace LNT
