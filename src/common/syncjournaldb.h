#pragma once

#include "lntsql.h"
#include "preparedsqlquerymanager.h"
#include "tidellib.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QUrl>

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

    /// Failure injection for tests: when 0 or more, counts down on every opening
    /// check, and the check that finds it at 0 fails. -1 disables it.
    int _simulatedFailureCountdown = -1;

private:
    bool checkConnect();
    bool sqlFail(const QString &log, const SqlQuery &query);
    /// Ends a failed opening: the open transaction is rolled back and the connection closed.
    bool abandonOpening();

    bool startTransaction();
    bool commitTransaction();
    void rollbackTransaction();
    bool commitInternal(const QString &context, bool startTrans = true);

    void forceRemoteDiscoveryNextSyncLocked();

    struct StructureStep;
    bool runStructureSteps(const QVector<QByteArray> &columns, const StructureStep *steps, size_t count);
    QVector<QByteArray> tableColumns(const QByteArray &table);
    bool updateDatabaseStructure();
    bool updateMetadataTableStructure();
    bool updateErrorBlacklistTableStructure();

    SqlDatabase _db;
    QString _dbFile;
    QRecursiveMutex _mutex;
    QMap<QByteArray, int> _checksumTypeCache;
    int _transaction = 0;
    bool _metadataTableIsEmpty = false;
    QList<QByteArray> _etagStorageFilter;
    QByteArray _journalMode;
    PreparedSqlQueryManager _queryManager;
};

} // namespace LNT
