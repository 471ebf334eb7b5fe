#pragma once

// The delta state of one control file, and a receiver for fetched data.
//
// A delta state parses a control file, owns the checksum engine with its output
// file and reports the byte ranges still missing. A receiver accepts fetched bytes
// at any offset, verifies them block by block and writes them into the output
// file; completing the state cuts that file to the target's length.
//
// Download: zsync_begin, zsync_submit_source_file (write mode), then
// zsync_needed_byte_ranges, zsync_begin_receive, zsync_receive_data repeatedly,
// zsync_end_receive, zsync_complete, zsync_end.
// Upload: zsync_begin, zsync_submit_source_file (scan mode), zsync_needed_byte_ranges,
// zsync_end.
//
// A state is used by one thread at a time. Refusals log their reason (on
// "sync.propagate.zsync.seed", with the control file's text escaped) and return null.

#include "rcksum.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

extern "C" {

struct zsync_state
{
    rcksum_state *rs; // owned
    int64_t filelen;
    int blocks;
    size_t blocksize;
    char *checksum; // the "SHA-1" text, or null
    const char *checksum_method; // "SHA-1", or null
    char **url;
    int nurl;
    char *cur_filename; // current output file name (owned), once known
    char *filename; // the "Filename" value (owned), or null
    time_t mtime; // always -1
};

struct zsync_receiver
{
    zsync_state *zs; // not owned
    int url_type;
    unsigned char *outbuf; // one block, for partial blocks
    int64_t outoffset; // where the next contiguous data is expected
};

/// Parses the control file `controlFile` and prepares the engine, whose output is
/// `outputPath` (opened or created, not truncated) or, without a path, a new
/// temporary file. Null when the control file is refused, or when this machine
/// fails (see zsync_begin_telling_why).
NIMBRASYNC_EXPORT zsync_state *zsync_begin(FILE *controlFile, const char *outputPath);
/// zsync_begin, telling why it gave null: `*localError` is 0 when the control
/// file was refused (the server's fault), else the errno of what failed on this
/// machine (no memory, an output or temporary file that cannot be created or
/// opened). Unchanged on success.
NIMBRASYNC_EXPORT zsync_state *zsync_begin_telling_why(FILE *controlFile, const char *outputPath, int *localError);
/// Seeds from a stream, in write mode when `scan` is 0 and scan mode otherwise;
/// the number of blocks found. Write mode stops at the first block that cannot be
/// written to the output file (see zsync_write_error).
NIMBRASYNC_EXPORT int zsync_submit_source_file(zsync_state *zs, FILE *f, int progress, int scan);
/// The errno of the first write to the output file that failed, while seeding or
/// receiving (ENOSPC for a full disk); 0 while every write succeeded, and once
/// the state is completed.
NIMBRASYNC_EXPORT int zsync_write_error(const zsync_state *zs);
/// `count` inclusive byte ranges [first, last] still missing, as 2 * `count`
/// values allocated with malloc (never null on success, even for 0 ranges). The
/// last range can reach to the end of the padded last block. Null when memory is
/// short or `type` is not 0.
NIMBRASYNC_EXPORT long long *zsync_needed_byte_ranges(zsync_state *zs, int *count, int type);
/// got = blocks known × block size, total = blocks × block size; either may be null.
NIMBRASYNC_EXPORT void zsync_progress(const zsync_state *zs, long long *got, long long *total);
/// 0 when nothing of the target is known, 1 when part is, 2 when all is.
NIMBRASYNC_EXPORT int zsync_status(const zsync_state *zs);
NIMBRASYNC_EXPORT long long zsync_file_length(const zsync_state *zs);
/// A copy of the "Filename" value (the caller frees it), or null without one.
NIMBRASYNC_EXPORT char *zsync_filename(const zsync_state *zs);
NIMBRASYNC_EXPORT time_t zsync_mtime(const zsync_state *zs);
NIMBRASYNC_EXPORT char **zsync_get_urls(zsync_state *zs, int *count, int *type);
/// Renames the current output file; 0, or the failing rename's result.
NIMBRASYNC_EXPORT int zsync_rename_file(zsync_state *zs, const char *name);
/// Ends the engine and cuts the output file to the target length; 0 or -1.
/// Runs at most once per state.
NIMBRASYNC_EXPORT int zsync_complete(zsync_state *zs);
/// Frees the state. Returns the output file name when the state created that
/// file itself (the caller frees it), else null.
NIMBRASYNC_EXPORT char *zsync_end(zsync_state *zs);

/// A receiver feeding `zs`; null when memory is short. Ends before its state.
NIMBRASYNC_EXPORT zsync_receiver *zsync_begin_receive(zsync_state *zs, int urlType);
/// Feeds `length` fetched bytes at `offset`; 1 when a block failed verification or
/// storing, else 0. A call of length 0 pads the current partial block with zeros.
NIMBRASYNC_EXPORT int zsync_receive_data(zsync_receiver *zr, const unsigned char *data, long long offset, size_t length);
NIMBRASYNC_EXPORT void zsync_end_receive(zsync_receiver *zr);

} // extern "C"
