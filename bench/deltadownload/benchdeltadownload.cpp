// Delta download of a 100 MiB random file from the test-server program (a
// process of its own, serving the file's control file) through the download item
// job, beside a full download of the same file in the same run. Two local copies:
// (a) one 1 MiB block changed at a block boundary, (b) 10 bytes changed in 10
// different blocks. Prints the bytes fetched (from the server's request log: the
// ranges asked for, the whole file for a GET without range; the control file's
// GETs are counted apart), the wall time and the CPU seconds of this process (getrusage) for each.
//
// Usage: benchdeltadownload [size in MiB, default 100]
// The test-server program is taken from this program's folder.

#include "account.h"
#include "benchsupport.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "syncjournaldb.h"
#include "testserverprocess.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <cstdio>

using namespace LNT;

namespace {

constexpr qint64 mebibyte = 1024 * 1024;

struct Fetched
{
    qint64 contentBytes = 0;
    int metadataRequests = 0;
    int requests = 0;
};

// What the request log shows from line `from` on: the ranges asked for, or the
// whole file for a GET without range; the control file's GETs apart.
Fetched fetchedSince(const QString &log, int from, qint64 fileSize)
{
    Fetched fetched;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return fetched;
    const QList<QByteArray> lines = file.readAll().split('\n');
    static const QRegularExpression range(QStringLiteral("bytes=(\\d+)-(\\d+)"));
    for (int i = from; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (!line.startsWith("GET "))
            continue;
        if (line.contains("?zsync")) {
            ++fetched.metadataRequests;
            continue;
        }
        ++fetched.requests;
        const QRegularExpressionMatch match = range.match(QString::fromLatin1(line));
        fetched.contentBytes += match.hasMatch() ? match.captured(2).toLongLong() - match.captured(1).toLongLong() + 1 : fileSize;
    }
    return fetched;
}

int logLines(const QString &log)
{
    QFile file(log);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

struct DownloadResult
{
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
};

/// One download item job: a delta download when `localContent` is given.
DownloadResult download(const AccountPtr &account, const QString &localFolder, SyncJournalDb &journal, const QByteArray &serverContent,
    const QByteArray *localContent)
{
    const QString path = localFolder + QStringLiteral("big.bin");
    QFile::remove(path);
    if (localContent && !Bench::writeFile(path, *localContent))
        return {};
    LanternaPropagator propagator(account, localFolder, QStringLiteral("/"), &journal);
    SyncOptions options;
    options._deltaSyncEnabled = true;
    options._deltaSyncMinFileSize = 0;
    propagator.setSyncOptions(options);
    auto item = SyncFileItemPtr::create();
    item->_file = item->_originalFile = QStringLiteral("big.bin");
    item->_instruction = localContent ? TIDEL_INSTRUCTION_SYNC : TIDEL_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_type = ItemTypeFile;
    item->_size = serverContent.size();
    item->_modtime = 1700000000;
    item->_etag = "unknown";
    item->_remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVRz"));
    // As the listing names it: a delta download needs the server's checksum of its version.
    item->_checksumHeader = "SHA1:" + QCryptographicHash::hash(serverContent, QCryptographicHash::Sha1).toHex();
    if (localContent) {
        item->_previousSize = localContent->size();
        item->_previousModtime = FileSystem::getModTime(path);
    }
    QEventLoop loop;
    QObject::connect(&propagator, &LanternaPropagator::finished, &loop, &QEventLoop::quit);
    const double cpuBefore = Bench::cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    propagator.start({ item });
    loop.exec();
    DownloadResult result;
    result.seconds = timer.nsecsElapsed() / 1e9;
    result.cpu = Bench::cpuSeconds() - cpuBefore;
    QFile file(path);
    result.ok = item->_status == SyncFileItem::Success && file.open(QIODevice::ReadOnly) && file.readAll() == serverContent;
    if (!result.ok)
        fprintf(stderr, "download failed: %s\n", qPrintable(item->_errorString));
    journal.deleteFileRecord(QStringLiteral("big.bin"));
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\ncommon.utility.warning=false"));
    registerSyncFileItemMetaTypes();
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 100) * mebibyte;

    const Bench::Workspace work;
    const QString serverRoot = work.serverRoot();
    const QString localFolder = work.localFolder();
    const QString log = work.filePath(QStringLiteral("requests.log"));
    const QByteArray content = Bench::randomContent(size, 42);
    if (!work.isValid() || !Bench::writeFile(serverRoot + QStringLiteral("/big.bin"), content)) {
        fprintf(stderr, "cannot write the files in %s\n", qPrintable(work.path()));
        return 1;
    }
    Test::TestServerProcess server;
    server.setRoot(serverRoot);
    server.setRequestLog(log);
    if (!Bench::startTestServer(server, 60000))
        return 1;
    AccountPtr account = Bench::serverAccount(server);
    account->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("zsync"), QStringLiteral("1.0") } } } });
    SyncJournalDb journal(work.filePath(QStringLiteral("journal.db")));
    if (!journal.open())
        return 1;

    QByteArray oneBlock = content;
    const QByteArray replacement = Bench::randomContent(mebibyte + 4, 42).right(mebibyte);
    oneBlock.replace(size / 2 / mebibyte * mebibyte, mebibyte, replacement);
    QByteArray tenBytes = content;
    for (int i = 0; i < 10; ++i) {
        const qint64 at = (i * (size / mebibyte) / 10) * mebibyte + 12345;
        tenBytes[at] = char(tenBytes[at] ^ 0xff);
    }

    printf("file: %lld MiB of random bytes, control file with 1 MiB blocks\n", static_cast<long long>(size / mebibyte));
    struct Case
    {
        const char *name;
        const QByteArray *local;
        qint64 expected;
    };
    const Case cases[] = {
        { "full download", nullptr, size },
        { "delta, one 1 MiB block changed", &oneBlock, mebibyte },
        { "delta, 10 bytes changed in 10 blocks", &tenBytes, 10 * mebibyte },
    };
    for (const Case &run : cases) {
        const int from = logLines(log);
        const DownloadResult result = download(account, localFolder, journal, content, run.local);
        if (!result.ok)
            return 1;
        const Fetched fetched = fetchedSince(log, from, size);
        printf("%-40s fetched %10lld bytes in %d GET(s) (target %lld) and %d control-file GET; %.3f s wall, %.2f s CPU\n",
            run.name, static_cast<long long>(fetched.contentBytes), fetched.requests, static_cast<long long>(run.expected),
            fetched.metadataRequests, result.seconds, result.cpu);
    }
    journal.close();
    return 0;
}
