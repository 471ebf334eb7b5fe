#pragma once

#include <QString>

/// A journal that keeps nimbracmd off a folder.
struct PlaceholderJournal
{
    /// The journal's file name when it lies in the folder itself, its whole
    /// path when it lies above; empty when there is none.
    QString journal;
    /// Another program holds the journal locked (a host keeps its journal so
    /// while it runs): whether it records placeholders cannot be read, and
    /// syncing what may be its placeholders is not risked.
    bool heldOpen = false;

    bool isEmpty() const { return journal.isEmpty(); }
};

/// Finds the journal of a program that syncs the local folder with placeholders
/// (a host in suffix mode): nimbracmd syncs without them, and would take each
/// placeholder for a file of the user's and upload it. Looks at every journal
/// (".sync_*.db") in the folder, nimbracmd's own included, and in each folder
/// above it up to the file system's root (the folder may be a subfolder of the
/// host's), for a record of a placeholder. A journal that another program
/// holds locked counts as one that may record placeholders, unless it is the
/// journal of another nimbracmd syncing the folder itself (which its lock of
/// the folder reports). A file that is no journal, or a journal of another
/// version without records, counts as none.
PlaceholderJournal findJournalWithPlaceholders(const QString &localFolder);

/// Why nimbracmd refuses `localFolder`, for the journal findJournalWithPlaceholders() found.
QString placeholderFolderMessage(const QString &localFolder, const PlaceholderJournal &found);
