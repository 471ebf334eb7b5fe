#include "networkfixture.h"

#include "networkjobmanager.h"

using namespace LNT;
using namespace LNT::Test;

namespace {
/// A job that notes when the job starter started it, then sends a GET.
class RecordingJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    RecordingJob(AccountPtr account, const QUrl &url, QList<qint64> *starts, const QElapsedTimer *clock)
        : AbstractNetworkJob(account, url.path())
        , _url(url)
        , _starts(starts)
        , _clock(clock)
    {
    }

protected:
    void startRequest() override
    {
        _starts->append(_clock->elapsed());
        sendRequest("GET", _url);
        AbstractNetworkJob::startRequest();
    }
    bool finished() override { return true; }

private:
    QUrl _url;
    QList<qint64> *_starts;
    const QElapsedTimer *_clock;
};
} // namespace

// The per-account job starter: rate limit per one-second window, first-in
// first-out queue, high-priority bypass, and queued jobs that disappear.
class TestNetworkJobManager : public QObject
{
    Q_OBJECT

    TestServer _server;
    AccountPtr _account;
    QList<qint64> _starts;
    QElapsedTimer _clock;

    RecordingJob *makeJob(const QString &path)
    {
        return new RecordingJob(_account, _server.url(path), &_starts, &_clock);
    }

private slots:
    void init()
    {
        QVERIFY(_server.start());
        _server.router().setFallback([](const HttpRequest &) { return HttpResponse::ok("x"); });
        _account = makeAccount(_server);
        _starts.clear();
        _clock.start();
    }
    void cleanup()
    {
        _account.reset();
        _server.stop();
    }

    void rateLimitStartsJobsAcrossTicks()
    {
        _account->jobManager()->setRateLimit(2);
        for (int i = 0; i < 5; ++i)
            makeJob(QStringLiteral("/job/%1").arg(i))->start();
        // 2 at once, 2 on the next tick, 1 on the tick after: the count stops at 4
        // until another window opens. The time between two ticks is not checked: on a
        // busy machine a late tick is followed by one that comes early.
        QCOMPARE(_starts.size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(_starts.size(), 4, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(_starts.size(), 5, 5000);
        QVERIFY(_server.waitForRequests(5));
        QVERIFY(_starts[2] - _starts[1] > 0);
        QVERIFY(_starts[3] - _starts[2] < 200);
        // First in, first out.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(_server.requests().at(i).path(), QStringLiteral("/job/%1").arg(i));
    }

    void highPriorityBypassesTheQueue()
    {
        _account->jobManager()->setRateLimit(1);
        makeJob(QStringLiteral("/first"))->start();
        RecordingJob *queued = makeJob(QStringLiteral("/queued"));
        QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("Too many requests. Queing request: %1").arg(queued->jobId())));
        queued->start();
        QCOMPARE(_starts.size(), 1);
        makeJob(QStringLiteral("/urgent"))->startWithHighPriority();
        QCOMPARE(_starts.size(), 2);
        QVERIFY(_server.waitForRequests(2));
        QCOMPARE(_server.requests().at(1).path(), QStringLiteral("/urgent"));
        QTRY_COMPARE_WITH_TIMEOUT(_starts.size(), 3, 5000);
    }

    void raisedLimitKeepsQueueOrder()
    {
        _account->jobManager()->setRateLimit(1);
        makeJob(QStringLiteral("/a"))->start();
        makeJob(QStringLiteral("/b"))->start();
        _account->jobManager()->setRateLimit(10);
        // Below the new limit, yet behind the waiting job.
        makeJob(QStringLiteral("/c"))->start();
        QCOMPARE(_starts.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(_starts.size(), 3, 5000);
        QVERIFY(_server.waitForRequests(3));
        QCOMPARE(_server.requests().at(1).path(), QStringLiteral("/b"));
        QCOMPARE(_server.requests().at(2).path(), QStringLiteral("/c"));
    }

    void queuedJobDeletedBeforeItsTurn()
    {
        _account->jobManager()->setRateLimit(1);
        makeJob(QStringLiteral("/first"))->start();
        RecordingJob *doomed = makeJob(QStringLiteral("/doomed"));
        doomed->start();
        makeJob(QStringLiteral("/last"))->start();
        QCOMPARE(_starts.size(), 1);
        delete doomed;
        // The deleted job neither runs nor uses up the window of the next one.
        QTRY_COMPARE_WITH_TIMEOUT(_starts.size(), 2, 5000);
        QVERIFY(_server.waitForRequests(2));
        QCOMPARE(_server.requests().at(1).path(), QStringLiteral("/last"));
        QTest::qWait(1200);
        QCOMPARE(_starts.size(), 2);
    }

    void jobBehindOnlyDeletedJobsStartsAtOnce()
    {
        _account->jobManager()->setRateLimit(1);
        makeJob(QStringLiteral("/first"))->start();
        RecordingJob *doomed = makeJob(QStringLiteral("/doomed"));
        doomed->start();
        delete doomed;
        _account->jobManager()->setRateLimit(10);
        makeJob(QStringLiteral("/next"))->start();
        QCOMPARE(_starts.size(), 2);
        QVERIFY(_server.waitForRequests(2));
        QCOMPARE(_server.requests().at(1).path(), QStringLiteral("/next"));
    }

    void queuedJobWhoseTimerFiresStillRuns()
    {
        _account->jobManager()->setRateLimit(1);
        makeJob(QStringLiteral("/first"))->start();
        QPointer<RecordingJob> waiting = makeJob(QStringLiteral("/waiting"));
        waiting->start();
        // Activity of other transfers starts the timer of every job of the account.
        waiting->setTimeout(10);
        QTest::qWait(100);
        QVERIFY2(waiting, "a queued job must not vanish without its final signal");
        QVERIFY(!waiting->timedOut());
        QTRY_COMPARE_WITH_TIMEOUT(_starts.size(), 2, 5000);
        QVERIFY(_server.waitForRequests(2));
        QCOMPARE(_server.requests().at(1).path(), QStringLiteral("/waiting"));
    }

    void jobDeletedWhilePendingEventsRunIsNotStarted()
    {
        RecordingJob *job = makeJob(QStringLiteral("/never"));
        // Deleted by an event that the starter delivers before deciding.
        QMetaObject::invokeMethod(job, [job] { delete job; }, Qt::QueuedConnection);
        job->start();
        QCOMPARE(_starts.size(), 0);
    }
};

QTEST_MAIN(TestNetworkJobManager)
#include "testnetworkjobmanager.moc"
