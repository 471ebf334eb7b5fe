#pragma once

// C-style helpers of the low-level library: a memory report, allocation and
// string wrappers (every result is released with free), and setting file times.

#include "tidellib.h"

#include <QLoggingCategory>

#include <cstddef>

#include <sys/time.h>

Q_DECLARE_LOGGING_CATEGORY(lcTidelUtils)

/// Logs the process's total, resident and shared memory from /proc/self/statm;
/// does nothing where that file does not exist.
TIDEL_EXPORT void tidel_memstat_check();

/// A zero-filled block; null for size 0 or when memory runs out.
TIDEL_EXPORT void *c_malloc(size_t size);

/// A zero-filled block of count * size bytes; null when either is 0 or memory runs out.
TIDEL_EXPORT void *c_calloc(size_t count, size_t size);

TIDEL_EXPORT void *c_realloc(void *ptr, size_t size);

/// A copy of the string; null for a null string or when memory runs out.
TIDEL_EXPORT char *c_strdup(const char *str);

/// A copy of at most the first n bytes of the string, terminated; null for a
/// null string or when memory runs out.
TIDEL_EXPORT char *c_strndup(const char *str, size_t n);

TIDEL_EXPORT int c_strncasecmp(const char *a, const char *b, size_t n);

/// False when either is null; else whether both are equal byte for byte.
TIDEL_EXPORT bool c_streq(const char *a, const char *b);

/// utimes(2) on a UTF-8 path: 0, or -1 with errno set.
TIDEL_EXPORT int c_utimes(const char *path, const struct timeval times[2]);
