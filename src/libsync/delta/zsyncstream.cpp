#include "zsyncstream.h"

#include <unistd.h>

namespace LNT {

StreamPtr streamOn(QFile &file, const char *mode)
{
    const int descriptor = dup(file.handle());
    file.close();
    if (descriptor == -1)
        return nullptr;
    StreamPtr stream(fdopen(descriptor, mode));
    if (!stream)
        close(descriptor);
    return stream;
}

} // namespace LNT
