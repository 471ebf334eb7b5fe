#pragma once

// Writer of delta control files: a header of "Tag: value" lines, an empty line,
// then one record per block of the file (the block's rolling sum, `a` then `b`
// big-endian, then the leading bytes of its MD4 digest). The last block is padded
// with zeros for both sums; "Length" and "SHA-1" cover only the real bytes.
//
// Calling order: zsyncfile_init, set the error callback in the record,
// zsyncfile_read_stream_write_blocksums into a scratch stream, zsyncfile_write,
// zsyncfile_finish. Results are 0 for success and non-zero for failure.

#include "nimbrasynclib.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

class QCryptographicHash;

extern "C" {

/// Called with the failing operation ("fread" or "fwrite"), its stream and the user data.
typedef void (*zsyncfile_stream_error_fn)(const char *operation, FILE *stream, void *userData);

struct zsyncfile_state_s
{
    size_t blocksize;
    QCryptographicHash *shactx;
    uint64_t len;
    zsyncfile_stream_error_fn stream_error;
    void *error_context;
};

/// A new state for the given block size (a power of two); null when memory is short.
NIMBRASYNC_EXPORT zsyncfile_state_s *zsyncfile_init(size_t blocksize);

/// Reads all of `in` and writes one 24-byte intermediate record per block to `sums`
/// (the full 8-byte pair and the full 16-byte MD4). Feeds the SHA-1 and the length.
/// 0, or -1 after a stream error; 1 when the block buffer cannot be allocated.
/// `flag` has no effect.
NIMBRASYNC_EXPORT int zsyncfile_read_stream_write_blocksums(FILE *in, FILE *sums, int flag, zsyncfile_state_s *state);

/// Writes the header and then the records of `sums`, cut to `rsumLength` rolling-sum
/// bytes and `checksumLength` MD4 bytes. "Filename" (with "MTime" when `mtime` is not
/// -1) and "URL" lines are written only when a name or URLs are given. 0 or -1.
NIMBRASYNC_EXPORT int zsyncfile_write(FILE *out, FILE *sums, int rsumLength, int checksumLength,
    const char *fileName, time_t mtime, const char *const *urls, int urlCount,
    const char *const *uncompressedUrls, int uncompressedUrlCount, zsyncfile_state_s *state);

/// Frees the state and sets the caller's pointer to null.
NIMBRASYNC_EXPORT void zsyncfile_finish(zsyncfile_state_s **state);

/// Proposes hash lengths for a file of `length` bytes in blocks of `blocksize`.
NIMBRASYNC_EXPORT void zsyncfile_compute_hash_lengths(int64_t length, size_t blocksize, int *rsumLength, int *checksumLength);

} // extern "C"
