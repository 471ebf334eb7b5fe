// Whole sync runs in suffix mode against the test server: the folder is
// pinned online-only, files arrive as placeholders, and pin changes hydrate
// and dehydrate them in the next run. A file named like a placeholder that
// holds anything but a placeholder's byte is the user's: whatever the run
// does, its bytes stay, and nothing of it reaches the server's files.

#include "account.h"
#include "deltametadataserver.h"
#include "discoverydriver.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "isolatedhome.h"
#include "remotetree.h"
#include "syncengine.h"
#include "testserver.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "vfs.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QMetaEnum>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace LNT;
using namespace LNT::Test;

namespace {

constexpr qint64 serverTime = 1500000000;
constexpr qint64 userTime = serverTime + 500;

const QByteArray serverText = "the server's text";
const QByteArray userNotes = "36 bytes of notes the user typed in."; // 36 bytes
const QString notUploaded = QStringLiteral(
    "FileIgnored: The name ends in the placeholder suffix \".nimbra\", so the file is not uploaded in this mode; "
    "rename it to have it synced.");

/// Every entry below `root` as "path=content", folders as "path/", conflict
/// copies as "conflict copy of <base>=content".
QStringList localTree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            entries << relative + QLatin1Char('/');
            continue;
        }
        if (Utility::isConflictFile(relative))
            relative = QStringLiteral("conflict copy of ")
                + QString::fromUtf8(Utility::conflictFileBaseNameFromPattern(relative.toUtf8()));
        QFile file(path);
        entries << relative + QLatin1Char('=') + QString::fromUtf8(file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
    }
    entries.sort();
    return entries;
}

/// Every file on the server as "path=content".
QStringList serverFiles(const RemoteTree &server)
{
    QStringList files;
    for (const QString &path : server.paths()) {
        const RemoteTree::Entry *entry = server.find(path);
        if (entry && !entry->isFolder())
            files << path + QLatin1Char('=') + QString::fromUtf8(server.content(path));
    }
    files.sort();
    return files;
}

/// What the trash of the isolated home holds, by name.
QStringList trashedNames()
{
    return QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

bool writeFile(const QString &path, const QByteArray &content, qint64 modificationTime)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return FileSystem::setModTime(path, time_t(modificationTime));
}

/// A sync folder on the test server, a started suffix plug-in and an engine
/// that uses it.
class SuffixSync
{
public:
    SuffixSync()
    {
        if (!driver.isValid())
            return;
        vfs.reset(createVfsFromPlugin(Vfs::Suffix, nullptr).release());
        if (!vfs)
            return;
        VfsSetupParams params;
        params.localPath = driver.localPath();
        params.remotePath = QStringLiteral("/");
        params.account = driver.account();
        params.journal = &driver.journal();
        QString error;
        if (!vfs->start(params, error))
            return;
        options._vfs = vfs;
        engine = std::make_unique<SyncEngine>(driver.account(), driver.localPath(), QStringLiteral("/"), &driver.journal());
        _valid = true;
    }

    bool isValid() const { return _valid; }
    RemoteTree &server() { return driver.remote(); }
    QString local(const QString &path = {}) const { return driver.localPath(path); }

    struct Result
    {
        bool success = false;
        /// "path: Status[: text]" of every item that did not simply succeed, sorted.
        QStringList reports;
    };

    /// One engine run with `options`; `beforePropagation` runs once discovery is done.
    Result run(const std::function<void()> &beforePropagation = {})
    {
        Result result;
        driver.journal().wipeErrorBlacklist();
        engine->setOptions(options);
        QObject context;
        QObject::connect(engine.get(), &SyncEngine::itemCompleted, &context, [&result](const SyncFileItemPtr &item) {
            if (item->_status == SyncFileItem::Success || item->_status == SyncFileItem::NoStatus)
                return;
            QString report = item->_file + QStringLiteral(": ")
                + QString::fromLatin1(QMetaEnum::fromType<SyncFileItem::Status>().valueToKey(item->_status));
            if (!item->_errorString.isEmpty())
                report += QStringLiteral(": ") + item->_errorString;
            result.reports << report;
        });
        if (beforePropagation)
            QObject::connect(engine.get(), &SyncEngine::aboutToPropagate, &context, [&](SyncFileItemVector &) { beforePropagation(); });
        QSignalSpy finished(engine.get(), &SyncEngine::finished);
        engine->startSync();
        if (!finished.wait(120000)) {
            result.reports << QStringLiteral("the run did not finish");
            return result;
        }
        result.success = finished.first().first().toBool();
        result.reports.sort();
        return result;
    }

    static QByteArray content(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    /// Runs the unlink-kill child on this folder, which dies right after
    /// removing `dieAfterRemoving` (relative), or renaming another file onto
    /// it, while it carries out
    /// `operation` (its arguments from "dehydrate" or "sync" on; "sync" alone
    /// is completed with this server's address). The journal is the dying
    /// process's meanwhile, as it would be the engine's; this process serves
    /// the child's requests while it waits. True when the child died by the kill.
    bool runChildKilledAfterRemoving(const QString &dieAfterRemoving, QStringList operation)
    {
        if (operation == QStringList { QStringLiteral("sync") })
            operation << driver.account()->url().toString() << driver.account()->davPath();
        const QString journalPath = driver.journal().databaseFilePath();
        driver.journal().close();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        QSignalSpy finished(&child, &QProcess::finished);
        child.start(qEnvironmentVariable("SUFFIX_UNLINK_KILL_CHILD"), QStringList { local(), journalPath, dieAfterRemoving } + operation);
        if (!finished.wait(120000)) {
            qWarning("the child process did not end");
            child.kill();
            child.waitForFinished();
            return false;
        }
        if (child.exitStatus() != QProcess::CrashExit)
            qWarning("the child process ended with %d instead of dying", child.exitCode());
        return child.exitStatus() == QProcess::CrashExit;
    }

    /// The journal record of the path; invalid when there is none.
    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord record;
        driver.journal().getFileRecord(path, &record);
        return record;
    }

    DiscoveryDriver driver;
    QSharedPointer<Vfs> vfs;
    SyncOptions options;
    std::unique_ptr<SyncEngine> engine;

private:
    bool _valid = false;
};

/// The reports of a run, with the conflict copy's name (it holds the time)
/// cut to "<conflict copy>".
QStringList withoutConflictNames(QStringList reports)
{
    static const QRegularExpression keptAs(QStringLiteral("kept as .* \\(conflicted copy [^)]*\\)[^ ]*\\.$"));
    for (QString &report : reports)
        report.replace(keptAs, QStringLiteral("kept as <conflict copy>."));
    return reports;
}

/// The reports of a run without those of conflict copies, which every run
/// names again.
QStringList withoutConflictCopies(QStringList reports)
{
    reports.erase(std::remove_if(reports.begin(), reports.end(),
                      [](const QString &report) { return Utility::isConflictFile(report.section(QStringLiteral(": "), 0, 0)); }),
        reports.end());
    return reports;
}

} // namespace

class TestSuffixSync : public QObject
{
    Q_OBJECT

    IsolatedHome _home;

private slots:
    void initTestCase()
    {
        QVERIFY(_home.enter());
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    }

    void init() { QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash")).removeRecursively(); }

    void placeholdersThroughPinStates()
    {
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("a.txt"), "alpha", serverTime));
        QVERIFY(server.addFolder(QStringLiteral("D"), serverTime));
        QVERIFY(server.addFile(QStringLiteral("D/b.txt"), "beta", serverTime + 60));
        // A user's own file that merely carries the suffix.
        QVERIFY(sync.driver.writeLocalFile(QStringLiteral("notes.nimbra"), "my notes", serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        const QStringList userFileKept { QStringLiteral("notes.nimbra: ") + notUploaded };
        Vfs &vfs = *sync.vfs;

        // New server files become one-byte placeholders with the server's times.
        auto result = sync.run();
        QCOMPARE(result.reports, userFileKept);
        QVERIFY(result.success); // the user's file is skipped on purpose, not failed
        QCOMPARE(localTree(sync.local()),
            (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt.nimbra= ", "notes.nimbra=my notes" }));
        QCOMPARE(qint64(FileSystem::getModTime(sync.local(QStringLiteral("a.txt.nimbra")))), serverTime);
        QCOMPARE(qint64(FileSystem::getModTime(sync.local(QStringLiteral("D/b.txt.nimbra")))), serverTime + 60);
        QCOMPARE(sync.record(QStringLiteral("a.txt.nimbra"))._type, ItemTypeVirtualFile);
        QCOMPARE(sync.record(QStringLiteral("a.txt.nimbra"))._etag, server.find(QStringLiteral("a.txt"))->etag);
        QVERIFY(!sync.record(QStringLiteral("notes.nimbra")).isValid());
        QVERIFY(!server.exists(QStringLiteral("notes.nimbra")));
        QVERIFY(!server.exists(QStringLiteral("notes")));

        // A placeholder pinned to stay local is downloaded under its real name.
        QVERIFY(vfs.setPinState(QStringLiteral("a.txt.nimbra"), PinState::KeepLocal));
        QCOMPARE(sync.run().reports, userFileKept);
        QCOMPARE(localTree(sync.local()), (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt=alpha", "notes.nimbra=my notes" }));
        QCOMPARE(qint64(FileSystem::getModTime(sync.local(QStringLiteral("a.txt")))), serverTime);
        QCOMPARE(sync.record(QStringLiteral("a.txt"))._type, ItemTypeFile);
        QCOMPARE(*vfs.pinState(QStringLiteral("a.txt")), PinState::KeepLocal);

        // A hydrated file pinned online-only becomes a placeholder again.
        QVERIFY(vfs.setPinState(QStringLiteral("a.txt"), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, userFileKept);
        QCOMPARE(localTree(sync.local()),
            (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt.nimbra= ", "notes.nimbra=my notes" }));
        QCOMPARE(sync.record(QStringLiteral("a.txt.nimbra"))._type, ItemTypeVirtualFile);
        QVERIFY(!sync.record(QStringLiteral("a.txt")).isValid());
        QCOMPARE(*vfs.pinState(QStringLiteral("a.txt.nimbra")), PinState::CloudOnly);

        // A hydrated file the user renames to its placeholder's name is
        // dehydrated in place; the server keeps the content.
        QVERIFY(vfs.setPinState(QStringLiteral("a.txt.nimbra"), PinState::KeepLocal));
        QCOMPARE(sync.run().reports, userFileKept);
        QCOMPARE(localTree(sync.local()), (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt=alpha", "notes.nimbra=my notes" }));
        QVERIFY(QFile::rename(sync.local(QStringLiteral("a.txt")), sync.local(QStringLiteral("a.txt.nimbra"))));
        QCOMPARE(sync.run().reports, userFileKept);
        QCOMPARE(localTree(sync.local()), (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt.nimbra= ", "notes.nimbra=my notes" }));
        QCOMPARE(sync.record(QStringLiteral("a.txt.nimbra"))._type, ItemTypeVirtualFile);
        QVERIFY(!sync.record(QStringLiteral("a.txt")).isValid());

        // Nothing went to the server, and the contents there are whole.
        QCOMPARE(serverFiles(server), (QStringList { "D/b.txt=beta", "a.txt=alpha" }));
        QVERIFY(trashedNames().isEmpty());
    }

    // The user writes into a placeholder; what the next run does with it.
    void userWroteIntoPlaceholder_data()
    {
        QTest::addColumn<QString>("then"); ///< "keep local", "online-only", "server changed", "server removed"
        QTest::addColumn<QStringList>("localAfter");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QStringList>("serverAfter");

        const QString server = QStringLiteral("doc.txt=") + QString::fromUtf8(serverText);
        const QString notes = QStringLiteral("conflict copy of doc.txt=") + QString::fromUtf8(userNotes);
        const QString kept = QStringLiteral("Conflict: doc.txt.nimbra held data of its own and was kept as <conflict copy>.");
        QTest::newRow("pinned to stay local: the server's file arrives")
            << "keep local" << QStringList { notes, server } << QStringList { "doc.txt: " + kept } << QStringList { server };
        QTest::newRow("the folder stays online-only: the placeholder comes back")
            << "online-only" << QStringList { notes, "doc.txt.nimbra= " } << QStringList { "doc.txt.nimbra: " + kept }
            << QStringList { server };
        QTest::newRow("changed on the server: the new placeholder comes back")
            << "server changed" << QStringList { notes, "doc.txt.nimbra= " } << QStringList { "doc.txt.nimbra: " + kept }
            << QStringList { "doc.txt=new text" };
        QTest::newRow("removed on the server: the file stays where it is")
            << "server removed" << QStringList { "doc.txt.nimbra=" + QString::fromUtf8(userNotes) }
            << QStringList { "doc.txt.nimbra: " + notUploaded } << QStringList {};
    }
    void userWroteIntoPlaceholder()
    {
        QFETCH(QString, then);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, reports);
        QFETCH(QStringList, serverAfter);

        SuffixSync sync;
        QVERIFY(sync.isValid());
        QVERIFY(sync.server().addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QCOMPARE(localTree(sync.local()), QStringList { "doc.txt.nimbra= " });

        QCOMPARE(userNotes.size(), 36);
        QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt.nimbra")), userNotes, userTime));
        if (then == QLatin1String("keep local")) {
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt.nimbra"), PinState::KeepLocal));
        } else if (then == QLatin1String("server changed")) {
            const QString source = sync.local(QStringLiteral("../new-text"));
            QVERIFY(writeFile(source, "new text", serverTime + 100));
            QVERIFY(sync.server().writeFile(QStringLiteral("doc.txt"), source, serverTime + 100, serverTime));
        } else if (then == QLatin1String("server removed")) {
            QVERIFY(sync.server().remove(QStringLiteral("doc.txt")));
        }

        const auto result = sync.run();
        QCOMPARE(withoutConflictNames(result.reports), reports);
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(sync.server()), serverAfter);
        QVERIFY(trashedNames().isEmpty());
        if (then == QLatin1String("server removed"))
            QVERIFY(!sync.record(QStringLiteral("doc.txt.nimbra")).isValid());

        // The next run finds everything settled.
        QCOMPARE(sync.run().success, true);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(sync.server()), serverAfter);
    }

    // A user's own file at the placeholder's name of a server file is not
    // taken over as the placeholder.
    void userFileAtPlaceholderName()
    {
        SuffixSync sync;
        QVERIFY(sync.isValid());
        const QByteArray report = "43 bytes of a report the user wrote herself";
        QCOMPARE(report.size(), 43);
        QVERIFY(sync.server().addFile(QStringLiteral("report"), serverText, serverTime));
        QVERIFY(sync.driver.writeLocalFile(QStringLiteral("report.nimbra"), report, userTime));
        const QString kept = QStringLiteral("conflict copy of report=") + QString::fromUtf8(report);

        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        auto result = sync.run();
        QCOMPARE(withoutConflictNames(result.reports),
            QStringList { "report.nimbra: Conflict: report.nimbra held data of its own and was kept as <conflict copy>." });
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), (QStringList { kept, "report.nimbra= " }));
        QCOMPARE(sync.record(QStringLiteral("report.nimbra"))._type, ItemTypeVirtualFile);

        QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
        result = sync.run();
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), (QStringList { kept, "report=" + QString::fromUtf8(serverText) }));
        QCOMPARE(serverFiles(sync.server()), QStringList { "report=" + QString::fromUtf8(serverText) });
        QVERIFY(trashedNames().isEmpty());
    }

    // Files named like placeholders without a server file or a record: only
    // the placeholder's byte marks a leftover of ours, and that goes to the
    // trash, even with removals set to delete.
    void filesWithTheSuffixAlone_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("leftover");
        QTest::newRow("one other byte") << QByteArray("x") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("a line") << QByteArray("\n") << false;
        QTest::newRow("43 bytes") << QByteArray(43, 'r') << false;
        QTest::newRow("the placeholder's byte") << QByteArray(" ") << true;
    }
    void filesWithTheSuffixAlone()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, leftover);

        SuffixSync sync;
        QVERIFY(sync.isValid());
        sync.options._moveFilesToTrash = false;
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QVERIFY(sync.driver.makeLocalFolder(QStringLiteral("D")));
        QVERIFY(sync.driver.writeLocalFile(QStringLiteral("D/x.nimbra"), content, userTime));
        const QString entry = QStringLiteral("D/x.nimbra=") + QString::fromUtf8(content);

        for (int run = 0; run < 2; ++run) {
            const auto result = sync.run();
            QVERIFY(result.success);
            if (leftover) {
                QCOMPARE(result.reports, QStringList());
                QCOMPARE(localTree(sync.local()), QStringList { "D/" });
                QCOMPARE(trashedNames(), QStringList { "x.nimbra" });
            } else {
                QCOMPARE(result.reports, QStringList { "D/x.nimbra: " + notUploaded });
                QCOMPARE(localTree(sync.local()), (QStringList { "D/", entry }));
                QVERIFY(trashedNames().isEmpty());
            }
        }
        QCOMPARE(serverFiles(sync.server()), QStringList());
    }

    // What the user writes after discovery, just before propagation, stays
    // too: the operations look again before they overwrite or remove.
    void userWritesAtTheLastMoment_data()
    {
        QTest::addColumn<QString>("operation"); ///< what discovery decided
        QTest::addColumn<QStringList>("localAfter");
        QTest::addColumn<QStringList>("reports");

        const QString server = QStringLiteral("doc.txt=") + QString::fromUtf8(serverText);
        QTest::newRow("hydration")
            << "hydration"
            << QStringList { "conflict copy of doc.txt=" + QString::fromUtf8(userNotes), server }
            << QStringList { "doc.txt: Conflict: doc.txt.nimbra held data of its own and was kept as <conflict copy>." };
        QTest::newRow("removal of the placeholder")
            << "removal" << QStringList { "doc.txt.nimbra=" + QString::fromUtf8(userNotes) }
            << QStringList { "doc.txt.nimbra: SoftError: File has changed since discovery" };
        QTest::newRow("removal of the folder holding the placeholder")
            << "folder removal" << QStringList { "D/", "D/doc.txt.nimbra=" + QString::fromUtf8(userNotes) }
            << QStringList { "D: SoftError: File has changed since discovery" };
        QTest::newRow("dehydration")
            << "dehydration" << QStringList { "doc.txt=" + QString::fromUtf8(userNotes) }
            << QStringList { "doc.txt: SoftError: File has changed since discovery" };
    }
    void userWritesAtTheLastMoment()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, reports);

        SuffixSync sync;
        QVERIFY(sync.isValid());
        sync.options._moveFilesToTrash = false;
        const bool inFolder = operation == QLatin1String("folder removal");
        if (inFolder)
            QVERIFY(sync.server().addFolder(QStringLiteral("D"), serverTime));
        QVERIFY(sync.server().addFile(inFolder ? QStringLiteral("D/doc.txt") : QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), operation == QLatin1String("dehydration") ? PinState::KeepLocal : PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());

        QString written = QStringLiteral("doc.txt.nimbra");
        if (operation == QLatin1String("hydration")) {
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt.nimbra"), PinState::KeepLocal));
        } else if (operation == QLatin1String("removal")) {
            QVERIFY(sync.server().remove(QStringLiteral("doc.txt")));
        } else if (inFolder) {
            written = QStringLiteral("D/doc.txt.nimbra");
            QVERIFY(sync.server().remove(QStringLiteral("D")));
        } else {
            written = QStringLiteral("doc.txt");
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt"), PinState::CloudOnly));
        }
        const auto result = sync.run([&] { QVERIFY(writeFile(sync.local(written), userNotes, userTime)); });
        QCOMPARE(withoutConflictNames(result.reports), reports);
        QCOMPARE(localTree(sync.local()), localAfter);
        const bool removed = operation == QLatin1String("removal") || inFolder;
        QCOMPARE(serverFiles(sync.server()), removed ? QStringList() : QStringList { "doc.txt=" + QString::fromUtf8(serverText) });
        QVERIFY(trashedNames().isEmpty());
    }

    // The user wrote into a placeholder and made a file of its plain name, both
    // in the same second: two conflict copies of one file and one time. Each
    // gets a name of its own, the server's file arrives, and the run succeeds.
    void twoConflictCopiesOfOneSecond_data()
    {
        QTest::addColumn<bool>("uploadConflictFiles");
        QTest::newRow("the copies stay local") << false;
        QTest::newRow("the copies are uploaded") << true;
    }
    void twoConflictCopiesOfOneSecond()
    {
        QFETCH(bool, uploadConflictFiles);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        sync.driver.account()->setCapabilities({ { QStringLiteral("uploadConflictFiles"), uploadConflictFiles } });
        QVERIFY(sync.server().addFile(QStringLiteral("a.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        const QByteArray ownFile = "a file of the user's own";
        QVERIFY(writeFile(sync.local(QStringLiteral("a.txt.nimbra")), userNotes, userTime));
        QVERIFY(writeFile(sync.local(QStringLiteral("a.txt")), ownFile, userTime));

        // The local file goes aside first under the plain conflict name, then
        // what the user wrote into the placeholder under the same with a number.
        const QString user = uploadConflictFiles ? sync.driver.account()->davDisplayName() : QString();
        const QDateTime when = Utility::qDateTimeFromTime_t(userTime);
        const QString firstCopy = Utility::makeConflictFileName(QStringLiteral("a.txt"), when, user);
        const QString secondCopy = Utility::makeConflictFileName(QStringLiteral("a.txt"), when, user, 2);

        const auto result = sync.run();
        QCOMPARE(result.reports,
            (QStringList { "a.txt.nimbra: " + notUploaded, // as discovery saw it, before it was kept
                "a.txt: Conflict: a.txt.nimbra held data of its own and was kept as " + secondCopy + "." }));
        QVERIFY(result.success);
        QStringList expectedLocal { "a.txt=" + QString::fromUtf8(serverText),
            "conflict copy of a.txt=" + QString::fromUtf8(userNotes), "conflict copy of a.txt=" + QString::fromUtf8(ownFile) };
        expectedLocal.sort();
        QCOMPARE(localTree(sync.local()), expectedLocal);
        QCOMPARE(SuffixSync::content(sync.local(firstCopy)), ownFile);
        QCOMPARE(SuffixSync::content(sync.local(secondCopy)), userNotes);
        const QStringList serverAfter = serverFiles(sync.server());
        QCOMPARE(serverAfter.size(), uploadConflictFiles ? 3 : 1);
        QVERIFY(serverAfter.contains("a.txt=" + QString::fromUtf8(serverText)));
        if (uploadConflictFiles) {
            QVERIFY(serverAfter.contains(firstCopy + QLatin1Char('=') + QString::fromUtf8(ownFile)));
            QVERIFY(serverAfter.contains(secondCopy + QLatin1Char('=') + QString::fromUtf8(userNotes)));
        }
        QVERIFY(trashedNames().isEmpty());

        // Settled: the next run changes nothing.
        const auto next = sync.run();
        QVERIFY2(next.success, qPrintable(next.reports.join(QLatin1Char('\n'))));
        QCOMPARE(localTree(sync.local()), expectedLocal);
        QCOMPARE(serverFiles(sync.server()), serverAfter);
    }

    // A conflict copy's name held by a placeholder (the server has a copy of
    // that name, not hydrated here) is taken: the server's copy stays as it was.
    void conflictCopyNameHeldByAPlaceholder()
    {
        SuffixSync sync;
        QVERIFY(sync.isValid());
        sync.driver.account()->setCapabilities({ { QStringLiteral("uploadConflictFiles"), true } });
        const QString user = sync.driver.account()->davDisplayName();
        const QString earlierCopy =
            Utility::makeConflictFileName(QStringLiteral("a.txt"), Utility::qDateTimeFromTime_t(userTime), user);
        const QByteArray earlierText = "an earlier copy, on the server only";
        QVERIFY(sync.server().addFile(QStringLiteral("a.txt"), serverText, serverTime));
        QVERIFY(sync.server().addFile(earlierCopy, earlierText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QVERIFY(QFileInfo::exists(sync.local(earlierCopy + QStringLiteral(".nimbra"))));

        QVERIFY(writeFile(sync.local(QStringLiteral("a.txt.nimbra")), userNotes, userTime));
        const QString newCopy =
            Utility::makeConflictFileName(QStringLiteral("a.txt"), Utility::qDateTimeFromTime_t(userTime), user, 2);
        const auto result = sync.run();
        QCOMPARE(result.reports,
            QStringList { "a.txt.nimbra: Conflict: a.txt.nimbra held data of its own and was kept as " + newCopy + "." });
        QVERIFY(result.success);
        QStringList expectedServer { earlierCopy + QLatin1Char('=') + QString::fromUtf8(earlierText),
            newCopy + QLatin1Char('=') + QString::fromUtf8(userNotes), "a.txt=" + QString::fromUtf8(serverText) };
        expectedServer.sort();
        QCOMPARE(serverFiles(sync.server()), expectedServer);
        QCOMPARE(SuffixSync::content(sync.local(newCopy)), userNotes);

        const auto next = sync.run();
        QVERIFY2(next.success, qPrintable(next.reports.join(QLatin1Char('\n'))));
        QCOMPARE(serverFiles(sync.server()), expectedServer);
    }

    // A placeholder's file created and its byte not yet written: a process
    // killed there, while it dehydrates a file or writes a new placeholder,
    // leaves no placeholder (it is written under a hidden name and renamed into
    // place), and an empty file at the name, as the writes in place of earlier
    // versions left, holds nothing of the user's. Either way the next run ends
    // with a proper placeholder and no conflict copy that nobody wrote.
    void interruptedPlaceholderWrite_data()
    {
        QTest::addColumn<QString>("operation"); ///< "dehydrate" or "create", as the child process names them
        QTest::addColumn<QString>("interruption"); ///< "killed" or "empty file left"
        QTest::addColumn<QStringList>("reports"); ///< of the next run
        QTest::newRow("killed while a file is dehydrated") << "dehydrate" << "killed" << QStringList();
        QTest::newRow("killed while a new placeholder is written") << "create" << "killed" << QStringList();
        // The empty file is not taken for the user's, nor reported: the
        // dehydration replaces it.
        QTest::newRow("an empty file where a file is dehydrated") << "dehydrate" << "empty file left" << QStringList();
        QTest::newRow("an empty file where a new placeholder is written") << "create" << "empty file left" << QStringList();
    }
    void interruptedPlaceholderWrite()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QString, operation);
        QFETCH(QString, interruption);
        QFETCH(QStringList, reports);

        SuffixSync sync;
        QVERIFY(sync.isValid());
        const QString file = QStringLiteral("a.txt");
        const QString placeholder = file + QStringLiteral(".nimbra");
        QVERIFY(sync.server().addFile(file, serverText, serverTime));
        const QString serverEtag = QString::fromUtf8(sync.server().find(file)->etag);
        if (operation == QLatin1String("dehydrate")) {
            // Hydrated, then pinned online-only: the next run dehydrates it.
            QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
            QCOMPARE(sync.run().reports, QStringList());
            QCOMPARE(localTree(sync.local()), QStringList { "a.txt=" + QString::fromUtf8(serverText) });
            QVERIFY(sync.vfs->setPinState(file, PinState::CloudOnly));
        } else {
            // New on the server, to arrive as a placeholder.
            QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        }

        if (interruption == QLatin1String("killed")) {
            // The journal is the dying process's now, as it would be the engine's.
            const QString journalPath = sync.driver.journal().databaseFilePath();
            sync.driver.journal().close();
            QProcess child;
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(qEnvironmentVariable("SUFFIX_PLACEHOLDER_CHILD"),
                { sync.local(), journalPath, operation, operation == QLatin1String("create") ? placeholder : file,
                    QString::number(serverTime) });
            QVERIFY2(child.waitForFinished(60000), "the child process did not end");
            QVERIFY2(child.exitStatus() == QProcess::CrashExit, child.readAll().constData());
            // Whole or not at all.
            const QFileInfo left(sync.local(placeholder));
            QVERIFY2(!left.exists() || (left.size() == 1 && sync.vfs->isDehydratedPlaceholder(left.filePath(), true)),
                "a placeholder that is not whole");
            // The kill came between creating the file and writing its byte.
            const QFileInfo temporary(sync.local(QLatin1Char('.') + placeholder + QStringLiteral(".~.nimbra")));
            QVERIFY(temporary.exists());
            QCOMPARE(temporary.size(), 0);
        } else {
            QVERIFY(writeFile(sync.local(placeholder), QByteArray(), serverTime));
        }
        if (operation == QLatin1String("dehydrate"))
            QCOMPARE(localTree(sync.local()).filter(QRegularExpression(QStringLiteral("^a\\.txt="))),
                QStringList { "a.txt=" + QString::fromUtf8(serverText) });

        auto result = sync.run();
        QCOMPARE(result.reports, reports);
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), QStringList { "a.txt.nimbra= " });
        QCOMPARE(qint64(FileSystem::getModTime(sync.local(placeholder))), serverTime);
        QCOMPARE(sync.record(placeholder)._type, ItemTypeVirtualFile);
        QVERIFY(!sync.record(file).isValid());
        QCOMPARE(serverFiles(sync.server()), QStringList { "a.txt=" + QString::fromUtf8(serverText) });
        QCOMPARE(QString::fromUtf8(sync.server().find(file)->etag), serverEtag);
        QVERIFY(trashedNames().isEmpty());

        result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), QStringList { "a.txt.nimbra= " });

        // And the content comes back when asked for.
        QVERIFY(sync.vfs->setPinState(placeholder, PinState::KeepLocal));
        result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QCOMPARE(localTree(sync.local()), QStringList { "a.txt=" + QString::fromUtf8(serverText) });
    }

    // What a killed placeholder write left under its hidden name belongs to
    // the plug-in: a folder the server removed goes with it, with or without
    // an exclusion list that names such files, also when the placeholder is
    // never written again.
    void leftoverOfAPlaceholderWriteInARemovedFolder()
    {
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFolder(QStringLiteral("d"), serverTime));
        QVERIFY(server.addFile(QStringLiteral("d/a.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QCOMPARE(localTree(sync.local()), (QStringList { "d/", "d/a.txt.nimbra= " }));
        // As a write killed between creating the hidden file and its byte leaves it.
        QVERIFY(writeFile(sync.local(QStringLiteral("d/.b.txt.nimbra.~.nimbra")), QByteArray(), serverTime));

        QVERIFY(server.remove(QStringLiteral("d")));
        auto result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), QStringList());
        QVERIFY(!sync.record(QStringLiteral("d")).isValid());
        QVERIFY(serverFiles(server).isEmpty());
    }

    // A placeholder write killed under its hidden name (a child killed between
    // creating the file and writing its byte, or what a write cut after the
    // byte leaves) whose placeholder the next run does not write again: the
    // user pinned the file to stay local, the server removed it, or the file
    // was pinned back to stay local while its dehydration was cut. The next
    // run removes the leftover, reports nothing about it, and the run after
    // finds nothing to do.
    void placeholderWriteKilledAndNotWrittenAgain_data()
    {
        QTest::addColumn<QString>("operation"); ///< "create" or "dehydrate", as the child process names them
        QTest::addColumn<QString>("leftover"); ///< "killed" (a child dies at the byte) or "one byte"
        QTest::addColumn<QString>("then"); ///< "keep local" or "server removes"
        QTest::addColumn<bool>("excludedByList"); ///< the host loads the system exclusion list's pattern for such names
        QTest::addColumn<QStringList>("localAfter");

        const QString full = QStringLiteral("a.txt=") + QString::fromUtf8(serverText);
        QTest::newRow("new placeholder, then pinned to stay local")
            << "create" << "killed" << "keep local" << false << QStringList { full };
        QTest::newRow("new placeholder, then removed on the server")
            << "create" << "killed" << "server removes" << false << QStringList();
        QTest::newRow("dehydration, then pinned to stay local")
            << "dehydrate" << "killed" << "keep local" << false << QStringList { full };
        QTest::newRow("one byte left, then removed on the server")
            << "create" << "one byte" << "server removes" << false << QStringList();
        QTest::newRow("new placeholder, then pinned to stay local, with an exclusion list")
            << "create" << "killed" << "keep local" << true << QStringList { full };
    }
    void placeholderWriteKilledAndNotWrittenAgain()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QString, operation);
        QFETCH(QString, leftover);
        QFETCH(QString, then);
        QFETCH(bool, excludedByList);
        QFETCH(QStringList, localAfter);

        SuffixSync sync;
        QVERIFY(sync.isValid());
        if (excludedByList)
            sync.engine->excludes().addManualExclude(QStringLiteral("].*.~*"));
        const QString file = QStringLiteral("a.txt");
        const QString placeholder = file + QStringLiteral(".nimbra");
        const QString temporary = QLatin1Char('.') + placeholder + QStringLiteral(".~.nimbra");
        QVERIFY(sync.server().addFile(file, serverText, serverTime));
        if (operation == QLatin1String("dehydrate")) {
            QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
            QCOMPARE(sync.run().reports, QStringList());
            QVERIFY(sync.vfs->setPinState(file, PinState::CloudOnly));
        } else {
            QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        }
        if (leftover == QLatin1String("killed")) {
            const QString journalPath = sync.driver.journal().databaseFilePath();
            sync.driver.journal().close();
            QProcess child;
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(qEnvironmentVariable("SUFFIX_PLACEHOLDER_CHILD"),
                { sync.local(), journalPath, operation, operation == QLatin1String("create") ? placeholder : file,
                    QString::number(serverTime) });
            QVERIFY2(child.waitForFinished(60000), "the child process did not end");
            QVERIFY2(child.exitStatus() == QProcess::CrashExit, child.readAll().constData());
        } else {
            QVERIFY(writeFile(sync.local(temporary), " ", serverTime));
        }
        QVERIFY(QFileInfo::exists(sync.local(temporary)));

        if (then == QLatin1String("keep local")) {
            QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
            QVERIFY(sync.vfs->setPinState(file, PinState::FromParent));
        } else {
            QVERIFY(sync.server().remove(file));
        }
        auto result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QVERIFY(trashedNames().isEmpty());

        result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
    }

    // A user's own "name.nimbra" holding text beside the synced, hydrated
    // "name" (also what a dehydration cut right after its placeholder was put
    // in place leaves once the user writes into that placeholder). Pinned
    // online-only, the user's file becomes a named conflict copy and the
    // placeholder takes its name; kept local, the user's file stays and is
    // reported. Every run ends well and the server keeps its file.
    void userFileAtPlaceholderNameBesideHydratedFile_data()
    {
        QTest::addColumn<bool>("onlineOnly"); ///< the file's pin: online-only, or kept local
        QTest::addColumn<QStringList>("localAfter");
        QTest::addColumn<QStringList>("reports"); ///< of the first run
        const QString notes = QStringLiteral("conflict copy of doc.txt=") + QString::fromUtf8(userNotes);
        QTest::newRow("pinned online-only") << true << QStringList { notes, "doc.txt.nimbra= " }
                                            << QStringList { "doc.txt: Conflict: doc.txt.nimbra held data of its own and was kept as <conflict copy>." };
        QTest::newRow("kept local") << false
                                    << QStringList { "doc.txt.nimbra=" + QString::fromUtf8(userNotes), "doc.txt=" + QString::fromUtf8(serverText) }
                                    << QStringList { "doc.txt.nimbra: " + notUploaded };
    }
    void userFileAtPlaceholderNameBesideHydratedFile()
    {
        QFETCH(bool, onlineOnly);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, reports);
        const PinState pin = onlineOnly ? PinState::CloudOnly : PinState::KeepLocal;
        SuffixSync sync;
        QVERIFY(sync.isValid());
        QVERIFY(sync.server().addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
        QCOMPARE(sync.run().reports, QStringList());
        QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt.nimbra")), userNotes, userTime));
        QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt"), pin));

        auto result = sync.run();
        QCOMPARE(withoutConflictNames(result.reports), reports);
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(sync.server()), QStringList { "doc.txt=" + QString::fromUtf8(serverText) });
        QVERIFY(trashedNames().isEmpty());

        result = sync.run();
        QVERIFY(result.success);
        QCOMPARE(withoutConflictCopies(result.reports), pin == PinState::KeepLocal ? reports : QStringList());
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(sync.server()), QStringList { "doc.txt=" + QString::fromUtf8(serverText) });
    }

    // A user's own file named like a placeholder's hidden temporary name but
    // holding more than a placeholder write ever leaves, in a folder the server
    // removed (a host that does not skip hidden files and has no exclusion
    // list): it is the user's, so the folder stays, the file is named in the
    // report, and runs end well.
    void userFileNamedLikeATemporaryPlaceholder()
    {
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFolder(QStringLiteral("k"), serverTime));
        QVERIFY(server.addFile(QStringLiteral("k/a.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QVERIFY(writeFile(sync.local(QStringLiteral("k/.mine.~.nimbra")), "hi", userTime));

        QVERIFY(server.remove(QStringLiteral("k")));
        const QStringList reports { "k/.mine.~.nimbra: " + notUploaded };
        for (int run = 0; run < 2; ++run) {
            const auto result = sync.run();
            QCOMPARE(result.reports, reports);
            QVERIFY(result.success);
            QCOMPARE(localTree(sync.local()), (QStringList { "k/", "k/.mine.~.nimbra=hi" }));
        }
        // The removed file's placeholder goes where removals go; nothing else.
        QCOMPARE(trashedNames(), QStringList { "a.txt.nimbra" });
    }

    // The server's folder became a file: the run ends well, the file arrives,
    // another server change arrives with it, and whatever the user wrote in the
    // folder is kept in its conflict copy; a folder with nothing of the user's
    // goes without one.
    void serverFolderBecameFile_data()
    {
        QTest::addColumn<QString>("userWrites"); ///< "never", "into a placeholder", "a new file", "leftover"
        QTest::addColumn<QString>("keptFile"); ///< in the folder's conflict copy, holding the user's notes

        QTest::newRow("placeholders only") << "never" << QString();
        QTest::newRow("placeholders and what a killed placeholder write left") << "leftover" << QString();
        QTest::newRow("a placeholder the user wrote into") << "into a placeholder" << "b.txt.nimbra";
        QTest::newRow("a new file of the user's") << "a new file" << "new.txt";
    }
    void serverFolderBecameFile()
    {
        QFETCH(QString, userWrites);
        QFETCH(QString, keptFile);

        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFolder(QStringLiteral("d"), serverTime));
        QVERIFY(server.addFile(QStringLiteral("d/a.txt"), serverText, serverTime));
        QVERIFY(server.addFile(QStringLiteral("d/b.txt"), serverText, serverTime));
        QVERIFY(server.addFile(QStringLiteral("other.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QCOMPARE(localTree(sync.local()),
            (QStringList { "d/", "d/a.txt.nimbra= ", "d/b.txt.nimbra= ", "other.txt.nimbra= " }));

        if (userWrites == QLatin1String("into a placeholder"))
            QVERIFY(writeFile(sync.local(QStringLiteral("d/b.txt.nimbra")), userNotes, userTime));
        else if (userWrites == QLatin1String("a new file"))
            QVERIFY(writeFile(sync.local(QStringLiteral("d/new.txt")), userNotes, userTime));
        else if (userWrites == QLatin1String("leftover"))
            QVERIFY(writeFile(sync.local(QStringLiteral("d/.c.txt.nimbra.~.nimbra")), QByteArray(), serverTime));
        QVERIFY(server.remove(QStringLiteral("d")));
        QVERIFY(server.addFile(QStringLiteral("d"), "the server's file", serverTime + 100));
        const QString source = sync.local(QStringLiteral("../other-text"));
        QVERIFY(writeFile(source, "other text", serverTime + 100));
        QVERIFY(server.writeFile(QStringLiteral("other.txt"), source, serverTime + 100, serverTime));

        auto result = sync.run();
        QVERIFY2(result.success, qPrintable(result.reports.join('\n')));
        const QStringList after = localTree(sync.local());
        QVERIFY2(after.contains(QStringLiteral("d=the server's file")) || after.contains(QStringLiteral("d.nimbra= ")),
            qPrintable(after.join(QStringLiteral(" | "))));
        QCOMPARE(sync.record(QStringLiteral("other.txt.nimbra"))._etag, server.find(QStringLiteral("other.txt"))->etag);
        const QStringList copies = QDir(sync.local()).entryList({ QStringLiteral("d (conflicted copy*") }, QDir::Dirs);
        QCOMPARE(copies.size(), keptFile.isEmpty() ? 0 : 1);
        if (!keptFile.isEmpty()) {
            QCOMPARE(SuffixSync::content(sync.local(copies.first() + QLatin1Char('/') + keptFile)), userNotes);
        }

        result = sync.run();
        QVERIFY2(result.success, qPrintable(result.reports.join('\n')));
        QCOMPARE(serverFiles(server), (QStringList { "d=the server's file", "other.txt=other text" }));
    }

    // A hydrated file edited before the run that dehydrates it: the edit is
    // synced first, and only then does the file become a placeholder.
    void dehydrationOfAnEditedFile()
    {
        SuffixSync sync;
        QVERIFY(sync.isValid());
        QVERIFY(sync.server().addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
        QCOMPARE(sync.run().reports, QStringList());
        QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt")), userNotes, userTime));
        QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt"), PinState::CloudOnly));

        auto result = sync.run();
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), QStringList { "doc.txt=" + QString::fromUtf8(userNotes) });
        QCOMPARE(serverFiles(sync.server()), QStringList { "doc.txt=" + QString::fromUtf8(userNotes) });

        result = sync.run();
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), QStringList { "doc.txt.nimbra= " });
        QCOMPARE(serverFiles(sync.server()), QStringList { "doc.txt=" + QString::fromUtf8(userNotes) });
    }

    // With delta sync on, a placeholder is no local copy to take blocks from: a
    // placeholder pinned to stay local, or one renamed to its plain name, is
    // downloaded whole, and its control file is not even asked for.
    void hydrationWithDeltaSync_data()
    {
        QTest::addColumn<bool>("renamed");
        QTest::newRow("pinned to stay local") << false;
        QTest::newRow("renamed to its plain name") << true;
    }
    void hydrationWithDeltaSync()
    {
        QFETCH(bool, renamed);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        DeltaMetadataServer deltaMetadata(&sync.driver.dav());
        sync.driver.account()->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("zsync"), QStringLiteral("1.0") } } } });
        sync.options._deltaSyncEnabled = true;
        sync.options._deltaSyncMinFileSize = 0;
        QByteArray content;
        for (int i = 0; content.size() < 1100000; ++i)
            content += QByteArray::number(i) + ' ';
        QVERIFY(sync.server().addFile(QStringLiteral("doc.bin"), content, serverTime));
        // The listing names the content's checksum, with which a delta download
        // would be tried: only the placeholder keeps it from seeding.
        QVERIFY(sync.server().setChecksums(QStringLiteral("doc.bin"),
            "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QCOMPARE(localTree(sync.local()), QStringList { "doc.bin.nimbra= " });

        if (renamed)
            QVERIFY(QFile::rename(sync.local(QStringLiteral("doc.bin.nimbra")), sync.local(QStringLiteral("doc.bin"))));
        else
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.bin.nimbra"), PinState::KeepLocal));
        const auto result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), QStringList { "doc.bin=" + QString::fromUtf8(content) });
        QCOMPARE(sync.record(QStringLiteral("doc.bin"))._type, ItemTypeFile);
        const QList<HttpRequest> requests = sync.driver.server().requests();
        QVERIFY(std::none_of(requests.cbegin(), requests.cend(),
            [](const HttpRequest &request) { return request.query().hasQueryItem(QStringLiteral("zsync")); }));
        QCOMPARE(deltaMetadata.deletedControlFiles(), QStringList());
        QCOMPARE(serverFiles(sync.server()), QStringList { "doc.bin=" + QString::fromUtf8(content) });
    }

    // The server's file became a folder (another client removed it and made a
    // folder of that name): the folder arrives with its content, as the pin
    // state says, and what the user wrote into the file is kept beside it.
    void serverFileBecameFolder_data()
    {
        QTest::addColumn<PinState>("pinBefore"); ///< of the sync folder: placeholder or hydrated file
        QTest::addColumn<QString>("userWrites"); ///< into the file: "never", "before the run", "after discovery"
        QTest::addColumn<PinState>("pinAfter");
        QTest::addColumn<QStringList>("localAfter");
        QTest::addColumn<QStringList>("reports");

        const QString notes = QStringLiteral("conflict copy of a.txt=") + QString::fromUtf8(userNotes);
        const QStringList conflict { QStringLiteral("a.txt: Conflict") };
        const QStringList placeholderKept {
            QStringLiteral("a.txt: Conflict: a.txt.nimbra held data of its own and was kept as <conflict copy>.")
        };
        QTest::newRow("placeholder")
            << PinState::CloudOnly << "never" << PinState::CloudOnly
            << QStringList { "a.txt/", "a.txt/in.txt.nimbra= " } << QStringList {};
        QTest::newRow("placeholder, folder to stay local")
            << PinState::CloudOnly << "never" << PinState::KeepLocal
            << QStringList { "a.txt/", "a.txt/in.txt=inner" } << QStringList {};
        QTest::newRow("placeholder the user wrote into")
            << PinState::CloudOnly << "before the run" << PinState::CloudOnly
            << QStringList { "a.txt/", "a.txt/in.txt.nimbra= ", notes } << placeholderKept;
        QTest::newRow("placeholder the user writes into after discovery")
            << PinState::CloudOnly << "after discovery" << PinState::CloudOnly
            << QStringList { "a.txt/", "a.txt/in.txt.nimbra= ", notes } << placeholderKept;
        QTest::newRow("hydrated file")
            << PinState::KeepLocal << "never" << PinState::KeepLocal
            << QStringList { "a.txt/", "a.txt/in.txt=inner" } << QStringList {};
        QTest::newRow("hydrated file the user edited")
            << PinState::KeepLocal << "before the run" << PinState::KeepLocal
            << QStringList { "a.txt/", "a.txt/in.txt=inner", notes } << conflict;
    }
    void serverFileBecameFolder()
    {
        QFETCH(PinState, pinBefore);
        QFETCH(QString, userWrites);
        QFETCH(PinState, pinAfter);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, reports);

        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("a.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), pinBefore));
        QCOMPARE(sync.run().reports, QStringList());
        const QString localFile = pinBefore == PinState::CloudOnly ? QStringLiteral("a.txt.nimbra") : QStringLiteral("a.txt");
        QVERIFY(QFileInfo::exists(sync.local(localFile)));

        if (userWrites == QLatin1String("before the run"))
            QVERIFY(writeFile(sync.local(localFile), userNotes, userTime));
        QVERIFY(server.remove(QStringLiteral("a.txt")));
        QVERIFY(server.addFolder(QStringLiteral("a.txt"), serverTime + 100));
        QVERIFY(server.addFile(QStringLiteral("a.txt/in.txt"), "inner", serverTime + 100));
        QVERIFY(sync.vfs->setPinState(QString(), pinAfter));

        const auto result = sync.run([&] {
            if (userWrites == QLatin1String("after discovery"))
                QVERIFY(writeFile(sync.local(localFile), userNotes, userTime));
        });
        QCOMPARE(withoutConflictNames(result.reports), reports);
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        // The folder's record has its plain name; nothing is left under the placeholder's.
        QCOMPARE(sync.record(QStringLiteral("a.txt"))._type, ItemTypeDirectory);
        QVERIFY(!sync.record(QStringLiteral("a.txt.nimbra")).isValid());
        QVERIFY(!sync.record(QStringLiteral("a.txt.nimbra/in.txt.nimbra")).isValid());
        QCOMPARE(serverFiles(server), QStringList { "a.txt/in.txt=inner" });
        QVERIFY(trashedNames().isEmpty());

        // Settled: the next run changes nothing and fails nothing (a conflict
        // copy is reported as one again).
        const auto next = sync.run();
        QCOMPARE(next.reports.size(), reports.size());
        QVERIFY(next.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), QStringList { "a.txt/in.txt=inner" });
    }

    // The user renames a placeholder to its plain name and writes into it,
    // while the server removes the file or its folder: the user's text is a
    // new file of theirs and goes up (the folder made again on the server), as
    // an edited hydrated file would.
    void renamedPlaceholderWrittenWhileServerRemoves_data()
    {
        QTest::addColumn<QString>("folder"); ///< holding the file; empty: the sync folder
        QTest::addColumn<bool>("folderInItsPlace"); ///< the user made a folder of the placeholder's plain name
        QTest::newRow("the file removed") << QString() << false;
        QTest::newRow("its folder removed") << QStringLiteral("D") << false;
        QTest::newRow("a folder in its place, the file removed") << QString() << true;
    }
    void renamedPlaceholderWrittenWhileServerRemoves()
    {
        QFETCH(QString, folder);
        QFETCH(bool, folderInItsPlace);
        const QString prefix = folder.isEmpty() ? QString() : folder + QLatin1Char('/');
        const QString file = prefix + QStringLiteral("doc.txt");

        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        if (!folder.isEmpty())
            QVERIFY(server.addFolder(folder, serverTime));
        QVERIFY(server.addFile(file, serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());

        // What the user wrote: the renamed placeholder, or a file in a folder of its name.
        const QString written = folderInItsPlace ? file + QStringLiteral("/in.txt") : file;
        if (folderInItsPlace) {
            QVERIFY(QFile::remove(sync.local(file + QStringLiteral(".nimbra"))));
            QVERIFY(QDir(sync.local()).mkpath(file));
        } else {
            QVERIFY(QFile::rename(sync.local(file + QStringLiteral(".nimbra")), sync.local(file)));
        }
        QVERIFY(writeFile(sync.local(written), userNotes, userTime));
        QVERIFY(server.remove(folder.isEmpty() ? file : folder));

        QStringList localAfter { written + QLatin1Char('=') + QString::fromUtf8(userNotes) };
        if (folderInItsPlace)
            localAfter.prepend(file + QLatin1Char('/'));
        if (!folder.isEmpty())
            localAfter.prepend(prefix);
        const QStringList serverAfter { written + QLatin1Char('=') + QString::fromUtf8(userNotes) };
        for (int run = 0; run < 2; ++run) {
            const auto result = sync.run();
            QCOMPARE(result.reports, QStringList());
            QVERIFY(result.success);
            QCOMPARE(localTree(sync.local()), localAfter);
            QCOMPARE(serverFiles(server), serverAfter);
        }
        QCOMPARE(sync.record(file)._type, folderInItsPlace ? ItemTypeDirectory : ItemTypeFile);
        QCOMPARE(sync.record(written)._etag, server.find(written)->etag);
        QVERIFY(!sync.record(file + QStringLiteral(".nimbra")).isValid());
        QVERIFY(trashedNames().isEmpty());
    }

    // A dehydration killed (kill -9) the moment the hydrated file is gone: the
    // placeholder is in place while the journal still records the full file.
    // Whatever the user does before the next run (nothing, a write into the
    // placeholder, a rename, the other pin) and whatever the server does, the
    // next run ends the dehydration as if it had not been cut: the
    // placeholder is one like any other, nothing of the user's is lost and
    // nothing is removed on the server.
    void dehydrationKilledAfterTheFileIsRemoved_data()
    {
        QTest::addColumn<QString>("meanwhile"); ///< the user's act before the next run, if any
        QTest::addColumn<bool>("serverEdit"); ///< whether the server's file changed meanwhile too
        QTest::addColumn<QString>("placeholder"); ///< the placeholder's name after the next run
        QTest::addColumn<QStringList>("reports"); ///< of the next run

        const QString kept = QStringLiteral("doc.txt.nimbra: Conflict: doc.txt.nimbra held data of its own and was kept as <conflict copy>.");
        QTest::newRow("nothing else changed") << "nothing" << false << "doc.txt.nimbra" << QStringList();
        QTest::newRow("the server's file changed meanwhile") << "nothing" << true << "doc.txt.nimbra" << QStringList();
        QTest::newRow("the user wrote into the placeholder")
            << "user writes" << false << "doc.txt.nimbra" << QStringList { kept };
        QTest::newRow("the user wrote into the placeholder, the server's file changed")
            << "user writes" << true << "doc.txt.nimbra" << QStringList { kept };
        QTest::newRow("the user renamed the placeholder")
            << "user renames" << false << "notes.txt.nimbra" << QStringList();
        // The move comes first, as without the kill; the run after it keeps
        // what the user wrote.
        QTest::newRow("the user renamed the placeholder and wrote into it")
            << "user renames and writes" << false << "notes.txt.nimbra"
            << QStringList { "notes.txt.nimbra: Conflict: notes.txt.nimbra held data of its own and was kept as <conflict copy>." };
        QTest::newRow("the user pinned it to stay local") << "user pins" << false << QString() << QStringList();
        QTest::newRow("the user pinned it to stay local, the server's file changed")
            << "user pins" << true << QString() << QStringList();
    }
    void dehydrationKilledAfterTheFileIsRemoved()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QString, meanwhile);
        QFETCH(bool, serverEdit);
        QFETCH(QString, placeholder);
        QFETCH(QStringList, reports);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
        QCOMPARE(sync.run().reports, QStringList());
        QCOMPARE(localTree(sync.local()), QStringList { "doc.txt=" + QString::fromUtf8(serverText) });
        // The user asks for the file to be online-only; the dehydration dies.
        QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt"), PinState::CloudOnly));

        QVERIFY(sync.runChildKilledAfterRemoving(QStringLiteral("doc.txt"),
            { QStringLiteral("dehydrate"), QStringLiteral("doc.txt"), QString::number(serverTime) }));
        QCOMPARE(localTree(sync.local()), QStringList { "doc.txt.nimbra= " });
        // The record names the placeholder's inode, and its type says so.
        QCOMPARE(sync.record(QStringLiteral("doc.txt"))._type, ItemTypeVirtualFileDehydration);

        QByteArray expected = serverText;
        if (serverEdit) {
            expected = "new text";
            const QString source = sync.local(QStringLiteral("../new-text"));
            QVERIFY(writeFile(source, expected, serverTime + 100));
            QVERIFY(server.writeFile(QStringLiteral("doc.txt"), source, serverTime + 100, serverTime));
        }
        const QString serverName = placeholder.isEmpty() ? QStringLiteral("doc.txt") : placeholder.chopped(7);
        QStringList localAfter { placeholder.isEmpty() ? serverName + QLatin1Char('=') + QString::fromUtf8(expected)
                                                       : placeholder + QStringLiteral("= ") };
        if (meanwhile == QLatin1String("user writes")) {
            QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt.nimbra")), userNotes, userTime));
            localAfter.prepend(QStringLiteral("conflict copy of doc.txt=") + QString::fromUtf8(userNotes));
        } else if (meanwhile.startsWith(QLatin1String("user renames"))) {
            QVERIFY(QFile::rename(sync.local(QStringLiteral("doc.txt.nimbra")), sync.local(placeholder)));
            if (meanwhile.endsWith(QLatin1String("writes"))) {
                QVERIFY(writeFile(sync.local(placeholder), userNotes, userTime));
                localAfter.prepend(QStringLiteral("conflict copy of notes.txt=") + QString::fromUtf8(userNotes));
            }
        } else if (meanwhile == QLatin1String("user pins")) {
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt.nimbra"), PinState::KeepLocal));
        }

        auto result = sync.run();
        if (meanwhile == QLatin1String("user renames and writes")) {
            QCOMPARE(result.reports, QStringList());
            QVERIFY(result.success);
            QCOMPARE(serverFiles(server), QStringList { serverName + QLatin1Char('=') + QString::fromUtf8(expected) });
            result = sync.run();
        }
        QCOMPARE(withoutConflictNames(result.reports), reports);
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), QStringList { serverName + QLatin1Char('=') + QString::fromUtf8(expected) });
        QVERIFY(trashedNames().isEmpty());
        QVERIFY(!sync.record(QStringLiteral("doc.txt")).isValid() || placeholder.isEmpty());
        if (!placeholder.isEmpty()) {
            QCOMPARE(sync.record(placeholder)._type, ItemTypeVirtualFile);
            QCOMPARE(sync.record(placeholder)._etag, server.find(serverName)->etag);
            QCOMPARE(*sync.vfs->pinState(placeholder), PinState::CloudOnly);
        } else {
            QCOMPARE(sync.record(serverName)._type, ItemTypeFile);
        }

        // Settled: the next run changes nothing.
        result = sync.run();
        QCOMPARE(withoutConflictCopies(result.reports), QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);

        // Pinned to stay local, it is downloaded; a later server edit arrives.
        if (!placeholder.isEmpty()) {
            QVERIFY(sync.vfs->setPinState(placeholder, PinState::KeepLocal));
            result = sync.run();
            QCOMPARE(withoutConflictCopies(result.reports), QStringList());
            QVERIFY(result.success);
            localAfter.last() = serverName + QLatin1Char('=') + QString::fromUtf8(expected);
            QCOMPARE(localTree(sync.local()), localAfter);
        }
        const QString source = sync.local(QStringLiteral("../newer-text"));
        QVERIFY(writeFile(source, "newer text", serverTime + 200));
        QVERIFY(server.writeFile(serverName, source, serverTime + 200, serverTime));
        result = sync.run();
        QCOMPARE(withoutConflictCopies(result.reports), QStringList());
        QVERIFY(result.success);
        localAfter.last() = serverName + QStringLiteral("=newer text");
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), QStringList { serverName + QStringLiteral("=newer text") });
    }

    // A placeholder in place whose journal record has not followed it yet: a
    // dehydration killed (kill -9) once the hydrated file is gone, or once
    // the placeholder took its name beside the file, or a first online-only
    // run killed once the new placeholder took its name. The user then
    // renames it to a plain name, or to its own and types into it. Known by
    // its inode, its byte never goes up: renamed to its own plain name it
    // asks for the content, to another one it moves the server's file there,
    // and what the user typed stays as a conflict copy beside the server's
    // content.
    void placeholderNotYetRecordedRenamed_data()
    {
        QTest::addColumn<QString>("killed"); ///< "after the unlink", "after the placeholder's rename", "new placeholder"
        QTest::addColumn<QString>("act"); ///< "own name", "other name", "own name and typed", "nothing"
        QTest::addColumn<QStringList>("localAfter");
        QTest::addColumn<QStringList>("serverAfter");

        const QString synced = QStringLiteral("doc.txt=") + QString::fromUtf8(serverText);
        const QString moved = QStringLiteral("notes.txt=") + QString::fromUtf8(serverText);
        const QString typed = QStringLiteral("conflict copy of doc.txt=") + QString::fromUtf8(userNotes);
        const QStringList kills { "after the unlink", "after the placeholder's rename", "new placeholder" };
        for (const QString &killed : kills) {
            const QByteArray name = killed.toUtf8();
            QTest::addRow("%s, renamed to its plain name", name.constData())
                << killed << "own name" << QStringList { synced } << QStringList { synced };
            QTest::addRow("%s, renamed to its plain name and typed into", name.constData())
                << killed << "own name and typed" << QStringList { typed, synced } << QStringList { synced };
            QTest::addRow("%s, nothing", name.constData())
                << killed << "nothing" << QStringList { "doc.txt.nimbra= " } << QStringList { synced };
        }
        // As a recorded placeholder renamed so: the server's file moves, and
        // the placeholder takes the new name.
        QTest::newRow("after the unlink, renamed to another plain name")
            << "after the unlink" << "other name" << QStringList { "notes.txt.nimbra= " } << QStringList { moved };
        QTest::newRow("new placeholder, renamed to another plain name")
            << "new placeholder" << "other name" << QStringList { "notes.txt.nimbra= " } << QStringList { moved };
        // The file is still here: it cannot move. The placeholder's byte goes
        // to the trash and the dehydration ends at the file's own name.
        QTest::newRow("after the placeholder's rename, renamed to another plain name")
            << "after the placeholder's rename" << "other name" << QStringList { "doc.txt.nimbra= " }
            << QStringList { synced };
    }
    void placeholderNotYetRecordedRenamed()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QString, killed);
        QFETCH(QString, act);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, serverAfter);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        if (killed == QLatin1String("new placeholder")) {
            QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
            QVERIFY(sync.runChildKilledAfterRemoving(QStringLiteral("doc.txt.nimbra"), { QStringLiteral("sync") }));
            QCOMPARE(localTree(sync.local()), QStringList { "doc.txt.nimbra= " });
        } else {
            QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
            QCOMPARE(sync.run().reports, QStringList());
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt"), PinState::CloudOnly));
            const bool afterUnlink = killed == QLatin1String("after the unlink");
            QVERIFY(sync.runChildKilledAfterRemoving(afterUnlink ? QStringLiteral("doc.txt") : QStringLiteral("doc.txt.nimbra"),
                { QStringLiteral("dehydrate"), QStringLiteral("doc.txt"), QString::number(serverTime) }));
            QStringList left { "doc.txt.nimbra= " };
            if (!afterUnlink)
                left.append(QStringLiteral("doc.txt=") + QString::fromUtf8(serverText));
            QCOMPARE(localTree(sync.local()), left);
        }

        const QString placeholder = sync.local(QStringLiteral("doc.txt.nimbra"));
        if (act.startsWith(QLatin1String("own name"))) {
            // Over the file, where it is still here: rename() replaces it.
            QCOMPARE(::rename(QFile::encodeName(placeholder).constData(),
                         QFile::encodeName(sync.local(QStringLiteral("doc.txt"))).constData()),
                0);
            if (act.endsWith(QLatin1String("typed")))
                QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt")), userNotes, userTime));
        } else if (act == QLatin1String("other name")) {
            QVERIFY(QFile::rename(placeholder, sync.local(QStringLiteral("notes.txt"))));
        }

        // The placeholder's byte never reaches the server, in any run.
        const auto noPlaceholderByteUp = [&server] {
            for (const QString &file : serverFiles(server)) {
                if (file.endsWith(QLatin1String("= ")))
                    return false;
            }
            return true;
        };
        for (int run = 0; run < 2; ++run) {
            const auto result = sync.run();
            QVERIFY2(result.success, qPrintable(result.reports.join(QLatin1Char('\n'))));
            QVERIFY(noPlaceholderByteUp());
        }
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), serverAfter);

        // Settled: the next run changes nothing.
        const auto result = sync.run();
        QCOMPARE(withoutConflictCopies(result.reports), QStringList());
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), serverAfter);
    }

    // A hydration killed (kill -9) the moment the placeholder is gone: the
    // download is in place at the plain name while the journal still records
    // the placeholder. Whatever the user does before the next run (nothing,
    // an edit, the other pin) and whatever the server does, the next run
    // takes the file for the synced one it is: an edit goes up, a server
    // change comes down, a pin to online-only dehydrates it, and nothing is
    // kept as a conflict copy that nobody made.
    void hydrationKilledAfterThePlaceholderIsRemoved_data()
    {
        QTest::addColumn<QString>("meanwhile"); ///< the user's act before the next run, if any
        QTest::addColumn<bool>("serverEdit"); ///< whether the server's file changed meanwhile too
        QTest::addColumn<QStringList>("localAfter"); ///< after the next run
        QTest::addColumn<QStringList>("serverAfter");

        const QString synced = QStringLiteral("doc.txt=") + QString::fromUtf8(serverText);
        const QString edited = QStringLiteral("doc.txt=") + QString::fromUtf8(userNotes);
        QTest::newRow("nothing else changed") << "nothing" << false << QStringList { synced } << QStringList { synced };
        QTest::newRow("the server's file changed meanwhile")
            << "nothing" << true << QStringList { "doc.txt=new text" } << QStringList { "doc.txt=new text" };
        QTest::newRow("the user edited the file") << "user edits" << false << QStringList { edited } << QStringList { edited };
        QTest::newRow("the user pinned it online-only")
            << "user pins" << false << QStringList { "doc.txt.nimbra= " } << QStringList { synced };
        QTest::newRow("the user pinned it online-only, the server's file changed")
            << "user pins" << true << QStringList { "doc.txt.nimbra= " } << QStringList { "doc.txt=new text" };
    }
    void hydrationKilledAfterThePlaceholderIsRemoved()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QString, meanwhile);
        QFETCH(bool, serverEdit);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, serverAfter);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QCOMPARE(localTree(sync.local()), QStringList { "doc.txt.nimbra= " });
        // The user asks for the file; its hydration dies.
        QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt.nimbra"), PinState::KeepLocal));
        QVERIFY(sync.runChildKilledAfterRemoving(QStringLiteral("doc.txt.nimbra"), { QStringLiteral("sync") }));
        QCOMPARE(localTree(sync.local()), QStringList { "doc.txt=" + QString::fromUtf8(serverText) });
        QCOMPARE(sync.record(QStringLiteral("doc.txt.nimbra"))._type, ItemTypeVirtualFile);

        if (serverEdit) {
            const QString source = sync.local(QStringLiteral("../new-text"));
            QVERIFY(writeFile(source, "new text", serverTime + 100));
            QVERIFY(server.writeFile(QStringLiteral("doc.txt"), source, serverTime + 100, serverTime));
        }
        if (meanwhile == QLatin1String("user edits"))
            QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt")), userNotes, userTime));
        else if (meanwhile == QLatin1String("user pins"))
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt"), PinState::CloudOnly));

        auto result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), serverAfter);
        QVERIFY(trashedNames().isEmpty());
        const bool dehydrated = localAfter.first().startsWith(QLatin1String("doc.txt.nimbra"));
        const SyncJournalFileRecord record = sync.record(dehydrated ? QStringLiteral("doc.txt.nimbra") : QStringLiteral("doc.txt"));
        QCOMPARE(record._type, dehydrated ? ItemTypeVirtualFile : ItemTypeFile);
        QCOMPARE(record._etag, server.find(QStringLiteral("doc.txt"))->etag);
        QVERIFY(!sync.record(dehydrated ? QStringLiteral("doc.txt") : QStringLiteral("doc.txt.nimbra")).isValid());
        quint64 inode = 0;
        if (!dehydrated) {
            QVERIFY(FileSystem::getInode(sync.local(QStringLiteral("doc.txt")), &inode));
            QCOMPARE(record._inode, inode);
        }

        // Settled: the next run changes nothing.
        result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), serverAfter);

        // A later edit on either side goes where it belongs.
        if (dehydrated)
            return;
        QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt")), "later notes", userTime + 100));
        result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QCOMPARE(serverFiles(server), QStringList { "doc.txt=later notes" });
        QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt"), PinState::CloudOnly));
        result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QCOMPARE(localTree(sync.local()), QStringList { "doc.txt.nimbra= " });
    }

    // A download that fails removes its temporary file and keeps its journal
    // row, just as a hydration killed once the download is in place does; the
    // placeholder tells them apart. A file the user puts beside the placeholder
    // of a failed hydration is theirs: it is kept as a conflict copy and the
    // server's version comes down, never the server's file overwritten by it.
    // The download itself, in place beside its placeholder when the run died
    // before removing that, is still taken as the hydrated file.
    void hydrationLeftBesideItsPlaceholder_data()
    {
        QTest::addColumn<QString>("before"); ///< what happened to the hydration
        QTest::addColumn<QStringList>("localAfter");
        QTest::addColumn<QStringList>("serverAfter");

        const QString synced = QStringLiteral("doc.txt=") + QString::fromUtf8(serverText);
        QTest::newRow("the download failed, the user put a file of their own beside the placeholder")
            << "failed"
            << QStringList { QStringLiteral("conflict copy of doc.txt=") + QString::fromUtf8(userNotes), synced }
            << QStringList { synced };
        QTest::newRow("the download failed, the user put a file of their own in the placeholder's place")
            << "failed, placeholder removed"
            << QStringList { QStringLiteral("conflict copy of doc.txt=") + QString::fromUtf8(userNotes), synced }
            << QStringList { synced };
        QTest::newRow("the download was put in place, the placeholder is still there")
            << "in place" << QStringList { synced } << QStringList { synced };
    }
    void hydrationLeftBesideItsPlaceholder()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QString, before);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, serverAfter);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt.nimbra"), PinState::KeepLocal));

        if (before.startsWith(QLatin1String("failed"))) {
            // The server's checksum does not match what arrives.
            QVERIFY(server.setChecksums(QStringLiteral("doc.txt"), "SHA1:0123456789012345678901234567890123456789"));
            const auto result = sync.run();
            QCOMPARE(result.reports,
                QStringList { "doc.txt: SoftError: The downloaded file does not match the checksum, it will be resumed." });
            QCOMPARE(localTree(sync.local()), QStringList { "doc.txt.nimbra= " });
            // The temporary file went, and with it the journal's row: nothing
            // may later pass for this download's result.
            QVERIFY(!sync.driver.journal().getDownloadInfo(QStringLiteral("doc.txt"))._valid);
            QVERIFY(server.setChecksums(QStringLiteral("doc.txt"), QByteArray()));
            if (before.endsWith(QLatin1String("placeholder removed")))
                QVERIFY(QFile::remove(sync.local(QStringLiteral("doc.txt.nimbra"))));
            QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt")), userNotes, userTime));
        } else {
            // Killed once the placeholder is gone; it is put back as it was
            // before that removal.
            QVERIFY(sync.runChildKilledAfterRemoving(QStringLiteral("doc.txt.nimbra"), { QStringLiteral("sync") }));
            QVERIFY(writeFile(sync.local(QStringLiteral("doc.txt.nimbra")), " ", serverTime));
        }

        auto result = sync.run();
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), serverAfter);
        QCOMPARE(sync.record(QStringLiteral("doc.txt"))._type, ItemTypeFile);
        QCOMPARE(sync.record(QStringLiteral("doc.txt"))._etag, server.find(QStringLiteral("doc.txt"))->etag);
        QVERIFY(!sync.record(QStringLiteral("doc.txt.nimbra")).isValid());

        // Settled: the next run changes nothing.
        result = sync.run();
        QCOMPARE(withoutConflictCopies(result.reports), QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), serverAfter);
    }

    // A hydration killed (kill -9) the moment its download was renamed into
    // place, its placeholder still there and the journal still recording the
    // placeholder. The download's row says what landed: the next run takes
    // the file for the server's version, and an edit the user made since
    // goes up as any edit, with no conflict copy that nobody made.
    void hydrationKilledOnceTheDownloadLanded_data()
    {
        QTest::addColumn<QString>("meanwhile"); ///< "nothing", "user appends"
        QTest::addColumn<QString>("after"); ///< the file's content after the next run, on both sides

        QTest::newRow("nothing else changed") << "nothing" << QString::fromUtf8(serverText);
        QTest::newRow("the user appended a line") << "user appends" << QString::fromUtf8(serverText + " and more");
        // The placeholder asks for the content again; its byte never goes up.
        QTest::newRow("the user renamed the placeholder over the file")
            << "user renames over" << QString::fromUtf8(serverText);
        // The file is the server's; the placeholder's byte goes to the trash,
        // whether its new name comes before the file's or after it.
        QTest::newRow("the user renamed the placeholder to a.txt") << "user renames to a.txt" << QString::fromUtf8(serverText);
        QTest::newRow("the user renamed the placeholder to notes.txt")
            << "user renames to notes.txt" << QString::fromUtf8(serverText);
    }
    void hydrationKilledOnceTheDownloadLanded()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QString, meanwhile);
        QFETCH(QString, after);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt.nimbra"), PinState::KeepLocal));
        QVERIFY(sync.runChildKilledAfterRemoving(QStringLiteral("doc.txt"), { QStringLiteral("sync") }));
        QCOMPARE(localTree(sync.local()),
            QStringList({ "doc.txt.nimbra= ", "doc.txt=" + QString::fromUtf8(serverText) }));
        QCOMPARE(sync.record(QStringLiteral("doc.txt.nimbra"))._type, ItemTypeVirtualFile);

        if (meanwhile == QLatin1String("user appends")) {
            QFile file(sync.local(QStringLiteral("doc.txt")));
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(" and more"), qint64(9));
            file.close();
            QVERIFY(FileSystem::setModTime(file.fileName(), time_t(userTime)));
        } else if (meanwhile == QLatin1String("user renames over")) {
            QCOMPARE(::rename(QFile::encodeName(sync.local(QStringLiteral("doc.txt.nimbra"))).constData(),
                         QFile::encodeName(sync.local(QStringLiteral("doc.txt"))).constData()),
                0);
        } else if (meanwhile.startsWith(QLatin1String("user renames to "))) {
            QVERIFY(QFile::rename(sync.local(QStringLiteral("doc.txt.nimbra")), sync.local(meanwhile.mid(16))));
        }

        const QStringList expected { "doc.txt=" + after };
        auto result = sync.run();
        QCOMPARE(withoutConflictNames(result.reports), QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), expected);
        QCOMPARE(serverFiles(server), expected);
        QCOMPARE(sync.record(QStringLiteral("doc.txt"))._type, ItemTypeFile);
        QCOMPARE(sync.record(QStringLiteral("doc.txt"))._etag, server.find(QStringLiteral("doc.txt"))->etag);
        QVERIFY(!sync.record(QStringLiteral("doc.txt.nimbra")).isValid());
        QVERIFY(!sync.driver.journal().getDownloadInfo(QStringLiteral("doc.txt"))._valid);
        // The placeholder, wherever it is, is a leftover of ours.
        QStringList trashed { QStringLiteral("doc.txt.nimbra") };
        if (meanwhile.startsWith(QLatin1String("user renames to ")))
            trashed = QStringList { meanwhile.mid(16) };
        else if (meanwhile == QLatin1String("user renames over"))
            trashed.clear();
        QCOMPARE(trashedNames(), trashed);

        // Settled: the next run changes nothing.
        result = sync.run();
        QCOMPARE(result.reports, QStringList());
        QCOMPARE(localTree(sync.local()), expected);
        QCOMPARE(serverFiles(server), expected);
    }

    // A step killed (kill -9) while the journal says the content is only on
    // the server: a dehydration once the hydrated file is gone (the record
    // names the placeholder's inode), or a hydration once its download landed
    // beside the placeholder (the record is still the placeholder's). A file
    // the user then puts at the plain name that is not the recorded
    // placeholder, or a copy of the placeholder over the download, is
    // theirs: it is kept as a conflict copy beside the server's content, and
    // nothing of it replaces the server's file, with or without another
    // client's edit meanwhile.
    void userFileAtThePlainNameWhileTheContentIsOnlyOnTheServer_data()
    {
        QTest::addColumn<QString>("killed"); ///< "dehydration" or "hydration"
        QTest::addColumn<QString>("act"); ///< what the user puts at the plain name
        QTest::addColumn<bool>("serverEdit"); ///< whether another client changed the server's file meanwhile
        QTest::addColumn<QByteArray>("userBytes"); ///< what the user's file holds

        const struct
        {
            const char *killed;
            const char *act;
            QByteArray bytes;
        } acts[] = {
            { "dehydration", "copies the placeholder", " " },
            { "dehydration", "copies the placeholder with its time", " " },
            { "dehydration", "writes a file of their own", userNotes },
            { "hydration", "types into the placeholder and renames it over the download", userNotes },
            // cp x.nimbra x: over the download, which keeps its inode.
            { "hydration", "copies the placeholder", " " },
            { "hydration", "copies the placeholder with its time", " " },
        };
        for (const auto &act : acts) {
            for (const bool serverEdit : { false, true }) {
                QTest::addRow("%s killed, the user %s%s", act.killed, act.act, serverEdit ? ", the server's file changed" : "")
                    << QString::fromLatin1(act.killed) << QString::fromLatin1(act.act) << serverEdit << act.bytes;
            }
        }
    }
    void userFileAtThePlainNameWhileTheContentIsOnlyOnTheServer()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QString, killed);
        QFETCH(QString, act);
        QFETCH(bool, serverEdit);
        QFETCH(QByteArray, userBytes);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        const QString plain = sync.local(QStringLiteral("doc.txt"));
        const QString placeholder = sync.local(QStringLiteral("doc.txt.nimbra"));
        const bool dehydration = killed == QLatin1String("dehydration");
        if (dehydration) {
            QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
            QCOMPARE(sync.run().reports, QStringList());
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt"), PinState::CloudOnly));
            QVERIFY(sync.runChildKilledAfterRemoving(QStringLiteral("doc.txt"),
                { QStringLiteral("dehydrate"), QStringLiteral("doc.txt"), QString::number(serverTime) }));
            QCOMPARE(localTree(sync.local()), QStringList { "doc.txt.nimbra= " });
            QCOMPARE(sync.record(QStringLiteral("doc.txt"))._type, ItemTypeVirtualFileDehydration);
        } else {
            QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
            QCOMPARE(sync.run().reports, QStringList());
            QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt.nimbra"), PinState::KeepLocal));
            QVERIFY(sync.runChildKilledAfterRemoving(QStringLiteral("doc.txt"), { QStringLiteral("sync") }));
            QCOMPARE(localTree(sync.local()), QStringList({ "doc.txt.nimbra= ", "doc.txt=" + QString::fromUtf8(serverText) }));
            QCOMPARE(sync.record(QStringLiteral("doc.txt.nimbra"))._type, ItemTypeVirtualFile);
        }

        QByteArray serverContent = serverText;
        if (serverEdit) {
            serverContent = "new text";
            const QString source = sync.local(QStringLiteral("../new-text"));
            QVERIFY(writeFile(source, serverContent, serverTime + 100));
            QVERIFY(server.writeFile(QStringLiteral("doc.txt"), source, serverTime + 100, serverTime));
        }
        if (act == QLatin1String("copies the placeholder")) {
            QVERIFY(writeFile(plain, " ", userTime));
        } else if (act == QLatin1String("copies the placeholder with its time")) {
            QVERIFY(writeFile(plain, " ", serverTime));
        } else if (act == QLatin1String("writes a file of their own")) {
            QVERIFY(writeFile(plain, userNotes, userTime));
        } else {
            QVERIFY(writeFile(placeholder, userNotes, userTime));
            QCOMPARE(::rename(QFile::encodeName(placeholder).constData(), QFile::encodeName(plain).constData()), 0);
        }

        // Beside the user's file, the server's content, downloaded to tell
        // the two apart.
        const QStringList localAfter { "conflict copy of doc.txt=" + QString::fromUtf8(userBytes),
            "doc.txt=" + QString::fromUtf8(serverContent) };
        const QStringList serverAfter { "doc.txt=" + QString::fromUtf8(serverContent) };
        for (int run = 0; run < 2; ++run) {
            const auto result = sync.run();
            QVERIFY2(result.success, qPrintable(result.reports.join(QLatin1Char('\n'))));
            QCOMPARE(serverFiles(server), serverAfter);
        }
        QCOMPARE(localTree(sync.local()), localAfter);
        // The placeholder beside the downloaded file is a leftover of ours.
        const bool placeholderLeft = act != QLatin1String("types into the placeholder and renames it over the download");
        QCOMPARE(trashedNames(), placeholderLeft ? QStringList { QStringLiteral("doc.txt.nimbra") } : QStringList());

        // Settled: the next run changes nothing.
        const auto result = sync.run();
        QCOMPARE(withoutConflictCopies(result.reports), QStringList());
        QVERIFY(result.success);
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(serverFiles(server), serverAfter);
    }

    // The user renames a synced file to another name with the suffix. Its
    // record names the file's inode, as the record of a dehydration killed
    // once the file was gone names the placeholder's: only the unchanged file
    // is the synced one. It moves on the server and stays whole here, with
    // no conflict copy that nobody made; an edited one moves too and keeps
    // the user's bytes as a conflict copy.
    void syncedFileRenamedToAPlaceholderName_data()
    {
        QTest::addColumn<bool>("edited"); ///< whether the user changed the file before the rename
        QTest::addColumn<QStringList>("localAfter");

        QTest::newRow("unchanged") << false << QStringList { "notes.txt=" + QString::fromUtf8(serverText) };
        QTest::newRow("edited")
            << true
            << QStringList { "conflict copy of notes.txt=" + QString::fromUtf8(serverText + " and more"),
                   "notes.txt=" + QString::fromUtf8(serverText) };
    }
    void syncedFileRenamedToAPlaceholderName()
    {
        QFETCH(bool, edited);
        QFETCH(QStringList, localAfter);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::KeepLocal));
        QCOMPARE(sync.run().reports, QStringList());
        const QString file = sync.local(QStringLiteral("doc.txt"));
        if (edited) {
            QFile opened(file);
            QVERIFY(opened.open(QIODevice::Append));
            QCOMPARE(opened.write(" and more"), qint64(9));
            opened.close();
            QVERIFY(FileSystem::setModTime(file, time_t(userTime)));
        }
        QVERIFY(QFile::rename(file, sync.local(QStringLiteral("notes.txt.nimbra"))));

        for (int run = 0; run < 2; ++run) {
            const auto result = sync.run();
            QVERIFY(result.success);
            QCOMPARE(serverFiles(server), QStringList { "notes.txt=" + QString::fromUtf8(serverText) });
        }
        QCOMPARE(localTree(sync.local()), localAfter);
        QCOMPARE(sync.record(QStringLiteral("notes.txt"))._type, ItemTypeFile);
        QVERIFY(trashedNames().isEmpty());

        // Settled: the next run changes nothing.
        const auto result = sync.run();
        QCOMPARE(withoutConflictCopies(result.reports), QStringList());
        QCOMPARE(localTree(sync.local()), localAfter);
    }
    // A hydration dies once the placeholder is removed: its record still
    // names the placeholder's inode, which is free for another file (ext4
    // hands freed inodes out again; here a second link holds it until the
    // user's file is written into it). The user renames the hydrated file.
    // Found by the inode, the record is no placeholder's: the user's file
    // goes up as the new file it is, and the server's file stays where it is.
    void freedInodeOfARemovedPlaceholder_data()
    {
        QTest::addColumn<QByteArray>("mine");
        QTest::newRow("a file of the user's") << userNotes;
        QTest::newRow("a one-byte file of the user's") << QByteArray("x");
    }
    void freedInodeOfARemovedPlaceholder()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(QByteArray, mine);
        SuffixSync sync;
        QVERIFY(sync.isValid());
        RemoteTree &server = sync.server();
        QVERIFY(server.addFile(QStringLiteral("doc.txt"), serverText, serverTime));
        QVERIFY(sync.vfs->setPinState(QString(), PinState::CloudOnly));
        QCOMPARE(sync.run().reports, QStringList());
        const QString placeholder = sync.local(QStringLiteral("doc.txt.nimbra"));
        const QString held = sync.local(QStringLiteral("../held-inode"));
        QCOMPARE(::link(placeholder.toUtf8().constData(), held.toUtf8().constData()), 0);
        quint64 placeholderInode = 0;
        QVERIFY(FileSystem::getInode(placeholder, &placeholderInode));

        QVERIFY(sync.vfs->setPinState(QStringLiteral("doc.txt.nimbra"), PinState::KeepLocal));
        QVERIFY(sync.runChildKilledAfterRemoving(QStringLiteral("doc.txt.nimbra"), { QStringLiteral("sync") }));
        QCOMPARE(sync.record(QStringLiteral("doc.txt.nimbra"))._inode, placeholderInode);

        QVERIFY(writeFile(held, mine, userTime));
        const QString mineFile = sync.local(QStringLiteral("mine.txt"));
        QVERIFY(QFile::rename(held, mineFile));
        QVERIFY(QFile::rename(sync.local(QStringLiteral("doc.txt")), sync.local(QStringLiteral("renamed.txt"))));

        for (int run = 1; run <= 2; ++run) {
            const auto result = sync.run();
            QVERIFY2(result.success, qPrintable(result.reports.join(QLatin1Char('\n'))));
            const QStringList files = serverFiles(server);
            QVERIFY2(files.contains(QStringLiteral("mine.txt=") + QString::fromUtf8(mine)), qPrintable(files.join(QLatin1Char('\n'))));
            QVERIFY2(files.contains(QStringLiteral("doc.txt=") + QString::fromUtf8(serverText)), qPrintable(files.join(QLatin1Char('\n'))));
            QCOMPARE(localTree(sync.local()).filter(QStringLiteral("mine.txt")),
                QStringList { QStringLiteral("mine.txt=") + QString::fromUtf8(mine) });
            QVERIFY(trashedNames().isEmpty());
        }
    }
};

QTEST_MAIN(TestSuffixSync)
#include "testsuffixsync.moc"
