// Uploads one large file through an upload directory to the test-server program
// (a process of its own on 127.0.0.1) and, for comparison, sends the same file
// with `curl -T` to the same server. Prints the median of several runs of:
// - the transfer alone: from the upload's start (its MKCOL) to the answer to the
//   last chunk;
// - the server's assembly at the final MOVE, which a single PUT never needs;
// - the whole job, checksums included;
// - the chunk sizes the adaptation chose;
// and, as the ceiling of Qt's HTTP client, one plain PUT of the file through
// QNetworkAccessManager without any sync code.
//
// Usage: benchuploadng [test-server program]   (default: beside this program)
// LANTERNA_BENCH_SIZE sets the size in bytes (default 1 GiB); LANTERNA_BENCH_RUNS
// the number of runs (default 3); TMPDIR where the files go.

#include "account.h"
#include "benchsupport.h"
#include "creds/dummycredentials.h"
#include "lanternapropagator.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserverprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace LNT;

namespace {

// One run's result. uploadOnce() fills it, and the times and chunk sizes count only when ok is
// true, since a failed run returns before most of them are set.
struct Run
{
    double transferSeconds = 0;
    double assemblySeconds = 0;
    // Runs from just before the propagator starts until its finished signal has been handled, so
    // it also covers what happens before the first progress report and after the MOVE; it is
    // therefore at least the sum of the other two times.
    double jobSeconds = 0;
    QList<qint64> chunkSizes;
    bool ok = false;
};

// Takes the list by value because it sorts its own copy. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 has index 4 / 2 = 2 and gives 3. An empty list gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

bool writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(8 * 1024 * 1024, Qt::Uninitialized);
    // The factor 31 alone would repeat every 256 bytes; the division shifts the pattern by one
    // every 4099 bytes. Byte 1 is 31, and byte 4099 is (127069 + 1) & 0xff = 94.
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char((i * 31 + i / 4099) & 0xff);
    // The same block is written again and again, and the last part is cut to fit: 10 MiB goes out
    // as 8 MiB and then 2 MiB. A size of 0 skips the loop and leaves an empty file.
    for (qint64 written = 0; written < size;) {
        const qint64 part = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), part) != part)
            return false;
        written += part;
    }
    // Closing flushes what is still buffered, so no later write can renew the modification time
    // set below. Reopening with ReadWrite keeps the content, where WriteOnly alone would truncate
    // it.
    file.close();
    // Old enough to be uploaded at once.
    return file.open(QIODevice::ReadWrite)
        && file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime);
}

// Drives the propagator directly with one hand-made item, so no discovery is part of the measured
// time. The times come from outside the upload code: from the progress signal and from the replies
// that finish on the account's network manager.
Run uploadOnce(const QUrl &serverUrl, const QString &localFolder, const QString &fileName, qint64 size, const QString &journalPath)
{
    Run run;
    AccountPtr account = Account::create();
    account->setUrl(serverUrl);
    account->setCredentials(new DummyCredentials);
    account->setDavUser(QStringLiteral("user"));
    // Set by hand, as nothing here asks the server for its capabilities.
    account->setCapabilities({
        { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") } } },
        { QStringLiteral("checksums"), QVariantMap { { QStringLiteral("supportedTypes"), QVariantList { QStringLiteral("SHA1") } } } },
    });
    SyncJournalDb journal(journalPath);
    LanternaPropagator propagator(account, localFolder, QStringLiteral("/"), &journal);
    propagator.setSyncOptions(SyncOptions());

    auto item = SyncFileItemPtr::create();
    item->_file = fileName;
    item->_originalFile = fileName;
    item->_instruction = TIDEL_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Up;
    item->_type = ItemTypeFile;
    item->_size = size;
    item->_modtime = QFileInfo(localFolder + fileName).lastModified().toSecsSinceEpoch();

    QElapsedTimer clock;
    // In these three, -1 means "not seen yet"; the check after the run relies on it.
    qint64 transferStart = -1;
    qint64 lastChunkAnswer = -1;
    qint64 moveAnswer = -1;
    QList<qint64> offsets;
    QObject::connect(&propagator, &LanternaPropagator::progress, &propagator, [&](const SyncFileItem &, qint64 bytes) {
        // Only the first report of zero bytes sets the start; a later one must not move it.
        if (bytes == 0 && transferStart < 0)
            transferStart = clock.nsecsElapsed(); // the upload directory is about to be made
    });
    QObject::connect(account->networkAccessManager(), &QNetworkAccessManager::finished, &propagator, [&](QNetworkReply *reply) {
        // Qt has no operation of its own for MOVE, so the request's custom verb is what identifies
        // it.
        const QByteArray verb = reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        if (reply->operation() == QNetworkAccessManager::PutOperation) {
            // Overwritten by each PUT, so the answer to the last one is what remains.
            lastChunkAnswer = clock.nsecsElapsed();
            // The last part of a chunk's URL is read as its byte offset in the file; the chunk
            // sizes are worked out from these below.
            offsets.append(reply->url().path().section(QLatin1Char('/'), -1).toLongLong());
        } else if (verb == "MOVE") {
            moveAnswer = clock.nsecsElapsed();
        }
    });
    bool finished = false;
    QObject::connect(&propagator, &LanternaPropagator::finished, &propagator, [&](bool success) {
        finished = true;
        run.ok = success;
    });
    // Must come before start(), because the handlers above read the clock.
    clock.start();
    propagator.start({ item });
    // The flag is tested before each wait, so a finished signal sent from within start() does not
    // leave the loop blocked.
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    run.jobSeconds = clock.nsecsElapsed() / 1e9;
    // Success alone is not enough: without a MOVE, moveAnswer stays at -1 and the run is rejected,
    // since it would have no assembly time to report.
    run.ok = run.ok && item->_status == SyncFileItem::Success && transferStart >= 0 && moveAnswer > lastChunkAnswer;
    if (!run.ok) {
        std::fprintf(stderr, "upload failed: %s\n", qPrintable(item->_errorString));
        return run;
    }
    run.transferSeconds = (lastChunkAnswer - transferStart) / 1e9;
    run.assemblySeconds = (moveAnswer - lastChunkAnswer) / 1e9;
    // The file size closes the last chunk, so each difference is one size: offsets 0, 10, 35 and
    // size 50 give 10, 25, 15. This counts on the answers arriving in ascending order of offset.
    offsets.append(size);
    for (int i = 1; i < offsets.size(); ++i)
        run.chunkSizes.append(offsets.at(i) - offsets.at(i - 1));
    journal.close();
    return run;
}

/// curl's upload rate in bytes per second, or 0.
double curlUpload(const QUrl &davUrl, const QString &file, const QString &name)
{
    QProcess curl;
    // The response body goes to /dev/null so that standard output holds only the rate, which is
    // parsed below. With -sS the progress meter is off but errors still reach standard error. The
    // name is appended without a separator, so davUrl has to end in a slash.
    curl.start(QStringLiteral("curl"), { QStringLiteral("-sS"), QStringLiteral("-T"), file, QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                           QStringLiteral("-w"), QStringLiteral("%{speed_upload}"), davUrl.toString() + name });
    if (!curl.waitForFinished(600000) || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        return 0;
    }
    return curl.readAllStandardOutput().trimmed().toDouble();
}

/// Seconds for one plain PUT of the file with Qt's own client and no sync code
/// around it: the ceiling of any upload through QNetworkAccessManager; 0 on failure.
double qtPut(const QUrl &davUrl, const QString &file, const QString &name)
{
    QNetworkAccessManager manager;
    // Must stay open until the reply has finished, because the manager reads from it while
    // sending.
    QFile body(file);
    if (!body.open(QIODevice::ReadOnly))
        return 0;
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = manager.put(QNetworkRequest(QUrl(davUrl.toString() + name)), &body);
    while (!reply->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const bool ok = reply->error() == QNetworkReply::NoError;
    delete reply;
    return ok ? seconds : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    const QString serverProgram = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QCoreApplication::applicationDirPath() + QStringLiteral("/test-server");
    const qint64 size = qEnvironmentVariableIsSet("LANTERNA_BENCH_SIZE") ? qgetenv("LANTERNA_BENCH_SIZE").toLongLong() : qint64(1) << 30;
    const int runs = qEnvironmentVariableIsSet("LANTERNA_BENCH_RUNS") ? qEnvironmentVariableIntValue("LANTERNA_BENCH_RUNS") : 3;

    // Declared before the server and so destroyed after it; the folder and its content go when
    // main() returns.
    QTemporaryDir work;
    if (!work.isValid() || !QDir(work.path()).mkpath(QStringLiteral("local")) || !QDir(work.path()).mkpath(QStringLiteral("root"))) {
        std::fprintf(stderr, "cannot make the work folder\n");
        return 1;
    }
    const QString localFolder = work.path() + QStringLiteral("/local/");
    const QString root = work.path() + QStringLiteral("/root");
    if (!writeFile(localFolder + QStringLiteral("upload.bin"), size)) {
        std::fprintf(stderr, "cannot write the test file\n");
        return 1;
    }

    Test::TestServerProcess server;
    server.setProgram(serverProgram);
    server.setRoot(root);
    if (!Bench::startTestServer(server, 10000))
        return 1;
    const QUrl serverUrl = server.url();
    const QUrl davUrl = server.webDavUrl();

    QList<double> transfer, assembly, job, curlSeconds, qtSeconds;
    QList<QList<qint64>> chunkSizes;
    for (int i = 0; i < runs; ++i) {
        // Each run gets a new journal, so nothing recorded by an earlier run can influence it.
        const Run run = uploadOnce(serverUrl, localFolder, QStringLiteral("upload.bin"), size, work.path() + QStringLiteral("/journal-%1.db").arg(i));
        if (!run.ok)
            return 1;
        transfer.append(run.transferSeconds);
        assembly.append(run.assemblySeconds);
        job.append(run.jobSeconds);
        chunkSizes.append(run.chunkSizes);
        // Makes the next run upload a new file again instead of meeting the previous one.
        QFile::remove(root + QStringLiteral("/upload.bin"));

        const double rate = curlUpload(davUrl, localFolder + QStringLiteral("upload.bin"), QStringLiteral("curl-%1.bin").arg(i));
        if (rate <= 0)
            return 1;
        // Turns the rate into a time so that it compares with the others: 1073741824 bytes at
        // 500000000 bytes per second are about 2.15 s.
        curlSeconds.append(size / rate);
        QFile::remove(root + QStringLiteral("/curl-%1.bin").arg(i));

        const double plain = qtPut(davUrl, localFolder + QStringLiteral("upload.bin"), QStringLiteral("qt-%1.bin").arg(i));
        if (plain <= 0)
            return 1;
        qtSeconds.append(plain);
        QFile::remove(root + QStringLiteral("/qt-%1.bin").arg(i));
        std::printf("run %d: transfer %.3f s, assembly %.3f s, job %.3f s, curl -T %.3f s, plain Qt PUT %.3f s\n", i + 1,
            run.transferSeconds, run.assemblySeconds, run.jobSeconds, size / rate, plain);
    }
    server.stop();

    const double transferMedian = median(transfer);
    const double curlMedian = median(curlSeconds);
    std::printf("upload through an upload directory, %lld bytes, test-server over 127.0.0.1, median of %d runs\n", qlonglong(size), runs);
    // MB means 1000000 bytes here: 1 GiB in 2 s prints as 537 MB/s.
    std::printf("transfer (MKCOL to last chunk answer): %.3f s, %.0f MB/s\n", transferMedian, size / transferMedian / 1e6);
    std::printf("server assembly at the MOVE:           %.3f s\n", median(assembly));
    std::printf("whole job (checksums included):        %.3f s, %.0f MB/s\n", median(job), size / median(job) / 1e6);
    std::printf("curl -T of the same file:              %.3f s, %.0f MB/s\n", curlMedian, size / curlMedian / 1e6);
    std::printf("plain Qt PUT of the same file:         %.3f s, %.0f MB/s\n", median(qtSeconds), size / median(qtSeconds) / 1e6);
    // For the same size, rates are the inverse of times, hence curl's time on top: 2 s for curl
    // and 2.5 s for the transfer give 80 %.
    std::printf("transfer rate relative to curl:        %.1f %%\n", 100.0 * curlMedian / transferMedian);
    std::printf("transfer rate relative to plain Qt:    %.1f %%\n", 100.0 * median(qtSeconds) / transferMedian);
    // Listed run by run, as the sizes and even the number of chunks can differ between runs.
    for (int i = 0; i < chunkSizes.size(); ++i) {
        QStringList sizes;
        for (qint64 chunk : chunkSizes.at(i))
            sizes.append(QString::number(chunk));
        std::printf("chunk sizes, run %d (%lld chunks): %s\n", i + 1, qlonglong(chunkSizes.at(i).size()), qPrintable(sizes.join(QLatin1Char(' '))));
    }
    return 0;
}
