// The frame of discovery: the merge of the three sources, the scheduling of the
// directory tree, listing failures, the selective-sync questions, the
// classification of excluded and blacklisted entries and the permission checks.
// The analysis rules are not looked at: every expectation here holds whatever
// instruction the analysis gives an entry that reaches it.

#include "davserver.h"
#include "discoverydriver.h"
#include "discoveryphase.h"
#include "excludedfiles.h"
#include "processdirectoryjob.h"
#include "remotetree.h"
#include "suffixtestvfs.h"
#include "syncjournaldb.h"
#include "testserver.h"

#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {

/// The tree paths of the PROPFINDs among the requests, in order ("" for the root).
QStringList propfindPathsOf(const QList<HttpRequest> &requests)
{
    QStringList paths;
    // The loop relies on this value ending in "/". With a root "/R/", a request for "/R/A/" is cut
    // to "A/", while "/R" without its slash misses the prefix test and is recognised by the second
    // branch as the root, giving "". A path outside the root keeps its full text, so a stray
    // request shows up in a comparison.
    const QString root = QLatin1Char('/') + DavServer::webDavRoot();
    for (const HttpRequest &request : requests) {
        if (request.verb != "PROPFIND")
            continue;
        QString path = request.path();
        if (path.startsWith(root))
            path = path.mid(root.size());
        else if (path + QLatin1Char('/') == root)
            path.clear();
        // The same folder can be asked for as "A" or "A/"; dropping the slash lets tests compare
        // plain tree paths. The root is already empty here and passes unchanged.
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        paths << path;
    }
    return paths;
}

QStringList propfindPaths(TestServer &server)
{
    return propfindPathsOf(server.requests());
}

SyncJournalFileRecord fileRecord(const QString &path, ItemType type = ItemTypeFile)
{
    SyncJournalFileRecord record;
    record._path = path.toUtf8();
    record._type = type;
    record._etag = "etag";
    record._fileId = "id-" + path.toUtf8();
    record._modtime = 1600000000;
    record._fileSize = 1;
    record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVR"));
    return record;
}

// Looks at the items discovery reported, while `pathsBelow` filters the list it is given, here the
// paths that reached the analysis. An entry can be in one and not in the other, so
// `listingFailures` checks both. The added "/" keeps "D2/x" and "D" itself out when the folder is
// "D".
QStringList itemsBelow(const DiscoveryResult &result, const QString &folder)
{
    QStringList below;
    for (const QString &file : result.files()) {
        if (file.startsWith(folder + QLatin1Char('/')))
            below << file;
    }
    return below;
}

QStringList pathsBelow(const QStringList &paths, const QString &folder)
{
    QStringList below;
    for (const QString &path : paths) {
        if (path.startsWith(folder + QLatin1Char('/')))
            below << path;
    }
    return below;
}

/// A sub-directory job over `folder` whose directory item carries `permissions`
/// ("-" for none known), below a root job; for calling the permission checks
/// on crafted items.
struct PermissionFrame
{
    // Declared ahead of the job pointers because the jobs are built on it. The struct does not
    // delete the jobs; each is handed a parent, the phase for the root and the root for the folder
    // job.
    DiscoveryPhase phase;
    ProcessDirectoryJob *root = nullptr;
    ProcessDirectoryJob *folderJob = nullptr;

    PermissionFrame(const QString &folder, const QString &permissions)
    {
        root = new ProcessDirectoryJob(&phase, PinState::KeepLocal, &phase);
        // No directory item is made for the root, so `permissions` is not used; the rows that test
        // the root pass "-".
        if (folder.isEmpty()) {
            folderJob = root;
            return;
        }
        auto dirItem = SyncFileItemPtr::create();
        dirItem->_file = folder;
        dirItem->_type = ItemTypeDirectory;
        // "-" leaves the default permissions in place, which mean "unknown" and are judged
        // differently from a known set lacking a letter: unknown lets a new file through, "WDNVK"
        // without C refuses it.
        if (permissions != QLatin1String("-"))
            dirItem->_remotePerm = RemotePermissions::fromServerString(permissions);
        ProcessDirectoryJob::PathTuple path { folder, folder, folder, folder };
        folderJob = new ProcessDirectoryJob(path, dirItem, ProcessDirectoryJob::NormalQuery,
            ProcessDirectoryJob::NormalQuery, root);
    }
};

RemotePermissions permissionsFrom(const QString &letters)
{
    return letters == QLatin1String("-") ? RemotePermissions() : RemotePermissions::fromServerString(letters);
}

} // namespace

class TestDiscoveryFrame : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        registerSyncFileItemMetaTypes();
    }

    // ---------------------------------------------------------------- merge

    void mergeHandsNamesOnInOrder_data()
    {
        QTest::addColumn<QStringList>("serverFiles");
        QTest::addColumn<QStringList>("localFiles");
        QTest::addColumn<QStringList>("journalFiles");
        QTest::addColumn<QStringList>("folders"); // on both sides, new
        QTest::addColumn<QStringList>("expectedOrder");

        // C is known to the journal alone, with neither a server nor a local entry, yet it must
        // reach the analysis. Leaving one source out of the merge would lose one letter.
        QTest::newRow("one source each") << QStringList { "A" } << QStringList { "B" } << QStringList { "C" }
                                         << QStringList() << QStringList { "A", "B", "C" };
        // "A" is on the server and "a" on the disk. Were names folded, the two would merge into
        // one entry; compared by code unit they stay apart, and "A" (65) sorts before "a" (97).
        QTest::newRow("names differing in case are two entries")
            << QStringList { "A" } << QStringList { "a" } << QStringList() << QStringList() << QStringList { "A", "a" };
        // The journal record holds the full path "D/x", while the listings of D give bare names.
        // Unless the directory part is cut off, the entry would not come out as the child x of D.
        QTest::newRow("journal names are relative to their directory")
            << QStringList() << QStringList() << QStringList { "D/x" } << QStringList { "D" }
            << QStringList { "D", "D/x" };
    }

    void mergeHandsNamesOnInOrder()
    {
        QFETCH(QStringList, serverFiles);
        QFETCH(QStringList, localFiles);
        QFETCH(QStringList, journalFiles);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, expectedOrder);

        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        for (const QString &folder : folders) {
            QVERIFY(driver.remote().addFolder(folder));
            QVERIFY(driver.makeLocalFolder(folder));
        }
        for (const QString &file : serverFiles)
            QVERIFY(driver.remote().addFile(file, "server"));
        for (const QString &file : localFiles)
            QVERIFY(driver.writeLocalFile(file, "local"));
        for (const QString &file : journalFiles)
            QVERIFY(driver.journal().setFileRecord(fileRecord(file)));

        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        QCOMPARE(result.processedPaths(), expectedOrder);
    }

    void mergeTakesSuffixPlaceholdersAsTheirPlainName()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        auto vfs = QSharedPointer<SuffixTestVfs>::create();
        driver.options._vfs = vfs;
        QVERIFY(driver.remote().addFile(QStringLiteral("x"), "server"));
        QVERIFY(driver.writeLocalFile(QStringLiteral("x.nimbra"), " "));
        // A real file "y" next to its placeholder: the placeholder stays an entry of its own.
        QVERIFY(driver.writeLocalFile(QStringLiteral("y"), "local"));
        QVERIFY(driver.writeLocalFile(QStringLiteral("y.nimbra"), " "));

        const DiscoveryResult result = driver.run();
        QVERIFY(result.finished);
        // The placeholder of x was merged into the entry x: one entry, known
        // by the placeholder's name.
        QCOMPARE(result.processedPaths(), (QStringList { "x.nimbra", "y", "y.nimbra" }));
    }

    // ----------------------------------------------------------- scheduling

    void listsOneDirectoryAtATimeDepthFirst()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        // Six jobs are allowed, so the peak of one listing in flight checked below is due to the
        // scheduling itself and not to a limit of one.
        driver.options._parallelNetworkJobs = 6;
        for (const char *folder : { "A", "A/A1", "A/A2", "A/A1/deep", "B", "C" }) {
            QVERIFY(driver.remote().addFolder(folder));
            QVERIFY(driver.remote().addFile(folder + QStringLiteral("/f"), "content"));
        }
        // Every listing is held a while, so that listings that overlapped would show.
        driver.server().faults().add(Fault::delay(50),
            [](const HttpRequest &request) { return request.verb == "PROPFIND"; }, FaultInjector::Always);

        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        QCOMPARE(driver.server().peakRequestsInFlight("PROPFIND"), 1);
        // Depth first puts A/A1/deep ahead of A/A2; level by level the order would be "", A, B, C,
        // A/A1, A/A2, A/A1/deep. The driver's default options set no size limit, so no size query
        // adds a PROPFIND to this list.
        QCOMPARE(propfindPaths(driver.server()), (QStringList { "", "A", "A/A1", "A/A1/deep", "A/A2", "B", "C" }));
        // A directory's item comes after the items of its contents.
        const QStringList files = result.files();
        QVERIFY(files.indexOf(QStringLiteral("A/A1/deep/f")) < files.indexOf(QStringLiteral("A/A1/deep")));
        QVERIFY(files.indexOf(QStringLiteral("A/A2")) < files.indexOf(QStringLiteral("A")));
    }

    // The removal jobs are queued by hand, so the test does not depend on the analysis finding the
    // removals. The root's tree runs first and yields "top"; then the queue runs A with its
    // content, and B after A is done.
    void removedDirectoriesRunAfterTheTreeInPathOrder()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        QVERIFY(driver.writeLocalFile(QStringLiteral("A/a")));
        QVERIFY(driver.writeLocalFile(QStringLiteral("B/b")));
        QVERIFY(driver.remote().addFile(QStringLiteral("top"), "content"));
        // The root is not listed locally, so only the removed-directory jobs see A and B.
        driver.shouldDiscoverLocally = [](const QString &path) { return !path.isEmpty(); };
        QStringList startOrder;
        // Kept outside the callback because the queued jobs are made with it as their parent and
        // run after `beforeStart` has returned. It is filled inside the callback, since it needs
        // the phase that `run()` sets up.
        std::unique_ptr<ProcessDirectoryJob> maker;
        driver.beforeStart = [&maker](DiscoveryPhase &phase) {
            maker = std::make_unique<ProcessDirectoryJob>(&phase, PinState::KeepLocal, nullptr);
            // Queued in reverse, B before A, so the expected order A, B cannot come from the order
            // of queueing.
            for (const QString &name : { QStringLiteral("B"), QStringLiteral("A") }) {
                auto item = SyncFileItemPtr::create();
                item->_file = name;
                item->_type = ItemTypeDirectory;
                // A removal with direction Down takes away the local copy. The job still lists
                // what the folder holds on disk, which is why A/a and B/b appear although nothing
                // below A or B was put on the server.
                item->_instruction = TIDEL_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
                auto job = new ProcessDirectoryJob(ProcessDirectoryJob::PathTuple { name, name, name, name }, item,
                    ProcessDirectoryJob::NormalQuery, ProcessDirectoryJob::ParentDontExist, maker.get());
                phase.queueDeletedDirectory(name, job);
            }
        };

        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        QCOMPARE(result.processedPaths(), (QStringList { "top", "A/a", "B/b" }));
        const QStringList files = result.files();
        // Starts at "A/a" to leave out what the tree reported before. Each directory's item comes
        // straight after its content and ahead of the next job's, so the two jobs do not overlap.
        QCOMPARE(files.mid(files.indexOf(QStringLiteral("A/a"))), (QStringList { "A/a", "A", "B/b", "B" }));
    }

    // ----------------------------------------------------- listing failures

    void listingFailures_data()
    {
        QTest::addColumn<QString>("failingPath");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expectedFatalError"); // empty: the folder is only ignored
        QTest::addColumn<QString>("expectedEnd"); // of the fatal error; empty: it says no folder is missing

        // Below the root these statuses cost no more than the one folder: it is ignored and the
        // run goes on. Status 400 in the next row, for the same folder, stops the whole run.
        for (int status : { 403, 404, 500, 503 })
            QTest::addRow("sub-directory %d", status) << "D" << status << QString() << QString();
        QTest::newRow("sub-directory 400") << "D" << 400
                                           << "Server replied with an error while reading directory 'D' : " << QString();
        // The status 500 that merely gets D ignored is fatal here: the root has no parent listing
        // in which it could be skipped. The quotes in the message are empty because the root's
        // path is "".
        QTest::newRow("root 500") << "" << 500 << "Server replied with an error while reading directory '' : " << QString();
        // The sync's own folder is gone: said in so many words, after the server's text.
        QTest::newRow("root 404") << "" << 404 << "Server replied with an error while reading directory '' : "
                                  << ". The folder \"/\" does not exist on the server";
    }

    void listingFailures()
    {
        QFETCH(QString, failingPath);
        QFETCH(int, status);
        QFETCH(QString, expectedFatalError);
        QFETCH(QString, expectedEnd);

        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        QVERIFY(driver.remote().addFolder(QStringLiteral("D")));
        QVERIFY(driver.remote().addFile(QStringLiteral("D/x"), "content"));
        // D has a child on each side, x on the server and y on the disk. With the server's listing
        // refused, neither may reach the analysis: held against an empty listing, y would be
        // judged as if the server did not have it.
        QVERIFY(driver.writeLocalFile(QStringLiteral("D/y")));
        QVERIFY(driver.remote().addFile(QStringLiteral("E"), "content"));
        // An empty `failingPath` addresses the root, so the root rows fail the very first listing
        // and nothing below it is reached.
        driver.dav().overrideAnswer("PROPFIND", failingPath,
            DavServer::errorResponse(status, "Sabre\\DAV\\Exception", QStringLiteral("Listing refused")));

        const DiscoveryResult result = driver.run();
        if (!expectedFatalError.isEmpty()) {
            QCOMPARE(result.fatalErrors.size(), 1);
            QVERIFY2(result.fatalErrors.first().startsWith(expectedFatalError), qPrintable(result.fatalErrors.first()));
            QVERIFY(result.fatalErrors.first().size() > expectedFatalError.size() + expectedEnd.size()); // the server's text follows
            // An empty `expectedEnd` is tested as the absence of the "does not exist" sentence,
            // since `endsWith` with an empty string would be true for any message.
            if (expectedEnd.isEmpty())
                QVERIFY2(!result.fatalErrors.first().contains(QLatin1String("does not exist")), qPrintable(result.fatalErrors.first()));
            else
                QVERIFY2(result.fatalErrors.first().endsWith(expectedEnd), qPrintable(result.fatalErrors.first()));
            QVERIFY(!result.finished);
            return;
        }
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        const SyncFileItemPtr folder = result.item(QStringLiteral("D"));
        QVERIFY(folder);
        QCOMPARE(folder->_instruction, int(TIDEL_INSTRUCTION_IGNORE));
        QVERIFY(!folder->_errorString.isEmpty());
        // Two checks, since a child could be reported as an item without passing the analysis, or
        // pass it without giving an item.
        QVERIFY(itemsBelow(result, QStringLiteral("D")).isEmpty());
        QVERIFY(pathsBelow(result.processedPaths(), QStringLiteral("D")).isEmpty());
        QVERIFY(result.item(QStringLiteral("E")));
    }

    void ignoredSubDirectoryFinishesWhileItsLocalListingRuns()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        auto vfs = QSharedPointer<SuffixTestVfs>::create();
        driver.options._vfs = vfs;
        QVERIFY(driver.remote().addFolder(QStringLiteral("D")));
        QVERIFY(driver.remote().addFolder(QStringLiteral("E")));
        QVERIFY(driver.remote().addFile(QStringLiteral("E/after"), "content"));
        // With the 40 ms set below for each entry, ten files keep the local listing of D busy for
        // 400 ms or more, while the 404 is answered without a delay. D is thus settled while its
        // local listing is still being read, and the late local result must not hold up or disturb
        // the rest of the run.
        for (int i = 0; i < 10; ++i)
            QVERIFY(driver.writeLocalFile(QStringLiteral("D/f%1").arg(i)));
        QVERIFY(driver.makeLocalFolder(QStringLiteral("E")));
        driver.dav().overrideAnswer("PROPFIND", QStringLiteral("D"),
            DavServer::errorResponse(404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("Gone")));
        // The local listing of D outlasts its failed server listing.
        vfs->setEntryDelay(driver.localPath(QStringLiteral("D")), 40);

        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        QCOMPARE(result.item(QStringLiteral("D"))->_instruction, int(TIDEL_INSTRUCTION_IGNORE));
        QVERIFY(itemsBelow(result, QStringLiteral("D")).isEmpty());
        // Scheduling went on after D: the sibling was listed and processed.
        QVERIFY(result.processedPaths().contains(QStringLiteral("E/after")));
    }

    void ignoredSubDirectoryAbortsItsServerListing()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        QVERIFY(driver.remote().addFolder(QStringLiteral("D")));
        QVERIFY(driver.remote().addFile(QStringLiteral("D/x"), "content"));
        QVERIFY(driver.remote().addFolder(QStringLiteral("E")));
        QVERIFY(driver.remote().addFile(QStringLiteral("E/after"), "content"));
        // D is a directory on both sides when the root is listed, so the run descends into it and
        // asks for both listings.
        QVERIFY(driver.makeLocalFolder(QStringLiteral("D")));
        QVERIFY(driver.makeLocalFolder(QStringLiteral("E")));
        // D's server listing is held while its local listing fails at once: just
        // before it starts, D stops being a directory.
        driver.server().faults().add(Fault::delay(3000), [](const HttpRequest &request) {
            // `propfindPathsOf` is reused on the single request, so the match does not depend on
            // the WebDAV root or a trailing slash. The listings of the root and of E are not held.
            return request.verb == "PROPFIND" && propfindPathsOf({ request }) == QStringList { "D" };
        });
        // Uses the moment the run asks whether D is to be listed locally. Replacing D with a file
        // there makes opening it as a directory fail, although the root's listing has already seen
        // a directory.
        driver.shouldDiscoverLocally = [&driver](const QString &path) {
            if (path == QLatin1String("D")) {
                QDir(driver.localPath(QStringLiteral("D"))).removeRecursively();
                driver.writeLocalFile(QStringLiteral("D"));
            }
            // Answering true keeps the local listing going; with false, D would not be opened and
            // nothing would fail.
            return true;
        };

        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        const SyncFileItemPtr folder = result.item(QStringLiteral("D"));
        QCOMPARE(folder->_instruction, int(TIDEL_INSTRUCTION_IGNORE));
        // The text tells which side failed: it is about opening the local directory, so D was
        // ignored for that and not for anything the server said.
        QVERIFY2(folder->_errorString.startsWith(QLatin1String("Error while opening directory")),
            qPrintable(folder->_errorString));
        QVERIFY(pathsBelow(result.processedPaths(), QStringLiteral("D")).isEmpty());
        QVERIFY(result.processedPaths().contains(QStringLiteral("E/after")));
    }

    // ------------------------------------------------------- selective sync

    void pathInSelectiveSyncList_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("expected");

        // Entries end in "/", and a path is matched as if it ended in one too: "A" becomes "A/"
        // and matches, while "AB" becomes "AB/" and does not begin with "A/".
        const QStringList a { "A/" };
        QTest::newRow("listed folder") << a << "A" << true;
        QTest::newRow("below a listed folder") << a << "A/B" << true;
        QTest::newRow("name with the folder as prefix") << a << "AB" << false;
        QTest::newRow("other folder") << a << "B" << false;
        // Being on the way to a listed folder is not enough: A may have other children that are
        // not listed.
        QTest::newRow("ancestor of a listed folder") << QStringList { "A/B/" } << "A" << false;
        // A lone "/" covers the whole tree, although "any/path" does not begin with a slash, so it
        // is a case of its own.
        QTest::newRow("everything") << QStringList { "/" } << "any/path" << true;
        QTest::newRow("empty list") << QStringList() << "A" << false;
        const QStringList nested { "A/", "A/B/" };
        QTest::newRow("below the nested entry") << nested << "A/B/C" << true;
        // "A/C/" sorts directly after "A/B/", which is not its prefix, so the answer is false even
        // though "A/" is listed too. An entry below another one thus hides the upper one for names
        // that sort after it, which matters to whoever passes nested lists.
        QTest::newRow("only the neighbour is looked at") << nested << "A/C" << false;
    }

    void pathInSelectiveSyncList()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, path);
        QFETCH(bool, expected);

        // The namespace is needed: inside this class the plain name finds the test slot of the
        // same name. The rows give their lists already sorted, because the lookup takes the entry
        // next to the path in sort order.
        QCOMPARE(LNT::pathInSelectiveSyncList(list, path), expected);
        DiscoveryPhase phase;
        phase.setSelectiveSyncBlackList(list);
        QCOMPARE(phase.isInSelectiveSyncBlackList(path), expected);
    }

    void blackListIsSortedWhenSet()
    {
        DiscoveryPhase phase;
        // Given in reverse. The lookup depends on the order, so in an unsorted list the search for
        // "B/x" could end beside the wrong neighbour. The setter sorts, and callers may pass the
        // entries in whatever order they have.
        phase.setSelectiveSyncBlackList({ "B/", "A/B/", "A/" });
        QCOMPARE(phase.settings()._selectiveSyncBlackList, (QStringList { "A/", "A/B/", "B/" }));
        QVERIFY(phase.isInSelectiveSyncBlackList(QStringLiteral("B/x")));
    }

    void settingsSortTheSelectiveSyncLists()
    {
        DiscoveryPhase phase;
        // The lists can also arrive inside the settings, and that way in has to sort both of them
        // as well. The white list is then read through two getters, which must show the same
        // state.
        DiscoveryPhase::Settings settings;
        settings._selectiveSyncBlackList = QStringList { "B/", "A/" };
        settings._selectiveSyncWhiteList = QStringList { "D/", "C/" };
        phase.setSettings(std::move(settings));
        QCOMPARE(phase.settings()._selectiveSyncBlackList, (QStringList { "A/", "B/" }));
        QCOMPARE(phase.settings()._selectiveSyncWhiteList, (QStringList { "C/", "D/" }));
        QCOMPARE(phase.selectiveSyncWhiteList(), (QStringList { "C/", "D/" }));
        QVERIFY(phase.isInSelectiveSyncBlackList(QStringLiteral("A/x")));
    }

    // What a run is given cannot change under the jobs once they run.
    void settingsAreRefusedOnceAJobStarted()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        QVERIFY(driver.remote().addFile(QStringLiteral("a"), "content"));
        // A failing QCOMPARE or QVERIFY in the callback leaves just the callback, and without a
        // `finished` signal it would not run at all. The flag is set on its last line, so the
        // check at the end of the test catches both.
        bool checked = false;
        driver.beforeStart = [&checked](DiscoveryPhase &phase) {
            QObject::connect(&phase, &DiscoveryPhase::finished, &phase, [&phase, &checked] {
                const QString folder = phase.settings()._localFolder;
                // One expected critical message for each of the three refused setters below. Qt
                // Test fails the function when an announced message does not come, so the loop
                // count has to follow the number of setter calls.
                for (int attempt = 0; attempt < 3; ++attempt)
                    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: .*_jobStarted")));
                DiscoveryPhase::Settings other;
                other._localFolder = QStringLiteral("/elsewhere/");
                phase.setSettings(std::move(other));
                phase.setSelectiveSyncBlackList({ QStringLiteral("A/") });
                phase.setSelectiveSyncWhiteList({ QStringLiteral("W/") });
                QCOMPARE(phase.settings()._localFolder, folder);
                QVERIFY(phase.settings()._selectiveSyncBlackList.isEmpty());
                QVERIFY(phase.settings()._selectiveSyncWhiteList.isEmpty());
                QVERIFY(phase.selectiveSyncWhiteList().isEmpty());
                checked = true;
            });
        };
        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        QVERIFY(checked);
    }

    void adjustRenamedPathFollowsTheDirection_data()
    {
        QTest::addColumn<SyncFileItem::Direction>("direction");
        QTest::addColumn<QString>("expected");

        QTest::newRow("down: server renames") << SyncFileItem::Down << "ServerName/B/c";
        QTest::newRow("up: local renames") << SyncFileItem::Up << "LocalName/B/c";
        QTest::newRow("none: local renames") << SyncFileItem::None << "LocalName/B/c";
    }

    void adjustRenamedPathFollowsTheDirection()
    {
        QFETCH(SyncFileItem::Direction, direction);
        QFETCH(QString, expected);

        DiscoveryPhase phase;
        // The same folder is renamed on both sides, to different names, so the result shows which
        // renames were applied. For Down, the "A" of "A/B/c" becomes "ServerName"; Up and None use
        // the local rename.
        phase.recordServerRename(QStringLiteral("A"), QStringLiteral("ServerName"));
        phase.recordLocalRename(QStringLiteral("A"), QStringLiteral("LocalName"));
        QCOMPARE(phase.adjustRenamedPath(QStringLiteral("A/B/c"), direction), expected);
        QVERIFY(phase.isRenamedPath(QStringLiteral("A")));
        // A/B moves along with A but was not itself renamed, so it does not count.
        QVERIFY(!phase.isRenamedPath(QStringLiteral("A/B")));
    }

    void cancellingARemovalTakesTheQueuedDirectoryJob()
    {
        DiscoveryPhase phase;
        ProcessDirectoryJob maker(&phase, PinState::KeepLocal, nullptr);
        auto pending = SyncFileItemPtr::create();
        pending->_instruction = TIDEL_INSTRUCTION_REMOVE;
        // The scheduled item and the queued job's item carry different etags, so the returned
        // "job-etag" shows that the job's one is used when both exist for the path.
        pending->_etag = "item-etag";
        phase.scheduleRemoval(QStringLiteral("A"), pending);
        auto dirItem = SyncFileItemPtr::create();
        dirItem->_type = ItemTypeDirectory;
        dirItem->_instruction = TIDEL_INSTRUCTION_REMOVE;
        dirItem->_etag = "job-etag";
        // A QPointer turns null once its object is deleted, which lets the test see that
        // cancelling deletes the job at once, with no event loop running in between.
        QPointer<ProcessDirectoryJob> job = new ProcessDirectoryJob(ProcessDirectoryJob::PathTuple { "A", "A", "A", "A" },
            dirItem, ProcessDirectoryJob::NormalQuery, ProcessDirectoryJob::ParentDontExist, &maker);
        phase.queueDeletedDirectory(QStringLiteral("A"), job);

        // Cancelling undoes both halves: the scheduled item is set to NONE in place, so whoever
        // shares it sees the change, and the job leaves the queue. A path with nothing pending
        // gives false and an empty etag.
        QCOMPARE(phase.findAndCancelDeletedJob(QStringLiteral("A")), qMakePair(true, QByteArray("job-etag")));
        QVERIFY(job.isNull());
        QVERIFY(!phase.hasQueuedDeletedDirectories());
        QCOMPARE(pending->_instruction, int(TIDEL_INSTRUCTION_NONE));
        QCOMPARE(phase.findAndCancelDeletedJob(QStringLiteral("B")), qMakePair(false, QByteArray()));
    }

    void checkSelectiveSyncNewFolder_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("virtualFiles");
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<QStringList>("whiteList");
        QTest::addColumn<int>("failQueryWith"); // 0: the query succeeds
        QTest::addColumn<bool>("expectedAnswer");
        QTest::addColumn<QString>("expectedSignal"); // "", "big" or "external"
        QTest::addColumn<bool>("expectedQuery");
        QTest::addColumn<QStringList>("expectedWhiteList");

        // The folder F holds 100 bytes.
        const QStringList none;
        // The limit itself counts as too big: 60 + 40 = 100 bytes against 100 gives true and the
        // signal. Against 101 in the next row the folder passes and "F/" is put on the white list,
        // which spares a later check the query, as the row after that shows.
        QTest::newRow("size equal to the limit") << qint64(100) << false << "WDNVCK" << none << 0 << true << "big"
                                                 << true << none;
        QTest::newRow("one byte below the limit") << qint64(101) << false << "WDNVCK" << none << 0 << false << ""
                                                  << true << QStringList { "F/" };
        QTest::newRow("white-listed") << qint64(100) << false << "WDNVCK" << QStringList { "F/" } << 0 << false
                                            << "" << false << QStringList { "F/" };
        // The M in the permissions marks external storage. It is signalled without a size query,
        // even when the limit is switched off; an exact white-list entry still settles it.
        QTest::newRow("external storage") << qint64(100) << false << "WDNVCKM" << none << 0 << true << "external"
                                          << false << none;
        QTest::newRow("external storage white-listed exactly")
            << qint64(100) << false << "WDNVCKM" << QStringList { "F/" } << 0 << false << "" << false
            << QStringList { "F/" };
        QTest::newRow("external storage, no limit") << qint64(-1) << false << "M" << none << 0 << true << "external"
                                                    << false << none;
        // With placeholders on, neither the size nor the external storage raises the question,
        // though this row would meet both conditions.
        QTest::newRow("virtual files on") << qint64(100) << true << "WDNVCKM" << none << 0 << false << "" << false
                                          << none;
        // A negative limit means no size check. Unlike a folder measured as small enough, this one
        // is not added to the white list.
        QTest::newRow("negative limit") << qint64(-1) << false << "WDNVCK" << none << 0 << false << "" << false
                                        << none;
        // F itself is not listed, so its size is still asked for. At 100 bytes of 100 the answer
        // is nevertheless false, without a signal and without adding "F/". The next row gets the
        // same outcome from "FX/", which begins with "F" merely as text.
        QTest::newRow("white-list entry below the folder") << qint64(100) << false << "WDNVCK"
                                                           << QStringList { "F/X/" } << 0 << false << "" << true
                                                           << QStringList { "F/X/" };
        QTest::newRow("white-list entry only beginning with the path")
            << qint64(100) << false << "WDNVCK" << QStringList { "FX/" } << 0 << false << "" << true
            << QStringList { "FX/" };
        // When the size cannot be learnt the folder is let through, but without a white-list
        // entry, so the question stays open for a later check.
        QTest::newRow("failed size query") << qint64(100) << false << "WDNVCK" << none << 500 << false << "" << true
                                           << none;
    }

    void checkSelectiveSyncNewFolder()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, virtualFiles);
        QFETCH(QString, permissions);
        QFETCH(QStringList, whiteList);
        QFETCH(int, failQueryWith);
        QFETCH(bool, expectedAnswer);
        QFETCH(QString, expectedSignal);
        QFETCH(bool, expectedQuery);
        QFETCH(QStringList, expectedWhiteList);

        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        QVERIFY(driver.remote().addFolder(QStringLiteral("F")));
        QVERIFY(driver.remote().addFileOfSize(QStringLiteral("F/big"), 60));
        QVERIFY(driver.remote().addFileOfSize(QStringLiteral("F/more"), 40));
        if (failQueryWith)
            driver.dav().overrideAnswer("PROPFIND", QStringLiteral("F"), HttpResponse::withStatus(failQueryWith));

        DiscoveryPhase phase;
        DiscoveryPhase::Settings settings;
        settings._account = driver.account();
        settings._remoteFolder = QStringLiteral("/");
        settings._syncOptions._newBigFolderSizeLimit = limit;
        if (virtualFiles)
            settings._syncOptions._vfs = QSharedPointer<SuffixTestVfs>::create();
        settings._selectiveSyncWhiteList = whiteList;
        phase.setSettings(std::move(settings));
        // Connected before the call, because in the rows without a query the signal may come from
        // within it.
        QSignalSpy bigFolders(&phase, &DiscoveryPhase::newBigFolder);

        // The callback writes to these by reference, at once or after the network reply, so the
        // test has to wait for it before reading them.
        int answers = 0;
        bool answer = false;
        phase.checkSelectiveSyncNewFolder(QStringLiteral("F"), RemotePermissions::fromServerString(permissions),
            [&](bool result) {
                ++answers;
                answer = result;
            });
        QTRY_COMPARE(answers, 1);
        QCOMPARE(answer, expectedAnswer);
        QCOMPARE(propfindPaths(driver.server()).size(), expectedQuery ? 1 : 0);
        QCOMPARE(phase.selectiveSyncWhiteList(), expectedWhiteList);
        if (expectedSignal.isEmpty()) {
            QCOMPARE(bigFolders.size(), 0);
        } else {
            QCOMPARE(bigFolders.size(), 1);
            QCOMPARE(bigFolders.first().at(0).toString(), QStringLiteral("F"));
            QCOMPARE(bigFolders.first().at(1).toBool(), expectedSignal == QLatin1String("external"));
        }
        if (expectedQuery && !failQueryWith) {
            const QByteArray body = driver.server().requests().last().body;
            QVERIFY(body.contains("resourcetype"));
            QVERIFY(body.contains("size"));
        }
    }

    // --------------------------------------------------- excluded entries

    void handleExcluded_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("where"); // "local", "server", "symlink", "symlink and server"
        QTest::addColumn<QString>("exclude"); // a pattern added in code, or empty
        QTest::addColumn<QString>("invalidPattern");
        QTest::addColumn<QStringList>("serverBlacklisted");
        QTest::addColumn<bool>("skipHidden");
        QTest::addColumn<QString>("outcome"); // "processed", "silent" or "ignored"
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<SyncFileItem::Status>("status");

        // As a regular expression this is one class holding backslash, colon, question mark,
        // asterisk, double quote, angle brackets and bar. The messages expected below name the
        // character found in the file name.
        const QString invalid = QStringLiteral("[\\\\:?*\"<>|]");
        const QStringList none;
        const auto ignoredRow = [&](const char *row, const QString &name, const QString &where, const QString &exclude,
                                    const QString &pattern, const QStringList &blacklisted, const QString &text,
                                    SyncFileItem::Status status = SyncFileItem::NoStatus) {
            QTest::newRow(row) << name << where << exclude << pattern << blacklisted << false << "ignored" << text
                               << status;
        };
        ignoredRow("ignore list (3)", "notes.tmp", "local", "*.tmp", "", none, "File is listed on the ignore list.");
        // The server's rule is named as the server's, never as this system's.
        ignoredRow("invalid by pattern (4)", "a?b", "local", "", invalid, none,
            "The server does not allow the character '?' in file names. Please rename the affected file.");
        ignoredRow("invalid by pattern, trailing period (4)", "end.", "local", "", "[?]|\\.$", none,
            "The server does not allow file names ending with a period. Please rename the affected file.");
        ignoredRow("invalid by pattern, colon (4)", "a:b", "local", "", invalid, none,
            "The server does not allow the character ':' in file names. Please rename the affected file.");
        ignoredRow("invalid by pattern, colon on the server (4)", "a:b", "server", "", invalid, none,
            "The server does not allow the character ':' in file names. Please rename the affected file.");
        ignoredRow("invalid by pattern, whole name (4)", "aux.txt", "local", "", "^aux\\.", none,
            "The server does not allow this file name. Please rename the affected file.");
        // U+FFFF is a Unicode noncharacter. No server pattern is set in this row, so the refusal
        // comes from the name itself and the message speaks of this file system, not of the
        // server.
        ignoredRow("unusable code unit (4)", QStringLiteral("a") + QChar(0xFFFF) + QStringLiteral("b"), "local", "",
            "", none, "The file name is a reserved name on this file system.");
        // 255 one-byte characters are the longest name common Linux file systems accept, so the
        // file can be created for the test and is still refused.
        ignoredRow("name too long (6)", QString(255, QLatin1Char('n')), "local", "", "", none, "Filename is too long.");
        // The one row whose status is not NoStatus: the entry is ignored but marked as a conflict.
        ignoredRow("conflict file (9)", "report (conflicted copy 2024-01-02 030405).txt", "local", "", "", none,
            "Conflict: Server version downloaded, local copy renamed and not uploaded.", SyncFileItem::Conflict);
        ignoredRow("refused by the server (11)", "Thumbs.db", "local", "", "", QStringList { "Thumbs.db" },
            "The filename is blacklisted on the server.");
        // Two rules match here. The link rule supplies the text, while being on the ignore list
        // gets the entry reported; a link on no list is dropped silently further down.
        ignoredRow("symbolic link also on the ignore list", "link.tmp", "symlink", "*.tmp", "", none,
            "Symbolic links are not supported in syncing.");
        // The server's entry of the link's name never arrives: the user learns why.
        ignoredRow("symbolic link where the server has a file", "cfg", "symlink and server", "", "", none,
            "A symbolic link here, where the server has an entry of this name: links are not synced, and the server's entry "
            "is not written through it.");

        // The leading "]" marks a pattern whose matches are dropped without an item; they turn up
        // in `silentlyExcluded` instead.
        QTest::newRow("silent pattern (2)") << "backup.bak" << "local" << "]*.bak" << "" << none << false << "silent"
                                            << "" << SyncFileItem::NoStatus;
        QTest::newRow("built-in name (1)") << ".sync_0123456789ab.db" << "local" << "" << "" << none << false
                                           << "silent" << "" << SyncFileItem::NoStatus;
        QTest::newRow("symbolic link") << "link" << "symlink" << "" << "" << none << false << "silent" << ""
                                       << SyncFileItem::NoStatus;
        // The same pairing of link and server file is reported for "cfg" above. Here the name is
        // hidden and hidden entries are skipped, which takes precedence, so it stays silent.
        QTest::newRow("hidden symbolic link where the server has a file, skipped")
            << ".cfg" << "symlink and server" << "" << "" << none << true << "silent" << "" << SyncFileItem::NoStatus;
        QTest::newRow("hidden, skipped") << ".env" << "local" << "" << "" << none << true << "silent" << ""
                                         << SyncFileItem::NoStatus;
        QTest::newRow("hidden, synced") << ".env" << "local" << "" << "" << none << false << "processed" << ""
                                        << SyncFileItem::NoStatus;
        QTest::newRow("recall file is not hidden") << ".sys.admin#recall#" << "local" << "" << "" << none << true
                                                   << "processed" << "" << SyncFileItem::NoStatus;
        // The server's list of refused names does not stop what the server already has: with
        // nothing local, the entry goes on to the analysis.
        QTest::newRow("refused name only on the server") << "Thumbs.db" << "server" << "" << "" << QStringList { "Thumbs.db" }
                                                         << false << "processed" << "" << SyncFileItem::NoStatus;
    }

    void handleExcluded()
    {
        QFETCH(QString, name);
        QFETCH(QString, where);
        QFETCH(QString, exclude);
        QFETCH(QString, invalidPattern);
        QFETCH(QStringList, serverBlacklisted);
        QFETCH(bool, skipHidden);
        QFETCH(QString, outcome);
        QFETCH(QString, errorText);
        QFETCH(SyncFileItem::Status, status);

        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        if (where == QLatin1String("local"))
            QVERIFY(driver.writeLocalFile(name));
        // "symlink and server" starts with "symlink" and ends with "server", so both this block
        // and the next one run for it and the two entries share a name.
        if (where.startsWith(QLatin1String("symlink")))
            QVERIFY(driver.makeLocalSymlink(name, QStringLiteral("/")));
        if (where.endsWith(QLatin1String("server")))
            QVERIFY(driver.remote().addFile(name, "server"));
        if (!exclude.isEmpty())
            driver.excludes().addManualExclude(exclude);
        driver.invalidFilenamePattern = invalidPattern;
        driver.serverBlacklistedFiles = serverBlacklisted;
        driver.skipHiddenFiles = skipHidden;

        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        const SyncFileItemPtr item = result.item(name);
        if (outcome == QLatin1String("processed")) {
            QCOMPARE(result.processedPaths(), QStringList { name });
            QVERIFY(item);
            QVERIFY(item->_instruction != TIDEL_INSTRUCTION_IGNORE);
            QVERIFY(result.silentlyExcluded.isEmpty());
            return;
        }
        QVERIFY(result.processedPaths().isEmpty());
        if (outcome == QLatin1String("silent")) {
            QVERIFY(!item);
            QCOMPARE(result.silentlyExcluded, QStringList { name });
            return;
        }
        QVERIFY(item);
        QCOMPARE(result.items.size(), 1);
        QCOMPARE(item->_originalFile, name);
        QCOMPARE(item->_instruction, int(TIDEL_INSTRUCTION_IGNORE));
        QCOMPARE(item->_errorString, errorText);
        QCOMPARE(item->_status, status);
        QCOMPARE(item->_type, ItemTypeSkip);
        QCOMPARE(item->_direction, SyncFileItem::None);
        QVERIFY(result.silentlyExcluded.isEmpty());
    }

    /// A folder that is to be removed keeps what the user holds in it and
    /// never synced: links and hidden entries that are skipped count as
    /// ignored entries. Entries the exclusion lists drop silently do not.
    void excludedEntriesAndTheRemovalOfTheirFolder_data()
    {
        QTest::addColumn<QString>("how"); // "blacklisted" or "removed on the server"
        QTest::addColumn<QString>("content"); // "symlink", "hidden" or "silent pattern"
        QTest::addColumn<int>("expectedInstruction");

        // The two reasons for a removal come about differently, one from the blacklist in the
        // journal, the other from a journal record without a server entry, so each kind of content
        // is tried with both.
        for (const char *how : { "blacklisted", "removed on the server" }) {
            QTest::addRow("%s, holding a symbolic link", how) << how << "symlink" << int(TIDEL_INSTRUCTION_NONE);
            QTest::addRow("%s, holding a skipped hidden folder", how) << how << "hidden" << int(TIDEL_INSTRUCTION_NONE);
        }
        // The silently dropped file does not hold the folder back, so REMOVE is expected and the
        // file goes with it.
        QTest::newRow("blacklisted, holding only a silently excluded file")
            << "blacklisted" << "silent pattern" << int(TIDEL_INSTRUCTION_REMOVE);
    }

    void excludedEntriesAndTheRemovalOfTheirFolder()
    {
        QFETCH(QString, how);
        QFETCH(QString, content);
        QFETCH(int, expectedInstruction);

        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        // On in all rows, but it matters for ".git" alone. That folder is skipped as a whole, so
        // "config" inside it is not counted and one excluded path remains at the end.
        driver.skipHiddenFiles = true;
        driver.excludes().addManualExclude(QStringLiteral("]*.bak"));
        if (content == QLatin1String("symlink"))
            QVERIFY(driver.makeLocalSymlink(QStringLiteral("Out/link"), QStringLiteral("/etc")));
        else if (content == QLatin1String("hidden"))
            QVERIFY(driver.writeLocalFile(QStringLiteral("Out/.git/config"), "secret"));
        else
            QVERIFY(driver.writeLocalFile(QStringLiteral("Out/old.bak")));
        // Synced before, unchanged since.
        QVERIFY(driver.recordLocalEntry(QStringLiteral("Out")));
        // The blacklist is stored in the journal, where `run()` reads it from, and the folder
        // stays on the server. The other case needs no step: a journal record with no folder on
        // the server already reads as a removal there.
        if (how == QLatin1String("blacklisted")) {
            QVERIFY(driver.journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "Out/" }));
            QVERIFY(driver.remote().addFolder(QStringLiteral("Out")));
        }

        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        const SyncFileItemPtr folder = result.item(QStringLiteral("Out"));
        QVERIFY(folder);
        QCOMPARE(folder->_instruction, expectedInstruction);
        QVERIFY(itemsBelow(result, QStringLiteral("Out")).isEmpty());
        QCOMPARE(result.silentlyExcluded.size(), 1);
    }

    // ------------------------------------------------------ blacklisted entries

    void processBlacklisted_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expectedInstruction");
        QTest::addColumn<SyncFileItem::Direction>("expectedDirection");
        QTest::addColumn<SyncFileItem::Status>("expectedStatus");

        QTest::newRow("new local file") << "Out/new.txt" << int(TIDEL_INSTRUCTION_IGNORE) << SyncFileItem::None
                                        << SyncFileItem::FileIgnored;
        QTest::newRow("new local folder") << "Out/newdir" << int(TIDEL_INSTRUCTION_IGNORE) << SyncFileItem::None
                                          << SyncFileItem::FileIgnored;
        QTest::newRow("synced, unchanged file") << "Out/synced.txt" << int(TIDEL_INSTRUCTION_REMOVE)
                                                << SyncFileItem::Down << SyncFileItem::NoStatus;
        QTest::newRow("changed file") << "Out/changed.txt" << int(TIDEL_INSTRUCTION_IGNORE) << SyncFileItem::None
                                      << SyncFileItem::FileIgnored;
        // This folder may go, as its one file g is unchanged. Out may not, in the last row: it
        // holds new and changed entries that stay, so its removal becomes NONE while the direction
        // remains Down.
        QTest::newRow("unchanged folder") << "Out/sub" << int(TIDEL_INSTRUCTION_REMOVE) << SyncFileItem::Down
                                          << SyncFileItem::NoStatus;
        QTest::newRow("file in the unchanged folder") << "Out/sub/g" << int(TIDEL_INSTRUCTION_REMOVE)
                                                      << SyncFileItem::Down << SyncFileItem::NoStatus;
        QTest::newRow("the blacklisted folder holding new entries")
            << "Out" << int(TIDEL_INSTRUCTION_NONE) << SyncFileItem::Down << SyncFileItem::NoStatus;
    }

    void processBlacklisted()
    {
        QFETCH(QString, path);
        QFETCH(int, expectedInstruction);
        QFETCH(SyncFileItem::Direction, expectedDirection);
        QFETCH(SyncFileItem::Status, expectedStatus);

        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        QVERIFY(driver.writeLocalFile(QStringLiteral("Out/new.txt"), "mine", 1600000100));
        QVERIFY(driver.writeLocalFile(QStringLiteral("Out/newdir/inner.txt"), "mine"));
        QVERIFY(driver.writeLocalFile(QStringLiteral("Out/synced.txt"), "synced", 1600000200));
        QVERIFY(driver.writeLocalFile(QStringLiteral("Out/changed.txt"), "before", 1600000300));
        QVERIFY(driver.writeLocalFile(QStringLiteral("Out/sub/g"), "synced", 1600000400));
        // The journal takes each entry as it is now. new.txt and newdir are left out, and that
        // alone makes them new in this run.
        for (const char *synced : { "Out/synced.txt", "Out/changed.txt", "Out/sub/g", "Out/sub", "Out" })
            QVERIFY(driver.recordLocalEntry(synced));
        // The modification time stays the same, but the size goes from 6 to 15 bytes, which shows
        // the change. This has to follow the recording; written before it, the new content would
        // count as synced.
        QVERIFY(driver.writeLocalFile(QStringLiteral("Out/changed.txt"), "changed locally", 1600000300));
        QVERIFY(driver.journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "Out/" }));
        QVERIFY(driver.remote().addFolder(QStringLiteral("Out")));

        const DiscoveryResult result = driver.run();
        QVERIFY(result.fatalErrors.isEmpty());
        QVERIFY(result.finished);
        const SyncFileItemPtr item = result.item(path);
        QVERIFY(item);
        QCOMPARE(item->_instruction, expectedInstruction);
        QCOMPARE(item->_direction, expectedDirection);
        QCOMPARE(item->_status, expectedStatus);
        if (expectedStatus == SyncFileItem::FileIgnored)
            QCOMPARE(item->_errorString, QStringLiteral("Ignored because of the \"choose what to sync\" blacklist"));
        if (item->_instruction == TIDEL_INSTRUCTION_REMOVE && !item->isDirectory()) {
            // The local removal checks that the file is still what was seen.
            const QFileInfo local(driver.localPath(path));
            QCOMPARE(item->_previousSize, local.size());
            QCOMPARE(item->_previousModtime, local.lastModified().toSecsSinceEpoch());
        }
        // Nothing inside a kept new folder is looked at.
        QVERIFY(itemsBelow(result, QStringLiteral("Out/newdir")).isEmpty());
        QVERIFY(result.processedPaths().isEmpty());
    }

    void blacklistedFolderIsListedLocallyOnly()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        QVERIFY(driver.writeLocalFile(QStringLiteral("Out/sub/g"), "synced", 1600000400));
        for (const char *synced : { "Out/sub/g", "Out/sub", "Out" })
            QVERIFY(driver.recordLocalEntry(synced));
        QVERIFY(driver.journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "Out/" }));
        QVERIFY(driver.remote().addFolder(QStringLiteral("Out")));
        // Out/sub exists on the server too, so a listing of Out would find something; the check
        // below holds that the root alone is asked for.
        QVERIFY(driver.remote().addFolder(QStringLiteral("Out/sub")));

        const DiscoveryResult result = driver.run();
        QVERIFY(result.finished);
        QCOMPARE(propfindPaths(driver.server()), QStringList { QString() });
        // Each folder's item after its contents.
        QCOMPARE(result.files(), (QStringList { "Out/sub/g", "Out/sub", "Out" }));
    }

    // ---------------------------------------------------------- permissions

    void checkPermissions_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<SyncFileItem::Direction>("direction");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<QString>("folderPermissions"); // "-": none known
        QTest::addColumn<QString>("itemPermissions");
        QTest::addColumn<QString>("protectedPath"); // a move source protected from removal, or empty
        QTest::addColumn<int>("expectedInstruction");
        QTest::addColumn<SyncFileItem::Direction>("expectedDirection");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<bool>("expectedResult");

        // The column holds int, so the enumerators are converted here once; Qt Test requires the
        // streamed type to match the column's.
        const int newItem = TIDEL_INSTRUCTION_NEW;
        const int typeChange = TIDEL_INSTRUCTION_TYPE_CHANGE;
        const int sync = TIDEL_INSTRUCTION_SYNC;
        const int remove = TIDEL_INSTRUCTION_REMOVE;
        const int error = TIDEL_INSTRUCTION_ERROR;
        const auto up = SyncFileItem::Up;
        const auto down = SyncFileItem::Down;
        const QString noSubfolders = QStringLiteral("Not allowed because you don't have permission to add subfolders to that folder");
        const QString noFiles = QStringLiteral("Not allowed because you don't have permission to add files in that folder");

        // With permissions unknown nothing is refused; a refusal needs a known set that lacks the
        // letter.
        QTest::newRow("new file, folder permissions unknown")
            << newItem << up << false << "-" << "-" << "" << newItem << up << "" << true;
        // K is asked for a new folder and C for a new file. The sets that get refused lack just
        // that letter, and the item becomes an error but keeps its direction.
        QTest::newRow("new folder without K") << newItem << up << true << "WDNVC" << "-" << "" << error << up
                                              << noSubfolders << false;
        QTest::newRow("new folder with K") << newItem << up << true << "K" << "-" << "" << newItem << up << "" << true;
        QTest::newRow("new file without C") << newItem << up << false << "WDNVK" << "-" << "" << error << up
                                            << noFiles << false;
        QTest::newRow("new file with C") << newItem << up << false << "C" << "-" << "" << newItem << up << "" << true;
        QTest::newRow("type change to a file without C") << typeChange << up << false << "K" << "-" << "" << error
                                                         << up << noFiles << false;
        // Without W the local change cannot go up. The item becomes a CONFLICT going down, which
        // brings the server's version back, and the call returns false.
        QTest::newRow("upload to a read-only file")
            << sync << up << false << "WDNVCK" << "DNV" << "" << int(TIDEL_INSTRUCTION_CONFLICT) << down
            << "Not allowed to upload this file because it is read-only on the server, restoring" << false;
        QTest::newRow("upload, permissions unknown") << sync << up << false << "-" << "-" << "" << sync << up << ""
                                                     << true;
        QTest::newRow("upload with W") << sync << up << false << "-" << "W" << "" << sync << up << "" << true;
        // The item is "F/src/file" in all rows. "F/src" is its ancestor, so the removal turns into
        // a download although the item has D. The next row protects the item itself. In the one
        // after, "F/sr" matches as text but not as a whole path component, so the removal stands.
        QTest::newRow("removal below a protected move source")
            << remove << up << false << "-" << "WDNV" << "F/src" << newItem << down
            << "Moved to invalid target, restoring" << true;
        QTest::newRow("removal of the protected move source itself")
            << remove << up << true << "-" << "WDNV" << "F/src/file" << newItem << down
            << "Moved to invalid target, restoring" << true;
        QTest::newRow("removal next to a protected path with a common prefix")
            << remove << up << false << "-" << "WDNV" << "F/sr" << remove << up << "" << true;
        // Without D the removal becomes NEW going down, so the server's copy is fetched again.
        // Unlike a refused upload, this returns true.
        QTest::newRow("removal without D") << remove << up << true << "-" << "WNV" << "" << newItem << down
                                           << "Not allowed to remove, restoring" << true;
        QTest::newRow("removal with D") << remove << up << false << "-" << "D" << "" << remove << up << "" << true;
        QTest::newRow("download is not checked") << newItem << down << true << "R" << "R" << "" << newItem << down
                                                 << "" << true;
        QTest::newRow("local removal is not checked") << remove << down << false << "-" << "R" << "" << remove
                                                      << down << "" << true;
    }

    void checkPermissions()
    {
        QFETCH(int, instruction);
        QFETCH(SyncFileItem::Direction, direction);
        QFETCH(bool, isDirectory);
        QFETCH(QString, folderPermissions);
        QFETCH(QString, itemPermissions);
        QFETCH(QString, protectedPath);
        QFETCH(int, expectedInstruction);
        QFETCH(SyncFileItem::Direction, expectedDirection);
        QFETCH(QString, expectedError);
        QFETCH(bool, expectedResult);

        PermissionFrame frame(QStringLiteral("F"), folderPermissions);
        if (!protectedPath.isEmpty())
            frame.phase.protectMoveSource(protectedPath);
        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("F/src/file");
        item->_instruction = instruction;
        item->_direction = direction;
        item->_type = isDirectory ? ItemTypeDirectory : ItemTypeFile;
        item->_remotePerm = permissionsFrom(itemPermissions);
        // Current and previous values differ, so a swap can be told from leaving them alone: 10
        // and 20 for the size, 1000 and 2000 for the time.
        item->_size = 10;
        item->_previousSize = 20;
        item->_modtime = 1000;
        item->_previousModtime = 2000;

        QCOMPARE(frame.folderJob->checkPermissions(item), expectedResult);
        QCOMPARE(item->_instruction, expectedInstruction);
        QCOMPARE(item->_direction, expectedDirection);
        QCOMPARE(item->_errorString, expectedError);
        // The restoring messages in the table end in this word and the plain refusals do not, so
        // the flag needs no column of its own.
        const bool restoring = expectedError.endsWith(QLatin1String("restoring"));
        QCOMPARE(item->_isRestoration, restoring);
        // A restored upload writes the server's size and time to the journal.
        const bool swapped = instruction == TIDEL_INSTRUCTION_SYNC && restoring;
        QCOMPARE(item->_size, swapped ? 20 : 10);
        QCOMPARE(item->_previousSize, swapped ? 10 : 20);
        QCOMPARE(item->_modtime, swapped ? 2000 : 1000);
    }

    void checkMovePermissions_data()
    {
        QTest::addColumn<QString>("folder"); // the job's folder; empty for the root
        QTest::addColumn<QString>("folderPermissions");
        QTest::addColumn<QString>("sourcePermissions");
        QTest::addColumn<QString>("sourcePath");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<bool>("sourceOk");
        QTest::addColumn<bool>("targetOk");
        QTest::addColumn<bool>("targetNewOk");

        // The source is in the job's own folder, so this is a rename: it needs N on the entry, and
        // the target is fine without C. `targetNewOk` is judged as for a new file and is false,
        // because "R" has no C.
        QTest::newRow("rename in a folder needs N") << "F" << "R" << "N" << "F/old" << false << true << true << false;
        QTest::newRow("rename in a folder without N") << "F" << "WDCK" << "V" << "F/old" << false << false << true
                                                      << true;
        QTest::newRow("rename within the root needs N") << "" << "-" << "N" << "old" << false << true << true << true;
        QTest::newRow("rename within the root without N") << "" << "-" << "V" << "old" << false << false << true
                                                          << true;
        // The entry leaves its folder G, so V is asked for instead of N.
        QTest::newRow("move into the root needs V") << "" << "-" << "V" << "G/old" << false << true << true << true;
        QTest::newRow("move of a file needs C") << "F" << "C" << "V" << "G/old" << false << true << true << true;
        QTest::newRow("move of a file without C") << "F" << "K" << "V" << "G/old" << false << true << false << false;
        QTest::newRow("move of a folder needs K") << "F" << "K" << "V" << "G/old" << true << true << true << true;
        QTest::newRow("move of a folder without K") << "F" << "C" << "V" << "G/old" << true << true << false << false;
        QTest::newRow("move without V") << "F" << "CK" << "N" << "G/old" << false << false << true << true;
        // "FX/old" starts with "F" but lies in another folder. Taken for a rename, N would be
        // enough and the target fine; as a move it lacks V, and the folder lacks the C that a file
        // needs.
        QTest::newRow("from a folder sharing the name's start") << "F" << "K" << "N" << "FX/old" << false << false
                                                                << false << false;
        // Coming from one level up is a move as well, so N does not help.
        QTest::newRow("from the folder's parent") << "F/G" << "CK" << "N" << "F/old" << false << false << true
                                                  << true;
        QTest::newRow("source permissions unknown") << "F" << "CK" << "-" << "G/old" << false << true << true << true;
    }

    void checkMovePermissions()
    {
        QFETCH(QString, folder);
        QFETCH(QString, folderPermissions);
        QFETCH(QString, sourcePermissions);
        QFETCH(QString, sourcePath);
        QFETCH(bool, isDirectory);
        QFETCH(bool, sourceOk);
        QFETCH(bool, targetOk);
        QFETCH(bool, targetNewOk);

        PermissionFrame frame(folder, folderPermissions);
        const ProcessDirectoryJob::MovePermissions permissions
            = frame.folderJob->checkMovePermissions(permissionsFrom(sourcePermissions), sourcePath, isDirectory);
        // `targetOk` answers whether the move may land here, `targetNewOk` whether the entry could
        // be added here as new. They part ways for renames: F with "R" takes the rename but no new
        // file.
        QCOMPARE(permissions.sourceOk, sourceOk);
        QCOMPARE(permissions.targetOk, targetOk);
        QCOMPARE(permissions.targetNewOk, targetNewOk);
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryFrame)
#include "testdiscoveryframe.moc"
