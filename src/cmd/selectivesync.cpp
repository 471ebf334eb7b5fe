#include "selectivesync.h"

#include "lntsql.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QSet>

namespace {

/// The lines of a list file, each without the one carriage return a list
/// written with CR LF line ends has at its end.
QStringList listLines(const QByteArray &content)
{
    QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

bool isComment(const QString &line)
{
    const QString words = line.trimmed();
    return words.isEmpty() || words.startsWith(QLatin1Char('#'));
}

} // namespace

QString unsyncedFolderEntry(const QString &folder)
{
    QStringList names = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "./A" is how many write a relative path; no folder is named ".".
    names.removeAll(QStringLiteral("."));
    if (names.isEmpty())
        return QStringLiteral("/");
    return names.join(QLatin1Char('/')) + QLatin1Char('/');
}

QStringList normalisedUnsyncedFolders(const QStringList &folders)
{
    QStringList entries;
    for (const QString &folder : folders) {
        // No server path goes through "..": an entry that an earlier version kept
        // so leaves nothing out, and must not be named as if it did.
        if (folder.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            continue;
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
    for (const QString &line : listLines(content)) {
        if (!isComment(line))
            folders.append(line);
    }
    return normalisedUnsyncedFolders(folders);
}

std::optional<QStringList> readUnsyncedFolders(const QString &fileName, QString *errorString)
{
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray content = file.readAll();
        if (file.error() == QFileDevice::NoError) {
            // The server resolves no "..", and the engine compares paths as they
            // are written: such a line would leave nothing out, while the runs
            // named it as left out. Guessing which folder it means is no better.
            const QStringList lines = listLines(content);
            for (qsizetype index = 0; index < lines.size(); ++index) {
                const QString &line = lines.at(index);
                if (!isComment(line) && line.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
                    *errorString = QStringLiteral("The list of unsynced folders \"%1\" names \"%2\" on line %3: \"..\" names no folder "
                                                  "on the server; write the folder's path from the synced folder down")
                                       .arg(fileName, line)
                                       .arg(index + 1);
                    return std::nullopt;
                }
            }
            return parseUnsyncedFolders(content);
        }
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
