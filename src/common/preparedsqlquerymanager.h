#pragma once

#include "lntsql.h"
#include "tidellib.h"

namespace LNT {

/// One use of a cached statement. Converts to bool when the statement is usable;
/// resets the statement and its bindings when the use ends, however it ends.
class TIDEL_EXPORT PreparedSqlQuery
{
public:
    PreparedSqlQuery(PreparedSqlQuery &&other) noexcept;
    PreparedSqlQuery &operator=(PreparedSqlQuery &&) = delete;
    ~PreparedSqlQuery();

    explicit operator bool() const { return _ok; }

    SqlQuery *operator->() const
    {
        Q_ASSERT(_ok);
        return _query;
    }
    SqlQuery &operator*() const &
    {
        Q_ASSERT(_ok);
        return *_query;
    }

private:
    PreparedSqlQuery(SqlQuery *query, bool ok = true);

    SqlQuery *_query;
    bool _ok;

    friend class PreparedSqlQueryManager;
};

/// The journal's frequent statements, prepared once per opening and reused,
/// each addressed by a fixed key. Used only under the journal's lock.
class TIDEL_EXPORT PreparedSqlQueryManager
{
    Q_DISABLE_COPY(PreparedSqlQueryManager)
public:
    enum Key {
        FileRecordByPhash = 0,
        FileRecordByInode,
        FileRecordsByFileId,
        FileRecordsBelowPath,
        FileRecordsAll,
        FileRecordsInDirectory,
        FileRecordUpsert,
        FileRecordChecksumUpdate,
        LocalMetadataUpdate,
        DownloadInfoSelect,
        DownloadInfoUpsert,
        DownloadInfoDelete,
        UploadInfoSelect,
        UploadInfoUpsert,
        UploadInfoDelete,
        FileRecordDelete,
        FileRecordsDeleteBelow,
        ErrorBlacklistSelect,
        ErrorBlacklistUpsert,
        SelectiveSyncListSelect,
        ChecksumTypeIdSelect,
        ChecksumTypeNameSelect,
        ChecksumTypeInsert,
        DataFingerprintSelect,
        DataFingerprintDelete,
        DataFingerprintInsert,
        ConflictRecordSelect,
        ConflictRecordUpsert,
        ConflictRecordDelete,
        PinStateRawSelect,
        PinStateEffectiveSelect,
        PinStatesBelowSelect,
        ItemTypesBelowSelect,
        PinStateUpsert,
        PinStatesWipe,
        FileRecordHydratingUpdate,
        FileRecordHydratingSetIfClear,
        FileRecordTypeUpdate,
        FileRecordTypeAndInodeUpdate,

        PreparedQueryCount
    };

    PreparedSqlQueryManager() = default;

    /// The slot must already hold a prepared statement; otherwise the process ends.
    PreparedSqlQuery get(Key key);
    /// Prepares the slot with `sql` on `db` unless it already holds a statement:
    /// the key alone decides which statement runs. A slot belongs to one database.
    PreparedSqlQuery get(Key key, const QByteArray &sql, SqlDatabase &db);

private:
    SqlQuery _queries[PreparedQueryCount];
};

} // namespace LNT
