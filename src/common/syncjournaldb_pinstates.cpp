// Pin states per path (table flags) and the marking of placeholders for download.

#include "syncjournaldb.h"

#include "asserts.h"

namespace LNT {

namespace {

    // "path > (p||'/') AND path < (p||'0')" selects exactly the paths below p,
    // because "0" is the character after "/".

    Optional<PinState> readPinState(SqlQuery &query, PinState noRow)
    {
        const auto next = query.next();
        if (!next.ok)
            return {};
        if (!next.hasRow)
            return noRow;
        // A NULL state reads as 0, FromParent.
        return static_cast<PinState>(query.intValue(0));
    }

} // namespace

void SyncJournalDb::PinStateInterface::runForPath(PreparedSqlQueryManager::Key key, const QByteArray &sql,
    const QByteArray &path, const std::function<void(SqlQuery &)> &run)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return;

    const auto query = _db->_queryManager.get(key, sql, _db->_db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    run(*query);
}

Optional<PinState> SyncJournalDb::PinStateInterface::rawForPath(const QByteArray &path)
{
    Optional<PinState> result;
    runForPath(PreparedSqlQueryManager::PinStateRawSelect, QByteArrayLiteral("SELECT pinState FROM flags WHERE path == ?1;"),
        path, [&](SqlQuery &query) {
            query.exec();
            result = readPinState(query, PinState::FromParent);
        });
    return result;
}

Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPath(const QByteArray &path)
{
    // The nearest of the path itself, its ancestors and the root that has a state.
    Optional<PinState> result;
    runForPath(PreparedSqlQueryManager::PinStateEffectiveSelect,
        QByteArrayLiteral("SELECT pinState FROM flags WHERE ((?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) OR "
                          "path == '') AND pinState is not null AND pinState != 0 ORDER BY length(path) DESC LIMIT 1;"),
        path, [&](SqlQuery &query) {
            query.exec();
            // Nothing stored anywhere: the root keeps its content local.
            result = readPinState(query, PinState::KeepLocal);
        });
    return result;
}

Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPathRecursive(const QByteArray &path)
{
    const auto basePinState = effectiveForPath(path);
    if (!basePinState)
        return {};

    Optional<PinState> result;
    runForPath(PreparedSqlQueryManager::PinStatesBelowSelect,
        QByteArrayLiteral("SELECT DISTINCT pinState FROM flags WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') "
                          "AND pinState is not null and pinState != 0;"),
        path, [&](SqlQuery &query) {
            query.exec();
            forever {
                const auto next = query.next();
                if (!next.ok)
                    return;
                if (!next.hasRow) {
                    result = *basePinState;
                    return;
                }
                // Something below has a state of its own: the content is mixed.
                if (static_cast<PinState>(query.intValue(0)) != *basePinState) {
                    result = PinState::FromParent;
                    return;
                }
            }
        });
    return result;
}

void SyncJournalDb::PinStateInterface::setForPath(const QByteArray &path, PinState state)
{
    runForPath(PreparedSqlQueryManager::PinStateUpsert,
        QByteArrayLiteral("INSERT OR REPLACE INTO flags(path, pinState) VALUES(?1, ?2);"), path, [state](SqlQuery &query) {
            query.bindValue(2, static_cast<int>(state));
            query.exec();
        });
}

void SyncJournalDb::PinStateInterface::wipeForPathAndBelow(const QByteArray &path)
{
    runForPath(PreparedSqlQueryManager::PinStatesWipe,
        QByteArrayLiteral("DELETE FROM flags WHERE  ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) OR ?1 == '');"),
        path, [](SqlQuery &query) { query.exec(); });
}

Optional<QVector<QPair<QByteArray, PinState>>> SyncJournalDb::PinStateInterface::rawList()
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};

    SqlQuery query(_db->_db);
    query.prepare("SELECT path, pinState FROM flags;");
    query.exec();

    QVector<QPair<QByteArray, PinState>> result;
    forever {
        const auto next = query.next();
        if (!next.ok)
            return {};
        if (!next.hasRow)
            return result;
        result.append({ query.baValue(0), static_cast<PinState>(query.intValue(1)) });
    }
}

void SyncJournalDb::markVirtualFileForDownloadRecursively(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // Placeholders strictly below the path are to be downloaded by the next run ...
    SqlQuery query(_db);
    query.prepare("UPDATE metadata SET type=5 WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') AND type=4;");
    query.bindValue(1, path);
    query.exec();

    // ... whose discovery lists the affected directories (below, at and above the
    // path) on the server again.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '' OR "
                  "(?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0')))) AND type == 2;");
    query.bindValue(1, path);
    query.exec();
}

void SyncJournalDb::clearFileTable()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery query(_db);
    query.prepare("DELETE FROM metadata;");
    query.exec();
}

} // namespace LNT
