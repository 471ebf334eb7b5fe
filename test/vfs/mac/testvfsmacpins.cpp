// Pin changes and the host's hydrations in the macOS mode, synced by the
// engine against the test server, with the plug-in's Vfs, the fake extension
// and a real journal. Where the host connects the engine's status tracker to
// the plug-in, the plug-in's workers dehydrate and repair entries while the
// engine works on them too.

#include "account.h"
#include "attributefolder.h"
#include "davserver.h"
#include "discoverydriver.h"
#include "enginerun.h"
#include "fakewispextension.h"
#include "filesystem.h"
#include "isolatedhome.h"
#include "platform/extendedattributes.h"
#include "platform/filecalls.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "vfsmac.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace LNT;
using namespace LNT::Test;
using NMB::Platform::FileCall;
using WispTest::fileContent;

namespace {

const QString serviceName = QStringLiteral("com.corvane.test.wisp.pins");
constexpr qint64 past = 1500000000;

/// "status/pin" of a path, "-" for a missing attribute.
QString marks(const QString &path)
{
    const QByteArray status = WispTest::attribute(path, NMB::WispExtConnector::statusAttributeName);
    const QByteArray pin = WispTest::attribute(path, NMB::WispExtConnector::pinStateAttributeName);
    return QString::fromLatin1(status.isNull() ? "-" : status) + QLatin1Char('/')
        + QString::fromLatin1(pin.isNull() ? "-" : pin);
}

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

/// Writes the content over what the file held, in place: its inode and
/// attributes stay, as with a program that saves into the file.
bool overwriteInPlace(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite | QIODevice::Truncate) && file.write(content) == content.size();
}

/// The inode of the path; 0 when it cannot be read.
quint64 inodeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(path.toUtf8().constData(), &status) == 0 ? quint64(status.st_ino) : 0;
}

/// Removes the plug-in's marks from the file.
bool removeMarks(const QString &path)
{
    const int descriptor = NMB::Platform::open(path.toUtf8().constData(), O_RDWR);
    if (descriptor < 0)
        return false;
    bool removed = true;
    for (const char *name : { NMB::WispExtConnector::statusAttributeName, NMB::WispExtConnector::pinStateAttributeName })
        removed = NMB::Platform::fremovexattr(descriptor, name) == 0 && removed;
    return NMB::Platform::close(descriptor) == 0 && removed;
}

enum class Tracker {
    Disconnected,
    Connected, ///< the status tracker's changes reach the plug-in, as in the host
};

/// A sync folder in the macOS mode against the test server, and the engine
/// that syncs it.
class PinnedFolder
{
public:
    /// The plug-in is stopped before the journal goes, as the host does: the
    /// engine's discovery may hold it beyond its pointer here, and its workers
    /// would go on using the journal.
    ~PinnedFolder() { stopPlugin(); }

    /// Starts the plug-in on the folder; false (a test failure logged) when
    /// something went wrong.
    bool start(Tracker tracker)
    {
        [&] {
            QVERIFY(fixture.isValid());
            REQUIRE_USER_ATTRIBUTES_IN_PATH(fixture.localPath());
            fixture.account()->setDavUser(fixture.dav().user());
        }();
        _tracker = tracker;
        return !QTest::currentTestFailed() && restart();
    }

    /// A new plug-in and engine on the folder, as the next process has.
    bool restart()
    {
        stopPlugin();
        [&] {
            vfs.reset(new NMB::VfsMac(&HostCommandRecorder::record));
            VfsSetupParams params;
            params.localPath = fixture.localPath();
            params.journal = &fixture.journal();
            params.account = fixture.account();
            params.folderKey = QStringLiteral("pins");
            QString setupError;
            QVERIFY(vfs->start(params, setupError));
            SyncOptions options;
            options._vfs = vfs;
            engine = std::make_unique<SyncEngine>(
                fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
            engine->setOptions(options);
            if (_tracker == Tracker::Connected) {
                QObject::connect(&engine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged,
                    vfs.data(), &Vfs::fileStatusChanged);
            }
        }();
        return !QTest::currentTestFailed();
    }

    /// One engine run, then waits until the plug-in's workers have ended the
    /// dehydrations it queued; true when the run reported success and no item
    /// failed (the failures logged otherwise).
    bool sync()
    {
        failures.clear();
        const bool succeeded = runOnce(*engine, failures);
        if (!QTest::qWaitFor([this] { return dehydrationsEnded(); }, 60000))
            qWarning("The plug-in's dehydrations did not end");
        if (!failures.isEmpty())
            qWarning("%s", qPrintable(failures.join(QLatin1Char('\n'))));
        return succeeded && failures.isEmpty() && dehydrationsEnded();
    }

    /// One engine run, as `sync`, in which conflicts are expected: true when
    /// the run reported success and no item failed otherwise. Each run names
    /// the conflict copies it finds (conflicts and ignored files are listed
    /// in `conflicts`, the other failures in `failures`).
    bool syncWithConflicts()
    {
        failures.clear();
        conflicts.clear();
        QObject context;
        QObject::connect(engine.get(), &SyncEngine::itemCompleted, &context, [this](const SyncFileItemPtr &item) {
            const QString text = item->_file + QStringLiteral(": ") + item->_errorString;
            if (item->_status == SyncFileItem::Conflict || item->_status == SyncFileItem::FileIgnored)
                conflicts.append(text);
            else if (item->_status != SyncFileItem::Success && item->_status != SyncFileItem::NoStatus)
                failures.append(text);
        });
        QStringList ignored;
        const bool succeeded = runOnce(*engine, ignored);
        if (!QTest::qWaitFor([this] { return dehydrationsEnded(); }, 60000))
            qWarning("The plug-in's dehydrations did not end");
        if (!failures.isEmpty())
            qWarning("%s", qPrintable(failures.join(QLatin1Char('\n'))));
        return succeeded && failures.isEmpty() && dehydrationsEnded();
    }

    bool dehydrationsEnded()
    {
        NMB::WorkerInfo &queue = vfsMac()->workQueue(NMB::WorkerInfo::Dehydration);
        std::lock_guard<std::mutex> locker(queue._lock);
        return queue._pendingPaths.empty() && queue._pathsQueuedOnce.isEmpty();
    }

    NMB::VfsMac *vfsMac() const { return static_cast<NMB::VfsMac *>(vfs.data()); }
    QString local(const QString &relative = QString()) const { return fixture.localPath(relative); }
    RemoteTree &server() { return fixture.remote(); }
    SyncJournalFileRecord record(const QString &relative)
    {
        SyncJournalFileRecord found;
        fixture.journal().getFileRecord(relative, &found);
        return found;
    }
    /// Hidden files left in a folder of the sync folder, journal files aside.
    QStringList leftovers(const QString &folder = QString())
    {
        QStringList found;
        const QStringList names = QDir(local(folder)).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            if (name.startsWith(QLatin1Char('.')) && !name.startsWith(QStringLiteral(".sync_")))
                found.append(name);
        }
        return found;
    }

    /// Another process completes the host's hydration of the file from
    /// `download` and dies at the call; false (a test failure logged) if it
    /// did not.
    bool killHydrationAt(const QString &file, const QString &download, FileCall call, int occurrence)
    {
        [&] {
            // The journal is the dying process's now, as it would be the host's.
            const QString journalPath = fixture.journal().databaseFilePath();
            fixture.journal().close();
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QString::fromLocal8Bit(qgetenv("WISP_HYDRATION_CHILD")),
                { serviceName, fixture.localPath(), journalPath, file, download, QString::number(int(call)),
                    QString::number(occurrence) });
            QVERIFY2(child.waitForStarted(60000), qPrintable(child.errorString()));
            QVERIFY2(child.waitForFinished(60000), "the hydrating process did not end");
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        }();
        return !QTest::currentTestFailed();
    }

    DiscoveryDriver fixture;
    QSharedPointer<Vfs> vfs;
    std::unique_ptr<SyncEngine> engine;
    QStringList failures;
    QStringList conflicts;

private:
    void stopPlugin()
    {
        engine.reset();
        if (vfs)
            vfs->stop(); // returns once every worker has ended
        vfs.reset();
    }

    Tracker _tracker = Tracker::Disconnected;
};

} // namespace

/// How the user writes into an online-only file, and what happens around it.
enum class OnlineOnlyWrite {
    AppendedBeforeItsRecord, ///< to a new placeholder whose record a killed run did not write
    AppendedThenServerChange, ///< then the server's version changes
    OverwrittenThenPinned, ///< the same size in place, then pinned to stay local
    AppendedThenServerGrowsThenPinned, ///< then the server's version grows, then pinned
};

/// What the user does with an online-only file whose placeholder they fill
/// with zeros of another length, and what happens around it.
enum class ZeroFill {
    Alone, ///< nothing else
    ThenServerChange, ///< then the server's version changes
    ThenPinned, ///< then the file is pinned to stay local
};

/// What becomes of a file whose hydration a killed run left half-written.
enum class HydratingFileAct {
    Renamed,
    Removed,
};

Q_DECLARE_METATYPE(Tracker)
Q_DECLARE_METATYPE(ZeroFill)
Q_DECLARE_METATYPE(HydratingFileAct)
Q_DECLARE_METATYPE(OnlineOnlyWrite)
Q_DECLARE_METATYPE(NMB::Platform::FileCall)

class TestVfsMacPins : public QObject
{
    Q_OBJECT

    IsolatedHome _home;
    std::shared_ptr<FakeWispExtension> _fake;

private slots:
    void initTestCase()
    {
        QVERIFY(_home.enter());
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        QCoreApplication::instance()->setProperty("WispExtMachName", serviceName);
        _fake = FakeWispExtension::create(serviceName);
    }

    // A file pinned online-only while the server got a new version of it: the
    // placeholder stands for the version the journal records, and pinning the
    // file again brings that version in one run.
    void dehydrationMeetsServerChange_data()
    {
        QTest::addColumn<Tracker>("tracker");
        QTest::newRow("engine alone") << Tracker::Disconnected;
        QTest::newRow("tracker connected") << Tracker::Connected;
    }
    void dehydrationMeetsServerChange()
    {
        QFETCH(Tracker, tracker);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        QVERIFY(folder.server().addFile(QStringLiteral("f.txt"), "first version", past));
        const QString file = folder.local(QStringLiteral("f.txt"));
        QVERIFY(folder.sync());
        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QVERIFY(folder.sync());
        QCOMPARE(fileContent(file), QByteArray("first version"));

        const QByteArray second = "the second version, longer";
        const qint64 secondTime = past + 1000;
        QTemporaryDir staging;
        const QString source = staging.filePath(QStringLiteral("second"));
        QVERIFY(WispTest::writeFile(source, second));
        QVERIFY(folder.server().writeFile(QStringLiteral("f.txt"), source, secondTime, secondTime));
        QVERIFY(folder.vfs->setPinStateInFS(file, false));
        QVERIFY(folder.sync());

        QCOMPARE(marks(file), QStringLiteral("O/U"));
        QCOMPARE(fileContent(file), QByteArray(second.size(), '\0'));
        const SyncJournalFileRecord record = folder.record(QStringLiteral("f.txt"));
        QVERIFY(record.isValid());
        QCOMPARE(record._type, ItemTypeVirtualFile);
        const QFileInfo placeholder(file);
        QCOMPARE(placeholder.size(), record._fileSize);
        QCOMPARE(placeholder.lastModified().toSecsSinceEpoch(), record._modtime);
        QCOMPARE(record._modtime, secondTime);

        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QVERIFY(folder.sync());
        QCOMPARE(fileContent(file), second);
        QCOMPARE(marks(file), QStringLiteral("F/P"));
        QCOMPARE(folder.leftovers(), QStringList());
        QCOMPARE(folder.record(QStringLiteral("f.txt"))._type, ItemTypeFile);
        QVERIFY(folder.sync());
        QCOMPARE(fileContent(file), second);
    }

    // Nothing stops the user from writing into an online-only file. What
    // they wrote is theirs: kept as a conflict copy, a plain file, beside the
    // server's content; never cut by a metadata update, never hydrated over,
    // never uploaded as the server's; and the runs complete.
    void userWritesIntoOnlineOnlyFile_data()
    {
        QTest::addColumn<OnlineOnlyWrite>("write");
        QTest::addColumn<Tracker>("tracker");
        for (const Tracker tracker : { Tracker::Disconnected, Tracker::Connected }) {
            const char *with = tracker == Tracker::Connected ? ", tracker connected" : "";
            QTest::addRow("appended before its record%s", with) << OnlineOnlyWrite::AppendedBeforeItsRecord << tracker;
            QTest::addRow("appended, then a server change%s", with) << OnlineOnlyWrite::AppendedThenServerChange << tracker;
            QTest::addRow("overwritten, then pinned%s", with) << OnlineOnlyWrite::OverwrittenThenPinned << tracker;
            QTest::addRow("appended, the server's grows, then pinned%s", with)
                << OnlineOnlyWrite::AppendedThenServerGrowsThenPinned << tracker;
        }
    }
    void userWritesIntoOnlineOnlyFile()
    {
        QFETCH(OnlineOnlyWrite, write);
        QFETCH(Tracker, tracker);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        const QString name = QStringLiteral("w.txt");
        const QString file = folder.local(name);
        const QByteArray original = "the server's version of the file\n";
        QVERIFY(folder.server().addFile(name, original, past));
        QVERIFY(folder.sync());
        QCOMPARE(marks(file), QStringLiteral("O/U"));

        if (write == OnlineOnlyWrite::AppendedBeforeItsRecord) {
            // What a run killed right after the placeholder took its name leaves.
            QVERIFY(folder.fixture.journal().deleteFileRecord(name));
        }
        QByteArray written = QByteArray(original.size(), '\0') + "the user's line\n";
        if (write == OnlineOnlyWrite::OverwrittenThenPinned) {
            written = "typed over, in the file's place\n";
            written.resize(original.size(), '.');
            QVERIFY(WispTest::writeFile(file, written));
        } else {
            QFile appended(file);
            QVERIFY(appended.open(QIODevice::Append));
            QCOMPARE(appended.write("the user's line\n"), qint64(16));
            appended.close();
        }
        QCOMPARE(marks(file), QStringLiteral("O/U"));

        QByteArray serverVersion = original;
        if (write == OnlineOnlyWrite::AppendedThenServerChange || write == OnlineOnlyWrite::AppendedThenServerGrowsThenPinned) {
            serverVersion = randomBytes(64 * 1024);
            QTemporaryDir staging;
            const QString source = staging.filePath(QStringLiteral("new"));
            QVERIFY(WispTest::writeFile(source, serverVersion));
            QVERIFY(folder.server().writeFile(name, source, past + 100, past + 100));
        }
        const bool pinned = write == OnlineOnlyWrite::OverwrittenThenPinned
            || write == OnlineOnlyWrite::AppendedThenServerGrowsThenPinned;
        if (pinned) {
            QVERIFY(folder.vfs->setPinStateInFS(file, true));
            if (write == OnlineOnlyWrite::OverwrittenThenPinned) {
                // The host completes a hydration it was asked for: it does not
                // replace what the user wrote.
                QTemporaryDir downloads;
                const QString download = downloads.filePath(name);
                QVERIFY(WispTest::writeFile(download, original));
                bool canceled = false, finished = false;
                QVERIFY(!folder.vfs->updateFetchStatus(download, file, original.size(), canceled, finished, true));
                QCOMPARE(fileContent(file), written);
                QCOMPARE(marks(file), QStringLiteral("O/P"));
            }
        }
        const QByteArray serverEtag = folder.server().find(name)->etag;

        const auto copies = [&] {
            return QDir(folder.local()).entryList({ QStringLiteral("w (conflicted copy*") }, QDir::Files);
        };
        for (int run = 1; run <= 3; ++run) {
            const QString which = QStringLiteral("run %1").arg(run);
            QVERIFY2(folder.syncWithConflicts(), qPrintable(which));
            QCOMPARE(folder.server().find(name)->etag, serverEtag);
            QVERIFY2(fileContent(folder.fixture.remote().contentPath(name)) == serverVersion, qPrintable(which));
            const QStringList found = copies();
            QVERIFY2(found.size() == 1, qPrintable(which + QStringLiteral(": ") + found.join(QStringLiteral(", "))));
            const QString copy = folder.local(found.first());
            QVERIFY2(fileContent(copy) == written, qPrintable(which + QStringLiteral(": the user's bytes are not in the copy")));
            QCOMPARE(marks(copy), QStringLiteral("-/-"));
            // Without a record the user's file is an ordinary one of theirs,
            // beside which the server's content is downloaded.
            if (pinned || write == OnlineOnlyWrite::AppendedBeforeItsRecord) {
                QVERIFY2(fileContent(file) == serverVersion, qPrintable(which));
                QCOMPARE(marks(file), QStringLiteral("F/P"));
            } else {
                QCOMPARE(fileContent(file), QByteArray(serverVersion.size(), '\0'));
                QCOMPARE(marks(file), QStringLiteral("O/U"));
                QCOMPARE(folder.record(name)._type, ItemTypeVirtualFile);
            }
            QCOMPARE(folder.leftovers(), QStringList());
        }

        // The server's content comes whole when the file is pinned. (Not
        // with the tracker: the hydration it has the workers queue would
        // outlive the test's folder.)
        if (tracker == Tracker::Connected)
            return;
        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QVERIFY(folder.syncWithConflicts());
        QVERIFY(fileContent(file) == serverVersion);
        QCOMPARE(folder.server().find(name)->etag, serverEtag);
    }

    // The server replaced an online-only file by a folder: the placeholder
    // makes way for the folder, whose files arrive as placeholders; what the
    // user wrote into the placeholder is kept as a conflict copy. Each run
    // succeeds, and the next one has nothing left to do.
    void serverFolderInPlaceholdersPlace_data()
    {
        QTest::addColumn<Tracker>("tracker");
        QTest::addColumn<bool>("typedInto");
        for (const Tracker tracker : { Tracker::Disconnected, Tracker::Connected }) {
            const char *with = tracker == Tracker::Connected ? ", tracker connected" : "";
            QTest::addRow("placeholder%s", with) << tracker << false;
            QTest::addRow("placeholder typed into%s", with) << tracker << true;
        }
    }
    void serverFolderInPlaceholdersPlace()
    {
        QFETCH(Tracker, tracker);
        QFETCH(bool, typedInto);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        const QString file = folder.local(QStringLiteral("a.txt"));
        const QByteArray original = "the server's file, soon a folder\n";
        QVERIFY(folder.server().addFile(QStringLiteral("a.txt"), original, past));
        QVERIFY(folder.sync());
        QCOMPARE(marks(file), QStringLiteral("O/U"));
        QByteArray typed;
        if (typedInto) {
            typed = QByteArray("typed over the placeholder\n").leftJustified(original.size(), '.');
            QVERIFY(WispTest::writeFile(file, typed));
        }

        QVERIFY(folder.server().remove(QStringLiteral("a.txt")));
        QVERIFY(folder.server().addFolder(QStringLiteral("a.txt"), past + 10));
        QVERIFY(folder.server().addFile(QStringLiteral("a.txt/b.txt"), "inside the folder", past + 10));
        for (int run = 1; run <= 2; ++run) {
            const QString which = QStringLiteral("run %1").arg(run);
            QVERIFY2(folder.syncWithConflicts(), qPrintable(which));
            QVERIFY2(QFileInfo(file).isDir(), qPrintable(which));
            const QString inside = folder.local(QStringLiteral("a.txt/b.txt"));
            QCOMPARE(marks(inside), QStringLiteral("O/U"));
            QCOMPARE(fileContent(inside), QByteArray(17, '\0'));
            QCOMPARE(folder.record(QStringLiteral("a.txt"))._type, ItemTypeDirectory);
            const QStringList copies = QDir(folder.local()).entryList({ QStringLiteral("a (conflicted copy*") }, QDir::Files);
            if (typedInto) {
                QVERIFY2(copies.size() == 1, qPrintable(which + QStringLiteral(": ") + copies.join(QStringLiteral(", "))));
                QCOMPARE(fileContent(folder.local(copies.first())), typed);
            } else {
                QVERIFY2(copies.isEmpty(), qPrintable(which + QStringLiteral(": ") + copies.join(QStringLiteral(", "))));
            }
        }
        QCOMPARE(fileContent(folder.server().contentPath(QStringLiteral("a.txt/b.txt"))), QByteArray("inside the folder"));
    }

    // A file pinned to stay local inside a folder pinned online only: the
    // repairs the tracker asks for on the folder keep the file's own pin.
    void keepLocalFileInOnlineOnlyFolder()
    {
        PinnedFolder folder;
        QVERIFY(folder.start(Tracker::Connected));
        QVERIFY(folder.server().addFolder(QStringLiteral("A"), past));
        QVERIFY(folder.server().addFile(QStringLiteral("A/keep.txt"), "keep me here", past));
        QVERIFY(folder.server().addFile(QStringLiteral("A/other.txt"), "online only", past));
        QVERIFY(folder.sync());
        const QString keep = folder.local(QStringLiteral("A/keep.txt"));
        const QString other = folder.local(QStringLiteral("A/other.txt"));
        QCOMPARE(marks(folder.local(QStringLiteral("A"))), QStringLiteral("O/U"));
        QCOMPARE(marks(keep), QStringLiteral("O/U"));
        // The sync folder itself is kept local; only A is online only.
        QVERIFY(folder.vfs->setPinStateInFS(folder.local(), true));
        QVERIFY(folder.vfs->setPinState(QString(), PinState::KeepLocal));

        QVERIFY(folder.vfs->setPinStateInFS(keep, true));
        for (int run = 1; run <= 3; ++run) {
            QVERIFY2(folder.sync(), qPrintable(QStringLiteral("run %1").arg(run)));
            QCOMPARE(marks(keep), QStringLiteral("F/P"));
            QCOMPARE(fileContent(keep), QByteArray("keep me here"));
            QCOMPARE(folder.record(QStringLiteral("A/keep.txt"))._type, ItemTypeFile);
            QCOMPARE(*folder.vfs->pinStateInDb(QStringLiteral("A/keep.txt")), PinState::KeepLocal);
            QCOMPARE(marks(other), QStringLiteral("O/U"));
            QCOMPARE(fileContent(other), QByteArray(11, '\0'));
        }
    }

    // Many hydrated files pinned online only at once, with the tracker
    // connected: the engine and the workers both set out to dehydrate each.
    // Every item succeeds, and the journal records a placeholder exactly for
    // the files that are one.
    void manyFilesPinnedOnlineOnly()
    {
        PinnedFolder folder;
        QVERIFY(folder.start(Tracker::Connected));
        constexpr int fileCount = 60;
        QVERIFY(folder.server().addFolder(QStringLiteral("M"), past));
        const auto name = [](int index) { return QStringLiteral("M/f%1.bin").arg(index, 2, 10, QLatin1Char('0')); };
        const auto content = [](int index) { return QByteArray(64 * 1024 + index, char('a' + index % 26)); };
        for (int index = 0; index < fileCount; ++index)
            QVERIFY(folder.server().addFile(name(index), content(index), past));
        QVERIFY(folder.sync());
        QVERIFY(folder.vfs->setPinStateInFS(folder.local(QStringLiteral("M")), true));
        for (int index = 0; index < fileCount; ++index)
            QVERIFY(folder.vfs->setPinStateInFS(folder.local(name(index)), true));
        QVERIFY(folder.sync());
        for (int index = 0; index < fileCount; ++index) {
            const QString found = marks(folder.local(name(index)));
            QVERIFY2(found == QStringLiteral("F/P"), qPrintable(name(index) + QStringLiteral(" is ") + found));
        }

        QVERIFY(folder.vfs->setPinStateInFS(folder.local(QStringLiteral("M")), false));
        for (int index = 0; index < fileCount; ++index)
            QVERIFY(folder.vfs->setPinStateInFS(folder.local(name(index)), false));
        QVERIFY(folder.sync());
        for (int run = 1; run <= 2; ++run) {
            for (int index = 0; index < fileCount; ++index) {
                const QString file = folder.local(name(index));
                const QString where = QStringLiteral("%1 after sync %2").arg(name(index)).arg(run);
                const QString found = marks(file);
                QVERIFY2(found == QStringLiteral("O/U"), qPrintable(where + QStringLiteral(" is ") + found));
                QVERIFY2(QFileInfo(file).size() == content(index).size(), qPrintable(where));
                const SyncJournalFileRecord record = folder.record(name(index));
                QVERIFY2(record._type == ItemTypeVirtualFile, qPrintable(where));
                QVERIFY2(record._fileSize == content(index).size(), qPrintable(where));
                QVERIFY2(record._modtime == past, qPrintable(where));
            }
            QVERIFY(folder.sync());
        }
        // Their content comes back whole.
        for (int index = 0; index < fileCount; ++index)
            QVERIFY(folder.vfs->setPinStateInFS(folder.local(name(index)), true));
        QVERIFY(folder.sync());
        for (int index = 0; index < fileCount; ++index)
            QVERIFY2(fileContent(folder.local(name(index))) == content(index), qPrintable(name(index)));
    }

    // A host's hydration killed halfway leaves its hidden file beside the
    // placeholder. Whatever became of the placeholder's status and pin since
    // (unpinned, repaired, hydrated by a sync), and whether or not the folder
    // was left syncing, the next start removes it.
    void hydrationLeftoverRemovedAtStart_data()
    {
        QTest::addColumn<QByteArray>("fileStatus");
        QTest::addColumn<Tracker>("tracker");
        for (const Tracker tracker : { Tracker::Disconnected, Tracker::Connected }) {
            const char *with = tracker == Tracker::Connected ? ", tracker connected" : "";
            QTest::addRow("left syncing%s", with) << QByteArray("H50") << tracker;
            QTest::addRow("online only%s", with) << QByteArray("O") << tracker;
            QTest::addRow("hydrated%s", with) << QByteArray("F") << tracker;
        }
    }
    void hydrationLeftoverRemovedAtStart()
    {
        QFETCH(QByteArray, fileStatus);
        QFETCH(Tracker, tracker);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        const QByteArray original = randomBytes(10000000);
        QVERIFY(folder.server().addFolder(QStringLiteral("A"), past));
        QVERIFY(folder.server().addFile(QStringLiteral("A/big.bin"), original, past));
        QVERIFY(folder.sync());
        const QString file = folder.local(QStringLiteral("A/big.bin"));
        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QTemporaryDir downloads;
        const QString download = downloads.filePath(QStringLiteral("big.bin"));
        QVERIFY(WispTest::writeFile(download, original));
        QVERIFY(folder.killHydrationAt(QStringLiteral("A/big.bin"), download, FileCall::Write, 2));
        QCOMPARE(folder.leftovers(QStringLiteral("A")), QStringList { QStringLiteral(".big.bin.~hydration") });

        // Unpinned, and whatever status the file took since; the folders
        // above it no longer syncing.
        QVERIFY(WispTest::setAttribute(file, NMB::WispExtConnector::pinStateAttributeName, "U"));
        QVERIFY(WispTest::setAttribute(file, NMB::WispExtConnector::statusAttributeName, fileStatus));
        for (const QString &above : { folder.local(QStringLiteral("A")), folder.local() })
            QVERIFY(WispTest::setAttribute(above, NMB::WispExtConnector::statusAttributeName, "O"));
        QVERIFY(folder.restart());
        QCOMPARE(folder.leftovers(QStringLiteral("A")), QStringList());
    }

    // The host's hydration of f04 dies once its content has taken the
    // placeholder's place: the journal still records the placeholder, with
    // the placeholder's inode, now freed. Another file takes that inode (ext4
    // hands out freed inodes again; here the inode is held by a second link
    // until the user's file is written into it), and the user renames f04.
    // The record found by the inode is no placeholder's: the user's file goes
    // up as the new file it is, and f04's server file stays where it is.
    void freedInodeOfAHydratedPlaceholder_data()
    {
        QTest::addColumn<Tracker>("tracker");
        QTest::addColumn<bool>("placeholderSize");
        for (const Tracker tracker : { Tracker::Disconnected, Tracker::Connected }) {
            const char *with = tracker == Tracker::Connected ? ", tracker connected" : "";
            QTest::addRow("user's file of another size%s", with) << tracker << false;
            QTest::addRow("user's file of the placeholder's size%s", with) << tracker << true;
        }
    }
    void freedInodeOfAHydratedPlaceholder()
    {
        QFETCH(Tracker, tracker);
        QFETCH(bool, placeholderSize);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        const QByteArray f04 = randomBytes(8192);
        const QByteArray f05 = randomBytes(8192);
        QVERIFY(folder.server().addFolder(QStringLiteral("docs"), past));
        QVERIFY(folder.server().addFile(QStringLiteral("docs/f04.txt"), f04, past));
        QVERIFY(folder.server().addFile(QStringLiteral("docs/f05.txt"), f05, past));
        QVERIFY(folder.sync());
        const QString file = folder.local(QStringLiteral("docs/f04.txt"));
        QCOMPARE(marks(file), QStringLiteral("O/U"));

        QTemporaryDir held(folder.local() + QStringLiteral("/../held-XXXXXX"));
        QVERIFY(held.isValid());
        const QString heldLink = held.filePath(QStringLiteral("inode"));
        QCOMPARE(::link(file.toUtf8().constData(), heldLink.toUtf8().constData()), 0);
        const quint64 placeholderInode = inodeOf(file);

        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QTemporaryDir downloads;
        const QString download = downloads.filePath(QStringLiteral("f04.txt"));
        QVERIFY(WispTest::writeFile(download, f04));
        QVERIFY(folder.killHydrationAt(QStringLiteral("docs/f04.txt"), download, FileCall::SetAttribute, 3));
        QVERIFY(fileContent(file) == f04);
        QVERIFY(inodeOf(file) != placeholderInode);
        QCOMPARE(folder.record(QStringLiteral("docs/f04.txt"))._type, ItemTypeVirtualFile);
        QCOMPARE(folder.record(QStringLiteral("docs/f04.txt"))._inode, placeholderInode);

        // A new file of the user's in the freed inode, and f04 renamed.
        QByteArray mine = "the user's own new file\n";
        if (placeholderSize)
            mine = mine.leftJustified(f04.size(), '.');
        QVERIFY(removeMarks(heldLink));
        QVERIFY(overwriteInPlace(heldLink, mine));
        const QString mineFile = folder.local(QStringLiteral("docs/mine.txt"));
        QVERIFY(QFile::rename(heldLink, mineFile));
        QCOMPARE(inodeOf(mineFile), placeholderInode);
        QVERIFY(QFile::rename(file, folder.local(QStringLiteral("docs/f04-ren.txt"))));

        QVERIFY(folder.restart());
        for (int run = 1; run <= 3; ++run) {
            const QString which = QStringLiteral("run %1").arg(run);
            QVERIFY2(folder.sync(), qPrintable(which));
            QVERIFY2(fileContent(folder.server().contentPath(QStringLiteral("docs/mine.txt"))) == mine, qPrintable(which));
            QVERIFY2(fileContent(mineFile) == mine, qPrintable(which));
            QVERIFY2(fileContent(folder.server().contentPath(QStringLiteral("docs/f04.txt"))) == f04, qPrintable(which));
            QVERIFY2(fileContent(folder.server().contentPath(QStringLiteral("docs/f04-ren.txt"))) == f04, qPrintable(which));
            QVERIFY2(fileContent(folder.server().contentPath(QStringLiteral("docs/f05.txt"))) == f05, qPrintable(which));
            QCOMPARE(folder.leftovers(QStringLiteral("docs")), QStringList());
        }
    }

    // The same freed inode is taken by a file whose dehydration a killed run
    // left marked, of f04's recorded size and time; the user renames both
    // files. The placeholder's record says nothing of that file: its
    // dehydration is not finished against it (which would drop the content),
    // and its bytes go up as a new file.
    void freedInodeOfAHydratedPlaceholderTakenByADehydratingFile_data()
    {
        QTest::addColumn<Tracker>("tracker");
        QTest::newRow("engine alone") << Tracker::Disconnected;
        QTest::newRow("tracker connected") << Tracker::Connected;
    }
    void freedInodeOfAHydratedPlaceholderTakenByADehydratingFile()
    {
        QFETCH(Tracker, tracker);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        const QByteArray f04 = randomBytes(8192);
        QVERIFY(folder.server().addFile(QStringLiteral("f04.txt"), f04, past));
        QVERIFY(folder.sync());
        const QString file = folder.local(QStringLiteral("f04.txt"));
        QTemporaryDir held(folder.local() + QStringLiteral("/../held-XXXXXX"));
        QVERIFY(held.isValid());
        const QString heldLink = held.filePath(QStringLiteral("inode"));
        QCOMPARE(::link(file.toUtf8().constData(), heldLink.toUtf8().constData()), 0);

        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QTemporaryDir downloads;
        const QString download = downloads.filePath(QStringLiteral("f04.txt"));
        QVERIFY(WispTest::writeFile(download, f04));
        QVERIFY(folder.killHydrationAt(QStringLiteral("f04.txt"), download, FileCall::SetAttribute, 3));
        QCOMPARE(folder.record(QStringLiteral("f04.txt"))._inode, inodeOf(heldLink));

        const QByteArray other = randomBytes(f04.size());
        QVERIFY(overwriteInPlace(heldLink, other));
        QVERIFY(FileSystem::setModTime(heldLink, past));
        QVERIFY(WispTest::setAttribute(heldLink, NMB::WispExtConnector::statusAttributeName,
            QByteArray(1, NMB::WispExtConnector::dehydratingStatus)));
        QVERIFY(WispTest::setAttribute(heldLink, NMB::WispExtConnector::pinStateAttributeName, "U"));
        const QString otherFile = folder.local(QStringLiteral("other.txt"));
        QVERIFY(QFile::rename(heldLink, otherFile));
        QVERIFY(QFile::rename(file, folder.local(QStringLiteral("f04-ren.txt"))));

        QVERIFY(folder.restart());
        for (int run = 1; run <= 2; ++run) {
            const QString which = QStringLiteral("run %1").arg(run);
            QVERIFY2(folder.sync(), qPrintable(which));
            QVERIFY2(fileContent(otherFile) == other, qPrintable(which));
            QVERIFY2(fileContent(folder.server().contentPath(QStringLiteral("other.txt"))) == other, qPrintable(which));
            QVERIFY2(fileContent(folder.server().contentPath(QStringLiteral("f04.txt"))) == f04, qPrintable(which));
        }
    }

    // The host's hydration puts the content in place under a new inode: the
    // record follows it, so that the hydrated file renamed later is moved on
    // the server as the file it is.
    void hydratedFileRecordsItsInode()
    {
        PinnedFolder folder;
        QVERIFY(folder.start(Tracker::Disconnected));
        const QByteArray content = randomBytes(8192);
        QVERIFY(folder.server().addFile(QStringLiteral("f.txt"), content, past));
        QVERIFY(folder.sync());
        const QString file = folder.local(QStringLiteral("f.txt"));
        const qint64 fileId = folder.server().find(QStringLiteral("f.txt"))->fileId;

        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QTemporaryDir downloads;
        const QString download = downloads.filePath(QStringLiteral("f.txt"));
        QVERIFY(WispTest::writeFile(download, content));
        bool canceled = false, finished = false;
        QVERIFY(folder.vfs->updateFetchStatus(download, file, content.size(), canceled, finished, true));
        QVERIFY(finished);
        QVERIFY(fileContent(file) == content);
        QCOMPARE(folder.record(QStringLiteral("f.txt"))._inode, inodeOf(file));

        QVERIFY(QFile::rename(file, folder.local(QStringLiteral("g.txt"))));
        QVERIFY(folder.sync());
        QVERIFY(!folder.server().find(QStringLiteral("f.txt")));
        QVERIFY(folder.server().find(QStringLiteral("g.txt")));
        QCOMPARE(folder.server().find(QStringLiteral("g.txt"))->fileId, fileId);
        QVERIFY(fileContent(folder.server().contentPath(QStringLiteral("g.txt"))) == content);
    }

    // The user fills an online-only file with zeros of another length than
    // its placeholder's. The zeros are theirs: kept as a conflict copy beside
    // the server's content, never cut to the server's size; every run
    // succeeds, no file fails again and again, no temporary file stays.
    void onlineOnlyFileZeroFilledAtAnotherLength_data()
    {
        QTest::addColumn<qint64>("lengthChange");
        QTest::addColumn<ZeroFill>("fill");
        QTest::addColumn<Tracker>("tracker");
        for (const Tracker tracker : { Tracker::Disconnected, Tracker::Connected }) {
            const char *with = tracker == Tracker::Connected ? ", tracker connected" : "";
            for (const qint64 change : { qint64(4096), qint64(-4096) }) {
                const char *longer = change > 0 ? "longer" : "shorter";
                QTest::addRow("%s%s", longer, with) << change << ZeroFill::Alone << tracker;
                QTest::addRow("%s, then a server change%s", longer, with) << change << ZeroFill::ThenServerChange << tracker;
                QTest::addRow("%s, then pinned%s", longer, with) << change << ZeroFill::ThenPinned << tracker;
            }
        }
    }
    void onlineOnlyFileZeroFilledAtAnotherLength()
    {
        QFETCH(qint64, lengthChange);
        QFETCH(ZeroFill, fill);
        QFETCH(Tracker, tracker);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        const QString name = QStringLiteral("x.bin");
        const QString file = folder.local(name);
        const QByteArray original = randomBytes(8192);
        QVERIFY(folder.server().addFile(name, original, past));
        QVERIFY(folder.sync());
        QCOMPARE(marks(file), QStringLiteral("O/U"));

        const QByteArray zeros(original.size() + lengthChange, '\0');
        QVERIFY(overwriteInPlace(file, zeros));
        QCOMPARE(marks(file), QStringLiteral("O/U"));

        QByteArray serverVersion = original;
        if (fill == ZeroFill::ThenServerChange) {
            serverVersion = randomBytes(20000);
            QTemporaryDir staging;
            const QString source = staging.filePath(QStringLiteral("new"));
            QVERIFY(WispTest::writeFile(source, serverVersion));
            QVERIFY(folder.server().writeFile(name, source, past + 100, past + 100));
        }
        if (fill == ZeroFill::ThenPinned)
            QVERIFY(folder.vfs->setPinStateInFS(file, true));
        const QByteArray serverEtag = folder.server().find(name)->etag;

        for (int run = 1; run <= 3; ++run) {
            const QString which = QStringLiteral("run %1").arg(run);
            QVERIFY2(folder.syncWithConflicts(), qPrintable(which));
            QCOMPARE(folder.server().find(name)->etag, serverEtag);
            QVERIFY2(fileContent(folder.server().contentPath(name)) == serverVersion, qPrintable(which));
            const QStringList copies = QDir(folder.local()).entryList({ QStringLiteral("x (conflicted copy*") }, QDir::Files);
            QVERIFY2(copies.size() == 1, qPrintable(which + QStringLiteral(": ") + copies.join(QStringLiteral(", "))));
            QVERIFY2(fileContent(folder.local(copies.first())) == zeros, qPrintable(which + QStringLiteral(": not the user's zeros")));
            QCOMPARE(marks(folder.local(copies.first())), QStringLiteral("-/-"));
            if (fill == ZeroFill::ThenPinned) {
                QVERIFY2(fileContent(file) == serverVersion, qPrintable(which));
                QCOMPARE(marks(file), QStringLiteral("F/P"));
            } else {
                QCOMPARE(QFileInfo(file).size(), qint64(serverVersion.size()));
                QCOMPARE(marks(file), QStringLiteral("O/U"));
                QCOMPARE(folder.record(name)._type, ItemTypeVirtualFile);
                QCOMPARE(folder.record(name)._fileSize, qint64(serverVersion.size()));
            }
            QCOMPARE(folder.leftovers(), QStringList());
        }
    }

    // The host's hydration dies after its first write into the hidden file;
    // the user then renames or removes the file. The next start removes the
    // hidden file all the same, and the runs after it leave nothing behind.
    void hydrationLeftoverOfAFileRenamedOrRemoved_data()
    {
        QTest::addColumn<HydratingFileAct>("act");
        QTest::addColumn<Tracker>("tracker");
        for (const Tracker tracker : { Tracker::Disconnected, Tracker::Connected }) {
            const char *with = tracker == Tracker::Connected ? ", tracker connected" : "";
            QTest::addRow("renamed%s", with) << HydratingFileAct::Renamed << tracker;
            QTest::addRow("removed%s", with) << HydratingFileAct::Removed << tracker;
        }
    }
    void hydrationLeftoverOfAFileRenamedOrRemoved()
    {
        QFETCH(HydratingFileAct, act);
        QFETCH(Tracker, tracker);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        const QByteArray original = randomBytes(10000000);
        QVERIFY(folder.server().addFile(QStringLiteral("big.bin"), original, past));
        QVERIFY(folder.sync());
        const QString file = folder.local(QStringLiteral("big.bin"));
        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QTemporaryDir downloads;
        const QString download = downloads.filePath(QStringLiteral("big.bin"));
        QVERIFY(WispTest::writeFile(download, original));
        QVERIFY(folder.killHydrationAt(QStringLiteral("big.bin"), download, FileCall::Write, 2));
        QCOMPARE(folder.leftovers(), QStringList { QStringLiteral(".big.bin.~hydration") });

        const QString renamed = folder.local(QStringLiteral("renamed.bin"));
        if (act == HydratingFileAct::Renamed)
            QVERIFY(QFile::rename(file, renamed));
        else
            QVERIFY(QFile::remove(file));
        QVERIFY(folder.restart());
        QCOMPARE(folder.leftovers(), QStringList());
        for (int run = 1; run <= 3; ++run) {
            const QString which = QStringLiteral("run %1").arg(run);
            QVERIFY2(folder.sync(), qPrintable(which));
            QCOMPARE(folder.leftovers(), QStringList());
            const QString kept = act == HydratingFileAct::Renamed ? QStringLiteral("renamed.bin") : QStringLiteral("big.bin");
            QVERIFY2(fileContent(folder.server().contentPath(kept)) == original, qPrintable(which));
        }
    }

    // The host's hydration of a placeholder dies while it puts the content in
    // place: the file is left either a placeholder holding none of the
    // content or the whole hydrated file, never a file marked online only with
    // part of it; the next process keeps the user's pin, hydrates the file
    // whole without writing to the server, and later takes its server changes.
    void hostHydrationKilled_data()
    {
        QTest::addColumn<FileCall>("call");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<Tracker>("tracker");
        QTest::newRow("before the copy") << FileCall::Open << 1 << false << Tracker::Disconnected;
        QTest::newRow("in the middle of the copy") << FileCall::Write << 2 << false << Tracker::Disconnected;
        QTest::newRow("before the last part") << FileCall::Write << 3 << false << Tracker::Disconnected;
        QTest::newRow("copied, not marked") << FileCall::SetAttribute << 1 << false << Tracker::Disconnected;
        QTest::newRow("marked, not pinned") << FileCall::SetAttribute << 2 << false << Tracker::Disconnected;
        QTest::newRow("copied, not written through") << FileCall::Sync << 1 << false << Tracker::Disconnected;
        QTest::newRow("written through, not in place") << FileCall::Close << 1 << false << Tracker::Disconnected;
        // Its folder's status follows the file's; the journal learns that the
        // file is hydrated from the tracker's repair of it.
        QTest::newRow("in place, not reported") << FileCall::SetAttribute << 3 << true << Tracker::Connected;
        // Without the tracker only the next discovery can tell the journal.
        QTest::newRow("in place, not reported, no tracker") << FileCall::SetAttribute << 3 << true << Tracker::Disconnected;
    }
    void hostHydrationKilled()
    {
        QFETCH(FileCall, call);
        QFETCH(int, occurrence);
        QFETCH(bool, inPlace);
        QFETCH(Tracker, tracker);
        PinnedFolder folder;
        QVERIFY(folder.start(tracker));
        // More than two rounds of the copy.
        const QByteArray original = randomBytes(10000000);
        QVERIFY(folder.server().addFile(QStringLiteral("big.bin"), original, past));
        QVERIFY(folder.sync());
        const QString file = folder.local(QStringLiteral("big.bin"));
        QCOMPARE(marks(file), QStringLiteral("O/U"));
        const QByteArray serverEtag = folder.server().find(QStringLiteral("big.bin"))->etag;

        QVERIFY(folder.vfs->setPinStateInFS(file, true));
        QTemporaryDir downloads;
        const QString download = downloads.filePath(QStringLiteral("big.bin"));
        QVERIFY(WispTest::writeFile(download, original));
        QVERIFY(folder.killHydrationAt(QStringLiteral("big.bin"), download, call, occurrence));
        const QByteArray zeros(original.size(), '\0');
        if (inPlace) {
            QVERIFY(fileContent(file) == original);
            QCOMPARE(marks(file), QStringLiteral("F/P"));
        } else {
            QVERIFY2(fileContent(file) == zeros, "the placeholder holds part of the content");
            QVERIFY(!WispTest::status(file).startsWith('F'));
        }

        // The next process repairs the folder, keeps the user's pin and
        // hydrates the file in its first run; the server is never written.
        QVERIFY(folder.restart());
        QCOMPARE(folder.leftovers(), QStringList());
        QVERIFY(WispTest::attribute(file, NMB::WispExtConnector::pinStateAttributeName) == "P");
        for (int run = 1; run <= 2; ++run) {
            QVERIFY2(folder.sync(), qPrintable(QStringLiteral("run %1").arg(run)));
            QCOMPARE(folder.server().find(QStringLiteral("big.bin"))->etag, serverEtag);
            QVERIFY2(fileContent(file) == original, qPrintable(QStringLiteral("run %1").arg(run)));
            QCOMPARE(marks(file), QStringLiteral("F/P"));
            QCOMPARE(folder.record(QStringLiteral("big.bin"))._type, ItemTypeFile);
        }
        QCOMPARE(folder.leftovers(), QStringList());

        // A later server version reaches the kept file.
        const QByteArray edited = randomBytes(100000);
        const QString newVersion = downloads.filePath(QStringLiteral("new.bin"));
        QVERIFY(WispTest::writeFile(newVersion, edited));
        QVERIFY(folder.server().writeFile(QStringLiteral("big.bin"), newVersion, past + 100, past + 100));
        QVERIFY(folder.sync());
        QVERIFY(fileContent(file) == edited);
        QCOMPARE(marks(file), QStringLiteral("F/P"));
        QCOMPARE(folder.record(QStringLiteral("big.bin"))._type, ItemTypeFile);
        QCOMPARE(folder.leftovers(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestVfsMacPins)
#include "testvfsmacpins.moc"
