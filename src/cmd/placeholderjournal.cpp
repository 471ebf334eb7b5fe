#include "placeholderjournal.h"

#include "lntsql.h"
#include "tidel.h"

#include <QDir>
#include <QFileInfo>

namespace {

/// The first journal in `folder` that records a placeholder; empty when none does.
QString journalWithPlaceholdersIn(const QDir &folder)
{
    const QStringList journals
        = folder.entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QString &journalName : journals) {
        LNT::SqlDatabase database;
        if (!database.openReadOnly(folder.filePath(journalName)))
            continue;
        LNT::SqlQuery query(database);
        // A journal of another version may lack the table: then it records nothing here.
        if (query.prepare("SELECT 1 FROM metadata WHERE type IN (?1, ?2, ?3) LIMIT 1", true) != 0)
            continue;
        query.bindValue(1, int(ItemTypeVirtualFile));
        query.bindValue(2, int(ItemTypeVirtualFileDownload));
        query.bindValue(3, int(ItemTypeVirtualFileDehydration));
        if (query.next().hasRow)
            return journalName;
    }
    return QString();
}

} // namespace

QString findJournalWithPlaceholders(const QString &localFolder)
{
    const QString own = journalWithPlaceholdersIn(QDir(localFolder));
    if (!own.isEmpty())
        return own;
    // The folders above as they lie on the disk: a host's journal sits in the
    // real folder, whatever link led here.
    const QFileInfo info(localFolder);
    QDir folder(info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath());
    while (folder.cdUp()) {
        const QString journalName = journalWithPlaceholdersIn(folder);
        if (!journalName.isEmpty())
            return QDir::toNativeSeparators(folder.filePath(journalName));
        if (folder.isRoot())
            break;
    }
    return QString();
}

QString placeholderFolderMessage(const QString &localFolder, const QString &journal)
{
    const QString reason = QStringLiteral("nimbracmd syncs without placeholders and would upload each one as a file. "
                                          "Give nimbracmd a folder of its own.");
    if (QFileInfo(journal).isAbsolute()) {
        return QStringLiteral("The folder \"%1\" lies in a folder that another program synchronises with placeholders "
                              "(its journal is \"%2\"): %3")
            .arg(QDir::toNativeSeparators(localFolder), journal, reason);
    }
    return QStringLiteral("The folder \"%1\" is synchronised with placeholders by another program (its journal is \"%2\"): %3")
        .arg(QDir::toNativeSeparators(localFolder), journal, reason);
}
