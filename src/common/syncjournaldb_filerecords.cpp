// File records of the journal: table metadata, keyed by the path hash.

#include "syncjournaldb.h"

#include "checksums.h"

namespace LNT {

namespace {

    // Every read of whole records uses these columns, in this order; see
    // fillFileRecordFromGetQuery.
    constexpr char recordQuery[] =
        "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,  ignoredChildrenRemote, "
        "contentchecksumtype.name || ':' || contentChecksum, hydrating, creationTime FROM metadata "
        " LEFT JOIN checksumtype as contentchecksumtype ON metadata.contentChecksumTypeId == contentchecksumtype.id";

    // "path > (p||'/') AND path < (p||'0')" selects exactly the paths that start
    // with p followed by "/", because "0" is the character after "/". Ordering by
    // path||'/' puts a directory directly before its contents.
    // The texts are built once: a lookup must not pay for them.
    const QByteArray recordByPhashQuery = QByteArray(recordQuery) + " WHERE phash=?1";
    const QByteArray recordByInodeQuery = QByteArray(recordQuery) + " WHERE inode=?1";
    const QByteArray recordsByFileIdQuery = QByteArray(recordQuery) + " WHERE fileid=?1";
    // With ?1 = "docs", "docs/a.txt" is in the range, while "docs" itself, "docs-old" and "docs0"
    // are not. A plain ORDER BY path would put "docs-old" between "docs" and "docs/a.txt", because
    // "-" sorts before "/". With the slash appended, "docs-old/" comes first and "docs/" stands
    // right before "docs/a.txt/".
    const QByteArray recordsBelowPathQuery =
        QByteArray(recordQuery) + " WHERE (path > (?1||'/') AND path < (?1||'0')) ORDER BY path||'/' ASC";
    const QByteArray allRecordsQuery = QByteArray(recordQuery) + " ORDER BY path||'/' ASC";
    const QByteArray recordsInDirectoryQuery =
        QByteArray(recordQuery) + " WHERE parent_hash(path) = ?1 ORDER BY path||'/' ASC";

    // The same text as the literal in the UPDATE statements that invalidate directory rows, so a
    // filtered write leaves the same mark as those statements do. Change them together.
    const QByteArray invalidEtag = QByteArrayLiteral("_invalid_");

    // The indexes are positions in the SELECT list of recordQuery, so a new column belongs at its
    // end or every later index shifts. The checksum header in column 9 is NULL in SQL when the
    // LEFT JOIN finds no checksum type, because NULL joined with text stays NULL.
    void fillFileRecordFromGetQuery(SyncJournalFileRecord &record, SqlQuery &query)
    {
        record._path = query.baValue(0);
        // SQLite integers are signed, so the value is read as signed and the cast maps a negative
        // one back to the upper half of the quint64 range.
        record._inode = static_cast<quint64>(query.int64Value(1));
        record._modtime = query.int64Value(2);
        record._type = static_cast<ItemType>(query.intValue(3));
        record._etag = query.baValue(4);
        record._fileId = query.baValue(5);
        record._remotePerm = RemotePermissions::fromDbValue(query.baValue(6));
        record._fileSize = query.int64Value(7);
        record._serverHasIgnoredFiles = query.intValue(8) > 0;
        record._checksumHeader = query.baValue(9);
        record._hydrating = query.intValue(10) > 0;
        record._creationTime = query.int64Value(11);
    }

    // Steps through the rows of an executed record query and hands each to the
    // callback; false at the first failed step.
    bool deliverRecords(SqlQuery &query, const SyncJournalDb::FileRecordCallback &rowCallback)
    {
        // The callback runs while the statement is still being stepped and the calling method
        // holds _mutex. Rows handed out before a failed step are not taken back, so after a false
        // return the caller may have seen only part of the result.
        forever {
            const auto next = query.next();
            if (!next.ok)
                return false;
            if (!next.hasRow)
                return true;
            SyncJournalFileRecord record;
            fillFileRecordFromGetQuery(record, query);
            rowCallback(record);
        }
    }

} // namespace

// Returns the id of a checksum type name and adds a row for a new name. 0 stands both for "no
// checksum type" and for a failed statement, so callers cannot tell them apart. It takes no lock
// and does not connect: the calling methods do both before.
int SyncJournalDb::mapChecksumType(const QByteArray &checksumType)
{
    if (checksumType.isEmpty())
        return 0;

    // A hit saves both statements below. Just the ids that were really read from the table enter
    // the cache, so a failed lookup is tried again on the next call.
    const auto cached = _checksumTypeCache.constFind(checksumType);
    if (cached != _checksumTypeCache.cend())
        return *cached;

    {
        // OR IGNORE turns a uniqueness conflict on the name into a no-op. As an ignored insert
        // yields no new id, the id is read by a separate SELECT, which works for old and new names
        // alike.
        const auto insertQuery = _queryManager.get(PreparedSqlQueryManager::ChecksumTypeInsert,
            QByteArrayLiteral("INSERT OR IGNORE INTO checksumtype (name) VALUES (?1)"), _db);
        if (!insertQuery)
            return 0;
        insertQuery->bindValue(1, checksumType);
        if (!insertQuery->exec())
            return 0;
    }

    const auto selectQuery = _queryManager.get(PreparedSqlQueryManager::ChecksumTypeIdSelect,
        QByteArrayLiteral("SELECT id FROM checksumtype WHERE name=?1"), _db);
    if (!selectQuery)
        return 0;
    selectQuery->bindValue(1, checksumType);
    if (!selectQuery->exec() || !selectQuery->next().hasRow) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumType;
        return 0;
    }
    const int id = selectQuery->intValue(0);
    _checksumTypeCache.insert(checksumType, id);
    return id;
}

// Inserts the record or updates the row of the same path. False means that nothing was stored: no
// connection, a failed statement, or a row of another path that already holds the hash.
bool SyncJournalDb::setFileRecord(const SyncJournalFileRecord &_record)
{
    // A copy, because the etag may be replaced below and the caller's record must stay as it is.
    SyncJournalFileRecord record = _record;
    QMutexLocker locker(&_mutex);

    if (!_etagStorageFilter.isEmpty()) {
        // The path scheduled for remote discovery and its ancestors keep an
        // invalid etag, so that the next discovery lists them on the server.
        const QByteArray pathWithSlash = record._path + '/';
        // Filters end with a slash. With the filter "a/b/", the records "a" and "a/b" match as
        // "a/" and "a/b/" and lose their etag. "a/b/c" does not match, being longer than the
        // filter, and neither does "ab", thanks to the slash.
        for (const auto &filter : std::as_const(_etagStorageFilter)) {
            if (filter.startsWith(pathWithSlash)) {
                qCInfo(lcDb) << "Filtered writing the etag of" << record._path << "because it is a prefix of" << filter;
                record._etag = invalidEtag;
                break;
            }
        }
    }

    qCInfo(lcDb) << "Updating file record for path:" << record._path << "inode:" << record._inode
                 << "modtime:" << record._modtime << "type:" << record._type << "etag:" << record._etag
                 << "fileId:" << record._fileId << "remotePerm:" << record._remotePerm.toString()
                 << "fileSize:" << record._fileSize << "checksum:" << record._checksumHeader
                 << "hydrating:" << (record._hydrating ? "true" : "false") << "creationTime:" << record._creationTime;

    const qint64 phash = getPHash(record._path);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    // Never NULL in these columns.
    const QByteArray etag = record._etag.isEmpty() ? QByteArray("") : record._etag;
    // isEmpty() is also true for a null QByteArray, so a null value is swapped here for one that
    // is empty but not null.
    const QByteArray fileId = record._fileId.isEmpty() ? QByteArray("") : record._fileId;

    QByteArray checksumType, checksum;
    // A header that cannot be parsed does not stop the write. The record is stored with an empty
    // checksum, and the empty type maps to id 0.
    if (!parseChecksumHeader(record._checksumHeader, &checksumType, &checksum)) {
        checksumType.clear();
        checksum.clear();
    }
    const int contentChecksumTypeId = mapChecksumType(checksumType);

    // Rows are keyed by the path hash and the server chooses the names: when two
    // paths share a hash, the row of the other path is left alone instead of
    // being replaced.
    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordUpsert,
        QByteArrayLiteral("INSERT INTO metadata (phash, pathlen, path, inode, uid, gid, mode, modtime, type, md5, fileid, "
                          "remotePerm, filesize, ignoredChildrenRemote, contentChecksum, contentChecksumTypeId, hydrating, "
                          "creationTime) VALUES (?1 , ?2, ?3 , ?4 , ?5 , ?6 , ?7,  ?8 , ?9 , ?10, ?11, ?12, ?13, ?14, ?15, "
                          "?16, ?17, ?18) "
                          "ON CONFLICT(phash) DO UPDATE SET pathlen=excluded.pathlen, inode=excluded.inode, "
                          "uid=excluded.uid, gid=excluded.gid, mode=excluded.mode, modtime=excluded.modtime, "
                          "type=excluded.type, md5=excluded.md5, fileid=excluded.fileid, remotePerm=excluded.remotePerm, "
                          "filesize=excluded.filesize, ignoredChildrenRemote=excluded.ignoredChildrenRemote, "
                          "contentChecksum=excluded.contentChecksum, contentChecksumTypeId=excluded.contentChecksumTypeId, "
                          "hydrating=excluded.hydrating, creationTime=excluded.creationTime "
                          "WHERE metadata.path == excluded.path;"),
        _db);
    if (!query)
        return false;

    // The UPDATE branch does not set path: its WHERE clause lets it run only if the stored path is
    // already the same.
    query->bindValue(1, phash);
    query->bindValue(2, static_cast<int>(record._path.size()));
    query->bindValue(3, record._path);
    query->bindValue(4, record._inode);
    // uid, gid and mode are filled with 0; recordQuery does not read them back.
    query->bindValue(5, 0);
    query->bindValue(6, 0);
    query->bindValue(7, 0);
    query->bindValue(8, record._modtime);
    query->bindValue(9, static_cast<int>(record._type));
    query->bindValue(10, etag);
    query->bindValue(11, fileId);
    query->bindValue(12, record._remotePerm.toDbValue());
    query->bindValue(13, record._fileSize);
    query->bindValue(14, record._serverHasIgnoredFiles ? 1 : 0);
    query->bindValue(15, checksum);
    query->bindValue(16, contentChecksumTypeId);
    query->bindValue(17, record._hydrating ? 1 : 0);
    query->bindValue(18, record._creationTime);

    if (!query->exec())
        return false;
    // A new row or a permitted update counts as one affected row. When the WHERE clause of the
    // upsert refuses the update, the statement still succeeds but affects none, so this count is
    // the sole sign of a collision.
    if (query->numRowsAffected() == 0) {
        qCWarning(lcDb) << "hash collision: not replacing the record of another path with" << record._path;
        return false;
    }
    // The lookups return early without a query while this flag is set, so it has to be cleared
    // after a successful write or they would miss the new row.
    _metadataTableIsEmpty = false;
    return true;
}

// The return value tells whether the lookup worked, not whether something was found. True with an
// empty _path means there is no record; false means the database failed.
bool SyncJournalDb::getFileRecord(const QByteArray &path, SyncJournalFileRecord *record)
{
    QMutexLocker locker(&_mutex);
    // Cleared before the first return, so that a reused record object cannot pass for a hit. The
    // other fields keep their old values when nothing is found.
    record->_path.clear();

    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;
    // The empty path is the root, which is treated as having no record of its own.
    if (path.isEmpty())
        return true;

    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordByPhash, recordByPhashQuery, _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(path));
    if (!query->exec()) {
        closeAfterFailure();
        return false;
    }

    const auto next = query->next();
    if (!next.ok) {
        qCWarning(lcDb) << "No journal entry found for " << path << "Error: " << query->error();
        closeAfterFailure();
        return false;
    }
    if (!next.hasRow)
        return true;

    // Read into a local first: if the row turns out to belong to another path, the caller's record
    // still has its empty _path.
    SyncJournalFileRecord found;
    fillFileRecordFromGetQuery(found, *query);
    // The row of another path that shares the hash is no record of this one.
    if (found._path != path) {
        qCWarning(lcDb) << "hash collision " << path << found._path;
        return true;
    }
    *record = std::move(found);
    return true;
}

// Reports like getFileRecord: true with an empty _path means that no row has this inode.
bool SyncJournalDb::getFileRecordByInode(quint64 inode, SyncJournalFileRecord *record)
{
    QMutexLocker locker(&_mutex);
    record->_path.clear();

    // 0 means "no inode". avoidRenamesOnNextSync writes it to whole subtrees, so a search for it
    // would return an unrelated row.
    if (inode == 0 || _metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordByInode, recordByInodeQuery, _db);
    if (!query)
        return false;
    query->bindValue(1, inode);
    if (!query->exec())
        return false;

    const auto next = query->next();
    // One row is read at most. If several rows share the inode, the query sets no order among
    // them, so callers must not rely on which one they get.
    if (next.hasRow)
        fillFileRecordFromGetQuery(*record, *query);
    return next.ok;
}

// Several rows may carry the same file id; each is handed to the callback, in no set order.
bool SyncJournalDb::getFileRecordsByFileId(const QByteArray &fileId, const FileRecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);

    // Records without a file id are stored with an empty one, so an empty id would match all of
    // those unrelated rows.
    if (fileId.isEmpty() || _metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordsByFileId, recordsByFileIdQuery, _db);
    if (!query)
        return false;
    query->bindValue(1, fileId);
    if (!query->exec())
        return false;
    return deliverRecords(*query, rowCallback);
}

// Delivers everything below the path at any depth, a directory before its contents, but not the
// row of the path itself. An empty path delivers the whole table.
bool SyncJournalDb::getFilesBelowPath(const QByteArray &path, const FileRecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);

    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    // The root needs its own statement: with an empty ?1 the range would run from "/" to "0" and
    // miss relative paths such as "docs/a.txt". That statement has no parameter, hence the check
    // before binding.
    auto query = path.isEmpty()
        ? _queryManager.get(PreparedSqlQueryManager::FileRecordsAll, allRecordsQuery, _db)
        : _queryManager.get(PreparedSqlQueryManager::FileRecordsBelowPath, recordsBelowPathQuery, _db);
    if (!query)
        return false;
    if (!path.isEmpty())
        query->bindValue(1, path);
    if (!query->exec())
        return false;
    return deliverRecords(*query, rowCallback);
}

// Delivers the direct children only, unlike getFilesBelowPath, which goes down the whole tree.
bool SyncJournalDb::listFilesInPath(const QByteArray &path, const FileRecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);

    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordsInDirectory, recordsInDirectoryQuery, _db);
    if (!query)
        return false;
    // Compared with parent_hash(path) of each row, so that SQL function and getPHash must yield
    // the same hash for the same directory.
    query->bindValue(1, getPHash(path));
    if (!query->exec())
        return false;

    // Different parents may share a hash: only true children are delivered.
    const qsizetype childStart = path.isEmpty() ? 0 : path.size() + 1;
    // For path "a/b", childStart is 4: "a/b/c" passes, while "a/b/c/d" has another slash from
    // there on and is dropped. For the root it is 0, so any path without a slash passes. The size
    // test comes first because it keeps at(path.size()) within the string.
    forever {
        const auto next = query->next();
        if (!next.ok)
            return false;
        if (!next.hasRow)
            return true;

        SyncJournalFileRecord record;
        fillFileRecordFromGetQuery(record, *query);
        const bool isChild = record._path.size() > childStart
            && (path.isEmpty() || (record._path.startsWith(path) && record._path.at(path.size()) == '/'))
            && record._path.indexOf('/', childStart) < 0;
        if (!isChild) {
            qCWarning(lcDb) << "hash collision " << path << record._path;
            // A foreign row is no error; the children after it must still be delivered.
            continue;
        }
        rowCallback(record);
    }
}

// Deletes the record of the path and, if asked, all records below it. A path without a record also
// gives true, since a DELETE that matches nothing succeeds.
bool SyncJournalDb::deleteFileRecord(const QString &filename, bool recursively)
{
    QMutexLocker locker(&_mutex);

    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    const QByteArray path = filename.toUtf8();
    {
        // The path is compared too, so that a path sharing the hash keeps its row.
        const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordDelete,
            QByteArrayLiteral("DELETE FROM metadata WHERE phash=?1 AND path=?2"), _db);
        if (!query)
            return false;
        query->bindValue(1, getPHash(path));
        query->bindValue(2, path);
        if (!query->exec())
            return false;
    }

    if (!recursively)
        return true;

    // This range leaves out the path's own row, which is why the delete above is needed in both
    // cases.
    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordsDeleteBelow,
        QByteArrayLiteral("DELETE FROM metadata WHERE (path > (?1||'/') AND path < (?1||'0'))"), _db);
    if (!query)
        return false;
    query->bindValue(1, path);
    return query->exec();
}

// Rewrites the records of a file or folder tree to a new path and replaces whatever the target
// held. The methods called here lock _mutex again on the same thread, so the mutex has to be
// recursive.
bool SyncJournalDb::moveFileRecords(const QString &from, const QString &to)
{
    QMutexLocker locker(&_mutex);
    const QByteArray source = from.toUtf8();
    const QByteArray target = to.toUtf8();
    // A target below the source, such as "a" to "a/b", is refused: clearing the target would hit
    // part of the tree being moved.
    if (source.isEmpty() || target.isEmpty() || target.startsWith(source + '/')) {
        qCWarning(lcDb) << "Not moving the records of" << from << "to" << to;
        return false;
    }
    if (source == target)
        return true;
    if (!checkConnect())
        return false;

    // All records are collected before the first write, so no SELECT is being stepped while rows
    // change. It also makes moving "a/b" to "a" work: clearing "a" removes the source rows too,
    // and they are written again from this list.
    QVector<SyncJournalFileRecord> records;
    SyncJournalFileRecord own;
    if (!getFileRecord(source, &own))
        return false;
    // A missing record of the source itself is not an error; the records below it are moved all
    // the same.
    if (own.isValid())
        records.append(own);
    if (!getFilesBelowPath(source, [&records](const SyncJournalFileRecord &record) { records.append(record); }))
        return false;
    qCInfo(lcDb) << "Moving" << records.size() << "records from" << from << "to" << to;

    startTransaction();
    // A stop between two rows would leave the folder's content half at the old
    // path: the rows move in one savepoint of the transaction the caller commits.
    return changeAllOrNothing(QByteArrayLiteral("moverecords"), [&]() {
        // Must run before the loop. Old rows below the target would otherwise mix with the moved
        // ones, and a later delete would remove the moved rows too.
        if (!deleteFileRecord(to, true))
            return false;
        for (SyncJournalFileRecord &record : records) {
            // The row is keyed by the hash of its path, so a move is a delete plus an insert. The
            // delete needs the old path and therefore comes before _path changes. It is not
            // recursive, because each descendant has its own entry in the list.
            if (!deleteFileRecord(QString::fromUtf8(record._path)))
                return false;
            // From "a/b" to "x", "a/b/c.txt" becomes "x" + "/c.txt", and the source's own record
            // becomes "x" plus an empty rest.
            record._path = target + record._path.mid(source.size());
            // This applies the etag filter to the new path. A hash collision there returns false,
            // which undoes the whole move.
            if (!setFileRecord(record))
                return false;
        }
        return true;
    });
}

// Takes checksum and type separately, not as the joined header that setFileRecord parses. True
// means that the statement ran; a path without a record changes nothing and still gives true.
bool SyncJournalDb::updateFileRecordChecksum(const QString &filename, const QByteArray &contentChecksum,
    const QByteArray &contentChecksumType)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating file checksum" << filename << contentChecksum << contentChecksumType;

    const QByteArray path = filename.toUtf8();
    const qint64 phash = getPHash(path);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    // An empty type, or one that could not be mapped, is stored as id 0 and does not stop the
    // update.
    const int checksumTypeId = mapChecksumType(contentChecksumType);
    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordChecksumUpdate,
        QByteArrayLiteral("UPDATE metadata SET contentChecksum = ?2, contentChecksumTypeId = ?3 WHERE phash == ?1 AND path == ?4;"),
        _db);
    if (!query)
        return false;
    query->bindValue(1, phash);
    query->bindValue(2, contentChecksum);
    query->bindValue(3, checksumTypeId);
    query->bindValue(4, path);
    return query->exec();
}

// Touches inode, modtime and size only, so etag, file id and checksum survive. Like the checksum
// update, it does not report a missing record.
bool SyncJournalDb::updateLocalMetadata(const QString &filename, qint64 modtime, qint64 size, quint64 inode)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating local metadata for:" << filename << modtime << size << inode;

    const QByteArray path = filename.toUtf8();
    const qint64 phash = getPHash(path);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    // phash finds the row by its key; the extra path test keeps a colliding path's row unchanged.
    // The other single-row updates here follow the same pattern.
    const auto query = _queryManager.get(PreparedSqlQueryManager::LocalMetadataUpdate,
        QByteArrayLiteral("UPDATE metadata SET inode=?2, modtime=?3, filesize=?4 WHERE phash == ?1 AND path == ?5;"), _db);
    if (!query)
        return false;
    query->bindValue(1, phash);
    query->bindValue(2, inode);
    query->bindValue(3, modtime);
    query->bindValue(4, size);
    query->bindValue(5, path);
    return query->exec();
}

// Sets or clears the flag whatever its old value. Use markFileRecordHydratingIfClear when the
// caller must know whether it was the one to set it.
bool SyncJournalDb::setFileRecordHydrating(const QString &filename, bool hydrating)
{
    QMutexLocker locker(&_mutex);
    const QByteArray path = filename.toUtf8();
    if (!checkConnect())
        return false;
    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordHydratingUpdate,
        QByteArrayLiteral("UPDATE metadata SET hydrating=?2 WHERE phash == ?1 AND path == ?3;"), _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(path));
    query->bindValue(2, hydrating ? 1 : 0);
    query->bindValue(3, path);
    return query->exec();
}

// Tests and sets the flag in one statement, so of several callers for the same path just one gets
// true until the flag is cleared. False covers a flag already set, a missing record and a failed
// statement.
bool SyncJournalDb::markFileRecordHydratingIfClear(const QString &filename)
{
    QMutexLocker locker(&_mutex);
    const QByteArray path = filename.toUtf8();
    if (!checkConnect())
        return false;
    // The NULL test is needed because NULL == 0 is not true in SQL, and such a row could then not
    // be marked.
    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordHydratingSetIfClear,
        QByteArrayLiteral("UPDATE metadata SET hydrating=1 WHERE phash == ?1 AND path == ?2 "
                          "AND (hydrating IS NULL OR hydrating == 0);"),
        _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(path));
    query->bindValue(2, path);
    return query->exec() && query->numRowsAffected() == 1;
}

bool SyncJournalDb::setFileRecordType(const QString &filename, ItemType type)
{
    QMutexLocker locker(&_mutex);
    const QByteArray path = filename.toUtf8();
    if (!checkConnect())
        return false;
    // setFileRecordTypeAndPinState uses the same key with the same SQL; keep the two texts alike.
    const auto query = _queryManager.get(PreparedSqlQueryManager::FileRecordTypeUpdate,
        QByteArrayLiteral("UPDATE metadata SET type=?2 WHERE phash == ?1 AND path == ?3;"), _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(path));
    query->bindValue(2, int(type));
    query->bindValue(3, path);
    return query->exec();
}

bool SyncJournalDb::setFileRecordTypeAndPinState(const QString &filename, ItemType type, PinState pinState)
{
    // Without an inode, the statement that leaves the inode column alone is chosen.
    return setFileRecordTypeAndPinState(filename, type, std::nullopt, pinState);
}

bool SyncJournalDb::setFileRecordTypeInodeAndPinState(
    const QString &filename, ItemType type, quint64 inode, PinState pinState)
{
    // The inode is always passed on here, so even 0 is written to the row.
    return setFileRecordTypeAndPinState(filename, type, inode, pinState);
}

bool SyncJournalDb::setFileRecordTypeAndPinState(
    const QString &filename, ItemType type, std::optional<quint64> inode, PinState pinState)
{
    QMutexLocker locker(&_mutex);
    const QByteArray path = filename.toUtf8();
    if (!checkConnect())
        return false;
    // Both tables change together or not at all: a false return from any step below also undoes
    // the type update already made. A missing metadata row is not a failure, so the pin state is
    // then stored alone.
    return changeAllOrNothing(inode ? QByteArrayLiteral("typeinodeandpin") : QByteArrayLiteral("typeandpin"), [&] {
        const auto recordQuery = inode
            ? _queryManager.get(PreparedSqlQueryManager::FileRecordTypeAndInodeUpdate,
                QByteArrayLiteral("UPDATE metadata SET type=?2, inode=?4 WHERE phash == ?1 AND path == ?3;"), _db)
            : _queryManager.get(PreparedSqlQueryManager::FileRecordTypeUpdate,
                QByteArrayLiteral("UPDATE metadata SET type=?2 WHERE phash == ?1 AND path == ?3;"), _db);
        if (!recordQuery)
            return false;
        recordQuery->bindValue(1, getPHash(path));
        recordQuery->bindValue(2, int(type));
        recordQuery->bindValue(3, path);
        // The parameter ?4 exists only in the statement that sets the inode.
        if (inode)
            recordQuery->bindValue(4, *inode);
        if (!recordQuery->exec())
            return false;
        const auto pinQuery = _queryManager.get(PreparedSqlQueryManager::PinStateUpsert,
            QByteArrayLiteral("INSERT OR REPLACE INTO flags(path, pinState) VALUES(?1, ?2);"), _db);
        if (!pinQuery)
            return false;
        pinQuery->bindValue(1, path);
        pinQuery->bindValue(2, static_cast<int>(pinState));
        return pinQuery->exec();
    });
}

// Tells which kinds of file exist at or below a path, or in the whole table for an empty one. An
// empty Optional means the query failed; a result with neither flag set means that no such files
// were found.
Optional<SyncJournalDb::HydrationPresence> SyncJournalDb::hasHydratedOrDehydratedFiles(const QByteArray &filename)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};

    // DISTINCT returns one row per item type, so the loop below stays short however many files the
    // folder holds.
    const auto query = _queryManager.get(PreparedSqlQueryManager::ItemTypesBelowSelect,
        QByteArrayLiteral("SELECT DISTINCT type FROM metadata WHERE ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) "
                          "OR ?1 == '');"),
        _db);
    if (!query)
        return {};
    query->bindValue(1, filename);
    if (!query->exec())
        return {};

    HydrationPresence result;
    forever {
        const auto next = query->next();
        if (!next.ok)
            return {};
        if (!next.hasRow)
            return result;
        switch (query->intValue(0)) {
        // Types that mark a pending change count as the state before it: a file waiting for
        // dehydration is still hydrated, and a placeholder waiting for download is still
        // dehydrated.
        case ItemTypeFile:
        case ItemTypeVirtualFileDehydration:
            result.hasHydrated = true;
            break;
        case ItemTypeVirtualFile:
        case ItemTypeVirtualFileDownload:
            result.hasDehydrated = true;
            break;
        default:
            break;
        }
    }
}

// Resets the flag across the whole table, after which markFileRecordHydratingIfClear can succeed
// again for every recorded path.
bool SyncJournalDb::cancelAllHydrations()
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Clearing every hydrating flag";
    if (!checkConnect())
        return false;
    // Rows with NULL do not match "hydrating != 0" and stay NULL, which the marking statement
    // treats as clear as well.
    SqlQuery query(QByteArrayLiteral("UPDATE metadata SET hydrating=0 WHERE hydrating != 0;"), _db);
    return query.exec();
}

} // namespace LNT
