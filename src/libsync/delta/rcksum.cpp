#include "rcksum.h"

#include "zsynclogging.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Known and missing ranges grow by this many pairs at a time.
constexpr int rangeAllocationStep = 100;
// A seeding pass reads this many blocks.
constexpr int blocksPerSeedingPass = 16;

// The category a diagnostic goes to: seeding's, or the delta download's when
// fetched blocks are stored.
using LogCategory = const QLoggingCategory &(*)();

// Writes all of `data` at `offset` of `fd`. Deliberately not named pwrite: a
// global symbol of that name in a shared library would replace the C library's
// for every caller in the process.
int writeAt(int fd, const unsigned char *data, size_t length, off_t offset)
{
    if (lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1))
        return -1;
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

inline uint32_t hashOf(const rcksum_state *z, uint32_t a, uint32_t b)
{
    return ((a & z->a_mask) << z->hash_shift) ^ b;
}

rcksum_rsum calcRsum(const unsigned char *data, size_t len)
{
    uint32_t a = 0;
    uint32_t b = 0;
    for (size_t i = 0; i < len; ++i) {
        a += data[i];
        b += a;
    }
    return {a, b};
}

void freeHash(rcksum_state *z)
{
    free(z->rsum_hash);
    z->rsum_hash = nullptr;
    free(z->bithash);
    z->bithash = nullptr;
}

// The directory of temporary files: $TMPDIR when set, else /tmp.
std::string temporaryFolder()
{
    const char *tmp = getenv("TMPDIR");
    if (tmp && *tmp)
        return tmp;
    return "/tmp";
}

// Writes blocks first..last, held consecutively in `data`, to their places in the
// output file, then records them as known and takes them out of the buckets.
// On a write failure nothing is recorded, so the blocks stay missing, and the
// system's reason is kept for the caller to report.
int storeBlocks(rcksum_state *z, int first, int last, const unsigned char *data, LogCategory category)
{
    if (last < first)
        return 0;
    const size_t length = static_cast<size_t>(last - first + 1) << z->blockshift;
    const off_t offset = static_cast<off_t>(first) << z->blockshift;
    if (writeAt(z->fd, data, length, offset) != 0) {
        const int error = errno;
        if (z->write_error == 0)
            z->write_error = error;
        qCWarning(category).noquote() << QStringLiteral("IO error: ") + qt_error_string(error);
        return -1;
    }
    for (int id = first; id <= last; ++id) {
        if (z->rsum_hash)
            remove_block_from_hash(z, id);
        add_to_ranges(z, id);
    }
    return 0;
}

// The bytes from the position of `f` to its end when it is a regular file, else -1.
int64_t bytesLeftIn(FILE *f)
{
    struct stat info;
    const off_t position = ftello(f);
    if (position < 0 || fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return info.st_size > position ? static_cast<int64_t>(info.st_size - position) : 0;
}

// The index of the first known range starting above `id`.
int firstRangeAbove(const rcksum_state *z, int id)
{
    int low = 0;
    int high = z->numranges;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (z->ranges[2 * middle] <= id)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

} // namespace

extern "C" {

uint64_t rcksum_calc_rsum_block(const unsigned char *data, size_t len)
{
    const rcksum_rsum sum = calcRsum(data, len);
    return static_cast<uint64_t>(sum.a) | (static_cast<uint64_t>(sum.b) << 32);
}

void rcksum_calc_checksum(unsigned char *out, const unsigned char *data, size_t len)
{
    // Called for every candidate block of a scan: one hasher per thread, reset
    // each time, and its result read in place, so no call allocates.
    thread_local QCryptographicHash md4(QCryptographicHash::Md4);
    md4.reset();
    md4.addData(QByteArrayView(reinterpret_cast<const char *>(data), static_cast<qsizetype>(len)));
    memcpy(out, md4.resultView().constData(), 16);
}

rcksum_state *rcksum_init(int blocks, size_t blocksize, int rsumBytes, int checksumBytes, const char *path)
{
    if (blocks <= 0 || blocksize == 0 || (blocksize & (blocksize - 1)) != 0 || blocksize > (size_t(1) << 31))
        return nullptr;
    if (rsumBytes < 1 || rsumBytes > 8 || checksumBytes < 1 || checksumBytes > 16)
        return nullptr;

    auto *z = static_cast<rcksum_state *>(calloc(1, sizeof(rcksum_state)));
    if (!z)
        return nullptr;
    z->blocks = blocks;
    z->blocksize = blocksize;
    z->blockshift = 0;
    while ((size_t(1) << z->blockshift) < blocksize)
        ++z->blockshift;
    z->a_mask = rsumBytes <= 4 ? 0 : (rsumBytes >= 8 ? 0xffffffffu : ((1u << ((rsumBytes - 4) * 8)) - 1));
    z->rsum_bits = static_cast<uint16_t>(rsumBytes * 8);
    z->checksum_bytes = checksumBytes;
    z->context = blocksize;
    z->fd = -1;

    z->blockhashes = static_cast<rcksum_block_entry *>(calloc(static_cast<size_t>(blocks), sizeof(rcksum_block_entry)));
    if (!z->blockhashes) {
        free(z);
        return nullptr;
    }

    if (path) {
        z->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } else {
        // A unique file in the temporary folder, never in the current directory.
        std::string name = temporaryFolder() + "/rcksum-XXXXXX";
        z->fd = mkostemp(name.data(), O_CLOEXEC);
        if (z->fd != -1) {
            z->filename = strdup(name.c_str());
            if (!z->filename)
                unlink(name.c_str());
        }
    }
    if (z->fd == -1 || (!path && !z->filename)) {
        // The caller learns the reason from errno: kept across the clean-up.
        const int error = z->fd == -1 ? errno : ENOMEM;
        qCWarning(LNT::lcZsyncSeed).noquote() << QStringLiteral("open: ") + qt_error_string(error);
        if (z->fd != -1)
            close(z->fd);
        free(z->blockhashes);
        free(z);
        errno = error;
        return nullptr;
    }
    return z;
}

void rcksum_end(rcksum_state *z)
{
    if (!z)
        return;
    if (z->fd != -1)
        close(z->fd);
    if (z->filename) {
        unlink(z->filename);
        free(z->filename);
    }
    freeHash(z);
    free(z->blockhashes);
    free(z->ranges);
    free(z);
}

char *rcksum_filename(rcksum_state *z)
{
    char *name = z->filename;
    z->filename = nullptr;
    return name;
}

int rcksum_filehandle(rcksum_state *z)
{
    const int fd = z->fd;
    z->fd = -1;
    return fd;
}

void rcksum_add_target_block(rcksum_state *z, int id, uint64_t rsum, const unsigned char *checksum)
{
    if (id < 0 || id >= z->blocks)
        return;
    rcksum_block_entry *entry = z->blockhashes + id;
    entry->a = static_cast<uint32_t>(rsum) & z->a_mask;
    entry->b = static_cast<uint32_t>(rsum >> 32);
    memcpy(entry->checksum, checksum, static_cast<size_t>(z->checksum_bytes));
    freeHash(z);
}

int build_hash(rcksum_state *z)
{
    int hashBits = z->rsum_bits;
    while (hashBits > 5 && (uint64_t(1) << (hashBits - 1)) > static_cast<uint64_t>(z->blocks))
        --hashBits;
    // The bucket index is taken from a 32-bit hash.
    if (hashBits > 31)
        hashBits = 31;
    const int bitBits = z->rsum_bits < hashBits + 3 ? z->rsum_bits : hashBits + 3;
    const int shift = bitBits + 32 - z->rsum_bits;
    z->hash_shift = static_cast<uint16_t>(z->rsum_bits > 32 && shift > 0 ? shift : 0);
    z->hashmask = static_cast<uint32_t>((uint64_t(1) << hashBits) - 1);
    z->bithashmask = static_cast<uint32_t>((uint64_t(1) << bitBits) - 1);

    freeHash(z);
    z->rsum_hash = static_cast<rcksum_block_entry **>(calloc(size_t(z->hashmask) + 1, sizeof(rcksum_block_entry *)));
    z->bithash = static_cast<unsigned char *>(calloc((size_t(z->bithashmask) >> 3) + 1, 1));
    if (!z->rsum_hash || !z->bithash) {
        freeHash(z);
        return 0;
    }

    // From the last block to the first, each at the head of its bucket: every
    // chain lists its blocks in ascending order.
    for (int id = z->blocks - 1; id >= 0; --id) {
        rcksum_block_entry *entry = z->blockhashes + id;
        const uint32_t h = hashOf(z, entry->a, entry->b);
        rcksum_block_entry **bucket = z->rsum_hash + (h & z->hashmask);
        entry->next = *bucket;
        *bucket = entry;
        const uint32_t bit = h & z->bithashmask;
        z->bithash[bit >> 3] |= static_cast<unsigned char>(1u << (bit & 7));
    }
    return 1;
}

void remove_block_from_hash(rcksum_state *z, int id)
{
    if (!z->rsum_hash || id < 0 || id >= z->blocks)
        return;
    rcksum_block_entry *target = z->blockhashes + id;
    if (z->rover == target)
        z->rover = target->next;
    const uint32_t h = hashOf(z, target->a, target->b);
    for (rcksum_block_entry **link = z->rsum_hash + (h & z->hashmask); *link; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            target->next = nullptr;
            return;
        }
    }
}

int already_got_block(const rcksum_state *z, int id)
{
    const int r = firstRangeAbove(z, id) - 1;
    return r >= 0 && id <= z->ranges[2 * r + 1] ? 1 : 0;
}

int next_known_block(const rcksum_state *z, int id)
{
    const int above = firstRangeAbove(z, id);
    if (above > 0 && id <= z->ranges[2 * (above - 1) + 1])
        return id;
    return above < z->numranges ? z->ranges[2 * above] : z->blocks;
}

void add_to_ranges(rcksum_state *z, int id)
{
    const int above = firstRangeAbove(z, id);
    const int before = above - 1;
    if (before >= 0 && id <= z->ranges[2 * before + 1])
        return;
    const bool extendsBefore = before >= 0 && z->ranges[2 * before + 1] == id - 1;
    const bool extendsAbove = above < z->numranges && z->ranges[2 * above] == id + 1;
    if (extendsBefore && extendsAbove) {
        z->ranges[2 * before + 1] = z->ranges[2 * above + 1];
        memmove(z->ranges + 2 * above, z->ranges + 2 * above + 2,
            sizeof(int) * 2 * static_cast<size_t>(z->numranges - above - 1));
        --z->numranges;
        return;
    }
    if (extendsBefore) {
        z->ranges[2 * before + 1] = id;
        return;
    }
    if (extendsAbove) {
        z->ranges[2 * above] = id;
        return;
    }
    if (z->numranges % rangeAllocationStep == 0) {
        auto *grown = static_cast<int *>(realloc(z->ranges,
            sizeof(int) * 2 * static_cast<size_t>(z->numranges + rangeAllocationStep)));
        if (!grown)
            return; // stays unknown: fetched again later
        z->ranges = grown;
    }
    memmove(z->ranges + 2 * above + 2, z->ranges + 2 * above, sizeof(int) * 2 * static_cast<size_t>(z->numranges - above));
    z->ranges[2 * above] = id;
    z->ranges[2 * above + 1] = id;
    ++z->numranges;
}

int rcksum_blocks_todo(const rcksum_state *z)
{
    int todo = z->blocks;
    for (int i = 0; i < z->numranges; ++i)
        todo -= z->ranges[2 * i + 1] - z->ranges[2 * i] + 1;
    return todo;
}

int *rcksum_needed_block_ranges(const rcksum_state *z, int *count, int from, int to)
{
    if (to > z->blocks)
        to = z->blocks;
    int capacity = rangeAllocationStep;
    auto *r = static_cast<int *>(malloc(sizeof(int) * 2 * static_cast<size_t>(capacity)));
    if (!r)
        return nullptr;
    int n = 1;
    r[0] = from;
    r[1] = to;
    for (int i = 0; i < z->numranges; ++i) {
        const int knownFirst = z->ranges[2 * i];
        const int knownLast = z->ranges[2 * i + 1];
        if (knownFirst > r[2 * n - 1] || knownLast < from)
            continue;
        if (knownFirst <= r[2 * n - 2]) {
            if (knownLast + 1 > r[2 * n - 2])
                r[2 * n - 2] = knownLast + 1;
        } else if (knownLast >= r[2 * n - 1] - 1) {
            r[2 * n - 1] = knownFirst;
        } else {
            if (n == capacity) {
                capacity += rangeAllocationStep;
                auto *grown = static_cast<int *>(realloc(r, sizeof(int) * 2 * static_cast<size_t>(capacity)));
                if (!grown) {
                    free(r);
                    return nullptr;
                }
                r = grown;
            }
            r[2 * n] = knownLast + 1;
            r[2 * n + 1] = r[2 * n - 1];
            r[2 * n - 1] = knownFirst;
            ++n;
        }
    }
    if (n == 1 && r[0] >= r[1])
        n = 0;
    if (n > 0) {
        if (auto *shrunk = static_cast<int *>(realloc(r, sizeof(int) * 2 * static_cast<size_t>(n))))
            r = shrunk;
    }
    *count = n;
    return r;
}

int rcksum_read_known_data(rcksum_state *, unsigned char *, int64_t, int)
{
    return 0;
}

int rcksum_submit_blocks(rcksum_state *z, const unsigned char *data, int first, int last)
{
    if (last < first)
        return 0;
    if (first < 0 || last >= z->blocks)
        return -1;
    if (!z->rsum_hash && !build_hash(z))
        return -1;
    unsigned char digest[16];
    for (int id = first; id <= last; ++id) {
        rcksum_calc_checksum(digest, data + (static_cast<size_t>(id - first) << z->blockshift), z->blocksize);
        if (memcmp(digest, z->blockhashes[id].checksum, static_cast<size_t>(z->checksum_bytes)) != 0) {
            storeBlocks(z, first, id - 1, data, LNT::lcZsyncGet);
            return -1;
        }
    }
    return storeBlocks(z, first, last, data, LNT::lcZsyncGet);
}

int rcksum_submit_source_data(rcksum_state *z, unsigned char *data, size_t len, int64_t offset, int scan)
{
    if (!z->rsum_hash && !build_hash(z))
        return 0;
    if (len < z->context)
        return 0;
    const size_t bs = z->blocksize;
    const size_t limit = len - z->context;
    size_t x = 0;
    int got = 0;

    if (offset == 0) {
        z->r = calcRsum(data, bs);
    } else {
        x = z->skip;
        if (x != 0 && x <= limit)
            z->r = calcRsum(data + x, bs);
    }
    z->skip = 0;

    // Write mode stops once the output file cannot be written (a full disk):
    // every later block would fail alike.
    const auto cannotStore = [z, scan] { return !scan && z->write_error != 0; };
    while (x < limit && !cannotStore()) {
        int counted = 0;
        // Scan mode: the local block under the window, and the matching target
        // block it may be recorded against (at the same place, or shifted by the
        // local blocks skipped so far).
        const int64_t local = (static_cast<int64_t>(x) + offset - (offset ? static_cast<int64_t>(z->context) : 0)) >> z->blockshift;
        int sameBlock = -1;
        const uint32_t h = hashOf(z, z->r.a, z->r.b);
        const uint32_t bit = h & z->bithashmask;
        rcksum_block_entry *entry = (z->bithash[bit >> 3] & (1u << (bit & 7))) ? z->rsum_hash[h & z->hashmask] : nullptr;
        if (entry) {
            bool haveDigest = false;
            unsigned char digest[16];
            const uint32_t windowA = z->r.a & z->a_mask;
            for (; entry; entry = z->rover) {
                z->rover = entry->next;
                if (entry->a != windowA || entry->b != z->r.b)
                    continue;
                if (!haveDigest) {
                    rcksum_calc_checksum(digest, data + x, bs);
                    haveDigest = true;
                }
                if (memcmp(digest, entry->checksum, static_cast<size_t>(z->checksum_bytes)) != 0)
                    continue;
                const int id = static_cast<int>(entry - z->blockhashes);
                // The known ranges of scan mode hold local block numbers, so only
                // write mode can ask them about a target block.
                if (!scan && next_known_block(z, id) == id)
                    continue;
                if (scan) {
                    ++counted;
                    if (sameBlock < 0 && (local == id || local == static_cast<int64_t>(id) + z->skipped_blocks))
                        sameBlock = id;
                } else if (storeBlocks(z, id, id, data + x, LNT::lcZsyncSeed) == 0) {
                    ++counted;
                } else {
                    break;
                }
            }
            z->rover = nullptr;
        }

        if (counted > 0) {
            got += counted;
            // Only a block whose content matched is recorded: never another
            // entry that merely shares the bucket.
            if (scan && sameBlock >= 0) {
                remove_block_from_hash(z, sameBlock);
                if (local < z->blocks)
                    add_to_ranges(z, static_cast<int>(local));
            }
            x += bs;
            if (x <= limit)
                z->r = calcRsum(data + x, bs);
        } else if (scan) {
            x += bs;
            if (x <= limit)
                z->r = calcRsum(data + x, bs);
            ++z->skipped_blocks;
        } else {
            // Roll the window by one byte.
            const uint32_t leaving = data[x];
            const uint32_t entering = data[x + bs];
            z->r.a += entering - leaving;
            z->r.b += z->r.a - (leaving << z->blockshift);
            ++x;
        }
    }
    z->skip = x > limit ? x - limit : 0;
    return got;
}

int rcksum_submit_source_file(rcksum_state *z, FILE *f, int, int scan)
{
    // A pass reads up to 16 blocks, but its buffer is sized for what the file
    // holds: the block size is the server's choice, and a tiny local file must
    // not cost 16 of its blocks. One byte more than the file lets the first read
    // see the end of it.
    const size_t passBytes = z->blocksize * blocksPerSeedingPass;
    const int64_t left = bytesLeftIn(f);
    const size_t firstPassBytes = left >= 0 && static_cast<uint64_t>(left) < passBytes ? static_cast<size_t>(left) + 1 : passBytes;
    auto *buffer = static_cast<unsigned char *>(malloc(firstPassBytes + z->context));
    if (!buffer)
        return 0;
    if (!z->rsum_hash && !build_hash(z)) {
        free(buffer);
        return 0;
    }
    if (feof(f)) {
        free(buffer);
        return 0;
    }

    int got = 0;
    int64_t offset = 0;
    size_t len = fread(buffer, 1, firstPassBytes, f);
    if (len == firstPassBytes && firstPassBytes < passBytes && !feof(f) && !ferror(f)) {
        // The file grew since it was measured: a whole pass after all.
        auto *grown = static_cast<unsigned char *>(realloc(buffer, passBytes + z->context));
        if (!grown) {
            free(buffer);
            return 0;
        }
        buffer = grown;
        len += fread(buffer + len, 1, passBytes - len, f);
    }
    int64_t consumed = static_cast<int64_t>(len);
    for (;;) {
        if (ferror(f)) {
            qCWarning(LNT::lcZsyncSeed).noquote() << QStringLiteral("fread: ") + qt_error_string(errno);
            break;
        }
        const bool atEnd = feof(f);
        if (atEnd) {
            memset(buffer + len, 0, z->context);
            len += z->context;
        }
        got += rcksum_submit_source_data(z, buffer, len, offset, scan);
        if (atEnd || (!scan && z->write_error != 0))
            break;
        // Keep the last block of this pass as the context of the next.
        memmove(buffer, buffer + len - z->context, z->context);
        offset = consumed;
        const size_t read = fread(buffer + z->context, 1, passBytes - z->context, f);
        consumed += static_cast<int64_t>(read);
        len = z->context + read;
    }
    free(buffer);
    return got;
}

} // extern "C"
