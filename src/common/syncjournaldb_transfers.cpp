// Resume data of interrupted downloads and chunked uploads: tables downloadinfo
// and uploadinfo, keyed by the file's path.

#include "syncjournaldb.h"

namespace LNT {

namespace {

    // Reads columns 0 to 5 by position, so both SELECTs on downloadinfo must list these six
    // columns first and in this order. The query must already stand on a row.
    void fillDownloadInfo(SyncJournalDb::DownloadInfo &info, SqlQuery &query)
    {
        info._tmpfile = query.stringValue(0);
        info._etag = query.baValue(1);
        info._errorCount = query.intValue(2);
        // Marks that a row was read. setDownloadInfo takes the same flag as its choice between
        // writing and deleting.
        info._valid = true;
        // Rows written before the columns existed hold nothing there.
        if (!query.nullValue(3)) {
            // The size column decides for all three landed columns. When it is NULL, the landed
            // fields of info keep the values they had.
            info._landedSize = query.int64Value(3);
            info._landedModtime = query.int64Value(4);
            info._landedChecksum = query.baValue(5);
        }
    }

} // namespace

bool operator==(const SyncJournalDb::DownloadInfo &lhs, const SyncJournalDb::DownloadInfo &rhs)
{
    // _valid takes part, so an info read from a row differs from an invalid one even when the
    // other fields agree.
    return lhs._errorCount == rhs._errorCount && lhs._etag == rhs._etag && lhs._tmpfile == rhs._tmpfile
        && lhs._valid == rhs._valid && lhs._landedSize == rhs._landedSize && lhs._landedModtime == rhs._landedModtime
        && lhs._landedChecksum == rhs._landedChecksum;
}

bool operator==(const SyncJournalDb::UploadInfo &lhs, const SyncJournalDb::UploadInfo &rhs)
{
    return lhs._errorCount == rhs._errorCount && lhs._chunk == rhs._chunk && lhs._modtime == rhs._modtime
        && lhs._valid == rhs._valid && lhs._size == rhs._size && lhs._transferid == rhs._transferid
        && lhs._contentChecksum == rhs._contentChecksum;
}

// Runs one prepared DELETE per entry, with the path as parameter 1. Both callers hold _mutex while
// it runs. The first failure ends the loop, and deletions already run are not undone here.
bool SyncJournalDb::deleteBatch(SqlQuery &query, const QStringList &entries, const QString &name)
{
    // An empty list counts as success: nothing is logged and the query is left untouched.
    if (entries.isEmpty())
        return true;

    qCDebug(lcDb) << "Removing stale " << name << " entries: " << entries.join(QStringLiteral(", "));
    for (const auto &entry : entries) {
        // One statement serves the whole list, so it is reset after each run before the next path
        // is bound.
        query.reset_and_clear_bindings();
        query.bindValue(1, entry);
        if (!query.exec())
            return false;
    }
    return true;
}

// The default info comes back when there is no connection, no statement, a failed query or no row,
// and the caller cannot tell these cases apart.
SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    QMutexLocker locker(&_mutex);
    DownloadInfo info;
    if (!checkConnect())
        return info;

    const auto query = _queryManager.get(PreparedSqlQueryManager::DownloadInfoSelect,
        QByteArrayLiteral("SELECT tmpfile, etag, errorcount, landedSize, landedModtime, landedChecksum FROM downloadinfo "
                          "WHERE path=?1"),
        _db);
    if (!query)
        return info;
    query->bindValue(1, file);
    if (query->exec() && query->next().hasRow)
        fillDownloadInfo(info, *query);
    return info;
}

// The flag in info picks the action: a valid info replaces the row of this path, an invalid one
// removes it.
void SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &info)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    if (info._valid) {
        // REPLACE writes the whole row anew, so info must be complete: a field left at its default
        // overwrites what was stored before.
        const auto query = _queryManager.get(PreparedSqlQueryManager::DownloadInfoUpsert,
            QByteArrayLiteral("INSERT OR REPLACE INTO downloadinfo (path, tmpfile, etag, errorcount, landedSize, landedModtime, "
                              "landedChecksum) VALUES ( ?1 , ?2, ?3, ?4, ?5, ?6, ?7 )"),
            _db);
        if (!query)
            return;
        query->bindValue(1, file);
        query->bindValue(2, info._tmpfile);
        query->bindValue(3, info._etag);
        query->bindValue(4, info._errorCount);
        // Without a landed file the column gets -1 rather than NULL. fillDownloadInfo then takes
        // its landed branch and reads -1 back, while NULL is left to the older rows.
        query->bindValue(5, info.hasLanded() ? info._landedSize : qint64(-1));
        query->bindValue(6, info._landedModtime);
        query->bindValue(7, info._landedChecksum);
        query->exec();
    } else {
        const auto query = _queryManager.get(PreparedSqlQueryManager::DownloadInfoDelete);
        query->bindValue(1, file);
        query->exec();
    }
}

// Removes the rows whose path is not in keep and returns what they held. An empty keep makes every
// row stale. The returned infos carry no path, but they do name the temporary file.
QVector<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    QVector<DownloadInfo> empty;
    if (!checkConnect())
        return empty;

    // The path comes last, as column 6, so that the six columns before it match what
    // fillDownloadInfo expects.
    SqlQuery query(QByteArrayLiteral("SELECT tmpfile, etag, errorcount, landedSize, landedModtime, landedChecksum, path "
                                     "FROM downloadinfo"),
        _db);
    if (!query.exec())
        return empty;

    QStringList superfluousPaths;
    QVector<DownloadInfo> deletedEntries;
    while (query.next().hasRow) {
        const QString path = query.stringValue(6);
        if (keep.contains(path))
            continue;
        // Paths are only collected here and deleted after the loop, so the table does not change
        // while the SELECT is still stepping through it.
        superfluousPaths.append(path);
        DownloadInfo info;
        fillDownloadInfo(info, query);
        deletedEntries.append(info);
    }

    // Rows that may have stayed are not reported, so their temporary files stay too.
    const auto deleteQuery = _queryManager.get(PreparedSqlQueryManager::DownloadInfoDelete);
    if (!deleteBatch(*deleteQuery, superfluousPaths, QStringLiteral("downloadinfo")))
        return empty;
    return deletedEntries;
}

// Gives 0 for an empty table and also when the database cannot be opened or the query fails; a
// failed query is reported through sqlFail.
int SyncJournalDb::downloadInfoCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;

    SqlQuery query(QByteArrayLiteral("SELECT count(*) FROM downloadinfo"), _db);
    if (!query.exec()) {
        sqlFail(QStringLiteral("Count number of downloadinfo entries failed"), query);
        return 0;
    }
    if (!query.next().hasRow)
        return 0;
    return query.intValue(0);
}

// Works like getDownloadInfo, but this is the one place that reads these columns, so their order
// must match just the SELECT below.
SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    QMutexLocker locker(&_mutex);
    UploadInfo info;
    if (!checkConnect())
        return info;

    const auto query = _queryManager.get(PreparedSqlQueryManager::UploadInfoSelect,
        QByteArrayLiteral("SELECT chunk, transferid, errorcount, size, modtime, contentChecksum FROM uploadinfo WHERE path=?1"),
        _db);
    if (!query)
        return info;
    query->bindValue(1, file);
    if (!query->exec() || !query->next().hasRow)
        return info;

    info._chunk = query->intValue(0);
    // Stored as a 64-bit integer; the low 32 bits are the unsigned id.
    info._transferid = static_cast<uint>(query->intValue(1));
    info._errorCount = query->intValue(2);
    info._size = query->int64Value(3);
    info._modtime = query->int64Value(4);
    info._contentChecksum = query->baValue(5);
    // Set last, after a row was found; the early returns above hand back the info without it.
    info._valid = true;
    return info;
}

// Follows the rule of setDownloadInfo: a valid info replaces the whole row, an invalid one deletes
// it.
void SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &info)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    if (info._valid) {
        const auto query = _queryManager.get(PreparedSqlQueryManager::UploadInfoUpsert,
            QByteArrayLiteral("INSERT OR REPLACE INTO uploadinfo (path, chunk, transferid, errorcount, size, modtime, "
                              "contentChecksum) VALUES ( ?1 , ?2, ?3 , ?4 ,  ?5, ?6 , ?7 )"),
            _db);
        if (!query)
            return;
        query->bindValue(1, file);
        query->bindValue(2, info._chunk);
        query->bindValue(3, info._transferid);
        query->bindValue(4, info._errorCount);
        query->bindValue(5, info._size);
        query->bindValue(6, info._modtime);
        query->bindValue(7, info._contentChecksum);
        query->exec();
    } else {
        const auto query = _queryManager.get(PreparedSqlQueryManager::UploadInfoDelete);
        query->bindValue(1, file);
        query->exec();
    }
}

// Deletes the rows whose path is not in keep and returns their transfer ids. Unlike the download
// variant, it returns the ids even when a deletion fails.
QVector<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    QVector<uint> ids;
    if (!checkConnect())
        return ids;

    SqlQuery query(QByteArrayLiteral("SELECT path,transferid FROM uploadinfo"), _db);
    if (!query.exec())
        return ids;

    QStringList superfluousPaths;
    while (query.next().hasRow) {
        const QString path = query.stringValue(0);
        if (keep.contains(path))
            continue;
        superfluousPaths.append(path);
        // Narrowed as in getUploadInfo: an id of 3000000000 reads as -1294967296 in an int, and
        // the cast makes it 3000000000 again. It is taken now because the row is deleted below.
        ids.append(static_cast<uint>(query.intValue(1)));
    }

    const auto deleteQuery = _queryManager.get(PreparedSqlQueryManager::UploadInfoDelete);
    deleteBatch(*deleteQuery, superfluousPaths, QStringLiteral("uploadinfo"));
    return ids;
}

} // namespace LNT
