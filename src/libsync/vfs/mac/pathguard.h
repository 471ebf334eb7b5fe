#pragma once

// One piece of work per path at a time, across threads: whoever takes a path
// that another holds waits until it is given back. The plug-in's workers and
// the engine's calls into the plug-in take the same guard, so a dehydration
// never runs beside another one of the same file.

#include <QSet>
#include <QString>

#include <condition_variable>
#include <mutex>

namespace NMB {

class PathGuard
{
public:
    /// Holds a path from `take` until it is destroyed.
    class Hold
    {
    public:
        Hold(PathGuard &guard, const QString &path);
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        PathGuard &_guard;
        QString _path;
    };

    /// Waits until no one holds the path, then holds it.
    [[nodiscard]] Hold take(const QString &path) { return Hold(*this, path); }

private:
    void acquire(const QString &path);
    void release(const QString &path);

    std::mutex _lock; // guards _held
    std::condition_variable _released;
    QSet<QString> _held;
};

} // namespace NMB
