#include "tidel_vio_local.h"

#include "c_utf8.h"
#include "vfs.h"

#include <QString>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

struct tidel_vio_handle_t
{
    DIR *directory = nullptr;
    QString decodedPath; // the path given to opendir, decoded once for the Vfs
};

namespace {

ItemType itemTypeFromMode(mode_t mode)
{
    if (S_ISDIR(mode))
        return ItemTypeDirectory;
    if (S_ISREG(mode))
        return ItemTypeFile;
    // A socket cannot be synchronised either; it is typed like a link so that
    // discovery leaves it alone the same way.
    if (S_ISLNK(mode) || S_ISSOCK(mode))
        return ItemTypeSymlink;
    return ItemTypeSkip;
}

// Kernels or sandboxes without statx get the plain status call; the creation
// time then stays 0.
std::atomic<bool> statxUnavailable { false };

/// One status call for `name` relative to `directoryFd` (or the working
/// directory), links not followed. Fills everything but `name`; 0 or -1 with
/// `errno` set.
int readStatus(int directoryFd, const char *name, tidel_file_stat_t *record)
{
    if (!statxUnavailable.load(std::memory_order_relaxed)) {
        struct statx status;
        if (statx(directoryFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &status)
            == 0) {
            record->type = itemTypeFromMode(status.stx_mode);
            record->isHidden = false; // no hidden flag on this platform
            record->inode = status.stx_ino;
            record->modtime = status.stx_mtime.tv_sec;
            record->size = static_cast<int64_t>(status.stx_size);
            record->creationTime = (status.stx_mask & STATX_BTIME) ? status.stx_btime.tv_sec : 0;
            return 0;
        }
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        // EPERM can come from a sandbox that forbids statx itself; the plain
        // call below answers whether the file really is inaccessible.
        statxUnavailable.store(true, std::memory_order_relaxed);
    }
    struct stat status;
    if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    record->type = itemTypeFromMode(status.st_mode);
    record->isHidden = false;
    record->inode = status.st_ino;
    record->modtime = status.st_mtim.tv_sec;
    record->size = status.st_size;
    record->creationTime = 0;
    return 0;
}

bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

tidel_vio_handle_t *tidel_vio_local_opendir(const QString &name)
{
#if defined(Q_OS_MACOS)
    // The file system there keeps names decomposed.
    const QByteArray path = name.normalized(QString::NormalizationForm_D).toUtf8();
#else
    // Names cross unchanged, so that every name still leads to its file.
    const QByteArray path = name.toUtf8();
#endif
    DIR *directory = opendir(path.constData());
    if (!directory)
        return nullptr;
    auto *handle = new tidel_vio_handle_t;
    handle->directory = directory;
    handle->decodedPath = QString::fromUtf8(path);
    return handle;
}

std::unique_ptr<tidel_file_stat_t> tidel_vio_local_readdir(tidel_vio_handle_t *handle, LNT::Vfs *vfs)
{
    struct dirent *entry = nullptr;
    do {
        // readdir reports an error only through errno; a value left over from
        // the previous entry's status read must not pass for one.
        errno = 0;
        entry = readdir(handle->directory);
        if (!entry)
            return nullptr;
    } while (isDotOrDotDot(entry->d_name));

    auto record = std::make_unique<tidel_file_stat_t>();
    record->name = c_utf8_from_locale(entry->d_name);

    // Relative to the open directory: the same entry as the directory's path
    // plus the raw name, without resolving that path again for every entry.
    // An entry that vanished since readdir keeps the defaults (ItemTypeSkip);
    // readStatus writes nothing when it fails. Any other failure (a folder
    // that may be listed but not searched) is kept: the entry is there.
    if (readStatus(dirfd(handle->directory), entry->d_name, record.get()) != 0 && errno != ENOENT)
        record->statusError = errno;

    if (vfs)
        vfs->statTypeVirtualFile(record.get(), nullptr, handle->decodedPath);
    return record;
}

int tidel_vio_local_closedir(tidel_vio_handle_t *handle)
{
    const int result = closedir(handle->directory);
    delete handle;
    return result;
}

int tidel_vio_local_stat(const char *uri, tidel_file_stat_t *buf)
{
    *buf = tidel_file_stat_t { };
    char *path = uri ? c_utf8_path_to_locale(uri) : nullptr;
    if (!path) {
        errno = uri ? ENOMEM : EINVAL;
        return -1;
    }
    const int result = readStatus(AT_FDCWD, path, buf);
    const int savedErrno = errno;
    free(path);
    errno = savedErrno;
    return result == 0 ? 0 : -1;
}
