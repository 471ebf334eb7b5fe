// Builds a journal with many file rows and times what every sync run pays:
// opening the journal (consistency check, schema, structure update with the
// rebuild of the parent index), and looking file rows up by path hash and by path.
//
// Usage: benchjournal [rows] [lookups] [folder]
//        (defaults: 1000000 rows, 100000 lookups, a temporary folder;
//        with BENCH_REUSE=1 a journal left in the folder is used as it is)

#include "c_jhash.h"
#include "lntsql.h"
#include "preparedsqlquerymanager.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace LNT;

namespace {

const int filesPerFolder = 999;

QByteArray pathOfRow(int row)
{
    const int folder = row / (filesPerFolder + 1);
    const int entry = row % (filesPerFolder + 1);
    const QByteArray folderPath = QByteArray("Documents/folder") + QByteArray::number(folder).rightJustified(4, '0');
    if (entry == 0)
        return folderPath;
    return folderPath + "/file-" + QByteArray::number(row).rightJustified(7, '0') + ".dat";
}

void parentHash(sqlite3_context *context, int, sqlite3_value **arguments)
{
    const QByteArray path(reinterpret_cast<const char *>(sqlite3_value_text(arguments[0])), sqlite3_value_bytes(arguments[0]));
    const qsizetype slash = path.lastIndexOf('/');
    sqlite3_result_int64(context, SyncJournalDb::getPHash(slash < 0 ? QByteArray() : path.left(slash)));
}

bool execute(SqlDatabase &db, const QByteArray &sql)
{
    SqlQuery query(sql, db);
    if (query.isSelect() || query.isPragma())
        return query.exec() && query.next().ok;
    return query.exec();
}

bool fillJournal(const QString &path, int rows)
{
    {
        SyncJournalDb journal(path);
        if (!journal.open())
            return false;
    }
    SqlDatabase db;
    if (!db.openOrCreateReadWrite(path))
        return false;
    // The journal drops and rebuilds this index at every open anyway.
    if (!execute(db, "DROP INDEX IF EXISTS metadata_parent;") || !db.transaction())
        return false;
    SqlQuery insert("INSERT INTO metadata (phash, pathlen, path, inode, uid, gid, mode, modtime, type, md5, fileid, remotePerm, "
                    "filesize, ignoredChildrenRemote, contentChecksum, contentChecksumTypeId, hydrating, creationTime) "
                    "VALUES (?1, ?2, ?3, ?4, 0, 0, 0, ?5, ?6, ?7, ?8, 'WDNVCKR', ?9, 0, ?10, 1, 0, ?11);",
        db);
    for (int row = 0; row < rows; ++row) {
        const QByteArray path = pathOfRow(row);
        const bool isFolder = !path.contains("/file-");
        insert.bindValue(1, SyncJournalDb::getPHash(path));
        insert.bindValue(2, static_cast<int>(path.size()));
        insert.bindValue(3, path);
        insert.bindValue(4, static_cast<qint64>(1000000 + row));
        insert.bindValue(5, static_cast<qint64>(1600000000 + row));
        insert.bindValue(6, isFolder ? 2 : 0);
        insert.bindValue(7, QByteArray("etag") + QByteArray::number(row, 16));
        insert.bindValue(8, QByteArray::number(row).rightJustified(8, '0') + "ocabcdefgh");
        insert.bindValue(9, static_cast<qint64>(isFolder ? 0 : 4096 + row));
        insert.bindValue(10, isFolder ? QByteArray() : QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
        insert.bindValue(11, static_cast<qint64>(1600000000 + row));
        if (!insert.exec())
            return false;
        insert.reset_and_clear_bindings();
    }
    insert.finish();
    return db.commit();
}

double timeOpen(const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    SyncJournalDb journal(path);
    if (!journal.open())
        return -1;
    const double msecs = timer.nsecsElapsed() / 1e6;
    journal.close();
    return msecs;
}

double timeStatement(SqlDatabase &db, const QByteArray &sql)
{
    QElapsedTimer timer;
    timer.start();
    if (!execute(db, sql))
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

std::vector<QByteArray> randomPaths(int rows, int lookups)
{
    std::vector<QByteArray> paths;
    paths.reserve(lookups);
    QRandomGenerator random(42);
    for (int i = 0; i < lookups; ++i)
        paths.push_back(pathOfRow(random.bounded(rows)));
    return paths;
}

const QByteArray recordColumns = "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize, ignoredChildrenRemote, "
                                 "contentChecksum, contentChecksumTypeId, hydrating, creationTime FROM metadata ";

// Reads the columns the journal turns into a file record; false when there is no row.
bool readRecord(SqlQuery &query, qint64 &checksum)
{
    if (!query.exec() || !query.next().hasRow)
        return false;
    checksum += query.int64Value(1) + query.baValue(4).size() + query.baValue(5).size() + query.int64Value(7);
    return true;
}

// Lookups per second by path hash through the statement cache, as the journal
// runs them; -1 on a failure.
double timeLookupsByHash(SqlDatabase &db, const std::vector<QByteArray> &paths)
{
    PreparedSqlQueryManager queries;
    QElapsedTimer timer;
    timer.start();
    qint64 checksum = 0;
    for (const auto &path : paths) {
        auto query = queries.get(PreparedSqlQueryManager::FileRecordByPhash, recordColumns + "WHERE phash=?1", db);
        if (!query)
            return -1;
        query->bindValue(1, SyncJournalDb::getPHash(path));
        if (!readRecord(*query, checksum))
            return -1;
    }
    return paths.size() / (timer.nsecsElapsed() / 1e9);
}

double timeLookupsByPath(SqlDatabase &db, const std::vector<QByteArray> &paths)
{
    SqlQuery query(recordColumns + "WHERE path=?1", db);
    QElapsedTimer timer;
    timer.start();
    qint64 checksum = 0;
    for (const auto &path : paths) {
        query.bindValue(1, path);
        if (!readRecord(query, checksum))
            return -1;
        query.reset_and_clear_bindings();
    }
    return paths.size() / (timer.nsecsElapsed() / 1e9);
}

// The same lookups through the bare SQLite interface, as a yardstick for the
// wrapper's own cost.
double timeBareLookupsByHash(SqlDatabase &db, const std::vector<QByteArray> &paths)
{
    sqlite3_stmt *statement = nullptr;
    const QByteArray sql = recordColumns + "WHERE phash=?1";
    if (sqlite3_prepare_v2(db.sqliteDb(), sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
        return -1;
    QElapsedTimer timer;
    timer.start();
    qint64 checksum = 0;
    for (const auto &path : paths) {
        sqlite3_bind_int64(statement, 1, SyncJournalDb::getPHash(path));
        if (sqlite3_step(statement) != SQLITE_ROW)
            break;
        checksum += sqlite3_column_int64(statement, 1) + sqlite3_column_bytes(statement, 4);
        sqlite3_reset(statement);
    }
    const double rate = paths.size() / (timer.nsecsElapsed() / 1e9);
    sqlite3_finalize(statement);
    return checksum > 0 ? rate : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("common.database.info=false\nsync.database.sql.info=false"));
    const QStringList arguments = app.arguments();
    const int rows = arguments.size() > 1 ? arguments.at(1).toInt() : 1000000;
    const int lookups = arguments.size() > 2 ? arguments.at(2).toInt() : 100000;
    QTemporaryDir temporary;
    const QString folder = arguments.size() > 3 ? arguments.at(3) : temporary.path();
    const QString path = folder + QStringLiteral("/.sync_bench.db");
    const bool reuse = qEnvironmentVariableIsSet("BENCH_REUSE") && QFileInfo::exists(path);
    if (!reuse)
        QFile::remove(path);

    QElapsedTimer timer;
    timer.start();
    if (!reuse && !fillJournal(path, rows)) {
        std::fprintf(stderr, "could not fill the journal at %s\n", qPrintable(path));
        return 1;
    }
    std::printf("journal with %d rows: %.1f MB, filled in %.1f s\n", rows, QFileInfo(path).size() / 1e6, timer.elapsed() / 1000.0);

    // The first open builds the parent index that the filling left out; the
    // following ones are what every sync run pays.
    std::printf("first open:            %8.1f ms\n", timeOpen(path));
    for (int i = 1; i <= 3; ++i)
        std::printf("open %d:                %8.1f ms   (target: at most 1000 ms)\n", i, timeOpen(path));

    SqlDatabase db;
    if (!db.openOrCreateReadWrite(path))
        return 1;
    sqlite3_create_function(db.sqliteDb(), "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, parentHash, nullptr, nullptr);
    std::printf("  of which quick_check:       %8.1f ms\n", timeStatement(db, "PRAGMA quick_check;"));
    std::printf("  of which parent index drop:  %8.1f ms\n", timeStatement(db, "DROP INDEX IF EXISTS metadata_parent;"));
    std::printf("  of which parent index build: %8.1f ms\n",
        timeStatement(db, "CREATE INDEX IF NOT EXISTS metadata_parent ON metadata(parent_hash(path));"));

    db.close();

    const auto paths = randomPaths(rows, lookups);
    // Connection settings that leave the stored file as it is: SQLite's default
    // page cache, the journal's, and two larger ones for comparison.
    const struct
    {
        const char *name;
        QByteArray pragma;
    } settings[] = {
        { "SQLite's default page cache (2 MB)", QByteArray() },
        { "the journal's page cache (32 MB)", "PRAGMA cache_size = -32768;" },
        { "page cache of 256 MB", "PRAGMA cache_size = -262144;" },
        { "memory-mapped reads of 256 MB", "PRAGMA mmap_size = 268435456;" },
    };
    double journalByHash = 0, journalByPath = 0;
    for (const auto &setting : settings) {
        SqlDatabase lookupDb;
        if (!lookupDb.openOrCreateReadWrite(path))
            return 1;
        // The journal holds its connection in exclusive locking mode; so does this one.
        execute(lookupDb, "PRAGMA locking_mode=EXCLUSIVE;");
        if (!setting.pragma.isEmpty())
            execute(lookupDb, setting.pragma);
        // Best of three rounds: the machine is shared, and the first round also
        // warms SQLite's page cache.
        double byHash = 0, byPath = 0, bare = 0;
        for (int round = 0; round < 3; ++round) {
            byHash = std::max(byHash, timeLookupsByHash(lookupDb, paths));
            byPath = std::max(byPath, timeLookupsByPath(lookupDb, paths));
            bare = std::max(bare, timeBareLookupsByHash(lookupDb, paths));
        }
        std::printf("%s:\n", setting.name);
        std::printf("  %d lookups by path hash: %10.0f lookups/s   (target: at least 200000)\n", lookups, byHash);
        std::printf("  %d lookups by path:      %10.0f lookups/s   (target: at least 200000)\n", lookups, byPath);
        std::printf("    bare SQLite, by path hash: %10.0f lookups/s\n", bare);
        if (setting.pragma.startsWith("PRAGMA cache_size = -32768")) {
            journalByHash = byHash;
            journalByPath = byPath;
        }
    }
    return journalByHash > 0 && journalByPath > 0 ? 0 : 1;
}
