/*
 * Runs downloads against a scripted HTTP server and checks the sync folder, the journal and the
 * finished item. Some tests drive a GETFileJob with a device of their own; others build the
 * SyncFileItem that discovery would make and pass it to DownloadFixture::run(), which uses a new
 * propagator on the same folder and journal, so a second run meets what the first left behind.
 * Answers come from the tree through the DAV server unless a test queues or overrides one. Two
 * tests start this program again as a child process, one to have it killed, one to change its
 * environment.
 */
#include "davserver.h"
#include "filesizelimit.h"
#include "networkfixture.h"
#include "openinterposer.h"
#include "remotetree.h"
#include "syncfileitembuilder.h"
#include "suffixtestvfs.h"

#include "checksums.h"
#include "filesystem.h"
#include "getfilejob.h"
#include "journaltidying.h"
#include "lanternapropagator.h"
#include "propagatedownload.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

using namespace LNT;
using namespace LNT::Test;

namespace {

// A fixed time lets a test set a file's time and the one recorded in the item to the same value,
// or apart by a known number of seconds, without depending on the clock.
const qint64 fixedModtime = 1700000000;

// Gives the form a checksum header has in the item and in the journal: the type, a colon and
// lowercase hexadecimal digits.
QByteArray sha1Header(const QByteArray &content)
{
    return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

// Bare digits without a type, as the Content-MD5 headers of these tests carry them.
QByteArray md5Hex(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
}

/// The temporary file of `path`'s resume row as another connection to the
/// journal file sees it: only what was committed. Empty when there is none.
QByteArray committedTmpFile(const QString &journalFile, const QByteArray &path)
{
    sqlite3 *db = nullptr;
    QByteArray tmpFile;
    // A connection of its own is the point: SQLite does not show it rows that the journal has
    // written but not yet committed. Failing to open or to prepare gives the same empty result as
    // a missing row.
    if (sqlite3_open_v2(journalFile.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT tmpfile FROM downloadinfo WHERE path=?1", -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, path.constData(), int(path.size()), SQLITE_TRANSIENT);
            // The text belongs to the statement and is gone after the finalize below, so the
            // assignment copies it first.
            if (sqlite3_step(statement) == SQLITE_ROW)
                tmpFile = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    // A handle has to be closed even when opening failed. Both this call and the finalize above
    // accept null.
    sqlite3_close(db);
    return tmpFile;
}

/// Every log line of the process while it lives.
class LogCapture
{
public:
    // While the capture lives, the previous handler gets no lines; the destructor puts it back.
    // The list is static because the handler is a static function, so two captures alive at once
    // would write to the same list.
    LogCapture()
    {
        lines().clear();
        _previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(_previous); }
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message) { lines().append(message); }
    QtMessageHandler _previous;
};

/// A sync folder with a journal, the family-dialect server over a tree, and an
/// account on it. run() carries out one item with a new propagator.
struct DownloadFixture
{
    /// In a new temporary sync folder, or in `localFolder` (with its journal) when given.
    explicit DownloadFixture(const QString &localFolder = QString())
        : tree(storage.path())
        , dav(&http, &tree)
        , local(localFolder.isEmpty() ? ownLocal.path() : localFolder)
        , journal(local.filePath(QStringLiteral(".sync_test.db")))
    {
        // Ends the program, because a failed QVERIFY would merely leave the constructor and the
        // test would go on without a server.
        if (!http.start())
            qFatal("test server did not start");
        dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        // Made from the server once it runs. A test that restarts the server with another
        // transport has to make a new account, as directDownloadHttpOnHttpsAccount() does.
        account = makeAccount(http);
        account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot());
    }

    QString localPath(const QString &path) const { return local.filePath(path); }

    QByteArray localContent(const QString &path) const
    {
        QFile file(localPath(path));
        // A marker instead of an empty array, so that a missing file cannot pass for an empty one
        // in a comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    void writeLocal(const QString &path, const QByteArray &content, qint64 modtime = fixedModtime)
    {
        QFile file(localPath(path));
        QDir().mkpath(QFileInfo(file).path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        // Set after the file is closed, since a later write would move the time again. Tests for
        // changes since discovery depend on this exact value.
        FileSystem::setModTime(localPath(path), modtime);
    }

    /// The item discovery would make for a file the server has.
    SyncFileItemPtr itemFor(const QString &path, int instruction = TIDEL_INSTRUCTION_NEW)
    {
        const RemoteTree::Entry *entry = tree.find(path);
        auto item = SyncFileItemBuilder(path)
                        .withOriginalFile()
                        .instruction(instruction)
                        .direction(SyncFileItem::Down)
                        .type(ItemTypeFile)
                        .build();
        // A path the tree does not have gives an item without server data and no error.
        // fileGoneFromServer() relies on this and fills in the etag and the size by hand.
        if (entry) {
            item->_etag = entry->etag;
            item->_size = entry->size;
            item->_modtime = entry->modificationTime;
            // An id of 0 stands for none and becomes an empty id, not the text "0".
            item->_fileId = entry->fileId ? QByteArray::number(entry->fileId) : QByteArray();
            item->_remotePerm = RemotePermissions::fromServerString(QString::fromLatin1(entry->permissions));
            // The entry may list several checksums separated by blanks, and the item takes the
            // first. Splitting an empty list still gives one empty part, so first() is valid and
            // the header stays empty.
            item->_checksumHeader = entry->checksums.split(' ').first();
        }
        return item;
    }

    /// Carries out the items with a new propagator; true when the run ended.
    bool run(const SyncFileItemVector &items, const QSharedPointer<Vfs> &vfs = {})
    {
        // Replaces the propagator of the previous run. What carries over is the folder, the
        // journal and the account, as between two real sync runs. Tests that ask the propagator
        // about a follow-up must do so before the next run.
        propagator = std::make_unique<LanternaPropagator>(account, local.path(), QStringLiteral("/"), &journal);
        SyncOptions options;
        if (vfs)
            options._vfs = vfs;
        propagator->setSyncOptions(options);
        propagator->setDownloadLimit(downloadLimit);
        completed.clear();
        // The lambda keeps a pointer to the fixture. That holds because the fixture owns the
        // propagator, and the connection ends with it.
        QObject::connect(propagator.get(), &LanternaPropagator::itemCompleted,
            [this](const SyncFileItemPtr &item) { completed.append(item); });
        if (onTouchedFile)
            QObject::connect(propagator.get(), &LanternaPropagator::touchedFile, onTouchedFile);
        // Created before start(), which may end the run at once. wait() would then time out
        // although the signal has come, and the count settles it.
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        propagator->start(items);
        return finished.wait(30000) || finished.count() == 1;
    }

    SyncFileItemPtr runOne(const SyncFileItemPtr &item, const QSharedPointer<Vfs> &vfs = {})
    {
        // Leaves a line in the output when the 30 seconds have passed; the item is returned as it
        // is, and the checks of the test then judge it.
        if (!run({ item }, vfs))
            qWarning("propagation did not end");
        return item;
    }

    /// The hidden temporary files in the sync folder.
    QStringList temporaryFiles() const
    {
        QStringList found;
        // Matches names with a leading dot and ".~" further on, such as ".f.txt.~abc". The Hidden
        // filter is needed, because Qt otherwise leaves out names with a leading dot. The
        // journal's own file has no ".~" and does not match.
        QDirIterator it(local.path(), { QStringLiteral(".*.~*") }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next().mid(local.path().size() + 1));
        return found;
    }

    int getRequests() const
    {
        // Counts the GETs the server has recorded since its list was last cleared. Tests of
        // placeholders, of the checksum shortcut and of the disk space limit use it to show that
        // no content was asked for.
        int count = 0;
        for (const HttpRequest &request : http.requests())
            count += request.verb == "GET" ? 1 : 0;
        return count;
    }

    // The order of these members matters: the tree needs the storage folder, the DAV server needs
    // the HTTP server and the tree, and the journal needs the local folder. They are destroyed in
    // reverse order, so the propagator goes before the account and the journal it was given.
    QTemporaryDir storage;
    TestServer http;
    RemoteTree tree;
    DavServer dav;
    // Created even when the fixture works in a folder given to it, and then stays empty.
    QTemporaryDir ownLocal;
    QDir local;
    SyncJournalDb journal;
    AccountPtr account;
    std::unique_ptr<LanternaPropagator> propagator;
    QList<SyncFileItemPtr> completed;
    qint64 downloadLimit = 0; ///< bytes per second for the next run(); 0: none
    /// Called, with its full path, for each file the next run() is about to
    /// change, right before it does.
    std::function<void(const QString &)> onTouchedFile;
};

/// A temporary file on a disk that is full for a moment: write number
/// `failingWrite` stores only `storedOnFailure` bytes of its block, and the
/// attempt to write the rest fails with the system's text (with nothing stored,
/// the write itself fails). Every later write succeeds again.
class FailingWriteFile : public QFile
{
public:
    FailingWriteFile(const QString &name, int failingWrite, qint64 storedOnFailure)
        : QFile(name)
        , _failingWrite(failingWrite)
        , _storedOnFailure(storedOnFailure)
    {
    }
    // Counts attempts, including those that fail.
    int writes() const { return _writes; }

protected:
    qint64 writeData(const char *data, qint64 length) override
    {
        ++_writes;
        // With failingWrite 3 and storedOnFailure 100, writes 1 and 2 pass, write 3 stores 100
        // bytes and write 4 fails. With storedOnFailure 0, write 3 itself fails. A write after the
        // failure would succeed again, so a job that carried on would leave a gap in the file,
        // which the content check would show.
        if (_writes == _failingWrite && _storedOnFailure > 0) {
            _full = true;
            return QFile::writeData(data, qMin(length, _storedOnFailure));
        }
        if (_writes == _failingWrite || _full) {
            _full = false;
            // No system call has failed here, so QFile has no text of its own; this is the one the
            // job is expected to report.
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        return QFile::writeData(data, length);
    }

private:
    int _writes = 0;
    bool _full = false;
    int _failingWrite;
    qint64 _storedOnFailure;
};

/// Bytes whose value depends on their offset, so that a block written at the
/// wrong place shows.
QByteArray offsetPattern(qint64 size)
{
    QByteArray content(size, 0);
    // 251 is prime and shares no factor with block sizes such as 4096, so neighbouring blocks
    // differ: offset 0 holds 0, while offset 4096 holds 80, because 4096 = 16 * 251 + 80.
    for (qint64 i = 0; i < size; ++i)
        content[i] = char(i % 251);
    return content;
}

/// A GET answer for `content` as the family's server sends it.
HttpResponse fileAnswer(const QByteArray &content, const QByteArray &etag = "\"e1\"")
{
    HttpResponse response = HttpResponse::ok(content, "application/octet-stream");
    // An empty etag leaves the header out altogether, which is how the tests play a server or a
    // proxy that sends none.
    if (!etag.isEmpty())
        response.setHeader("ETag", etag);
    return response;
}

/// "f.txt" on the server with ten bytes under a known etag, for the answers the tests script.
const QByteArray tenBytes = "0123456789";
// Kept without quotes, as the item and the journal hold it; the scripted answers put the quotes
// round it.
const QByteArray tenBytesEtag = "ten-bytes-etag";

QString tenBytePath()
{
    return QStringLiteral("f.txt");
}

bool addTenByteFile(DownloadFixture &fixture)
{
    // The etag is set after the file is added, so that scripted answers and the resume row can
    // name a value known beforehand.
    return fixture.tree.addFile(tenBytePath(), tenBytes, fixedModtime) && fixture.tree.setEtag(tenBytePath(), tenBytesEtag);
}

/// Four bytes of "f.txt" left by an earlier run, with their resume row.
void addResumeRow(DownloadFixture &fixture)
{
    // A resume takes two halves, the partial file and the journal row that names it. The bytes are
    // the true start of the server's content, so a correct resume continues at offset 4.
    fixture.writeLocal(QStringLiteral(".f.txt.~abc"), "0123");
    SyncJournalDb::DownloadInfo info;
    info._tmpfile = QStringLiteral(".f.txt.~abc");
    // The same etag as the server's file, which marks the four bytes as part of that version.
    info._etag = tenBytesEtag;
    info._valid = true;
    fixture.journal.setDownloadInfo(tenBytePath(), info);
}

/// How a download of "f.txt" ended: the item, what stays behind, the follow-up.
struct DownloadEnd
{
    SyncFileItem::Status status;
    QString errorText; ///< empty: not compared
    bool tmpFileKept;
    bool resumeRowKept;
    bool followUp;
    QByteArray finalContent; ///< empty: no file
};

void verifyEnd(DownloadFixture &fixture, const SyncFileItemPtr &item, const DownloadEnd &expected)
{
    // A failed comparison leaves this helper and not the test that called it, so the caller runs
    // on; Qt Test still records the failure.
    const QString path = tenBytePath();
    QCOMPARE(int(item->_status), int(expected.status));
    if (!expected.errorText.isEmpty())
        QCOMPARE(item->_errorString, expected.errorText);
    // The temporary file and its journal row are checked apart, because one without the other is
    // an error of its own: a file nobody knows of, or a row that names nothing.
    QCOMPARE(!fixture.temporaryFiles().isEmpty(), expected.tmpFileKept);
    QCOMPARE(fixture.journal.getDownloadInfo(path)._valid, expected.resumeRowKept);
    QCOMPARE(fixture.propagator->isFollowUpNeeded(), expected.followUp);
    // Empty content stands for no file at all, so this helper cannot be used to expect an empty
    // one.
    if (!expected.finalContent.isEmpty())
        QCOMPARE(fixture.localContent(path), expected.finalContent);
    else
        QVERIFY(!QFile::exists(fixture.localPath(path)));
}

/// Declares the columns of a table of answers that end a download of "f.txt":
/// the answer, then how the item ends and what stays behind.
void addAnswerEndColumns()
{
    // The values of a row must follow the order in which the columns are added. A test that needs
    // a further column adds it after this call, so its value comes last, as finalContent does in
    // resumeAnswers_data().
    QTest::addColumn<HttpResponse>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<bool>("tmpFileKept");
    QTest::addColumn<bool>("resumeRowKept");
    QTest::addColumn<bool>("followUp");
}

/// The end the current row of such a table expects, with `finalContent` left in place.
DownloadEnd fetchEnd(const QByteArray &finalContent)
{
    // QFETCH looks the value up by name in the row that is running, so it also works in a helper
    // outside the test slot. The names must match those in addAnswerEndColumns().
    QFETCH(int, status);
    QFETCH(QString, errorText);
    QFETCH(bool, tmpFileKept);
    QFETCH(bool, resumeRowKept);
    QFETCH(bool, followUp);
    return { SyncFileItem::Status(status), errorText, tmpFileKept, resumeRowKept, followUp, finalContent };
}

/// The server's "v.txt", hydrated locally, as the item that turns it into a placeholder.
SyncFileItemPtr dehydrationItem(DownloadFixture &fixture, const Vfs &vfs)
{
    const QString path = QStringLiteral("v.txt");
    auto item = fixture.itemFor(path);
    fixture.writeLocal(path, "content", fixedModtime);
    item->_type = ItemTypeVirtualFileDehydration;
    item->_instruction = TIDEL_INSTRUCTION_SYNC;
    // Seven bytes is the length of "content". Size and time must match the file on disk, otherwise
    // the item ends as changed since discovery; dehydrateChangedSinceDiscovery() brings that about
    // on purpose.
    item->_previousSize = 7;
    item->_previousModtime = fixedModtime;
    item->_renameTarget = path + vfs.fileSuffix();
    return item;
}

/// The item for a new placeholder of the server's "v.txt" at `path`; discovery
/// names a new placeholder with its suffix.
SyncFileItemPtr newPlaceholderItem(DownloadFixture &fixture, const Vfs &vfs, const QString &path)
{
    // The server data comes from "v.txt" whatever path is given, so a test can place the item in a
    // folder that does not exist and still have a complete item.
    auto item = fixture.itemFor(QStringLiteral("v.txt"));
    item->_type = ItemTypeVirtualFile;
    // The item's name already carries the suffix here. createPlaceholder() checks that the
    // finished file does not carry it twice.
    item->_file = item->_originalFile = path + vfs.fileSuffix();
    return item;
}

} // namespace

class TestDownloads : public QObject
{
    Q_OBJECT

private slots:
    // --- The GET job ---

    void blockSizes_data()
    {
        QTest::addColumn<qint64>("available");
        QTest::addColumn<qint64>("expected");
        // As the rows show, less than one block of 4096 is taken as it is, since rounding it down
        // would give 0 and nothing would be read. Above that, the odd rest waits for the next
        // read: 4097 gives 4096. The upper bound of 4096000 is 1000 blocks.
        QTest::newRow("small") << qint64(100) << qint64(100);
        QTest::newRow("one block") << qint64(4096) << qint64(4096);
        QTest::newRow("one block and a byte") << qint64(4097) << qint64(4096);
        QTest::newRow("capped") << qint64(10000000) << qint64(4096000);
    }
    void blockSizes()
    {
        QFETCH(qint64, available);
        QFETCH(qint64, expected);
        QCOMPARE(GETFileJob::blockSize(available), expected);
    }

    void etagFromReply_data()
    {
        QTest::addColumn<QByteArray>("ltEtag");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("none") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("etag only") << QByteArray() << QByteArray("\"abc\"") << QByteArray("abc");
        // Both headers are present, and the server's own one is preferred to the general one.
        QTest::newRow("LT-ETag wins") << QByteArray("\"mine\"") << QByteArray("\"other\"") << QByteArray("mine");
        // The weak mark, the quotes and the "-gzip" ending are stripped, so that the etag of a
        // compressed answer still equals the one discovery saw.
        QTest::newRow("weak gzip") << QByteArray() << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
    }
    void etagFromReply()
    {
        QFETCH(QByteArray, ltEtag);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, expected);
        DownloadFixture fixture;
        HttpResponse response = HttpResponse::ok("x");
        if (!ltEtag.isEmpty())
            response.setHeader("LT-ETag", ltEtag);
        if (!etag.isEmpty())
            response.setHeader("ETag", etag);
        // Sent as a raw request, without a GETFileJob, so that the parsing of the headers is
        // tested alone.
        fixture.http.enqueueResponse(response);
        QNetworkReply *reply = fixture.account->sendRawRequest("GET", fixture.http.url(QStringLiteral("/x")));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(getEtagFromReply(reply), expected);
        reply->deleteLater();
    }

    // One final signal although finished() and the last read both reach the end;
    // the bodies of a redirect and of an error never reach the device.
    void getJobBodies_data()
    {
        QTest::addColumn<QList<HttpResponse>>("answers");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<int>("error");
        QTest::newRow("plain") << QList<HttpResponse> { fileAnswer("hello world") } << QByteArray("hello world")
                               << int(QNetworkReply::NoError);
        HttpResponse redirect = HttpResponse::redirect(302, "/remote.php/webdav/moved.txt");
        // A redirect may carry a body. Were it written, the device would hold it in front of
        // "final".
        redirect.body = "redirect body";
        QTest::newRow("redirect") << QList<HttpResponse> { redirect, fileAnswer("final") } << QByteArray("final")
                                  << int(QNetworkReply::NoError);
        QTest::newRow("404") << QList<HttpResponse> { HttpResponse::withStatus(404, "not here") } << QByteArray()
                             << int(QNetworkReply::ContentNotFoundError);
        // 9000000 bytes are more than two of the largest blocks, 2 * 4096000 = 8192000, so the
        // body cannot be read in one step.
        QTest::newRow("large body") << QList<HttpResponse> { fileAnswer(QByteArray(9000000, 'b')) }
                                    << QByteArray(9000000, 'b') << int(QNetworkReply::NoError);
    }
    void getJobBodies()
    {
        QFETCH(QList<HttpResponse>, answers);
        QFETCH(QByteArray, written);
        QFETCH(int, error);
        DownloadFixture fixture;
        for (const HttpResponse &answer : answers)
            fixture.http.enqueueResponse(answer);
        auto buffer = QSharedPointer<QBuffer>::create();
        buffer->open(QIODevice::WriteOnly);
        auto job = new GETFileJob(fixture.account, QStringLiteral("/file.txt"), buffer, {}, {}, 0);
        // The job deletes itself when it is done, so the guard turns null. From then on the job
        // pointer must not be used, which is why the tests copy what they need inside the slot for
        // finishedSignal.
        QPointer<GETFileJob> guard(job);
        int finishedCount = 0;
        int replyError = -1;
        connect(job, &GETJob::finishedSignal, [&] {
            ++finishedCount;
            replyError = job->reply() ? int(job->reply()->error()) : -1;
        });
        job->start();
        // Waits for the job to be gone and not for its signal, so that a second final signal would
        // still be counted.
        QVERIFY(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
        QCOMPARE(finishedCount, 1);
        QCOMPARE(replyError, error);
        QCOMPARE(buffer->data(), written);
    }

    // A resumed request: the range the server ignored empties the device; a
    // Content-Range elsewhere writes nothing; the ETag must be the expected one
    // except for a direct URL.
    void getJobResumeChecks_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<bool>("directUrl");
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<qint64>("resumeOffset");
        HttpResponse ranged = fileAnswer("45678");
        // A matching partial answer: five bytes from offset 4 of a file of nine, so that with the
        // four on disk the file is complete, 4 + 5 = 9.
        ranged.status = 206;
        ranged.setHeader("Content-Range", "bytes 4-8/9");
        QTest::newRow("range honoured") << ranged << false << QByteArray("0123" "45678") << QString() << qint64(4);
        // A 200 with the whole content. The four bytes on disk have to go first, or the file would
        // read "0123012345678"; the offset the job reports drops to 0 accordingly.
        QTest::newRow("range ignored") << fileAnswer("012345678") << false << QByteArray("012345678") << QString() << qint64(0);
        HttpResponse wrongRange = ranged;
        // The body would start at offset 2 of the file, yet it would be appended at 4. The job
        // must refuse it before it writes.
        wrongRange.setHeader("Content-Range", "bytes 2-8/9");
        QTest::newRow("wrong content-range") << wrongRange << false << QByteArray("0123")
                                             << QStringLiteral("Server returned wrong content-range") << qint64(4);
        // This answer is a 200 like the one for the ignored range, yet the device keeps its four
        // bytes. The etag is therefore checked before the device is emptied, and a different
        // version does not cost the part already downloaded.
        QTest::newRow("other etag") << fileAnswer("45678", "\"e2\"") << false << QByteArray("0123")
                                    << QStringLiteral("We received a different E-Tag for resuming. Retrying next time.") << qint64(4);
        QTest::newRow("no etag") << fileAnswer("45678", {}) << false << QByteArray("0123")
                                 << QStringLiteral("No E-Tag received from server, check Proxy/Gateway") << qint64(4);
        QTest::newRow("direct url, no etag") << ranged << true << QByteArray("0123" "45678") << QString() << qint64(4);
    }
    void getJobResumeChecks()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(bool, directUrl);
        QFETCH(QByteArray, device);
        QFETCH(QString, failure);
        QFETCH(qint64, resumeOffset);
        DownloadFixture fixture;
        fixture.http.enqueueResponse(answer);
        QTemporaryDir dir;
        auto file = QSharedPointer<QFile>::create(dir.filePath(QStringLiteral("part")));
        QVERIFY(file->open(QIODevice::WriteOnly));
        file->write("0123");
        file->close();
        // Append puts new bytes behind the four on disk, and Unbuffered sends them to the file
        // right away, so that a write that fails is noticed where it happens.
        QVERIFY(file->open(QIODevice::Append | QIODevice::Unbuffered));
        // The last two arguments are the expected etag and the resume offset. A full URL makes a
        // direct download, while a path goes through the account.
        GETFileJob *job = directUrl
            ? new GETFileJob(fixture.account, fixture.http.url(QStringLiteral("/direct/file")), file, {}, "e1", 4)
            : new GETFileJob(fixture.account, QStringLiteral("/file.txt"), file, {}, "e1", 4);
        QPointer<GETFileJob> guard(job);
        QString failureText;
        qint64 offsetAtEnd = -1;
        QByteArray etag = "unset";
        connect(job, &GETJob::finishedSignal, [&] {
            // Copied now, because the job no longer exists when the checks below run.
            failureText = job->_failureText;
            offsetAtEnd = job->resumeOffset();
            etag = job->_replyEtag;
        });
        job->start();
        QVERIFY(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
        file->close();
        // The range is open-ended: from the first missing byte to the end, whatever the size.
        QCOMPARE(fixture.http.requests().first().header("Range"), QByteArray("bytes=4-"));
        QCOMPARE(failureText, failure);
        QVERIFY(file->open(QIODevice::ReadOnly));
        QCOMPARE(file->readAll(), device);
        // After a refusal the reported offset has no use, so it is compared for the rows that
        // succeed.
        if (failure.isEmpty())
            QCOMPARE(offsetAtEnd, resumeOffset);
        // For a direct URL the job hands on no etag, even when the answer carries one, so it
        // cannot be mistaken for the etag of the file on the account's server.
        if (directUrl)
            QVERIFY(etag.isEmpty());
    }

    // A write that fails (a disk full for a moment) ends the request: nothing more
    // is read, the device's text is kept, one final signal, and the file holds only
    // bytes at their true offsets. Throttled, the reply may have finished long
    // before the failing write, so that aborting it does nothing.
    void getJobStopsAfterFailedWrite_data()
    {
        QTest::addColumn<bool>("throttled");
        QTest::addColumn<bool>("replyFinished");
        QTest::addColumn<int>("failingWrite");
        QTest::addColumn<qint64>("storedOnFailure");
        QTest::newRow("unthrottled, reply running, short write") << false << false << 1 << qint64(100);
        QTest::newRow("unthrottled, reply running, nothing written") << false << false << 1 << qint64(0);
        QTest::newRow("throttled, reply running, short write") << true << false << 3 << qint64(100);
        QTest::newRow("throttled, reply finished, short write") << true << true << 3 << qint64(100);
        QTest::newRow("throttled, reply finished, nothing written") << true << true << 2 << qint64(0);
    }
    void getJobStopsAfterFailedWrite()
    {
        QFETCH(bool, throttled);
        QFETCH(bool, replyFinished);
        QFETCH(int, failingWrite);
        QFETCH(qint64, storedOnFailure);
        // One tick's quota. The body is twenty times as large, 163840 bytes, so it takes many
        // ticks and the failing write falls well before the end.
        const qint64 limit = 8192;
        const QByteArray body = offsetPattern(20 * limit);
        DownloadFixture fixture;
        // The stalled server sends half the body, 81920 bytes, and then keeps the connection open,
        // so the reply is still running when the write fails. Without the fault the whole body
        // arrives and the reply can finish while the throttled job still has data to read.
        fixture.http.enqueueResponse(fileAnswer(body), replyFinished ? Fault() : Fault::stallMidBody(body.size() / 2));
        LanternaPropagator propagator(fixture.account, fixture.local.path(), QStringLiteral("/"), &fixture.journal);
        // The test gives the ticks itself, which decides before which write the reply is finished.
        propagator.bandwidthManager().setAutomaticTicks(false);
        propagator.setDownloadLimit(limit);

        auto file = QSharedPointer<FailingWriteFile>::create(fixture.localPath(QStringLiteral("part")), failingWrite, storedOnFailure);
        // Unbuffered is essential: a buffered QFile would collect the data, and writeData() would
        // not be called once per write, so the count of writes would mean nothing.
        QVERIFY(file->open(QIODevice::Append | QIODevice::Unbuffered));
        auto job = new GETFileJob(fixture.account, QStringLiteral("/file.txt"), file, {}, {}, 0);
        QPointer<GETFileJob> guard(job);
        // Without a manager the job reads as fast as data comes, which gives the unthrottled rows.
        if (throttled)
            job->setBandwidthManager(&propagator.bandwidthManager());
        int finishedCount = 0;
        QString failureText;
        SyncFileItem::Status failureStatus = SyncFileItem::NoStatus;
        connect(job, &GETJob::finishedSignal, [&] {
            ++finishedCount;
            failureText = job->errorString();
            failureStatus = job->_failureStatus;
        });
        job->start();

        if (throttled) {
            // The first block goes on the first data; each tick lets one more through.
            QVERIFY(QTest::qWaitFor([&] { return file->writes() >= 1 || guard.isNull(); }, 10000));
            if (replyFinished)
                QTRY_VERIFY_WITH_TIMEOUT(guard.isNull() || (job->reply() && job->reply()->isFinished()), 10000);
            // At up to 8192 bytes a tick, 20 ticks would carry the whole body. The bound of 40
            // leaves room and still ends the loop if the job hangs.
            for (int tick = 0; tick < 40 && !guard.isNull(); ++tick) {
                // Taken before the tick, so that a write made during the tick itself is noticed.
                // Waiting for one more write keeps ticks from piling up faster than the job uses
                // them.
                const int before = file->writes();
                propagator.bandwidthManager().absoluteLimitTimerExpired();
                QVERIFY(QTest::qWaitFor([&] { return guard.isNull() || file->writes() > before; }, 10000));
            }
        }
        QVERIFY(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
        // Let any nudge still queued run: it must read nothing.
        QCoreApplication::processEvents();
        // The job is gone, but the shared pointer keeps the file; it is closed here to be opened
        // again for reading.
        file->close();

        QCOMPARE(finishedCount, 1);
        QCOMPARE(failureText, QStringLiteral("No space left on device"));
        QCOMPARE(failureStatus, SyncFileItem::NormalError);
        // For a short write at number 3 the count is 4: the write that stored 100 bytes and the
        // failed attempt for the rest. A higher count would mean that the job went on after the
        // failure.
        QCOMPARE(file->writes(), failingWrite + (storedOnFailure > 0 ? 1 : 0)); // the short write and the rest's attempt
        QVERIFY(file->open(QIODevice::ReadOnly));
        const QByteArray written = file->readAll();
        // Shorter than the body and equal to its start: the file has no gap, so a later resume may
        // continue from its size.
        QVERIFY(written.size() < body.size());
        QCOMPARE(written, body.left(written.size()));
    }

    // --- The item job ---

    void freshDownload()
    {
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFolder(QStringLiteral("Docs")));
        QVERIFY(fixture.tree.addFile(QStringLiteral("Docs/report.pdf"), "the report", fixedModtime));
        // The tmp name: hidden, in the same folder, ".~" and hexadecimal digits.
        QDir().mkpath(fixture.localPath(QStringLiteral("Docs")));
        for (const QString &path : { QStringLiteral("Docs/report.pdf"), QStringLiteral("c.txt") }) {
            const QString name = createDownloadTmpFileName(path);
            const QString prefix = path.contains(QLatin1Char('/')) ? QStringLiteral("Docs/\\.report\\.pdf") : QStringLiteral("\\.c\\.txt");
            QVERIFY2(QRegularExpression(QStringLiteral("^") + prefix + QStringLiteral("\\.~[0-9a-f]{1,8}$")).match(name).hasMatch(), qPrintable(name));
        }
        // The leading dot and 242 characters of the name are kept. With ".~" and up to eight
        // digits that makes 243 + 2 + 8 = 253, which fits the usual limit of 255 bytes for a file
        // name.
        QCOMPARE(createDownloadTmpFileName(QString(300, QLatin1Char('n'))).section(QStringLiteral(".~"), 0, 0).size(), 243);

        // The resume data is written before the request goes out.
        SyncJournalDb::DownloadInfo seenAtRequest;
        // Looks into the journal when the request arrives, that is while the download is still
        // open. After the run the row is gone again, so this is the moment to see it.
        connect(&fixture.http, &TestServer::requestReceived,
            [&] { seenAtRequest = fixture.journal.getDownloadInfo(QStringLiteral("Docs/report.pdf")); });
        auto item = fixture.runOne(fixture.itemFor(QStringLiteral("Docs/report.pdf")));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("Docs/report.pdf")), QByteArray("the report"));
        QCOMPARE(FileSystem::getModTime(fixture.localPath(QStringLiteral("Docs/report.pdf"))), time_t(fixedModtime));
        QVERIFY(seenAtRequest._valid);
        QVERIFY(seenAtRequest._tmpfile.startsWith(QStringLiteral("Docs/.report.pdf.~")));
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("Docs/report.pdf"))._valid);
        QVERIFY(fixture.temporaryFiles().isEmpty());
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("Docs/report.pdf"), &record));
        QVERIFY(record.isValid());
        // The journal must hold the server's etag and the true size, otherwise the next discovery
        // would take the file for changed and fetch it again.
        QCOMPARE(record._etag, fixture.tree.find(QStringLiteral("Docs/report.pdf"))->etag);
        QCOMPARE(record._fileSize, qint64(10));
        // No checksum from the server: the content checksum was computed.
        QCOMPARE(record._checksumHeader, sha1Header("the report"));
    }

    // A name of up to 255 bytes downloads: its temporary name is shortened by
    // bytes of UTF-8, between two characters, so that it fits one file name too.
    void longNames_data()
    {
        QTest::addColumn<QString>("name");
        // The rows come to 255 bytes of UTF-8 by different ways: 255 * 1, then 85 * 3, then 127 *
        // 2 + 1, and last 63 * 4 + 3. The number of characters differs widely, so a limit counted
        // in characters would be wrong for some of them.
        QTest::newRow("ASCII") << QString(255, QLatin1Char('n'));
        QTest::newRow("three-byte characters") << QString(85, QChar(0x65E5));
        QTest::newRow("two-byte characters") << QString(127, QChar(0xE9)) + QLatin1Char('e');
        QTest::newRow("characters beyond 16 bits") << QString::fromUtf8("\xF0\x9F\x98\x80").repeated(63) + "abc";
    }
    void longNames()
    {
        QFETCH(QString, name);
        QCOMPARE(name.toUtf8().size(), 255);
        const QString temporaryName = createDownloadTmpFileName(QStringLiteral("Docs/") + name);
        QVERIFY(temporaryName.startsWith(QStringLiteral("Docs/.")));
        // mid(6) drops "Docs/." and the section drops ".~" with the digits, which leaves the part
        // of the name that was kept.
        const QString kept = temporaryName.mid(6).section(QStringLiteral(".~"), 0, -2);
        QVERIFY(name.startsWith(kept));
        // Backing up to the start of a character of at most four bytes costs three bytes at most,
        // so between 239 and 242 bytes are kept.
        QVERIFY(kept.toUtf8().size() > 242 - 4);
        QCOMPARE(QString::fromUtf8(temporaryName.toUtf8()), temporaryName); // no broken character
        // mid(5) leaves the leading dot in, because the limit applies to the whole file name.
        QVERIFY(temporaryName.mid(5).toUtf8().size() <= 255);

        DownloadFixture fixture;
        const QString path = QStringLiteral("Docs/") + name;
        QVERIFY(fixture.tree.addFolder(QStringLiteral("Docs")));
        QVERIFY(fixture.tree.addFile(path, "long name", fixedModtime));
        QDir().mkpath(fixture.localPath(QStringLiteral("Docs")));
        auto item = fixture.runOne(fixture.itemFor(path));
        QCOMPARE(item->_errorString, QString());
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(path), QByteArray("long name"));
        QVERIFY(fixture.temporaryFiles().isEmpty());
    }

    // The resume data is committed before the request goes out, so that a run
    // killed during the transfer leaves a temporary file the journal knows: a
    // second connection to the journal file sees the row when the GET arrives.
    void resumeDataCommittedBeforeRequest()
    {
        // In another locking mode SQLite may keep the second connection out, and
        // committedTmpFile() would return nothing whatever had been committed.
        if (qgetenv("LANTERNA_SQLITE_LOCKING_MODE").toUpper() != "NORMAL")
            QSKIP("needs LANTERNA_SQLITE_LOCKING_MODE=NORMAL (set by CTest), so that a second connection may read");
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("report.pdf"), "the report", fixedModtime));
        QByteArray committedAtRequest;
        int gets = 0;
        // The answer to the GET comes after this, so a row seen here was committed before the
        // first byte of content.
        connect(&fixture.http, &TestServer::requestReceived, [&](const HttpRequest &request) {
            if (request.verb != "GET")
                return;
            ++gets;
            committedAtRequest = committedTmpFile(fixture.journal.databaseFilePath(), "report.pdf");
        });
        // As in a sync run, propagation starts inside an open transaction.
        QVERIFY(fixture.journal.open());
        // Leaves a new transaction open. A row merely written into it stays hidden from the second
        // connection, so the check passes if the download itself commits.
        QVERIFY(fixture.journal.commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery")));
        auto item = fixture.runOne(fixture.itemFor(QStringLiteral("report.pdf")));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(gets, 1);
        QVERIFY2(committedAtRequest.startsWith(".report.pdf.~"), committedAtRequest.constData());
        // Once done, the row is gone for the other connection too.
        QCOMPARE(committedTmpFile(fixture.journal.databaseFilePath(), "report.pdf"), QByteArray());
    }

    // A run killed (kill -9) the moment the hidden temporary file is created
    // leaves a file the journal already names: the next run resumes it, or
    // removes it when it no longer needs it; nothing stays behind.
    void killedAsTemporaryFileIsCreatedLeavesNothing_data()
    {
        QTest::addColumn<bool>("downloadedAgain");
        QTest::newRow("the next run downloads the file") << true;
        QTest::newRow("the next run no longer needs it") << false;
    }
    void killedAsTemporaryFileIsCreatedLeavesNothing()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow a child process started by QProcess");
#endif
        QFETCH(bool, downloadedAgain);
        // Shared by the two processes: the child leaves its journal and the temporary file here,
        // and the fixture below opens both.
        QTemporaryDir folder;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The variable tells the child which folder to use and also switches its slot on; in a
        // normal run the slot finds it empty and skips.
        environment.insert(QStringLiteral("LANTERNA_DOWNLOAD_KILL_FOLDER"), folder.path());
        child.setProcessEnvironment(environment);
        // A slot name as argument makes Qt Test run that slot alone.
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("downloadToBeKilledAtTemporaryFile") });
        QVERIFY(child.waitForFinished(60000));
        // Death by a signal counts as a crash for QProcess. A normal exit means that the child did
        // not get as far as the temporary file, and its output says why.
        QVERIFY2(child.exitStatus() == QProcess::CrashExit, child.readAllStandardOutput().constData());

        DownloadFixture fixture(folder.path());
        QVERIFY2(!fixture.temporaryFiles().isEmpty(), "the kill landed before the temporary file was created");
        // The server and its tree belong to this process and are new, so the file has to be added
        // again; the child's tree went with the child.
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.txt"), "the server's content", fixedModtime));
        if (downloadedAgain) {
            auto item = fixture.runOne(fixture.itemFor(QStringLiteral("f.txt")));
            QCOMPARE(item->_status, SyncFileItem::Success);
            QCOMPARE(fixture.localContent(QStringLiteral("f.txt")), QByteArray("the server's content"));
        } else {
            // The file is not downloaded here, so the tidying of the journal has to remove the
            // temporary file. It gets a propagator because run(), which otherwise makes one, is
            // not called in this branch.
            fixture.propagator = std::make_unique<LanternaPropagator>(fixture.account, fixture.local.path(), QStringLiteral("/"), &fixture.journal);
            JournalTidying(&fixture.journal, fixture.account, fixture.propagator.get(), nullptr).deleteStaleDownloadInfos({});
        }
        // Holds for both rows: either the download has used the file up, or the tidying has
        // removed it along with its row.
        QCOMPARE(fixture.temporaryFiles(), QStringList());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("f.txt"))._valid);
    }
    // The child process of killedAsTemporaryFileIsCreatedLeavesNothing: dies by
    // SIGKILL as the download creates its temporary file.
    void downloadToBeKilledAtTemporaryFile()
    {
        const QString folder = qEnvironmentVariable("LANTERNA_DOWNLOAD_KILL_FOLDER");
        if (folder.isEmpty())
            QSKIP("runs as the child process of killedAsTemporaryFileIsCreatedLeavesNothing");
        DownloadFixture fixture(folder);
        QVERIFY(fixture.tree.addFile(QStringLiteral("f.txt"), "the server's content", fixedModtime));
        // Dies the moment the temporary file exists on disk.
        OpenInterposer::afterOpening = [](const char *path, int flags) {
            // Looks at the last part of the path, and just at openings that may create the file.
            // SIGKILL cannot be caught, so no destructor, commit or cleanup runs, and the disk
            // stays as a sudden end leaves it.
            const char *slash = std::strrchr(path, '/');
            if ((flags & O_CREAT) && std::strncmp(slash ? slash + 1 : path, ".f.txt.~", 8) == 0)
                ::kill(::getpid(), SIGKILL);
        };
        fixture.runOne(fixture.itemFor(QStringLiteral("f.txt")));
        // Reached if the kill did not happen. The child then exits normally, and the parent prints
        // this text with its own failure.
        QFAIL("the download ended without creating its temporary file");
    }

    // A file gone from the server: the item ends softly and the next discovery
    // lists its folder on the server again.
    void notFoundSchedulesRediscovery()
    {
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFolder(QStringLiteral("D")));
        QVERIFY(fixture.tree.addFile(QStringLiteral("D/f.txt"), "content", fixedModtime));
        // Built while the file still exists, so the item has a true etag and size, as when a file
        // disappears between discovery and download.
        auto item = fixture.itemFor(QStringLiteral("D/f.txt"));
        QVERIFY(fixture.tree.remove(QStringLiteral("D/f.txt")));
        QDir().mkpath(fixture.localPath(QStringLiteral("D")));
        SyncJournalFileRecord folder;
        folder._path = "D";
        folder._type = ItemTypeDirectory;
        folder._etag = "folder-etag";
        // The folder needs a row in the journal, since it is the etag in that row that the
        // download has to spoil.
        QVERIFY(fixture.journal.setFileRecord(folder));
        fixture.runOne(item);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("File was deleted from server"));
        QVERIFY(fixture.temporaryFiles().isEmpty());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("D/f.txt"))._valid);
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("D"), &folder));
        // This etag cannot equal the one the server gives for the folder, so the next discovery
        // sees the folder as changed and looks into it.
        QCOMPARE(folder._etag, QByteArray("_invalid_"));
    }

    void resumeAfterCut()
    {
        DownloadFixture fixture;
        const QByteArray content = QByteArray(200000, 'a') + QByteArray(200000, 'b');
        QVERIFY(fixture.tree.addFile(QStringLiteral("big.bin"), content, fixedModtime));
        // Ends the connection after 150000 of the 400000 bytes. The second run succeeds, so the
        // fault strikes the first GET alone.
        fixture.http.faults().add(Fault::cutMidBody(150000), FaultInjector::matchPath(QStringLiteral("/remote.php/webdav/big.bin"), "GET"));
        auto item = fixture.runOne(fixture.itemFor(QStringLiteral("big.bin")));
        // Depending on how the cut reaches the client, it is a transport error
        // or a body shorter than announced; either way the item fails and the
        // partial file is kept for the resume.
        QVERIFY2(item->_status == SyncFileItem::NormalError || item->_status == SyncFileItem::SoftError,
            qPrintable(item->_errorString));
        const auto info = fixture.journal.getDownloadInfo(QStringLiteral("big.bin"));
        QVERIFY(info._valid);
        // The size is read from the disk and not assumed, because how much of the 150000 bytes
        // gets through the client's buffers is not fixed. The second run must ask from this very
        // offset.
        const qint64 partial = QFileInfo(fixture.localPath(info._tmpfile)).size();
        QVERIFY(partial > 0 && partial < content.size());
        QVERIFY(!QFile::exists(fixture.localPath(QStringLiteral("big.bin"))));

        // Makes first() below the request of the second run.
        fixture.http.clearRequests();
        item = fixture.runOne(fixture.itemFor(QStringLiteral("big.bin")));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.http.requests().first().header("Range"), "bytes=" + QByteArray::number(partial) + '-');
        // The two halves of the content differ, so bytes lost or doubled where the parts join
        // would show in the comparison.
        QCOMPARE(fixture.localContent(QStringLiteral("big.bin")), content);
        QVERIFY(fixture.temporaryFiles().isEmpty());
    }

    // A throttled download whose write fails after the server's answer has fully
    // arrived (a chunked one, without a length to compare with) fails with the
    // system's text instead of ending as a shorter file; its partial file holds
    // the file's first bytes, and the next run resumes from there.
    void throttledDownloadWithAFailedWrite()
    {
        DownloadFixture fixture;
        QByteArray content = offsetPattern(2500000);
        QVERIFY(fixture.tree.addFile(QStringLiteral("big.bin"), content, fixedModtime));
        HttpResponse chunked = fileAnswer(content, '"' + fixture.tree.find(QStringLiteral("big.bin"))->etag + '"');
        // Without a length, a body that stops early cannot be told from a complete one by
        // counting; the failed write itself has to end the download.
        chunked.chunkedBody = true;
        fixture.http.enqueueResponse(chunked);
        // Slow enough that the answer can arrive in full while the file is still being written.
        // The limit of 1500000 bytes is reached in the second share of 1000000.
        fixture.downloadLimit = 1000000;
        SyncFileItemPtr item;
        {
            // The limit lasts for this block. The second run has to write all 2500000 bytes and
            // must not meet it.
            FileSizeLimit limit(1500000);
            item = fixture.runOne(fixture.itemFor(QStringLiteral("big.bin")));
        }
        // The system's own text for a file that grows beyond the allowed size.
        QCOMPARE(item->_errorString, QStringLiteral("File too large"));
        QVERIFY(item->_status != SyncFileItem::Success);
        QVERIFY(!QFile::exists(fixture.localPath(QStringLiteral("big.bin"))));
        const auto info = fixture.journal.getDownloadInfo(QStringLiteral("big.bin"));
        QVERIFY(info._valid);
        QFile partial(fixture.localPath(info._tmpfile));
        QVERIFY(partial.open(QIODevice::ReadOnly));
        const QByteArray written = partial.readAll();
        QCOMPARE(written.size(), 1500000);
        // Equal to the start of the content up to the last byte, which is what allows the next run
        // to continue at 1500000.
        QVERIFY(written == content.left(written.size()));
        partial.close();

        fixture.http.clearRequests();
        fixture.downloadLimit = 0;
        item = fixture.runOne(fixture.itemFor(QStringLiteral("big.bin")));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.http.requests().first().header("Range"), QByteArray("bytes=1500000-"));
        QVERIFY(fixture.localContent(QStringLiteral("big.bin")) == content);
    }

    // A resumed download (four bytes from an earlier run on disk) whose answer
    // does not continue them, with what stays behind.
    void resumeAnswers_data()
    {
        addAnswerEndColumns();
        QTest::addColumn<QByteArray>("finalContent");
        const QByteArray etag = '"' + tenBytesEtag + '"';
        // Consistent in itself, eight bytes for offsets 2 to 9, but the request asked for offset 4
        // on.
        HttpResponse wrongRange = fileAnswer("23456789", etag);
        wrongRange.status = 206;
        wrongRange.setHeader("Content-Range", "bytes 2-9/10");
        // The right range, yet of another version: joined to the four old bytes it would give a
        // mixture of two files.
        HttpResponse otherEtag = fileAnswer("456789", "\"changed\"");
        otherEtag.status = 206;
        otherEtag.setHeader("Content-Range", "bytes 4-9/10");
        // The server sends the whole file, so the old part is dropped and the item still succeeds
        // within the same run.
        QTest::newRow("range ignored: restart") << fileAnswer(tenBytes, etag) << int(SyncFileItem::Success) << QString() << false << false << false << QByteArray("0123456789");
        // The four bytes are not at fault, so the file and its row stay for the next attempt.
        QTest::newRow("wrong content-range") << wrongRange << int(SyncFileItem::SoftError) << "Server returned wrong content-range" << true << true << false << QByteArray();
        // The server cannot serve the range, so the part on disk is given up with its row. A
        // follow-up run is asked for, which then starts from the beginning.
        QTest::newRow("416") << HttpResponse::withStatus(416) << int(SyncFileItem::SoftError) << QString() << false << false << true << QByteArray();
        QTest::newRow("other etag on resume") << otherEtag << int(SyncFileItem::SoftError) << "We received a different E-Tag for resuming. Retrying next time." << true << true << false << QByteArray();
    }
    void resumeAnswers()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(QByteArray, finalContent);
        DownloadFixture fixture;
        QVERIFY(addTenByteFile(fixture));
        // Placed before the run, so that the download finds the row and sends a range request.
        addResumeRow(fixture);
        fixture.dav.overrideAnswer("GET", tenBytePath(), answer);
        auto item = fixture.runOne(fixture.itemFor(tenBytePath()));
        verifyEnd(fixture, item, fetchEnd(finalContent));
    }

    // Answers to a fresh download that end the item without the file.
    void unusableAnswers_data()
    {
        addAnswerEndColumns();
        const QByteArray etag = '"' + tenBytesEtag + '"';
        // Five bytes in chunked form that end properly for HTTP, while the header announces ten.
        // The transfer itself reports no error, so the comparison of the two lengths has to catch
        // it.
        HttpResponse shortAnswer = fileAnswer("01234", etag);
        shortAnswer.chunkedBody = true;
        shortAnswer.setHeader("Content-Length", "10");
        HttpResponse badMd5 = fileAnswer(tenBytes, etag);
        // The digest of other bytes, so the body arrives whole and the check of its content fails.
        badMd5.setHeader("Content-MD5", md5Hex("other"));
        QTest::newRow("no etag") << fileAnswer(tenBytes, {}) << int(SyncFileItem::SoftError) << "No E-Tag received from server, check Proxy/Gateway" << false << false << false;
        // What did arrive is a true start of the file, so it is kept together with its row, and
        // the follow-up run can resume.
        QTest::newRow("short body") << shortAnswer << int(SyncFileItem::SoftError) << "The file could not be downloaded completely." << true << true << true;
        // A temporary file that goes takes the journal's row naming it along.
        QTest::newRow("empty body") << fileAnswer({}, etag) << int(SyncFileItem::NormalError) << QString() << false << false << false;
        // Here the bytes cannot be trusted as the start of the file, so they go, and the follow-up
        // run downloads everything again.
        QTest::newRow("wrong Content-MD5") << badMd5 << int(SyncFileItem::SoftError) << QString() << false << false << true;
    }
    void unusableAnswers()
    {
        QFETCH(HttpResponse, answer);
        DownloadFixture fixture;
        QVERIFY(addTenByteFile(fixture));
        fixture.dav.overrideAnswer("GET", tenBytePath(), answer);
        auto item = fixture.runOne(fixture.itemFor(tenBytePath()));
        verifyEnd(fixture, item, fetchEnd({}));
    }

    void contentMd5IsCheckedAndReplaced()
    {
        DownloadFixture fixture;
        QVERIFY(addTenByteFile(fixture));
        HttpResponse answer = fileAnswer(tenBytes, '"' + tenBytesEtag + '"');
        answer.setHeader("Content-MD5", md5Hex(tenBytes));
        fixture.dav.overrideAnswer("GET", tenBytePath(), answer);
        auto item = fixture.runOne(fixture.itemFor(tenBytePath()));
        verifyEnd(fixture, item, { SyncFileItem::Success, {}, false, false, false, tenBytes });
        QCOMPARE(item->_checksumHeader, sha1Header(tenBytes)); // the content checksum is SHA1, computed anew
    }

    void fileGoneFromServer()
    {
        DownloadFixture fixture;
        QVERIFY(addTenByteFile(fixture));
        QVERIFY(fixture.tree.remove(tenBytePath()));
        auto item = fixture.itemFor(tenBytePath());
        // The tree no longer has the file, so itemFor() found no entry and left these fields
        // empty.
        item->_etag = tenBytesEtag; // what discovery saw
        item->_size = tenBytes.size();
        fixture.runOne(item);
        verifyEnd(fixture, item, { SyncFileItem::SoftError, QStringLiteral("File was deleted from server"), false, false, false, {} });
    }

    void redirectIsFollowed()
    {
        DownloadFixture fixture;
        QVERIFY(addTenByteFile(fixture));
        QVERIFY(fixture.tree.addFile(QStringLiteral("elsewhere.txt"), tenBytes));
        HttpResponse redirect = HttpResponse::redirect(307, "/remote.php/webdav/elsewhere.txt");
        redirect.body = "do not write me";
        // Queued for the first request. The one that follows the redirect is answered from the
        // tree, with the content of "elsewhere.txt".
        fixture.http.enqueueResponse(redirect);
        // The target gets the etag that the item expects, so the redirect is the one thing that
        // differs from a plain download.
        fixture.tree.setEtag(QStringLiteral("elsewhere.txt"), tenBytesEtag);
        auto item = fixture.runOne(fixture.itemFor(tenBytePath()));
        verifyEnd(fixture, item, { SyncFileItem::Success, {}, false, false, false, tenBytes });
    }

    void wrongChecksum()
    {
        DownloadFixture fixture;
        QVERIFY(addTenByteFile(fixture));
        // The item takes its expected checksum from the tree, while the server sends the real ten
        // bytes. The mismatch shows after the transfer, so the temporary file is removed and a
        // follow-up run asked for.
        QVERIFY(fixture.tree.setChecksums(tenBytePath(), sha1Header("something else")));
        auto item = fixture.runOne(fixture.itemFor(tenBytePath()));
        verifyEnd(fixture, item, { SyncFileItem::SoftError, {}, false, false, true, {} });
    }

    void localEditAfterDiscovery()
    {
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("doc.txt"), "server version", fixedModtime));
        fixture.writeLocal(QStringLiteral("doc.txt"), "old", fixedModtime - 100);
        auto item = fixture.itemFor(QStringLiteral("doc.txt"), TIDEL_INSTRUCTION_SYNC);
        // Size 3 and this time describe "old", the state discovery saw. Before the local file is
        // replaced, they are compared with the disk.
        item->_previousSize = 3;
        item->_previousModtime = fixedModtime - 100;
        // The user edits the file after discovery.
        fixture.writeLocal(QStringLiteral("doc.txt"), "edited by the user", fixedModtime - 50);
        fixture.runOne(item);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("File has changed since discovery"));
        QVERIFY(fixture.propagator->isFollowUpNeeded());
        QCOMPARE(fixture.localContent(QStringLiteral("doc.txt")), QByteArray("edited by the user"));
        // The change is noticed after the download, and the finished temporary file stays behind
        // for the follow-up.
        QCOMPARE(fixture.temporaryFiles().size(), 1);
    }

    void permissions_data()
    {
        QTest::addColumn<QByteArray>("serverPermissions");
        QTest::addColumn<bool>("previousReadOnly");
        QTest::addColumn<bool>("expectWritable");
        QTest::newRow("no W: read-only") << QByteArray("DNVR") << false << false;
        QTest::newRow("W: writable") << QByteArray("WDNVR") << false << true;
        // The old file being read-only must not stop its replacement, and the new file takes its
        // write permission from the server and not from the old one.
        QTest::newRow("W replaces a read-only file") << QByteArray("WDNVR") << true << true;
    }
    void permissions()
    {
        QFETCH(QByteArray, serverPermissions);
        QFETCH(bool, previousReadOnly);
        QFETCH(bool, expectWritable);
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("p.txt"), "new content", fixedModtime));
        QVERIFY(fixture.tree.setPermissions(QStringLiteral("p.txt"), serverPermissions));
        auto item = fixture.itemFor(QStringLiteral("p.txt"));
        if (previousReadOnly) {
            fixture.writeLocal(QStringLiteral("p.txt"), "old", fixedModtime - 10);
            // Done after writing, since the file could not be opened for writing afterwards.
            QFile(fixture.localPath(QStringLiteral("p.txt"))).setPermissions(QFile::ReadOwner | QFile::ReadGroup);
            item->_instruction = TIDEL_INSTRUCTION_SYNC;
            item->_previousSize = 3;
            item->_previousModtime = fixedModtime - 10;
        }
        fixture.runOne(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        // The owner's write bit is enough here; the bits for the group and others also depend on
        // the umask.
        QCOMPARE(bool(QFile(fixture.localPath(QStringLiteral("p.txt"))).permissions() & QFile::WriteOwner), expectWritable);
    }

    void conflictFileFromServer()
    {
        DownloadFixture fixture;
        const QString path = QStringLiteral("a (conflicted copy 2026-01-01 120000).txt");
        QVERIFY(fixture.tree.addFile(path, "theirs", fixedModtime));
        HttpResponse answer = fileAnswer("theirs", '"' + fixture.tree.find(path)->etag + '"');
        // The fields that follow describe the file the copy was made from, and the download
        // carries them into a ConflictRecord: its path, its id, its etag and its modification time
        // in seconds as decimal text.
        answer.setHeader("LT-Conflict", "1");
        answer.setHeader("LT-ConflictInitialBasePath", "a.txt");
        answer.setHeader("LT-ConflictBaseFileId", "00000007ltinst01");
        answer.setHeader("LT-ConflictBaseEtag", "baseetag");
        answer.setHeader("LT-ConflictBaseMtime", "1600000000");
        fixture.dav.overrideAnswer("GET", path, answer);
        auto item = fixture.runOne(fixture.itemFor(path));
        QCOMPARE(item->_status, SyncFileItem::Success);
        // The record is stored under the name of the conflict copy; the name of the original is
        // its basePath.
        const ConflictRecord record = fixture.journal.conflictRecord(path.toUtf8());
        QVERIFY(record.isValid());
        QCOMPARE(record.basePath, QByteArray("a.txt"));
        QCOMPARE(record.baseFileId, QByteArray("00000007ltinst01"));
        QCOMPARE(record.baseEtag, QByteArray("baseetag"));
        QCOMPARE(record.baseModtime, qint64(1600000000));
    }

    // A conflict whose local file has the server's bytes: settled by checksum
    // without a GET, or by comparing the download with the local file.
    void conflictWithSameContent_data()
    {
        QTest::addColumn<bool>("withChecksum");
        QTest::newRow("checksum shortcut") << true;
        QTest::newRow("same bytes after download") << false;
    }
    void conflictWithSameContent()
    {
        QFETCH(bool, withChecksum);
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("c.txt"), "same", fixedModtime));
        if (withChecksum)
            QVERIFY(fixture.tree.setChecksums(QStringLiteral("c.txt"), sha1Header("same")));
        fixture.writeLocal(QStringLiteral("c.txt"), "same", fixedModtime);
        auto item = fixture.itemFor(QStringLiteral("c.txt"), TIDEL_INSTRUCTION_CONFLICT);
        // Four bytes is the length of "same", and the time matches as well, so the item does not
        // end as changed since discovery.
        item->_previousSize = 4;
        item->_previousModtime = fixedModtime;
        if (!withChecksum)
            item->_checksumHeader.clear(); // no shortcut: the download is compared
        // An earlier run left part of the download: it goes either way.
        fixture.writeLocal(QStringLiteral(".c.txt.~1"), "sa", fixedModtime);
        SyncJournalDb::DownloadInfo earlier;
        earlier._tmpfile = QStringLiteral(".c.txt.~1");
        earlier._etag = item->_etag;
        earlier._valid = true;
        fixture.journal.setDownloadInfo(QStringLiteral("c.txt"), earlier);
        fixture.runOne(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        // With a checksum from the server it is enough to hash the local file, and no request goes
        // out. Without one, a single GET brings the bytes to compare.
        QCOMPARE(fixture.getRequests(), withChecksum ? 0 : 1);
        QVERIFY(fixture.temporaryFiles().isEmpty());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("c.txt"))._valid);
        // With the same bytes on both sides there is nothing to keep twice, so the user must not
        // find a conflict copy.
        QCOMPARE(QDir(fixture.local.path()).entryList({ QStringLiteral("*conflict*") }, QDir::Files), QStringList());
        QCOMPARE(fixture.localContent(QStringLiteral("c.txt")), QByteArray("same"));
    }

    void conflictWithDifferentContent()
    {
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("c.txt"), "theirs", fixedModtime));
        fixture.writeLocal(QStringLiteral("c.txt"), "mine", fixedModtime - 7);
        auto item = fixture.itemFor(QStringLiteral("c.txt"), TIDEL_INSTRUCTION_CONFLICT);
        item->_previousSize = 4;
        item->_previousModtime = fixedModtime - 7;
        fixture.runOne(item);
        // The download worked, yet the status is Conflict and not Success, so that the user learns
        // of the copy.
        QCOMPARE(item->_status, SyncFileItem::Conflict);
        QCOMPARE(fixture.localContent(QStringLiteral("c.txt")), QByteArray("theirs"));
        // The server's version gets the plain name and the local one moves to a new name that
        // contains "conflict"; its content must come along unchanged.
        const QStringList copies = QDir(fixture.local.path()).entryList({ QStringLiteral("c*conflict*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(fixture.localContent(copies.first()), QByteArray("mine"));
    }

    void typeChangeFullFolderMovedAside()
    {
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("t"), "now a file", fixedModtime));
        // Creates the folder "t" on the way, so that it stands where the server now has a file.
        fixture.writeLocal(QStringLiteral("t/inside.txt"), "kept");
        auto item = fixture.itemFor(QStringLiteral("t"), TIDEL_INSTRUCTION_TYPE_CHANGE);
        fixture.runOne(item);
        QCOMPARE(fixture.localContent(QStringLiteral("t")), QByteArray("now a file"));
        // The folder is renamed as a whole and not emptied, so its files are found under the new
        // name.
        const QStringList aside = QDir(fixture.local.path()).entryList({ QStringLiteral("t*conflict*") }, QDir::Dirs);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(fixture.localContent(aside.first() + QStringLiteral("/inside.txt")), QByteArray("kept"));
    }

    void typeChangeEmptyFolderRemoved()
    {
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("t"), "now a file", fixedModtime));
        // An empty folder holds nothing to keep, so it can be removed and the item ends with
        // Success.
        QVERIFY(QDir().mkpath(fixture.localPath(QStringLiteral("t"))));
        auto item = fixture.itemFor(QStringLiteral("t"), TIDEL_INSTRUCTION_TYPE_CHANGE);
        fixture.runOne(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("t")), QByteArray("now a file"));
    }

    // --- Placeholders, with the suffix layer ---

    void dehydrateUnchanged()
    {
        DownloadFixture fixture;
        auto vfs = QSharedPointer<SuffixTestVfs>::create(fixture.local.path());
        const QString path = QStringLiteral("v.txt");
        QVERIFY(fixture.tree.addFile(path, "content", fixedModtime));
        auto item = dehydrationItem(fixture, *vfs);
        fixture.runOne(item, vfs);
        QCOMPARE(int(item->_status), int(SyncFileItem::Success));
        // Both halves count: the file with the content is gone, and the name with the suffix has
        // taken its place.
        QVERIFY(!QFile::exists(fixture.localPath(path)));
        QVERIFY(QFile::exists(fixture.localPath(path + vfs->fileSuffix())));
    }

    void dehydrateChangedSinceDiscovery()
    {
        DownloadFixture fixture;
        auto vfs = QSharedPointer<SuffixTestVfs>::create(fixture.local.path());
        const QString path = QStringLiteral("v.txt");
        QVERIFY(fixture.tree.addFile(path, "content", fixedModtime));
        auto item = dehydrationItem(fixture, *vfs);
        // Written after the item was built: 15 bytes and a later time against the 7 bytes the item
        // recorded. Going on would destroy the edit, so the item ends softly, the file stays and a
        // follow-up is asked for.
        fixture.writeLocal(path, "content, edited", fixedModtime + 5);
        fixture.runOne(item, vfs);
        QCOMPARE(int(item->_status), int(SyncFileItem::SoftError));
        QCOMPARE(item->_errorString, QStringLiteral("File has changed since discovery"));
        QCOMPARE(fixture.localContent(path), QByteArray("content, edited"));
        QVERIFY(fixture.propagator->isFollowUpNeeded());
    }

    void createPlaceholder()
    {
        DownloadFixture fixture;
        auto vfs = QSharedPointer<SuffixTestVfs>::create(fixture.local.path());
        const QString path = QStringLiteral("v.txt");
        QVERIFY(fixture.tree.addFile(QStringLiteral("v.txt"), "content", fixedModtime));
        auto item = newPlaceholderItem(fixture, *vfs, path);
        fixture.runOne(item, vfs);
        QCOMPARE(int(item->_status), int(SyncFileItem::Success));
        QVERIFY(QFile::exists(fixture.localPath(path + vfs->fileSuffix())));
        // The layer adds the suffix itself, so the item's name must reach it without one.
        QVERIFY(!QFile::exists(fixture.localPath(path + vfs->fileSuffix() + vfs->fileSuffix())));
        // A placeholder is made from what discovery already knows; the content is not asked for.
        QCOMPARE(fixture.getRequests(), 0);
    }

    void placeholderCreationFails_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("layerFails");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("create without parent") << "missing/v.txt" << false
                                               << "Parent dir of missing/v.txt.nimbra does not exist. Ignoring propagation.";
        QTest::newRow("creation fails") << "v.txt" << true << "Failed to create placeholder for v.txt.nimbra";
    }
    void placeholderCreationFails()
    {
        QFETCH(QString, path);
        QFETCH(bool, layerFails);
        QFETCH(QString, errorText);
        DownloadFixture fixture;
        auto vfs = QSharedPointer<SuffixTestVfs>::create(fixture.local.path());
        QVERIFY(fixture.tree.addFile(QStringLiteral("v.txt"), "content", fixedModtime));
        auto item = newPlaceholderItem(fixture, *vfs, path);
        // Makes the layer itself refuse, in contrast to the row in which the parent folder is
        // missing.
        vfs->failPlaceholderCreation = layerFails;
        fixture.runOne(item, vfs);
        QCOMPARE(int(item->_status), int(SyncFileItem::SoftError));
        QCOMPARE(item->_errorString, errorText);
    }

    // A hydration replaces the placeholder, never what the user wrote into it:
    // that is kept as a conflict copy, or the hydration waits.
    void hydrate_data()
    {
        QTest::addColumn<QByteArray>("placeholderContent");
        QTest::addColumn<QByteArray>("writtenAtTheLastMoment"); ///< into the placeholder, just before the rename
        QTest::addColumn<QString>("conflictName"); ///< "free", "taken" before the run, or "taken at the last moment"
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("localAfter"); ///< "name=content"; the conflict copies as "<conflict copy>", "<copy 2>"
        // A single blank is what an untouched placeholder holds; dehydrationWithThePlugin() finds
        // the same after the plug-in has written one. It is no user data and may be replaced.
        QTest::newRow("a placeholder") << QByteArray(" ") << QByteArray() << "free" << int(SyncFileItem::Success)
                                       << QStringList { "v.txt=content" };
        // A placeholder whose write was cut short holds nothing to keep.
        QTest::newRow("an empty placeholder") << QByteArray() << QByteArray() << "free" << int(SyncFileItem::Success)
                                              << QStringList { "v.txt=content" };
        // Other content than the blank belongs to the user, so it is moved to a conflict copy, and
        // the file still gets the server's content.
        QTest::newRow("notes the user wrote into it") << QByteArray("notes") << QByteArray() << "free"
                                                      << int(SyncFileItem::Conflict)
                                                      << QStringList { "<conflict copy>=notes", "v.txt=content" };
        // A taken name must not be overwritten, so the notes go to the copy with the number 2 and
        // the file in the way keeps its content.
        QTest::newRow("notes, where the conflict copy's name is taken")
            << QByteArray("notes") << QByteArray() << "taken" << int(SyncFileItem::Conflict)
            << QStringList { "<conflict copy>=in the way", "<copy 2>=notes", "v.txt=content" };
        QTest::newRow("notes, where the conflict copy's name is taken at the last moment")
            << QByteArray("notes") << QByteArray() << "taken at the last moment" << int(SyncFileItem::SoftError)
            << QStringList { "<conflict copy>=in the way", "v.txt.nimbra=notes" };
        QTest::newRow("notes written into it at the last moment")
            << QByteArray(" ") << QByteArray("late notes") << "free" << int(SyncFileItem::Success)
            << QStringList { "v.txt.nimbra=late notes", "v.txt=content" };
    }
    void hydrate()
    {
        QFETCH(QByteArray, placeholderContent);
        QFETCH(QByteArray, writtenAtTheLastMoment);
        QFETCH(QString, conflictName);
        QFETCH(int, status);
        QFETCH(QStringList, localAfter);

        DownloadFixture fixture;
        auto vfs = QSharedPointer<SuffixTestVfs>::create(fixture.local.path());
        const QString path = QStringLiteral("v.txt");
        const QString placeholder = path + vfs->fileSuffix();
        QVERIFY(fixture.tree.addFile(path, "content", fixedModtime));
        auto item = fixture.itemFor(path);
        fixture.writeLocal(placeholder, placeholderContent, fixedModtime - 10);
        const QDateTime placeholderTime = Utility::qDateTimeFromTime_t(fixedModtime - 10);
        // The name of a copy is built from the placeholder's modification time, so a fixed time
        // allows the test to work it out before the run. The second name has the number 2 added.
        const QString firstCopy = Utility::makeConflictFileName(path, placeholderTime, QString());
        const QString secondCopy = Utility::makeConflictFileName(path, placeholderTime, QString(), 2);
        if (conflictName == QLatin1String("taken"))
            fixture.writeLocal(firstCopy, "in the way");
        // Set under the placeholder's name, to see below that it follows the content to the plain
        // name.
        fixture.journal.internalPinStates().setForPath(placeholder.toUtf8(), PinState::KeepLocal);
        // Replaces a race by a fixed order: the propagator announces a file right before it
        // changes it, and the test uses that moment to play the user or another program. Installed
        // before the run, since run() connects it.
        fixture.onTouchedFile = [&](const QString &file) {
            if (!writtenAtTheLastMoment.isEmpty() && file == fixture.localPath(path))
                fixture.writeLocal(placeholder, writtenAtTheLastMoment);
            // Announced just before the rename: another program takes the name.
            if (conflictName == QLatin1String("taken at the last moment") && file == fixture.localPath(firstCopy))
                fixture.writeLocal(firstCopy, "in the way");
        };
        item->_type = ItemTypeVirtualFileDownload;
        fixture.runOne(item, vfs);
        QCOMPARE(int(item->_status), status);

        QStringList local;
        // Turns the folder into sorted lines of name and content. Hidden entries such as the
        // journal are left out, and the conflict copies get fixed labels, because their real names
        // contain a time.
        for (const QString &name : QDir(fixture.local.path()).entryList(QDir::Files)) {
            if (!name.startsWith(QLatin1String(".")))
                local << (name == firstCopy ? QStringLiteral("<conflict copy>") : name == secondCopy ? QStringLiteral("<copy 2>") : name)
                        + QLatin1Char('=') + QString::fromUtf8(fixture.localContent(name));
        }
        local.sort();
        QCOMPARE(local, localAfter);
        // When the notes could not be moved aside, the hydration waits for a later run. The pin
        // states are not checked then, as nothing has been renamed.
        if (status == int(SyncFileItem::SoftError)) {
            QVERIFY(item->_errorString.startsWith(placeholder + QStringLiteral(" holds data of its own")));
            return;
        }
        // The pin moves with the content: the plain name is now the one kept local, and the
        // placeholder's name falls back to its parent's setting.
        QCOMPARE(vfs->pinStates.value(path), PinState::KeepLocal);
        QCOMPARE(vfs->pinStates.value(placeholder), PinState::FromParent);
    }

    // Dehydration through the suffix plug-in: when the placeholder cannot be
    // written the file stays, the item fails softly and the journal still
    // describes the file.
    void dehydrationWithThePlugin_data()
    {
        QTest::addColumn<bool>("placeholderNameTaken");
        QTest::newRow("placeholder written") << false;
        QTest::newRow("a folder at the placeholder's name") << true;
    }
    void dehydrationWithThePlugin()
    {
        QFETCH(bool, placeholderNameTaken);
        DownloadFixture fixture;
        // The real plug-in this time, not the test layer. The loader returns a sole owner, and
        // release() passes the object to the shared pointer that run() takes.
        QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::Suffix, nullptr).release());
        QVERIFY(vfs);
        VfsSetupParams params;
        // The path is given with its slash at the end; QTemporaryDir::path() has none.
        params.localPath = fixture.local.path() + QLatin1Char('/');
        params.journal = &fixture.journal;
        QString error;
        QVERIFY(vfs->start(params, error));

        fixture.writeLocal(QStringLiteral("v.txt"), "content", fixedModtime);
        SyncJournalFileRecord record;
        record._path = "v.txt";
        record._type = ItemTypeFile;
        record._inode = 7;
        record._fileSize = 7;
        record._modtime = fixedModtime;
        record._etag = "e1";
        // The file must be known to the journal beforehand, since the checks below are about which
        // of the two rows is left after the run.
        QVERIFY(fixture.journal.setFileRecord(record));
        // A folder at that name makes the writing fail without the help of permissions, which
        // would not stop a run as root.
        if (placeholderNameTaken)
            QVERIFY(QDir().mkpath(fixture.localPath(QStringLiteral("v.txt.nimbra"))));

        auto item = fixture.itemFor(QStringLiteral("v.txt"), TIDEL_INSTRUCTION_SYNC);
        item->_type = ItemTypeVirtualFileDehydration;
        // The server's time differs from the local one recorded below, so the two cannot be
        // confused without an effect.
        item->_modtime = fixedModtime + 10;
        item->_previousSize = 7;
        item->_previousModtime = fixedModtime;
        item->_renameTarget = QStringLiteral("v.txt.nimbra");
        fixture.runOne(item, vfs);

        SyncJournalFileRecord fileRecord;
        SyncJournalFileRecord placeholderRecord;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("v.txt"), &fileRecord));
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("v.txt.nimbra"), &placeholderRecord));
        if (placeholderNameTaken) {
            QCOMPARE(item->_status, SyncFileItem::SoftError);
            QCOMPARE(item->_errorString, QStringLiteral("Failed to create placeholder for v.txt.nimbra"));
            // The content is removed after the placeholder has been written and not before, so a
            // failure costs nothing: the file is whole and its row still says what is on disk.
            QCOMPARE(fixture.localContent(QStringLiteral("v.txt")), QByteArray("content"));
            QVERIFY(QFileInfo(fixture.localPath(QStringLiteral("v.txt.nimbra"))).isDir());
            QVERIFY(fileRecord.isValid());
            QCOMPARE(fileRecord._type, ItemTypeFile);
            QVERIFY(!placeholderRecord.isValid());
        } else {
            QCOMPARE(item->_status, SyncFileItem::Success);
            QVERIFY(!QFileInfo::exists(fixture.localPath(QStringLiteral("v.txt"))));
            // The plug-in writes one blank and not an empty file.
            QCOMPARE(fixture.localContent(QStringLiteral("v.txt.nimbra")), QByteArray(" "));
            // The row changes its name with the file. A row left under the old name would make the
            // next discovery take the file for one the user has deleted.
            QVERIFY(!fileRecord.isValid());
            QVERIFY(placeholderRecord.isValid());
            QCOMPARE(placeholderRecord._type, ItemTypeVirtualFile);
        }
        QCOMPARE(fixture.getRequests(), 0);
    }

    void virtualFileWithVfsOffIsDownloaded()
    {
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("v.txt"), "content", fixedModtime));
        auto item = fixture.itemFor(QStringLiteral("v.txt"));
        // run() gets no layer here, so the options keep their default, and an item marked as
        // virtual has to become an ordinary file with its content.
        item->_type = ItemTypeVirtualFile;
        fixture.runOne(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("v.txt")), QByteArray("content"));
    }

    // --- Recall files ---

    void recallCopyNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // The mark goes in front of the last dot, so the copy keeps its extension. The time is
        // written as date and time of day: 2 January 2026, 03:04:05 becomes 20260102-030405.
        QTest::newRow("extension") << "/d/report.pdf" << "/d/report_.sys.admin#recall#-20260102-030405.pdf";
        QTest::newRow("no extension") << "/d/Makefile" << "/d/Makefile_.sys.admin#recall#-20260102-030405";
        // A dot at the start of the name does not begin an extension, so the mark goes to the end.
        QTest::newRow("leading dot") << "/d/.profile" << "/d/.profile_.sys.admin#recall#-20260102-030405";
    }
    void recallCopyNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(recallCopyName(name, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)), expected);
    }

    void recallFile()
    {
        DownloadFixture fixture;
        // These three have a journal row and lie in the folder of the recall file, so they are the
        // ones to be copied.
        for (const QString &name : { QStringLiteral("sub/report.pdf"), QStringLiteral("sub/Makefile"), QStringLiteral("sub/last.txt") }) {
            fixture.writeLocal(name, "data");
            SyncJournalFileRecord record;
            record._path = name.toUtf8();
            record._type = ItemTypeFile;
            record._etag = "e";
            QVERIFY(fixture.journal.setFileRecord(record));
        }
        fixture.writeLocal(QStringLiteral("outside.txt"), "secret");
        // Exists on disk beside the recall file but has no journal row, so naming it must have no
        // effect.
        fixture.writeLocal(QStringLiteral("sub/unknown.txt"), "not in the journal");
        // The last line has no line feed: it still names its file.
        QVERIFY(fixture.tree.addFolder(QStringLiteral("sub")));
        // Five names and three copies: "../outside.txt" leads out of the folder and, like
        // "unknown.txt", has no row in the journal. The names are relative to the folder of the
        // recall file.
        QVERIFY(fixture.tree.addFile(QStringLiteral("sub/.sys.admin#recall#"),
            "report.pdf\nMakefile\n../outside.txt\nunknown.txt\nlast.txt", fixedModtime));
        QDir().mkpath(fixture.localPath(QStringLiteral("sub")));
        // Nothing but the download of a file with this special name sets the copying off.
        auto item = fixture.runOne(fixture.itemFor(QStringLiteral("sub/.sys.admin#recall#")));
        QCOMPARE(item->_status, SyncFileItem::Success);
        const QStringList copies = QDir(fixture.localPath(QStringLiteral("sub"))).entryList({ QStringLiteral("*recall#-*") }, QDir::Files);
        QCOMPARE(copies.size(), 3);
        QVERIFY(copies.filter(QRegularExpression(QStringLiteral("^report_\\.sys\\.admin#recall#-\\d{8}-\\d{6}\\.pdf$"))).size() == 1);
        QVERIFY(copies.filter(QRegularExpression(QStringLiteral("^Makefile_\\.sys\\.admin#recall#-\\d{8}-\\d{6}$"))).size() == 1);
        QVERIFY(copies.filter(QRegularExpression(QStringLiteral("^last_\\.sys\\.admin#recall#-\\d{8}-\\d{6}\\.txt$"))).size() == 1);
        // No copy may appear in the folder above either, where "outside.txt" lies.
        QCOMPARE(QDir(fixture.local.path()).entryList({ QStringLiteral("*recall#-*") }, QDir::Files), QStringList());
    }

    // --- Direct downloads ---

    void directDownload_data()
    {
        QTest::addColumn<QString>("urlKind");
        QTest::addColumn<bool>("usesDirect");
        QTest::newRow("same origin") << "same" << true;
        QTest::newRow("other origin") << "foreign" << true;
        // Text that is not an http or https URL is passed over, and the file comes from the
        // account's server as usual.
        QTest::newRow("path-like text") << "path" << false;
        QTest::newRow("file URL") << "file" << false;
    }
    void directDownload()
    {
        QFETCH(QString, urlKind);
        QFETCH(bool, usesDirect);
        LogCapture log;
        DownloadFixture fixture;
        TestServer foreign;
        QVERIFY(foreign.start());
        QTemporaryDir elsewhere;
        // A local file outside the sync folder that the last two rows point to. Its content must
        // not end up in the download.
        const QString secretFile = elsewhere.filePath(QStringLiteral("id_rsa"));
        {
            QFile secret(secretFile);
            QVERIFY(secret.open(QIODevice::WriteOnly));
            secret.write("PRIVATE KEY");
        }
        QVERIFY(fixture.tree.addFile(QStringLiteral("d.txt"), "dav content", fixedModtime));
        QString url;
        if (urlKind == "same") {
            url = fixture.http.url(QStringLiteral("/direct/d.txt")).toString() + QStringLiteral("?sig=topsecret");
            // Answers without an etag, which a direct URL may do; through the account's own path
            // the item would fail for the lack of it.
            fixture.http.router().on("GET", QStringLiteral("/direct/d.txt"), [](const HttpRequest &) { return fileAnswer("direct content", {}); });
        } else if (urlKind == "foreign") {
            url = foreign.url(QStringLiteral("/direct/d.txt")).toString() + QStringLiteral("?sig=topsecret");
            // The other server answers one request from its queue; the test counts below that
            // there was no second.
            foreign.enqueueResponse(fileAnswer("direct content", {}));
        } else if (urlKind == "path") {
            url = secretFile;
        } else {
            url = QUrl::fromLocalFile(secretFile).toString();
        }
        QVERIFY(fixture.tree.setDirectDownload(QStringLiteral("d.txt"), url, QStringLiteral("listing=cookie")));
        auto item = fixture.itemFor(QStringLiteral("d.txt"));
        item->_directDownloadUrl = url;
        item->_directDownloadCookies = QStringLiteral("listing=cookie");
        fixture.runOne(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        // The two sources hold different content, so the file itself tells which way was taken.
        QCOMPARE(fixture.localContent(QStringLiteral("d.txt")), usesDirect ? QByteArray("direct content") : QByteArray("dav content"));
        // At another origin the account's login must not be sent along, while the cookies that
        // came with the link are needed there and are.
        if (urlKind == "foreign") {
            QCOMPARE(foreign.requests().size(), 1);
            const HttpRequest request = foreign.requests().first();
            QVERIFY(!request.hasHeader("Authorization"));
            QCOMPARE(request.header("Cookie"), QByteArray("listing=cookie"));
        }
        // The query of the link acts as a key to the file, so it must not show up in the log in
        // whatever row.
        for (const QString &line : LogCapture::lines())
            QVERIFY2(!line.contains(QLatin1String("topsecret")), qPrintable(line));
    }

    void directDownloadHttpOnHttpsAccount()
    {
        DownloadFixture fixture;
        fixture.http.stop();
        // The server starts again with TLS. The account was made for the plain transport, so a new
        // one is needed and its DAV path has to be set again.
        QVERIFY(fixture.http.start(TestServer::Transport::Tls));
        fixture.account = makeAccount(fixture.http);
        fixture.account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot());
        TestServer plain;
        QVERIFY(plain.start());
        plain.enqueueResponse(fileAnswer("replaced on the way", {}));
        QVERIFY(fixture.tree.addFile(QStringLiteral("d.txt"), "dav content", fixedModtime));
        auto item = fixture.itemFor(QStringLiteral("d.txt"));
        item->_directDownloadUrl = plain.url(QStringLiteral("/d.txt")).toString();
        fixture.runOne(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(fixture.localContent(QStringLiteral("d.txt")), QByteArray("dav content"));
        // On an account with TLS a plain http link must not even be tried: someone on the way
        // could replace the content. The item still succeeds, with the content from the DAV
        // server.
        QCOMPARE(plain.requests().size(), 0);
    }

    // An endless error body: the item ends with the status; little of it is kept.
    void hugeErrorBody()
    {
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("e.txt"), "x", fixedModtime));
        HttpResponse error = HttpResponse::withStatus(500);
        QTemporaryDir dir;
        const QString bodyPath = dir.filePath(QStringLiteral("body"));
        {
            QFile body(bodyPath);
            QVERIFY(body.open(QIODevice::WriteOnly));
            const QByteArray block(1024 * 1024, 'e');
            // Written block by block, 50 * 1048576 = 52428800 bytes, and served from the file, so
            // the test does not hold the body in memory.
            for (int i = 0; i < 50; ++i)
                body.write(block);
        }
        QVERIFY(error.setBodyFile(bodyPath));
        fixture.dav.overrideAnswer("GET", QStringLiteral("e.txt"), error);
        auto item = fixture.runOne(fixture.itemFor(QStringLiteral("e.txt")));
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QCOMPARE(item->_httpErrorCode, qint16(500));
        QVERIFY2(item->_errorString.contains(QLatin1String("500")), qPrintable(item->_errorString));

        // The request itself kept the first megabyte for the text, and nothing
        // reached the device.
        auto device = QSharedPointer<QBuffer>::create();
        device->open(QIODevice::WriteOnly);
        // The override is still in place, so this second request gets the same answer. It goes
        // without a propagator, because the kept body and the mark for the cut are read from the
        // job itself.
        auto job = new GETFileJob(fixture.account, QStringLiteral("/e.txt"), device, {}, {}, 0);
        QPointer<GETFileJob> guard(job);
        qint64 kept = -1;
        bool cut = false;
        connect(job, &GETJob::finishedSignal, [&] {
            kept = job->errorBody().size();
            cut = job->isErrorBodyCut();
        });
        job->start();
        QVERIFY(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
        QVERIFY(cut);
        // The body is larger than the maximum, so exactly that much is kept. Keeping less would
        // lose text for the message, and keeping more would let a server fill the memory.
        QCOMPARE(kept, GETJob::maximumErrorBodySize);
        QCOMPARE(device->data(), QByteArray());
    }

    // --- Disk space (in a child process: the limits are read once per process) ---

    void diskSpace_data()
    {
        QTest::addColumn<QString>("criticalFreeSpaceBytes");
        QTest::addColumn<QString>("error");

        // More than a disk of today has free, so the limit is met on whatever machine, and still
        // within the range of a signed 64-bit number.
        const QString limit = QStringLiteral("999999999999999999");
        // The critical limit is 0 and cannot be reached, so it is the reserve that stops the
        // download.
        QTest::newRow("below the reserve")
            << QStringLiteral("0")
            << "The download would reduce free local disk space below the limit of " + limit
                + " bytes, set by the environment variable LANTERNA_FREE_SPACE_BYTES";
        // Both limits have the same value here, and the critical one is reported, so it is the one
        // that is checked first.
        QTest::newRow("below the critical limit")
            << limit
            << "Free space on disk is less than " + Utility::octetsToString(limit.toLongLong()) + ": the limit is " + limit
                + " bytes, set by the environment variable LANTERNA_CRITICAL_FREE_SPACE_BYTES and never above LANTERNA_FREE_SPACE_BYTES";
    }

    void diskSpace()
    {
        QFETCH(QString, criticalFreeSpaceBytes);
        QFETCH(QString, error);
        // Under the value "0" this is the outer process: it starts the program again with the
        // limits in its environment and takes over the result. The child sees another value and
        // goes on to the download below.
        if (qEnvironmentVariable("LANTERNA_FREE_SPACE_BYTES") == QLatin1String("0")) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("LANTERNA_FREE_SPACE_BYTES"), QStringLiteral("999999999999999999"));
            env.insert(QStringLiteral("LANTERNA_CRITICAL_FREE_SPACE_BYTES"), criticalFreeSpaceBytes);
            child.setProcessEnvironment(env);
            // A slot name, a colon and a row's tag make Qt Test run that one row, so each child
            // checks the limits it was given.
            child.start(QCoreApplication::applicationFilePath(),
                { QStringLiteral("diskSpace:") + QString::fromUtf8(QTest::currentDataTag()) });
            QVERIFY(child.waitForFinished(60000));
            // The exit code is the number of failed checks, so 0 means that the row has passed in
            // the child.
            QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
            return;
        }
        DownloadFixture fixture;
        QVERIFY(fixture.tree.addFile(QStringLiteral("big.bin"), "content", fixedModtime));
        auto item = fixture.runOne(fixture.itemFor(QStringLiteral("big.bin")));
        // Skipped, for the next run to try again; the run goes on.
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, error);
        // The check comes before the temporary file, the resume row and the request, so a skipped
        // item leaves nothing to tidy up.
        QVERIFY(fixture.temporaryFiles().isEmpty());
        QVERIFY(!fixture.journal.getDownloadInfo(QStringLiteral("big.bin"))._valid);
        QVERIFY(!QFile::exists(fixture.localPath(QStringLiteral("big.bin"))));
        QCOMPARE(fixture.getRequests(), 0);
    }
};

// Runs the slots under a QCoreApplication, which gives the event loop that the server, the replies
// and the timers need, without a display.
QTEST_GUILESS_MAIN(TestDownloads)
#include "testdownloads.moc"
