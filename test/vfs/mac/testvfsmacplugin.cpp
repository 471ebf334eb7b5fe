// The Nimbrasync_vfs_mac plug-in as the loader sees it: its metadata and
// factory, creating its Vfs with and without a reachable extension, its ten
// worker threads, starting a folder, the pin and status queries and the
// application exclusion lists.

#include "attributefolder.h"
#include "configfile.h"
#include "fakewispextension.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "version.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QPluginLoader>
#include <QTest>

#include <stdexcept>

using namespace WispTest;
using LNT::PinState;
using LNT::Vfs;
using Activation = FakeWispExtension::Activation;

// The data table of createWithoutExtension stores this enum in a QVariant, so the type must be
// known to Qt's meta-type system. The macro has to stand at global scope, outside the unnamed
// namespace below.
Q_DECLARE_METATYPE(FakeWispExtension::Activation)

namespace {

// Both sides use this name: initTestCase hands it to the plug-in as an application property and
// init creates the fake extension under it. If the two differed, the plug-in would not find the
// fake.
const QString serviceName = QStringLiteral("com.corvane.test.wisp.plugin");

/// Threads of this process, as the system counts them.
int threadCount()
{
    // Linux lists one directory per thread here. The "." and ".." entries are filtered out because
    // they would add two to the count.
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and init before every function
// and every data row. The order matters here: the fake and the plug-in's connector outlive a
// single function, while the folder and the recorded requests and commands start afresh.
class TestVfsMacPlugin : public QObject
{
    Q_OBJECT

private:
    // The build or the caller names the plug-in's file in the environment. Without the variable
    // the name is empty and load() fails in initTestCase. Destroying the loader does not unload
    // the library.
    QPluginLoader _loader { QString::fromLocal8Bit(qgetenv("WISP_PLUGIN")) };
    // Belongs to the plug-in loader, which owns the root object; it must not be deleted here.
    LNT::PluginFactory *_factory = nullptr;
    // Created once and then kept, because the connector inside the plug-in also lasts for the
    // whole process and stays linked to this one.
    std::shared_ptr<FakeWispExtension> _fake;
    std::unique_ptr<AttributeFolder> _folder;

    // Whether the process's connector has been built: the plug-in keeps it
    // for good once it has.
    bool _connectorBuilt = false;

    // When create throws, the flag below is not reached and keeps its value. The second row of
    // createWithoutExtension relies on this: a failed first row must not make it skip.
    std::unique_ptr<Vfs> createVfs()
    {
        // The object is created without a parent, so the returned pointer is its sole owner.
        // Commands meant for the host go to the recorder, where the tests read them back.
        std::unique_ptr<Vfs> vfs(qobject_cast<Vfs *>(_factory->create(&HostCommandRecorder::record, nullptr)));
        _connectorBuilt = _connectorBuilt || vfs;
        return vfs;
    }

    // Objects given to deleteLater() normally wait for the event loop. This deletes the pending
    // ones of the calling thread at once, so that a thread count taken afterwards does not include
    // threads they still hold.
    static void flushDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

private slots:
    void initTestCase()
    {
        // Set before anything is created, since the connector is built during the first successful
        // create and then kept.
        QCoreApplication::instance()->setProperty("WispExtMachName", serviceName);
        QVERIFY2(_loader.load(), qPrintable(_loader.errorString()));
        _factory = qobject_cast<LNT::PluginFactory *>(_loader.instance());
        QVERIFY(_factory);
    }

    // Every function can run alone: the extension the plug-in connects to is
    // set up here, for the rest of the process.
    void init()
    {
        if (!_fake)
            _fake = FakeWispExtension::create(serviceName);
        // The fake is shared by all functions, so requests of an earlier one would upset the exact
        // counts below.
        _fake->clearRequests();
        _folder = std::make_unique<AttributeFolder>();
        REQUIRE_USER_ATTRIBUTES(*_folder);
        // The recorder is static as well; statusQueries compares its whole list, and
        // convertToPlaceholder expects it to be empty.
        HostCommandRecorder::clear();
    }

    void metadataAndFactory()
    {
        const QJsonObject metadata = _loader.metaData();
        // The IID in the metadata and the interface id that the root object answers to, tested
        // below, are two different strings. Both must stay as they are.
        QCOMPARE(metadata.value("IID").toString(), QStringLiteral("org.nimbra.PluginFactory"));
        QCOMPARE(metadata.value("MetaData").toObject().value("type").toString(), QStringLiteral("vfs"));
        QCOMPARE(metadata.value("MetaData").toObject().value("version").toString(),
            QStringLiteral(TIDEL_VERSION_STRING));
        QObject *root = _loader.instance();
        // These checks go by the literal text of class and interface names, so the test needs no
        // header of the factory. The name with "Other" shows that the cast does not simply accept
        // any template argument.
        QVERIFY(root->inherits("NMB::MacVfsPluginFactory"));
        QVERIFY(root->qt_metacast("org.lanterna.PluginFactory"));
        QVERIFY(root->qt_metacast("LNT::DefaultPluginFactory<VfsMac>"));
        QVERIFY(!root->qt_metacast("LNT::DefaultPluginFactory<Other>"));
        QCOMPARE(_loader.instance(), root);
    }

    // Needs a process without a connector: the extension is not reachable
    // under the name the host gives, and nothing must be left running.
    void createWithoutExtension_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<Activation>("activation");
        // No fake is made in this row, so its activation value is not used.
        QTest::newRow("nothing registered") << false << Activation::Succeed;
        QTest::newRow("activation refused") << true << Activation::Fail;
    }

    void createWithoutExtension()
    {
        QFETCH(bool, registered);
        QFETCH(Activation, activation);
        // This slot stands before the first one that calls createVfs successfully. Moved further
        // down, it would be skipped in a full run.
        if (_connectorBuilt)
            QSKIP("the process's connector exists already: run this function first, or alone");
        const QString absentName = serviceName + QStringLiteral(".absent");
        QCoreApplication::instance()->setProperty("WispExtMachName", absentName);
        // The failing checks below return early, so the name is restored by a guard. Otherwise
        // later functions would look for the extension under the absent name.
        const auto restoreName =
            qScopeGuard([] { QCoreApplication::instance()->setProperty("WispExtMachName", serviceName); });
        std::shared_ptr<FakeWispExtension> fake;
        if (registered) {
            fake = FakeWispExtension::create(absentName);
            fake->setActivation(activation);
        }
        // The system's own queue exists from the first request on.
        NMB::Platform::SystemExtensionManager::shared();
        const int threadsBefore = threadCount();
        // The logged text has no exclamation mark, while the exception's text has one. The test
        // also fails if this message does not appear.
        QTest::ignoreMessage(QtCriticalMsg, "Error getting WispExtConnector instance");
        try {
            createVfs();
            QFAIL("create should have thrown");
        } catch (const std::runtime_error &error) {
            QCOMPARE(error.what(), "Error getting WispExtConnector instance!");
        }
        // Compared once, without waiting: threads started during the failed create must have ended
        // by the time the exception arrives.
        QCOMPARE(threadCount(), threadsBefore);
    }

    void constantAnswersAndThreads()
    {
        // The first one may also build the process's connector and its link.
        auto first = createVfs();
        // Counts the ten workers together with whatever the connector keeps running. If this gives
        // 17, the count must fall to 7 after the reset, and the second create must bring it back
        // to 17.
        const int withFirst = threadCount();
        first.reset();
        flushDeferredDeletes();
        QTRY_COMPARE(threadCount(), withFirst - 10);
        const int threadsBefore = threadCount();

        auto vfs = createVfs();
        QVERIFY(vfs);
        // No waiting here, unlike after a reset: all ten workers must exist when create returns.
        QCOMPARE(threadCount(), threadsBefore + 10);
        QCOMPARE(vfs->mode(), Vfs::Mac);
        QCOMPARE(vfs->fileSuffix(), QString());
        QVERIFY(vfs->socketApiPinStateActionsShown());
        QVERIFY(!vfs->isHydrating());
        QVERIFY(!vfs->needsMetadataUpdate(LNT::SyncFileItem()));
        vfs->cancelHydrate(_folder->filePath("x"));

        // Idle workers end at once when the object goes.
        vfs.reset();
        flushDeferredDeletes();
        QTRY_COMPARE(threadCount(), threadsBefore);
    }

    void startAFolder()
    {
        // The root is not syncing: entries below are not looked at.
        QVERIFY(buildTree(_folder->path(), { "root/:O:U", "root/f:H40:U" }));
        auto vfs = createVfs();
        LNT::VfsSetupParams params;
        params.localPath = _folder->filePath("root/");
        params.folderKey = QStringLiteral("key");
        // A text set beforehand shows that start leaves it alone, both when it succeeds and when
        // it fails.
        QString error = QStringLiteral("keep me");
        QVERIFY(vfs->start(params, error));
        QCOMPARE(error, QStringLiteral("keep me"));
        QCOMPARE(status(_folder->filePath("root/f")), QByteArray("H40"));
        // The request arrives asynchronously, so it is waited for. The exclusion list is then
        // compared at once and must have arrived by that time.
        QTRY_COMPARE(_fake->requests("registerFolder").size(), 1);
        QCOMPARE(_fake->requests("setAppExcludeList").size(), 1);

        // A link that broke makes the start fail, after one rebuild.
        const int activations = _fake->activationCount();
        // The broken link is noticed only by the next start. That call fails, yet it activates the
        // extension once more, which is why the following start succeeds without further help.
        _fake->interruptConnections();
        QTest::ignoreMessage(QtCriticalMsg, "Cannot register folder!");
        QTest::ignoreMessage(QtCriticalMsg, "Error in vfsStart!");
        QVERIFY(!vfs->start(params, error));
        QCOMPARE(error, QStringLiteral("keep me"));
        QCOMPARE(_fake->activationCount(), activations + 1);
        // The rebuilt link works again.
        QVERIFY(vfs->start(params, error));
        vfs->unregisterFolder();
        QTRY_COMPARE(_fake->requests("unregisterFolder").size(), 1);
    }

    void pinStateQueries_data()
    {
        QTest::addColumn<QString>("entries");
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<PinState>("expected");

        // The expected value follows the pin letter in the last field: P gives KeepLocal and U
        // gives CloudOnly, while E and a missing attribute both give Unset.
        QTest::newRow("keep local") << "root/f:F:P" << "f" << PinState::KeepLocal;
        QTest::newRow("online only") << "root/f:O:U" << "f" << PinState::CloudOnly;
        QTest::newRow("excluded") << "root/f:F:E" << "f" << PinState::Unset;
        QTest::newRow("no attribute") << "root/f:-:-" << "f" << PinState::Unset;
        QTest::newRow("missing path") << "root/f:O:U" << "g" << PinState::Unset;
        // An empty relative path stands for the folder itself.
        QTest::newRow("the folder itself") << "root/:O:P" << "" << PinState::KeepLocal;
    }

    void pinStateQueries()
    {
        QFETCH(QString, entries);
        QFETCH(QString, relativePath);
        QFETCH(PinState, expected);

        QVERIFY(buildTree(_folder->path(), { "root/:-:-", entries }));
        auto vfs = createVfs();
        LNT::VfsSetupParams params;
        params.localPath = _folder->filePath("root/");
        LNT::SyncJournalDb journal(_folder->filePath("journal.db"));
        params.journal = &journal;
        QString error;
        QVERIFY(vfs->start(params, error));
        // Sets the folder's own pin again after start, so that the expected KeepLocal does not
        // depend on what start leaves on the root.
        if (relativePath.isEmpty())
            QVERIFY(setAttribute(_folder->filePath("root"), NMB::WispExtConnector::pinStateAttributeName, "P"));

        // The result is dereferenced without a check, so a value must be present even for a
        // missing path: Unset is a value, not an empty optional.
        QCOMPARE(*vfs->pinState(relativePath), expected);

        // The journal's pin state is the journal's alone.
        const QByteArray attributeBefore = pin(_folder->filePath("root/" + relativePath));
        // In the "keep local" row this stores CloudOnly, yet the file keeps its P and the query
        // still answers KeepLocal, because the answer comes from the attribute.
        QVERIFY(vfs->setPinState(relativePath, PinState::CloudOnly));
        QCOMPARE(pin(_folder->filePath("root/" + relativePath)), attributeBefore);
        QCOMPARE(*vfs->pinState(relativePath), expected);
    }

    void statusQueries()
    {
        QVERIFY(buildTree(_folder->path(), { "plain:-:-", "d/:O:U", "d/f:F:P" }));
        auto vfs = createVfs();
        // Both start as true, so the checks below prove that status() writes false even when it
        // returns false.
        bool isHydrated = true, isSyncing = true;
        QVERIFY(!vfs->status(_folder->filePath("plain"), isHydrated, isSyncing));
        QVERIFY(!isHydrated);
        QVERIFY(!isSyncing);
        QVERIFY(vfs->status(_folder->filePath("d/f"), isHydrated, isSyncing));
        QVERIFY(isHydrated);

        // Forced, an unchanged status is written and sent again.
        const QString file = _folder->filePath("d/f");
        QVERIFY(vfs->forceStatus(file, false, 0, true, false));
        QCOMPARE(HostCommandRecorder::commands(), QStringList { "STATUS:OK:" + file });
        // A folder already syncing at 100 is left alone.
        QVERIFY(setAttribute(_folder->filePath("d"), NMB::WispExtConnector::statusAttributeName, "H100"));
        QVERIFY(vfs->forceDirSyncStatus(_folder->filePath("d")));
        // Still the single command from forceStatus: the folder call returned true without sending
        // one.
        QCOMPARE(HostCommandRecorder::commands().size(), 1);

        QVERIFY(vfs->setPinStateInFS(file, false));
        QCOMPARE(pin(file), QByteArray("U"));
        QVERIFY(!vfs->isExcluded(file));
        QVERIFY(setAttribute(file, NMB::WispExtConnector::pinStateAttributeName, "E"));
        QVERIFY(vfs->isExcluded(file));
    }

    void convertToPlaceholder_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("converted");
        QTest::addColumn<int>("itemType");
        QTest::addColumn<QStringList>("after"); // "path:status:pin"

        QTest::newRow("downloaded file") << QStringList { "f:-:-" } << "f" << int(ItemTypeFile)
                                         << QStringList { "f:F:P" };
        QTest::newRow("file to download") << QStringList { "f:-:-" } << "f" << int(ItemTypeVirtualFileDownload)
                                          << QStringList { "f:F:P" };
        QTest::newRow("virtual file") << QStringList { "f:-:-" } << "f" << int(ItemTypeVirtualFile)
                                      << QStringList { "f:O:U" };
        // The item type alone would give F and P, as in the first row; an entry that already has a
        // status keeps both of its attributes.
        QTest::newRow("existing placeholder kept") << QStringList { "f:H40:E" } << "f" << int(ItemTypeFile)
                                                   << QStringList { "f:H40:E" };
        // Files taken over with a folder hold local content and stay hydrated.
        QTest::newRow("folder with content")
            << QStringList { "d/:-:-", "d/f:-:-", "d/s/:-:-", "d/s/g:-:-", "d/.hidden:-:-", "d/p/:O:U", "d/p/x:-:-" }
            << "d" << int(ItemTypeDirectory)
            << QStringList { "d:O:U", "d/f:F:P", "d/s:O:U", "d/s/g:F:P", "d/.hidden:-:-", "d/p:O:U", "d/p/x:-:-" };
    }

    void convertToPlaceholder()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, converted);
        QFETCH(int, itemType);
        QFETCH(QStringList, after);

        QVERIFY(buildTree(_folder->path(), tree));
        auto vfs = createVfs();
        LNT::SyncFileItem item;
        item._file = converted;
        item._type = ItemType(itemType);
        QVERIFY(vfs->convertToPlaceholder(_folder->filePath(converted), item));
        // A line such as "d/f:F:P" splits into path, status and pin, with "-" for an absent
        // attribute. In the folder row, conversion descends into d/s but passes over the hidden
        // entry. It does not enter d/p, which was a placeholder already, so d/p/x stays bare.
        for (const QString &line : after) {
            const QStringList fields = line.split(QLatin1Char(':'));
            const QString entry = _folder->filePath(fields.at(0));
            QCOMPARE(status(entry).isNull() ? QStringLiteral("-") : QString::fromLatin1(status(entry)), fields.at(1));
            QCOMPARE(pin(entry).isNull() ? QStringLiteral("-") : QString::fromLatin1(pin(entry)), fields.at(2));
        }
        // Converting writes attributes but reports nothing to the host.
        QVERIFY(HostCommandRecorder::commands().isEmpty());
    }

    void convertSkipsLinks()
    {
        QVERIFY(buildTree(_folder->path(), { "d/:-:-", "target:-:-" }));
        QVERIFY(QFile::link(_folder->filePath("target"), _folder->filePath("d/link")));
        QVERIFY(QFile::link(_folder->filePath("target"), _folder->filePath("top-link")));
        auto vfs = createVfs();
        LNT::SyncFileItem item;
        item._type = ItemTypeDirectory;
        // The link is refused although the item claims to be a directory. Inside a folder, a link
        // is passed over and the conversion as a whole still succeeds.
        QVERIFY(!vfs->convertToPlaceholder(_folder->filePath("top-link"), item));
        QVERIFY(vfs->convertToPlaceholder(_folder->filePath("d"), item));
        QVERIFY(status(_folder->filePath("target")).isNull()); // not reached through either link
    }

    // A placeholder holds zeros; the user may write into one, which makes it
    // theirs.
    void dehydratedPlaceholders_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("writtenInto");
        QTest::addColumn<bool>("dehydrated");
        // Without a status attribute a file does not count as a placeholder. With O or H45 the
        // content decides: zeros mean dehydrated, other bytes mean the user wrote into it.
        QTest::newRow("no status: an ordinary file") << "f:-:-" << true << false;
        QTest::newRow("online only") << "f:O:U" << false << true;
        QTest::newRow("online only, written into") << "f:O:U" << true << false;
        QTest::newRow("hydrated") << "f:F:P" << true << false;
        QTest::newRow("syncing") << "f:H45:P" << false << true;
        QTest::newRow("syncing, written into") << "f:H45:P" << true << false;
    }

    void dehydratedPlaceholders()
    {
        QFETCH(QString, entry);
        QFETCH(bool, writtenInto);
        QFETCH(bool, dehydrated);
        QVERIFY(buildTree(_folder->path(), { "root/:-:-", "root/" + entry }));
        if (!writtenInto) {
            // ReadWrite keeps the length, so the zeros replace exactly the bytes that are there;
            // WriteOnly would truncate the file first. The file object ends with this block, which
            // flushes the zeros before the plug-in reads them.
            QFile file(_folder->filePath("root/f"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write(QByteArray(file.size(), '\0')), file.size());
        }
        auto vfs = createVfs();
        LNT::VfsSetupParams params;
        params.localPath = _folder->filePath("root"); // without the final "/"
        QString error;
        QVERIFY(vfs->start(params, error));
        // The flag tells whether the path is absolute. Both forms must reach the same file, also
        // when the folder path lacks its final separator.
        QCOMPARE(vfs->isDehydratedPlaceholder(_folder->filePath("root/f"), true), dehydrated);
        QCOMPARE(vfs->isDehydratedPlaceholder("f", false), dehydrated);
    }

    void createAndCompletePlaceholder()
    {
        QVERIFY(buildTree(_folder->path(), { "root/:-:-", "root/taken:-:-" }));
        auto vfs = createVfs();
        LNT::VfsSetupParams params;
        params.localPath = _folder->filePath("root/");
        QString error;
        QVERIFY(vfs->start(params, error));

        LNT::SyncFileItem item;
        item._file = QStringLiteral("new.txt");
        item._type = ItemTypeVirtualFile;
        item._size = 5;
        item._modtime = 1600000000;
        QVERIFY(vfs->createPlaceholder(item));
        const QString file = _folder->filePath("root/new.txt");
        QCOMPARE(QFileInfo(file).size(), 5);
        QCOMPARE(status(file), QByteArray("O"));

        // Nothing is created over an existing entry, a link or an empty path.
        item._file = QStringLiteral("taken");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^File/directory .*taken.* already exists!"));
        QVERIFY(!vfs->createPlaceholder(item));
        QVERIFY(status(_folder->filePath("root/taken")).isNull());
        item._type = ItemTypeSymlink;
        item._file = QStringLiteral("link");
        QVERIFY(!vfs->createPlaceholder(item));
        // The item is still of the link type here, so the required message shows that an empty
        // path is reported even for a link.
        item._file.clear();
        QTest::ignoreMessage(QtCriticalMsg, "Empty file!");
        QVERIFY(!vfs->createPlaceholder(item));

        // The host downloaded the content and reports it.
        const QString download = _folder->filePath("download.tmp");
        QVERIFY(writeFile(download, "hello"));
        bool canceled = true, finished = false;
        // The download already holds all five bytes, but progress follows the count passed in: 2
        // of 5 gives H40, and 5 of 5 below gives F and finishes.
        QVERIFY(vfs->updateFetchStatus(download, file, 2, canceled, finished, true));
        QVERIFY(!finished);
        QCOMPARE(status(file), QByteArray("H40"));
        QVERIFY(vfs->updateFetchStatus(download, file, 5, canceled, finished, true));
        QVERIFY(finished);
        QVERIFY(!canceled);
        QCOMPARE(status(file), QByteArray("F"));
        // Opened only after the finished report, when the downloaded bytes must have replaced the
        // placeholder's content.
        QFile content(file);
        QVERIFY(content.open(QIODevice::ReadOnly));
        QCOMPARE(content.readAll(), QByteArray("hello"));
    }

    void applicationLists_data()
    {
        QTest::addColumn<QByteArray>("systemList");
        QTest::addColumn<QByteArray>("userList"); // written as "wisp-exclude.lst"
        QTest::addColumn<QByteArray>("olderUserList"); // written as "exclude.lst"
        QTest::addColumn<QString>("sent");

        // Null, not merely empty: applicationLists tests isNull() and then does not write the file
        // at all.
        const QByteArray none;
        // The first field of a line is sent exactly as written, spaces included, and the system
        // list comes before the user list.
        QTest::newRow("one good line each") << QByteArray("com.a.App;Application A\n") << QByteArray(" org.b ;B")
                                            << none << "com.a.App; org.b ";
        // Reading ends at the bad line: com.a is kept, while com.c is lost although its own line
        // is fine.
        QTest::newRow("three fields stop the file")
            << QByteArray("com.a;A\ncom.b;B;extra\ncom.c;C\n") << none << none << "com.a";
        // The error ends only the file it is in, so the user list is still read and org.d is sent.
        QTest::newRow("blank line stops the file")
            << QByteArray("com.a;A\n\ncom.c;C\n") << QByteArray("org.d;D\n") << none << "com.a;org.d";
        // The line end after the last entry does not count as a blank line, so no syntax error is
        // expected.
        QTest::newRow("final line end") << QByteArray("com.a;A\ncom.b;B\n") << none << none << "com.a;com.b";
        // With no list at all, a request is still sent, carrying an empty string.
        QTest::newRow("both missing") << none << none << none << "";
        // The older name is read when the newer file is absent. Its second line has no ";" and
        // ends the reading.
        QTest::newRow("only the older user list")
            << none << none << QByteArray("org.old;Old\n*.tmp\n") << "org.old";
    }

    void applicationLists()
    {
        QFETCH(QByteArray, systemList);
        QFETCH(QByteArray, userList);
        QFETCH(QByteArray, olderUserList);
        QFETCH(QString, sent);

        QVERIFY(LNT::ConfigFile::setConfDir(_folder->filePath("config")));
        const QString systemPath = LNT::ConfigFile::excludeFileFromSystem(true);
        QDir().mkpath(QFileInfo(systemPath).path());
        // The system list lies beside the program, shared with any other run of
        // this test at the same time: hold it until this row is done.
        QLockFile systemListLock(systemPath + QStringLiteral(".test-lock"));
        QVERIFY(systemListLock.lock());
        // A list left by an interrupted run would spoil the rows that need this file to be
        // missing.
        QFile::remove(systemPath);
        // Declared after the lock, so it runs first when the function ends: the file is gone
        // before another run can take the lock.
        auto cleanUp = qScopeGuard([&] { QFile::remove(systemPath); });
        if (!systemList.isNull())
            QVERIFY(writeFile(systemPath, systemList));
        if (!userList.isNull())
            QVERIFY(writeFile(_folder->filePath("config/wisp-exclude.lst"), userList));
        if (!olderUserList.isNull())
            QVERIFY(writeFile(_folder->filePath("config/exclude.lst"), olderUserList));

        auto vfs = createVfs();
        // Drops whatever was sent during creation, so that the one request counted below comes
        // from the direct call.
        _fake->clearRequests();
        // Recognises the malformed rows by their content, so a new kind of bad row needs its own
        // mark here. Blank lines are sought in the system list alone, because joining the lists
        // with line ends puts two in a row even for good data.
        const bool wellFormed = !QByteArray(systemList + "\n" + userList + "\n" + olderUserList).contains(";extra")
            && !systemList.contains("\n\n") && !olderUserList.contains("*.tmp");
        if (!wellFormed)
            QTest::ignoreMessage(QtCriticalMsg, "Syntax error in Wisp exclusion file!");
        QVERIFY(vfs->setAppExcludeList());
        QTRY_COMPARE(_fake->requests("setAppExcludeList").size(), 1);
        QCOMPARE(_fake->requests("setAppExcludeList").at(0).arguments.at(1), sent);
    }
};

// Creates the application object that initTestCase sets its property on. The class is defined in a
// source file, so the generated moc code has to be included after it.
QTEST_MAIN(TestVfsMacPlugin)
#include "testvfsmacplugin.moc"
