#include "c_jhash.h"

namespace {

// Reads eight bytes as a little-endian number, whatever the host's byte order.
uint64_t littleEndian64(const uint8_t *bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

inline void mix64(uint64_t &a, uint64_t &b, uint64_t &c)
{
    a -= b; a -= c; a ^= (c >> 43);
    b -= c; b -= a; b ^= (a << 9);
    c -= a; c -= b; c ^= (b >> 8);
    a -= b; a -= c; a ^= (c >> 38);
    b -= c; b -= a; b ^= (a << 23);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 35);
    b -= c; b -= a; b ^= (a << 49);
    c -= a; c -= b; c ^= (b >> 11);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 18);
    c -= a; c -= b; c ^= (b >> 22);
}

} // namespace

uint64_t c_jhash64(const uint8_t *key, uint64_t length, uint64_t initval)
{
    uint64_t a = initval;
    uint64_t b = initval;
    uint64_t c = 0x9e3779b97f4a7c13ULL;
    uint64_t remaining = length;

    while (remaining >= 24) {
        a += littleEndian64(key);
        b += littleEndian64(key + 8);
        c += littleEndian64(key + 16);
        mix64(a, b, c);
        key += 24;
        remaining -= 24;
    }

    c += length;
    // The lowest byte of c carries the length, so the tail bytes for c start at bit 8.
    for (uint64_t i = 0; i < remaining; ++i) {
        const uint64_t byte = key[i];
        if (i < 8)
            a += byte << (8 * i);
        else if (i < 16)
            b += byte << (8 * (i - 8));
        else
            c += byte << (8 * (i - 15));
    }
    mix64(a, b, c);
    return c;
}
