#include "cleanuppollsjob.h"
#include "davserver.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "networkfixture.h"
#include "polljob.h"
#include "putfilejob.h"
#include "remotetree.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "syncengine.h"
#include "syncoptions.h"
#include "testserver.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

using namespace LNT;
using namespace LNT::Test;

namespace {

/// The family-dialect server with a tree, an account on it, and a local sync
/// folder with its journal.
struct UploadFixture
{
    UploadFixture()
        : tree(storage.path())
        , dav(&http, &tree)
        , journal(local.filePath(QStringLiteral(".sync_test.db")))
    {
        QVERIFY(http.start());
        dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        account = makeAccount(http);
        account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot());
    }

    QString localPath() const { return local.path() + QLatin1Char('/'); }
    /// A local file with a fixed modification time; returns that time.
    qint64 writeLocal(const QString &name, const QByteArray &content, qint64 modificationTime = 1500000000)
    {
        QFile file(local.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush())
            return -1;
        file.setFileTime(QDateTime::fromSecsSinceEpoch(modificationTime), QFileDevice::FileModificationTime);
        return modificationTime;
    }
    /// A pending-poll record as an upload leaves it, for a file the server already holds.
    SyncJournalDb::PollInfo pendingPoll(const QString &name, const QByteArray &content)
    {
        SyncJournalDb::PollInfo info;
        info._file = name;
        info._modtime = writeLocal(name, content);
        info._fileSize = content.size();
        tree.addFile(name, content, info._modtime);
        info._url = dav.addPollJob(name);
        journal.setPollInfo(info);
        journal.commit(QStringLiteral("test"));
        return info;
    }
    /// The item discovery makes for a local file that goes up.
    SyncFileItemPtr uploadItem(const QString &name, int instruction = TIDEL_INSTRUCTION_NEW)
    {
        const QString path = local.filePath(name);
        auto item = SyncFileItemPtr::create();
        item->_file = name;
        item->_originalFile = name;
        item->_instruction = instruction;
        item->_direction = SyncFileItem::Up;
        item->_type = ItemTypeFile;
        item->_size = FileSystem::getSize(path);
        item->_modtime = FileSystem::getModTime(path);
        return item;
    }
    /// Carries out the items with a new propagator; false when the run did not end.
    bool run(const SyncFileItemVector &items)
    {
        propagator = std::make_unique<LanternaPropagator>(account, local.path(), QStringLiteral("/"), &journal);
        propagator->setSyncOptions(options);
        completed.clear();
        QObject::connect(propagator.get(), &LanternaPropagator::itemCompleted,
            [this](const SyncFileItemPtr &item) { completed.append(item); });
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        propagator->start(items);
        return finished.count() == 1 || finished.wait(60000);
    }
    /// The PUT requests the server received, in order.
    QList<HttpRequest> puts() const
    {
        QList<HttpRequest> found;
        for (const HttpRequest &request : http.requests()) {
            if (request.verb == "PUT")
                found.append(request);
        }
        return found;
    }
    QStringList pendingPollFiles()
    {
        QStringList files;
        for (const auto &info : journal.getPollInfos())
            files.append(info._file);
        return files;
    }

    QTemporaryDir storage;
    QTemporaryDir local;
    TestServer http;
    RemoteTree tree;
    DavServer dav;
    SyncJournalDb journal;
    AccountPtr account;
    SyncOptions options;
    std::unique_ptr<LanternaPropagator> propagator;
    SyncFileItemVector completed;
};

/// Bytes that differ from chunk to chunk, so that a misplaced chunk shows.
QByteArray patternedContent(qint64 size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[i] = char((i * 7 + i / 4093) & 0xff);
    return content;
}

using PollScript = QList<DavServer::PollAnswer>;

DavServer::PollAnswer pollAnswer(DavServer::PollAnswer::Kind kind, int code = 0, const QString &message = {})
{
    DavServer::PollAnswer answer;
    answer.kind = kind;
    if (kind == DavServer::PollAnswer::HttpStatus)
        answer.httpStatus = code;
    else
        answer.errorCode = code;
    answer.errorMessage = message;
    return answer;
}

/// Makes every further write of a file record fail, the way a broken disk would.
bool breakFileRecordWrites(const QString &databasePath)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(databasePath.toUtf8().constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const int rc = sqlite3_exec(db,
        "CREATE TRIGGER broken_insert BEFORE INSERT ON metadata BEGIN SELECT RAISE(FAIL, 'disk broken'); END;",
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

} // namespace

class TestUploadsV1 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Neither the polls nor the age of fresh test files hold the tests up.
        PollJob::defaultRetryDelay = 0;
        PollJob::defaultStillRunningDelay = 0;
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    }

    // A file goes up as one PUT to its own path when it fits into one chunk, else
    // as numbered chunks that the server assembles into the same bytes.
    void uploadInChunks_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<qint64>>("chunkSizes"); // empty: one PUT to the plain path
        QTest::newRow("empty") << qint64(0) << QList<qint64> {};
        QTest::newRow("small") << qint64(5) << QList<qint64> {};
        QTest::newRow("exactly one chunk") << qint64(10000000) << QList<qint64> {};
        QTest::newRow("two full chunks") << qint64(20000000) << QList<qint64> { 10000000, 10000000 };
        QTest::newRow("two and a half chunks") << qint64(25000000) << QList<qint64> { 10000000, 10000000, 5000000 };
    }
    void uploadInChunks()
    {
        QFETCH(qint64, size);
        QFETCH(QList<qint64>, chunkSizes);
        UploadFixture fixture;
        const QByteArray content = patternedContent(size);
        fixture.writeLocal(QStringLiteral("file"), content);
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("file"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(fixture.tree.content(QStringLiteral("file")) == content);

        const QList<HttpRequest> puts = fixture.puts();
        if (chunkSizes.isEmpty()) {
            QCOMPARE(puts.size(), 1);
            QCOMPARE(puts.first().path(), QStringLiteral("/remote.php/webdav/file"));
            QVERIFY(!puts.first().hasHeader("LT-Chunked"));
        } else {
            QCOMPARE(puts.size(), chunkSizes.size());
            const QRegularExpression chunkName(QStringLiteral("^/remote.php/webdav/file-chunking-(\\d+)-(\\d+)-(\\d+)$"));
            QSet<QString> transferIds;
            QList<int> numbers;
            for (const HttpRequest &put : puts) {
                const QRegularExpressionMatch match = chunkName.match(put.path());
                QVERIFY2(match.hasMatch(), qPrintable(put.path()));
                transferIds.insert(match.captured(1));
                const int number = match.captured(3).toInt();
                numbers.append(number);
                QCOMPARE(match.captured(2).toInt(), chunkSizes.size());
                QCOMPARE(put.bodySize, chunkSizes.at(number));
                QCOMPARE(put.header("LT-Chunked"), QByteArray("1"));
            }
            QCOMPARE(transferIds.size(), 1);
            // Chunks may overlap in time, but the last one goes last.
            QCOMPARE(numbers.constLast(), chunkSizes.size() - 1);
            std::sort(numbers.begin(), numbers.end());
            for (int i = 0; i < numbers.size(); ++i)
                QCOMPARE(numbers.at(i), i);
        }
        for (const HttpRequest &put : puts) {
            QCOMPARE(put.header("LT-Total-Length"), QByteArray::number(size));
            QCOMPARE(put.header("LT-Chunk-Size"), QByteArray("10000000"));
        }

        // The journal knows the file as the server has it, and no resume data is left.
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("file"), &record));
        const RemoteTree::Entry *entry = fixture.tree.find(QStringLiteral("file"));
        QCOMPARE(record._etag, entry->etag);
        QCOMPARE(record._fileId, fixture.tree.textId(*entry));
        QVERIFY(!fixture.journal.getUploadInfo(QStringLiteral("file"))._valid);
        QCOMPARE(fixture.dav.pendingChunkCount(), 0);
    }

    // The request as the creator prepared it; the body device goes with the job.
    void putSendsTheDeviceWithItsHeaders()
    {
        UploadFixture fixture;
        auto device = std::make_unique<QBuffer>();
        device->setData("payload");
        QVERIFY(device->open(QIODevice::ReadOnly));
        QPointer<QIODevice> guard = device.get();
        const QMap<QByteArray, QByteArray> headers { { "X-LT-Mtime", "1500000000" }, { "Content-Type", "application/octet-stream" } };
        auto job = new PUTFileJob(fixture.account, QStringLiteral("f"), std::move(device), headers, 3);
        QCOMPARE(job->chunk(), 3);
        QSignalSpy finished(job, &PUTFileJob::finishedSignal);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QVERIFY(job->msSinceStart() >= 0);
        QVERIFY(destroyed.wait(5000));
        QVERIFY(guard.isNull());
        QCOMPARE(fixture.tree.content(QStringLiteral("f")), QByteArray("payload"));
        const HttpRequest request = fixture.http.requests().constLast();
        QCOMPARE(request.verb, QByteArray("PUT"));
        QCOMPARE(request.header("X-LT-Mtime"), QByteArray("1500000000"));
        QCOMPARE(fixture.tree.find(QStringLiteral("f"))->modificationTime, 1500000000);
    }

    // A job deleted while its request is in flight takes the reply down before the
    // device it reads from (the sanitizer build catches the reverse order).
    void putDeletedInFlight()
    {
        UploadFixture fixture;
        fixture.http.faults().add(Fault::noAnswer(), {}, FaultInjector::Always);
        auto device = std::make_unique<QBuffer>();
        device->setData(QByteArray(256 * 1024, 'x'));
        QVERIFY(device->open(QIODevice::ReadOnly));
        QPointer<QIODevice> guard = device.get();
        auto job = new PUTFileJob(fixture.account, QStringLiteral("f"), std::move(device), {}, 0);
        QSignalSpy finished(job, &PUTFileJob::finishedSignal);
        job->start();
        QVERIFY(fixture.http.waitForRequests(1, 10000));
        delete job;
        QVERIFY(guard.isNull());
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 0);
    }

    // The outcome of one poll: what the item carries and whether the record stays.
    void pollOutcomes_data()
    {
        QTest::addColumn<PollScript>("script");
        QTest::addColumn<bool>("closeEveryConnection");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<int>("expectedHttpStatus");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<bool>("recordKept");

        using A = DavServer::PollAnswer;
        QTest::newRow("started twice, then finished")
            << PollScript { pollAnswer(A::Init), pollAnswer(A::Started), pollAnswer(A::Started) } << false
            << int(SyncFileItem::Success) << 0 << QString() << false;
        QTest::newRow("error 412") << PollScript { pollAnswer(A::Error, 412, QStringLiteral("changed meanwhile")) } << false
                                   << int(SyncFileItem::SoftError) << 412 << "changed meanwhile" << false;
        QTest::newRow("error 423") << PollScript { pollAnswer(A::Error, 423, QStringLiteral("locked")) } << false
                                   << int(SyncFileItem::SoftError) << 423 << "locked" << false;
        QTest::newRow("error 500") << PollScript { pollAnswer(A::Error, 500, QStringLiteral("broken")) } << false
                                   << int(SyncFileItem::NormalError) << 500 << "broken" << false;
        QTest::newRow("HTTP 503 keeps the record") << PollScript { pollAnswer(A::HttpStatus, 503) } << false
                                                   << int(SyncFileItem::NormalError) << 503 << QString() << true;
        QTest::newRow("HTTP 404 removes the record") << PollScript { pollAnswer(A::HttpStatus, 404) } << false
                                                     << int(SyncFileItem::NormalError) << 404 << QString() << false;
        QTest::newRow("not JSON") << PollScript { pollAnswer(A::NotJson) } << false << int(SyncFileItem::NormalError) << 0
                                  << "Invalid JSON reply from the poll URL" << true;
        // A server that keeps closing the connection ends the poll instead of holding the run forever.
        QTest::newRow("connection closed every time") << PollScript {} << true << int(SyncFileItem::NormalError) << 0
                                                      << QString() << true;
    }
    void pollOutcomes()
    {
        QFETCH(PollScript, script);
        QFETCH(bool, closeEveryConnection);
        QFETCH(int, expectedStatus);
        QFETCH(int, expectedHttpStatus);
        QFETCH(QString, expectedError);
        QFETCH(bool, recordKept);

        UploadFixture fixture;
        const SyncJournalDb::PollInfo info = fixture.pendingPoll(QStringLiteral("f"), "content");
        for (const auto &answer : script)
            fixture.dav.enqueuePollAnswer(answer);
        if (closeEveryConnection)
            fixture.http.faults().add(Fault::closeConnection(), FaultInjector::matchPath(info._url), FaultInjector::Always);

        auto item = SyncFileItemPtr::create();
        item->_file = info._file;
        auto job = new PollJob(fixture.account, info._url, item, &fixture.journal, fixture.localPath());
        job->setRetryDelay(0);
        job->setStillRunningDelay(0);
        QSignalSpy finished(job, &PollJob::finishedSignal);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        QVERIFY(finished.wait(30000));
        QVERIFY(destroyed.wait(5000));
        QCOMPARE(finished.count(), 1);

        QCOMPARE(int(item->_status), expectedStatus);
        QCOMPARE(int(item->_httpErrorCode), expectedHttpStatus);
        if (!expectedError.isEmpty())
            QCOMPARE(item->_errorString, expectedError);
        if (expectedStatus == SyncFileItem::Success) {
            const RemoteTree::Entry *entry = fixture.tree.find(QStringLiteral("f"));
            QCOMPARE(item->_fileId, fixture.tree.textId(*entry));
            QCOMPARE(item->_etag, entry->etag);
            QCOMPARE(fixture.dav.pollCount(), script.size() + 1); // the same job asked again
        }
        if (closeEveryConnection) {
            QVERIFY(!item->_errorString.isEmpty());
            QVERIFY(fixture.dav.pollCount() >= PollJob::maximumConsecutiveFailures);
        }
        QCOMPARE(fixture.pendingPollFiles(), recordKept ? QStringList { QStringLiteral("f") } : QStringList());
    }

    // The poll path is relative to the server's host, whatever the account's folder.
    void pollPathIsRelativeToTheHost_data()
    {
        QTest::addColumn<bool>("leadingSlash");
        QTest::addColumn<QString>("accountFolder");
        QTest::newRow("with slash") << true << "/";
        QTest::newRow("without slash") << false << "/";
        QTest::newRow("account in a sub-folder") << true << "/cloud/";
        QTest::newRow("sub-folder, without slash") << false << "/cloud/";
    }
    void pollPathIsRelativeToTheHost()
    {
        QFETCH(bool, leadingSlash);
        QFETCH(QString, accountFolder);
        UploadFixture fixture;
        fixture.account->setUrl(fixture.http.url(accountFolder));
        const SyncJournalDb::PollInfo info = fixture.pendingPoll(QStringLiteral("f"), "content");
        auto item = SyncFileItemPtr::create();
        item->_file = info._file;
        auto job = new PollJob(fixture.account, leadingSlash ? info._url : info._url.mid(1), item, &fixture.journal,
            fixture.localPath());
        QSignalSpy finished(job, &PollJob::finishedSignal);
        job->start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(int(item->_status), int(SyncFileItem::Success));
        QCOMPARE(fixture.http.requests().constLast().path(), info._url);
    }

    void cleanupWithoutRecordsFinishes()
    {
        UploadFixture fixture;
        auto job = new CleanupPollsJob({}, fixture.account, &fixture.journal, fixture.localPath(), SyncOptions()._vfs);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        QCOMPARE(finished.count(), 1);
        QVERIFY(destroyed.wait(5000));
        QCOMPARE(aborted.count(), 0);
        QCOMPARE(fixture.dav.pollCount(), 0);
    }

    // Every record is tried; the run may start only when none of them is left pending.
    void cleanupReplaysEveryRecord_data()
    {
        QTest::addColumn<PollScript>("script"); // for the first record; the second one succeeds
        QTest::addColumn<bool>("expectFinished");
        QTest::addColumn<QString>("expectedError");
        using A = DavServer::PollAnswer;
        QTest::newRow("first removed by a 404") << PollScript { pollAnswer(A::HttpStatus, 404) } << true << QString();
        QTest::newRow("first fails with a final error")
            << PollScript { pollAnswer(A::Error, 500, QStringLiteral("broken")) } << true << QString();
        // A 503 leaves the record: finishing would replay it again at once, without end.
        QTest::newRow("first kept by a 503") << PollScript { pollAnswer(A::HttpStatus, 503) } << false << QString();
        QTest::newRow("first kept by a body that is not JSON")
            << PollScript { pollAnswer(A::NotJson) } << false << "Invalid JSON reply from the poll URL";
    }
    void cleanupReplaysEveryRecord()
    {
        QFETCH(PollScript, script);
        QFETCH(bool, expectFinished);
        QFETCH(QString, expectedError);
        UploadFixture fixture;
        const auto first = fixture.pendingPoll(QStringLiteral("a"), "first");
        const auto second = fixture.pendingPoll(QStringLiteral("b"), "second");
        SyncJournalDb::UploadInfo resume;
        resume._valid = true;
        resume._chunk = 1;
        resume._transferid = 7;
        fixture.journal.setUploadInfo(QStringLiteral("b"), resume);
        for (const auto &answer : script)
            fixture.dav.enqueuePollAnswer(answer);

        auto job = new CleanupPollsJob(fixture.journal.getPollInfos(), fixture.account, &fixture.journal,
            fixture.localPath(), SyncOptions()._vfs);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() + aborted.count() == 1, 20000);
        QCOMPARE(finished.count(), expectFinished ? 1 : 0);
        QCOMPARE(fixture.dav.pollCount(), 2);
        if (!expectFinished) {
            QVERIFY(!aborted.first().first().toString().isEmpty());
            if (!expectedError.isEmpty())
                QCOMPARE(aborted.first().first().toString(), expectedError);
            QCOMPARE(fixture.pendingPollFiles(), QStringList { first._file });
        } else {
            QCOMPARE(fixture.pendingPollFiles(), QStringList());
        }

        // The second upload is done: its record carries the server's id and etag, its resume data is gone.
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(second._file, &record));
        QVERIFY(record.isValid());
        const RemoteTree::Entry *entry = fixture.tree.find(second._file);
        QCOMPARE(record._etag, entry->etag);
        QCOMPARE(record._fileId, fixture.tree.textId(*entry));
        QCOMPARE(record._modtime, second._modtime);
        QVERIFY(!fixture.journal.getUploadInfo(second._file)._valid);
        QVERIFY(fixture.journal.getFileRecord(first._file, &record));
        QVERIFY(!record.isValid());
    }

    void cleanupAbortsOnAFatalResult()
    {
        UploadFixture fixture;
        fixture.pendingPoll(QStringLiteral("a"), "first");
        fixture.pendingPoll(QStringLiteral("b"), "second");
        fixture.http.stop(); // nothing listens: the server cannot be reached
        auto job = new CleanupPollsJob(fixture.journal.getPollInfos(), fixture.account, &fixture.journal,
            fixture.localPath(), SyncOptions()._vfs);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        QVERIFY(aborted.wait(20000));
        QCOMPARE(finished.count(), 0);
        QCOMPARE(fixture.pendingPollFiles().size(), 2);
    }

    void cleanupAbortsWhenTheJournalCannotStoreTheRecord()
    {
        UploadFixture fixture;
        fixture.pendingPoll(QStringLiteral("a"), "first");
        fixture.pendingPoll(QStringLiteral("b"), "second");
        fixture.journal.close(); // it holds the database exclusively while open
        QVERIFY(breakFileRecordWrites(fixture.journal.databaseFilePath()));
        auto job = new CleanupPollsJob(fixture.journal.getPollInfos(), fixture.account, &fixture.journal,
            fixture.localPath(), SyncOptions()._vfs);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        QVERIFY(aborted.wait(20000));
        QCOMPARE(aborted.first().first().toString(), QStringLiteral("Error writing metadata to the database"));
        QCOMPARE(finished.count(), 0);
        QCOMPARE(fixture.dav.pollCount(), 1); // the second record waits for the next run
    }

    // The server's result would describe content the file no longer has: the record
    // goes without a poll, and discovery uploads the file again.
    void cleanupDropsTheRecordOfAChangedFile_data()
    {
        QTest::addColumn<int>("change"); // 0 content, 1 modification time, 2 removed
        QTest::newRow("other size") << 0;
        QTest::newRow("other modification time") << 1;
        QTest::newRow("removed") << 2;
    }
    void cleanupDropsTheRecordOfAChangedFile()
    {
        QFETCH(int, change);
        UploadFixture fixture;
        const auto info = fixture.pendingPoll(QStringLiteral("a"), "first");
        if (change == 0)
            fixture.writeLocal(info._file, "changed content", info._modtime);
        else if (change == 1)
            fixture.writeLocal(info._file, "first", info._modtime + 60);
        else
            QVERIFY(QFile::remove(fixture.local.filePath(info._file)));
        auto job = new CleanupPollsJob(fixture.journal.getPollInfos(), fixture.account, &fixture.journal,
            fixture.localPath(), SyncOptions()._vfs);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        job->start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QCOMPARE(fixture.dav.pollCount(), 0);
        QCOMPARE(fixture.pendingPollFiles(), QStringList());
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(info._file, &record));
        QVERIFY(!record.isValid());
    }
};

QTEST_GUILESS_MAIN(TestUploadsV1)
#include "testuploadsv1.moc"
