/*
 * Runs the sync engine against an in-process test server and a real local folder, then compares
 * the two trees, the journal and the HTTP requests that were made. A DiscoveryDriver supplies
 * server, account, folder and journal; a test seeds both sides, builds a SyncEngine on them and
 * drives it through runOnce. A RunRecord has to be connected before a run starts, because it
 * learns the outcome from the engine's signals. Most tests reuse one engine and one journal over
 * several runs, so what a run leaves in the journal decides what the next one does. Request logs
 * are cleared between runs so that later checks count a single run.
 */
#include "account.h"
#include "davserver.h"
#include "discoverydriver.h"
#include "excludedfiles.h"
#include "isolatedhome.h"
#include "messagelog.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalerrorblacklistrecord.h"
#include "syncjournalfilerecord.h"
#include "testserver.h"
#include "uploaddirectories.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {

/// Relative path -> content of every file, and "<path>/" for every folder, below `root`.
QMap<QString, QByteArray> snapshot(const QString &root, const QStringList &skipped = {})
{
    // QMap keeps its keys sorted and compares by key and value, so two snapshots can be checked
    // for equality whatever order the directory iterators returned.
    QMap<QString, QByteArray> result;
    // Hidden and System entries are included so that stray dot files or temporary leftovers show
    // up as a difference instead of going unnoticed.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        // Only the first path component is tested, so a skipped name drops a top-level entry with
        // everything below it: "x/y/z" is judged by "x". The same name deeper in the tree is kept.
        if (skipped.contains(relative.section(QLatin1Char('/'), 0, 0)))
            continue;
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            // The trailing slash keeps a folder apart from an empty file of the same name and
            // makes empty folders part of the comparison.
            result.insert(relative + QLatin1Char('/'), {});
            continue;
        }
        QFile file(path);
        // A file that cannot be opened gets a marker as its content, so it does not pass for an
        // empty file.
        result.insert(relative, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return result;
}

// Reads one file by its path relative to the sync folder. A missing or unopenable file yields the
// text "<missing>", which makes a failed comparison readable and keeps it distinct from an empty
// file.
QByteArray readLocal(DiscoveryDriver &fixture, const QString &path)
{
    QFile file(fixture.localPath(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Maps each file, but no folder, to its modification time in milliseconds. The keys carry the root
// as a prefix, so two results are comparable only for the same root. Comparing before and after a
// run reveals a file that was rewritten with identical content, which a snapshot cannot show.
QMap<QString, qint64> modificationTimes(const QString &root)
{
    QMap<QString, qint64> result;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        result.insert(path, it.fileInfo().lastModified().toMSecsSinceEpoch());
    }
    return result;
}

/// Collects what one engine run reports.
struct RunRecord
{
    // Connects to the engine, so it must be constructed before startSync or early signals are
    // lost. The lambdas capture this and are bound to the context member: when the record goes out
    // of scope the connections go with it, and the same engine can serve a new record for the next
    // run.
    explicit RunRecord(SyncEngine &engine)
    {
        // Fills the list of paths the engine is about to work on. It stays empty if the engine
        // finds nothing to do or never reaches propagation.
        QObject::connect(&engine, &SyncEngine::aboutToPropagate, &context, [this](SyncFileItemVector &items) {
            for (const SyncFileItemPtr &item : items)
                propagated.append(item->_file);
        });
        QObject::connect(&engine, &SyncEngine::itemCompleted, &context, [this](const SyncFileItemPtr &item) {
            completed.append(item);
            // A conflict is an expected outcome here, not a failure. Any other status besides
            // Success and NoStatus is one, including BlacklistedError for an item that was held
            // back.
            if (item->_status != SyncFileItem::Success && item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Conflict)
                failures.append(item->_file + QStringLiteral(": ") + item->_errorString);
        });
        QObject::connect(&engine, &SyncEngine::syncError, &context, [this](const QString &message) { errors.append(message); });
        QObject::connect(&engine, &SyncEngine::finished, &context, [this](bool ok) {
            success = ok;
            ++finishedCount;
        });
    }
    // Waits up to two minutes while events are processed. It tests a counter rather than waiting
    // for the signal itself, so a finish that was reported before the call is not missed. The
    // counter is not reset, so a record is good for one run.
    bool wait() { return QTest::qWaitFor([this] { return finishedCount > 0; }, 120000); }

    // Declared first, so it exists before the constructor body connects to it.
    QObject context;
    QStringList propagated;
    SyncFileItemVector completed;
    QStringList failures;
    QStringList errors;
    // Stays false until finished arrives, so a run that timed out never reads as successful.
    bool success = false;
    int finishedCount = 0;
};

// The server keeps its staging folder inside its storage path. It has no local counterpart, so
// comparisons of the two trees leave it out.
const QStringList serverOwnFolders { QString::fromLatin1(RemoteTree::stagingFolderName) };

} // namespace

// Two-way syncs of a real folder with the test server through the engine: what
// both sides end with, and what later runs do.
class TestSyncE2E : public QObject
{
    Q_OBJECT

    IsolatedHome _home;

    /// Sets the account up as a server of the family announces itself: upload
    /// directories, SHA1 checksums and conflict uploads.
    static void announceServer(DiscoveryDriver &fixture)
    {
        // Starts from what the server already announces and adds to it. Server and account get the
        // same set, so the client does not rely on something the server does not offer.
        QJsonObject capabilities = fixture.dav().capabilities();
        capabilities.insert(QStringLiteral("uploadConflictFiles"), true);
        fixture.dav().setCapabilities(capabilities);
        fixture.account()->setCapabilities(capabilities.toVariantMap());
        // The user name is part of the upload directory paths, so the account has to use the one
        // the server knows.
        fixture.account()->setDavUser(fixture.dav().user());
    }

    static SyncOptions smallChunks()
    {
        // With both sizes at 1,000,000 bytes, a file of 2,500,000 bytes is cut into pieces of
        // 1,000,000, 1,000,000 and 500,000 at known offsets. Tests rely on those offsets when they
        // check chunk names.
        SyncOptions options;
        options._initialChunkSize = 1000000;
        options._minChunkSize = 1000000;
        return options;
    }

    // Returns whether the run ended in time, not whether it succeeded; callers check
    // record.success and record.failures themselves. The record must already be connected to this
    // same engine.
    static bool runOnce(SyncEngine &engine, RunRecord &record)
    {
        engine.startSync();
        return record.wait();
    }

    /// Every local file has a journal record with the server's etag, id and size.
    static void verifyJournal(DiscoveryDriver &fixture)
    {
        // Walks the local tree, so an entry that exists only on the server is not noticed here.
        // Callers that need that compare the snapshots as well.
        const QMap<QString, QByteArray> local = snapshot(fixture.localPath());
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            QString path = it.key();
            const bool isFolder = path.endsWith(QLatin1Char('/'));
            // Snapshot keys mark folders with a trailing slash, while the journal and the server
            // tree are asked without it: "A/" is looked up as "A".
            if (isFolder)
                path.chop(1);
            SyncJournalFileRecord record;
            // Two separate things are checked: the call returning true means the lookup itself
            // worked, and isValid means a row was found.
            QVERIFY2(fixture.journal().getFileRecord(path, &record) && record.isValid(), qPrintable(path));
            const RemoteTree::Entry *entry = fixture.remote().find(path);
            QVERIFY2(entry, qPrintable(path));
            QCOMPARE(record._fileId, fixture.remote().textId(*entry));
            // For folders only the id is compared; etag, size and modification time are checked
            // for files alone.
            if (!isFolder) {
                QCOMPARE(record._etag, entry->etag);
                QCOMPARE(record._fileSize, entry->size);
                QCOMPARE(record._modtime, entry->modificationTime);
            }
        }
        // No record of a removed or moved-away entry is left behind.
        for (const char *gone : { "renameMe.txt", "removedLocally.txt", "removedOnServer.txt", "moveMe", "moveMe/inside.txt" }) {
            SyncJournalFileRecord record;
            // The lookup must succeed and still find nothing, so a database error cannot pass for
            // a removed record. The names belong to changesOnBothSides; for a test that never had
            // them the loop holds trivially.
            QVERIFY(fixture.journal().getFileRecord(QString::fromLatin1(gone), &record));
            QVERIFY2(!record.isValid(), gone);
        }
    }

private slots:
    // Qt Test calls this once before the test functions. The age limit is a static of the engine
    // and so applies to every engine in this process; at zero, files written just before a run are
    // not held back as too fresh.
    void initTestCase()
    {
        QVERIFY(_home.enter());
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    }

    // Seeds both sides, syncs, changes both sides at once and syncs again, then demands that two
    // more runs have nothing to transfer. One engine carries all four runs, so state left over
    // from an earlier run would show up too.
    void changesOnBothSides()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        announceServer(fixture);
        RemoteTree &server = fixture.remote();
        // A fixed time well in the past. Later server edits use past + 100 and past + 200, so they
        // differ from the synced state by time as well as by content.
        const qint64 past = 1500000000;
        QVERIFY(server.addFolder(QStringLiteral("A"), past));
        QVERIFY(server.addFile(QStringLiteral("A/a1.txt"), "a1", past));
        QVERIFY(server.addFile(QStringLiteral("A/a2.txt"), "a2", past));
        QVERIFY(server.addFolder(QStringLiteral("B"), past));
        QVERIFY(server.addFile(QStringLiteral("B/b1.txt"), "b1", past));
        QVERIFY(server.addFolder(QStringLiteral("moveMe"), past));
        QVERIFY(server.addFile(QStringLiteral("moveMe/inside.txt"), "inside", past));
        QVERIFY(server.addFile(QStringLiteral("conflict.txt"), "base", past));
        QVERIFY(server.addFile(QStringLiteral("renameMe.txt"), "renamed locally", past));
        QVERIFY(server.addFile(QStringLiteral("removedLocally.txt"), "gone", past));
        QVERIFY(server.addFile(QStringLiteral("removedOnServer.txt"), "gone too", past));
        // This file exists before the first run without any journal record, so that run has to
        // upload it while it downloads the rest.
        QVERIFY(fixture.writeLocalFile(QStringLiteral("localOnly.txt"), "from the start", past));

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        engine.setOptions(smallChunks());
        {
            RunRecord first(engine);
            QVERIFY(runOnce(engine, first));
            QVERIFY2(first.success && first.failures.isEmpty(), qPrintable((first.errors + first.failures).join('\n')));
            // Equality in both directions: the download of the seeded tree and the upload of
            // localOnly.txt are covered by one comparison.
            QCOMPARE(snapshot(fixture.localPath()), snapshot(server.storagePath(), serverOwnFolders));
        }

        // Changes on both sides.
        QByteArray big(2500000, Qt::Uninitialized);
        // The buffer starts uninitialized, so every byte is set here. i * 13 alone would repeat
        // every 256 bytes; i / 1000 shifts the pattern along the file. The chunks at 0, 1,000,000
        // and 2,000,000 start with the values 0, 40 and 80, so swapped or repeated chunks change
        // the content.
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 13 + i / 1000) & 0xff);
        QVERIFY(fixture.writeLocalFile(QStringLiteral("big.bin"), big));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("A/new1.txt"), "new one"));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("A/new2.txt"), "new two"));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("A/a1.txt"), "a1 changed locally"));
        QVERIFY(QFile::remove(fixture.localPath(QStringLiteral("removedLocally.txt"))));
        // The renamed file must not appear among the PUTs checked further down, so the engine has
        // to recognise the rename instead of uploading the content under a new name.
        QVERIFY(QFile::rename(fixture.localPath(QStringLiteral("renameMe.txt")), fixture.localPath(QStringLiteral("renamed.txt"))));
        // Changed here and, a few lines below, on the server with different content. The server's
        // version is expected to keep the name, while the local one moves to a conflict copy.
        QVERIFY(fixture.writeLocalFile(QStringLiteral("conflict.txt"), "the local side"));
        QVERIFY(server.addFile(QStringLiteral("B/serverNew.txt"), "server new"));
        QTemporaryDir scratch;
        QFile replacement(scratch.filePath(QStringLiteral("b1")));
        QVERIFY(replacement.open(QIODevice::WriteOnly) && replacement.write("b1 changed on the server") > 0);
        // writeFile takes the path of a file on disk, so the buffered bytes must be flushed by
        // closing before the server reads it.
        replacement.close();
        QVERIFY(server.writeFile(QStringLiteral("B/b1.txt"), replacement.fileName(), past + 100, past + 100));
        QFile serverConflict(scratch.filePath(QStringLiteral("conflict")));
        QVERIFY(serverConflict.open(QIODevice::WriteOnly) && serverConflict.write("the server side, longer") > 0);
        serverConflict.close();
        QVERIFY(server.writeFile(QStringLiteral("conflict.txt"), serverConflict.fileName(), past + 200, past + 200));
        QVERIFY(server.remove(QStringLiteral("removedOnServer.txt")));
        QVERIFY(server.move(QStringLiteral("moveMe"), QStringLiteral("moved")));
        // Drops the requests of the first run, so the upload checks below see the second run
        // alone.
        fixture.server().clearRequests();

        {
            RunRecord second(engine);
            QVERIFY(runOnce(engine, second));
            QVERIFY2(second.success && second.failures.isEmpty(), qPrintable((second.errors + second.failures).join('\n')));
        }
        const QMap<QString, QByteArray> local = snapshot(fixture.localPath());
        // Also proves that the conflict copy reached the server, as it is part of the local tree.
        QCOMPARE(local, snapshot(server.storagePath(), serverOwnFolders));
        QVERIFY(local.value(QStringLiteral("big.bin")) == big);
        QCOMPARE(local.value(QStringLiteral("A/a1.txt")), QByteArray("a1 changed locally"));
        QCOMPARE(local.value(QStringLiteral("B/b1.txt")), QByteArray("b1 changed on the server"));
        QCOMPARE(local.value(QStringLiteral("renamed.txt")), QByteArray("renamed locally"));
        QCOMPARE(local.value(QStringLiteral("moved/inside.txt")), QByteArray("inside"));
        QVERIFY(!local.contains(QStringLiteral("renameMe.txt")));
        QVERIFY(!local.contains(QStringLiteral("removedLocally.txt")));
        QVERIFY(!local.contains(QStringLiteral("removedOnServer.txt")));
        QVERIFY(!local.contains(QStringLiteral("moveMe/")));
        QCOMPARE(local.value(QStringLiteral("conflict.txt")), QByteArray("the server side, longer"));
        QStringList conflictCopies;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            // The rest of the name varies from run to run, so the copy is found by its prefix and
            // the full name is kept for the checks that follow.
            if (it.key().startsWith(QLatin1String("conflict (conflicted copy")))
                conflictCopies.append(it.key());
        }
        // Must come before first() is called, which needs a non-empty list; a failing check leaves
        // the test here.
        QCOMPARE(conflictCopies.size(), 1);
        QCOMPARE(local.value(conflictCopies.first()), QByteArray("the local side"));
        verifyJournal(fixture);

        // The large file went through an upload directory, the small ones as single PUTs.
        QStringList uploadDirectoryMoves;
        QStringList singlePuts;
        for (const HttpRequest &request : fixture.server().requests()) {
            // A chunked upload ends with a MOVE out of the upload area, and the Destination header
            // names the final file. Its last path segment is decoded and collected. The MOVEs for
            // renamed entries start under the files root and are not counted.
            if (request.verb == "MOVE" && request.path().startsWith(QLatin1Char('/') + UploadDirectories::areaPrefix()))
                uploadDirectoryMoves.append(QUrl::fromPercentEncoding(request.header("Destination")).section(QLatin1Char('/'), -1));
            // The files root ends with a slash but has none in front, so size() + 1 strips the
            // leading slash and the root, leaving a relative path such as "A/a1.txt".
            if (request.verb == "PUT" && request.path().startsWith(QLatin1Char('/') + fixture.dav().davFilesRoot()))
                singlePuts.append(request.path().mid(fixture.dav().davFilesRoot().size() + 1));
        }
        QCOMPARE(uploadDirectoryMoves, QStringList { QStringLiteral("big.bin") });
        // The order in which small files go up is not part of the contract, so the list is sorted.
        // Upper case sorts first, which puts the conflict copy after the entries in "A".
        singlePuts.sort();
        QCOMPARE(singlePuts, (QStringList { QStringLiteral("A/a1.txt"), QStringLiteral("A/new1.txt"), QStringLiteral("A/new2.txt"), conflictCopies.first() }));
        // No upload directory may remain once its file has been put together.
        QCOMPARE(fixture.dav().uploads().directories(), QStringList());

        // A second run transfers nothing and leaves every file alone.
        const QMap<QString, qint64> times = modificationTimes(fixture.localPath());
        fixture.server().clearRequests();
        {
            RunRecord third(engine);
            QVERIFY(runOnce(engine, third));
            QVERIFY2(third.success && third.failures.isEmpty(), qPrintable((third.errors + third.failures).join('\n')));
        }
        for (const HttpRequest &request : fixture.server().requests()) {
            // Listings by PROPFIND are allowed, since the engine has to look at the server to
            // learn that nothing changed. A GET counts as a transfer only below the files root.
            const bool transfer = QList<QByteArray> { "PUT", "MOVE", "DELETE", "MKCOL", "COPY" }.contains(request.verb)
                || (request.verb == "GET" && request.path().startsWith(QLatin1Char('/') + fixture.dav().davFilesRoot()));
            QVERIFY2(!transfer, qPrintable(request.verb + ' ' + request.path()));
        }
        QCOMPARE(modificationTimes(fixture.localPath()), times);
        QCOMPARE(snapshot(fixture.localPath()), local);

        // And the one after it finds nothing at all to carry out.
        RunRecord fourth(engine);
        QVERIFY(runOnce(engine, fourth));
        QVERIFY(fourth.success);
        // Stricter than the third run, which was checked for transfers and file changes but not
        // for items: here not even an item without a transfer may come up.
        QCOMPARE(fourth.propagated, QStringList());
        QCOMPARE(fourth.completed.size(), 0);
    }

    // Runs where nothing goes wrong log no warning: downloads with creation times,
    // uploads, and local renames of a file and of a folder.
    void cleanRunsLogNoWarnings()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        announceServer(fixture);
        RemoteTree &server = fixture.remote();
        const qint64 past = 1500000000;
        QVERIFY(server.addFolder(QStringLiteral("folder"), past));
        QVERIFY(server.addFile(QStringLiteral("folder/inside.txt"), "inside", past));
        QVERIFY(server.addFile(QStringLiteral("folder/other.txt"), "other content", past));
        QVERIFY(server.addFile(QStringLiteral("file.txt"), "file", past));
        QVERIFY(server.setCreationTime(QStringLiteral("file.txt"), past - 1000));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("local.txt"), "from here", past));
        // Uploaded, so that its record carries a checksum when its folder moves.
        QVERIFY(QDir(fixture.localPath()).mkdir(QStringLiteral("mine")));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("mine/uploaded.txt"), "uploaded from here", past));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("mine/renamed inside.txt"), "renamed in its moved folder", past));

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        // Keeps warnings and critical messages and drops the rest. It is created after the setup
        // and read after the second run, so it spans both runs but not the seeding of the server.
        const MessageLog log([](QtMsgType type, const char *) { return type == QtWarningMsg || type == QtCriticalMsg; },
            MessageLog::Format::WithCategory);
        {
            RunRecord first(engine);
            QVERIFY(runOnce(engine, first));
            QVERIFY2(first.success && first.failures.isEmpty(), qPrintable((first.errors + first.failures).join('\n')));
        }
        QVERIFY(QFile::rename(fixture.localPath(QStringLiteral("file.txt")), fixture.localPath(QStringLiteral("renamed.txt"))));
        QVERIFY(QFile::rename(fixture.localPath(QStringLiteral("folder")), fixture.localPath(QStringLiteral("moved"))));
        QVERIFY(QFile::rename(fixture.localPath(QStringLiteral("mine")), fixture.localPath(QStringLiteral("mine, moved"))));
        // The folder has to be renamed first, as both paths use its new name. Seen from the last
        // sync, "mine/renamed inside.txt" became "mine, moved/now renamed.txt": its folder and its
        // own name changed within one run.
        QVERIFY(QFile::rename(fixture.localPath(QStringLiteral("mine, moved/renamed inside.txt")),
            fixture.localPath(QStringLiteral("mine, moved/now renamed.txt"))));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("local.txt"), "changed here, longer"));
        {
            RunRecord second(engine);
            QVERIFY(runOnce(engine, second));
            QVERIFY2(second.success && second.failures.isEmpty(), qPrintable((second.errors + second.failures).join('\n')));
        }
        QCOMPARE(snapshot(fixture.localPath()), snapshot(server.storagePath(), serverOwnFolders));
        QVERIFY(server.exists(QStringLiteral("moved/inside.txt")));
        QVERIFY(server.exists(QStringLiteral("renamed.txt")));
        QVERIFY(server.exists(QStringLiteral("mine, moved/uploaded.txt")));
        QVERIFY(server.exists(QStringLiteral("mine, moved/now renamed.txt")));
        SyncJournalFileRecord moved;
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("mine, moved/uploaded.txt"), &moved) && moved.isValid());
        // The record is read under the new path, so this shows that moving the folder kept the
        // checksum instead of writing a bare record.
        QVERIFY(!moved._checksumHeader.isEmpty());
        // Comparing with an empty list, rather than testing for emptiness, lets a failure show a
        // logged line.
        QCOMPARE(log.lines(), QStringList());
    }

    // An upload that failed halfway resumes in the next run: the chunks on the
    // server stay, the rest goes up, and the file arrives whole.
    void interruptedUploadResumesNextRun()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        announceServer(fixture);
        QByteArray big(2500000, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 17 + i / 999) & 0xff);
        QVERIFY(fixture.writeLocalFile(QStringLiteral("big.bin"), big, 1500000000));
        int chunkPuts = 0;
        const QString uploads = QLatin1Char('/') + UploadDirectories::areaPrefix();
        // Counts PUTs into the upload area over the whole test and answers the second with 503;
        // the rest go to the normal handler. The first run stores one chunk and fails on the next.
        // The counter is not reset, so the PUTs of the second run are past 2 and get through.
        fixture.server().router().onPrefix("PUT", uploads, [&fixture, &chunkPuts](const HttpRequest &request) {
            if (++chunkPuts == 2)
                return DavServer::errorResponse(503, "ServiceUnavailable", QStringLiteral("try later"));
            return fixture.dav().handle(request);
        });

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        engine.setOptions(smallChunks());
        {
            RunRecord first(engine);
            QVERIFY(runOnce(engine, first));
            QVERIFY(!first.success);
            // Chunks are collected apart from the files, so a half-finished upload must not be
            // visible under its real name.
            QVERIFY(!fixture.remote().exists(QStringLiteral("big.bin")));
        }
        const QStringList directories = fixture.dav().uploads().directories();
        QCOMPARE(directories.size(), 1);
        // Chunks are named by their byte offset, padded to 16 digits. Offset 0 was stored before
        // the 503, and the failed chunk at 1,000,000 left nothing behind.
        QCOMPARE(fixture.dav().uploads().chunks(directories.first()).keys(), QStringList { QStringLiteral("0000000000000000") });
        // This journal row links the file to its upload directory. Without it the next run could
        // not know which chunks are already there.
        QVERIFY(fixture.journal().getUploadInfo(QStringLiteral("big.bin"))._valid);

        // As if the retry delay of the failed item had passed.
        fixture.journal().wipeErrorBlacklist();
        fixture.server().clearRequests();
        {
            RunRecord second(engine);
            QVERIFY(runOnce(engine, second));
            QVERIFY2(second.success && second.failures.isEmpty(), qPrintable((second.errors + second.failures).join('\n')));
        }
        QStringList puts;
        for (const HttpRequest &request : fixture.server().requests()) {
            // A MKCOL would mean that a new upload directory was opened instead of the old one
            // being continued.
            QVERIFY(request.verb != "MKCOL");
            if (request.verb == "PUT")
                puts.append(request.path().mid(uploads.size()));
        }
        const QString directory = fixture.dav().user() + QLatin1Char('/') + directories.first();
        // Only the missing pieces go up: 1,000,000 bytes at offset 1,000,000 and the last 500,000
        // at offset 2,000,000. The chunk at 0 is not sent again, and the directory is the one from
        // the first run.
        QCOMPARE(puts, (QStringList { directory + QStringLiteral("/0000000001000000"), directory + QStringLiteral("/0000000002000000") }));
        QVERIFY(fixture.remote().content(QStringLiteral("big.bin")) == big);
        // The row has to go once the upload is complete, or a later change of the file could try
        // to continue a directory that no longer exists.
        QVERIFY(!fixture.journal().getUploadInfo(QStringLiteral("big.bin"))._valid);
        QCOMPARE(fixture.dav().uploads().directories(), QStringList());
        verifyJournal(fixture);
    }

    // A folder deleted on the server or taken out of the selective sync goes
    // locally although it holds a file of the removable excluded kind (a "]"
    // pattern, as ".directory" in the system list); any other file the last sync
    // did not see still keeps it.
    void folderWithRemovableExcludedFile_data()
    {
        // The rows cross the two ways a folder can vanish with the absence or presence of another
        // file that the last sync did not see.
        QTest::addColumn<bool>("selectiveSync");
        QTest::addColumn<QString>("otherUnsynced"); // another file made in the folder since the last sync
        QTest::newRow("deleted on the server") << false << "";
        QTest::newRow("taken out of the selective sync") << true << "";
        QTest::newRow("deleted on the server, other unsynced file") << false << "new.txt";
        QTest::newRow("taken out of the selective sync, other unsynced file") << true << "new.txt";
    }
    void folderWithRemovableExcludedFile()
    {
        QFETCH(bool, selectiveSync);
        QFETCH(QString, otherUnsynced);
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        announceServer(fixture);
        QVERIFY(fixture.remote().addFolder(QStringLiteral("F"), 1500000000));
        QVERIFY(fixture.remote().addFile(QStringLiteral("F/f.txt"), "synced", 1500000000));
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        // Added before the first run so that the pattern holds for every run of this engine.
        engine.excludes().addManualExclude(QStringLiteral("].directory"));
        {
            RunRecord first(engine);
            QVERIFY(runOnce(engine, first));
            QVERIFY2(first.success && first.failures.isEmpty(), qPrintable((first.errors + first.failures).join('\n')));
        }
        QVERIFY(QFileInfo::exists(fixture.localPath(QStringLiteral("F/f.txt"))));
        // Written after the first run, so the journal has no record of it and the engine must
        // judge it by the exclude pattern alone.
        QVERIFY(fixture.writeLocalFile(QStringLiteral("F/.directory"), "[Desktop Entry]\nIcon=folder-red\n", 1500000000));
        if (!otherUnsynced.isEmpty())
            QVERIFY(fixture.writeLocalFile(QStringLiteral("F/") + otherUnsynced, "made since", 1500000000));
        // Both branches take F away before the second run. The selective sync entry is written
        // with a trailing slash, while the server path has none.
        if (selectiveSync)
            QVERIFY(fixture.journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("F/") }));
        else
            QVERIFY(fixture.remote().remove(QStringLiteral("F")));

        RunRecord second(engine);
        QVERIFY(runOnce(engine, second));
        // Taking a folder out of the selective sync is a local matter: the server must keep its
        // copy. In the other case the file is gone because the test removed it.
        QCOMPARE(fixture.remote().exists(QStringLiteral("F/f.txt")), selectiveSync);
        // Success is asked for only if the folder could be removed completely. With another file
        // inside, the outcome of the run is left open and just the surviving content is checked.
        if (otherUnsynced.isEmpty()) {
            QVERIFY2(second.success && second.failures.isEmpty(), qPrintable((second.errors + second.failures).join('\n')));
            QVERIFY(!QFileInfo::exists(fixture.localPath(QStringLiteral("F"))));
            SyncJournalFileRecord record;
            QVERIFY(fixture.journal().getFileRecord(QByteArray("F"), &record));
            QVERIFY(!record.isValid());
            // Nothing is left over for another pass.
            QCOMPARE(engine.followUp(), SyncFollowUp::None);
            // With folder and record gone, a further run must find no item to work on; a leftover
            // on either side would show up here.
            RunRecord third(engine);
            QVERIFY(runOnce(engine, third));
            QVERIFY(third.success && third.failures.isEmpty());
            QVERIFY(third.propagated.isEmpty());
        } else {
            // Whatever else is in the folder keeps it, and what it holds.
            QCOMPARE(readLocal(fixture, QStringLiteral("F/") + otherUnsynced), QByteArray("made since"));
            QVERIFY(QFileInfo::exists(fixture.localPath(QStringLiteral("F/.directory"))));
        }
    }

    void folderThatBecameAFileOnTheServer_data()
    {
        QTest::addColumn<QStringList>("localWrites"); // files written locally into the folder after the first run
        // With no local writes, nothing needs rescuing and no conflict copy may appear. The other
        // rows cover a file unknown to the server, and a known one whose local content is newer
        // and lies a level deeper.
        QTest::newRow("only synced files inside") << QStringList();
        QTest::newRow("a new local file inside") << QStringList { QStringLiteral("D/new.txt") };
        QTest::newRow("a file changed locally in a sub-folder") << QStringList { QStringLiteral("D/E/e.txt") };
    }
    // Another client deleted the folder D and uploaded a file D. The file arrives
    // and the rest of the tree syncs in the same run; what the local folder held
    // that the server does not is kept.
    void folderThatBecameAFileOnTheServer()
    {
        QFETCH(QStringList, localWrites);
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        announceServer(fixture);
        RemoteTree &server = fixture.remote();
        const qint64 past = 1500000000;
        QVERIFY(server.addFolder(QStringLiteral("D"), past));
        QVERIFY(server.addFile(QStringLiteral("D/a.txt"), "a", past));
        QVERIFY(server.addFolder(QStringLiteral("D/E"), past));
        QVERIFY(server.addFile(QStringLiteral("D/E/e.txt"), "e", past));
        QVERIFY(server.addFile(QStringLiteral("other.txt"), "other", past));
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        {
            RunRecord first(engine);
            QVERIFY(runOnce(engine, first));
            QVERIFY2(first.success && first.failures.isEmpty(), qPrintable((first.errors + first.failures).join('\n')));
        }

        // The folder must go first, because the file takes over the same path.
        QVERIFY(server.remove(QStringLiteral("D")));
        QVERIFY(server.addFile(QStringLiteral("D"), "a file now", past + 100));
        QTemporaryDir scratch;
        QFile changed(scratch.filePath(QStringLiteral("other")));
        QVERIFY(changed.open(QIODevice::WriteOnly) && changed.write("other, changed on the server") > 0);
        changed.close();
        // An unrelated change, there to show that the swap of D does not stop the rest of the tree
        // from syncing in that run.
        QVERIFY(server.writeFile(QStringLiteral("other.txt"), changed.fileName(), past + 100, past + 100));
        for (const QString &path : localWrites)
            QVERIFY(fixture.writeLocalFile(path, "written here: " + path.toUtf8(), past + 200));

        {
            RunRecord second(engine);
            QVERIFY(runOnce(engine, second));
            // Also requires that no general sync error was reported, which the usual check leaves
            // out.
            QVERIFY2(second.success && second.failures.isEmpty() && second.errors.isEmpty(),
                qPrintable((second.errors + second.failures).join('\n')));
        }
        const QMap<QString, QByteArray> local = snapshot(fixture.localPath());
        QCOMPARE(local.value(QStringLiteral("D")), QByteArray("a file now"));
        QCOMPARE(local.value(QStringLiteral("other.txt")), QByteArray("other, changed on the server"));
        // The synced content goes as the server's removal takes it; what was written
        // here lies in a conflict copy of the folder, and only then is there one.
        const bool hasConflictCopy = std::any_of(local.keyBegin(), local.keyEnd(),
            [](const QString &key) { return key.startsWith(QLatin1String("D (conflicted copy")); });
        // Holds in both directions: a copy must exist if something was written locally and must
        // not exist otherwise.
        QCOMPARE(hasConflictCopy, !localWrites.isEmpty());
        for (const QString &path : localWrites) {
            // Drops the leading "D/". "D/E/e.txt" becomes "E/e.txt", which is then looked for at
            // the end of a key such as "D (conflicted copy ...)/E/e.txt", so the structure below
            // the folder must survive as well.
            const QString inside = path.mid(2);
            const auto kept = std::find_if(local.keyBegin(), local.keyEnd(), [&inside](const QString &key) {
                return key.startsWith(QLatin1String("D (conflicted copy")) && key.endsWith(QLatin1Char('/') + inside);
            });
            QVERIFY2(kept != local.keyEnd(), qPrintable(QStringList(local.keys()).join(QLatin1Char(' '))));
            // The content names its own path, so two rescued files cannot be mistaken for each
            // other.
            QCOMPARE(local.value(*kept), "written here: " + path.toUtf8());
        }

        // The journal knows D as the file; nothing of the folder is left to mislead a later run.
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal().getFileRecord(QByteArray("D"), &record) && record.isValid());
        // The path is the same as before, so only the type shows that the folder's record was
        // replaced by the file's.
        QCOMPARE(record._type, ItemTypeFile);
        for (const char *gone : { "D/a.txt", "D/E", "D/E/e.txt" }) {
            QVERIFY(fixture.journal().getFileRecord(QByteArray(gone), &record));
            // The record object still held the entry for D, so this also relies on a lookup
            // without a result leaving it invalid.
            QVERIFY2(!record.isValid(), gone);
        }

        // The next run carries on from there without a failure.
        RunRecord third(engine);
        QVERIFY(runOnce(engine, third));
        QVERIFY2(third.success && third.failures.isEmpty(), qPrintable((third.errors + third.failures).join('\n')));
        QCOMPARE(readLocal(fixture, QStringLiteral("D")), QByteArray("a file now"));
    }

    // A download cut off midway leaves a partial file. The run right after finds
    // the item on the error blacklist: the partial file and its resume row stay,
    // and the run after the wait continues the transfer where it stopped.
    void downloadHeldBackByTheBlacklistResumesLater()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        announceServer(fixture);
        QByteArray big(2500000, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 13 + i / 777) & 0xff);
        QVERIFY(fixture.remote().addFile(QStringLiteral("big.bin"), big, 1500000000));
        const QString path = QLatin1Char('/') + fixture.dav().davFilesRoot() + QStringLiteral("big.bin");
        // Breaks only the GET of this path, so discovery still succeeds and the failure strikes
        // during the transfer.
        fixture.server().faults().add(Fault::cutMidBody(1000000), FaultInjector::matchPath(path, "GET"));
        // Looks up the temporary file through the journal, so row and file are checked together.
        // The result is -1 without a valid row and 0 if the row points to a file that does not
        // exist.
        const auto partialFile = [&fixture]() -> qint64 {
            const SyncJournalDb::DownloadInfo info = fixture.journal().getDownloadInfo(QStringLiteral("big.bin"));
            return info._valid ? QFileInfo(fixture.localPath(info._tmpfile)).size() : -1;
        };

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        {
            RunRecord interrupted(engine);
            QVERIFY(runOnce(engine, interrupted));
            QVERIFY(!interrupted.failures.isEmpty());
        }
        QVERIFY(!QFileInfo::exists(fixture.localPath(QStringLiteral("big.bin"))));
        const qint64 partialSize = partialFile();
        // Above 0 rules out both a missing row and a missing file. The exact amount that reached
        // the disk is not assumed; the measured size serves as the reference from here on.
        QVERIFY2(partialSize > 0 && partialSize < big.size(), qPrintable(QString::number(partialSize)));
        QVERIFY(fixture.journal().errorBlacklistEntry(QStringLiteral("big.bin")).isValid());

        // At once: held back, and nothing of the partial download is lost.
        fixture.server().clearRequests();
        {
            RunRecord heldBack(engine);
            QVERIFY(runOnce(engine, heldBack));
            const auto item = std::find_if(heldBack.completed.cbegin(), heldBack.completed.cend(),
                [](const SyncFileItemPtr &completed) { return completed->_file == QLatin1String("big.bin"); });
            // Guards the dereference below, and shows that a held-back item is still reported
            // rather than dropped silently.
            QVERIFY(item != heldBack.completed.cend());
            QCOMPARE((*item)->_status, SyncFileItem::BlacklistedError);
        }
        for (const HttpRequest &request : fixture.server().requests())
            QVERIFY(request.verb != "GET");
        // An equal size means that the journal row is still valid too, since a lost row would give
        // -1.
        QCOMPARE(partialFile(), partialSize);

        // As if the wait had passed.
        SyncJournalErrorBlacklistRecord entry = fixture.journal().errorBlacklistEntry(QStringLiteral("big.bin"));
        // Moves the last attempt back by one more than the waiting time. With a last try at 1000
        // and a wait of 25 it becomes 974, so the wait ended at 999. The entry itself stays,
        // unlike after wiping the blacklist.
        entry._lastTryTime -= entry._ignoreDuration + 1;
        // The entry is a local copy, so the changed time takes effect only once it is written
        // back.
        fixture.journal().setErrorBlacklistEntry(entry);
        fixture.server().clearRequests();
        {
            RunRecord resumed(engine);
            QVERIFY(runOnce(engine, resumed));
            QVERIFY2(resumed.success && resumed.failures.isEmpty(), qPrintable((resumed.errors + resumed.failures).join('\n')));
        }
        QStringList ranges;
        for (const HttpRequest &request : fixture.server().requests()) {
            if (request.verb == "GET")
                ranges.append(QString::fromLatin1(request.header("Range")));
        }
        // Exactly one GET, starting at the first missing byte: a partial file of 1,000,000 bytes
        // would give "bytes=1000000-". A restart from zero or a second request would change this
        // list.
        QCOMPARE(ranges, QStringList { QStringLiteral("bytes=%1-").arg(partialSize) });
        QVERIFY(readLocal(fixture, QStringLiteral("big.bin")) == big);
        // A finished download must not leave a resume row, as its temporary file has become the
        // real one.
        QVERIFY(!fixture.journal().getDownloadInfo(QStringLiteral("big.bin"))._valid);
    }

    // A listing that names entries outside the folder it lists leaves nothing
    // outside the sync folder.
    void hostileListingStaysInside()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        announceServer(fixture);
        QVERIFY(fixture.remote().addFile(QStringLiteral("ok.txt"), "ok"));
        QVERIFY(fixture.remote().addFolder(QStringLiteral("a")));
        QVERIFY(fixture.remote().addFile(QStringLiteral("a/b"), "deep"));
        const QString root = fixture.dav().davFilesRoot();
        const QString rootPath = QLatin1Char('/') + root;
        // Only the listing requested at the root path is altered; the server tree itself stays as
        // seeded, so the added entries exist in the answer alone.
        fixture.server().router().on("PROPFIND", rootPath, [&fixture, rootPath](const HttpRequest &request) {
            // The real listing, with hostile entries appended to it.
            HttpResponse response = fixture.dav().handle(request);
            // A template for one listing entry, with %1 standing for the href. The empty
            // resourcetype declares a plain file, and the remaining properties are filled in so
            // that the entry is not dropped merely for being incomplete.
            const QByteArray entry = "<d:response><d:href>%1</d:href><d:propstat><d:prop><d:resourcetype/>"
                                     "<d:getetag>\"e\"</d:getetag><d:getlastmodified>Thu, 01 Jan 2015 00:00:00 GMT</d:getlastmodified>"
                                     "<d:getcontentlength>4</d:getcontentlength><lt:id>00000099ltinst01</lt:id>"
                                     "<lt:permissions>WDNVR</lt:permissions></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
            QByteArray extra;
            // The names cover the parent itself, a file beside the root, a path that skips a
            // level, and ".." in percent-encoded form, which looks harmless until it is decoded.
            for (const char *href : { "..", "../escaped.txt", "a/b", "%2e%2e" })
                extra += QByteArray(entry).replace("%1", rootPath.toUtf8() + href);
            // Inserted before the closing tag, so the answer remains well-formed XML and the real
            // entries stay in front.
            response.body.replace("</d:multistatus>", extra + "</d:multistatus>");
            return response;
        });

        // The local path ends with a slash, and QFileInfo would then name the folder itself as its
        // directory. Without it, "/tmp/x/sync/" leads to "/tmp/x", the folder around the sync
        // folder.
        const QDir outside = QFileInfo(fixture.localPath().chopped(1)).dir();
        // Must be read before the engine runs, since it is the state the surroundings are compared
        // with.
        const QStringList before = outside.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        RunRecord run(engine);
        QVERIFY(runOnce(engine, run));

        QStringList after = outside.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // The journal may add its side files; nothing else may appear beside the sync folder.
        after.erase(std::remove_if(after.begin(), after.end(), [](const QString &name) { return name.startsWith(QLatin1String("journal.db")); }),
            after.end());
        // The same filter is applied to the earlier list, because journal files may have been
        // there from the start. Both lists come sorted by name, so they can be compared directly.
        QStringList expected = before;
        expected.erase(std::remove_if(expected.begin(), expected.end(), [](const QString &name) { return name.startsWith(QLatin1String("journal.db")); }),
            expected.end());
        QCOMPARE(after, expected);
        QVERIFY(!QFileInfo::exists(outside.filePath(QStringLiteral("escaped.txt"))));
        // The entries that do belong to the folder arrive as they are; the
        // top-level listing's "a/b" is no file "b" at the top.
        QVERIFY2(run.success, qPrintable((run.errors + run.failures).join('\n')));
        const QMap<QString, QByteArray> expectedLocal { { QStringLiteral("ok.txt"), "ok" }, { QStringLiteral("a/"), {} }, { QStringLiteral("a/b"), "deep" } };
        // An exact comparison: an extra "b" or any other entry made from the added names would
        // fail it, and so would a missing real one.
        QCOMPARE(snapshot(fixture.localPath()), expectedLocal);
    }
};

// Creates a core application without a GUI, which supplies the event handling that waiting for a
// run depends on. The moc include after it is needed because the Q_OBJECT class is defined in a
// source file rather than a header.
QTEST_GUILESS_MAIN(TestSyncE2E)
#include "testsynce2e.moc"
