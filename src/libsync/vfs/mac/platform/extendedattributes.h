#pragma once

// Extended attributes, with the calling conventions of the platform's
// getxattr/setxattr family: a size or 0 for success, -1 with errno set for
// failure, always following symbolic links. Attribute names are given as the
// platform names them; here they live in the "user." namespace, which holds
// attributes only on regular files and folders and needs write permission to
// set one. A missing attribute fails with `noAttributeError`.

#include <QByteArray>

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

namespace NMB::Platform {

inline constexpr int noAttributeError = ENODATA;

/// The attribute's name as stored on this system.
QByteArray attributeName(const char *name);

/// The value's size when `value` is null, else reads at most `size` bytes.
ssize_t getxattr(const char *path, const char *name, void *value, size_t size);
ssize_t fgetxattr(int fileDescriptor, const char *name, void *value, size_t size);
/// Writes go through the hook of filecalls.h.
int setxattr(const char *path, const char *name, const void *value, size_t size);
int fsetxattr(int fileDescriptor, const char *name, const void *value, size_t size);
int fremovexattr(int fileDescriptor, const char *name);

} // namespace NMB::Platform
