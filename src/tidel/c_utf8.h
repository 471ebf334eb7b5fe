#pragma once

// File names between the file system and the sync core, which works on UTF-8
// in Unicode normalisation form C. Where the file system rewrites names into
// another form (decomposed on macOS) the names are converted; elsewhere they
// cross unchanged, so that every name still leads to its file.

#include "tidellib.h"

#include <QByteArray>

/// A name read from the file system, as UTF-8 for the sync core; a null array
/// for a null argument. Undecodable names pass through as raw bytes.
TIDEL_EXPORT QByteArray c_utf8_from_locale(const char *name);

/// A UTF-8 name in the form handed to the file system; the caller frees it
/// with free. Null for a null argument.
TIDEL_EXPORT char *c_utf8_string_to_locale(const char *str);

/// A UTF-8 path in the form handed to the file system, as c_utf8_string_to_locale.
TIDEL_EXPORT char *c_utf8_path_to_locale(const char *path);
