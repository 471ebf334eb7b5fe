#include "cleanuppollsjob.h"
#include "davserver.h"
#include "discoverydriver.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "networkfixture.h"
#include "polljob.h"
#include "propagateupload.h"
#include "putfilejob.h"
#include "remotetree.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "syncengine.h"
#include "conflictrecord.h"
#include "syncoptions.h"
#include "testserver.h"
#include "uploadfixture.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

using namespace LNT;
using namespace LNT::Test;

namespace {

/// The upload fixture with the account on the server's WebDAV path, as the
/// old chunking scheme uploads to it.
struct V1Fixture : UploadFixture
{
    V1Fixture() { account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot()); }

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
    /// A folder on the server and its record in the journal, as the last sync left them.
    void syncedFolder(const QString &name)
    {
        tree.addFolder(name);
        SyncJournalFileRecord record;
        record._path = name.toUtf8();
        record._type = ItemTypeDirectory;
        record._etag = tree.find(name)->etag;
        record._fileId = tree.textId(*tree.find(name));
        journal.setFileRecord(record);
    }
    /// Whether the next discovery lists the folder from the server again.
    bool folderScheduledForDiscovery(const QString &name)
    {
        SyncJournalFileRecord record;
        return journal.getFileRecord(name, &record) && record._etag == "_invalid_";
    }
    QStringList pendingPollFiles()
    {
        QStringList files;
        for (const auto &info : journal.getPollInfos())
            files.append(info._file);
        return files;
    }
};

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

DavServer::PollAnswer rawPollAnswer(const QByteArray &body)
{
    DavServer::PollAnswer answer;
    answer.kind = DavServer::PollAnswer::Body;
    answer.body = body;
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

/// The chunk number of an old-scheme chunk PUT; -1 for any other request.
int chunkNumberOf(const HttpRequest &request)
{
    static const QRegularExpression chunkName(QStringLiteral("-chunking-\\d+-\\d+-(\\d+)$"));
    const QRegularExpressionMatch match = chunkName.match(request.path());
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

/// The transfer id as a chunk PUT's path carries it; 0 for any other request.
quint32 remoteTransferIdOf(const HttpRequest &request)
{
    static const QRegularExpression chunkName(QStringLiteral("-chunking-(\\d+)-\\d+-\\d+$"));
    const QRegularExpressionMatch match = chunkName.match(request.path());
    return match.hasMatch() ? match.captured(1).toUInt() : 0;
}

QList<int> chunkNumbersOf(const QList<HttpRequest> &requests)
{
    QList<int> numbers;
    for (const HttpRequest &request : requests)
        numbers.append(chunkNumberOf(request));
    return numbers;
}

/// Sets (or, for a null value, unsets) an environment variable for one scope.
class EnvironmentGuard
{
public:
    EnvironmentGuard(const char *name, const QByteArray &value)
        : _name(name)
        , _previous(qgetenv(name))
        , _wasSet(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentGuard()
    {
        if (_wasSet)
            qputenv(_name, _previous);
        else
            qunsetenv(_name);
    }

private:
    const char *_name;
    QByteArray _previous;
    bool _wasSet;
};

/// Sets the minimum age of uploaded files for one scope.
class MinimumAgeGuard
{
public:
    explicit MinimumAgeGuard(std::chrono::milliseconds minimum)
        : _previous(SyncEngine::minimumFileAgeForUpload)
    {
        SyncEngine::minimumFileAgeForUpload = minimum;
    }
    ~MinimumAgeGuard() { SyncEngine::minimumFileAgeForUpload = _previous; }

private:
    std::chrono::milliseconds _previous;
};

QVariantMap checksumCapabilities()
{
    return { { QStringLiteral("checksums"), QVariantMap { { QStringLiteral("supportedTypes"), QVariantList { QStringLiteral("SHA1") } } } } };
}

using HeaderMap = QMap<QByteArray, QByteArray>;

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
        V1Fixture fixture;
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
        V1Fixture fixture;
        auto device = std::make_unique<QBuffer>();
        device->setData("payload");
        QVERIFY(device->open(QIODevice::ReadOnly));
        QPointer<QIODevice> guard = device.get();
        const QMap<QByteArray, QByteArray> headers { { "X-LT-Mtime", "1500000000" }, { "Content-Type", "application/octet-stream" } };
        auto job = new PUTFileJob(fixture.account, QStringLiteral("f"), std::move(device), headers, 3);
        QCOMPARE(job->chunk(), 3);
        QSignalSpy finished(job, &PUTFileJob::finishedSignal);
        QSignalSpy destroyed(job, &QObject::destroyed);
        // Bytes on the way keep every request of the account from timing out.
        QSignalSpy activity(fixture.account.data(), &Account::propagatorNetworkActivity);
        job->start();
        QVERIFY(finished.wait(10000));
        QVERIFY(activity.count() > 0);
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
        V1Fixture fixture;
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
        // A failure always says what was wrong with the answer.
        QTest::newRow("JSON, not an object") << PollScript { rawPollAnswer("[]") } << false << int(SyncFileItem::NormalError)
                                             << 0 << "Invalid JSON reply from the poll URL: the answer is not a JSON object"
                                             << true;
        QTest::newRow("no status") << PollScript { rawPollAnswer("{}") } << false << int(SyncFileItem::NormalError) << 0
                                   << "The poll reply has no status" << false;
        QTest::newRow("error without a message")
            << PollScript { pollAnswer(A::Error, 500) } << false << int(SyncFileItem::NormalError) << 500
            << "The server reported the status \"error\" without an error message" << false;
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

        V1Fixture fixture;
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
        V1Fixture fixture;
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
        V1Fixture fixture;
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
        V1Fixture fixture;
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
        V1Fixture fixture;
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
        V1Fixture fixture;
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
        V1Fixture fixture;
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

    // What every PUT of an upload says about the file, and which preconditions it sets.
    void requestHeaders_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QByteArray>("etag"); // as discovery saw it; the server's file gets it too
        QTest::addColumn<QByteArray>("lazyOps"); // LANTERNA_LAZYOPS; null: unset
        QTest::addColumn<bool>("conflictRecord");
        QTest::addColumn<qint64>("size"); // chunks of 1000 bytes
        QTest::addColumn<HeaderMap>("expected"); // on every PUT; an empty value: absent

        const HeaderMap plain { { "Content-Type", "application/octet-stream" }, { "X-LT-Mtime", "1500000000" },
            { "X-LT-Ctime", "0" }, { "LT-LazyOps", {} }, { "LT-Tag", {} }, { "LT-Conflict", {} }, { "If-Match", {} } };
        const auto with = [plain](const HeaderMap &changes) {
            HeaderMap result = plain;
            for (auto it = changes.cbegin(); it != changes.cend(); ++it)
                result[it.key()] = it.value();
            return result;
        };
        const QByteArray unset;
        const int newFile = TIDEL_INSTRUCTION_NEW;
        const int changedFile = TIDEL_INSTRUCTION_SYNC;

        QTest::newRow("new file") << "f" << newFile << QByteArray() << unset << false << qint64(500)
                                  << with({ { "If-None-Match", "*" }, { "LT-Total-Length", "500" }, { "LT-Chunk-Size", "1000" } });
        QTest::newRow("changed file with etag abc")
            << "f" << changedFile << QByteArray("abc") << unset << false << qint64(500)
            << with({ { "If-Match", "\"abc\"" }, { "If-None-Match", {} } });
        QTest::newRow("changed file with the empty etag")
            << "f" << changedFile << QByteArray("empty_etag") << unset << false << qint64(500)
            << with({ { "If-None-Match", {} } });
        QTest::newRow("lazy operations 1") << "f" << newFile << QByteArray() << QByteArray("1") << false << qint64(500)
                                           << with({ { "LT-LazyOps", "true" } });
        QTest::newRow("lazy operations true") << "f" << newFile << QByteArray() << QByteArray("true") << false << qint64(500)
                                              << plain;
        QTest::newRow("recall file") << "a.sys.admin#recall#" << newFile << QByteArray() << unset << false << qint64(500)
                                     << with({ { "LT-Tag", ".sys.admin#recall#" } });
        QTest::newRow("conflict copy") << "f" << newFile << QByteArray() << unset << true << qint64(500)
                                       << with({ { "LT-Conflict", "1" }, { "LT-ConflictInitialBasePath", "base.txt" },
                                              { "LT-ConflictBaseFileId", "00000007ltinst01" }, { "LT-ConflictBaseMtime", "1400000000" },
                                              { "LT-ConflictBaseEtag", "baseetag" } });
        // A chunk names a path of its own: "If-None-Match" would not guard the file.
        QTest::newRow("new file in chunks")
            << "f" << newFile << QByteArray() << unset << false << qint64(2500)
            << with({ { "If-None-Match", {} }, { "LT-Chunked", "1" }, { "LT-Total-Length", "2500" }, { "LT-Chunk-Size", "1000" } });
    }
    void requestHeaders()
    {
        QFETCH(QString, name);
        QFETCH(int, instruction);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lazyOps);
        QFETCH(bool, conflictRecord);
        QFETCH(qint64, size);
        QFETCH(HeaderMap, expected);
        EnvironmentGuard lazyOpsSetting("LANTERNA_LAZYOPS", lazyOps);

        V1Fixture fixture;
        fixture.account->setCapabilities(checksumCapabilities());
        fixture.options._initialChunkSize = 1000;
        const QByteArray content = patternedContent(size);
        fixture.writeLocal(name, content);
        if (instruction != TIDEL_INSTRUCTION_NEW) {
            fixture.tree.addFile(name, "old content");
            fixture.tree.setEtag(name, etag);
        }
        if (conflictRecord) {
            ConflictRecord record;
            record.path = name.toUtf8();
            record.basePath = "base.txt";
            record.baseFileId = "00000007ltinst01";
            record.baseModtime = 1400000000;
            record.baseEtag = "baseetag";
            fixture.journal.setConflictRecord(record);
        }
        const SyncFileItemPtr item = fixture.uploadItem(name, instruction);
        item->_etag = etag;
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(fixture.tree.content(name) == content);

        const QList<HttpRequest> puts = fixture.puts();
        QVERIFY(!puts.isEmpty());
        for (const HttpRequest &put : puts) {
            for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
                if (it.value().isEmpty())
                    QVERIFY2(!put.hasHeader(it.key()), it.key().constData());
                else
                    QCOMPARE(put.header(it.key()), it.value());
            }
            QCOMPARE(put.header("LT-Total-Length"), QByteArray::number(size));
            // The checksum of the whole file goes with the request that completes it.
            if (&put == &puts.constLast())
                QCOMPARE(put.header("LT-Checksum"), sha1Header(content));
            else
                QVERIFY(!put.hasHeader("LT-Checksum"));
        }
    }

    // Whatever checksum the item comes with (the server's version's after a lost
    // answer, or one of content the user has changed since), the upload sends
    // the checksum of the bytes it sends, which the server checks, and records it.
    void uploadSendsTheChecksumOfItsBytes()
    {
        V1Fixture fixture;
        fixture.account->setCapabilities(checksumCapabilities());
        const QByteArray content = "the bytes that go up\n";
        fixture.writeLocal(QStringLiteral("f"), content);
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("f"));
        item->_checksumHeader = sha1Header("the version the server holds\n");
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.tree.content(QStringLiteral("f")), content);
        QCOMPARE(fixture.puts().size(), 1);
        QCOMPARE(fixture.puts().constFirst().header("LT-Checksum"), sha1Header(content));
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f"), &record) && record.isValid());
        QCOMPARE(record._checksumHeader, sha1Header(content));
    }

    // Another client put a file at the path after discovery: the upload of the new
    // local file must not replace it. The next run sees both and keeps both.
    void newFileDoesNotOverwriteAFileMadeMeanwhile()
    {
        V1Fixture fixture;
        fixture.syncedFolder(QStringLiteral("d"));
        fixture.writeLocal(QStringLiteral("d/f"), "mine");
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("d/f"));
        fixture.tree.addFile(QStringLiteral("d/f"), "theirs"); // after discovery
        QVERIFY(fixture.run({ item }));

        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(int(item->_httpErrorCode), 412);
        QCOMPARE(fixture.tree.content(QStringLiteral("d/f")), QByteArray("theirs"));
        QCOMPARE(fixture.puts().size(), 1);
        QCOMPARE(fixture.puts().first().header("If-None-Match"), QByteArray("*"));
        QVERIFY(fixture.propagator->isFollowUpNeeded());
        QVERIFY(fixture.folderScheduledForDiscovery(QStringLiteral("d")));
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("d/f"), &record));
        QVERIFY(!record.isValid());
    }

    // A PUT the server refuses ends the item; what follows depends on the refusal.
    void refusedUpload_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<bool>("followUp");
        QTest::addColumn<bool>("rediscovery");
        QTest::newRow("412 changed meanwhile") << 412 << int(SyncFileItem::SoftError) << true << true;
        QTest::newRow("423 locked") << 423 << int(SyncFileItem::SoftError) << true << false;
        QTest::newRow("500") << 500 << int(SyncFileItem::NormalError) << false << false;
    }
    void refusedUpload()
    {
        QFETCH(int, httpStatus);
        QFETCH(int, expectedStatus);
        QFETCH(bool, followUp);
        QFETCH(bool, rediscovery);
        V1Fixture fixture;
        fixture.syncedFolder(QStringLiteral("d"));
        fixture.tree.addFile(QStringLiteral("d/f"), "server");
        fixture.writeLocal(QStringLiteral("d/f"), "local");
        fixture.dav.overrideAnswer("PUT", QStringLiteral("d/f"), DavServer::errorResponse(httpStatus, "Refused", QStringLiteral("refused")));
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("d/f"), TIDEL_INSTRUCTION_SYNC);
        item->_etag = fixture.tree.find(QStringLiteral("d/f"))->etag;
        QVERIFY(fixture.run({ item }));

        QCOMPARE(int(item->_status), expectedStatus);
        QCOMPARE(int(item->_httpErrorCode), httpStatus);
        QVERIFY(item->_errorString.contains(QLatin1String("refused")));
        QCOMPARE(fixture.propagator->isFollowUpNeeded(), followUp);
        QCOMPARE(fixture.folderScheduledForDiscovery(QStringLiteral("d")), rediscovery);
        QCOMPARE(fixture.tree.content(QStringLiteral("d/f")), QByteArray("server"));
    }

    // A file that changed while it went up may have sent bytes of two versions,
    // which the server refuses for their checksum (400): the change is named,
    // the item is left for the next run without an ignore time, and a follow-up
    // run is asked for.
    void uploadRefusedAfterALocalChange()
    {
        V1Fixture fixture;
        fixture.writeLocal(QStringLiteral("f"), "local");
        fixture.dav.overrideAnswer("PUT", QStringLiteral("f"),
            DavServer::errorResponse(400, "BadRequest", QStringLiteral("The computed checksum does not match the one received from the client.")));
        QObject::connect(&fixture.http, &TestServer::requestReceived, [&](const HttpRequest &request) {
            if (request.verb == "PUT")
                fixture.writeLocal(QStringLiteral("f"), "local, changed", 1500000100);
        });
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("f"));
        QVERIFY(fixture.run({ item }));

        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("Local file changed during sync."));
        QVERIFY(fixture.propagator->isFollowUpNeeded());
        QCOMPARE(fixture.journal.errorBlacklistEntry(QStringLiteral("f"))._ignoreDuration, qint64(0));
        QVERIFY(!fixture.tree.exists(QStringLiteral("f")));
    }

    // A chunked upload refused with 412 again and again resumes three times, then
    // starts from scratch: the stored chunks may belong to an outdated transfer.
    void repeatedPreconditionFailuresResetTheTransfer()
    {
        V1Fixture fixture;
        fixture.options._initialChunkSize = 1000;
        fixture.syncedFolder(QStringLiteral("d"));
        fixture.writeLocal(QStringLiteral("d/f"), patternedContent(3000));
        fixture.http.router().onPrefix("PUT", QStringLiteral("/remote.php/webdav/d/f-chunking-"), [&fixture](const HttpRequest &request) {
            if (chunkNumberOf(request) == 1)
                return DavServer::errorResponse(412, "PreconditionFailed", QStringLiteral("changed"));
            return fixture.dav.handle(request);
        });

        quint32 transferId = 0;
        for (int attempt = 1; attempt <= 4; ++attempt) {
            fixture.http.clearRequests();
            const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("d/f"));
            QVERIFY(fixture.run({ item }));
            QCOMPARE(item->_status, SyncFileItem::SoftError);
            QCOMPARE(int(item->_httpErrorCode), 412);
            QVERIFY(fixture.propagator->isFollowUpNeeded());
            QVERIFY(fixture.folderScheduledForDiscovery(QStringLiteral("d")));

            const QList<HttpRequest> puts = fixture.puts();
            // The first attempt stores chunk 0; the later ones resume at chunk 1 of the same transfer.
            QCOMPARE(chunkNumbersOf(puts), (attempt == 1 ? QList<int> { 0, 1 } : QList<int> { 1 }));
            if (attempt == 1)
                transferId = remoteTransferIdOf(puts.first());
            QCOMPARE(remoteTransferIdOf(puts.constLast()), transferId);

            const SyncJournalDb::UploadInfo info = fixture.journal.getUploadInfo(QStringLiteral("d/f"));
            if (attempt < 4) {
                QVERIFY(info._valid);
                QCOMPARE(info._chunk, 1);
                QCOMPARE(info._errorCount, attempt);
            } else {
                QVERIFY(!info._valid);
            }
        }
    }

    // After a 507 the folder's quota is known, and a file that cannot fit is not sent.
    void insufficientStorage()
    {
        V1Fixture fixture;
        fixture.options._parallelNetworkJobs = 1; // one item after the other
        fixture.dav.overrideAnswer("PUT", QStringLiteral("a"), DavServer::errorResponse(507, "InsufficientStorage", QStringLiteral("full")));
        fixture.writeLocal(QStringLiteral("a"), QByteArray(10000, 'a'));
        fixture.writeLocal(QStringLiteral("b"), QByteArray(10000, 'b'));
        fixture.writeLocal(QStringLiteral("c"), QByteArray(9999, 'c'));
        const SyncFileItemVector items { fixture.uploadItem(QStringLiteral("a")), fixture.uploadItem(QStringLiteral("b")),
            fixture.uploadItem(QStringLiteral("c")) };
        int storageSignals = 0;
        fixture.propagatorCreated = [&storageSignals](LanternaPropagator *propagator) {
            QObject::connect(propagator, &LanternaPropagator::insufficientRemoteStorage, [&storageSignals] { ++storageSignals; });
        };
        QVERIFY(fixture.run(items));

        for (int i = 0; i < 2; ++i) {
            QCOMPARE(items.at(i)->_status, SyncFileItem::DetailError);
            QCOMPARE(int(items.at(i)->_httpErrorCode), 507);
            QVERIFY(items.at(i)->_errorString.contains(QLatin1String("exceeds the quota")));
        }
        QCOMPARE(storageSignals, 2);
        QCOMPARE(items.at(2)->_status, SyncFileItem::Success);
        QStringList putPaths;
        for (const HttpRequest &put : fixture.puts())
            putPaths.append(put.path());
        QCOMPARE(putPaths, (QStringList { QStringLiteral("/remote.php/webdav/a"), QStringLiteral("/remote.php/webdav/c") }));
    }

    // A folder on the server where a file goes up is deleted only while it is what
    // discovery saw, and only a completed deletion lets the upload go on.
    void folderInTheWay_data()
    {
        QTest::addColumn<QString>("serverChange"); // "", "gained a file", "locked"
        QTest::addColumn<bool>("etagKnown");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<bool>("checksumKnown"); // the item carries its content checksum: no hashing first
        QTest::newRow("unchanged folder is replaced") << QString() << true << int(SyncFileItem::Success) << false;
        QTest::newRow("folder that gained a file survives") << "gained a file" << true << int(SyncFileItem::SoftError) << false;
        QTest::newRow("deletion refused with 423") << "locked" << true << int(SyncFileItem::SoftError) << false;
        // Nothing to compare with: deleted as a remote deletion would be, not held back for ever.
        QTest::newRow("folder etag unknown") << QString() << false << int(SyncFileItem::Success) << false;
        // The upload follows the deletion's answer at once: the answered requests
        // must not hold back its one chunk.
        QTest::newRow("replaced, checksum known") << QString() << true << int(SyncFileItem::Success) << true;
    }
    void folderInTheWay()
    {
        QFETCH(QString, serverChange);
        QFETCH(bool, etagKnown);
        QFETCH(int, expectedStatus);
        QFETCH(bool, checksumKnown);
        V1Fixture fixture;
        fixture.options._parallelNetworkJobs = 1; // the other file goes up after this one has ended
        fixture.syncedFolder(QStringLiteral("x"));
        fixture.tree.addFile(QStringLiteral("x/old"), "old");
        fixture.writeLocal(QStringLiteral("x"), "now a file");
        fixture.writeLocal(QStringLiteral("y"), "another file");
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("x"), TIDEL_INSTRUCTION_TYPE_CHANGE);
        item->_etag = etagKnown ? fixture.tree.find(QStringLiteral("x"))->etag : QByteArray("empty_etag"); // as discovery saw it
        if (checksumKnown)
            item->_checksumHeader = "SHA1:" + QCryptographicHash::hash("now a file", QCryptographicHash::Sha1).toHex();
        if (serverChange == QLatin1String("gained a file"))
            fixture.tree.addFile(QStringLiteral("x/new"), "new");
        else if (serverChange == QLatin1String("locked"))
            fixture.dav.overrideAnswer("DELETE", QStringLiteral("x"), DavServer::errorResponse(423, "Locked", QStringLiteral("locked")));
        const SyncFileItemPtr other = fixture.uploadItem(QStringLiteral("y"));
        QVERIFY(fixture.run({ item, other }));

        QCOMPARE(int(item->_status), expectedStatus);
        QCOMPARE(other->_status, SyncFileItem::Success);
        QStringList putPaths;
        for (const HttpRequest &put : fixture.puts())
            putPaths.append(put.path());
        int deletes = 0;
        for (const HttpRequest &request : fixture.http.requests())
            deletes += request.verb == "DELETE" ? 1 : 0;
        if (expectedStatus == SyncFileItem::Success) {
            QCOMPARE(deletes, 1);
            QCOMPARE(fixture.tree.content(QStringLiteral("x")), QByteArray("now a file"));
            QVERIFY(putPaths.contains(QStringLiteral("/remote.php/webdav/x")));
            return;
        }
        QVERIFY(fixture.propagator->isFollowUpNeeded());
        QCOMPARE(deletes, serverChange == QLatin1String("locked") ? 1 : 0);
        QCOMPARE(putPaths, QStringList { QStringLiteral("/remote.php/webdav/y") });
        QVERIFY(fixture.tree.find(QStringLiteral("x"))->isFolder());
        QCOMPARE(fixture.tree.content(QStringLiteral("x/old")), QByteArray("old"));
        if (serverChange == QLatin1String("gained a file"))
            QCOMPARE(fixture.tree.content(QStringLiteral("x/new")), QByteArray("new"));
    }

    // An interrupted chunked transfer of an unchanged file resumes where it stopped,
    // under its transfer id; a resume record for other content is ignored.
    void resumeAfterAnInterruption_data()
    {
        QTest::addColumn<QString>("recordChange"); // "", "size", "checksum"
        QTest::addColumn<QList<int>>("chunksOfTheSecondAttempt");
        QTest::newRow("same file") << QString() << QList<int> { 2, 3, 4 };
        QTest::newRow("record of another size") << "size" << QList<int> { 0, 1, 2, 3, 4 };
        QTest::newRow("record of another checksum") << "checksum" << QList<int> { 0, 1, 2, 3, 4 };
    }
    void resumeAfterAnInterruption()
    {
        QFETCH(QString, recordChange);
        QFETCH(QList<int>, chunksOfTheSecondAttempt);
        V1Fixture fixture;
        fixture.options._initialChunkSize = 1000;
        const QByteArray content = patternedContent(4500);
        fixture.writeLocal(QStringLiteral("f"), content);
        bool failChunk2 = true;
        fixture.http.router().onPrefix("PUT", QStringLiteral("/remote.php/webdav/f-chunking-"), [&](const HttpRequest &request) {
            if (failChunk2 && chunkNumberOf(request) == 2)
                return DavServer::errorResponse(500, "InternalServerError", QStringLiteral("interrupted"));
            return fixture.dav.handle(request);
        });

        SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("f"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QCOMPARE(chunkNumbersOf(fixture.puts()), (QList<int> { 0, 1, 2 }));
        const quint32 firstTransfer = remoteTransferIdOf(fixture.puts().first());
        // The record moved on with every stored chunk.
        SyncJournalDb::UploadInfo info = fixture.journal.getUploadInfo(QStringLiteral("f"));
        QVERIFY(info._valid);
        QCOMPARE(info._chunk, 2);
        QCOMPARE(info._transferid ^ 1000u, firstTransfer);
        QCOMPARE(info._size, qint64(4500));
        QCOMPARE(info._contentChecksum, sha1Header(content));
        if (recordChange == QLatin1String("size"))
            info._size += 1;
        else if (recordChange == QLatin1String("checksum"))
            info._contentChecksum = "SHA1:0123456789abcdef0123456789abcdef01234567";
        fixture.journal.setUploadInfo(QStringLiteral("f"), info);

        failChunk2 = false;
        fixture.http.clearRequests();
        item = fixture.uploadItem(QStringLiteral("f"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        const QList<HttpRequest> puts = fixture.puts();
        QCOMPARE(chunkNumbersOf(puts), chunksOfTheSecondAttempt);
        for (const HttpRequest &put : puts) {
            if (recordChange.isEmpty())
                QCOMPARE(remoteTransferIdOf(put), firstTransfer);
            else
                QVERIFY(remoteTransferIdOf(put) != firstTransfer);
        }
        QVERIFY(fixture.tree.content(QStringLiteral("f")) == content);
        QVERIFY(!fixture.journal.getUploadInfo(QStringLiteral("f"))._valid);
    }

    // Chunks of one file overlap only where the server is known to take it, and
    // never with the last chunk, which completes the file.
    void parallelChunks_data()
    {
        QTest::addColumn<QByteArray>("setting"); // LANTERNA_PARALLEL_CHUNK; null: unset
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("disabledByCapability");
        QTest::addColumn<bool>("parallel");
        QTest::newRow("unset, recent server") << QByteArray() << "10.11.0" << false << true;
        QTest::newRow("unset, server 8.0.3") << QByteArray() << "8.0.3" << false << true;
        QTest::newRow("unset, server below 8.0.3") << QByteArray() << "8.0.2" << false << false;
        QTest::newRow("0") << QByteArray("0") << "10.11.0" << false << false;
        QTest::newRow("false") << QByteArray("false") << "10.11.0" << false << false;
        QTest::newRow("1, old server") << QByteArray("1") << "8.0.2" << false << true;
        QTest::newRow("1, disabled by the server") << QByteArray("1") << "10.11.0" << true << false;
    }
    void parallelChunks()
    {
        QFETCH(QByteArray, setting);
        QFETCH(QString, serverVersion);
        QFETCH(bool, disabledByCapability);
        QFETCH(bool, parallel);
        // Set per row within one process: the setting is read on every call.
        EnvironmentGuard parallelSetting("LANTERNA_PARALLEL_CHUNK", setting);
        V1Fixture fixture;
        fixture.account->setServerVersion(serverVersion);
        if (disabledByCapability)
            fixture.account->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunkingParallelUploadDisabled"), true } } } });
        fixture.options._initialChunkSize = 1000;
        const QByteArray content = patternedContent(5000);
        fixture.writeLocal(QStringLiteral("f"), content);
        // Every chunk's answer is held back a while, so that overlapping chunks show.
        fixture.http.faults().add(Fault::delay(150), [](const HttpRequest &request) { return chunkNumberOf(request) >= 0; },
            FaultInjector::Always);
        int othersBesideTheLastChunk = -1;
        QObject::connect(&fixture.http, &TestServer::requestReceived, [&](const HttpRequest &request) {
            if (chunkNumberOf(request) == 4)
                othersBesideTheLastChunk = fixture.http.requestsInFlight("PUT") - 1;
        });

        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("f"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(fixture.tree.content(QStringLiteral("f")) == content);
        QCOMPARE(fixture.puts().size(), 5);
        QCOMPARE(fixture.http.peakRequestsInFlight("PUT") > 1, parallel);
        QCOMPARE(othersBesideTheLastChunk, 0);
    }

    // The local file must stay as it was checksummed while its chunks go up.
    void localFileChangesDuringTheTransfer_data()
    {
        QTest::addColumn<int>("afterChunk");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<bool>("followUp");
        QTest::addColumn<bool>("stored"); // the server holds the file as it was read, and the journal records it
        QTest::newRow("changed after a chunk") << 0 << false << int(SyncFileItem::SoftError) << "Local file changed during sync."
                                               << true << false;
        // Nothing is left to upload; the next run's discovery sees the removal.
        QTest::newRow("removed after a chunk") << 0 << true << int(SyncFileItem::SoftError)
                                               << "The local file was removed during sync." << false << false;
        // The server has the file as it was read, which is recorded; the item is
        // still left for another run, which takes the change.
        QTest::newRow("changed after the last chunk") << 2 << false << int(SyncFileItem::SoftError) << "Local file changed during sync."
                                                      << true << true;
        QTest::newRow("removed after the last chunk") << 2 << true << int(SyncFileItem::SoftError)
                                                      << "The local file was removed during sync." << true << true;
    }
    void localFileChangesDuringTheTransfer()
    {
        QFETCH(int, afterChunk);
        QFETCH(bool, removed);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedError);
        QFETCH(bool, followUp);
        QFETCH(bool, stored);
        V1Fixture fixture;
        fixture.options._initialChunkSize = 1000;
        const QByteArray content = patternedContent(2500);
        fixture.writeLocal(QStringLiteral("f"), content);
        QObject::connect(&fixture.http, &TestServer::requestReceived, [&](const HttpRequest &request) {
            if (chunkNumberOf(request) != afterChunk)
                return;
            if (removed)
                QFile::remove(fixture.local.filePath(QStringLiteral("f")));
            else
                fixture.writeLocal(QStringLiteral("f"), "edited meanwhile", 1500000100);
        });

        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("f"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(int(item->_status), expectedStatus);
        QCOMPARE(item->_errorString, expectedError);
        QCOMPARE(fixture.propagator->isFollowUpNeeded(), followUp);
        if (stored) {
            QVERIFY(fixture.tree.content(QStringLiteral("f")) == content);
            SyncJournalFileRecord record;
            QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f"), &record) && record.isValid());
            QCOMPARE(record._fileSize, qint64(content.size()));
            QCOMPARE(record._etag, fixture.tree.find(QStringLiteral("f"))->etag);
        } else {
            QVERIFY(!fixture.tree.exists(QStringLiteral("f")));
            QCOMPARE(fixture.puts().size(), 1);
        }
    }

    // The whole story of a new file whose path another client fills between
    // discovery and the upload: the run keeps the server's file, and the next run
    // keeps both versions, the local one as a conflict copy.
    void newFileMadeMeanwhileEndsAsAConflict()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.writeLocalFile(QStringLiteral("f"), "mine", 1500000000));
        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        bool filled = false;
        QObject::connect(&engine, &SyncEngine::aboutToPropagate, [&](SyncFileItemVector &) {
            if (!std::exchange(filled, true))
                fixture.remote().addFile(QStringLiteral("f"), "theirs");
        });
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        QVERIFY(finished.wait(60000));
        QVERIFY(filled);
        QCOMPARE(fixture.remote().content(QStringLiteral("f")), QByteArray("theirs"));

        engine.startSync();
        QVERIFY(finished.wait(60000));
        QCOMPARE(fixture.remote().content(QStringLiteral("f")), QByteArray("theirs"));
        QFile local(fixture.localPath(QStringLiteral("f")));
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("theirs"));
        const QStringList copies = QDir(fixture.localPath()).entryList({ QStringLiteral("f (conflicted copy *") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QFile copy(fixture.localPath(copies.first()));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("mine"));
    }

    // A file that may still be being written waits for a later run; a wrong clock
    // far in the future does not hold it back for good.
    void minimumFileAge_data()
    {
        QTest::addColumn<int>("modifiedSecondsAgo"); // see below for the exact age
        QTest::addColumn<int>("minimumAge");
        QTest::addColumn<bool>("uploaded");
        // About 1500 ms old: see the test.
        QTest::newRow("1.5 s old, minimum 2 s") << 1 << 2000 << false;
        QTest::newRow("1.5 s old, minimum 0") << 1 << 0 << true;
        QTest::newRow("20 s in the future") << -20 << 2000 << true;
        QTest::newRow("5 s in the future") << -5 << 2000 << false;
    }
    void minimumFileAge()
    {
        QFETCH(int, modifiedSecondsAgo);
        QFETCH(int, minimumAge);
        QFETCH(bool, uploaded);
        MinimumAgeGuard minimum { std::chrono::milliseconds(minimumAge) };
        V1Fixture fixture;
        // Modification times have whole seconds: start half-way through a second, so
        // that "one second before the current one" is 1.5 s ago (give or take the
        // few milliseconds until the check).
        while (QDateTime::currentMSecsSinceEpoch() % 1000 < 500 || QDateTime::currentMSecsSinceEpoch() % 1000 > 550)
            QThread::msleep(5);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        fixture.writeLocal(QStringLiteral("f"), "fresh", now - modifiedSecondsAgo);
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("f"));
        QVERIFY(fixture.run({ item }));

        QCOMPARE(fixture.puts().size(), uploaded ? 1 : 0);
        if (uploaded) {
            QCOMPARE(item->_status, SyncFileItem::Success);
        } else {
            QCOMPARE(item->_status, SyncFileItem::SoftError);
            QCOMPARE(item->_errorString, QStringLiteral("Local file changed during sync."));
            QVERIFY(fixture.propagator->isFollowUpNeeded());
        }
    }

    // The server completes the file later; the upload polls until it reports the outcome.
    void asynchronousCompletion_data()
    {
        QTest::addColumn<bool>("pollConnectionsClosed");
        QTest::newRow("started twice, then finished") << false;
        // The run ends all the same; the record waits for the replay before the next run.
        QTest::newRow("poll connection closed every time") << true;
    }
    void asynchronousCompletion()
    {
        QFETCH(bool, pollConnectionsClosed);
        V1Fixture fixture;
        fixture.dav.setUploadCompletion(DavServer::UploadCompletion::Asynchronous);
        using A = DavServer::PollAnswer;
        fixture.dav.enqueuePollAnswer(pollAnswer(A::Started));
        fixture.dav.enqueuePollAnswer(pollAnswer(A::Started));
        if (pollConnectionsClosed) {
            fixture.http.faults().add(Fault::closeConnection(),
                [](const HttpRequest &request) { return request.path().startsWith(DavServer::pollRoot()); }, FaultInjector::Always);
        }
        // Each poll finds the record that lets a later run ask again.
        QList<QStringList> recordsWhilePolling;
        QObject::connect(&fixture.http, &TestServer::requestReceived, [&](const HttpRequest &request) {
            if (request.path().startsWith(DavServer::pollRoot()))
                recordsWhilePolling.append(fixture.pendingPollFiles());
        });
        fixture.writeLocal(QStringLiteral("f"), "content");
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("f"));
        QVERIFY(fixture.run({ item }));

        QVERIFY(!recordsWhilePolling.isEmpty());
        for (const QStringList &records : std::as_const(recordsWhilePolling))
            QCOMPARE(records, QStringList { QStringLiteral("f") });
        QCOMPARE(fixture.tree.content(QStringLiteral("f")), QByteArray("content"));
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f"), &record));
        if (pollConnectionsClosed) {
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            QVERIFY(recordsWhilePolling.size() >= PollJob::maximumConsecutiveFailures);
            QCOMPARE(fixture.pendingPollFiles(), QStringList { QStringLiteral("f") });
            QVERIFY(!record.isValid());
            return;
        }
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(recordsWhilePolling.size(), 3);
        QCOMPARE(fixture.pendingPollFiles(), QStringList());
        const RemoteTree::Entry *entry = fixture.tree.find(QStringLiteral("f"));
        QCOMPARE(record._etag, entry->etag);
        QCOMPARE(record._fileId, fixture.tree.textId(*entry));
    }

    // A Deferred abort spares only a last chunk whose bytes are all on their way,
    // so that the server can complete the file; anything else is cancelled.
    void deferredAbort_data()
    {
        QTest::addColumn<int>("abortAtChunk");
        QTest::addColumn<bool>("completed");
        QTest::newRow("last chunk sent") << 2 << true;
        QTest::newRow("first chunk sent") << 0 << false;
    }
    void deferredAbort()
    {
        QFETCH(int, abortAtChunk);
        QFETCH(bool, completed);
        V1Fixture fixture;
        fixture.options._initialChunkSize = 1000;
        const QByteArray content = patternedContent(2500);
        fixture.writeLocal(QStringLiteral("f"), content);
        fixture.http.faults().add(Fault::delay(500), [abortAtChunk](const HttpRequest &request) {
            return chunkNumberOf(request) == abortAtChunk;
        });
        QObject::connect(&fixture.http, &TestServer::requestReceived, [&](const HttpRequest &request) {
            if (chunkNumberOf(request) == abortAtChunk)
                fixture.propagator->requestAbort();
        });

        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("f"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(chunkNumbersOf(fixture.puts()).constLast(), abortAtChunk);
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("f"), &record));
        if (completed) {
            QCOMPARE(item->_status, SyncFileItem::Success);
            QVERIFY(fixture.tree.content(QStringLiteral("f")) == content);
            QVERIFY(record.isValid());
        } else {
            QVERIFY(item->_status != SyncFileItem::Success);
            QVERIFY(!fixture.tree.exists(QStringLiteral("f")));
            QVERIFY(!record.isValid());
        }
    }

    // The request that completes an upload gets time for the server to assemble the
    // file: 3 minutes per 10^9 bytes, at most 30 minutes, never less than before.
    void lastRequestTimeout_data()
    {
        QTest::addColumn<qint64>("timeout");
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("small file keeps its time-out") << qint64(60000) << qint64(1000) << qint64(60000);
        QTest::newRow("10^9 bytes") << qint64(60000) << qint64(1000000000) << qint64(180000);
        QTest::newRow("never shortened") << qint64(600000) << qint64(1000000000) << qint64(600000);
        QTest::newRow("capped at 30 minutes") << qint64(60000) << qint64(100000000000) << qint64(1800000);
    }
    void lastRequestTimeout()
    {
        QFETCH(qint64, timeout);
        QFETCH(qint64, fileSize);
        QFETCH(qint64, expected);
        V1Fixture fixture;
        auto device = std::make_unique<QBuffer>();
        PUTFileJob job(fixture.account, QStringLiteral("f"), std::move(device), {}, 0);
        job.setTimeout(timeout);
        PropagateUploadFileCommon::adjustLastJobTimeout(&job, fileSize);
        QCOMPARE(job.timeoutMsec(), expected);
    }
};

QTEST_GUILESS_MAIN(TestUploadsV1)
#include "testuploadsv1.moc"
