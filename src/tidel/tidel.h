#pragma once

// Shared vocabulary of the sync core: what discovery decided for a path and
// what kind of entry a path is.

#include "tidellib.h"

/// One bit per instruction; discovery sets exactly one of them per item.
/// The underlying type is fixed, so that any int, combinations of bits included,
/// is a value of the type.
enum tidel_instructions_e : int {
    TIDEL_INSTRUCTION_NONE = 0x00000000, // nothing to do
    TIDEL_INSTRUCTION_EVAL = 0x00000001, // still to be evaluated
    TIDEL_INSTRUCTION_REMOVE = 0x00000002, // deleted on one side
    TIDEL_INSTRUCTION_RENAME = 0x00000004, // moved on one side
    TIDEL_INSTRUCTION_NEW = 0x00000008, // created on one side
    TIDEL_INSTRUCTION_CONFLICT = 0x00000010, // changed on both sides
    TIDEL_INSTRUCTION_IGNORE = 0x00000020, // excluded, not synchronised
    TIDEL_INSTRUCTION_SYNC = 0x00000040, // content changed on one side
    TIDEL_INSTRUCTION_STAT_ERR = 0x00000080,
    TIDEL_INSTRUCTION_ERROR = 0x00000100,
    TIDEL_INSTRUCTION_TYPE_CHANGE = 0x00000200, // file became directory or the reverse
    TIDEL_INSTRUCTION_UPDATE_METADATA = 0x00000400, // only the journal needs updating
    TIDEL_INSTRUCTION_EVAL_RENAME = 0x00000800,
};

/// The kind of a journal row, directory entry or sync item. Stored in the
/// journal as its number, so the values must never change.
enum ItemType {
    ItemTypeFile = 0,
    ItemTypeSymlink = 1,
    ItemTypeDirectory = 2,
    ItemTypeSkip = 3,
    ItemTypeVirtualFile = 4, // a placeholder
    ItemTypeVirtualFileDownload = 5, // a placeholder to be hydrated
    ItemTypeVirtualFileDehydration = 6, // a file to be turned into a placeholder
};

#include <ctime>

/// The printed name of exactly one instruction ("INSTRUCTION_NEW"), or
/// "ERROR!" for any other value, combinations of bits included.
TIDEL_EXPORT const char *tidel_instruction_str(enum tidel_instructions_e instr);

/// Parses the fixed-form HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") into
/// seconds since the epoch. Fields that do not parse count as 0.
TIDEL_EXPORT time_t lt_httpdate_parse(const char *date);

/// True for checksum headers of collision-safe algorithms: every SHA type and
/// MD5; Adler-32 is not.
TIDEL_EXPORT bool tidel_is_collision_safe_hash(const char *checksumHeader);
