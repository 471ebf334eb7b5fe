/*
 * Runs uploads that go through an upload directory on a test server and checks the requests that
 * arrive, how the item ends, the remote tree and the journal. A test prepares the account, options
 * and a local file, may make the server refuse, delay or misreport something, then runs one item
 * and reads the server's request log. A new upload is a MKCOL, one PUT per chunk named by its
 * offset, and a MOVE that assembles the file; a resumed one starts with a listing and may delete
 * entries first. Faults, routes and options must be in place before the run starts.
 */
#include "davserver.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "networkfixture.h"
#include "polljob.h"
#include "propagateuploadng.h"
#include "propagateuploadv1.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "syncoptions.h"
#include "testserver.h"
#include "uploaddirectories.h"
#include "uploadfixture.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {

// The user name in this path has to match the one NgFixture gives the account, since request
// filters, routes and listings all build on it. The final slash lets a directory name be appended
// directly.
const QString uploadsPrefix = QStringLiteral("/remote.php/dav/uploads/alice/");

/// The upload fixture with an account that uploads through upload directories;
/// it notes the propagator's active-job entries whenever a request of the upload
/// arrives.
struct NgFixture : UploadFixture
{
    NgFixture()
    {
        account->setDavUser(QStringLiteral("alice"));
        // The chunking entry is what makes larger files use an upload directory; without it they
        // go up in the older way. The SHA1 entry leads to the whole-file checksum that the final
        // MOVE carries.
        account->setCapabilities({
            { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") } } },
            { QStringLiteral("checksums"), QVariantMap { { QStringLiteral("supportedTypes"), QVariantList { QStringLiteral("SHA1") } } } },
        });
        // With this size a file of 2500000 bytes goes up as chunks at 0, 1000000 and 2000000, the
        // last one holding 500000 bytes.
        options._initialChunkSize = 1000000;
        options._minChunkSize = 1000000;
        options._targetChunkUploadDuration = 0; // fixed chunk sizes unless a test adapts them
        // The one upload job waits on the server for one step at a time.
        propagatorCreated = [this](LanternaPropagator *created) {
            // Starts the notes afresh for each propagator, so they describe the latest one only.
            activeEntries.clear();
            // The propagator is the context object of the connection, so the connection ends with
            // it and the captured pointer is not used after its destruction.
            QObject::connect(&http, &TestServer::requestStarted, created, [this, created](const HttpRequest &head) {
                if (head.path().startsWith(uploadsPrefix))
                    activeEntries.append(created->activeJobCount());
            });
        };
    }

    // Filters the server's log by verb and by the uploads path, in the order the log has. Requests
    // to the user's files or to other addresses are left out, so the counts in the tests concern
    // the upload directories alone.
    QList<HttpRequest> requestsOf(const QByteArray &verb) const
    {
        QList<HttpRequest> found;
        for (const HttpRequest &request : http.requests()) {
            if (request.verb == verb && request.path().startsWith(uploadsPrefix))
                found.append(request);
        }
        return found;
    }
    /// The file offsets of the chunk PUTs, in order.
    QList<qint64> putOffsets() const
    {
        QList<qint64> offsets;
        // The last part of the path is the chunk's name, read as a decimal number:
        // "0000000001000000" gives 1000000. A name that is no number would count as 0.
        for (const HttpRequest &put : requestsOf("PUT"))
            offsets.append(put.path().section(QLatin1Char('/'), -1).toLongLong());
        return offsets;
    }
    // Builds a record that fits the item in size and modification time, so that a test can spoil
    // one property at a time. It only returns the record; the caller still has to store it in the
    // journal.
    SyncJournalDb::UploadInfo resumeRecord(const SyncFileItemPtr &item, quint32 transferId, const QByteArray &checksum)
    {
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._transferid = transferId;
        info._size = item->_size;
        info._modtime = item->_modtime;
        info._contentChecksum = checksum;
        return info;
    }

    /// The propagator's active-job entries whenever a request of the upload arrived.
    QList<int> activeEntries;
};

using Chunks = QList<QPair<QString, qint64>>; // name, size (content from the file at that offset)

/// A 207 listing of the upload directory `directory` (below the uploads of
/// "alice") as a broken server may send it. Each entry is "<path> <length>", the
/// path below the uploads of "alice", ending in "/" for a folder; a length of
/// "-" leaves the length out.
HttpResponse scriptedListing(const QString &directory, const QStringList &entries)
{
    auto response = [](const QString &path, const QString &length) {
        // A trailing slash alone makes the entry a collection, so a row can list a folder under a
        // name that would be valid for a chunk.
        const bool folder = path.endsWith(QLatin1Char('/'));
        QString props = folder ? QStringLiteral("<d:resourcetype><d:collection/></d:resourcetype>") : QStringLiteral("<d:resourcetype/>");
        // Only the lone "-" drops the length. A value such as "-10000000" is written out, which
        // gives a listing with a negative length.
        if (length != QLatin1String("-"))
            props += QStringLiteral("<d:getcontentlength>%1</d:getcontentlength>").arg(length);
        // The three-argument form of arg fills all places in one pass, so a percent sign inside a
        // path or property is not taken for another placeholder.
        return QStringLiteral("<d:response><d:href>%1%2</d:href><d:propstat><d:prop>%3</d:prop>"
                              "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
            .arg(uploadsPrefix, path, props);
    };
    QString body = QStringLiteral("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">");
    // A WebDAV listing of a folder names the folder itself too, so the directory comes first, as a
    // collection without a length.
    body += response(directory + QLatin1Char('/'), QStringLiteral("-"));
    // An entry is split at its first space: "4711/0000000010000000 0" becomes the path
    // "4711/0000000010000000" and the length "0".
    for (const QString &entry : entries)
        body += response(entry.section(QLatin1Char(' '), 0, 0), entry.section(QLatin1Char(' '), 1));
    body += QStringLiteral("</d:multistatus>");
    HttpResponse answer = HttpResponse::withStatus(207, body.toUtf8());
    answer.setHeader("Content-Type", "application/xml; charset=utf-8");
    return answer;
}

} // namespace

class TestUploadsNg : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test. The values are static and hold for the whole
    // process, so the polling test does not wait between polls and files written a moment ago are
    // old enough to upload.
    void initTestCase()
    {
        PollJob::defaultRetryDelay = 0;
        PollJob::defaultStillRunningDelay = 0;
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    }

    // A new upload: the directory, its chunks and the final MOVE, and how the
    // MOVE's answer ends the item.
    void newUpload_data()
    {
        // The answer column selects how the server reacts to the MOVE; an empty one leaves it at
        // its normal behaviour.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("replacesFile");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("new file, 201") << "" << false << int(SyncFileItem::Success) << "";
        QTest::newRow("existing file, 204 with If") << "" << true << int(SyncFileItem::Success) << "";
        QTest::newRow("202 polls") << "async" << false << int(SyncFileItem::Success) << "";
        QTest::newRow("no file id") << "no file id" << false << int(SyncFileItem::NormalError) << "Missing File ID from server";
        QTest::newRow("no etag") << "no etag" << false << int(SyncFileItem::NormalError) << "Missing ETag from server";
        // A 200 is an error here although it is a success code in HTTP: the rows that succeed get
        // 201, 204, or 202 followed by polls.
        QTest::newRow("200") << "200" << false << int(SyncFileItem::NormalError) << "Unexpected return code from server (200)";
        QTest::newRow("500") << "500" << false << int(SyncFileItem::NormalError) << "assembly failed";
    }
    // Uploads 2500000 bytes and checks each request of the sequence before it looks at the result.
    // The MKCOL, the PUTs and the MOVE must be the same in all rows, since the rows differ only in
    // the MOVE's answer and in whether a file is replaced.
    void newUpload()
    {
        QFETCH(QString, answer);
        QFETCH(bool, replacesFile);
        QFETCH(int, status);
        QFETCH(QString, error);
        NgFixture fixture;
        const QByteArray content = patternedContent(2500000);
        fixture.writeLocal(QStringLiteral("big.bin"), content);
        QByteArray oldEtag;
        if (replacesFile) {
            QVERIFY(fixture.tree.addFile(QStringLiteral("big.bin"), "old"));
            // The etag is read before the upload replaces the entry; the item carries it, and the
            // MOVE must send it back as its condition.
            oldEtag = fixture.tree.find(QStringLiteral("big.bin"))->etag;
        }
        if (answer == "async")
            fixture.dav.setUploadCompletion(DavServer::UploadCompletion::Asynchronous);
        if (answer == "no file id")
            fixture.dav.uploads().setMoveAnswer(UploadDirectories::MoveAnswer::WithoutFileId);
        if (answer == "no etag")
            fixture.dav.uploads().setMoveAnswer(UploadDirectories::MoveAnswer::WithoutEtag);
        if (answer == "200" || answer == "500") {
            const int code = answer.toInt();
            // This handler answers the upload's MOVE itself with the code of the row, and the text
            // "assembly failed" has to reach the item's error string in the row for 500.
            fixture.http.router().onPrefix("MOVE", uploadsPrefix, [code](const HttpRequest &) {
                return DavServer::errorResponse(code, "Forced", QStringLiteral("assembly failed"));
            });
        }

        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("big.bin"), replacesFile ? TIDEL_INSTRUCTION_SYNC : TIDEL_INSTRUCTION_NEW);
        // Stays empty for a new file, and the MOVE must then have no If header.
        item->_etag = oldEtag;
        QVERIFY(fixture.run({ item }));
        QCOMPARE(int(item->_status), status);
        // Compares the notes with a list of the same length that holds only ones: at each upload
        // request the propagator had exactly one active entry. An empty list would pass too, but
        // the request counts below rule that out.
        QCOMPARE(fixture.activeEntries, QList<int>(fixture.activeEntries.size(), 1));
        if (!error.isEmpty())
            QVERIFY2(item->_errorString.contains(error), qPrintable(item->_errorString));

        const QList<HttpRequest> mkcols = fixture.requestsOf("MKCOL");
        QCOMPARE(mkcols.size(), 1);
        // The server is told the size of the whole file when the directory is created, before any
        // chunk arrives.
        QCOMPARE(mkcols.first().header("LT-Total-Length"), QByteArray("2500000"));
        const QString directory = mkcols.first().path();
        QVERIFY(QRegularExpression(QStringLiteral("^/remote\\.php/dav/uploads/alice/\\d+$")).match(directory).hasMatch());

        const QList<HttpRequest> puts = fixture.requestsOf("PUT");
        QCOMPARE(puts.size(), 3);
        // A chunk's name is its offset padded with zeros to 16 digits, so sorting by name gives
        // the order in the file.
        const QStringList names { "0000000000000000", "0000000001000000", "0000000002000000" };
        for (int i = 0; i < puts.size(); ++i) {
            QCOMPARE(puts.at(i).path(), directory + '/' + names.at(i));
            QCOMPARE(puts.at(i).header("LT-Chunk-Offset"), QByteArray::number(i * 1000000));
            // Neither a checksum nor a condition belongs to a single chunk; the MOVE carries both
            // for the file as a whole.
            QVERIFY(!puts.at(i).hasHeader("LT-Checksum"));
            QVERIFY(!puts.at(i).hasHeader("If-Match"));
        }

        const QList<HttpRequest> moves = fixture.requestsOf("MOVE");
        QCOMPARE(moves.size(), 1);
        const HttpRequest &move = moves.first();
        // The source of the MOVE is the name .file inside the upload directory, which stands for
        // the joined chunks.
        QCOMPARE(move.path(), directory + QStringLiteral("/.file"));
        QCOMPARE(move.header("Destination"), QByteArray("/remote.php/dav/files/alice/big.bin"));
        QCOMPARE(move.header("LT-Total-Length"), QByteArray("2500000"));
        QCOMPARE(move.header("LT-Total-File-Length"), QByteArray("2500000"));
        QCOMPARE(move.header("LT-Checksum"), sha1Header(content));
        QCOMPARE(move.header("X-LT-Mtime"), QByteArray("1500000000"));
        // If-Match would apply to the address of the request, which is the upload directory. The
        // condition concerns the destination, so it goes into an If header that names the
        // destination's path before the etag.
        QVERIFY(!move.hasHeader("If-Match"));
        if (replacesFile)
            QCOMPARE(move.header("If"), "</remote.php/dav/files/alice/big.bin> ([\"" + oldEtag + "\"])");
        else
            QVERIFY(!move.hasHeader("If"));

        // The checks after this block concern the assembled file and the cleaned-up state, so the
        // rows that fail end here.
        if (status != SyncFileItem::Success) {
            // The upload stays resumable.
            QVERIFY(fixture.journal.getUploadInfo(QStringLiteral("big.bin"))._valid);
            return;
        }
        QVERIFY(fixture.tree.content(QStringLiteral("big.bin")) == content);
        // The MOVE uses up the directory, and the resume record has to go with it; a record left
        // behind would point a later upload at a directory that no longer exists.
        QCOMPARE(fixture.dav.uploads().directories(), QStringList());
        QVERIFY(!fixture.journal.getUploadInfo(QStringLiteral("big.bin"))._valid);
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal.getFileRecord(QStringLiteral("big.bin"), &record) && record.isValid());
        const RemoteTree::Entry *entry = fixture.tree.find(QStringLiteral("big.bin"));
        // The journal must hold the etag and file id the server now has for the file, also when
        // the upload was completed by polling.
        QCOMPARE(record._etag, entry->etag);
        QCOMPARE(record._fileId, fixture.tree.textId(*entry));
        if (answer == "async")
            QVERIFY(fixture.dav.pollCount() > 0);
    }

    // Failures before the MOVE: the item's status and text, and whether the
    // upload stays resumable.
    void failures_data()
    {
        // The puts column is the number of chunk requests that may reach the server: 0 if the
        // directory is refused, and 1 in the other rows, because the upload stops before its
        // second chunk.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("puts");
        QTest::addColumn<bool>("resumable");
        // The resume record is valid even though no directory was created, so it does not prove
        // that there is one. A later attempt has to cope with a listing answered by 404, which is
        // a row of the resume test.
        QTest::newRow("directory refused") << "mkcol" << int(SyncFileItem::NormalError) << "refused" << 0 << true;
        QTest::newRow("chunk refused") << "put" << int(SyncFileItem::NormalError) << "chunk refused" << 1 << true;
        QTest::newRow("file changed between chunks") << "changed" << int(SyncFileItem::SoftError) << "Local file changed during sync." << 1 << true;
        QTest::newRow("file removed between chunks") << "removed" << int(SyncFileItem::SoftError) << "The local file was removed during sync." << 1 << true;
    }
    // Builds the propagator by hand instead of calling run, because the handler that changes the
    // local file needs it as its context before the item starts.
    void failures()
    {
        QFETCH(QString, failure);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(int, puts);
        QFETCH(bool, resumable);
        NgFixture fixture;
        const QByteArray content = patternedContent(2500000);
        const QString path = fixture.local.filePath(QStringLiteral("big.bin"));
        fixture.writeLocal(QStringLiteral("big.bin"), content);
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("big.bin"));
        if (failure == "mkcol")
            fixture.dav.uploads().setMkcolStatus(403);
        if (failure == "put") {
            fixture.http.router().onPrefix("PUT", uploadsPrefix, [](const HttpRequest &) {
                return DavServer::errorResponse(500, "Forced", QStringLiteral("chunk refused"));
            });
        }
        fixture.makePropagator();
        // The signal comes at the start of a request, so the file is changed or removed while the
        // first chunk is still on its way. That chunk may finish; the problem must be noticed
        // before the next one is sent.
        QObject::connect(&fixture.http, &TestServer::requestStarted, fixture.propagator.get(), [&](const HttpRequest &head) {
            if (head.verb != "PUT")
                return;
            // The content and size stay the same and only the modification time moves, to
            // 1600000000, so the time alone must be enough to stop the upload.
            if (failure == "changed")
                fixture.writeLocal(QStringLiteral("big.bin"), content, 1600000000);
            if (failure == "removed")
                QFile::remove(path);
        });
        QSignalSpy finished(fixture.propagator.get(), &LanternaPropagator::finished);
        fixture.propagator->start({ item });
        QVERIFY(finished.wait(30000));
        QCOMPARE(int(item->_status), status);
        QVERIFY2(item->_errorString.contains(error), qPrintable(item->_errorString));
        QCOMPARE(fixture.requestsOf("PUT").size(), puts);
        // Without a MOVE nothing is assembled, so the incomplete file must not show up in the
        // remote tree.
        QCOMPARE(fixture.requestsOf("MOVE").size(), 0);
        QVERIFY(!fixture.tree.exists(QStringLiteral("big.bin")));
        QCOMPARE(fixture.journal.getUploadInfo(QStringLiteral("big.bin"))._valid, resumable);
        // The item ends with a soft error, and the changed file needs another sync run, which the
        // propagator has to ask for.
        if (failure == "changed")
            QVERIFY(fixture.propagator->isFollowUpNeeded());
    }

    // A later attempt at an unchanged file continues in the directory of the
    // resume record; anything that does not fit starts a new one. Only a direct
    // child with a 16-digit name and a length of 1 .. the file's size is a chunk:
    // whatever else a broken listing shows is deleted, or the directory is left.
    void resume_data()
    {
        QTest::addColumn<QStringList>("listing"); // empty: the server's own listing
        QTest::addColumn<Chunks>("serverChunks"); // empty list and no directory: "404"
        QTest::addColumn<bool>("directoryExists");
        // Added to the size in the resume record: 1 makes it 25000001 for a file of 25000000
        // bytes, so the record no longer fits.
        QTest::addColumn<qint64>("recordSizeDelta");
        QTest::addColumn<bool>("recordChecksumMatches");
        QTest::addColumn<QString>("undeletableChunk");
        QTest::addColumn<bool>("newDirectory");
        QTest::addColumn<QStringList>("deleted"); // "" is the old directory itself
        QTest::addColumn<QList<qint64>>("putOffsets");
        const QString c0 = QStringLiteral("0000000000000000");
        const QString c10 = QStringLiteral("0000000010000000");
        const QString c20 = QStringLiteral("0000000020000000");
        // 25000000 bytes in chunks of 10000000 start at these three offsets, and the last chunk
        // holds only 5000000 bytes.
        const QList<qint64> all { 0, 10000000, 20000000 };
        const QList<qint64> afterFirst { 10000000, 20000000 };
        const QString d = QStringLiteral("4711/");
        QTest::newRow("listing answered 404") << QStringList {} << Chunks {} << false << qint64(0) << true << "" << true << QStringList {} << all;
        // The record does not fit, so the old directory is deleted as a whole, shown by the empty
        // name, and the file goes up again from 0.
        QTest::newRow("another size") << QStringList {} << Chunks { { c0, 10000000 } } << true << qint64(1) << true << "" << true << QStringList { "" } << all;
        QTest::newRow("chunks at 0 and 10M reused") << QStringList {} << Chunks { { c0, 10000000 }, { c10, 10000000 } } << true << qint64(0) << true << ""
                                                 << false << QStringList {} << QList<qint64> { 20000000 };
        // Nothing covers the bytes from 10000000 to 20000000, so the chunks to keep end after the
        // first one. The entry at 20000000 would also run to 30000000, past the end of the file.
        // It is deleted and the upload goes on from 10000000.
        QTest::newRow("chunks at 0 and 20M: the second is deleted")
            << QStringList {} << Chunks { { c0, 10000000 }, { c20, 10000000 } } << true << qint64(0) << true << "" << false << QStringList { c20 }
            << QList<qint64> { 10000000, 20000000 };
        // The third chunk starts at 20000000 and is 6000000 long, which is 1000000 more than the
        // file has left. The first two are kept and only the last range is sent again.
        QTest::newRow("chunk longer than its range") << QStringList {} << Chunks { { c0, 10000000 }, { c10, 10000000 }, { c20, 6000000 } } << true
                                                     << qint64(0) << true << "" << false << QStringList { c20 } << QList<qint64> { 20000000 };
        QTest::newRow("entry that is no number") << QStringList {} << Chunks { { c0, 10000000 }, { "stray", 3 } } << true << qint64(0)
                                                 << true << "" << false << QStringList { "stray" } << afterFirst;
        // Another name for an offset would be joined into the file beside the chunk.
        QTest::newRow("second name for one offset")
            << QStringList {} << Chunks { { c0, 10000000 }, { c10, 10000000 }, { "10000000", 10000000 } } << true << qint64(0) << true
            << "" << false << QStringList { "10000000" } << QList<qint64> { 20000000 };
        // Broken listings of a directory holding the chunks at 0 and 10M.
        const Chunks held { { c0, 10000000 }, { c10, 10000000 } };
        // None of these lengths is usable for the chunk at 10000000: two are negative, one is 0,
        // one is missing, and 25000001 is one more than the file's size. The entry is deleted each
        // time and its range is sent again, although the server really holds a good chunk there.
        for (const QString &length : { QStringLiteral("-10000000"), QStringLiteral("-9223372036854775808"), QStringLiteral("0"),
                 QStringLiteral("-"), QStringLiteral("25000001") }) {
            QTest::addRow("listed length %s", qPrintable(length))
                << QStringList { d + c0 + " 10000000", d + c10 + ' ' + length } << held << true << qint64(0) << true << "" << false
                << QStringList { c10 } << afterFirst;
        }
        // The name has the right form and the length is right too, so only the resource type shows
        // that this is no chunk.
        QTest::newRow("listed folder with a chunk's name")
            << QStringList { d + c0 + " 10000000", d + c10 + "/ 10000000" } << held << true << qint64(0) << true << "" << false
            << QStringList { c10 } << afterFirst;
        // The last entry has a chunk's name but lies one level deeper. The upload does not pick
        // single entries out of such a listing; it deletes the whole directory and begins a new
        // one.
        QTest::newRow("listed entry below a sub-folder")
            << QStringList { d + c0 + " 10000000", d + "sub/ -", d + "sub/" + c10 + " 10000000" } << held << true << qint64(0) << true
            << "" << true << QStringList { "" } << all;
        // Not inside the directory: neither a chunk nor anything to delete.
        QTest::newRow("listed sibling directory")
            << QStringList { d + c0 + " 10000000", "47110/" + c10 + " 10000000" } << Chunks { { c0, 10000000 } } << true << qint64(0)
            << true << "" << false << QStringList {} << afterFirst;
        // The file was rewritten with the same size and time: its old chunks hold other bytes.
        QTest::newRow("same size and time, another checksum") << QStringList {} << Chunks { { c0, 10000000 }, { c10, 10000000 } } << true << qint64(0)
                                                              << false << "" << true << QStringList { "" } << all;
        // Chunks were taken over, then a stale one could not be deleted: the new
        // directory receives the whole file again.
        QTest::newRow("stale chunk cannot be deleted") << QStringList {} << Chunks { { c0, 10000000 }, { c10, 10000000 }, { c20, 6000000 } } << true
                                                       << qint64(0) << true << c20 << true << QStringList { c20 } << all;
    }
    // Puts chunks and a resume record for directory 4711 in place, runs the upload once, and
    // compares the deletions, the directory used, the chunk offsets and the final content with the
    // row.
    void resume()
    {
        QFETCH(QStringList, listing);
        QFETCH(Chunks, serverChunks);
        QFETCH(bool, directoryExists);
        QFETCH(qint64, recordSizeDelta);
        QFETCH(bool, recordChecksumMatches);
        QFETCH(QString, undeletableChunk);
        QFETCH(bool, newDirectory);
        QFETCH(QStringList, deleted);
        QFETCH(QList<qint64>, putOffsets);
        NgFixture fixture;
        // Replaces the fixture's 1000000, because the offsets and chunk lengths in the rows are
        // made for chunks of 10000000 bytes.
        fixture.options._initialChunkSize = 10000000;
        // The content is checked here, not by the server: a mix of old and new bytes must show.
        fixture.dav.setChecksumVerification(DavServer::ChecksumVerification::Disabled);
        const QByteArray content = patternedContent(25000000);
        // Has the same length as the new content but other bytes, so a chunk that is wrongly taken
        // over shows up in the final comparison.
        const QByteArray oldContent = patternedContent(25000000, 1);
        fixture.writeLocal(QStringLiteral("big.bin"), content);
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("big.bin"));

        const quint32 oldId = 4711;
        const QString oldDirectory = uploadsPrefix + QString::number(oldId);
        if (directoryExists) {
            QVERIFY(fixture.dav.uploads().createDirectory(QString::number(oldId), content.size()));
            for (const auto &[name, size] : serverChunks) {
                bool isOffset = false;
                // Tells a name that is an offset from one such as "stray", which has no place in
                // the file and gets only filler bytes.
                const qint64 offset = name.toLongLong(&isOffset);
                const QByteArray &source = recordChecksumMatches ? content : oldContent;
                // mid stops at the end of the file: at offset 20000000 with size 6000000 it
                // returns 5000000 bytes, and the next line adds 1000000 filler bytes to reach the
                // length the row asks for.
                QByteArray chunk = isOffset ? source.mid(offset, size) : QByteArray();
                chunk.append(QByteArray(size - chunk.size(), 's')); // past the file's end: a chunk too long
                QVERIFY(fixture.dav.uploads().addChunk(QString::number(oldId), name, chunk));
            }
        }
        if (!undeletableChunk.isEmpty())
            fixture.dav.uploads().setFailingChunkDelete(undeletableChunk);
        // The record carries the checksum of the same content the stored chunks were cut from, so
        // record and chunks agree with each other and only the local file may differ.
        SyncJournalDb::UploadInfo record = fixture.resumeRecord(item, oldId, recordChecksumMatches ? sha1Header(content) : sha1Header(oldContent));
        record._size += recordSizeDelta;
        fixture.journal.setUploadInfo(item->_file, record);
        // The record has to be in the journal before the run starts, since the upload decides from
        // it whether to resume.
        fixture.journal.commit(QStringLiteral("test"));
        if (!listing.isEmpty())
            fixture.http.enqueueResponse(scriptedListing(QString::number(oldId), listing));

        QVERIFY(fixture.run({ item }));
        // The prepared listing was queued without a path, so this makes sure that the first
        // request was the listing and not something else that would have used the answer up.
        if (!listing.isEmpty())
            QCOMPARE(fixture.http.requests().first().verb, QByteArray("PROPFIND"));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(fixture.tree.content(QStringLiteral("big.bin")) == content);
        QCOMPARE(fixture.activeEntries, QList<int>(fixture.activeEntries.size(), 1));

        QStringList deletedNames;
        for (const HttpRequest &request : fixture.requestsOf("DELETE")) {
            // A deletion must stay inside the old directory. The name is what follows the
            // directory and its slash; for the directory itself nothing is left, which gives the
            // empty name used in the rows.
            QVERIFY(request.path().startsWith(oldDirectory));
            deletedNames.append(request.path().mid(oldDirectory.size() + 1));
        }
        QCOMPARE(deletedNames, deleted);
        const QList<HttpRequest> mkcols = fixture.requestsOf("MKCOL");
        QCOMPARE(mkcols.size(), newDirectory ? 1 : 0);
        // A new upload must not take the old id again, or its chunks would be mixed with whatever
        // is left in that directory.
        if (newDirectory)
            QVERIFY(mkcols.first().path() != oldDirectory);
        QCOMPARE(fixture.putOffsets(), putOffsets);
        const QString usedDirectory = newDirectory ? mkcols.first().path() : oldDirectory;
        // The slash is part of the comparison, so a directory like 47110 would not pass for 4711.
        for (const HttpRequest &put : fixture.requestsOf("PUT"))
            QVERIFY(put.path().startsWith(usedDirectory + '/'));
        // value(0) gives an empty request if there was no MOVE, so the next comparison fails in a
        // readable way where first() would break on an empty list.
        const HttpRequest move = fixture.requestsOf("MOVE").value(0);
        QCOMPARE(move.path(), usedDirectory + "/.file");
        // The total is the size of the whole file, also when most of its chunks were there from
        // the earlier attempt.
        QCOMPARE(move.header("LT-Total-Length"), QByteArray("25000000"));
        // Whatever the old directory still holds (an undeletable chunk, a stray
        // entry) stays there; the new one was used up by the MOVE.
        QCOMPARE(fixture.dav.uploads().directories().contains(QString::number(oldId)),
            directoryExists && newDirectory && !undeletableChunk.isEmpty());
    }

    // An upload of exactly the initial chunk size fits one PUT; only larger files
    // use an upload directory, and only when the server offers them.
    void createJobChoosesTheScheme_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("serverOffersDirectories");
        QTest::addColumn<bool>("directoryUpload");
        // The limit itself still belongs to the single PUT: 1000000 bytes go up in one request,
        // and 1000001 need a directory.
        QTest::newRow("exactly the initial chunk size") << qint64(1000000) << true << false;
        QTest::newRow("one byte more") << qint64(1000001) << true << true;
        QTest::newRow("one byte more, old server") << qint64(1000001) << false << false;
    }
    // Asks the propagator for a job and looks only at its class. Nothing is started, so neither a
    // local file nor a server answer is needed.
    void createJobChoosesTheScheme()
    {
        QFETCH(qint64, size);
        QFETCH(bool, serverOffersDirectories);
        QFETCH(bool, directoryUpload);
        NgFixture fixture;
        if (!serverOffersDirectories)
            fixture.account->setCapabilities({});
        fixture.makePropagator();
        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("f");
        item->_instruction = TIDEL_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Up;
        item->_type = ItemTypeFile;
        item->_size = size;
        // createJob returns a plain pointer, and this test owns the job because it never starts
        // it. Declared after the fixture, the job is destroyed before the propagator.
        std::unique_ptr<PropagateItemJob> job(fixture.propagator->createJob(item));
        // The two checks together also catch a null job, since one of the two casts has to succeed
        // in each row.
        QCOMPARE(qobject_cast<PropagateUploadFileNG *>(job.get()) != nullptr, directoryUpload);
        QCOMPARE(qobject_cast<PropagateUploadFileV1 *>(job.get()) != nullptr, !directoryUpload);
    }

    void chunkSizeAdaptation_data()
    {
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("chunkLength");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<qint64>("target");
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("next");
        // The expected size is the mean of the current size and the size that would have met the
        // target: 12345678 * 60000 / 30001 is 24690532, and the mean with 10000000 is 17345266.
        // The divisor is the elapsed time plus one.
        QTest::newRow("faster than the target") << qint64(10000000) << qint64(12345678) << qint64(30000) << qint64(60000)
                                                << qint64(1000000) << qint64(100000000) << qint64(17345266);
        // The same calculation shrinks the size: 1000000 * 60000 / 100001 is 599994, and the mean
        // with 10000000 is 5299997.
        QTest::newRow("slower than the target") << qint64(10000000) << qint64(1000000) << qint64(100000) << qint64(60000)
                                                << qint64(1000000) << qint64(100000000) << qint64(5299997);
        // Without a positive target there is nothing to adapt to, so the current size comes back
        // unchanged, here and in the next row.
        QTest::newRow("no target") << qint64(10000000) << qint64(1000000) << qint64(1) << qint64(0) << qint64(1000000)
                                   << qint64(100000000) << qint64(10000000);
        QTest::newRow("negative target") << qint64(10000000) << qint64(1000000) << qint64(1) << qint64(-5) << qint64(1000000)
                                         << qint64(100000000) << qint64(10000000);
        // An elapsed time of 0 must not lead to a division by zero; the plus one in the divisor
        // takes care of it. The result is far above the limit and is cut to 100000000.
        QTest::newRow("capped at the maximum") << qint64(100000000) << qint64(100000000) << qint64(0) << qint64(60000)
                                               << qint64(1000000) << qint64(100000000) << qint64(100000000);
        // The mean would be 549999, which is below the minimum, so 1000000 is returned.
        QTest::newRow("raised to the minimum") << qint64(1000000) << qint64(1000000) << qint64(600000) << qint64(60000)
                                               << qint64(1000000) << qint64(100000000) << qint64(1000000);
        // With contradictory limits the minimum wins: the mean of about 10000000 ends up at
        // 50000000, although the maximum is 20000000.
        QTest::newRow("minimum above the maximum") << qint64(10000000) << qint64(10000000) << qint64(60000) << qint64(60000)
                                                   << qint64(50000000) << qint64(20000000) << qint64(50000000);
    }
    // adaptedChunkSize is called without an object and gets everything it uses as arguments, so
    // this test needs neither a propagator nor a server.
    void chunkSizeAdaptation()
    {
        QFETCH(qint64, current);
        QFETCH(qint64, chunkLength);
        QFETCH(qint64, elapsed);
        QFETCH(qint64, target);
        QFETCH(qint64, minimum);
        QFETCH(qint64, maximum);
        QFETCH(qint64, next);
        SyncOptions options;
        options._targetChunkUploadDuration = target;
        options._minChunkSize = minimum;
        options._maxChunkSize = maximum;
        QCOMPARE(PropagateUploadFileNG::adaptedChunkSize(current, chunkLength, elapsed, options), next);
    }

    // The adapted size lives in the propagator, where every later chunk of the
    // run reads it. Options asking for a chunk size of 0 still upload.
    void chunkSizeAdaptsAndIsNeverZero()
    {
        NgFixture fixture;
        // Taken literally, a size of 0 would give chunks that never move the upload forward, so
        // the default of 10000000 has to step in.
        fixture.options._initialChunkSize = 0;
        fixture.options._minChunkSize = 0;
        // For the remaining 15000000 bytes to fit one chunk, the mean of 10000000 and the measured
        // size must reach 15000000. That holds as long as the first chunk takes less than about 30
        // seconds.
        fixture.options._targetChunkUploadDuration = 60000;
        const QByteArray content = patternedContent(25000000);
        fixture.writeLocal(QStringLiteral("big.bin"), content);
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("big.bin"));
        QVERIFY(fixture.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(fixture.tree.content(QStringLiteral("big.bin")) == content);
        // The first chunk has the default size; on loopback it takes far less than
        // a minute, so the rest goes up as one larger chunk.
        QCOMPARE(fixture.putOffsets(), (QList<qint64> { 0, 10000000 }));
        // The larger size must be readable from the propagator after the run, which shows that it
        // is not kept in the upload job.
        QVERIFY(fixture.propagator->currentChunkSize() > 10000000);
    }

    // A Deferred abort lets a MOVE that is on its way complete; with the abort
    // flag set, a finished chunk starts no other.
    void abortDuringUpload_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("during the MOVE") << QByteArray("MOVE");
        QTest::newRow("during a chunk") << QByteArray("PUT");
    }
    // Both rows trigger the abort when the chosen request arrives, but they end differently: the
    // MOVE row must succeed, while the chunk row must stop after one PUT and leave no remote file.
    void abortDuringUpload()
    {
        QFETCH(QByteArray, verb);
        NgFixture fixture;
        const QByteArray content = patternedContent(2500000);
        fixture.writeLocal(QStringLiteral("big.bin"), content);
        const SyncFileItemPtr item = fixture.uploadItem(QStringLiteral("big.bin"));
        // The delay keeps the answer back for half a second, so the abort is in effect while the
        // request is still open.
        fixture.http.faults().add(Fault::delay(500), FaultInjector::Matcher([verb](const HttpRequest &request) {
            return request.verb == verb && request.path().startsWith(uploadsPrefix);
        }));
        fixture.makePropagator();
        LanternaPropagator *propagator = fixture.propagator.get();
        QObject::connect(&fixture.http, &TestServer::requestStarted, propagator, [propagator, verb](const HttpRequest &head) {
            // The second condition makes the handler act once; a later request with the same verb
            // does not abort again.
            if (head.verb != verb || propagator->isAbortRequested())
                return;
            if (verb == "MOVE")
                propagator->requestAbort();
            else
                propagator->raiseAbortFlag(); // the flag alone: the chunk itself completes
        });
        QSignalSpy finished(propagator, &LanternaPropagator::finished);
        propagator->start({ item });

        if (verb == "MOVE") {
            QVERIFY(finished.wait(4000)); // before the abort's grace period ends
            QCOMPARE(item->_status, SyncFileItem::Success);
            QVERIFY(fixture.tree.content(QStringLiteral("big.bin")) == content);
            // The journal record has to be written as well although the abort is under way;
            // otherwise the journal would not know of a file that is already on the server.
            SyncJournalFileRecord record;
            QVERIFY(fixture.journal.getFileRecord(QStringLiteral("big.bin"), &record) && record.isValid());
            return;
        }
        // No request is in flight before the upload starts or between two of its steps either, so
        // the wait also asks for a PUT in the log.
        QVERIFY(QTest::qWaitFor([&fixture] { return fixture.http.requestsInFlight() == 0 && !fixture.requestsOf("PUT").isEmpty(); }, 5000));
        // Gives the event loop time in which a second chunk would arrive if the flag were ignored.
        // Without the abort this file would need three PUTs.
        QTest::qWait(300);
        QCOMPARE(fixture.requestsOf("PUT").size(), 1);
        QCOMPARE(fixture.requestsOf("MOVE").size(), 0);
        // Raising the flag does not end the run by itself, so the test calls the timeout directly.
        // The signal is counted right after the call, without another wait, so the run must have
        // ended by the time it returns.
        propagator->abortTimeout();
        QCOMPARE(finished.count(), 1);
        QVERIFY(!fixture.tree.exists(QStringLiteral("big.bin")));
    }
};

QTEST_GUILESS_MAIN(TestUploadsNg)
#include "testuploadsng.moc"
