#pragma once

#include "tidellib.h"

#include <cstdint>

/// Bob Jenkins' 64-bit hash (lookup8, 1997). The journal keys its file rows by
/// this hash of the path, so the result must never change between versions.
TIDEL_EXPORT uint64_t c_jhash64(const uint8_t *key, uint64_t length, uint64_t initval);
