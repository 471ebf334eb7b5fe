// Whole sync runs of the engine against the WebDAV test server on 127.0.0.1,
// a real local folder and a real journal.

#include "account.h"
#include "davserver.h"
#include "discoverydriver.h"
#include "errorcategory.h"
#include "faultinjector.h"
#include "messagelog.h"
#include "polljob.h"
#include "progressinfo.h"
#include "remotetree.h"
#include "syncengine.h"
#include "unprivilegedrun.h"
#include "suffixtestvfs.h"
#include "syncfileitembuilder.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace LNT;
using namespace LNT::Test;

namespace {

/// Suffix mode, but the suffix was never set.
class SuffixlessVfs : public SuffixTestVfs
{
public:
    // Only the suffix is overridden, everything else comes from SuffixTestVfs, so the engine gets
    // a suffix mode with nothing to append. The "suffix mode without suffix" row of earlyFailure
    // expects such a run to end before any request reaches the server.
    QString fileSuffix() const override { return {}; }
};

/// Suffix placeholders for every file below a folder, with a knob that makes
/// updating a placeholder's metadata fail.
class PlaceholderVfs : public SuffixTestVfs
{
public:
    /// The sync folder.
    explicit PlaceholderVfs(const QString &folder)
        : SuffixTestVfs(folder)
    {
    }
    // The sync root, given as an empty path, is kept local, and every non-empty path is
    // cloud-only. That is why v/f.txt in failedPlaceholderUpdateIsRetried arrives as a placeholder
    // instead of a downloaded file.
    Optional<PinState> pinState(const QString &folderPath) override
    {
        // Only emptiness is tested, so a path such as "v" counts as below the root whether or not
        // it exists.
        if (folderPath.isEmpty())
            return PinState::KeepLocal;
        return PinState::CloudOnly;
    }
    // Touches no file and ignores the new metadata: the test only needs the engine's reaction to
    // the result. With failUpdates set, the caller must pass a valid error pointer, because the
    // text is written through it.
    bool updateMetadata(const QString &, time_t, time_t, qint64, const QByteArray &, QString *error) override
    {
        // Counted before the outcome is decided, so a failed call counts too. The retry test
        // relies on this when it expects 1 after the failing run and 2 after the good one.
        ++updateCalls;
        if (failUpdates)
            *error = QStringLiteral("the disk said no");
        return !failUpdates;
    }

    // Read at the moment of each call, so a test can flip it between two runs of the same engine
    // without building a new vfs.
    bool failUpdates = false;
    int updateCalls = 0;
};

/// The engine's signals of one run, in order, as short names.
class SignalRecorder : public QObject
{
public:
    // Every connection uses the recorder as its context and therefore ends when the recorder is
    // destroyed. Tests that run one engine several times give each run its own recorder in its own
    // block, so that no run adds to the lists of another.
    explicit SignalRecorder(SyncEngine &engine)
    {
        connect(&engine, &SyncEngine::rootEtag, this, [this] { events << QStringLiteral("rootEtag"); });
        connect(&engine, &SyncEngine::aboutToPropagate, this, [this] { events << QStringLiteral("aboutToPropagate"); });
        connect(&engine, &SyncEngine::started, this, [this] { events << QStringLiteral("started"); });
        connect(&engine, &SyncEngine::itemCompleted, this, [this](const SyncFileItemPtr &item) {
            completed << item->_file;
            timeline << QStringLiteral("completed ") + item->_file;
        });
        // Copies instruction and direction at the moment of the signal. The items are shared
        // pointers that the engine goes on using, so reading them after the run could show
        // something other than the plan. Items are keyed by path, and a second item with the same
        // path would replace the first.
        connect(&engine, &SyncEngine::aboutToPropagate, this, [this](SyncFileItemVector &items) {
            timeline << QStringLiteral("aboutToPropagate");
            for (const auto &item : std::as_const(items))
                planned.insert(item->_file, { int(item->_instruction), SyncFileItem::Direction(item->_direction) });
        });
        // Only a repetition directly after itself is dropped. The sequence status3, started,
        // status3 is stored as three entries, so a test that wants the bare order of phases has to
        // remove the later duplicates itself.
        connect(&engine, &SyncEngine::transmissionProgress, this, [this](const ProgressInfo &progress) {
            const QString status = QStringLiteral("status%1").arg(progress.status());
            if (events.isEmpty() || events.last() != status)
                events << status;
        });
        // Message and category are appended together, so the same index in both lists belongs to
        // the same error. insufficientRemoteStorageSummary looks up the category through the index
        // of the message.
        connect(&engine, &SyncEngine::syncError, this, [this](const QString &message, ErrorCategory category) {
            errors << message;
            categories << category;
        });
        // A counter rather than a flag, so that a run which reports its end twice shows up as 2.
        // Tests compare it with 1 after waiting.
        connect(&engine, &SyncEngine::finished, this,
            [this](bool success) { events << QStringLiteral("finished(%1)").arg(success ? "true" : "false"); ++finishedCount; });
    }

    // Processes events until a finished signal has been seen and returns at once if that has
    // already happened. The count is not reset, so for a second run watched by the same recorder
    // this no longer waits; failedPollReplay waits for a count of 2 instead.
    bool waitForFinished(int timeout = 60000)
    {
        return QTest::qWaitFor([this] { return finishedCount > 0; }, timeout);
    }

    QStringList events;
    QStringList completed;
    /// Completed items and aboutToPropagate, in order.
    QStringList timeline;
    /// Instruction and direction of each item handed to propagation.
    QHash<QString, QPair<int, SyncFileItem::Direction>> planned;
    QStringList errors;
    QList<ErrorCategory> categories;
    int finishedCount = 0;
};

/// Set in the child processes that the tests start for settings read once per process.
const char childVariable[] = "LANTERNA_SYNCENGINE_TEST_CHILD";

/// Runs one test function (or "function:row") of this executable in a child
/// process with extra environment; true when it passed.
bool passesInChild(const QString &testName, const QMap<QString, QString> &environment)
{
    QProcess child;
    // Starts from the parent's environment so that the child keeps the search paths and the
    // temporary home. Entries given by the caller are inserted last and win over inherited ones of
    // the same name.
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    childEnvironment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        childEnvironment.insert(it.key(), it.value());
    child.setProcessEnvironment(childEnvironment);
    // The child's output goes straight to that of the parent, so the failing check inside the
    // child can be read in the parent's log.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), { testName });
    // All three conditions are needed. The wait fails when the child could not start or is still
    // running after 240000 ms, which is four minutes; the exit status tells a crash from a normal
    // end; and Qt Test returns 0 only when nothing failed.
    return child.waitForFinished(240000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// Looks only at whether the variable exists, not at its value. A test that starts itself again
// must ask this first, or each child would start another one.
bool isChildProcess()
{
    return qEnvironmentVariableIsSet(childVariable);
}

/// A pending poll as an interrupted asynchronous upload leaves it: the local
/// file, the same file on the server, its job there and the journal record.
void addPendingPoll(DiscoveryDriver &fixture, const QString &name, const QByteArray &content)
{
    // Both sides get the same content and the same time, so once the poll is answered there is
    // nothing left to transfer. A failing check in this helper returns from the helper alone: the
    // test is marked as failed, but its caller continues.
    const qint64 modificationTime = 1500000000;
    QVERIFY(fixture.writeLocalFile(name, content, modificationTime));
    QVERIFY(fixture.remote().addFile(name, content, modificationTime));
    SyncJournalDb::PollInfo info;
    info._file = name;
    info._modtime = modificationTime;
    info._fileSize = content.size();
    // The server hands out the address of the job, and the journal record keeps it. This record is
    // what startSync finds later and what makes it replay the poll before the run.
    info._url = fixture.dav().addPollJob(name);
    fixture.journal().setPollInfo(info);
    fixture.journal().commit(QStringLiteral("test"));
}

/// A journal record of a local file as the last run left it, in step with the
/// server's entry of the same path (etag, id), with the given permissions.
void recordAsSynced(DiscoveryDriver &fixture, const QString &path, const QByteArray &permissions)
{
    // The file has to exist on the server and locally before this is called. Tests change the
    // server's side only afterwards, so that the record describes the old state and the difference
    // is what discovery finds.
    const RemoteTree::Entry *entry = fixture.remote().find(path);
    QVERIFY(entry);
    QVERIFY(fixture.recordLocalEntry(path, entry->etag, fixture.remote().textId(*entry)));
    // The entry is read back, changed and stored again because recordLocalEntry takes no
    // permissions. The fields it filled in, such as etag and id, stay as they are.
    SyncJournalFileRecord record;
    QVERIFY(fixture.journal().getFileRecord(path, &record) && record.isValid());
    record._remotePerm = RemotePermissions::fromServerString(QString::fromLatin1(permissions));
    QVERIFY(fixture.journal().setFileRecord(record));
}

/// New content for a server file, which keeps its id and gets a new etag.
bool replaceOnServer(DiscoveryDriver &fixture, const QString &path, const QByteArray &content, qint64 modificationTime)
{
    // The server tree takes its new content from a file, so the bytes go through a scratch folder
    // that disappears when the function returns.
    QTemporaryDir scratch;
    QFile source(scratch.filePath(QStringLiteral("content")));
    if (!source.open(QIODevice::WriteOnly) || source.write(content) != content.size())
        return false;
    // Closing flushes the buffered bytes. Without it, writeFile could read a file that is still
    // empty or cut short.
    source.close();
    return fixture.remote().writeFile(path, source.fileName(), modificationTime, modificationTime);
}

/// Replaces the journal's selective-sync table by a view whose rows of one list
/// cannot be read: reading that list fails in the database, the other works.
bool makeSelectiveSyncListUnreadable(const QString &databasePath, SyncJournalDb::SelectiveSyncListType type)
{
    // This is a second connection next to the journal's own. The caller closes the journal first,
    // so that the tables are not changed underneath an open connection.
    sqlite3 *db = nullptr;
    if (sqlite3_open(databasePath.toUtf8().constData(), &db) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening failed, and it has to be closed all the
        // same. Closing a null handle does nothing.
        sqlite3_close(db);
        return false;
    }
    // abs() of the smallest integer is an integer overflow, raised per row.
    const QByteArray sql = QStringLiteral(
        "ALTER TABLE selectivesync RENAME TO selectivesync_rows;"
        "CREATE VIEW selectivesync AS SELECT CASE WHEN type = %1 THEN abs(-9223372036854775807 - 1 + (type - type)) "
        "ELSE path END AS path, type FROM selectivesync_rows;"
        "INSERT INTO selectivesync_rows VALUES ('unreadable/', %1);")
                               .arg(int(type))
                               .toUtf8();
    // The statements run in order and stop at the first error. The row goes into the renamed table
    // because a plain view cannot be written to, and it is needed because a list without rows
    // would be read without any error. The term (type - type) adds 0 but ties the overflowing
    // expression to a column.
    const int rc = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    // Closed before the engine runs, so that the journal opens the changed database with no other
    // connection in the way.
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

} // namespace

// Qt Test calls each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". Tests build their own DiscoveryDriver, so they share only what belongs to the
// process: the poll delays, the environment, the minimum file age and s_anySyncRunning. A test
// that changes one of these must put it back, and a run left open would make later starts be
// refused.
class TestSyncEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Polls are answered at once by the test server: no need to wait between them.
        PollJob::defaultRetryDelay = 0;
        // These are static settings that stay in force for every test, as initTestCase runs once
        // before the first of them.
        PollJob::defaultStillRunningDelay = 0;
        // Local removals go to the trash: keep it inside a temporary home.
        QVERIFY(_home.isValid());
        // Must happen before any test removes a local file, since the trash is looked up through
        // the environment. The folder belongs to the test object and so outlives all tests.
        qputenv("HOME", _home.path().toUtf8());
        // Set as well because an inherited XDG_DATA_HOME takes precedence over the default below
        // HOME and would lead the trash back to the real user folder.
        qputenv("XDG_DATA_HOME", (_home.path() + QStringLiteral("/data")).toUtf8());
    }

    // A whole run against the server: the phases in order, one finished(true),
    // the server's folders created locally, and a second run of the same
    // engine without a root etag.
    void wholeRunSignalOrder()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A")));
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A/B")));

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        {
            // The inner block ends the first recorder before the second run, while the engine
            // lives on. The second run depends on that same engine still knowing the root etag.
            SignalRecorder recorder(engine);
            engine.startSync();
            QVERIFY(recorder.waitForFinished());
            QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.join(QLatin1Char('\n'))));
            QCOMPARE(recorder.finishedCount, 1);
            const QStringList expectedOrder = { QStringLiteral("status0"), QStringLiteral("status1"),
                QStringLiteral("rootEtag"), QStringLiteral("status2"), QStringLiteral("aboutToPropagate"),
                QStringLiteral("status3"), QStringLiteral("status4"), QStringLiteral("finished(true)") };
            // Works on a copy without later repetitions, since a status may be reported again
            // after another event. That would also hide a second finished signal, which is why
            // finishedCount is compared first.
            QStringList phases = recorder.events;
            phases.removeDuplicates();
            // The two server folders are created locally, so the run starts
            // propagating after it announced it.
            const qsizetype startedAt = phases.indexOf(QStringLiteral("started"));
            // A missing "started" gives -1 and fails here too. Its place among the later statuses
            // is not fixed, so it is taken out before the exact comparison and only its lower
            // bound is checked.
            QVERIFY(startedAt > phases.indexOf(QStringLiteral("aboutToPropagate")));
            phases.removeAt(startedAt);
            QCOMPARE(phases, expectedOrder);
            QVERIFY(QFileInfo(fixture.localPath(QStringLiteral("A/B"))).isDir());
            QCOMPARE(engine.followUp(), SyncFollowUp::None);
            // Both the flag of the process and that of the engine must be free once the run has
            // finished, or the next startSync would be refused.
            QVERIFY(!SyncEngine::s_anySyncRunning);
            QVERIFY(!engine.isSyncRunning());
        }

        SignalRecorder second(engine);
        // Nothing changed in between, so the etag is not announced again and no propagation job
        // starts. aboutToPropagate still comes, which means that listeners cannot take it as a
        // sign of work to do.
        engine.startSync();
        QVERIFY(second.waitForFinished());
        QCOMPARE(second.finishedCount, 1);
        QVERIFY(second.errors.isEmpty());
        QVERIFY(!second.events.contains(QStringLiteral("rootEtag")));
        QVERIFY(!second.events.contains(QStringLiteral("started")));
        QVERIFY(second.events.contains(QStringLiteral("aboutToPropagate")));
        QCOMPARE(second.events.last(), QStringLiteral("finished(true)"));
    }

    void earlyFailure_data()
    {
        // The text in this column selects the branch that prepares the failure in earlyFailure. A
        // new row needs a branch there with the same text, which is not always the row's name:
        // "folder not writable" uses "not writable".
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message"); // a pattern
        QTest::addColumn<SyncFollowUp>("followUp");
        // Escapes the text and anchors it at both ends, so that a full stop matches only a full
        // stop and extra words fail. Rows whose message contains a path or an amount write their
        // own pattern with ^ and $.
        auto exactly = [](const char *text) { return QRegularExpression::anchoredPattern(QRegularExpression::escape(QString::fromLatin1(text))); };
        QTest::newRow("missing folder") << "missing folder" << exactly("Unable to find local sync folder.") << SyncFollowUp::Delayed;
        // The critical reserve is capped by the general one: both are above any free space.
        // The text names the limit in bytes and the variables that set it.
        QTest::newRow("free space") << "free space"
                                    << QStringLiteral("^Only .+ are available, need at least .+ to start: the limit is 900000000000000000 bytes, "
                                                      "set by the environment variable LANTERNA_CRITICAL_FREE_SPACE_BYTES and never above "
                                                      "LANTERNA_FREE_SPACE_BYTES$")
                                    << SyncFollowUp::Delayed;
        // Waiting does not make a folder writable: said once, and no run again soon.
        QTest::newRow("folder not writable") << "not writable" << QStringLiteral("^The local folder .+ is not writable\\.$")
                                             << SyncFollowUp::None;
        QTest::newRow("journal cannot be opened")
            << "journal" << exactly("Unable to open or create the local sync database. Make sure you have write access in the sync folder.")
            << SyncFollowUp::None;
        QTest::newRow("suffix mode without suffix")
            << "suffix" << exactly("Using virtual files with suffix, but suffix is not set") << SyncFollowUp::None;
        QTest::newRow("black list unreadable")
            << "black list" << exactly("Unable to read the blacklist from the local database") << SyncFollowUp::None;
        QTest::newRow("white list unreadable") << "white list" << exactly("Unable to read from the sync journal.") << SyncFollowUp::None;
    }

    void earlyFailure()
    {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QFETCH(SyncFollowUp, followUp);

        // The limits are read once per process, so setting them here could come too late. The
        // parent only starts the child and returns; the child gets the same row, sees the marker
        // and continues with the real test below.
        if (failure == QLatin1String("free space") && !isChildProcess()) {
            const QString reserve = QStringLiteral("900000000000000000");
            // The part after the colon has to be the name of the row exactly as newRow gives it,
            // as Qt Test uses it to run this one row.
            QVERIFY(passesInChild(QStringLiteral("earlyFailure:free space"),
                { { QStringLiteral("LANTERNA_CRITICAL_FREE_SPACE_BYTES"), reserve },
                    { QStringLiteral("LANTERNA_FREE_SPACE_BYTES"), reserve } }));
            return;
        }
        if (failure == QLatin1String("not writable"))
            RUN_UNPRIVILEGED(); // the superuser writes anywhere

        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QTemporaryDir scratch;
        QString localPath = fixture.localPath();
        // A directory standing where the journal file should be.
        const QString journalPath = scratch.path() + QStringLiteral("/journal.db");
        // Constructed for every row but handed to the engine only in the "journal" row, where a
        // directory is created at its path before the run tries to open it.
        SyncJournalDb blockedJournal(journalPath);
        SyncJournalDb *journal = &fixture.journal();
        if (failure == QLatin1String("missing folder")) {
            localPath = scratch.path() + QStringLiteral("/does-not-exist/");
        } else if (failure == QLatin1String("suffix")) {
            SyncOptions options;
            // The vfs goes in through the fixture's options, which are passed to the engine
            // further down for all rows. In the other rows they are the fixture's defaults.
            options._vfs = QSharedPointer<SuffixlessVfs>::create();
            fixture.options = options;
        } else if (failure == QLatin1String("not writable")) {
            // Read and execute without write: the folder can still be entered and listed, but
            // nothing can be created in it. This keeps the failure apart from that of a missing
            // folder.
            QVERIFY(QFile::setPermissions(localPath, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        } else if (failure == QLatin1String("journal")) {
            QVERIFY(QDir().mkpath(journalPath));
            journal = &blockedJournal;
        } else if (failure == QLatin1String("black list") || failure == QLatin1String("white list")) {
            const QString databasePath = fixture.journal().databaseFilePath();
            // Closed so that the table can be replaced through another connection. The engine gets
            // the same journal object, which then has to open the changed file again.
            fixture.journal().close();
            QVERIFY(makeSelectiveSyncListUnreadable(databasePath,
                failure == QLatin1String("black list") ? SyncJournalDb::SelectiveSyncBlackList
                                                       : SyncJournalDb::SelectiveSyncWhiteList));
        }

        SyncEngine engine(fixture.account(), localPath, QStringLiteral("/"), journal);
        // Options have to be set before startSync, since the check for the missing suffix takes
        // place inside that call.
        engine.setOptions(fixture.options);
        SignalRecorder recorder(engine);
        engine.startSync();
        // The failure ends the run before startSync returns.
        QCOMPARE(recorder.errors.size(), 1);
        // hasMatch accepts a match anywhere in the text, so the strictness comes from the anchors
        // in the rows. The message itself is printed when the comparison fails.
        QVERIFY2(QRegularExpression(message).match(recorder.errors.first()).hasMatch(), qPrintable(recorder.errors.first()));
        QCOMPARE(recorder.finishedCount, 1);
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(false)"));
        QCOMPARE(engine.followUp(), followUp);
        QVERIFY(!SyncEngine::s_anySyncRunning);
        QVERIFY(!engine.isSyncRunning());
        // The run ended before discovery asked the server anything.
        QVERIFY(fixture.server().requests().isEmpty());
        // Gives back the write permission taken in the "not writable" row, without which the
        // temporary folder could not be emptied. In the "missing folder" row there is nothing at
        // this path and the result is ignored.
        QFile::setPermissions(localPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void oneRunAtATime()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A")));
        DiscoveryDriver other;
        QVERIFY(other.isValid());

        // The two engines have separate folders, journals and accounts. Whatever keeps the second
        // one from starting must therefore come from the process-wide flag and not from a shared
        // resource.
        SyncEngine first(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SyncEngine second(other.account(), other.localPath(), QStringLiteral("/"), &other.journal());
        SignalRecorder firstRecorder(first);
        SignalRecorder secondRecorder(second);

        // Returns while the run is still waiting for the server. No events are processed before
        // the two refused starts below, so the first run cannot finish in between.
        first.startSync();
        QVERIFY(first.isSyncRunning());
        // Refused: the same engine again, and another engine of the process.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"false\"")));
        first.startSync();
        // Each call covers one message, so every refused start needs its own. An announced message
        // that never arrives fails the test, which makes this a check that the start really was
        // refused.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"false\"")));
        second.startSync();
        // A refused start emits nothing, not even finished(false). Code that waits for finished
        // after such a start would wait in vain.
        QVERIFY(secondRecorder.events.isEmpty());
        QVERIFY(!second.isSyncRunning());

        QVERIFY(firstRecorder.waitForFinished());
        QCOMPARE(firstRecorder.finishedCount, 1);
        QCOMPARE(firstRecorder.events.last(), QStringLiteral("finished(true)"));
        QVERIFY(secondRecorder.events.isEmpty());

        // After the first has finished, the second may run.
        second.startSync();
        QVERIFY(secondRecorder.waitForFinished());
        QCOMPARE(secondRecorder.finishedCount, 1);
    }

    void abortDuringDiscovery()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A")));
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);

        // Idle: nothing happens.
        engine.abort();
        QVERIFY(recorder.events.isEmpty());

        engine.startSync();
        // No events are processed between start and abort, so discovery has no reply yet. Message,
        // finished(false) and the release of the flag must all have happened when abort returns,
        // as the checks below run without any waiting.
        engine.abort();
        QCOMPARE(recorder.errors, QStringList { QStringLiteral("Aborted") });
        QCOMPARE(recorder.finishedCount, 1);
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(false)"));
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // The listing still in flight must not reach the engine any more.
        QTest::qWait(200);
        // Still 1 after the wait: a late reply must neither end the run a second time nor carry it
        // on into propagation.
        QCOMPARE(recorder.finishedCount, 1);
        QVERIFY(!recorder.events.contains(QStringLiteral("aboutToPropagate")));
    }

    void destroyedWhilePropagatingReleasesTheProcessFlag()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFolder(QStringLiteral("A")));
        {
            // The block is what destroys the engine in the middle of its run. Everything that
            // needs the run to be active is checked before the closing brace.
            SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
            // The loop ends right after the pass that starts propagation, before
            // the propagator's first job has run.
            QEventLoop loop;
            bool propagating = false;
            connect(&engine, &SyncEngine::aboutToPropagate, &loop, [&propagating, &loop] {
                propagating = true;
                loop.quit();
            });
            int finishedCount = 0;
            connect(&engine, &SyncEngine::finished, this, [&finishedCount] { ++finishedCount; });
            // A guard against hanging: if propagation is never announced, the loop ends after 60
            // seconds and the check of propagating fails.
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            engine.startSync();
            loop.exec();
            QVERIFY(propagating);
            QCOMPARE(finishedCount, 0);
            // Shows that the flag is really held at this point. Otherwise the check after the
            // block would pass even if the destructor released nothing.
            QVERIFY(SyncEngine::s_anySyncRunning);
        }
        // The engine is gone mid-run; another engine can still start.
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // Uses the same folder and journal as the destroyed engine, so this also shows that an
        // interrupted run leaves them in a state from which a new run can finish.
        SyncEngine next(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(next);
        next.startSync();
        QVERIFY(recorder.waitForFinished());
        QCOMPARE(recorder.finishedCount, 1);
    }


    void serverLogLine_data()
    {
        QTest::addColumn<bool>("http2");
        QTest::newRow("HTTP/1.1") << false;
        QTest::newRow("HTTP/2") << true;
    }

    void serverLogLine()
    {
        QFETCH(bool, http2);
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        // Set by hand so that the logged version is known. The pattern below includes the
        // quotation marks that Qt's debug output puts around a string.
        fixture.account()->setServerVersion(QStringLiteral("10.11.0.0"));
        fixture.account()->setHttp2Supported(http2);
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);
        // Created before the run so that it is listening when the line is written.
        const MessageLog log("sync.engine");
        engine.startSync();
        QVERIFY(recorder.waitForFinished());
        QVERIFY(log.contains(QRegularExpression(QStringLiteral("^Server \"10.11.0.0\""))));
        // Compared with the flag instead of merely being required: in the HTTP/1.1 row the mention
        // of HTTP/2 has to be absent.
        QCOMPARE(log.contains(QRegularExpression(QStringLiteral("^Server .*Using HTTP/2"))), http2);
    }

    // An upload whose server side finished after the last run: the replay
    // records it, then the run starts by itself.
    void pollReplayBeforeTheRun()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        addPendingPoll(fixture, QStringLiteral("pending.txt"), "uploaded");
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);

        engine.startSync();
        // Replaying is a state of its own. startSync has returned and the engine is busy, yet
        // neither running flag is set, so other code cannot detect a replay through isSyncRunning.
        QVERIFY(engine.isReplayingPolls());
        QVERIFY(!engine.isSyncRunning());
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // Refused like a start during a run: no second replay of the same records.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"false\"")));
        engine.startSync();
        // Abort while replaying does nothing.
        engine.abort();
        // Nothing is emitted for the replay itself, nor for the refused start or the abort. Events
        // begin with status0 once the real run starts.
        QVERIFY(recorder.events.isEmpty());

        QVERIFY(recorder.waitForFinished());
        QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.join(QLatin1Char('\n'))));
        QCOMPARE(recorder.finishedCount, 1);
        QCOMPARE(recorder.events.first(), QStringLiteral("status0"));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(true)"));
        // One poll for one record: the refused second start did not ask the server again.
        QCOMPARE(fixture.dav().pollCount(), 1);
        QVERIFY(fixture.journal().getPollInfos().isEmpty());
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("pending.txt"), &record) && record.isValid());
        // The etag of the finished upload has reached the journal. This is what lets discovery
        // regard the file as unchanged and leave it out of the plan.
        QCOMPARE(record._etag, fixture.remote().find(QStringLiteral("pending.txt"))->etag);
        // Already in step: the run uploaded nothing again.
        QVERIFY(!recorder.planned.contains(QStringLiteral("pending.txt")));
    }

    // A replay that fails ends with its message and one finished(false), leaves
    // the flag of another engine's run alone, and is retried by the next start.
    void failedPollReplay()
    {
        DiscoveryDriver busy;
        QVERIFY(busy.isValid());
        // Its root listing is never answered: its run stays in discovery.
        busy.server().faults().add(Fault::noAnswer(), {}, FaultInjector::Always);
        SyncEngine running(busy.account(), busy.localPath(), QStringLiteral("/"), &busy.journal());
        SignalRecorder runningRecorder(running);
        // Takes the process-wide flag and keeps it for the greater part of the test, because its
        // listing gets no reply. Only the abort further down releases it.
        running.startSync();
        QVERIFY(running.isSyncRunning());

        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        addPendingPoll(fixture, QStringLiteral("pending.txt"), "uploaded");
        DavServer::PollAnswer notJson;
        notJson.kind = DavServer::PollAnswer::NotJson;
        // Queued for a single poll. The first replay uses it up, and the next poll is then
        // answered normally.
        fixture.dav().enqueuePollAnswer(notJson);
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);
        engine.startSync();
        QVERIFY(recorder.waitForFinished());
        QCOMPARE(recorder.errors, QStringList { QStringLiteral("Invalid JSON reply from the poll URL") });
        QCOMPARE(recorder.finishedCount, 1);
        // There is no status before finished(false), so the run never began. The failed replay
        // reports its end in the same way as a run, which lets a caller wait for finished in both
        // cases.
        QCOMPARE(recorder.events, QStringList { QStringLiteral("finished(false)") });
        // The record survives the failure. If it were dropped, the next start would have nothing
        // to replay and the result of the upload would be lost.
        QCOMPARE(fixture.journal().getPollInfos().size(), 1);

        // The other run still holds the process: a third engine is refused.
        QVERIFY(SyncEngine::s_anySyncRunning);
        QVERIFY(running.isSyncRunning());
        SyncEngine third(busy.account(), busy.localPath(), QStringLiteral("/"), &busy.journal());
        SignalRecorder thirdRecorder(third);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"false\"")));
        third.startSync();
        QVERIFY(thirdRecorder.events.isEmpty());
        QVERIFY(!third.isSyncRunning());

        // Ends the hanging run within the call. The flag has to be free before the next start,
        // because that start goes on from the replay into a real run.
        running.abort();
        QCOMPARE(runningRecorder.finishedCount, 1);
        QVERIFY(!SyncEngine::s_anySyncRunning);

        // The next start replays the record again; now the server answers.
        engine.startSync();
        // The recorder already counts 1 from the failed replay, so waitForFinished would return at
        // once. Waiting for 2 covers the replay together with the run that follows it.
        QVERIFY(QTest::qWaitFor([&recorder] { return recorder.finishedCount == 2; }, 60000));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(true)"));
        QCOMPARE(fixture.dav().pollCount(), 2);
        QVERIFY(fixture.journal().getPollInfos().isEmpty());
    }

    void abortDuringPropagation_data()
    {
        QTest::addColumn<int>("aborts");
        QTest::newRow("once") << 1;
        QTest::newRow("twice") << 2;
    }

    // Against a download the server never answers: one finished(false) and no
    // message of the engine's own.
    void abortDuringPropagation()
    {
        QFETCH(int, aborts);
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.remote().addFile(QStringLiteral("slow.txt"), "content"));
        // Only GET requests are left unanswered. Discovery uses other requests and gets through,
        // so the run reliably stops in the download.
        fixture.server().faults().add(Fault::noAnswer(), [](const HttpRequest &request) { return request.verb == "GET"; },
            FaultInjector::Always);
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);
        engine.startSync();
        // Waits until the server holds the request, which proves that propagation is under way. An
        // abort before that would take the path of abortDuringDiscovery, with its "Aborted"
        // message.
        QVERIFY(QTest::qWaitFor([&fixture] { return fixture.server().requestsInFlight("GET") == 1; }, 60000));
        // In the "twice" row no events are processed between the calls, so the second abort meets
        // a run that is already being aborted. It must not lead to a second finished signal.
        for (int i = 0; i < aborts; ++i)
            engine.abort();
        QVERIFY(recorder.waitForFinished());
        // Leaves time for a surplus finished signal to arrive before the count is compared.
        QTest::qWait(100);
        QCOMPARE(recorder.finishedCount, 1);
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(false)"));
        QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.join(QLatin1Char('\n'))));
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // A download that was cut off must not leave a file under its final name, where a later
        // run would take it for local content.
        QVERIFY(!QFileInfo::exists(fixture.localPath(QStringLiteral("slow.txt"))));
    }

    void dataFingerprint_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<bool>("restored");
        QTest::newRow("changed") << QByteArray("A") << QByteArray("B") << true;
        QTest::newRow("unchanged") << QByteArray("A") << QByteArray("A") << false;
        // Without a stored value there is nothing to compare with, so a first contact with a
        // server that has a fingerprint does not count as a restore.
        QTest::newRow("nothing stored") << QByteArray() << QByteArray("B") << false;
        // A server that stops reporting one counts as changed.
        QTest::newRow("server reports none") << QByteArray("A") << QByteArray() << true;
    }

    // A server restored from a backup: what it lost is not deleted locally but
    // uploaded again, and its older versions do not overwrite local files.
    void dataFingerprint()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, server);
        QFETCH(bool, restored);

        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        // The three steps build one history: equal files on both sides, a record of that state,
        // then a change on the server alone. In a normal run such a change means a plain download.
        QVERIFY(fixture.writeLocalFile(QStringLiteral("changed.txt"), "local", 1500000000));
        QVERIFY(fixture.remote().addFile(QStringLiteral("changed.txt"), "local", 1500000000));
        recordAsSynced(fixture, QStringLiteral("changed.txt"), RemoteTree::defaultFilePermissions);
        QVERIFY(replaceOnServer(fixture, QStringLiteral("changed.txt"), "server's older copy", 1600000000));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("removed.txt"), "kept", 1500000000));
        QVERIFY(fixture.remote().addFile(QStringLiteral("removed.txt"), "kept", 1500000000));
        // The record has to be written while the file is still on the server. Together with the
        // record, its later absence reads as a removal there and not as a new local file.
        recordAsSynced(fixture, QStringLiteral("removed.txt"), RemoteTree::defaultFilePermissions);
        QVERIFY(fixture.remote().remove(QStringLiteral("removed.txt")));
        fixture.journal().setDataFingerprint(stored);
        fixture.remote().setDataFingerprint(server);

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);
        engine.startSync();
        QVERIFY(recorder.waitForFinished());

        using Plan = QPair<int, SyncFileItem::Direction>;
        if (restored) {
            // After a restore the download becomes a conflict, which saves the local content, and
            // the local removal becomes an upload as a new file.
            QCOMPARE(recorder.planned.value(QStringLiteral("changed.txt")), Plan(TIDEL_INSTRUCTION_CONFLICT, SyncFileItem::Down));
            QCOMPARE(recorder.planned.value(QStringLiteral("removed.txt")), Plan(TIDEL_INSTRUCTION_NEW, SyncFileItem::Up));
            QVERIFY(QFileInfo::exists(fixture.localPath(QStringLiteral("removed.txt"))));
            QCOMPARE(fixture.remote().content(QStringLiteral("removed.txt")), QByteArray("kept"));
        } else {
            QCOMPARE(recorder.planned.value(QStringLiteral("changed.txt")), Plan(TIDEL_INSTRUCTION_SYNC, SyncFileItem::Down));
            QCOMPARE(recorder.planned.value(QStringLiteral("removed.txt")), Plan(TIDEL_INSTRUCTION_REMOVE, SyncFileItem::Down));
            QVERIFY(!QFileInfo::exists(fixture.localPath(QStringLiteral("removed.txt"))));
        }
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(true)"));
        // A successful run stores the server's fingerprint (an empty one marked as such).
        QCOMPARE(fixture.journal().dataFingerprint(), server.isEmpty() ? QByteArray("[empty]") : server);
        // Either way the server's copy arrives; a restore keeps the local one beside it.
        QFile changed(fixture.localPath(QStringLiteral("changed.txt")));
        QVERIFY(changed.open(QIODevice::ReadOnly));
        QCOMPARE(changed.readAll(), QByteArray("server's older copy"));
        // The pattern finds the renamed local copy beside changed.txt: one after a restore, none
        // in an ordinary run, where the download simply replaces the file.
        const QStringList conflicts = QDir(fixture.localPath()).entryList({ QStringLiteral("changed (conflicted copy*") });
        QCOMPARE(conflicts.size(), restored ? 1 : 0);
    }

    void metadataOnlyUpdate_data()
    {
        QTest::addColumn<QByteArray>("recordPermissions");
        QTest::addColumn<QByteArray>("serverPermissions");
        QTest::addColumn<bool>("newFileId");
        QTest::addColumn<bool>("writable");
        QTest::newRow("write permission lost") << QByteArray("WDNVR") << QByteArray("DNVR") << false << false;
        QTest::newRow("write permission back") << QByteArray("DNVR") << QByteArray("WDNVR") << false << true;
        QTest::newRow("new file id") << QByteArray("WDNVR") << QByteArray("WDNVR") << true << true;
    }

    // Only the server's metadata changed: applied during discovery, reported
    // before propagation starts, never propagated; the stored checksum stays.
    void metadataOnlyUpdate()
    {
        QFETCH(QByteArray, recordPermissions);
        QFETCH(QByteArray, serverPermissions);
        QFETCH(bool, newFileId);
        QFETCH(bool, writable);

        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        const QString path = QStringLiteral("f.txt");
        QVERIFY(fixture.writeLocalFile(path, "same", 1500000000));
        QVERIFY(fixture.remote().addFile(path, "same", 1500000000));
        // Recorded with the old permissions before the server gets its new ones. The difference
        // between the two is the change that discovery has to find.
        recordAsSynced(fixture, path, recordPermissions);
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal().getFileRecord(path, &record));
        // A recognizable value that matches no real content. If it is still there after the run,
        // the record was updated and not rebuilt from the file.
        record._checksumHeader = "SHA1:0123456789abcdef";
        QVERIFY(fixture.journal().setFileRecord(record));
        // Gives the local file the state that the last run would have left behind: without W in
        // the record it is read-only. The "write permission back" row needs this to show that the
        // bit returns.
        if (!recordPermissions.contains('W'))
            QVERIFY(QFile::setPermissions(fixture.localPath(path), QFileDevice::ReadOwner));
        QVERIFY(fixture.remote().setPermissions(path, serverPermissions));
        if (newFileId)
            QVERIFY(fixture.remote().setFileId(path, 4242));

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);
        engine.startSync();
        QVERIFY(recorder.waitForFinished());
        QCOMPARE(recorder.events.last(), QStringLiteral("finished(true)"));
        // An exact comparison: the item is completed once, and before aboutToPropagate. Listeners
        // must therefore expect completed items that never appear in the list handed to
        // propagation.
        QCOMPARE(recorder.timeline, (QStringList { QStringLiteral("completed f.txt"), QStringLiteral("aboutToPropagate") }));
        QVERIFY(recorder.planned.isEmpty());
        QVERIFY(!recorder.events.contains(QStringLiteral("started")));

        // By the permission bits: tests may run as root, who may write anyway.
        QCOMPARE(bool(QFileInfo(fixture.localPath(path)).permissions() & QFileDevice::WriteOwner), writable);
        QVERIFY(fixture.journal().getFileRecord(path, &record) && record.isValid());
        QCOMPARE(record._remotePerm, RemotePermissions::fromServerString(QString::fromLatin1(serverPermissions)));
        QCOMPARE(record._fileId, fixture.remote().textId(*fixture.remote().find(path)));
        QCOMPARE(record._checksumHeader, QByteArray("SHA1:0123456789abcdef"));
    }

    // Many folders discovered at once: at most one folder progress report per 200 ms.
    void folderProgressIsThrottled()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        for (int i = 0; i < 30; ++i)
            QVERIFY(fixture.remote().addFolder(QStringLiteral("folder%1").arg(i)));
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        int folderReports = 0;
        QElapsedTimer discovering;
        qint64 discoveryTime = -1;
        // Measures from the first discovery report to the first reconcile report and counts the
        // reports that name a remote folder in between. Discovery reports without a folder start
        // the clock but are not counted.
        connect(&engine, &SyncEngine::transmissionProgress, this, [&](const ProgressInfo &progress) {
            if (progress.status() == ProgressInfo::Discovery && !discovering.isValid())
                discovering.start();
            if (progress.status() == ProgressInfo::Discovery && !progress._currentDiscoveredRemoteFolder.isEmpty())
                ++folderReports;
            if (progress.status() == ProgressInfo::Reconcile && discoveryTime < 0)
                discoveryTime = discovering.elapsed();
        });
        SignalRecorder recorder(engine);
        engine.startSync();
        QVERIFY(recorder.waitForFinished());
        QVERIFY(discoveryTime >= 0);
        QVERIFY(folderReports >= 1);
        // Integer division, plus one for the report that may come right at the start. If discovery
        // takes 450 ms, 450 / 200 + 1 allows 3 reports, however many of the 30 folders were found.
        QVERIFY2(folderReports <= discoveryTime / 200 + 1,
            qPrintable(QStringLiteral("%1 reports in %2 ms").arg(folderReports).arg(discoveryTime)));
    }

    // Uploads the server refuses for lack of space: one summary per run.
    void insufficientRemoteStorageSummary()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        for (const QString &name : { QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt") }) {
            QVERIFY(fixture.writeLocalFile(name, "content", 1500000000));
            // Each of the three files gets its own refusal, so the run meets the same lack of
            // space three times and still has to sum it up in one message.
            fixture.dav().overrideAnswer("PUT", name,
                DavServer::errorResponse(507, "Sabre\\DAV\\Exception\\InsufficientStorage", QStringLiteral("Full")));
        }
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        const QString summary = QStringLiteral("There is insufficient space available on the server for some uploads.");
        // The second run uses the same engine with a new recorder. It shows that the summary is
        // held back only within a run: the next run that meets the problem has to report it again.
        for (int run = 1; run <= 2; ++run) {
            SignalRecorder recorder(engine);
            engine.startSync();
            QVERIFY(recorder.waitForFinished());
            // Counts exact matches of the summary text, so further messages about single files do
            // not disturb the check.
            QCOMPARE(recorder.errors.count(summary), 1);
            QCOMPARE(recorder.categories.at(recorder.errors.indexOf(summary)), ErrorCategory::InsufficientRemoteStorage);
        }
        QVERIFY(!fixture.remote().exists(QStringLiteral("a.txt")));
    }

    void followUpForAFreshFile_data()
    {
        QTest::addColumn<bool>("fresh");
        QTest::newRow("changed just now") << true;
        QTest::newRow("old enough") << false;
    }

    // A file changed just before the run is left for the next one, which the
    // engine asks for.
    void followUpForAFreshFile()
    {
        QFETCH(bool, fresh);
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        // The fresh row passes 0 and relies on the file then having a current time. The other
        // row's fixed time lies years back, far beyond the 2000 ms set below.
        QVERIFY(fixture.writeLocalFile(QStringLiteral("new.txt"), "content", fresh ? 0 : 1500000000));
        const auto previousAge = SyncEngine::minimumFileAgeForUpload;
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(2000);
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);
        engine.startSync();
        // The result is kept instead of being checked at once. A failing check returns from the
        // function and would leave the changed minimum age in force for all later tests.
        const bool finished = recorder.waitForFinished();
        SyncEngine::minimumFileAgeForUpload = previousAge;
        QVERIFY(finished);
        QCOMPARE(fixture.remote().exists(QStringLiteral("new.txt")), !fresh);
        // The skipped file is the reason for the immediate follow-up: without it, nothing would
        // trigger the upload once the file is old enough.
        QCOMPARE(engine.followUp(), fresh ? SyncFollowUp::Immediate : SyncFollowUp::None);
    }

    void invalidFileNames_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QString>("capability");
        QTest::addColumn<bool>("uploaded");
        QTest::newRow("before 8.1.0") << QStringLiteral("8.0.2.1") << QString() << false;
        QTest::newRow("8.1.0") << QStringLiteral("8.1.0.0") << QString() << true;
        QTest::newRow("the server's own pattern") << QStringLiteral("10.0.0.0") << QStringLiteral("[:]") << false;
    }

    void invalidFileNames()
    {
        QFETCH(QString, serverVersion);
        QFETCH(QString, capability);
        QFETCH(bool, uploaded);
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        fixture.account()->setServerVersion(serverVersion);
        if (!capability.isEmpty())
            fixture.account()->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("invalidFilenameRegex"), capability } } } });
        QVERIFY(fixture.writeLocalFile(QStringLiteral("a:b"), "content", 1500000000));
        QVERIFY(fixture.writeLocalFile(QStringLiteral("plain"), "content", 1500000000));
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SignalRecorder recorder(engine);
        engine.startSync();
        QVERIFY(recorder.waitForFinished());
        QCOMPARE(fixture.remote().exists(QStringLiteral("a:b")), uploaded);
        // The harmless name is the control: it shows that the run did upload, so a missing a:b was
        // held back because of its name.
        QVERIFY(fixture.remote().exists(QStringLiteral("plain")));
    }

    // A placeholder whose metadata update failed keeps its old journal record,
    // so that the next run tries again.
    void failedPlaceholderUpdateIsRetried()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        auto vfs = QSharedPointer<PlaceholderVfs>::create(fixture.localPath());
        fixture.options._vfs = vfs;
        // The folder exists on both sides, so the first run only has to create the placeholder
        // inside it.
        QVERIFY(fixture.makeLocalFolder(QStringLiteral("v")));
        QVERIFY(fixture.remote().addFolder(QStringLiteral("v")));
        QVERIFY(fixture.remote().addFile(QStringLiteral("v/f.txt"), "first", 1500000000));
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        engine.setOptions(fixture.options);

        auto runOnce = [&engine](SignalRecorder &recorder) {
            engine.startSync();
            return recorder.waitForFinished();
        };
        // Looks under the plain name and then under the name with the suffix, so the test does not
        // depend on which of them the journal uses. Returns an empty value if neither has a valid
        // record.
        auto storedEtag = [&fixture]() {
            SyncJournalFileRecord record;
            for (const QString &path : { QStringLiteral("v/f.txt"), QStringLiteral("v/f.txt") + SuffixTestVfs::suffix() }) {
                if (fixture.journal().getFileRecord(path, &record) && record.isValid())
                    return record._etag;
            }
            return QByteArray();
        };
        {
            SignalRecorder recorder(engine);
            QVERIFY(runOnce(recorder));
            QVERIFY(QFileInfo::exists(fixture.localPath(QStringLiteral("v/f.txt")) + SuffixTestVfs::suffix()));
        }
        const QByteArray firstEtag = storedEtag();
        QVERIFY(!firstEtag.isEmpty());

        // New content, size and time bring a new etag, which makes discovery update the existing
        // placeholder. Its data is not downloaded.
        QVERIFY(replaceOnServer(fixture, QStringLiteral("v/f.txt"), "second, longer", 1600000000));
        vfs->failUpdates = true;
        {
            SignalRecorder recorder(engine);
            QSharedPointer<SyncFileItem> failed;
            // Keeps the last completed item. The recorder is the context, so this connection ends
            // with the block and does not write to the local variable in the third run.
            connect(&engine, &SyncEngine::itemCompleted, &recorder, [&failed](const SyncFileItemPtr &item) { failed = item; });
            QVERIFY(runOnce(recorder));
            // Exactly 1 also tells that creating the placeholder in the first run did not go
            // through updateMetadata.
            QCOMPARE(vfs->updateCalls, 1);
            QVERIFY(failed);
            QCOMPARE(failed->_status, SyncFileItem::NormalError);
            QCOMPARE(failed->_errorString, QStringLiteral("Could not update virtual file metadata: the disk said no"));
            // The failure is the first entry of the timeline, ahead of aboutToPropagate, so the
            // update is attempted during discovery.
            QCOMPARE(recorder.timeline.first(), QStringLiteral("completed ") + failed->_file);
        }
        // The old etag has to stay. With the new one stored, the next discovery would find nothing
        // changed and the placeholder would keep its outdated metadata.
        QCOMPARE(storedEtag(), firstEtag);

        vfs->failUpdates = false;
        {
            SignalRecorder recorder(engine);
            QVERIFY(runOnce(recorder));
            // The count rises from 1 to 2 although the server did not change again: the kept
            // record alone brought about the second attempt.
            QCOMPARE(vfs->updateCalls, 2);
        }
        QCOMPARE(storedEtag(), fixture.remote().find(QStringLiteral("v/f.txt"))->etag);
    }

    void restoreOldFiles()
    {
        // Calls the static function directly on hand-made items, without server or journal. There
        // is one item for each case that matters, and the checks below use their order in the
        // list.
        SyncFileItemVector items;
        items << SyncFileItemBuilder(QStringLiteral("changed"))
                .direction(SyncFileItem::Down)
                .instruction(TIDEL_INSTRUCTION_SYNC)
                .build();
        items << SyncFileItemBuilder(QStringLiteral("removed"))
                .direction(SyncFileItem::Down)
                .instruction(TIDEL_INSTRUCTION_REMOVE)
                .build();
        items << SyncFileItemBuilder(QStringLiteral("renamed"))
                .direction(SyncFileItem::Down)
                .instruction(TIDEL_INSTRUCTION_RENAME)
                .build();
        items << SyncFileItemBuilder(QStringLiteral("uploaded"))
                .direction(SyncFileItem::Up)
                .instruction(TIDEL_INSTRUCTION_SYNC)
                .build();
        items << SyncFileItemBuilder(QStringLiteral("removedOnServer"))
                .direction(SyncFileItem::Up)
                .instruction(TIDEL_INSTRUCTION_REMOVE)
                .build();
        // Changes the items in place. Only downloads that would overwrite or remove something
        // local are altered: SYNC becomes CONFLICT, still downwards, and REMOVE becomes NEW
        // upwards.
        SyncEngine::restoreOldFiles(items);
        QCOMPARE(items[0]->_instruction, int(TIDEL_INSTRUCTION_CONFLICT));
        QCOMPARE(items[0]->_direction, SyncFileItem::Down);
        QCOMPARE(items[1]->_instruction, int(TIDEL_INSTRUCTION_NEW));
        QCOMPARE(items[1]->_direction, SyncFileItem::Up);
        // A rename loses no content and stays, even though it is directed downwards. The two
        // upward items stay as well, because they act on the server and not on local files.
        QCOMPARE(items[2]->_instruction, int(TIDEL_INSTRUCTION_RENAME));
        QCOMPARE(items[3]->_instruction, int(TIDEL_INSTRUCTION_SYNC));
        QCOMPARE(items[4]->_instruction, int(TIDEL_INSTRUCTION_REMOVE));
        QCOMPARE(items[4]->_direction, SyncFileItem::Up);
    }

private:
    // Created with the test object and deleted with it. HOME and XDG_DATA_HOME point into it from
    // initTestCase on, so it must not be replaced while tests run.
    QTemporaryDir _home;
};

// Creates a QCoreApplication, which supplies the event loop and needs no display. passesInChild
// also depends on it for the path of this executable. The moc file is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestSyncEngine)
#include "testsyncengine.moc"
