/*
 * Checks the sync journal on real files: its path hash and file name, the layout of new and
 * upgraded journals, damaged and locked files, rollbacks, commit points, the record of a completed
 * first sync, and the move from an old file name. Most tests prepare a file with a fixture script,
 * a RawDatabase or plain bytes, open it as a SyncJournalDb, and then read the outcome through a
 * separate connection. The inner blocks keep these steps apart, since leaving one ends its
 * connection. The tests share one temporary folder, which is emptied after each test function and
 * data row.
 */
#include "rawdatabase.h"

#include "c_jhash.h"
#include "lntsql.h"
#include "syncjournaldb.h"

#include <QtTest>

using namespace LNT;

namespace {

using Layout = QMap<QString, QStringList>;

// The tables and columns of a current journal, in their physical order.
Layout currentLayout()
{
    // The map sorts the tables by name, so their order here is free, but the columns are compared
    // in sequence. SQLite's ADD COLUMN appends at the end, so a new column belongs last in its
    // list, and a fresh journal has to create it in that place too, or new and upgraded journals
    // would differ.
    return {
        { "metadata",
            { "phash", "pathlen", "path", "inode", "uid", "gid", "mode", "modtime", "type", "md5", "fileid", "remotePerm", "filesize",
                "ignoredChildrenRemote", "contentChecksum", "contentChecksumTypeId", "hydrating", "creationTime" } },
        { "downloadinfo", { "path", "tmpfile", "etag", "errorcount", "landedSize", "landedModtime", "landedChecksum" } },
        { "uploadinfo", { "path", "chunk", "transferid", "errorcount", "size", "modtime", "contentChecksum" } },
        { "blacklist",
            { "path", "lastTryEtag", "lastTryModtime", "retrycount", "errorstring", "lastTryTime", "ignoreDuration", "renameTarget",
                "errorCategory", "requestId" } },
        { "async_poll", { "path", "modtime", "filesize", "pollpath" } },
        { "selectivesync", { "path", "type" } },
        { "checksumtype", { "id", "name" } },
        { "datafingerprint", { "fingerprint" } },
        { "flags", { "path", "pinState" } },
        { "conflicts", { "path", "baseFileId", "baseEtag", "baseModtime", "basePath" } },
        { "version", { "major", "minor", "patch", "custom" } },
        { "journalfacts", { "name", "value" } },
    };
}

// Kept in alphabetical order, because indicesOf() sorts by name and the lists are compared element
// by element.
const QStringList currentIndices = { "blacklist_index", "metadata_file_id", "metadata_inode", "metadata_parent", "metadata_path" };

Layout layoutOf(RawDatabase &db)
{
    Layout layout;
    // The table names come from the database itself, so a table left behind by an upgrade shows up
    // as a difference, just as a missing one does.
    for (const auto &table : db.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
        layout.insert(table, db.tableColumns(table.toUtf8()));
    return layout;
}

QStringList indicesOf(RawDatabase &db)
{
    // SQLite creates the sqlite_autoindex entries itself for UNIQUE and PRIMARY KEY constraints;
    // they follow from the tables and are left out.
    return db.column("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
}

// A file that cannot be opened reads as empty, so a caller cannot tell a missing file from an
// empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool loadFixture(const QString &dbPath, const QString &fixture)
{
    const QByteArray script = readFile(QString::fromLocal8Bit(qgetenv("LANTERNA_TEST_SOURCE_DIR")) + "/data/" + fixture);
    RawDatabase db(dbPath);
    // The script is checked for being empty because running an empty one succeeds: a missing
    // fixture, or an unset source folder variable, would otherwise go on as a test of a new
    // journal.
    return !script.isEmpty() && db.exec(script) == SQLITE_OK;
}

} // namespace

class TestSyncJournalDb : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    QString journalPath(const QString &name = QStringLiteral(".sync_test.db")) const { return _dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        shortenBusyWaits();
    }

    // Runs after each data row. A failed QVERIFY returns from the test function, so its local
    // journals and connections are destroyed before their files are removed here.
    void cleanup() { removeAllFiles(_dir.path()); }

    void pathHash_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<quint64>("hash");
        // The expected hashes are fixed numbers, not computed ones, because phash is a stored
        // column: if the function changed, the rows of existing journals would no longer be found
        // by their path.
        QTest::newRow("abc") << QByteArray("abc") << quint64(0x9cb12e2bfea87243ULL);
        QTest::newRow("empty") << QByteArray() << quint64(0x8db63936938575bfULL);
        QTest::newRow("one full block") << QByteArray("abcdefghijklmnopqrstuvwx") << quint64(0xa96a1b599125e179ULL);
        // These 26 bytes are one block of 24, the length of the row above, and a tail of two.
        QTest::newRow("block and tail") << QByteArray("Documents/Archive/2019.zip") << quint64(0x56d9af9ab94a17d0ULL);
    }
    void pathHash()
    {
        QFETCH(QByteArray, key);
        QFETCH(quint64, hash);
        QCOMPARE(c_jhash64(reinterpret_cast<const uint8_t *>(key.constData()), key.size(), 0), hash);
        // SQLite integers are signed, so the same 64 bits are taken as qint64. The hash of "abc"
        // has its top bit set and becomes negative; the cast on the expected side does the same.
        QCOMPARE(SyncJournalDb::getPHash(key), static_cast<qint64>(hash));
    }

    void makeDbName()
    {
        const QString name = SyncJournalDb::makeDbName(
            _dir.path() + "/", QUrl("https://cloud.example.org/remote.php/dav"), "/Photos", "alice");
        // The temporary folder is named differently on each run, so a constant result also shows
        // that the local path does not enter the name. It has to stay constant for a client to
        // find its existing journal again.
        QCOMPARE(name, QStringLiteral(".sync_54ab874a74fb.db"));
        QVERIFY(!QFile::exists(_dir.filePath(name))); // the writability probe leaves nothing behind

        QVERIFY(SyncJournalDb::makeDbName(_dir.path() + "/", QUrl("https://cloud.example.org/remote.php/dav"), "/Photos", "bob") != name);
    }

    // A new journal has exactly the current tables, columns and indices, and the version row.
    void newJournalLayout()
    {
        {
            // Created before the journal, so that it also hears what the journal logs while
            // opening, and is removed after it.
            const MessageRecorder messages;
            SyncJournalDb journal(journalPath());
            // Constructing a SyncJournalDb does not create the file; open() does.
            QVERIFY(!journal.exists());
            QVERIFY(journal.open());
            QVERIFY(journal.exists());
            QCOMPARE(journal.getFileRecordCount(), 0);
            QVERIFY(journal.commit("test", false));
            // Nothing was upgraded: a new journal says so.
            QCOMPARE(messages.infos().filter(QStringLiteral("detected")), QStringList());
            QCOMPARE(messages.warnings(), QStringList());
        }
        // Opened after the block has ended, so the layout is read from what the journal left
        // behind on closing.
        RawDatabase db(journalPath());
        QCOMPARE(layoutOf(db), currentLayout());
        QCOMPARE(indicesOf(db), currentIndices);
        // The expected list has a single row, so a second version row would fail here as well as a
        // wrong number.
        QCOMPARE(db.rows("SELECT major, minor, patch, custom FROM version"), QList<QStringList>({ { "3", "3", "5", "20220608" } }));
    }

    // An older journal is brought up to the current layout, keeps its rows, and
    // loses its directory etags when the version it was written by asks for it.
    void upgradeOldJournal_data()
    {
        QTest::addColumn<QByteArray>("versionRow");
        QTest::addColumn<bool>("invalidatesEtags");
        QTest::addColumn<QStringList>("versionAfter");
        const QStringList current = { "3", "3", "5", "20220608" };
        QTest::newRow("no version row") << QByteArray() << true << current;
        // The rows stand in pairs on both sides of a limit: 1.8.1 invalidates and 1.8.2 does not,
        // 2.4.9 invalidates and 2.5.0 does not. The rule is no plain "older than": 1.8.2 keeps its
        // etags although the later 2.4.9 loses them.
        QTest::newRow("1.8.0") << QByteArray("1, 8, 0, 100") << true << current;
        QTest::newRow("1.8.1") << QByteArray("1, 8, 1, 100") << true << current;
        QTest::newRow("1.8.2") << QByteArray("1, 8, 2, 100") << false << current;
        QTest::newRow("2.4.9") << QByteArray("2, 4, 9, 100") << true << current;
        QTest::newRow("2.5.0") << QByteArray("2, 5, 0, 100") << false << current;
        // Only the fourth number differs from the current version. That counts as the same
        // version, so the row is left alone and keeps 20190101.
        QTest::newRow("same version, other build")
            << QByteArray("3, 3, 5, 20190101") << false << QStringList({ "3", "3", "5", "20190101" });
    }
    void upgradeOldJournal()
    {
        QFETCH(QByteArray, versionRow);
        QFETCH(bool, invalidatesEtags);
        QFETCH(QStringList, versionAfter);

        QVERIFY(loadFixture(journalPath(), "journal-2.4.sql"));
        if (!versionRow.isEmpty()) {
            RawDatabase db(journalPath());
            // The fixture has a version table without a row, so the row inserted here decides
            // which version the journal appears to come from.
            QCOMPARE(db.exec("INSERT INTO version VALUES (" + versionRow + ")"), SQLITE_OK);
        }

        {
            const MessageRecorder messages;
            SyncJournalDb journal(journalPath());
            QVERIFY(journal.open());
            // The fixture holds six records, three directories (type 2) and three files (type 0);
            // none may get lost in the upgrade.
            QCOMPARE(journal.getFileRecordCount(), 6);
            // An upgrade that asks for a new discovery is named in the log.
            QCOMPARE(messages.infos().filter(QStringLiteral("detected")).size(), invalidatesEtags ? 1 : 0);
        }

        RawDatabase db(journalPath());
        QCOMPARE(layoutOf(db), currentLayout());
        QCOMPARE(indicesOf(db), currentIndices);
        QCOMPARE(db.rows("SELECT major, minor, patch, custom FROM version"), QList<QStringList>({ versionAfter }));

        const QStringList directoryEtags = db.column("SELECT md5 FROM metadata WHERE type=2 ORDER BY path");
        const QStringList expectedDirectoryEtags = invalidatesEtags
            ? QStringList({ "_invalid_", "_invalid_", "_invalid_" })
            : QStringList({ "etag-docs", "etag-archive", "etag-photos" });
        QCOMPARE(directoryEtags, expectedDirectoryEtags);
        // File etags stay whatever the version; only directories are invalidated.
        QCOMPARE(db.column("SELECT md5 FROM metadata WHERE type=0 ORDER BY path"),
            QStringList({ "etag-zip", "etag-report", "etag-readme" }));
        // The blacklist gains columns in the upgrade, and the values it already had must survive
        // that.
        QCOMPARE(db.rows("SELECT path, retrycount, lastTryTime, ignoreDuration FROM blacklist"),
            QList<QStringList>({ { "Photos/broken.jpg", "3", "1600000100", "60" } }));

        // The parent index agrees with parent_hash computed independently.
        QCOMPARE(db.column("PRAGMA integrity_check"), QStringList("ok"));
        // INDEXED BY makes the statement fail if the index cannot serve it, instead of falling
        // back to a table scan, so these rows do come from the index. Only direct children match:
        // a file inside Documents/Archive has that folder as its parent and is absent.
        QCOMPARE(db.column("SELECT path FROM metadata INDEXED BY metadata_parent WHERE parent_hash(path) = "
                           + QByteArray::number(RawDatabase::pathHash("Documents")) + " ORDER BY path"),
            QStringList({ "Documents/Archive", "Documents/report.txt" }));
    }

    // A file that is definitely broken is replaced, and its log and shared-memory
    // files go with it instead of being replayed into the new database.
    void brokenJournalIsReplaced_data()
    {
        QTest::addColumn<bool>("damagePages");
        QTest::newRow("not a database") << false;
        QTest::newRow("damaged pages") << true;
    }
    void brokenJournalIsReplaced()
    {
        QFETCH(bool, damagePages);

        if (damagePages) {
            {
                SyncJournalDb journal(journalPath());
                QVERIFY(journal.open());
            }
            {
                RawDatabase db(journalPath());
                // The 500 rows are there to fill pages. phash merely counts up, as no row is
                // looked up by its path here.
                QCOMPARE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                                 "INSERT INTO metadata(phash, path, type, md5) SELECT i, printf('folder/file-%05d-padding-padding', i), 0, 'etag' FROM n"),
                    SQLITE_OK);
            }
            // Both connections are closed by now. The last one to close a database writes the log
            // back into the main file, so the bytes read here include the inserted rows.
            QByteArray content = readFile(journalPath());
            // More than four pages of 4096 bytes, so that plenty remains to be damaged behind the
            // first one.
            QVERIFY(content.size() > 4 * 4096);
            // Keep the header page, so that SQLite sees a database, and garble the rest.
            for (qsizetype i = 4096; i < content.size(); ++i)
                content[i] = static_cast<char>(0xA5 ^ (i & 0xff));
            // From offset 4096 on the file now holds a pattern that repeats every 256 bytes: 0xA5
            // at 4096, 0xA4 at 4097 and so on.
            QVERIFY(writeFile(journalPath(), content));
        } else {
            // 200 lines of 44 bytes make 8800 bytes, more than two pages, but without the header
            // string that a SQLite file starts with.
            QVERIFY(writeFile(journalPath(), QByteArray("these are not the pages you are looking for\n").repeated(200)));
        }
        const QByteArray staleCompanion = QByteArray("stale companion of the broken file").repeated(100);
        // Written last, while no connection is open; a connection closing later could remove or
        // overwrite the planted files.
        QVERIFY(writeFile(journalPath() + "-wal", staleCompanion));
        QVERIFY(writeFile(journalPath() + "-shm", staleCompanion));

        SyncJournalDb journal(journalPath());
        // An announced message is also a required one: the test fails if the journal replaces the
        // file without logging this.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Consistency check failed, removing broken db"));
        QVERIFY(journal.open());
        QCOMPARE(journal.getFileRecordCount(), 0);
        // The new journal may have a log and shared-memory file of its own, so the contents are
        // compared rather than the files' existence. A companion that is gone reads as empty and
        // passes too.
        QVERIFY(readFile(journalPath() + "-wal") != staleCompanion);
        QVERIFY(readFile(journalPath() + "-shm") != staleCompanion);
    }

    // Another process holding the journal must neither have it deleted nor end
    // this process: the open fails, says that the journal is in use rather than
    // reporting a programming error, and works once the other process is gone.
    void lockedJournalIsKept_data()
    {
        QTest::addColumn<bool>("rollbackJournal");
        QTest::addColumn<QByteArray>("lockStatements");
        // With a rollback journal an exclusive transaction shuts out readers as well. In a
        // write-ahead log database it would only stop other writers, which is why the next row
        // needs the locking mode too.
        QTest::newRow("rollback journal, exclusive transaction") << true << QByteArray("BEGIN EXCLUSIVE;");
        QTest::newRow("write-ahead log, exclusive locking mode")
            << false << QByteArray("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE version SET custom=custom;");
        // custom=custom is a real write that changes no value. Readers still get through here, so
        // the opening meets the lock only when it needs to write.
        QTest::newRow("write-ahead log, another writer") << false << QByteArray("BEGIN IMMEDIATE; UPDATE version SET custom=custom;");
    }
    void lockedJournalIsKept()
    {
        QFETCH(bool, rollbackJournal);
        QFETCH(QByteArray, lockStatements);
        if (LockHoldingProcess::program().isEmpty())
            QSKIP("the sqlite3 program is not installed");

        QVERIFY(loadFixture(journalPath(), "journal-2.4.sql"));
        {
            SyncJournalDb journal(journalPath());
            // Upgrades the fixture beforehand, so that the opening under the lock deals with a
            // current journal and the lock is the one thing in its way.
            QVERIFY(journal.open());
        }
        if (rollbackJournal) {
            RawDatabase db(journalPath());
            // The mode is stored in the file and so outlasts this connection, which lets the other
            // process find a rollback journal.
            QCOMPARE(db.exec("PRAGMA journal_mode=DELETE"), SQLITE_OK);
        }
        // Taken before the other process starts. Its update is never committed, so the database
        // file must still have these bytes after the failed opening.
        const QByteArray contentBefore = readFile(journalPath());

        SyncJournalDb journal(journalPath());
        {
            LockHoldingProcess other;
            // start() returns only once the lock is in place; without that wait the journal could
            // open first and the test would prove nothing.
            QVERIFY(other.start(journalPath(), lockStatements));
            MessageRecorder messages;
            QVERIFY(!journal.open());
            QVERIFY(!journal.isOpen());
            // Reading the file is harmless here because the journal is closed. On POSIX systems,
            // closing any descriptor of a file drops the locks that the same process holds on it,
            // including those of an open SQLite connection.
            QCOMPARE(readFile(journalPath()), contentBefore);
            QVERIFY2(messages.criticals().isEmpty(), qPrintable(messages.criticals().join('\n')));
            QVERIFY2(!messages.warnings().filter("busy or locked by another process").isEmpty(),
                qPrintable(messages.warnings().join('\n')));
        }

        // Leaving the block ended the other process and with it the lock. The same journal object
        // must recover, not just a newly made one.
        QVERIFY(journal.open());
        QCOMPARE(journal.getFileRecordCount(), 6);
    }

    // A statement that fails in the middle of an open transaction rolls it back:
    // here the version update fails after the opening has created the tables that
    // the older journal lacked.
    void failedStatementRollsBack()
    {
        QVERIFY(loadFixture(journalPath(), "journal-2.4.sql"));
        {
            RawDatabase db(journalPath());
            // RAISE(ABORT) undoes only the refused statement and leaves the transaction open, so
            // the tables created earlier vanish only if the journal itself rolls back. Version
            // 2.5.0 needs no etag invalidation, which leaves the version update as the step that
            // fails.
            QCOMPARE(db.exec("INSERT INTO version VALUES (2, 5, 0, 100);"
                             "CREATE TRIGGER refuse_version BEFORE UPDATE ON version BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
                SQLITE_OK);
        }
        {
            SyncJournalDb journal(journalPath());
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^ASSERT: \"false\""));
            QVERIFY(!journal.open());
            QVERIFY(!journal.isOpen());
        }
        RawDatabase db(journalPath());
        // The list is empty if the tables' creation was rolled back. Any name in it would mean
        // that half an upgrade had been kept.
        QCOMPARE(db.column("SELECT name FROM sqlite_master WHERE name IN ('conflicts', 'flags', 'checksumtype')"), QStringList());
        QCOMPARE(db.column("SELECT count(*) FROM metadata"), QStringList("6"));
    }

    // The new version row and the invalidated directory etags become durable
    // together: an opening that cannot invalidate them leaves the old version
    // row, so that the next opening still forces the rediscovery.
    void forcedRediscoveryIsNotLostWithTheVersionRow()
    {
        QVERIFY(loadFixture(journalPath(), "journal-2.4.sql"));
        {
            RawDatabase db(journalPath());
            // 2.4.9 is a version whose directory etags must be invalidated. The trigger watches
            // updates of md5 only, so writing the version row is not refused and the failure comes
            // from the etags.
            QCOMPARE(db.exec("INSERT INTO version VALUES (2, 4, 9, 100);"
                             "CREATE TRIGGER refuse_etags BEFORE UPDATE OF md5 ON metadata BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
                SQLITE_OK);
        }
        {
            SyncJournalDb journal(journalPath());
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^ASSERT: \"false\""));
            QVERIFY(!journal.open());
        }
        {
            RawDatabase db(journalPath());
            // Had the new version been stored by itself, the next opening would see a current
            // journal and skip the invalidation.
            QCOMPARE(db.rows("SELECT major, minor, patch FROM version"), QList<QStringList>({ { "2", "4", "9" } }));
            // Removes the obstacle, so that the second opening can finish what the first could
            // not.
            QCOMPARE(db.exec("DROP TRIGGER refuse_etags;"), SQLITE_OK);
        }
        {
            SyncJournalDb journal(journalPath());
            QVERIFY(journal.open());
        }
        RawDatabase db(journalPath());
        QCOMPARE(db.column("SELECT md5 FROM metadata WHERE type=2"), QStringList({ "_invalid_", "_invalid_", "_invalid_" }));
        QCOMPARE(db.rows("SELECT major, minor, patch FROM version"), QList<QStringList>({ { "3", "3", "5" } }));
    }

    void firstSyncCompletedIsTakenOverFromOlderJournals_data()
    {
        QTest::addColumn<bool>("olderJournal"); // else one of this version
        QTest::addColumn<QByteArray>("change"); // made to it before this opening
        QTest::addColumn<bool>("completed");
        QTest::newRow("new journal") << false << QByteArray() << false;
        // Records in a journal from before the fact was kept count as proof of a completed run; in
        // the last row, a journal of the current version, they do not.
        QTest::newRow("older, with records") << true << QByteArray() << true;
        QTest::newRow("older, every record deleted") << true << QByteArray("DELETE FROM metadata;") << false;
        // A successful run stores the server's fingerprint, also an empty one.
        QTest::newRow("older, every record deleted, a fingerprint stored")
            << true << QByteArray("DELETE FROM metadata; CREATE TABLE datafingerprint(fingerprint TEXT UNIQUE); "
                                  "INSERT INTO datafingerprint VALUES ('');")
            << true;
        // The records of a first run cut short: its next run is a first sync still.
        QTest::newRow("this version, records without the fact")
            << false << QByteArray("INSERT INTO metadata (phash, path, type, md5) VALUES (1, 'a.txt', 0, 'etag');") << false;
    }
    // Whether a run has completed is read from the journal's history; a journal
    // written before that history was kept is past its first sync when it
    // shows that a run recorded something.
    void firstSyncCompletedIsTakenOverFromOlderJournals()
    {
        QFETCH(bool, olderJournal);
        QFETCH(QByteArray, change);
        QFETCH(bool, completed);

        if (olderJournal) {
            QVERIFY(loadFixture(journalPath(), "journal-2.4.sql"));
        } else {
            // Opening and closing once creates an empty journal of the current version, to which
            // the change can then be applied.
            SyncJournalDb journal(journalPath());
            QVERIFY(journal.open());
        }
        if (!change.isEmpty()) {
            RawDatabase db(journalPath());
            QCOMPARE(db.exec(change), SQLITE_OK);
        }
        // The first opening upgrades an older journal, so the second finds the current version and
        // can no longer tell its age from the version row. It gives the same answer only if the
        // first one stored its conclusion.
        for (int opening = 0; opening < 2; ++opening) {
            SyncJournalDb journal(journalPath());
            // open() is not called here; the question itself has to open the journal.
            const Optional<bool> fact = journal.firstSyncCompleted();
            // An empty Optional means that the journal could not answer, which is not the same as
            // false.
            QVERIFY(fact);
            QCOMPARE(*fact, completed);
        }
    }

    // Once recorded, the fact outlives every record of the journal and the
    // journal's closing; a journal that cannot answer says so.
    void firstSyncCompletedOutlivesTheRecords()
    {
        {
            SyncJournalDb journal(journalPath());
            SyncJournalFileRecord record;
            record._path = "f.txt";
            record._type = ItemTypeFile;
            record._etag = "etag";
            QVERIFY(journal.setFileRecord(record));
            QVERIFY(journal.commitIfNeededAndStartNewTransaction("Post discovery"));
            QVERIFY(journal.setFirstSyncCompleted());
            // Recording the fact again must succeed and, as the last check of this test shows,
            // leave a single row.
            QVERIFY(journal.setFirstSyncCompleted());
            QVERIFY(journal.commit("All Finished.", false));
            // Deleted after the commit, so the next block finds a journal without records, where
            // the answer can come only from the stored fact.
            QVERIFY(journal.deleteFileRecord(QStringLiteral("f.txt")));
            QCOMPARE(journal.getFileRecordCount(), 0);
        }
        {
            SyncJournalDb journal(journalPath());
            const Optional<bool> fact = journal.firstSyncCompleted();
            QVERIFY(fact && *fact);
            // With the countdown at 0 the next access fails. The check below then asks whether the
            // Optional is empty; a stored false would not satisfy it.
            journal._simulatedFailureCountdown = 0;
            QVERIFY(!journal.firstSyncCompleted());
        }
        RawDatabase db(journalPath());
        QCOMPARE(db.rows("SELECT name, value FROM journalfacts"), QList<QStringList>({ { "firstSyncCompleted", "1" } }));
    }

    void walCheckpointWritesTheDatabaseFile()
    {
        SyncJournalDb journal(journalPath());
        QVERIFY(journal.open());
        // Measured while the journal is open. Closing it would write the log back as well, and the
        // growth could no longer be credited to walCheckpoint().
        const qint64 sizeBefore = QFileInfo(journalPath()).size();
        QVERIFY(journal.walCheckpoint());
        QVERIFY2(QFileInfo(journalPath()).size() > sizeBefore, "the tables were still only in the log");
    }

    void commitPoints()
    {
        SyncJournalDb journal(journalPath());
        QVERIFY(journal.open());
        QVERIFY(journal.commitIfNeededAndStartNewTransaction("Post discovery"));
        QVERIFY(journal.commit("post treewalk"));
        QVERIFY(journal.commit("All Finished.", false));

        journal.close();
        QVERIFY(!journal.isOpen());
        // A commit point does not open a closed journal, unlike firstSyncCompleted(): it reports
        // failure, and the caller has to open the journal again.
        QVERIFY(!journal.commitIfNeededAndStartNewTransaction("on a closed journal"));
        QVERIFY(journal.open());
    }

    void migrateOldJournal_data()
    {
        // Both columns list suffixes: the empty one is the database file itself, the others its
        // log and shared-memory file.
        QTest::addColumn<QStringList>("oldFiles");
        QTest::addColumn<QStringList>("staleNewFiles");
        QTest::newRow("nothing to move") << QStringList() << QStringList({ "", "-wal" });
        QTest::newRow("clean journal") << QStringList({ "" }) << QStringList();
        QTest::newRow("with log and stale new files") << QStringList({ "", "-wal", "-shm" }) << QStringList({ "", "-wal", "-shm" });
    }
    void migrateOldJournal()
    {
        QFETCH(QStringList, oldFiles);
        QFETCH(QStringList, staleNewFiles);
        const QString oldPath = _dir.filePath(".tidel_journal.db");
        const QString newPath = journalPath(".sync_new.db");
        // The contents tell where a file came from: "old-wal" was moved, "stale-wal" was there
        // before. Plain text will do, as the migration succeeds without the files being databases.
        for (const auto &suffix : oldFiles)
            QVERIFY(writeFile(oldPath + suffix, "old" + suffix.toUtf8()));
        for (const auto &suffix : staleNewFiles)
            QVERIFY(writeFile(newPath + suffix, "stale" + suffix.toUtf8()));

        QVERIFY(SyncJournalDb::maybeMigrateDb(_dir.path() + "/", newPath));

        // Without an old journal the files under the new name are the ones in use. The migration
        // reports success and must not touch them.
        if (oldFiles.isEmpty()) {
            for (const auto &suffix : staleNewFiles)
                QCOMPARE(readFile(newPath + suffix), "stale" + suffix.toUtf8());
            return;
        }
        // All three suffixes are checked, whichever were moved. A log that did not come from the
        // old journal must not lie beside the moved database, where SQLite could take it for that
        // database's own.
        for (const auto &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
            QVERIFY(!QFile::exists(oldPath + suffix));
            if (oldFiles.contains(suffix))
                QCOMPARE(readFile(newPath + suffix), "old" + suffix.toUtf8());
            else
                QVERIFY(!QFile::exists(newPath + suffix));
        }
    }
};

// GUILESS creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestSyncJournalDb)
#include "testsyncjournaldb.moc"
