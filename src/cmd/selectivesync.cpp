#include "selectivesync.h"

#include "lntsql.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QSet>

QString unsyncedFolderEntry(const QString &folder)
{
    const QStringList names = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (names.isEmpty())
        return QStringLiteral("/");
    return names.join(QLatin1Char('/')) + QLatin1Char('/');
}

QStringList normalisedUnsyncedFolders(const QStringList &folders)
{
    QStringList entries;
    for (const QString &folder : folders) {
        const QString entry = unsyncedFolderEntry(folder);
        if (entry == QLatin1String("/"))
            return { entry };
        if (!entries.contains(entry))
            entries.append(entry);
    }
    return entries;
}

QStringList parseUnsyncedFolders(const QByteArray &content)
{
    QStringList folders;
    const QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString words = line.trimmed();
        if (words.isEmpty() || words.startsWith(QLatin1Char('#')))
            continue;
        folders.append(line);
    }
    return normalisedUnsyncedFolders(folders);
}

std::optional<QStringList> readUnsyncedFolders(const QString &fileName, QString *errorString)
{
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray content = file.readAll();
        if (file.error() == QFileDevice::NoError)
            return parseUnsyncedFolders(content);
    }
    *errorString = QStringLiteral("Could not read the list of unsynced folders \"%1\": %2").arg(fileName, file.errorString());
    return std::nullopt;
}

void selectiveSyncFixup(LNT::SyncJournalDb *journal, const QStringList &newBlackList)
{
    // The journal opens its database only when first used; this connection shows
    // whether it can be opened at all before anything is changed.
    {
        LNT::SqlDatabase database;
        if (!database.openOrCreateReadWrite(journal->databaseFilePath()))
            return;
    }

    bool ok = false;
    const QStringList oldBlackList = journal->getSelectiveSyncList(LNT::SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok)
        return;

    const QSet<QString> oldSet(oldBlackList.cbegin(), oldBlackList.cend());
    const QSet<QString> newSet(newBlackList.cbegin(), newBlackList.cend());
    const QSet<QString> changes = (oldSet - newSet) + (newSet - oldSet);
    for (const QString &path : changes)
        journal->schedulePathForRemoteDiscovery(path.toUtf8());

    journal->setSelectiveSyncList(LNT::SyncJournalDb::SelectiveSyncBlackList, newBlackList);
}
