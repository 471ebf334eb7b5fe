/*
 * Exercises the SQLite wrapper (SqlDatabase, SqlQuery and the prepared statement cache) against
 * real database files in a temporary folder. The value, exec and cache tests share one connection
 * and its table t, which is emptied before each test function and data row, so that they can count
 * on finding just their own rows. The tests that close a connection or provoke a lock open
 * databases of their own and leave the shared one alone. For the lock, a bare sqlite3 handle plays
 * the other client.
 */
#include "lntsql.h"
#include "preparedsqlquerymanager.h"

#include <QtTest>

#include <sqlite3.h>

using namespace LNT;

class TestLntSql : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Declared after _dir and so destroyed before it: the connection object is gone when the
    // temporary folder is removed.
    SqlDatabase _db;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(_db.openOrCreateReadWrite(_dir.filePath("wrapper.db")));
        QVERIFY(_db.openOrCreateReadWrite(_dir.filePath("other.db"))); // already open: nothing happens
        // name has no declared type and thus no affinity, so SQLite keeps each value in the
        // storage class it was bound with. Declared as TEXT, it would turn the bool row's integer
        // 1 into text and hide what bindValue() did.
        SqlQuery create("CREATE TABLE t(name, number INTEGER);", _db);
        QVERIFY(create.exec());
    }

    void init()
    {
        SqlQuery clear("DELETE FROM t;", _db);
        QVERIFY(clear.exec());
    }

    // What a bound value becomes in the database: its type and text.
    void bindValue_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("storedType");
        QTest::addColumn<QByteArray>("storedText");
        QTest::newRow("null string") << QVariant(QString()) << QByteArray("null") << QByteArray();
        QTest::newRow("empty string") << QVariant(QString("")) << QByteArray("text") << QByteArray("");
        QTest::newRow("string") << QVariant(QString("Grüße")) << QByteArray("text") << QByteArray("Grüße");
        QTest::newRow("bytes are text") << QVariant(QByteArray("abc")) << QByteArray("text") << QByteArray("abc");
        QTest::newRow("null bytes are empty text") << QVariant(QByteArray()) << QByteArray("text") << QByteArray("");
        QTest::newRow("bool") << QVariant(true) << QByteArray("integer") << QByteArray("1");
        QTest::newRow("64-bit") << QVariant(qint64(-8589934592)) << QByteArray("integer") << QByteArray("-8589934592");
        // 4000000000 is above the largest int, 2147483647; narrowed to int it would be stored as
        // -294967296.
        QTest::newRow("unsigned") << QVariant(uint(4000000000u)) << QByteArray("integer") << QByteArray("4000000000");
    }
    void bindValue()
    {
        QFETCH(QVariant, value);
        QFETCH(QByteArray, storedType);
        QFETCH(QByteArray, storedText);

        SqlQuery insert("INSERT INTO t(name) VALUES (?1);", _db);
        insert.bindValue(1, value);
        QVERIFY(insert.exec());

        SqlQuery select("SELECT typeof(name), name FROM t;", _db);
        QVERIFY(select.exec());
        QVERIFY(select.next().hasRow);
        QCOMPARE(select.baValue(0), storedType);
        QCOMPARE(select.baValue(1), storedText);
        // A null and an empty QByteArray compare equal, so the text comparison above cannot tell
        // NULL from ''. This check does.
        QCOMPARE(select.nullValue(1), storedType == "null");
    }

    void execRunsOnlyStatementsWithoutRows()
    {
        SqlQuery insert("INSERT INTO t VALUES ('a', 1);", _db);
        QVERIFY(insert.exec());
        QCOMPARE(insert.numRowsAffected(), 1);

        // SELECT is left to next(); anything else that yields a row is no success.
        SqlQuery select("SELECT count(*) FROM t;", _db);
        QVERIFY(select.exec());
        SqlQuery withRows("WITH x AS (SELECT 1) SELECT * FROM x;", _db);
        QVERIFY(!withRows.exec());

        SqlQuery empty(_db);
        // Blank text contains no statement: SQLite compiles it without an error but hands back no
        // statement, so it is exec() that has to refuse.
        empty.prepare("   ");
        QTest::ignoreMessage(QtWarningMsg, "Can't exec query, statement unprepared.");
        QVERIFY(!empty.exec());
    }

    // Closing finalises every statement; the queries work again after reopening.
    void closeAndReopen()
    {
        SqlDatabase db;
        const QString path = _dir.filePath("reopen.db");
        QVERIFY(db.openOrCreateReadWrite(path));
        SqlQuery create("CREATE TABLE r(x);", db);
        QVERIFY(create.exec());
        PreparedSqlQueryManager cache;
        QVERIFY(cache.get(PreparedSqlQueryManager::PinStateRawSelect, "SELECT count(*) FROM r;", db));

        // create and the cached query still exist here, so close() meets prepared statements that
        // have not been released by their owners.
        db.close();
        QVERIFY(!db.isOpen());
        QVERIFY(!db.transaction());
        SqlQuery onClosed(db);
        QVERIFY(onClosed.prepare("SELECT 1;") != SQLITE_OK); // reported, not fatal

        QVERIFY(db.openOrCreateReadWrite(path));
        // The key was filled before the close, and that statement is finalised. The cache has to
        // prepare it again on the reopened connection rather than hand out the old one.
        auto query = cache.get(PreparedSqlQueryManager::PinStateRawSelect, "SELECT count(*) FROM r;", db);
        QVERIFY(query);
        QVERIFY(query->exec());
        QVERIFY(query->next().hasRow);
        QCOMPARE(query->intValue(0), 0);
    }

    // A statement that meets another connection's lock fails after its bounded
    // retries and says why; SQLite's own busy wait is on again for the next
    // statement, which works once the lock is gone.
    void busyStatementFailsAndTheNextOneWaitsAgain_data()
    {
        QTest::addColumn<QByteArray>("statement");
        QTest::newRow("write") << QByteArray("INSERT INTO b VALUES (2);");
        QTest::newRow("read") << QByteArray("SELECT count(*) FROM b;");
    }
    void busyStatementFailsAndTheNextOneWaitsAgain()
    {
        QFETCH(QByteArray, statement);
        const SqlBusyPolicy defaults = SqlDatabase::busyPolicy();
        SqlDatabase::setBusyPolicy({ /*busyTimeoutMsecs=*/40, /*maxTries=*/3, /*retrySleepMsecs=*/1 });
        // The policy is static and would otherwise stay shortened for later tests. The guard also
        // runs when a failed QVERIFY returns early.
        const auto restorePolicy = qScopeGuard([defaults] { SqlDatabase::setBusyPolicy(defaults); });

        // A file for each data row, busy-write.db and busy-read.db, because CREATE TABLE b would
        // fail in a file that already has it.
        const QString path = _dir.filePath(QStringLiteral("busy-%1.db").arg(QTest::currentDataTag()));
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(path));
        SqlQuery create("CREATE TABLE b(x);", db);
        QVERIFY(create.exec());
        SqlQuery insertFirst("INSERT INTO b VALUES (1);", db);
        QVERIFY(insertFirst.exec());

        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
        const auto closeOther = qScopeGuard([other] { sqlite3_close(other); });
        // The lock must be exclusive: after BEGIN IMMEDIATE the read row would still get its
        // answer.
        QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

        SqlQuery query(statement, db);
        // exec() leaves a SELECT to next(), so the read row meets the lock only when it is
        // stepped.
        const bool ok = query.isSelect() ? query.next().ok : query.exec();
        QVERIFY(!ok);
        QVERIFY(query.isBusyOrLocked());

        SqlQuery timeout("PRAGMA busy_timeout;", db);
        QVERIFY(timeout.next().hasRow);
        // 40 is the timeout set above. A 0 here would mean that the retries had switched SQLite's
        // wait off for good.
        QCOMPARE(timeout.intValue(0), 40);
        timeout.finish();

        QCOMPARE(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
        query.reset_and_clear_bindings();
        QVERIFY(query.isSelect() ? query.next().hasRow : query.exec());
        QVERIFY(!query.isBusyOrLocked());
    }

    // The key alone names the statement, and each use starts from a reset statement.
    void statementCache()
    {
        SqlQuery insert("INSERT INTO t VALUES ('a', 1), ('b', 2);", _db);
        QVERIFY(insert.exec());

        PreparedSqlQueryManager cache;
        {
            auto query = cache.get(PreparedSqlQueryManager::FileRecordByPhash, "SELECT name FROM t ORDER BY name;", _db);
            QVERIFY(query);
            QVERIFY(query->exec());
            QVERIFY(query->next().hasRow);
            QCOMPARE(query->stringValue(0), QStringLiteral("a"));
        }
        // Same key, other SQL. The first text stays in force, so the result is 'a' and not the
        // number 1; and since the earlier use stopped after one of two rows, a statement that was
        // not reset would go on with 'b'.
        auto again = cache.get(PreparedSqlQueryManager::FileRecordByPhash, "SELECT number FROM t;", _db);
        QVERIFY(again);
        QVERIFY(again->exec());
        QVERIFY(again->next().hasRow);
        QCOMPARE(again->stringValue(0), QStringLiteral("a"));
        QCOMPARE(cache.get(PreparedSqlQueryManager::FileRecordByPhash)->lastQuery(), QStringLiteral("SELECT name FROM t ORDER BY name;"));
    }
};

QTEST_GUILESS_MAIN(TestLntSql)
#include "testlntsql.moc"
