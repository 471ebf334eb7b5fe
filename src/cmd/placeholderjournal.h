#pragma once

#include <QString>

/// Finds the journal of a program that syncs the local folder with placeholders
/// (a host in suffix mode): nimbracmd syncs without them, and would take each
/// placeholder for a file of the user's and upload it. Looks at every journal
/// in the folder (".sync_*.db"), nimbracmd's own included, for a record of a
/// placeholder. Returns that journal's file name; empty when there is none.
/// A journal that cannot be read (another program holds it) counts as none.
QString findJournalWithPlaceholders(const QString &localFolder);

/// Why nimbracmd refuses `localFolder`, whose journal `journalName` records placeholders.
QString placeholderFolderMessage(const QString &localFolder, const QString &journalName);
