// Delta upload of a 100 MiB random file with one changed 1 MiB block through an
// upload directory to the test-server program (a process of its own, which keeps
// the file's control file and builds the new file from the ranges, its old
// version and the new control file), beside a full upload of the same file through
// the upload directory in the same run. Prints the bytes sent (the ranges, and the
// new control file) beside the file's size, and the wall time of each.
//
// Usage: benchdeltaupload [size in MiB, default 100]
// The test-server program is taken from this program's folder.

#include "account.h"
#include "benchsupport.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "requestetagjob.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testserverprocess.h"
#include "zsyncfile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>

#include <cstdio>

using namespace LNT;

namespace {

constexpr qint64 mebibyte = 1024 * 1024;

struct UploadResult
{
    bool ok = false;
    double seconds = 0;
    qint64 rangeBytes = -1;
};

/// The server's etag of the file; empty when it cannot be had.
QByteArray serverEtag(const AccountPtr &account, const QString &path)
{
    auto *job = new RequestEtagJob(account, path, nullptr);
    QByteArray etag;
    QEventLoop loop;
    QObject::connect(job, &RequestEtagJob::finishedWithResult, &loop, [&etag, &loop](const Result<QString, HttpError> &result) {
        if (result)
            etag = result->toUtf8();
        loop.quit();
    });
    job->start();
    loop.exec();
    return etag;
}

/// What the journal holds after the last sync of the server's version: a delta
/// upload leaves out only blocks that this record proves the server holds.
void recordServerVersion(SyncJournalDb &journal, const QByteArray &etag, const QByteArray &content)
{
    SyncJournalFileRecord record;
    record._path = "big.bin";
    record._type = ItemTypeFile;
    record._etag = etag;
    record._fileSize = content.size();
    record._modtime = 1700000000;
    record._checksumHeader = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    journal.setFileRecord(record);
}

UploadResult upload(const AccountPtr &account, const QString &localFolder, SyncJournalDb &journal, bool delta, qint64 size,
    const QByteArray &etag, const QByteArray &serverContent)
{
    recordServerVersion(journal, etag, serverContent);
    LanternaPropagator propagator(account, localFolder, QStringLiteral("/"), &journal);
    SyncOptions options;
    options._deltaSyncEnabled = delta;
    options._deltaSyncMinFileSize = 0;
    options._targetChunkUploadDuration = 0;
    options._initialChunkSize = 10 * 1000 * 1000;
    propagator.setSyncOptions(options);
    const QString path = localFolder + QStringLiteral("big.bin");
    auto item = SyncFileItemPtr::create();
    item->_file = item->_originalFile = QStringLiteral("big.bin");
    item->_instruction = TIDEL_INSTRUCTION_SYNC;
    item->_direction = SyncFileItem::Up;
    item->_type = ItemTypeFile;
    item->_size = size;
    item->_modtime = FileSystem::getModTime(path);
    item->_etag = etag;
    item->_remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVRz"));
    UploadResult outcome;
    QObject::connect(&propagator, &LanternaPropagator::updateFileTotal, &propagator,
        [&outcome](const SyncFileItem &, qint64 total) { outcome.rangeBytes = total; });
    QEventLoop loop;
    QObject::connect(&propagator, &LanternaPropagator::finished, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    propagator.start({ item });
    loop.exec();
    outcome.seconds = timer.nsecsElapsed() / 1e9;
    outcome.ok = item->_status == SyncFileItem::Success;
    if (!outcome.ok)
        fprintf(stderr, "upload failed: %s\n", qPrintable(item->_errorString));
    journal.deleteFileRecord(QStringLiteral("big.bin"));
    journal.setUploadInfo(QStringLiteral("big.bin"), SyncJournalDb::UploadInfo());
    return outcome;
}

// The size of the control file the upload sends along (the library's writer).
qint64 controlFileSize(const QString &path)
{
    FILE *in = fopen(QFile::encodeName(path).constData(), "rb");
    FILE *sums = tmpfile();
    FILE *out = tmpfile();
    zsyncfile_state_s *state = zsyncfile_init(mebibyte);
    qint64 size = -1;
    if (in && sums && out && zsyncfile_read_stream_write_blocksums(in, sums, 1, state) == 0
        && zsyncfile_write(out, sums, 8, 16, nullptr, -1, nullptr, 0, nullptr, 0, state) == 0 && fflush(out) == 0)
        size = ftell(out);
    zsyncfile_finish(&state);
    for (FILE *f : { in, sums, out }) {
        if (f)
            fclose(f);
    }
    return size;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\n*.warning=false"));
    registerSyncFileItemMetaTypes();
    // The file is written moments before it is uploaded: upload it at once,
    // as the command-line client does.
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 100) * mebibyte;

    const Bench::Workspace work;
    const QString serverRoot = work.serverRoot();
    const QString localFolder = work.localFolder();
    const QByteArray old = Bench::randomContent(size, 42);
    QByteArray changed = old;
    changed.replace(size / 2 / mebibyte * mebibyte, mebibyte, Bench::randomContent(mebibyte, 43));
    if (!work.isValid() || !Bench::writeFile(serverRoot + QStringLiteral("/big.bin"), old)
        || !Bench::writeFile(localFolder + QStringLiteral("big.bin"), changed)) {
        fprintf(stderr, "cannot write the files in %s\n", qPrintable(work.path()));
        return 1;
    }
    Test::TestServerProcess server;
    server.setRoot(serverRoot);
    if (!Bench::startTestServer(server, 60000))
        return 1;
    AccountPtr account = Bench::serverAccount(server);
    account->setDavUser(QStringLiteral("user"));
    account->setCapabilities({ { QStringLiteral("dav"),
        QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") }, { QStringLiteral("zsync"), QStringLiteral("1.0") } } } });
    SyncJournalDb journal(work.filePath(QStringLiteral("journal.db")));
    if (!journal.open())
        return 1;

    const QByteArray etag = serverEtag(account, QStringLiteral("/big.bin"));
    if (etag.isEmpty()) {
        fprintf(stderr, "the server's etag of big.bin cannot be had\n");
        return 1;
    }
    const qint64 metadata = controlFileSize(localFolder + QStringLiteral("big.bin"));
    printf("file: %lld MiB of random bytes, one 1 MiB block changed\n", static_cast<long long>(size / mebibyte));
    const UploadResult delta = upload(account, localFolder, journal, true, size, etag, old);
    if (!delta.ok)
        return 1;
    printf("%-28s sent %10lld bytes of ranges and %lld of control file, of a %lld-byte file; %.3f s wall\n", "delta upload",
        static_cast<long long>(delta.rangeBytes), static_cast<long long>(metadata), static_cast<long long>(size), delta.seconds);
    // The delta upload replaced the server's version: the full upload goes over it.
    const UploadResult full = upload(account, localFolder, journal, false, size, serverEtag(account, QStringLiteral("/big.bin")), changed);
    if (!full.ok)
        return 1;
    printf("%-28s sent %10lld bytes; %.3f s wall\n", "full upload (upload folder)", static_cast<long long>(size), full.seconds);
    journal.close();
    return 0;
}
