#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace LNT {
class SyncJournalDb;
}

/// The folders of an unsynced-folders list ("--unsyncedfolders"): one folder per
/// line, relative to the remote folder. Lines without a non-blank character and
/// lines starting with "#" are skipped; each folder gets a trailing "/". A line
/// keeps its blanks, but loses one carriage return at its end, so that a list
/// written with CR LF line ends names the same folders.
QStringList parseUnsyncedFolders(const QByteArray &content);

/// Reads and parses the list in `fileName`. Nothing when the file cannot be read,
/// and `errorString` says why: syncing without the list would download the
/// folders the user meant to leave out.
std::optional<QStringList> readUnsyncedFolders(const QString &fileName, QString *errorString);

/// Makes `newBlackList` the journal's selective-sync black list. The folders that
/// enter or leave the list are read from the server again by the next discovery.
/// Changes nothing when the journal's database cannot be opened or its list read.
void selectiveSyncFixup(LNT::SyncJournalDb *journal, const QStringList &newBlackList);
