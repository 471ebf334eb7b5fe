/*
 * Holds a non-blocking exclusive flock on the folder's own descriptor. The lock lasts while that
 * descriptor is open, so a successful tryLock() keeps it and the destructor's close gives it up.
 */
#include "syncfolderlock.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

SyncFolderLock::SyncFolderLock(const QString &folder)
    : _folder(folder)
{
}

SyncFolderLock::~SyncFolderLock()
{
    if (_descriptor >= 0)
        ::close(_descriptor);
}

bool SyncFolderLock::tryLock()
{
    // A second open and flock would collide with the lock this object already holds.
    if (_descriptor >= 0)
        return true;
    // Close-on-exec keeps a program started from here from inheriting the descriptor, and the lock
    // with it.
    const int descriptor = ::open(QFile::encodeName(_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        _errorString = QStringLiteral("Cannot open %1: %2").arg(_folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    int result;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, as close() may overwrite errno.
        const int error = errno;
        ::close(descriptor);
        _errorString = error == EWOULDBLOCK ? QStringLiteral("Another nimbracmd is synchronising %1").arg(_folder)
                                            : QStringLiteral("Cannot lock %1: %2").arg(_folder, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    _descriptor = descriptor;
    return true;
}
