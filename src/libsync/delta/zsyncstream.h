#pragma once

// Standard C streams over Qt's files, for the delta code, which reads and writes
// through FILE*.

#include "cancelflag.h"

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

/// A read stream that gives the bytes of `source` (which it takes over) until
/// `cancel` is raised, and reports the end of the file from then on: whatever
/// reads it to its end stops at the next read. Null when the stream cannot be made.
StreamPtr cancellableReadStream(StreamPtr source, const CancelFlag &cancel);

} // namespace LNT
