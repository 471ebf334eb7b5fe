// Delta uploads through an upload directory: the ranges that go up, and whole
// uploads against the test server, which builds the new file from the ranges,
// its old version and the new control file.

#include "deltametadataserver.h"
#include "deltatestsupport.h"
#include "messagelog.h"
#include "openinterposer.h"
#include "uploaddirectories.h"
#include "uploadfixture.h"

#include "propagateuploadng.h"
#include "zsync.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

using namespace LNT;
using namespace LNT::Test;

namespace {

/// Faults of the files made in the temporary folder (Qt's temporary files there,
/// named or unnamed), which a test sets to a folder of its own: there, only the
/// generation of a control file makes them.
enum class TemporaryFileFault {
    None,
    CreationFails, ///< it cannot be created
    CreationFailsOnceReleased, ///< it cannot be created, once temporaryFileGate is released
    ReadingFails, ///< the finished file cannot be opened for reading
};
std::atomic<TemporaryFileFault> temporaryFileFault { TemporaryFileFault::None };
/// The temporary folder, set before a fault is switched on.
std::string temporaryFolder;
QSemaphore temporaryFileGate;

bool failsAsTemporaryFile(const char *path, int flags)
{
    const TemporaryFileFault fault = temporaryFileFault.load();
    if (fault == TemporaryFileFault::None)
        return false;
    // Qt names its temporary files after the application; the comparison's own
    // file ("rcksum-") is left alone.
    const std::string name(path);
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE && name == temporaryFolder;
    const std::string folderPrefix = temporaryFolder + "/";
    const bool named = name.compare(0, folderPrefix.size(), folderPrefix) == 0
        && name.find('/', folderPrefix.size()) == std::string::npos && name.find("rcksum-", folderPrefix.size()) == std::string::npos;
    const bool creating = unnamed || (named && (flags & O_CREAT));
    const bool reading = named && (flags & O_ACCMODE) == O_RDONLY;
    if (fault == TemporaryFileFault::ReadingFails ? !reading : !creating)
        return false;
    if (fault == TemporaryFileFault::CreationFailsOnceReleased)
        temporaryFileGate.acquire();
    errno = EACCES;
    return true;
}

constexpr qint64 mebibyte = 1024 * 1024;
const QString uploadsPrefix = QStringLiteral("/remote.php/dav/uploads/alice/");

using Ranges = QList<QPair<qint64, qint64>>;

QByteArray withBlockChanged(QByteArray content, qint64 block, quint32 seed)
{
    const qint64 start = block * mebibyte;
    const QByteArray replacement = randomBytes(qMin(mebibyte, content.size() - start), seed);
    content.replace(start, replacement.size(), replacement);
    return content;
}

/// The upload fixture with delta sync on an account and a server that offer it.
struct DeltaUploadFixture : UploadFixture
{
    DeltaUploadFixture()
        : metadata(&dav)
    {
        account->setDavUser(QStringLiteral("alice"));
        account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot());
        account->setCapabilities({
            { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") }, { QStringLiteral("zsync"), QStringLiteral("1.0") } } },
            { QStringLiteral("checksums"), QVariantMap { { QStringLiteral("supportedTypes"), QVariantList { QStringLiteral("SHA1") } } } },
        });
        options._initialChunkSize = 1000000;
        options._minChunkSize = 1000000;
        options._targetChunkUploadDuration = 0;
        options._deltaSyncEnabled = true;
        options._deltaSyncMinFileSize = 0;
    }

    /// The upload item of a local file the server has an older version of, which
    /// the journal recorded when it was last synced (with its SHA-1 and size).
    SyncFileItemPtr changedItem(const QString &name)
    {
        SyncFileItemPtr item = uploadItem(name, TIDEL_INSTRUCTION_SYNC);
        const RemoteTree::Entry *entry = tree.find(name);
        if (entry) {
            item->_etag = entry->etag;
            item->_fileId = tree.textId(*entry);
            item->_remotePerm = RemotePermissions::fromServerString(QString::fromLatin1(entry->permissions) + (entry->hasDeltaMetadata ? "z" : ""));
            SyncJournalFileRecord record;
            record._path = name.toUtf8();
            record._type = ItemTypeFile;
            record._etag = entry->etag;
            record._fileSize = entry->size;
            record._modtime = entry->modificationTime;
            record._checksumHeader = sha1Header(tree.content(name));
            journal.setFileRecord(record);
        }
        return item;
    }
    QList<HttpRequest> uploadRequests(const QByteArray &verb) const
    {
        QList<HttpRequest> found;
        for (const HttpRequest &request : http.requests()) {
            if (request.verb == verb && request.path().startsWith(uploadsPrefix))
                found.append(request);
        }
        return found;
    }
    /// Bytes of the chunk PUTs (not the metadata).
    qint64 chunkBytes() const
    {
        qint64 bytes = 0;
        for (const HttpRequest &request : uploadRequests("PUT")) {
            if (!request.path().endsWith(QLatin1String("/.zsync")))
                bytes += request.bodySize;
        }
        return bytes;
    }
    int metadataPuts() const
    {
        int count = 0;
        for (const HttpRequest &request : uploadRequests("PUT"))
            count += request.path().endsWith(QLatin1String("/.zsync")) ? 1 : 0;
        return count;
    }

    DeltaMetadataServer metadata;
};

} // namespace

class TestDeltaTransfers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { OpenInterposer::failBeforeOpening = &failsAsTemporaryFile; }

    void ranges_data()
    {
        QTest::addColumn<QList<long long>>("pairs");
        QTest::addColumn<qint64>("localSize");
        QTest::addColumn<qint64>("serverSize");
        QTest::addColumn<Ranges>("expected");
        const QList<long long> two { 0, 1048575, 2097152, 3145727 };
        QTest::newRow("shorter local file") << two << qint64(2500000) << qint64(3000000)
                                            << Ranges { { 0, 1048576 }, { 2097152, 402848 } };
        QTest::newRow("longer local file: the tail joins the last range")
            << two << qint64(3500000) << qint64(3000000) << Ranges { { 0, 1048576 }, { 2097152, 1402848 } };
        QTest::newRow("no pairs, 100 bytes longer") << QList<long long> {} << qint64(3000100) << qint64(3000000)
                                                    << Ranges { { 3000000, 100 } };
        QTest::newRow("no pairs, shorter") << QList<long long> {} << qint64(2000000) << qint64(3000000) << Ranges {};
        QTest::newRow("a pair beyond the shorter length is dropped")
            << QList<long long> { 3145728, 4194303 } << qint64(3000000) << qint64(4000000) << Ranges {};
    }
    void ranges()
    {
        QFETCH(QList<long long>, pairs);
        QFETCH(qint64, localSize);
        QFETCH(qint64, serverSize);
        QFETCH(Ranges, expected);
        QCOMPARE(PropagateUploadFileNG::deltaUploadRanges(pairs.constData(), int(pairs.size() / 2), localSize, serverSize), expected);
    }

    // Whole delta uploads: what goes up, and the server's file afterwards.
    void upload_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<int>("metadataFault"); // DeltaMetadataServer::MetadataFault
        QTest::addColumn<qint64>("chunkBytes");
        const int none = int(DeltaMetadataServer::MetadataFault::None);
        const QByteArray five = randomBytes(5 * mebibyte + 300, 1);
        QTest::newRow("one changed block") << five << withBlockChanged(five, 2, 2) << none << mebibyte;
        QTest::newRow("grown by 100 bytes") << five << five + randomBytes(100, 3) << none << qint64(400);
        QTest::newRow("shrunk: only the metadata") << five << five.left(3 * mebibyte) << none << qint64(0);
        // Blocks are compared at block boundaries only: one byte shifts them all.
        const QByteArray inserted = five.left(10) + "+" + five.mid(10);
        QTest::newRow("a byte inserted near the start: the whole file") << five << inserted << none << qint64(inserted.size());
        const QByteArray local = withBlockChanged(five, 1, 4);
        QTest::newRow("metadata 404: the whole file") << five << local << int(DeltaMetadataServer::MetadataFault::NotFound) << qint64(local.size());
        QTest::newRow("oversized metadata: the whole file") << five << local << int(DeltaMetadataServer::MetadataFault::Oversized)
                                                            << qint64(local.size());
    }
    void upload()
    {
        QFETCH(QByteArray, server);
        QFETCH(QByteArray, local);
        QFETCH(int, metadataFault);
        QFETCH(qint64, chunkBytes);
        DeltaUploadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), server));
        fixture.metadata.setMetadataFault(QStringLiteral("f.bin"), DeltaMetadataServer::MetadataFault(metadataFault));
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), local);
        QCOMPARE(fixture.chunkBytes(), chunkBytes);
        QCOMPARE(fixture.metadataPuts(), 1);
        const QList<HttpRequest> moves = fixture.uploadRequests("MOVE");
        QCOMPARE(moves.size(), 1);
        QVERIFY(moves.first().path().endsWith(QLatin1String("/.file.zsync")));
        QCOMPARE(fixture.metadata.deltaMoves(), 1);
        // The server's metadata now describes the new content.
        fixture.metadata.setMetadataFault(QStringLiteral("f.bin"), DeltaMetadataServer::MetadataFault::None);
        QCOMPARE(fixture.metadata.controlFile(QStringLiteral("f.bin")), controlFileFor(local, mebibyte));
    }

    // The MOVE waits for both the chunks and the metadata, whichever is answered last.
    void moveWaitsForChunksAndMetadata_data()
    {
        QTest::addColumn<bool>("metadataLast");
        QTest::newRow("metadata answered last") << true;
        QTest::newRow("last chunk answered last") << false;
    }
    void moveWaitsForChunksAndMetadata()
    {
        QFETCH(bool, metadataLast);
        DeltaUploadFixture fixture;
        const QByteArray content = randomBytes(3 * mebibyte, 50);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), content));
        const QByteArray local = withBlockChanged(content, 2, 51);
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        fixture.http.faults().add(Fault::delay(400), [metadataLast](const HttpRequest &request) {
            return request.verb == "PUT" && request.path().endsWith(QLatin1String("/.zsync")) == metadataLast;
        }, FaultInjector::Always);
        QStringList answered;
        QObject::connect(&fixture.http, &TestServer::requestAnswered, &fixture.http, [&answered](const HttpRequest &request, int) {
            if (request.path().startsWith(uploadsPrefix) && (request.verb == "PUT" || request.verb == "MOVE"))
                answered.append(QString::fromLatin1(request.verb) + QLatin1Char(' ') + request.path().section(QLatin1Char('/'), -1));
        });
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), local);
        QCOMPARE(answered.size(), 4); // two chunks of the changed block, the metadata, the MOVE
        QCOMPARE(answered.last(), QStringLiteral("MOVE .file.zsync"));
    }

    // A resume whose stale chunk cannot be deleted goes on in a new directory: the
    // metadata goes there too, and only the changed ranges are sent again.
    void resumeInANewDirectory()
    {
        DeltaUploadFixture fixture;
        const QByteArray content = randomBytes(4 * mebibyte, 60);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), content));
        const QByteArray local = withBlockChanged(content, 1, 61);
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        const QString oldId = QStringLiteral("4711");
        QVERIFY(fixture.dav.uploads().createDirectory(oldId, local.size()));
        QVERIFY(fixture.dav.uploads().addChunk(oldId, QStringLiteral("0000000000000000"), local.left(1000)));
        fixture.dav.uploads().setFailingChunkDelete(QStringLiteral("0000000000000000"));
        SyncJournalDb::UploadInfo record;
        record._valid = true;
        record._transferid = 4711;
        record._size = item->_size;
        record._modtime = item->_modtime;
        fixture.journal.setUploadInfo(item->_file, record);
        fixture.journal.commit(QStringLiteral("test"));
        // The old directory's listing answers late: the control file is generated
        // meanwhile and must still wait for the directory the MOVE will name.
        fixture.http.faults().add(Fault::delay(400), [&oldId](const HttpRequest &request) {
            return request.verb == "PROPFIND" && request.path().startsWith(uploadsPrefix + oldId);
        });

        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), local);
        const QList<HttpRequest> moves = fixture.uploadRequests("MOVE");
        QCOMPARE(moves.size(), 1);
        const QString newDirectory = moves.first().path().section(QLatin1Char('/'), 0, -2);
        QVERIFY(newDirectory != uploadsPrefix + oldId);
        qint64 chunkBytes = 0;
        int metadataPuts = 0;
        for (const HttpRequest &request : fixture.uploadRequests("PUT")) {
            QCOMPARE(request.path().section(QLatin1Char('/'), 0, -2), newDirectory);
            if (request.path().endsWith(QLatin1String("/.zsync")))
                ++metadataPuts;
            else
                chunkBytes += request.bodySize;
        }
        QCOMPARE(metadataPuts, 1);
        QCOMPARE(chunkBytes, mebibyte);
    }

    // A control file the server's version does not prove: the whole file goes up,
    // and the server ends with the local content.
    void unprovenControlFile_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("control file of an older version, which the edit restores") << 0;
        QTest::newRow("control file with another length than the server's version") << 1;
        QTest::newRow("no SHA-1 of the server's version in the journal") << 2;
        // Proven by its SHA-1 and length, yet its blocks are those of the local
        // file: every block matches, the whole file's SHA-1 does not.
        QTest::newRow("blocks of the local file under the server's SHA-1") << 3;
        // The journal records another ETag than the server's, with the SHA-1 and
        // length of the stale control file, which the edit restores: the server's
        // current version is unknown, and nothing proves it holds these bytes.
        QTest::newRow("journal of another ETag with the stale control file's SHA-1 and length") << 4;
    }
    void unprovenControlFile()
    {
        QFETCH(int, kind);
        DeltaUploadFixture fixture;
        const QByteArray older = randomBytes(3 * mebibyte + 300, 70);
        const QByteArray current = withBlockChanged(older, 1, 71);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), current));
        QByteArray local = withBlockChanged(current, 2, 72);
        if (kind == 0 || kind == 4) {
            // The server's control file still describes the older content.
            fixture.metadata.setControlFile(QStringLiteral("f.bin"), controlFileFor(older, mebibyte));
            local = older;
        } else if (kind == 1) {
            // The right SHA-1, another length within the same blocks.
            QByteArray control = controlFileFor(current, mebibyte);
            control.replace("\nLength: " + QByteArray::number(current.size()) + "\n",
                "\nLength: " + QByteArray::number(current.size() - 200) + "\n");
            fixture.metadata.setControlFile(QStringLiteral("f.bin"), control);
        } else if (kind == 3) {
            QByteArray control = controlFileFor(local, mebibyte);
            const QByteArray localSha1 = QCryptographicHash::hash(local, QCryptographicHash::Sha1).toHex();
            QVERIFY(control.contains("\nSHA-1: " + localSha1 + "\n"));
            control.replace(localSha1, QCryptographicHash::hash(current, QCryptographicHash::Sha1).toHex());
            fixture.metadata.setControlFile(QStringLiteral("f.bin"), control);
        }
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        if (kind == 2) {
            SyncJournalFileRecord record;
            QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f.bin"), &record));
            record._checksumHeader = "MD5:" + QCryptographicHash::hash(current, QCryptographicHash::Md5).toHex();
            QVERIFY(fixture.journal.setFileRecord(record));
        } else if (kind == 4) {
            SyncJournalFileRecord record;
            QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f.bin"), &record));
            record._etag = "etag-of-an-older-version";
            record._fileSize = older.size();
            record._checksumHeader = sha1Header(older);
            QVERIFY(fixture.journal.setFileRecord(record));
        }
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), local);
        QCOMPARE(fixture.chunkBytes(), qint64(local.size()));
        QCOMPARE(fixture.uploadRequests("MOVE").size(), 1);
    }

    // An upload aborted while it compares the file with the server's control file,
    // or while its generated control file waits for the upload directory, ends
    // only once its work on the pool has stopped and leaves no file behind. To
    // abort while comparing, the pool's threads are kept busy from the moment the
    // control file is asked for, so that the comparison waits in the queue.
    void abortLeavesNothingBehind_data()
    {
        QTest::addColumn<bool>("whileComparing");
        QTest::newRow("while comparing") << true;
        QTest::newRow("while the generated control file waits for the directory") << false;
    }
    void abortLeavesNothingBehind()
    {
        QFETCH(bool, whileComparing);
        QTemporaryDir temporaryFolder;
        const QByteArray savedTemporaryFolder = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temporaryFolder.path()));
        {
            DeltaUploadFixture fixture;
            const QByteArray content = randomBytes(3 * mebibyte, 75);
            QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), content));
            fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 1, 76));
            SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
            std::unique_ptr<BusyThreadPool> busy;
            if (whileComparing) {
                QObject::connect(&fixture.http, &TestServer::requestReceived, &fixture.http, [&busy](const HttpRequest &request) {
                    if (request.query().hasQueryItem(QStringLiteral("zsync")) && !busy)
                        busy = std::make_unique<BusyThreadPool>();
                });
            } else {
                // Straight to generating; the directory is never created, so the
                // generated file waits for it.
                item->_remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVR"));
                fixture.http.faults().add(Fault::noAnswer(), [](const HttpRequest &request) { return request.verb == "MKCOL"; });
            }
            fixture.makePropagator();
            QSignalSpy finished(fixture.propagator.get(), &LanternaPropagator::finished);
            const MessageLog log("sync.networkjob.zsync.put");
            fixture.propagator->start({ item });
            if (whileComparing) {
                // Logged as the comparison is started.
                QTRY_VERIFY_WITH_TIMEOUT(log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("Retrieved zsync metadata for:")), 20000);
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(!fixture.uploadRequests("MKCOL").isEmpty(), 20000);
                QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, 20000);
                QVERIFY(!QDir(temporaryFolder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
            }
            fixture.propagator->requestAbort();
            if (whileComparing) {
                // The abort is a queued call: once every posted event and due timer is
                // handled, an item that did not wait for its work on the pool would be over.
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
                QCOMPARE(finished.count(), 0); // the comparison has not stopped yet
                busy->release();
            }
            QVERIFY(finished.count() == 1 || finished.wait(20000));
            fixture.propagator.reset(); // as the engine does once the run is over
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), content);
        }
        const QStringList left = QDir(temporaryFolder.path()).entryList(QDir::Files | QDir::Hidden);
        qputenv("TMPDIR", savedTemporaryFolder);
        QCOMPARE(left, QStringList());
    }

    void identicalFileSendsNothing()
    {
        DeltaUploadFixture fixture;
        const QByteArray content = randomBytes(3 * mebibyte + 5, 10);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), content);
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        QList<qint64> totals;
        fixture.propagatorCreated = [&totals](LanternaPropagator *propagator) {
            QObject::connect(propagator, &LanternaPropagator::updateFileTotal, propagator,
                [&totals](const SyncFileItem &, qint64 total) { totals.append(total); });
        };
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.uploadRequests("MKCOL").size(), 0);
        QCOMPARE(fixture.uploadRequests("PUT").size(), 0);
        QCOMPARE(fixture.uploadRequests("MOVE").size(), 0);
        QCOMPARE(totals, QList<qint64> { 0 });
    }

    // A server block copied to another place: only a block found at its own place
    // (or shifted by the blocks skipped) counts as held, so the copy is sent, and
    // the server's file is the local one.
    void blockCopiedElsewhere()
    {
        DeltaUploadFixture fixture;
        const QByteArray content = randomBytes(4 * mebibyte, 20);
        const QByteArray local = content.left(mebibyte) + content.mid(3 * mebibyte, mebibyte) + content.mid(2 * mebibyte);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), content));
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), local);
        QCOMPARE(fixture.chunkBytes(), mebibyte);
    }

    void seedingFailures_data()
    {
        QTest::addColumn<int>("metadataFault");
        QTest::addColumn<bool>("localFileGone");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::addColumn<QString>("error"); // the start of the item's error text
        QTest::addColumn<QStringList>("deleted");
        QTest::newRow("garbled metadata: one DELETE") << int(DeltaMetadataServer::MetadataFault::Garbled) << false << SyncFileItem::NormalError
                                                      << QStringLiteral("Unable to parse zsync file.") << QStringList { QStringLiteral("f.bin") };
        // A failure of this machine: the whole upload is tried, and finds the file gone.
        QTest::newRow("local file gone while seeding: no DELETE") << int(DeltaMetadataServer::MetadataFault::None) << true
                                                                  << SyncFileItem::SoftError << QString() << QStringList();
    }
    void seedingFailures()
    {
        QFETCH(int, metadataFault);
        QFETCH(bool, localFileGone);
        QFETCH(SyncFileItem::Status, status);
        QFETCH(QString, error);
        QFETCH(QStringList, deleted);
        DeltaUploadFixture fixture;
        const QByteArray content = randomBytes(2 * mebibyte, 30);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), content));
        fixture.metadata.setMetadataFault(QStringLiteral("f.bin"), DeltaMetadataServer::MetadataFault(metadataFault));
        fixture.writeLocal(QStringLiteral("f.bin"), withBlockChanged(content, 0, 31));
        if (localFileGone) {
            // Gone between the request of the metadata and the comparison.
            QObject::connect(&fixture.http, &TestServer::requestReceived, &fixture.http, [&fixture](const HttpRequest &request) {
                if (request.query().hasQueryItem(QStringLiteral("zsync")))
                    QFile::remove(fixture.local.filePath(QStringLiteral("f.bin")));
            });
        }
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        StderrCapture standardError;
        QVERIFY(fixture.run({ item }));
        QCOMPARE(standardError.text(), QByteArray());
        QCOMPARE(item->_status, status);
        QVERIFY2(!item->_errorString.isEmpty() && item->_errorString.startsWith(error), qPrintable(item->_errorString));
        if (deleted.isEmpty()) {
            // A later request answered: a DELETE sent before it would have arrived.
            SimpleNetworkJob *probe = fixture.account->sendRequest("PROPFIND", fixture.dav.webDavUrl());
            QSignalSpy answered(probe, &SimpleNetworkJob::finishedSignal);
            QVERIFY(answered.wait(10000));
        }
        QTRY_COMPARE_WITH_TIMEOUT(fixture.metadata.deletedControlFiles(), deleted, 10000);
        QCOMPARE(fixture.uploadRequests("MOVE").size(), 0);
        QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), content);
    }

    // This machine fails while comparing or generating: the temporary folder is
    // missing, or the new control file cannot be made or read back for its
    // upload, also once the changed blocks are up. The server's control file is
    // never deleted; the whole file goes up in the same run (the bytes the delta
    // left out as chunks of their own), without a new control file, and the MOVE
    // names "/.file".
    void localFailuresUploadTheWholeFile_data()
    {
        QTest::addColumn<bool>("temporaryFolderMissing");
        QTest::addColumn<TemporaryFileFault>("fault");
        QTest::newRow("temporary folder missing") << true << TemporaryFileFault::None;
        QTest::newRow("new control file cannot be made") << false << TemporaryFileFault::CreationFails;
        QTest::newRow("new control file cannot be made, after the changed blocks went up")
            << false << TemporaryFileFault::CreationFailsOnceReleased;
        QTest::newRow("new control file cannot be read for its upload") << false << TemporaryFileFault::ReadingFails;
    }
    void localFailuresUploadTheWholeFile()
    {
        QFETCH(bool, temporaryFolderMissing);
        QFETCH(TemporaryFileFault, fault);
        DeltaUploadFixture fixture;
        const QByteArray content = randomBytes(4 * mebibyte + 100, 60);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), content));
        const QByteArray local = withBlockChanged(content, 2, 61);
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        // The changed block goes up as two chunks; once the upload has taken the
        // second one's answer, it waits for the new control file alone.
        int chunksAnswered = 0;
        QObject::connect(fixture.account->networkAccessManager(), &QNetworkAccessManager::finished, &fixture.http,
            [&chunksAnswered](QNetworkReply *reply) {
                if (reply->operation() != QNetworkAccessManager::PutOperation || !reply->url().path().startsWith(uploadsPrefix)
                    || ++chunksAnswered != 2)
                    return;
                // After whatever else this answer sets off.
                QMetaObject::invokeMethod(QCoreApplication::instance(), [] { temporaryFileGate.release(); }, Qt::QueuedConnection);
            });

        // Its file is made before the temporary folder changes.
        StderrCapture standardError;
        QTemporaryDir folders;
        const QByteArray formerTemporaryFolder = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&formerTemporaryFolder] {
            temporaryFileFault = TemporaryFileFault::None;
            temporaryFileGate.release(); // never leaves a thread of the pool waiting
            qputenv("TMPDIR", formerTemporaryFolder);
        });
        qputenv("TMPDIR", QFile::encodeName(folders.filePath(temporaryFolderMissing ? QStringLiteral("missing") : QStringLiteral("here"))));
        QVERIFY(temporaryFolderMissing || QDir().mkpath(folders.filePath(QStringLiteral("here"))));
        temporaryFolder = QFile::encodeName(QDir::tempPath()).toStdString();
        temporaryFileGate.acquire(temporaryFileGate.available());
        temporaryFileFault = fault;
        QVERIFY(fixture.run({ item }));
        QCOMPARE(standardError.text(), QByteArray());
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), local);
        QCOMPARE(fixture.chunkBytes(), local.size());
        QCOMPARE(fixture.metadataPuts(), 0);
        const QList<HttpRequest> moves = fixture.uploadRequests("MOVE");
        QCOMPARE(moves.size(), 1);
        QVERIFY2(moves.first().path().endsWith(QLatin1String("/.file")), qPrintable(moves.first().path()));
        QCOMPARE(fixture.metadata.deltaMoves(), 0);
        QCOMPARE(fixture.metadata.deletedControlFiles(), QStringList());
        const QList<HttpRequest> puts = fixture.uploadRequests("PUT");
        if (fault == TemporaryFileFault::CreationFailsOnceReleased) {
            // The changed block went up first, the bytes around it after it.
            QVERIFY(puts.size() > 2);
            QVERIFY(puts.at(0).path().endsWith(QStringLiteral("/%1").arg(2 * mebibyte, 16, 10, QLatin1Char('0'))));
        }
    }

    void refusedMetadataPutUploadsTheWholeFile_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("forbidden") << 403;
        QTest::newRow("insufficient storage") << 507;
        QTest::newRow("server error") << 500;
    }

    // A new control file the server refuses or fails costs the delta only: the
    // bytes the delta left out go up as chunks of their own and the MOVE names
    // "/.file", in the same upload. The server's control file stays.
    void refusedMetadataPutUploadsTheWholeFile()
    {
        QFETCH(int, status);
        DeltaUploadFixture fixture;
        const QByteArray content = randomBytes(3 * mebibyte, 40);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.bin"), content));
        fixture.metadata.setMetadataPutStatus(status);
        const QByteArray local = withBlockChanged(content, 1, 41);
        fixture.writeLocal(QStringLiteral("f.bin"), local);
        const SyncFileItemPtr item = fixture.changedItem(QStringLiteral("f.bin"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.tree.content(QStringLiteral("f.bin")), local);
        QCOMPARE(fixture.metadataPuts(), 1);
        QCOMPARE(fixture.chunkBytes(), local.size());
        const QList<HttpRequest> moves = fixture.uploadRequests("MOVE");
        QCOMPARE(moves.size(), 1);
        QVERIFY2(moves.first().path().endsWith(QLatin1String("/.file")), qPrintable(moves.first().path()));
        QCOMPARE(fixture.metadata.deltaMoves(), 0);
        QCOMPARE(fixture.metadata.deletedControlFiles(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestDeltaTransfers)
#include "testdeltatransfers.moc"
