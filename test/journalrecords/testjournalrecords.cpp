// The record operations of the journal on a real SQLite file: file records,
// transfer resume data, the error blacklist, polls, selective-sync lists,
// discovery hints, checksum types, the data fingerprint, conflict records and
// pin states.

#include "../journal/rawdatabase.h"

#include "c_jhash.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace LNT;

namespace {

// Gives the fields that tests compare a plausible value, so whole records can be checked with
// operator==. File id and inode derive from the path, which keeps records of different paths apart
// in lookups: "a" gets file id "id-a". Creation time, the ignored-files flag, checksum header and
// hydration flag stay at their defaults, and tests that need them set them afterwards.
SyncJournalFileRecord makeRecord(const QByteArray &path, ItemType type = ItemTypeFile, const QByteArray &etag = "etag")
{
    SyncJournalFileRecord record;
    record._path = path;
    record._type = type;
    record._etag = etag;
    record._fileId = "id-" + path;
    // Zero would read as "no inode": getFileRecordByInode(0) finds nothing, and rangeBoundaries
    // takes 0 as the mark of a cleared record. The cast comes before the addition, so a 32-bit
    // hash of 0xffffffff becomes 0x100000000 instead of wrapping round to 0.
    record._inode = static_cast<quint64>(qHash(path)) + 1;
    record._modtime = 1700000000;
    record._fileSize = 42;
    record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNV"));
    return record;
}

// Takes the list by value, so the caller's list keeps its order. Used where the order of delivery
// is not part of what is tested; tests about order compare the raw result instead.
QByteArrayList sorted(QByteArrayList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// Each test runs against its own journal file: init() opens it, cleanup() destroys the journal
// object, and tests reach it through journal(). Many tests close the journal halfway and simply go
// on calling it. The next operation opens the file again, so what is read then comes from disk.
// tamper() and rawColumn() use the same effect to run plain SQL on the closed file. Functions
// ending in _data supply rows, and each row is a separate run with its own init() and cleanup().
class TestJournalRecords : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Declared after _dir and so destroyed before it: the journal has let go of its file by the
    // time the temporary directory is removed.
    std::unique_ptr<SyncJournalDb> _journal;
    int _journalCount = 0;

    // Depends on the counter that init() raises, so within a test it names that test's file, such
    // as ".sync_test1.db" for the first run. tamper() and rawColumn() rely on this being the very
    // path the journal was created with.
    QString journalPath() const { return _dir.filePath(QStringLiteral(".sync_test%1.db").arg(_journalCount)); }

    // Usable from init() until cleanup(); outside of that the pointer is null and must not be
    // dereferenced.
    SyncJournalDb &journal() { return *_journal; }

    void writeRecords(const QByteArrayList &paths, ItemType type = ItemTypeFile)
    {
        // A failed QVERIFY returns from this helper and not from the test that called it. The test
        // is then marked as failed, the remaining paths are not written, and the caller runs on
        // with an incomplete set of records.
        for (const auto &path : paths)
            QVERIFY(journal().setFileRecord(makeRecord(path, type)));
    }

    SyncJournalFileRecord record(const QByteArray &path)
    {
        // A path without a row counts as success and leaves the result invalid, so callers test
        // isValid(). A failed query gives an invalid record too; the warning is what tells the two
        // apart in the output.
        SyncJournalFileRecord result;
        if (!journal().getFileRecord(path, &result))
            qWarning() << "getFileRecord failed for" << path;
        return result;
    }

    // The empty path stands for the whole tree. The paths come back in the order in which the
    // journal delivers them, which treeOrderAndListing relies on, so do not sort here.
    QByteArrayList allPaths()
    {
        QByteArrayList paths;
        journal().getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &r) { paths.append(r._path); });
        return paths;
    }

    /// Runs statements on the journal file while the journal is closed (it keeps
    /// an exclusive lock while open).
    bool tamper(const QByteArray &sql)
    {
        // The journal's next operation opens the file again and meets the changed rows or schema.
        // The triggers created this way are part of the database file, not of this connection, so
        // they also fire for statements the journal runs later.
        journal().close();
        RawDatabase raw(journalPath());
        if (raw.exec(sql) == SQLITE_OK)
            return true;
        qWarning() << "raw statement failed:" << sql << raw.lastError();
        return false;
    }

    // Shows columns that the journal's records do not expose, such as the checksum type id.
    // Closing the journal on purpose also ends the paths scheduled for remote discovery, so a call
    // in the middle of an etag-filter test would change its outcome.
    QStringList rawColumn(const QByteArray &sql)
    {
        journal().close();
        RawDatabase raw(journalPath());
        return raw.column(sql);
    }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase() keeps Qt Test from running the test functions, which would
        // otherwise all fail for want of a directory to write to.
        QVERIFY(_dir.isValid());
        // The per-record log lines would drown the test output.
        QLoggingCategory::setFilterRules(QStringLiteral("common.database.info=false\nsync.database.sql.debug=false"));
    }

    // Every test gets a fresh journal file.
    void init()
    {
        // Must come before journalPath() is used, since the counter is part of the file name. Qt
        // Test calls init() for every data row as well, so rows of one test do not see each
        // other's records.
        ++_journalCount;
        _journal = std::make_unique<SyncJournalDb>(journalPath());
        QVERIFY(_journal->open());
    }

    // Runs after failed tests too. The file itself stays in the temporary directory until the test
    // object goes; the next test uses another name.
    void cleanup() { _journal.reset(); }

    // --- File records ---

    void fileRecordRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("checksumHeader");
        QTest::addColumn<QByteArray>("expectedHeader");
        QTest::addColumn<QString>("permissions"); // server form; "null" for none
        QTest::addColumn<bool>("hydrating");

        QTest::newRow("SHA1 checksum") << QByteArray("SHA1:abc") << QByteArray("SHA1:abc") << "WDNVCK" << false;
        // The checksum value may itself contain colons, and the header must still come back in one
        // piece.
        QTest::newRow("value with colons") << QByteArray("MD5:a:b") << QByteArray("MD5:a:b") << "" << true;
        // "null" selects a default-constructed RemotePermissions, while the empty string in the
        // row above goes through fromServerString(). The test covers both, as permissions may be
        // absent or present but empty.
        QTest::newRow("no checksum") << QByteArray() << QByteArray() << "null" << false;
        // Without a colon there is no type name to store the checksum under. The write still
        // succeeds, and the record comes back with an empty header.
        QTest::newRow("header without colon is dropped") << QByteArray("SHA1abc") << QByteArray() << "R" << false;
    }

    void fileRecordRoundTrip()
    {
        QFETCH(QByteArray, checksumHeader);
        QFETCH(QByteArray, expectedHeader);
        QFETCH(QString, permissions);
        QFETCH(bool, hydrating);

        SyncJournalFileRecord written = makeRecord("dir/file.txt");
        // SQLite integers are signed 64-bit, so this value is stored as a negative number and has
        // to come back as the same unsigned one.
        written._inode = Q_UINT64_C(0xfedcba9876543210); // above the signed range
        written._creationTime = 1600000000;
        // A time before 1970 must not be clamped or taken for a missing value.
        written._modtime = -5;
        // Larger than 2^32 (4294967296), so a step that narrows the size to 32 bits would show up.
        written._fileSize = Q_INT64_C(5000000000);
        written._serverHasIgnoredFiles = true;
        written._checksumHeader = checksumHeader;
        written._hydrating = hydrating;
        written._remotePerm = permissions == QLatin1String("null") ? RemotePermissions() : RemotePermissions::fromServerString(permissions);
        QVERIFY(journal().setFileRecord(written));

        // Read back from the file, not from anything kept in memory.
        journal().close();
        SyncJournalFileRecord read;
        // A value that is not in the row: if the lookup left the inode alone, the comparison below
        // would fail.
        read._inode = 77;
        QVERIFY(journal().getFileRecord(QByteArray("dir/file.txt"), &read));

        SyncJournalFileRecord expected = written;
        expected._checksumHeader = expectedHeader;
        QCOMPARE(read, expected);
        // operator== leaves the hydration flag out, as fileRecordEquality checks, so the
        // comparison of the whole records says nothing about it.
        QCOMPARE(read._hydrating, hydrating);
        QCOMPARE(read._remotePerm.value(), expected._remotePerm.value());
    }

    void fileRecordEquality_data()
    {
        QTest::addColumn<int>("member");
        QTest::addColumn<bool>("equal");
        const char *names[] = { "path", "inode", "creationTime", "modtime", "type", "etag", "fileId", "fileSize",
            "remotePerm", "serverHasIgnoredFiles", "checksumHeader", "hydrating" };
        // The index ties three things together: the position in names, the case number in
        // fileRecordEquality() and the exception at 11. A new member has to be added to both
        // lists, and moving "hydrating" means changing the 11.
        for (int i = 0; i < int(std::size(names)); ++i)
            QTest::newRow(names[i]) << i << (i == 11);
    }

    void fileRecordEquality()
    {
        QFETCH(int, member);
        QFETCH(bool, equal);
        const SyncJournalFileRecord a = makeRecord("a");
        SyncJournalFileRecord b = a;
        // Changes exactly one member per row, so a member forgotten in operator== makes its own
        // row fail.
        switch (member) {
        case 0: b._path = "b"; break;
        case 1: ++b._inode; break;
        case 2: ++b._creationTime; break;
        case 3: ++b._modtime; break;
        case 4: b._type = ItemTypeDirectory; break;
        case 5: b._etag = "other"; break;
        case 6: b._fileId = "other"; break;
        case 7: ++b._fileSize; break;
        // Makes a difference because makeRecord() grants the write permission; taking away one
        // that was not granted would leave both records equal.
        case 8: b._remotePerm.unsetPermission(RemotePermissions::PermWrite); break;
        case 9: b._serverHasIgnoredFiles = true; break;
        case 10: b._checksumHeader = "SHA1:x"; break;
        case 11: b._hydrating = true; break;
        }
        QCOMPARE(a == b, equal);
        // Checked apart from ==, so that the two operators cannot drift away from each other.
        QCOMPARE(a != b, !equal);
    }

    void legacyNumericFileId_data()
    {
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("expected");
        // Expected is the run of digits before the first other character, with leading zeros kept
        // as part of the id: "00001234ocabcdef" gives "00001234". The twelve-digit row shows that
        // ids without a leading zero are not cut to eight digits, and an id without leading digits
        // gives an empty result.
        QTest::newRow("leading zero") << QByteArray("00001234ocabcdef") << QByteArray("00001234");
        QTest::newRow("short leading zero") << QByteArray("0123") << QByteArray("0123");
        QTest::newRow("digits then letters") << QByteArray("1234ocx") << QByteArray("1234");
        QTest::newRow("digits only") << QByteArray("987654321012") << QByteArray("987654321012");
        QTest::newRow("letter first") << QByteArray("oc123") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void legacyNumericFileId()
    {
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, expected);
        SyncJournalFileRecord record;
        record._fileId = fileId;
        QCOMPARE(record.legacyDeriveNumericFileId(), expected);
    }

    void lookups()
    {
        // A new journal answers without a query, and with an invalid record.
        SyncJournalFileRecord found = makeRecord("stale");
        QVERIFY(journal().getFileRecord(QByteArray("missing"), &found));
        QVERIFY(!found.isValid());
        QCOMPARE(found._fileId, QByteArray("id-stale")); // the rest is left alone

        SyncJournalFileRecord a = makeRecord("a");
        // Different inodes but one file id: the lookup by inode must single out one record, while
        // the lookup by file id must deliver both.
        a._inode = 11;
        a._fileId = "shared";
        SyncJournalFileRecord b = makeRecord("d/b");
        b._inode = 12;
        b._fileId = "shared";
        QVERIFY(journal().setFileRecord(a));
        QVERIFY(journal().setFileRecord(b));

        QVERIFY(journal().getFileRecordByInode(12, &found));
        QCOMPARE(found, b);
        // found still holds record b from the lookup before. Inode 0 matches nothing, and the call
        // has to succeed and make the old result invalid as well.
        QVERIFY(journal().getFileRecordByInode(0, &found));
        QVERIFY(!found.isValid());
        QVERIFY(journal().getFileRecordByInode(99, &found));
        QVERIFY(!found.isValid());
        QVERIFY(journal().getFileRecord(QByteArray(), &found));
        QVERIFY(!found.isValid());

        QByteArrayList byFileId;
        // Delivered through a callback because a file id need not be unique. The test sorts the
        // paths, so it demands no particular order.
        QVERIFY(journal().getFileRecordsByFileId("shared", [&](const SyncJournalFileRecord &r) { byFileId.append(r._path); }));
        QCOMPARE(sorted(byFileId), QByteArrayList({ "a", "d/b" }));

        // Writing the same path again replaces the whole row.
        SyncJournalFileRecord replaced = makeRecord("a", ItemTypeDirectory, "new");
        // The first version of "a" had inode 11 and file id "shared". The comparison that follows
        // fails if either of them survives the replacement.
        QVERIFY(journal().setFileRecord(replaced));
        QCOMPARE(record("a"), replaced);
        QVERIFY(journal().setFileRecord(replaced)); // an unchanged row is no collision
        // Still two, "a" and "d/b": the repeated writes of "a" added no row.
        QCOMPARE(journal().getFileRecordCount(), 2);
    }

    // Only "A" and "A/x" belong to "A": its neighbours in the sort order share
    // the prefix without the slash.
    void rangeBoundaries_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArrayList>("affected");
        // Listing below a path leaves the path itself out, while the three changing operations
        // include it.
        QTest::newRow("getFilesBelowPath") << "below" << QByteArrayList({ "A/x" });
        QTest::newRow("recursive delete") << "delete" << QByteArrayList({ "A", "A/x" });
        QTest::newRow("pin-state wipe") << "wipe" << QByteArrayList({ "A", "A/x" });
        QTest::newRow("avoid renames") << "avoidRenames" << QByteArrayList({ "A", "A/x" });
    }

    void rangeBoundaries()
    {
        QFETCH(QString, operation);
        QFETCH(QByteArrayList, affected);
        // Chosen by byte value: '-' is 0x2d, '.' 0x2e, '/' 0x2f and '0' 0x30. "A-x" and "A.x" thus
        // sort just before "A/x", and "A0" just after it, so a range that is off by one character
        // at either end would take one of them in.
        const QByteArrayList paths = { "A", "A/x", "A-x", "A.x", "A0", "AB" };
        writeRecords(paths);
        auto pins = journal().internalPinStates();
        // Each path gets a stored state of its own, so that FromParent after the wipe can only
        // mean that the entry is gone.
        for (const auto &path : paths)
            pins.setForPath(path, PinState::CloudOnly);

        QByteArrayList result;
        if (operation == QLatin1String("below")) {
            QVERIFY(journal().getFilesBelowPath("A", [&](const SyncJournalFileRecord &r) { result.append(r._path); }));
        } else if (operation == QLatin1String("delete")) {
            // The second argument asks for the records below the path as well;
            // deleteWithoutRecursion covers the call without it.
            QVERIFY(journal().deleteFileRecord(QStringLiteral("A"), true));
            for (const auto &path : paths) {
                if (!record(path).isValid())
                    result.append(path);
            }
        } else if (operation == QLatin1String("wipe")) {
            pins.wipeForPathAndBelow("A");
            for (const auto &path : paths) {
                if (*pins.rawForPath(path) == PinState::FromParent)
                    result.append(path);
            }
        } else {
            journal().avoidRenamesOnNextSync("A");
            for (const auto &path : paths) {
                const auto r = record(path);
                // A record that can no longer be matched as a rename has lost both its file id and
                // its inode. makeRecord() fills in both, so finding them empty shows that the
                // journal cleared them.
                if (r._fileId.isEmpty() && r._inode == 0)
                    result.append(path);
            }
        }
        // All branches gather paths in the order of the list above or of the listing, so the
        // expected lists are compared without sorting.
        QCOMPARE(result, affected);
    }

    void deleteWithoutRecursion()
    {
        writeRecords({ "A", "A/x" });
        QVERIFY(journal().deleteFileRecord(QStringLiteral("A")));
        // Deleting a path without a record is a success, so callers need not look it up first.
        QVERIFY(journal().deleteFileRecord(QStringLiteral("never there")));
        QCOMPARE(allPaths(), QByteArrayList({ "A/x" }));
    }

    void treeOrderAndListing()
    {
        writeRecords({ "b", "a/x/y", "a-1", "a", "a/x", "a/x-1", "a/x/y/z", "c/d" });

        // Every directory comes directly before its contents.
        QCOMPARE(allPaths(), QByteArrayList({ "a-1", "a", "a/x-1", "a/x", "a/x/y", "a/x/y/z", "b", "c/d" }));

        const auto list = [&](const QByteArray &path) {
            QByteArrayList children;
            // The marker keeps a failed call from passing as an empty directory, which is what the
            // last check below expects.
            if (!journal().listFilesInPath(path, [&](const SyncJournalFileRecord &r) { children.append(r._path); }))
                children.append("<failed>");
            return children;
        };
        // Only direct children that have a record of their own are listed: "c" is missing here
        // although "c/d" exists.
        QCOMPARE(list(""), QByteArrayList({ "a-1", "a", "b" }));
        QCOMPARE(list("a"), QByteArrayList({ "a/x-1", "a/x" }));
        QCOMPARE(list("a/x"), QByteArrayList({ "a/x/y" }));
        QCOMPARE(list("c"), QByteArrayList({ "c/d" })); // no record of its own needed
        QCOMPARE(list("a/x/y/z"), QByteArrayList());
    }

    // Two paths with one hash: rows are keyed by the hash, yet neither path may
    // see or change the other's record.
    void hashCollisionKeepsRecordsApart()
    {
        const QByteArray victim = "A/victim";
        const QByteArray intruder = "A/intruder";
        writeRecords({ "A" });
        // No real collision has to be found. The row below is stored under the intruder's hash but
        // carries the victim's path, which is just what a collision would look like in the table.
        const qint64 intruderHash = SyncJournalDb::getPHash(intruder);
        // The 8 is the path length column and has to match the victim's path: "A/victim" has eight
        // characters. The checksum column is not filled, so it stays NULL.
        QVERIFY(tamper("INSERT INTO metadata (phash, pathlen, path, inode, modtime, type, md5, fileid, filesize) VALUES ("
            + QByteArray::number(intruderHash) + ", 8, '" + victim + "', 5, 100, 0, 'victim-etag', 'victim-id', 7);"));

        SyncJournalFileRecord found;
        QVERIFY(journal().getFileRecord(intruder, &found));
        QVERIFY(!found.isValid());

        // The write is refused, since replacing the row under this hash would destroy the victim's
        // record. The three calls after it report success without doing anything, just as they do
        // for a path without a row.
        QVERIFY(!journal().setFileRecord(makeRecord(intruder)));
        QVERIFY(journal().updateLocalMetadata(QString::fromUtf8(intruder), 1, 2, 3));
        QVERIFY(journal().updateFileRecordChecksum(QString::fromUtf8(intruder), "abc", "SHA1"));
        QVERIFY(journal().deleteFileRecord(QString::fromUtf8(intruder)));

        // Each of the calls above would leave a trace here: the metadata update would turn inode 5
        // into 3 and size 7 into 2, the checksum would take the place of '-', and the deletion
        // would leave no row. ifnull() is needed because joining text with NULL gives NULL in SQL.
        QCOMPARE(rawColumn("SELECT path || ' ' || inode || ' ' || md5 || ' ' || filesize || ' ' || ifnull(contentChecksum, '-') "
                           "FROM metadata WHERE phash=" + QByteArray::number(intruderHash)),
            QStringList({ "A/victim 5 victim-etag 7 -" }));

        // Listing the directory delivers the row under its real path.
        QByteArrayList children;
        QVERIFY(journal().listFilesInPath("A", [&](const SyncJournalFileRecord &r) { children.append(r._path); }));
        QCOMPARE(children, QByteArrayList({ victim }));
    }

    void localMetadataAndChecksumUpdates()
    {
        SyncJournalFileRecord original = makeRecord("f");
        original._checksumHeader = "MD5:old";
        QVERIFY(journal().setFileRecord(original));

        // The arguments are modification time, size and inode, in this order, as the expected
        // record below shows.
        QVERIFY(journal().updateLocalMetadata(QStringLiteral("f"), 123, 456, 789));
        // The value comes first and the type second, the reverse of the stored header
        // "SHA256:abc".
        QVERIFY(journal().updateFileRecordChecksum(QStringLiteral("f"), "abc", "SHA256"));
        // An update of a path that has no row succeeds but must not create one; the path listing
        // at the end of the test checks that.
        QVERIFY(journal().updateLocalMetadata(QStringLiteral("no row"), 1, 1, 1));

        SyncJournalFileRecord expected = original;
        expected._modtime = 123;
        expected._fileSize = 456;
        expected._inode = 789;
        expected._checksumHeader = "SHA256:abc";
        QCOMPARE(record("f"), expected);
        QCOMPARE(allPaths(), QByteArrayList({ "f" }));
    }

    // The single-column changes leave every other column as another writer left it.
    void singleColumnChanges()
    {
        SyncJournalFileRecord original = makeRecord("f", ItemTypeVirtualFile);
        QVERIFY(journal().setFileRecord(original));

        // Test and set in one call: true goes to the caller that changed the flag, so of several
        // callers one gets the hydration. An already marked record and a missing row both give
        // false.
        QVERIFY(journal().markFileRecordHydratingIfClear(QStringLiteral("f")));
        QVERIFY(!journal().markFileRecordHydratingIfClear(QStringLiteral("f"))); // already marked
        QVERIFY(!journal().markFileRecordHydratingIfClear(QStringLiteral("no row")));
        SyncJournalFileRecord expected = original;
        expected._hydrating = true;
        QCOMPARE(record("f"), expected);

        // Another writer changes the record meanwhile; its values stay.
        SyncJournalFileRecord newer = record("f");
        // Built from the record as read back, so it carries the hydration flag set above and
        // writing it keeps the mark.
        newer._etag = "newer-etag";
        newer._fileSize = 4242;
        QVERIFY(journal().setFileRecord(newer));
        QVERIFY(journal().setFileRecordType(QStringLiteral("f"), ItemTypeFile));
        QVERIFY(journal().setFileRecordHydrating(QStringLiteral("f"), false));
        expected = newer;
        expected._type = ItemTypeFile;
        expected._hydrating = false;
        QCOMPARE(record("f"), expected);
        // operator== ignores the hydration flag, so the comparison above does not prove that it
        // was cleared. Marking it again does, as this succeeds only on a record that is not
        // marked.
        QVERIFY(journal().markFileRecordHydratingIfClear(QStringLiteral("f")));

        QVERIFY(journal().setFileRecordType(QStringLiteral("no row"), ItemTypeFile));
        QCOMPARE(allPaths(), QByteArrayList({ "f" }));
    }

    // After scheduling "A/B", records of "A/B" and its ancestors are written with
    // an invalid etag, whatever their type; siblings sharing the prefix are not.
    void etagStorageFilter_data()
    {
        QTest::addColumn<QByteArray>("scheduled");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("invalidated");
        struct Case
        {
            const char *name;
            const char *path;
            ItemType type;
            bool invalidated;
        };
        // The first three rows are the scheduled path and its ancestor. "A/BC" shares the prefix
        // without a slash between, "A/C" is a sibling, and "A/B/C" lies below the scheduled path:
        // all three keep the server's etag.
        const Case cases[] = {
            { "directory A", "A", ItemTypeDirectory, true },
            { "directory A/B", "A/B", ItemTypeDirectory, true },
            { "file A/B", "A/B", ItemTypeFile, true },
            { "directory A/BC", "A/BC", ItemTypeDirectory, false },
            { "directory A/C", "A/C", ItemTypeDirectory, false },
            { "directory A/B/C", "A/B/C", ItemTypeDirectory, false },
        };
        // A trailing slash on the scheduled path must make no difference, so each case runs with
        // both forms.
        for (const char *scheduled : { "A/B", "A/B/" }) {
            for (const auto &c : cases) {
                QTest::addRow("%s after %s", c.name, scheduled)
                    << QByteArray(scheduled) << QByteArray(c.path) << int(c.type) << c.invalidated;
            }
        }
    }

    void etagStorageFilter()
    {
        QFETCH(QByteArray, scheduled);
        QFETCH(QByteArray, path);
        QFETCH(int, type);
        QFETCH(bool, invalidated);

        // Nothing is stored yet, so this call finds no rows to change. The invalid etag seen below
        // therefore comes from the filter applied when the record is written.
        journal().schedulePathForRemoteDiscovery(scheduled);
        QVERIFY(journal().setFileRecord(makeRecord(path, ItemType(type), "server-etag")));
        QCOMPARE(record(path)._etag, invalidated ? QByteArray("_invalid_") : QByteArray("server-etag"));

        // Clearing the filter lets the server's etag through again.
        journal().clearEtagStorageFilter();
        QVERIFY(journal().setFileRecord(makeRecord(path, ItemType(type), "server-etag")));
        QCOMPARE(record(path)._etag, QByteArray("server-etag"));
    }

    // A journal that closes itself after a failure (here its file vanished while
    // it was open) keeps the paths scheduled for remote discovery; closing it on
    // purpose ends them.
    void etagStorageFilterSurvivesAFailure()
    {
        writeRecords({ "A/B/x" });
        journal().schedulePathForRemoteDiscovery("A/B");
        // Makes the next operation fail on an open journal, which then closes itself without
        // anyone having called close().
        QVERIFY(QFile::remove(journalPath()));
        // Has to be registered before the call that logs it. Qt Test also fails the test if the
        // message does not arrive, so this checks the cause of the failure too.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Database open, but file .* does not exist"));
        SyncJournalFileRecord found;
        QVERIFY(!journal().getFileRecord(QByteArray("A/B/x"), &found));

        // The old file is gone, so this write opens a new one. An invalid etag can then only come
        // from the schedule kept in memory.
        QVERIFY(journal().setFileRecord(makeRecord("A", ItemTypeDirectory, "server-etag")));
        QCOMPARE(record("A")._etag, QByteArray("_invalid_"));

        journal().close();
        QVERIFY(journal().setFileRecord(makeRecord("A", ItemTypeDirectory, "server-etag")));
        QCOMPARE(record("A")._etag, QByteArray("server-etag"));
    }

    void scheduleMarksStoredDirectories()
    {
        // The reverse order of etagStorageFilter: the records exist before the path is scheduled,
        // so here the rows already in the table have to change.
        writeRecords({ "A", "A/B", "A/BC", "A/B/C" }, ItemTypeDirectory);
        writeRecords({ "A/B/file" });
        journal().schedulePathForRemoteDiscovery("A/B/file");

        QStringList invalid;
        for (const QByteArray path : { "A", "A/B", "A/BC", "A/B/C", "A/B/file" }) {
            if (record(path)._etag == "_invalid_")
                invalid.append(QString::fromUtf8(path));
        }
        // The file's own row is no directory and keeps its etag in the table.
        QCOMPARE(invalid, QStringList({ "A", "A/B" }));
    }

    void hydrationPresence_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("hasHydrated");
        QTest::addColumn<bool>("hasDehydrated");
        QTest::newRow("mixed folder") << QByteArray("mixed") << true << true;
        QTest::newRow("only directories") << QByteArray("dirs") << false << false;
        // A placeholder waiting for its download has no content yet and counts as dehydrated. A
        // file waiting to be dehydrated still has its content and counts as hydrated. The state at
        // the moment counts, not the one asked for.
        QTest::newRow("placeholder to download") << QByteArray("down") << false << true;
        QTest::newRow("file to dehydrate") << QByteArray("dehy") << true << false;
        // The path itself is part of the search, not just what lies below it. The placeholder
        // "mixed/placeholder" next to it must not count.
        QTest::newRow("a file itself") << QByteArray("mixed/file") << true << false;
        // No record has this path, but "mixed/file" and "mixed/filex" begin with it; a match on
        // the bare prefix would find them.
        QTest::newRow("sibling with the prefix is not below") << QByteArray("mixed/fil") << false << false;
        QTest::newRow("root") << QByteArray() << true << true;
    }

    void hydrationPresence()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, hasHydrated);
        QFETCH(bool, hasDehydrated);
        writeRecords({ "mixed", "dirs", "dirs/sub", "down", "dehy" }, ItemTypeDirectory);
        writeRecords({ "mixed/file", "mixed/filex" });
        writeRecords({ "mixed/placeholder" }, ItemTypeVirtualFile);
        writeRecords({ "down/p" }, ItemTypeVirtualFileDownload);
        writeRecords({ "dehy/f" }, ItemTypeVirtualFileDehydration);
        writeRecords({ "mixed/filex/skipped" }, ItemTypeSkip);

        const auto presence = journal().hasHydratedOrDehydratedFiles(path);
        // The result is optional: empty means that the query failed, which differs from a result
        // with both flags false.
        QVERIFY(presence);
        QCOMPARE(presence->hasHydrated, hasHydrated);
        QCOMPARE(presence->hasDehydrated, hasDehydrated);
    }

    void markVirtualFilesForDownload_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArrayList>("markedForDownload");
        QTest::addColumn<QByteArrayList>("invalidatedDirectories");
        // "top" is expected although it lies outside "A": the test stores it with an invalid etag
        // beforehand, and marking another folder must not undo that.
        QTest::newRow("folder") << QByteArray("A") << QByteArrayList({ "A/p", "A/sub/p" })
                                << QByteArrayList({ "A", "A/sub", "top" });
        // The parent "top" is invalidated along with the folder, so that a later discovery
        // starting at the root gets down to "top/A". The placeholders of "A" and "AB" stay as they
        // are.
        QTest::newRow("nested folder") << QByteArray("top/A") << QByteArrayList({ "top/A/p" })
                                       << QByteArrayList({ "top", "top/A" });
        QTest::newRow("root") << QByteArray() << QByteArrayList({ "A/p", "A/sub/p", "AB/p", "top/A/p" })
                              << QByteArrayList({ "A", "A/sub", "AB", "top", "top/A" });
    }

    void markVirtualFilesForDownload()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArrayList, markedForDownload);
        QFETCH(QByteArrayList, invalidatedDirectories);
        writeRecords({ "A", "A/sub", "AB", "top", "top/A" }, ItemTypeDirectory);
        writeRecords({ "A/p", "A/sub/p", "AB/p", "top/A/p" }, ItemTypeVirtualFile);
        writeRecords({ "A/file" });
        // Only for the row "folder", whose expected list names "top"; see
        // markVirtualFilesForDownload_data().
        if (path == "A")
            QVERIFY(journal().setFileRecord(makeRecord("top", ItemTypeDirectory, "_invalid_")));

        journal().markVirtualFileForDownloadRecursively(path);

        QByteArrayList marked, invalidated;
        // Walks the whole tree once and gathers in listing order, so the expected lists in the
        // data rows have to be in that order too.
        journal().getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &r) {
            if (r._type == ItemTypeVirtualFileDownload)
                marked.append(r._path);
            if (r._type == ItemTypeDirectory && r._etag == "_invalid_")
                invalidated.append(r._path);
        });
        QCOMPARE(marked, markedForDownload);
        QCOMPARE(invalidated, invalidatedDirectories);
        // Files that already have their content keep their type, even inside the marked folder.
        QCOMPARE(record("A/file")._type, ItemTypeFile);
    }

    void cancelAllHydrationsAndClearFileTable()
    {
        SyncJournalFileRecord hydrating = makeRecord("h");
        hydrating._hydrating = true;
        QVERIFY(journal().setFileRecord(hydrating));
        journal().cancelAllHydrations();
        // Checked directly, since comparing whole records would not notice the flag.
        QVERIFY(!record("h")._hydrating);

        // Clearing works on a journal that was closed: it opens it first.
        journal().close();
        journal().clearFileTable();
        QVERIFY(journal().isOpen());
        QCOMPARE(journal().getFileRecordCount(), 0);
    }

    // --- Transfer resume data ---

    void downloadInfoRoundTrip()
    {
        // A path without a row gives a default-constructed info, whose _valid is false.
        QCOMPARE(journal().getDownloadInfo(QStringLiteral("f")), SyncJournalDb::DownloadInfo());

        SyncJournalDb::DownloadInfo info;
        info._tmpfile = QStringLiteral(".f.~123");
        info._etag = "etag1";
        info._errorCount = 2;
        info._valid = true;
        journal().setDownloadInfo(QStringLiteral("f"), info);
        info._etag = "etag2";
        // The second write for the same path replaces the first; the count of 1 below shows that
        // no second row was added.
        journal().setDownloadInfo(QStringLiteral("f"), info);
        journal().close();
        QCOMPARE(journal().getDownloadInfo(QStringLiteral("f")), info);
        QCOMPARE(journal().downloadInfoCount(), 1);

        // What a hydration's download lands, as it was before the rename.
        info._landedSize = 0;
        info._landedModtime = Q_INT64_C(1500000000);
        info._landedChecksum = "SHA1:abc";
        journal().setDownloadInfo(QStringLiteral("f"), info);
        journal().close();
        QCOMPARE(journal().getDownloadInfo(QStringLiteral("f")), info);
        QVERIFY(journal().getDownloadInfo(QStringLiteral("f")).hasLanded());

        // Setting an info that is not valid removes the row; there is no separate call for it
        // here. The other members are still filled, and they must not matter.
        info._valid = false;
        journal().setDownloadInfo(QStringLiteral("f"), info);
        QVERIFY(!journal().getDownloadInfo(QStringLiteral("f"))._valid);
        QCOMPARE(journal().downloadInfoCount(), 0);
    }

    void uploadInfoRoundTrip()
    {
        SyncJournalDb::UploadInfo info;
        info._chunk = 7;
        info._transferid = 3000000000u; // above 2^31
        // Above 2^32, so narrowing the size to 32 bits on the way in or out would be noticed.
        info._size = Q_INT64_C(6000000000);
        info._modtime = 1700000000;
        info._errorCount = 1;
        info._valid = true;
        info._contentChecksum = "SHA1:abc";
        journal().setUploadInfo(QStringLiteral("f"), info);
        journal().close();
        QCOMPARE(journal().getUploadInfo(QStringLiteral("f")), info);

        // Still carries chunk, transfer id and checksum; the cleared flag alone has to cause the
        // removal.
        SyncJournalDb::UploadInfo removal = info;
        removal._valid = false;
        journal().setUploadInfo(QStringLiteral("f"), removal);
        QCOMPARE(journal().getUploadInfo(QStringLiteral("f")), SyncJournalDb::UploadInfo());
    }

    void staleTransferCleanUp_data()
    {
        QTest::addColumn<QStringList>("keep");
        QTest::addColumn<QStringList>("stale");
        const QStringList all = { "a", "b", "d/c" };
        QTest::newRow("keep nothing") << QStringList() << all;
        QTest::newRow("keep everything") << all << QStringList();
        QTest::newRow("keep some") << QStringList({ "a", "d/c" }) << QStringList({ "b" });
        // Paths are compared exactly: keeping "A" does not keep "a". That "A" has no row of its
        // own does no harm.
        QTest::newRow("case differs") << QStringList({ "A", "b", "d/c" }) << QStringList({ "a" });
    }

    void staleTransferCleanUp()
    {
        QFETCH(QStringList, keep);
        QFETCH(QStringList, stale);
        const QStringList all = { "a", "b", "d/c" };
        // "a", "b" and "d/c" get the ids 100, 101 and 102. The expected ids are worked out below
        // as 100 plus the position in the list, so "b" gives 101.
        uint transferId = 100;
        for (const auto &path : all) {
            SyncJournalDb::DownloadInfo download;
            download._tmpfile = path + QStringLiteral(".tmp");
            download._valid = true;
            journal().setDownloadInfo(path, download);
            SyncJournalDb::UploadInfo upload;
            upload._transferid = transferId++;
            upload._valid = true;
            journal().setUploadInfo(path, upload);
        }
        const QSet<QString> keepSet(keep.begin(), keep.end());

        QStringList staleTmpFiles, expectedTmpFiles;
        for (const auto &info : journal().getAndDeleteStaleDownloadInfos(keepSet))
            staleTmpFiles.append(info._tmpfile);
        QVector<uint> expectedIds;
        for (const auto &path : stale) {
            expectedTmpFiles.append(path + QStringLiteral(".tmp"));
            expectedIds.append(100 + uint(all.indexOf(path)));
        }
        // Only the actual side is sorted, so the stale lists in the data rows must be written in
        // sorted order.
        QCOMPARE(sorted(staleTmpFiles), expectedTmpFiles);
        QVector<uint> ids = journal().deleteStaleUploadInfos(keepSet);
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, expectedIds);

        // Looks at all paths, stale or not: the stale ones must be gone and the kept ones must
        // still have both their infos.
        for (const auto &path : all) {
            QCOMPARE(journal().getDownloadInfo(path)._valid, !stale.contains(path));
            QCOMPARE(journal().getUploadInfo(path)._valid, !stale.contains(path));
        }
    }

    void failedStaleDownloadDeletionReportsNothing()
    {
        SyncJournalDb::DownloadInfo download;
        download._tmpfile = QStringLiteral("a.tmp");
        download._valid = true;
        journal().setDownloadInfo(QStringLiteral("a"), download);
        // RAISE(ABORT) makes the DELETE statement fail and takes back what it had done, so the
        // rows stay in the table.
        QVERIFY(tamper("CREATE TRIGGER refuse BEFORE DELETE ON downloadinfo BEGIN SELECT RAISE(ABORT, 'injected'); END;"));

        // The caller must not remove temporary files whose rows stayed.
        QVERIFY(journal().getAndDeleteStaleDownloadInfos({}).isEmpty());
        QVERIFY(journal().getDownloadInfo(QStringLiteral("a"))._valid);
    }

    // --- Error blacklist ---

    void blacklistRoundTrip()
    {
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("dir/File.txt");
        entry._retryCount = 3;
        // The umlaut checks that text outside ASCII survives the way into the file and back.
        entry._errorString = QStringLiteral("Server refused: ü");
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        entry._lastTryModtime = 1234;
        entry._lastTryEtag = "etag";
        entry._lastTryTime = 1700000000;
        entry._ignoreDuration = 3600;
        entry._renameTarget = QStringLiteral("dir/Other.txt");
        entry._requestId = "0123-abcd";
        journal().setErrorBlacklistEntry(entry);
        // Written again with one changed value: the entry for the path must be replaced, hence the
        // count of 1 further down.
        entry._retryCount = 4;
        journal().setErrorBlacklistEntry(entry);
        journal().close();

        const auto read = journal().errorBlacklistEntry(entry._file);
        QVERIFY(read.isValid());
        QCOMPARE(read._retryCount, 4);
        QCOMPARE(read._errorString, entry._errorString);
        QCOMPARE(read._errorCategory, entry._errorCategory);
        QCOMPARE(read._lastTryModtime, entry._lastTryModtime);
        QCOMPARE(read._lastTryEtag, entry._lastTryEtag);
        QCOMPARE(read._lastTryTime, entry._lastTryTime);
        QCOMPARE(read._ignoreDuration, entry._ignoreDuration);
        QCOMPARE(read._renameTarget, entry._renameTarget);
        QCOMPARE(read._requestId, entry._requestId);
        QCOMPARE(journal().errorBlackListEntryCount(), 1);

        QVERIFY(!journal().errorBlacklistEntry(QStringLiteral("missing")).isValid());
        // An empty path is answered with an invalid entry rather than with some row.
        QVERIFY(!journal().errorBlacklistEntry(QString()).isValid());
    }

    // The lookup ignores letter case exactly when the file system does; the
    // wipe of one entry always compares exactly.
    void blacklistLetterCase()
    {
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("Dir/File.txt");
        entry._lastTryEtag = "etag";
        entry._lastTryTime = 1;
        journal().setErrorBlacklistEntry(entry);

        const bool ignoresCase = Utility::fsCasePreserving();
        const auto found = journal().errorBlacklistEntry(QStringLiteral("dir/file.TXT"));
        QCOMPARE(found.isValid(), ignoresCase);
        // The entry found carries the spelling that was asked for, not the stored "Dir/File.txt".
        if (ignoresCase)
            QCOMPARE(found._file, QStringLiteral("dir/file.TXT"));

        journal().wipeErrorBlacklistEntry(QStringLiteral("dir/file.TXT"));
        QCOMPARE(journal().errorBlackListEntryCount(), 1);
        journal().wipeErrorBlacklistEntry(entry._file);
        QCOMPARE(journal().errorBlackListEntryCount(), 0);
    }

    void blacklistValidity_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<qint64>("lastTryTime");
        QTest::addColumn<bool>("valid");
        // An entry is valid if it has a file name, a time of the last try, and at least one of
        // etag and modification time. The two valid rows have just one of the latter each, and the
        // other three each miss one requirement.
        QTest::newRow("modtime only") << "f" << QByteArray() << qint64(5) << qint64(1) << true;
        QTest::newRow("etag only") << "f" << QByteArray("e") << qint64(0) << qint64(1) << true;
        QTest::newRow("never tried") << "f" << QByteArray("e") << qint64(5) << qint64(0) << false;
        QTest::newRow("neither etag nor modtime") << "f" << QByteArray() << qint64(0) << qint64(1) << false;
        QTest::newRow("no file") << "" << QByteArray("e") << qint64(5) << qint64(1) << false;
    }

    void blacklistValidity()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, etag);
        QFETCH(qint64, modtime);
        QFETCH(qint64, lastTryTime);
        QFETCH(bool, valid);
        SyncJournalErrorBlacklistRecord entry;
        entry._file = file;
        entry._lastTryEtag = etag;
        entry._lastTryModtime = modtime;
        entry._lastTryTime = lastTryTime;
        QCOMPARE(entry.isValid(), valid);
    }

    void blacklistWipesAndCleanUp()
    {
        const auto write = [&](const QString &file, SyncJournalErrorBlacklistRecord::Category category) {
            SyncJournalErrorBlacklistRecord entry;
            entry._file = file;
            // Modification time and time of the last try are the minimum for isValid(), which the
            // paths lambda below uses to see whether an entry exists.
            entry._lastTryModtime = 1;
            entry._lastTryTime = 1;
            entry._errorCategory = category;
            journal().setErrorBlacklistEntry(entry);
        };
        const auto paths = [&] {
            QStringList result;
            for (const auto &file : { "a", "b", "c", "d" }) {
                if (journal().errorBlacklistEntry(QString::fromLatin1(file)).isValid())
                    result.append(QString::fromLatin1(file));
            }
            return result;
        };
        // Returns the number of removed entries: 0 on an empty table here, 2 further down. A
        // failure gives -1, as unusableJournalReportsFailure checks.
        QCOMPARE(journal().wipeErrorBlacklist(), 0);
        write(QStringLiteral("a"), SyncJournalErrorBlacklistRecord::Normal);
        write(QStringLiteral("b"), SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);
        write(QStringLiteral("c"), SyncJournalErrorBlacklistRecord::Normal);
        write(QStringLiteral("d"), SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);

        journal().wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);
        QCOMPARE(paths(), QStringList({ "a", "c" }));

        write(QStringLiteral("b"), SyncJournalErrorBlacklistRecord::Normal);
        // "c" is removed although "C" is in the set to keep, because the names are compared
        // exactly.
        QVERIFY(journal().deleteStaleErrorBlacklistEntries({ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("C") }));
        QCOMPARE(paths(), QStringList({ "a", "b" }));
        // With nothing left to remove the call still counts as a success.
        QVERIFY(journal().deleteStaleErrorBlacklistEntries({ QStringLiteral("a"), QStringLiteral("b") }));
        QCOMPARE(paths(), QStringList({ "a", "b" }));

        QCOMPARE(journal().wipeErrorBlacklist(), 2);
        QCOMPARE(journal().errorBlackListEntryCount(), 0);
        write(QStringLiteral("a"), SyncJournalErrorBlacklistRecord::Normal);
        // An empty set means that nothing is to be kept, so every entry goes.
        QVERIFY(journal().deleteStaleErrorBlacklistEntries({}));
        QCOMPARE(journal().errorBlackListEntryCount(), 0);
    }

    void staleFlagsCleanUp()
    {
        writeRecords({ "kept" });
        auto pins = journal().internalPinStates();
        // Only "kept" has a file record. The root state under the empty path has none either but
        // must survive, as it is the default for the whole tree; "gone" and its child have to go.
        for (const QByteArray path : { "", "kept", "gone", "gone/child" })
            pins.setForPath(path, PinState::CloudOnly);

        journal().deleteStaleFlagsEntries();

        const auto list = pins.rawList();
        QVERIFY(list);
        QByteArrayList stored;
        for (const auto &entry : *list)
            stored.append(entry.first);
        QCOMPARE(sorted(stored), QByteArrayList({ "", "kept" }));
    }

    // --- Polls, selective-sync lists, discovery hints ---

    void pollInfos()
    {
        SyncJournalDb::PollInfo info;
        info._file = QStringLiteral("up.bin");
        info._url = QStringLiteral("/poll/1");
        info._modtime = 1700000000;
        info._fileSize = Q_INT64_C(5000000000);
        journal().setPollInfo(info);
        info._url = QStringLiteral("/poll/2");
        // Another address for the same file adds a row instead of replacing the first. With the
        // entry for "other" that makes the three rows expected below.
        journal().setPollInfo(info);
        SyncJournalDb::PollInfo other = info;
        other._file = QStringLiteral("other");
        journal().setPollInfo(other);
        journal().close();

        const auto infos = journal().getPollInfos();
        QCOMPARE(infos.size(), 3);
        // The first entry is the one stored first, still with its own address: the second call did
        // not overwrite it.
        QCOMPARE(infos.at(0)._file, info._file);
        QCOMPARE(infos.at(0)._url, QStringLiteral("/poll/1"));
        QCOMPARE(infos.at(0)._modtime, info._modtime);
        QCOMPARE(infos.at(0)._fileSize, info._fileSize);

        // An empty address removes every row of the file.
        info._url.clear();
        journal().setPollInfo(info);
        const auto left = journal().getPollInfos();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.at(0)._file, QStringLiteral("other"));
    }

    void selectiveSyncLists()
    {
        // Starts as false so that the call has to set it. With ok true, an empty list means
        // "nothing stored" and not "could not be read".
        bool ok = false;
        QCOMPARE(journal().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());
        QVERIFY(ok);

        QVERIFY(journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "a/b", "c/" }));
        QVERIFY(journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { "w" }));
        journal().close();
        // The entry given as "a/b" comes back as "a/b/", while "c/" gets no second slash.
        QCOMPARE(sorted(journal().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok)), QStringList({ "a/b/", "c/" }));
        QVERIFY(ok);

        // Replacing one list leaves the other alone.
        QVERIFY(journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {}));
        QCOMPARE(journal().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());
        QCOMPARE(journal().getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList({ "w/" }));
    }

    // A black list that loses entries would let the next run synchronise folders
    // the user excluded: a failed replacement keeps the old list whole, and the
    // run's earlier writes survive.
    void failedSelectiveSyncReplacementKeepsOldList_data()
    {
        QTest::addColumn<QByteArray>("trigger");
        // Refuses "broken/", the second of three new entries, so a replacement that stopped there
        // without undoing its work would leave neither the old list nor the new one.
        QTest::newRow("insertion fails")
            << QByteArray("CREATE TRIGGER refuse BEFORE INSERT ON selectivesync WHEN NEW.path = 'broken/' "
                          "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
        // Here the old rows cannot be removed, and the new ones must not be added beside them.
        QTest::newRow("deletion fails")
            << QByteArray("CREATE TRIGGER refuse BEFORE DELETE ON selectivesync BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    }

    void failedSelectiveSyncReplacementKeepsOldList()
    {
        QFETCH(QByteArray, trigger);
        const QStringList oldList = { "private/", "photos/", "videos/" };
        QVERIFY(journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, oldList));
        QVERIFY(journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { "w/" }));
        QVERIFY(tamper(trigger));

        journal().commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        QVERIFY(journal().setFileRecord(makeRecord("written before")));
        QVERIFY(!journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "new/", "broken/", "later/" }));

        journal().close(); // read back what reached the file
        bool ok = false;
        QCOMPARE(sorted(journal().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok)), sorted(oldList));
        QVERIFY(ok);
        QCOMPARE(journal().getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList({ "w/" }));
        QVERIFY(record("written before").isValid());

        // The journal stays usable for the next replacement.
        QVERIFY(tamper("DROP TRIGGER refuse;"));
        QVERIFY(journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { "x/" }));
        QCOMPARE(journal().getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList({ "x/" }));
    }

    // --- Checksum types and data fingerprint ---

    void checksumTypesAndFingerprint()
    {
        SyncJournalFileRecord withChecksum = makeRecord("f");
        withChecksum._checksumHeader = "SHA1:abc";
        QVERIFY(journal().setFileRecord(withChecksum));
        // The journal assigns the ids itself, so the test reads the one in use from the table
        // instead of assuming a number.
        const QStringList ids = rawColumn("SELECT contentChecksumTypeId FROM metadata WHERE path='f'");
        QCOMPARE(ids.size(), 1);
        QCOMPARE(journal().getChecksumType(ids.first().toInt()), QByteArray("SHA1"));
        // An id that was not assigned gives an empty name.
        QCOMPARE(journal().getChecksumType(12345), QByteArray());

        QCOMPARE(journal().dataFingerprint(), QByteArray());
        journal().setDataFingerprint("first");
        journal().setDataFingerprint("second");
        journal().close();
        QCOMPARE(journal().dataFingerprint(), QByteArray("second"));
        // Two calls leave one row: the new fingerprint replaces the old one and is not added to
        // it.
        QCOMPARE(rawColumn("SELECT fingerprint FROM datafingerprint"), QStringList({ "second" }));
    }

    // Without a stored fingerprint the next run cannot tell that the server was
    // restored from a backup: a value that cannot be stored keeps the old one.
    void failedFingerprintReplacementKeepsTheOldOne()
    {
        journal().setDataFingerprint("old");
        QVERIFY(tamper("CREATE TRIGGER refuse BEFORE INSERT ON datafingerprint BEGIN SELECT RAISE(ABORT, 'injected'); END;"));
        QVERIFY(journal().open());
        // Puts the record below and the failing replacement into one transaction. The failure must
        // undo the replacement alone and leave the record in place.
        QVERIFY(journal().commitIfNeededAndStartNewTransaction(QStringLiteral("test")));
        QVERIFY(journal().setFileRecord(makeRecord("written before")));

        // The call gives the test no result to check, so the outcome is read from the file after
        // closing.
        journal().setDataFingerprint("new");
        journal().close(); // read back what reached the file
        QCOMPARE(journal().dataFingerprint(), QByteArray("old"));
        QVERIFY(record("written before").isValid());
    }

    // A failure that rolls the transaction back also drops the checksum types
    // created in it; the next new type then gets the same id. A checksum written
    // afterwards must still be read back under its own type name.
    void checksumTypesAfterARollback()
    {
        // The trigger below fires once per deleted row, so on an empty table the wipe would
        // succeed. This entry gives it something to fail on.
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("blocked");
        entry._lastTryTime = 1;
        entry._lastTryModtime = 1;
        journal().setErrorBlacklistEntry(entry);
        QVERIFY(tamper("CREATE TRIGGER refuse BEFORE DELETE ON blacklist BEGIN SELECT RAISE(ABORT, 'injected'); END;"));
        QVERIFY(journal().open());
        QVERIFY(journal().commitIfNeededAndStartNewTransaction(QStringLiteral("test")));

        SyncJournalFileRecord lost = makeRecord("lost");
        lost._checksumHeader = "SHA1:aaa";
        QVERIFY(journal().setFileRecord(lost));
        // The failing wipe logs this message; without the announcement it would stand in the
        // output as an unexpected critical message, and a run without it fails the test.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^ASSERT: \"false\""));
        QCOMPARE(journal().wipeErrorBlacklist(), -1); // rolls back the SHA1 type with the record
        // Shows that the rollback really took place, which the rest of the test builds on.
        QVERIFY(!record("lost").isValid());

        SyncJournalFileRecord md5 = makeRecord("md5");
        md5._checksumHeader = "MD5:bbb";
        SyncJournalFileRecord sha1 = makeRecord("sha1");
        sha1._checksumHeader = "SHA1:ccc";
        // MD5 goes first so that it takes the id the lost SHA1 had. If the journal still
        // remembered the old id for SHA1, the next record would be stored under it and read back
        // as "MD5:ccc".
        QVERIFY(journal().setFileRecord(md5));
        QVERIFY(journal().setFileRecord(sha1));
        journal().close();
        QCOMPARE(record("md5")._checksumHeader, QByteArray("MD5:bbb"));
        QCOMPARE(record("sha1")._checksumHeader, QByteArray("SHA1:ccc"));
    }

    // --- Conflict records ---

    void conflictRecords()
    {
        QVERIFY(!journal().conflictRecord("missing").isValid());
        // -1 stands for "not known", as 0 would be a possible time.
        QCOMPARE(journal().conflictRecord("missing").baseModtime, qint64(-1));

        ConflictRecord conflict;
        conflict.path = "a (conflicted copy 2022-06-08 134507).txt";
        conflict.baseFileId = "old-id";
        conflict.baseModtime = 10;
        conflict.baseEtag = "old";
        conflict.basePath = "a.txt";
        journal().setConflictRecord(conflict);
        // The path is the key and stays the same, so the second call must replace the values of
        // the first; the list of paths below has a single entry.
        conflict.baseFileId = "base-id";
        conflict.baseModtime = 1700000000;
        conflict.baseEtag = "etag";
        journal().setConflictRecord(conflict);
        journal().close();

        const auto read = journal().conflictRecord(conflict.path);
        QVERIFY(read.isValid());
        QCOMPARE(read.path, conflict.path);
        QCOMPARE(read.baseFileId, conflict.baseFileId);
        QCOMPARE(read.baseModtime, conflict.baseModtime);
        QCOMPARE(read.baseEtag, conflict.baseEtag);
        QCOMPARE(read.basePath, conflict.basePath);
        QCOMPARE(journal().conflictRecordPaths(), QByteArrayList({ conflict.path }));

        journal().deleteConflictRecord(conflict.path);
        QVERIFY(journal().conflictRecordPaths().isEmpty());
    }

    void conflictFileBaseName_data()
    {
        QTest::addColumn<QByteArray>("conflictName");
        QTest::addColumn<QByteArray>("recordFileId");
        QTest::addColumn<QByteArray>("expected");
        // The fallback cuts the bracketed part and the blank before it out of the name and keeps
        // folder and extension, which gives "dir/a.txt".
        const QByteArray conflictName = "dir/a (conflicted copy 2022-06-08 134507).txt";
        // The file id follows the base file when it is moved, so it leads to its present path,
        // where the name alone would give "dir/a.txt".
        QTest::newRow("by file id") << conflictName << QByteArray("moved-id") << QByteArray("elsewhere/renamed.txt");
        QTest::newRow("unknown file id falls back to the name") << conflictName << QByteArray("nobody") << QByteArray("dir/a.txt");
        QTest::newRow("no record falls back to the name") << conflictName << QByteArray() << QByteArray("dir/a.txt");
        // A name without the conflict part has no base file, and the result is empty.
        QTest::newRow("ordinary name") << QByteArray("dir/a.txt") << QByteArray() << QByteArray();
    }

    void conflictFileBaseName()
    {
        QFETCH(QByteArray, conflictName);
        QFETCH(QByteArray, recordFileId);
        QFETCH(QByteArray, expected);
        SyncJournalFileRecord base = makeRecord("elsewhere/renamed.txt");
        base._fileId = "moved-id";
        QVERIFY(journal().setFileRecord(base));
        // An empty id in the data row means that no conflict record is stored at all.
        if (!recordFileId.isEmpty()) {
            ConflictRecord conflict;
            conflict.path = conflictName;
            conflict.baseFileId = recordFileId;
            journal().setConflictRecord(conflict);
        }
        QCOMPARE(journal().conflictFileBaseName(conflictName), expected);
    }

    // --- Pin states ---

    void pinStateInheritance_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("raw");
        QTest::addColumn<int>("effective");
        QTest::addColumn<int>("recursive");
        // The columns hold the state stored for the path, the one that applies after inheritance,
        // and the one shared by everything below. In the last column FromParent stands for
        // "mixed": "a" is CloudOnly but "a/b" is KeepLocal, so there is no common answer.
        const int fromParent = int(PinState::FromParent), keepLocal = int(PinState::KeepLocal),
                  cloudOnly = int(PinState::CloudOnly);
        // Stored: a = CloudOnly, a/b = KeepLocal, a/c = FromParent.
        QTest::newRow("a (mixed below)") << QByteArray("a") << cloudOnly << cloudOnly << fromParent;
        QTest::newRow("a/b/c inherits from a/b") << QByteArray("a/b/c") << fromParent << keepLocal << keepLocal;
        QTest::newRow("a/x inherits from a") << QByteArray("a/x") << fromParent << cloudOnly << cloudOnly;
        // A stored FromParent acts like no entry: "a/c" takes CloudOnly from "a", and it does not
        // make the states below "a" differ by itself.
        QTest::newRow("a/c stores FromParent") << QByteArray("a/c") << fromParent << cloudOnly << cloudOnly;
        QTest::newRow("sibling ab is not below a") << QByteArray("ab") << fromParent << keepLocal << keepLocal;
        // Nothing is stored for the root, so the default KeepLocal applies. It differs from the
        // CloudOnly of "a", hence the mixed result.
        QTest::newRow("root") << QByteArray() << fromParent << keepLocal << fromParent;
    }

    void pinStateInheritance()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, raw);
        QFETCH(int, effective);
        QFETCH(int, recursive);
        auto pins = journal().internalPinStates();
        pins.setForPath("a", PinState::CloudOnly);
        pins.setForPath("a/b", PinState::KeepLocal);
        pins.setForPath("a/c", PinState::FromParent);

        QCOMPARE(int(*pins.rawForPath(path)), raw);
        QCOMPARE(int(*pins.effectiveForPath(path)), effective);
        QCOMPARE(int(*pins.effectiveForPathRecursive(path)), recursive);
    }

    void pinStatesWithNothingStoredAndRootState()
    {
        auto pins = journal().internalPinStates();
        QCOMPARE(*pins.rawForPath("x"), PinState::FromParent);
        // KeepLocal is the default when neither the path nor any ancestor has a state.
        QCOMPARE(*pins.effectiveForPath("x"), PinState::KeepLocal);
        QCOMPARE(*pins.effectiveForPathRecursive(""), PinState::KeepLocal);

        pins.setForPath("", PinState::CloudOnly);
        // Unlike FromParent, Unset is a state in its own right: "x/z" inherits it from "x" and
        // does not go on to the root's CloudOnly.
        pins.setForPath("x", PinState::Unset);
        QCOMPARE(*pins.effectiveForPath("y/z"), PinState::CloudOnly);
        QCOMPARE(*pins.effectiveForPath("x/z"), PinState::Unset);
        QCOMPARE(*pins.effectiveForPathRecursive("y"), PinState::CloudOnly);

        // The empty path covers the entire tree, including the root's own entry.
        pins.wipeForPathAndBelow("");
        QCOMPARE(pins.rawList()->size(), 0);
    }

    // --- Threads ---

    // The virtual-file workers use the journal from their own threads while the
    // event-loop thread walks it; every operation holds the journal's lock.
    void concurrentRecordOperations()
    {
        const int threadCount = 4;
        const int recordsPerThread = 200;
        // The workers just count and leave the checks to the test's own thread, because a QVERIFY
        // inside the lambda would return from the lambda and not from the test. Several threads
        // count at once, so it has to be atomic.
        std::atomic<int> mismatches{ 0 };
        std::vector<std::thread> workers;
        for (int t = 0; t < threadCount; ++t) {
            // t is copied because the loop changes it while the thread runs. Everything else is
            // captured by reference, which holds as long as the threads are joined before this
            // function returns.
            workers.emplace_back([&, t] {
                auto pins = journal().internalPinStates();
                for (int i = 0; i < recordsPerThread; ++i) {
                    // Each worker writes to paths of its own, so a record that reads back
                    // differently cannot be another worker's doing by design and counts as a
                    // mismatch.
                    const QByteArray path = "worker" + QByteArray::number(t) + "/file" + QByteArray::number(i);
                    const auto written = makeRecord(path);
                    SyncJournalFileRecord read;
                    if (!journal().setFileRecord(written) || !journal().getFileRecord(path, &read) || read != written)
                        ++mismatches;
                    pins.setForPath(path, PinState::CloudOnly);
                    const auto state = pins.effectiveForPath(path);
                    if (!state || *state != PinState::CloudOnly)
                        ++mismatches;
                }
            });
        }
        int walks = 0;
        while (walks < 20) {
            // The number of records seen depends on timing, so it is not checked. The walks are
            // there to overlap with the writes.
            journal().getFilesBelowPath(QByteArray(), [](const SyncJournalFileRecord &) {});
            ++walks;
        }
        // Has to come before the first QCOMPARE: a failed one returns at once, and destroying a
        // std::thread that was not joined ends the whole program. For the same reason no check may
        // be put between starting and joining.
        for (auto &worker : workers)
            worker.join();

        QCOMPARE(mismatches.load(), 0);
        // 4 times 200, that is 800 records: no write was lost.
        QCOMPARE(allPaths().size(), threadCount * recordsPerThread);
    }

    // --- A journal that cannot be opened ---

    void unusableJournalReportsFailure()
    {
        // SQLite creates a missing file but not a missing folder, so every attempt to open this
        // journal fails.
        SyncJournalDb broken(_dir.filePath(QStringLiteral("missing-folder/.sync_x.db")));
        SyncJournalFileRecord found;
        QVERIFY(!broken.getFileRecord(QByteArray("a"), &found));
        QVERIFY(!broken.setFileRecord(makeRecord("a")));
        QVERIFY(!broken.deleteFileRecord(QStringLiteral("a")));
        QVERIFY(!broken.getFilesBelowPath(QByteArray(), [](const SyncJournalFileRecord &) {}));
        QVERIFY(!broken.hasHydratedOrDehydratedFiles(QByteArray()));
        // Starts as true so that the call itself has to report the failure; the empty list alone
        // would look like a user without excluded folders.
        bool ok = true;
        QVERIFY(broken.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(!broken.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "a/" }));
        QCOMPARE(broken.wipeErrorBlacklist(), -1);
        QVERIFY(!broken.deleteStaleErrorBlacklistEntries({}));
        QVERIFY(!broken.internalPinStates().effectiveForPath("a"));
        QVERIFY(!broken.internalPinStates().rawList());
        // This call and the next have no way to report an error, so a failure looks the same as
        // nothing being stored.
        QVERIFY(!broken.getDownloadInfo(QStringLiteral("a"))._valid);
        QVERIFY(broken.getPollInfos().isEmpty());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestJournalRecords)
#include "testjournalrecords.moc"
