/*
 * Runs SQL on SQLite through a connection class and a statement class, and rides out short locks
 * held by others. Opening a database for writing runs a quick check; only proven damage leads to
 * the file being deleted and created anew. A query is prepared, bound, then run with exec() for
 * writes or next() for rows, and must be reset before new values are bound. Live statements are
 * registered in their connection's _queries, so that close() can finalize them first. The
 * connection and each query keep separate error codes and texts, while the retry limits are shared
 * by the whole process.
 */
#include "lntsql.h"

#include "asserts.h"
#include "utility.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTime>

#include <sqlite3.h>

namespace LNT {

Q_LOGGING_CATEGORY(lcSql, "sync.database.sql", QtInfoMsg)

namespace {

    // One policy for the whole process, built at first use. Access is not locked, so set it before
    // several threads work with databases.
    SqlBusyPolicy &currentBusyPolicy()
    {
        static SqlBusyPolicy policy;
        return policy;
    }

    /// The retries of one statement. SQLite's busy handler waits its whole time-out
    /// inside every call, so it waits only in the first one: the retries after it
    /// run with the handler switched off and just sleep, which bounds the wait of
    /// one statement at the busy time-out plus the retries. The handler is back on
    /// once the statement is done.
    class BusyRetries
    {
    public:
        // Creating the object changes nothing on the connection; the handler is switched off only
        // once a first retry is needed.
        explicit BusyRetries(sqlite3 *db)
            : _db(db)
        {
        }
        ~BusyRetries()
        {
            // Reads the policy again, so a time-out changed in the meantime takes effect here on a
            // connection that is already open.
            if (_handlerSwitchedOff)
                sqlite3_busy_timeout(_db, currentBusyPolicy().busyTimeoutMsecs);
        }
        // A copy would switch the handler back on at its own destruction, while the original is
        // still retrying.
        BusyRetries(const BusyRetries &) = delete;
        BusyRetries &operator=(const BusyRetries &) = delete;

        void sleepBeforeRetry()
        {
            if (!_handlerSwitchedOff) {
                sqlite3_busy_timeout(_db, 0);
                _handlerSwitchedOff = true;
            }
            // The policy is in milliseconds and the call takes microseconds: 100 becomes 100000.
            Utility::usleep(currentBusyPolicy().retrySleepMsecs * 1000);
        }

    private:
        sqlite3 *_db;
        bool _handlerSwitchedOff = false;
    };

    // SQLITE_ROW and SQLITE_DONE are the normal answers of a step; treating them as errors would
    // overwrite the stored text with a meaningless message.
    bool isSuccess(int resultCode)
    {
        return resultCode == SQLITE_OK || resultCode == SQLITE_ROW || resultCode == SQLITE_DONE;
    }

    bool isBusyOrLockedCode(int resultCode)
    {
        // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
        // 517 & 0xff gives 5, SQLITE_BUSY.
        const int primary = resultCode & 0xff;
        return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
    }

    // Only these answers prove that the file itself is broken; anything else
    // (another process holding a lock, an I/O error) says nothing about its content.
    bool isDefinitelyBroken(int resultCode)
    {
        const int primary = resultCode & 0xff;
        return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    }

    // SQLite's message describes the latest call on the connection, so it has to be fetched before
    // another call replaces it.
    QString errorMessage(sqlite3 *db)
    {
        return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("database is not open");
    }

    // A broken database must go together with its write-ahead log, shared memory and
    // rollback journal: SQLite would otherwise replay them into the new file.
    bool removeDatabaseFiles(const QString &filename)
    {
        // A failure does not stop the loop, so as many files as possible go; a file that does not
        // exist counts as removed.
        bool removedAll = true;
        for (const auto &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal") }) {
            QFile file(filename + suffix);
            if (file.exists() && !file.remove()) {
                qCWarning(lcSql) << "Could not remove" << file.fileName() << file.errorString();
                removedAll = false;
            }
        }
        return removedAll;
    }

} // namespace

// ---------------------------------------------------------------------------
// SqlDatabase

SqlDatabase::SqlDatabase() = default;

SqlDatabase::~SqlDatabase()
{
    // Also finalizes the statements of queries that outlive this object; their own finish() then
    // finds no statement and returns at once.
    close();
}

bool SqlDatabase::isOpen() const
{
    return _db != nullptr;
}

// The number of tries and the sleep apply from the next statement on. The busy time-out is given
// to a connection when it opens, so an open one keeps its old value until a retry sequence on it
// ends.
void SqlDatabase::setBusyPolicy(const SqlBusyPolicy &policy)
{
    currentBusyPolicy() = policy;
}

SqlBusyPolicy SqlDatabase::busyPolicy()
{
    return currentBusyPolicy();
}

// A success changes only the code; the text of an earlier error stays. Check errorId() before
// relying on error().
void SqlDatabase::storeResult(int resultCode)
{
    _errId = resultCode;
    if (!isSuccess(resultCode))
        _error = errorMessage(_db);
}

bool SqlDatabase::openHelper(const QString &filename, int sqliteFlags)
{
    // An open connection is kept whatever file name is passed; call close() first to switch files.
    if (isOpen())
        return true;

    // The connection gets no mutex of its own, so two threads must not use it at the same time.
    sqliteFlags |= SQLITE_OPEN_NOMUTEX;
    storeResult(sqlite3_open_v2(filename.toUtf8().constData(), &_db, sqliteFlags, nullptr));

    if (_errId != SQLITE_OK) {
        qCWarning(lcSql) << "Error:" << _error << "for" << filename;
        if (_errId == SQLITE_CANTOPEN) {
            qCWarning(lcSql) << "CANTOPEN extended errcode: " << sqlite3_extended_errcode(_db);
            qCWarning(lcSql) << "CANTOPEN system errno: " << sqlite3_system_errno(_db);
        }
        // SQLite usually hands out a handle even when opening fails, and it must be closed. The
        // extended codes are read before this because they live in that handle; _error survives a
        // successful close.
        close();
        return false;
    }

    if (!_db) {
        qCWarning(lcSql) << "Error: no database for" << filename;
        return false;
    }

    sqlite3_busy_timeout(_db, currentBusyPolicy().busyTimeoutMsecs);
    return true;
}

// Runs the check through a temporary query and copies a failure's code and text into the database
// object, because the query is gone when the callers decide what to do.
SqlDatabase::CheckResult SqlDatabase::consistencyCheck()
{
    SqlQuery quickCheck(*this);
    // Failure is allowed here: a damaged file must come back as a result the caller can act on,
    // not end the process.
    if (quickCheck.prepare("PRAGMA quick_check;", /*allow_failure=*/true) != SQLITE_OK) {
        qCWarning(lcSql) << "Error preparing quick_check on database";
        _errId = quickCheck.errorId();
        _error = quickCheck.error();
        return CheckResult::CantPrepare;
    }

    const auto result = quickCheck.next();
    if (!result.ok) {
        _errId = quickCheck.errorId();
        _error = quickCheck.error();
        return CheckResult::CantStep;
    }
    // A healthy database answers with the single row "ok"; otherwise the rows describe the damage,
    // and the first is enough to decide.
    const QString answer = result.hasRow ? quickCheck.stringValue(0) : QString();
    if (answer != QLatin1String("ok")) {
        qCWarning(lcSql) << "quick_check returned failure:" << answer;
        return result.hasRow ? CheckResult::NotOk : CheckResult::CantStep;
    }
    return CheckResult::Ok;
}

bool SqlDatabase::openOrCreateReadWrite(const QString &filename)
{
    if (isOpen())
        return true;

    if (!openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
        return false;

    const auto check = consistencyCheck();
    if (check == CheckResult::Ok)
        return true;

    // NotOk is judged by the result alone, since the check ran without an SQLite error and left
    // _errId as it was. The other two results count as damage only when the stored code says so.
    const bool broken = check == CheckResult::NotOk || isDefinitelyBroken(_errId);
    if (!broken) {
        if (check == CheckResult::CantPrepare) {
            const auto freeSpace = Utility::freeDiskSpace(QFileInfo(filename).absolutePath());
            // -1 is not taken as low space; the code then goes on to the next test.
            if (freeSpace != -1 && freeSpace < 1000000) {
                qCWarning(lcSql) << "Can't prepare consistency check and disk space is low:" << freeSpace;
                close();
                return false;
            }
            if (_errId == SQLITE_CANTOPEN) {
                qCWarning(lcSql) << "Can't open db to prepare consistency check, aborting";
                close();
                return false;
            }
        }
        // Busy, locked or unreadable: the file may well be healthy and in use by
        // another process, so it is kept.
        const QString reason = isBusyOrLockedCode(_errId)
            ? QStringLiteral("the database is busy or locked by another process")
            : QStringLiteral("the database could not be read");
        qCWarning(lcSql) << "Consistency check could not run," << reason << "- keeping" << filename << ":" << _error;
        // Built before close(), whose success leaves the text alone. All three values go into one
        // arg() call, so a "%1" inside the file name is not replaced again.
        _error = QStringLiteral("Cannot open %1: %2 (%3)").arg(filename, reason, _error);
        close();
        return false;
    }

    qCCritical(lcSql) << "Consistency check failed, removing broken db" << filename;
    // Must come before the second openHelper(), which would otherwise find the connection open and
    // return true without creating a file.
    close();
    if (!removeDatabaseFiles(filename)) {
        _error = QStringLiteral("Cannot remove the broken database %1").arg(filename);
        return false;
    }
    return openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// Unlike the read-write case, a failed check never deletes the file, whatever the reason; the
// connection is just closed.
bool SqlDatabase::openReadOnly(const QString &filename)
{
    if (isOpen())
        return true;

    if (!openHelper(filename, SQLITE_OPEN_READONLY))
        return false;

    if (consistencyCheck() != CheckResult::Ok) {
        qCWarning(lcSql) << "Consistency check failed in readonly mode, giving up" << filename;
        close();
        return false;
    }
    return true;
}

void SqlDatabase::close()
{
    if (!_db)
        return;

    // Works on a copy, because finish() removes each query from _queries during the loop. SQLite
    // refuses to close a connection that still has unfinalized statements.
    const auto queries = _queries;
    for (auto *query : queries)
        query->finish();

    // The message is read from _db only if closing failed, when the handle still exists; after a
    // success the freed handle is not touched.
    storeResult(sqlite3_close(_db));
    if (_errId != SQLITE_OK)
        qCWarning(lcSql) << "Closing database failed" << _error;
    _db = nullptr;
}

// Runs without BusyRetries, so a lock is waited for only as long as the connection's busy handler
// allows. Without a connection it returns false and leaves the stored error as it was.
bool SqlDatabase::runStatement(const char *sql)
{
    if (!_db)
        return false;
    storeResult(sqlite3_exec(_db, sql, nullptr, nullptr, nullptr));
    return _errId == SQLITE_OK;
}

// A plain BEGIN takes no lock yet; a lock conflict shows up at the first statement that reads or
// writes.
bool SqlDatabase::transaction()
{
    return runStatement("BEGIN");
}

// When this fails because the database is busy, the transaction stays open and can be committed
// again or rolled back.
bool SqlDatabase::commit()
{
    return runStatement("COMMIT");
}

bool SqlDatabase::rollback()
{
    return runStatement("ROLLBACK");
}

QString SqlDatabase::error() const
{
    return _error;
}

int SqlDatabase::errorId() const
{
    return _errId;
}

// Judges the last code stored on the connection; a failure in a query is found through that
// query's own isBusyOrLocked().
bool SqlDatabase::isBusyOrLocked() const
{
    return isBusyOrLockedCode(_errId);
}

sqlite3 *SqlDatabase::sqliteDb()
{
    return _db;
}

// ---------------------------------------------------------------------------
// SqlQuery

SqlQuery::SqlQuery(SqlDatabase &db)
    : _sqldb(&db)
    , _db(db.sqliteDb())
{
}

SqlQuery::SqlQuery(const QByteArray &sql, SqlDatabase &db)
    : SqlQuery(db)
{
    prepare(sql);
}

SqlQuery::~SqlQuery()
{
    finish();
}

void SqlQuery::storeResult(int resultCode)
{
    _errId = resultCode;
    if (!isSuccess(resultCode))
        _error = errorMessage(_db);
}

// Replaces an earlier statement, looks up the current connection and compiles the text, retrying
// while the database is locked. With allow_failure false, an error other than busy or locked trips
// ENFORCE.
int SqlQuery::prepare(const QByteArray &sql, bool allow_failure)
{
    // Trimming lets isSelect() and isPragma() compare from the first character.
    _sql = sql.trimmed();
    if (_stmt)
        finish();
    if (_sql.isEmpty())
        return _errId;

    // The connection may have been closed and opened again since this query was made.
    if (_sqldb)
        _db = _sqldb->sqliteDb();
    if (!_db) {
        _errId = SQLITE_MISUSE;
        _error = QStringLiteral("database is not open");
        qCWarning(lcSql) << "Sqlite prepare statement error:" << _error << "in" << _sql;
        return _errId;
    }

    const int maxTries = currentBusyPolicy().maxTries;
    BusyRetries retries(_db);
    // maxTries counts all calls: 3 means up to three calls with two sleeps between them. It must
    // be at least 1, or SQLite is never called.
    for (int tries = 0; tries < maxTries; ++tries) {
        // Only the first statement of the text is compiled; whatever follows its semicolon is
        // ignored.
        _errId = sqlite3_prepare_v2(_db, _sql.constData(), -1, &_stmt, nullptr);
        if (!isBusyOrLockedCode(_errId) || tries + 1 == maxTries)
            break;
        retries.sleepBeforeRetry();
    }

    if (_errId == SQLITE_OK) {
        // Text holding only a comment gives no statement.
        ASSERT(_stmt);
        // From here on close() can finalize this statement; finish() takes the entry out again.
        if (_sqldb)
            _sqldb->_queries.insert(this);
        return SQLITE_OK;
    }

    _error = errorMessage(_db);
    qCWarning(lcSql) << "Sqlite prepare statement error:" << _error << "in" << _sql;
    // Another process holding the database is no programming error: the caller
    // gets the failure instead of the process ending.
    if (!isBusyOrLockedCode(_errId))
        ENFORCE(allow_failure, "SQLITE Prepare error");
    return _errId;
}

// Only the leading word decides, in either case: "select 1" matches, while a query starting with
// "WITH" does not and is stepped by exec().
bool SqlQuery::isSelect()
{
    return _sql.size() >= 6 && qstrnicmp(_sql.constData(), "SELECT", 6) == 0;
}

bool SqlQuery::isPragma()
{
    return _sql.size() >= 6 && qstrnicmp(_sql.constData(), "PRAGMA", 6) == 0;
}

bool SqlQuery::exec()
{
    qCDebug(lcSql) << "SQL exec" << _sql;

    if (!_stmt) {
        qCWarning(lcSql) << "Can't exec query, statement unprepared.";
        return false;
    }

    // Reading statements are stepped by next(), where a failure shows.
    if (isSelect() || isPragma())
        return true;

    const int maxTries = currentBusyPolicy().maxTries;
    BusyRetries retries(_db);
    int rc = SQLITE_OK;
    for (int tries = 0; tries < maxTries; ++tries) {
        rc = sqlite3_step(_stmt);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
            break;
        if (tries + 1 == maxTries)
            break;
        // After SQLITE_LOCKED the statement has to go back to its start before another step; the
        // reset keeps the bound values.
        if (rc == SQLITE_LOCKED)
            sqlite3_reset(_stmt);
        retries.sleepBeforeRetry();
    }
    storeResult(rc);

    if (_errId == SQLITE_DONE || _errId == SQLITE_ROW) {
        qCDebug(lcSql) << "Last exec affected" << numRowsAffected() << "rows.";
        // A statement that produced a row has not run to its end, so it gives false, though
        // without a warning.
        return _errId == SQLITE_DONE;
    }

    qCWarning(lcSql) << "Sqlite exec statement error:" << _errId << _error << "in" << _sql;
    if (_errId == SQLITE_IOERR) {
        qCWarning(lcSql) << "IOERR extended errcode: " << sqlite3_extended_errcode(_db);
        qCWarning(lcSql) << "IOERR system errno: " << sqlite3_system_errno(_db);
    }
    return false;
}

// Steps to the next row. At the end ok is true and hasRow false, so a loop has to look at ok to
// tell the end from a failure.
SqlQuery::NextResult SqlQuery::next()
{
    NextResult result;
    if (!_stmt) {
        qCWarning(lcSql) << "Can't step query, statement unprepared.";
        return result;
    }

    // Only a statement that has not returned rows yet may be reset and tried again.
    const bool firstStep = !sqlite3_stmt_busy(_stmt);
    const int maxTries = currentBusyPolicy().maxTries;
    BusyRetries retries(_db);
    storeResult(sqlite3_step(_stmt));
    // Here maxTries counts only the repeats after the first step: 3 allows up to four steps. Once
    // rows have come back there is no retry, as a reset would start again from the first row.
    for (int tries = 0; firstStep && tries < maxTries && isBusyOrLockedCode(_errId); ++tries) {
        sqlite3_reset(_stmt);
        retries.sleepBeforeRetry();
        storeResult(sqlite3_step(_stmt));
    }

    result.ok = _errId == SQLITE_ROW || _errId == SQLITE_DONE;
    result.hasRow = _errId == SQLITE_ROW;
    if (!result.ok)
        qCWarning(lcSql) << "Sqlite step statement error:" << _errId << _error << "in" << _sql;
    return result;
}

// Positions start at 1, unlike the column indexes of the readers below, which start at 0. SQLite
// rejects binding to a statement that was stepped and not reset since.
void SqlQuery::bindValue(int pos, const QVariant &value)
{
    qCDebug(lcSql) << "SQL bind" << pos << value;

    if (!_stmt) {
        ASSERT(false);
        return;
    }

    const auto bindText16 = [this, pos](const QString &text) {
        // The length is in bytes: "abc" has 3 units and gives 6. SQLITE_TRANSIENT makes SQLite
        // copy the text at once, which is needed because the callers pass temporaries.
        return sqlite3_bind_text16(_stmt, pos, text.utf16(), static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
    };

    int res = SQLITE_OK;
    switch (value.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
        res = sqlite3_bind_int(_stmt, pos, value.toInt());
        break;
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // 64 bits keep an unsigned 3000000000 positive, where an int would not hold it. Unsigned
        // 64-bit values above 2^63-1 are stored as negative numbers.
        res = sqlite3_bind_int64(_stmt, pos, value.toLongLong());
        break;
    case QMetaType::Double:
        res = sqlite3_bind_double(_stmt, pos, value.toDouble());
        break;
    case QMetaType::QString: {
        const QString text = value.toString();
        // A null string becomes SQL NULL, an empty but non-null one becomes empty text.
        res = text.isNull() ? sqlite3_bind_null(_stmt, pos) : bindText16(text);
        break;
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // Bound as text, not as a blob. A null byte array becomes empty text rather than NULL,
        // unlike a null QString.
        res = sqlite3_bind_text(_stmt, pos, bytes.constData(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    case QMetaType::QTime:
        res = bindText16(value.toTime().toString(QStringLiteral("hh:mm:ss.zzz")));
        break;
    case QMetaType::QDateTime:
        res = bindText16(value.toDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")));
        break;
    default:
        res = bindText16(value.toString());
        break;
    }

    if (res != SQLITE_OK) {
        qCWarning(lcSql) << "ERROR binding SQL value:" << value << "error:" << res;
        ASSERT(res == 0);
    }
}

// Like the other readers, meaningful only while the last next() reported a row. NULL reads as 0,
// and a number beyond 32 bits loses its upper half; use int64Value() for those.
int SqlQuery::intValue(int index)
{
    return sqlite3_column_int(_stmt, index);
}

qint64 SqlQuery::int64Value(int index)
{
    return sqlite3_column_int64(_stmt, index);
}

QString SqlQuery::stringValue(int index)
{
    const auto *text = static_cast<const char16_t *>(sqlite3_column_text16(_stmt, index));
    if (!text)
        return QString();
    // The size is asked for after the text, so it belongs to the UTF-16 form: 6 bytes give 3
    // units. The string is a copy and outlives the next step.
    return QString::fromUtf16(text, sqlite3_column_bytes16(_stmt, index) / 2);
}

// Copies the bytes. NULL and a zero-length blob both give a null byte array; nullValue() tells
// them apart.
QByteArray SqlQuery::baValue(int index)
{
    return QByteArray(static_cast<const char *>(sqlite3_column_blob(_stmt, index)), sqlite3_column_bytes(_stmt, index));
}

// Ask this before reading the same column with another reader: a type conversion there leaves the
// reported type undefined.
bool SqlQuery::nullValue(int index)
{
    return sqlite3_column_type(_stmt, index) == SQLITE_NULL;
}

int SqlQuery::errorId() const
{
    return _errId;
}

QString SqlQuery::error() const
{
    return _error;
}

bool SqlQuery::isBusyOrLocked() const
{
    return isBusyOrLockedCode(_errId);
}

QString SqlQuery::lastQuery() const
{
    return QString::fromUtf8(_sql);
}

// The count belongs to the connection: it is that of the latest completed INSERT, UPDATE or
// DELETE, even if another query ran it.
int SqlQuery::numRowsAffected()
{
    return sqlite3_changes(_db);
}

void SqlQuery::reset_and_clear_bindings()
{
    if (!_stmt)
        return;
    // The reset reports a failed last step once more, then clearing the bindings replaces that
    // code with its own. Read errorId() before calling this.
    storeResult(sqlite3_reset(_stmt));
    storeResult(sqlite3_clear_bindings(_stmt));
}

void SqlQuery::finish()
{
    if (!_stmt)
        return;
    // Needs the connection to be still open, since a failed last step is reported again here and
    // its message is read from _db.
    storeResult(sqlite3_finalize(_stmt));
    _stmt = nullptr;
    if (_sqldb)
        _sqldb->_queries.remove(this);
}

} // namespace LNT
