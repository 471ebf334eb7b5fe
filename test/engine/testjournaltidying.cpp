/*
 * Checks the clean-up of the sync journal around a run: dropping resume data and blacklist entries
 * that no item needs any more, bringing conflict records in line with the files on disk, and
 * wiping placeholders. Each test fills a real journal and, where files matter, a real sync folder,
 * calls one JournalTidying method, and then reads back the journal, the disk and, for uploads, the
 * requests that reached a loopback server. The rows and files are chosen so that each one differs
 * from its neighbours in the condition that decides whether it stays. A second folder beside the
 * sync folder shows that paths from the journal cannot lead to deletions outside it.
 */
#include "deletejob.h"
#include "journaltidying.h"
#include "lanternapropagator.h"
#include "networkfixture.h"
#include "syncfileitembuilder.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {

// Creates the missing parent folders first, so a test can write "sub/b.txt" directly. A failure of
// mkpath is not looked at here; it shows up as a failed open and so as false. The file is closed
// when the function returns.
bool writeFile(const QString &path, const QByteArray &content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

/// A sync folder with its journal, a folder beside it that must never be
/// touched, an account on a loopback server and the run's propagator.
struct TidyingFixture
{
    // Both folder paths keep their trailing slash, because the tests build file paths by plain
    // concatenation.
    TidyingFixture()
        : syncFolder(dir.filePath(QStringLiteral("sync/")))
        , outsideFolder(dir.filePath(QStringLiteral("outside/")))
    {
        // The sync folder must exist before the journal is opened, since the database file lies
        // inside it and SQLite does not create folders. That is why the journal is held by a
        // pointer and set here instead of in the initializer list.
        QDir().mkpath(syncFolder);
        QDir().mkpath(outsideFolder);
        journal.reset(new SyncJournalDb(syncFolder + QStringLiteral(".sync_test.db")));
        // Answers the deletion of upload directories, the one kind of request the tests expect.
        server.router().onPrefix("DELETE", QStringLiteral("/remote.php/dav/uploads/"),
            [](const HttpRequest &) { return HttpResponse::withStatus(204); });
        if (!server.start())
            qFatal("test server did not start");
        account = makeAccount(server);
        propagator.reset(new LanternaPropagator(account, syncFolder, QStringLiteral("/"), journal.data()));
    }

    // Returns a new object for each call, usually gone at the end of the calling statement. Jobs
    // it starts are children of jobParent instead, so they live on and can still reach the server.
    JournalTidying tidying() { return JournalTidying(journal.data(), account, propagator.data(), &jobParent); }

    // Destruction runs from the bottom up: jobParent deletes the remaining jobs while propagator,
    // account and server still exist, and the temporary folder goes last, after the journal inside
    // it.
    QTemporaryDir dir;
    const QString syncFolder;
    const QString outsideFolder;
    QScopedPointer<SyncJournalDb> journal;
    TestServer server;
    AccountPtr account;
    QScopedPointer<LanternaPropagator> propagator;
    QObject jobParent;
};

/// The no-placeholder mode, except that it calls the paths of its knob
/// dehydrated placeholders.
class KnobVfs : public VfsOff
{
public:
    KnobVfs()
        : VfsOff(nullptr)
    {
    }
    // Compares the path as plain text and does not look at the disk. An entry in the set therefore
    // has to be spelled just as the caller builds it, the sync folder followed by the record's
    // path, with any ".." left in.
    bool isDehydratedPlaceholder(const QString &filePath, bool) override { return dehydrated.contains(filePath); }

    QSet<QString> dehydrated;
};

// The file id is derived from the path, so "doc.txt" gets "id-doc.txt";
// conflictRecordMaintenance() relies on that to see which record an id was taken from.
SyncJournalFileRecord recordOf(const QByteArray &path, ItemType type, const QByteArray &etag = "etag")
{
    SyncJournalFileRecord record;
    record._path = path;
    record._type = type;
    record._etag = etag;
    record._fileId = "id-" + path;
    record._modtime = 1700000000;
    record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVCKR"));
    return record;
}

} // namespace

// Each test builds its own TidyingFixture, so no rows, files or requests carry over from one test
// to the next.
class TestJournalTidying : public QObject
{
    Q_OBJECT

private slots:
    // Only files being downloaded in this run keep their resume data and
    // temporary file.
    void staleDownloadInfos()
    {
        TidyingFixture fixture;
        // Each of the paths to be dropped misses one condition: wrong direction, a directory,
        // ignored for another reason than the blacklist, or no item at all.
        const QStringList paths { "keep.txt", "uploaded.txt", "dir", "ignored.txt", "unlisted.txt", "heldBack.txt" };
        const QStringList kept { "keep.txt", "heldBack.txt" };
        for (const QString &path : paths) {
            SyncJournalDb::DownloadInfo info;
            // For "keep.txt" this gives ".keep.txt.~tmp", relative to the sync folder. The checks
            // at the end build the same name again.
            info._tmpfile = QStringLiteral(".") + path + QStringLiteral(".~tmp");
            info._etag = "e";
            info._valid = true;
            fixture.journal->setDownloadInfo(path, info);
            QVERIFY(writeFile(fixture.syncFolder + info._tmpfile));
        }
        SyncFileItemVector items {
            SyncFileItemBuilder("keep.txt")
                    .direction(SyncFileItem::Down)
                    .instruction(TIDEL_INSTRUCTION_NEW)
                    .type(ItemTypeFile)
                    .build(),
            SyncFileItemBuilder("uploaded.txt")
                    .direction(SyncFileItem::Up)
                    .instruction(TIDEL_INSTRUCTION_NEW)
                    .type(ItemTypeFile)
                    .build(),
            SyncFileItemBuilder("dir")
                    .direction(SyncFileItem::Down)
                    .instruction(TIDEL_INSTRUCTION_NEW)
                    .type(ItemTypeDirectory)
                    .build(),
            SyncFileItemBuilder("ignored.txt")
                    .direction(SyncFileItem::Down)
                    .instruction(TIDEL_INSTRUCTION_IGNORE)
                    .type(ItemTypeFile)
                    .build(),
            SyncFileItemBuilder("heldBack.txt")
                    .direction(SyncFileItem::Down)
                    .instruction(TIDEL_INSTRUCTION_IGNORE)
                    .type(ItemTypeFile)
                    .build(),
        };
        // The error blacklist held this download back: it is tried again after the wait.
        items.last()->_status = SyncFileItem::BlacklistedError;

        // The items hold no paths of temporary files; those come from the journal rows, so a row
        // and its file have to go together.
        fixture.tidying().deleteStaleDownloadInfos(items);

        QCOMPARE(fixture.journal->downloadInfoCount(), 2);
        for (const QString &path : paths) {
            QCOMPARE(fixture.journal->getDownloadInfo(path)._valid, kept.contains(path));
            QCOMPARE(QFile::exists(fixture.syncFolder + "." + path + ".~tmp"), kept.contains(path));
        }
    }

    // A temporary-file name from a journal row that leads outside the sync
    // folder removes nothing there.
    void staleTemporaryFileOutsideTheFolderStays()
    {
        TidyingFixture fixture;
        const QString victim = fixture.outsideFolder + QStringLiteral("victim");
        QVERIFY(writeFile(victim));
        SyncJournalDb::DownloadInfo info;
        info._valid = true;
        // Starting from the sync folder, this climbs to the victim in the folder beside it.
        info._tmpfile = QStringLiteral("../outside/victim");
        fixture.journal->setDownloadInfo(QStringLiteral("climbing.txt"), info);
        info._tmpfile = victim; // absolute: read below the sync folder
        fixture.journal->setDownloadInfo(QStringLiteral("absolute.txt"), info);

        // Has to be registered before the call. The test fails if the warning is missing, so the
        // refusal must be reported and not just happen.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Not removing .*outside/victim.* outside the sync folder"));
        // With no items every row is stale. Both rows disappear from the journal although the
        // victim stays, so a refused path does not come up again in the next run.
        fixture.tidying().deleteStaleDownloadInfos({});

        QVERIFY(QFile::exists(victim));
        QCOMPARE(fixture.journal->downloadInfoCount(), 0);
    }

    void staleUploadInfos_data()
    {
        QTest::addColumn<bool>("uploadDirectories");
        QTest::newRow("upload directories") << true;
        QTest::newRow("old chunking") << false;
    }

    // Only files being uploaded, or held back by the error blacklist until a
    // later run, keep their resume data; with the upload-directory protocol
    // each other non-zero transfer id's directory is deleted on the server.
    void staleUploadInfos()
    {
        QFETCH(bool, uploadDirectories);
        TidyingFixture fixture;
        // This capability switches the account to the upload-directory protocol; the other row of
        // the table leaves the capabilities as makeAccount set them.
        if (uploadDirectories)
            fixture.account->setCapabilities({ { "dav", QVariantMap { { "chunking", "1.0" } } } });
        // The second value is the transfer id, which is also the name of the directory on the
        // server. The ids differ so that the requests show which uploads were given up: 7 and 13
        // are kept, 0 has no directory, and 11 and 12 are to be deleted.
        const QList<QPair<QString, uint>> uploads { { "up.txt", 7 }, { "stale.txt", 11 }, { "zero.txt", 0 },
            { "downloaded.txt", 12 }, { "heldBack.txt", 13 } };
        for (const auto &upload : uploads) {
            SyncJournalDb::UploadInfo info;
            info._transferid = upload.second;
            info._valid = true;
            info._size = 10;
            info._modtime = 1700000000;
            fixture.journal->setUploadInfo(upload.first, info);
        }
        SyncFileItemVector items {
            SyncFileItemBuilder("up.txt")
                    .direction(SyncFileItem::Up)
                    .instruction(TIDEL_INSTRUCTION_SYNC)
                    .type(ItemTypeFile)
                    .build(),
            SyncFileItemBuilder("downloaded.txt")
                    .direction(SyncFileItem::Down)
                    .instruction(TIDEL_INSTRUCTION_SYNC)
                    .type(ItemTypeFile)
                    .build(),
            SyncFileItemBuilder("heldBack.txt")
                    .direction(SyncFileItem::Up)
                    .instruction(TIDEL_INSTRUCTION_IGNORE)
                    .type(ItemTypeFile)
                    .build(),
        };
        // The error blacklist held this upload back: it resumes after the wait.
        items.last()->_status = SyncFileItem::BlacklistedError;

        fixture.tidying().deleteStaleUploadInfos(items);

        QVERIFY(fixture.journal->getUploadInfo("up.txt")._valid);
        QVERIFY(fixture.journal->getUploadInfo("heldBack.txt")._valid);
        // The journal rows go under both protocols; only the requests to the server depend on the
        // capability.
        for (const char *stale : { "stale.txt", "zero.txt", "downloaded.txt" })
            QVERIFY(!fixture.journal->getUploadInfo(stale)._valid);

        // Counted before waiting for the server, so the number does not depend on what becomes of
        // a job once it has finished. A third job, for instance for id 0, would be noticed here.
        const auto jobs = fixture.jobParent.findChildren<DeleteJob *>();
        QCOMPARE(jobs.size(), uploadDirectories ? 2 : 0);
        // Under old chunking there are no jobs, and so no requests to wait for.
        if (!uploadDirectories)
            return;
        QVERIFY(fixture.server.waitForRequests(2));
        QStringList targets;
        for (const HttpRequest &request : fixture.server.requests()) {
            QCOMPARE(request.verb, QByteArray("DELETE"));
            targets << QString::fromUtf8(request.target);
        }
        // The two jobs are independent and their requests may arrive in either order.
        targets.sort();
        QCOMPARE(targets, (QStringList { "/remote.php/dav/uploads/alice/11", "/remote.php/dav/uploads/alice/12" }));
    }

    // Entries survive only for items that found a valid entry, blocked or not.
    void staleErrorBlacklistEntries()
    {
        TidyingFixture fixture;
        // All four entries have the same content, so the entry itself cannot explain why one stays
        // and another goes. The difference lies in the items: two have the flag, one lacks it and
        // "unlisted" has no item.
        for (const char *path : { "blocked", "changed", "noflag", "unlisted" }) {
            SyncJournalErrorBlacklistRecord entry;
            entry._file = path;
            entry._lastTryEtag = "e";
            entry._lastTryTime = 1700000000;
            entry._ignoreDuration = 3600;
            fixture.journal->setErrorBlacklistEntry(entry);
        }
        SyncFileItemPtr blocked = SyncFileItemBuilder("blocked")
                .direction(SyncFileItem::Down)
                .instruction(TIDEL_INSTRUCTION_IGNORE)
                .type(ItemTypeFile)
                .build();
        // This is the flag that ErrorBlacklistCheck sets when it finds a valid entry. Here it is
        // set by hand, since the check does not run in this test.
        blocked->_hasBlacklistEntry = true;
        blocked->_status = SyncFileItem::BlacklistedError;
        SyncFileItemPtr changed = SyncFileItemBuilder("changed")
                .direction(SyncFileItem::Down)
                .instruction(TIDEL_INSTRUCTION_SYNC)
                .type(ItemTypeFile)
                .build();
        // An item that is synced again keeps its entry as well: the status and the instruction do
        // not matter, the flag does.
        changed->_hasBlacklistEntry = true;
        const SyncFileItemVector items { blocked, changed, SyncFileItemBuilder("noflag")
                .direction(SyncFileItem::Down)
                .instruction(TIDEL_INSTRUCTION_SYNC)
                .type(ItemTypeFile)
                .build() };

        fixture.tidying().deleteStaleErrorBlacklistEntries(items);

        // The count of 2 also covers "unlisted", which has no check of its own below.
        QCOMPARE(fixture.journal->errorBlackListEntryCount(), 2);
        QVERIFY(fixture.journal->errorBlacklistEntry("blocked").isValid());
        QVERIFY(fixture.journal->errorBlacklistEntry("changed").isValid());
        QVERIFY(!fixture.journal->errorBlacklistEntry("noflag").isValid());
    }

    // Four conflict names cover the combinations: known and unknown have a file but no record yet,
    // gone has a record but no file, and kept has both. Afterwards there must be a record for each
    // file that exists and none for the missing one.
    void conflictRecordMaintenance()
    {
        TidyingFixture fixture;
        const QDateTime when(QDate(2026, 1, 1), QTime(12, 0, 0), Qt::UTC);
        const QString known = Utility::makeConflictFileName(QStringLiteral("doc.txt"), when, QStringLiteral("Ann"));
        const QString unknown = Utility::makeConflictFileName(QStringLiteral("sub/unknown.txt"), when, QString());
        const QString gone = Utility::makeConflictFileName(QStringLiteral("gone.txt"), when, QString());
        const QString kept = Utility::makeConflictFileName(QStringLiteral("kept.txt"), when, QString());
        // Only doc.txt has a file record, so only its conflict file can be given the id of its
        // base file.
        QVERIFY(fixture.journal->setFileRecord(recordOf("doc.txt", ItemTypeFile)));
        QVERIFY(writeFile(fixture.syncFolder + known));
        QVERIFY(writeFile(fixture.syncFolder + unknown));
        QVERIFY(writeFile(fixture.syncFolder + kept));
        // The base data is deliberately not what the file names would yield, so a record that was
        // written anew could be told from one that was left alone.
        for (const QString &path : { gone, kept }) {
            ConflictRecord record;
            record.path = path.toUtf8();
            record.baseFileId = "recorded";
            record.basePath = "recorded.txt";
            fixture.journal->setConflictRecord(record);
        }

        // The run met the new conflict files and, before it went, the gone one.
        fixture.tidying().conflictRecordMaintenance({ known, unknown, gone });

        QByteArrayList paths = fixture.journal->conflictRecordPaths();
        // Both lists are sorted because the order in which the journal returns the paths is of no
        // interest here.
        std::sort(paths.begin(), paths.end());
        QByteArrayList expected { known.toUtf8(), unknown.toUtf8(), kept.toUtf8() };
        std::sort(expected.begin(), expected.end());
        QCOMPARE(paths, expected);

        const ConflictRecord knownRecord = fixture.journal->conflictRecord(known.toUtf8());
        // The base path is recovered from the conflict file's name, without the added date and
        // user name. The file id then comes from the journal's record for that path.
        QCOMPARE(knownRecord.basePath, QByteArray("doc.txt"));
        QCOMPARE(knownRecord.baseFileId, QByteArray("id-doc.txt"));
        // -1 and an empty etag mean that these values are not known: the name does not tell which
        // version of the base file the conflict came from.
        QCOMPARE(knownRecord.baseModtime, -1LL);
        QVERIFY(knownRecord.baseEtag.isEmpty());
        const ConflictRecord unknownRecord = fixture.journal->conflictRecord(unknown.toUtf8());
        QCOMPARE(unknownRecord.basePath, QByteArray("sub/unknown.txt"));
        // Without a file record for the base the conflict record is still written, just with no
        // id.
        QVERIFY(unknownRecord.baseFileId.isEmpty());
        QCOMPARE(fixture.journal->conflictRecord(kept.toUtf8()).baseFileId, QByteArray("recorded"));
    }

    // A file is deleted only if its record is virtual, the Vfs calls it a dehydrated placeholder
    // and it lies in the sync folder. The record goes whenever it is virtual, whatever happens to
    // the file: download.txt, sub/missing.txt and the path outside all lose theirs.
    void wipeVirtualFiles()
    {
        TidyingFixture fixture;
        SyncJournalDb &journal = *fixture.journal;
        const QString &folder = fixture.syncFolder;
        const QString victim = fixture.outsideFolder + QStringLiteral("victim");
        KnobVfs vfs;
        // c.txt is listed although its record is an ordinary file, to show that the Vfs's answer
        // alone does not delete anything. download.txt is left out for the opposite case.
        vfs.dehydrated = { folder + "a.txt", folder + "sub/b.txt", folder + "c.txt", folder + "../outside/victim" };

        QVERIFY(journal.setFileRecord(recordOf("a.txt", ItemTypeVirtualFile)));
        QVERIFY(journal.setFileRecord(recordOf("download.txt", ItemTypeVirtualFileDownload)));
        QVERIFY(journal.setFileRecord(recordOf("c.txt", ItemTypeFile)));
        QVERIFY(journal.setFileRecord(recordOf("sub", ItemTypeDirectory, "dir-etag")));
        QVERIFY(journal.setFileRecord(recordOf("sub/b.txt", ItemTypeVirtualFile)));
        QVERIFY(journal.setFileRecord(recordOf("sub/missing.txt", ItemTypeVirtualFile)));
        QVERIFY(journal.setFileRecord(recordOf("../outside/victim", ItemTypeVirtualFile)));
        // sub/missing.txt gets no file on purpose: a placeholder that is already gone must not
        // keep its record.
        for (const char *file : { "a.txt", "download.txt", "c.txt", "sub/b.txt" })
            QVERIFY(writeFile(folder + file));
        QVERIFY(writeFile(victim));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Not removing .*outside/victim.* outside the sync folder"));
        JournalTidying::wipeVirtualFiles(folder, journal, vfs);

        QStringList remainingRecords;
        // The empty path asks for the records of the whole tree.
        QVERIFY(journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &record) {
            remainingRecords << QString::fromUtf8(record._path);
        }));
        QCOMPARE(remainingRecords, (QStringList { "c.txt", "sub" }));

        QVERIFY(!QFile::exists(folder + "a.txt"));
        QVERIFY(!QFile::exists(folder + "sub/b.txt"));
        QVERIFY(QFile::exists(folder + "download.txt")); // not a dehydrated placeholder
        QVERIFY(QFile::exists(folder + "c.txt")); // an ordinary file's record
        QVERIFY(QFile::exists(victim));

        // The next run lists the whole server tree again.
        SyncJournalFileRecord directory;
        QVERIFY(journal.getFileRecord(QByteArray("sub"), &directory));
        QCOMPARE(directory._etag, QByteArray("_invalid_"));
    }

    // With no virtual records the wipe still marks the directories, and only those: "dir" gets the
    // etag "_invalid_", while the file below it keeps its own. Neither path exists on disk, as
    // only the journal matters here.
    void wipeWithoutPlaceholdersOnlyForcesDiscovery()
    {
        TidyingFixture fixture;
        KnobVfs vfs;
        QVERIFY(fixture.journal->setFileRecord(recordOf("dir", ItemTypeDirectory, "dir-etag")));
        QVERIFY(fixture.journal->setFileRecord(recordOf("dir/file", ItemTypeFile, "file-etag")));
        JournalTidying::wipeVirtualFiles(fixture.syncFolder, *fixture.journal, vfs);
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal->getFileRecord(QByteArray("dir"), &record));
        QCOMPARE(record._etag, QByteArray("_invalid_"));
        QVERIFY(fixture.journal->getFileRecord(QByteArray("dir/file"), &record));
        QCOMPARE(record._etag, QByteArray("file-etag"));
    }
};

QTEST_GUILESS_MAIN(TestJournalTidying)
#include "testjournaltidying.moc"
