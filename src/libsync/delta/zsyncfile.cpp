/*
 * Builds a delta control file in two passes, because the header needs the length and SHA-1 that
 * are known only once the whole input was read. The first pass collects both in the state and puts
 * full-width block sums into a scratch stream. The second prints the header and copies those sums,
 * cut to the wanted widths. One state must serve both passes.
 */
#include "zsyncfile.h"

#include "rcksum.h"
#include "zsynclogging.h"

#include <QCryptographicHash>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes of one intermediate block-sum record: the rolling-sum pair, then the MD4.
constexpr size_t sumsRecordSize = 8 + 16;

void reportStreamError(zsyncfile_state_s *state, const char *operation, FILE *stream)
{
    // The callback is null after zsyncfile_init, so errors go unreported until the caller sets
    // one.
    if (state->stream_error)
        state->stream_error(operation, stream, state->error_context);
}

void putBigEndian32(unsigned char *out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

} // namespace

extern "C" {

zsyncfile_state_s *zsyncfile_init(size_t blocksize)
{
    if (blocksize == 0)
        return nullptr;
    auto *state = static_cast<zsyncfile_state_s *>(calloc(1, sizeof(zsyncfile_state_s)));
    if (!state)
        return nullptr;
    state->blocksize = blocksize;
    // A C++ object inside calloc'ed memory: it needs its own new here, and its delete before the
    // free in zsyncfile_finish.
    state->shactx = new QCryptographicHash(QCryptographicHash::Sha1);
    return state;
}

void zsyncfile_finish(zsyncfile_state_s **state)
{
    if (!state || !*state)
        return;
    delete (*state)->shactx;
    free(*state);
    *state = nullptr;
}

int zsyncfile_read_stream_write_blocksums(FILE *in, FILE *sums, int, zsyncfile_state_s *state)
{
    const size_t blocksize = state->blocksize;
    auto *buffer = static_cast<unsigned char *>(malloc(blocksize));
    if (!buffer) {
        qCWarning(LNT::lcZsyncGenerate) << "out of memory";
        return 1;
    }
    int result = 0;
    // With 4-byte blocks, 10 input bytes give three records, the last over 2 bytes and 2 zeros,
    // and a length of 10. An empty input gives no record, and neither does the empty read that
    // ends an exact multiple of the block size.
    while (!feof(in) && !ferror(in)) {
        const size_t got = fread(buffer, 1, blocksize, in);
        if (got > 0) {
            state->shactx->addData(QByteArrayView(reinterpret_cast<const char *>(buffer), static_cast<qsizetype>(got)));
            // Behind a short read the buffer still holds the previous block's bytes, or
            // uninitialised memory.
            if (got < blocksize)
                memset(buffer + got, 0, blocksize - got);
            const uint64_t rsum = rcksum_calc_rsum_block(buffer, blocksize);
            unsigned char record[sumsRecordSize];
            putBigEndian32(record, static_cast<uint32_t>(rsum));
            putBigEndian32(record + 4, static_cast<uint32_t>(rsum >> 32));
            rcksum_calc_checksum(record + 8, buffer, blocksize);
            if (fwrite(record, 1, sizeof record, sums) != sizeof record) {
                reportStreamError(state, "fwrite", sums);
                result = -1;
                break;
            }
            state->len += got;
        } else if (ferror(in)) {
            reportStreamError(state, "fread", in);
            result = -1;
            break;
        }
    }
    free(buffer);
    return result;
}

int zsyncfile_write(FILE *out, FILE *sums, int rsumLength, int checksumLength,
    const char *fileName, time_t mtime, const char *const *urls, int urlCount,
    const char *const *uncompressedUrls, int uncompressedUrlCount, zsyncfile_state_s *state)
{
    // With greater lengths the copy loop below would read outside the record's two fields.
    if (rsumLength < 1 || rsumLength > 8 || checksumLength < 1 || checksumLength > 16)
        return -1;

    fputs("zsync: 0.6.3\n", out);
    if (fileName) {
        fprintf(out, "Filename: %s\n", fileName);
        if (mtime != -1) {
            struct tm utc;
            char text[64];
            if (gmtime_r(&mtime, &utc) && strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &utc) > 0)
                fprintf(out, "MTime: %s\n", text);
            else
                qCWarning(LNT::lcZsyncGenerate).noquote() << QStringLiteral("error converting %1 to struct tm").arg(static_cast<long long>(mtime));
        }
    }
    fprintf(out, "Blocksize: %zd\n", static_cast<ssize_t>(state->blocksize));
    fprintf(out, "Length: %llu\n", static_cast<unsigned long long>(state->len));
    fprintf(out, "Hash-Lengths: 1,%d,%d\n", rsumLength, checksumLength);
    for (int i = 0; i < urlCount; ++i)
        fprintf(out, "URL: %s\n", urls[i]);
    for (int i = 0; i < uncompressedUrlCount; ++i)
        fprintf(out, "URL: %s\n", uncompressedUrls[i]);

    const QByteArray digest = state->shactx->result();
    fputs("SHA-1: ", out);
    for (const char byte : digest)
        fprintf(out, "%02x", static_cast<unsigned char>(byte));
    // The first newline ends the SHA-1 line, the second makes the empty line before the binary
    // records.
    fputs("\n\n", out);

    rewind(sums);
    unsigned char record[sumsRecordSize];
    while (fread(record, sizeof record, 1, sums) == 1) {
        const size_t rsumBytes = static_cast<size_t>(rsumLength);
        const size_t checksumBytes = static_cast<size_t>(checksumLength);
        // A short rolling sum keeps the end of its 8 bytes, a short MD4 the beginning: lengths 6
        // and 4 copy record bytes 2 to 7, then 8 to 11.
        if (fwrite(record + 8 - rsumBytes, 1, rsumBytes, out) != rsumBytes
            || fwrite(record + 8, 1, checksumBytes, out) != checksumBytes)
            break;
    }
    // The loop ends alike after the last record, on a read error and on a failed write; the
    // streams' error flags tell these apart. The flag of the output also keeps a failure from the
    // header lines.
    if (ferror(sums)) {
        reportStreamError(state, "fread", sums);
        return -1;
    }
    if (ferror(out)) {
        reportStreamError(state, "fwrite", out);
        return -1;
    }
    return 0;
}

// For 2^30 bytes in blocks of 2^20, the rolling sum gets (30 + 20 - 8.6) / 8 = 5.175, rounded up
// to 6 bytes, and the MD4 (20 + 30 + log2(1025)) / 8, just over 7.5, rounded up to 8. The block
// size must not be 0, since the length is divided by it.
void zsyncfile_compute_hash_lengths(int64_t length, size_t blocksize, int *rsumLength, int *checksumLength)
{
    // The logarithm of 0 is minus infinity, so an empty file counts as 0 bits.
    const double lengthBits = length > 0 ? std::log2(static_cast<double>(length)) : 0.0;
    const double blockBits = std::log2(static_cast<double>(blocksize));
    int rsum = static_cast<int>(std::ceil((lengthBits + blockBits - 8.6) / 8));
    if (rsum > 8)
        rsum = 8;
    if (rsum < 2)
        rsum = 2;
    const double q = static_cast<double>(length / static_cast<int64_t>(blocksize) + 1);
    const int first = static_cast<int>(std::ceil((20 + lengthBits + std::log2(q)) / 8));
    const int second = static_cast<int>(std::ceil((20 + std::log2(q)) / 8));
    int checksum = first > second ? first : second;
    if (checksum > 16)
        checksum = 16;
    if (checksum < 4)
        checksum = 4;
    *rsumLength = rsum;
    *checksumLength = checksum;
}

} // extern "C"
