// Upload throughput of the propagator against the test-server program (a
// separate process on 127.0.0.1), beside curl on the same files in the same run.
//
// Two cases:
// - many small files, uploaded as the items of one propagation run (one PUT
//   each, the default parallelism), beside curl uploading the same files one
//   after the other over one kept-alive connection;
// - one large file in the old chunk scheme, beside "curl -T" of the same file.
//   The chunk PUTs, the server's assembly of the file after the last chunk
//   (curl's single PUT has none) and the whole job with its checksum are timed
//   apart.
//
// The account offers no upload-directory chunking, so the old chunk scheme is
// used; the server runs without authentication, for curl and the client alike.
// Figures are medians over the runs; MB/s are 10^6 bytes per second.
//
// Usage: benchupload [--work folder] [--files N] [--file-size bytes]
//                    [--large-size bytes] [--runs N] [--large-runs N]
//                    [--skip-small] [--skip-large] [--server program]

#include "account.h"
#include "benchsupport.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "networkjobmanager.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserverprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <unistd.h>

using namespace LNT;

namespace {

// Files get this modification time: old enough for any minimum age.
const qint64 fileModificationTime = 1500000000;

// Ends the whole program with exit code 1, so callers go on after the check without an error path
// of their own.
void fail(const QString &message)
{
    std::fprintf(stderr, "benchupload: %s\n", qPrintable(message));
    std::exit(1);
}

/// Incompressible content from a xorshift generator.
class ContentGenerator
{
public:
    // Setting the lowest bit keeps the state from being zero, which xorshift could never leave. A
    // seed of 42 becomes 43, while 7 stays 7.
    explicit ContentGenerator(quint64 seed)
        : _state(seed | 1)
    {
    }
    // Fills whole 8-byte words only; a remainder at the end of the block stays untouched, which is
    // why writeFile() makes its block larger than a small file. The state advances across calls,
    // so successive blocks and files get different content.
    void fill(QByteArray &block)
    {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (qsizetype i = 0; i < block.size() / qsizetype(sizeof(quint64)); ++i) {
            _state ^= _state << 13;
            _state ^= _state >> 7;
            _state ^= _state << 17;
            words[i] = _state;
        }
    }

private:
    quint64 _state;
};

// Writes the file block by block from the shared generator and gives it the fixed modification
// time that uploadItem() puts into its item. A size of 0 skips the loop and leaves an empty file.
bool writeFile(const QString &path, qint64 size, ContentGenerator &generator)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The 8 spare bytes make sure the whole words from fill() cover a small file. For 4097 bytes
    // the block has 4105, of which 513 words or 4104 bytes are filled. From 4 MiB on, the block is
    // a multiple of 8 anyway.
    QByteArray block(int(qMin<qint64>(4 << 20, qMax<qint64>(size, 8) + 8)), Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        generator.fill(block);
        const qint64 length = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), length) != length)
            return false;
        written += length;
    }
    if (!file.flush())
        return false;
    // Closed before the time is set, as a later write through this handle would change the
    // modification time again.
    file.close();
    return FileSystem::setModTime(path, fileModificationTime);
}

/// The test-server program over one folder, without authentication.
void startServer(Test::TestServerProcess &server, const QString &program, const QString &root)
{
    server.setProgram(program);
    server.setRoot(root);
    if (!server.start())
        fail(server.errorString());
}

/// Resident memory high-water mark of a process, in MB; -1 when unknown.
double peakMegabytes(qint64 processId)
{
    // The kernel offers this entry only while the process exists, so the caller has to ask before
    // it stops the server.
    QFile status(QStringLiteral("/proc/%1/status").arg(processId));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line reads like "VmHWM:   20480 kB". After the 6 characters of the label are cut
        // off, the first word is 20480, which gives 20 MB.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

AccountPtr makeAccount(const Test::TestServerProcess &server)
{
    AccountPtr account = Bench::serverAccount(server);
    // What the server reports, without the upload-directory chunking.
    account->setServerVersion(QStringLiteral("10.11.0.0"));
    // SHA1 is the only type offered and also the preferred one, so the checksum time reported for
    // the large file is that of SHA1.
    account->setCapabilities({ { QStringLiteral("checksums"),
        QVariantMap { { QStringLiteral("supportedTypes"), QVariantList { QStringLiteral("SHA1") } },
            { QStringLiteral("preferredUploadType"), QStringLiteral("SHA1") } } } });
    return account;
}

// Builds by hand the item for a new local file, so that a run measures propagation without a
// discovery before it. `name` is relative to `localRoot`, and the file must already exist because
// its size is read here.
SyncFileItemPtr uploadItem(const QString &localRoot, const QString &name)
{
    auto item = SyncFileItemPtr::create();
    item->_file = name;
    item->_originalFile = name;
    item->_instruction = TIDEL_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Up;
    item->_type = ItemTypeFile;
    item->_size = FileSystem::getSize(localRoot + QLatin1Char('/') + name);
    item->_modtime = fileModificationTime;
    return item;
}

/// Moments of one propagation run, in milliseconds from its start.
struct RunTimes
{
    double transferStart = -1; ///< the first progress report: checksums are done
    double allBytesSent = -1; ///< progress reached the total size
    double finished = -1;
    int failures = 0;
    QString firstError;
};

// Runs one propagation to its end and takes the times from the propagator's signals. The journal
// is created for this call and deleted after it, so no run finds records of an earlier one. Failed
// items are counted rather than ending the program; the callers decide what to do with them.
RunTimes propagate(const AccountPtr &account, const QString &localRoot, const SyncFileItemVector &items)
{
    SyncJournalDb journal(localRoot + QStringLiteral("/.sync_bench.db"));
    LanternaPropagator propagator(account, localRoot, QStringLiteral("/"), &journal);
    propagator.setSyncOptions(SyncOptions());
    qint64 totalBytes = 0;
    for (const auto &item : items)
        totalBytes += item->_size;

    RunTimes times;
    // The progress handler reads this clock, so it is started before the propagator is.
    QElapsedTimer clock;
    qint64 bytesDone = 0;
    QHash<QString, qint64> bytesPerFile;
    // Progress arrives per file as a running total, while allBytesSent needs the sum over all
    // files. Each report therefore adds only the difference from the previous one: reports of 1000
    // and then 4096 bytes for one file add 1000 and 3096.
    QObject::connect(&propagator, &LanternaPropagator::progress, [&](const SyncFileItem &item, qint64 bytes) {
        if (times.transferStart < 0)
            times.transferStart = double(clock.nsecsElapsed()) / 1e6;
        // A file not seen before is inserted with 0, so its first report counts in full. The
        // reference writes the new total back into the hash.
        qint64 &known = bytesPerFile[item._file];
        bytesDone += bytes - known;
        known = bytes;
        // Only the first time the total is reached counts. If some bytes are never reported, the
        // value stays -1, which largeFile() treats as a failed upload.
        if (times.allBytesSent < 0 && bytesDone >= totalBytes)
            times.allBytesSent = double(clock.nsecsElapsed()) / 1e6;
    });
    QObject::connect(&propagator, &LanternaPropagator::itemCompleted, [&](const SyncFileItemPtr &item) {
        if (item->_status != SyncFileItem::Success) {
            // Keeps the message of the first failure only, while the count goes on.
            if (times.failures++ == 0)
                times.firstError = item->_file + QStringLiteral(": ") + item->_errorString;
        }
    });
    // The propagator works through the event loop; its finished signal ends this local loop, and
    // only then is the total time taken.
    QEventLoop loop;
    QObject::connect(&propagator, &LanternaPropagator::finished, &loop, &QEventLoop::quit);
    clock.start();
    propagator.start(items);
    loop.exec();
    times.finished = double(clock.nsecsElapsed()) / 1e6;
    // The database is closed before its file is removed, and both happen after the last time was
    // taken, so they do not count.
    journal.close();
    QFile::remove(localRoot + QStringLiteral("/.sync_bench.db"));
    return times;
}

/// Runs curl with `arguments`; returns the wall-clock milliseconds and its standard output.
double runCurl(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess curl;
    // Error messages of curl go straight to this program's stderr, while its standard output stays
    // readable for the caller.
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    // Started before the process is, so the figure includes the launch of curl as well as its
    // transfers.
    clock.start();
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForStarted(10000))
        fail(QStringLiteral("cannot run curl: %1").arg(curl.errorString()));
    // Waits without a time limit, since a large upload may take longer than the default of 30
    // seconds.
    curl.waitForFinished(-1);
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    // A failed transfer ends the benchmark, so its time cannot get into a median.
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        fail(QStringLiteral("curl failed with exit code %1").arg(curl.exitCode()));
    if (output)
        *output = curl.readAllStandardOutput();
    return elapsed;
}

// Sorts its own copy, so the caller's list keeps the order of the runs. With an even number of
// values it takes the upper of the two middle ones: index 2 of 4. An empty list gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Bytes per millisecond are thousands of bytes per second, so dividing by 1000 gives MB/s: 4096000
// bytes in 500 ms are 8192 per millisecond, or 8.2 MB/s. A time of 0 gives 0 instead of a division
// by zero.
double rate(qint64 bytes, double milliseconds)
{
    return milliseconds > 0 ? double(bytes) / milliseconds / 1000.0 : 0;
}

/// `rateLimit` 0 keeps the account's default limit of request starts per second.
void smallFiles(const QString &serverProgram, const QString &work, int count, qint64 size, int runs, int rateLimit)
{
    // main() calls this twice in the same work folder; the limit in the names keeps the files of
    // the two cases apart.
    const QString serverRoot = work + QStringLiteral("/server-small-%1").arg(rateLimit);
    const QString localRoot = work + QStringLiteral("/local-small-%1").arg(rateLimit);
    QDir().mkpath(serverRoot);
    QDir().mkpath(localRoot);
    // One generator serves all runs, so no run uploads the files of an earlier one again.
    // Everything is written before the server starts and any clock runs.
    ContentGenerator generator(42);
    for (int run = 0; run < runs; ++run) {
        const QString folder = QStringLiteral("small-%1").arg(run);
        QDir().mkpath(localRoot + QLatin1Char('/') + folder);
        // The runs contain file items only and no item for the folder, so the target folders are
        // made directly in the served directory. The propagator uploads to "small-0" and curl to
        // "curl-small-0", so neither overwrites files of the other.
        QDir().mkpath(serverRoot + QLatin1Char('/') + folder);
        QDir().mkpath(serverRoot + QStringLiteral("/curl-") + folder);
        for (int i = 0; i < count; ++i) {
            if (!writeFile(QStringLiteral("%1/%2/f%3").arg(localRoot, folder).arg(i, 5, 10, QLatin1Char('0')), size, generator))
                fail(QStringLiteral("cannot write the small files"));
        }
    }

    Test::TestServerProcess server;
    startServer(server, serverProgram, serverRoot);
    const AccountPtr account = makeAccount(server);
    if (rateLimit > 0)
        account->jobManager()->setRateLimit(rateLimit); // as a server's status document may announce
    // Read back from the job manager, so that the report shows the limit in force also when the
    // default was kept.
    const int effectiveLimit = account->jobManager()->rateLimit();

    QList<double> propagatorTimes;
    QList<double> curlTimes;
    for (int run = 0; run < runs; ++run) {
        const QString folder = QStringLiteral("small-%1").arg(run);
        SyncFileItemVector items;
        // The names have to match those written above: number 7 of run 0 is "small-0/f00007" in
        // both places.
        for (int i = 0; i < count; ++i)
            items.append(uploadItem(localRoot, QStringLiteral("%1/f%2").arg(folder).arg(i, 5, 10, QLatin1Char('0'))));
        const RunTimes times = propagate(account, localRoot, items);
        if (times.failures > 0)
            fail(QStringLiteral("%1 of %2 uploads failed, the first: %3").arg(times.failures).arg(count).arg(times.firstError));
        propagatorTimes.append(times.finished);

        // The same files, one after the other over one connection that curl keeps alive.
        QFile config(work + QStringLiteral("/curl-small.conf"));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(QStringLiteral("cannot write the curl configuration"));
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0'));
            // Each pair of lines is one transfer. The target is appended to the WebDAV URL without
            // a separator, so that URL has to end in a slash. File 0 of run 0 goes to
            // "curl-small-0/f00000" below it.
            config.write(QStringLiteral("upload-file = \"%1/%2/%3\"\nurl = \"%4curl-%2/%3\"\n")
                             .arg(localRoot, folder, name, server.webDavUrl().toString())
                             .toUtf8());
        }
        // Closing writes out the buffered lines, which curl must find complete when it starts.
        config.close();
        QByteArray connects;
        // curl prints for each transfer how many new connections it needed. The doubled backslash
        // passes "\n" on as two characters, which curl itself turns into a line break.
        curlTimes.append(runCurl({ QStringLiteral("-sS"), QStringLiteral("-K"), config.fileName(), QStringLiteral("-o"),
                                     QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{num_connects}\\n") },
            &connects));
        int connections = 0;
        // A transfer on a reused connection reports 0, so the sum is the number of connections
        // opened: 1 when the connection was kept throughout. The empty piece after the last line
        // break also counts as 0.
        for (const QByteArray &line : connects.split('\n'))
            connections += line.trimmed().toInt();
        if (run == 0)
            std::printf("  (curl opened %d connection%s for %d files)\n", connections, connections == 1 ? "" : "s", count);
    }
    server.stop();

    const double propagatorMs = median(propagatorTimes);
    const double curlMs = median(curlTimes);
    std::printf("%d files of %lld bytes, median of %d runs, the account starting at most %d requests per second%s\n", count,
        static_cast<long long>(size), runs, effectiveLimit, rateLimit > 0 ? "" : " (its default)");
    std::printf("  propagator, one run (6 parallel jobs): %8.1f ms  %7.0f files/s  %6.1f MB/s\n", propagatorMs,
        count * 1000.0 / propagatorMs, rate(count * size, propagatorMs));
    std::printf("  curl, one kept-alive connection:       %8.1f ms  %7.0f files/s  %6.1f MB/s\n", curlMs,
        count * 1000.0 / curlMs, rate(count * size, curlMs));
    // The files are the same, so the ratio of the rates is the inverse ratio of the times: 400 ms
    // for curl and 500 ms for the propagator give 80 %.
    std::printf("  propagator rate / curl rate: %.0f %%  (target: at least 50 %%)\n", 100.0 * curlMs / propagatorMs);
    // Shows the finished case at once even when stdout is a pipe and the next case takes long.
    std::fflush(stdout);
}

void largeFile(const QString &serverProgram, const QString &work, qint64 size, int runs)
{
    const QString serverRoot = work + QStringLiteral("/server-large");
    const QString localRoot = work + QStringLiteral("/local-large");
    QDir().mkpath(serverRoot);
    QDir().mkpath(localRoot);
    ContentGenerator generator(7);
    const QString source = localRoot + QStringLiteral("/large-0.bin");
    if (!writeFile(source, size, generator))
        fail(QStringLiteral("cannot write %1").arg(source));
    // The other runs upload the same bytes under other names: hard links cost no space.
    for (int run = 1; run < runs; ++run) {
        const QString name = localRoot + QStringLiteral("/large-%1.bin").arg(run);
        // A hard link shares the inode, so the modification time set by writeFile() holds for
        // every name, as uploadItem() expects.
        if (::link(QFile::encodeName(source).constData(), QFile::encodeName(name).constData()) != 0)
            fail(QStringLiteral("cannot link %1").arg(name));
    }

    Test::TestServerProcess server;
    startServer(server, serverProgram, serverRoot);
    const AccountPtr account = makeAccount(server);
    // propagate() also uses default options, so curl's chunks are cut at the same initial size.
    // The number of chunks is rounded up: 25 bytes in chunks of 10 would give (25 + 9) / 10 = 3.
    const qint64 chunkSize = SyncOptions()._initialChunkSize;

    // The same chunks as files of their own, for curl.
    const int chunks = int((size + chunkSize - 1) / chunkSize);
    const QString chunkFolder = work + QStringLiteral("/chunks");
    QDir().mkpath(chunkFolder);
    {
        QFile input(source);
        if (!input.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1").arg(source));
        for (int chunk = 0; chunk < chunks; ++chunk) {
            QFile output(chunkFolder + QStringLiteral("/%1").arg(chunk));
            // Reads on from where the previous chunk ended; the last read returns only what is
            // left, so the last file may be shorter.
            const QByteArray bytes = input.read(chunkSize);
            if (!output.open(QIODevice::WriteOnly) || output.write(bytes) != bytes.size())
                fail(QStringLiteral("cannot write the chunk files"));
        }
    }

    QList<double> checksumTimes;
    QList<double> putTimes;
    QList<double> curlChunkTimes;
    QList<double> curlLastChunkTimes;
    QList<double> assemblyTimes;
    QList<double> wholeTimes;
    QList<double> curlTimes;
    for (int run = 0; run < runs; ++run) {
        const QString name = QStringLiteral("large-%1.bin").arg(run);
        const RunTimes times = propagate(account, localRoot, { uploadItem(localRoot, name) });
        // Without the moment when all bytes were sent, the differences below would mean nothing,
        // so this counts as a failure even when no item reported one.
        if (times.failures > 0 || times.allBytesSent < 0)
            fail(QStringLiteral("the upload failed: %1").arg(times.firstError));
        // The two moments split the job into three parts that add up to the whole. With the first
        // progress at 900 ms, all bytes sent at 4900 and the end at 5600, they are 900, 4000 and
        // 700 ms.
        checksumTimes.append(times.transferStart);
        putTimes.append(times.allBytesSent - times.transferStart);
        assemblyTimes.append(times.finished - times.allBytesSent);
        wholeTimes.append(times.finished);
        // Each uploaded copy is deleted once it has been timed, so the copies do not pile up on
        // the disk over the runs.
        QFile::remove(serverRoot + QLatin1Char('/') + name);

        const QString curlName = QStringLiteral("curl-%1.bin").arg(run);
        curlTimes.append(runCurl({ QStringLiteral("-sS"), QStringLiteral("-T"), localRoot + QLatin1Char('/') + name,
            QStringLiteral("-o"), QStringLiteral("/dev/null"), server.webDavUrl().toString() + curlName }));
        QFile::remove(serverRoot + QLatin1Char('/') + curlName);

        // curl sends the same chunks the same way: three at once, then the last one alone.
        const QString chunkedName = QStringLiteral("curl-chunked-%1.bin").arg(run);
        // Writes the transfers for chunks `first` to `last`, both included. Both calls use the
        // same file, which works because the first curl has ended before the second call rewrites
        // it.
        const auto chunkConfig = [&](int first, int last) {
            QFile config(work + QStringLiteral("/curl-chunks.conf"));
            if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
                fail(QStringLiteral("cannot write the curl configuration"));
            for (int chunk = first; chunk <= last; ++chunk) {
                // The number of the chunk fills both places marked %2: the local file and the end
                // of the remote name. With 103 chunks, chunk 5 of run 0 becomes
                // "curl-chunked-0.bin-chunking-1-103-5".
                config.write(QStringLiteral("upload-file = \"%1/%2\"\nurl = \"%3%4-chunking-%5-%6-%2\"\n")
                                 .arg(chunkFolder)
                                 .arg(chunk)
                                 .arg(server.webDavUrl().toString(), chunkedName)
                                 .arg(run + 1)
                                 .arg(chunks)
                                 .toUtf8());
            }
            // `config` is closed on return, which writes out its buffer before curl opens the
            // file.
            return config.fileName();
        };
        curlChunkTimes.append(runCurl({ QStringLiteral("-sS"), QStringLiteral("--no-progress-meter"), QStringLiteral("--parallel"),
            QStringLiteral("--parallel-max"), QStringLiteral("3"), QStringLiteral("-K"), chunkConfig(0, chunks - 2), QStringLiteral("-o"),
            QStringLiteral("/dev/null") }));
        // Sent only after all the others have arrived, because the last chunk makes the server
        // assemble the file. This time therefore includes the assembly and is kept apart from that
        // of the parallel chunks.
        curlLastChunkTimes.append(runCurl({ QStringLiteral("-sS"), QStringLiteral("-K"), chunkConfig(chunks - 1, chunks - 1),
            QStringLiteral("-o"), QStringLiteral("/dev/null") }));
        QFile::remove(serverRoot + QLatin1Char('/') + chunkedName);
    }
    QDir(chunkFolder).removeRecursively();
    // Has to come before stop(), while the process still has its status entry.
    const double serverPeak = peakMegabytes(server.processId());
    server.stop();
    for (int run = 0; run < runs; ++run)
        QFile::remove(localRoot + QStringLiteral("/large-%1.bin").arg(run));

    const double puts = median(putTimes);
    const double whole = median(wholeTimes);
    const double curlMs = median(curlTimes);
    const double curlChunks = median(curlChunkTimes);
    std::printf("one file of %lld bytes in %d chunks of %lld bytes (up to 3 at once), median of %d runs\n",
        static_cast<long long>(size), chunks, static_cast<long long>(chunkSize), runs);
    std::printf("  content checksum (SHA1), before the first byte: %8.1f ms\n", median(checksumTimes));
    std::printf("  chunk PUTs alone:                               %8.1f ms  %7.1f MB/s\n", puts, rate(size, puts));
    std::printf("  last chunk's assembly on the server, its checksum check and the journal: %8.1f ms\n", median(assemblyTimes));
    std::printf("  whole job:                                      %8.1f ms  %7.1f MB/s\n", whole, rate(size, whole));
    std::printf("  curl -T, one PUT:                               %8.1f ms  %7.1f MB/s\n", curlMs, rate(size, curlMs));
    // The parallel transfers leave the last chunk out, so their rate is worked out on the size
    // less one full chunk.
    std::printf("  curl, the same chunks but the last, 3 at once:  %8.1f ms  %7.1f MB/s  (then the last one: %.1f ms)\n", curlChunks,
        rate(size - chunkSize, curlChunks), median(curlLastChunkTimes));
    // The first two ratios compare times for the same bytes, so curl's time is on top. The third
    // compares rates, because curl's parallel part sent fewer bytes than the propagator.
    std::printf("  chunk PUTs / curl -T: %.0f %%  (target: at least 90 %%); whole job / curl -T: %.0f %%; chunk PUTs / curl's chunks: %.0f %%\n",
        100.0 * curlMs / puts, 100.0 * curlMs / whole, 100.0 * rate(size, puts) / rate(size - chunkSize, curlChunks));
    if (serverPeak >= 0)
        std::printf("  server peak resident memory: %.0f MB\n", serverPeak);
    std::fflush(stdout);
}

} // namespace

// Checks the server program and the work folder first, then runs the small-file case at two rate
// limits and the large-file case once. Each case starts and stops a server of its own. The
// temporary folder with all the files goes away when main() returns.
int main(int argc, char *argv[])
{
    // Old chunks: no upload-directory scheme, whatever the server offers.
    qputenv("LANTERNA_CHUNKING_NG", "0");
    QCoreApplication application(argc, argv);
    // Per-request log lines would cost more than the requests. The base job warns
    // after every PUT that its body was read to the end, which is how an upload ends.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\nsync.abstractnetworkjob.warning=false"));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption workOption(QStringLiteral("work"), QStringLiteral("Folder for the files (default: /work/tmp or the system's)."),
        QStringLiteral("folder"));
    const QCommandLineOption filesOption(QStringLiteral("files"), QStringLiteral("Number of small files."), QStringLiteral("n"),
        QStringLiteral("1000"));
    const QCommandLineOption fileSizeOption(QStringLiteral("file-size"), QStringLiteral("Size of a small file."), QStringLiteral("bytes"),
        QStringLiteral("4096"));
    const QCommandLineOption largeSizeOption(QStringLiteral("large-size"), QStringLiteral("Size of the large file."),
        QStringLiteral("bytes"), QStringLiteral("1073741824"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs of the small-file case."), QStringLiteral("n"),
        QStringLiteral("3"));
    const QCommandLineOption largeRunsOption(QStringLiteral("large-runs"), QStringLiteral("Runs of the large-file case."),
        QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption rateLimitOption(QStringLiteral("rate-limit"),
        QStringLiteral("Request starts per second of the second small-file case (as announced by a server)."), QStringLiteral("n"),
        QStringLiteral("100000"));
    const QCommandLineOption skipSmallOption(QStringLiteral("skip-small"), QStringLiteral("Leave the small-file case out."));
    const QCommandLineOption skipLargeOption(QStringLiteral("skip-large"), QStringLiteral("Leave the large-file case out."));
    const QCommandLineOption serverOption(QStringLiteral("server"), QStringLiteral("The test-server program (default: next to this one)."),
        QStringLiteral("program"));
    parser.addOptions({ workOption, filesOption, fileSizeOption, largeSizeOption, runsOption, largeRunsOption, rateLimitOption, skipSmallOption,
        skipLargeOption, serverOption });
    // Ends the program itself after --help or on an unknown option, so the code below sees only
    // valid option names. The values are still unchecked text.
    parser.process(application);

    const QString serverProgram = parser.isSet(serverOption) ? parser.value(serverOption)
                                                             : QCoreApplication::applicationDirPath() + QStringLiteral("/test-server");
    if (!QFileInfo(serverProgram).isExecutable())
        fail(QStringLiteral("no test-server program at %1; build it first").arg(serverProgram));
    QString base = parser.value(workOption);
    // The system's temporary folder is used only when /work/tmp does not exist; --work takes
    // precedence over both.
    if (base.isEmpty())
        base = QFileInfo(QStringLiteral("/work/tmp")).isDir() ? QStringLiteral("/work/tmp") : QDir::tempPath();
    // QTemporaryDir replaces the six X with random characters, so benchmarks running at the same
    // time do not share a folder.
    QTemporaryDir work(base + QStringLiteral("/benchupload-XXXXXX"));
    if (!work.isValid())
        fail(QStringLiteral("cannot make a folder below %1").arg(base));

    // Fresh files are uploaded at once, as by the command-line client.
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    std::printf("upload through the propagator vs curl, test-server program on 127.0.0.1\n");
    if (!parser.isSet(skipSmallOption)) {
        // With the default rate limit the account's job starter sets the pace;
        // with a limit out of reach the propagator's own cost shows.
        for (const int rateLimit : { 0, parser.value(rateLimitOption).toInt() }) {
            // A number of runs that is zero, negative or not a number becomes 1, so the medians
            // have at least one value.
            smallFiles(serverProgram, work.path(), parser.value(filesOption).toInt(), parser.value(fileSizeOption).toLongLong(),
                qMax(1, parser.value(runsOption).toInt()), rateLimit);
        }
    }
    // Runs after both small-file cases have stopped their servers, so the peak memory it reports
    // comes from the large file alone.
    if (!parser.isSet(skipLargeOption))
        largeFile(serverProgram, work.path(), parser.value(largeSizeOption).toLongLong(), qMax(1, parser.value(largeRunsOption).toInt()));
    return 0;
}
