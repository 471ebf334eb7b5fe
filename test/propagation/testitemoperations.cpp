// The item operations of the propagation: conflict copies, local remove, mkdir
// and rename, remote move and remote mkdir, against real local trees, a real
// journal and the family-dialect test server.

#include "networkfixture.h"

#include "discoverydriver.h"
#include "familytestserver.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "movejob.h"
#include "propagateitemjob.h"
#include "propagateremotemove.h"
#include "propagatorcompositejob.h"
#include "propagatorjobs.h"
#include "syncfileitembuilder.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace LNT;
using namespace LNT::Test;

namespace {

// The time writeFile() gives files unless told otherwise, and the one the tests store as
// _previousModtime. Simulated edits keep this same time, so they differ from what discovery saw by
// size alone: "synced" is 6 bytes, "edited since discovery" is 22.
const qint64 someTime = 1700000000;
// Compared with the item's _errorString where a local file no longer matches the size and time
// stored in the item, both for removals and for folders that would replace a file.
const char *changedText = "File has changed since discovery";
// Set by failedRemovalKeepsTheRecords() for the child process it starts. Its value is the base
// path of the tree the parent prepared; a non-empty value tells the test that it is running as
// that child.
const char *unprivilegedRootVariable = "LANTERNA_TEST_UNPRIVILEGED_ROOT";

// Creates or replaces the file and stamps it with a fixed time, so that comparisons with a journal
// record or an item do not depend on the clock. A short write counts as failure; a missing parent
// folder makes the open fail.
bool writeFile(const QString &path, const QByteArray &content, qint64 modificationTime = someTime)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    // The close has to come before the time is set: QFile buffers its writes, and data flushed
    // afterwards would move the modification time to the present.
    file.close();
    return FileSystem::setModTime(path, modificationTime);
}

// A file that cannot be opened yields the marker "<missing>" instead of an empty array, so a
// comparison can tell a lost file from an empty one and prints the difference when it fails.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Reduces the requests to their verbs in the order given, so that one QCOMPARE against a list such
// as DELETE, MKCOL checks the number and the sequence of requests together.
QStringList verbsOf(const QList<HttpRequest> &requests)
{
    QStringList verbs;
    for (const HttpRequest &request : requests)
        verbs.append(QString::fromLatin1(request.verb));
    return verbs;
}

/// A sync folder with its journal, an account on a test server serving a
/// remote tree, and a propagator over all of it.
class Fixture
{
public:
    // With an empty base the fixture makes and owns a temporary folder; otherwise the caller owns
    // the folder and must keep it for the fixture's lifetime. Reading _ownDir for _base works
    // because members are initialized in the order of their declaration, and _ownDir is declared
    // first.
    explicit Fixture(const QString &base = QString())
        : _ownDir(base.isEmpty() ? new QTemporaryDir : nullptr)
        , _base(base.isEmpty() ? _ownDir->path() : base)
    {
    }
    // The propagator was given a plain pointer to the journal, so it goes first and the journal is
    // closed after it. The journal is null when setUp() stopped early.
    ~Fixture()
    {
        propagator.reset();
        if (journal)
            journal->close();
    }

    // Has to succeed before the other members are used, since the server, account, journal and
    // propagator come to life here. Set the options before this call: newPropagator() hands them
    // over at the end, and the fixture does not pass on later changes by itself.
    bool setUp()
    {
        if (_ownDir && !_ownDir->isValid())
            return false;
        QDir base(_base);
        if (!base.mkpath(QStringLiteral("local")) || !base.mkpath(QStringLiteral("journal")))
            return false;
        // The trailing slash lets localPath() simply append a relative path. The journal lies in a
        // sibling folder, so listings of the sync folder show nothing but what a test or a job put
        // there.
        localRoot = _base + QStringLiteral("/local/");
        server.dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        if (!server.start())
            return false;
        account = makeAccount(server.http);
        journal = std::make_unique<SyncJournalDb>(_base + QStringLiteral("/journal/journal.db"));
        newPropagator();
        return true;
    }

    // Replaces the propagator with one over the same account, folder and journal, which drops
    // per-run state such as renamed folders and the follow-up flag. Connections made to the former
    // propagator end with it.
    void newPropagator()
    {
        propagator = std::make_unique<LanternaPropagator>(account, localRoot, QString(), journal.get());
        propagator->setSyncOptions(options);
    }

    QString localPath(const QString &relative) const { return localRoot + relative; }

    /// A journal record for the local file as it is now.
    bool recordLocalFile(const QString &relative, const QByteArray &checksum = "SHA1:abc")
    {
        SyncJournalFileRecord record;
        record._path = relative.toUtf8();
        record._type = ItemTypeFile;
        // Size and time are read from the disk at this moment. Call this after the file is written
        // and before a simulated edit; otherwise the record would describe the edited file and the
        // edit would go unnoticed.
        record._fileSize = FileSystem::getSize(localPath(relative));
        record._modtime = FileSystem::getModTime(localPath(relative));
        // Etag and id are built from the path, so records of different files stay distinguishable:
        // "a.txt" gets "etag-a.txt" and "id-a.txt".
        record._etag = "etag-" + relative.toUtf8();
        record._fileId = "id-" + relative.toUtf8();
        record._checksumHeader = checksum;
        return journal->setFileRecord(record);
    }
    // Writes path, type and etag; size, time and file id keep the defaults of a new record. The
    // folder need not exist on disk for this, which lets a test record a path that has already
    // moved.
    bool recordFolder(const QString &relative)
    {
        SyncJournalFileRecord record;
        record._path = relative.toUtf8();
        record._type = ItemTypeDirectory;
        record._etag = "etag-" + relative.toUtf8();
        return journal->setFileRecord(record);
    }
    /// A local file with its journal record, as the last sync left it.
    bool syncedFile(const QString &relative, const QByteArray &content)
    {
        // The file must be written first because recordLocalFile() reads its size and time. If the
        // write fails, the && leaves the journal alone.
        return writeFile(localPath(relative), content) && recordLocalFile(relative);
    }
    // Both conditions are needed: a lookup that finds nothing can still return true and leave the
    // record invalid, so the return value alone tells whether the query worked, not whether the
    // path is recorded.
    bool hasRecord(const QString &relative)
    {
        SyncJournalFileRecord record;
        return journal->getFileRecord(relative.toUtf8(), &record) && record.isValid();
    }
    SyncJournalFileRecord record(const QString &relative)
    {
        // When the path is not in the journal this stays a default record, and the caller's
        // comparison of an etag, id or checksum then fails. Use hasRecord() where the absence
        // itself is the question.
        SyncJournalFileRecord record;
        journal->getFileRecord(relative.toUtf8(), &record);
        return record;
    }

    /// Creates the item's job as the propagator would and runs it to its end.
    SyncFileItem::Status runJob(const SyncFileItemPtr &item)
    {
        // The job belongs to this function, which deletes it once it has ended. When createJob()
        // returns null the result is NoStatus, a value none of the tests expects, so the calling
        // comparison fails.
        PropagateItemJob *job = propagator->createJob(item);
        if (!job)
            return SyncFileItem::NoStatus;
        bool finished = false;
        // Connected before the job is scheduled, because a job without network traffic may finish
        // inside scheduleSelfOrChild() and the signal would otherwise be missed.
        QObject::connect(job, &PropagatorJob::finished, job, [&finished] { finished = true; });
        job->scheduleSelfOrChild();
        // qWaitFor() runs the event loop, which the test server in this same process also needs
        // for its answers. A timeout after 15 seconds just logs; the status comparison in the
        // caller is what reports the failure.
        if (!QTest::qWaitFor([&finished] { return finished; }, 15000))
            qWarning() << "The job for" << item->_file << "did not finish";
        delete job;
        // The item is shared with the job, which stores its outcome there. Tests can therefore
        // also read _errorString and _httpErrorCode from their own pointer after the job is
        // deleted.
        return item->_status;
    }

    /// Runs a whole propagation of the sorted items; the items completed, in order.
    SyncFileItemVector runPropagation(SyncFileItemVector items)
    {
        // The propagation expects its items in the order of their operator<, so callers may list
        // them as they like. The vector is a copy, and the caller's own order stays as it was.
        std::sort(items.begin(), items.end());
        SyncFileItemVector completed;
        bool finished = false;
        // Collects items as they complete. An item that never started is absent from the result,
        // which is how typeChangeWithAnEditedFileStartsNothingInside() tells "held back" from
        // "failed".
        QObject::connect(propagator.get(), &LanternaPropagator::itemCompleted, propagator.get(),
            [&completed](const SyncFileItemPtr &item) { completed.append(item); });
        QObject::connect(propagator.get(), &LanternaPropagator::finished, propagator.get(), [&finished] { finished = true; });
        propagator->start(items);
        if (!QTest::qWaitFor([&finished] { return finished; }, 15000))
            qWarning() << "The propagation did not finish";
        return completed;
    }

    // Members are destroyed in reverse order of declaration: the propagator first, then the
    // journal, the account and the server, and the temporary folder last, when nothing has files
    // open in it. Keep this order when adding members.
    std::unique_ptr<QTemporaryDir> _ownDir;
    QString _base;
    QString localRoot;
    FamilyTestServer server;
    AccountPtr account;
    std::unique_ptr<SyncJournalDb> journal;
    SyncOptions options;
    std::unique_ptr<LanternaPropagator> propagator;
};

} // namespace

// Qt Test runs the private slots as test functions, with a slot named like another plus "_data"
// supplying its rows. The tests build their own Fixture or DiscoveryDriver and share just the
// environment set in initTestCase() and the private trash below _home.
class TestItemOperations : public QObject
{
    Q_OBJECT

    QTemporaryDir _home;
    // Ends with a slash, so a removed item's name can be appended directly. It follows the
    // freedesktop trash layout, where "Trash/files" below the data folder holds the removed
    // entries themselves.
    QString _trashFiles;

private slots:
    void initTestCase()
    {
        // The trash and everything else of the user's stay private to the test.
        QVERIFY(_home.isValid());
        // QTemporaryDir creates a folder for its owner alone. Others get read and enter permission
        // because the child process of failedRemovalKeepsTheRecords() runs under another user id
        // and inherits a HOME pointing here until its own initTestCase() replaces it.
        QVERIFY(QFile::setPermissions(_home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        qputenv("HOME", QFile::encodeName(_home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(_home.filePath(QStringLiteral("data"))));
        _trashFiles = _home.filePath(QStringLiteral("data/Trash/files/"));
    }

    // Runs before each test function and again before each data row. Rows reuse names such as
    // "doomed.txt" and "F", so a leftover from an earlier row would make the checks of the trash
    // meaningless.
    void init()
    {
        QDir(_home.filePath(QStringLiteral("data/Trash"))).removeRecursively();
    }

    // --- Conflict copies ---

    void createConflict_data()
    {
        // "queued" tells whether an upload item for the copy is expected in the composite job,
        // "followUp" whether another sync run must be asked for. A folder as the copy gets the
        // follow-up run instead of the queued upload. Without localExists there is nothing to
        // rename, which is how the failure is produced.
        QTest::addColumn<bool>("uploadConflictFiles");
        QTest::addColumn<bool>("withRecord");
        QTest::addColumn<bool>("copyIsFolder");
        QTest::addColumn<bool>("localExists");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<bool>("followUp");
        QTest::addColumn<QString>("name");
        const QString notes = QStringLiteral("notes.txt");
        QTest::newRow("without conflict uploads") << false << true << false << true << false << false << notes;
        QTest::newRow("with conflict uploads") << true << true << false << true << true << false << notes;
        QTest::newRow("a folder as the conflict copy") << true << true << true << true << false << true << notes;
        QTest::newRow("no journal record") << true << false << false << true << true << false << notes;
        QTest::newRow("failed rename") << true << true << false << false << false << false << notes;
        // 253 bytes: the copy's name is shortened to fit one file name, and still uploaded.
        QTest::newRow("long name in three-byte characters")
            << true << true << false << true << true << false << QString(83, QChar(0x65E5)) + QStringLiteral(".txt");
    }
    void createConflict()
    {
        QFETCH(bool, uploadConflictFiles);
        QFETCH(bool, withRecord);
        QFETCH(bool, copyIsFolder);
        QFETCH(bool, localExists);
        QFETCH(bool, queued);
        QFETCH(bool, followUp);
        QFETCH(QString, name);
        Fixture fixture;
        QVERIFY(fixture.setUp());
        // The parentheses are there on purpose: the account name becomes part of the conflict
        // file's name when uploads are on, and is expected there as "Ann _Work_", with both
        // parentheses replaced.
        fixture.account->setDavDisplayName(QStringLiteral("Ann (Work)"));
        fixture.account->setCapabilities({ { QStringLiteral("uploadConflictFiles"), uploadConflictFiles } });
        // One hour later than the item's _previousModtime, so the checks can tell the two times
        // apart. The conflict record must carry someTime as the base, while the copy's name and
        // its upload item carry localTime.
        const qint64 localTime = someTime + 3600;
        QVERIFY(QDir(fixture.localRoot).mkdir(QStringLiteral("sub")));
        const QString file = QStringLiteral("sub/") + name;
        // The record is stored under the former path, not under the item's present one. Finding
        // "base-id" in the conflict record later proves that the lookup goes by _originalFile; a
        // lookup by _file would find nothing.
        if (withRecord) {
            SyncJournalFileRecord record;
            record._path = "sub/old-notes.txt"; // the item's path before this run
            record._type = ItemTypeFile;
            record._fileId = "base-id";
            record._etag = "base-etag";
            record._creationTime = someTime - 10;
            QVERIFY(fixture.journal->setFileRecord(record));
        }
        // The item itself stays of type file while a folder lies at its path. What becomes of the
        // copy therefore has to follow from what is on the disk, not from the item's type.
        if (copyIsFolder) {
            QVERIFY(QDir(fixture.localRoot).mkdir(file));
            QVERIFY(FileSystem::setModTime(fixture.localPath(file), localTime));
        } else if (localExists) {
            QVERIFY(writeFile(fixture.localPath(file), "mine", localTime));
        }
        SyncFileItemPtr item = SyncFileItemBuilder(file)
                .withOriginalFile()
                .type(ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_CONFLICT)
                .direction(SyncFileItem::Down)
                .build();
        // Replaces the value the builder set, so that _file and _originalFile differ as they do
        // for an item renamed in the same run.
        item->_originalFile = QStringLiteral("sub/old-notes.txt");
        item->_previousSize = 4;
        item->_previousModtime = someTime;

        QStringList touched;
        bool touchedBeforeTheRename = true;
        connect(fixture.propagator.get(), &LanternaPropagator::touchedFile, this, [&](const QString &path) {
            touched.append(path);
            // Checks at each signal that the file is still where it was. After the rename the path
            // would be empty, the comparison would fail and the flag would stay false for good. A
            // watcher has to hear of both paths before the change, or it could take the sync's own
            // rename for the user's.
            touchedBeforeTheRename = touchedBeforeTheRename && FileSystem::fileExists(fixture.localPath(file)) == localExists;
        });
        // Serves just as the receiver of queued uploads. It is never scheduled, so its
        // _pendingItems can be inspected without an upload starting.
        PropagatorCompositeJob composite(fixture.propagator.get());
        int pendingWhenAnnounced = -1;
        SyncFileItemPtr announced;
        // Notes how many items were queued at the moment of the announcement. The initial -1
        // differs from each possible size, so a signal that never came cannot pass as "announced
        // while empty".
        connect(fixture.propagator.get(), &LanternaPropagator::newItem, this, [&](const SyncFileItemPtr &newItem) {
            announced = newItem;
            pendingWhenAnnounced = int(composite._pendingItems.size());
        });

        // The user name belongs in the file name just when conflict files are uploaded and others
        // will see them; otherwise the empty string leaves it out. The expected name comes from
        // the same helper with the local file's time.
        const QString user = uploadConflictFiles ? QStringLiteral("Ann (Work)") : QString();
        const QString conflictName = Utility::makeConflictFileName(file, Utility::qDateTimeFromTime_t(localTime), user);
        QCOMPARE(conflictName.contains(QLatin1String("Ann _Work_")), uploadConflictFiles);
        // Skips the four characters of "sub/", because the limit of 255 applies to a single file
        // name. It is counted in UTF-8 bytes: 83 characters of three bytes plus ".txt" already
        // take 253 before the conflict marker is added.
        QVERIFY(conflictName.mid(4).toUtf8().size() <= 255);

        // A failed rename must leave no trace: no conflict record, no queued upload, no
        // announcement, no follow-up run. Both paths were still reported as touched, since that
        // happens before the rename is tried. The null error pointer checks that callers may do
        // without the text.
        if (!localExists) {
            QVERIFY(!fixture.propagator->createConflict(item, &composite, nullptr));
            QCOMPARE(touched.size(), 2);
            QVERIFY(!fixture.journal->conflictRecord(conflictName.toUtf8()).isValid());
            QVERIFY(composite._pendingItems.isEmpty());
            QVERIFY(!announced);
            QVERIFY(!fixture.propagator->isFollowUpNeeded());
            return;
        }

        QString error;
        QVERIFY(fixture.propagator->createConflict(item, &composite, &error));
        QCOMPARE(touched, QStringList({ fixture.localPath(file), fixture.localPath(conflictName) }));
        QVERIFY(touchedBeforeTheRename);
        QVERIFY(!FileSystem::fileExists(fixture.localPath(file)));
        QVERIFY(FileSystem::fileExists(fixture.localPath(conflictName)));

        // File id and etag come from the journal record and stay empty without one, while the base
        // time comes from the item and is there in either case. The base path is the item's
        // present path, not the older one the record was found under.
        const ConflictRecord conflict = fixture.journal->conflictRecord(conflictName.toUtf8());
        QVERIFY(conflict.isValid());
        QCOMPARE(conflict.baseFileId, withRecord ? QByteArray("base-id") : QByteArray());
        QCOMPARE(conflict.baseEtag, withRecord ? QByteArray("base-etag") : QByteArray());
        QCOMPARE(conflict.baseModtime, someTime);
        QCOMPARE(conflict.basePath, file.toUtf8());

        QCOMPARE(fixture.propagator->isFollowUpNeeded(), followUp);
        QCOMPARE(composite._pendingItems.size(), queued ? 1 : 0);
        QCOMPARE(bool(announced), queued);
        if (queued) {
            QCOMPARE(pendingWhenAnnounced, 0); // announced first, queued after
            QCOMPARE(composite._pendingItems.first(), announced);
            QCOMPARE(announced->_file, conflictName);
            QCOMPARE(announced->_type, ItemTypeFile);
            QCOMPARE(announced->_direction, SyncFileItem::Up);
            QCOMPARE(announced->_instruction, int(TIDEL_INSTRUCTION_NEW));
            QCOMPARE(announced->_modtime, localTime);
            QCOMPARE(announced->_size, qint64(4));
            // Time and size describe the copy on the disk: localTime, not the item's older
            // _previousModtime. The creation time cannot be read from there and is carried over
            // from the base record, with 0 standing for unknown.
            QCOMPARE(announced->_creationTime, withRecord ? someTime - 10 : qint64(0));
        }
    }

    // --- Local remove ---

    void localRemove_data()
    {
        QTest::addColumn<QString>("kind"); // "file", "gone", "folder", "placeholder"
        QTest::addColumn<bool>("toTrash");
        QTest::addColumn<QString>("change"); // what happened after discovery
        QTest::addColumn<SyncFileItem::Status>("status");

        const auto success = SyncFileItem::Success;
        // The outcome for something that changed after discovery. It is no hard error: the local
        // data and the records stay, and a follow-up run is to look at the change again.
        const auto kept = SyncFileItem::SoftError;
        QTest::newRow("file to the trash") << "file" << true << "" << success;
        QTest::newRow("file for good") << "file" << false << "" << success;
        QTest::newRow("file already gone, trash") << "gone" << true << "" << success;
        QTest::newRow("file already gone, for good") << "gone" << false << "" << success;
        QTest::newRow("folder to the trash") << "folder" << true << "" << success;
        QTest::newRow("folder for good") << "folder" << false << "" << success;
        QTest::newRow("placeholder is not checked") << "placeholder" << false << "edit" << success;
        QTest::newRow("edited file, trash") << "file" << true << "edit" << kept;
        QTest::newRow("edited file, for good") << "file" << false << "edit" << kept;
        QTest::newRow("folder with an edited file, trash") << "folder" << true << "edit inside" << kept;
        QTest::newRow("folder with an edited file, for good") << "folder" << false << "edit inside" << kept;
        QTest::newRow("folder with a new file, for good") << "folder" << false << "new inside" << kept;
        QTest::newRow("folder with a new file, trash") << "folder" << true << "new inside" << kept;
    }
    void localRemove()
    {
        QFETCH(QString, kind);
        QFETCH(bool, toTrash);
        QFETCH(QString, change);
        QFETCH(SyncFileItem::Status, status);
        Fixture fixture;
        // Has to happen before setUp(), which creates the propagator and hands it these options.
        fixture.options._moveFilesToTrash = toTrash;
        QVERIFY(fixture.setUp());

        const bool isFolder = kind == QLatin1String("folder");
        const QString name = isFolder ? QStringLiteral("F") : QStringLiteral("doomed.txt");
        SyncFileItemPtr item = SyncFileItemBuilder(name)
                .withOriginalFile()
                .type(isFolder ? ItemTypeDirectory : ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_REMOVE)
                .direction(SyncFileItem::Down)
                .build();
        // The file on disk is an ordinary one and gets edited like in the other rows. The type
        // alone makes the difference: the size and time comparison that would keep an edited file
        // is not applied to a placeholder.
        if (kind == QLatin1String("placeholder"))
            item->_type = ItemTypeVirtualFile;
        if (isFolder) {
            QVERIFY(QDir(fixture.localRoot).mkpath(QStringLiteral("F/deeper")));
            QVERIFY(fixture.recordFolder(QStringLiteral("F")));
            QVERIFY(fixture.recordFolder(QStringLiteral("F/deeper")));
            QVERIFY(fixture.syncedFile(QStringLiteral("F/a.txt"), "a"));
            QVERIFY(fixture.syncedFile(QStringLiteral("F/deeper/b.txt"), "bb"));
            // The edit comes after syncedFile(), so the journal still describes "bb" with 2 bytes
            // while the disk holds 6. The new file in the other case has no record at all. Both
            // lie one level down, so a check of the folder's direct children would miss them.
            if (change == QLatin1String("edit inside"))
                QVERIFY(writeFile(fixture.localPath(QStringLiteral("F/deeper/b.txt")), "edited"));
            if (change == QLatin1String("new inside"))
                QVERIFY(writeFile(fixture.localPath(QStringLiteral("F/deeper/new.txt")), "new"));
        } else {
            QVERIFY(fixture.syncedFile(name, "synced"));
            // The length of "synced". Together with the time it is the state discovery saw, and
            // the job compares it with the disk before removing anything; the edited content has
            // 22 bytes and no longer matches.
            item->_previousSize = 6;
            item->_previousModtime = someTime;
            if (kind == QLatin1String("gone"))
                QVERIFY(QFile::remove(fixture.localPath(name)));
            if (change == QLatin1String("edit"))
                QVERIFY(writeFile(fixture.localPath(name), "edited since discovery"));
        }

        QCOMPARE(fixture.runJob(item), status);
        // The checks hang on this one value. A removed item loses its record, even when the file
        // was gone beforehand; a kept item keeps file and record and asks for a follow-up run.
        const bool removed = status == SyncFileItem::Success;
        QCOMPARE(FileSystem::fileExists(fixture.localPath(name)), !removed && kind != QLatin1String("gone"));
        QCOMPARE(fixture.hasRecord(name), !removed);
        QCOMPARE(fixture.propagator->isFollowUpNeeded(), !removed);
        if (!removed) {
            QCOMPARE(item->_errorString, QString::fromLatin1(changedText));
            // "F/a.txt" itself was not changed. Its record must survive all the same, because one
            // changed entry keeps the whole folder from being removed.
            if (isFolder)
                QVERIFY(fixture.hasRecord(QStringLiteral("F/a.txt")));
            QVERIFY(!QFileInfo::exists(_trashFiles + name));
            return;
        }
        if (isFolder)
            QVERIFY(!fixture.hasRecord(QStringLiteral("F/deeper/b.txt")));
        // The trash holds what was removed, a folder as a whole.
        const bool inTrash = toTrash && kind != QLatin1String("gone");
        // A file that was gone already counts as removed but cannot turn up in the trash, hence
        // the separate condition. For a folder, the next check reads a nested file to show that
        // the tree moved in one piece.
        QCOMPARE(QFileInfo::exists(_trashFiles + name), inTrash);
        if (inTrash && isFolder)
            QCOMPARE(readFile(_trashFiles + QStringLiteral("F/deeper/b.txt")), QByteArray("bb"));
    }

    // Without a usable trash folder, Qt's trash would put the file into the
    // current folder (here: the sync folder) and report success.
    void removalWithAnUnusableTrash_data()
    {
        QTest::addColumn<bool>("dataFolderIsAFile");
        QTest::addColumn<SyncFileItem::Status>("status");
        // A missing data folder can still be created, so the removal succeeds. A regular file in
        // its place rules out a trash folder below it, and the removal must then fail rather than
        // delete for good.
        QTest::newRow("data folder missing") << false << SyncFileItem::Success;
        QTest::newRow("data folder is a regular file") << true << SyncFileItem::NormalError;
    }
    void removalWithAnUnusableTrash()
    {
        QFETCH(bool, dataFolderIsAFile);
        QFETCH(SyncFileItem::Status, status);
        Fixture fixture;
        QVERIFY(fixture.setUp());
        QTemporaryDir dataParent;
        QVERIFY(dataParent.isValid());
        // Two levels that do not exist yet, so the successful row needs the whole path created and
        // not just its last part. In the other row "missing" is made a folder and "data" a regular
        // file.
        const QString dataHome = dataParent.filePath(QStringLiteral("missing/data"));
        if (dataFolderIsAFile) {
            QVERIFY(QDir(dataParent.path()).mkdir(QStringLiteral("missing")));
            QVERIFY(writeFile(dataHome, "not a folder"));
        }
        // Environment and current folder belong to the whole process. They are put back right
        // after the job has run and before its result is compared, because a failing QCOMPARE
        // leaves the function at once and later tests would inherit the changed values.
        const QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");
        const QString previousCurrent = QDir::currentPath();
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
        QVERIFY(QDir::setCurrent(fixture.localRoot));

        QVERIFY(fixture.syncedFile(QStringLiteral("doomed.txt"), "synced"));
        SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("doomed.txt"))
                .withOriginalFile()
                .type(ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_REMOVE)
                .direction(SyncFileItem::Down)
                .build();
        item->_previousSize = 6;
        item->_previousModtime = someTime;
        const SyncFileItem::Status result = fixture.runJob(item);
        QDir::setCurrent(previousCurrent);
        qputenv("XDG_DATA_HOME", previousDataHome);

        QCOMPARE(result, status);
        // Nothing landed in the current folder.
        QCOMPARE(QDir(fixture.localRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            status == SyncFileItem::Success ? QStringList() : QStringList({ QStringLiteral("doomed.txt") }));
        // On success the content is looked up in the newly created trash. On failure the record
        // has to stay along with the file, or the next discovery would take the file for a new
        // one.
        if (status == SyncFileItem::Success) {
            QCOMPARE(readFile(dataHome + QStringLiteral("/Trash/files/doomed.txt")), QByteArray("synced"));
        } else {
            QCOMPARE(item->_errorString, QStringLiteral("Delete canceled because move to trash failed!"));
            QVERIFY(fixture.hasRecord(QStringLiteral("doomed.txt")));
        }
    }

    // A removal the file system refuses: a NormalError (so that the folder's
    // etag is not written and the next run tries again), and the records of what
    // is left stay. Root may remove anything, so root runs the case in a child
    // process without privileges; others lock the folder with its mode.
    void failedRemovalKeepsTheRecords_data()
    {
        // Paths are relative to the folder "F", and the empty string stands for "F" itself. In the
        // second row "free.txt" can be removed while "stuck" cannot, so the journal has to end up
        // describing a half-removed folder.
        QTest::addColumn<QString>("item");
        QTest::addColumn<QStringList>("recordsLeft");
        QTest::addColumn<QStringList>("recordsGone");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("a file") << "stuck/s.txt" << QStringList({ "stuck/s.txt" }) << QStringList() << "Permission denied";
        QTest::newRow("a folder, partly") << "" << QStringList({ "", "stuck", "stuck/s.txt" }) << QStringList({ "free.txt" })
                                          << "Error removing '";
    }
    void failedRemovalKeepsTheRecords()
    {
        QFETCH(QString, item);
        QFETCH(QStringList, recordsLeft);
        QFETCH(QStringList, recordsGone);
        QFETCH(QString, errorPart);
        // The folder "F" holds "free.txt" and the locked folder "stuck" with "s.txt".
        const QString folder = QStringLiteral("F");
        // The function plays one of three parts. Root prepares the tree and starts a child; the
        // child finds the variable set and works on that tree; an ordinary user prepares the tree
        // and locks it by its mode. The last two go on to the actual checks below.
        const QString childRoot = qEnvironmentVariable(unprivilegedRootVariable);
        const bool asRoot = childRoot.isEmpty() && ::geteuid() == 0;

        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString basePath = childRoot.isEmpty() ? base.path() : childRoot;
        const QString stuck = basePath + QStringLiteral("/local/F/stuck");
        // The child must not create anything here: its parent has made the tree, and the locked
        // folder would refuse the write of "s.txt".
        if (childRoot.isEmpty()) {
            QVERIFY(QDir(basePath).mkpath(QStringLiteral("local/F/stuck")));
            QVERIFY(QDir(basePath).mkpath(QStringLiteral("journal")));
            QVERIFY(writeFile(basePath + QStringLiteral("/local/F/free.txt"), "free"));
            QVERIFY(writeFile(stuck + QStringLiteral("/s.txt"), "stuck"));
        }
        if (asRoot) {
            // setpriv starts a program under another user and group id. Without it root cannot
            // produce a refused removal, so the test is skipped instead of passing without having
            // checked anything.
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty())
                QSKIP("Needs setpriv to drop root's privileges");
            // Everything belongs to the unprivileged user but the locked folder.
            QVERIFY(::chmod(QFile::encodeName(basePath).constData(), 0755) == 0);
            // "stuck" and "s.txt" are left out of this list on purpose and remain root's. Deleting
            // a file takes write permission on the folder that holds it, so the child can empty
            // "F" but not "stuck". The journal folder is handed over because the child opens its
            // database there.
            for (const QString &path : { QStringLiteral("/local"), QStringLiteral("/local/F"), QStringLiteral("/local/F/free.txt"),
                     QStringLiteral("/journal") })
                QVERIFY(::chown(QFile::encodeName(basePath + path).constData(), 65534, 65534) == 0);
            // The child is this same test program, started for one function and one row:
            // "failedRemovalKeepsTheRecords:" followed by the current data tag is Qt Test's way to
            // select them. Each row of the parent therefore runs its own child.
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(unprivilegedRootVariable), basePath);
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(setpriv, { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                                     QCoreApplication::applicationFilePath(),
                                     QStringLiteral("failedRemovalKeepsTheRecords:") + QString::fromLatin1(QTest::currentDataTag()) });
            QVERIFY(child.waitForFinished(120000));
            const QByteArray output = child.readAll();
            QByteArray failures; // the child's verdict lines, without its log
            for (const QByteArray &line : output.split('\n')) {
                if (line.startsWith("FAIL!") || line.contains("Loc: [") || line.startsWith("Totals:"))
                    failures += line + '\n';
            }
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, failures.constData());
            // The exit code alone is not enough: Qt Test also returns 0 when a test was skipped.
            // Requiring "0 failed, 0 skipped" in the totals makes sure the child really went
            // through the checks.
            QVERIFY2(output.contains("passed, 0 failed, 0 skipped"), failures.constData());
            return;
        }
        if (childRoot.isEmpty()) // an ordinary user: lock the folder by its mode
            QVERIFY(QFile::setPermissions(stuck, QFile::ReadOwner | QFile::ExeOwner));
        // Gives the folder its write permission back on every way out, including a failed check.
        // The guard is declared after "base" and so runs before it, and the temporary folder can
        // then delete its content.
        const auto unlock = qScopeGuard([&stuck] {
            QFile::setPermissions(stuck, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });

        // Works on the prepared tree; setUp() accepts folders that exist already. The trash is
        // switched off so that the refusal comes from deleting and not from moving.
        Fixture fixture(basePath);
        fixture.options._moveFilesToTrash = false;
        QVERIFY(fixture.setUp());
        QVERIFY(fixture.recordFolder(folder));
        QVERIFY(fixture.recordFolder(QStringLiteral("F/stuck")));
        QVERIFY(fixture.recordLocalFile(QStringLiteral("F/free.txt")));
        QVERIFY(fixture.recordLocalFile(QStringLiteral("F/stuck/s.txt")));
        // For example, "stuck/s.txt" becomes "F/stuck/s.txt", and the empty string becomes "F".
        const QString path = item.isEmpty() ? folder : folder + QLatin1Char('/') + item;
        SyncFileItemPtr removal = SyncFileItemBuilder(path)
                .withOriginalFile()
                .type(item.isEmpty() ? ItemTypeDirectory : ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_REMOVE)
                .direction(SyncFileItem::Down)
                .build();
        // The length of "stuck", matching the file on the disk. The comparison with the discovered
        // state thus passes, and the failure under test can come from nothing but the refused
        // removal.
        removal->_previousSize = 5;
        removal->_previousModtime = someTime;

        QCOMPARE(fixture.runJob(removal), SyncFileItem::NormalError);
        QVERIFY2(removal->_errorString.contains(errorPart), qPrintable(removal->_errorString));
        // Records of what is still on the disk must stay. Without them the next discovery would
        // see these entries as new local files instead of finishing the removal.
        for (const QString &left : recordsLeft) {
            const QString record = left.isEmpty() ? folder : folder + QLatin1Char('/') + left;
            QVERIFY2(fixture.hasRecord(record), qPrintable(record));
        }
        // What was removed before the job met the obstacle must be gone from the disk and from the
        // journal alike, even though the job as a whole failed.
        for (const QString &gone : recordsGone) {
            QVERIFY(!fixture.hasRecord(folder + QLatin1Char('/') + gone));
            QVERIFY(!QFileInfo::exists(fixture.localPath(folder + QLatin1Char('/') + gone)));
        }
        QCOMPARE(readFile(stuck + QStringLiteral("/s.txt")), QByteArray("stuck"));
    }

    // Discovery and propagation together: of a folder taken out of the
    // selective sync, what the last sync left is removed, a file made since
    // stays (and with it the folder).
    void folderTakenOutOfTheSelectiveSync()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        QVERIFY(driver.remote().addFolder(QStringLiteral("S")));
        QVERIFY(driver.remote().addFile(QStringLiteral("S/synced.txt"), "synced"));
        QVERIFY(driver.makeLocalFolder(QStringLiteral("S")));
        QVERIFY(driver.writeLocalFile(QStringLiteral("S/synced.txt"), "synced", someTime));
        // The journal gets the server's present etags, which makes both entries look unchanged
        // since the last sync. "S/new.txt" gets no record, and that is all that marks it as made
        // locally since.
        QVERIFY(driver.recordLocalEntry(QStringLiteral("S"), driver.remote().find(QStringLiteral("S"))->etag));
        QVERIFY(driver.recordLocalEntry(QStringLiteral("S/synced.txt"), driver.remote().find(QStringLiteral("S/synced.txt"))->etag));
        QVERIFY(driver.writeLocalFile(QStringLiteral("S/new.txt"), "made after the last sync", someTime));
        // Entries of this list are folder paths with a trailing slash. Putting "S/" on it is what
        // makes discovery treat the folder as one to remove locally, although the server still has
        // it.
        QVERIFY(driver.journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("S/") }));

        const DiscoveryResult discovered = driver.run();
        QVERIFY(discovered.finished);
        // Built by hand rather than through Fixture, because account, local tree and journal have
        // to be the ones discovery worked on. The items are then sorted and awaited as in
        // Fixture::runPropagation().
        LanternaPropagator propagator(driver.account(), driver.localPath(), QStringLiteral("/"), &driver.journal());
        propagator.setSyncOptions(driver.options);
        SyncFileItemVector items = discovered.items;
        std::sort(items.begin(), items.end());
        bool finished = false;
        connect(&propagator, &LanternaPropagator::finished, this, [&finished] { finished = true; });
        propagator.start(items);
        QVERIFY(QTest::qWaitFor([&finished] { return finished; }, 15000));

        QVERIFY(!QFileInfo::exists(driver.localPath(QStringLiteral("S/synced.txt"))));
        QCOMPARE(readFile(driver.localPath(QStringLiteral("S/new.txt"))), QByteArray("made after the last sync"));
        SyncJournalFileRecord record;
        // The lookup succeeds and still leaves the record invalid, so "not found" is told apart
        // from a failed query.
        QVERIFY(driver.journal().getFileRecord(QByteArray("S/synced.txt"), &record));
        QVERIFY(!record.isValid());
        QVERIFY(driver.remote().exists(QStringLiteral("S/synced.txt"))); // the server keeps it
    }

    // --- Local mkdir ---

    void localMkdir_data()
    {
        // The instruction decides what happens to a file at the folder's path: a type change
        // removes it if it is unchanged, a conflict renames it to a copy and ends with the status
        // Conflict, and a plain new folder leaves it alone and fails.
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("fileInTheWay"); // "", "unchanged", "edited"
        QTest::addColumn<qint64>("creationTime");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::newRow("plain folder") << int(TIDEL_INSTRUCTION_NEW) << "" << qint64(0) << SyncFileItem::Success;
        QTest::newRow("a creation time is applied") << int(TIDEL_INSTRUCTION_NEW) << "" << someTime << SyncFileItem::Success;
        QTest::newRow("type change removes the file in the way")
            << int(TIDEL_INSTRUCTION_TYPE_CHANGE) << "unchanged" << qint64(0) << SyncFileItem::Success;
        QTest::newRow("type change keeps an edited file")
            << int(TIDEL_INSTRUCTION_TYPE_CHANGE) << "edited" << qint64(0) << SyncFileItem::NormalError;
        QTest::newRow("conflict keeps the file as a copy")
            << int(TIDEL_INSTRUCTION_CONFLICT) << "unchanged" << qint64(0) << SyncFileItem::Conflict;
        QTest::newRow("a new folder where a file stays") << int(TIDEL_INSTRUCTION_NEW) << "unchanged" << qint64(0)
                                                         << SyncFileItem::NormalError;
    }
    void localMkdir()
    {
        QFETCH(int, instruction);
        QFETCH(QString, fileInTheWay);
        QFETCH(qint64, creationTime);
        QFETCH(SyncFileItem::Status, status);
        Fixture fixture;
        QVERIFY(fixture.setUp());
        const QString folder = QStringLiteral("new folder");
        SyncFileItemPtr item = SyncFileItemBuilder(folder)
                .withOriginalFile()
                .type(ItemTypeDirectory)
                .instruction(instruction)
                .direction(SyncFileItem::Down)
                .build();
        item->_etag = "server-etag";
        item->_fileId = "folder-id";
        item->_creationTime = creationTime;
        if (!fileInTheWay.isEmpty()) {
            QVERIFY(writeFile(fixture.localPath(folder), "in the way"));
            // The length of "in the way", the state discovery saw. The edited variant is written
            // with the same time but 22 bytes, so the size is what gives it away.
            item->_previousSize = 10;
            item->_previousModtime = someTime;
            if (fileInTheWay == QLatin1String("edited"))
                QVERIFY(writeFile(fixture.localPath(folder), "edited since discovery"));
        }
        // This platform cannot set creation times: nothing failed, nothing to warn about.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("creationTime")));

        QCOMPARE(fixture.runJob(item), status);
        const QFileInfo info(fixture.localPath(folder));
        // The file stays in both failing cases, for different reasons. An edited file is noticed
        // before anything is touched and asks for a follow-up run; for a new folder the mkdir
        // itself fails on the name already in use.
        if (status == SyncFileItem::NormalError) {
            QVERIFY(info.isFile());
            QVERIFY(!fixture.hasRecord(folder));
            if (fileInTheWay == QLatin1String("edited")) {
                QCOMPARE(item->_errorString, QString::fromLatin1(changedText));
                QVERIFY(fixture.propagator->isFollowUpNeeded());
                QCOMPARE(readFile(fixture.localPath(folder)), QByteArray("edited since discovery"));
            } else {
                QCOMPARE(item->_errorString, QStringLiteral("could not create folder %1").arg(fixture.localPath(folder)));
            }
            return;
        }
        QVERIFY(info.isDir());
        // The item carries "server-etag", but the record must not: its "_invalid_" matches no etag
        // the server sends here. The folder exists at this point while its content may still be
        // outstanding, and a matching etag would let it pass for fully synced.
        const SyncJournalFileRecord record = fixture.record(folder);
        QCOMPARE(record._etag, QByteArray("_invalid_"));
        QCOMPARE(record._fileId, QByteArray("folder-id"));
        QCOMPARE(record._type, ItemTypeDirectory);
        // Finds the copy by the fixed part of its name, since the rest depends on the time. Its
        // content must be that of the file that was in the way, so nothing was lost.
        const QStringList conflictCopies = QDir(fixture.localRoot).entryList({ QStringLiteral("*conflicted copy*") }, QDir::Files);
        QCOMPARE(conflictCopies.size(), instruction == TIDEL_INSTRUCTION_CONFLICT ? 1 : 0);
        if (!conflictCopies.isEmpty())
            QCOMPARE(readFile(fixture.localPath(conflictCopies.first())), QByteArray("in the way"));
    }

    // A file in the way that stays keeps the folder's content from starting.
    void typeChangeWithAnEditedFileStartsNothingInside()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        QVERIFY(writeFile(fixture.localPath(QStringLiteral("d")), "edited since discovery"));
        SyncFileItemPtr folder = SyncFileItemBuilder(QStringLiteral("d"))
                .withOriginalFile()
                .type(ItemTypeDirectory)
                .instruction(TIDEL_INSTRUCTION_TYPE_CHANGE)
                .direction(SyncFileItem::Down)
                .build();
        // The file holds 22 bytes, so this size of 10 marks it as edited after discovery, and the
        // type change has to leave it in place.
        folder->_previousSize = 10;
        folder->_previousModtime = someTime;
        SyncFileItemPtr inside = SyncFileItemBuilder(QStringLiteral("d/sub"))
                .withOriginalFile()
                .type(ItemTypeDirectory)
                .instruction(TIDEL_INSTRUCTION_NEW)
                .direction(SyncFileItem::Down)
                .build();
        // The counterpart to the item inside: a sibling does not depend on the failed folder and
        // must still be carried out, which shows that the run went on and just this branch was
        // held back.
        SyncFileItemPtr beside = SyncFileItemBuilder(QStringLiteral("e"))
                .withOriginalFile()
                .type(ItemTypeDirectory)
                .instruction(TIDEL_INSTRUCTION_NEW)
                .direction(SyncFileItem::Down)
                .build();

        const SyncFileItemVector completed = fixture.runPropagation({ folder, inside, beside });
        QCOMPARE(folder->_status, SyncFileItem::NormalError);
        // Not reported at all, rather than reported as failed. Without its parent folder the item
        // could not succeed, so it is left for the follow-up run.
        QVERIFY(!completed.contains(inside));
        QVERIFY(completed.contains(beside));
        QVERIFY(QFileInfo(fixture.localPath(QStringLiteral("d"))).isFile());
        QVERIFY(QFileInfo(fixture.localPath(QStringLiteral("e"))).isDir());
        QVERIFY(fixture.propagator->isFollowUpNeeded());
    }

    // --- Local rename ---

    void localRenameOfAFile()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        QVERIFY(fixture.syncedFile(QStringLiteral("a.txt"), "content"));
        SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("a.txt"))
                .withOriginalFile()
                .type(ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Down)
                .build();
        item->_renameTarget = QStringLiteral("b.txt");
        // The length of "content". Size and time agree with the file on disk, so the job has no
        // reason to see a change since discovery.
        item->_size = 7;
        item->_modtime = someTime;
        QStringList touched;
        connect(fixture.propagator.get(), &LanternaPropagator::touchedFile, this, [&touched](const QString &path) { touched.append(path); });

        QCOMPARE(fixture.runJob(item), SyncFileItem::Success);
        QCOMPARE(readFile(fixture.localPath(QStringLiteral("b.txt"))), QByteArray("content"));
        QVERIFY(!QFileInfo::exists(fixture.localPath(QStringLiteral("a.txt"))));
        // Source and target are both announced, source first, so that a watcher of the folder can
        // attribute both changes to the sync.
        QCOMPARE(touched, QStringList({ fixture.localPath(QStringLiteral("a.txt")), fixture.localPath(QStringLiteral("b.txt")) }));
        QVERIFY(!fixture.hasRecord(QStringLiteral("a.txt")));
        // The checksum was in the record of "a.txt" and in no field of the item, so finding it
        // here proves that the record was moved and not written anew. A file's rename adds nothing
        // to the renamed folders, as checked next.
        QCOMPARE(fixture.record(QStringLiteral("b.txt"))._checksumHeader, QByteArray("SHA1:abc"));
        QVERIFY(fixture.propagator->renamedFolders().isEmpty());
    }

    // The folder's rename is recorded before the rename of a file inside it
    // starts, which then finds the file at the folder's new place.
    void localRenameOfAFolderAndItsContent()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        QVERIFY(QDir(fixture.localRoot).mkpath(QStringLiteral("A/x")));
        QVERIFY(fixture.recordFolder(QStringLiteral("A")));
        QVERIFY(fixture.syncedFile(QStringLiteral("A/f.txt"), "inside"));
        // "AB/" guards against comparing by letters alone: a bare prefix test for "A" would turn
        // it into "BB/". The path "A/x/" lies inside the renamed folder and has to become "B/x/".
        QVERIFY(fixture.journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            { QStringLiteral("A/x/"), QStringLiteral("AB/") }));
        SyncFileItemPtr folder = SyncFileItemBuilder(QStringLiteral("A"))
                .withOriginalFile()
                .type(ItemTypeDirectory)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Down)
                .build();
        folder->_renameTarget = QStringLiteral("B");
        SyncFileItemPtr file = SyncFileItemBuilder(QStringLiteral("A/f.txt"))
                .withOriginalFile()
                .type(ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Down)
                .build();
        // The target is given in full, with the folder's new name. The steps on disk are "A" to
        // "B", which carries the file to "B/f.txt", and then "B/f.txt" to "B/g.txt". Looking for
        // the source at "A/f.txt" would fail by then.
        file->_renameTarget = QStringLiteral("B/g.txt");

        fixture.runPropagation({ folder, file });
        QCOMPARE(folder->_status, SyncFileItem::Success);
        QCOMPARE(file->_status, SyncFileItem::Success);
        QCOMPARE(readFile(fixture.localPath(QStringLiteral("B/g.txt"))), QByteArray("inside"));
        QVERIFY(!QFileInfo::exists(fixture.localPath(QStringLiteral("A"))));
        // Holds the folder and not the file: later jobs use these entries to translate paths, and
        // a file has nothing below it.
        QCOMPARE(fixture.propagator->renamedFolders(), (QMap<QString, QString> { { QStringLiteral("A"), QStringLiteral("B") } }));
        bool ok = false;
        QCOMPARE(fixture.journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList({ QStringLiteral("B/x/"), QStringLiteral("AB/") }));
        QVERIFY(fixture.hasRecord(QStringLiteral("B")));
        QVERIFY(fixture.hasRecord(QStringLiteral("B/g.txt")));
        QVERIFY(!fixture.hasRecord(QStringLiteral("A")));
        QVERIFY(!fixture.hasRecord(QStringLiteral("A/f.txt")));
    }

    // Moved along with its folder: nothing on disk, no progress, only the record moves.
    void localRenameToTheSameNameOnlyRekeys()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        QVERIFY(fixture.syncedFile(QStringLiteral("c.txt"), "c"));
        SyncJournalFileRecord old = fixture.record(QStringLiteral("c.txt"));
        // Moves the record by hand from "c.txt" to "old/c.txt". This is the state after a parent
        // folder's rename: the file is at its new place while the journal still knows it by the
        // old one.
        QVERIFY(fixture.journal->deleteFileRecord(QStringLiteral("c.txt")));
        old._path = "old/c.txt";
        QVERIFY(fixture.journal->setFileRecord(old));
        SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("c.txt"))
                .withOriginalFile()
                .type(ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Down)
                .build();
        item->_originalFile = QStringLiteral("old/c.txt");
        // Equal to the item's _file, which tells the job that there is nothing to rename on the
        // disk. The record is then found through _originalFile and stored under this path.
        item->_renameTarget = QStringLiteral("c.txt");
        int progressReports = 0;
        connect(fixture.propagator.get(), &LanternaPropagator::progress, this, [&progressReports] { ++progressReports; });

        QCOMPARE(fixture.runJob(item), SyncFileItem::Success);
        QCOMPARE(progressReports, 0);
        QCOMPARE(readFile(fixture.localPath(QStringLiteral("c.txt"))), QByteArray("c"));
        QVERIFY(!fixture.hasRecord(QStringLiteral("old/c.txt")));
        QCOMPARE(fixture.record(QStringLiteral("c.txt"))._checksumHeader, QByteArray("SHA1:abc"));
    }

    // --- Remote move ---

    void remoteMove_data()
    {
        // A MOVE counts as done just with 201. The 204 row is an error because WebDAV uses that
        // code when an existing target was replaced. 412 and 423 may pass with time and so give a
        // soft error with a follow-up run, while the missing source is a plain failure.
        QTest::addColumn<int>("answer"); // 0: the server's own
        QTest::addColumn<bool>("sourceMissing");
        QTest::addColumn<qint64>("itemSize");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::addColumn<bool>("followUp");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("201") << 0 << false << qint64(5) << SyncFileItem::Success << false << "";
        QTest::newRow("201, the server's size differs") << 0 << false << qint64(7) << SyncFileItem::Success << false << "";
        QTest::newRow("204") << 204 << false << qint64(5) << SyncFileItem::NormalError << false
                             << "Wrong HTTP code returned by server. Expected 201, but received \"204 No Content\".";
        QTest::newRow("412") << 412 << false << qint64(5) << SyncFileItem::SoftError << true << "";
        QTest::newRow("423") << 423 << false << qint64(5) << SyncFileItem::SoftError << true << "";
        QTest::newRow("404") << 0 << true << qint64(5) << SyncFileItem::NormalError << false << "";
    }
    void remoteMove()
    {
        QFETCH(int, answer);
        QFETCH(bool, sourceMissing);
        QFETCH(qint64, itemSize);
        QFETCH(SyncFileItem::Status, status);
        QFETCH(bool, followUp);
        QFETCH(QString, errorText);
        Fixture fixture;
        QVERIFY(fixture.setUp());
        if (!sourceMissing)
            QVERIFY(fixture.server.tree.addFile(QStringLiteral("A.txt"), "hello"));
        // Replaces the server's answer for this verb and path. In the rows with 0 the server
        // handles the MOVE itself, and the 404 comes from the source not being in its tree.
        if (answer)
            fixture.server.dav.overrideAnswer("MOVE", QStringLiteral("A.txt"), HttpResponse::withStatus(answer));
        QVERIFY(writeFile(fixture.localPath(QStringLiteral("B.txt")), "hello")); // renamed locally already
        // Written by hand instead of through recordLocalFile(), which reads size and time from the
        // disk: the local file is already called "B.txt", and nothing is left at "A.txt" to read.
        SyncJournalFileRecord record;
        record._path = "A.txt";
        record._type = ItemTypeFile;
        record._fileSize = 5;
        record._checksumHeader = "SHA1:abc";
        QVERIFY(fixture.journal->setFileRecord(record));
        SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("A.txt"))
                .withOriginalFile()
                .type(ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Up)
                .build();
        item->_renameTarget = QStringLiteral("B.txt");
        item->_size = itemSize;
        // The item says 7 bytes and the journal 5. Such a difference is worth a warning and no
        // failure. Announcing the message here also makes it mandatory, as Qt Test fails a test
        // whose expected message does not appear.
        if (itemSize != 5)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^File sizes differ on server vs sync journal:")));

        QCOMPARE(fixture.runJob(item), status);
        QCOMPARE(fixture.propagator->isFollowUpNeeded(), followUp);
        QCOMPARE(verbsOf(fixture.server.http.requests()), QStringList({ "MOVE" }));
        if (!errorText.isEmpty())
            QCOMPARE(item->_errorString, errorText);
        // After a failure the journal must keep the old path. The server still has the file there,
        // and the next discovery can recognize the rename again from that record.
        if (status != SyncFileItem::Success) {
            QVERIFY(fixture.hasRecord(QStringLiteral("A.txt")));
            QVERIFY(!fixture.hasRecord(QStringLiteral("B.txt")));
            if (answer)
                QCOMPARE(item->_httpErrorCode, qint16(answer));
            return;
        }
        QVERIFY(fixture.server.tree.exists(QStringLiteral("B.txt")));
        QVERIFY(!fixture.hasRecord(QStringLiteral("A.txt")));
        const SyncJournalFileRecord moved = fixture.record(QStringLiteral("B.txt"));
        QCOMPARE(moved._checksumHeader, QByteArray("SHA1:abc"));
        // The size is the journal's, even in the row where the item claims 7: moving a file
        // changes its path, not what is known about its content.
        QCOMPARE(moved._fileSize, qint64(5));
    }

    // Moved along with its folder earlier in the run: no request, only the
    // journal follows, and a folder is recorded as renamed.
    void remoteMoveAlongWithItsFolder()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        // Stands in for the parent's move earlier in the run. With "A" renamed to "B", the item's
        // path "A/sub" translates to "B/sub", which equals its target, so a second MOVE would look
        // for a source that is no longer there.
        fixture.propagator->recordRenamedFolder(QStringLiteral("A"), QStringLiteral("B"));
        QVERIFY(QDir(fixture.localRoot).mkpath(QStringLiteral("B/sub")));
        QVERIFY(fixture.recordFolder(QStringLiteral("A/sub")));
        QVERIFY(fixture.journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("A/sub/x/") }));
        SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("A/sub"))
                .withOriginalFile()
                .type(ItemTypeDirectory)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Up)
                .build();
        item->_renameTarget = QStringLiteral("B/sub");

        QCOMPARE(fixture.runJob(item), SyncFileItem::Success);
        QVERIFY(fixture.server.http.requests().isEmpty());
        QVERIFY(!fixture.hasRecord(QStringLiteral("A/sub")));
        QVERIFY(fixture.hasRecord(QStringLiteral("B/sub")));
        // The subfolder gets an entry of its own although the one for "A" already covers it, just
        // as if it had been moved by a request.
        QCOMPARE(fixture.propagator->renamedFolders().value(QStringLiteral("A/sub")), QStringLiteral("B/sub"));
        bool ok = false;
        QCOMPARE(fixture.journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList({ QStringLiteral("B/sub/x/") }));
    }

    // A WebDAV MOVE replaces its target unless told otherwise.
    void remoteRenameOverwrite_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        // The value the request's Overwrite header must have, with an empty one meaning that the
        // header must not be sent. "F" makes the server refuse to replace an existing target. For
        // a mere change of case it is left out, since a server that ignores case would see the
        // file itself as that target.
        QTest::addColumn<QByteArray>("overwrite");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::newRow("onto a name created after discovery") << "a.txt" << "b.txt" << QByteArray("F") << SyncFileItem::SoftError;
        QTest::newRow("a change of letter case only") << "a.txt" << "A.txt" << QByteArray() << SyncFileItem::Success;
    }
    void remoteRenameOverwrite()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QByteArray, overwrite);
        QFETCH(SyncFileItem::Status, status);
        Fixture fixture;
        QVERIFY(fixture.setUp());
        QVERIFY(fixture.server.tree.addFile(from, "mine"));
        // "a.txt" and "b.txt" differ even when case is ignored, so the second file is created on
        // the server. "a.txt" and "A.txt" compare equal, and no other file exists then.
        const bool targetExists = from.compare(to, Qt::CaseInsensitive) != 0;
        if (targetExists)
            QVERIFY(fixture.server.tree.addFile(to, "theirs"));
        SyncFileItemPtr item = SyncFileItemBuilder(from)
                .withOriginalFile()
                .type(ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Up)
                .build();
        item->_renameTarget = to;

        QCOMPARE(fixture.runJob(item), status);
        QCOMPARE(fixture.server.http.requests().size(), 1);
        const HttpRequest move = fixture.server.http.requests().first();
        // The check for presence is needed next to the one for the value: a header that is absent
        // and one that is empty both read as an empty array.
        QCOMPARE(move.hasHeader("Overwrite"), !overwrite.isEmpty());
        QCOMPARE(move.header("Overwrite"), overwrite);
        // The refusal has to leave both files with their own content and ask for a follow-up run,
        // in which discovery can see the newly created target.
        if (targetExists) {
            QCOMPARE(fixture.server.tree.content(to), QByteArray("theirs"));
            QCOMPARE(fixture.server.tree.content(from), QByteArray("mine"));
            QVERIFY(fixture.propagator->isFollowUpNeeded());
        } else {
            QCOMPARE(fixture.server.tree.content(to), QByteArray("mine"));
        }
    }

    // The Destination header holds a URL path, so special characters must be encoded while the
    // slashes stay: a space becomes %20 and "#" becomes %23. An unencoded "#" would start a
    // fragment and cut the name off after "x ".
    void moveDestinationIsPercentEncoded()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        QVERIFY(fixture.server.tree.addFolder(QStringLiteral("dir one")));
        QVERIFY(fixture.server.tree.addFile(QStringLiteral("dir one/a.txt"), "a"));
        SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("dir one/a.txt"))
                .withOriginalFile()
                .type(ItemTypeFile)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Up)
                .build();
        item->_renameTarget = QStringLiteral("dir one/x #y.txt");

        QCOMPARE(fixture.runJob(item), SyncFileItem::Success);
        QCOMPARE(fixture.server.http.requests().first().header("Destination"), QByteArray("/remote.php/webdav/dir%20one/x%20%23y.txt"));
        QCOMPARE(fixture.server.tree.content(QStringLiteral("dir one/x #y.txt")), QByteArray("a"));
    }

    // Uses the network job directly, without a propagator item. The extra headers have to arrive
    // unchanged, and no Overwrite header may be added to them, so the existing "b" is replaced by
    // the content of "a".
    void moveJobExtraHeaders()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        QVERIFY(fixture.server.tree.addFile(QStringLiteral("a"), "a"));
        QVERIFY(fixture.server.tree.addFile(QStringLiteral("b"), "b"));
        auto *job = new MoveJob(fixture.account, fixture.server.dav.webDavUrl(QStringLiteral("a")), QStringLiteral("/remote.php/webdav/b"),
            { { "OC-Total-Length", "1" }, { "If-Match", "*" } });
        bool finished = false;
        connect(job, &MoveJob::finishedSignal, this, [&finished] { finished = true; });
        job->start();
        QVERIFY(QTest::qWaitFor([&finished] { return finished; }, 15000));
        const HttpRequest request = fixture.server.http.requests().first();
        QCOMPARE(request.header("OC-Total-Length"), QByteArray("1"));
        QCOMPARE(request.header("If-Match"), QByteArray("*"));
        QVERIFY(!request.hasHeader("Overwrite")); // the final move of an upload replaces its target
        QCOMPARE(fixture.server.tree.content(QStringLiteral("b")), QByteArray("a"));
    }

    void adjustSelectiveSync()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        SyncJournalDb &journal = *fixture.journal;
        // Covers the three ways a path can contain the old name: below the renamed folder, as the
        // start of a longer name, and deeper inside another folder. Just the first, "A/x/", may
        // change. The white list also holds a path below "A" and must stay as it is.
        QVERIFY(journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            { QStringLiteral("A/x/"), QStringLiteral("AB/"), QStringLiteral("C/A/") }));
        QVERIFY(journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("A/y/") }));
        QVERIFY(PropagateRemoteMove::adjustSelectiveSync(&journal, QStringLiteral("A"), QStringLiteral("B")));
        bool ok = false;
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList({ QStringLiteral("B/x/"), QStringLiteral("AB/"), QStringLiteral("C/A/") }));
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList({ QStringLiteral("A/y/") }));
    }

    // --- Remote mkdir ---

    void remoteMkdir_data()
    {
        QTest::addColumn<QString>("setup");
        // The verbs in the order they must be sent. A PROPFIND after the MKCOL fetches the file id
        // when the answer had none or the folder existed already. For a type change the DELETE
        // comes first, and its failure ends the job before a folder is requested.
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::addColumn<bool>("followUp");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("201 with LT-FileId") << "" << QStringList({ "MKCOL" }) << SyncFileItem::Success << false << "";
        QTest::newRow("201 without LT-FileId") << "no id" << QStringList({ "MKCOL", "PROPFIND" }) << SyncFileItem::Success << false << "";
        QTest::newRow("405: exists already") << "exists" << QStringList({ "MKCOL", "PROPFIND" }) << SyncFileItem::Success << false << "";
        QTest::newRow("200") << "200" << QStringList({ "MKCOL" }) << SyncFileItem::NormalError << false
                             << "Wrong HTTP code returned by server. Expected 201, but received \"200 OK\".";
        QTest::newRow("423") << "423" << QStringList({ "MKCOL" }) << SyncFileItem::SoftError << true << "";
        QTest::newRow("type change") << "file" << QStringList({ "DELETE", "MKCOL" }) << SyncFileItem::Success << false << "";
        QTest::newRow("type change, DELETE answered 423")
            << "file, locked" << QStringList({ "DELETE" }) << SyncFileItem::SoftError << true << "";
        QTest::newRow("type change, file changed on the server")
            << "file, changed" << QStringList({ "DELETE" }) << SyncFileItem::SoftError << true << "";
        QTest::newRow("type change, DELETE answered 200") << "file, 200" << QStringList({ "DELETE" }) << SyncFileItem::NormalError
                                                          << false << "Wrong HTTP code returned by server. Expected 204, but received \"200 OK\".";
    }
    void remoteMkdir()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, requests);
        QFETCH(SyncFileItem::Status, status);
        QFETCH(bool, followUp);
        QFETCH(QString, errorText);
        Fixture fixture;
        QVERIFY(fixture.setUp());
        const QString folder = QStringLiteral("new dir");
        QVERIFY(QDir(fixture.localRoot).mkdir(folder));
        // The setups beginning with "file" put a file at the folder's path on the server, which
        // the job has to delete before it can create the folder.
        const bool typeChange = setup.startsWith(QLatin1String("file"));
        SyncFileItemPtr item = SyncFileItemBuilder(folder)
                .withOriginalFile()
                .type(ItemTypeDirectory)
                .instruction(typeChange ? TIDEL_INSTRUCTION_TYPE_CHANGE : TIDEL_INSTRUCTION_NEW)
                .direction(SyncFileItem::Up)
                .build();
        item->_creationTime = someTime;
        if (typeChange) {
            QVERIFY(fixture.server.tree.addFile(folder, "a file"));
            // Taken before touch() below changes the file on the server. In the "file, changed"
            // row the DELETE then carries an outdated etag in If-Match, and the server refuses it,
            // so somebody else's newer version is not deleted.
            item->_etag = fixture.server.tree.find(folder)->etag;
            if (setup == QLatin1String("file, changed"))
                QVERIFY(fixture.server.tree.touch(folder));
            if (setup == QLatin1String("file, locked"))
                fixture.server.dav.overrideAnswer("DELETE", folder, DavServer::errorResponse(423, "Locked", QStringLiteral("locked")));
            if (setup == QLatin1String("file, 200"))
                fixture.server.dav.overrideAnswer("DELETE", folder, HttpResponse::withStatus(200));
        }
        if (setup == QLatin1String("no id"))
            fixture.server.dav.setMkcolFileId(DavServer::MkcolFileId::Omitted);
        if (setup == QLatin1String("exists"))
            QVERIFY(fixture.server.tree.addFolder(folder));
        // These setup names are the status codes themselves: "423" turns into an answer with 423.
        if (setup == QLatin1String("200") || setup == QLatin1String("423"))
            fixture.server.dav.overrideAnswer("MKCOL", folder, HttpResponse::withStatus(setup.toInt()));

        QCOMPARE(fixture.runJob(item), status);
        QCOMPARE(verbsOf(fixture.server.http.requests()), requests);
        QCOMPARE(fixture.propagator->isFollowUpNeeded(), followUp);
        // Must hold for each outcome, including jobs that sent a second request or stopped after
        // the DELETE. A job left in this list would still count as running.
        QVERIFY(fixture.propagator->activeJobs().isEmpty());
        if (!errorText.isEmpty())
            QCOMPARE(item->_errorString, errorText);
        const QList<HttpRequest> sent = fixture.server.http.requests();
        // The item keeps the etag without quotation marks, while the header requires them, so an
        // etag abc has to be sent as "abc".
        if (typeChange)
            QCOMPARE(sent.first().header("If-Match"), QByteArray("\"" + item->_etag + "\""));
        // The position in the expected list can be used for the requests sent, because the two
        // sequences were compared as equal above. For a type change the MKCOL is the second one,
        // at index 1.
        if (requests.contains(QStringLiteral("MKCOL")))
            QCOMPARE(sent.at(requests.indexOf(QStringLiteral("MKCOL"))).header("x-lt-ctime"), QByteArray::number(someTime));
        // Depth 0 asks for the folder itself without its children, which is enough to learn its
        // id.
        if (requests.contains(QStringLiteral("PROPFIND")))
            QCOMPARE(sent.last().header("Depth"), QByteArray("0"));

        if (status != SyncFileItem::Success) {
            QVERIFY(!fixture.hasRecord(folder));
            if (typeChange) {
                // The server's file is still there, and no folder was recorded.
                QVERIFY(fixture.server.tree.exists(folder));
                QVERIFY(!fixture.server.tree.find(folder)->isFolder());
            }
            return;
        }
        // Checked for null before use, since find() may come back empty when the folder was not
        // created. In the type change rows this also shows that the entry at this path is now a
        // folder.
        const RemoteTree::Entry *created = fixture.server.tree.find(folder);
        QVERIFY(created && created->isFolder());
        const SyncJournalFileRecord record = fixture.record(folder);
        QVERIFY(record.isValid());
        // The id must be the server's, no matter whether it came with the MKCOL answer or through
        // the PROPFIND. The etag stays empty, as the folder's content has not been uploaded at
        // this point and the record must not look like a finished sync.
        QCOMPARE(record._fileId, fixture.server.tree.textId(*created));
        QCOMPARE(record._etag, QByteArray());
    }

    // The folder was created, but both ways to its id fail: the MKCOL answer omits it and the
    // PROPFIND is answered with 500. The item still counts as successful and carries no error
    // text. A record without the id would be incomplete, so none is written.
    void remoteMkdirWithoutItsIdWritesNoRecord()
    {
        Fixture fixture;
        QVERIFY(fixture.setUp());
        fixture.server.dav.setMkcolFileId(DavServer::MkcolFileId::Omitted);
        fixture.server.dav.overrideAnswer("PROPFIND", QStringLiteral("d"), HttpResponse::withStatus(500));
        SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("d"))
                .withOriginalFile()
                .type(ItemTypeDirectory)
                .instruction(TIDEL_INSTRUCTION_NEW)
                .direction(SyncFileItem::Up)
                .build();
        QCOMPARE(fixture.runJob(item), SyncFileItem::Success);
        QCOMPARE(item->_errorString, QString());
        QVERIFY(!fixture.hasRecord(QStringLiteral("d")));
        QVERIFY(fixture.propagator->activeJobs().isEmpty());
    }

    // --- createJob rows and the host's helper ---

    void createJobRows_data()
    {
        // The class depends on instruction, direction and type together. A rename without a
        // direction is carried out locally, and a conflict on a folder going up is treated like a
        // new folder, since two folders of one name can simply be merged.
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<SyncFileItem::Direction>("direction");
        QTest::addColumn<QByteArray>("jobClass");
        QTest::newRow("remove down") << int(TIDEL_INSTRUCTION_REMOVE) << false << SyncFileItem::Down << QByteArray("LNT::PropagateLocalRemove");
        QTest::newRow("remove up") << int(TIDEL_INSTRUCTION_REMOVE) << false << SyncFileItem::Up << QByteArray("LNT::PropagateRemoteDelete");
        QTest::newRow("rename up") << int(TIDEL_INSTRUCTION_RENAME) << false << SyncFileItem::Up << QByteArray("LNT::PropagateRemoteMove");
        QTest::newRow("rename down") << int(TIDEL_INSTRUCTION_RENAME) << true << SyncFileItem::Down << QByteArray("LNT::PropagateLocalRename");
        QTest::newRow("rename, no direction") << int(TIDEL_INSTRUCTION_RENAME) << false << SyncFileItem::None
                                              << QByteArray("LNT::PropagateLocalRename");
        QTest::newRow("new folder up") << int(TIDEL_INSTRUCTION_NEW) << true << SyncFileItem::Up << QByteArray("LNT::PropagateRemoteMkdir");
        QTest::newRow("conflict folder up") << int(TIDEL_INSTRUCTION_CONFLICT) << true << SyncFileItem::Up
                                            << QByteArray("LNT::PropagateRemoteMkdir");
        QTest::newRow("type change folder down") << int(TIDEL_INSTRUCTION_TYPE_CHANGE) << true << SyncFileItem::Down
                                                 << QByteArray("LNT::PropagateLocalMkdir");
    }
    void createJobRows()
    {
        QFETCH(int, instruction);
        QFETCH(bool, isDirectory);
        QFETCH(SyncFileItem::Direction, direction);
        QFETCH(QByteArray, jobClass);
        Fixture fixture;
        QVERIFY(fixture.setUp());
        SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("x"))
                .withOriginalFile()
                .type(isDirectory ? ItemTypeDirectory : ItemTypeFile)
                .instruction(instruction)
                .direction(direction)
                .build();
        // The job is created but never scheduled, so nothing is sent or changed. Declared after
        // the fixture, it is also destroyed before the propagator it refers to.
        std::unique_ptr<PropagateItemJob> job(fixture.propagator->createJob(item));
        QVERIFY(job);
        // The class name comes from Qt's meta object, which gives the actual class behind the base
        // pointer, with its namespace, as long as that class declares Q_OBJECT.
        QCOMPARE(QByteArray(job->metaObject()->className()), jobClass);
        // Folder moves hold back what follows until the new path is recorded.
        if (instruction == TIDEL_INSTRUCTION_RENAME)
            QCOMPARE(job->parallelism(), isDirectory ? ParallelismMode::Sequential : ParallelismMode::Concurrent);
    }

    // The local id is the first 8 bytes of the full one: "00000042ltinst01abcd" gives "00000042",
    // with the zeros kept. Anything shorter is returned whole, and an empty id stays empty.
    void localFileIdFromFullId_data()
    {
        QTest::addColumn<QByteArray>("fullId");
        QTest::addColumn<QByteArray>("localId");
        QTest::newRow("20 bytes") << QByteArray("00000042ltinst01abcd") << QByteArray("00000042");
        QTest::newRow("shorter than 8") << QByteArray("0042") << QByteArray("0042");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void localFileIdFromFullId()
    {
        QFETCH(QByteArray, fullId);
        QFETCH(QByteArray, localId);
        QCOMPARE(LNT::localFileIdFromFullId(fullId), localId);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The application object provides
// the event loop that the waits depend on, and the program path from which
// failedRemovalKeepsTheRecords() starts its child.
QTEST_GUILESS_MAIN(TestItemOperations)
#include "testitemoperations.moc"
