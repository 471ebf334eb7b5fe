// Delta downloads: eligibility and the control file's URL, the seed and generate
// runnables, the delta download job against the test server with its faults, and
// the download's delta branch.

#include "davserver.h"
#include "deltametadataserver.h"
#include "deltatestsupport.h"
#include "filesizelimit.h"
#include "messagelog.h"
#include "networkfixture.h"
#include "openinterposer.h"
#include "remotetree.h"
#include "syncfileitembuilder.h"

#include "bandwidthmanager.h"
#include "checksums.h"
#include "filesystem.h"
#include "getfilezsyncjob.h"
#include "journaltidying.h"
#include "lanternapropagator.h"
#include "propagatedownload.h"
#include "syncjournaldb.h"
#include "threadhandoff.h"
#include "zsyncgeneraterunnable.h"
#include "zsynceligibility.h"
#include "zsyncseedrunnable.h"
#include "zsyncstream.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QScopeGuard>
#include <QProcess>
#include <QThreadPool>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

using namespace LNT;
using namespace LNT::Test;

namespace {

/// While not 0: an open for reading and writing of a download's temporary file
/// of "f.bin" (as the seeding opens its output) fails with this errno.
std::atomic<int> seedingOutputOpenError { 0 };

bool failsAsSeedingOutput(const char *path, int flags)
{
    const int error = seedingOutputOpenError.load();
    if (error == 0 || (flags & O_ACCMODE) != O_RDWR)
        return false;
    const char *slash = std::strrchr(path, '/');
    if (std::strncmp(slash ? slash + 1 : path, ".f.bin.~", 8) != 0)
        return false;
    errno = error;
    return true;
}

// The control data a seeding is given.
enum class ControlData { Whole, Garbled, Empty, CutShort };

// What the local folder holds at the file's name when its download starts.
enum class LocalCopy { Changed, None, DeletedSinceSync, Empty };

// How the file's content reaches the disk that fills up.
enum class DiskFullCase { PlainDownload, WholeFileInsteadOfDelta, DeltaRange, DeltaLastBlock, DeltaRangeOntoFullDevice };

constexpr qint64 mebibyte = 1024 * 1024;

QByteArray withBlockChanged(QByteArray content, qint64 block, quint32 seed)
{
    const qint64 start = block * mebibyte;
    const QByteArray replacement = randomBytes(qMin(mebibyte, content.size() - start), seed);
    content.replace(start, replacement.size(), replacement);
    return content;
}

/// The server's content in the test of a killed delta download, the same in both processes.
QByteArray killedDownloadContent()
{
    return randomBytes(3 * mebibyte, 80);
}

QByteArray sha1Header(const QByteArray &content)
{
    return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

/// The delta state of `control` seeded from `seedPath` into `outputPath`, as the
/// download seeds it before its delta job starts; null when seeding fails.
ZsyncStatePtr seededState(const QByteArray &control, const QString &seedPath, const QString &outputPath)
{
    ZsyncStatePtr state;
    ZsyncSeedRunnable runnable(control, seedPath, outputPath, ZsyncSeedRunnable::SeedMode::Write);
    runnable.setAutoDelete(false);
    QObject::connect(&runnable, &ZsyncSeedRunnable::finishedSignal, [&state](const ZsyncStatePtr &seeded) { state = seeded; });
    runnable.run();
    return state;
}

/// The local sync folder: a temporary one, or one that outlives the fixture.
class LocalFolder
{
public:
    explicit LocalFolder(const QString &given)
        : _given(given)
    {
    }
    QString path() const { return _given.isEmpty() ? _owned.path() : _given; }
    QString filePath(const QString &name) const { return path() + QLatin1Char('/') + name; }

private:
    QString _given;
    QTemporaryDir _owned;
};

/// A sync folder with a journal, the test server with delta metadata, and an
/// account that knows the server offers delta sync.
struct DeltaFixture
{
    explicit DeltaFixture(const QString &localFolder = QString())
        : tree(storage.path())
        , dav(&http, &tree)
        , metadata(&dav)
        , local(localFolder)
        , journal(local.filePath(QStringLiteral(".sync_test.db")))
    {
        if (!http.start())
            qFatal("test server did not start");
        dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        account = makeAccount(http);
        account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot());
        account->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("zsync"), QStringLiteral("1.0") } } } });
        makePropagator();
    }

    void makePropagator(bool deltaSync = true)
    {
        propagator = std::make_unique<LanternaPropagator>(account, local.path(), QStringLiteral("/"), &journal);
        SyncOptions options;
        options._deltaSyncEnabled = deltaSync;
        options._deltaSyncMinFileSize = 0;
        propagator->setSyncOptions(options);
    }

    /// A server file whose listing names the SHA1 of its content, as the family's
    /// servers list the checksum a client sent with its upload: what a delta
    /// download needs to prove its result.
    bool addServerFile(const QString &path, const QByteArray &content)
    {
        return tree.addFile(path, content) && tree.setChecksums(path, sha1Header(content));
    }

    void writeLocal(const QString &path, const QByteArray &content)
    {
        QFile file(local.filePath(path));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    QByteArray localContent(const QString &path) const
    {
        QFile file(local.filePath(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    /// The item discovery makes for a server file the local folder has an older copy of.
    SyncFileItemPtr itemFor(const QString &path)
    {
        const RemoteTree::Entry *entry = tree.find(path);
        auto item = SyncFileItemBuilder(path)
                        .withOriginalFile()
                        .instruction(TIDEL_INSTRUCTION_SYNC)
                        .direction(SyncFileItem::Down)
                        .type(ItemTypeFile)
                        .build();
        item->_etag = entry->etag;
        item->_size = entry->size;
        item->_modtime = entry->modificationTime;
        item->_remotePerm = RemotePermissions::fromServerString(QString::fromLatin1(entry->permissions) + (entry->hasDeltaMetadata ? "z" : ""));
        item->_checksumHeader = findBestChecksum(entry->checksums);
        item->_previousSize = QFileInfo(local.filePath(path)).size();
        item->_previousModtime = FileSystem::getModTime(local.filePath(path));
        return item;
    }

    /// Carries out one item with the propagator; true when the run ended.
    bool runOne(const SyncFileItemPtr &item)
    {
        makePropagator();
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        propagator->start({ item });
        return finished.wait(60000) || finished.count() == 1;
    }

    /// The "Range" headers of the GETs of a file's content (not its control file).
    QList<QByteArray> contentGets(const QString &path) const
    {
        QList<QByteArray> ranges;
        for (const HttpRequest &request : http.requests()) {
            if (request.verb == "GET" && request.path() == QStringLiteral("/remote.php/webdav/") + path && !request.query().hasQueryItem(QStringLiteral("zsync")))
                ranges.append(request.header("Range"));
        }
        return ranges;
    }
    int metadataGets() const
    {
        int count = 0;
        for (const HttpRequest &request : http.requests())
            count += request.verb == "GET" && request.query().hasQueryItem(QStringLiteral("zsync")) ? 1 : 0;
        return count;
    }
    /// Hidden temporary download files in the sync folder.
    QStringList temporaryFiles() const
    {
        QStringList found;
        QDirIterator it(local.path(), { QStringLiteral(".*.~*") }, QDir::Files | QDir::Hidden);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }
    /// Waits for an answer to a later request, so that anything sent before has arrived.
    void roundTrip()
    {
        SimpleNetworkJob *job = account->sendRequest("PROPFIND", dav.webDavUrl());
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(done.wait(10000));
    }

    QTemporaryDir storage;
    TestServer http;
    RemoteTree tree;
    DavServer dav;
    DeltaMetadataServer metadata;
    LocalFolder local;
    SyncJournalDb journal;
    AccountPtr account;
    std::unique_ptr<LanternaPropagator> propagator;
};

/// The outcome of one delta download job.
struct JobOutcome
{
    int finishedSignals = 0;
    bool hasReply = false;
    int replyError = 0;
    int failureStatus = 0;
    QString errorText;
    bool complete = false;
    bool fullDownload = false;
    QList<qint64> fileTotals;
};

} // namespace

class TestDeltaDownload : public QObject
{
    Q_OBJECT

    QTemporaryDir _temporaryFolder;

    /// The files in the temporary folder, where the runnables' temporary files land
    /// (the tests' own temporary folders are left out).
    QStringList leftInTemporaryFolder() const { return QDir(_temporaryFolder.path()).entryList(QDir::Files | QDir::Hidden); }

private slots:
    void initTestCase()
    {
        qputenv("TMPDIR", QFile::encodeName(_temporaryFolder.path()));
        OpenInterposer::failBeforeOpening = &failsAsSeedingOutput;
    }

    // --- Eligibility and the control file's URL ---

    void eligibility_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("reason");
        const QString none;
        QTest::newRow("all conditions hold") << "1.0" << "WDNVRz" << true << qint64(1000) << none;
        QTest::newRow("version 1.1") << "1.1" << "WDNVR" << true << qint64(5000) << "[zsync disabled] Lack of server support.";
        QTest::newRow("version 1.0.0") << "1.0.0" << "WDNVR" << true << qint64(5000) << "[zsync disabled] Lack of server support.";
        QTest::newRow("no version") << QString() << "WDNVR" << true << qint64(5000) << "[zsync disabled] Lack of server support.";
        QTest::newRow("mounted") << "1.0" << "WDNVRM" << true << qint64(5000) << "[zsync disabled] External storage not supported.";
        QTest::newRow("mounted below") << "1.0" << "WDNVRm" << true << qint64(5000) << "[zsync disabled] External storage not supported.";
        QTest::newRow("switched off") << "1.0" << "WDNVR" << false << qint64(5000) << "[zsync disabled] Client configuration option.";
        QTest::newRow("below the minimum") << "1.0" << "WDNVR" << true << qint64(999) << "[zsync disabled] File size is smaller than minimum.";
        QTest::newRow("everything fails: the first reason only") << "2.0" << "M" << false << qint64(1) << "[zsync disabled] Lack of server support.";
    }
    void eligibility()
    {
        QFETCH(QString, version);
        QFETCH(QString, permissions);
        QFETCH(bool, enabled);
        QFETCH(qint64, size);
        QFETCH(QString, reason);
        AccountPtr account = Account::create();
        if (!version.isNull())
            account->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("zsync"), version } } } });
        QTemporaryDir local;
        SyncJournalDb journal(local.filePath(QStringLiteral(".sync_test.db")));
        LanternaPropagator propagator(account, local.path(), QStringLiteral("/"), &journal);
        SyncOptions options;
        options._deltaSyncEnabled = enabled;
        options._deltaSyncMinFileSize = 1000;
        propagator.setSyncOptions(options);
        auto item = SyncFileItemPtr::create();
        item->_size = size;
        item->_remotePerm = RemotePermissions::fromServerString(permissions);

        const MessageLog log("sync.propagator");
        QCOMPARE(isZsyncPropagationEnabled(&propagator, item), reason.isEmpty());
        QCOMPARE(log.lines(), reason.isEmpty() ? QStringList() : QStringList { reason });
    }

    void metadataUrl_data()
    {
        QTest::addColumn<QString>("remoteFolder");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("below a folder") << "/Docs/" << "a/b.bin" << "http://host/remote.php/webdav/Docs/a/b.bin?zsync";
        QTest::newRow("at the root") << "/" << "x" << "http://host/remote.php/webdav/x?zsync";
        QTest::newRow("a name to encode") << "/" << "a b#.bin" << "http://host/remote.php/webdav/a%20b%23.bin?zsync";
    }
    void metadataUrl()
    {
        QFETCH(QString, remoteFolder);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://host/")));
        account->setDavPath(QStringLiteral("/remote.php/webdav/"));
        QTemporaryDir local;
        SyncJournalDb journal(local.filePath(QStringLiteral(".sync_test.db")));
        LanternaPropagator propagator(account, local.path(), remoteFolder, &journal);
        QCOMPARE(zsyncMetadataUrl(&propagator, path).toString(QUrl::FullyEncoded), expected);
    }

    // --- The runnables ---

    void seedRunnable_data()
    {
        QTest::addColumn<ControlData>("controlData");
        QTest::addColumn<bool>("seedExists");
        QTest::addColumn<bool>("scan");
        QTest::addColumn<bool>("outputFolderMissing"); // the output's folder (scan mode: the temporary folder)
        QTest::addColumn<QString>("failure");
        QTest::addColumn<ZsyncSeedRunnable::Failure>("kind");
        const QString unparsable = QStringLiteral("Unable to parse zsync file.");
        const QString localFailure = QStringLiteral("Unable to prepare the delta transfer: ") + qt_error_string(ENOENT);
        const auto parse = ZsyncSeedRunnable::Failure::UnparsableControlFile;
        const auto unreadable = ZsyncSeedRunnable::Failure::UnreadableSeedFile;
        const auto local = ZsyncSeedRunnable::Failure::LocalFailure;
        QTest::newRow("write mode") << ControlData::Whole << true << false << false << QString() << parse;
        QTest::newRow("scan mode leaves no file") << ControlData::Whole << true << true << false << QString() << parse;
        QTest::newRow("garbled control data") << ControlData::Garbled << true << false << false << unparsable << parse;
        QTest::newRow("no control data") << ControlData::Empty << true << false << false << unparsable << parse;
        QTest::newRow("control data cut in its block records") << ControlData::CutShort << true << false << false << unparsable << parse;
        QTest::newRow("seed file gone") << ControlData::Whole << false << false << false << QStringLiteral("Unable to open file: ") << unreadable;
        QTest::newRow("seed file gone, scan mode") << ControlData::Whole << false << true << false << QStringLiteral("Unable to open file: ") << unreadable;
        // This machine's failures are told apart from the control file's.
        QTest::newRow("output file cannot be created") << ControlData::Whole << true << false << true << localFailure << local;
        QTest::newRow("temporary folder missing, scan mode") << ControlData::Whole << true << true << true << localFailure << local;
        QTest::newRow("garbled control data, output file cannot be created") << ControlData::Garbled << true << false << true << unparsable << parse;
    }
    void seedRunnable()
    {
        QFETCH(ControlData, controlData);
        QFETCH(bool, seedExists);
        QFETCH(bool, scan);
        QFETCH(bool, outputFolderMissing);
        QFETCH(QString, failure);
        QFETCH(ZsyncSeedRunnable::Failure, kind);
        QTemporaryDir dir;
        const QByteArray target = randomBytes(2 * mebibyte + 100, 1);
        const QString seedPath = dir.filePath(QStringLiteral("seed"));
        if (seedExists) {
            QFile seed(seedPath);
            QVERIFY(seed.open(QIODevice::WriteOnly));
            seed.write(target);
        }
        const QString outputPath = scan ? QString() : dir.filePath(outputFolderMissing ? QStringLiteral("missing/output") : QStringLiteral("output"));
        const QByteArray temporaryFolder = qgetenv("TMPDIR");
        const auto restoreTemporaryFolder = qScopeGuard([&temporaryFolder] { qputenv("TMPDIR", temporaryFolder); });
        if (scan && outputFolderMissing)
            qputenv("TMPDIR", QFile::encodeName(dir.filePath(QStringLiteral("missing"))));
        QByteArray control;
        switch (controlData) {
        case ControlData::Whole:
            control = controlFileFor(target, mebibyte);
            break;
        case ControlData::Garbled:
            control = QByteArray("zsync: 0.6.3\ngarbage\n\n");
            break;
        case ControlData::Empty:
            break;
        case ControlData::CutShort:
            control = controlFileFor(target, mebibyte).chopped(5);
            break;
        }
        auto *runnable = new ZsyncSeedRunnable(control, seedPath, outputPath,
            scan ? ZsyncSeedRunnable::SeedMode::Scan : ZsyncSeedRunnable::SeedMode::Write);
        QSignalSpy finished(runnable, &ZsyncSeedRunnable::finishedSignal);
        QSignalSpy failed(runnable, &ZsyncSeedRunnable::failedSignal);
        StderrCapture standardError;
        startOnGlobalThreadPool(runnable);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 20000);
        QCOMPARE(standardError.text(), QByteArray());
        if (!failure.isEmpty()) {
            QCOMPARE(finished.count(), 0);
            const QString text = failed.at(0).at(1).toString();
            QVERIFY2(text.startsWith(failure), qPrintable(text));
            QCOMPARE(failed.at(0).at(0).value<ZsyncSeedRunnable::Failure>(), kind);
            if (!seedExists)
                QVERIFY(text.size() > failure.size()); // the system's reason follows
        } else {
            const auto handle = finished.at(0).at(0).value<ZsyncStatePtr>();
            QVERIFY(handle);
            int count = -1;
            long long *ranges = zsync_needed_byte_ranges(handle.get(), &count, 0);
            free(ranges);
            QCOMPARE(count, 0);
            if (!scan) {
                QFile output(outputPath);
                QVERIFY(output.open(QIODevice::ReadOnly));
                QCOMPARE(output.readAll().left(target.size()), target);
            }
        }
        finished.clear();
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(leftInTemporaryFolder(), QStringList());
    }

    // Raising the flag ends the stream at its next read: seeding and generating
    // stop at their next piece of the file.
    void cancellableStream()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(randomBytes(3 * 65536, 5));
        file.flush();
        QFile reader(file.fileName());
        QVERIFY(reader.open(QIODevice::ReadOnly));
        CancelFlag cancel;
        StreamPtr stream = cancellableReadStream(streamOn(reader, "rb"), cancel);
        QVERIFY(stream);
        char buffer[65536];
        QCOMPARE(fread(buffer, 1, sizeof buffer, stream.get()), sizeof buffer);
        cancel.raise();
        QCOMPARE(fread(buffer, 1, sizeof buffer, stream.get()), size_t(0));
        QVERIFY(feof(stream.get()));
        QVERIFY(!ferror(stream.get()));
    }

    void generateRunnable_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("temporaryFolderMissing");
        QTest::newRow("three blocks") << randomBytes(2 * mebibyte + 5, 2) << true << false;
        QTest::newRow("empty input") << QByteArray() << true << false;
        QTest::newRow("missing input") << QByteArray() << false << false;
        QTest::newRow("temporary folder missing") << randomBytes(1000, 3) << true << true;
    }
    void generateRunnable()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, readable);
        QFETCH(bool, temporaryFolderMissing);
        QTemporaryDir dir;
        const QByteArray temporaryFolder = qgetenv("TMPDIR");
        const auto restoreTemporaryFolder = qScopeGuard([&temporaryFolder] { qputenv("TMPDIR", temporaryFolder); });
        if (temporaryFolderMissing)
            qputenv("TMPDIR", QFile::encodeName(dir.filePath(QStringLiteral("missing"))));
        const QString inputPath = dir.filePath(QStringLiteral("input"));
        if (readable) {
            QFile input(inputPath);
            QVERIFY(input.open(QIODevice::WriteOnly));
            input.write(content);
        }
        auto *runnable = new ZsyncGenerateRunnable(inputPath);
        QSignalSpy finished(runnable, &ZsyncGenerateRunnable::finishedSignal);
        QSignalSpy failed(runnable, &ZsyncGenerateRunnable::failedSignal);
        startOnGlobalThreadPool(runnable);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 20000);
        QThreadPool::globalInstance()->waitForDone();
        if (temporaryFolderMissing) {
            // Not in the file system's root, where Qt would put it without the folder.
            QCOMPARE(finished.count(), 0);
            QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Failed to write zsync metadata file:") + inputPath);
            return;
        }
        if (!readable) {
            QVERIFY2(failed.at(0).at(0).toString().startsWith(QStringLiteral("Failed to open input file %1: ").arg(inputPath)),
                qPrintable(failed.at(0).at(0).toString()));
            QCOMPARE(leftInTemporaryFolder(), QStringList());
            return;
        }
        OwnedFile generated = finished.at(0).at(0).value<OwnedFile>();
        finished.clear();
        QFile file(generated.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray control = file.readAll();
        file.close();
        // The file goes with its handle.
        generated = OwnedFile();
        QVERIFY(!file.exists());
        QVERIFY(control.contains("\nLength: " + QByteArray::number(content.size()) + "\n"));
        QVERIFY(control.contains("\nBlocksize: 1048576\nLength"));
        QVERIFY(control.contains("\nHash-Lengths: 1,8,16\n"));
        QCOMPARE(control, controlFileFor(content, mebibyte));
        QCOMPARE(leftInTemporaryFolder(), QStringList());
    }

    // --- The delta download job against the server ---

    void job_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<int>("fault"); // DeltaMetadataServer::RangeFault
        QTest::addColumn<int>("faultyRequest");
        QTest::addColumn<QList<QByteArray>>("ranges"); // the Range headers of the content GETs
        QTest::addColumn<QString>("error"); // empty: the file is complete
        QTest::addColumn<QByteArray>("logged");

        const QByteArray twoAndAHalf = randomBytes(2 * mebibyte + mebibyte / 2, 10);
        const QByteArray lastChanged = twoAndAHalf.left(2 * mebibyte) + randomBytes(mebibyte / 2, 11);
        const QByteArray lastRange = "bytes=2097152-" + QByteArray::number(twoAndAHalf.size() - 1);
        const int none = int(DeltaMetadataServer::RangeFault::None);
        QTest::newRow("last block changed") << twoAndAHalf << lastChanged << none << -1 << QList<QByteArray> { lastRange } << QString() << QByteArray();
        QTest::newRow("identical copy") << twoAndAHalf << twoAndAHalf << none << -1 << QList<QByteArray> {} << QString() << QByteArray();

        const QByteArray six = randomBytes(6 * mebibyte, 12);
        const QByteArray threeChanged = withBlockChanged(withBlockChanged(withBlockChanged(six, 0, 13), 2, 14), 4, 15);
        const QList<QByteArray> threeRanges { "bytes=0-1048575", "bytes=2097152-3145727", "bytes=4194304-5242879" };
        QTest::newRow("three missing ranges") << six << threeChanged << none << -1 << threeRanges << QString() << QByteArray();
        // The local copy's blocks are found wherever they moved.
        const QByteArray beforeInsertion = six.left(6 * mebibyte - 1);
        QTest::newRow("a byte inserted near the start: its block alone")
            << beforeInsertion.left(10) + "+" + beforeInsertion.mid(10) << beforeInsertion << none << -1
            << QList<QByteArray> { "bytes=0-1048575" } << QString() << QByteArray();
        QTest::newRow("another ETag on a range") << six << threeChanged << int(DeltaMetadataServer::RangeFault::OtherEtag) << 1
                                                 << threeRanges.mid(0, 2)
                                                 << QStringLiteral("We received a different E-Tag for delta. Retrying next time.") << QByteArray();
        QTest::newRow("corrupted body: the whole file instead")
            << six << threeChanged << int(DeltaMetadataServer::RangeFault::CorruptBody) << 1
            << threeRanges.mid(0, 2) + QList<QByteArray> { QByteArray() } << QString() << QByteArray("Failed to receive data for: ");
        QTest::newRow("404 on a range") << six << threeChanged << int(DeltaMetadataServer::RangeFault::NotFound) << 0
                                        << threeRanges.mid(0, 1) << QStringLiteral("*") << QByteArray();
        const QList<QByteArray> wholeAfterFirst = threeRanges.mid(0, 1) + QList<QByteArray> { QByteArray() };
        QTest::newRow("short 206: the whole file instead")
            << six << threeChanged << int(DeltaMetadataServer::RangeFault::ShortBody) << 0 << wholeAfterFirst << QString()
            << QByteArray("the server sent 524288 of the 1048576 bytes of the range 0-1048575");
        QTest::newRow("206 for another range: the whole file instead")
            << six << threeChanged << int(DeltaMetadataServer::RangeFault::OtherRange) << 0 << wholeAfterFirst << QString()
            << QByteArray("Content-Range: bytes 1-1048576/6291456");
        QTest::newRow("long 206: the whole file instead")
            << six << threeChanged << int(DeltaMetadataServer::RangeFault::LongBody) << 0 << wholeAfterFirst << QString()
            << QByteArray("the server sent more than the range 0-1048575");
        QTest::newRow("empty 206: the whole file instead")
            << six << threeChanged << int(DeltaMetadataServer::RangeFault::EmptyBody) << 0 << wholeAfterFirst << QString()
            << QByteArray("the server sent 0 of the 1048576 bytes");
        QTest::newRow("200 instead of 206: its body is the file")
            << six << threeChanged << int(DeltaMetadataServer::RangeFault::WholeFile) << 0 << threeRanges.mid(0, 1) << QString()
            << QByteArray("the server ignored the range");
    }
    void job()
    {
        QFETCH(QByteArray, server);
        QFETCH(QByteArray, local);
        QFETCH(int, fault);
        QFETCH(int, faultyRequest);
        QFETCH(QList<QByteArray>, ranges);
        QFETCH(QString, error);
        QFETCH(QByteArray, logged);

        DeltaFixture fixture;
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), server));
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        fixture.metadata.setRangeFault(QStringLiteral("f.bin"), DeltaMetadataServer::RangeFault(fault), faultyRequest);
        // The listing names the server's checksum, which proves a file the local
        // copy completes alone.
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        item->_checksumHeader = sha1Header(server);
        const JobOutcome outcome = runJob(fixture, fixture.metadata.controlFile(QStringLiteral("f.bin")), logged, 60000, item);
        QCOMPARE(outcome.finishedSignals, 1);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), ranges);
        if (error.isEmpty()) {
            QVERIFY2(outcome.complete, qPrintable(outcome.errorText));
            QCOMPARE(outcome.failureStatus, int(SyncFileItem::Success));
            QVERIFY(!outcome.hasReply || outcome.replyError == QNetworkReply::NoError);
            QCOMPARE(fixture.localContent(QStringLiteral(".f.bin.~1")), server);
        } else {
            QVERIFY(!outcome.complete);
            QVERIFY(outcome.failureStatus != SyncFileItem::Success);
            if (error != QLatin1String("*"))
                QCOMPARE(outcome.errorText, error);
        }
        if (ranges.isEmpty())
            QCOMPARE(outcome.fileTotals, QList<qint64> { 0 });
        QCOMPARE(fixture.metadata.deletedControlFiles(), QStringList());
    }

    // The control file belongs to an older version of the same blocks: seeding
    // finds everything, but the file has another length now.
    void jobWithoutRangesButAnotherLength()
    {
        DeltaFixture fixture;
        const QByteArray old = randomBytes(2 * mebibyte, 20);
        const QByteArray current = old + randomBytes(1000, 21);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), current));
        fixture.writeLocal(QStringLiteral("f.bin"), old);
        const JobOutcome outcome = runJob(fixture, controlFileFor(old, mebibyte), "the control file describes");
        QVERIFY(outcome.complete);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), QList<QByteArray> { QByteArray() });
        QCOMPARE(fixture.localContent(QStringLiteral(".f.bin.~1")), current);
    }

    // What the server announces is bounded before it is used: an empty 206 for a
    // file announced as 1 TiB costs a few blocks and ends in the whole file's GET.
    void emptyAnswerForAHugeFile()
    {
        DeltaFixture fixture;
        constexpr qint64 tebibyte = 1024LL * 1024 * 1024 * 1024;
        constexpr qint64 blocks = tebibyte / mebibyte;
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), "the real, small content"));
        fixture.writeLocal(QStringLiteral("f.bin"), "x");
        fixture.metadata.setRangeFault(QStringLiteral("f.bin"), DeltaMetadataServer::RangeFault::EmptyBody);
        // A control file for 1 TiB whose blocks nothing local matches.
        QByteArray control = "zsync: 0.6.3\nBlocksize: 1048576\nLength: " + QByteArray::number(tebibyte)
            + "\nHash-Lengths: 1,1,3\nSHA-1: " + QByteArray(40, '0') + "\n\n";
        control.append(QByteArray(blocks * 4, char(0xa5)));
        SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        item->_size = tebibyte;
        const JobOutcome outcome = runJob(fixture, control, "the server sent 0 of the 1099511627776 bytes", 60000, item);
        QCOMPARE(outcome.finishedSignals, 1);
        QVERIFY(outcome.fullDownload);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")),
            (QList<QByteArray> { "bytes=0-" + QByteArray::number(tebibyte - 1), QByteArray() }));
    }

    // A control file that describes the local copy while the server holds another
    // version of the same length: every block is found, nothing is fetched, and
    // the checks of the assembled file send the download to the whole file.
    void staleControlFile_data()
    {
        QTest::addColumn<QByteArray>("listingChecksumType"); // of the server's content, in the item; empty: none
        QTest::addColumn<bool>("zeroedSha1");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("the listing's SHA1") << QByteArray("SHA1") << false << QByteArray("does not have the server's checksum");
        QTest::newRow("the listing's MD5") << QByteArray("MD5") << false << QByteArray("does not have the server's checksum");
        QTest::newRow("a zeroed SHA-1 line") << QByteArray("SHA1") << true << QByteArray("does not have the control file's SHA-1");
    }
    void staleControlFile()
    {
        QFETCH(QByteArray, listingChecksumType);
        QFETCH(bool, zeroedSha1);
        QFETCH(QByteArray, logged);
        DeltaFixture fixture;
        const QByteArray local = randomBytes(3 * mebibyte + 11, 90);
        const QByteArray server = withBlockChanged(local, 1, 91);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), server));
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        QByteArray control = controlFileFor(local, mebibyte);
        if (zeroedSha1) {
            const qsizetype at = control.indexOf("SHA-1: ") + 7;
            control.replace(at, 40, QByteArray(40, '0'));
        }
        fixture.metadata.setControlFile(QStringLiteral("f.bin"), control);
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        if (listingChecksumType == "SHA1")
            item->_checksumHeader = sha1Header(server);
        else if (listingChecksumType == "MD5")
            item->_checksumHeader = "MD5:" + QCryptographicHash::hash(server, QCryptographicHash::Md5).toHex();
        const MessageLog log("sync.networkjob.zsync.get");
        QVERIFY(fixture.runOne(item));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), server);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), QList<QByteArray> { QByteArray() });
        QVERIFY2(log.lines().join(QLatin1Char('\n')).contains(QString::fromLatin1(logged)), qPrintable(log.lines().join(QLatin1Char('\n'))));
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f.bin"), &record));
        QCOMPARE(record._checksumHeader, sha1Header(server));
        QCOMPARE(fixture.temporaryFiles(), QStringList());
    }

    // Only a checksum the server gives for its current version proves a delta
    // result; the control file's own SHA-1 proves only that the file is the one
    // the control file describes, which may be an older version. Without a
    // checksum the client can check in the listing (none, a type in lower case,
    // a type it does not know) no delta is tried: the control file is not even
    // asked for, and the whole file comes. With one, a control file kept from
    // an older version (A) leads the client, which last synced C (A with its
    // first block changed), to assemble A while the server holds B (A with its
    // third block changed): the listing's checksum refuses it, and the whole
    // file comes in the same run. Either way the journal records the server's
    // content under its ETag.
    void deltaWithoutServerChecksum_data()
    {
        QTest::addColumn<QByteArray>("listingChecksumType"); // of the server's content; empty: none
        QTest::addColumn<bool>("contentChanged"); // false: only the ETag changed
        QTest::addColumn<int>("metadataGets");
        QTest::addColumn<QList<QByteArray>>("ranges");
        QTest::addColumn<QByteArray>("logged");
        const QList<QByteArray> whole { QByteArray() };
        const QByteArray noChecksum = "the server names no checksum of its version";
        QTest::newRow("no listing checksum") << QByteArray() << true << 0 << whole << noChecksum;
        QTest::newRow("\"sha1:\" in lower case") << QByteArray("sha1") << true << 0 << whole << noChecksum;
        QTest::newRow("an unknown type") << QByteArray("SHA512") << true << 0 << whole << noChecksum;
        QTest::newRow("an ETag change with unchanged content") << QByteArray() << false << 0 << whole << noChecksum;
        QTest::newRow("an older version's control file, the listing's SHA1")
            << QByteArray("SHA1") << true << 1 << QList<QByteArray> { "bytes=0-1048575", QByteArray() }
            << QByteArray("does not have the server's checksum");
    }
    void deltaWithoutServerChecksum()
    {
        QFETCH(QByteArray, listingChecksumType);
        QFETCH(bool, contentChanged);
        QFETCH(int, metadataGets);
        QFETCH(QList<QByteArray>, ranges);
        QFETCH(QByteArray, logged);
        DeltaFixture fixture;
        const QByteArray first = randomBytes(3 * mebibyte + 11, 96);
        // All versions have one length; the server's shares the first block with
        // the one the server keeps the control file of.
        const QByteArray synced = contentChanged ? withBlockChanged(first, 0, 98) : first;
        const QByteArray server = contentChanged ? withBlockChanged(first, 2, 97) : first;
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), server));
        fixture.writeLocal(QStringLiteral("f.bin"), synced);
        fixture.metadata.setControlFile(QStringLiteral("f.bin"), controlFileFor(first, mebibyte));
        SyncJournalFileRecord synchronised;
        synchronised._path = "f.bin";
        synchronised._type = ItemTypeFile;
        synchronised._etag = "etag-of-the-version-last-synced";
        synchronised._fileSize = synced.size();
        synchronised._modtime = FileSystem::getModTime(fixture.local.filePath(QStringLiteral("f.bin")));
        synchronised._checksumHeader = sha1Header(synced);
        QVERIFY(fixture.journal.setFileRecord(synchronised));
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        if (listingChecksumType == "SHA1")
            item->_checksumHeader = sha1Header(server);
        else if (listingChecksumType == "sha1")
            item->_checksumHeader = "sha1:" + QCryptographicHash::hash(server, QCryptographicHash::Sha1).toHex();
        else if (listingChecksumType == "SHA512")
            item->_checksumHeader = "SHA512:" + QCryptographicHash::hash(server, QCryptographicHash::Sha512).toHex();
        const MessageLog log("sync.networkjob.zsync.get");
        QVERIFY(fixture.runOne(item));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), server);
        QCOMPARE(fixture.metadataGets(), metadataGets);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), ranges);
        QVERIFY2(log.lines().join(QLatin1Char('\n')).contains(QString::fromLatin1(logged)), qPrintable(log.lines().join(QLatin1Char('\n'))));
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f.bin"), &record));
        QCOMPARE(record._etag, fixture.tree.find(QStringLiteral("f.bin"))->etag);
        QCOMPARE(record._checksumHeader, sha1Header(server));
        QCOMPARE(fixture.temporaryFiles(), QStringList());
    }

    // The server's file changes between the listing and the delta download: the
    // listing named version B with its SHA1, another client then put up D (B with
    // its third block changed) without a checksum, and the server kept B's control
    // file. The client, which last synced C (B with its first block changed),
    // fetches the first block from D, which equals B's, and assembles B: it has
    // the control file's SHA-1 and the listing's checksum, but the range answer
    // names D's ETag. Taking it would record B's content as version D, and D's
    // change would be in no copy once the user edits the file. The ranges must
    // come from the version the listing's checksum speaks for: the whole file
    // comes instead, with its own ETag.
    void rangesOfAVersionNewerThanTheListing()
    {
        DeltaFixture fixture;
        const QByteArray listed = randomBytes(3 * mebibyte + 11, 120);
        const QByteArray synced = withBlockChanged(listed, 0, 121);
        const QByteArray current = withBlockChanged(listed, 2, 122);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), listed));
        fixture.writeLocal(QStringLiteral("f.bin"), synced);
        const QByteArray listedControl = controlFileFor(listed, mebibyte);
        fixture.metadata.setControlFile(QStringLiteral("f.bin"), listedControl);
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        QCOMPARE(item->_checksumHeader, sha1Header(listed));
        const QByteArray listedEtag = item->_etag;
        QVERIFY(fixture.tree.remove(QStringLiteral("f.bin")));
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), current));
        fixture.metadata.setControlFile(QStringLiteral("f.bin"), listedControl);
        const QByteArray currentEtag = fixture.tree.find(QStringLiteral("f.bin"))->etag;
        QVERIFY(currentEtag != listedEtag);

        const MessageLog log("sync.networkjob.zsync.get");
        QVERIFY(fixture.runOne(item));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY2(fixture.localContent(QStringLiteral("f.bin")) == current, "the listed version's content was taken");
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), (QList<QByteArray> { "bytes=0-1048575", QByteArray() }));
        QVERIFY(log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("the server's file changed since it was listed")));
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f.bin"), &record));
        QCOMPARE(record._etag, currentEtag);
        QCOMPARE(record._checksumHeader, sha1Header(current));
        QCOMPARE(fixture.metadata.deletedControlFiles(), QStringList());
        QCOMPARE(fixture.temporaryFiles(), QStringList());
    }

    // The delta download job takes its assembled file only with a checksum the
    // server gave for the version: of a range answer, else of the listing. With
    // none, whether the local copy gave every block or a range was fetched, the
    // job fetches the whole file instead.
    void jobNeedsTheServersChecksum_data()
    {
        QTest::addColumn<bool>("blockChanged"); // the local copy lacks a block, which is fetched
        QTest::addColumn<bool>("rangeAnswerChecksum"); // the server's answers carry "LT-Checksum"
        QTest::addColumn<QList<QByteArray>>("ranges");
        QTest::addColumn<bool>("delta"); // the assembled file is taken
        QTest::newRow("no checksum, every block local") << false << false << QList<QByteArray> { QByteArray() } << false;
        QTest::newRow("no checksum, a block fetched") << true << false << QList<QByteArray> { "bytes=1048576-2097151", QByteArray() } << false;
        QTest::newRow("the range answer's checksum") << true << true << QList<QByteArray> { "bytes=1048576-2097151" } << true;
    }
    void jobNeedsTheServersChecksum()
    {
        QFETCH(bool, blockChanged);
        QFETCH(bool, rangeAnswerChecksum);
        QFETCH(QList<QByteArray>, ranges);
        QFETCH(bool, delta);
        DeltaFixture fixture;
        const QByteArray server = randomBytes(2 * mebibyte + 17, 99);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), server));
        if (rangeAnswerChecksum)
            QVERIFY(fixture.tree.setChecksums(QStringLiteral("f.bin"), sha1Header(server)));
        fixture.writeLocal(QStringLiteral("f.bin"), blockChanged ? withBlockChanged(server, 1, 100) : server);
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        item->_checksumHeader.clear(); // the listing names none
        const JobOutcome outcome = runJob(fixture, fixture.metadata.controlFile(QStringLiteral("f.bin")),
            delta ? QByteArray() : QByteArray("the server names no checksum of its version"), 60000, item);
        QCOMPARE(outcome.finishedSignals, 1);
        QVERIFY(outcome.complete);
        QCOMPARE(outcome.fullDownload, !delta);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), ranges);
        QCOMPARE(fixture.localContent(QStringLiteral(".f.bin.~1")), server);
    }

    // A delta download whose assembled file passes its checks records its SHA-1,
    // whatever checksum type the listing named.
    void verifiedDeltaRecordsItsChecksum_data()
    {
        QTest::addColumn<QByteArray>("listingChecksumType"); // empty: none
        QTest::addColumn<bool>("blockChanged"); // the local copy lacks a block, which is fetched
        QTest::newRow("the listing's SHA1, nothing fetched") << QByteArray("SHA1") << false;
        QTest::newRow("the listing's SHA1, a block fetched") << QByteArray("SHA1") << true;
        QTest::newRow("the listing's MD5, a block fetched") << QByteArray("MD5") << true;
    }
    void verifiedDeltaRecordsItsChecksum()
    {
        QFETCH(QByteArray, listingChecksumType);
        QFETCH(bool, blockChanged);
        DeltaFixture fixture;
        const QByteArray server = randomBytes(3 * mebibyte + 11, 92);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), server));
        fixture.writeLocal(QStringLiteral("f.bin"), blockChanged ? withBlockChanged(server, 1, 93) : server);
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        if (listingChecksumType == "SHA1")
            item->_checksumHeader = sha1Header(server);
        else if (listingChecksumType == "MD5")
            item->_checksumHeader = "MD5:" + QCryptographicHash::hash(server, QCryptographicHash::Md5).toHex();
        else
            item->_checksumHeader.clear();
        QVERIFY(fixture.runOne(item));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), server);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")),
            blockChanged ? QList<QByteArray> { "bytes=1048576-2097151" } : QList<QByteArray>());
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f.bin"), &record));
        QCOMPARE(record._checksumHeader, sha1Header(server));
    }

    // The server names the file a conflict copy in its answers: a delta download
    // that ends with a range answer keeps what it names, as a plain download does.
    void conflictHeadersOfARangeAnswer()
    {
        DeltaFixture fixture;
        const QByteArray server = randomBytes(2 * mebibyte + 5, 94);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), server));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(server, 0, 95));
        const DavServer::TreeHandler get = fixture.dav.treeVerbHandler("GET");
        QVERIFY(get);
        fixture.dav.onTreeVerb("GET", [get](const DavServer::DavRequest &request) {
            HttpResponse response = get(request);
            if (request.http.hasHeader("Range")) {
                response.setHeader("LT-Conflict", "1");
                response.setHeader("LT-ConflictInitialBasePath", "base.bin");
                response.setHeader("LT-ConflictBaseFileId", "00000007ltinst01");
                response.setHeader("LT-ConflictBaseEtag", "baseetag");
                response.setHeader("LT-ConflictBaseMtime", "1600000000");
            }
            return response;
        });
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        QVERIFY(fixture.runOne(item));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), QList<QByteArray> { "bytes=0-1048575" });
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), server);
        const ConflictRecord record = fixture.journal.conflictRecord("f.bin");
        QVERIFY(record.isValid());
        QCOMPARE(record.basePath, QByteArray("base.bin"));
        QCOMPARE(record.baseFileId, QByteArray("00000007ltinst01"));
        QCOMPARE(record.baseEtag, QByteArray("baseetag"));
        QCOMPARE(record.baseModtime, qint64(1600000000));
    }

    // A control file that cannot be parsed ends the item with its error, removes
    // the temporary file with its row, and is deleted on the server. A local copy
    // that cannot be read when seeding starts (gone since the control file was
    // asked for) is no fault of the server's: the whole file comes in the same
    // run, and the control file stays.
    void seedingFailures_data()
    {
        QTest::addColumn<bool>("garbled");
        QTest::addColumn<QString>("error"); // empty: the item succeeds
        QTest::addColumn<QStringList>("deleted");
        QTest::addColumn<QList<QByteArray>>("ranges");
        QTest::newRow("local file cannot be opened: the whole file") << false << QString() << QStringList() << QList<QByteArray> { QByteArray() };
        QTest::newRow("garbled control file") << true << QStringLiteral("Unable to parse zsync file.") << QStringList { QStringLiteral("f.bin") }
                                              << QList<QByteArray>();
    }
    void seedingFailures()
    {
        QFETCH(bool, garbled);
        QFETCH(QString, error);
        QFETCH(QStringList, deleted);
        QFETCH(QList<QByteArray>, ranges);
        DeltaFixture fixture;
        const QByteArray content = randomBytes(mebibyte + 10, 30);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 0, 31));
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        if (garbled) {
            fixture.metadata.setMetadataFault(QStringLiteral("f.bin"), DeltaMetadataServer::MetadataFault::Garbled);
        } else {
            connect(&fixture.http, &TestServer::requestReceived, &fixture.http, [&fixture](const HttpRequest &request) {
                if (request.query().hasQueryItem(QStringLiteral("zsync")))
                    QFile::remove(fixture.local.filePath(QStringLiteral("f.bin")));
            });
        }
        StderrCapture standardError;
        QVERIFY(fixture.runOne(item));
        QCOMPARE(standardError.text(), QByteArray());
        if (error.isEmpty()) {
            QCOMPARE(item->_status, SyncFileItem::Success);
            QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), content);
        } else {
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            QVERIFY2(item->_errorString.startsWith(error), qPrintable(item->_errorString));
        }
        if (deleted.isEmpty())
            fixture.roundTrip();
        else
            QTRY_COMPARE_WITH_TIMEOUT(fixture.metadata.deletedControlFiles().size(), 1, 10000);
        QCOMPARE(fixture.metadata.deletedControlFiles(), deleted);
        QCOMPARE(fixture.metadataGets(), 1);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), ranges);
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.bin"))._valid);
    }

    // The seeding cannot open the download's temporary file (here: too many open
    // files): a failure of this machine, not of the control file. The whole file
    // comes in the same run, and the server's control file stays.
    void seedingOutputCannotBeOpened()
    {
        DeltaFixture fixture;
        const QByteArray content = randomBytes(2 * mebibyte + 10, 32);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 1, 33));
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        const MessageLog log("sync.networkjob.zsync.get");
        StderrCapture standardError;
        seedingOutputOpenError = EMFILE;
        const bool ended = fixture.runOne(item);
        seedingOutputOpenError = 0;
        QVERIFY(ended);
        QCOMPARE(standardError.text(), QByteArray());
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), content);
        QCOMPARE(fixture.metadataGets(), 1);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), QList<QByteArray> { QByteArray() });
        QVERIFY2(log.lines().join(QLatin1Char('\n')).contains(qt_error_string(EMFILE)), qPrintable(log.lines().join(QLatin1Char('\n'))));
        fixture.roundTrip();
        QCOMPARE(fixture.metadata.deletedControlFiles(), QStringList());
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.bin"))._valid);
    }

    // A run aborted while the local copy is read: the item ends only once the
    // seeding has stopped, and nothing it would have written stays behind. The
    // pool's threads are kept busy, so that the seeding waits in its queue.
    void abortWhileSeeding()
    {
        DeltaFixture fixture;
        const QByteArray content = randomBytes(4 * mebibyte, 45);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 1, 46));
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        fixture.makePropagator();
        QSignalSpy finished(fixture.propagator.get(), &LanternaPropagator::finished);
        BusyThreadPool busy;
        fixture.propagator->start({ item });
        // The seeding is queued once the row has lost its etag.
        const auto seedingQueued = [&fixture] {
            const SyncJournalDb::DownloadInfo info = fixture.journal.getDownloadInfo(QStringLiteral("f.bin"));
            return info._valid && info._etag.isEmpty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(seedingQueued(), 20000);
        fixture.propagator->requestAbort();
        // The abort is a queued call: once every posted event and due timer is
        // handled, an item that did not wait for its work on the pool would be over.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 0); // the seeding has not stopped yet
        busy.release();
        QVERIFY(finished.wait(20000));
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.bin"))._valid);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), QList<QByteArray>());
    }

    // The temporary file cannot take the blocks found locally (here it is a full
    // device): no fault of the server's, whose control file stays. The delta is
    // given up with its temporary file, and the whole file comes in the same run
    // into a new one. Nothing reaches standard error. The temporary file is a
    // resumed one whose name the journal gives.
    void seedingOntoAFullDisk()
    {
        DeltaFixture fixture;
        const QByteArray content = randomBytes(2 * mebibyte + 10, 35);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 1, 36));
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), fixture.local.filePath(QStringLiteral(".f.bin.~1"))));
        SyncJournalDb::DownloadInfo resume;
        resume._tmpfile = QStringLiteral(".f.bin.~1");
        resume._etag = item->_etag;
        resume._valid = true;
        fixture.journal.setDownloadInfo(QStringLiteral("f.bin"), resume);
        StderrCapture standardError;
        QVERIFY(fixture.runOne(item));
        QCOMPARE(standardError.text(), QByteArray());
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), content);
        fixture.roundTrip();
        QCOMPARE(fixture.metadata.deletedControlFiles(), QStringList());
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), QList<QByteArray> { QByteArray() });
        QVERIFY(!QFileInfo(fixture.local.filePath(QStringLiteral(".f.bin.~1"))).isSymLink());
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.bin"))._valid);
    }

    // The disk fills up while the file's content is written: the item fails with
    // the device's own reason, and a delta download does not take the failure for
    // blocks that do not match its control file (no whole-file GET follows). Under
    // the file size limit the write that crosses it is short, which is no reason
    // yet; the next one fails with "File too large". Nothing reaches standard error.
    void diskFullWhileWriting_data()
    {
        QTest::addColumn<DiskFullCase>("download");
        QTest::addColumn<qint64>("fileSizeLimit"); // 0: the temporary file is /dev/full
        QTest::addColumn<QList<QByteArray>>("ranges"); // of the content GETs
        QTest::addColumn<int>("error"); // the errno whose text the item shows
        // An odd size, so that a whole-file write crosses it rather than ending there.
        const qint64 inSecondBlock = mebibyte + mebibyte / 2 + 1;
        QTest::newRow("plain download, no local copy")
            << DiskFullCase::PlainDownload << inSecondBlock << QList<QByteArray> { {} } << EFBIG;
        QTest::newRow("delta falls back to the whole file")
            << DiskFullCase::WholeFileInsteadOfDelta << inSecondBlock << QList<QByteArray> { {} } << EFBIG;
        QTest::newRow("delta range") << DiskFullCase::DeltaRange << inSecondBlock << QList<QByteArray> { "bytes=1048576-2621439" } << EFBIG;
        QTest::newRow("delta range, the last block completed with filler")
            << DiskFullCase::DeltaLastBlock << inSecondBlock + mebibyte << QList<QByteArray> { "bytes=2097152-2621439" } << EFBIG;
        QTest::newRow("delta range onto a full device")
            << DiskFullCase::DeltaRangeOntoFullDevice << qint64(0) << QList<QByteArray> { "bytes=0-2621439" } << ENOSPC;
    }
    void diskFullWhileWriting()
    {
        QFETCH(DiskFullCase, download);
        QFETCH(qint64, fileSizeLimit);
        QFETCH(QList<QByteArray>, ranges);
        QFETCH(int, error);
        DeltaFixture fixture;
        const QByteArray content = randomBytes(2 * mebibyte + mebibyte / 2, 37);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        switch (download) {
        case DiskFullCase::PlainDownload:
            break;
        case DiskFullCase::WholeFileInsteadOfDelta:
            // A control file of another length, whose blocks the local copy lacks.
            fixture.metadata.setControlFile(QStringLiteral("f.bin"), controlFileFor(randomBytes(2 * mebibyte, 38), mebibyte));
            fixture.writeLocal(QStringLiteral("f.bin"), randomBytes(2 * mebibyte, 39));
            break;
        case DiskFullCase::DeltaRange:
            // The first block is found locally and stays below the limit.
            fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(withBlockChanged(content, 1, 40), 2, 41));
            break;
        case DiskFullCase::DeltaLastBlock:
            fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 2, 42));
            break;
        case DiskFullCase::DeltaRangeOntoFullDevice:
            // Nothing is found locally: the first write is a fetched block's.
            fixture.writeLocal(QStringLiteral("f.bin"), randomBytes(content.size(), 43));
            break;
        }
        if (fileSizeLimit == 0) {
            QVERIFY(QFile::link(QStringLiteral("/dev/full"), fixture.local.filePath(QStringLiteral(".f.bin.~1"))));
            SyncJournalDb::DownloadInfo resume;
            resume._tmpfile = QStringLiteral(".f.bin.~1");
            resume._etag = fixture.tree.find(QStringLiteral("f.bin"))->etag;
            resume._valid = true;
            fixture.journal.setDownloadInfo(QStringLiteral("f.bin"), resume);
        }
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        StderrCapture standardError;
        {
            std::optional<FileSizeLimit> limit;
            if (fileSizeLimit > 0)
                limit.emplace(rlim_t(fileSizeLimit));
            QVERIFY(fixture.runOne(item));
        }
        QCOMPARE(standardError.text(), QByteArray());
        QVERIFY(item->_status != SyncFileItem::Success);
        QCOMPARE(item->_errorString, qt_error_string(error));
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), ranges);
        QVERIFY(!QFileInfo(fixture.local.filePath(QStringLiteral(".f.bin.~1"))).isSymLink());
    }

    // The delta state cannot be completed (its file cannot be cut to length): the
    // job fails instead of handing on what it has.
    void stateThatCannotBeCompleted()
    {
        DeltaFixture fixture;
        const QByteArray content = randomBytes(2 * mebibyte + 100, 47);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), content);
        // A target that takes every write and cannot be truncated.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), fixture.local.filePath(QStringLiteral(".f.bin.~1"))));
        const JobOutcome outcome = runJob(fixture, fixture.metadata.controlFile(QStringLiteral("f.bin")), {}, 20000);
        QCOMPARE(outcome.finishedSignals, 1);
        QVERIFY(!outcome.complete);
        QCOMPARE(outcome.failureStatus, int(SyncFileItem::NormalError));
        QCOMPARE(outcome.errorText, QStringLiteral("Unable to complete the file from its local copy."));
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), QList<QByteArray>());
    }

    // A limited job reads no more than its share of each tick's quota.
    void limitedJobReadsItsShare()
    {
        DeltaFixture fixture;
        const QByteArray content = randomBytes(2 * mebibyte, 70);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 1, 71));
        BandwidthManager &manager = fixture.propagator->bandwidthManager();
        manager.setAutomaticTicks(false);
        fixture.propagator->setDownloadLimit(100000);

        auto target = QSharedPointer<QFile>::create(fixture.local.filePath(QStringLiteral(".f.bin.~1")));
        QVERIFY(target->open(QIODevice::Append | QIODevice::Unbuffered));
        const ZsyncStatePtr state = seededState(fixture.metadata.controlFile(QStringLiteral("f.bin")),
            fixture.local.filePath(QStringLiteral("f.bin")), target->fileName());
        auto *job = new GETFileZsyncJob(fixture.propagator.get(), fixture.itemFor(QStringLiteral("f.bin")), QStringLiteral("/f.bin"),
            target, {}, fixture.tree.find(QStringLiteral("f.bin"))->etag, state);
        QPointer<GETFileZsyncJob> guard(job);
        job->setBandwidthManager(&manager);
        bool complete = false;
        connect(job, &GETJob::finishedSignal, this, [&complete, job] { complete = job->isComplete(); });
        job->start();
        QTRY_COMPARE_WITH_TIMEOUT(job->currentDownloadPosition(), qint64(100000), 20000);
        QVERIFY(job->isBandwidthLimited());
        manager.absoluteLimitTimerExpired();
        QTRY_COMPARE_WITH_TIMEOUT(job->currentDownloadPosition(), qint64(200000), 20000);
        fixture.propagator->setDownloadLimit(0);
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 20000);
        QVERIFY(complete);
        target->close();
        QCOMPARE(fixture.localContent(QStringLiteral(".f.bin.~1")), content);
    }

    // --- The download's delta branch ---

    void branch_data()
    {
        QTest::addColumn<int>("metadataFault"); // DeltaMetadataServer::MetadataFault
        QTest::addColumn<LocalCopy>("localCopy");
        QTest::addColumn<bool>("serverFileEmpty");
        QTest::addColumn<int>("metadataGets");
        QTest::addColumn<QList<QByteArray>>("ranges");
        const int none = int(DeltaMetadataServer::MetadataFault::None);
        const QList<QByteArray> whole { {} };
        QTest::newRow("a changed block is fetched alone") << none << LocalCopy::Changed << false << 1
                                                          << QList<QByteArray> { "bytes=1048576-2097151" };
        QTest::newRow("metadata 404: the whole file") << int(DeltaMetadataServer::MetadataFault::NotFound) << LocalCopy::Changed << false << 1 << whole;
        QTest::newRow("oversized metadata: the whole file") << int(DeltaMetadataServer::MetadataFault::Oversized) << LocalCopy::Changed << false << 1 << whole;
        QTest::newRow("no local copy: no metadata") << none << LocalCopy::None << false << 0 << whole;
        // Deleted here while it changed on the server: the journal still has its size.
        QTest::newRow("local copy deleted since the last sync: no metadata") << none << LocalCopy::DeletedSinceSync << false << 0 << whole;
        QTest::newRow("empty local copy: no metadata") << none << LocalCopy::Empty << false << 0 << whole;
        // The server answers a control file for an empty file too, which describes nothing to fetch.
        QTest::newRow("empty server file: no metadata") << none << LocalCopy::Changed << true << 0 << whole;
    }
    void branch()
    {
        QFETCH(int, metadataFault);
        QFETCH(LocalCopy, localCopy);
        QFETCH(bool, serverFileEmpty);
        QFETCH(int, metadataGets);
        QFETCH(QList<QByteArray>, ranges);
        DeltaFixture fixture;
        const QByteArray former = randomBytes(3 * mebibyte + 7, 50);
        const QByteArray content = serverFileEmpty ? QByteArray() : former;
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.metadata.setMetadataFault(QStringLiteral("f.bin"), DeltaMetadataServer::MetadataFault(metadataFault));
        switch (localCopy) {
        case LocalCopy::Changed:
        case LocalCopy::DeletedSinceSync:
            fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(former, 1, 51));
            break;
        case LocalCopy::Empty:
            fixture.writeLocal(QStringLiteral("f.bin"), QByteArray());
            break;
        case LocalCopy::None:
            break;
        }
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        if (localCopy == LocalCopy::DeletedSinceSync) {
            QVERIFY(QFile::remove(fixture.local.filePath(QStringLiteral("f.bin"))));
            item->_previousSize = former.size();
        }
        QVERIFY(fixture.runOne(item));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.metadataGets(), metadataGets);
        QCOMPARE(fixture.contentGets(QStringLiteral("f.bin")), ranges);
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), content);
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f.bin"), &record));
        QCOMPARE(record._etag, fixture.tree.find(QStringLiteral("f.bin"))->etag);
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.bin"))._valid);
        QCOMPARE(fixture.metadata.deletedControlFiles(), QStringList());
    }

    // A run killed (kill -9) during a delta download leaves the hidden temporary
    // file, half seeded, half holes; the journal knows it as a file to remove, so
    // the next run neither resumes it nor leaves it behind: whether it downloads
    // the file again or no longer needs it.
    void killedDeltaDownloadLeavesNothing_data()
    {
        QTest::addColumn<bool>("downloadedAgain");
        QTest::newRow("the next run downloads the file") << true;
        QTest::newRow("the next run no longer needs it") << false;
    }
    void killedDeltaDownloadLeavesNothing()
    {
#if defined(__SANITIZE_THREAD__)
        // QProcess starts its child with a vfork-like clone, which the thread
        // checker mistakes for a fork of this process: from then on it checks
        // nothing here, and it ends the process at its next new thread.
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(bool, downloadedAgain);
        QTemporaryDir folder;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LANTERNA_DELTA_KILL_FOLDER"), folder.path());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("deltaDownloadToBeKilled") });
        QVERIFY(child.waitForStarted(10000));
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += child.readAllStandardOutput()).contains("range requested"), 30000);
        child.kill();
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        DeltaFixture fixture(folder.path());
        QVERIFY2(!fixture.temporaryFiles().isEmpty(), "the kill landed after the delta download");
        const QByteArray content = killedDownloadContent();
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        if (downloadedAgain) {
            const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
            QVERIFY(fixture.runOne(item));
            QCOMPARE(item->_status, SyncFileItem::Success);
            QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), content);
        } else {
            JournalTidying(&fixture.journal, fixture.account, fixture.propagator.get(), nullptr).deleteStaleDownloadInfos({});
        }
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.bin"))._valid);
    }
    // The child process of killedDeltaDownloadLeavesNothing: a delta download whose
    // range is never answered in full, until the parent kills the process.
    void deltaDownloadToBeKilled()
    {
        const QString folder = qEnvironmentVariable("LANTERNA_DELTA_KILL_FOLDER");
        if (folder.isEmpty())
            QSKIP("runs as the child process of killedDeltaDownloadLeavesNothing");
        DeltaFixture fixture(folder);
        const QByteArray content = killedDownloadContent();
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 1, 81));
        fixture.http.faults().add(Fault::stallMidBody(1000), [](const HttpRequest &request) {
            return request.verb == "GET" && request.hasHeader("Range");
        }, FaultInjector::Always);
        connect(&fixture.http, &TestServer::requestReceived, [](const HttpRequest &request) {
            if (request.verb == "GET" && request.hasHeader("Range")) {
                printf("range requested\n");
                fflush(stdout);
            }
        });
        fixture.runOne(fixture.itemFor(QStringLiteral("f.bin")));
        QFAIL("the download ended before the parent killed it");
    }

    // A delta download cut in the middle of a range leaves nothing that a later
    // run could take for a download prefix; the next run brings the whole file.
    void interruptedDeltaLeavesNothingToResume()
    {
        DeltaFixture fixture;
        const QByteArray content = randomBytes(3 * mebibyte, 60);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 1, 61));
        fixture.http.faults().add(Fault::cutMidBody(100000), [](const HttpRequest &request) {
            return request.verb == "GET" && request.hasHeader("Range");
        });
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        QVERIFY(fixture.runOne(item));
        QVERIFY(item->_status != SyncFileItem::Success);
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.bin"))._valid);
        QVERIFY(fixture.localContent(QStringLiteral("f.bin")) != content);

        const SyncFileItemPtr again = fixture.itemFor(QStringLiteral("f.bin"));
        QVERIFY(fixture.runOne(again));
        QCOMPARE(again->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), content);
    }

    // The user edits the local copy while its delta download runs: the edit stays,
    // the item ends "File has changed since discovery", and the half-written
    // temporary file is one the next run's tidying removes.
    void localEditDuringDeltaDownload()
    {
        DeltaFixture fixture;
        const QByteArray content = randomBytes(3 * mebibyte, 62);
        QVERIFY(fixture.addServerFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 1, 63));
        const SyncFileItemPtr item = fixture.itemFor(QStringLiteral("f.bin"));
        const QByteArray edit = "the user's own words";
        bool edited = false;
        connect(&fixture.http, &TestServer::requestReceived, [&](const HttpRequest &request) {
            if (edited || request.verb != "GET" || !request.hasHeader("Range"))
                return;
            edited = true;
            fixture.writeLocal(QStringLiteral("f.bin"), edit);
        });
        QVERIFY(fixture.runOne(item));
        QVERIFY(edited);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("File has changed since discovery"));
        QCOMPARE(fixture.localContent(QStringLiteral("f.bin")), edit);

        JournalTidying(&fixture.journal, fixture.account, fixture.propagator.get(), nullptr).deleteStaleDownloadInfos({});
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.bin"))._valid);
    }

private:
    /// Seeds `control` from the local f.bin into its temporary file and runs the
    /// delta download job on it; `logged` must appear in the job's log. Nothing
    /// may reach standard error meanwhile.
    JobOutcome runJob(DeltaFixture &fixture, const QByteArray &control, const QByteArray &logged, int timeout = 60000,
        SyncFileItemPtr item = {})
    {
        JobOutcome outcome;
        auto target = QSharedPointer<QFile>::create(fixture.local.filePath(QStringLiteral(".f.bin.~1")));
        if (!target->open(QIODevice::Append | QIODevice::Unbuffered))
            return outcome;
        if (!item)
            item = fixture.itemFor(QStringLiteral("f.bin"));
        StderrCapture standardError;
        const ZsyncStatePtr state = seededState(control, fixture.local.filePath(QStringLiteral("f.bin")), target->fileName());
        auto *job = new GETFileZsyncJob(fixture.propagator.get(), item, QStringLiteral("/f.bin"), target, {},
            fixture.tree.find(QStringLiteral("f.bin"))->etag, state);
        QPointer<GETFileZsyncJob> guard(job);
        job->setBandwidthManager(&fixture.propagator->bandwidthManager());
        connect(fixture.propagator.get(), &LanternaPropagator::updateFileTotal, this,
            [&outcome](const SyncFileItem &, qint64 total) { outcome.fileTotals.append(total); });
        connect(job, &GETJob::finishedSignal, this, [&outcome, job] {
            ++outcome.finishedSignals;
            outcome.hasReply = job->reply() != nullptr;
            outcome.replyError = job->reply() ? int(job->reply()->error()) : 0;
            outcome.failureStatus = int(job->_failureStatus);
            outcome.errorText = job->errorString();
            outcome.complete = job->isComplete();
            outcome.fullDownload = job->isFullDownload();
        });
        const MessageLog log("sync.networkjob.zsync.get");
        job->start();
        if (!QTest::qWaitFor([&] { return guard.isNull(); }, timeout))
            qWarning("the job did not end");
        target->close();
        [&] { QCOMPARE(standardError.text(), QByteArray()); }();
        if (!logged.isEmpty() && !log.lines().join(QLatin1Char('\n')).contains(QString::fromLatin1(logged)))
            qWarning() << "not logged:" << logged << log.lines();
        if (!logged.isEmpty())
            [&] { QVERIFY(log.lines().join(QLatin1Char('\n')).contains(QString::fromLatin1(logged))); }();
        return outcome;
    }
};

QTEST_GUILESS_MAIN(TestDeltaDownload)
#include "testdeltadownload.moc"
