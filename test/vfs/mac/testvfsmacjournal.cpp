// The macOS plug-in's Vfs working with a real journal: the entry types it
// gives discovery, bringing the journal in line with the attributes, repairing
// a folder left syncing, and what a status change queues for the workers and
// what they then do.

#include "attributefolder.h"
#include "fakewispextension.h"
#include "filecallfault.h"
#include "filesystem.h"
#include "syncfileitem.h"
#include "syncengine.h"
#include "syncfilestatus.h"
#include "syncjournaldb.h"
#include "tidel_vio_local.h"
#include "vfsmac.h"

#include <QCoreApplication>
#include <QThread>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace WispTest;
using LNT::PinState;
using LNT::SyncFileStatus;
using LNT::SyncJournalFileRecord;
using NMB::Platform::FileCall;

Q_DECLARE_METATYPE(NMB::Platform::FileCall)

namespace {

constexpr int noRecord = -1;

/// The record the listing hands the Vfs for an entry: the entry's own status,
/// links not followed, and its name.
tidel_file_stat_t listedEntry(const QString &directory, const QString &name)
{
    tidel_file_stat_t stat;
    if (tidel_vio_local_stat((directory + QLatin1Char('/') + name).toUtf8().constData(), &stat) != 0)
        qWarning() << "Cannot read the status of" << name << "in" << directory;
    stat.name = name.toUtf8();
    return stat;
}

/// Opened once, by any thread; waits for that with a bound.
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _opened.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _opened.wait_for(lock, timeout, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _opened;
    bool _open = false;
};

/// The plug-in's worker threads now running in this process, by their names.
int workerThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("wisp-"))
            ++count;
    }
    return count;
}

} // namespace

class TestVfsMacJournal : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FakeWispExtension> _fake;
    std::unique_ptr<AttributeFolder> _folder;
    std::unique_ptr<LNT::SyncJournalDb> _journal;
    std::unique_ptr<NMB::VfsMac> _vfs;

    QString rootPath(const QString &relative = QString()) const { return _folder->filePath("root/" + relative); }

    /// A sync folder "root/" laid out as `buildTree` takes it, with a journal,
    /// and a started Vfs whose local folder path is `localPath`.
    bool startVfs(const QStringList &tree, const QString &localPath = QString())
    {
        if (!buildTree(_folder->path(), QStringList { "root/:-:-" } + tree))
            return false;
        _journal = std::make_unique<LNT::SyncJournalDb>(_folder->filePath("journal.db"));
        _vfs = std::make_unique<NMB::VfsMac>(&HostCommandRecorder::record);
        LNT::VfsSetupParams params;
        params.localPath = localPath.isEmpty() ? rootPath() : localPath;
        params.journal = _journal.get();
        QString error;
        const bool started = _vfs->start(params, error);
        HostCommandRecorder::clear(); // the folder's own status report
        return started;
    }

    /// Makes a file of the tree hold what a placeholder the plug-in wrote
    /// holds: zeros, as many as it has bytes, its marks kept.
    static bool holdZeros(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadWrite) && file.write(QByteArray(file.size(), '\0')) == file.size();
    }

    /// Writes a record for the file as the sync left it: its size and time.
    bool writeRecord(const QString &relative, ItemType type, bool hydrating = false)
    {
        SyncJournalFileRecord record;
        record._path = relative.toUtf8();
        record._type = type;
        record._etag = "etag";
        record._fileId = "id-" + record._path;
        record._inode = 1;
        record._modtime = LNT::FileSystem::getModTime(rootPath(relative));
        record._fileSize = QFileInfo(rootPath(relative)).size();
        record._hydrating = hydrating;
        return _journal->setFileRecord(record);
    }

    SyncJournalFileRecord record(const QString &relative)
    {
        SyncJournalFileRecord result;
        _journal->getFileRecord(relative, &result);
        return result;
    }

    PinState journalPin(const QString &relative) { return *_journal->internalPinStates().effectiveForPath(relative.toUtf8()); }

    /// Ends the workers, so that what is queued stays queued.
    void stopWorkers()
    {
        for (int kind : { NMB::WorkerInfo::Hydration, NMB::WorkerInfo::Dehydration })
            _vfs->workQueue(kind).requestStop();
    }

    QStringList pending(int kind)
    {
        NMB::WorkerInfo &queue = _vfs->workQueue(kind);
        std::lock_guard<std::mutex> locker(queue._lock);
        // Taken from the back: list them in the order workers take them.
        return QStringList(queue._pendingPaths.rbegin(), queue._pendingPaths.rend());
    }

    /// The paths queued once whose work has not ended yet.
    QStringList queuedOnce(int kind)
    {
        NMB::WorkerInfo &queue = _vfs->workQueue(kind);
        std::lock_guard<std::mutex> locker(queue._lock);
        return queue._pathsQueuedOnce.values();
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::instance()->setProperty("WispExtMachName", QStringLiteral("com.corvane.test.wisp.journal"));
        _fake = FakeWispExtension::create(QStringLiteral("com.corvane.test.wisp.journal"));
    }

    void init()
    {
        _folder = std::make_unique<AttributeFolder>();
        REQUIRE_USER_ATTRIBUTES(*_folder);
        HostCommandRecorder::clear();
    }

    void cleanup()
    {
        _vfs.reset();
        _journal.reset();
        _folder.reset();
    }

    // One listed entry: its attributes and journal record decide its type.
    void statTypeVirtualFile_data()
    {
        QTest::addColumn<QString>("entry"); // "name:status:pin" below root/
        QTest::addColumn<int>("recordType"); // noRecord for none
        QTest::addColumn<bool>("hydrating");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<bool>("expectedResult");

        const int unchanged = int(ItemTypeFile); // what the listing set
        QTest::newRow("no status attribute") << "f:-:-" << noRecord << false << unchanged << false;
        QTest::newRow("directory online only") << "d/:O:U" << noRecord << false << int(ItemTypeDirectory) << true;
        QTest::newRow("directory hydrated") << "d/:F:P" << noRecord << false << int(ItemTypeDirectory) << true;
        QTest::newRow("pinned, hydration queued")
            << "f:O:P" << int(ItemTypeVirtualFile) << true << int(ItemTypeVirtualFile) << true;
        QTest::newRow("pinned, not queued")
            << "f:O:P" << int(ItemTypeVirtualFile) << false << int(ItemTypeVirtualFileDownload) << true;
        QTest::newRow("pinned, syncing") << "f:H45:P" << int(ItemTypeVirtualFile) << false
                                         << int(ItemTypeVirtualFileDownload) << true;
        QTest::newRow("pinned, no record") << "f:O:P" << noRecord << false << unchanged << true;
        QTest::newRow("hydrated, unpinned")
            << "f:F:U" << int(ItemTypeFile) << false << int(ItemTypeVirtualFileDehydration) << true;
        QTest::newRow("hydrated, pinned") << "f:F:P" << int(ItemTypeFile) << false << unchanged << false;
        QTest::newRow("hydrated, excluded") << "f:F:E" << int(ItemTypeFile) << false << unchanged << false;
        QTest::newRow("online only, unpinned")
            << "f:O:U" << int(ItemTypeVirtualFile) << false << int(ItemTypeVirtualFile) << true;
        QTest::newRow("online only, excluded")
            << "f:O:E" << int(ItemTypeVirtualFile) << true << int(ItemTypeVirtualFile) << true;
        QTest::newRow("no pin attribute") << "f:O:-" << noRecord << false << unchanged << false;
    }

    void statTypeVirtualFile()
    {
        QFETCH(QString, entry);
        QFETCH(int, recordType);
        QFETCH(bool, hydrating);
        QFETCH(int, expectedType);
        QFETCH(bool, expectedResult);

        QVERIFY(startVfs({ "root/" + entry }));
        const QString name = entry.section(QLatin1Char(':'), 0, 0).remove(QLatin1Char('/'));
        if (entry.startsWith("f:O") || entry.startsWith("f:H"))
            QVERIFY(holdZeros(rootPath(name)));
        if (recordType != noRecord)
            QVERIFY(writeRecord(name, ItemType(recordType), hydrating));
        if (entry.endsWith(":-") && !entry.startsWith("f:-"))
            QTest::ignoreMessage(QtCriticalMsg, "Error in vfsGetPinState!");

        tidel_file_stat_t stat = listedEntry(_folder->filePath("root"), name);
        stat.isHidden = true; // shares the type's byte: it must survive
        QCOMPARE(_vfs->statTypeVirtualFile(&stat, nullptr, _folder->filePath("root")), expectedResult);
        QCOMPARE(int(stat.type), expectedType);
        QVERIFY(stat.isHidden);
    }

    void statTypeOfALink()
    {
        QVERIFY(startVfs({ "root/target:O:U" }));
        QVERIFY(QFile::link(rootPath("target"), rootPath("link")));
        tidel_file_stat_t stat = listedEntry(_folder->filePath("root"), "link");
        QVERIFY(_vfs->statTypeVirtualFile(&stat, nullptr, _folder->filePath("root")));
        QCOMPARE(stat.type, ItemTypeSymlink);
    }

    // A sync folder reached through a symbolic link, listed either way, still
    // finds its records.
    void statTypeThroughALinkedFolder_data()
    {
        QTest::addColumn<bool>("configuredThroughLink");
        QTest::addColumn<bool>("listedThroughLink");
        QTest::newRow("configured through the link, listed through it") << true << true;
        QTest::newRow("configured through the link, listed directly") << true << false;
        QTest::newRow("configured directly, listed through the link") << false << true;
    }

    void statTypeThroughALinkedFolder()
    {
        QFETCH(bool, configuredThroughLink);
        QFETCH(bool, listedThroughLink);
        const QString alias = _folder->filePath("alias");
        QVERIFY(buildTree(_folder->path(), { "root/:-:-", "root/f:O:P" }));
        QVERIFY(QFile::link(rootPath(), alias));
        QVERIFY(startVfs({}, configuredThroughLink ? alias + "/" : QString()));
        QVERIFY(writeRecord("f", ItemTypeVirtualFile));

        const QString directory = listedThroughLink ? alias : _folder->filePath("root");
        tidel_file_stat_t stat = listedEntry(directory, "f");
        QVERIFY(_vfs->statTypeVirtualFile(&stat, nullptr, directory));
        QCOMPARE(stat.type, ItemTypeVirtualFileDownload);
    }

    void checkAndFixMetadata_data()
    {
        QTest::addColumn<QString>("entry"); // "name:status:pin" below root/
        QTest::addColumn<int>("recordType"); // noRecord for none
        QTest::addColumn<PinState>("pinBefore"); // stored in the journal for the path
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<PinState>("expectedPin");

        QTest::newRow("hydrated") << "f:F:P" << int(ItemTypeVirtualFile) << PinState::CloudOnly << int(ItemTypeFile)
                                  << PinState::KeepLocal;
        QTest::newRow("online only") << "f:O:U" << int(ItemTypeFile) << PinState::KeepLocal
                                     << int(ItemTypeVirtualFile) << PinState::CloudOnly;
        QTest::newRow("syncing") << "f:H45:P" << int(ItemTypeFile) << PinState::KeepLocal << int(ItemTypeVirtualFile)
                                 << PinState::CloudOnly;
        QTest::newRow("online only, no record")
            << "f:O:U" << noRecord << PinState::KeepLocal << noRecord << PinState::CloudOnly;
        // An ordinary file is no placeholder: its record and pin state stay.
        QTest::newRow("no status attribute")
            << "f:-:-" << int(ItemTypeFile) << PinState::KeepLocal << int(ItemTypeFile) << PinState::KeepLocal;
        QTest::newRow("no status attribute, virtual record") << "f:-:-" << int(ItemTypeVirtualFile)
                                                             << PinState::Unset << int(ItemTypeVirtualFile)
                                                             << PinState::Unset;
        // A folder's pin attribute is copied; its record is not looked at.
        QTest::newRow("folder pinned") << "d/:O:P" << int(ItemTypeDirectory) << PinState::CloudOnly
                                       << int(ItemTypeDirectory) << PinState::KeepLocal;
        QTest::newRow("folder unpinned") << "d/:F:U" << int(ItemTypeDirectory) << PinState::KeepLocal
                                         << int(ItemTypeDirectory) << PinState::CloudOnly;
        QTest::newRow("folder without pin") << "d/:O:-" << int(ItemTypeDirectory) << PinState::KeepLocal
                                            << int(ItemTypeDirectory) << PinState::Unset;
        QTest::newRow("folder without status") << "d/:-:-" << int(ItemTypeDirectory) << PinState::CloudOnly
                                               << int(ItemTypeDirectory) << PinState::CloudOnly;
    }

    void checkAndFixMetadata()
    {
        QFETCH(QString, entry);
        QFETCH(int, recordType);
        QFETCH(PinState, pinBefore);
        QFETCH(int, expectedType);
        QFETCH(PinState, expectedPin);

        QVERIFY(startVfs({ "root/" + entry }));
        const QString name = entry.section(QLatin1Char(':'), 0, 0).remove(QLatin1Char('/'));
        if (recordType != noRecord)
            QVERIFY(writeRecord(name, ItemType(recordType)));
        _journal->internalPinStates().setForPath(name.toUtf8(), pinBefore);
        // A state stored below is the entry's own: no repair takes it away.
        const PinState otherPin = pinBefore == PinState::CloudOnly ? PinState::KeepLocal : PinState::CloudOnly;
        _journal->internalPinStates().setForPath(name.toUtf8() + "/below", otherPin);
        const SyncJournalFileRecord before = record(name);

        _vfs->checkAndFixMetadata(rootPath(name));

        SyncJournalFileRecord expected = before;
        if (expectedType != noRecord)
            expected._type = ItemType(expectedType);
        QCOMPARE(record(name), expected); // only the type changes
        QCOMPARE(journalPin(name), expectedPin);
        QCOMPARE(journalPin(name + "/below"), otherPin);
    }

    // A folder left syncing by an interrupted run: the start resets the
    // entries below, fixes their records and recomputes their folders.
    void startRepairsAFolderLeftSyncing()
    {
        QVERIFY(buildTree(_folder->path(),
            { "root/:H40:U", "root/a:H20:U", "root/sub/:H10:U", "root/sub/b:H55:P", "root/sub/c:F:P",
                "root/plain:-:-" }));
        _journal = std::make_unique<LNT::SyncJournalDb>(_folder->filePath("journal.db"));
        for (const char *path : { "a", "sub/b", "sub/c", "plain" })
            QVERIFY(writeRecord(QString::fromLatin1(path), ItemTypeFile));
        _journal->internalPinStates().setForPath("", PinState::KeepLocal);

        _vfs = std::make_unique<NMB::VfsMac>(&HostCommandRecorder::record);
        LNT::VfsSetupParams params;
        params.localPath = rootPath();
        params.journal = _journal.get();
        QString error;
        QVERIFY(_vfs->start(params, error));

        QCOMPARE(statuses(_folder->filePath("root"), { "a", "sub/b", "sub/c", "plain" }),
            QStringList({ "a:O", "sub/b:O", "sub/c:F", "plain:-" }));
        // A hydration that died: the user's pin stays, in the journal too.
        QCOMPARE(pin(rootPath("sub/b")), QByteArray("P"));
        QCOMPARE(record("a")._type, ItemTypeVirtualFile);
        QCOMPARE(record("sub/b")._type, ItemTypeVirtualFile);
        QCOMPARE(record("sub/c")._type, ItemTypeFile);
        QCOMPARE(record("plain")._type, ItemTypeFile);
        QCOMPARE(journalPin("a"), PinState::CloudOnly);
        QCOMPARE(journalPin("sub/b"), PinState::KeepLocal);
        QCOMPARE(journalPin("sub/c"), PinState::KeepLocal);
        // Both folders hold online-only files and nothing syncing any more.
        QCOMPARE(statuses(_folder->filePath(""), { "root", "root/sub" }), QStringList({ "root:O", "root/sub:O" }));
    }

    // What one `Sync` status queues, and what a second one before any worker
    // took the path adds: nothing, for either kind.
    void syncStatusQueues_data()
    {
        QTest::addColumn<QString>("entry"); // "name:status:pin" below root/, "missing" for none
        QTest::addColumn<int>("recordType"); // noRecord for none
        QTest::addColumn<bool>("hydrating");
        QTest::addColumn<int>("hydrations"); // queued after two statuses
        QTest::addColumn<int>("dehydrations");

        QTest::newRow("pinned placeholder") << "f:O:P" << int(ItemTypeVirtualFile) << false << 1 << 0;
        QTest::newRow("pinned, syncing") << "f:H45:P" << int(ItemTypeVirtualFile) << false << 1 << 0;
        QTest::newRow("pinned, already queued") << "f:O:P" << int(ItemTypeVirtualFile) << true << 0 << 0;
        QTest::newRow("pinned, no record") << "f:O:P" << noRecord << false << 0 << 0;
        QTest::newRow("hydrated, unpinned") << "f:F:U" << int(ItemTypeFile) << false << 0 << 1;
        QTest::newRow("hydrated, pinned") << "f:F:P" << int(ItemTypeFile) << false << 0 << 0;
        QTest::newRow("online only, unpinned") << "f:O:U" << int(ItemTypeVirtualFile) << false << 0 << 0;
        QTest::newRow("excluded") << "f:F:E" << int(ItemTypeFile) << false << 0 << 0;
        QTest::newRow("ordinary file") << "f:-:-" << int(ItemTypeFile) << false << 0 << 0;
        QTest::newRow("folder pinned") << "f/:O:P" << int(ItemTypeDirectory) << false << 0 << 0;
        QTest::newRow("folder unpinned") << "f/:F:U" << int(ItemTypeDirectory) << false << 0 << 0;
        QTest::newRow("missing path") << "missing" << noRecord << false << 0 << 0;
    }

    void syncStatusQueues()
    {
        QFETCH(QString, entry);
        QFETCH(int, recordType);
        QFETCH(bool, hydrating);
        QFETCH(int, hydrations);
        QFETCH(int, dehydrations);

        QVERIFY(startVfs(entry == "missing" ? QStringList() : QStringList { "root/" + entry }));
        if (recordType != noRecord)
            QVERIFY(writeRecord("f", ItemType(recordType), hydrating));
        stopWorkers();

        const QString path = rootPath("f");
        _vfs->fileStatusChanged(path, SyncFileStatus::Sync);
        _vfs->fileStatusChanged(path, SyncFileStatus::Sync);
        QCOMPARE(pending(NMB::WorkerInfo::Hydration), QStringList(hydrations, path));
        QCOMPARE(pending(NMB::WorkerInfo::Dehydration), QStringList(dehydrations, path));
        if (hydrations)
            QVERIFY(record("f")._hydrating);
    }

    void queuedInOrder()
    {
        QVERIFY(startVfs({ "root/A:F:U", "root/B:F:U", "root/C:F:U" }));
        stopWorkers();
        for (const char *name : { "A", "B", "C" })
            _vfs->fileStatusChanged(rootPath(QString::fromLatin1(name)), SyncFileStatus::Sync);
        QCOMPARE(pending(NMB::WorkerInfo::Dehydration), QStringList({ rootPath("A"), rootPath("B"), rootPath("C") }));
        // Stopped workers never take them.
        _vfs.reset();
        QCOMPARE(statuses(_folder->filePath("root"), { "A", "B", "C" }), QStringList({ "A:F", "B:F", "C:F" }));
    }

    // A worker asks the host for the content and clears the flag, also when
    // the request is refused.
    void hydrationByAWorker_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("requested");
        QTest::newRow("online only") << "O" << true;
        QTest::newRow("syncing: the request is refused") << "H45" << false;
    }

    void hydrationByAWorker()
    {
        QFETCH(QString, status);
        QFETCH(bool, requested);
        QVERIFY(startVfs({ "root/f:" + status + ":P" }));
        QVERIFY(writeRecord("f", ItemTypeFile));
        const QString path = rootPath("f");
        _vfs->fileStatusChanged(path, SyncFileStatus::Sync);
        QTRY_VERIFY(!record("f")._hydrating);
        // The request came before the flag was cleared; the type followed the attributes.
        const QStringList expectedCommands =
            requested ? QStringList { "MAKE_AVAILABLE_LOCALLY_DIRECT:" + path } : QStringList();
        QCOMPARE(HostCommandRecorder::commands(), expectedCommands);
        QCOMPARE(record("f")._type, ItemTypeVirtualFile);
        QCOMPARE(journalPin("f"), PinState::CloudOnly);
    }

    void dehydrationByAWorker()
    {
        QVERIFY(startVfs({ "root/f:F:U" }));
        QVERIFY(writeRecord("f", ItemTypeFile));
        _vfs->fileStatusChanged(rootPath("f"), SyncFileStatus::Sync);
        // The journal follows once the file is done (its status changes first).
        QTRY_COMPARE(record("f")._type, ItemTypeVirtualFile);
        QCOMPARE(status(rootPath("f")), QByteArray("O"));
        QCOMPARE(fileContent(rootPath("f")), QByteArray(7, '\0'));
        QTRY_COMPARE(journalPin("f"), PinState::CloudOnly);
    }

    // Only content the sync knows is dropped: a file edited since its last
    // sync, or one the status tracker reports while it is being uploaded,
    // keeps it.
    void dehydrationGuard_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<QString>("edit"); // "", "append", "touch"
        QTest::addColumn<bool>("dehydrated");

        QTest::newRow("unchanged since its sync") << "f:F:U" << true << "" << true;
        QTest::newRow("edited: size differs") << "f:F:U" << true << "append" << false;
        QTest::newRow("edited: time differs") << "f:F:U" << true << "touch" << false;
        QTest::newRow("never synced") << "f:F:U" << false << "" << false;
        QTest::newRow("syncing") << "f:H45:U" << true << "" << false;
        QTest::newRow("no status attribute") << "f:-:U" << true << "" << false;
    }

    void dehydrationGuard()
    {
        QFETCH(QString, entry);
        QFETCH(bool, recorded);
        QFETCH(QString, edit);
        QFETCH(bool, dehydrated);

        QVERIFY(startVfs({ "root/" + entry }));
        const QString path = rootPath("f");
        if (recorded)
            QVERIFY(writeRecord("f", ItemTypeFile));
        if (edit == "append") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write("!"), 1);
        } else if (edit == "touch") {
            QVERIFY(LNT::FileSystem::setModTime(path, LNT::FileSystem::getModTime(path) + 60));
        }
        const QByteArray contentBefore = fileContent(path);
        const QByteArray statusBefore = status(path);

        _vfs->dehydrate(path, false);
        if (dehydrated) {
            QCOMPARE(status(path), QByteArray("O"));
            QCOMPARE(fileContent(path), QByteArray(contentBefore.size(), '\0'));
        } else {
            QCOMPARE(status(path), statusBefore);
            QCOMPARE(fileContent(path), contentBefore);
        }
    }

    // However often its status comes, a file is dehydrated once at a time: a
    // path is not queued again until its dehydration has ended, and then it
    // can be again.
    void dehydrationQueuedOnceUntilItEnds()
    {
        QVERIFY(startVfs({ "root/f:F:U" }));
        QVERIFY(writeRecord("f", ItemTypeFile));
        const QString path = rootPath("f");
        Gate reached;
        Gate released;
        FileCallFault fault(path, FileCall::Open, 1, [&] {
            reached.open();
            released.waitFor(std::chrono::seconds(30));
            return 0;
        });
        auto stopWorkersFirst = qScopeGuard([&] {
            released.open();
            _vfs->stop();
        });

        _vfs->fileStatusChanged(path, SyncFileStatus::Sync);
        QVERIFY(reached.waitFor(std::chrono::seconds(10))); // a worker is on it
        for (int i = 0; i < 3; ++i)
            _vfs->fileStatusChanged(path, SyncFileStatus::Sync);
        // Whatever was queued has been taken by the other workers.
        QTRY_VERIFY(pending(NMB::WorkerInfo::Dehydration).isEmpty());
        released.open();
        QTRY_VERIFY(queuedOnce(NMB::WorkerInfo::Dehydration).isEmpty()); // its work has ended
        QCOMPARE(fault.calls(FileCall::Open), 1);
        QCOMPARE(status(path), QByteArray("O"));
        QCOMPARE(fileContent(path), QByteArray(7, '\0'));

        // Hydrated and synced again, it is dehydrated again.
        QVERIFY(writeFile(path, "content"));
        QVERIFY(setAttribute(path, WispExtConnector::statusAttributeName, "F"));
        QVERIFY(writeRecord("f", ItemTypeFile));
        _vfs->fileStatusChanged(path, SyncFileStatus::Sync);
        QTRY_VERIFY(queuedOnce(NMB::WorkerInfo::Dehydration).isEmpty() && status(path) == "O");
        _vfs->stop(); // returns once every worker is done
        QCOMPARE(fault.calls(FileCall::Open), 2);
        QCOMPARE(fileContent(path), QByteArray(7, '\0'));
    }

    // A dehydration that stopped half-way left 'D', the content gone but the
    // size and times perhaps not back: the listing or a hydration finishes it
    // from the journal, so that the file can be hydrated again.
    void interruptedDehydrationIsFinished_data()
    {
        QTest::addColumn<bool>("byListing");
        QTest::newRow("listed") << true;
        QTest::newRow("hydrated by a worker") << false;
    }

    void interruptedDehydrationIsFinished()
    {
        QFETCH(bool, byListing);
        QVERIFY(startVfs({ "root/f:D:P" }));
        const QString path = rootPath("f");
        SyncJournalFileRecord synced;
        synced._path = "f";
        synced._type = ItemTypeFile;
        synced._etag = "etag";
        synced._fileId = "id-f";
        synced._modtime = 1500000000;
        synced._fileSize = 5000;
        QVERIFY(_journal->setFileRecord(synced));
        QVERIFY(writeFile(path, QByteArray())); // cut to nothing, times of now

        if (byListing) {
            tidel_file_stat_t stat = listedEntry(_folder->filePath("root"), "f");
            QVERIFY(_vfs->statTypeVirtualFile(&stat, nullptr, _folder->filePath("root")));
            QCOMPARE(stat.type, ItemTypeVirtualFileDownload);
            QCOMPARE(stat.size, 5000);
            QCOMPARE(stat.modtime, 1500000000);
        } else {
            _vfs->hydrate(path);
            QCOMPARE(HostCommandRecorder::commands().filter("MAKE_AVAILABLE_LOCALLY_DIRECT:"),
                QStringList { "MAKE_AVAILABLE_LOCALLY_DIRECT:" + path });
        }
        QCOMPARE(status(path), QByteArray("O"));
        QCOMPARE(QFileInfo(path).size(), 5000);
        QCOMPARE(LNT::FileSystem::getModTime(path), 1500000000);
        QCOMPARE(fileContent(path), QByteArray(5000, '\0'));
    }

    // A file left 'D' that no longer has its synced size and time, and holds
    // more than zeros, was written to after the dehydration stopped: finishing
    // would cut the user's bytes. It becomes a hydrated file, recorded as one,
    // to be synced as changed; nothing asks the host for the server's content.
    // A file whose dehydration has not ended ('D') is a dehydrated placeholder
    // only while it holds nothing of the user's, as finishing it would find:
    // only such a one is taken by a wipe of virtual files, whose records go
    // whatever the file holds.
    void markedFileIsAPlaceholderOnlyWithoutUserContent_data()
    {
        QTest::addColumn<QString>("left"); // what the file holds after the kill and what the user did
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("placeholder");

        QTest::newRow("whole, as synced") << "whole" << true << true;
        QTest::newRow("emptied by the first truncation") << "empty" << true << true;
        QTest::newRow("zeros at the synced size") << "zeros" << true << true;
        QTest::newRow("appended to") << "appended" << true << false;
        QTest::newRow("zeros of another length") << "short zeros" << true << false;
        QTest::newRow("no record: a copy of the user's") << "whole" << false << false;
    }

    void markedFileIsAPlaceholderOnlyWithoutUserContent()
    {
        QFETCH(QString, left);
        QFETCH(bool, recorded);
        QFETCH(bool, placeholder);
        QVERIFY(startVfs({ "root/f:D:U" }));
        const QString path = rootPath("f");
        QVERIFY(LNT::FileSystem::setModTime(path, 1500000000));
        if (recorded)
            QVERIFY(writeRecord("f", ItemTypeVirtualFile)); // as a killed dehydration leaves it
        if (left == "empty")
            QVERIFY(writeFile(path, QByteArray()));
        else if (left == "zeros")
            QVERIFY(writeFile(path, QByteArray(7, '\0')));
        else if (left == "short zeros")
            QVERIFY(writeFile(path, QByteArray(3, '\0')));
        else if (left == "appended")
            QVERIFY(writeFile(path, "content, and the user's line"));
        const QByteArray content = fileContent(path);

        QCOMPARE(_vfs->isDehydratedPlaceholder(path, true), placeholder);
        LNT::SyncEngine::wipeVirtualFiles(rootPath(), *_journal, *_vfs);
        QCOMPARE(QFileInfo::exists(path), !placeholder);
        if (!placeholder)
            QCOMPARE(fileContent(path), content);
        QVERIFY(!record("f").isValid());
    }

    void userEditAfterInterruptedDehydrationIsKept_data()
    {
        QTest::addColumn<QString>("leftBy"); // "kill": marked, then died; "restore": its status not restored
        QTest::addColumn<QString>("edit"); // "append"; "write": in place, the same size
        QTest::addColumn<bool>("byListing");

        QTest::newRow("killed, appended to, listed") << "kill" << "append" << true;
        QTest::newRow("killed, appended to, hydrated by a worker") << "kill" << "append" << false;
        QTest::newRow("killed, written in place, listed") << "kill" << "write" << true;
        QTest::newRow("written while dehydrated, status not restored, listed") << "restore" << "write" << true;
    }

    void userEditAfterInterruptedDehydrationIsKept()
    {
        QFETCH(QString, leftBy);
        QFETCH(QString, edit);
        QFETCH(bool, byListing);
        QVERIFY(startVfs({ "root/f:F:U" }));
        const QString path = rootPath("f");
        QVERIFY(LNT::FileSystem::setModTime(path, 1500000000));
        QVERIFY(writeRecord("f", ItemTypeVirtualFile)); // as a failed dehydration leaves it
        const QByteArray edited = edit == "append" ? QByteArray("content, edited") : QByteArray("CONTENT");
        const auto writeEdit = [&] {
            QFile file(path);
            return edit == "append" ? file.open(QIODevice::Append) && file.write(", edited") == 8
                                    : file.open(QIODevice::ReadWrite) && file.write("CONTENT") == 7;
        };

        if (leftBy == "kill") {
            QVERIFY(setAttribute(path, WispExtConnector::statusAttributeName, "D"));
            QVERIFY(writeEdit());
        } else {
            // Written to after it was checked; putting its status back fails.
            int statusWrites = 0;
            bool wroteEdit = false;
            NMB::Platform::setFileCallHook([&](FileCall call, const QString &callPath) {
                if (call != FileCall::SetAttribute || callPath != path)
                    return 0;
                if (++statusWrites == 1)
                    wroteEdit = writeEdit();
                return statusWrites == 2 ? EIO : 0;
            });
            auto removeHook = qScopeGuard([] { NMB::Platform::setFileCallHook({}); });
            _vfs->dehydrate(path, false);
            QVERIFY(wroteEdit);
            QCOMPARE(statusWrites, 2);
            QCOMPARE(status(path), QByteArray("D"));
        }
        QCOMPARE(fileContent(path), edited);

        HostCommandRecorder::clear();
        if (byListing) {
            // Listed as a placeholder, with its own size and time: discovery
            // finds it holding data of its own and keeps that as a conflict copy.
            tidel_file_stat_t stat = listedEntry(_folder->filePath("root"), "f");
            QVERIFY(_vfs->statTypeVirtualFile(&stat, nullptr, _folder->filePath("root")));
            QCOMPARE(stat.type, ItemTypeVirtualFile);
            QCOMPARE(stat.size, edited.size());
            QVERIFY(stat.modtime != 1500000000);
        } else {
            _vfs->hydrate(path);
            QVERIFY(HostCommandRecorder::commands().filter("MAKE_AVAILABLE_LOCALLY_DIRECT:").isEmpty());
        }
        // Never uploaded as the synced file's new version: still marked, not
        // a placeholder's content, and recorded as the placeholder it becomes.
        QCOMPARE(fileContent(path), edited);
        QCOMPARE(status(path), QByteArray("D"));
        QVERIFY(!_vfs->isDehydratedPlaceholder(path, true));
        QCOMPARE(record("f")._type, ItemTypeVirtualFile);
    }

    // An edit that comes while a file is being dehydrated, at any step, is
    // kept: the path holds the user's bytes and is not marked online only.
    void editDuringDehydration_data()
    {
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<QString>("edit"); // "replace": saved beside and renamed over; "write": in place

        QTest::newRow("replaced before the file is opened") << FileCall::Open << "replace";
        QTest::newRow("written before the file is opened") << FileCall::Open << "write";
        QTest::newRow("replaced before its status is written") << FileCall::SetAttribute << "replace";
        QTest::newRow("written before its status is written") << FileCall::SetAttribute << "write";
        QTest::newRow("replaced before the content goes") << FileCall::Truncate << "replace";
        QTest::newRow("replaced before the times are restored") << FileCall::SetTimes << "replace";
    }

    void editDuringDehydration()
    {
        QFETCH(FileCall, call);
        QFETCH(QString, edit);
        QVERIFY(startVfs({ "root/f:F:U" }));
        QVERIFY(writeRecord("f", ItemTypeFile));
        const QString path = rootPath("f");
        const QByteArray saved = edit == "replace" ? QByteArray("the user's new version") : QByteArray("content, edited");

        FileCallFault fault(path, call, 1, [&] {
            if (edit == "replace") {
                const QString beside = path + QStringLiteral(".saving");
                if (!writeFile(beside, saved) || ::rename(beside.toUtf8().constData(), path.toUtf8().constData()) != 0)
                    qWarning() << "Could not save" << path;
            } else {
                QFile file(path);
                if (!file.open(QIODevice::ReadWrite) || !file.seek(7) || file.write(", edited") != 8)
                    qWarning() << "Could not write to" << path;
            }
            return 0;
        });
        _vfs->dehydrate(path, false);
        QVERIFY(fault.hasActed());
        QCOMPARE(fileContent(path), saved);
        QVERIFY2(status(path) != "O", status(path).constData());
        if (edit == "write")
            QCOMPARE(status(path), QByteArray("F"));
    }

    // A hydration queued while the file was pinned to stay local, or a
    // listing, that comes to a file a worker is dehydrating waits for that
    // dehydration. Finishing it meanwhile, as one left half-way, makes a second
    // writer of the file's size, times and status: the worker then finds the
    // file changed and marks it hydrated again, its content gone. The
    // hydration afterwards asks the host for nothing: the file is pinned
    // online only by then.
    void visitDuringDehydrationWaits_data()
    {
        QTest::addColumn<QString>("visitor");
        QTest::newRow("hydration") << "hydration";
        QTest::newRow("listing") << "listing";
    }
    void visitDuringDehydrationWaits()
    {
        QFETCH(QString, visitor);
        QVERIFY(startVfs({ "root/f:F:U" }));
        const QString path = rootPath("f");
        // A time with nanoseconds, which the sync's record does not keep.
        const timespec times[2] = { { 1500000000, 500000000 }, { 1500000000, 500000000 } };
        QCOMPARE(::utimensat(AT_FDCWD, path.toUtf8().constData(), times, 0), 0);
        QVERIFY(writeRecord("f", ItemTypeFile));
        const qint64 size = QFileInfo(path).size();
        QVERIFY(size > 0);

        std::promise<void> visitEnded;
        std::future<void> visitEnd = visitEnded.get_future();
        tidel_file_stat_t listed = listedEntry(_folder->filePath("root"), "f");
        std::thread visiting;
        // Once the file is marked as being dehydrated, its content still there.
        FileCallFault fault(path, FileCall::Sync, 1, [&] {
            visiting = std::thread([&] {
                if (visitor == "hydration")
                    _vfs->hydrate(path);
                else
                    _vfs->statTypeVirtualFile(&listed, nullptr, _folder->filePath("root"));
                visitEnded.set_value();
            });
            // A visitor that does not wait gets its chance to do its work here.
            visitEnd.wait_for(std::chrono::seconds(2));
            return 0;
        });
        _vfs->dehydrate(path, false);
        QVERIFY(visitEnd.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        visiting.join();
        QVERIFY(fault.hasActed());

        QCOMPARE(status(path), QByteArray("O"));
        QCOMPARE(QFileInfo(path).size(), size);
        QCOMPARE(fileContent(path), QByteArray(int(size), '\0'));
        QCOMPARE(record("f")._type, ItemTypeVirtualFile);
        if (visitor == "hydration")
            QVERIFY(HostCommandRecorder::commands().filter("MAKE_AVAILABLE_LOCALLY_DIRECT:").isEmpty());
        else
            QCOMPARE(listed.type, ItemTypeVirtualFile);
    }

    // Stopping the folder, or deleting the object, waits for a busy worker;
    // afterwards no worker runs, and a stopped folder queues nothing more.
    void busyWorkerIsWaitedFor_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("stop") << false;
        QTest::newRow("destruction") << true;
    }

    void busyWorkerIsWaitedFor()
    {
        QFETCH(bool, destroy);
        QVERIFY(startVfs({ "root/f:O:P" }));
        QVERIFY(writeRecord("f", ItemTypeVirtualFile));
        // A thread takes its name once it runs, a moment after it was started.
        QTRY_COMPARE(workerThreads(), 10);
        HostCommandRecorder::holdCommandsStartingWith("MAKE_AVAILABLE_LOCALLY_DIRECT:");
        auto releaseOnFailure = qScopeGuard([] { HostCommandRecorder::releaseHeld(); });
        _vfs->fileStatusChanged(rootPath("f"), SyncFileStatus::Sync);
        QVERIFY(HostCommandRecorder::waitForHeldCommand(std::chrono::seconds(10)));

        // Another thread lets the worker go; which came first shows whether
        // the host's call waited. One that does not wait is over at once.
        std::mutex mutex;
        std::condition_variable ended;
        int sequence = 0;
        int releasedAt = 0;
        int returnedAt = 0;
        std::thread releaser([&] {
            std::unique_lock<std::mutex> lock(mutex);
            ended.wait_for(lock, std::chrono::milliseconds(500), [&] { return returnedAt != 0; });
            releasedAt = ++sequence;
            HostCommandRecorder::releaseHeld();
        });
        if (destroy)
            _vfs.reset();
        else
            _vfs->stop();
        {
            std::lock_guard<std::mutex> lock(mutex);
            returnedAt = ++sequence;
            ended.notify_all();
        }
        releaser.join();
        QVERIFY2(releasedAt < returnedAt, "returned while a worker was still busy");
        // Each thread has finished its work; the system lets it go a moment later.
        QTRY_COMPARE(workerThreads(), 0);
        QVERIFY(!record("f")._hydrating); // the worker finished its path
        if (destroy)
            return;

        // Stopped, the folder queues nothing for the placeholder still pinned,
        // nor does it write to the journal, which may go.
        _vfs->fileStatusChanged(rootPath("f"), SyncFileStatus::Sync);
        QVERIFY(pending(NMB::WorkerInfo::Hydration).isEmpty());
        QVERIFY(!record("f")._hydrating);
        QVERIFY(setAttribute(rootPath("f"), WispExtConnector::statusAttributeName, "F"));
        _vfs->fileStatusChanged(rootPath("f"), SyncFileStatus::Ok);
        QCOMPARE(record("f")._type, ItemTypeVirtualFile);
        _journal.reset();
        _vfs->fileStatusChanged(rootPath("f"), SyncFileStatus::Sync);
        _vfs->fileStatusChanged(rootPath("f"), SyncFileStatus::Ok);
        QVERIFY(pending(NMB::WorkerInfo::Hydration).isEmpty());
    }

    // The engine's dehydration of an item goes through the same work.
    void dehydratePlaceholder_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("dehydrated");
        QTest::newRow("hydrated") << "f:F:U" << true;
        QTest::newRow("online only") << "f:O:U" << false;
        QTest::newRow("ordinary file") << "f:-:-" << false;
    }

    void dehydratePlaceholder()
    {
        QFETCH(QString, entry);
        QFETCH(bool, dehydrated);
        QVERIFY(startVfs({ "root/" + entry }));
        QVERIFY(writeRecord("f", ItemTypeFile));
        const QByteArray statusBefore = status(rootPath("f"));
        // The server's version is the one synced.
        LNT::SyncFileItem item;
        item._file = QStringLiteral("f");
        item._size = QFileInfo(rootPath("f")).size();
        item._modtime = QFileInfo(rootPath("f")).lastModified().toSecsSinceEpoch();
        _vfs->dehydratePlaceholder(item, true);
        QCOMPARE(status(rootPath("f")), dehydrated ? QByteArray("O") : statusBefore);
        QCOMPARE(fileContent(rootPath("f")), dehydrated ? QByteArray(7, '\0') : QByteArray("content"));
        QCOMPARE(record("f")._type, dehydrated ? ItemTypeVirtualFile : ItemTypeFile);
    }

    // The engine dehydrates files that the workers are dehydrating too, as
    // when the status tracker announces a pin change while a run works on it:
    // each file ends a placeholder once, recorded as one.
    void engineAndWorkersDehydrateAtOnce()
    {
        constexpr int fileCount = 40;
        QStringList tree;
        for (int index = 0; index < fileCount; ++index)
            tree.append(QStringLiteral("root/f%1:F:U").arg(index));
        QVERIFY(startVfs(tree));
        for (int index = 0; index < fileCount; ++index)
            QVERIFY(writeRecord(QStringLiteral("f%1").arg(index), ItemTypeFile));

        for (int index = 0; index < fileCount; ++index) {
            const QString name = QStringLiteral("f%1").arg(index);
            _vfs->fileStatusChanged(rootPath(name), SyncFileStatus::Sync);
            // The engine's item is the server's version, the one the journal
            // records: the file itself may be half-way through a worker's
            // dehydration (emptied, its size not back yet) when it is read.
            const SyncJournalFileRecord synced = record(name);
            LNT::SyncFileItem item;
            item._file = name;
            item._size = synced._fileSize;
            item._modtime = synced._modtime;
            _vfs->dehydratePlaceholder(item, false);
            QCOMPARE(status(rootPath(name)), QByteArray("O"));
        }
        QTRY_VERIFY(queuedOnce(NMB::WorkerInfo::Dehydration).isEmpty());
        for (int index = 0; index < fileCount; ++index) {
            const QString name = QStringLiteral("f%1").arg(index);
            QCOMPARE(status(rootPath(name)), QByteArray("O"));
            QCOMPARE(fileContent(rootPath(name)), QByteArray(7, '\0'));
            QCOMPARE(record(name)._type, ItemTypeVirtualFile);
        }
    }

    // Workers change the type and hydrating flag of records that the engine
    // writes at the same time (checksums, local metadata): neither writer's
    // values may be lost.
    void workersAndEngineWriteTheSameRecords()
    {
        constexpr int filesPerKind = 100;
        QStringList tree;
        for (int i = 0; i < filesPerKind; ++i)
            tree << QStringLiteral("root/h%1:O:P").arg(i) << QStringLiteral("root/d%1:F:U").arg(i);
        QVERIFY(startVfs(tree));
        QStringList names;
        for (int i = 0; i < filesPerKind; ++i)
            names << QStringLiteral("h%1").arg(i) << QStringLiteral("d%1").arg(i);
        QHash<QString, SyncJournalFileRecord> written;
        for (const QString &name : std::as_const(names)) {
            QVERIFY(writeRecord(name, ItemTypeFile));
            written.insert(name, record(name));
        }

        // The engine writes until the workers are done, recording what it wrote last.
        std::atomic<bool> engineFailed { false };
        std::atomic<bool> stopEngine { false };
        QHash<QString, int> lastRound;
        std::unique_ptr<QThread> engine(QThread::create([&] {
            for (int round = 1; !stopEngine; ++round) {
                for (const QString &name : std::as_const(names)) {
                    const SyncJournalFileRecord &base = written.value(name);
                    if (!_journal->updateFileRecordChecksum(name, "sum-" + QByteArray::number(round), "SHA1")
                        || !_journal->updateLocalMetadata(name, base._modtime, base._fileSize, quint64(1000 + round)))
                        engineFailed = true;
                    lastRound[name] = round;
                }
            }
        }));
        engine->start();
        for (const QString &name : std::as_const(names))
            _vfs->fileStatusChanged(rootPath(name), SyncFileStatus::Sync);

        const auto workDone = [&] {
            for (const QString &name : std::as_const(names)) {
                const SyncJournalFileRecord current = record(name);
                if (current._type != ItemTypeVirtualFile || current._hydrating)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(workDone(), 60000);
        stopEngine = true;
        QVERIFY(engine->wait(QDeadlineTimer(60000)));
        QVERIFY(!engineFailed);
        for (const QString &name : std::as_const(names)) {
            const SyncJournalFileRecord current = record(name);
            QCOMPARE(current._checksumHeader, "SHA1:sum-" + QByteArray::number(lastRound.value(name)));
            QCOMPARE(current._inode, quint64(1000 + lastRound.value(name)));
            QCOMPARE(current._type, ItemTypeVirtualFile);
            QCOMPARE(current._etag, written.value(name)._etag);
            if (name.startsWith('d'))
                QCOMPARE(status(rootPath(name)), QByteArray("O"));
        }
        const QStringList requests =
            HostCommandRecorder::commands().filter(QRegularExpression("^MAKE_AVAILABLE_LOCALLY_DIRECT:"));
        QCOMPARE(requests.size(), filesPerKind);
    }

    // An excluded path is marked; one that finished syncing has its record
    // aligned.
    void otherStatuses()
    {
        QVERIFY(startVfs({ "root/x:F:P", "root/f:F:P" }));
        QVERIFY(writeRecord("f", ItemTypeVirtualFile));
        _vfs->fileStatusChanged(rootPath("x"), SyncFileStatus::Excluded);
        QCOMPARE(pin(rootPath("x")), QByteArray("E"));
        _vfs->fileStatusChanged(rootPath("f"), SyncFileStatus::Ok);
        QCOMPARE(record("f")._type, ItemTypeFile);
        for (auto tag : { SyncFileStatus::Nop, SyncFileStatus::Ignore, SyncFileStatus::Error, SyncFileStatus::Online })
            _vfs->fileStatusChanged(rootPath("x"), tag);
        QCOMPARE(pin(rootPath("x")), QByteArray("E"));
    }

    // The host's download completes a placeholder: the journal then says it
    // is a file to keep, and names the inode the content came under (the
    // placeholder's is freed, for any new file to take).
    void fetchCompletionUpdatesTheJournal()
    {
        QVERIFY(startVfs({ "root/f:O:U" }));
        QVERIFY(holdZeros(rootPath("f")));
        QVERIFY(writeRecord("f", ItemTypeVirtualFile));
        _journal->internalPinStates().setForPath("", PinState::CloudOnly);
        const QString download = _folder->filePath("download.tmp");
        QFile file(download);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("content"), 7);
        file.close();

        bool canceled = true, finished = false;
        QVERIFY(_vfs->updateFetchStatus(download, rootPath("f"), 3, canceled, finished, true));
        QVERIFY(!finished);
        QCOMPARE(record("f")._type, ItemTypeVirtualFile);
        const SyncJournalFileRecord before = record("f");
        QVERIFY(_vfs->updateFetchStatus(download, rootPath("f"), 7, canceled, finished, true));
        QVERIFY(finished);
        SyncJournalFileRecord expected = before;
        expected._type = ItemTypeFile;
        QVERIFY(LNT::FileSystem::getInode(rootPath("f"), &expected._inode));
        QVERIFY(expected._inode != before._inode);
        QCOMPARE(record("f"), expected);
        QCOMPARE(journalPin("f"), PinState::KeepLocal);
        QCOMPARE(fileContent(rootPath("f")), QByteArray("content"));
    }
};

QTEST_GUILESS_MAIN(TestVfsMacJournal)
#include "testvfsmacjournal.moc"
