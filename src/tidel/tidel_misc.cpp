/*
 * Turns sync instructions into printable names, parses HTTP dates, classifies checksum headers,
 * logs the process's memory use and wraps C allocation, string and file-time calls. The functions
 * keep no state between calls and need no order among themselves. The two string copies allocate
 * through c_malloc and rely on its zero fill for their terminator.
 */
#include "tidel.h"

#include "c_utf8.h"
#include "tidel_misc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

Q_LOGGING_CATEGORY(lcTidelUtils, "sync.tidel.utils", QtInfoMsg)

namespace {

struct InstructionName
{
    const char *name;
    int value;
};

// Looked up by value, so the order of rows is free; an instruction without a row here prints as
// "ERROR!".
const InstructionName _instr[] = {
    { "INSTRUCTION_NONE", TIDEL_INSTRUCTION_NONE },
    { "INSTRUCTION_EVAL", TIDEL_INSTRUCTION_EVAL },
    { "INSTRUCTION_REMOVE", TIDEL_INSTRUCTION_REMOVE },
    { "INSTRUCTION_RENAME", TIDEL_INSTRUCTION_RENAME },
    { "INSTRUCTION_EVAL_RENAME", TIDEL_INSTRUCTION_EVAL_RENAME },
    { "INSTRUCTION_NEW", TIDEL_INSTRUCTION_NEW },
    { "INSTRUCTION_CONFLICT", TIDEL_INSTRUCTION_CONFLICT },
    { "INSTRUCTION_IGNORE", TIDEL_INSTRUCTION_IGNORE },
    { "INSTRUCTION_SYNC", TIDEL_INSTRUCTION_SYNC },
    { "INSTRUCTION_STAT_ERR", TIDEL_INSTRUCTION_STAT_ERR },
    { "INSTRUCTION_ERROR", TIDEL_INSTRUCTION_ERROR },
    { "INSTRUCTION_TYPE_CHANGE", TIDEL_INSTRUCTION_TYPE_CHANGE },
    { "INSTRUCTION_UPDATE_METADATA", TIDEL_INSTRUCTION_UPDATE_METADATA },
};

} // namespace

// Compares whole values, not bits: NEW | SYNC is 0x48, equals no row and yields "ERROR!". The
// result is a string literal and must not be freed.
const char *tidel_instruction_str(enum tidel_instructions_e instr)
{
    for (const auto &entry : _instr) {
        if (entry.value == instr)
            return entry.name;
    }
    return "ERROR!";
}

// sscanf stops at the first field that does not match, leaving that one and all later ones at 0.
// "Sun, 06 Nov 1994 08:49:37 GMT" gives day 6, month index 10 and tm_year 94, hence 784111777.
time_t lt_httpdate_parse(const char *date)
{
    static const char *const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    if (!date)
        return 0;

    struct tm broken;
    std::memset(&broken, 0, sizeof(broken));
    // Three characters plus the terminator, matching the %3s width; the weekday is read only to
    // get past it.
    char weekday[4] = { 0 };
    char month[4] = { 0 };
    int year = 0;
    // Fields that do not parse stay 0; the date has no error result.
    std::sscanf(date, "%3s, %02d %3s %4d %02d:%02d:%02d GMT", weekday, &broken.tm_mday, month, &year,
        &broken.tm_hour, &broken.tm_min, &broken.tm_sec);
    broken.tm_year = year - 1900;
    // An unknown month is 12, which timegm carries into January of the next year.
    broken.tm_mon = 12;
    for (int index = 0; index < 12; ++index) {
        if (std::strcmp(month, months[index]) == 0) {
            broken.tm_mon = index;
            break;
        }
    }
    broken.tm_isdst = -1;
    // timegm takes the fields as UTC, so the local time zone does not shift the result as it would
    // with mktime.
    return timegm(&broken);
}

bool tidel_is_collision_safe_hash(const char *checksumHeader)
{
    if (!checksumHeader)
        return false;
    return std::strncmp(checksumHeader, "SHA", 3) == 0 || std::strncmp(checksumHeader, "MD5:", 4) == 0;
}

void tidel_memstat_check()
{
    FILE *file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return;
    long size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0, dirty = 0;
    const int scanned = std::fscanf(file, "%ld%ld%ld%ld%ld%ld%ld", &size, &resident, &shared, &text, &library, &data, &dirty);
    std::fclose(file);
    if (scanned == EOF)
        return;
    // The figures are pages of 4 KiB; a large address space (sanitizers reserve
    // terabytes) overflows an int once turned into KiB.
    qCInfo(lcTidelUtils, "Memory: %ldK total size, %ldK resident, %ldK shared", size * 4, resident * 4, shared * 4);
}

void *c_malloc(size_t size)
{
    if (size == 0)
        return nullptr;
    return std::calloc(1, size);
}

void *c_calloc(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        return nullptr;
    return std::calloc(count, size);
}

// Unlike c_malloc, bytes gained by growing are not zeroed. When growing fails, the result is null
// and the old block still belongs to the caller.
void *c_realloc(void *ptr, size_t size)
{
    return std::realloc(ptr, size);
}

char *c_strdup(const char *str)
{
    if (!str)
        return nullptr;
    const size_t length = std::strlen(str);
    // The size is at least 1, so null here means memory ran out, not an empty string.
    char *copy = static_cast<char *>(c_malloc(length + 1));
    if (copy)
        std::memcpy(copy, str, length);
    return copy;
}

char *c_strndup(const char *str, size_t n)
{
    if (!str)
        return nullptr;
    // strnlen looks at no more than n bytes, so str needs no terminator within them. "abcdef" with
    // n = 3 gives a 4-byte block holding "abc"; n = 0 gives an empty string, not null.
    const size_t length = strnlen(str, n);
    char *copy = static_cast<char *>(c_malloc(length + 1));
    if (copy)
        std::memcpy(copy, str, length);
    return copy;
}

int c_strncasecmp(const char *a, const char *b, size_t n)
{
    return strncasecmp(a, b, n);
}

bool c_streq(const char *a, const char *b)
{
    if (!a || !b)
        return false;
    return std::strcmp(a, b) == 0;
}

int c_utimes(const char *path, const struct timeval times[2])
{
    char *localPath = c_utf8_path_to_locale(path);
    const int result = utimes(localPath, times);
    // Saved because free may change errno, which callers read after a result of -1.
    const int error = errno;
    std::free(localPath);
    errno = error;
    return result;
}
