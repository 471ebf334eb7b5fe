// The error blacklist (table blacklist) and the clean-up of stale pin states.

#include "syncjournaldb.h"

namespace LNT {

// Keeps the failures of earlier syncs, one entry per path, in the table blacklist, and removes pin
// states that no longer belong to a file record. Each operation takes the journal's recursive
// lock, lets checkConnect open the database if necessary and then works on the table directly,
// with no copy in memory. Lookup and storing go through statements held by the query manager,
// while the deletions and the count prepare their own. Nothing here commits, so changes made
// inside the open transaction become durable with its next commit.
SyncJournalErrorBlacklistRecord SyncJournalDb::errorBlacklistEntry(const QString &file)
{
    SyncJournalErrorBlacklistRecord entry;
    QMutexLocker locker(&_mutex);

    if (file.isEmpty())
        return entry;
    if (!checkConnect())
        return entry;

    // Prepared at opening; it ignores letter case on case-preserving file systems.
    const auto query = _queryManager.get(PreparedSqlQueryManager::ErrorBlacklistSelect);
    query->bindValue(1, file);
    // A failed statement and a missing entry give the same invalid record, so callers cannot tell
    // them apart.
    if (!query->exec() || !query->next().hasRow)
        return entry;

    // Results are numbered from 0, whereas bound parameters start at 1. The order here must match
    // the column list of the statement prepared at opening.
    entry._lastTryEtag = query->baValue(0);
    entry._lastTryModtime = query->int64Value(1);
    entry._retryCount = query->intValue(2);
    entry._errorString = query->stringValue(3);
    entry._lastTryTime = query->int64Value(4);
    entry._ignoreDuration = query->int64Value(5);
    entry._renameTarget = query->stringValue(6);
    entry._errorCategory = static_cast<SyncJournalErrorBlacklistRecord::Category>(query->intValue(7));
    entry._requestId = query->baValue(8);
    entry._file = file;
    return entry;
}

void SyncJournalDb::setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &record)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Setting blacklist entry for " << record._file << record._retryCount << record._errorString
                 << record._lastTryTime << record._ignoreDuration << record._lastTryModtime << record._lastTryEtag
                 << record._renameTarget << record._errorCategory;

    if (!checkConnect())
        return;

    // All ten columns are written from the record, so a caller that wants to change one value,
    // such as the retry count, has to pass the other nine as well.
    const auto query = _queryManager.get(PreparedSqlQueryManager::ErrorBlacklistUpsert,
        QByteArrayLiteral("INSERT OR REPLACE INTO blacklist (path, lastTryEtag, lastTryModtime, retrycount, errorstring, "
                          "lastTryTime, ignoreDuration, renameTarget, errorCategory, requestId) "
                          "VALUES ( ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
        _db);
    if (!query)
        return;
    query->bindValue(1, record._file);
    query->bindValue(2, record._lastTryEtag);
    query->bindValue(3, record._lastTryModtime);
    query->bindValue(4, record._retryCount);
    query->bindValue(5, record._errorString);
    query->bindValue(6, record._lastTryTime);
    query->bindValue(7, record._ignoreDuration);
    query->bindValue(8, record._renameTarget);
    // The category is stored as its integer, which the lookup casts back and the deletion by
    // category compares. Renumbering the enum would change the meaning of rows already stored.
    query->bindValue(9, static_cast<int>(record._errorCategory));
    query->bindValue(10, record._requestId);
    query->exec();
}

void SyncJournalDb::wipeErrorBlacklistEntry(const QString &file)
{
    if (file.isEmpty())
        return;

    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery query(_db);
    query.prepare("DELETE FROM blacklist WHERE path=?1");
    query.bindValue(1, file);
    if (!query.exec())
        sqlFail(QStringLiteral("Deletion of blacklist item failed."), query);
}

void SyncJournalDb::wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery query(_db);
    query.prepare("DELETE FROM blacklist WHERE errorCategory=?1");
    query.bindValue(1, static_cast<int>(category));
    if (!query.exec())
        sqlFail(QStringLiteral("Deletion of blacklist category failed."), query);
}

int SyncJournalDb::wipeErrorBlacklist()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return -1;

    SqlQuery query(_db);
    query.prepare("DELETE FROM blacklist");
    if (!query.exec()) {
        sqlFail(QStringLiteral("Deletion of whole blacklist failed"), query);
        return -1;
    }
    // An empty table gives 0 here, which stays distinct from the -1 of a failure.
    return query.numRowsAffected();
}

bool SyncJournalDb::deleteStaleErrorBlacklistEntries(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    SqlQuery query(_db);
    query.prepare("SELECT path FROM blacklist");
    if (!query.exec())
        return false;

    // Paths are gathered before anything is deleted, so the table does not change while the SELECT
    // is being stepped. With entries a, b and c and a `keep` of a and b, only c is collected; an
    // empty `keep` collects every entry.
    QStringList superfluousPaths;
    while (query.next().hasRow) {
        const QString path = query.stringValue(0);
        if (!keep.contains(path))
            superfluousPaths.append(path);
    }

    SqlQuery deleteQuery(_db);
    deleteQuery.prepare("DELETE FROM blacklist WHERE path = ?");
    return deleteBatch(deleteQuery, superfluousPaths, QStringLiteral("blacklist"));
}

// Returns 0 both for an empty table and when the journal cannot answer.
int SyncJournalDb::errorBlackListEntryCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;

    SqlQuery query(_db);
    query.prepare("SELECT count(*) FROM blacklist");
    if (!query.exec()) {
        sqlFail(QStringLiteral("Count number of blacklist entries failed"), query);
        return 0;
    }
    if (!query.next().hasRow)
        return 0;
    return query.intValue(0);
}

void SyncJournalDb::deleteStaleFlagsEntries()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery query(_db);
    // The root's pin state is stored under the empty path and is spared even though no file record
    // backs it. With states for '', A and B and a file record for A alone, only B is deleted. File
    // records therefore have to be in place before this runs, or the pin states of their paths are
    // lost.
    query.prepare("DELETE FROM flags WHERE path != '' AND path NOT IN (SELECT path from metadata);");
    query.exec();
}

} // namespace LNT
