// Item jobs whose server request goes away before it has answered: every kind of
// item ends once, and the run ends with it.

#include "abstractnetworkjob.h"
#include "propagateitemjob.h"
#include "syncfileitemtext.h"
#include "uploaddirectories.h"
#include "uploadfixture.h"

using namespace LNT;
using namespace LNT::Test;

namespace {

// Names the upload directory on the server and fills the transfer id of the resume record. The two
// must agree, or the resumed upload would not list this directory.
const quint32 oldTransferId = 4711;

/// The requests of the running item jobs that are waiting for an answer to `verb`.
QList<AbstractNetworkJob *> waitingRequests(const LanternaPropagator &propagator, const QByteArray &verb)
{
    QList<AbstractNetworkJob *> found;
    for (PropagateItemJob *itemJob : propagator.activeJobs()) {
        // findChildren searches the whole object tree below a job, so a request turns up twice if
        // one active job lies below another. The contains check keeps it once, because the caller
        // deletes each pointer in the list.
        for (AbstractNetworkJob *request : itemJob->findChildren<AbstractNetworkJob *>()) {
            // A request without a reply, or one whose reply has finished, is not waiting for
            // anything and is left out.
            QNetworkReply *reply = request->reply();
            if (reply && reply->isRunning() && requestVerb(*reply) == verb && !found.contains(request))
                found.append(request);
        }
    }
    return found;
}

// Counts what has reached the server, while waitingRequests looks at the client's side. The test
// needs both numbers to be right before it deletes anything.
int receivedRequests(const TestServer &server, const QByteArray &verb)
{
    int count = 0;
    for (const HttpRequest &request : server.requests())
        count += request.verb == verb ? 1 : 0;
    return count;
}

} // namespace

class TestLostRequests : public QObject
{
    Q_OBJECT

private slots:
    // The server never answers one kind of request; the test deletes the waiting
    // requests, as an owner tearing them down would. The item must not wait for
    // ever: it ends with SoftError, once, and leaves no entry among the active jobs.
    void requestDestroyedBeforeItsAnswer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("lostVerb");
        // How many requests with the lost verb one item has open at the same time.
        QTest::addColumn<int>("lostRequests");
        QTest::newRow("remote delete of a file") << "delete file" << QByteArray("DELETE") << 1;
        QTest::newRow("remote delete of a folder: its etag check") << "delete folder" << QByteArray("PROPFIND") << 1;
        QTest::newRow("remote mkdir") << "mkdir" << QByteArray("MKCOL") << 1;
        QTest::newRow("remote move") << "move" << QByteArray("MOVE") << 1;
        QTest::newRow("download") << "download" << QByteArray("GET") << 1;
        QTest::newRow("upload in one PUT") << "upload v1" << QByteArray("PUT") << 1;
        QTest::newRow("upload completed later: its poll") << "upload v1 polled" << QByteArray("GET") << 1;
        // The "upload ng" rows differ only in the verb left unanswered: with MKCOL the upload
        // stops before any chunk, with PUT at its first chunk, with MOVE after all chunks.
        QTest::newRow("upload directory: its creation") << "upload ng" << QByteArray("MKCOL") << 1;
        QTest::newRow("upload directory: a chunk") << "upload ng" << QByteArray("PUT") << 1;
        QTest::newRow("upload directory: the final MOVE") << "upload ng" << QByteArray("MOVE") << 1;
        QTest::newRow("upload directory: its listing") << "upload ng resume" << QByteArray("PROPFIND") << 1;
        QTest::newRow("upload directory: two stale entries deleted together") << "upload ng resume" << QByteArray("DELETE") << 2;
    }
    // Prepares the remote tree, the local file and the item for the kind, silences one verb, and
    // starts the run. Once the expected requests hang, it deletes them and checks that the item
    // and the run end exactly once.
    void requestDestroyedBeforeItsAnswer()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, lostVerb);
        QFETCH(int, lostRequests);

        UploadFixture fixture;
        fixture.account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot());
        fixture.account->setDavUser(QStringLiteral("alice"));
        // With 1000-byte chunks the 2500 bytes of big.bin need an upload directory and three PUTs,
        // at 0, 1000 and 2000. A target duration of 0 keeps that size fixed.
        fixture.options._initialChunkSize = 1000;
        fixture.options._minChunkSize = 1000;
        fixture.options._targetChunkUploadDuration = 0;

        SyncFileItemPtr item;
        if (kind == "delete file") {
            QVERIFY(fixture.tree.addFile(QStringLiteral("gone"), "x"));
            item = itemFromText(QStringLiteral("gone REMOVE Up"));
            item->_etag = fixture.tree.find(QStringLiteral("gone"))->etag;
        } else if (kind == "delete folder") {
            QVERIFY(fixture.tree.addFolder(QStringLiteral("D")));
            item = itemFromText(QStringLiteral("D REMOVE Up dir"));
            item->_etag = fixture.tree.find(QStringLiteral("D"))->etag;
        } else if (kind == "mkdir") {
            QVERIFY(QDir(fixture.local.path()).mkdir(QStringLiteral("N")));
            item = itemFromText(QStringLiteral("N NEW Up dir"));
        } else if (kind == "move") {
            // A local rename that has not reached the server yet: the remote file is still called
            // a, while b already exists locally.
            QVERIFY(fixture.tree.addFile(QStringLiteral("a"), "x"));
            QVERIFY(fixture.writeLocal(QStringLiteral("b"), "x") > 0);
            item = itemFromText(QStringLiteral("a RENAME Up ->b"));
        } else if (kind == "download") {
            QVERIFY(fixture.tree.addFile(QStringLiteral("d.txt"), "remote content"));
            const RemoteTree::Entry *entry = fixture.tree.find(QStringLiteral("d.txt"));
            item = itemFromText(QStringLiteral("d.txt NEW Down"));
            item->_etag = entry->etag;
            item->_size = entry->size;
            item->_modtime = entry->modificationTime;
        } else if (kind.startsWith("upload v1")) {
            if (kind == "upload v1 polled")
                fixture.dav.setUploadCompletion(DavServer::UploadCompletion::Asynchronous);
            QVERIFY(fixture.writeLocal(QStringLiteral("u.txt"), "hello") > 0);
            item = fixture.uploadItem(QStringLiteral("u.txt"));
        } else {
            fixture.account->setCapabilities(
                { { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") } } } });
            const QByteArray content = patternedContent(2500);
            QVERIFY(fixture.writeLocal(QStringLiteral("big.bin"), content) > 0);
            item = fixture.uploadItem(QStringLiteral("big.bin"), TIDEL_INSTRUCTION_SYNC);
            if (kind == "upload ng resume") {
                // An interrupted upload of the same file whose directory holds two
                // entries that are no chunks: both are deleted before the upload goes on.
                const QString directory = QString::number(oldTransferId);
                QVERIFY(fixture.dav.uploads().createDirectory(directory, content.size()));
                QVERIFY(fixture.dav.uploads().addChunk(directory, QStringLiteral("stray-1"), "s"));
                QVERIFY(fixture.dav.uploads().addChunk(directory, QStringLiteral("stray-2"), "s"));
                SyncJournalDb::UploadInfo info;
                // Size and modification time are copied from the item so that the record fits the
                // file. With another size the upload would start in a new directory, and the two
                // DELETEs this row waits for would not come.
                info._valid = true;
                info._transferid = oldTransferId;
                info._size = item->_size;
                info._modtime = item->_modtime;
                fixture.journal.setUploadInfo(item->_file, info);
                QVERIFY(fixture.journal.commit(QStringLiteral("test")));
            }
        }
        QVERIFY(item);

        // Always keeps the fault in place for every matching request, so a repeated attempt would
        // get no answer either.
        fixture.http.faults().add(
            Fault::noAnswer(), [lostVerb](const HttpRequest &request) { return request.verb == lostVerb; }, FaultInjector::Always);
        fixture.makePropagator();
        LanternaPropagator &propagator = *fixture.propagator;
        QSignalSpy finished(&propagator, &LanternaPropagator::finished);
        propagator.start({ item });

        // In the last row both DELETEs must have arrived and be waiting before the deletion;
        // otherwise it would catch only one of them.
        QTRY_COMPARE_WITH_TIMEOUT(receivedRequests(fixture.http, lostVerb), lostRequests, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(waitingRequests(propagator, lostVerb).size(), lostRequests, 20000);
        // Nothing may have completed yet, so the end checked below can only follow from the
        // deletion.
        QVERIFY(fixture.completed.isEmpty());
        qDeleteAll(waitingRequests(propagator, lostVerb));

        // The deletion may already have ended the run inside qDeleteAll. Waiting for a signal that
        // has been emitted would then time out, so the count is looked at first.
        QVERIFY(finished.count() == 1 || finished.wait(20000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(fixture.completed.size(), 1);
        QCOMPARE(fixture.completed.first(), item);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("The request to the server ended without an answer."));
        QVERIFY(propagator.activeJobs().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLostRequests)
#include "testlostrequests.moc"
