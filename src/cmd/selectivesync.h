#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace LNT {
class SyncJournalDb;
}

/// A folder of an unsynced-folders list in the form the journal keeps and the
/// engine matches paths against: relative to the remote folder, without a
/// leading "/", with one "/" between names and one at the end, so that "/A",
/// "A" and "A/" all name "A/", and "/A//B" and "./A/./B" name "A/B/". A text of
/// slashes and "." only names the remote folder itself: "/".
QString unsyncedFolderEntry(const QString &folder);

/// `folders` in the form of unsyncedFolderEntry(), each once, in their order,
/// without those that go through "..", which name no folder on the server.
/// The remote folder itself ("/") leaves out everything and is then the only
/// entry: the engine takes it so only when it stands alone.
QStringList normalisedUnsyncedFolders(const QStringList &folders);

/// The folders of an unsynced-folders list ("--unsyncedfolders"): one folder per
/// line, relative to the remote folder, as normalisedUnsyncedFolders() gives
/// them. Lines without a non-blank character and lines whose first non-blank
/// character is "#" are comments. A line keeps its other blanks, but loses one
/// carriage return at its end, so that a list written with CR LF line ends
/// names the same folders.
QStringList parseUnsyncedFolders(const QByteArray &content);

/// Reads and parses the list in `fileName`. Nothing when the file cannot be read
/// or a line names a folder through "..", and `errorString` says why: syncing
/// without the list would download the folders the user meant to leave out.
std::optional<QStringList> readUnsyncedFolders(const QString &fileName, QString *errorString);

/// Makes `newBlackList` the journal's selective-sync black list. The folders that
/// enter or leave the list are read from the server again by the next discovery.
/// Changes nothing when the journal's database cannot be opened or its list read.
void selectiveSyncFixup(LNT::SyncJournalDb *journal, const QStringList &newBlackList);
