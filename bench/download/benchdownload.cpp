// One large download from the test-server program (a process of its own) on
// 127.0.0.1, beside curl from the same server in the same run, each the median
// of three runs:
// (a) the GET request alone, from its start to the last byte written;
// (b) the whole item job of the propagator: free-space check, resume record,
//     GET, content checksum, change check, rename and journal record;
// and curl -o into the same folder. Then both again into /dev/null, which
// leaves the file system out, and a smaller download under a download limit
// of 10 MB/s, to show that the limit holds.
//
// Usage: benchdownload [bytes] [throttled bytes]
//        (defaults: 1 GiB and 100 MB)
// The test-server program is taken from this program's folder.

#include "account.h"
#include "benchsupport.h"
#include "getfilejob.h"
#include "lanternapropagator.h"
#include "syncjournaldb.h"
#include "testserverprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace LNT;

namespace {

constexpr qint64 fileTime = 1700000000;

bool writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char('a' + i % 26);
    for (qint64 written = 0; written < size;) {
        const qint64 part = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), part) != part)
            return false;
        written += part;
    }
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Timing
{
    double seconds = -1;
    QByteArray etag;
};

/// (a): one GETFileJob into a file of the sync folder.
Timing requestAlone(const AccountPtr &account, const QString &remotePath, const QString &target)
{
    Timing timing;
    auto device = QSharedPointer<QFile>::create(target);
    // As the download job opens its temporary file; /dev/null cannot seek to its end.
    const QIODevice::OpenMode append = target == QLatin1String("/dev/null") ? QIODevice::NotOpen : QIODevice::Append;
    if (!device->open(QIODevice::WriteOnly | append | QIODevice::Unbuffered))
        return timing;
    auto job = new GETFileJob(account, remotePath, device, {}, {}, 0);
    QEventLoop loop;
    QObject::connect(job, &GETJob::finishedSignal, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    job->start();
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    device->close();
    if (job->reply() && job->reply()->error() == QNetworkReply::NoError && job->_failureText.isEmpty()) {
        timing.seconds = seconds;
        timing.etag = job->_replyEtag;
    } else {
        fprintf(stderr, "GET failed: %s\n", qPrintable(job->errorString()));
    }
    job->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return timing;
}

/// (b): the item job of a propagator for a new file on the server.
double itemJob(const AccountPtr &account, const QString &localFolder, SyncJournalDb &journal, const QString &file,
    qint64 size, const QByteArray &etag, qint64 downloadLimit = 0)
{
    LanternaPropagator propagator(account, localFolder, QStringLiteral("/"), &journal);
    propagator.setSyncOptions(SyncOptions());
    if (downloadLimit != 0)
        propagator.setDownloadLimit(downloadLimit);
    auto item = SyncFileItemPtr::create();
    item->_file = item->_originalFile = file;
    item->_instruction = TIDEL_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_type = ItemTypeFile;
    item->_size = size;
    item->_modtime = fileTime;
    item->_etag = etag;
    item->_remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVR"));
    QEventLoop loop;
    QObject::connect(&propagator, &LanternaPropagator::finished, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    propagator.start({ item });
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (item->_status != SyncFileItem::Success || QFileInfo(localFolder + file).size() != size) {
        fprintf(stderr, "item job failed: %s\n", qPrintable(item->_errorString));
        return -1;
    }
    return seconds;
}

/// curl -o into the sync folder; its own rate in bytes per second.
double curlRate(const QString &url, const QString &target)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), { QStringLiteral("-sS"), QStringLiteral("-o"), target, QStringLiteral("-w"),
                                           QStringLiteral("%{speed_download}"), url });
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
        fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        return -1;
    }
    return curl.readAllStandardOutput().trimmed().toDouble();
}

void printRate(const char *label, double seconds, qint64 size, double reference)
{
    printf("%s: median %.3f s, %.0f MB/s (%.1f %% of curl)\n", label, seconds, size / seconds / 1e6,
        100.0 * (size / seconds) / reference);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // Creation times cannot be set on Linux; the warning would repeat for every run.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\ncommon.utility.warning=false"));
    registerSyncFileItemMetaTypes();
    const QStringList arguments = application.arguments();
    const qint64 size = arguments.size() > 1 ? arguments.at(1).toLongLong() : qint64(1) << 30;
    const qint64 throttledSize = arguments.size() > 2 ? arguments.at(2).toLongLong() : 100 * 1000 * 1000;
    const qint64 limit = 10 * 1000 * 1000;

    QProcess probe;
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.start(QStringLiteral("curl"), { QStringLiteral("--version") });
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        fprintf(stderr, "curl is not installed; scripts/setup.sh installs it\n");
        return 1;
    }
    const Bench::Workspace work;
    const QString serverRoot = work.serverRoot();
    const QString localFolder = work.localFolder();
    if (!work.isValid() || !writeFile(serverRoot + QStringLiteral("/big.bin"), size)
        || !writeFile(serverRoot + QStringLiteral("/throttled.bin"), throttledSize)) {
        fprintf(stderr, "cannot write the files in %s\n", qPrintable(work.path()));
        return 1;
    }
    Test::TestServerProcess server;
    server.setRoot(serverRoot);
    if (!Bench::startTestServer(server, 60000))
        return 1;
    AccountPtr account = Bench::serverAccount(server);
    SyncJournalDb journal(work.filePath(QStringLiteral("journal.db")));
    if (!journal.open())
        return 1;

    const QString target = localFolder + QStringLiteral("big.bin");
    std::vector<double> curlRates;
    std::vector<double> requestTimes;
    std::vector<double> itemTimes;
    for (int run = 0; run < 3; ++run) {
        curlRates.push_back(curlRate(server.webDavUrl().toString() + QStringLiteral("big.bin"), target));
        QFile::remove(target);
        const Timing request = requestAlone(account, QStringLiteral("big.bin"), target);
        QFile::remove(target);
        const double item = itemJob(account, localFolder, journal, QStringLiteral("big.bin"), size, request.etag);
        QFile::remove(target);
        journal.deleteFileRecord(QStringLiteral("big.bin"));
        if (curlRates.back() <= 0 || request.seconds <= 0 || item <= 0)
            return 1;
        requestTimes.push_back(request.seconds);
        itemTimes.push_back(item);
    }
    const double curl = median(curlRates);
    printf("download of %lld bytes from the test-server program on 127.0.0.1, median of 3 runs\n", static_cast<long long>(size));
    printf("curl -o: %.0f MB/s (runs %.0f %.0f %.0f), %.3f s\n", curl / 1e6, curlRates[0] / 1e6, curlRates[1] / 1e6,
        curlRates[2] / 1e6, size / curl);
    printRate("(a) request alone", median(requestTimes), size, curl);
    printf("    runs %.3f %.3f %.3f s (target: at least 90 %% of curl)\n", requestTimes[0], requestTimes[1], requestTimes[2]);
    printRate("(b) whole item job", median(itemTimes), size, curl);
    printf("    runs %.3f %.3f %.3f s\n", itemTimes[0], itemTimes[1], itemTimes[2]);

    // Where the time goes: the same transfers with the file system left out.
    std::vector<double> curlNullRates;
    std::vector<double> requestNullTimes;
    for (int run = 0; run < 3; ++run) {
        curlNullRates.push_back(curlRate(server.webDavUrl().toString() + QStringLiteral("big.bin"), QStringLiteral("/dev/null")));
        requestNullTimes.push_back(requestAlone(account, QStringLiteral("big.bin"), QStringLiteral("/dev/null")).seconds);
        if (curlNullRates.back() <= 0 || requestNullTimes.back() <= 0)
            return 1;
    }
    const double curlNull = median(curlNullRates);
    printf("into /dev/null: curl %.0f MB/s; ", curlNull / 1e6);
    printRate("request alone", median(requestNullTimes), size, curlNull);

    const double throttled = itemJob(account, localFolder, journal, QStringLiteral("throttled.bin"), throttledSize,
        requestAlone(account, QStringLiteral("throttled.bin"), localFolder + QStringLiteral("probe")).etag, limit);
    QFile::remove(localFolder + QStringLiteral("probe"));
    if (throttled <= 0)
        return 1;
    printf("throttled to %lld bytes/s: %lld bytes in %.2f s, %.2f MB/s\n", static_cast<long long>(limit),
        static_cast<long long>(throttledSize), throttled, throttledSize / throttled / 1e6);
    journal.close();
    return 0;
}
