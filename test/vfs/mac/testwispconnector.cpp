// The connector's placeholder attributes, folder states, folder register and
// file icons, with the process's connector linked to the fake extension.

#include "attributefolder.h"
#include "fakewispextension.h"
#include "platform/workspace.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPainter>
#include <QPixmap>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using NMB::WispExtConnector;
using namespace WispTest;


// Drives the process's single connector and checks it from three sides: the attributes it leaves
// on disk, the commands it passes to HostCommandRecorder, and the requests that reach the fake
// extension. The connector and the fake are set up once and shared by the whole run, while init()
// supplies a new folder and empty records before each data row. Trees are written as
// "path:status:pin" lines, with a trailing slash for a folder and "-" for a missing attribute.
// Commands are compared straight after a call, but requests are polled for with QTRY_COMPARE
// because they arrive later.
class TestWispConnector : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FakeWispExtension> _fake;
    // Not owned here: instance() hands out the process-wide connector, which the tests share.
    WispExtConnector *_connector = nullptr;
    // Replaced by init(), so attributes left by one row cannot reach the next. It is null until
    // then, so path() must not be called from initTestCase().
    std::unique_ptr<AttributeFolder> _folder;

    QString path(const QString &relative) const { return _folder->filePath(relative); }

private slots:
    void initTestCase()
    {
        // The property and the fake carry the same name, and both are in place before the
        // connector is first requested. A different name in either would keep the two from
        // meeting.
        QCoreApplication::instance()->setProperty("WispExtMachName", QStringLiteral("com.corvane.test.wisp"));
        _fake = FakeWispExtension::create(QStringLiteral("com.corvane.test.wisp"));
        _connector = WispExtConnector::instance(&HostCommandRecorder::record);
        QVERIFY(_connector);
        // A later call returns the existing connector, even with a null recorder. The recorder
        // given first stays in use: the command checks below depend on it.
        QCOMPARE(WispExtConnector::instance(nullptr), _connector);
    }

    void init()
    {
        _folder = std::make_unique<AttributeFolder>();
        REQUIRE_USER_ATTRIBUTES(*_folder);
        HostCommandRecorder::clear();
        // The fake outlives the rows, so counts such as "one request" hold only if the records of
        // earlier rows are dropped here.
        _fake->clearRequests();
    }

    // The presence of the attribute makes a placeholder, whatever its value; the first byte then
    // selects the state, and digits are read as progress after 'H'.
    void readingStatus_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("isPlaceholder");
        QTest::addColumn<bool>("isHydrated");
        QTest::addColumn<bool>("isSyncing");
        QTest::addColumn<int>("progress");

        QTest::newRow("no attribute") << QByteArray() << false << false << false << 0;
        QTest::newRow("online only") << QByteArray("O") << true << false << false << 0;
        QTest::newRow("hydrated") << QByteArray("F") << true << true << false << 0;
        QTest::newRow("syncing 0") << QByteArray("H0") << true << false << true << 0;
        QTest::newRow("syncing 45") << QByteArray("H45") << true << false << true << 45;
        QTest::newRow("syncing 100") << QByteArray("H100") << true << false << true << 100;
        // 'F' has already settled the state, so the "H50" behind it gives neither syncing nor a
        // progress of 50.
        QTest::newRow("only the first byte counts") << QByteArray("FH50") << true << true << false << 0;
        QTest::newRow("unknown byte") << QByteArray("X") << true << false << false << 0;
    }

    void readingStatus()
    {
        QFETCH(QByteArray, value);
        const QString file = path("file");
        QVERIFY(buildTree(_folder->path(), { "file:-:-" }));
        // A null value means the attribute is not created at all, which is a different case from
        // an attribute with a value the connector does not know.
        if (!value.isNull())
            QVERIFY(setAttribute(file, WispExtConnector::statusAttributeName, value));

        // The start values differ from what the "no attribute" row expects, so an output that the
        // call forgot to set would fail there.
        bool isPlaceholder = true, isHydrated = true, isSyncing = true;
        int progress = -1;
        // The result tells whether the status could be read, not whether the file is a
        // placeholder: it is true for the file without the attribute too.
        QVERIFY(_connector->vfsGetStatus(file, isPlaceholder, isHydrated, isSyncing, progress));
        QTEST(isPlaceholder, "isPlaceholder");
        QTEST(isHydrated, "isHydrated");
        QTEST(isSyncing, "isSyncing");
        QTEST(progress, "progress");
    }

    // Progress is rounded up to a multiple of 5: 1 becomes 5, 6 becomes 10, 99 becomes 100, while
    // 0 and 5 stay. The attribute and the command word carry the same rounded number. When not
    // syncing, isHydrated decides between "F" and "O".
    void writingStatus_data()
    {
        QTest::addColumn<bool>("isSyncing");
        QTest::addColumn<int>("progress");
        QTest::addColumn<bool>("isHydrated");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("word");

        QTest::newRow("syncing 0") << true << 0 << false << QByteArray("H0") << "SYNC_0";
        QTest::newRow("syncing 1") << true << 1 << false << QByteArray("H5") << "SYNC_5";
        QTest::newRow("syncing 5") << true << 5 << false << QByteArray("H5") << "SYNC_5";
        QTest::newRow("syncing 6") << true << 6 << false << QByteArray("H10") << "SYNC_10";
        QTest::newRow("syncing 99") << true << 99 << false << QByteArray("H100") << "SYNC_100";
        QTest::newRow("syncing 100") << true << 100 << false << QByteArray("H100") << "SYNC_100";
        QTest::newRow("hydrated") << false << 0 << true << QByteArray("F") << "OK";
        QTest::newRow("online only") << false << 0 << false << QByteArray("O") << "ONLINE";
    }

    void writingStatus()
    {
        QFETCH(bool, isSyncing);
        QFETCH(int, progress);
        QFETCH(bool, isHydrated);
        QFETCH(QByteArray, written);
        QFETCH(QString, word);

        // From "H3": every row is a change. No parent refresh: the test folder is no placeholder.
        const QString file = path("file");
        QVERIFY(buildTree(_folder->path(), { "file:H3:U" }));
        // Both values go into one arg() call, which replaces the markers in a single pass; a "%1"
        // inside the path would otherwise be replaced as well. For the row "syncing 6" the command
        // is "STATUS:SYNC_10:" followed by the path.
        const QString command = QStringLiteral("STATUS:%1:%2").arg(word, file);

        // The last argument is the force flag. Without it, a status equal to the stored one is
        // skipped, so this first call needs the differing "H3" to have an effect.
        QVERIFY(_connector->vfsSetStatus(file, isSyncing, progress, isHydrated, true, false));
        QCOMPARE(status(file), written);
        QCOMPARE(HostCommandRecorder::commands(), QStringList { command });

        // The same status again: nothing written, nothing sent.
        QVERIFY(setAttribute(file, WispExtConnector::statusAttributeName, written)); // a mark would show a write
        QVERIFY(_connector->vfsSetStatus(file, isSyncing, progress, isHydrated, true, false));
        QCOMPARE(HostCommandRecorder::commands().size(), 1);

        // Forced, it is written and sent again.
        QVERIFY(_connector->vfsSetStatus(file, isSyncing, progress, isHydrated, true, true));
        QCOMPARE(status(file), written);
        // Two equal commands, from the first and the forced call; the unforced repeat in between
        // added none.
        QCOMPARE(HostCommandRecorder::commands(), QStringList({ command, command }));
    }

    // The new status is compared after rounding. The first call turns 1 into "H5" and sends it; 4
    // and 5 also round to 5, match the stored value and send nothing, so a slow transfer does not
    // flood the host with equal commands.
    void sameRoundedProgressIsNotWrittenAgain()
    {
        const QString file = path("file");
        QVERIFY(buildTree(_folder->path(), { "file:O:U" }));
        QVERIFY(_connector->vfsSetStatus(file, true, 1, false, false, false));
        QVERIFY(_connector->vfsSetStatus(file, true, 4, false, false, false));
        QVERIFY(_connector->vfsSetStatus(file, true, 5, false, false, false));
        QCOMPARE(status(file), QByteArray("H5"));
        QCOMPARE(HostCommandRecorder::commands(), QStringList { "STATUS:SYNC_5:" + file });
    }

    // Setting a status updates placeholders but does not create them. Even when forced, a path
    // without the status attribute gets none and no command goes out, yet the call succeeds, so
    // callers cannot take true as proof of a write.
    void pathWithoutStatusIsLeftAlone()
    {
        const QString file = path("plain");
        QVERIFY(buildTree(_folder->path(), { "plain:-:-" }));
        QVERIFY(_connector->vfsSetStatus(file, false, 0, true, true, true));
        QVERIFY(status(file).isNull());
        QVERIFY(HostCommandRecorder::commands().isEmpty());
        // Nor does a missing path fail or appear.
        QVERIFY(_connector->vfsSetStatus(path("missing"), true, 50, false, true, true));
        QVERIFY(!QFile::exists(path("missing")));
    }

    // A pin state is valid when its value is exactly one byte. A missing and an overlong value
    // both fail, but with different warnings.
    void pinStates_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("excluded");

        QTest::newRow("keep local") << QByteArray("P") << true << false;
        QTest::newRow("online only") << QByteArray("U") << true << false;
        QTest::newRow("excluded") << QByteArray("E") << true << true;
        QTest::newRow("longer than one byte") << QByteArray("PU") << false << false;
        QTest::newRow("no attribute") << QByteArray() << false << false;
    }

    void pinStates()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, readable);
        QFETCH(bool, excluded);

        const QString file = path("file");
        QVERIFY(buildTree(_folder->path(), { "file:O:-" }));
        if (!value.isNull())
            QVERIFY(setAttribute(file, WispExtConnector::pinStateAttributeName, value));
        // A missing attribute is reported as "not a placeholder". The two-byte value shows up as a
        // failed getxattr, which refuses a value larger than the buffer it is given.
        const QString expectedWarning = value.isNull() ? "File/directory is not a placeholder: " + file
                                                       : "Call to getxattr failed for file " + file;
        // Stays '?' when reading fails, which shows that the output is left untouched.
        char pinState = '?';
        // ignoreMessage() also demands the message: the test fails if it does not appear. The path
        // is escaped because it may hold characters with a meaning in a pattern, and the pattern
        // is open at its end for further text.
        if (!readable)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + QRegularExpression::escape(expectedWarning)));
        QCOMPARE(_connector->vfsGetPinState(file, pinState), readable);
        QCOMPARE(pinState, readable ? value.at(0) : '?');

        // One ignoreMessage() covers one message. vfsIsExcluded() reads the pin state again and
        // warns again, so the expectation has to be registered a second time.
        if (!readable)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + QRegularExpression::escape(expectedWarning)));
        // An unreadable pin state counts as not excluded.
        QCOMPARE(_connector->vfsIsExcluded(file), excluded);

        // Writing one byte makes any of them readable again.
        QVERIFY(_connector->vfsSetPinState(file, 'P'));
        QCOMPARE(pin(file), QByteArray("P"));
        QCOMPARE(status(file), QByteArray("O")); // a file's status is not touched
    }

    // Pinning a folder also works out its status from its children. With no child that counts, the
    // new pin decides: 'P' gives "F" and 'U' gives "O". Otherwise the children do, so one
    // online-only child keeps a folder pinned 'P' at "O".
    void pinStateOfFolders_data()
    {
        QTest::addColumn<QStringList>("children");
        QTest::addColumn<char>("newPin");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QByteArray>("folderStatus");

        QTest::newRow("empty, keep local") << QStringList() << 'P' << true << QByteArray("F");
        QTest::newRow("empty, online only") << QStringList() << 'U' << true << QByteArray("O");
        // The excluded child is online only, yet it is passed over; the folder is treated as empty
        // and 'P' makes it "F".
        QTest::newRow("only excluded children") << QStringList { "d/x:O:E" } << 'P' << true << QByteArray("F");
        QTest::newRow("child with a pin state") << QStringList { "d/x:O:U" } << 'P' << true << QByteArray("O");
        // The call fails because this child's pin state cannot be read, but the folder's own pin
        // has already changed to 'P'. A false result therefore does not mean that nothing was
        // written.
        QTest::newRow("child without a pin state") << QStringList { "d/x:O:-" } << 'P' << false << QByteArray("O");
        QTest::newRow("hidden children do not count") << QStringList { "d/.hidden:O:-" } << 'P' << true
                                                      << QByteArray("F");
    }

    void pinStateOfFolders()
    {
        QFETCH(QStringList, children);
        QFETCH(char, newPin);
        QFETCH(bool, result);
        QFETCH(QByteArray, folderStatus);

        const QString folder = path("d");
        QVERIFY(buildTree(_folder->path(), QStringList { "d/:O:U" } + children));
        if (!result)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^File/directory is not a placeholder:"));
        QCOMPARE(_connector->vfsSetPinState(folder, newPin), result);
        QCOMPARE(pin(folder), QByteArray(1, newPin));
        QCOMPARE(status(folder), folderStatus);
    }

    // Writing a user attribute needs write permission, which mode 0555 denies to an ordinary user.
    // The connector has to grant it for the write and withdraw it afterwards, for folders and
    // files alike.
    void pinStateOfReadOnlyEntries()
    {
        QVERIFY(buildTree(_folder->path(), { "d/:O:U", "f:O:U" }));
        for (const QString &entry : { path("d"), path("f") }) {
            QVERIFY(::chmod(entry.toUtf8().constData(), 0555) == 0);
            QVERIFY(_connector->vfsSetPinState(entry, 'P'));
            QCOMPARE(pin(entry), QByteArray("P"));
            // A new QFileInfo reads the mode as it is after the call. An empty result means the
            // owner's write bit is off again.
            QCOMPARE(QFileInfo(entry).permissions() & QFile::WriteOwner, QFileDevice::Permissions()); // put back
            QVERIFY(::chmod(entry.toUtf8().constData(), 0755) == 0);
        }
    }

    // A changed child makes its parent recompute its status, and a parent that changed passes this
    // on to the next one up. Syncing wins over online only, and online only wins over hydrated. An
    // excluded folder, one without a status, or one whose status stays the same ends the climb.
    void folderStatusFromChildren_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("changed");
        QTest::addColumn<bool>("isSyncing");
        QTest::addColumn<bool>("isHydrated");
        QTest::addColumn<QStringList>("expected");

        const QStringList hydratedTree { "a/:F:U", "a/b/:F:U", "a/b/c:F:U" };
        QTest::newRow("dehydrated child climbs to the top")
            << hydratedTree << "a/b/c" << false << false << QStringList { "a:O", "a/b:O", "a/b/c:O" };
        // The file is at progress 0 and gets "H0", while the folders above get "H100": a folder
        // shows a fixed 100, not the progress of its child.
        QTest::newRow("syncing child")
            << hydratedTree << "a/b/c" << true << false << QStringList { "a:H100", "a/b:H100", "a/b/c:H0" };
        QTest::newRow("syncing child beats dehydrated sibling")
            << QStringList { "a/:O:U", "a/b/:O:U", "a/b/c:F:U", "a/b/d:O:U" } << "a/b/c" << true << false
            << QStringList { "a:H100", "a/b:H100", "a/b/c:H0", "a/b/d:O" };
        // With c hydrated, both children of a/b are "F", so a/b becomes "F"; it is the sole child
        // of a, which follows.
        QTest::newRow("last dehydrated child hydrated")
            << QStringList { "a/:O:U", "a/b/:O:U", "a/b/c:O:U", "a/b/d:F:U" } << "a/b/c" << false << true
            << QStringList { "a:F", "a/b:F", "a/b/c:F" };
        // a/b keeps "F" although c is now online only, and a is not recomputed either, since the
        // climb ends below it.
        QTest::newRow("excluded folder stops the climb")
            << QStringList { "a/:F:U", "a/b/:F:E", "a/b/c:F:U" } << "a/b/c" << false << false
            << QStringList { "a:F", "a/b:F", "a/b/c:O" };
        QTest::newRow("folder without status stops the climb")
            << QStringList { "a/:F:U", "a/b/:-:-", "a/b/c:F:U" } << "a/b/c" << false << false
            << QStringList { "a:F", "a/b:-", "a/b/c:O" };
        // c turns to "O", but a/b was "O" already and does not change. So a is not looked at again
        // and keeps its "F", even above an online-only folder: the climb relies on the upper
        // levels having been right before.
        QTest::newRow("unchanged folder stops the climb")
            << QStringList { "a/:F:U", "a/b/:O:U", "a/b/c:F:U", "a/b/d:O:U" } << "a/b/c" << false << false
            << QStringList { "a:F", "a/b:O", "a/b/c:O" };
        // x is excluded, y has no pin state and z has no status. Without these three, c is the one
        // child left, so its "F" keeps a/b hydrated.
        QTest::newRow("excluded and unreadable children do not count")
            << QStringList { "a/:F:U", "a/b/:F:U", "a/b/c:F:U", "a/b/x:O:E", "a/b/y:O:-", "a/b/z:-:U" }
            << "a/b/c" << false << true << QStringList { "a:F", "a/b:F", "a/b/c:F" };
    }

    void folderStatusFromChildren()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, changed);
        QFETCH(bool, isSyncing);
        QFETCH(bool, isHydrated);
        QFETCH(QStringList, expected);

        QVERIFY(buildTree(_folder->path(), tree));
        QStringList paths;
        for (const QString &line : expected)
            paths.append(line.section(QLatin1Char(':'), 0, 0));

        // Excluded children log that they are not placeholders; that is expected noise.
        QTest::failOnWarning(QRegularExpression("Call to (setxattr|sendStatusToFinder) failed"));
        // Forced, because the last row gives c the "F" it already has, which an unforced call
        // would not write.
        _connector->vfsSetStatus(path(changed), isSyncing, 0, isHydrated, true, true);
        QCOMPARE(statuses(_folder->path(), paths), expected);
    }

    // The scan resets files stuck at "H..." to "O" and lists them; the result is true when
    // something was listed. It needs a readable pin state other than 'E', and it enters a folder
    // only if that folder is itself marked as syncing.
    void repairOfEntriesLeftSyncing_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("after"); // "path:status:pin"

        QTest::newRow("online-only file") << QStringList { "f:H40:U" } << true << QStringList { "f" }
                                          << QStringList { "f:O:U" };
        // The user's pin stays: the next sync hydrates the file again.
        QTest::newRow("keep-local file, not hydrated")
            << QStringList { "f:H40:P" } << true << QStringList { "f" } << QStringList { "f:O:P" };
        QTest::newRow("files not syncing are left")
            << QStringList { "f:F:P", "g:O:U" } << false << QStringList() << QStringList { "f:F:P", "g:O:U" };
        QTest::newRow("excluded and unreadable entries are left")
            << QStringList { "f:H40:E", "g:H40:-" } << false << QStringList() << QStringList { "f:H40:E", "g:H40:-" };
        // Nothing below d needed a repair, so d itself is listed. Its "H100" is left in place; the
        // scan does not recompute a folder's status.
        QTest::newRow("syncing folder with nothing repaired is listed")
            << QStringList { "d/:H100:U", "d/f:F:P" } << true << QStringList { "d" }
            << QStringList { "d:H100:U", "d/f:F:P" };
        // Here the repaired file stands for the folder: d/f goes from "H20" to "O" and is listed,
        // and d is not, though it keeps its "H100".
        QTest::newRow("syncing folder with a repaired file lists the file")
            << QStringList { "d/:H100:U", "d/f:H20:U" } << true << QStringList { "d/f" }
            << QStringList { "d:H100:U", "d/f:O:U" };
        // d/f is stuck at "H20" but stays so, because its parent is "O" and the scan does not
        // descend into it.
        QTest::newRow("folder not syncing is not entered")
            << QStringList { "d/:O:U", "d/f:H20:U" } << false << QStringList() << QStringList { "d:O:U", "d/f:H20:U" };
    }

    void repairOfEntriesLeftSyncing()
    {
        QFETCH(QStringList, tree);
        QFETCH(bool, result);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, after);

        QVERIFY(buildTree(_folder->path(), tree));
        QList<QString> paths;
        QCOMPARE(_connector->checkFilesAttributes(_folder->path(), paths), result);
        QStringList relative;
        for (const QString &p : paths)
            relative.append(QDir(_folder->path()).relativeFilePath(p));
        // Sorted so that the order in which the scan meets the entries does not matter.
        relative.sort();
        QCOMPARE(relative, listed);
        for (const QString &line : after) {
            const QStringList fields = line.split(QLatin1Char(':'));
            const QString entry = path(fields.at(0));
            QCOMPARE(status(entry).isNull() ? QStringLiteral("-") : QString::fromLatin1(status(entry)), fields.at(1));
            QCOMPARE(pin(entry).isNull() ? QStringLiteral("-") : QString::fromLatin1(pin(entry)), fields.at(2));
        }
    }

    // Folders are registered under a pair of drive and key. Starting a pair again replaces its
    // path instead of adding an entry, so a single stop removes it and a second stop fails.
    void folderRegister()
    {
        const QString fresh = path("fresh");
        const QString syncing = path("syncing");
        QVERIFY(buildTree(_folder->path(), { "fresh/:-:-", "syncing/:H40:P" }));

        // A root without attributes becomes an online-only placeholder.
        bool isPlaceholder = false, isSyncing = true;
        QVERIFY(_connector->vfsStart("drive", "one", fresh, isPlaceholder, isSyncing));
        QVERIFY(isPlaceholder);
        QVERIFY(!isSyncing);
        QCOMPARE(status(fresh), QByteArray("O"));
        QCOMPARE(pin(fresh), QByteArray("U"));
        QCOMPARE(HostCommandRecorder::commands(), QStringList { "STATUS:ONLINE:" + fresh });

        // A root left syncing reports 100 per cent; its attributes stay.
        HostCommandRecorder::clear();
        QVERIFY(_connector->vfsStart("drive", "two", syncing, isPlaceholder, isSyncing));
        QVERIFY(isSyncing);
        QCOMPARE(status(syncing), QByteArray("H40"));
        QCOMPARE(HostCommandRecorder::commands(), QStringList { "STATUS:SYNC_100:" + syncing });

        // The same key again keeps the second path.
        QVERIFY(_connector->vfsStart("drive", "one", syncing, isPlaceholder, isSyncing));
        QVERIFY(_connector->vfsStop("drive", "one"));
        QVERIFY(_connector->vfsStop("drive", "two"));
        QTRY_COMPARE(_fake->requests("unregisterFolder").size(), 2);
        QCOMPARE(_fake->requests("unregisterFolder").at(0).arguments.at(1), syncing);
        // The repeated start sends a request too, which makes three registrations for two stops.
        QCOMPARE(_fake->requests("registerFolder").size(), 3);

        // An unknown key, or one already stopped.
        for (const auto &[drive, key] : { std::pair { "drive", "one" }, std::pair { "other", "one" } }) {
            QTest::ignoreMessage(QtWarningMsg, "Folder not registred!");
            QVERIFY(!_connector->vfsStop(drive, key));
        }
        // The count must still be 2, and polling would pass at once on that value. Waiting for the
        // clients first gives an unwanted third request the time to arrive.
        QVERIFY(_fake->waitForClients());
        QCOMPARE(_fake->requests("unregisterFolder").size(), 2);
    }

    // Hosts start and stop folders from several threads: every folder started
    // can be stopped, once (the thread sanitizer build also checks the register).
    void folderRegisterFromManyThreads()
    {
        // The threads share one folder path but use a drive name each, so key "0" of one thread
        // does not replace key "0" of another.
        const QString folder = path("root");
        QVERIFY(buildTree(_folder->path(), { "root/:O:U" }));
        constexpr int threads = 8;
        constexpr int rounds = 2000;
        // Checked after the join: a failing QVERIFY in a thread would merely return from the
        // lambda, so failures are counted instead, atomically because the threads share the
        // counter.
        std::atomic<int> failures { 0 };
        std::vector<std::thread> hosts;
        for (int t = 0; t < threads; ++t) {
            // t is copied since the loop goes on changing it. The other captures are references to
            // locals, which stay alive until the join below.
            hosts.emplace_back([&, t] {
                const QString drive = QStringLiteral("drive%1").arg(t);
                bool isPlaceholder = false, isSyncing = false;
                for (int round = 0; round < rounds; ++round) {
                    const QString key = QString::number(round);
                    if (!_connector->vfsStart(drive, key, folder, isPlaceholder, isSyncing))
                        ++failures;
                    // Odd rounds stop the key before them: round 3 stops "2" while "3" stays
                    // registered. After the loop the 1000 odd keys are left, and the second loop
                    // stops those, so starts and stops overlap between threads throughout.
                    if (round % 2 == 1 && !_connector->vfsStop(drive, QString::number(round - 1)))
                        ++failures;
                }
                for (int round = 1; round < rounds; round += 2) {
                    if (!_connector->vfsStop(drive, QString::number(round)))
                        ++failures;
                }
            });
        }
        // Must come before the counter is read and before the captured locals go out of scope;
        // destroying a joinable std::thread ends the process.
        for (auto &host : hosts)
            host.join();
        QCOMPARE(failures.load(), 0);
        QTest::ignoreMessage(QtWarningMsg, "Folder not registred!");
        // Thread 0 stopped this key in its round 1, so one more stop has to be refused.
        QVERIFY(!_connector->vfsStop("drive0", "0"));
    }

    // The icon is a square with the longer side of the image, which is centred without scaling.
    // For 100 by 50 the side is 100 and the top margin (100 - 50) / 2 = 25; for 40 by 80 the left
    // margin is (80 - 40) / 2 = 20.
    void thumbnailIcon_data()
    {
        QTest::addColumn<QSize>("imageSize");
        QTest::addColumn<QRect>("drawnArea");

        QTest::newRow("wide") << QSize(100, 50) << QRect(0, 25, 100, 50);
        QTest::newRow("tall") << QSize(40, 80) << QRect(20, 0, 40, 80);
        QTest::newRow("square") << QSize(30, 30) << QRect(0, 0, 30, 30);
    }

    void thumbnailIcon()
    {
        QFETCH(QSize, imageSize);
        QFETCH(QRect, drawnArea);

        // Directs the user's cache directory into the folder of this row. The variable belongs to
        // the process and stays set afterwards, so thumbnailFailures() sets its own.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(path("cache")));
        const QString file = path("picture.png");
        QVERIFY(buildTree(_folder->path(), { "picture.png:F:P" }));
        // Setting an icon must not make the file look changed or read. Times a month back stand
        // out from the current time, and the day between them would reveal the two being swapped.
        const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-30);
        QFile handle(file);
        // setFileTime() needs an open file, and ReadWrite opens it without truncating it.
        QVERIFY(handle.open(QIODevice::ReadWrite));
        QVERIFY(handle.setFileTime(old, QFileDevice::FileModificationTime));
        QVERIFY(handle.setFileTime(old.addDays(1), QFileDevice::FileAccessTime));
        handle.close();

        QPixmap pixmap(imageSize);
        pixmap.fill(Qt::blue);
        QVERIFY(_connector->vfsSetThumbnail(file, pixmap));

        const QImage icon(NMB::Platform::customIconPath(file));
        const int side = qMax(imageSize.width(), imageSize.height());
        QCOMPARE(icon.size(), QSize(side, side));
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const bool inside = drawnArea.contains(x, y);
                // For the wide image, rows 25 to 74 must be opaque and the rows above and below
                // them fully transparent. Comparing alpha is enough to find a wrong offset, and
                // the failure names the first wrong pixel.
                if (qAlpha(icon.pixel(x, y)) != (inside ? 255 : 0))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 should be %3").arg(x).arg(y).arg(inside ? "drawn" : "clear")));
            }
        }
        const QFileInfo info(file);
        QCOMPARE(info.lastModified().toUTC(), old);
        QCOMPARE(info.lastRead().toUTC(), old.addDays(1));
        QTRY_COMPARE(_fake->requests("updateThumbnailFetchStatus").size(), 1);
        // The first argument is left out of the comparison; the file and the outcome follow it.
        QCOMPARE(_fake->requests("updateThumbnailFetchStatus").at(0).arguments.mid(1), QStringList({ file, "OK" }));
    }

    void thumbnailFailures()
    {
        qputenv("XDG_CACHE_HOME", QFile::encodeName(path("cache")));
        QPixmap pixmap(10, 10);
        pixmap.fill(Qt::red);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Call to stat failed for file"));
        // For a missing file the call itself fails, unlike the null image below.
        QVERIFY(!_connector->vfsSetThumbnail(path("missing"), pixmap));

        // A null image sets no icon and reports "KO", but the file's times are kept.
        const QString file = path("picture.png");
        QVERIFY(buildTree(_folder->path(), { "picture.png:F:P" }));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Call to initWithCGImage failed for"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Call to setThumbnail failed for path"));
        // True although no icon was set: the failure reaches the extension as "KO", so the result
        // alone does not tell a caller that there is an icon.
        QVERIFY(_connector->vfsSetThumbnail(file, QPixmap()));
        QTRY_COMPARE(_fake->requests("updateThumbnailFetchStatus").size(), 1);
        QCOMPARE(_fake->requests("updateThumbnailFetchStatus").at(0).arguments.last(), QStringLiteral("KO"));
    }

    void applicationLists()
    {
        QVERIFY(_connector->vfsSetAppExcludeList("org.a;org.b"));
        QTRY_COMPARE(_fake->requests("setAppExcludeList").size(), 1);
        QCOMPARE(_fake->requests("setAppExcludeList").at(0).arguments.last(), QStringLiteral("org.a;org.b"));

        // Entries of earlier calls stay unless replaced.
        QHash<QString, QString> apps { { "org.earlier", "Earlier" }, { "org.a", "Old name" } };
        _fake->setFetchingAppListReply(QStringLiteral("org.a;org.b"));
        QVERIFY(_connector->vfsGetFetchingAppList(apps));
        QCOMPARE(apps, (QHash<QString, QString> { { "org.earlier", "Earlier" }, { "org.a", "" }, { "org.b", "" } }));

        _fake->setFetchingAppListReply(std::nullopt);
        QTest::ignoreMessage(QtWarningMsg, "Error in getFetchingAppList!");
        QVERIFY(!_connector->vfsGetFetchingAppList(apps));
        // A failed request leaves the caller's three entries as they were.
        QCOMPARE(apps.size(), 3);
        // The fake is shared with the other tests, so the failing reply must not remain set.
        _fake->setFetchingAppListReply(QString());
    }
};

// QPixmap needs a GUI application object, so the guiless main would not do here.
QTEST_MAIN(TestWispConnector)
#include "testwispconnector.moc"
