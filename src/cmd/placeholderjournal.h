#pragma once

#include <QString>

/// Finds the journal of a program that syncs the local folder with placeholders
/// (a host in suffix mode): nimbracmd syncs without them, and would take each
/// placeholder for a file of the user's and upload it. Looks at every journal
/// (".sync_*.db") in the folder, nimbracmd's own included, and in each folder
/// above it up to the file system's root (the folder may be a subfolder of the
/// host's), for a record of a placeholder. Returns that journal's file name
/// when it lies in the folder itself, its whole path when it lies above; empty
/// when there is none. A journal that cannot be read (another program holds it)
/// counts as none.
QString findJournalWithPlaceholders(const QString &localFolder);

/// Why nimbracmd refuses `localFolder`, whose journal `journal` (as
/// findJournalWithPlaceholders() names it) records placeholders.
QString placeholderFolderMessage(const QString &localFolder, const QString &journal);
