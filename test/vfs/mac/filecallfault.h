#pragma once

// Stands between the plug-in's file calls and the system for one file: on a
// chosen call (say the second truncation of the file), it fails the call with
// an errno, or acts first (the user saving the file, the process dying), as
// a full disk, another program or a crash would at that very moment.

#include "platform/filecalls.h"

#include <QMutex>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <unistd.h>

class FileCallFault
{
public:
    using FileCall = NMB::Platform::FileCall;
    /// What happens instead of, or before, the call: 0 lets it run, an errno fails it.
    using Action = std::function<int()>;

    static Action failWith(int error)
    {
        return [error] { return error; };
    }
    /// The process dies on the spot, as by `kill -9`.
    static Action killProcess()
    {
        return [] {
            ::kill(::getpid(), SIGKILL);
            return 0;
        };
    }

    /// Acts on the `occurrence`-th call (from 1) of that kind on the file.
    FileCallFault(const QString &path, FileCall call, int occurrence, Action action)
        : FileCallFault(QStringList { path }, call, occurrence, std::move(action))
    {
    }
    /// The same for calls on any of the paths (a file written under another
    /// name first, say), counted together.
    FileCallFault(const QStringList &paths, FileCall call, int occurrence, Action action)
        : _paths(paths)
        , _call(call)
        , _occurrence(occurrence)
        , _action(std::move(action))
    {
        NMB::Platform::setFileCallHook([this](FileCall call, const QString &callPath) { return onCall(call, callPath); });
    }
    ~FileCallFault() { NMB::Platform::setFileCallHook({}); }

    FileCallFault(const FileCallFault &) = delete;
    FileCallFault &operator=(const FileCallFault &) = delete;

    /// Whether the chosen call came.
    bool hasActed() const
    {
        QMutexLocker locker(&_mutex);
        return _acted;
    }

    /// How many calls of the kind the file has seen.
    int calls(FileCall call) const
    {
        QMutexLocker locker(&_mutex);
        const auto found = _calls.find(call);
        return found == _calls.end() ? 0 : found->second;
    }

private:
    int onCall(FileCall call, const QString &callPath)
    {
        // A descriptor of a file that was replaced or removed is named so.
        const QString path = callPath.endsWith(QStringLiteral(" (deleted)")) ? callPath.chopped(10) : callPath;
        if (!_paths.contains(path))
            return 0;
        {
            QMutexLocker locker(&_mutex);
            if (++_calls[call] != _occurrence || call != _call)
                return 0;
            _acted = true;
        }
        return _action();
    }

    const QStringList _paths;
    const FileCall _call;
    const int _occurrence;
    const Action _action;
    mutable QMutex _mutex;
    std::map<FileCall, int> _calls;
    bool _acted = false;
};
