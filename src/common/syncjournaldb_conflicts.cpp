// Conflict records (table conflicts): which file a conflict copy was made from.

#include "syncjournaldb.h"

#include "asserts.h"
#include "utility.h"

namespace LNT {

// Stores, per conflict copy, which file it was made from, and resolves a copy back to the current
// path of that file. The storing, reading, deleting and listing methods each run one statement on
// the table conflicts under the journal's lock. conflictFileBaseName builds on them: it reads the
// record, looks up its base file id among the file records and falls back to the conflict file's
// name.
void SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    const auto query = _queryManager.get(PreparedSqlQueryManager::ConflictRecordUpsert,
        QByteArrayLiteral("INSERT OR REPLACE INTO conflicts (path, baseFileId, baseModtime, baseEtag, basePath) "
                          "VALUES (?1, ?2, ?3, ?4, ?5);"),
        _db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, record.path);
    query->bindValue(2, record.baseFileId);
    query->bindValue(3, record.baseModtime);
    query->bindValue(4, record.baseEtag);
    query->bindValue(5, record.basePath);
    const bool executed = query->exec();
    ASSERT(executed, "query->exec()");
}

ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    ConflictRecord entry;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return entry;

    const auto query = _queryManager.get(PreparedSqlQueryManager::ConflictRecordSelect,
        QByteArrayLiteral("SELECT baseFileId, baseModtime, baseEtag, basePath FROM conflicts WHERE path=?1;"), _db);
    ASSERT(query);
    if (!query)
        return entry;
    query->bindValue(1, path);
    const bool executed = query->exec();
    ASSERT(executed, "query->exec()");
    if (!query->next().hasRow)
        return entry;

    // The SELECT leaves the path out, so it is filled in from the argument, and only once a row
    // was found.
    entry.path = path;
    entry.baseFileId = query->baValue(0);
    entry.baseModtime = query->int64Value(1);
    entry.baseEtag = query->baValue(2);
    entry.basePath = query->baValue(3);
    return entry;
}

void SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // Deleting a path that has no record affects no rows and still counts as success.
    const auto query = _queryManager.get(PreparedSqlQueryManager::ConflictRecordDelete,
        QByteArrayLiteral("DELETE FROM conflicts WHERE path=?1;"), _db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    const bool executed = query->exec();
    ASSERT(executed, "query->exec()");
}

// The list is empty both when there are no conflicts and when the journal cannot be opened.
QByteArrayList SyncJournalDb::conflictRecordPaths()
{
    QMutexLocker locker(&_mutex);
    QByteArrayList paths;
    if (!checkConnect())
        return paths;

    SqlQuery query(_db);
    query.prepare("SELECT path FROM conflicts");
    const bool executed = query.exec();
    ASSERT(executed, "query.exec()");

    while (query.next().hasRow)
        paths.append(query.baValue(0));
    return paths;
}

QByteArray SyncJournalDb::conflictFileBaseName(const QByteArray &conflictName)
{
    // No lock is held across this method: the two lookups each take it themselves, so another
    // thread may change the journal between them.
    const auto conflict = conflictRecord(conflictName);
    QByteArray result;
    if (conflict.isValid()) {
        // Going by file id finds the base file even after it was renamed or moved. When several
        // records share the id, the last one with a path wins.
        getFileRecordsByFileId(conflict.baseFileId, [&result](const SyncJournalFileRecord &record) {
            if (!record._path.isEmpty())
                result = record._path;
        });
    }

    // Reached when there is no conflict record, when no file record carries the base id any more,
    // or when that lookup failed.
    if (result.isEmpty())
        result = Utility::conflictFileBaseNameFromPattern(conflictName);
    return result;
}

} // namespace LNT
