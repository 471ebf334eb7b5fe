/*
 * Exercises the virtual-file base class, its do-nothing mode and the plug-in loader through QtTest
 * slots, where a slot whose name ends in _data supplies the rows for the slot named without that
 * ending. The journal tests work on a database in a temporary folder and compare what the Vfs
 * answers with what was stored in it. The loader tests point Qt's library paths at one chosen
 * directory and check both the result and the exact messages logged. Those paths belong to the
 * whole process and are not restored, so a test that depends on them sets them itself before its
 * first call.
 */
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tidel_vio_local.h"
#include "vfs.h"

#include <QtTest>

using namespace LNT;

namespace {

// Does nothing when called; the tests only compare its address, to see that the callback given at
// creation is the one the Vfs hands back.
void recordCommand(const char *)
{
}

// The name is upper-cased to form the variable, so "good" reads LANTERNA_TEST_PLUGIN_GOOD. An
// unset variable gives an empty string, not an error.
QString pluginDirectory(const char *name)
{
    return qEnvironmentVariable(QByteArray("LANTERNA_TEST_PLUGIN_") + QByteArray(name).toUpper());
}

/// A Vfs whose start outcome is a knob and that records what it saw while it
/// started.
class StartRecordingVfs : public VfsOff
{
public:
    using VfsOff::VfsOff;

    bool failStart = false;
    QString localPathSeenAtStart;

protected:
    // Reads the path from the stored _setupParams and not from the argument. Only that shows that
    // start() had saved the parameters before it called this hook; the argument would hold the
    // path either way.
    bool startImpl(const VfsSetupParams &params, QString &error) override
    {
        Q_UNUSED(params);
        localPathSeenAtStart = _setupParams.localPath;
        if (failStart)
            error = QStringLiteral("cannot start");
        return !failStart;
    }
};

/// A journal in a temporary folder and a started VfsOff that uses it.
class JournalFixture
{
public:
    JournalFixture()
        : _journal(_folder.filePath(QStringLiteral(".sync_test.db")))
        , _vfs(nullptr)
    {
        VfsSetupParams params;
        params.localPath = _folder.path();
        params.journal = &_journal;
        QString error;
        _vfs.start(params, error);
    }

    // The type is what the availability tests vary. The inode counts up from 1, so no two records
    // of one fixture share a number.
    bool addRecord(const QByteArray &path, ItemType type)
    {
        SyncJournalFileRecord record;
        record._path = path;
        record._type = type;
        record._inode = ++_inode;
        return _journal.setFileRecord(record);
    }

    SyncJournalDb &journal() { return _journal; }
    Vfs &vfs() { return _vfs; }

private:
    // The order of these members matters. The journal's path is built from the folder, and the Vfs
    // keeps a raw pointer to the journal. Destruction runs in reverse, so the Vfs goes first, then
    // the journal, and the folder is deleted last.
    QTemporaryDir _folder;
    SyncJournalDb _journal;
    VfsOff _vfs;
    quint64 _inode = 0;
};

using PathTypes = QList<QPair<QByteArray, int>>;
using PathStates = QList<QPair<QByteArray, PinState>>;

} // namespace

// QTest columns need a registered metatype. The macro takes a single argument, so the pair lists
// go in through their aliases: the comma inside QPair would otherwise split the type in two.
Q_DECLARE_METATYPE(PathTypes)
Q_DECLARE_METATYPE(PathStates)

class TestVfs : public QObject
{
    Q_OBJECT

private slots:
    void modeTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("known");
        QTest::addColumn<int>("mode");
        QTest::newRow("off") << "off" << true << int(Vfs::Off);
        QTest::newRow("suffix") << "suffix" << true << int(Vfs::Suffix);
        QTest::newRow("wincfapi") << "wincfapi" << true << int(Vfs::WinCfApi);
        QTest::newRow("mac") << "mac" << true << int(Vfs::Mac);
        // The mode texts are case-sensitive. For rows with known false the mode column is a filler
        // that is never compared.
        QTest::newRow("capital") << "Off" << false << 0;
        // "win" is the ending of the plug-in's file name, while the text of the mode is
        // "wincfapi"; the two must not be interchangeable.
        QTest::newRow("plug-in name") << "win" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
    }
    void modeTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, known);
        QFETCH(int, mode);
        const auto parsed = Vfs::modeFromString(text);
        QCOMPARE(bool(parsed), known);
        // An unknown text gives an empty optional, so it may be dereferenced only for known rows.
        // Those also make the round trip back to the same text.
        if (known) {
            QCOMPARE(int(*parsed), mode);
            QCOMPARE(Vfs::modeToString(*parsed), text);
        }
    }

    void unknownModeIsOff() { QCOMPARE(Vfs::modeToString(static_cast<Vfs::Mode>(7)), QStringLiteral("off")); }

    void vfsOffChangesNothing()
    {
        VfsOff vfs(&recordCommand);
        QCOMPARE(vfs.mode(), Vfs::Off);
        QVERIFY(vfs.fileSuffix().isEmpty());
        QVERIFY(vfs.executeCommand() == &recordCommand);
        QCOMPARE(*vfs.pinState(QStringLiteral("a/b")), PinState::KeepLocal);
        QCOMPARE(*vfs.availability(QString()), ItemAvailability::LocalPinned);

        // Only the two fields checked below are filled in. A Vfs that took the entry for a
        // placeholder would return true and could change its type or size.
        tidel_file_stat_t entry;
        entry.type = ItemTypeFile;
        entry.size = 42;
        QVERIFY(!vfs.statTypeVirtualFile(&entry, nullptr, QStringLiteral("/tmp")));
        QCOMPARE(entry.type, ItemTypeFile);
        QCOMPARE(entry.size, int64_t(42));

        QHash<QString, QString> applications { { QStringLiteral("id"), QStringLiteral("name") } };
        QVERIFY(vfs.getFetchingAppList(applications));
        QCOMPARE(applications.size(), 1);
    }

    void startStoresParametersFirst_data()
    {
        QTest::addColumn<bool>("failStart");
        QTest::newRow("starts") << false;
        QTest::newRow("fails") << true;
    }
    void startStoresParametersFirst()
    {
        QFETCH(bool, failStart);
        StartRecordingVfs vfs(nullptr);
        vfs.failStart = failStart;
        // Checked before start(), so this is the default of the parameters and not something the
        // test passed in.
        QVERIFY(vfs.params().hostFlag);

        VfsSetupParams params;
        params.localPath = QStringLiteral("/sync/folder/");
        params.folderKey = QStringLiteral("key");
        QString error;
        QCOMPARE(vfs.start(params, error), !failStart);
        QCOMPARE(error.isEmpty(), !failStart);
        QCOMPARE(vfs.localPathSeenAtStart, params.localPath);
        // Holds for the failing row too: a start that fails still leaves its parameters stored.
        QCOMPARE(vfs.params().folderKey, params.folderKey);
    }

    void availabilityInDb_data()
    {
        QTest::addColumn<PathTypes>("records");
        QTest::addColumn<PathStates>("pinStates");
        // Carried as an int so that -1 can stand for an empty result, which no ItemAvailability
        // value could express.
        QTest::addColumn<int>("availability"); // -1: none
        const int file = ItemTypeFile, placeholder = ItemTypeVirtualFile, directory = ItemTypeDirectory;
        const PathStates noStates;
        QTest::newRow("no records") << PathTypes() << noStates << -1;
        // Folders carry no availability of their own; with no file below the path there is nothing
        // to report.
        QTest::newRow("only folders") << PathTypes { { "a", directory }, { "a/b", directory } } << noStates << -1;
        // "ab" begins with the same letter but is not inside "a". A plain prefix match would count
        // it and answer with a local state instead of none.
        QTest::newRow("neighbour not below") << PathTypes { { "a", directory }, { "ab", file } } << noStates << -1;
        // One local file and one placeholder give Mixed, and the pin on the folder cannot turn
        // that into a pinned result.
        QTest::newRow("mixed whatever pinned")
            << PathTypes { { "a/f", file }, { "a/p", placeholder } } << PathStates { { "a", PinState::CloudOnly } }
            << int(ItemAvailability::Mixed);
        // A placeholder waiting to be downloaded still counts as being in the cloud. With every
        // item there and "a" pinned CloudOnly, the answer is the pinned variant.
        QTest::newRow("placeholders pinned to cloud")
            << PathTypes { { "a/p", placeholder }, { "a/q", ItemTypeVirtualFileDownload } }
            << PathStates { { "a", PinState::CloudOnly } } << int(ItemAvailability::CloudPinned);
        // With no state stored the effective pin is KeepLocal. That disagrees with the
        // placeholders, so the answer is AllInCloud and not CloudPinned.
        QTest::newRow("placeholders, root default keeps local")
            << PathTypes { { "a/p", placeholder } } << noStates << int(ItemAvailability::AllInCloud);
        // A differing pin below is enough to lose the pinned variant, even though "a/x" has no
        // file record.
        QTest::newRow("placeholders, pins differ below")
            << PathTypes { { "a/p", placeholder } }
            << PathStates { { "a", PinState::CloudOnly }, { "a/x", PinState::KeepLocal } } << int(ItemAvailability::AllInCloud);
        QTest::newRow("files, root default keeps local")
            << PathTypes { { "a/f", file } } << noStates << int(ItemAvailability::LocalPinned);
        // The content is still on disk until the dehydration has run, so the file counts as local.
        // The pin is Unset, which gives AllLocal and not LocalPinned.
        QTest::newRow("files about to be freed count as local")
            << PathTypes { { "a/f", ItemTypeVirtualFileDehydration } } << PathStates { { "a", PinState::Unset } }
            << int(ItemAvailability::AllLocal);
        QTest::newRow("files, pins differ below")
            << PathTypes { { "a/f", file } } << PathStates { { "a", PinState::KeepLocal }, { "a/s", PinState::CloudOnly } }
            << int(ItemAvailability::AllLocal);
    }
    void availabilityInDb()
    {
        QFETCH(PathTypes, records);
        QFETCH(PathStates, pinStates);
        QFETCH(int, availability);
        // Built anew for each row, so records and pins of one row cannot leak into the next.
        JournalFixture fixture;
        for (const auto &record : records)
            QVERIFY(fixture.addRecord(record.first, ItemType(record.second)));
        for (const auto &state : pinStates)
            fixture.journal().internalPinStates().setForPath(state.first, state.second);

        const auto result = fixture.vfs().availabilityInDb(QStringLiteral("a"));
        QCOMPARE(bool(result), availability >= 0);
        if (result)
            QCOMPARE(int(*result), availability);
    }

    void setPinStateInDb()
    {
        JournalFixture fixture;
        auto pinStates = fixture.journal().internalPinStates();
        pinStates.setForPath("a", PinState::KeepLocal);
        pinStates.setForPath("a/b", PinState::KeepLocal);
        pinStates.setForPath("a/b/c", PinState::Unset);
        // "ab" and "a.txt" are the traps here. Compared as bytes, "a.txt" sorts between "a" and
        // "a/b" because '.' comes just before '/', and "ab" sorts after them. A careless range or
        // prefix condition would wipe one of them along with the children.
        pinStates.setForPath("ab", PinState::KeepLocal);
        pinStates.setForPath("a.txt", PinState::Unset);

        QVERIFY(fixture.vfs().setPinStateInDb(QStringLiteral("a"), PinState::CloudOnly));
        QCOMPARE(*pinStates.rawForPath("a"), PinState::CloudOnly);
        // Setting a folder's state clears the states below it. A raw read of a path without an
        // entry reports FromParent, which is how the cleared children show here.
        QCOMPARE(*pinStates.rawForPath("a/b"), PinState::FromParent);
        QCOMPARE(*pinStates.rawForPath("a/b/c"), PinState::FromParent);
        QCOMPARE(*pinStates.rawForPath("ab"), PinState::KeepLocal);
        QCOMPARE(*pinStates.rawForPath("a.txt"), PinState::Unset);
        // The effective state, unlike the raw one, climbs from "a/b/c" through "a/b" until it
        // meets the CloudOnly stored on "a".
        QCOMPARE(*fixture.vfs().pinStateInDb(QStringLiteral("a/b/c")), PinState::CloudOnly);
        QCOMPARE(*fixture.vfs().pinStateInDb(QStringLiteral("ab")), PinState::KeepLocal);

        // FromParent on the folder itself forgets every state and stores none.
        QVERIFY(fixture.vfs().setPinStateInDb(QString(), PinState::FromParent));
        QVERIFY(pinStates.rawList()->isEmpty());
        // The same path answered CloudOnly a moment ago; with the list empty it falls back to the
        // default.
        QCOMPARE(*fixture.vfs().pinStateInDb(QStringLiteral("a")), PinState::KeepLocal);
    }

    void journalOperationsWithoutAnswer()
    {
        // Not started: there is no journal to ask.
        VfsOff unstarted(nullptr);
        QVERIFY(!unstarted.pinStateInDb(QStringLiteral("a")));
        QVERIFY(!unstarted.availabilityInDb(QStringLiteral("a")));
        // An announced message that never arrives fails the test, so this also proves that the
        // warning is logged. The pattern has no end anchor, which leaves the rest of the text
        // open.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No journal to store the pin state of")));
        QVERIFY(!unstarted.setPinStateInDb(QStringLiteral("a"), PinState::CloudOnly));

        // A journal that cannot be opened answers none.
        QTemporaryDir folder;
        // The folder "missing" is never created, and SQLite does not create parent directories, so
        // the database cannot be opened. start() succeeds nevertheless; the failure shows only in
        // the queries.
        SyncJournalDb journal(folder.filePath(QStringLiteral("missing/.sync_test.db")));
        VfsOff vfs(nullptr);
        VfsSetupParams params;
        params.journal = &journal;
        QString error;
        QVERIFY(vfs.start(params, error));
        QLoggingCategory::setFilterRules(QStringLiteral("common.database*=false\nsync.database*=false"));
        // Both answers are taken first and checked after the filter is reset. A failing QVERIFY
        // returns from the function at once and would leave the database categories silenced for
        // the tests that follow.
        const auto pinState = vfs.pinStateInDb(QStringLiteral("a"));
        const auto availability = vfs.availabilityInDb(QStringLiteral("a"));
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(!pinState);
        QVERIFY(!availability);
    }

    void pluginFileNames()
    {
        QCOMPARE(pluginFileName(QStringLiteral("vfs"), QStringLiteral("suffix")),
            QStringLiteral("Nimbrasync_vfs_suffix"));
        QCOMPARE(pluginFileName(QStringLiteral("vfs"), QStringLiteral("mac")), QStringLiteral("Nimbrasync_vfs_mac"));
    }

    void offNeedsNoPlugin()
    {
        QCoreApplication::setLibraryPaths({});
        QVERIFY(isVfsPluginAvailable(Vfs::Off));
        const auto vfs = createVfsFromPlugin(Vfs::Off, &recordCommand);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::Off);
        QVERIFY(vfs->executeCommand() == &recordCommand);
        // The returned pointer owns the Vfs. A QObject parent would be a second owner and delete
        // it again.
        QVERIFY(!vfs->parent());
    }

    void unavailableModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("wincfapi") << int(Vfs::WinCfApi) << "Nimbrasync_vfs_win";
        // The macOS mode needs macOS; its file is not even looked at.
        QTest::newRow("mac") << int(Vfs::Mac) << "Nimbrasync_vfs_mac";
    }
    void unavailableModes()
    {
        QFETCH(int, mode);
        QFETCH(QString, fileName);
        // This directory holds a working suffix plug-in, so the modes asked for fail on their own
        // account and not because the search path is empty.
        QCoreApplication::setLibraryPaths({ pluginDirectory("good") });
        QVERIFY(!isVfsPluginAvailable(Vfs::Mode(mode)));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^Could not load plugin: not existant or bad metadata \"%1\"$").arg(fileName)));
        QVERIFY(!createVfsFromPlugin(Vfs::Mode(mode), &recordCommand));
        QCOMPARE(bestAvailableVfsMode(false), Vfs::Off);
    }

    void unknownModeYieldsNothingQuietly()
    {
        // Turns any warning into a failure for the rest of this test: an unknown mode must be
        // refused without a log line.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QVERIFY(!isVfsPluginAvailable(static_cast<Vfs::Mode>(9)));
        QVERIFY(!createVfsFromPlugin(static_cast<Vfs::Mode>(9), &recordCommand));
    }

    void loadPlugin_data()
    {
        QTest::addColumn<QByteArray>("plugin");
        QTest::addColumn<bool>("available");
        // The metadata check runs in isVfsPluginAvailable() and again in createVfsFromPlugin(), so
        // checkMessage is expected from both calls. createMessage comes from the creation alone,
        // and an empty one means that the creation succeeds.
        QTest::addColumn<QString>("checkMessage");
        QTest::addColumn<QString>("createMessage");
        QTest::newRow("good") << QByteArray("good") << true << QString() << QString();
        QTest::newRow("wrong iid") << QByteArray("wrongiid") << false
                                   << R"(^Plugin has wrong IID "org\.lanterna\.PluginFactory"$)"
                                   << "^Could not load plugin: not existant or bad metadata \"Nimbrasync_vfs_suffix\"$";
        QTest::newRow("wrong type") << QByteArray("wrongtype") << false << R"(^Plugin has wrong type "sync"$)"
                                    << "^Could not load plugin: not existant or bad metadata \"Nimbrasync_vfs_suffix\"$";
        // The raw string needs its own delimiter x, because the pattern contains a closing
        // parenthesis followed by a quote, which would end a plain raw string early.
        QTest::newRow("wrong version") << QByteArray("wrongversion") << false
                                       << R"x(^Plugin has wrong version "3\.3\.4 \(build 20220101\)"$)x"
                                       << "^Could not load plugin: not existant or bad metadata \"Nimbrasync_vfs_suffix\"$";
        // Counts as available although it cannot be created: the availability check looks at the
        // metadata and does not run the constructor. The same goes for the row without a factory.
        QTest::newRow("throws") << QByteArray("throws") << true << QString()
                                << "^Error creating VFS instance from plugin \"Nimbrasync_vfs_suffix\"$";
        QTest::newRow("not a factory") << QByteArray("notfactory") << true << QString()
                                       << "^Plugin \"Nimbrasync_vfs_suffix\" does not implement PluginFactory$";
    }
    void loadPlugin()
    {
        QFETCH(QByteArray, plugin);
        QFETCH(bool, available);
        QFETCH(QString, checkMessage);
        QFETCH(QString, createMessage);

        const QString directory = pluginDirectory(plugin.constData());
        // Guards the rows that expect a failure. Without the file in place, the search would go on
        // to other directories and the row would test something else.
        QVERIFY2(QFileInfo(directory + QStringLiteral("/Nimbrasync_vfs_suffix.so")).isFile(), qPrintable(directory));
        QCoreApplication::setLibraryPaths({ directory });
        // Whatever goes wrong is logged once, with its own message, and nothing else warns.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));

        if (!checkMessage.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(checkMessage));
        QCOMPARE(isVfsPluginAvailable(Vfs::Suffix), available);

        // Announced a second time because each ignoreMessage() covers one message, and the first
        // was used up by the availability check.
        if (!checkMessage.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(checkMessage));
        if (!createMessage.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(createMessage));
        else
            QTest::ignoreMessage(QtInfoMsg, "Created VFS instance from plugin \"Nimbrasync_vfs_suffix\"");
        const auto vfs = createVfsFromPlugin(Vfs::Suffix, &recordCommand);
        QCOMPARE(bool(vfs), createMessage.isEmpty());
        if (vfs) {
            QCOMPARE(vfs->mode(), Vfs::Suffix);
            QCOMPARE(vfs->fileSuffix(), QStringLiteral(".nimbra"));
            QVERIFY(vfs->executeCommand() == &recordCommand);
        }
    }

    // The first file of the plug-in's name along the search paths is the one
    // used: a file there that is no plug-in is reported as such, and the
    // suffix plug-in built next to the library, last in the search, is not
    // taken in its place.
    void badPluginFileComesFirst_data()
    {
        QTest::addColumn<QByteArray>("content");
        QFile good(pluginDirectory("good") + QStringLiteral("/Nimbrasync_vfs_suffix.so"));
        QVERIFY2(good.open(QIODevice::ReadOnly), qPrintable(good.fileName()));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("not a plug-in\n");
        // Begins like a real library but breaks off after 4096 bytes, so looking at the start of
        // the file is not enough to reject it.
        QTest::newRow("truncated plug-in") << good.read(4096);
    }
    void badPluginFileComesFirst()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir first;
        QFile file(first.filePath(QStringLiteral("Nimbrasync_vfs_suffix.so")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        // Writes out what QFile still buffers. The loader opens the file by itself and might
        // otherwise find it empty in every row.
        file.close();
        QCoreApplication::setLibraryPaths({ first.path() });
        QCOMPARE(vfsPluginSearchPaths().first(), first.path());

        // The message about the bad file is logged at debug level. It has to be enabled, or the
        // announced messages would never arrive and the test would fail.
        QLoggingCategory::setFilterRules(QStringLiteral("common.vfs.debug=true"));
        QTest::ignoreMessage(QtDebugMsg, "Plugin doesn't exist \"Nimbrasync_vfs_suffix\"");
        QVERIFY(!isVfsPluginAvailable(Vfs::Suffix));
        QTest::ignoreMessage(QtDebugMsg, "Plugin doesn't exist \"Nimbrasync_vfs_suffix\"");
        QTest::ignoreMessage(QtWarningMsg, "Could not load plugin: not existant or bad metadata \"Nimbrasync_vfs_suffix\"");
        QVERIFY(!createVfsFromPlugin(Vfs::Suffix, nullptr));
        // Suffix mode is allowed here but its plug-in is unusable, so the choice falls back to
        // Off.
        QCOMPARE(bestAvailableVfsMode(true), Vfs::Off);
        QLoggingCategory::setFilterRules(QString());
    }

    void factoryMakesNewVfsEachTime()
    {
        QCoreApplication::setLibraryPaths({ pluginDirectory("good") });
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Created VFS instance")));
        // One announcement for each of the two creations below.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Created VFS instance")));
        const auto first = createVfsFromPlugin(Vfs::Suffix, nullptr);
        const auto second = createVfsFromPlugin(Vfs::Suffix, nullptr);
        QVERIFY(first && second);
        // Qt hands out one shared root object per plug-in, so the instances differ only if the
        // factory builds a new Vfs on each call. Each pointer can then delete its own.
        QVERIFY(first.get() != second.get());
        QCOMPARE(bestAvailableVfsMode(true), Vfs::Suffix);
        // The same plug-in is present as in the line above; suffix mode is chosen only when the
        // caller allows it.
        QCOMPARE(bestAvailableVfsMode(false), Vfs::Off);
    }

    void searchPathsEndWithOwnDirectory()
    {
        // Plug-ins built next to the library are found without any set-up.
        QCoreApplication::setLibraryPaths({ QStringLiteral("/nonexistent") });
        const QStringList paths = vfsPluginSearchPaths();
        QCOMPARE(paths.first(), QStringLiteral("/nonexistent"));
        // Recognises the last search path as the library's own directory by the library file lying
        // in it.
        QVERIFY(QFileInfo(paths.last() + QStringLiteral("/libNimbra_tidel.so")).exists());
    }
};

// Creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestVfs)
#include "testvfs.moc"
