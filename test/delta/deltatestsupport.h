#pragma once

// Small helpers of the delta tests: streams over byte arrays, control files made
// by the library's writer, reproducible random content, a capture of what the
// delta code writes to standard error, and a thread pool kept busy.

#include "zsync.h"
#include "zsyncfile.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTemporaryFile>
#include <QThreadPool>

#include <cstdio>
#include <memory>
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
