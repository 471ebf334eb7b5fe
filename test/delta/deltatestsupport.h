#pragma once

// Small helpers of the delta tests: streams over byte arrays, control files made
// by the library's writer, reproducible random content, a capture of what the
// delta code logs and writes to standard error, a child process with limited
// memory, and a thread pool kept busy.

#include "messagelog.h"
#include "zsync.h"
#include "zsyncfile.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTemporaryFile>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

struct FileCloser
{
    void operator()(FILE *f) const
    {
        if (f)
            fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

/// An anonymous stream holding `bytes`, positioned at its start.
inline FilePtr streamOf(const QByteArray &bytes)
{
    FilePtr f(tmpfile());
    if (!bytes.isEmpty())
        fwrite(bytes.constData(), 1, size_t(bytes.size()), f.get());
    rewind(f.get());
    return f;
}

/// Everything left in a stream, from its start.
inline QByteArray contentOf(FILE *f)
{
    QByteArray bytes;
    rewind(f);
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, qsizetype(got));
    return bytes;
}

/// The control file of `content`, as the sync library's writer makes it.
inline QByteArray controlFileFor(const QByteArray &content, size_t blocksize, int rsumBytes = 8, int checksumBytes = 16)
{
    zsyncfile_state_s *state = zsyncfile_init(blocksize);
    FilePtr in = streamOf(content);
    FilePtr sums(tmpfile());
    FilePtr out(tmpfile());
    QByteArray result;
    if (zsyncfile_read_stream_write_blocksums(in.get(), sums.get(), 1, state) == 0
        && zsyncfile_write(out.get(), sums.get(), rsumBytes, checksumBytes, nullptr, -1, nullptr, 0, nullptr, 0, state) == 0) {
        fflush(out.get());
        result = contentOf(out.get());
    }
    zsyncfile_finish(&state);
    return result;
}

inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

/// Collects what is written to standard error while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        _file.open();
        fflush(stderr);
        _saved = dup(STDERR_FILENO);
        dup2(_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    /// Stops capturing and returns the text.
    QByteArray text()
    {
        restore();
        _file.seek(0);
        return _file.readAll();
    }

private:
    void restore()
    {
        if (_saved < 0)
            return;
        fflush(stderr);
        dup2(_saved, STDERR_FILENO);
        close(_saved);
        _saved = -1;
    }
    QTemporaryFile _file;
    int _saved = -1;
};

/// While it lives, log messages go nowhere.
class SilentMessages
{
public:
    SilentMessages()
        : _previous(qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {}))
    {
    }
    ~SilentMessages() { qInstallMessageHandler(_previous); }
    SilentMessages(const SilentMessages &) = delete;
    SilentMessages &operator=(const SilentMessages &) = delete;

private:
    QtMessageHandler _previous;
};

/// While it lives, keeps what the delta code logs ("category: message", on the
/// delta categories) and everything written to standard error, where the library
/// must never write. Log messages are kept only, not printed, so that standard
/// error holds what the library wrote itself.
class DeltaDiagnostics
{
public:
    QStringList logged() const { return _log.lines(); }
    /// Stops capturing standard error and returns what was written to it.
    QByteArray standardError() { return _standardError.text(); }

private:
    // Declared first, gone last: the log hands its messages on to it.
    SilentMessages _silent;
    StderrCapture _standardError;
    LNT::Test::MessageLog _log {
        [](QtMsgType, const char *category) { return category && QByteArray(category).contains(".zsync."); },
        LNT::Test::MessageLog::Format::WithCategory
    };
};

/// The address space of this process in bytes, from /proc/self/status; 0 when unknown.
inline qint64 addressSpaceSize()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

/// Runs `body` in a child process whose address space may grow by at most
/// `extraBytes`, and returns what `body` returned. -1 when the child died instead
/// (an allocation refused by the limit may end it, with whatever exit code a
/// sanitizer chooses), or ran for more than a minute. The child ends with _exit:
/// it runs none of the parent's destructors.
inline int runWithAddressSpaceLimit(qint64 extraBytes, const std::function<int()> &body)
{
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        alarm(60);
        const qint64 current = addressSpaceSize();
        const rlimit limit { rlim_t(current + extraBytes), rlim_t(current + extraBytes) };
        if (current == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(1);
        const int result = body();
        _exit(write(channel[1], &result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(channel[1]);
    int result = -1;
    if (child < 0 || read(channel[0], &result, sizeof result) != sizeof result)
        result = -1;
    close(channel[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return result;
}

/// Keeps every thread of the global pool busy while it lives, so that work
/// started meanwhile waits in the queue.
class BusyThreadPool
{
public:
    BusyThreadPool()
    {
        QThreadPool *pool = QThreadPool::globalInstance();
        pool->waitForDone();
        _threads = pool->maxThreadCount();
        for (int i = 0; i < _threads; ++i)
            pool->start([this] {
                _started.release();
                _release.acquire();
            });
        _started.acquire(_threads);
    }
    ~BusyThreadPool() { release(); }
    void release()
    {
        _release.release(_threads);
        _threads = 0;
    }

private:
    int _threads = 0;
    QSemaphore _started;
    QSemaphore _release;
};
