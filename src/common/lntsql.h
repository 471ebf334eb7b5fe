#pragma once

#include "tidellib.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QSet>
#include <QString>
#include <QVariant>

struct sqlite3;
struct sqlite3_stmt;

namespace LNT {

TIDEL_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcSql)

class SqlQuery;

/// How long a statement waits for a lock that another connection holds: SQLite's
/// own busy time-out inside each call, then a bounded number of tries with a sleep
/// between them. Tests shorten it; the journal uses the defaults.
struct TIDEL_EXPORT SqlBusyPolicy
{
    int busyTimeoutMsecs = 5000;
    int maxTries = 20;
    int retrySleepMsecs = 100;
};

/// One connection to one SQLite database file. Opening checks the file's
/// consistency and replaces a file that is definitely broken; every failure keeps
/// SQLite's result code and message on the object.
class TIDEL_EXPORT SqlDatabase
{
    Q_DISABLE_COPY(SqlDatabase)
public:
    SqlDatabase();
    ~SqlDatabase();

    bool isOpen() const;
    /// Opens or creates the file and checks it. A file that fails the check is
    /// deleted with its companion files and created anew; a file that cannot be
    /// checked (busy, locked, unreadable, disk nearly full) is kept and the open fails.
    bool openOrCreateReadWrite(const QString &filename);
    bool openReadOnly(const QString &filename);
    /// Finalises every statement prepared on this connection, then closes it.
    void close();

    bool transaction(); // "BEGIN"
    bool commit(); // "COMMIT"
    bool rollback(); // "ROLLBACK"

    QString error() const;
    int errorId() const;
    /// Whether the last failure was another connection or process holding the
    /// database: no fault of this program, and worth trying again later.
    bool isBusyOrLocked() const;
    sqlite3 *sqliteDb();

    static void setBusyPolicy(const SqlBusyPolicy &policy);
    static SqlBusyPolicy busyPolicy();

private:
    enum class CheckResult { Ok, NotOk, CantPrepare, CantStep };

    bool openHelper(const QString &filename, int sqliteFlags);
    CheckResult consistencyCheck();
    bool runStatement(const char *sql);
    void storeResult(int resultCode);

    sqlite3 *_db = nullptr;
    QString _error;
    int _errId = 0;
    QSet<SqlQuery *> _queries;

    friend class SqlQuery;
};

/// One prepared statement on a `SqlDatabase`. Preparing and running retry for a
/// bounded time while the database is busy or locked.
class TIDEL_EXPORT SqlQuery
{
    Q_DISABLE_COPY(SqlQuery)
public:
    struct NextResult
    {
        bool ok = false; // a row, or the end of the result
        bool hasRow = false;
    };

    /// A query bound to no database; the statement cache binds it on first use.
    SqlQuery() = default;
    explicit SqlQuery(SqlDatabase &db);
    SqlQuery(const QByteArray &sql, SqlDatabase &db);
    ~SqlQuery();

    /// Returns SQLite's result code, 0 on success. A statement that cannot be
    /// prepared ends the process unless `allow_failure` is set, except when the
    /// database is busy, locked or closed: the caller then sees the failure.
    int prepare(const QByteArray &sql, bool allow_failure = false);
    /// Runs a statement that returns no rows. SELECT and PRAGMA statements are not
    /// stepped here: their rows are read with next().
    bool exec();
    NextResult next();

    void bindValue(int pos, const QVariant &value);

    int intValue(int index);
    qint64 int64Value(int index);
    QString stringValue(int index);
    QByteArray baValue(int index);
    bool nullValue(int index);

    int errorId() const;
    QString error() const;
    /// Whether the last failure was another connection or process holding the database.
    bool isBusyOrLocked() const;
    QString lastQuery() const;
    int numRowsAffected();
    bool isSelect();
    bool isPragma();

    void reset_and_clear_bindings();
    void finish();

private:
    void storeResult(int resultCode);

    SqlDatabase *_sqldb = nullptr;
    sqlite3 *_db = nullptr;
    sqlite3_stmt *_stmt = nullptr;
    QString _error;
    int _errId = 0;
    QByteArray _sql;

    friend class SqlDatabase;
    friend class PreparedSqlQueryManager;
};

} // namespace LNT
