/*
 * Keeps one statement per key: the first use of a slot prepares it, later uses get the same
 * statement, and the returned handle resets it on destruction.
 */
#include "preparedsqlquerymanager.h"

#include "asserts.h"

#include <sqlite3.h>

namespace LNT {

PreparedSqlQuery::PreparedSqlQuery(SqlQuery *query, bool ok)
    : _query(query)
    , _ok(ok)
{
}

PreparedSqlQuery::PreparedSqlQuery(PreparedSqlQuery &&other) noexcept
    : _query(other._query)
    , _ok(other._ok)
{
    // The moved-from handle must let go of the statement, or its destructor would reset it while
    // the new handle is still reading rows.
    other._query = nullptr;
    other._ok = false;
}

PreparedSqlQuery::~PreparedSqlQuery()
{
    if (_query)
        _query->reset_and_clear_bindings();
}

PreparedSqlQuery PreparedSqlQueryManager::get(Key key)
{
    auto &query = _queries[key];
    ENFORCE(query._stmt);
    return PreparedSqlQuery(&query);
}

PreparedSqlQuery PreparedSqlQueryManager::get(Key key, const QByteArray &sql, SqlDatabase &db)
{
    auto &query = _queries[key];
    ENFORCE(!query._sqldb || &db == query._sqldb);

    if (!query._stmt) {
        query._sqldb = &db;
        query._db = db.sqliteDb();
        return PreparedSqlQuery(&query, query.prepare(sql) == SQLITE_OK);
    }
    return PreparedSqlQuery(&query);
}

} // namespace LNT
