#include "placeholderjournal.h"

#include "lntsql.h"
#include "tidel.h"

#include <QDir>

QString findJournalWithPlaceholders(const QString &localFolder)
{
    const QStringList journals
        = QDir(localFolder).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QString &journalName : journals) {
        LNT::SqlDatabase database;
        if (!database.openReadOnly(QDir(localFolder).filePath(journalName)))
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

QString placeholderFolderMessage(const QString &localFolder, const QString &journalName)
{
    return QStringLiteral("The folder \"%1\" is synchronised with placeholders by another program (its journal is \"%2\"): "
                          "nimbracmd syncs without placeholders and would upload each one as a file. "
                          "Give nimbracmd a folder of its own.")
        .arg(QDir::toNativeSeparators(localFolder), journalName);
}
