#pragma once

// The checksum engine of delta transfers: holds the rolling sum and MD4 of every
// block of a target file and answers which target blocks occur in local data
// (seeding), whether a fetched block is the block it claims to be, and which block
// ranges are still missing. Found and verified blocks are written to the output
// file at their final places.
//
// Seeding has two modes. Write mode (downloads) copies every target block found
// in the local data into the output file. Scan mode (uploads) writes nothing: the
// local file is the new version, and it records the local block numbers whose
// content the server's version already holds at the same place, or shifted by the
// blocks skipped so far.
//
// The rolling sum of a block travels as one 64-bit value: `a` in the low 32 bits,
// `b` in the high 32 bits. Results are 0 for success or counts; -1 or null report
// failures. Diagnostics are logged: those of seeding on "sync.propagate.zsync.seed",
// those of storing fetched blocks on "sync.networkjob.zsync.get".

#include "nimbrasynclib.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {

struct rcksum_block_entry
{
    rcksum_block_entry *next; // next entry in the same bucket
    uint32_t a; // masked with the state's a-mask
    uint32_t b;
    unsigned char checksum[16];
};

struct rcksum_rsum
{
    uint32_t a;
    uint32_t b;
};

struct rcksum_state
{
    rcksum_rsum r; // rolling sum of the current window
    int blocks;
    size_t blocksize;
    int blockshift;
    uint32_t a_mask;
    uint16_t rsum_bits;
    uint16_t hash_shift;
    int checksum_bytes;
    size_t context; // bytes a seeding buffer keeps from its predecessor
    size_t skip; // where the window starts in the next seeding buffer
    rcksum_block_entry *rover; // the next entry of the chain being walked
    uint32_t hashmask;
    rcksum_block_entry *blockhashes; // one entry per target block
    rcksum_block_entry **rsum_hash; // buckets, or null until built
    unsigned char *bithash; // one bit per hash value, or null until built
    uint32_t bithashmask;
    int *ranges; // known block ranges: sorted, disjoint, inclusive pairs
    int numranges;
    int skipped_blocks; // scan mode: local blocks without a match so far
    int fd; // output file, -1 once handed over
    char *filename; // name of a temporary output file the state created
    int write_error; // errno of the first failed write of the output file, or 0
};

/// A new engine for `blocks` target blocks of `blocksize` bytes (a power of two),
/// comparing `rsumBytes` (1 to 8) rolling-sum bytes and `checksumBytes` (up to 16)
/// MD4 bytes. The output file is `path`, opened or created (0600) without
/// truncation; without a path a unique temporary file ("rcksum-XXXXXX") is made in
/// the temporary folder. Null when the sizes are unusable or the file cannot be opened
/// (errno then holds the system's reason).
NIMBRASYNC_EXPORT rcksum_state *rcksum_init(int blocks, size_t blocksize, int rsumBytes, int checksumBytes, const char *path);
/// Closes the output file if still held, deletes a temporary file still named, frees all.
NIMBRASYNC_EXPORT void rcksum_end(rcksum_state *state);

/// Stores the rolling sum and MD4 of target block `id` (ignored outside the blocks).
NIMBRASYNC_EXPORT void rcksum_add_target_block(rcksum_state *state, int id, uint64_t rsum, const unsigned char *checksum);
/// Builds the buckets and the bit table; 0 when memory is short, else 1.
NIMBRASYNC_EXPORT int build_hash(rcksum_state *state);
/// Unlinks block `id` from its bucket.
NIMBRASYNC_EXPORT void remove_block_from_hash(rcksum_state *state, int id);

/// Seeds from one buffer whose position 0 is file position `offset` minus the
/// context (or 0 for the first buffer); the number of target blocks found.
NIMBRASYNC_EXPORT int rcksum_submit_source_data(rcksum_state *state, unsigned char *data, size_t len, int64_t offset, int scan);
/// Seeds from a whole stream; the number of target blocks found (0 when the
/// buckets or the buffer cannot be allocated). `progress` is unused. The buffer
/// takes at most 16 blocks plus one, and no more than the rest of a regular file
/// plus one block. Write mode stops at the first block it cannot write.
NIMBRASYNC_EXPORT int rcksum_submit_source_file(rcksum_state *state, FILE *f, int progress, int scan);
/// Verifies fetched blocks `first`..`last` (consecutive in `data`) and stores them;
/// 0, or -1 at the first block that does not match or cannot be stored (the blocks
/// before it stay stored), or for blocks outside the target. An empty range
/// (`last` < `first`) does nothing and gives 0.
NIMBRASYNC_EXPORT int rcksum_submit_blocks(rcksum_state *state, const unsigned char *data, int first, int last);

/// The half-open block ranges [start, end) still missing within [from, min(to, blocks)),
/// `count` pairs allocated with malloc; null when memory is short.
NIMBRASYNC_EXPORT int *rcksum_needed_block_ranges(const rcksum_state *state, int *count, int from, int to);
/// The number of target blocks not yet known.
NIMBRASYNC_EXPORT int rcksum_blocks_todo(const rcksum_state *state);
NIMBRASYNC_EXPORT int already_got_block(const rcksum_state *state, int id);
/// `id` when known, else the first known block above it, else the number of blocks.
NIMBRASYNC_EXPORT int next_known_block(const rcksum_state *state, int id);
/// Records block `id` as known.
NIMBRASYNC_EXPORT void add_to_ranges(rcksum_state *state, int id);
/// Reads nothing; always 0.
NIMBRASYNC_EXPORT int rcksum_read_known_data(rcksum_state *state, unsigned char *buffer, int64_t offset, int length);

/// Hands over the name of the temporary output file, if the state made one.
NIMBRASYNC_EXPORT char *rcksum_filename(rcksum_state *state);
/// Hands over the output descriptor; the state holds -1 afterwards.
NIMBRASYNC_EXPORT int rcksum_filehandle(rcksum_state *state);

/// The rolling sum of `len` bytes: `a` in the low half, `b` in the high half.
NIMBRASYNC_EXPORT uint64_t rcksum_calc_rsum_block(const unsigned char *data, size_t len);
/// The 16-byte MD4 digest of `len` bytes.
NIMBRASYNC_EXPORT void rcksum_calc_checksum(unsigned char *out, const unsigned char *data, size_t len);

} // extern "C"
