#pragma once

// Maps a path through the folders renamed or moved during a run.

#include "nimbrasynclib.h"

#include <QMap>
#include <QString>

namespace LNT {

/// `path` with its deepest ancestor folder that is a key of `renamedFolders`
/// (old path -> new path) replaced by that folder's new path; the path itself
/// unchanged when no ancestor was renamed. Only ancestors are looked up: a key
/// equal to the whole path does not map it, and a leading "/" never ends a
/// folder name.
NIMBRASYNC_EXPORT QString adjustRenamedPath(QMap<QString, QString> renamedFolders, QString path);

} // namespace LNT
