#pragma once

#include "syncfileitem.h"

#include <QString>

namespace LNT::Test {

/// Items written as one line of text, as test tables write them:
///
///     path INSTRUCTION Direction [dir|placeholder|hydrate|dehydrate] [->target]
///
/// for example "a SYNC Up", "D REMOVE Down dir" or "a RENAME Up ->D/b". The
/// instruction is its name without "INSTRUCTION_"; the direction is Up, Down or None.

/// The line after the path: "INSTRUCTION Direction", then the type word for a
/// folder or a virtual file and "->target" for a rename.
QString itemDescription(const SyncFileItem &item);

/// The item a line describes, with `_originalFile` set to its path as discovery
/// sets it; null when a word is not part of the format.
SyncFileItemPtr itemFromText(const QString &line);

} // namespace LNT::Test
