#pragma once

#include "annotatedrecursivemutex.h"
#include "lntsql.h"
#include "preparedsqlquerymanager.h"
#include "tidellib.h"

// Record types of the journal
#include "conflictrecord.h"
#include "pinstate.h"
#include "result.h"
#include "syncjournalerrorblacklistrecord.h"
#include "syncjournalfilerecord.h"

#include <QByteArrayList>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <functional>
#include <optional>

namespace LNT {

TIDEL_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcDb)

/// The journal of one sync folder: an SQLite database inside the folder that
/// remembers between runs what both sides looked like after the last sync.
///
/// The database opens lazily at the first operation that needs it. Every public
/// operation runs under one recursive lock, so the journal may be shared by
/// threads; its SQLite connection has no mutex of its own.
class TIDEL_EXPORT SyncJournalDb : public QObject
{
    Q_OBJECT
public:
    explicit SyncJournalDb(const QString &dbFilePath, QObject *parent = nullptr);
    ~SyncJournalDb() override;

    /// The journal's file name (not a path) for a user, server URL and remote
    /// folder: ".sync_" + 12 hexadecimal digits + ".db". Warns when the local
    /// folder does not let it create that file.
    static QString makeDbName(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user);
    /// Moves a journal kept under the older name in `localPath` (ending in "/")
    /// to `absoluteJournalPath`. True when there was nothing to move or it moved.
    static bool maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath);
    /// The 64-bit key of a path's file record.
    static qint64 getPHash(const QByteArray &path);

    /// Opens the database now; false when it cannot be used.
    bool open();
    bool isOpen();
    bool exists();
    QString databaseFilePath() const;
    /// Commits the open transaction (if any), finalises every statement and closes
    /// the connection. The next operation opens it again.
    void close();

    /// A commit point: commits the open transaction and, unless told otherwise,
    /// begins the next one. False when the COMMIT or the BEGIN failed.
    bool commit(const QString &context, bool startTrans = true);
    /// Commits and begins a new transaction when one is open; otherwise only begins one.
    bool commitIfNeededAndStartNewTransaction(const QString &context);

    /// Copies the write-ahead log into the database file. Needs an open journal.
    bool walCheckpoint();
    void clearEtagStorageFilter();

    /// Marks every directory record's etag invalid, so that the next discovery
    /// lists every directory on the server again.
    void forceRemoteDiscoveryNextSync();
    /// The number of file records on the connection as it is (no opening); -1 on failure.
    int getFileRecordCount();
    /// Whether a sync run of this folder has ever completed: a fact of the
    /// journal's history that no removal of records undoes. None when the
    /// journal cannot answer.
    Optional<bool> firstSyncCompleted();
    /// Records that a run has completed; true once the fact is in the open
    /// transaction (the caller's next commit makes it durable).
    bool setFirstSyncCompleted();

    // ---------------------------------------------------------------------
    // File records. Lookups that find nothing succeed with an invalid record;
    // false means a database failure. The callbacks run under the journal's lock
    // while a statement is being stepped: they may call other operations, but
    // not start the same kind of lookup or listing again.

    using FileRecordCallback = std::function<void(const SyncJournalFileRecord &)>;

    /// Which kinds of items lie at or below a path.
    struct HydrationPresence
    {
        bool hasHydrated = false; // files, and files about to become placeholders
        bool hasDehydrated = false; // placeholders, also those about to be downloaded
    };

    /// Inserts or replaces the record's row. Refuses (false) to replace the row of
    /// another path that shares the path hash.
    bool setFileRecord(const SyncJournalFileRecord &record);
    /// Only a row whose path is exactly `path` is returned.
    bool getFileRecord(const QByteArray &path, SyncJournalFileRecord *record);
    bool getFileRecord(const QString &path, SyncJournalFileRecord *record) { return getFileRecord(path.toUtf8(), record); }
    bool getFileRecordByInode(quint64 inode, SyncJournalFileRecord *record);
    bool getFileRecordsByFileId(const QByteArray &fileId, const FileRecordCallback &rowCallback);
    /// Every record strictly below `path` (every record for the empty path), each
    /// directory directly before its contents.
    bool getFilesBelowPath(const QByteArray &path, const FileRecordCallback &rowCallback);
    /// The direct children of `path` (the top of the folder for the empty path).
    bool listFilesInPath(const QByteArray &path, const FileRecordCallback &rowCallback);
    /// Deletes the row of `filename`, and with `recursively` every row below it.
    bool deleteFileRecord(const QString &filename, bool recursively = false);
    /// Moves the row of `from` and every row below it to the same place below
    /// `to`, as a folder's rename moves its content: all of them or none, inside
    /// the open transaction. Rows left at or below `to` are replaced.
    bool moveFileRecords(const QString &from, const QString &to);
    bool updateFileRecordChecksum(const QString &filename, const QByteArray &contentChecksum, const QByteArray &contentChecksumType);
    /// Replaces inode, modification time and size of an existing row.
    bool updateLocalMetadata(const QString &filename, qint64 modtime, qint64 size, quint64 inode);
    // Single-column changes of one record, for writers on other threads: a
    // whole record read and written back would undo what was written between.
    /// Sets the record's hydrating flag; false when the journal fails.
    bool setFileRecordHydrating(const QString &filename, bool hydrating);
    /// Sets the hydrating flag where it is clear; true only when this call set
    /// it (there is a record and no hydration was marked yet).
    bool markFileRecordHydratingIfClear(const QString &filename);
    /// Sets the record's item type; false when the journal fails.
    bool setFileRecordType(const QString &filename, ItemType type);
    /// Sets the record's item type (when there is a record) and the path's own
    /// pin state in one step: a crash never leaves the one without the other.
    /// False when the journal fails; nothing is changed then.
    bool setFileRecordTypeAndPinState(const QString &filename, ItemType type, PinState pinState);
    /// The same, giving the record the inode as well: for a file put in the
    /// place of the one recorded, whose inode is freed.
    bool setFileRecordTypeInodeAndPinState(const QString &filename, ItemType type, quint64 inode, PinState pinState);
    /// None when the journal cannot answer.
    Optional<HydrationPresence> hasHydratedOrDehydratedFiles(const QByteArray &filename);
    /// Clears the hydration flag of every record; false when the journal fails.
    bool cancelAllHydrations();

    // ---------------------------------------------------------------------
    // Transfer resume data: what an interrupted download or chunked upload needs
    // to continue. Writing an info whose `_valid` is false deletes the row.

    struct DownloadInfo
    {
        QString _tmpfile;
        QByteArray _etag;
        int _errorCount = 0;
        bool _valid = false;
        /// The file that a hydration renames into place, as it is right before
        /// that rename (the time set, the checksum proved): what a run killed
        /// before the file's record leaves the next run to record. A size of
        /// -1 while the download has not come that far.
        qint64 _landedSize = -1;
        qint64 _landedModtime = 0;
        QByteArray _landedChecksum;
        bool hasLanded() const { return _landedSize >= 0; }
    };
    struct UploadInfo
    {
        int _chunk = 0;
        uint _transferid = 0;
        qint64 _size = 0;
        qint64 _modtime = 0;
        int _errorCount = 0;
        bool _valid = false;
        QByteArray _contentChecksum;
    };

    DownloadInfo getDownloadInfo(const QString &file);
    void setDownloadInfo(const QString &file, const DownloadInfo &info);
    /// Deletes the rows of every path not in `keep` and returns them, so that the
    /// caller can remove their temporary files; empty when the deletion failed.
    QVector<DownloadInfo> getAndDeleteStaleDownloadInfos(const QSet<QString> &keep);
    int downloadInfoCount();
    UploadInfo getUploadInfo(const QString &file);
    void setUploadInfo(const QString &file, const UploadInfo &info);
    /// Deletes the rows of every path not in `keep` and returns their transfer ids.
    QVector<uint> deleteStaleUploadInfos(const QSet<QString> &keep);

    // ---------------------------------------------------------------------
    // Error blacklist

    /// An invalid record when there is no entry. Ignores letter case on
    /// case-preserving file systems; the record carries `file` as asked.
    SyncJournalErrorBlacklistRecord errorBlacklistEntry(const QString &file);
    void setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &record);
    void wipeErrorBlacklistEntry(const QString &file);
    void wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category);
    /// The number of entries deleted; -1 on failure.
    int wipeErrorBlacklist();
    /// Deletes every entry whose path is not in `keep`.
    bool deleteStaleErrorBlacklistEntries(const QSet<QString> &keep);
    int errorBlackListEntryCount();
    /// Deletes the pin states of paths (other than the root) without a file record.
    void deleteStaleFlagsEntries();

    // ---------------------------------------------------------------------
    // Pending polls, selective-sync lists and discovery hints

    /// An upload whose server job has to be polled; an empty `_url` deletes the
    /// file's rows when written.
    struct PollInfo
    {
        QString _file;
        QString _url;
        qint64 _modtime = 0;
        qint64 _fileSize = 0;
    };

    /// Stored as an integer; the values never change.
    enum SelectiveSyncListType {
        SelectiveSyncBlackList = 1, // folders not synchronised
        SelectiveSyncWhiteList = 2,
    };

    QVector<PollInfo> getPollInfos();
    void setPollInfo(const PollInfo &info);
    /// The folders of one list, each ending in "/". `ok` tells a failure apart
    /// from an empty list.
    QStringList getSelectiveSyncList(SelectiveSyncListType type, bool *ok);
    /// Replaces one list as a whole and commits: on any failure the old list stays
    /// and the result is false.
    bool setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list);
    /// Makes the next discovery list the path and its ancestor directories on the
    /// server again; until the filter is cleared, records written for them keep
    /// an invalid etag.
    void schedulePathForRemoteDiscovery(const QByteArray &fileName);
    /// Also keeps the next discovery from taking items at or below `path` for moved ones.
    void avoidRenamesOnNextSync(const QByteArray &path);

    // ---------------------------------------------------------------------
    // Checksum-type names and the server's data fingerprint

    /// The name of a checksum type id; empty when there is none.
    QByteArray getChecksumType(int checksumTypeId);
    /// The fingerprint last stored; empty when none was.
    QByteArray dataFingerprint();
    void setDataFingerprint(const QByteArray &dataFingerprint);

    // ---------------------------------------------------------------------
    // Conflict records

    void setConflictRecord(const ConflictRecord &record);
    /// An invalid record when the path has none.
    ConflictRecord conflictRecord(const QByteArray &path);
    void deleteConflictRecord(const QByteArray &path);
    QByteArrayList conflictRecordPaths();
    /// The path of the file a conflict copy was made from: by the record's base
    /// file id, else by the conflict-file name; empty when neither tells.
    QByteArray conflictFileBaseName(const QByteArray &conflictName);

    // ---------------------------------------------------------------------
    // Pin states and virtual-file marking

    /// Access to the pin states stored per path. Queries give none when the
    /// journal cannot answer.
    class TIDEL_EXPORT PinStateInterface
    {
    public:
        /// The state stored for exactly this path; `FromParent` when there is none.
        Optional<PinState> rawForPath(const QByteArray &path);
        /// The state in force: the path's own or that of its nearest ancestor;
        /// `KeepLocal` when nothing is stored.
        Optional<PinState> effectiveForPath(const QByteArray &path);
        /// As `effectiveForPath`, but `FromParent` when something below the path
        /// has a different state.
        Optional<PinState> effectiveForPathRecursive(const QByteArray &path);
        void setForPath(const QByteArray &path, PinState state);
        /// Deletes the states of the path and of everything below it (every state for the root).
        void wipeForPathAndBelow(const QByteArray &path);
        Optional<QVector<QPair<QByteArray, PinState>>> rawList();

    private:
        /// Under the journal's lock: the cached statement `key` with `path` bound
        /// to ?1, handed to `run`; nothing runs when the journal cannot be opened.
        void runForPath(PreparedSqlQueryManager::Key key, const QByteArray &sql, const QByteArray &path,
            const std::function<void(SqlQuery &)> &run);

        explicit PinStateInterface(SyncJournalDb *db)
            : _db(db)
        {
        }
        SyncJournalDb *_db;
        friend class SyncJournalDb;
    };

    PinStateInterface internalPinStates() { return PinStateInterface(this); }
    /// Turns every placeholder below `path` into one to be downloaded and makes
    /// the next discovery list the affected directories on the server again.
    void markVirtualFileForDownloadRecursively(const QByteArray &path);
    /// Deletes every file record.
    void clearFileTable();

    /// Failure injection for tests: when 0 or more, counts down on every opening
    /// check, and the check that finds it at 0 fails. -1 disables it.
    int _simulatedFailureCountdown = -1;

private:
    /// The record's type (and inode, when given) and the path's pin state, in one transaction.
    bool setFileRecordTypeAndPinState(const QString &filename, ItemType type, std::optional<quint64> inode, PinState pinState);
    bool checkConnect();
    bool sqlFail(const QString &log, const SqlQuery &query);
    /// Ends a failed opening: the open transaction is rolled back and the connection closed.
    bool abandonOpening();
    /// `close` after a failed operation, so that the next one opens the journal
    /// afresh; the etag storage filter of the running sync stays.
    void closeAfterFailure();

    bool startTransaction();
    bool commitTransaction();
    void rollbackTransaction();
    void forgetUncommittedChecksumTypes();
    bool commitInternal(const QString &context, bool startTrans = true);
    // Runs `change` inside a savepoint of that name: when it reports failure, all
    // it did is undone, and the rest of the open transaction stays.
    bool changeAllOrNothing(const QByteArray &savepoint, const std::function<bool()> &change);

    /// Runs the invalidation with `query`; false when the statement failed.
    bool forceRemoteDiscoveryNextSyncLocked(SqlQuery &query);

    struct StructureStep;
    bool runStructureSteps(const QVector<QByteArray> &columns, const StructureStep *steps, size_t count);
    QVector<QByteArray> tableColumns(const QByteArray &table);
    bool updateDatabaseStructure();
    bool updateMetadataTableStructure();
    bool updateErrorBlacklistTableStructure();

    // Record operations' helpers; they run under the caller's lock.
    int mapChecksumType(const QByteArray &checksumType);
    static bool deleteBatch(SqlQuery &query, const QStringList &entries, const QString &name);

    SqlDatabase _db;
    QString _dbFile;
    /// `_dbFile` in the file system's encoding, for the check behind every operation.
    QByteArray _encodedDbFile;
    AnnotatedRecursiveMutex _mutex;
    QMap<QByteArray, int> _checksumTypeCache;
    int _transaction = 0;
    bool _metadataTableIsEmpty = false;
    QList<QByteArray> _etagStorageFilter;
    QByteArray _journalMode;
    PreparedSqlQueryManager _queryManager;
};

TIDEL_EXPORT bool operator==(const SyncJournalDb::DownloadInfo &lhs, const SyncJournalDb::DownloadInfo &rhs);
TIDEL_EXPORT bool operator==(const SyncJournalDb::UploadInfo &lhs, const SyncJournalDb::UploadInfo &rhs);

} // namespace LNT
