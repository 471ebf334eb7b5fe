/*
 * Checks how a propagator turns a list of sync items into a tree of jobs, runs that tree and
 * records the outcome in the journal. Tree tests read the tree straight after start, while nothing
 * has run yet. Scheduling and outcome tests start with an empty list, put fake jobs under the root
 * job and end them by hand. Remote deletion tests send real requests to a test server instead.
 * Since start only queues its first pass, jobs and signal spies can still be added until the event
 * loop turns. Bounds read once per process are checked in child processes.
 */
#include "propagationfixture.h"

#include "errorblacklist.h"
#include "networkerrorstatus.h"
#include "networkfixture.h"
#include "propagateignorejob.h"
#include "propagaterootdirectory.h"
#include "propagateremotedelete.h"
#include "davserver.h"
#include "remotetree.h"
#include "syncfileitemtext.h"
#include "testserver.h"
#include "utility.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <limits>

using namespace LNT;
using namespace LNT::Test;


namespace {

/// The jobs and items of a composite as "D(path){...}" for a directory,
/// "J(path)" for an item job and "I(path)" for an item whose job is not made yet.
QString describe(const PropagatorCompositeJob &composite)
{
    // Only what is still pending is listed, so this has to be called before the event loop turns
    // and jobs begin to run. A job that is neither a directory nor an item job leaves no trace in
    // the text.
    QStringList parts;
    for (PropagatorJob *job : composite._pendingJobs) {
        if (auto *directory = qobject_cast<PropagateDirectory *>(job))
            parts << QStringLiteral("D(%1){%2}").arg(directory->_item->destination(), describe(directory->_subJobs));
        else if (auto *itemJob = qobject_cast<PropagateItemJob *>(job))
            parts << QStringLiteral("J(%1)").arg(itemJob->_item->destination());
    }
    // Items come after all jobs, whatever their order in the sync list. A folder "a" with a file
    // "a/1" and a subfolder "a/b" therefore reads "D(a){D(a/b){},I(a/1)}".
    for (const SyncFileItemPtr &item : composite._pendingItems)
        parts << QStringLiteral("I(%1)").arg(item->destination());
    return parts.join(QLatin1Char(','));
}

// Fills a journal record with fixed values. The file id is derived from the path, so records of
// different paths stay distinct, while the etag is the same for all of them.
SyncJournalFileRecord recordAt(const QString &path, ItemType type = ItemTypeFile)
{
    SyncJournalFileRecord record;
    record._path = path.toUtf8();
    record._type = type;
    record._etag = "etag";
    record._fileId = "id-" + path.toUtf8();
    record._modtime = 1700000000;
    record._inode = 1;
    return record;
}

/// The family-dialect server over a tree in a temporary folder, and an account on it.
struct DavFixture
{
    DavFixture()
        : tree(storage.path())
        , dav(&http, &tree)
    {
        // The server is started before the account is built from it. The account's DAV path then
        // gets the root under which DavServer answers, so that requests for tree paths arrive
        // there.
        QVERIFY(http.start());
        dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        account = makeAccount(http);
        account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot());
    }

    // The order of these members matters. They are built from top to bottom, and the tree needs
    // the folder's path while the DAV server keeps to the HTTP server and the tree. Destruction
    // runs the other way, so the account and the DAV server go before what they were built on.
    QTemporaryDir storage;
    TestServer http;
    RemoteTree tree;
    DavServer dav;
    AccountPtr account;
};

} // namespace

// Qt Test calls the private slots one after another and runs a test once for each row of the slot
// with the same name and "_data". The functions in the plain private section are helpers and are
// not called by it.
class TestPropagatorCore : public QObject
{
    Q_OBJECT

private:
    /// A propagator whose root holds the given fake jobs; its first pass is queued.
    std::unique_ptr<LanternaPropagator> propagatorWithJobs(PropagationFixture &fixture, int parallelJobs,
        const QList<FakeItemJob::Knobs> &knobs, QList<QPointer<FakeItemJob>> *jobs)
    {
        // The list given to start is empty, so the root job has no content of its own. The jobs
        // can still be appended afterwards because the first pass waits for the event loop. A
        // caller has to turn the loop before it looks for started jobs.
        auto propagator = fixture.makePropagator(Account::create(), parallelJobs);
        propagator->start({});
        for (int i = 0; i < knobs.size(); ++i) {
            auto *job = new FakeItemJob(propagator.get(), QStringLiteral("job%1").arg(i), knobs.at(i));
            propagator->rootJob()->_subJobs.appendJob(job);
            // The list holds QPointers, which become null when a job is destroyed, so a test can
            // still look at its list after the run has disposed of jobs.
            jobs->append(job);
        }
        return propagator;
    }

    /// Runs one test function of this program in a new process with the
    /// variables set; the child compares what it finds with `expected`.
    static void runThisProgram(const QString &testFunction, const QStringList &environment, const QString &expected)
    {
        // A failed check in here returns from this helper only, not from the test that called it.
        // Callers therefore make this call their last statement.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child starts from the environment of this process. Variables set by whoever runs the
        // tests are taken out first, as otherwise the rows that expect defaults would depend on
        // the machine.
        for (const char *name : { "LANTERNA_BLACKLIST_TIME_MIN", "LANTERNA_BLACKLIST_TIME_MAX", "LANTERNA_FREE_SPACE_BYTES",
                 "LANTERNA_CRITICAL_FREE_SPACE_BYTES", "LANTERNA_TEST_CASE_PRESERVING" })
            env.remove(QString::fromLatin1(name));
        // The text is split at its first equals sign, and everything after it is the value, so
        // "NAME=a=b" sets NAME to "a=b".
        for (const QString &assignment : environment)
            env.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
        // The child's test function skips itself when this variable is empty, and a skipped test
        // also ends with exit code 0. An empty expectation would therefore pass without checking
        // anything.
        env.insert(QStringLiteral("LANTERNA_TEST_EXPECTED"), expected);
        child.setProcessEnvironment(env);
        // Qt Test takes the function name as an argument and runs that function alone, besides
        // initTestCase.
        child.start(QCoreApplication::applicationFilePath(), { testFunction });
        QVERIFY(child.waitForFinished(60000));
        // The exit code of a Qt Test program is the number of failed tests, so 0 means that the
        // child agreed with the expectation. Otherwise its output becomes the failure message
        // here.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            child.readAllStandardOutput().constData());
    }

    static int startedCount(const QList<QPointer<FakeItemJob>> &jobs)
    {
        // Counts the jobs that were started so far, not those running now: a job that has finished
        // still counts while its object exists. A null pointer counts as not started.
        int count = 0;
        for (const auto &job : jobs)
            count += job && job->isStarted() ? 1 : 0;
        return count;
    }

private slots:
    void initTestCase()
    {
        // Qt Test calls this slot before the first test. A QSignalSpy can store an argument only
        // if its type is known to the meta type system, and completionTexts reads a
        // SyncFileItem::Status back from one.
        registerPropagatorMetaTypes();
    }

    // ---- Tree building ----

    void buildsTree_data()
    {
        // An item is written as path, instruction and direction, followed by "dir" for a folder or
        // "->target" for a rename. The two tree columns use the form that describe produces.
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("expectedSubJobs");
        QTest::addColumn<QString>("expectedDeletions");
        QTest::addColumn<QStringList>("expectedAffected"); // "path=count"
        QTest::addColumn<QStringList>("expectedNone"); // paths whose instruction became NONE
        QTest::addColumn<bool>("expectedFollowUp");

        // The removal of "a" covers everything below it, so its content gets no jobs. The affected
        // count is the folder itself plus "a/x", "a/b" and "a/b/y", which makes 4.
        QTest::newRow("removed folder with removed content")
            << QStringList { "a REMOVE Up dir", "a/x REMOVE Up", "a/b REMOVE Up dir", "a/b/y REMOVE Up", "c SYNC Up" }
            << "I(c)" << "D(a){}" << QStringList { "a=4" } << QStringList() << false;
        // Neither the new folder nor the ignored item gets a job of its own, since the folder
        // around them goes away.
        QTest::newRow("new folder and ignored item inside a removed folder")
            << QStringList { "a REMOVE Up dir", "a/n NEW Up dir", "a/i IGNORE None" }
            << "" << "D(a){}" << QStringList { "a=2" } << QStringList() << false;
        // The rename is filed with the normal jobs, under its new path "b", and the removal with
        // the deferred ones. In the other order the file would be gone before it could be moved.
        // It leaves the folder, so the folder's count is 1.
        QTest::newRow("rename out of a removed folder runs first")
            << QStringList { "a REMOVE Up dir", "a/r RENAME Up ->b" }
            << "I(b)" << "D(a){}" << QStringList { "a=1" } << QStringList() << false;
        // Deferred removals are put in front of those already there. The sorted list meets "a"
        // first and "b" second, and the result is "b" before "a".
        QTest::newRow("removal found last is deferred first")
            << QStringList { "a REMOVE Down dir", "b REMOVE Down dir" }
            << "" << "D(b){},D(a){}" << QStringList() << QStringList() << false;
        // Going up, everything below the changed folder keeps its place in the tree but has its
        // instruction set to NONE, and another run is asked for. "u" lies outside the folder and
        // is left as it was.
        QTest::newRow("folder type change going up")
            << QStringList { "t TYPE_CHANGE Up dir", "t/x NEW Up", "t/s NEW Up dir", "t/s/y SYNC Up", "u NEW Up" }
            << "D(t){D(t/s){I(t/s/y)},I(t/x)},I(u)" << "" << QStringList() << QStringList { "t/x", "t/s", "t/s/y" } << true;
        QTest::newRow("folder type change going down keeps its content")
            << QStringList { "t TYPE_CHANGE Down dir", "t/x NEW Down" }
            << "D(t){I(t/x)}" << "" << QStringList() << QStringList() << false;
        // The removal sits in the deferred jobs, outside the tree of its parents. The folders
        // above it, "m" and "m/n", lose their metadata instruction, while "o", with no removal
        // below it, keeps its own.
        QTest::newRow("removed folder below metadata-only folders")
            << QStringList { "m UPDATE_METADATA None dir", "m/n UPDATE_METADATA None dir", "m/n/r REMOVE Up dir", "o UPDATE_METADATA None dir" }
            << "D(m){D(m/n){}},D(o){}" << "D(m/n/r){}" << QStringList() << QStringList { "m", "m/n" } << false;
        // Items below the conflict at "c" get no job and end as NONE. "d" is no conflict, so "d/z"
        // is still filed, directly under the root because "d" was not given as a folder.
        QTest::newRow("items below a conflict are skipped")
            << QStringList { "c CONFLICT Down", "c/x NEW Down", "c/y SYNC Down", "d NEW Down", "d/z NEW Down" }
            << "I(c),I(d),I(d/z)" << "" << QStringList() << QStringList { "c/x", "c/y" } << false;
        // After "a/b/2" the path leaves "a/b", so "a/c" has to be filed under "a" again, and "z"
        // under the root.
        QTest::newRow("nested folders file their items")
            << QStringList { "a NEW Down dir", "a/1 NEW Down", "a/b NEW Down dir", "a/b/2 NEW Down", "a/c NEW Down", "z NEW Down" }
            << "D(a){D(a/b){I(a/b/2)},I(a/1),I(a/c)},I(z)" << "" << QStringList() << QStringList() << false;
    }
    void buildsTree()
    {
        QFETCH(QStringList, items);
        QFETCH(QString, expectedSubJobs);
        QFETCH(QString, expectedDeletions);
        QFETCH(QStringList, expectedAffected);
        QFETCH(QStringList, expectedNone);
        QFETCH(bool, expectedFollowUp);

        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        SyncFileItemVector list;
        QHash<QString, SyncFileItemPtr> byPath;
        for (const QString &text : items) {
            list.append(itemFromText(text));
            // The hash shares the items with the list, so changes that the propagator makes to
            // them can be read here afterwards. The key is the path before a rename, "a/r" and not
            // "b".
            byPath.insert(list.last()->_file, list.last());
        }
        // start gets the list in sorted order, so the order in which a row writes its items is not
        // what decides the tree.
        std::sort(list.begin(), list.end());
        propagator->start(list);

        // The tree is complete when start returns, but its first pass is still queued. Turning the
        // event loop before these two lines would move entries out of the pending lists.
        QCOMPARE(describe(propagator->rootJob()->_subJobs), expectedSubJobs);
        QCOMPARE(describe(propagator->rootJob()->_dirDeletionJobs), expectedDeletions);
        for (const QString &affected : expectedAffected) {
            // An entry such as "a=4" is taken apart into the path "a" and the count 4.
            const auto path = affected.section(QLatin1Char('='), 0, 0);
            QCOMPARE(byPath.value(path)->_affectedItems, affected.section(QLatin1Char('='), 1).toInt());
        }
        // The loop goes over all items, not just the listed ones, so an instruction that was
        // cleared for an unlisted path also fails the test.
        for (auto it = byPath.cbegin(); it != byPath.cend(); ++it) {
            if (expectedNone.contains(it.key()))
                QVERIFY2(it.value()->_instruction == TIDEL_INSTRUCTION_NONE, qPrintable(it.key()));
            else
                QVERIFY2(it.value()->_instruction != TIDEL_INSTRUCTION_NONE || items.contains(QStringLiteral("NONE")),
                    qPrintable(it.key()));
        }
        QCOMPARE(propagator->isFollowUpNeeded(), expectedFollowUp);
    }

    void emptyRunFinishesWithSuccess()
    {
        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        propagator->start({});
        // QSignalSpy::wait sees only signals sent while it waits. It would time out here if start
        // had already sent finished, so this line also shows that even an empty run ends through
        // the event loop.
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
    }

    void ignoredAndErroneousItemsAreReported_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<int>("presetStatus");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<bool>("expectedSuccess");

        QTest::newRow("ignored") << "i IGNORE None" << int(SyncFileItem::NoStatus) << int(SyncFileItem::FileIgnored) << true;
        QTest::newRow("error") << "e ERROR None" << int(SyncFileItem::NoStatus) << int(SyncFileItem::NormalError) << false;
        // A status already set by discovery is kept. NoStatus, as in the two rows above, is
        // replaced by the status that belongs to the instruction.
        QTest::newRow("status from discovery") << "e ERROR None" << int(SyncFileItem::SoftError) << int(SyncFileItem::SoftError) << true;
    }
    void ignoredAndErroneousItemsAreReported()
    {
        QFETCH(QString, item);
        QFETCH(int, presetStatus);
        QFETCH(int, expectedStatus);
        QFETCH(bool, expectedSuccess);

        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        QSignalSpy completed(propagator.get(), &LanternaPropagator::itemCompleted);
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        // The text is parsed with NONE where a row says ERROR, and the real instruction is set
        // afterwards. replace changes the string itself, so the next line looks for IGNORE, which
        // is untouched, and takes everything else for an error.
        SyncFileItemPtr ignored = itemFromText(item.replace(QLatin1String("ERROR"), QLatin1String("NONE")));
        ignored->_instruction = item.contains(QLatin1String("IGNORE")) ? TIDEL_INSTRUCTION_IGNORE : TIDEL_INSTRUCTION_ERROR;
        ignored->_status = SyncFileItem::Status(presetStatus);
        ignored->_errorString = QStringLiteral("from discovery");
        propagator->start({ ignored });
        QVERIFY(finished.wait(5000));
        QCOMPARE(completed.count(), 1);
        QCOMPARE(int(ignored->_status), expectedStatus);
        // The text from discovery has to survive the completion, whatever status the item ends
        // with.
        QCOMPARE(ignored->_errorString, QStringLiteral("from discovery"));
        // A SoftError lets the run end well; every other error fails it.
        QCOMPARE(finished.at(0).at(0).toBool(), expectedSuccess);
    }

    // A directory's record (and with it its etag) is written only when all of
    // its content succeeded; a failing first job stops the directory, and a
    // hard error skips the removals deferred to the end of the run.
    void directoryOutcome_data()
    {
        QTest::addColumn<int>("firstJobStatus"); // -1: the directory needs no operation of its own
        QTest::addColumn<int>("childStatus");
        QTest::addColumn<bool>("expectedChildStarted");
        QTest::addColumn<bool>("expectedRecordWritten");
        QTest::addColumn<bool>("expectedDeletionStarted");
        QTest::addColumn<bool>("expectedSuccess");

        const int success = SyncFileItem::Success;
        // With everything successful the child runs, the record is written and the deferred
        // removal starts. The rows below change one status each and show which of these steps it
        // stops.
        QTest::newRow("all succeed") << -1 << success << true << true << true << true;
        // A SoftError keeps the folder's record from being written but is not hard: the deferred
        // removal still starts and the run counts as a success.
        QTest::newRow("child SoftError") << -1 << int(SyncFileItem::SoftError) << true << false << true << true;
        QTest::newRow("child BlacklistedError") << -1 << int(SyncFileItem::BlacklistedError) << true << false << false << false;
        QTest::newRow("child NormalError") << -1 << int(SyncFileItem::NormalError) << true << false << false << false;
        // The child's status does not matter here, as the child is never started.
        QTest::newRow("first job fails") << int(SyncFileItem::NormalError) << success << false << false << false << false;
        // A SoftError of the folder's own operation does not stop it. The child runs, and because
        // the child succeeds, the record is written too.
        QTest::newRow("first job SoftError goes on") << int(SyncFileItem::SoftError) << success << true << true << true << true;
    }
    void directoryOutcome()
    {
        QFETCH(int, firstJobStatus);
        QFETCH(int, childStatus);
        QFETCH(bool, expectedChildStarted);
        QFETCH(bool, expectedRecordWritten);
        QFETCH(bool, expectedDeletionStarted);
        QFETCH(bool, expectedSuccess);

        PropagationFixture fixture;
        QVERIFY(QDir(fixture.dir.path()).mkdir(QStringLiteral("d")));
        auto propagator = fixture.makePropagator(Account::create());
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        // The run starts empty, and the tree is then built by hand: one directory with an optional
        // first job and one child, plus one deferred removal.
        propagator->start({});
        PropagateRootDirectory *root = propagator->rootJob();

        auto *directory = new PropagateDirectory(propagator.get(), itemFromText(QStringLiteral("d UPDATE_METADATA None dir")));
        QPointer<FakeItemJob> firstJob;
        if (firstJobStatus >= 0) {
            firstJob = new FakeItemJob(propagator.get(), QStringLiteral("d"));
            // The first job is put in from outside, so its end has to be connected by hand as
            // well. Without the connection the directory would not hear of it and could not decide
            // whether to go on.
            directory->_firstJob.reset(firstJob);
            connect(firstJob, &PropagatorJob::finished, directory, &PropagateDirectory::slotFirstJobFinished);
        }
        // The directory can be appended while it is still empty, because nothing is scheduled
        // until the event loop turns below.
        root->_subJobs.appendJob(directory);
        QPointer<FakeItemJob> child = new FakeItemJob(propagator.get(), QStringLiteral("d/child"));
        directory->_subJobs.appendJob(child);
        QPointer<FakeItemJob> deletion = new FakeItemJob(propagator.get(), QStringLiteral("removed"));
        root->_dirDeletionJobs.appendJob(deletion);

        settle();
        if (firstJob) {
            QVERIFY(firstJob->isStarted());
            QVERIFY(!child->isStarted()); // the directory's own operation comes first
            // Only what lies below the folder is held back, and the log says so.
            if (!expectedChildStarted)
                QTest::ignoreMessage(QtWarningMsg,
                    QRegularExpression(QStringLiteral("^The folder \"d\" could not be propagated \\(.*\\); "
                                                      "the entries below it wait for the next run$")));
            // The expected warning has to be announced before this call, since Qt Test matches
            // messages as they arrive. It also fails the test if an announced message does not
            // appear.
            firstJob->finish(SyncFileItem::Status(firstJobStatus));
            settle();
        }
        QCOMPARE(child && child->isStarted(), expectedChildStarted);
        // When the first job failed, the child has not started and may even be gone, so there is
        // nothing to end.
        if (child && child->isStarted()) {
            // The deferred removal has to wait until the normal jobs are done, even though nothing
            // limits the number of parallel local jobs.
            QVERIFY(!deletion->isStarted());
            child->finish(SyncFileItem::Status(childStatus));
            settle();
        }
        QCOMPARE(deletion->isStarted(), expectedDeletionStarted);
        if (deletion->isStarted())
            deletion->finish();
        // The signal may have come during an earlier turn of the event loop, and wait would then
        // time out. The count is therefore looked at first.
        QVERIFY(finished.count() == 1 || finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toBool(), expectedSuccess);

        SyncJournalFileRecord record;
        // A missing record is no failure of the lookup: the call returns true and leaves an
        // invalid record. That is why the presence of the record is checked separately.
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("d"), &record));
        QCOMPARE(record.isValid(), expectedRecordWritten);
    }

    void groupKeepsItsHardestError_data()
    {
        QTest::addColumn<int>("firstToEnd");
        QTest::addColumn<int>("lastToEnd");
        QTest::addColumn<bool>("expectedSuccess");

        const int soft = SyncFileItem::SoftError;
        const int normal = SyncFileItem::NormalError;
        // The first two rows use the same pair of errors in both orders. If the last status simply
        // replaced the earlier one, the first row would end as a success.
        QTest::newRow("error, then a soft error") << normal << soft << false;
        QTest::newRow("soft error, then an error") << soft << normal << false;
        QTest::newRow("blacklisted, then a soft error") << int(SyncFileItem::BlacklistedError) << soft << false;
        // A SoftError alone does not fail a run, however many there are.
        QTest::newRow("two soft errors") << soft << soft << true;
    }
    // The order in which jobs end must not decide whether the run failed.
    void groupKeepsItsHardestError()
    {
        QFETCH(int, firstToEnd);
        QFETCH(int, lastToEnd);
        QFETCH(bool, expectedSuccess);

        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        propagator->start({});
        PropagateRootDirectory *root = propagator->rootJob();
        QPointer<FakeItemJob> first = new FakeItemJob(propagator.get(), QStringLiteral("a"));
        QPointer<FakeItemJob> last = new FakeItemJob(propagator.get(), QStringLiteral("b"));
        root->_subJobs.appendJob(first);
        root->_subJobs.appendJob(last);

        settle();
        // Both jobs have to be running at this point, so that the order of the two finish calls is
        // the order in which the group hears of them.
        QVERIFY(first->isStarted() && last->isStarted());
        first->finish(SyncFileItem::Status(firstToEnd));
        // Turning the loop here lets the group take in the first status before the second one
        // arrives.
        settle();
        last->finish(SyncFileItem::Status(lastToEnd));
        QVERIFY(finished.count() == 1 || finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toBool(), expectedSuccess);
    }

    void destroyedJobLeavesNoActiveEntry()
    {
        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        auto *job = new FakeItemJob(propagator.get(), QStringLiteral("a"));
        auto *other = new FakeItemJob(propagator.get(), QStringLiteral("b"));
        // two requests in flight
        propagator->registerActiveJob(job);
        propagator->registerActiveJob(other);
        propagator->registerActiveJob(job);
        // The list now holds job, other, job. Both entries of the destroyed job have to go,
        // because a remaining one would be a dangling pointer; removing just the first match would
        // leave one.
        delete job;
        QCOMPARE(propagator->activeJobs(), QList<PropagateItemJob *> { other });
    }

    // ---- Scheduling ----

    void schedulingLimits_data()
    {
        // parallelJobs is the hard limit for running requests, and half of it is the soft limit.
        // Each quick job among the running ones raises the soft limit by one, but not beyond the
        // hard limit.
        QTest::addColumn<int>("parallelJobs");
        QTest::addColumn<int>("knobs");
        QTest::addColumn<int>("jobCount");
        QTest::addColumn<int>("expectedStarted");

        const int request = FakeItemJob::WithRequest;
        const int quick = FakeItemJob::WithRequest | FakeItemJob::Quick;
        QTest::newRow("P=6: soft limit 3") << 6 << request << 8 << 3;
        // With n quick jobs running, the soft limit is 3 + n, which n never reaches. The hard
        // limit of 6 is what stops the seventh job.
        QTest::newRow("P=6: quick jobs up to the hard limit 6") << 6 << quick << 8 << 6;
        QTest::newRow("P=2: soft limit 1") << 2 << request << 4 << 1;
        // After the first job the comparison is 1 < 1 + 1, so a second one starts. Then the hard
        // limit of 2 is reached.
        QTest::newRow("P=2: one quick job lets a second run") << 2 << quick << 4 << 2;
        QTest::newRow("P=1") << 1 << quick << 3 << 1;
        // A limit of 0 would let no request start and the run would not end, so it is treated as
        // 1.
        QTest::newRow("P=0 counts as 1") << 0 << quick << 3 << 1;
        // Jobs without a request take no place in the count, so all five start although the limit
        // is 1.
        QTest::newRow("local jobs are not counted") << 1 << int(FakeItemJob::NoKnob) << 5 << 5;
    }
    void schedulingLimits()
    {
        QFETCH(int, parallelJobs);
        QFETCH(int, knobs);
        QFETCH(int, jobCount);
        QFETCH(int, expectedStarted);

        PropagationFixture fixture;
        QList<QPointer<FakeItemJob>> jobs;
        auto propagator = propagatorWithJobs(fixture, parallelJobs,
            QList<FakeItemJob::Knobs>(jobCount, FakeItemJob::Knobs(knobs)), &jobs);
        settle();
        QCOMPARE(startedCount(jobs), expectedStarted);

        // Where all jobs have started already, no further one is waiting, and the step below has
        // nothing to show.
        if (expectedStarted < jobCount) {
            // One ending makes room for exactly one more.
            jobs.first()->finish();
            settle();
            // The finished job is still part of the count. With a soft limit of 3, three jobs were
            // started before and four are now, of which three are running.
            QCOMPARE(startedCount(jobs), expectedStarted + 1);
        }
    }

    void fourthJobOnlyWithQuickJobsAmongTheFirstThree()
    {
        // P = 6: three large transfers leave no room; a quick one among them does.
        PropagationFixture fixture;
        QList<QPointer<FakeItemJob>> jobs;
        const FakeItemJob::Knobs large = FakeItemJob::WithRequest;
        const FakeItemJob::Knobs small = FakeItemJob::WithRequest | FakeItemJob::Quick;
        // The quick job is third, so it is running when the fourth is considered. The two large
        // jobs at the end show that one quick job makes room for one more and not for two.
        auto propagator = propagatorWithJobs(fixture, 6, { large, large, small, large, large, large }, &jobs);
        settle();
        QCOMPARE(startedCount(jobs), 4); // 3 < 3 + 1, then 4 >= 3 + 1
    }

    void sequentialJobHoldsBackLaterOnes()
    {
        PropagationFixture fixture;
        QList<QPointer<FakeItemJob>> jobs;
        // These jobs have no request and so are not limited in number. What keeps the third and
        // fourth from starting can only be the sequential job before them.
        auto propagator = propagatorWithJobs(fixture, 6,
            { FakeItemJob::NoKnob, FakeItemJob::Sequential, FakeItemJob::NoKnob, FakeItemJob::NoKnob }, &jobs);
        settle();
        // The sequential job starts although the job before it is still running. It holds back the
        // jobs after it, and does not wait for those ahead.
        QCOMPARE(startedCount(jobs), 2);
        QVERIFY(!jobs.at(2)->isStarted());

        jobs.at(1)->finish();
        settle();
        // The first job has not ended yet, so the end of the sequential job alone releases the
        // others.
        QVERIFY(jobs.at(2)->isStarted());
        QVERIFY(jobs.at(3)->isStarted());
    }

    void requestsInOneTurnGiveOnePass()
    {
        // A job that is asked on every pass (through the running list) and starts nothing.
        class PassCounter : public PropagatorJob
        {
        public:
            using PropagatorJob::PropagatorJob;
            bool scheduleSelfOrChild() override
            {
                _state = RunState::Running;
                ++passes;
                // False tells the caller that nothing was started, so this job by itself gives no
                // reason for another pass.
                return false;
            }
            int passes = 0;
        };

        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        propagator->start({});
        auto *counter = new PassCounter(propagator.get());
        propagator->rootJob()->_subJobs.appendJob(counter);
        // This uses up the pass that start has queued. Without it that pass and the requests below
        // would fall together, and the count would not tell them apart.
        settle();
        const int before = counter->passes;
        QCOMPARE(before, 1);

        propagator->scheduleNextJob();
        propagator->scheduleNextJob();
        settle();
        // Two requests made before the loop turns are merged into one pass, so the counter goes
        // from 1 to 2 and not to 3.
        QCOMPARE(counter->passes, before + 1);
    }

    void finishesOnceAfterTheLastJob()
    {
        PropagationFixture fixture;
        QList<QPointer<FakeItemJob>> jobs;
        auto propagator = propagatorWithJobs(fixture, 6, { FakeItemJob::WithRequest, FakeItemJob::WithRequest }, &jobs);
        // start has already been called, but nothing has run yet, so the spy misses no signal.
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        settle();
        // Both jobs end before the event loop turns again, so the run has to cope with two endings
        // in one turn and still report its own end once.
        jobs.at(0)->finish(SyncFileItem::SoftError);
        jobs.at(1)->finish();
        QVERIFY(finished.wait(5000));
        settle();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), true); // a SoftError does not fail the run
        // An abort request that comes after the end must not send finished a second time.
        propagator->requestAbort();
        settle();
        QCOMPARE(finished.count(), 1);
    }

    // ---- Abort ----

    void deferredAbortThatCompletesEndsBeforeTheTimer()
    {
        PropagationFixture fixture;
        QList<QPointer<FakeItemJob>> jobs;
        auto propagator = propagatorWithJobs(fixture, 6, { FakeItemJob::WithRequest, FakeItemJob::WithRequest }, &jobs);
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        settle();
        QCOMPARE(startedCount(jobs), 2);

        propagator->requestAbort();
        QCOMPARE(finished.count(), 0); // the root's abort is queued
        propagator->requestAbort(); // acts once
        // Both fake jobs answer the deferred abort, so the run ends in this turn and does not wait
        // for the abort timer.
        settle();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // Each job received a single deferred abort, although abort was requested twice, and no
        // immediate one, since the timer was not needed.
        for (const auto &job : jobs)
            QCOMPARE(job->receivedAborts(), QList<PropagatorJob::AbortType> { PropagatorJob::AbortType::Deferred });
    }

    void jobThatNeverAnswersIsCutAtTheTimer()
    {
        PropagationFixture fixture;
        QList<QPointer<FakeItemJob>> jobs;
        // The first job stays silent when it is told to abort, while the second answers. The run
        // has to wait for the silent one until the timer runs out.
        auto propagator = propagatorWithJobs(fixture, 6,
            { FakeItemJob::WithRequest | FakeItemJob::IgnoresAbort, FakeItemJob::WithRequest }, &jobs);
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        settle();

        propagator->requestAbort();
        settle();
        QCOMPARE(finished.count(), 0);
        // The waiting time has to be longer than the propagator's own abort timer, or the test
        // would give up before the run is cut.
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // The silent job is asked politely first and then, at the timer, told to stop at once. The
        // outer parentheses keep the macro from taking the comma in the list for the end of its
        // argument.
        QCOMPARE(jobs.at(0)->receivedAborts(),
            (QList<PropagatorJob::AbortType> { PropagatorJob::AbortType::Deferred, PropagatorJob::AbortType::Immediate }));
        settle();
        QCOMPARE(finished.count(), 1);
    }

    void abortBeforeStartFinishesAtOnce()
    {
        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        propagator->requestAbort();
        // No event loop has turned here. Without a started run there are no jobs to wait for, so
        // finished is sent from within the request itself and reports a failure.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        propagator->requestAbort();
        QCOMPARE(finished.count(), 1);
    }

    void abortedJobsDoNotStart()
    {
        // Jobs still pending when the abort comes are never started.
        PropagationFixture fixture;
        QList<QPointer<FakeItemJob>> jobs;
        auto propagator = propagatorWithJobs(fixture, 1, { FakeItemJob::WithRequest, FakeItemJob::WithRequest }, &jobs);
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        settle();
        propagator->requestAbort();
        QVERIFY(finished.wait(5000));
        settle();
        // With a limit of 1 only the first job is running when the abort comes. Its end frees the
        // place, and the second job must not take it.
        QCOMPARE(startedCount(jobs), 1);
    }

    // ---- Item completion ----

    void blacklistDurations_data()
    {
        // Each duration is the time in seconds for which the file is ignored after a failure.
        // Columns httpStatus, status and mayBeBlacklisted describe the failure, which is repeated
        // once for each entry in the list.
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("mayBeBlacklisted");
        QTest::addColumn<QList<qint64>>("expectedDurations"); // one per failure; empty: no record
        QTest::addColumn<int>("expectedCategory");

        const int normal = SyncFileItem::NormalError;
        // Each failure multiplies the last duration by five: 25, 125, 625 and so on to 78125. The
        // next value would be 390625, which is cut to the maximum of 86400.
        QTest::newRow("500 grows by five up to a day")
            << 500 << normal << false << QList<qint64> { 25, 125, 625, 3125, 15625, 78125, 86400, 86400 } << 0;
        // The growth is the same as above, but 3125 times five is 15625, which is cut to 3600 for
        // this status.
        QTest::newRow("403 capped at an hour") << 403 << normal << false << QList<qint64> { 25, 125, 625, 3125, 3600, 3600 } << 0;
        // This status and 415 skip the growth and use the maximum from the first failure on.
        QTest::newRow("413 at the maximum") << 413 << normal << false << QList<qint64> { 86400, 86400 } << 0;
        QTest::newRow("415 at the maximum") << 415 << normal << false << QList<qint64> { 86400 } << 0;
        // The failure is recorded and counted, but with a duration of 0 the file is not held back
        // on the next run.
        QTest::newRow("SoftError writes 0") << 404 << int(SyncFileItem::SoftError) << false << QList<qint64> { 0, 0 } << 0;
        QTest::newRow("DetailError") << 500 << int(SyncFileItem::DetailError) << false << QList<qint64> { 25, 125 } << 0;
        QTest::newRow("507 is insufficient storage") << 507 << normal << false << QList<qint64> { 25 } << 1;
        // Without an HTTP status the failure is recorded only if the item carries the flag, as the
        // next row shows. A FatalError also needs the flag, even with status 500.
        QTest::newRow("HTTP 0 is not recorded") << 0 << normal << false << QList<qint64>() << 0;
        QTest::newRow("HTTP 0 with the flag") << 0 << normal << true << QList<qint64> { 25, 125 } << 0;
        QTest::newRow("FatalError only with the flag") << 500 << int(SyncFileItem::FatalError) << false << QList<qint64>() << 0;
        QTest::newRow("FatalError with the flag") << 500 << int(SyncFileItem::FatalError) << true << QList<qint64> { 25 } << 0;
    }
    void blacklistDurations()
    {
        QFETCH(int, httpStatus);
        QFETCH(int, status);
        QFETCH(bool, mayBeBlacklisted);
        QFETCH(QList<qint64>, expectedDurations);
        QFETCH(int, expectedCategory);

        PropagationFixture fixture;
        // Where no record is expected, two failures are still tried, to show that a repetition
        // does not create one either.
        const int failures = expectedDurations.isEmpty() ? 2 : int(expectedDurations.size());
        for (int failure = 0; failure < failures; ++failure) {
            // One run per failure; from the second on the engine has seen the record.
            auto propagator = fixture.makePropagator(Account::create());
            // The job is not started. Calling finish on it is enough to go through item
            // completion, which is where the blacklist record is written.
            auto *job = new FakeItemJob(propagator.get(), QStringLiteral("dir/file"));
            job->_item->_httpErrorCode = qint16(httpStatus);
            job->_item->_errorMayBeBlacklisted = mayBeBlacklisted;
            job->_item->_hasBlacklistEntry = failure > 0 && !expectedDurations.isEmpty();
            job->_item->_etag = "etag-1";
            job->_item->_modtime = 1700000000;
            job->_item->_requestId = "request-1";
            // This keeps a share of the item, so its final status can be read below without
            // touching the job after it has finished.
            const SyncFileItemPtr item = job->_item;
            job->finish(SyncFileItem::Status(status), QStringLiteral("server said no"));

            const auto record = fixture.journal.errorBlacklistEntry(QStringLiteral("dir/file"));
            if (expectedDurations.isEmpty()) {
                QVERIFY(!record.isValid());
                continue;
            }
            QVERIFY(record.isValid());
            // The count goes up with each failure, also for a SoftError whose duration stays at 0.
            QCOMPARE(record._retryCount, failure + 1);
            QCOMPARE(record._ignoreDuration, expectedDurations.at(failure));
            QCOMPARE(int(record._errorCategory), expectedCategory);
            QCOMPARE(record._errorString, QStringLiteral("server said no"));
            QCOMPARE(record._lastTryEtag, QByteArray("etag-1"));
            QCOMPARE(record._lastTryModtime, qint64(1700000000));
            QCOMPARE(record._requestId, QByteArray("request-1"));
            // A repeated failure that is ignored for a while is reported as blacklisted.
            const bool blacklisted = failure > 0 && record._ignoreDuration > 0;
            // For status 500 the first failure keeps NormalError, and the second, ignored for 125
            // seconds, becomes BlacklistedError. The second SoftError has duration 0 and stays a
            // SoftError.
            QCOMPARE(int(item->_status), blacklisted ? int(SyncFileItem::BlacklistedError) : status);
        }
    }

    void blacklistRecordsAreWiped_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QString>("originalPath");
        QTest::addColumn<QStringList>("expectedWiped");
        QTest::addColumn<QStringList>("expectedKept");

        // The job's file is "b". The record of "a" has to stay, as that path is not part of the
        // item.
        QTest::newRow("HTTP 0 without the flag wipes the old record")
            << int(SyncFileItem::NormalError) << 0 << "b" << QStringList { "b" } << QStringList { "a" };
        // The item was renamed from "a" to "b". Once it has succeeded, a record under either path
        // is out of date.
        QTest::newRow("success wipes both paths of a rename")
            << int(SyncFileItem::Success) << 0 << "a" << QStringList { "a", "b" } << QStringList();
        QTest::newRow("success without a rename") << int(SyncFileItem::Success) << 0 << "b" << QStringList { "b" }
                                                  << QStringList { "a" };
        // Ignoring an item says nothing about whether its earlier problem is solved, so both
        // records stay even though both paths belong to the item.
        QTest::newRow("ignored items keep their record")
            << int(SyncFileItem::FileIgnored) << 0 << "a" << QStringList() << QStringList { "a", "b" };
    }
    void blacklistRecordsAreWiped()
    {
        QFETCH(int, status);
        QFETCH(int, httpStatus);
        QFETCH(QString, originalPath);
        QFETCH(QStringList, expectedWiped);
        QFETCH(QStringList, expectedKept);

        PropagationFixture fixture;
        // Both paths start with a record, so each row can show which ones are removed and which
        // are left.
        for (const QString &path : { QStringLiteral("a"), QStringLiteral("b") }) {
            SyncJournalErrorBlacklistRecord old;
            old._file = path;
            old._retryCount = 1;
            old._ignoreDuration = 25;
            old._lastTryEtag = "old";
            old._lastTryTime = 1000;
            fixture.journal.setErrorBlacklistEntry(old);
        }
        auto propagator = fixture.makePropagator(Account::create());
        auto *job = new FakeItemJob(propagator.get(), QStringLiteral("b"));
        // An original path equal to the job's own path "b" means that there was no rename.
        job->_item->_originalFile = originalPath;
        job->_item->_hasBlacklistEntry = true;
        job->_item->_httpErrorCode = qint16(httpStatus);
        job->finish(SyncFileItem::Status(status));

        for (const QString &path : expectedWiped)
            QVERIFY2(!fixture.journal.errorBlacklistEntry(path).isValid(), qPrintable(path));
        for (const QString &path : expectedKept)
            QVERIFY2(fixture.journal.errorBlacklistEntry(path).isValid(), qPrintable(path));
    }

    void completionTexts_data()
    {
        QTest::addColumn<bool>("restoration");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("presetError");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedError");

        const int normal = SyncFileItem::NormalError;
        const QString locked = QStringLiteral("Synchronization cannot be done because the file is opened at the same "
                                              "time locally and on Nimbra webapp.");
        // A restoration that succeeds, or that ends in a conflict as in the next row, is reported
        // with the status Restoration, and a text already present is kept.
        QTest::newRow("restoration succeeded") << true << int(SyncFileItem::Success) << "" << "" << int(SyncFileItem::Restoration) << "";
        QTest::newRow("restoration ending in conflict")
            << true << int(SyncFileItem::Conflict) << "restored" << "" << int(SyncFileItem::Restoration) << "restored";
        // The existing text explains why a restoration was tried at all, so the new message is
        // added to it and does not replace it.
        QTest::newRow("restoration failed") << true << normal << "Not allowed" << "boom" << normal
                                            << "Not allowed; Restoration Failed: boom";
        QTest::newRow("message fills an empty text") << false << normal << "" << "boom" << normal << "boom";
        QTest::newRow("the job's own text stays") << false << normal << "own" << "boom" << normal << "own";
        // A message with the server's exception name is replaced as a whole by a text for the
        // user. The match respects case, so the lower-case form in the next row passes through
        // unchanged.
        QTest::newRow("locked on the server")
            << false << normal << "" << "Error: Sabre\\DAV\\Exception\\Locked happened" << normal << locked;
        QTest::newRow("locked marker in other case stays")
            << false << normal << "" << "sabre\\dav\\exception\\locked" << normal << "sabre\\dav\\exception\\locked";
    }
    void completionTexts()
    {
        QFETCH(bool, restoration);
        QFETCH(int, status);
        QFETCH(QString, presetError);
        QFETCH(QString, message);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedError);

        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        QSignalSpy completed(propagator.get(), &LanternaPropagator::itemCompleted);
        auto *job = new FakeItemJob(propagator.get(), QStringLiteral("f"));
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->_item->_isRestoration = restoration;
        job->_item->_errorString = presetError;
        // Completion happens inside this call. Both signals can be counted right after it without
        // turning the event loop.
        job->finish(SyncFileItem::Status(status), message);

        QCOMPARE(int(job->_item->_status), expectedStatus);
        QCOMPARE(job->_item->_errorString, expectedError);
        // The item is reported first, then the job ends with the item's status.
        QCOMPARE(completed.count(), 1);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(int(finished.at(0).at(0).value<SyncFileItem::Status>()), expectedStatus);
    }

    void errorsAfterAnAbortBecomeSoftErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expectedStatus");
        QTest::newRow("NormalError") << int(SyncFileItem::NormalError) << int(SyncFileItem::SoftError);
        QTest::newRow("FatalError") << int(SyncFileItem::FatalError) << int(SyncFileItem::SoftError);
        // Of the errors tried here only this one keeps its status; the other two may be a mere
        // result of the interruption.
        QTest::newRow("DetailError stays") << int(SyncFileItem::DetailError) << int(SyncFileItem::DetailError);
    }
    void errorsAfterAnAbortBecomeSoftErrors()
    {
        QFETCH(int, status);
        QFETCH(int, expectedStatus);

        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        auto *job = new FakeItemJob(propagator.get(), QStringLiteral("f"));
        job->_item->_httpErrorCode = 500;
        // The abort has to be requested before the job ends, because completion looks at it when
        // it settles the status.
        propagator->requestAbort();
        job->finish(SyncFileItem::Status(status), QStringLiteral("interrupted"));
        QCOMPARE(int(job->_item->_status), expectedStatus);
        if (expectedStatus == SyncFileItem::SoftError) // retried at once on the next run
            QCOMPARE(fixture.journal.errorBlacklistEntry(QStringLiteral("f"))._ignoreDuration, qint64(0));
    }

    void fatalErrorAbortsTheRun()
    {
        PropagationFixture fixture;
        QList<QPointer<FakeItemJob>> jobs;
        auto propagator = propagatorWithJobs(fixture, 6, { FakeItemJob::WithRequest, FakeItemJob::WithRequest }, &jobs);
        QSignalSpy completed(propagator.get(), &LanternaPropagator::itemCompleted);
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        settle();
        QVERIFY(!propagator->isAbortRequested());

        // The fatal error is reported for its own item first and turns into an abort of the whole
        // run within this same call, as the next checks show without turning the loop.
        jobs.at(0)->finish(SyncFileItem::FatalError, QStringLiteral("connection refused"));
        QCOMPARE(completed.count(), 1);
        QVERIFY(propagator->isAbortRequested());
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // The other job had no error of its own. It is stopped by the ordinary deferred abort.
        QCOMPARE(jobs.at(1)->receivedAborts(), QList<PropagatorJob::AbortType> { PropagatorJob::AbortType::Deferred });
    }

    // Bounds read once per process: each row runs this program again with the
    // variables set, and the child checks what it reads.
    void boundsFromTheEnvironment_data()
    {
        QTest::addColumn<QStringList>("environment");
        // minimum,maximum,free space,critical free space[,what the free-space check says]
        QTest::addColumn<QString>("expected");

        QTest::newRow("defaults") << QStringList() << "25,86400,250000000,50000000";
        // Values that are too small do not go below the default: 10 is raised to 25, while 30 in
        // the next row is used as given.
        QTest::newRow("minimum below 26") << QStringList { "LANTERNA_BLACKLIST_TIME_MIN=10" } << "25,86400,250000000,50000000";
        QTest::newRow("minimum 30") << QStringList { "LANTERNA_BLACKLIST_TIME_MIN=30" } << "30,86400,250000000,50000000";
        // A maximum of 0 counts as unset and gives the default of 86400, not a blacklist without
        // any duration.
        QTest::newRow("maximum 0") << QStringList { "LANTERNA_BLACKLIST_TIME_MAX=0" } << "25,86400,250000000,50000000";
        // The maximum may not lie below the minimum, so 20 becomes 25.
        QTest::newRow("maximum below the minimum") << QStringList { "LANTERNA_BLACKLIST_TIME_MAX=20" } << "25,25,250000000,50000000";
        QTest::newRow("unparsable") << QStringList { "LANTERNA_BLACKLIST_TIME_MIN=x", "LANTERNA_CRITICAL_FREE_SPACE_BYTES=abc" }
                                    << "25,86400,250000000,50000000";
        // The critical limit is at most as large as the reserve. Its default of 50000000 is cut to
        // 1000 here.
        QTest::newRow("reserve 1000, critical unset") << QStringList { "LANTERNA_FREE_SPACE_BYTES=1000" } << "25,86400,1000,1000";
        // The reserve is taken as given, even when negative, but the critical limit does not go
        // below 0.
        QTest::newRow("negative reserve") << QStringList { "LANTERNA_FREE_SPACE_BYTES=-5" } << "25,86400,-5,0";
        QTest::newRow("critical below the reserve")
            << QStringList { "LANTERNA_CRITICAL_FREE_SPACE_BYTES=7" } << "25,86400,250000000,7";
        // With extreme reserves the free-space check answers the same on any disk.
        QTest::newRow("no disk is free enough")
            << QStringList { "LANTERNA_FREE_SPACE_BYTES=9000000000000000000", "LANTERNA_CRITICAL_FREE_SPACE_BYTES=1" }
            << "25,86400,9000000000000000000,1,below reserve";
        QTest::newRow("critical on any disk")
            << QStringList { "LANTERNA_FREE_SPACE_BYTES=9000000000000000000", "LANTERNA_CRITICAL_FREE_SPACE_BYTES=9000000000000000000" }
            << "25,86400,9000000000000000000,9000000000000000000,critical";
        // With both limits at 0 no amount of free space lies below them.
        QTest::newRow("no reserve") << QStringList { "LANTERNA_FREE_SPACE_BYTES=0" } << "25,86400,0,0,ok";
    }
    void boundsFromTheEnvironment()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, expected);
        runThisProgram(QStringLiteral("boundsInThisProcess"), environment, expected);
    }
    void boundsInThisProcess()
    {
        // The variable is set only by runThisProgram. In an ordinary run of all tests it is empty,
        // and this function skips itself.
        const QString expected = qEnvironmentVariable("LANTERNA_TEST_EXPECTED");
        if (expected.isEmpty())
            QSKIP("run by boundsFromTheEnvironment");
        QString actual = QStringLiteral("%1,%2,%3,%4")
                             .arg(blacklistMinimumIgnoreDuration())
                             .arg(blacklistMaximumIgnoreDuration())
                             .arg(freeSpaceLimit())
                             .arg(criticalFreeSpaceLimit());
        // Four commas mean five fields, so the row also expects an answer of the free-space check.
        // The other rows leave it out, because with realistic limits the answer would depend on
        // the disk.
        if (expected.count(QLatin1Char(',')) == 4) {
            PropagationFixture fixture;
            auto propagator = fixture.makePropagator(Account::create());
            const DiskSpaceState state = propagator->diskSpaceCheck();
            actual += state == DiskSpaceState::SpaceOk ? QStringLiteral(",ok")
                : state == DiskSpaceState::SpaceCritical ? QStringLiteral(",critical")
                                                         : QStringLiteral(",below reserve");
        }
        QCOMPARE(actual, expected);
    }

    // ---- Options ----

    void chunkSizesBelowOneKeepTheirDefaults_data()
    {
        QTest::addColumn<qint64>("initial");
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("expectedInitial");
        QTest::addColumn<qint64>("expectedMinimum");
        QTest::addColumn<qint64>("expectedMaximum");

        const SyncOptions defaults;
        // Each size is judged on its own: an initial size of 0 falls back to its default, while
        // the valid minimum and maximum next to it are kept.
        QTest::newRow("initial 0") << qint64(0) << qint64(5) << qint64(50) << defaults._initialChunkSize << qint64(5) << qint64(50);
        QTest::newRow("all negative") << qint64(-1) << qint64(-2) << qint64(-3) << defaults._initialChunkSize
                                      << defaults._minChunkSize << defaults._maxChunkSize;
        QTest::newRow("valid sizes stay") << qint64(1) << qint64(1) << qint64(2) << qint64(1) << qint64(1) << qint64(2);
    }
    void chunkSizesBelowOneKeepTheirDefaults()
    {
        QFETCH(qint64, initial);
        QFETCH(qint64, minimum);
        QFETCH(qint64, maximum);
        QFETCH(qint64, expectedInitial);
        QFETCH(qint64, expectedMinimum);
        QFETCH(qint64, expectedMaximum);

        PropagationFixture fixture;
        LanternaPropagator propagator(Account::create(), fixture.dir.path(), QStringLiteral("remote"), &fixture.journal);
        SyncOptions options;
        options._initialChunkSize = initial;
        options._minChunkSize = minimum;
        options._maxChunkSize = maximum;
        propagator.setSyncOptions(options);
        QCOMPARE(propagator.syncOptions()._initialChunkSize, expectedInitial);
        QCOMPARE(propagator.syncOptions()._minChunkSize, expectedMinimum);
        QCOMPARE(propagator.syncOptions()._maxChunkSize, expectedMaximum);
        // The chunk size in use begins at the initial size, after the invalid value was replaced.
        QCOMPARE(propagator.currentChunkSize(), expectedInitial);
    }

    void foldersAndLimitsAreStored()
    {
        PropagationFixture fixture;
        LanternaPropagator plain(Account::create(), QStringLiteral("/tmp/local"), QStringLiteral("remote"), &fixture.journal);
        // A slash is added where it is missing. Paths that already end in one stay as they are,
        // including the remote root "/", which must not become "//".
        QCOMPARE(plain.localRootPath(), QStringLiteral("/tmp/local/"));
        QCOMPARE(plain.remoteRootPath(), QStringLiteral("remote/"));
        LanternaPropagator slashed(Account::create(), QStringLiteral("/tmp/local/"), QStringLiteral("/"), &fixture.journal);
        QCOMPARE(slashed.localRootPath(), QStringLiteral("/tmp/local/"));
        QCOMPARE(slashed.remoteRootPath(), QStringLiteral("/"));

        // In binary this number is the bit above the lower 32 and the value 5, so 5 is what
        // remains.
        plain.setUploadLimit(0x100000005LL); // cut to 32 bits
        plain.setDownloadLimit(-75);
        QCOMPARE(plain.uploadLimit(), 5);
        QCOMPARE(plain.downloadLimit(), -75);
    }

    // A 507 teaches a folder's limit: a later, higher one does not raise it, a
    // finished upload takes its size off, and a folder without one stays unlimited.
    void knownFolderQuotaKeepsTheLowestLimit()
    {
        PropagationFixture fixture;
        LanternaPropagator propagator(Account::create(), fixture.dir.path(), QStringLiteral("remote"), &fixture.journal);
        // The largest value stands for a folder whose limit is not known.
        const qint64 unlimited = std::numeric_limits<qint64>::max();
        const QString folder = QStringLiteral("A/b");

        // Nothing is known about the folder yet. Taking 100 off must neither invent a limit nor
        // lower the value that stands for unlimited.
        propagator.spendFolderQuota(folder, 100);
        QCOMPARE(propagator.knownFolderQuota(folder), unlimited);

        // Of 999 and 5000 the lower one stays. The upload of 100 then brings it to 899.
        propagator.rememberFolderQuota(folder, 999);
        propagator.rememberFolderQuota(folder, 5000);
        QCOMPARE(propagator.knownFolderQuota(folder), qint64(999));
        propagator.spendFolderQuota(folder, 100);
        QCOMPARE(propagator.knownFolderQuota(folder), qint64(899));
        // A limit belongs to the exact folder it was learned for and says nothing about the parent
        // "A".
        QCOMPARE(propagator.knownFolderQuota(QStringLiteral("A")), unlimited);
    }

    // The case test follows the process-wide file-system setting, so each row
    // runs in a process of its own.
    void localFileNameClash_data()
    {
        QTest::addColumn<QString>("casePreserving");
        QTest::addColumn<QString>("expected"); // clash of "name.txt", of "Name.txt"
        QTest::newRow("case-sensitive") << "" << "false,false";
        QTest::newRow("case-preserving") << "1" << "true,false";
    }
    void localFileNameClash()
    {
        QFETCH(QString, casePreserving);
        QFETCH(QString, expected);
        QStringList environment;
        // For an empty value the variable is not set at all, which runThisProgram makes sure of by
        // removing an inherited one.
        if (!casePreserving.isEmpty())
            environment << QStringLiteral("LANTERNA_TEST_CASE_PRESERVING=") + casePreserving;
        runThisProgram(QStringLiteral("localFileNameClashInThisProcess"), environment, expected);
    }
    void localFileNameClashInThisProcess()
    {
        const QString expected = qEnvironmentVariable("LANTERNA_TEST_EXPECTED");
        if (expected.isEmpty())
            QSKIP("run by localFileNameClash");
        PropagationFixture fixture;
        QFile file(fixture.dir.filePath(QStringLiteral("Name.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // What a case-insensitive volume shows: the lower-case name finds the
        // file, whose canonical path has the letters as stored.
        QVERIFY(QFile::link(QStringLiteral("Name.txt"), fixture.dir.filePath(QStringLiteral("name.txt"))));
        auto propagator = fixture.makePropagator(Account::create());
        // The name "name.txt" leads to "Name.txt", so the letters differ and it clashes if the
        // file system is case-preserving. The stored name itself finds no difference and does not
        // clash in either mode.
        const QString actual = QStringLiteral("%1,%2").arg(
            propagator->localFileNameClash(QStringLiteral("name.txt")) ? "true" : "false",
            propagator->localFileNameClash(QStringLiteral("Name.txt")) ? "true" : "false");
        QCOMPARE(actual, expected);
    }

    // ---- Remote deletion ----

    void networkErrorStatus_data()
    {
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<bool>("expectedFollowUp");

        const QByteArray maintenance = "<s:exception>Sabre\\DAV\\Exception\\ServiceUnavailable</s:exception>";
        // A connection that closes once affects the single item. The errors in the next four rows
        // would meet every other request too, so they are fatal and stop the run.
        QTest::newRow("closed") << QNetworkReply::RemoteHostClosedError << 0 << QByteArray() << int(SyncFileItem::NormalError) << false;
        QTest::newRow("refused") << QNetworkReply::ConnectionRefusedError << 0 << QByteArray() << int(SyncFileItem::FatalError) << false;
        QTest::newRow("timed out") << QNetworkReply::TimeoutError << 0 << QByteArray() << int(SyncFileItem::FatalError) << false;
        QTest::newRow("canceled") << QNetworkReply::OperationCanceledError << 0 << QByteArray() << int(SyncFileItem::FatalError) << false;
        QTest::newRow("proxy") << QNetworkReply::UnknownProxyError << 0 << QByteArray() << int(SyncFileItem::FatalError) << false;
        // Qt has no separate error for 412 and 423 and reports both as unknown content errors, so
        // the HTTP status has to tell them apart. Both are soft, but only 423 asks for another run
        // here.
        QTest::newRow("412") << QNetworkReply::UnknownContentError << 412 << QByteArray() << int(SyncFileItem::SoftError) << false;
        QTest::newRow("423") << QNetworkReply::UnknownContentError << 423 << QByteArray() << int(SyncFileItem::SoftError) << true;
        // The exception name in the body marks maintenance, which stops the whole run. In the next
        // row the text about storage outweighs the same name, since just a part of the server is
        // affected.
        QTest::newRow("503 in maintenance") << QNetworkReply::ServiceUnavailableError << 503 << maintenance
                                            << int(SyncFileItem::FatalError) << false;
        QTest::newRow("503 storage away") << QNetworkReply::ServiceUnavailableError << 503
                                          << maintenance + "Storage is temporarily not available" << int(SyncFileItem::NormalError) << false;
        QTest::newRow("503 without body") << QNetworkReply::ServiceUnavailableError << 503 << QByteArray()
                                          << int(SyncFileItem::NormalError) << false;
        QTest::newRow("403") << QNetworkReply::ContentAccessDenied << 403 << QByteArray() << int(SyncFileItem::NormalError) << false;
    }
    void networkErrorStatus()
    {
        QFETCH(QNetworkReply::NetworkError, error);
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedStatus);
        QFETCH(bool, expectedFollowUp);

        bool followUp = false;
        QCOMPARE(int(itemStatusForNetworkError(error, httpStatus, &followUp, body)), expectedStatus);
        QCOMPARE(followUp, expectedFollowUp);
        // The shorter call passes no body, so it can be compared only for the rows that have none.
        if (body.isEmpty()) // no flag given: nothing to set
            QCOMPARE(int(itemStatusForNetworkError(error, httpStatus)), expectedStatus);
    }

    void remoteDelete_data()
    {
        QTest::addColumn<int>("answer"); // HTTP status; 0: see the fault
        QTest::addColumn<int>("fault"); // 0 none, 1 connection closed, 2 connection refused
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<bool>("expectedFollowUp");
        QTest::addColumn<bool>("expectedRemoved");
        QTest::addColumn<QString>("expectedError");

        const int success = SyncFileItem::Success;
        QTest::newRow("204") << 204 << 0 << false << success << false << true << "";
        QTest::newRow("404 counts as deleted") << 404 << 0 << false << success << false << true << "";
        QTest::newRow("204 of a folder") << 204 << 0 << true << success << false << true << "";
        // Another success code is not enough: the deletion counts as failed, and the journal keeps
        // its record.
        QTest::newRow("200 is the wrong code") << 200 << 0 << false << int(SyncFileItem::NormalError) << false << false
                                               << "Wrong HTTP code returned by server. Expected 204, but received \"200 OK\".";
        QTest::newRow("423 locked") << 423 << 0 << false << int(SyncFileItem::SoftError) << true << false << "";
        // For a deletion 412 does ask for another run, unlike the plain mapping tested in
        // networkErrorStatus. The file changed after discovery, and the next run has to pick that
        // up.
        QTest::newRow("412 changed meanwhile") << 412 << 0 << false << int(SyncFileItem::SoftError) << true << false << "";
        QTest::newRow("503") << 503 << 0 << false << int(SyncFileItem::NormalError) << false << false << "";
        QTest::newRow("connection closed") << 0 << 1 << false << int(SyncFileItem::NormalError) << false << false << "";
        QTest::newRow("connection refused") << 0 << 2 << false << int(SyncFileItem::FatalError) << false << false << "";
        // Something that is already gone on the server has reached the wanted state, so the
        // journal record is removed just as after a 204.
        QTest::newRow("404 of a folder") << 404 << 0 << true << success << false << true << "";
        QTest::newRow("423 on a folder") << 423 << 0 << true << int(SyncFileItem::SoftError) << true << false << "";
        // A folder is checked before it is deleted, so here the refused connection already hits
        // that check and gives the same fatal result.
        QTest::newRow("folder check refused") << 0 << 2 << true << int(SyncFileItem::FatalError) << false << false << "";
    }
    void remoteDelete()
    {
        QFETCH(int, answer);
        QFETCH(int, fault);
        QFETCH(bool, isDirectory);
        QFETCH(int, expectedStatus);
        QFETCH(bool, expectedFollowUp);
        QFETCH(bool, expectedRemoved);
        QFETCH(QString, expectedError);

        DavFixture dav;
        if (isDirectory) {
            QVERIFY(dav.tree.addFolder(QStringLiteral("gone")));
            // The folder gets content, so that the test covers a removal together with what lies
            // below.
            QVERIFY(dav.tree.addFile(QStringLiteral("gone/inside"), "x"));
        } else {
            QVERIFY(dav.tree.addFile(QStringLiteral("gone"), "x"));
        }
        if (fault == 2)
            dav.http.stop(); // nothing listens on the port any more
        else if (fault == 1)
            dav.http.faults().add(Fault::closeConnection(), {}, FaultInjector::Always); // Qt resends once closed
        else if (answer != 204)
            dav.dav.overrideAnswer("DELETE", QStringLiteral("gone"), HttpResponse::withStatus(answer));

        PropagationFixture fixture;
        QVERIFY(fixture.journal.setFileRecord(recordAt(QStringLiteral("gone"), isDirectory ? ItemTypeDirectory : ItemTypeFile)));
        // This record is written even when "gone" is a file. It then has to survive, which shows
        // that the journal removes a whole subtree only for a folder.
        QVERIFY(fixture.journal.setFileRecord(recordAt(QStringLiteral("gone/inside"))));
        QVERIFY(fixture.journal.setFileRecord(recordAt(QStringLiteral("kept"))));

        auto propagator = fixture.makePropagator(dav.account);
        QSignalSpy completed(propagator.get(), &LanternaPropagator::itemCompleted);
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        SyncFileItemPtr item = itemFromText(isDirectory ? QStringLiteral("gone REMOVE Up dir") : QStringLiteral("gone REMOVE Up"));
        // The etag must match the server's, or the deletion would be refused as outdated before
        // the row's own answer could matter.
        if (fault == 0)
            item->_etag = dav.tree.find(QStringLiteral("gone"))->etag; // what discovery saw
        propagator->start({ item });
        QVERIFY(finished.wait(20000));
        QCOMPARE(completed.count(), 1);
        QCOMPARE(int(item->_status), expectedStatus);
        QCOMPARE(propagator->isFollowUpNeeded(), expectedFollowUp);
        // A job that has ended must not stay listed as active, whether its request succeeded or
        // failed.
        QVERIFY(propagator->activeJobs().isEmpty());
        if (!expectedError.isEmpty())
            QCOMPARE(item->_errorString, expectedError);
        if (fault == 0) {
            QCOMPARE(int(item->_httpErrorCode), answer);
            // The last request is the one of interest, because a folder's deletion is preceded by
            // its etag check.
            const HttpRequest request = dav.http.requests().constLast();
            QCOMPARE(request.verb, QByteArray("DELETE"));
            QCOMPARE(item->_requestId, request.header("X-Request-ID"));
            // An overridden answer comes in place of the real deletion, so for 404 the entry is
            // still in the tree although the item counts as deleted. Only the 204 rows really
            // remove it.
            QCOMPARE(dav.tree.exists(QStringLiteral("gone")), answer != 204);
        }

        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("gone"), &record));
        QCOMPARE(record.isValid(), !expectedRemoved);
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("gone/inside"), &record));
        // The record below "gone" disappears only if the deletion succeeded and "gone" was a
        // folder.
        QCOMPARE(record.isValid(), !(expectedRemoved && isDirectory));
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("kept"), &record));
        QVERIFY(record.isValid());
    }

    void remoteDeleteIsQuickForFilesOnly()
    {
        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        // createJob hands the job to its caller, so it is held in a unique_ptr here. Being
        // declared after the propagator, the jobs are destroyed before it.
        std::unique_ptr<PropagateItemJob> file(propagator->createJob(itemFromText(QStringLiteral("a REMOVE Up"))));
        std::unique_ptr<PropagateItemJob> folder(propagator->createJob(itemFromText(QStringLiteral("a REMOVE Up dir"))));
        QVERIFY(qobject_cast<PropagateRemoteDelete *>(file.get()));
        QVERIFY(file->isQuickJob());
        QVERIFY(!folder->isQuickJob());

        QSignalSpy aborted(file.get(), &PropagatorJob::abortFinished);
        file->abort(PropagatorJob::AbortType::Deferred); // nothing running: answered at once
        QCOMPARE(aborted.count(), 1);
    }

    void createJobRows_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("expectedClass"); // empty: no job

        QTest::newRow("remove up") << "a REMOVE Up" << "LNT::PropagateRemoteDelete";
        // A removal needs no direction to become a remote deletion.
        QTest::newRow("remove without direction") << "a REMOVE None dir" << "LNT::PropagateRemoteDelete";
        QTest::newRow("ignore") << "a IGNORE None" << "LNT::PropagateIgnoreJob";
        // No instruction, and a mere metadata update in the next row, give a null pointer, which
        // callers have to expect.
        QTest::newRow("none") << "a NONE None" << "";
        QTest::newRow("metadata only") << "a UPDATE_METADATA None dir" << "";
    }
    void createJobRows()
    {
        QFETCH(QString, item);
        QFETCH(QString, expectedClass);

        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(Account::create());
        std::unique_ptr<PropagateItemJob> job(propagator->createJob(itemFromText(item)));
        // A missing job is turned into an empty name, which equals the empty expectation of the
        // row. The class name from the meta object includes the namespace.
        QCOMPARE(job ? QString::fromLatin1(job->metaObject()->className()) : QString(), expectedClass);
    }

    // A file is deleted only while it still has the etag discovery saw.
    void fileDeletionCarriesTheEtag_data()
    {
        QTest::addColumn<QByteArray>("itemEtag");
        QTest::addColumn<QByteArray>("expectedIfMatch"); // empty: no header
        // The item stores the etag without quotes, and the header adds them: abc is sent as "abc".
        QTest::newRow("etag") << QByteArray("abc") << QByteArray("\"abc\"");
        QTest::newRow("no etag") << QByteArray() << QByteArray();
        // The placeholder is no etag the server ever gave out. Sent as a condition it would not
        // match, and the file could not be deleted.
        QTest::newRow("placeholder etag") << QByteArray("empty_etag") << QByteArray();
    }
    void fileDeletionCarriesTheEtag()
    {
        QFETCH(QByteArray, itemEtag);
        QFETCH(QByteArray, expectedIfMatch);

        TestServer server;
        QVERIFY(server.start());
        // The answer is prepared before the run, as this server has no tree behind it and only
        // returns what was queued.
        server.enqueueResponse(HttpResponse::withStatus(204));
        PropagationFixture fixture;
        auto propagator = fixture.makePropagator(makeAccount(server));
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        SyncFileItemPtr item = itemFromText(QStringLiteral("a REMOVE Up"));
        item->_etag = itemEtag;
        propagator->start({ item });
        QVERIFY(finished.wait(20000));
        QCOMPARE(server.requests().size(), 1);
        // The presence of the header is checked as well as its value, because an empty header and
        // a missing one would both compare equal to an empty text.
        QCOMPARE(server.requests().at(0).hasHeader("If-Match"), !expectedIfMatch.isEmpty());
        QCOMPARE(server.requests().at(0).header("If-Match"), expectedIfMatch);
    }

    // An item that changed on the server after discovery is not deleted; the
    // next run, which the propagator asks for, brings the change down.
    void changedOnTheServerSurvives_data()
    {
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<QString>("change"); // "" none, "write" new content, "add" a new file inside

        QTest::newRow("unchanged file is deleted") << false << "";
        QTest::newRow("file with new content survives") << false << "write";
        QTest::newRow("unchanged folder is deleted") << true << "";
        QTest::newRow("folder that gained a file survives") << true << "add";
        QTest::newRow("folder whose file changed survives") << true << "write";
    }
    void changedOnTheServerSurvives()
    {
        QFETCH(bool, isDirectory);
        QFETCH(QString, change);

        DavFixture dav;
        // For a folder the change happens to a file inside it, while the item to delete is the
        // folder itself.
        const QString changed = isDirectory ? QStringLiteral("a/file") : QStringLiteral("a");
        if (isDirectory)
            QVERIFY(dav.tree.addFolder(QStringLiteral("a")));
        QVERIFY(dav.tree.addFile(changed, "old"));
        SyncFileItemPtr item = itemFromText(isDirectory ? QStringLiteral("a REMOVE Up dir") : QStringLiteral("a REMOVE Up"));
        // The etag is read before the change below. Read afterwards it would already be the new
        // one, and the deletion would go through.
        item->_etag = dav.tree.find(QStringLiteral("a"))->etag; // what discovery saw

        if (change == QLatin1String("write")) {
            // writeFile takes its content from a file, so that file is prepared in a folder of its
            // own, away from both the server's tree and the sync folder.
            QTemporaryDir source;
            QFile content(source.filePath(QStringLiteral("content")));
            QVERIFY(content.open(QIODevice::WriteOnly));
            content.write("new content");
            content.close();
            QVERIFY(dav.tree.writeFile(changed, content.fileName(), 1700000000, 1700000000));
        } else if (change == QLatin1String("add")) {
            QVERIFY(dav.tree.addFile(QStringLiteral("a/added"), "from another client"));
        }

        PropagationFixture fixture;
        QVERIFY(fixture.journal.setFileRecord(recordAt(QStringLiteral("a"), isDirectory ? ItemTypeDirectory : ItemTypeFile)));
        auto propagator = fixture.makePropagator(dav.account);
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        propagator->start({ item });
        QVERIFY(finished.wait(20000));

        QList<QByteArray> verbs;
        for (const HttpRequest &request : dav.http.requests())
            verbs << request.verb;
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("a"), &record));
        if (change.isEmpty()) {
            QCOMPARE(int(item->_status), int(SyncFileItem::Success));
            QVERIFY(!dav.tree.exists(QStringLiteral("a")));
            QVERIFY(!record.isValid());
            // Nothing is left to do after a deletion that went through, so no further run is asked
            // for.
            QVERIFY(!propagator->isFollowUpNeeded());
        } else {
            QCOMPARE(int(item->_status), int(SyncFileItem::SoftError));
            QVERIFY(dav.tree.exists(changed));
            // The record has to stay, as the item still exists on the server and was not deleted.
            QVERIFY(record.isValid());
            QVERIFY(propagator->isFollowUpNeeded());
            QVERIFY(finished.at(0).at(0).toBool()); // a SoftError: the run itself went well
        }
        if (isDirectory) {
            // One etag check; the DELETE only when the folder is unchanged, and
            // never with "If-Match", which the server refuses on a folder.
            QCOMPARE(verbs.first(), QByteArray("PROPFIND"));
            // Depth 0 asks for the folder alone. That is enough, because its etag also changes
            // when something inside it does, as the rows with "add" and "write" show.
            QCOMPARE(dav.http.requests().first().header("Depth"), QByteArray("0"));
            QCOMPARE(verbs.contains("DELETE"), change.isEmpty());
        } else {
            // A file needs no check beforehand. A single DELETE carries the etag as its condition,
            // and the server compares and deletes in one step.
            QCOMPARE(verbs, QList<QByteArray> { "DELETE" });
            QCOMPARE(dav.http.requests().first().header("If-Match"), '"' + item->_etag + '"');
        }
    }
};

// The tests need an event loop and the program's own path but no GUI, so the main function creates
// a QCoreApplication. The moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(TestPropagatorCore)
#include "testpropagatorcore.moc"
