// The suffix plug-in as the sync code reaches it: loaded by mode name through
// the loader, started on a real folder and journal, and asked through the
// virtual-file interface only.

#include "filesystem.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tidel_vio_local.h"
#include "version.h"
#include "vfs.h"
#include "vfssuffix.h"

#include <QPluginLoader>
#include <QtTest>

#include <memory>

using namespace LNT;

namespace {

// Counts the calls the plug-in makes to the host command it is given. QtTest runs
// cleanupTestCase() after the last test, so the check for zero there covers the whole run.
int hostCalls = 0;
void countHostCall(const char *)
{
    ++hostCalls;
}

// Modification time, in seconds, that item() puts into the items. write() defaults to 5000 seconds
// earlier (1599995000), so a file found at 1600000000 after an operation got that time from the
// plug-in and not from the test's own setup.
constexpr qint64 serverTime = 1600000000;

using PathStates = QList<QPair<QString, PinState>>;

/// A state as a number for comparisons, -1 for none.
template <class Enum>
int valueOf(const Optional<Enum> &state)
{
    // An empty state differs from any enumerator as long as none has the value -1, so a missing
    // state shows up as a failed comparison instead of a read of an empty Optional.
    return state ? int(*state) : -1;
}

/// A sync folder with its journal and a started suffix `Vfs` from the plug-in.
class SuffixFixture
{
public:
    // Reports no failure itself: a plug-in that cannot be created leaves _vfs null, and a failed
    // start leaves _started false. Tests therefore check isValid() before they use the fixture.
    SuffixFixture()
    {
        // The database file lies inside the sync folder, so the folder has to exist before the
        // journal can open it.
        QDir().mkpath(localPath());
        _journal = std::make_unique<SyncJournalDb>(_directory.filePath(QStringLiteral("sync/.sync_test.db")));
        _vfs = createVfsFromPlugin(Vfs::Suffix, &countHostCall);
        if (!_vfs)
            return;
        // The plug-in gets a plain pointer to the journal. The fixture keeps ownership, so the
        // journal has to outlive the started Vfs.
        VfsSetupParams params;
        params.localPath = localPath();
        params.journal = _journal.get();
        QString error;
        _started = _vfs->start(params, error);
    }

    bool isValid() const { return _directory.isValid() && _vfs && _started; }
    // Dereferences without a check, so it may be called once isValid() has returned true.
    Vfs &vfs() { return *_vfs; }
    SyncJournalDb &journal() { return *_journal; }
    /// The sync folder, ending in "/", or a path below it.
    QString localPath(const QString &relative = {}) const { return _directory.filePath(QStringLiteral("sync/")) + relative; }
    /// A path next to the sync folder.
    QString outsidePath(const QString &name) const { return _directory.filePath(name); }

    // Creates missing parent folders and replaces earlier content. Tests use the first effect to
    // put a folder where a file is expected: writing "a.txt/inside" makes "a.txt" a folder.
    bool write(const QString &path, const QByteArray &content, qint64 time = serverTime - 5000)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // The file is closed before its time is set, because buffered bytes flushed by a later
        // close would move the modification time to now. The comma expression yields the result of
        // setModTime(), so true means opened, written in full and dated.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
            && (file.close(), FileSystem::setModTime(path, time_t(time)));
    }

    // A file that cannot be opened gives "<missing>", which keeps it apart from an empty file in
    // comparisons.
    static QByteArray content(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Builds what the sync code would pass for a file. The size 7 is the length of "content", the
    // text the dehydration tests write. The rename target stays empty for createPlaceholder() and
    // names the placeholder for dehydratePlaceholder().
    static SyncFileItem item(const QString &file, const QString &renameTarget = {})
    {
        SyncFileItem item;
        item._file = item._originalFile = file;
        item._renameTarget = renameTarget;
        item._modtime = serverTime;
        item._size = 7;
        return item;
    }

    // Reads the state stored for exactly this path, without looking at parent folders; a path with
    // no entry gives PinState::FromParent. Vfs::pinState() gives the effective state instead, with
    // the folders above taken into account.
    Optional<PinState> rawPin(const QString &path) { return _journal->internalPinStates().rawForPath(path.toUtf8()); }

private:
    // Members are destroyed in reverse order, and the order matters: the Vfs goes first, then the
    // journal it points to, and the temporary directory is removed last, when the database inside
    // it is no longer in use.
    QTemporaryDir _directory;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<Vfs> _vfs;
    bool _started = false;
};

/// The hidden name a placeholder is written under before it is renamed into
/// place, relative like `file`.
QString temporaryName(const QString &file)
{
    // Without a slash lastIndexOf() gives -1, so left(0) is empty and mid(0) is the whole name:
    // "a.nimbra" becomes ".a.nimbra.~.nimbra". For "dir/p.nimbra" the slash is at 3 and the result
    // is "dir/.p.nimbra.~.nimbra". Long names are not shortened here, so the result fits the
    // plug-in's name for short ones.
    const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
    return file.left(slash + 1) + QLatin1Char('.') + file.mid(slash + 1) + QStringLiteral(".~.nimbra");
}

/// Everything below `root` as "path=content", folders as "path/", links as "path->target".
QStringList tree(const QString &root)
{
    QStringList entries;
    // Hidden entries are included so that a temporary placeholder left behind, whose name starts
    // with a dot, shows up as an unexpected entry. System brings in links whose target is gone.
    // The iterator does not descend into linked folders.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        // Leaves out the journal's database and the side files SQLite puts next to it. The
        // relative path is tested, so this applies to names directly below the root and not to
        // ones in subfolders.
        if (relative.startsWith(QLatin1String(".sync_")))
            continue;
        // The link test has to come first, because isDir() follows links and would report a link
        // to a folder as a folder.
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            entries << relative + QStringLiteral("->") + info.symLinkTarget();
        else if (info.isDir())
            entries << relative + QLatin1Char('/');
        else
            entries << relative + QLatin1Char('=') + QString::fromUtf8(SuffixFixture::content(path));
    }
    // The directory order is unspecified, so entries are sorted as whole strings, with the content
    // part included. Expected lists must follow that order: "a.txt.nimbra=mine" stands before
    // "a.txt=content" because "." sorts before "=".
    entries.sort();
    return entries;
}

/// The plug-in's own operation, called through its table of operations. The
/// plug-in's type information lives in the plug-in alone, so the sanitizer's
/// check of the dynamic type is left out of this call.
__attribute__((no_sanitize("vptr"))) bool setCreationDateThroughTheTable(Vfs &vfs, const QString &path, time_t time)
{
    // The cast is unchecked, so the object passed in must really be a VfsSuffix, as the ones
    // created for Vfs::Suffix are; loadsThroughTheLoader() confirms the class name.
    return static_cast<VfsSuffix &>(vfs).setCreationDate(path, time);
}

} // namespace

// Lets the data tables carry PathStates through addColumn() and QFETCH. The macro specializes a Qt
// template and therefore has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(PathStates)

class TestVfsSuffix : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase()
    {
        // The plug-in has no link to the host at all.
        QCOMPARE(hostCalls, 0);
    }

    void loadsThroughTheLoader()
    {
        // The plug-in of this build, found next to the libraries.
        const QString built = qEnvironmentVariable("LANTERNA_SUFFIX_PLUGIN");
        // An unset variable gives an empty path, which is no file, so the test stops here. The
        // check also keeps the next comparison from passing on two empty canonical paths.
        QVERIFY(QFileInfo(built).isFile());
        // The search path is itself a folder, so its own canonical path is compared with the
        // folder that contains the plug-in. Canonical forms make a build folder reached through a
        // link compare equal.
        QCOMPARE(QFileInfo(vfsPluginSearchPaths().last()).canonicalFilePath(), QFileInfo(built).canonicalPath());

        QVERIFY(isVfsPluginAvailable(Vfs::Suffix));
        QCOMPARE(bestAvailableVfsMode(true), Vfs::Suffix);
        const auto vfs = createVfsFromPlugin(Vfs::Suffix, &countHostCall);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::Suffix);
        QCOMPARE(vfs->fileSuffix(), QStringLiteral(".nimbra"));
        QCOMPARE(vfs->metaObject()->className(), "LNT::VfsSuffix");
        QVERIFY(vfs->executeCommand() == &countHostCall);
        // Without a parent the returned pointer is the one owner; a parent destroyed earlier would
        // delete the object a second time.
        QVERIFY(!vfs->parent());

        QPluginLoader loader(built);
        // Qt puts the interface identifier at the top level and nests the plug-in's own JSON under
        // "MetaData", so the two are read from different levels.
        const QJsonObject metadata = loader.metaData();
        QCOMPARE(metadata.value(QStringLiteral("IID")).toString(), QStringLiteral("org.nimbra.PluginFactory"));
        const QJsonObject userMetadata = metadata.value(QStringLiteral("MetaData")).toObject();
        QCOMPARE(userMetadata.keys(), (QStringList { "type", "version" }));
        QCOMPARE(userMetadata.value(QStringLiteral("type")).toString(), QStringLiteral("vfs"));
        QCOMPARE(userMetadata.value(QStringLiteral("version")).toString(), QStringLiteral(TIDEL_VERSION_STRING));
        QObject *root = loader.instance();
        QVERIFY(root);
        QCOMPARE(loader.instance(), root); // one root object per process
        auto *factory = qobject_cast<PluginFactory *>(root);
        QVERIFY(factory);
        // A cast by class name gives the root object, while the interface names give its
        // PluginFactory part, which may lie at another address in the same object. Comparing as
        // void pointers checks the exact address, without the adjustment the compiler makes
        // between related class pointers. A name the class does not know gives null.
        QCOMPARE(root->qt_metacast("LNT::SuffixVfsPluginFactory"), static_cast<void *>(root));
        QCOMPARE(root->qt_metacast("org.lanterna.PluginFactory"), static_cast<void *>(factory));
        QCOMPARE(root->qt_metacast("DefaultPluginFactory<VfsSuffix>"), static_cast<void *>(factory));
        QVERIFY(!root->qt_metacast("LNT::Vfs"));
    }

    // The operations that answer the same whatever the folder holds.
    void constantAnswers()
    {
        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        Vfs &vfs = fixture.vfs();
        // Stopped and unregistered first, so the answers below are also shown not to depend on a
        // running Vfs.
        vfs.stop();
        vfs.unregisterFolder();
        vfs.cancelHydrate(QStringLiteral("a"));
        vfs.fileStatusChanged(fixture.localPath(QStringLiteral("a")), SyncFileStatus(SyncFileStatus::Sync));
        QVERIFY(vfs.socketApiPinStateActionsShown());
        QVERIFY(!vfs.isHydrating());
        QVERIFY(!vfs.needsMetadataUpdate(SuffixFixture::item(QStringLiteral("a"))));
        QVERIFY(vfs.convertToPlaceholder(fixture.localPath(QStringLiteral("a")), SuffixFixture::item(QStringLiteral("a"))));
        // The two flags start with opposite values, so a callee that set both to the same value
        // would be noticed whichever value it chose.
        bool first = true;
        bool second = false;
        QVERIFY(vfs.updateFetchStatus(QStringLiteral("t"), QStringLiteral("a"), 5, first, second, true));
        QVERIFY(first && !second); // not written
        QVERIFY(vfs.status(QStringLiteral("a"), first, second));
        QVERIFY(first && !second);
        QVERIFY(vfs.updateDirStatus(QStringLiteral("d")));
        QVERIFY(vfs.forceDirSyncStatus(QStringLiteral("d")));
        QVERIFY(vfs.forceStatus(QStringLiteral("a"), true, 50, false, true));
        QVERIFY(vfs.setPinStateInFS(QStringLiteral("a"), true));
        QVERIFY(vfs.setThumbnail(QStringLiteral("a"), QPixmap()));
        QVERIFY(vfs.setAppExcludeList());
        // Holds one entry beforehand, so both clearing the list and adding an application would
        // change the size checked below.
        QHash<QString, QString> applications { { QStringLiteral("id"), QStringLiteral("name") } };
        QVERIFY(vfs.getFetchingAppList(applications));
        QCOMPARE(applications.size(), 1);
        QVERIFY(!vfs.isExcluded(QStringLiteral("a")));
        // None of the calls may leave anything in the folder, convertToPlaceholder() included,
        // although it was given a path where no file exists.
        QCOMPARE(tree(fixture.localPath()), QStringList());
    }

    void pinStatesLiveInTheJournal()
    {
        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        Vfs &vfs = fixture.vfs();
        QVERIFY(vfs.setPinState(QStringLiteral("D"), PinState::CloudOnly));
        QVERIFY(vfs.setPinState(QStringLiteral("D/a"), PinState::KeepLocal));
        QCOMPARE(valueOf(fixture.rawPin(QStringLiteral("D"))), int(PinState::CloudOnly));
        // Nothing is stored for "D/b", so its state comes from "D", while "D/a" answers with its
        // own entry.
        QCOMPARE(valueOf(vfs.pinState(QStringLiteral("D/b"))), int(PinState::CloudOnly));
        QCOMPARE(valueOf(vfs.pinState(QStringLiteral("D/a"))), int(PinState::KeepLocal));
        // A state for a folder replaces those below it.
        QVERIFY(vfs.setPinState(QStringLiteral("D"), PinState::Unset));
        QCOMPARE(valueOf(vfs.pinState(QStringLiteral("D/a"))), int(PinState::Unset));

        // The folder "D" and this file exist in the journal alone, so the availability has to come
        // from the record and the pin state: a dehydrated file below an online-only folder gives
        // CloudPinned.
        SyncJournalFileRecord record;
        record._path = "D/x.nimbra";
        record._type = ItemTypeVirtualFile;
        record._inode = 1;
        QVERIFY(fixture.journal().setFileRecord(record));
        QVERIFY(vfs.setPinState(QStringLiteral("D"), PinState::CloudOnly));
        QCOMPARE(valueOf(vfs.availability(QStringLiteral("D"))), int(ItemAvailability::CloudPinned));
    }

    void createPlaceholder_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("before"); ///< "" nothing, "file:<content>", "leftover:<content>" (at the temporary name), "folder", "link"
        QTest::addColumn<bool>("created");
        QTest::addColumn<QStringList>("after"); ///< the sync folder afterwards

        // The content of a placeholder is a single space, which is why expected entries for
        // placeholders end in "= ".
        QTest::newRow("new, in a folder") << "dir/a.txt.nimbra" << "" << true << QStringList { "dir/", "dir/a.txt.nimbra= " };
        QTest::newRow("without the suffix") << "dir/a.txt" << "" << false << QStringList { "dir/" };
        QTest::newRow("suffix in other case") << "dir/a.txt.NIMBRA" << "" << false << QStringList { "dir/" };
        QTest::newRow("a user's file of that name") << "dir/plan.txt.nimbra" << "file:my plan" << false
                                                    << QStringList { "dir/", "dir/plan.txt.nimbra=my plan" };
        // This file has the size of a placeholder, so size alone cannot tell them apart: the byte
        // has to be compared before anything is overwritten.
        QTest::newRow("a user's one-byte file") << "dir/p.nimbra" << "file:x" << false
                                                << QStringList { "dir/", "dir/p.nimbra=x" };
        // A placeholder whose write was cut short holds nothing of the user's.
        QTest::newRow("an empty file") << "dir/p.nimbra" << "file:" << true << QStringList { "dir/", "dir/p.nimbra= " };
        // What a write killed under the temporary name left is taken up.
        QTest::newRow("an empty leftover of a killed write") << "dir/p.nimbra" << "leftover:" << true
                                                             << QStringList { "dir/", "dir/p.nimbra= " };
        QTest::newRow("a whole leftover of a killed write") << "dir/p.nimbra" << "leftover: " << true
                                                            << QStringList { "dir/", "dir/p.nimbra= " };
        // The hidden name it is written under is shortened to fit one name.
        const QString longName = "dir/" + QString(240, QLatin1Char('x')) + ".nimbra";
        // 240 characters plus the 7 of ".nimbra" make 247, within the usual limit of 255 bytes for
        // one name. A leading dot and the 9 characters of ".~.nimbra" would bring the temporary
        // name to 257, too long to create.
        QTest::newRow("a name of 247 bytes") << longName << "" << true << QStringList { "dir/", longName + "= " };
        QTest::newRow("an existing placeholder") << "dir/a.nimbra" << "file: " << true << QStringList { "dir/", "dir/a.nimbra= " };
        QTest::newRow("a folder at the name") << "dir/a.nimbra" << "folder" << false << QStringList { "dir/", "dir/a.nimbra/" };
        QTest::newRow("a link at the name") << "dir/a.nimbra" << "link" << false
                                            << QStringList { "dir/", "dir/a.nimbra->" + QString() };
        QTest::newRow("parent missing") << "missing/a.nimbra" << "" << false << QStringList { "dir/" };
        QTest::newRow("climbing out") << "../escaped.nimbra" << "" << false << QStringList { "dir/" };
        QTest::newRow("climbing out below a folder") << "dir/../../escaped.nimbra" << "" << false << QStringList { "dir/" };
    }
    void createPlaceholder()
    {
        QFETCH(QString, file);
        QFETCH(QString, before);
        QFETCH(bool, created);
        QFETCH(QStringList, after);

        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(QDir().mkpath(fixture.localPath(QStringLiteral("dir"))));
        const QString path = fixture.localPath(file);
        const QString linkTarget = fixture.outsidePath(QStringLiteral("target"));
        // The text after the prefix is the content: mid(5) drops "file:" and mid(9) drops
        // "leftover:". So "file: " writes one space, an existing placeholder, while "file:" writes
        // an empty file.
        if (before.startsWith(QLatin1String("file:")))
            QVERIFY(fixture.write(path, before.mid(5).toUtf8()));
        else if (before.startsWith(QLatin1String("leftover:")))
            QVERIFY(fixture.write(fixture.localPath(temporaryName(file)), before.mid(9).toUtf8()));
        else if (before == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        else if (before == QLatin1String("link"))
            QVERIFY(fixture.write(linkTarget, " ") && QFile::link(linkTarget, path));
        // The link's target lies in this fixture's temporary directory, whose path is unknown when
        // the rows are built, so the expected entry is completed here.
        for (QString &entry : after) {
            if (entry.endsWith(QLatin1String("->")))
                entry += linkTarget;
        }

        // endsWith() is case-sensitive, so this covers both "dir/a.txt" and "dir/a.txt.NIMBRA".
        // The expectation has to be set before the call, and QtTest fails the test if the message
        // does not arrive, so the refusal must also be logged.
        if (!file.endsWith(QLatin1String(".nimbra")))
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"false\" in file .*vfs file isn't ending with suffix$")));
        QCOMPARE(fixture.vfs().createPlaceholder(SuffixFixture::item(file)), created);
        QCOMPARE(tree(fixture.localPath()), after);
        // Files prepared by write() carry a time 5000 seconds older, so for rows that start from
        // an existing file this shows that the time is set anew.
        if (created)
            QCOMPARE(qint64(FileSystem::getModTime(path)), serverTime);
        // Both climbing rows, "../escaped.nimbra" and "dir/../../escaped.nimbra", resolve to this
        // path next to the sync folder, which tree() does not look at.
        QVERIFY(!QFileInfo::exists(fixture.outsidePath(QStringLiteral("escaped.nimbra"))));
        if (before == QLatin1String("link"))
            QCOMPARE(SuffixFixture::content(linkTarget), QByteArray(" "));
    }

    void dehydrate_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<PathStates>("pinsBefore");
        QTest::addColumn<PathStates>("pinsAfter"); ///< stored states afterwards, whole list
        QTest::addColumn<PinState>("effectiveAfter"); ///< of the placeholder

        QTest::newRow("own state online-only moves along")
            << "D/a.txt" << PathStates { { "D/a.txt", PinState::CloudOnly } }
            << PathStates { { "D/a.txt.nimbra", PinState::CloudOnly } } << PinState::CloudOnly;
        // Carried over unchanged, keep-local would ask for the content that was just given up. The
        // entry for the old name disappears and the placeholder gets an explicit Unset.
        QTest::newRow("own state keep-local ends unset")
            << "D/a.txt" << PathStates { { "D/a.txt", PinState::KeepLocal } }
            << PathStates { { "D/a.txt.nimbra", PinState::Unset } } << PinState::Unset;
        // The folder keeps its own state. Without an entry of its own the placeholder would
        // inherit keep-local from "D".
        QTest::newRow("folder kept local, placeholder unset")
            << "D/a.txt" << PathStates { { "D", PinState::KeepLocal } }
            << PathStates { { "D", PinState::KeepLocal }, { "D/a.txt.nimbra", PinState::Unset } } << PinState::Unset;
        // The placeholder inherits online-only from "D", which already suits a file without
        // content, so no entry is needed.
        QTest::newRow("folder online-only, nothing written")
            << "D/a.txt" << PathStates { { "D", PinState::CloudOnly } }
            << PathStates { { "D", PinState::CloudOnly } } << PinState::CloudOnly;
        // With nothing stored the folder's content counts as kept local, so the
        // placeholder is unpinned explicitly, or the next run would fetch it again.
        QTest::newRow("nothing stored") << "D/a.txt" << PathStates {}
                                        << PathStates { { "D/a.txt.nimbra", PinState::Unset } } << PinState::Unset;
    }
    void dehydrate()
    {
        QFETCH(QString, file);
        QFETCH(PathStates, pinsBefore);
        QFETCH(PathStates, pinsAfter);
        QFETCH(PinState, effectiveAfter);

        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.write(fixture.localPath(file), "content"));
        // Written straight into the journal, so the starting entries do not depend on the
        // plug-in's setPinState(), which also replaces states below a folder.
        for (const auto &pin : pinsBefore)
            fixture.journal().internalPinStates().setForPath(pin.first.toUtf8(), pin.second);

        const QString placeholder = file + QStringLiteral(".nimbra");
        fixture.vfs().dehydratePlaceholder(SuffixFixture::item(file, placeholder), true);

        // The expected tree is fixed to "D/a.txt", the file used by the rows above; a row with
        // another file needs this line changed too. The original must be gone and no temporary
        // name may remain.
        QCOMPARE(tree(fixture.localPath()), (QStringList { "D/", "D/a.txt.nimbra= " }));
        QCOMPARE(qint64(FileSystem::getModTime(fixture.localPath(placeholder))), serverTime);
        QVERIFY(fixture.vfs().isDehydratedPlaceholder(fixture.localPath(placeholder), true));
        const auto stored = fixture.journal().internalPinStates().rawList();
        QVERIFY(stored);
        PathStates storedStates;
        for (const auto &pin : *stored)
            storedStates << qMakePair(QString::fromUtf8(pin.first), pin.second);
        // Compares whole lists, order included, so a leftover entry for the old name fails as
        // well. Expected rows have to list their entries in the order rawList() returns them, the
        // folder before the file below it.
        QCOMPARE(storedStates, pinsAfter);
        QCOMPARE(valueOf(fixture.vfs().pinState(placeholder)), int(effectiveAfter));
    }

    // A file the user renamed to the placeholder's name asks to be dehydrated
    // in place.
    void dehydrateInPlace()
    {
        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.write(fixture.localPath(QStringLiteral("a.nimbra")), "content"));
        // Source and target share one name here, so clearing the old name's pin or removing the
        // old file after the placeholder is written would destroy the result. The checks below
        // expect both the placeholder and its pin to remain.
        fixture.journal().internalPinStates().setForPath("a.nimbra", PinState::CloudOnly);
        fixture.vfs().dehydratePlaceholder(SuffixFixture::item(QStringLiteral("a.nimbra"), QStringLiteral("a.nimbra")), true);
        QCOMPARE(tree(fixture.localPath()), QStringList { "a.nimbra= " });
        QCOMPARE(qint64(FileSystem::getModTime(fixture.localPath(QStringLiteral("a.nimbra")))), serverTime);
        QCOMPARE(valueOf(fixture.rawPin(QStringLiteral("a.nimbra"))), int(PinState::CloudOnly));
    }

    // Whatever stops the placeholder keeps the file, its content and its pin.
    void dehydrateKeepsTheFileOnFailure_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("renameTarget");
        QTest::addColumn<QString>("obstacle"); ///< "folder" or "file" at the placeholder's name, "unremovable", or nothing
        QTest::addColumn<QStringList>("after");
        QTest::newRow("a folder at the placeholder's name") << "a.txt" << "a.txt.nimbra" << "folder"
                                                            << QStringList { "a.txt.nimbra/", "a.txt=content" };
        QTest::newRow("a user's file at the placeholder's name") << "a.txt" << "a.txt.nimbra" << "file"
                                                                 << QStringList { "a.txt.nimbra=mine", "a.txt=content" };
        // The placeholder is written, but what stands at the file's name cannot
        // be removed as a file: the placeholder goes again.
        QTest::newRow("the file cannot be removed") << "a.txt" << "a.txt.nimbra" << "unremovable"
                                                    << QStringList { "a.txt/", "a.txt/inside=content" };
        QTest::newRow("a target climbing out") << "a.txt" << "../a.txt.nimbra" << ""
                                               << QStringList { "a.txt=content" };
        QTest::newRow("a target without the suffix") << "a.txt" << "b.txt" << "" << QStringList { "a.txt=content" };
    }
    void dehydrateKeepsTheFileOnFailure()
    {
        QFETCH(QString, file);
        QFETCH(QString, renameTarget);
        QFETCH(QString, obstacle);
        QFETCH(QStringList, after);

        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        // For "unremovable" the content goes to "a.txt/inside", which turns "a.txt" into a
        // non-empty folder that removing a file cannot delete.
        QVERIFY(fixture.write(fixture.localPath(obstacle == QLatin1String("unremovable") ? file + QStringLiteral("/inside") : file),
            "content"));
        if (obstacle == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(fixture.localPath(renameTarget)));
        else if (obstacle == QLatin1String("file"))
            QVERIFY(fixture.write(fixture.localPath(renameTarget), "mine"));
        // Gives the file a state of its own, so the checks at the end can tell that it stayed with
        // the old name and that nothing was stored under the target, which reads as FromParent.
        fixture.journal().internalPinStates().setForPath(file.toUtf8(), PinState::CloudOnly);

        fixture.vfs().dehydratePlaceholder(SuffixFixture::item(file, renameTarget), true);

        QCOMPARE(tree(fixture.localPath()), after);
        QVERIFY(!QFileInfo::exists(fixture.outsidePath(QStringLiteral("a.txt.nimbra"))));
        QVERIFY(!fixture.vfs().isDehydratedPlaceholder(fixture.localPath(renameTarget), true));
        QCOMPARE(valueOf(fixture.rawPin(file)), int(PinState::CloudOnly));
        QCOMPARE(valueOf(fixture.rawPin(renameTarget)), int(PinState::FromParent));
    }

    void updateMetadataSetsTheTime()
    {
        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        const QString path = fixture.localPath(QStringLiteral("a.nimbra"));
        QVERIFY(fixture.write(path, " "));
        QString error;
        QVERIFY(fixture.vfs().updateMetadata(path, 0, time_t(serverTime), 1, "id", &error));
        QCOMPARE(qint64(FileSystem::getModTime(path)), serverTime);
        QVERIFY(error.isEmpty());
        // A missing file changes nothing of the answer.
        QVERIFY(fixture.vfs().updateMetadata(fixture.localPath(QStringLiteral("gone.nimbra")), 0, 5, 1, "id", &error));
    }

    // How the listing types an entry and whether it counts as a dehydrated
    // placeholder, by kind, name, size and content: a file is typed by its
    // name, but only the placeholder's byte makes it a dehydrated placeholder.
    void entryTypes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<char>("filling"); ///< the byte a file is made of
        QTest::addColumn<bool>("placeholderType");
        QTest::addColumn<bool>("dehydrated");

        // The loops give 24 rows: 9 for files filled with spaces, 6 for files the user wrote, 3
        // for folders and 6 for links.
        for (const char *kind : { "file", "folder", "link" }) {
            for (const char *name : { "x.nimbra", "x.NIMBRA", "x.nimbra.txt" }) {
                for (const int size : { 0, 1, 2 }) {
                    const bool file = qstrcmp(kind, "file") == 0;
                    const bool suffix = QByteArray(name).endsWith(".nimbra");
                    if (qstrcmp(kind, "folder") == 0 && size > 0)
                        continue;
                    if (qstrcmp(kind, "link") == 0 && size == 0)
                        continue; // a link's size is the length of its target's name
                    // The type depends on kind and name: a regular file called "x.nimbra" is typed
                    // as virtual at 0, 1 and 2 bytes. Counting as dehydrated also takes a size of
                    // exactly one, with a space as that byte.
                    QTest::addRow("%s %s of %d bytes", kind, name, size)
                        << kind << name << size << ' ' << (file && suffix) << (file && suffix && size == 1);
                    if (file && size > 0) {
                        QTest::addRow("%s %s of %d bytes the user wrote", kind, name, size)
                            << kind << name << size << 'x' << suffix << false;
                    }
                }
            }
        }
    }
    void entryTypes()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(char, filling);
        QFETCH(bool, placeholderType);
        QFETCH(bool, dehydrated);

        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        const QString folder = fixture.localPath(QStringLiteral("listed"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QLatin1Char('/') + name;
        if (kind == QLatin1String("file")) {
            QVERIFY(fixture.write(path, QByteArray(size, filling)));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else {
            // A link whose own size is 1 or 2, to a one-byte file.
            const QString target = QString(size, QLatin1Char('t'));
            // The target holds the placeholder's byte, so code that followed the link would take
            // "x.nimbra" for a dehydrated placeholder.
            QVERIFY(fixture.write(folder + QLatin1Char('/') + target, " "));
            // The relative name is stored as given, so "t" makes a link of size 1 and "tt" one of
            // size 2; an absolute path would change that size. It resolves against the link's own
            // folder, where the target was written.
            QVERIFY(QFile::link(target, path));
        }

        tidel_vio_handle_t *handle = tidel_vio_local_opendir(folder);
        QVERIFY(handle);
        bool seen = false;
        // Entries are owned by the loop variable and a null one ends the listing. Passing the Vfs
        // lets it take part in typing the entries. A link's target is listed too, hence the filter
        // by name.
        while (const std::unique_ptr<tidel_file_stat_t> entry = tidel_vio_local_readdir(handle, &fixture.vfs())) {
            if (entry->name != name.toUtf8())
                continue;
            seen = true;
            const ItemType expected = placeholderType ? ItemTypeVirtualFile
                : kind == QLatin1String("file")       ? ItemTypeFile
                : kind == QLatin1String("folder")     ? ItemTypeDirectory
                                                      : ItemTypeSymlink;
            QCOMPARE(int(entry->type), int(expected));
            // A folder's size depends on the file system, so for folders the value is compared
            // with itself and the check has no effect.
            QCOMPARE(entry->size, qint64(kind == QLatin1String("folder") ? entry->size : size));
        }
        tidel_vio_local_closedir(handle);
        // Without this, a listing that left the entry out would pass with none of the checks in
        // the loop having run.
        QVERIFY(seen);
        QCOMPARE(fixture.vfs().isDehydratedPlaceholder(path, true), dehydrated);
    }

    // Its own operation, after every operation of the interface in the
    // plug-in's table: reached through that table, it answers false.
    void setCreationDateAnswersFalse()
    {
        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        const QString path = fixture.localPath(QStringLiteral("a.nimbra"));
        QVERIFY(fixture.write(path, " "));
        QVERIFY(!setCreationDateThroughTheTable(fixture.vfs(), path, time_t(serverTime)));
        QCOMPARE(tree(fixture.localPath()), QStringList { "a.nimbra= " });
    }

    void startForgetsRecordsNamedLikePlaceholders()
    {
        SuffixFixture fixture;
        QVERIFY(fixture.isValid());
        // Two of the eight records must go, "a.nimbra" and "b/c.nimbra": typed as plain files but
        // ending in the exact suffix. Virtual types keep their records, as do names with the
        // suffix in another case or not at the end.
        const QList<QPair<QByteArray, ItemType>> records {
            { "a.nimbra", ItemTypeFile },
            { "b", ItemTypeDirectory },
            { "b/c.nimbra", ItemTypeFile },
            { "b/d.nimbra", ItemTypeVirtualFile },
            { "e.nimbra", ItemTypeVirtualFileDownload },
            { "f", ItemTypeFile },
            { "g.nimbra.txt", ItemTypeFile },
            { "h.NIMBRA", ItemTypeFile },
        };
        quint64 inode = 0;
        for (const auto &entry : records) {
            SyncJournalFileRecord record;
            record._path = entry.first;
            record._type = entry.second;
            record._inode = ++inode;
            QVERIFY(fixture.journal().setFileRecord(record));
        }

        // The fixture's own Vfs was started before these records existed, so a second one is
        // started on the same journal to meet them. Declared after the fixture, it is destroyed
        // before the journal it uses.
        auto vfs = createVfsFromPlugin(Vfs::Suffix, &countHostCall);
        QVERIFY(vfs);
        VfsSetupParams params;
        params.localPath = fixture.localPath();
        params.journal = &fixture.journal();
        QString error;
        QVERIFY(vfs->start(params, error));
        QVERIFY(error.isEmpty());

        QStringList left;
        // The empty path stands for the root, so the records of the whole journal are visited,
        // those in subfolders included.
        QVERIFY(fixture.journal().getFilesBelowPath(QByteArray(),
            [&left](const SyncJournalFileRecord &record) { left << QString::fromUtf8(record._path); }));
        left.sort();
        QCOMPARE(left, (QStringList { "b", "b/d.nimbra", "e.nimbra", "f", "g.nimbra.txt", "h.NIMBRA" }));
    }
};

QTEST_MAIN(TestVfsSuffix)
#include "testvfssuffix.moc"
