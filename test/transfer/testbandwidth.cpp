/*
 * Checks how the bandwidth manager of a propagator shares an upload or download limit among the
 * registered transfers, and how the upload device reads a window of a file. The fixture switches
 * the automatic ticks off, so a test calls absoluteLimitTimerExpired() itself to hand out a new
 * quota, then reads or spends and looks at what is left. Test files repeat the alphabet, which
 * lets the bytes read tell their offset. No server takes part: the download jobs here are
 * registered with the manager but not started.
 */
#include "account.h"
#include "bandwidthmanager.h"
#include "getfilejob.h"
#include "lanternapropagator.h"
#include "syncjournaldb.h"
#include "uploaddevice.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace LNT;

namespace {

/// A download job that never sends anything: it stands for a registered
/// transfer and counts the nudges it gets.
class IdleGetJob : public GETJob
{
    Q_OBJECT
public:
    explicit IdleGetJob(AccountPtr account)
        : GETJob(account, QStringLiteral("/idle"), nullptr)
    {
    }
    qint64 currentDownloadPosition() override { return 0; }
    int nudges = 0;

public slots:
    // Counts a nudge without reading, so a test can compare the number before and after a tick.
    void slotReadyRead() { ++nudges; }

protected:
    bool finished() override { return true; }
};

/// A propagator on a journal in a temporary folder, with ticks the test drives.
struct BandwidthFixture
{
    // The members are built in the order of their declaration, whatever this list says: the folder
    // must exist before the journal gets a path in it, and the journal before the propagator gets
    // its address.
    BandwidthFixture()
        : journal(dir.filePath(QStringLiteral(".sync_test.db")))
        , propagator(Account::create(), dir.path(), QStringLiteral("/"), &journal)
    {
        // A tick from a timer between two checks would refill the quota and change the numbers.
        propagator.bandwidthManager().setAutomaticTicks(false);
    }

    BandwidthManager &manager() { return propagator.bandwidthManager(); }

    QString writeFile(const QString &name, qint64 size)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray content(size, 'u');
        // Offset i holds letter i % 26, so offset 500 holds 'g': 500 = 19 * 26 + 6.
        for (qint64 i = 0; i < size; ++i)
            content[i] = char('a' + i % 26);
        file.write(content);
        return path;
    }

    QTemporaryDir dir;
    SyncJournalDb journal;
    LanternaPropagator propagator;
};

/// Records everything logged on the bandwidth category.
struct BandwidthLog
{
    BandwidthLog()
    {
        // The list is static because a message handler is a plain function and cannot hold a
        // reference to this object; it is cleared here so that lines of an earlier test do not
        // count.
        lines().clear();
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &message) {
            // Messages of other categories are dropped, not passed to the previous handler.
            if (QByteArray(context.category) == "sync.bandwidthmanager")
                lines().append(message);
        });
    }
    ~BandwidthLog() { qInstallMessageHandler(previous); }
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }
    QtMessageHandler previous;
};

// Runs several rounds of the event loop, since handling one event may post another; nudges that
// travel through the loop have then arrived before a test counts them.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestBandwidth : public QObject
{
    Q_OBJECT

private slots:
    void limitsAreUnsigned32Bits_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<qint64>("seen");
        QTest::addColumn<bool>("limited");
        QTest::newRow("none") << qint64(0) << qint64(0) << false;
        QTest::newRow("100000") << qint64(100000) << qint64(100000) << true;
        // -1 wraps round to 2^32 - 1 = 4294967295 and so counts as a very high limit, not as none.
        QTest::newRow("-1") << qint64(-1) << qint64(4294967295) << true;
    }
    void limitsAreUnsigned32Bits()
    {
        QFETCH(qint64, limit);
        QFETCH(qint64, seen);
        QFETCH(bool, limited);
        BandwidthFixture fixture;
        // Registered before the limit is set, so the new limit must also reach a device that
        // already exists.
        UploadDevice device(fixture.writeFile(QStringLiteral("f"), 10), 0, 10, &fixture.manager());
        BandwidthLog log;
        fixture.propagator.setUploadLimit(limit);
        fixture.propagator.setDownloadLimit(limit);
        QCOMPARE(fixture.manager().currentUploadLimit(), seen);
        QCOMPARE(fixture.manager().currentDownloadLimit(), seen);
        // The quota is filled as the limit is set, without waiting for a tick.
        QCOMPARE(fixture.manager().currentUploadQuota(), seen);
        QCOMPARE(device.isBandwidthLimited(), limited);
        QCOMPARE(BandwidthLog::lines().filter(QStringLiteral("Upload Bandwidth limit changed to:")).size(), limit == 0 ? 0 : 1);

        // The same limit again: nothing logged.
        BandwidthLog::lines().clear();
        fixture.propagator.setUploadLimit(limit);
        fixture.propagator.setDownloadLimit(limit);
        QVERIFY(BandwidthLog::lines().isEmpty());
    }

    void registrationAndRemoval()
    {
        BandwidthFixture fixture;
        fixture.propagator.setUploadLimit(1000);
        auto device = std::make_unique<UploadDevice>(fixture.writeFile(QStringLiteral("f"), 10), 0, 10, &fixture.manager());
        QVERIFY(device->isBandwidthLimited()); // registered while a limit is set
        QCOMPARE(fixture.manager().uploadDevices().size(), 1);
        device.reset();
        QVERIFY(fixture.manager().uploadDevices().isEmpty());

        // A device read to its end removes itself.
        UploadDevice whole(fixture.writeFile(QStringLiteral("g"), 3), 0, 3, &fixture.manager());
        QVERIFY(whole.open(QIODevice::ReadOnly));
        // Hands the device a share to read from; with a limit of 1000, one tick covers the three
        // bytes.
        fixture.manager().absoluteLimitTimerExpired();
        QCOMPARE(whole.readAll(), QByteArray("abc"));
        char byte;
        // -1 means the end. 0 would mean that the device is held back until the next tick.
        QCOMPARE(whole.read(&byte, 1), qint64(-1));
        QVERIFY(fixture.manager().uploadDevices().isEmpty());

        // A destroyed download job is removed too.
        auto job = new IdleGetJob(fixture.propagator.account());
        fixture.manager().registerDownloadJob(job);
        QCOMPARE(fixture.manager().downloadJobs().size(), 1);
        // Deleted directly and not later through the event loop, so the manager's list must be
        // right as soon as the destructor is done.
        delete job;
        QVERIFY(fixture.manager().downloadJobs().isEmpty());
    }

    void ticksNudgeOnlyLimitedDirections()
    {
        BandwidthFixture fixture;
        IdleGetJob job(fixture.propagator.account());
        fixture.manager().registerDownloadJob(&job);
        settle();
        // Registering may nudge the job as well, so the count is taken after things have settled
        // and serves as the base for the comparison.
        const int afterRegistration = job.nudges;
        BandwidthLog log;
        fixture.manager().absoluteLimitTimerExpired();
        settle();
        QCOMPARE(job.nudges, afterRegistration); // no limit: the tick does nothing
        QVERIFY(BandwidthLog::lines().isEmpty());

        fixture.propagator.setDownloadLimit(5000);
        QVERIFY(job.isBandwidthLimited());
        settle();
        const int afterLimit = job.nudges;
        fixture.manager().absoluteLimitTimerExpired();
        settle();
        QCOMPARE(job.nudges, afterLimit + 1);
        fixture.manager().unregisterDownloadJob(&job);
    }

    // Within one tick a limited device hands out at most its share of the quota,
    // then 0 until the next tick; the share is even among the devices.
    void uploadThrottling()
    {
        BandwidthFixture fixture;
        const QString path = fixture.writeFile(QStringLiteral("f"), 10000);
        fixture.propagator.setUploadLimit(1000);
        UploadDevice first(path, 0, 10000, &fixture.manager());
        UploadDevice second(path, 0, 10000, &fixture.manager());
        QVERIFY(first.open(QIODevice::ReadOnly));
        QVERIFY(second.open(QIODevice::ReadOnly));
        fixture.manager().absoluteLimitTimerExpired();

        QByteArray buffer(4000, '\0');
        // 1000 bytes for two devices make 500 each, although 4000 are asked for.
        QCOMPARE(first.read(buffer.data(), 4000), qint64(500));
        QCOMPARE(first.read(buffer.data(), 4000), qint64(0));
        QCOMPARE(second.read(buffer.data(), 4000), qint64(500));
        QCOMPARE(fixture.manager().currentUploadQuota(), qint64(0));

        QSignalSpy readyRead(&first, &QIODevice::readyRead);
        fixture.manager().absoluteLimitTimerExpired();
        // wait() misses a signal that came before it began, and the count covers that case.
        QVERIFY(readyRead.wait(1000) || readyRead.count() > 0);
        QCOMPARE(first.read(buffer.data(), 4000), qint64(500));
        QCOMPARE(QByteArray(buffer.constData(), 3), QByteArray("ghi")); // bytes 500..502 of the pattern

        // Without a limit nothing is held back.
        fixture.propagator.setUploadLimit(0);
        // No tick in between: lifting the limit takes effect on the next read.
        QCOMPARE(first.read(buffer.data(), 4000), qint64(4000));
    }

    void downloadThrottling()
    {
        BandwidthFixture fixture;
        fixture.propagator.setDownloadLimit(2000);
        IdleGetJob a(fixture.propagator.account());
        IdleGetJob b(fixture.propagator.account());
        fixture.manager().registerDownloadJob(&a);
        fixture.manager().registerDownloadJob(&b);
        fixture.manager().absoluteLimitTimerExpired();
        // 2000 bytes for two jobs make 1000 each. What one job spends leaves the other's allowance
        // alone, and the next tick fills the share up again without adding to an unused rest.
        QCOMPARE(fixture.manager().downloadAllowance(&a), qint64(1000));
        fixture.manager().spendDownload(&a, 1000);
        QCOMPARE(fixture.manager().downloadAllowance(&a), qint64(0));
        QCOMPARE(fixture.manager().downloadAllowance(&b), qint64(1000));
        fixture.manager().absoluteLimitTimerExpired();
        QCOMPARE(fixture.manager().downloadAllowance(&a), qint64(1000));
        fixture.manager().unregisterDownloadJob(&a);
        fixture.manager().unregisterDownloadJob(&b);
    }

    // --- The upload device ---

    void uploadDeviceWindows_data()
    {
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("shrinkTo");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("middle") << qint64(26) << qint64(2) << qint64(3) << qint64(-1) << QByteArray("cde");
        // A start behind the end gives an empty window: opening succeeds and the size is 0.
        QTest::newRow("past the end") << qint64(10) << qint64(20) << qint64(5) << qint64(-1) << QByteArray();
        // The window covers offsets 20 to 25, but the file is cut to 22 bytes, so 'u' and 'v'
        // remain.
        QTest::newRow("file shrank") << qint64(26) << qint64(20) << qint64(6) << qint64(22) << QByteArray("uv");
    }
    void uploadDeviceWindows()
    {
        QFETCH(qint64, fileSize);
        QFETCH(qint64, start);
        QFETCH(qint64, size);
        QFETCH(qint64, shrinkTo);
        QFETCH(QByteArray, expected);
        BandwidthFixture fixture;
        const QString path = fixture.writeFile(QStringLiteral("f"), fileSize);
        UploadDevice device(path, start, size, &fixture.manager());
        // Cut between construction and opening, so the size given to the constructor is out of
        // date and open() has to go by the file itself.
        if (shrinkTo >= 0)
            QFile::resize(path, shrinkTo);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QCOMPARE(device.size(), qint64(expected.size()));
        QCOMPARE(device.readAll(), expected);
        QVERIFY(device.atEnd());
        char byte;
        QCOMPARE(device.read(&byte, 1), qint64(-1));
    }

    void uploadDeviceRefusesWrites_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("write only") << int(QIODevice::WriteOnly);
        QTest::newRow("read write") << int(QIODevice::ReadWrite);
    }
    void uploadDeviceRefusesWrites()
    {
        QFETCH(int, mode);
        BandwidthFixture fixture;
        const QString path = fixture.writeFile(QStringLiteral("f"), 5);
        UploadDevice device(path, 0, 5, &fixture.manager());
        QVERIFY(!device.open(QIODevice::OpenMode(mode)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Opening a QFile with WriteOnly empties it, so the intact content shows that the refusal
        // came before the file was touched.
        QCOMPARE(file.readAll(), QByteArray("abcde"));
    }

    void uploadDeviceSeek()
    {
        BandwidthFixture fixture;
        // The window is "cdefg", and positions count from its start: 1 is 'd'. Position 5, just
        // behind the last byte, is allowed and is the end; 6 is refused and leaves the position as
        // it was.
        UploadDevice device(fixture.writeFile(QStringLiteral("f"), 10), 2, 5, &fixture.manager());
        QVERIFY(device.open(QIODevice::ReadOnly));
        QVERIFY(device.seek(1));
        QVERIFY(!device.seek(6));
        QCOMPARE(device.pos(), qint64(1));
        QCOMPARE(device.read(2), QByteArray("de"));
        QVERIFY(device.seek(5));
        QVERIFY(device.atEnd());
    }

    void uploadProgressIgnoresTheEnd()
    {
        BandwidthFixture fixture;
        UploadDevice device(fixture.writeFile(QStringLiteral("f"), 10), 0, 10, &fixture.manager());
        device.slotJobUploadProgress(7, 10);
        // A report of 0 of 0 must not set the progress back.
        device.slotJobUploadProgress(0, 0);
        QCOMPARE(device.reportedProgress(), qint64(7));
    }
};

QTEST_GUILESS_MAIN(TestBandwidth)
#include "testbandwidth.moc"
