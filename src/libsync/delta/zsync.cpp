/*
 * Turns a control file into a checksum engine loaded with the target's block sums, then lets
 * callers feed that engine and ask it what is left. Parsing runs in three steps: header lines, the
 * block records behind them, and the engine that takes each record. From then on the engine in
 * `rs` holds the knowledge of found blocks: seeding and receiving add to it, while ranges,
 * progress and status are computed from it. Completing the state ends the engine and leaves `rs`
 * null, which the later calls test for. A receiver carries an unfinished block from one call to
 * the next.
 */
#include "zsync.h"

#include "zsynclogging.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using LNT::controlTextForLog;

// A diagnostic of the reader, which runs for the seeding of a delta state.
void readerDiagnostic(const QString &text)
{
    // noquote() prints the text as it is, without Qt's own quoting and escaping, so callers pass
    // control file text through controlTextForLog first.
    qCWarning(LNT::lcZsyncSeed).noquote() << text;
}

// A diagnostic of completing or renaming the output file, which the delta
// download does: the failed operation and the system's reason.
void outputFileDiagnostic(const char *operation, int error)
{
    qCWarning(LNT::lcZsyncGet).noquote() << QLatin1String(operation) + QLatin1String(": ") + qt_error_string(error);
}

// Our control files use 1 MiB blocks; anything far above is broken or hostile,
// and the engine allocates buffers of up to 17 blocks.
constexpr long long maximumBlocksize = 16LL * 1024 * 1024;
// Block records are read in pieces of this size, so that the memory taken grows
// with the data actually present, not with what the header claims.
constexpr size_t recordReadStep = 1024 * 1024;

uint32_t bigEndian32(const unsigned char *in)
{
    // Each byte is widened to uint32_t before the shift; as a promoted int, a first byte of 0x80
    // or more would be shifted into the sign bit.
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

// A decimal number that is the whole of `text`, or false.
bool parseWholeNumber(const char *text, long long *value)
{
    // strtoll reports overflow only through errno and does not clear it on success, so an older
    // error must be reset first. It also accepts a minus sign, which is why the callers check for
    // negative values themselves.
    errno = 0;
    char *end = nullptr;
    *value = strtoll(text, &end, 10);
    // `end == text` means no digits were found; a character left at `end`, as in "12x", means the
    // number is not the whole text.
    return errno == 0 && end != text && *end == '\0';
}

// Also works on a half-built state: the state comes from calloc, so members not yet set are null
// or 0 and are skipped or freed as null. `checksum_method` points to a string literal and must not
// be freed.
void freeState(zsync_state *zs)
{
    if (zs->rs)
        rcksum_end(zs->rs);
    for (int i = 0; i < zs->nurl; ++i)
        free(zs->url[i]);
    free(zs->url);
    free(zs->checksum);
    free(zs->cur_filename);
    free(zs->filename);
    free(zs);
}

// Reads exactly `need` bytes of block records; null (with the diagnostic written)
// when the stream ends first, or with `*localError` set when memory is short.
unsigned char *readRecordArea(FILE *f, size_t need, int *localError)
{
    unsigned char *area = nullptr;
    size_t have = 0;
    while (have < need) {
        // The last step is only the remainder: for 2.5 MiB the steps are 1 MiB, 1 MiB and 0.5 MiB,
        // so nothing past the records is consumed.
        const size_t step = need - have < recordReadStep ? need - have : recordReadStep;
        auto *grown = static_cast<unsigned char *>(realloc(area, have + step));
        if (!grown) {
            readerDiagnostic(QStringLiteral("out of memory for the block records"));
            *localError = ENOMEM;
            // A failed realloc leaves the old area allocated, so it still has to be freed here.
            free(area);
            return nullptr;
        }
        area = grown;
        const size_t got = fread(area + have, 1, step, f);
        have += got;
        if (got < step) {
            readerDiagnostic(QStringLiteral("short read on control file; %1")
                                 .arg(ferror(f) ? qt_error_string(errno) : QStringLiteral("end of file")));
            free(area);
            return nullptr;
        }
    }
    return area;
}

// Reads the header lines into `zs`; the hash lengths into the out-parameters.
// False (with the diagnostic written) when the control file is refused, or with
// `*localError` set when memory is short.
bool readHeader(FILE *f, zsync_state *zs, int *rsumBytes, int *checksumBytes, int *localError)
{
    char line[1024];
    char *safe = nullptr;
    long long length = 0;
    long long blocksize = 0;
    // Stays false on each `break` except the one after a valid blank line. All exits from the loop
    // meet at the same place below, where `safe` is freed.
    bool accepted = false;
    for (;;) {
        if (!fgets(line, sizeof line, f)) {
            readerDiagnostic(QStringLiteral("Bad line - not a zsync file? \"\""));
            break;
        }
        // A bare newline ends the header, and the binary block records start right behind it. A
        // line of "\r\n" does not count as blank: it is trimmed to nothing below and refused for
        // its missing colon.
        if (line[0] == '\n') {
            if (length > 0 && blocksize > 0)
                accepted = true;
            else
                readerDiagnostic(QStringLiteral("Not a zsync file (looked for Blocksize and Length lines)"));
            break;
        }
        size_t end = strlen(line);
        // Trimming comes before the split, so a tag with an empty value loses the space after its
        // colon and is refused by the next check.
        while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' '))
            line[--end] = '\0';
        char *colon = strchr(line, ':');
        if (!colon || colon[1] != ' ') {
            readerDiagnostic(QStringLiteral("Bad line - not a zsync file? \"%1\"").arg(controlTextForLog(line)));
            break;
        }
        *colon = '\0';
        const char *tag = line;
        const char *value = colon + 2;

        if (!strcmp(tag, "zsync")) {
            if (!strcmp(value, "0.0.4")) {
                readerDiagnostic(QStringLiteral("This version of zsync is not compatible with zsync 0.0.4 streams."));
                break;
            }
        } else if (!strcmp(tag, "Min-Version")) {
            if (strcmp(value, "0.6.3") > 0) {
                readerDiagnostic(QStringLiteral("control file indicates that zsync-%1 or better is required").arg(controlTextForLog(value)));
                break;
            }
        } else if (!strcmp(tag, "Length")) {
            if (!parseWholeNumber(value, &length) || length < 0) {
                readerDiagnostic(QStringLiteral("nonsensical length %1").arg(controlTextForLog(value)));
                break;
            }
        } else if (!strcmp(tag, "Filename")) {
            free(zs->filename);
            zs->filename = strdup(value);
        } else if (!strcmp(tag, "URL")) {
            auto *grown = static_cast<char **>(realloc(zs->url, sizeof(char *) * static_cast<size_t>(zs->nurl + 1)));
            if (!grown) {
                readerDiagnostic(QStringLiteral("out of memory"));
                *localError = ENOMEM;
                break;
            }
            zs->url = grown;
            zs->url[zs->nurl++] = strdup(value);
        } else if (!strcmp(tag, "Blocksize")) {
            // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 &
            // 999 is 992 and is refused. Zero passes this test too and is caught at the blank
            // line, which demands a positive size.
            if (!parseWholeNumber(value, &blocksize) || blocksize < 0 || (blocksize & (blocksize - 1)) != 0) {
                readerDiagnostic(QStringLiteral("nonsensical blocksize %1").arg(controlTextForLog(value)));
                break;
            }
            if (blocksize > maximumBlocksize) {
                readerDiagnostic(QStringLiteral("blocksize %1 is above the limit of %2").arg(blocksize).arg(maximumBlocksize));
                break;
            }
        } else if (!strcmp(tag, "Hash-Lengths")) {
            int sequenceMatches = 0;
            char rest = 0;
            // The extra %c catches trailing text: "1,4,16" converts three fields, "1,4,16x"
            // converts four and is refused.
            if (sscanf(value, "%d,%d,%d%c", &sequenceMatches, rsumBytes, checksumBytes, &rest) != 3
                || sequenceMatches != 1 || *rsumBytes < 1 || *rsumBytes > 8 || *checksumBytes < 3 || *checksumBytes > 16) {
                readerDiagnostic(QStringLiteral("nonsensical hash lengths line %1").arg(controlTextForLog(value)));
                break;
            }
        } else if (!strcmp(tag, "SHA-1")) {
            if (strlen(value) == 40) {
                free(zs->checksum);
                zs->checksum = strdup(value);
                zs->checksum_method = "SHA-1";
            } else {
                // No `break` here: a digest of the wrong length is logged and ignored, and the
                // rest of the header is still read.
                readerDiagnostic(QStringLiteral("SHA-1 digest from control file is wrong length."));
            }
        } else if (!strcmp(tag, "Safe")) {
            free(safe);
            safe = strdup(value);
        } else if (!safe || !strstr(safe, tag)) {
            readerDiagnostic(QStringLiteral("unrecognised tag %1 - you need a newer version of zsync.").arg(controlTextForLog(tag)));
            break;
        }
    }
    free(safe);
    if (!accepted)
        return false;

    // Everything the header claims is checked before anything is allocated from
    // it, in arithmetic that cannot overflow: the length may be anything up to
    // the largest 64-bit number.
    const long long blocks = length / blocksize + (length % blocksize != 0 ? 1 : 0);
    // A partial last block counts as a whole one: 2500 bytes in blocks of 1024 make 3. The limit
    // is INT_MAX because the state and the engine number blocks with int.
    if (blocks > INT_MAX) {
        readerDiagnostic(QStringLiteral("control file describes %1 blocks, more than can be handled").arg(blocks));
        return false;
    }
    zs->filelen = length;
    zs->blocksize = static_cast<size_t>(blocksize);
    zs->blocks = static_cast<int>(blocks);
    return true;
}

} // namespace

extern "C" {

zsync_state *zsync_begin(FILE *f, const char *outputPath)
{
    int localError = 0;
    return zsync_begin_telling_why(f, outputPath, &localError);
}

zsync_state *zsync_begin_telling_why(FILE *f, const char *outputPath, int *localError)
{
    int error = 0;
    auto *zs = static_cast<zsync_state *>(calloc(1, sizeof(zsync_state)));
    if (!zs) {
        *localError = ENOMEM;
        return nullptr;
    }
    zs->mtime = -1;
    // These lengths apply when the header has no Hash-Lengths line.
    int rsumBytes = 4;
    int checksumBytes = 16;
    if (!readHeader(f, zs, &rsumBytes, &checksumBytes, &error)) {
        freeState(zs);
        *localError = error;
        return nullptr;
    }

    // Each record is the rolling sum bytes followed by the checksum bytes. An accepted header
    // gives at least one block, so the area is never empty and null from the reader means failure.
    const size_t recordSize = static_cast<size_t>(rsumBytes + checksumBytes);
    unsigned char *records = readRecordArea(f, static_cast<size_t>(zs->blocks) * recordSize, &error);
    if (!records) {
        freeState(zs);
        *localError = error;
        return nullptr;
    }
    // The header is checked already: the engine fails only for want of memory or
    // of its output file, never because of the control file.
    errno = 0;
    zs->rs = rcksum_init(zs->blocks, zs->blocksize, rsumBytes, checksumBytes, outputPath);
    if (!zs->rs) {
        // errno is taken before the cleanup calls, which may change it. EIO stands in when no
        // reason was set, because 0 would tell the caller that the control file was refused.
        error = errno != 0 ? errno : EIO;
        free(records);
        freeState(zs);
        *localError = error;
        return nullptr;
    }
    for (int id = 0; id < zs->blocks; ++id) {
        const unsigned char *record = records + static_cast<size_t>(id) * recordSize;
        unsigned char pair[8] = {};
        // Shortened sums keep their low-order bytes, so they are right-aligned in the 8 bytes.
        // With 6 bytes 12 34 56 78 9A BC (hex), `pair` starts with two zeros, giving a = 0x1234
        // and b = 0x56789ABC.
        memcpy(pair + 8 - rsumBytes, record, static_cast<size_t>(rsumBytes));
        unsigned char checksum[16] = {};
        memcpy(checksum, record + rsumBytes, static_cast<size_t>(checksumBytes));
        const uint64_t rsum = uint64_t(bigEndian32(pair)) | (uint64_t(bigEndian32(pair + 4)) << 32);
        rcksum_add_target_block(zs->rs, id, rsum, checksum);
    }
    free(records);
    return zs;
}

int zsync_submit_source_file(zsync_state *zs, FILE *f, int progress, int scan)
{
    if (!zs->rs)
        return 0;
    return rcksum_submit_source_file(zs->rs, f, progress, scan);
}

int zsync_write_error(const zsync_state *zs)
{
    return zs->rs ? zs->rs->write_error : 0;
}

long long *zsync_needed_byte_ranges(zsync_state *zs, int *count, int type)
{
    if (type != 0 || !zs->rs)
        return nullptr;
    int blockRangeCount = 0;
    int *blockRanges = rcksum_needed_block_ranges(zs->rs, &blockRangeCount, 0, 0x7fffffff);
    if (!blockRanges)
        return nullptr;
    auto *byteRanges = static_cast<long long *>(malloc(sizeof(long long) * 2 * static_cast<size_t>(blockRangeCount > 0 ? blockRangeCount : 1)));
    if (!byteRanges) {
        free(blockRanges);
        return nullptr;
    }
    const long long blocksize = static_cast<long long>(zs->blocksize);
    for (int i = 0; i < blockRangeCount; ++i) {
        // Half-open block ranges become inclusive byte ranges: blocks [2, 5) of 1024 bytes give
        // 2048 to 5119. `blocksize` is a long long here, so the products are not computed in int.
        byteRanges[2 * i] = blockRanges[2 * i] * blocksize;
        byteRanges[2 * i + 1] = blockRanges[2 * i + 1] * blocksize - 1;
    }
    free(blockRanges);
    *count = blockRangeCount;
    return byteRanges;
}

void zsync_progress(const zsync_state *zs, long long *got, long long *total)
{
    const long long blocksize = static_cast<long long>(zs->blocksize);
    const int todo = zs->rs ? rcksum_blocks_todo(zs->rs) : 0;
    if (got)
        *got = static_cast<long long>(zs->blocks - todo) * blocksize;
    if (total)
        *total = static_cast<long long>(zs->blocks) * blocksize;
}

int zsync_status(const zsync_state *zs)
{
    const int todo = zs->rs ? rcksum_blocks_todo(zs->rs) : 0;
    if (todo == zs->blocks)
        return 0;
    return todo == 0 ? 2 : 1;
}

long long zsync_file_length(const zsync_state *zs)
{
    return zs->filelen;
}

char *zsync_filename(const zsync_state *zs)
{
    return zs->filename ? strdup(zs->filename) : nullptr;
}

time_t zsync_mtime(const zsync_state *zs)
{
    return zs->mtime;
}

char **zsync_get_urls(zsync_state *zs, int *count, int *type)
{
    *count = zs->nurl;
    *type = 0;
    return zs->url;
}

int zsync_rename_file(zsync_state *zs, const char *name)
{
    // Taking the name from the engine makes this state its owner, so ending the engine no longer
    // deletes the file. An output opened by path has no such name, and the call gives -1.
    if (!zs->cur_filename && zs->rs)
        zs->cur_filename = rcksum_filename(zs->rs);
    if (!zs->cur_filename)
        return -1;
    const int result = rename(zs->cur_filename, name);
    if (result == 0) {
        free(zs->cur_filename);
        zs->cur_filename = strdup(name);
    } else {
        outputFileDiagnostic("rename", errno);
    }
    return result;
}

int zsync_complete(zsync_state *zs)
{
    if (!zs->rs)
        return -1;
    // The descriptor and the name must be taken before rcksum_end, which would otherwise close the
    // file and delete a temporary one. The name stays in `cur_filename` for a later rename or
    // zsync_end.
    const int fd = rcksum_filehandle(zs->rs);
    if (!zs->cur_filename)
        zs->cur_filename = rcksum_filename(zs->rs);
    rcksum_end(zs->rs);
    zs->rs = nullptr;

    int result = 0;
    if (ftruncate(fd, static_cast<off_t>(zs->filelen)) != 0) {
        outputFileDiagnostic("ftruncate", errno);
        result = -1;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        outputFileDiagnostic("lseek", errno);
        result = -1;
    }
    if (fd != -1)
        close(fd);
    return result;
}

char *zsync_end(zsync_state *zs)
{
    if (!zs)
        return nullptr;
    // The name is detached before freeState, which would free it, or let the engine delete the
    // file if it still held the name.
    char *name = zs->cur_filename;
    zs->cur_filename = nullptr;
    if (!name && zs->rs)
        name = rcksum_filename(zs->rs);
    freeState(zs);
    return name;
}

zsync_receiver *zsync_begin_receive(zsync_state *zs, int urlType)
{
    auto *zr = static_cast<zsync_receiver *>(calloc(1, sizeof(zsync_receiver)));
    if (!zr)
        return nullptr;
    zr->outbuf = static_cast<unsigned char *>(malloc(zs->blocksize));
    if (!zr->outbuf) {
        free(zr);
        return nullptr;
    }
    zr->zs = zs;
    zr->url_type = urlType;
    return zr;
}

int zsync_receive_data(zsync_receiver *zr, const unsigned char *data, long long offset, size_t length)
{
    zsync_state *zs = zr->zs;
    if (!zs->rs || offset < 0)
        return 1;
    const long long blocksize = static_cast<long long>(zs->blocksize);
    const long long blocks = zs->blocks;
    int failed = 0;

    // Data past the last (padded) block is not part of the target and is dropped.
    const long long inBlock = offset % blocksize;
    if (inBlock != 0) {
        const size_t rest = static_cast<size_t>(blocksize - inBlock);
        const size_t n = length == 0 ? rest : (rest < length ? rest : length);
        // Bytes inside a block are used only if they continue where the previous call stopped;
        // otherwise they are skipped up to the next block boundary. An empty call at offset 2500
        // with blocks of 1024 has `inBlock` 452, zeroes the remaining 572 bytes and submits block
        // 2.
        if (offset == zr->outoffset) {
            if (length == 0)
                memset(zr->outbuf + inBlock, 0, n);
            else
                memcpy(zr->outbuf + inBlock, data, n);
            const long long id = offset / blocksize;
            // The block is submitted only once it is filled to its end; until then the bytes wait
            // in `outbuf`.
            if (static_cast<size_t>(inBlock) + n == zs->blocksize && id < blocks
                && rcksum_submit_blocks(zs->rs, zr->outbuf, static_cast<int>(id), static_cast<int>(id)) != 0)
                failed = 1;
        }
        offset += static_cast<long long>(n);
        if (length > 0) {
            data += n;
            length -= n;
        }
    }

    // If data is left here, `offset` lies on a block boundary, so whole blocks go to the engine
    // straight from the caller's buffer.
    if (length >= zs->blocksize) {
        const long long wholeBlocks = static_cast<long long>(length / zs->blocksize);
        const long long first = offset / blocksize;
        long long last = first + wholeBlocks - 1;
        if (last >= blocks)
            last = blocks - 1;
        if (first <= last && rcksum_submit_blocks(zs->rs, data, static_cast<int>(first), static_cast<int>(last)) != 0)
            failed = 1;
        // The unclamped count is used, so blocks past the target are stepped over as well, and a
        // failed submission does not stop the remaining bytes from being handled.
        const size_t wholeBytes = static_cast<size_t>(wholeBlocks) * zs->blocksize;
        data += wholeBytes;
        length -= wholeBytes;
        offset += static_cast<long long>(wholeBytes);
    }

    if (length > 0) {
        // Fewer bytes than a block remain and they start at a block boundary, so they go to the
        // front of `outbuf`. When the step above only extended a partial block, `length` is 0 and
        // the collected bytes are left alone.
        memcpy(zr->outbuf, data, length);
        offset += static_cast<long long>(length);
    }
    zr->outoffset = offset;
    return failed;
}

void zsync_end_receive(zsync_receiver *zr)
{
    if (!zr)
        return;
    free(zr->outbuf);
    free(zr);
}

} // extern "C"
