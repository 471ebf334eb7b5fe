// The per-path sync status of a folder: fed by whole engine runs against the
// test server, and for its rules by the engine's signals directly.

#include "account.h"
#include "davserver.h"
#include "discoverydriver.h"
#include "excludedfiles.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncfileitembuilder.h"
#include "syncjournaldb.h"
#include "syncjournalerrorblacklistrecord.h"
#include "syncjournalfilerecord.h"
#include "testserver.h"
#include "utility.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace LNT;
using namespace LNT::Test;

// Compares two views of the same tracker: the announcements it emits, recorded in order, and the
// answers fileStatus() gives when asked. The scenario tests put files on the test server and run
// the engine to its end, while the rule tests emit aboutToPropagate, itemCompleted and finished by
// hand, in the order of a run, so that counts and problems can be followed item by item. The
// lookup rules are also checked on a bare problems map, where case handling is a parameter. The
// process-wide case switch needs a fresh process per value, so that test starts its own executable
// again.
Q_DECLARE_METATYPE(SyncFileStatus::SyncFileStatusTag)

namespace {

using Tag = SyncFileStatus::SyncFileStatusTag;

/// "Ok", "Error+S" and so on.
QString statusText(const SyncFileStatus &status)
{
    // Indexed by the number of the tag, so the order here must follow the enum. A number outside
    // the list gives an empty text through value(), not a crash.
    static const QStringList names = { QStringLiteral("Nop"), QStringLiteral("Sync"), QStringLiteral("Ignore"),
        QStringLiteral("Ok"), QStringLiteral("Error"), QStringLiteral("Excluded"), QStringLiteral("Online") };
    return names.value(int(status.tag())) + (status.shared() ? QStringLiteral("+S") : QString());
}

/// An engine on the driver's folder, journal and server, with the tracker's
/// announcements recorded as "<relative path> <status>" ("/" is the root) and
/// the engine's started and finished as markers.
class TrackedEngine : public QObject
{
public:
    // The engine gets a pointer to the fixture's journal, so the fixture has to outlive this
    // object; the tests declare it first.
    explicit TrackedEngine(DiscoveryDriver &fixture)
        : engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal())
        , tracker(engine.syncFileStatusTracker())
        , _folder(fixture.localPath())
    {
        // Both lambdas and tracker run in the test's thread, so an entry is added while the signal
        // is being emitted and the list keeps the true order of emission.
        connect(&tracker, &SyncFileStatusTracker::fileStatusChanged, this,
            [this](const QString &systemFileName, SyncFileStatus status) {
                // The + operators bind tighter than <<, so path, space and status are joined first
                // and appended as one entry.
                announcements << relative(systemFileName) + QLatin1Char(' ') + statusText(status);
            });
        // Qt calls receivers in the order they were connected. The tracker came with the engine
        // and was connected before this, so what it announces on started or finished stands in
        // front of the marker.
        connect(&engine, &SyncEngine::started, this, [this] { announcements << QStringLiteral("[started]"); });
        // The outcome is stored before the counter goes up, because the counter is what run()
        // waits for.
        connect(&engine, &SyncEngine::finished, this, [this](bool success) {
            announcements << QStringLiteral("[finished]");
            _success = success;
            ++_finished;
        });
    }

    /// One run; false when it did not end in time.
    bool run()
    {
        // Read before the start, so that a finish emitted inside startSync() still counts, and so
        // that the finish of an earlier run cannot end the wait of a later one.
        const int before = _finished;
        engine.startSync();
        // Processes events while waiting, which the network replies need, and returns as soon as
        // the counter has moved or after 60 seconds.
        return QTest::qWaitFor([this, before] { return _finished > before; }, 60000);
    }
    // Stays false until a run finishes with success. A true result of run() only means that the
    // run ended, so tests that need success check this too.
    bool lastRunSucceeded() const { return _success; }

    // Asks the tracker now instead of reading the recorded list. The root is the empty path here,
    // while it appears as "/" in the announcements.
    QString status(const QString &relativePath) { return statusText(tracker.fileStatus(relativePath)); }

    SyncEngine engine;
    // A reference into the engine, which must therefore be declared, and so constructed, before
    // it.
    SyncFileStatusTracker &tracker;
    // Grows over all runs and hand-emitted signals; tests clear it before a step whose
    // announcements they look at alone.
    QStringList announcements;

private:
    QString relative(const QString &systemFileName) const
    {
        // Only lengths are compared. With the folder "/tmp/x/" (7 characters), "/tmp/x" has 6 and
        // becomes "/", while "/tmp/x/a/b" loses its first 7 characters and becomes "a/b".
        if (systemFileName.size() < _folder.size())
            return QStringLiteral("/"); // the folder itself, without its "/"
        return systemFileName.mid(_folder.size());
    }

    // Must end with a slash: without it, every relative path would begin with one and the root
    // would no longer be shorter than the folder.
    QString _folder;
    int _finished = 0;
    bool _success = false;
};

// Only its presence matters. It tells caseSwitch() that it is running in the child and has to do
// the checks itself.
const char childVariable[] = "LANTERNA_STATUSTRACKER_TEST_CHILD";

} // namespace

// Slots that need a folder build their own DiscoveryDriver, so no journal, server tree or tracker
// state passes from one test to the next. Only the temporary home is common to them.
class TestSyncFileStatusTracker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Local removals go to the trash: keep it inside a temporary home.
        QVERIFY(_home.isValid());
        // Changes the environment of the whole process, before the first test runs. A child
        // started by caseSwitch() inherits these values, then passes through here itself and gets
        // its own home.
        qputenv("HOME", _home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (_home.path() + QStringLiteral("/data")).toUtf8());
    }

    // A new server file deep down: the file and each ancestor show Sync once,
    // the root again at started; when done each is announced again, innermost
    // first, and the root once more at the end.
    void newServerFileScenario()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("a")));
        QVERIFY(fixture.remote().addFolder(QStringLiteral("a/b")));
        QVERIFY(fixture.remote().addFile(QStringLiteral("a/b/c.txt"), "content"));
        TrackedEngine tracked(fixture);
        QVERIFY(tracked.run());
        QVERIFY(tracked.lastRunSucceeded());

        // Traced by counts: "a" goes 0 to 1 and takes the root along. "a/b" then raises "a" from 1
        // to 2, and the file raises "a/b" to 2, neither of which is announced again. On completion
        // the file drops to 0 first, then "a/b", then "a", which releases the root.
        const QStringList expected = {
            QStringLiteral("a Sync"),
            QStringLiteral("/ Sync"),
            QStringLiteral("a/b Sync"),
            QStringLiteral("a/b/c.txt Sync"),
            QStringLiteral("/ Sync"),
            QStringLiteral("[started]"),
            QStringLiteral("a/b/c.txt Ok"),
            QStringLiteral("a/b Ok"),
            QStringLiteral("a Ok"),
            QStringLiteral("/ Ok"),
            QStringLiteral("/ Ok"),
            QStringLiteral("[finished]"),
        };
        // Comparing the whole list also catches a repeated or additional announcement, which
        // contains() would let pass.
        QCOMPARE(tracked.announcements, expected);
        QCOMPARE(tracked.status(QStringLiteral("a/b/c.txt")), QStringLiteral("Ok"));
    }

    // A download the server refuses: Error there, Ignore on every ancestor and
    // the root, a sibling folder Ok. Once the file is gone from the server the
    // next run announces that the problem went away.
    void failedDownloadScenario()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("bad")));
        QVERIFY(fixture.remote().addFile(QStringLiteral("bad/x.txt"), "refused"));
        QVERIFY(fixture.remote().addFolder(QStringLiteral("good")));
        QVERIFY(fixture.remote().addFile(QStringLiteral("good/y.txt"), "fine"));
        // Only the GET of this one path is refused. Discovery still finds the file, so the failure
        // arises while propagating and reaches the tracker as a completed item.
        fixture.dav().overrideAnswer("GET", QStringLiteral("bad/x.txt"), HttpResponse::withStatus(403));
        TrackedEngine tracked(fixture);
        QVERIFY(tracked.run());

        QCOMPARE(tracked.status(QStringLiteral("bad/x.txt")), QStringLiteral("Error"));
        QCOMPARE(tracked.status(QStringLiteral("bad")), QStringLiteral("Ignore"));
        QCOMPARE(tracked.status(QString()), QStringLiteral("Ignore"));
        QCOMPARE(tracked.status(QStringLiteral("good")), QStringLiteral("Ok"));
        QCOMPARE(tracked.status(QStringLiteral("good/y.txt")), QStringLiteral("Ok"));
        QVERIFY(tracked.announcements.contains(QStringLiteral("bad/x.txt Error")));
        QVERIFY(tracked.announcements.contains(QStringLiteral("bad Ignore")));
        // Just the end is fixed here: the root is announced after the error is known and before
        // finished is recorded. The order of the entries before that is left open.
        QCOMPARE(tracked.announcements.mid(tracked.announcements.size() - 2),
            (QStringList { QStringLiteral("/ Ignore"), QStringLiteral("[finished]") }));

        QVERIFY(fixture.remote().remove(QStringLiteral("bad/x.txt")));
        // Without this, contains() could be satisfied by entries from the first run.
        tracked.announcements.clear();
        QVERIFY(tracked.run());
        // The file was never downloaded, so once its error is gone nothing is known about it and
        // it falls back to Nop. Its folder was synced and becomes Ok.
        QVERIFY(tracked.announcements.contains(QStringLiteral("bad/x.txt Nop")));
        QVERIFY(tracked.announcements.contains(QStringLiteral("bad Ok")));
        QCOMPARE(tracked.announcements.last(), QStringLiteral("[finished]"));
        QCOMPARE(tracked.announcements.at(tracked.announcements.size() - 2), QStringLiteral("/ Ok"));
        QCOMPARE(tracked.status(QString()), QStringLiteral("Ok"));
    }

    // The blacklist entry of the first failure is still on the item whose retry
    // works: it is fine now, and so are its ancestors.
    void retriedDownloadEndsOk()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("bad")));
        QVERIFY(fixture.remote().addFile(QStringLiteral("bad/x.txt"), "second time lucky"));
        fixture.dav().overrideAnswer("GET", QStringLiteral("bad/x.txt"), HttpResponse::withStatus(403));
        TrackedEngine tracked(fixture);
        QVERIFY(tracked.run());
        QCOMPARE(tracked.status(QStringLiteral("bad/x.txt")), QStringLiteral("Error"));

        // The wait before the retry is over.
        SyncJournalErrorBlacklistRecord entry = fixture.journal().errorBlacklistEntry(QStringLiteral("bad/x.txt"));
        QVERIFY(entry.isValid());
        // Moves the last attempt far enough back for the wait to be over. With a duration of 100
        // seconds the attempt lies 260 seconds in the past, 160 more than needed; the extra 60
        // also covers a duration of 0.
        entry._lastTryTime = QDateTime::currentSecsSinceEpoch() - 2 * entry._ignoreDuration - 60;
        // The entry is a local copy, so the changed time counts only after it is written back,
        // which has to happen before the next run.
        fixture.journal().setErrorBlacklistEntry(entry);
        fixture.dav().clearOverrides();

        QVERIFY(tracked.run());
        QVERIFY(tracked.lastRunSucceeded());
        // Shows that the retry really fetched the file, so that the Ok below does not merely stand
        // for an item that was skipped.
        QVERIFY(QFileInfo::exists(fixture.localPath(QStringLiteral("bad/x.txt"))));
        QCOMPARE(tracked.status(QStringLiteral("bad/x.txt")), QStringLiteral("Ok"));
        QCOMPARE(tracked.status(QStringLiteral("bad")), QStringLiteral("Ok"));
        QCOMPARE(tracked.status(QString()), QStringLiteral("Ok"));
    }

    // A file touched on disk shows Sync at once; a run that has nothing to do
    // for it announces its real status before propagating.
    void touchedFileSettledByTheNextRun()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFile(QStringLiteral("f.txt"), "same"));
        TrackedEngine tracked(fixture);
        QVERIFY(tracked.run());
        QCOMPARE(tracked.status(QStringLiteral("f.txt")), QStringLiteral("Ok"));

        tracked.announcements.clear();
        // Takes the full local path, unlike fileStatus(), which wants one relative to the folder.
        tracked.tracker.slotPathTouched(fixture.localPath(QStringLiteral("f.txt")));
        // The name as given, not passed through the relative-path rule.
        QCOMPARE(tracked.announcements, QStringList { QStringLiteral("f.txt Sync") });
        QCOMPARE(tracked.status(QStringLiteral("f.txt")), QStringLiteral("Sync"));

        QObject context;
        QStringList atAboutToPropagate;
        // Copies the list at the moment of the signal, connected after the tracker's own handling.
        // This separates what was announced before propagation from what follows by the time the
        // run ends.
        connect(&tracked.engine, &SyncEngine::aboutToPropagate, &context,
            [&] { atAboutToPropagate = tracked.announcements; });
        QVERIFY(tracked.run());
        QVERIFY(atAboutToPropagate.contains(QStringLiteral("f.txt Ok")));
        QCOMPARE(tracked.status(QStringLiteral("f.txt")), QStringLiteral("Ok"));
    }

    void lookupProblem_data()
    {
        QTest::addColumn<QStringList>("problems"); // "path=E" (Error) or "path=X" (Excluded)
        QTest::addColumn<bool>("ignoreCase");
        QTest::addColumn<QString>("path");
        QTest::addColumn<Tag>("expected");

        QTest::newRow("own error") << QStringList { "a/b.txt=E" } << false << "a/b.txt" << SyncFileStatus::Error;
        QTest::newRow("error below") << QStringList { "a/b/c.txt=E" } << false << "a" << SyncFileStatus::Ignore;
        // "ab/x" begins with the letter "a" but not with "a/". A plain prefix test would wrongly
        // report Ignore.
        QTest::newRow("error at ab/x is not below a") << QStringList { "ab/x=E" } << false << "a" << SyncFileStatus::Nop;
        // A space sorts before "/", so "a b/x" comes ahead of "a/y". A search that gives up at the
        // first key starting with "a" but not with "a/" would miss the error.
        QTest::newRow("error beside a longer name")
            << QStringList { "a b/x=E", "a/y=E" } << false << "a" << SyncFileStatus::Ignore;
        QTest::newRow("root, any error") << QStringList { "x=E" } << false << "" << SyncFileStatus::Ignore;
        // Only errors climb to the ancestors; an exclusion concerns its own path, for the root as
        // for the folder "a" below.
        QTest::newRow("root, exclusion only") << QStringList { "x=X" } << false << "" << SyncFileStatus::Nop;
        QTest::newRow("excluded itself") << QStringList { "a/b=X" } << false << "a/b" << SyncFileStatus::Excluded;
        QTest::newRow("excluded does not mark the parent") << QStringList { "a/b=X" } << false << "a" << SyncFileStatus::Nop;
        QTest::newRow("nothing") << QStringList {} << false << "a" << SyncFileStatus::Nop;
        QTest::newRow("other case, exact") << QStringList { "A/b.txt=E" } << false << "a/b.txt" << SyncFileStatus::Nop;
        QTest::newRow("other case, ignoring case") << QStringList { "A/b.txt=E" } << true << "a/b.txt" << SyncFileStatus::Error;
        QTest::newRow("other case parent, exact") << QStringList { "A/b.txt=E" } << false << "a" << SyncFileStatus::Nop;
        QTest::newRow("other case parent, ignoring case") << QStringList { "A/b.txt=E" } << true << "a" << SyncFileStatus::Ignore;
        // The early stop must not miss a key that sorts after one of the other case.
        QTest::newRow("both cases, exact") << QStringList { "A/x=X", "a/y=E" } << false << "a" << SyncFileStatus::Ignore;
        // Ignoring case, both keys lie below "a". The exclusion found first must not end the
        // search before the error is reached.
        QTest::newRow("both cases, ignoring case") << QStringList { "A/x=X", "a/y=E" } << true << "a" << SyncFileStatus::Ignore;
    }

    void lookupProblem()
    {
        QFETCH(QStringList, problems);
        QFETCH(bool, ignoreCase);
        QFETCH(QString, path);
        QFETCH(Tag, expected);

        // The comparator held by the map decides both the key order and the case rule, so both
        // rules can be tested within one process, independent of the switch that caseSwitch()
        // covers.
        SyncFileStatusTracker::ProblemsMap map(
            SyncFileStatusTracker::PathComparator(ignoreCase ? Qt::CaseInsensitive : Qt::CaseSensitive));
        for (const QString &problem : problems) {
            const QStringList parts = problem.split(QLatin1Char('='));
            // "a/b.txt=E" becomes the key "a/b.txt" with Error. Any letter other than E gives
            // Excluded.
            map[parts[0]] = parts[1] == QLatin1String("E") ? SyncFileStatus::Error : SyncFileStatus::Excluded;
        }
        QCOMPARE(SyncFileStatusTracker::lookupProblem(path, map), expected);
    }

    void caseSwitch_data()
    {
        QTest::addColumn<QString>("switchValue");
        // The row names are also passed to the child on its command line, so the child finds the
        // same row and with it the same switch value.
        QTest::newRow("case-preserving") << QStringLiteral("1");
        QTest::newRow("case-sensitive") << QStringLiteral("0");
    }

    // The switch is read once per process: each value runs in a child process.
    void caseSwitch()
    {
        QFETCH(QString, switchValue);
        // In the child this branch does the checks and returns. Without the return it would start
        // a further child, and so on without end.
        if (qEnvironmentVariableIsSet(childVariable)) {
            const bool ignoreCase = switchValue == QLatin1String("1");
            // Confirms first that the environment value reached this process; otherwise the checks
            // below would test the wrong rule.
            QCOMPARE(Utility::fsCasePreserving(), ignoreCase);
            DiscoveryDriver fixture;
            QVERIFY(fixture.isValid());
            SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
            SyncFileStatusTracker &tracker = engine.syncFileStatusTracker();
            auto failed = SyncFileItemBuilder(QStringLiteral("A/b.txt"))
                    .instruction(TIDEL_INSTRUCTION_NEW)
                    .status(SyncFileItem::NormalError)
                    .direction(SyncFileItem::Down)
                    .build();
            SyncFileItemVector items { failed };
            // The signals follow the order of a real run: the item is counted, its completion
            // records the error, and finished drops the counts, leaving only the problem to be
            // looked up.
            emit engine.aboutToPropagate(items);
            emit engine.itemCompleted(failed);
            emit engine.finished(false);
            QCOMPARE(tracker.fileStatus(QStringLiteral("A/b.txt")).tag(), SyncFileStatus::Error);
            // The problem is stored under "A/b.txt". Ignoring case, "a/b.txt" is that same key and
            // "a" its parent, giving Error and Ignore; otherwise both are unknown and give Nop.
            QCOMPARE(tracker.fileStatus(QStringLiteral("a/b.txt")).tag(), ignoreCase ? SyncFileStatus::Error : SyncFileStatus::Nop);
            QCOMPARE(tracker.fileStatus(QStringLiteral("a")).tag(), ignoreCase ? SyncFileStatus::Ignore : SyncFileStatus::Nop);
            return;
        }
        QProcess child;
        // The environment set below replaces the inherited one completely, so it starts as a copy
        // of the current one and gets two additions.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
        environment.insert(QStringLiteral("LANTERNA_TEST_CASE_PRESERVING"), switchValue);
        child.setProcessEnvironment(environment);
        // Passes the child's output through, so that the failed check can be read in the parent's
        // log and not just a nonzero exit code.
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // Qt Test runs a single row when given "function:row", here for example
        // "caseSwitch:case-preserving".
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("caseSwitch:") + QString::fromLatin1(QTest::currentDataTag()) });
        QVERIFY(child.waitForFinished(120000));
        // Checked before the exit code, which means nothing after a crash. A Qt Test program exits
        // with 0 when no check failed.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }

    void fileStatus_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The state texts are matched by their beginning or end in fileStatus(). "excluded" has no
        // branch here; the exclusion comes from the name "x.tmp" and wins over both the running
        // sync and the error.
        QTest::newRow("excluded while syncing") << "excluded syncing" << "x.tmp" << "Excluded";
        QTest::newRow("excluded with an error") << "excluded error" << "x.tmp" << "Excluded";
        QTest::newRow("touched") << "touched" << "new.txt" << "Sync";
        QTest::newRow("shared journal record") << "shared record" << "s.txt" << "Ok+S";
        QTest::newRow("plain journal record") << "plain record" << "p.txt" << "Ok";
        // "nothing" matches no branch, so the tracker is asked with no signal emitted and no
        // record written.
        QTest::newRow("unknown to the journal") << "nothing" << "new.txt" << "Nop";
        QTest::newRow("unknown with an error") << "error" << "new.txt" << "Error";
        QTest::newRow("syncing") << "syncing" << "new.txt" << "Sync";
        // Neither the exclusions nor a journal record of the root are read.
        QTest::newRow("root") << "excluded everything" << "" << "Ok";
    }

    void fileStatus()
    {
        QFETCH(QString, state);
        QFETCH(QString, path);
        QFETCH(QString, expected);

        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        TrackedEngine tracked(fixture);
        SyncEngine &engine = tracked.engine;
        engine.excludes().addManualExclude(QStringLiteral("*.tmp"));

        auto item = SyncFileItemBuilder(path).instruction(TIDEL_INSTRUCTION_NEW).direction(SyncFileItem::Down).build();
        SyncFileItemVector items;
        if (state.endsWith(QLatin1String("syncing"))) {
            items << item;
            // No completion follows, so the path stays counted as in progress when its status is
            // asked for.
            emit engine.aboutToPropagate(items);
        } else if (state.endsWith(QLatin1String("error"))) {
            items << item;
            emit engine.aboutToPropagate(items);
            // Set only after the item was announced as pending, since the outcome belongs to the
            // completion emitted next.
            item->_status = SyncFileItem::NormalError;
            emit engine.itemCompleted(item);
            emit engine.finished(false);
        } else if (state == QLatin1String("touched")) {
            tracked.tracker.slotPathTouched(fixture.localPath(path));
        } else if (state.endsWith(QLatin1String("record"))) {
            QVERIFY(fixture.writeLocalFile(path));
            QVERIFY(fixture.recordLocalEntry(path));
            SyncJournalFileRecord record;
            QVERIFY(fixture.journal().getFileRecord(path, &record));
            // The two permission strings differ only in the final S, which marks the entry as
            // shared and yields "Ok+S". The record is read and written back so that its other
            // fields stay as they were.
            record._remotePerm = RemotePermissions::fromServerString(state.startsWith(QLatin1String("shared")) ? "WDNVRS" : "WDNVR");
            QVERIFY(fixture.journal().setFileRecord(record));
        } else if (state == QLatin1String("excluded everything")) {
            engine.excludes().addManualExclude(QStringLiteral("*"));
        }
        QCOMPARE(tracked.status(path), expected);
    }

    // Counts reach a folder only when one of its children passes between 0
    // and 1, and every count is dropped when the run ends.
    void countsAcrossAncestors()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        TrackedEngine tracked(fixture);
        SyncEngine &engine = tracked.engine;

        auto first = SyncFileItemBuilder(QStringLiteral("a/one"))
                .instruction(TIDEL_INSTRUCTION_NEW)
                .direction(SyncFileItem::Down)
                .build();
        auto second = SyncFileItemBuilder(QStringLiteral("a/two"))
                .instruction(TIDEL_INSTRUCTION_NEW)
                .direction(SyncFileItem::Down)
                .build();
        auto unchanged = SyncFileItemBuilder(QStringLiteral("b/meta"))
                .instruction(TIDEL_INSTRUCTION_UPDATE_METADATA)
                .direction(SyncFileItem::Down)
                .build();
        // A rename keeps its problem under the old name; its counts and
        // announcements follow the new one.
        auto renamed = SyncFileItemBuilder(QStringLiteral("old/r"))
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .direction(SyncFileItem::Down)
                .build();
        renamed->_renameTarget = QStringLiteral("new/r");
        SyncFileItemVector items { first, second, unchanged, renamed };
        emit engine.aboutToPropagate(items);
        // "a/one" takes "a" and the root from 0 to 1. "a/two" only raises "a" to 2, and "new" only
        // raises the root to 2, so neither folder is repeated. The metadata update is not counted
        // and shows Ok at once.
        QCOMPARE(tracked.announcements,
            (QStringList { "a/one Sync", "a Sync", "/ Sync", "a/two Sync", "b/meta Ok", "new/r Sync", "new Sync" }));

        tracked.announcements.clear();
        first->_status = SyncFileItem::Success;
        emit engine.itemCompleted(first);
        QCOMPARE(tracked.announcements, QStringList { "a/one Ok" });
        // "a" went from 2 to 1: "a/two" is still pending, so the folder stays at Sync and is not
        // announced.
        QCOMPARE(tracked.status(QStringLiteral("a")), QStringLiteral("Sync"));

        tracked.announcements.clear();
        second->_status = SyncFileItem::Success;
        emit engine.itemCompleted(second);
        // Now "a" reaches 0. It has no problem and no journal record, hence Nop. The root falls
        // from 2 to 1 and remains at Sync because of "new".
        QCOMPARE(tracked.announcements, (QStringList { "a/two Ok", "a Nop" }));
        QCOMPARE(tracked.status(QString()), QStringLiteral("Sync"));

        // A non-propagating completion changes no count.
        tracked.announcements.clear();
        unchanged->_status = SyncFileItem::Success;
        emit engine.itemCompleted(unchanged);
        QCOMPARE(tracked.announcements, QStringList { "b/meta Ok" });

        tracked.announcements.clear();
        renamed->_status = SyncFileItem::NormalError;
        emit engine.itemCompleted(renamed);
        // The ancestors of the new name are refreshed; the problem itself stays
        // under the old one.
        QCOMPARE(tracked.announcements, (QStringList { "/ Sync", "new Sync", "new/r Ok", "new Nop", "/ Ignore" }));
        QCOMPARE(tracked.status(QStringLiteral("old/r")), QStringLiteral("Error"));
        QCOMPARE(tracked.status(QStringLiteral("new/r")), QStringLiteral("Nop"));

        // An unbalanced decrement shows Sync until the run ends.
        auto stray = SyncFileItemBuilder(QStringLiteral("c"))
                .instruction(TIDEL_INSTRUCTION_NEW)
                .status(SyncFileItem::Success)
                .direction(SyncFileItem::Down)
                .build();
        // "c" was in no aboutToPropagate list, so its count leaves 0 in the other direction, and a
        // count other than 0 reads as Sync.
        emit engine.itemCompleted(stray);
        QCOMPARE(tracked.status(QStringLiteral("c")), QStringLiteral("Sync"));
        tracked.announcements.clear();
        emit engine.finished(false);
        QCOMPARE(tracked.status(QStringLiteral("c")), QStringLiteral("Nop"));
        // The end of the run drops counts but not problems: the error at "old/r" still marks the
        // root.
        QCOMPARE(tracked.status(QString()), QStringLiteral("Ignore"));
        QVERIFY(tracked.announcements.contains(QStringLiteral("c Nop")));
        QCOMPARE(tracked.announcements.mid(tracked.announcements.size() - 2),
            (QStringList { QStringLiteral("/ Ignore"), QStringLiteral("[finished]") }));
    }

    // Silent exclusions of discovery mark the path, without a receiver or an engine run.
    void silentlyExcluded()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        // Takes a relative path, as fileStatus() does, and has effect at once. The parent stays
        // Nop because exclusions do not climb.
        engine.syncFileStatusTracker().slotAddSilentlyExcluded(QStringLiteral("a/b"));
        QCOMPARE(engine.syncFileStatusTracker().fileStatus(QStringLiteral("a/b")).tag(), SyncFileStatus::Excluded);
        QCOMPARE(engine.syncFileStatusTracker().fileStatus(QStringLiteral("a")).tag(), SyncFileStatus::Nop);
    }

private:
    // Deleted together with the test object, thus after the last test, since HOME points into it
    // until then.
    QTemporaryDir _home;
};

// Provides a QCoreApplication, needed for the event loop behind run() and for
// applicationFilePath(), without requiring a display. The include after it is needed because a
// class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestSyncFileStatusTracker)
#include "testsyncfilestatustracker.moc"
