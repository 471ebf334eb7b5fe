#pragma once

// Reading the local file system for a sync run: listing one directory entry by
// entry and reading the metadata of one path, both into a `tidel_file_stat_t`.
// While listing, the `Vfs` in use may refine each entry's type, so placeholders
// are recognised at the lowest level.
//
// To list a directory: open it, call `tidel_vio_local_readdir` until it returns
// null, close it. To tell the end of the directory from a read error, look at
// `errno` after a null result: 0 is the end, anything else a read error (the
// listing clears it before each read; callers may clear it too).

#include "tidel.h"
#include "tidellib.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace LNT {
class Vfs;
}

/// One directory entry or one path. Times are seconds since the epoch.
struct tidel_file_stat_s
{
    int64_t creationTime = 0; // birth time; 0 where the file system does not keep it
    int64_t modtime = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    ItemType type : 4;
    bool isHidden : 1; // the file-system hidden flag; Linux has none
    QByteArray name; // the entry's name (not a path), UTF-8 (c_utf8_from_locale); set by the listing only
    int statusError = 0; // set by the listing only: errno of a status read that failed other than for a vanished entry

    tidel_file_stat_s()
        : type(ItemTypeSkip)
        , isHidden(false)
    {
    }
};
using tidel_file_stat_t = tidel_file_stat_s;

/// An open directory; only the functions below look into it.
struct tidel_vio_handle_t;

/// Opens a directory (its path in the form the file system takes, which is the
/// path unchanged except on macOS). Null on failure, with `errno` as `opendir`
/// left it.
TIDEL_EXPORT tidel_vio_handle_t *tidel_vio_local_opendir(const QString &name);

/// The next entry, "." and ".." left out; null at the end or on a read error.
/// An entry that cannot be examined (removed meanwhile, no permission) is still
/// returned, typed `ItemTypeSkip`; unless it vanished, `statusError` then
/// tells why. Symbolic links are not followed. When `vfs`
/// is given, its `statTypeVirtualFile` is asked about every entry, on the
/// calling thread.
TIDEL_EXPORT std::unique_ptr<tidel_file_stat_t> tidel_vio_local_readdir(tidel_vio_handle_t *handle, LNT::Vfs *vfs);

/// Closes the directory and frees the handle; `closedir`'s result.
TIDEL_EXPORT int tidel_vio_local_closedir(tidel_vio_handle_t *handle);

/// Fills `buf` with the metadata of one path (UTF-8), not following a final
/// symbolic link. 0 on success; -1 with `errno` set, and `buf` reset to a new
/// record, on failure. `name` stays empty.
TIDEL_EXPORT int tidel_vio_local_stat(const char *uri, tidel_file_stat_t *buf);
