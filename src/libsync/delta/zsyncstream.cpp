/*
 * Turns Qt files into C streams and wraps such a stream in one that a flag can end. Each read of
 * the wrapper asks the flag first, then the source; closing the wrapper deletes its cookie, which
 * closes the source.
 */
#include "zsyncstream.h"

#include <unistd.h>

namespace LNT {

namespace {

    struct CancellableSource
    {
        StreamPtr source;
        CancelFlag cancel;
    };

    ssize_t readCancellable(void *cookie, char *buffer, size_t size)
    {
        auto *state = static_cast<CancellableSource *>(cookie);
        if (state->cancel.isRaised())
            return 0;
        const size_t got = fread(buffer, 1, size, state->source.get());
        if (got == 0 && ferror(state->source.get()))
            return -1;
        return ssize_t(got);
    }

    int closeCancellable(void *cookie)
    {
        delete static_cast<CancellableSource *>(cookie);
        return 0;
    }

} // namespace

StreamPtr streamOn(QFile &file, const char *mode)
{
    // Duplicated before the close, which gives up the file's own descriptor.
    const int descriptor = dup(file.handle());
    file.close();
    if (descriptor == -1)
        return nullptr;
    StreamPtr stream(fdopen(descriptor, mode));
    if (!stream)
        close(descriptor);
    return stream;
}

StreamPtr cancellableReadStream(StreamPtr source, const CancelFlag &cancel)
{
    if (!source)
        return nullptr;
    auto *state = new CancellableSource { std::move(source), cancel };
    const cookie_io_functions_t functions { &readCancellable, nullptr, nullptr, &closeCancellable };
    StreamPtr stream(fopencookie(state, "rb", functions));
    // No stream means no close callback, so the cookie and the source in it are released here.
    if (!stream)
        delete state;
    return stream;
}

} // namespace LNT
