// A program whose sync run ends while a local listing of the run still waits on
// the thread pool must exit. The run's Vfs holds the account, whose network
// access manager goes with deleteLater: if anything queued on the program's
// thread held the last reference to the Vfs when the application object goes,
// that deleteLater would post an event while Qt holds the lock of the posted
// events, and the program would hang in its last line.
//
// Each case runs the program in a child process (this executable again) that
// fills the global pool's only thread until its event loop has returned, and
// waits for the child to exit.

#include "account.h"
#include "networkfixture.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "vfs.h"

#include <QProcess>
#include <QSemaphore>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

using namespace LNT;

namespace {

const char childVariable[] = "LANTERNA_ENGINE_EXIT_CHILD";

/// How the child's run ends while its root listing waits for a pool thread.
enum class RunEnd {
    ServerUnreachable, ///< the root folder's listing fails: a fatal error ends the run
    Aborted, ///< the host aborts the run in discovery
};

/// A URL on 127.0.0.1 where nothing listens: a port just given back.
QUrl unreachableUrl()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return {};
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
}

/// The child: a host as examples/host is one, with the objects of the sync
/// declared after the application object and so released before it.
int childMain(int argc, char **argv, RunEnd runEnd)
{
    QCoreApplication application(argc, argv);
    // The only pool thread is busy until the event loop has returned: the
    // run's local listing cannot start before the run ends.
    QSemaphore poolReleased;
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->start([&poolReleased] { poolReleased.acquire(); });

    int exitCode = 1;
    {
        QTemporaryDir folder;
        if (!folder.isValid())
            return 3;
        const QString localFolder = folder.path() + QLatin1Char('/');
        AccountPtr account = Account::create();
        account->setCredentials(new Test::TestCredentials);
        account->setUrl(unreachableUrl());
        SyncJournalDb journal(localFolder + QStringLiteral(".sync_test.db"));

        QSharedPointer<Vfs> vfs(new VfsOff(nullptr));
        VfsSetupParams params;
        params.localPath = localFolder;
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.journal = &journal;
        QString error;
        if (!vfs->start(params, error))
            return 4;

        SyncEngine engine(account, localFolder, QStringLiteral("/"), &journal);
        SyncOptions options;
        options._vfs = vfs;
        engine.setOptions(options);
        bool runFailed = false;
        QObject::connect(&engine, &SyncEngine::finished, &application, [&runFailed](bool success) {
            runFailed = !success;
            QCoreApplication::exit(0);
        });
        QTimer::singleShot(0, &engine, [&engine, runEnd] {
            engine.startSync();
            if (runEnd == RunEnd::Aborted)
                engine.abort();
        });
        application.exec();
        // What the run gave up was deleted later: deliver that, as a host's
        // event loop would have.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        vfs->stop();
        // A listing the run left queued would run now, after the event loop.
        poolReleased.release();
        QThreadPool::globalInstance()->waitForDone();
        exitCode = runFailed ? 0 : 5;
    }
    return exitCode;
}

} // namespace

class TestEngineExit : public QObject
{
    Q_OBJECT

private slots:
    void exitsWhileListingWasQueued_data()
    {
        QTest::addColumn<int>("runEnd");
        QTest::newRow("server unreachable") << int(RunEnd::ServerUnreachable);
        QTest::newRow("aborted in discovery") << int(RunEnd::Aborted);
    }
    void exitsWhileListingWasQueued()
    {
        QFETCH(int, runEnd);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childVariable), QString::number(runEnd));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath());
        QVERIFY(child.waitForStarted(60000));
        // Generous for a loaded machine: the child's own work takes well under a second.
        const bool exited = child.waitForFinished(120000);
        if (!exited) {
            child.kill();
            child.waitForFinished(60000);
        }
        QVERIFY2(exited, "the program did not exit after its run ended");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(childVariable))
        return childMain(argc, argv, RunEnd(qEnvironmentVariableIntValue(childVariable)));
    QCoreApplication application(argc, argv);
    TestEngineExit test;
    return QTest::qExec(&test, argc, argv);
}

#include "testengineexit.moc"
