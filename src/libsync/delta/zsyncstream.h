#pragma once

// Standard C streams over Qt's files, for the delta code, which reads and writes
// through FILE*.

#include <QFile>

#include <cstdio>
#include <memory>

namespace LNT {

struct StreamCloser
{
    void operator()(FILE *stream) const
    {
        if (stream)
            fclose(stream);
    }
};
using StreamPtr = std::unique_ptr<FILE, StreamCloser>;

/// A stream of its own, opened with `mode`, over a duplicate of the open file's
/// descriptor (sharing its position); the file object is closed. Null when the
/// descriptor cannot be duplicated or opened as a stream.
StreamPtr streamOn(QFile &file, const char *mode);

} // namespace LNT
