#include "syncjournaldb.h"

#include "asserts.h"
#include "c_jhash.h"
#include "filesystembase.h"
#include "utility.h"
#include "version.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <sqlite3.h>

#include <unistd.h>

#include <initializer_list>
#include <iterator>

namespace LNT {

Q_LOGGING_CATEGORY(lcDb, "common.database", QtInfoMsg)

namespace {

    // These four go into the version table. Major, minor and patch are also compared with the
    // stored row at each opening, while the build number is only stored.
    const int journalVersionMajor = TIDEL_VERSION_MAJOR;
    const int journalVersionMinor = TIDEL_VERSION_MINOR;
    const int journalVersionPatch = TIDEL_VERSION_PATCH;
    const int journalVersionBuild = TIDEL_VERSION_BUILD;

    // Values from the environment end up inside PRAGMA statements, so only the
    // words SQLite defines for each pragma are accepted.
    QByteArray pragmaValueFromEnvironment(const char *variable, std::initializer_list<const char *> knownValues)
    {
        const QByteArray value = qgetenv(variable).trimmed();
        if (value.isEmpty())
            return {};
        for (const char *known : knownValues) {
            // The comparison ignores case, but the value is returned as it was spelled in the
            // environment. Code that tests for a mode later therefore has to ignore case as well,
            // as the choice of the synchronous mode does.
            if (qstricmp(value.constData(), known) == 0)
                return value;
        }
        qCWarning(lcDb) << "Ignoring" << variable << "with the value" << value << "that SQLite does not know for it";
        return {};
    }

    const QByteArray &envJournalMode()
    {
        // Read once, at the first use in the process, so changing the variable afterwards has no
        // effect. An empty result means that the path decides the mode through defaultJournalMode.
        static const QByteArray value = pragmaValueFromEnvironment("LANTERNA_SQLITE_JOURNAL_MODE",
            { "DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF" });
        return value;
    }

    const QByteArray &lockingModeEnv()
    {
        static const QByteArray value = [] {
            const QByteArray mode = pragmaValueFromEnvironment("LANTERNA_SQLITE_LOCKING_MODE", { "NORMAL", "EXCLUSIVE" });
            return mode.isEmpty() ? QByteArrayLiteral("EXCLUSIVE") : mode;
        }();
        return value;
    }

    const QByteArray &envTempStore()
    {
        static const QByteArray value = pragmaValueFromEnvironment("LANTERNA_SQLITE_TEMP_STORE",
            { "DEFAULT", "FILE", "MEMORY", "0", "1", "2" });
        return value;
    }

    // Decides by the path prefix alone: "/Volumes/share/.sync_x.db" gets DELETE,
    // "/Users/me/.sync_x.db" gets WAL. A local disk mounted below /Volumes is treated like a
    // network volume.
    QByteArray defaultJournalMode(const QString &dbPath)
    {
        // Network volumes do not support the shared memory of the write-ahead log.
        if (dbPath.startsWith(QLatin1String("/Volumes/"))) {
            qCInfo(lcDb) << "Mounted sync dir, do not use WAL for" << dbPath;
            return QByteArrayLiteral("DELETE");
        }
        return QByteArrayLiteral("WAL");
    }

    // parent_hash(path): the path hash of everything before the last "/", which
    // is the phash of the parent directory's record. The metadata_parent index is
    // built on it, so it must stay deterministic.
    void parentHashFunction(sqlite3_context *context, int, sqlite3_value **arguments)
    {
        // The text has to be fetched before the size: sqlite3_value_text may convert the value to
        // UTF-8, and sqlite3_value_bytes then gives the length of that converted form.
        const auto *text = sqlite3_value_text(arguments[0]);
        const int size = sqlite3_value_bytes(arguments[0]);
        // Stays 0 when there is no slash, so entries at the top level get the hash of an empty
        // path. For "a/b/c.txt" the scan from the end stops at index 3, and the first 3 bytes,
        // "a/b", are hashed.
        int parentLength = 0;
        for (int i = size - 1; i >= 0; --i) {
            if (text[i] == '/') {
                parentLength = i;
                break;
            }
        }
        sqlite3_result_int64(context, static_cast<sqlite3_int64>(c_jhash64(text, static_cast<uint64_t>(parentLength), 0)));
    }

    // The metadata table has to stay first, because checkConnect falls back to the DELETE journal
    // mode only when creating that table fails. IF NOT EXISTS leaves an existing table as it is,
    // so a column added here reaches new journals only; older ones need a matching step in the
    // structure update.
    const char *const createTableStatements[][2] = {
        { "metadata",
            "CREATE TABLE IF NOT EXISTS metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,uid INTEGER,gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),PRIMARY KEY(phash));" },
        { "downloadinfo",
            "CREATE TABLE IF NOT EXISTS downloadinfo(path VARCHAR(4096),tmpfile VARCHAR(4096),etag VARCHAR(32),errorcount INTEGER,PRIMARY KEY(path));" },
        { "uploadinfo",
            "CREATE TABLE IF NOT EXISTS uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,errorcount INTEGER,size INTEGER(8),modtime INTEGER(8),contentChecksum TEXT,PRIMARY KEY(path));" },
        { "blacklist",
            "CREATE TABLE IF NOT EXISTS blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],lastTryModtime INTEGER[8],retrycount INTEGER,errorstring VARCHAR[4096],PRIMARY KEY(path));" },
        { "async_poll",
            "CREATE TABLE IF NOT EXISTS async_poll(path VARCHAR(4096),modtime INTEGER(8),filesize BIGINT,pollpath VARCHAR(4096));" },
        { "selectivesync", "CREATE TABLE IF NOT EXISTS selectivesync (path VARCHAR(4096),type INTEGER);" },
        { "checksumtype", "CREATE TABLE IF NOT EXISTS checksumtype(id INTEGER PRIMARY KEY,name TEXT UNIQUE);" },
        { "datafingerprint", "CREATE TABLE IF NOT EXISTS datafingerprint(fingerprint TEXT UNIQUE);" },
        { "flags", "CREATE TABLE IF NOT EXISTS flags (path TEXT PRIMARY KEY,pinState INTEGER);" },
        { "conflicts",
            "CREATE TABLE IF NOT EXISTS conflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,baseModtime INTEGER);" },
        { "version",
            "CREATE TABLE IF NOT EXISTS version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),custom VARCHAR(256));" },
        { "journalfacts", "CREATE TABLE IF NOT EXISTS journalfacts(name TEXT PRIMARY KEY,value INTEGER);" },
    };

    /// The fact (in table journalfacts) that a run of the folder has completed:
    /// files met on both sides without a record are no longer copies made by
    /// hand before the first sync.
    const QByteArray firstSyncCompletedFact = QByteArrayLiteral("firstSyncCompleted");

} // namespace

// Only stores the path and picks the journal mode; the file is not touched until the first
// checkConnect. The encoded copy of the path serves the access() test there and has to name the
// same file as _dbFile.
SyncJournalDb::SyncJournalDb(const QString &dbFilePath, QObject *parent)
    : QObject(parent)
    , _dbFile(dbFilePath)
    , _encodedDbFile(QFile::encodeName(dbFilePath))
{
    // A mode from the environment wins over the one derived from the path. checkConnect may still
    // replace it with DELETE, and the replacement then holds for later openings by this object
    // too.
    _journalMode = envJournalMode().isEmpty() ? defaultJournalMode(_dbFile) : envJournalMode();
}

SyncJournalDb::~SyncJournalDb()
{
    // Goes through close() so that a transaction still running is committed rather than dropped
    // with the connection.
    close();
}

// The name depends only on user, URL and remote path, so the same connection finds its journal
// again. Six digest bytes give 12 hex digits, which makes a name of 21 characters: ".sync_", the
// digits and ".db". The digest serves to tell connections apart within one folder.
QString SyncJournalDb::makeDbName(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user)
{
    const QString key = QStringLiteral("%1@%2:%3").arg(user, remoteUrl.toString(), remotePath);
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5);
    const QString journalName = QStringLiteral(".sync_") + QString::fromLatin1(digest.left(6).toHex()) + QStringLiteral(".db");

    // Make sure the folder lets us create the journal there.
    QFile probe(QDir(localPath).filePath(journalName));
    // An existing journal is left untouched. Otherwise opening the probe creates the file, and it
    // is removed again at once so that no empty journal stays behind. A failed probe is only
    // logged, and the name is returned all the same.
    if (!probe.exists()) {
        if (probe.open(QIODevice::ReadWrite)) {
            probe.close();
            probe.remove();
        } else {
            qCWarning(lcDb) << "Could not find a writable database path" << probe.fileName() << probe.errorString();
        }
    }
    return journalName;
}

// Returns true when there is nothing to migrate as well as after a completed move; false means
// that a file could not be removed or renamed. No connection may have either journal open
// meanwhile.
bool SyncJournalDb::maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath)
{
    // The name is appended directly, so localPath has to end with a slash.
    const QString oldDbName = localPath + QStringLiteral(".tidel_journal.db");
    if (!FileSystem::fileExists(oldDbName))
        return true;

    const QString oldDbNameShm = oldDbName + QStringLiteral("-shm");
    const QString oldDbNameWal = oldDbName + QStringLiteral("-wal");
    const QString newDbName = absoluteJournalPath;
    const QString newDbNameShm = newDbName + QStringLiteral("-shm");
    const QString newDbNameWal = newDbName + QStringLiteral("-wal");

    // While an old journal exists it takes precedence, and whatever lies at the new name is
    // removed first. The companions have to go too: a leftover WAL beside the moved database would
    // belong to different contents.
    const std::pair<QString, const char *> staleFiles[] = {
        { newDbName, "Database migration: Could not remove db file" },
        { newDbNameWal, "Database migration: Could not remove db WAL file" },
        { newDbNameShm, "Database migration: Could not remove db SHM file" },
    };
    for (const auto &[path, warning] : staleFiles) {
        QString error;
        if (FileSystem::fileExists(path) && !FileSystem::remove(path, &error)) {
            qCWarning(lcDb) << warning << path << "due to" << error;
            return false;
        }
    }

    // The companions move with the database; a journal closed cleanly has none.
    const std::pair<QString, QString> moves[] = {
        { oldDbName, newDbName },
        { oldDbNameWal, newDbNameWal },
        { oldDbNameShm, newDbNameShm },
    };
    for (const auto &[from, to] : moves) {
        // The database itself was found at the start, so only its companions may be absent. An
        // existing WAL must move along, since it can hold committed transactions that are not yet
        // in the database file.
        if (from != oldDbName && !FileSystem::fileExists(from))
            continue;
        QString error;
        if (!FileSystem::rename(from, to, &error)) {
            qCWarning(lcDb) << "Database migration: could not rename " << from << "to" << to << ":" << error;
            return false;
        }
    }

    qCInfo(lcDb) << "Journal successfully migrated from" << oldDbName << "to" << newDbName;
    return true;
}

qint64 SyncJournalDb::getPHash(const QByteArray &path)
{
    // Has to give the same hash as parentHashFunction, with the same seed of 0 and the length in
    // bytes: the parent_hash of "a/b/c.txt" must equal getPHash("a/b"), or looking up children by
    // their parent's phash would find nothing.
    return static_cast<qint64>(c_jhash64(reinterpret_cast<const uint8_t *>(path.constData()), static_cast<uint64_t>(path.size()), 0));
}

bool SyncJournalDb::exists()
{
    QMutexLocker locker(&_mutex);
    return !_dbFile.isEmpty() && QFile::exists(_dbFile);
}

QString SyncJournalDb::databaseFilePath() const
{
    return _dbFile;
}

bool SyncJournalDb::open()
{
    // checkConnect and the other helpers without a locker expect the caller to hold _mutex. Some
    // methods reached from there, such as getFileRecordCount and close, lock it again in the same
    // thread, so the mutex has to be recursive.
    QMutexLocker locker(&_mutex);
    return checkConnect();
}

bool SyncJournalDb::isOpen()
{
    QMutexLocker locker(&_mutex);
    // Reports the state of the connection only; it neither connects nor notices that the file has
    // disappeared, which checkConnect does.
    return _db.isOpen();
}

// Returns false in every case, so callers can write "return sqlFail(...)". The connection is
// closed afterwards, and the caller must not run further statements of the same job on it. Only
// errors other than busy or locked reach the ASSERT.
bool SyncJournalDb::sqlFail(const QString &log, const SqlQuery &query)
{
    // Whatever the failed statement was part of must not become durable half done.
    rollbackTransaction();
    if (query.isBusyOrLocked()) {
        // Another process using the journal is no fault of ours: the caller sees
        // the failure and may try again later.
        qCWarning(lcDb) << "SQL Error" << log << "- the database is busy or locked by another process:" << query.error();
        _db.close();
        return false;
    }
    qCWarning(lcDb) << "SQL Error" << log << query.error();
    _db.close();
    ASSERT(false);
    return false;
}

// The counterpart of sqlFail for steps that have no failed SqlQuery at hand, such as beginning or
// committing a transaction or preparing the managed statements. It does not assert.
bool SyncJournalDb::abandonOpening()
{
    // Asked before the rollback, whose own outcome could replace the error state of the
    // connection.
    if (_db.isBusyOrLocked())
        qCWarning(lcDb) << "Cannot open the journal" << _dbFile << "- the database is busy or locked by another process:" << _db.error();
    rollbackTransaction();
    _db.close();
    return false;
}

// Needs _mutex held. It returns at once when the connection is open and its file still exists;
// otherwise it goes through the whole opening. It is also entered again during the opening, by
// tableColumns and by the fallback to another journal mode.
bool SyncJournalDb::checkConnect()
{
    // A countdown of 2 lets two calls through and fails the third: it goes from 2 to 1 to 0, and
    // at 0 the call fails and leaves -1, which switches the simulation off. Calls made by
    // tableColumns count too.
    if (_simulatedFailureCountdown >= 0) {
        if (_simulatedFailureCountdown-- == 0) {
            qCInfo(lcDb) << "Error Simulated";
            return false;
        }
    }

    if (_db.isOpen()) {
        // Runs before every record operation: a plain access() on the path
        // encoded once costs a fraction of QFile::exists.
        if (::access(_encodedDbFile.constData(), F_OK) != 0) {
            qCWarning(lcDb) << "Database open, but file " + _dbFile + " does not exist";
            // On Unix an open database goes on working after its file was deleted, so later writes
            // would vanish with it. Closing makes the next call create or open a file at the path
            // again.
            closeAfterFailure();
            return false;
        }
        return true;
    }

    if (_dbFile.isEmpty()) {
        qCWarning(lcDb) << "Database filename" + _dbFile + " is empty";
        return false;
    }

    if (!_db.openOrCreateReadWrite(_dbFile)) {
        qCWarning(lcDb) << "Error opening the db: " << _db.error();
        return false;
    }

    if (!QFile::exists(_dbFile)) {
        qCWarning(lcDb) << "Database file" + _dbFile + " does not exist";
        return false;
    }

    SqlQuery pragma1(_db);
    pragma1.prepare("SELECT sqlite_version();");
    if (!pragma1.exec() || !pragma1.next().hasRow)
        return sqlFail(QStringLiteral("SELECT sqlite_version()"), pragma1);
    qCInfo(lcDb) << "sqlite3 version" << pragma1.stringValue(0);

    // Has to come before the journal mode: when EXCLUSIVE is already in force at the first WAL
    // access, SQLite keeps the WAL index in ordinary memory and does not need a shared memory
    // file.
    pragma1.prepare("PRAGMA locking_mode=" + lockingModeEnv() + ";");
    if (!pragma1.exec() || !pragma1.next().hasRow)
        return sqlFail(QStringLiteral("Set PRAGMA locking_mode"), pragma1);
    qCInfo(lcDb) << "sqlite3 locking_mode=" << pragma1.stringValue(0);

    pragma1.prepare("PRAGMA journal_mode=" + _journalMode + ";");
    // SQLite answers with the mode now in force. A row is all that is required here; a mode other
    // than the requested one is logged and does not fail the opening.
    if (!pragma1.exec() || !pragma1.next().hasRow)
        return sqlFail(QStringLiteral("Set PRAGMA journal_mode"), pragma1);
    qCInfo(lcDb) << "sqlite3 journal_mode=" << pragma1.stringValue(0);

    // These pragmas take effect when they are prepared; they return no rows.
    if (!envTempStore().isEmpty()) {
        pragma1.prepare("PRAGMA temp_store = " + envTempStore() + ";");
        if (!pragma1.exec())
            return sqlFail(QStringLiteral("Set PRAGMA temp_store"), pragma1);
        qCInfo(lcDb) << "sqlite3 with temp_store =" << envTempStore();
    }

    // With a write-ahead log, NORMAL syncs at checkpoints: a power cut may lose the latest commits
    // but leaves the database consistent. The rollback journal modes get FULL, which syncs at each
    // commit. A mode spelled "wal" in the environment also gives NORMAL.
    const QByteArray synchronousMode =
        QString::fromUtf8(_journalMode).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0 ? "NORMAL" : "FULL";
    pragma1.prepare("PRAGMA synchronous = " + synchronousMode + ";");
    if (!pragma1.exec())
        return sqlFail(QStringLiteral("Set PRAGMA synchronous"), pragma1);
    qCInfo(lcDb) << "sqlite3 synchronous=" << synchronousMode;

    // SQLite's default page cache (2 MB) holds a small part of a large folder's
    // journal, so lookups and writes would keep reading pages back from the
    // file; 32 MB hold the journal of about 100,000 files. The cache only grows
    // as pages are used.
    pragma1.prepare("PRAGMA cache_size = -32768;");
    // The negative number counts KiB instead of pages: 32768 times 1024 bytes are 32 MiB, whatever
    // the page size of the file is.
    if (!pragma1.exec() || !pragma1.next().ok)
        return sqlFail(QStringLiteral("Set PRAGMA cache_size"), pragma1);

    // LIKE ignores the case of ASCII letters by default. With this setting a pattern for "docs/"
    // does not match "Docs/", and a prefix pattern can use an index with the default collation.
    pragma1.prepare("PRAGMA case_sensitive_like = ON;");
    if (!pragma1.exec())
        return sqlFail(QStringLiteral("Set PRAGMA case_sensitivity"), pragma1);

    // The parent index is built on a function of this program; it is dropped
    // before the function exists and built again by the structure update.
    SqlQuery dropParentIndex(_db);
    // As the index is built anew at each opening, its entries always come from the present
    // parentHashFunction, even if another build wrote the journal.
    dropParentIndex.prepare("DROP INDEX IF EXISTS metadata_parent;");
    if (!dropParentIndex.exec())
        return sqlFail(QStringLiteral("updateMetadataTableStructure: remove index metadata_parent"), dropParentIndex);

    // SQLite keeps such a function per connection, so it has to be registered at each opening,
    // before the structure update creates metadata_parent. Later writes to metadata call it too,
    // to maintain the index. SQLite accepts only functions marked deterministic in an index.
    sqlite3_create_function(_db.sqliteDb(), "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        parentHashFunction, nullptr, nullptr);

    if (!startTransaction())
        return abandonOpening();

    // A journal without the metadata table is one being created now, not an old one.
    SqlQuery existingQuery(
        "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('metadata', 'journalfacts');", _db);
    bool hasMetadataTable = false;
    bool hasFactsTable = false;
    SqlQuery::NextResult existingRow;
    while ((existingRow = existingQuery.next()).hasRow) {
        const QString table = existingQuery.stringValue(0);
        hasMetadataTable |= table == QLatin1String("metadata");
        hasFactsTable |= table == QLatin1String("journalfacts");
    }
    // The loop ends in the same way on an error as after the last row. Without this test an old
    // journal that could not be read would pass for a new one and skip the rediscovery decided
    // below.
    if (!existingRow.ok)
        return sqlFail(QStringLiteral("Read the journal's tables"), existingQuery);
    const bool isNewJournal = !hasMetadataTable;
    existingQuery.finish();

    SqlQuery createQuery(_db);
    for (const auto &[table, statement] : createTableStatements) {
        createQuery.prepare(statement);
        if (createQuery.exec())
            continue;

        // Handles the one case where the write-ahead log cannot map its shared memory. The retry
        // cannot repeat endlessly, since the second pass runs with _journalMode set to DELETE and
        // no longer meets this condition.
        if (qstrcmp(table, "metadata") == 0 && _journalMode != "DELETE" && createQuery.errorId() == SQLITE_IOERR
            && sqlite3_extended_errcode(_db.sqliteDb()) == SQLITE_IOERR_SHMMAP) {
            qCWarning(lcDb) << "IO error SHMMAP on table creation, attempting with DELETE journal mode";
            _journalMode = "DELETE";
            // The statements of this connection are ended first, because open statements keep
            // SQLite from closing it completely.
            createQuery.finish();
            pragma1.finish();
            dropParentIndex.finish();
            commitTransaction();
            _db.close();
            // The commit above may have failed and left the flag at 1. The nested checkConnect
            // would then believe a transaction was running and would create its tables without
            // one.
            _transaction = 0;
            return checkConnect();
        }
        return sqlFail(QStringLiteral("Create table ") + QString::fromLatin1(table), createQuery);
    }

    // A journal written before its history was kept is past its first sync when
    // a run recorded a file or finished with success (which stores the server's
    // data fingerprint, empty or not).
    if (!isNewJournal && !hasFactsTable) {
        // hasFactsTable was read before the loop created the table, so this runs only at the first
        // opening that adds journalfacts. If metadata and datafingerprint are both empty, nothing
        // is inserted and firstSyncCompleted() goes on returning false.
        createQuery.prepare("INSERT OR IGNORE INTO journalfacts (name, value) SELECT '" + firstSyncCompletedFact
            + "', 1 WHERE EXISTS (SELECT 1 FROM metadata) OR EXISTS (SELECT 1 FROM datafingerprint);");
        if (!createQuery.exec())
            return sqlFail(QStringLiteral("Carry the first sync over into the journal's facts"), createQuery);
    }

    bool forceRemoteDiscovery = false;

    SqlQuery versionQuery("SELECT major, minor, patch FROM version;", _db);
    const auto versionRow = versionQuery.next();
    if (!versionRow.ok)
        return sqlFail(QStringLiteral("Read version"), versionQuery);
    // A missing version row means two things. In a journal created just now it is normal; in an
    // existing one it marks an old writer, so the directories have to be listed from the server
    // again.
    if (!versionRow.hasRow) {
        if (isNewJournal) {
            qCInfo(lcDb) << "New journal: writing its version";
        } else {
            qCInfo(lcDb) << "possibleUpgradeFromPelago_1_5 detected!";
            forceRemoteDiscovery = true;
        }

        createQuery.prepare("INSERT INTO version VALUES (?1, ?2, ?3, ?4);");
        createQuery.bindValue(1, journalVersionMajor);
        createQuery.bindValue(2, journalVersionMinor);
        createQuery.bindValue(3, journalVersionPatch);
        createQuery.bindValue(4, journalVersionBuild);
        if (!createQuery.exec())
            return sqlFail(QStringLiteral("Update version"), createQuery);
    } else {
        const int major = versionQuery.intValue(0);
        const int minor = versionQuery.intValue(1);
        const int patch = versionQuery.intValue(2);

        // Matches exactly 1.8.0 and 1.8.1. Together with the next test, a stored 2.4.3 forces the
        // rediscovery, while 1.8.2 and 2.5.0 do not.
        if (major == 1 && minor == 8 && (patch == 0 || patch == 1)) {
            qCInfo(lcDb) << "possibleUpgradeFromPelago_1_8_0_or_1 detected!";
            forceRemoteDiscovery = true;
        }
        // Older clients did not keep the etags of directories up to date.
        if (major == 2 && minor <= 4) {
            qCInfo(lcDb) << "upgrade from client < 2.5.0 detected! forcing remote discovery";
            forceRemoteDiscovery = true;
        }

        // The build number is left out of the comparison: a journal whose version differs only in
        // the build keeps its row unchanged, including the old build in the custom column.
        if (major != journalVersionMajor || minor != journalVersionMinor || patch != journalVersionPatch) {
            createQuery.prepare("UPDATE version SET major=?1, minor=?2, patch =?3, custom=?4 "
                                "WHERE major=?5 AND minor=?6 AND patch=?7;");
            createQuery.bindValue(1, journalVersionMajor);
            createQuery.bindValue(2, journalVersionMinor);
            createQuery.bindValue(3, journalVersionPatch);
            createQuery.bindValue(4, journalVersionBuild);
            createQuery.bindValue(5, major);
            createQuery.bindValue(6, minor);
            createQuery.bindValue(7, patch);
            if (!createQuery.exec())
                return sqlFail(QStringLiteral("Update version"), createQuery);
        }
    }
    // Only one row was stepped, so the statement is still active; it is ended here so that it does
    // not hold up the commit below.
    versionQuery.finish();

    // The version row just written is what asks for this rediscovery: once it is
    // durable no later opening asks again, so the directory etags are invalidated
    // in the same transaction, before the structure update can fail and close.
    if (forceRemoteDiscovery && !forceRemoteDiscoveryNextSyncLocked(createQuery))
        return sqlFail(QStringLiteral("Force remote discovery"), createQuery);

    // Makes the tables and the version durable before the structure update. If a step there fails,
    // its rollback then takes back only the work since the last commit point.
    if (!commitInternal(QStringLiteral("checkConnect")))
        return abandonOpening();

    bool rc = updateDatabaseStructure();
    // The update can also return false with the connection still open, for instance when the
    // columns of a table could not be read. The opening then continues, and rc passes the failure
    // on to the caller at the end.
    if (!rc)
        qCWarning(lcDb) << "Failed to update the database structure!";
    // A failed statement of the structure update has closed the connection.
    if (!_db.isOpen())
        return false;

    // On a case-preserving file system "docs/A.txt" has to find the entry written for
    // "Docs/a.txt". The blacklist_index created by the structure update has the same nocase
    // collation, so this lookup can use it.
    const QByteArray blacklistSelect = QByteArrayLiteral(
        "SELECT lastTryEtag, lastTryModtime, retrycount, errorstring, lastTryTime, ignoreDuration, renameTarget, "
        "errorCategory, requestId FROM blacklist WHERE path=?1")
        + (Utility::fsCasePreserving() ? QByteArrayLiteral(" COLLATE NOCASE") : QByteArray());
    // The record operations ask for these three by key alone, so the opening fails
    // rather than leaving them unprepared.
    if (!_queryManager.get(PreparedSqlQueryManager::DownloadInfoDelete, QByteArrayLiteral("DELETE FROM downloadinfo WHERE path=?1"), _db)
        || !_queryManager.get(PreparedSqlQueryManager::UploadInfoDelete, QByteArrayLiteral("DELETE FROM uploadinfo WHERE path=?1"), _db)
        || !_queryManager.get(PreparedSqlQueryManager::ErrorBlacklistSelect, blacklistSelect, _db)) {
        qCWarning(lcDb) << "Could not prepare the journal's statements:" << _db.error();
        return abandonOpening();
    }

    // Passes false so that a successful opening leaves no transaction running. This commit also
    // takes along the structure steps that have no commit context of their own.
    if (!commitInternal(QStringLiteral("checkConnect End"), false))
        return abandonOpening();

    // A failed count gives -1 and thus false, so the table is called empty only when the count
    // really was 0.
    _metadataTableIsEmpty = getFileRecordCount() == 0;

    // Which companions exist depends on the journal mode: -wal and -shm belong to the write-ahead
    // log, -journal to the rollback modes. All the names are handled, whatever mode is in use.
    FileSystem::setFileHidden(_dbFile, true);
    FileSystem::setFileHidden(_dbFile + QStringLiteral("-wal"), true);
    FileSystem::setFileHidden(_dbFile + QStringLiteral("-shm"), true);
    FileSystem::setFileHidden(_dbFile + QStringLiteral("-journal"), true);

    return rc;
}

// Needs the lock held and the connection open. The caller supplies the query so that, after a
// failure, checkConnect can hand it with its error to sqlFail.
bool SyncJournalDb::forceRemoteDiscoveryNextSyncLocked(SqlQuery &query)
{
    qCInfo(lcDb) << "Forcing remote re-discovery by deleting folder Etags";
    // Type 2 marks directories, and md5 is the column that holds their etag. Replacing it with a
    // marker makes a comparison with the server's etag fail, while the records themselves stay.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE type=2;");
    return query.exec();
}

void SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    SqlQuery query(_db);
    forceRemoteDiscoveryNextSyncLocked(query);
}

// Returns -1 on failure, which callers have to tell apart from an empty table. Unlike the methods
// around it, it does not call checkConnect and so expects an open connection.
int SyncJournalDb::getFileRecordCount()
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_db);
    query.prepare("SELECT COUNT(*) FROM metadata");
    if (!query.exec())
        return -1;
    if (!query.next().hasRow)
        return -1;
    return query.intValue(0);
}

// Has three outcomes: true, false, and an empty Optional when the journal cannot be opened or
// read. Callers must not take the empty one for "not completed".
Optional<bool> SyncJournalDb::firstSyncCompleted()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    SqlQuery query("SELECT 1 FROM journalfacts WHERE name=?1;", _db);
    query.bindValue(1, QString::fromLatin1(firstSyncCompletedFact));
    const auto row = query.next();
    if (!row.ok) {
        qCWarning(lcDb) << "Cannot read whether the first sync completed:" << query.error();
        return {};
    }
    // The presence of the row is the fact; its value column is not read.
    return row.hasRow;
}

bool SyncJournalDb::setFirstSyncCompleted()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    // The name is the primary key, so with OR IGNORE a repeated call changes nothing and still
    // succeeds. Inside a running transaction the fact becomes durable only with the next commit.
    SqlQuery query("INSERT OR IGNORE INTO journalfacts (name, value) VALUES (?1, 1);", _db);
    query.bindValue(1, QString::fromLatin1(firstSyncCompletedFact));
    if (!query.exec()) {
        qCWarning(lcDb) << "Cannot record that the first sync completed:" << query.error();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Transactions and commit points

bool SyncJournalDb::startTransaction()
{
    // Transactions do not nest. A second start joins the running one, and the first commit ends it
    // for everyone.
    if (_transaction != 0) {
        qCDebug(lcDb) << "Database Transaction is running, not starting another one!";
        return true;
    }
    if (!_db.transaction()) {
        qCWarning(lcDb) << "ERROR starting transaction: " << _db.error();
        return false;
    }
    _transaction = 1;
    return true;
}

bool SyncJournalDb::commitTransaction()
{
    // Having nothing to commit counts as success, so commit points can be reached without knowing
    // whether a transaction is running.
    if (_transaction != 1) {
        qCDebug(lcDb) << "No database Transaction to commit";
        return true;
    }
    // A failed COMMIT keeps the transaction open, so the next commit point tries again.
    if (!_db.commit()) {
        qCWarning(lcDb) << "ERROR committing to the database: " << _db.error();
        return false;
    }
    _transaction = 0;
    return true;
}

// Takes back everything since the last commit point, not just the work of the statement that
// failed.
void SyncJournalDb::rollbackTransaction()
{
    if (_transaction == 0)
        return;
    // SQLite may have rolled back by itself already; the flag goes either way.
    if (!_db.rollback())
        qCWarning(lcDb) << "ERROR rolling back the transaction: " << _db.error();
    _transaction = 0;
    forgetUncommittedChecksumTypes();
}

void SyncJournalDb::forgetUncommittedChecksumTypes()
{
    // Ids created in a transaction that never reached the file are free again:
    // the next new type name gets the same id, and a cached id would then store
    // checksums under the wrong type name.
    _checksumTypeCache.clear();
}

// Needs _mutex held. When the commit fails, startTransaction still runs, finds the flag at 1 and
// returns true; the result is nevertheless false because committed is false. The work stays in the
// open transaction.
bool SyncJournalDb::commitInternal(const QString &context, bool startTrans)
{
    qCDebug(lcDb) << "Transaction commit " << context << (startTrans ? "and starting new transaction" : "");
    const bool committed = commitTransaction();
    const bool started = !startTrans || startTransaction();
    return committed && started;
}

// Runs change so that it takes effect completely or not at all, without giving up earlier work of
// a running transaction. The savepoint name is pasted into the SQL and has to be a plain
// identifier. change must not commit or roll back the transaction itself, since that would remove
// the savepoint.
bool SyncJournalDb::changeAllOrNothing(const QByteArray &savepoint, const std::function<bool()> &change)
{
    // Each statement is finalised before the next, so none holds up a later COMMIT.
    const auto run = [this](const QByteArray &sql) {
        SqlQuery query(sql, _db);
        return query.exec();
    };
    // Inside a transaction this only sets a mark. Without one, the savepoint opens a transaction
    // itself, and the RELEASE below commits it.
    if (!run("SAVEPOINT " + savepoint + ";")) {
        qCWarning(lcDb) << "Could not begin the change" << savepoint;
        return false;
    }
    const bool changed = change();
    if (!changed && !run("ROLLBACK TO " + savepoint + ";"))
        qCWarning(lcDb) << "Could not undo the failed change" << savepoint;
    // Needed after a failure too: ROLLBACK TO undoes the changes but leaves the savepoint in
    // place, and it would otherwise stay open.
    run("RELEASE " + savepoint + ";");
    return changed;
}

bool SyncJournalDb::commit(const QString &context, bool startTrans)
{
    QMutexLocker locker(&_mutex);
    return commitInternal(context, startTrans);
}

// On success a transaction is running afterwards in either case: the old one is committed and
// followed by a new one, or the first one begins. It does not connect, so the journal has to be
// open already.
bool SyncJournalDb::commitIfNeededAndStartNewTransaction(const QString &context)
{
    QMutexLocker locker(&_mutex);
    if (_transaction == 1)
        return commitInternal(context, true);
    return startTransaction();
}

// Moves the contents of the write-ahead log into the database file. No transaction may be open on
// this connection, because SQLite refuses the checkpoint then and the result is false.
bool SyncJournalDb::walCheckpoint()
{
    // The connection has no mutex of its own: another thread's record operation
    // must not run on it at the same time.
    QMutexLocker locker(&_mutex);
    QElapsedTimer timer;
    timer.start();

    SqlQuery pragma(_db);
    pragma.prepare("PRAGMA wal_checkpoint(FULL);");
    // The checkpoint happens when the statement is stepped, not when it is prepared.
    if (!pragma.exec() || !pragma.next().hasRow)
        return false;
    qCDebug(lcDb) << "took" << timer.elapsed() << "msec";
    return true;
}

void SyncJournalDb::clearEtagStorageFilter()
{
    // setFileRecord reads the filter under the lock, from any thread.
    QMutexLocker locker(&_mutex);
    _etagStorageFilter.clear();
}

void SyncJournalDb::close()
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Closing DB" << _dbFile;

    // A failed commit leaves the transaction open, and closing then drops it.
    if (!commitTransaction())
        forgetUncommittedChecksumTypes();
    _db.close();
    // Closing ends any transaction, committed or not; a stale flag would keep the
    // next opening from beginning its own.
    _transaction = 0;
    _etagStorageFilter.clear();
    // False claims nothing about a closed journal; the next opening counts the records again.
    _metadataTableIsEmpty = false;
}

void SyncJournalDb::closeAfterFailure()
{
    // Paths scheduled for remote discovery belong to the running sync, not to the
    // connection: dropping them here would let the run store real etags for
    // directories that the next discovery must list again.
    const auto etagStorageFilter = _etagStorageFilter;
    // close() clears the filter, so the copy has to be taken before this call and put back after
    // it.
    close();
    _etagStorageFilter = etagStorageFilter;
}

// ---------------------------------------------------------------------------
// Structure update: columns and indices that older journals lack

QVector<QByteArray> SyncJournalDb::tableColumns(const QByteArray &table)
{
    // An empty list stands for failure. A table has at least one column, so callers can take an
    // empty result as a reason to stop.
    QVector<QByteArray> columns;
    // During the opening the connection is already open, so this call takes the short way through
    // checkConnect and does not start another opening.
    if (!checkConnect())
        return columns;

    SqlQuery query("PRAGMA table_info('" + table + "');", _db);
    if (!query.exec())
        return columns;
    for (auto row = query.next(); row.hasRow; row = query.next())
        columns.append(query.baValue(1));
    // A busy database ends the loop just as the last row does. A partial list would make the
    // structure update add columns that already exist, and SQLite rejects the duplicate.
    if (query.isBusyOrLocked()) {
        qCWarning(lcDb) << "Cannot read the columns of" << table << "- the database is busy or locked by another process:" << query.error();
        columns.clear();
    }
    qCDebug(lcDb) << "Columns in the current journal: " << columns;
    return columns;
}

bool SyncJournalDb::updateDatabaseStructure()
{
    // Stops at the first failure, since the connection may be closed by then and the blacklist
    // steps could not run on it.
    if (!updateMetadataTableStructure())
        return false;
    return updateErrorBlacklistTableStructure();
}

// One step of the structure update: up to two statements with their failure
// labels, run when the column is missing (always when none is named), and the
// commit context that ends the step (none: committed with a later step).
struct SyncJournalDb::StructureStep
{
    const char *missingColumn;
    const char *statement;
    const char *failureLabel;
    const char *secondStatement;
    const char *secondFailureLabel;
    const char *commitContext;
};

// The columns are read once, before the first step, and not updated in between. As steps with a
// context commit one by one, an interrupted update resumes at the next opening with the columns
// still missing. A journal lacking only "hydrating" and "creationTime" gets those two, plus the
// steps that name no column.
bool SyncJournalDb::runStructureSteps(const QVector<QByteArray> &columns, const StructureStep *steps, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const auto &step = steps[i];
        if (step.missingColumn && columns.contains(QByteArray(step.missingColumn)))
            continue;
        // Both statements end in the same commit, so finding the named column later also proves
        // that the second statement was done.
        const std::pair<const char *, const char *> statements[] = {
            { step.statement, step.failureLabel },
            { step.secondStatement, step.secondFailureLabel },
        };
        for (const auto &[statement, failureLabel] : statements) {
            if (!statement)
                continue;
            SqlQuery query(_db);
            query.prepare(statement);
            // sqlFail closes the connection, so nothing further may run.
            if (!query.exec())
                return sqlFail(QString::fromLatin1(failureLabel), query);
        }
        if (step.commitContext && !commitInternal(QString::fromLatin1(step.commitContext)))
            return abandonOpening();
    }
    return true;
}

// Despite the name it also updates uploadinfo, downloadinfo and conflicts. Each table's columns
// are read just before its own steps.
bool SyncJournalDb::updateMetadataTableStructure()
{
    const auto metadataColumns = tableColumns("metadata");
    if (metadataColumns.isEmpty())
        return false;
    // The index steps name no column and rely on IF NOT EXISTS to be repeatable. For
    // metadata_parent the step does real work at each opening, because checkConnect has just
    // dropped that index. The fileid index has no IF NOT EXISTS and depends on being created
    // together with its column.
    static const StructureStep metadataSteps[] = {
        { "fileid", "ALTER TABLE metadata ADD COLUMN fileid VARCHAR(128);", "updateMetadataTableStructure: Add column fileid",
            "CREATE INDEX metadata_file_id ON metadata(fileid);", "updateMetadataTableStructure: create index fileid",
            "update database structure: add fileid col" },
        { "remotePerm", "ALTER TABLE metadata ADD COLUMN remotePerm VARCHAR(128);",
            "updateMetadataTableStructure: add column remotePerm", nullptr, nullptr, "update database structure (remotePerm)" },
        { "filesize", "ALTER TABLE metadata ADD COLUMN filesize BIGINT;", "updateDatabaseStructure: add column filesize",
            nullptr, nullptr, "update database structure: add filesize col" },
        { nullptr, "CREATE INDEX IF NOT EXISTS metadata_inode ON metadata(inode);",
            "updateMetadataTableStructure: create index inode", nullptr, nullptr, "update database structure: add inode index" },
        { nullptr, "CREATE INDEX IF NOT EXISTS metadata_path ON metadata(path);",
            "updateMetadataTableStructure: create index path", nullptr, nullptr, "update database structure: add path index" },
        { nullptr, "CREATE INDEX IF NOT EXISTS metadata_parent ON metadata(parent_hash(path));",
            "updateMetadataTableStructure: create index parent", nullptr, nullptr, "update database structure: add parent index" },
        { "ignoredChildrenRemote", "ALTER TABLE metadata ADD COLUMN ignoredChildrenRemote INT;",
            "updateMetadataTableStructure: add ignoredChildrenRemote column", nullptr, nullptr,
            "update database structure: add ignoredChildrenRemote col" },
        { "contentChecksum", "ALTER TABLE metadata ADD COLUMN contentChecksum TEXT;",
            "updateMetadataTableStructure: add contentChecksum column", nullptr, nullptr,
            "update database structure: add contentChecksum col" },
        { "contentChecksumTypeId", "ALTER TABLE metadata ADD COLUMN contentChecksumTypeId INTEGER;",
            "updateMetadataTableStructure: add contentChecksumTypeId column", nullptr, nullptr,
            "update database structure: add contentChecksumTypeId col" },
        { "hydrating", "ALTER TABLE metadata ADD COLUMN hydrating INT;", "updateMetadataTableStructure: add hydrating column",
            nullptr, nullptr, "update database structure: add hydrating col" },
        { "creationTime", "ALTER TABLE metadata ADD COLUMN creationTime INTEGER(8);",
            "updateMetadataTableStructure: add creationTime column", nullptr, nullptr,
            "update database structure: add creationTime col" },
    };
    if (!runStructureSteps(metadataColumns, metadataSteps, std::size(metadataSteps)))
        return false;

    const auto uploadInfoColumns = tableColumns("uploadinfo");
    if (uploadInfoColumns.isEmpty())
        return false;
    // A new journal gets this column from its CREATE TABLE statement and skips the step; only
    // older ones run it.
    static const StructureStep uploadInfoSteps[] = {
        { "contentChecksum", "ALTER TABLE uploadinfo ADD COLUMN contentChecksum TEXT;",
            "updateMetadataTableStructure: add contentChecksum column", nullptr, nullptr,
            "update database structure: add contentChecksum col for uploadinfo" },
    };
    if (!runStructureSteps(uploadInfoColumns, uploadInfoSteps, std::size(uploadInfoSteps)))
        return false;

    const auto downloadInfoColumns = tableColumns("downloadinfo");
    if (downloadInfoColumns.isEmpty())
        return false;
    // landedSize stands for landedModtime as well, since both are added in one step.
    // landedChecksum has a step of its own, so a journal that already has the first two still
    // receives it.
    static const StructureStep downloadInfoSteps[] = {
        { "landedSize", "ALTER TABLE downloadinfo ADD COLUMN landedSize INTEGER(8);",
            "updateMetadataTableStructure: add landedSize column", "ALTER TABLE downloadinfo ADD COLUMN landedModtime INTEGER(8);",
            "updateMetadataTableStructure: add landedModtime column",
            "update database structure: add landed columns for downloadinfo" },
        { "landedChecksum", "ALTER TABLE downloadinfo ADD COLUMN landedChecksum TEXT;",
            "updateMetadataTableStructure: add landedChecksum column", nullptr, nullptr,
            "update database structure: add landedChecksum col for downloadinfo" },
    };
    if (!runStructureSteps(downloadInfoColumns, downloadInfoSteps, std::size(downloadInfoSteps)))
        return false;

    const auto conflictsColumns = tableColumns("conflicts");
    if (conflictsColumns.isEmpty())
        return false;
    // Without a commit context the new column waits in the open transaction for a later blacklist
    // step that commits, or for the last commit in checkConnect.
    static const StructureStep conflictsSteps[] = {
        { "basePath", "ALTER TABLE conflicts ADD COLUMN basePath TEXT;", "updateMetadataTableStructure: add basePath column",
            nullptr, nullptr, nullptr },
    };
    return runStructureSteps(conflictsColumns, conflictsSteps, std::size(conflictsSteps));
}

bool SyncJournalDb::updateErrorBlacklistTableStructure()
{
    const auto columns = tableColumns("blacklist");
    if (columns.isEmpty())
        return false;

    // The last step, the index, names no context either and is committed at the end of
    // checkConnect. A step inserted here should commit its two statements together, as the check
    // looks at the first column only.
    static const StructureStep steps[] = {
        // ignoreDuration only ever comes together with lastTryTime.
        { "lastTryTime", "ALTER TABLE blacklist ADD COLUMN lastTryTime INTEGER(8);",
            "updateBlacklistTableStructure: Add lastTryTime fileid", "ALTER TABLE blacklist ADD COLUMN ignoreDuration INTEGER(8);",
            "updateBlacklistTableStructure: Add ignoreDuration fileid", "update database structure: add lastTryTime, ignoreDuration cols" },
        { "renameTarget", "ALTER TABLE blacklist ADD COLUMN renameTarget VARCHAR(4096);",
            "updateBlacklistTableStructure: Add renameTarget", nullptr, nullptr, "update database structure: add renameTarget col" },
        { "errorCategory", "ALTER TABLE blacklist ADD COLUMN errorCategory INTEGER(8);",
            "updateBlacklistTableStructure: Add errorCategory", nullptr, nullptr, "update database structure: add errorCategory col" },
        { "requestId", "ALTER TABLE blacklist ADD COLUMN requestId VARCHAR(36);", "updateBlacklistTableStructure: Add requestId",
            nullptr, nullptr, "update database structure: add requestId col" },
        { nullptr, "CREATE INDEX IF NOT EXISTS blacklist_index ON blacklist(path collate nocase);",
            "updateErrorBlacklistTableStructure: create index blacklit", nullptr, nullptr, nullptr },
    };
    return runStructureSteps(columns, steps, std::size(steps));
}

} // namespace LNT
