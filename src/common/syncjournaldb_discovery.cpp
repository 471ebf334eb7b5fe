// Pending polls (async_poll), selective-sync lists (selectivesync) and the hints
// that make the next discovery look at paths on the server again.

#include "syncjournaldb.h"

namespace LNT {

QVector<SyncJournalDb::PollInfo> SyncJournalDb::getPollInfos()
{
    QMutexLocker locker(&_mutex);
    QVector<PollInfo> infos;
    if (!checkConnect())
        return infos;

    SqlQuery query(QByteArrayLiteral("SELECT path, modtime, filesize, pollpath FROM async_poll"), _db);
    if (!query.exec())
        return infos;

    while (query.next().hasRow) {
        PollInfo info;
        info._file = query.stringValue(0);
        info._modtime = query.int64Value(1);
        info._fileSize = query.int64Value(2);
        info._url = query.stringValue(3);
        infos.append(info);
    }
    query.finish();
    return infos;
}

void SyncJournalDb::setPollInfo(const PollInfo &info)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    if (info._url.isEmpty()) {
        qCDebug(lcDb) << "Deleting Poll job" << info._file;
        SqlQuery query(QByteArrayLiteral("DELETE FROM async_poll WHERE path=?"), _db);
        query.bindValue(1, info._file);
        query.exec();
    } else {
        SqlQuery query(QByteArrayLiteral("INSERT OR REPLACE INTO async_poll (path, modtime, filesize, pollpath) VALUES( ? , ? , ? , ? )"), _db);
        query.bindValue(1, info._file);
        query.bindValue(2, info._modtime);
        query.bindValue(3, info._fileSize);
        query.bindValue(4, info._url);
        query.exec();
    }
}

QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    Q_ASSERT(ok);
    QMutexLocker locker(&_mutex);
    QStringList result;
    *ok = false;
    if (!checkConnect())
        return result;

    const auto query = _queryManager.get(PreparedSqlQueryManager::SelectiveSyncListSelect,
        QByteArrayLiteral("SELECT path FROM selectivesync WHERE type=?1"), _db);
    if (!query)
        return result;
    query->bindValue(1, static_cast<int>(type));
    if (!query->exec())
        return result;

    forever {
        const auto next = query->next();
        if (!next.ok)
            return result;
        if (!next.hasRow)
            break;
        QString entry = query->stringValue(0);
        if (!entry.endsWith(QLatin1Char('/')))
            entry.append(QLatin1Char('/'));
        result.append(entry);
    }
    *ok = true;
    return result;
}

bool SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    startTransaction();

    // The list is replaced as a whole or not at all: a shorter black list would
    // make the next run synchronise folders the user excluded. Only this
    // replacement is undone, not the run's earlier writes.
    const bool replaced = changeAllOrNothing(QByteArrayLiteral("selectivesync"), [&]() {
        SqlQuery deleteQuery(QByteArrayLiteral("DELETE FROM selectivesync WHERE type == ?1"), _db);
        deleteQuery.bindValue(1, static_cast<int>(type));
        if (!deleteQuery.exec()) {
            qCWarning(lcDb) << "SQL error when deleting selective sync list" << list << deleteQuery.error();
            return false;
        }

        SqlQuery insertQuery(QByteArrayLiteral("INSERT INTO selectivesync VALUES (?1, ?2)"), _db);
        for (const auto &path : list) {
            insertQuery.reset_and_clear_bindings();
            insertQuery.bindValue(1, path);
            insertQuery.bindValue(2, static_cast<int>(type));
            if (!insertQuery.exec()) {
                qCWarning(lcDb) << "SQL error when inserting into selective sync" << type << path << insertQuery.error();
                return false;
            }
        }
        return true;
    });

    const bool committed = commitInternal(QStringLiteral("setSelectiveSyncList"));
    return replaced && committed;
}

void SyncJournalDb::schedulePathForRemoteDiscovery(const QByteArray &fileName)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    QByteArray path = fileName;
    if (path.endsWith('/'))
        path.chop(1);

    // The path's own directory row and every ancestor directory row.
    SqlQuery query(QByteArrayLiteral("UPDATE metadata SET md5='_invalid_' WHERE (?1 == path OR (?1 > (path||'/') AND "
                                     "?1 < (path||'0'))) AND type == 2;"),
        _db);
    query.bindValue(1, path);
    query.exec();

    // A running sync must keep them invalid even when it writes fresh records.
    _etagStorageFilter.append(path + '/');
}

void SyncJournalDb::avoidRenamesOnNextSync(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery query(QByteArrayLiteral("UPDATE metadata SET fileid = '', inode = '0' WHERE (path == ?1 OR (path > (?1||'/') "
                                     "AND path < (?1||'0')))"),
        _db);
    query.bindValue(1, path);
    query.exec();

    // The next discovery learns the file ids afresh from the server.
    schedulePathForRemoteDiscovery(path);
}

} // namespace LNT
