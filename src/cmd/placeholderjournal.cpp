#include "placeholderjournal.h"

#include "syncfolderlock.h"
#include "tidel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace {

enum class JournalContent { NoPlaceholders, Placeholders, HeldOpen };

/// Whether the journal records a placeholder. Read with a connection of its
/// own, read-only, so that a lock another program holds shows as such rather
/// than as a journal without records.
JournalContent readJournal(const QString &path)
{
    sqlite3 *database = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(database);
        return JournalContent::NoPlaceholders;
    }
    // A program that writes in short transactions lets go within this time;
    // a host that keeps its journal locked while it runs does not.
    sqlite3_busy_timeout(database, 2000);
    sqlite3_stmt *statement = nullptr;
    int result = sqlite3_prepare_v2(database, "SELECT 1 FROM metadata WHERE type IN (?1, ?2, ?3) LIMIT 1", -1, &statement, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_bind_int(statement, 1, int(ItemTypeVirtualFile));
        sqlite3_bind_int(statement, 2, int(ItemTypeVirtualFileDownload));
        sqlite3_bind_int(statement, 3, int(ItemTypeVirtualFileDehydration));
        result = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    sqlite3_close(database);
    switch (result & 0xff) {
    case SQLITE_ROW:
        return JournalContent::Placeholders;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return JournalContent::HeldOpen;
    default:
        // No such table (a journal of another version), or no database at all.
        return JournalContent::NoPlaceholders;
    }
}

/// The first journal in `folder` that records a placeholder, or that another
/// program holds; none when there is no such journal.
PlaceholderJournal journalWithPlaceholdersIn(const QDir &folder)
{
    const QStringList journals
        = folder.entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    PlaceholderJournal held;
    for (const QString &journalName : journals) {
        switch (readJournal(folder.filePath(journalName))) {
        case JournalContent::Placeholders:
            return { journalName, false };
        case JournalContent::HeldOpen:
            if (held.isEmpty())
                held = { journalName, true };
            break;
        case JournalContent::NoPlaceholders:
            break;
        }
    }
    return held;
}

} // namespace

PlaceholderJournal findJournalWithPlaceholders(const QString &localFolder)
{
    PlaceholderJournal own = journalWithPlaceholdersIn(QDir(localFolder));
    if (own.heldOpen) {
        // Another nimbracmd on this folder holds its journal and the folder's
        // lock: that lock names it, later. Only a program without the lock is
        // a host whose journal cannot be read.
        SyncFolderLock probe(localFolder);
        if (!probe.tryLock())
            own = PlaceholderJournal();
    }
    if (!own.isEmpty())
        return own;
    // The folders above as they lie on the disk: a host's journal sits in the
    // real folder, whatever link led here.
    const QFileInfo info(localFolder);
    QDir folder(info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath());
    while (folder.cdUp()) {
        PlaceholderJournal above = journalWithPlaceholdersIn(folder);
        if (!above.isEmpty()) {
            above.journal = QDir::toNativeSeparators(folder.filePath(above.journal));
            return above;
        }
        if (folder.isRoot())
            break;
    }
    return PlaceholderJournal();
}

QString placeholderFolderMessage(const QString &localFolder, const PlaceholderJournal &found)
{
    const QString reason = QStringLiteral("nimbracmd syncs without placeholders and would upload each one as a file. "
                                          "Give nimbracmd a folder of its own.");
    const QString folder = QDir::toNativeSeparators(localFolder);
    const bool above = QFileInfo(found.journal).isAbsolute();
    if (found.heldOpen) {
        const QString where = above ? QStringLiteral("lies in a folder that another program synchronises")
                                    : QStringLiteral("is synchronised by another program");
        return QStringLiteral("The folder \"%1\" %2, which holds its journal \"%3\" locked: nimbracmd cannot read whether "
                              "that program uses placeholders. %4 Or stop that program first.")
            .arg(folder, where, found.journal, reason);
    }
    if (above) {
        return QStringLiteral("The folder \"%1\" lies in a folder that another program synchronises with placeholders "
                              "(its journal is \"%2\"): %3")
            .arg(folder, found.journal, reason);
    }
    return QStringLiteral("The folder \"%1\" is synchronised with placeholders by another program (its journal is \"%2\"): %3")
        .arg(folder, found.journal, reason);
}
