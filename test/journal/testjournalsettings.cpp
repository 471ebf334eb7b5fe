#include "rawdatabase.h"

#include "lntsql.h"
#include "syncjournaldb.h"

#include <QtTest>

using namespace LNT;

// Runs with LANTERNA_SQLITE_JOURNAL_MODE=delete, LANTERNA_SQLITE_LOCKING_MODE=NORMAL
// and a LANTERNA_SQLITE_TEMP_STORE that is no value of its pragma (see CMakeLists.txt).
// The journal reads them once per process.
class TestJournalSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    QString journalPath() const { return _dir.filePath(QStringLiteral(".sync_settings.db")); }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        shortenBusyWaits();
    }

    void cleanup() { removeAllFiles(_dir.path()); }

    void environmentValues()
    {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Ignoring LANTERNA_SQLITE_TEMP_STORE"));
        SyncJournalDb journal(journalPath());
        QVERIFY(journal.open());

        // The lower-case "delete" was taken: the file is in rollback-journal mode
        // (format bytes 18 and 19 are 1 instead of the log's 2).
        QFile file(journalPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray header = file.read(20);
        QCOMPARE(int(header.at(18)), 1);
        QCOMPARE(int(header.at(19)), 1);

        // Normal locking: another connection can read while the journal is open.
        RawDatabase other(journalPath());
        QCOMPARE(other.column("SELECT count(*) FROM metadata"), QStringList("0"));
        QCOMPARE(other.column("SELECT count(*) FROM version"), QStringList("1"));
    }

    // A COMMIT that fails because another client reads the database is reported.
    // While the journal stays open the next commit point tries again; closing it
    // drops the transaction, and the journal opens and commits normally afterwards.
    void commitFailureIsReported_data()
    {
        QTest::addColumn<bool>("closeWhileLocked");
        QTest::addColumn<QString>("etagAfter");
        QTest::newRow("retried at the next commit point") << false << "_invalid_";
        QTest::newRow("dropped by closing") << true << "etag";
    }
    void commitFailureIsReported()
    {
        QFETCH(bool, closeWhileLocked);
        QFETCH(QString, etagAfter);
        if (LockHoldingProcess::program().isEmpty())
            QSKIP("the sqlite3 program is not installed");
        {
            SyncJournalDb journal(journalPath());
            QVERIFY(journal.open());
        }
        {
            RawDatabase db(journalPath());
            QCOMPARE(db.exec("INSERT INTO metadata(phash, path, type, md5) VALUES (1, 'folder', 2, 'etag')"), SQLITE_OK);
        }

        SyncJournalDb journal(journalPath());
        QVERIFY(journal.open());
        {
            LockHoldingProcess reader;
            QVERIFY(reader.start(journalPath(), "BEGIN; SELECT count(*) FROM metadata;"));

            QVERIFY(journal.commitIfNeededAndStartNewTransaction("Post discovery"));
            journal.forceRemoteDiscoveryNextSync(); // a write inside the transaction
            QVERIFY(!journal.commit("All Finished.", false));
            if (closeWhileLocked)
                journal.close();
        }
        QVERIFY(journal.open());
        QVERIFY(journal.commit("All Finished.", false));
        journal.close();

        RawDatabase db(journalPath());
        QCOMPARE(db.column("SELECT md5 FROM metadata"), QStringList(etagAfter));
    }
};

QTEST_GUILESS_MAIN(TestJournalSettings)
#include "testjournalsettings.moc"
