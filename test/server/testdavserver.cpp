/*
 * Drives a WebDAV test server over real HTTP and checks that its answers, its tree of entries and
 * its storage folder agree. A test usually makes its own FamilyTestServer, fills `server.tree`,
 * sets knobs on `server.dav`, calls start(), sends requests through send() and compares the
 * returned Answer with the tree. Listings go out through propfindBody() and come back through
 * parseMultistatus(). Some tests leave HTTP out and open several RemoteTree objects over one
 * storage folder, where a later one stands for the server after a restart. The test functions
 * share the network manager alone, so none of them relies on what another left behind.
 */
#include "familytestserver.h"
#include "uploaddirectories.h"

#include "networkjobs/davnamespaces.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QXmlStreamReader>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace LNT;
using namespace LNT::Test;

namespace {
// Outcome of one request, copied out of the reply so that the reply can be deleted before the
// checks run. `error` and `status` are separate: a 404 sets both, while a connection that fails
// before an answer arrives leaves `status` at 0.
struct Answer
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers; ///< lower-case names
    // A header that was not sent reads as an empty array, so a test can compare with an empty
    // expected value, as getWithRanges() does for Content-Range on a 200.
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

/// One multistatus response as a client reads it.
struct Listed
{
    // Kept as written in the XML, percent encoding included, so that tests can check the encoding
    // itself.
    QString href;
    // A property that is present but empty has a key with an empty value. value() gives the same
    // for a missing one, so contains() is needed to tell them apart.
    QMap<QString, QString> found; ///< properties of the 200 propstat, by local name
    // Names from propstats with another status than 200. They come from QMap::keys() and are
    // therefore sorted within a propstat, whatever order the request had; expected lists must be
    // sorted too.
    QStringList notFound;
};

// Reads the XML as a stream. Properties are gathered in `props` while inside a prop element and
// filed at the end of the propstat, because their status may follow them. An href or propstat has
// to lie inside a response, since result.last() needs an entry. Names are compared without their
// namespace. On malformed XML the loop ends at the error and what was read so far is returned, so
// callers check the size or use value(0).
QList<Listed> parseMultistatus(const QByteArray &xml)
{
    QList<Listed> result;
    QXmlStreamReader reader(xml);
    bool inProp = false;
    bool is200 = false;
    QMap<QString, QString> props;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            if (reader.name() == QLatin1String("response")) {
                result.append(Listed());
            } else if (reader.name() == QLatin1String("href")) {
                result.last().href = reader.readElementText();
            } else if (reader.name() == QLatin1String("prop")) {
                inProp = true;
                // A response can hold several propstats. Without a fresh start the names found
                // with status 200 would be filed again under the 404 propstat that follows.
                props.clear();
            } else if (inProp) {
                // Consumes the element up to its end tag, so nested elements are not taken for
                // properties of their own. Their text is joined: a collection inside resourcetype
                // gives an empty string, and two share-type elements with 0 and 3 give "03". Tests
                // that care about the nesting look at the raw body instead.
                props.insert(reader.name().toString(), reader.readElementText(QXmlStreamReader::IncludeChildElements));
            } else if (reader.name() == QLatin1String("status")) {
                // Reached for a status outside a prop element; "HTTP/1.1 404 Not Found" makes it
                // false. The value stays until the propstat ends and decides where its properties
                // go.
                is200 = reader.readElementText().startsWith(QLatin1String("HTTP/1.1 200"));
            }
        } else if (reader.isEndElement()) {
            if (reader.name() == QLatin1String("prop"))
                inProp = false;
            else if (reader.name() == QLatin1String("propstat")) {
                // insert() and += add to what is there, so several propstats of one response add
                // up.
                if (is200)
                    result.last().found.insert(props);
                else
                    result.last().notFound += props.keys();
            }
        }
    }
    return result;
}

// Each property is pasted between "<" and "/>" unescaped, so it has to bring a declared prefix: d,
// lt or vs. It may also declare its own: `x:y xmlns:x="urn:x"` turns into a complete element with
// that namespace, which propfindKnobs() uses to ask for a property the server does not know.
QByteArray propfindBody(const QList<QByteArray> &properties)
{
    QByteArray body = "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\" xmlns:lt=\"" + familyNamespaceUri + "\" xmlns:vs=\""
        + siblingNamespaceUri + "\"><d:prop>";
    for (const QByteArray &property : properties)
        body += '<' + property + "/>";
    return body + "</d:prop></d:propfind>";
}
} // namespace

// The family-dialect test server's own behaviour, checked with Qt's plain client.
class TestDavServer : public QObject
{
    Q_OBJECT

    QNetworkAccessManager _manager;

    // Sends one request and blocks until it has finished, or for 30 seconds at most. After a
    // timeout the reply is read as it stands, so a missing answer shows up as status 0 in the
    // caller's comparison. `headers` are set after the authorization and replace it if they bring
    // the same name. Tests of missing or wrong credentials pass false for `authenticate`, so that
    // nothing is added behind their back.
    Answer send(FamilyTestServer &server, const QByteArray &verb, const QUrl &url, const QByteArray &body = {},
        const HttpHeaderList &headers = {}, bool authenticate = true)
    {
        QNetworkRequest request(url);
        if (authenticate)
            request.setRawHeader("Authorization", server.authorization());
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        // HEAD through its own call: as a custom verb Qt's client would wait for a body.
        QNetworkReply *reply = verb == "HEAD" ? _manager.head(request) : _manager.sendCustomRequest(request, verb, body);
        // A reply that has already finished emits no further signal; waiting for it would last the
        // full 30 seconds. wait() runs an event loop, which the network classes need to make
        // progress.
        if (!reply->isFinished()) {
            QSignalSpy finished(reply, &QNetworkReply::finished);
            finished.wait(30000);
        }
        Answer answer;
        answer.error = reply->error();
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        // Header names are case-insensitive in HTTP. They are stored in lower case to match the
        // lookup in Answer::header().
        for (const auto &[name, value] : reply->rawHeaderPairs())
            answer.headers.insert(name.toLower(), value);
        // The reply belongs to the shared manager and would otherwise live as long as it does.
        // Control is back from the event loop here, so none of the reply's own signals is being
        // delivered.
        delete reply;
        return answer;
    }

    // `path` is relative to the webdav root, and an empty one means the root itself. `depth` is
    // sent as given.
    Answer propfind(FamilyTestServer &server, const QString &path, const QByteArray &depth, const QList<QByteArray> &properties)
    {
        return send(server, "PROPFIND", server.dav.webDavUrl(path), propfindBody(properties), { { "Depth", depth } });
    }

    // The tree keeps etags without quotes while headers and getetag carry them in quotes, hence
    // the '"' put around the result in comparisons. The path has to exist: find() gives null for
    // an unknown one.
    QByteArray etagOf(FamilyTestServer &server, const QString &path) { return server.tree.find(path)->etag; }

    // a/b/f.txt, a/b/other.txt, c/g.txt
    static void fillFixture(RemoteTree &tree)
    {
        QVERIFY(tree.addFolder(QStringLiteral("a")));
        QVERIFY(tree.addFolder(QStringLiteral("a/b")));
        QVERIFY(tree.addFile(QStringLiteral("a/b/f.txt"), "0123456789"));
        QVERIFY(tree.addFile(QStringLiteral("a/b/other.txt"), "other"));
        QVERIFY(tree.addFolder(QStringLiteral("c")));
        QVERIFY(tree.addFile(QStringLiteral("c/g.txt"), "g"));
    }

private slots:
    // `changed` names the watched paths whose etag has to differ after the request; "" is the
    // root. A row covers watched paths alone, so "put new" lists the folders above the new file
    // but not the file. A property change by PROPPATCH renews no etag.
    void changesRenewEtagsUpTheTree_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("changed");
        const QString none;
        QTest::newRow("put new") << QByteArray("PUT") << "a/b/new.txt" << none << 201 << QStringList { "", "a", "a/b" };
        QTest::newRow("put over") << QByteArray("PUT") << "a/b/f.txt" << none << 204 << QStringList { "", "a", "a/b", "a/b/f.txt" };
        QTest::newRow("mkcol") << QByteArray("MKCOL") << "a/d" << none << 201 << QStringList { "", "a" };
        QTest::newRow("delete") << QByteArray("DELETE") << "a/b/other.txt" << none << 204 << QStringList { "", "a", "a/b" };
        // The moved file keeps its etag; both parent chains change.
        QTest::newRow("move") << QByteArray("MOVE") << "a/b/f.txt" << "c/f.txt" << 201 << QStringList { "", "a", "a/b", "c" };
        QTest::newRow("proppatch") << QByteArray("PROPPATCH") << "c/g.txt" << none << 207 << QStringList {};
    }
    // Compares in both directions: an etag that should have changed and did not fails, and so does
    // one that was renewed without need.
    void changesRenewEtagsUpTheTree()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QString, destination);
        QFETCH(int, status);
        QFETCH(QStringList, changed);
        FamilyTestServer server;
        fillFixture(server.tree);
        QVERIFY(server.start());
        // "a/b/other.txt" is left out because the delete row removes it, and the loop after the
        // request expects to find an entry for each watched path.
        const QStringList watched { "", "a", "a/b", "a/b/f.txt", "c", "c/g.txt" };
        QMap<QString, QByteArray> before;
        QMap<QString, qint64> ids;
        // Values are copied out before the request, since the entries in the tree are what the
        // request changes.
        for (const QString &watchedPath : watched) {
            before.insert(watchedPath, etagOf(server, watchedPath));
            ids.insert(watchedPath, server.tree.find(watchedPath)->fileId);
        }

        HttpHeaderList headers;
        if (!destination.isEmpty())
            headers.append({ "Destination", server.dav.webDavUrl(destination).toEncoded() });
        // PUT over an existing file and PUT of a new one use the same content. MKCOL, DELETE and
        // MOVE go without a body.
        const QByteArray body = verb == "PUT" ? QByteArray("new content")
            : verb == "PROPPATCH" ? QByteArray("<?xml version=\"1.0\" ?><d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop><x xmlns=\"urn:t\">1</x></d:prop></d:set></d:propertyupdate>")
                                  : QByteArray();
        const Answer answer = send(server, verb, server.dav.webDavUrl(path), body, headers);
        QCOMPARE(answer.status, status);

        for (const QString &watchedPath : watched) {
            // A moved file is looked up under its new name. In the move row "a/b/f.txt" is
            // therefore compared with the entry at "c/f.txt", which must have the old etag and the
            // old id.
            const QString now = watchedPath == path && !destination.isEmpty() ? destination : watchedPath;
            const RemoteTree::Entry *entry = server.tree.find(now);
            QVERIFY2(entry, qPrintable(now));
            QCOMPARE(entry->etag != before.value(watchedPath), changed.contains(watchedPath));
            QCOMPARE(entry->fileId, ids.value(watchedPath)); // ids survive PUT over and MOVE
        }
        // Both verbs describe the resulting file in their answer: for a MOVE that is the
        // destination, not the path in the request line.
        if (verb == "PUT" || verb == "MOVE") {
            const QString target = destination.isEmpty() ? path : destination;
            QCOMPARE(answer.header("ETag"), '"' + etagOf(server, target) + '"');
            QCOMPARE(answer.header("LT-FileId"), server.tree.textId(*server.tree.find(target)));
        }
    }

    // Lists one folder at depth 1 and checks the folder, a file and a subfolder in turn. The names
    // hold a space, a non-ASCII letter and a '#', which must be encoded in an href. Times are
    // given explicitly so that the expected dates are fixed: 1700000000 is Tue, 14 Nov 2023
    // 22:13:20 GMT.
    void listsInTheFamilyDialect()
    {
        FamilyTestServer server;
        QVERIFY(server.tree.addFolder(QStringLiteral("a b")));
        QVERIFY(server.tree.addFile(QStringLiteral("a b/café #1.txt"), "12345", 1700000000));
        QVERIFY(server.tree.addFolder(QStringLiteral("a b/sub")));
        QVERIFY(server.tree.addFile(QStringLiteral("a b/sub/x"), "xyz"));
        QVERIFY(server.tree.setPermissions(QStringLiteral("a b/café #1.txt"), "WDNV"));
        QVERIFY(server.tree.setCreationTime(QStringLiteral("a b/café #1.txt"), 1600000000));
        QVERIFY(server.tree.setShareTypes(QStringLiteral("a b/café #1.txt"), { 0, 3 }));
        QVERIFY(server.tree.setPrivateLink(QStringLiteral("a b/sub"), QStringLiteral("https://links.example/s?a=1&b=2")));
        QVERIFY(server.start());

        const Answer answer = propfind(server, QStringLiteral("a b"), "1",
            { "d:resourcetype", "d:getetag", "d:getcontentlength", "d:getlastmodified", "lt:id", "lt:fileid", "lt:permissions",
                "lt:size", "vs:ctime", "lt:unknown", "d:getcontenttype", "lt:share-types", "lt:privatelink" });
        QCOMPARE(answer.status, 207);
        QCOMPARE(answer.header("Content-Type"), QByteArray("application/xml; charset=utf-8"));
        const QList<Listed> listed = parseMultistatus(answer.body);
        // Depth 1 covers the folder and its two direct children. "a b/sub/x" lies one level deeper
        // and shows up just in the folder's size.
        QCOMPARE(listed.size(), 3);
        // The listed folder first; hrefs encoded per segment; collections end in "/".
        QCOMPARE(listed.at(0).href, QStringLiteral("/remote.php/webdav/a%20b/"));
        QCOMPARE(listed.at(1).href, QStringLiteral("/remote.php/webdav/a%20b/caf%C3%A9%20%231.txt"));
        QCOMPARE(listed.at(2).href, QStringLiteral("/remote.php/webdav/a%20b/sub/"));

        const RemoteTree::Entry *file = server.tree.find(QStringLiteral("a b/café #1.txt"));
        const QMap<QString, QString> &props = listed.at(1).found;
        QCOMPARE(props.value("getetag"), '"' + QString::fromUtf8(file->etag) + '"');
        QCOMPARE(props.value("getcontentlength"), QStringLiteral("5"));
        QCOMPARE(props.value("getlastmodified"), QStringLiteral("Tue, 14 Nov 2023 22:13:20 GMT"));
        // The file id is padded with zeros to eight digits and followed by the instance part, so
        // an id of 12 reads "00000012ltinst01", while fileid gives the bare "12". A longer id is
        // not cut.
        QCOMPARE(props.value("id"), QString::number(file->fileId).rightJustified(8, '0') + "ltinst01");
        QCOMPARE(props.value("fileid"), QString::number(file->fileId));
        QCOMPARE(props.value("permissions"), QStringLiteral("WDNV"));
        QCOMPARE(props.value("ctime"), QStringLiteral("1600000000"));
        // A file is told from a folder by an empty resourcetype.
        QCOMPARE(props.value("resourcetype"), QString());
        // The other requested properties were therefore not reported as missing for the file.
        QCOMPARE(listed.at(1).notFound, QStringList { "unknown" });
        // Checked in the raw XML, because parseMultistatus() would join both types to "03" and
        // lose the element structure.
        QVERIFY(answer.body.contains("<lt:share-types><lt:share-type>0</lt:share-type><lt:share-type>3</lt:share-type></lt:share-types>"));
        QCOMPARE(listed.at(0).found.value("share-types"), QString()); // not shared: present, empty
        // The default private link is made from the id; a set one is escaped in the XML.
        QCOMPARE(props.value("privatelink"), server.http.url(QStringLiteral("/f/%1").arg(file->fileId)).toString());
        QCOMPARE(listed.at(2).found.value("privatelink"), QStringLiteral("https://links.example/s?a=1&b=2"));
        // A folder's size is the total below it; it has no content length.
        QCOMPARE(listed.at(0).found.value("size"), QStringLiteral("8"));
        QVERIFY(listed.at(0).found.contains("resourcetype"));
        QVERIFY(answer.body.contains("<d:resourcetype><d:collection/></d:resourcetype>"));
        // No permissions were set on the folder, so this is the value it has by default; the file
        // above shows the value set for it.
        QCOMPARE(listed.at(0).found.value("permissions"), QStringLiteral("WDNVCKR"));
        // In sorted order, not in the order of the request. A folder has neither a length nor a
        // content type.
        QCOMPARE(listed.at(2).notFound, QStringList({ "getcontentlength", "getcontenttype", "unknown" }));
    }

    // A row turns on one knob at most, so a failure points at that knob. The first row shows the
    // server with its defaults.
    void propfindKnobs_data()
    {
        QTest::addColumn<bool>("strict");
        QTest::addColumn<bool>("omitNotFound");
        QTest::addColumn<bool>("selfLast");
        QTest::newRow("family habits") << false << false << false;
        QTest::newRow("strict") << true << false << false;
        QTest::newRow("no 404 propstat") << false << true << false;
        QTest::newRow("self last") << false << false << true;
    }
    // Lists the root with one file that has checksums, delta metadata and direct-download data.
    // The request names none of checksums, zsync and dDC, which is what makes their appearance in
    // the answer a matter of the strict knob.
    void propfindKnobs()
    {
        QFETCH(bool, strict);
        QFETCH(bool, omitNotFound);
        QFETCH(bool, selfLast);
        FamilyTestServer server;
        QVERIFY(server.tree.addFile(QStringLiteral("f"), "x"));
        QVERIFY(server.tree.setChecksums(QStringLiteral("f"), "SHA1:aa MD5:bb"));
        QVERIFY(server.tree.setDeltaMetadata(QStringLiteral("f"), true));
        QVERIFY(server.tree.setDirectDownload(QStringLiteral("f"), QStringLiteral("http://elsewhere/f"), QStringLiteral("c=1")));
        server.tree.setDataFingerprint("");
        if (strict)
            server.dav.setPropertySelection(DavServer::PropertySelection::Strict);
        if (omitNotFound)
            server.dav.setNotFoundProperties(DavServer::NotFoundProperties::Omitted);
        if (selfLast)
            server.dav.setSelfEntryPosition(DavServer::SelfEntryPosition::Last);
        QVERIFY(server.start());

        const QList<Listed> listed = parseMultistatus(propfind(server, {}, "1", { "d:getetag", "lt:data-fingerprint", "lt:downloadURL", "x:y xmlns:x=\"urn:x\"" }).body);
        QCOMPARE(listed.size(), 2);
        // With the folder itself in last place the file moves to index 0, so both indexes swap
        // together.
        const Listed root = listed.at(selfLast ? 1 : 0);
        const Listed file = listed.at(selfLast ? 0 : 1);
        QCOMPARE(root.href, QStringLiteral("/remote.php/webdav/"));
        // contains() comes first because value() returns an empty string for a missing property
        // too.
        QVERIFY(root.found.contains("data-fingerprint"));
        QCOMPARE(root.found.value("data-fingerprint"), QString());
        QCOMPARE(file.found.value("downloadURL"), QStringLiteral("http://elsewhere/f"));
        // Checksums, zsync and cookies come unasked, unless the server answers strictly.
        QCOMPARE(file.found.value("checksums"), strict ? QString() : QStringLiteral("SHA1:aa MD5:bb"));
        QCOMPARE(file.found.value("zsync"), strict ? QString() : QStringLiteral("true"));
        QCOMPARE(file.found.value("dDC"), strict ? QString() : QStringLiteral("c=1"));
        // The comparisons above cannot tell an empty property from an absent one; this one makes
        // sure that a strict answer leaves checksums out altogether.
        QCOMPARE(file.found.contains("checksums"), !strict);
        // The fingerprint belongs to the root, so the file reports it as not found, next to the
        // made-up "y". With the knob for omitting them both vanish from the answer.
        QCOMPARE(file.notFound, omitNotFound ? QStringList() : QStringList({ "data-fingerprint", "y" }));
    }

    // A missing Depth header is refused in the same way as "infinity", with 403. An empty `depth`
    // in a row means that no header is sent. The broken body ends before its elements are closed,
    // and it is aimed at the existing root so that the 400 comes from the XML.
    void propfindRefusals_data()
    {
        QTest::addColumn<QByteArray>("depth");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("depth infinity") << QByteArray("infinity") << QString() << propfindBody({ "d:getetag" }) << 403;
        QTest::newRow("no depth") << QByteArray() << QString() << propfindBody({ "d:getetag" }) << 403;
        QTest::newRow("missing") << QByteArray("0") << QStringLiteral("nothing") << propfindBody({ "d:getetag" }) << 404;
        QTest::newRow("broken xml") << QByteArray("0") << QString() << QByteArray("<d:propfind xmlns:d=\"DAV:\"><d:prop>") << 400;
    }
    void propfindRefusals()
    {
        QFETCH(QByteArray, depth);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        FamilyTestServer server;
        QVERIFY(server.start());
        HttpHeaderList headers;
        if (!depth.isEmpty())
            headers.append({ "Depth", depth });
        QCOMPARE(send(server, "PROPFIND", server.dav.webDavUrl(path), body, headers).status, status);
    }

    // The body mixes a property with its own namespace declaration and one without a namespace,
    // with white space between the elements and before a '>'. Both have to be accepted, the first
    // to be readable again through PROPFIND and the second to be stored under its bare name.
    void proppatchStoresValues()
    {
        FamilyTestServer server;
        QVERIFY(server.tree.addFile(QStringLiteral("f"), "x"));
        QVERIFY(server.start());
        const QByteArray body = "<?xml version=\"1.0\" ?>\n<d:propertyupdate xmlns:d=\"DAV:\">\n  <d:set><d:prop>\n"
                                "    <favorite xmlns=\"" + familyNamespaceUri + "\" >1</favorite>\n    <plain>text</plain>\n"
                                "  </d:prop></d:set>\n</d:propertyupdate>\n";
        const Answer patched = send(server, "PROPPATCH", server.dav.webDavUrl("f"), body);
        QCOMPARE(patched.status, 207);
        // value(0) gives an empty Listed if the answer holds no response, so a bad answer ends in
        // a failed comparison instead of an index out of range. The names come from a QMap and are
        // sorted.
        QCOMPARE(parseMultistatus(patched.body).value(0).found.keys(), QStringList({ "favorite", "plain" }));
        const Listed listed = parseMultistatus(propfind(server, "f", "0", { "lt:favorite" }).body).value(0);
        QCOMPARE(listed.found.value("favorite"), QStringLiteral("1"));
        QCOMPARE(server.tree.find("f")->deadProperties.value("plain"), QByteArray("text"));
    }

    // Three kinds of refusal: 405 when something exists at the path, whether folder or file, 409
    // when the parent is missing or is a file, and 415 for a request with a body, even though the
    // path would be free.
    void mkcol_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("new") << "a/new" << QByteArray() << 201;
        QTest::newRow("exists") << "a" << QByteArray() << 405;
        QTest::newRow("over a file") << "a/f" << QByteArray() << 405;
        QTest::newRow("no parent") << "missing/new" << QByteArray() << 409;
        QTest::newRow("below a file") << "a/f/new" << QByteArray() << 409;
        QTest::newRow("with a body") << "a/new" << QByteArray("<x/>") << 415;
    }
    // The creation time goes along with each request, but it is checked just where a folder is
    // made. A success has to show in three places: the answer's file id, the entry in the tree and
    // a real directory in the storage.
    void mkcol()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        FamilyTestServer server;
        QVERIFY(server.tree.addFolder(QStringLiteral("a")));
        QVERIFY(server.tree.addFile(QStringLiteral("a/f"), "x"));
        QVERIFY(server.start());
        const Answer answer = send(server, "MKCOL", server.dav.webDavUrl(path), body, { { "x-lt-ctime", "1700000000" } });
        QCOMPARE(answer.status, status);
        if (status == 201) {
            const RemoteTree::Entry *created = server.tree.find(path);
            QVERIFY(created && created->isFolder());
            QCOMPARE(created->creationTime, 1700000000);
            QCOMPARE(answer.header("LT-FileId"), server.tree.textId(*created));
            QVERIFY(QFileInfo(server.tree.contentPath(path)).isDir());
        } else if (path != "a" && path != "a/f") {
            // A refused request must not leave a folder behind. "a" and "a/f" are exempt because
            // the test put them there itself.
            QVERIFY(!server.tree.exists(path));
        }
    }

    // An empty `overwrite` means that no Overwrite header is sent. A new target gives 201, a
    // replaced one 204, and "F" turns the existing "b/g" into a 412. Moving "a" to "a/x" would put
    // the folder below itself and is refused with 409, as is a target without a parent.
    void move_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<bool>("asUrl");
        QTest::addColumn<QByteArray>("overwrite");
        QTest::addColumn<int>("status");
        QTest::newRow("new target, path") << "a/f" << "b/f2" << false << QByteArray() << 201;
        QTest::newRow("new target, URL") << "a/f" << "b/f2" << true << QByteArray() << 201;
        QTest::newRow("replaces") << "a/f" << "b/g" << false << QByteArray("T") << 204;
        QTest::newRow("overwrite F") << "a/f" << "b/g" << false << QByteArray("F") << 412;
        QTest::newRow("folder") << "a" << "b/a" << false << QByteArray() << 201;
        QTest::newRow("into itself") << "a" << "a/x" << false << QByteArray() << 409;
        QTest::newRow("no parent") << "a/f" << "missing/f" << false << QByteArray() << 409;
        QTest::newRow("missing source") << "a/none" << "b/none" << false << QByteArray() << 404;
    }
    // The source is addressed under the webdav root and the destination under the dav/files root,
    // so the test also shows that a move may name its two ends through different roots.
    void move()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(bool, asUrl);
        QFETCH(QByteArray, overwrite);
        QFETCH(int, status);
        FamilyTestServer server;
        QVERIFY(server.tree.addFolder(QStringLiteral("a")));
        QVERIFY(server.tree.addFile(QStringLiteral("a/f"), "content of f"));
        QVERIFY(server.tree.addFolder(QStringLiteral("b")));
        QVERIFY(server.tree.addFile(QStringLiteral("b/g"), "g"));
        QVERIFY(server.start());
        // The row with a missing source has no entry here, so id and etag stay at neutral values.
        // For the others they are copied before the request, to be compared with the entry at the
        // new path.
        const RemoteTree::Entry *before = server.tree.find(source);
        const qint64 id = before ? before->fileId : 0;
        const QByteArray etag = before ? before->etag : QByteArray();

        const QUrl url = server.dav.davFilesUrl(destination);
        // Without scheme and authority the header holds just an absolute, encoded path, beginning
        // with "/remote.php". Both forms must lead to the same result.
        HttpHeaderList headers { { "Destination", asUrl ? url.toEncoded() : url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) } };
        if (!overwrite.isEmpty())
            headers.append({ "Overwrite", overwrite });
        QCOMPARE(send(server, "MOVE", server.dav.webDavUrl(source), {}, headers).status, status);
        // After a refusal the source exists exactly if it existed before.
        if (status >= 300) {
            QCOMPARE(server.tree.exists(source), before != nullptr);
            return;
        }
        QVERIFY(!server.tree.exists(source));
        const RemoteTree::Entry *moved = server.tree.find(destination);
        QVERIFY(moved);
        // A move carries the identity along: id and etag are those of the source, even where the
        // target replaced another file.
        QCOMPARE(moved->fileId, id);
        QCOMPARE(moved->etag, etag);
        // For the folder the file inside is read at its new place, "b/a/f", which shows that the
        // children moved too.
        if (source == "a") {
            QCOMPARE(server.tree.content(destination + "/f"), QByteArray("content of f"));
        } else {
            QCOMPARE(server.tree.content(destination), QByteArray("content of f"));
        }
        // The storage has to follow the tree; a file left at the old place would come back as a
        // new one when the storage is read again.
        QVERIFY(!QFileInfo::exists(server.tree.contentPath(source)));
    }

    void getWithRanges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("whole") << QByteArray() << 200 << QByteArray() << QByteArray("0123456789");
        QTest::newRow("from 4") << QByteArray("bytes=4-") << 206 << QByteArray("bytes 4-9/10") << QByteArray("456789");
        QTest::newRow("4 to 5") << QByteArray("bytes=4-5") << 206 << QByteArray("bytes 4-5/10") << QByteArray("45");
        QTest::newRow("last 3") << QByteArray("bytes=-3") << 206 << QByteArray("bytes 7-9/10") << QByteArray("789");
        QTest::newRow("last byte") << QByteArray("bytes=9-") << 206 << QByteArray("bytes 9-9/10") << QByteArray("9");
        QTest::newRow("at the end") << QByteArray("bytes=10-") << 416 << QByteArray("bytes */10") << QByteArray();
        QTest::newRow("past the end") << QByteArray("bytes=50-") << 416 << QByteArray("bytes */10") << QByteArray();
        QTest::newRow("several ranges, ignored") << QByteArray("bytes=0-1,4-5") << 200 << QByteArray() << QByteArray("0123456789");
    }
    // The remaining headers describe the whole file, so they have to be the same for a full and a
    // partial answer.
    void getWithRanges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(QByteArray, body);
        FamilyTestServer server;
        QVERIFY(server.tree.addFile(QStringLiteral("f"), "0123456789", 1700000000));
        // Two checksums are stored, separated by a space. The answer's LT-Checksum is expected to
        // hold the SHA1 one by itself.
        QVERIFY(server.tree.setChecksums(QStringLiteral("f"), "SHA1:87acec17cd9dcd20a716cc2cf67417b71c8a7016 MD5:781e5e245d69b566979b86e28d23f2c7"));
        QVERIFY(server.tree.setCreationTime(QStringLiteral("f"), 1600000000));
        QVERIFY(server.start());
        HttpHeaderList headers;
        if (!range.isEmpty())
            headers.append({ "Range", range });
        const Answer answer = send(server, "GET", server.dav.webDavUrl("f"), {}, headers);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.header("Content-Range"), contentRange);
        // A 416 carries no file, so body and file headers are checked for 200 and 206.
        if (status < 300) {
            QCOMPARE(answer.body, body);
            const QByteArray etag = '"' + etagOf(server, "f") + '"';
            QCOMPARE(answer.header("ETag"), etag);
            QCOMPARE(answer.header("LT-ETag"), etag);
            QCOMPARE(answer.header("Last-Modified"), QByteArray("Tue, 14 Nov 2023 22:13:20 GMT"));
            QCOMPARE(answer.header("x-lt-ctime"), QByteArray("1600000000"));
            QCOMPARE(answer.header("LT-Checksum"), QByteArray("SHA1:87acec17cd9dcd20a716cc2cf67417b71c8a7016"));
        }
    }

    // If-Match demands that the entry exists with one of the listed etags, where "*" accepts
    // whatever etag it has; If-None-Match with "*" demands that nothing exists yet. For deleting a
    // folder, even its current etag is refused with 412, while "*" is accepted. Rows with an empty
    // header send no condition and show the plain refusals: 409, 405 and 404.
    void conditions_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("condition"); ///< "ETAG" stands for the entry's etag
        QTest::addColumn<int>("status");
        QTest::newRow("put, matching") << QByteArray("PUT") << "f" << QByteArray("If-Match") << QByteArray("\"ETAG\"") << 204;
        QTest::newRow("put, weak matching") << QByteArray("PUT") << "f" << QByteArray("If-Match") << QByteArray("W/\"ETAG\"") << 204;
        QTest::newRow("put, one of two") << QByteArray("PUT") << "f" << QByteArray("If-Match") << QByteArray("\"x\", \"ETAG\"") << 204;
        QTest::newRow("put, mismatch") << QByteArray("PUT") << "f" << QByteArray("If-Match") << QByteArray("\"other\"") << 412;
        QTest::newRow("put, star") << QByteArray("PUT") << "f" << QByteArray("If-Match") << QByteArray("*") << 204;
        QTest::newRow("put new, if-match") << QByteArray("PUT") << "new" << QByteArray("If-Match") << QByteArray("*") << 412;
        QTest::newRow("put new, none match") << QByteArray("PUT") << "new" << QByteArray("If-None-Match") << QByteArray("*") << 201;
        QTest::newRow("put over, none match") << QByteArray("PUT") << "f" << QByteArray("If-None-Match") << QByteArray("*") << 412;
        QTest::newRow("delete, matching") << QByteArray("DELETE") << "f" << QByteArray("If-Match") << QByteArray("\"ETAG\"") << 204;
        QTest::newRow("delete, mismatch") << QByteArray("DELETE") << "f" << QByteArray("If-Match") << QByteArray("\"other\"") << 412;
        QTest::newRow("delete folder, its etag") << QByteArray("DELETE") << "d" << QByteArray("If-Match") << QByteArray("\"ETAG\"") << 412;
        QTest::newRow("delete folder, star") << QByteArray("DELETE") << "d" << QByteArray("If-Match") << QByteArray("*") << 204;
        QTest::newRow("put into a missing parent") << QByteArray("PUT") << "none/f" << QByteArray() << QByteArray() << 409;
        QTest::newRow("put over a folder") << QByteArray("PUT") << "d" << QByteArray() << QByteArray() << 405;
        QTest::newRow("delete missing") << QByteArray("DELETE") << "none" << QByteArray() << QByteArray() << 404;
    }
    // The placeholder can be filled in only once the tree exists, since the etag is not known when
    // the rows are made.
    void conditions()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, condition);
        QFETCH(int, status);
        FamilyTestServer server;
        QVERIFY(server.tree.addFile(QStringLiteral("f"), "old"));
        QVERIFY(server.tree.addFolder(QStringLiteral("d")));
        QVERIFY(server.start());
        const RemoteTree::Entry *entry = server.tree.find(path);
        const QByteArray etagBefore = entry ? entry->etag : QByteArray();
        HttpHeaderList headers;
        // If the etag were abc, the row `"x", "ETAG"` would send `"x", "abc"`. The quotes are part
        // of the row, so that the weak form and lists can be written there as well.
        if (!header.isEmpty())
            headers.append({ header, QByteArray(condition).replace("ETAG", etagBefore) });
        QCOMPARE(send(server, verb, server.dav.webDavUrl(path), verb == "PUT" ? "new" : "", headers).status, status);
        // A failed condition must leave the entry as it was, in etag and in content. For paths
        // without an entry there is nothing to compare.
        if (status == 412 && entry) {
            QCOMPARE(etagOf(server, path), etagBefore);
            QCOMPARE(server.tree.content(path), entry->isFolder() ? QByteArray() : QByteArray("old"));
        }
    }

    // The Adler32 value can be followed by hand: the seven bytes of "payload" add up to 746, plus
    // 1 is 747 or 0x02eb, the low half; the running sums add up to 3037 or 0x0bdd, the high half.
    // The last two rows send the same wrong MD5 and differ in whether the server verifies it.
    void putChecksumsAndTimes_data()
    {
        QTest::addColumn<QByteArray>("checksum");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<int>("status");
        const QByteArray sha1 = QCryptographicHash::hash("payload", QCryptographicHash::Sha1).toHex();
        QTest::newRow("none") << QByteArray() << true << 201;
        QTest::newRow("matching SHA1") << "SHA1:" + sha1 << true << 201;
        QTest::newRow("matching, upper case") << "SHA1:" + sha1.toUpper() << true << 201;
        QTest::newRow("matching Adler32") << QByteArray("Adler32:0bdd02eb") << true << 201;
        QTest::newRow("mismatching MD5") << QByteArray("MD5:00000000000000000000000000000000") << true << 400;
        QTest::newRow("mismatch, not verified") << QByteArray("MD5:00000000000000000000000000000000") << false << 201;
    }
    // Uploads a new file with times and, depending on the row, a checksum. The switch for
    // verification is set before the server starts.
    void putChecksumsAndTimes()
    {
        QFETCH(QByteArray, checksum);
        QFETCH(bool, verify);
        QFETCH(int, status);
        FamilyTestServer server;
        if (!verify)
            server.dav.setChecksumVerification(DavServer::ChecksumVerification::Disabled);
        QVERIFY(server.start());
        HttpHeaderList headers { { "X-LT-Mtime", "1500000000" }, { "X-LT-Ctime", "1400000000" } };
        if (!checksum.isEmpty())
            headers.append({ "LT-Checksum", checksum });
        const Answer answer = send(server, "PUT", server.dav.webDavUrl("f"), "payload", headers);
        QCOMPARE(answer.status, status);
        // A rejected upload leaves neither an entry in the tree nor a file in the staging folder.
        if (status == 400) {
            QVERIFY(!server.tree.exists("f"));
            QCOMPARE(QDir(server.tree.stagingPath()).entryList(QDir::Files), QStringList());
            return;
        }
        QCOMPARE(answer.header("X-LT-MTime"), QByteArray("accepted"));
        const RemoteTree::Entry *entry = server.tree.find("f");
        QCOMPARE(entry->modificationTime, 1500000000);
        QCOMPARE(entry->creationTime, 1400000000);
        // The checksum is stored as it was sent, letter case included. With verification switched
        // off this holds even for one that does not fit the content.
        QCOMPARE(entry->checksums, checksum);
        QCOMPARE(server.tree.content("f"), QByteArray("payload"));
        // The modification time is applied to the file in the storage as well as to the entry.
        QCOMPARE(QFileInfo(server.tree.contentPath("f")).lastModified().toSecsSinceEpoch(), 1500000000);
    }

    // One tree is reachable under two URL roots. The second contains the user's name, here one
    // with a space: path() shows it decoded, while the hrefs in the listing must have it as %20. A
    // file PUT through one root is read through the other.
    void bothRootsLeadToTheTree()
    {
        FamilyTestServer server;
        server.dav.setCredentials(QStringLiteral("anna maria"), QStringLiteral("pw"));
        QVERIFY(server.start());
        QCOMPARE(server.dav.davFilesUrl("x").path(), QStringLiteral("/remote.php/dav/files/anna maria/x"));
        QCOMPARE(send(server, "PUT", server.dav.davFilesUrl("x"), "via dav").status, 201);
        const Answer got = send(server, "GET", server.dav.webDavUrl("x"));
        QCOMPARE(got.body, QByteArray("via dav"));
        const QList<Listed> listed = parseMultistatus(
            send(server, "PROPFIND", server.dav.davFilesUrl(), propfindBody({ "d:getetag" }), { { "Depth", "1" } }).body);
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0).href, QStringLiteral("/remote.php/dav/files/anna%20maria/"));
        QCOMPARE(listed.at(1).href, QStringLiteral("/remote.php/dav/files/anna%20maria/x"));
        // Below another user's name the same file is not found, although the request is
        // authenticated.
        QCOMPARE(send(server, "GET", server.dav.url("remote.php/dav/files/someone/x")).status, 404);
    }

    // Without a query the OCS endpoints answer in XML, with "format=json" in JSON. An unknown
    // endpoint still has HTTP status 200; the failure is the 998 inside the document. The comma
    // after the JSON codes keeps 100 from matching a longer number.
    void statusAndOcsDocuments_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("expectedPiece");
        QTest::newRow("status") << "status.php" << QString() << QByteArray("\"installed\":true");
        QTest::newRow("capabilities") << "ocs/v1.php/cloud/capabilities" << "format=json" << QByteArray("\"statuscode\":100,");
        QTest::newRow("user") << "ocs/v1.php/cloud/user" << "format=json" << QByteArray("\"display-name\":\"user\"");
        QTest::newRow("capabilities as XML") << "ocs/v1.php/cloud/capabilities" << QString() << QByteArray("<statuscode>100</statuscode>");
        QTest::newRow("unknown endpoint") << "ocs/v1.php/cloud/nothing" << "format=json" << QByteArray("\"statuscode\":998,");
    }
    void statusAndOcsDocuments()
    {
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QByteArray, expectedPiece);
        FamilyTestServer server;
        server.dav.setServerVersion(QStringLiteral("10.2.1.4"));
        // The existing capabilities are extended, not replaced: the checks further down also look
        // for the default entries such as dav/chunking and core/pollinterval.
        QJsonObject capabilities = server.dav.capabilities();
        capabilities.insert(QStringLiteral("custom"), QJsonObject { { QStringLiteral("value"), 7 } });
        server.dav.setCapabilities(capabilities);
        QVERIFY(server.start());
        QUrl url = server.dav.url(path);
        url.setQuery(query);
        const Answer answer = send(server, "GET", url, {}, { { "OCS-APIREQUEST", "true" } });
        QCOMPARE(answer.status, 200);
        QVERIFY2(answer.body.contains(expectedPiece), answer.body.constData());
        // The rows without a query, status.php and the XML answer, have no JSON with an "ocs"
        // object to look into.
        if (query.isEmpty())
            return;
        const QJsonObject document = QJsonDocument::fromJson(answer.body).object();
        // An empty object stands for a body that is not valid JSON, because fromJson() then gives
        // a null document.
        QVERIFY(!document.isEmpty());
        const QJsonObject data = document.value("ocs").toObject().value("data").toObject();
        if (path.endsWith("capabilities")) {
            QCOMPARE(data.value("version").toObject().value("string").toString(), QStringLiteral("10.2.1"));
            QCOMPARE(data.value("capabilities").toObject().value("custom").toObject().value("value").toInt(), 7);
            QCOMPARE(data.value("capabilities").toObject().value("dav").toObject().value("chunking").toString(), QStringLiteral("1.0"));
            // Clients take the server's version from "core"/"status", which holds what status.php says.
            const QJsonObject core = data.value("capabilities").toObject().value("core").toObject();
            QCOMPARE(core.value("status").toObject(), server.dav.statusDocument());
            QCOMPARE(core.value("status").toObject().value("version").toString(), QStringLiteral("10.2.1.4"));
            QCOMPARE(core.value("pollinterval").toInt(), 60);
        }
    }

    // `good` uses the credentials a server has when a test sets none. status.php answers without
    // credentials; the webdav root and the OCS endpoint do not. A scheme other than Basic counts
    // as no valid login.
    void authentication_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<int>("status");
        const QByteArray good = "Basic " + QByteArray("user:secret").toBase64();
        QTest::newRow("no credentials") << "remote.php/webdav/" << QByteArray() << 401;
        QTest::newRow("wrong password") << "remote.php/webdav/" << "Basic " + QByteArray("user:wrong").toBase64() << 401;
        QTest::newRow("bearer") << "remote.php/webdav/" << QByteArray("Bearer abc") << 401;
        QTest::newRow("ocs without credentials") << "ocs/v1.php/cloud/user" << QByteArray() << 401;
        QTest::newRow("good") << "remote.php/webdav/" << good << 207;
        QTest::newRow("status needs none") << "status.php" << QByteArray() << 200;
    }
    void authentication()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, authorization);
        QFETCH(int, status);
        FamilyTestServer server;
        QVERIFY(server.start());
        HttpHeaderList headers;
        if (!authorization.isEmpty())
            headers.append({ "Authorization", authorization });
        // PROPFIND needs a Depth header, otherwise the server would answer 403 and hide the
        // verdict on the credentials.
        const bool dav = path.startsWith("remote.php");
        if (dav)
            headers.append(qMakePair(QByteArray("Depth"), QByteArray("0")));
        const Answer answer = send(server, dav ? "PROPFIND" : "GET", server.dav.url(path), dav ? propfindBody({ "d:getetag" }) : QByteArray(), headers, false);
        QCOMPARE(answer.status, status);
        // HEAD gets the same verdict.
        QCOMPARE(send(server, "HEAD", server.dav.url(path), {}, headers, false).status, status == 207 ? 200 : status);
        if (status == 401)
            QVERIFY(answer.header("WWW-Authenticate").startsWith("Basic realm="));
    }

    // "%2e" is a dot and "%2f" a slash, so the encoded rows become harmful once the path has been
    // decoded: "a%2f..%2f..%2foutside" is a single segment on the wire and "a/../../outside"
    // afterwards. The last row names the folder in which the server keeps unfinished uploads,
    // which must not be reachable as part of the tree.
    void unsafePathsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("dot dot") << QByteArray("/remote.php/webdav/a/../../../outside");
        QTest::newRow("encoded dot dot") << QByteArray("/remote.php/webdav/a/%2e%2e/%2e%2e/outside");
        QTest::newRow("encoded slash and dot dot") << QByteArray("/remote.php/webdav/a%2f..%2f..%2foutside");
        QTest::newRow("empty segment") << QByteArray("/remote.php/webdav/a//b");
        QTest::newRow("staging folder") << QByteArray("/remote.php/webdav/.test-server-staging/x");
    }
    // Refusal means three things here: status 400, no file outside the storage and an unchanged
    // tree.
    void unsafePathsAreRefused()
    {
        QFETCH(QByteArray, target);
        FamilyTestServer server;
        QVERIFY(server.tree.addFolder(QStringLiteral("a")));
        QVERIFY(server.start());
        // Written by hand: Qt's client would normalise the path.
        QTcpSocket socket;
        // The server listens on the local host, at a port that is known after start().
        socket.connectToHost(QHostAddress::LocalHost, server.http.port());
        QVERIFY(socket.waitForConnected(5000));
        // Content-Length matches the four bytes of the body, so the request is complete and is
        // refused for its path alone.
        socket.write("PUT " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + server.authorization()
            + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nevil");
        QByteArray received;
        // The expression is evaluated again and again until it holds, so it has to append to
        // `received`; a plain readAll() would lose the part read on the previous try.
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll()).contains("\r\n\r\n"), 5000);
        QVERIFY2(received.startsWith("HTTP/1.1 400"), received.constData());
        // Relative to the storage, "a/../../outside" would land next to the storage folder, so
        // that is where the test looks.
        QVERIFY(!QFileInfo::exists(QFileInfo(server.tree.storagePath()).absolutePath() + "/outside"));
        QCOMPARE(server.tree.paths(), QStringList { "a" });
    }

    // An override is bound to a verb and a path in the tree, so it holds under both URL roots
    // while a GET of the same file is answered normally. The body is not well-formed and its href
    // names another place; it has to arrive byte for byte, which shows that the server neither
    // parses nor completes it.
    void overrideAnswersExactly()
    {
        FamilyTestServer server;
        QVERIFY(server.tree.addFile(QStringLiteral("f"), "x"));
        HttpResponse hostile = HttpResponse::withStatus(207, "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/elsewhere/</d:href></d:response>");
        hostile.setHeader("Content-Type", "application/xml; charset=utf-8");
        server.dav.overrideAnswer("PROPFIND", QStringLiteral("f"), hostile);
        QVERIFY(server.start());
        for (const QUrl &url : { server.dav.webDavUrl("f"), server.dav.davFilesUrl("f") }) {
            const Answer answer = send(server, "PROPFIND", url, propfindBody({ "d:getetag" }), { { "Depth", "0" } });
            QCOMPARE(answer.body, hostile.body);
        }
        QCOMPARE(send(server, "GET", server.dav.webDavUrl("f")).body, QByteArray("x"));
        // After this the same PROPFIND is answered from the tree again, with an href that fits the
        // file.
        server.dav.clearOverrides();
        QVERIFY(parseMultistatus(propfind(server, "f", "0", { "d:getetag" }).body).value(0).href.endsWith("/f"));
    }

    // Bodies beyond the memory limit travel through files: the record keeps the size
    // and the start, the stored and served bytes are exact, and no spool file stays.
    void largeBodiesStreamThroughFiles()
    {
        FamilyTestServer server;
        QVERIFY(server.start());
        // Three times the limit plus a remainder, so the body is well beyond what stays in memory
        // and does not end on a round boundary.
        QByteArray payload(3 * HttpRequest::bodyMemoryLimit + 12345, Qt::Uninitialized);
        // i * 7 alone would repeat after 256 bytes. The second term shifts the pattern for each
        // block of 4096: byte 0 is 0, byte 4096 is 1. Neighbouring blocks swapped or sent twice
        // would thus show in the comparison.
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 7 + i / 4096);
        QCOMPARE(send(server, "PUT", server.dav.webDavUrl("big"), payload).status, 201);
        // A copy of the server's record of the latest request, which is the PUT above since send()
        // waits for its answer.
        const HttpRequest recorded = server.http.requests().last();
        QCOMPARE(recorded.bodySize, payload.size());
        QCOMPARE(recorded.body, payload.left(HttpRequest::bodyMemoryLimit));
        // The record holds just the start of the body, so it does not count as complete in memory,
        // and once the request has been handled it names no file any more.
        QVERIFY(!recorded.isBodyInMemory());
        QVERIFY(recorded.bodyFilePath.isEmpty());
        QCOMPARE(QDir(server.tree.stagingPath()).entryList(QDir::Files), QStringList());
        QCOMPARE(server.tree.find("big")->size, payload.size());
        QCOMPARE(server.tree.content("big"), payload);

        QCOMPARE(send(server, "GET", server.dav.webDavUrl("big")).body, payload);
        // The range starts inside the file, so the server has to begin reading at that offset
        // instead of at the start.
        const QByteArray tail = send(server, "GET", server.dav.webDavUrl("big"), {}, { { "Range", "bytes=1000000-" } }).body;
        QCOMPARE(tail, payload.mid(1000000));

        // A file body cut by the fault layer arrives short of the length its answer
        // announced. How Qt's client reports that depends on when it notices the close
        // (a busy machine shows every case): mostly RemoteHostClosedError; before it has
        // read the last bytes, a reply ended as complete without an error; while it
        // still counts the request as being sent, a second request. So every request
        // is cut, and the short body against the announced length shows the cut.
        server.http.faults().add(Fault::cutMidBody(100000), FaultInjector::matchPath("/remote.php/webdav/big"), FaultInjector::Always);
        const Answer cut = send(server, "GET", server.dav.webDavUrl("big"));
        // Removed as soon as the cut answer is in, so that it cannot affect anything sent later.
        server.http.faults().clear();
        QVERIFY2(cut.error == QNetworkReply::RemoteHostClosedError || cut.error == QNetworkReply::NoError,
            qPrintable(QString::number(cut.error)));
        QCOMPARE(cut.header("Content-Length"), QByteArray::number(payload.size()));
        // The cut counts body bytes and not the header, so exactly the first 100000 bytes of the
        // file have arrived.
        QCOMPARE(cut.body, payload.left(100000));
    }

    // Sends a body of unknown length in three chunks of 700 KiB. The request is written to a
    // socket by hand, because the test controls the chunk sizes and the wait for the interim
    // answer itself.
    void chunkedUploadIsSpooledToo()
    {
        FamilyTestServer server;
        QVERIFY(server.start());
        const QByteArray piece(700 * 1024, 'p');
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.http.port());
        QVERIFY(socket.waitForConnected(5000));
        QByteArray request = "PUT /remote.php/webdav/chunked HTTP/1.1\r\nHost: x\r\nAuthorization: " + server.authorization()
            + "\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
        socket.write(request);
        QByteArray received;
        // With "Expect: 100-continue" the body is held back until the server agrees to take it.
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll()).contains("100 Continue"), 5000);
        // A chunk starts with its size in hexadecimal: 700 * 1024 is 716800, so the line reads
        // "af000".
        for (int i = 0; i < 3; ++i)
            socket.write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        // The chunk of size zero ends the body; without it the server would go on waiting for
        // data.
        socket.write("0\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll()).contains("201 Created"), 10000);
        QCOMPARE(server.tree.content("chunked"), piece + piece + piece);
        // The size counts the content without the chunk framing: 3 * 716800 = 2150400 bytes.
        QCOMPARE(server.http.requests().last().bodySize, 3 * piece.size());
    }

    // Edits, deletes and adds a file directly in the storage and then has the tree catch up. Known
    // files keep their ids; the edited one gets a new etag, as does the folder above it.
    void rescanTakesInChangesMadeBehindTheServer()
    {
        FamilyTestServer server;
        RemoteTree &tree = server.tree;
        QVERIFY(tree.addFolder(QStringLiteral("a")));
        QVERIFY(tree.addFile(QStringLiteral("a/keep"), "keep"));
        QVERIFY(tree.addFile(QStringLiteral("a/edit"), "edit"));
        QVERIFY(tree.addFile(QStringLiteral("gone"), "gone"));
        // Copies of the entries, because the rescan changes what the tree holds.
        const RemoteTree::Entry keep = *tree.find("a/keep");
        const RemoteTree::Entry edit = *tree.find("a/edit");
        const QByteArray folderEtag = tree.find("a")->etag;

        QFile edited(tree.contentPath("a/edit"));
        QVERIFY(edited.open(QIODevice::Append));
        edited.write(" more");
        edited.close();
        QVERIFY(QFile::remove(tree.contentPath("gone")));
        // Opening it for writing is enough to create the file; it stays empty.
        QFile added(tree.contentPath("a/new"));
        QVERIFY(added.open(QIODevice::WriteOnly));
        added.close();

        // One edited, one deleted and one added file. The folder whose etag changes along with
        // them is not counted.
        QCOMPARE(tree.rescanStorage(), 3);
        QCOMPARE(tree.paths(), QStringList({ "a", "a/edit", "a/keep", "a/new" }));
        QCOMPARE(tree.find("a/keep")->etag, keep.etag);
        QCOMPARE(tree.find("a/edit")->fileId, edit.fileId);
        QVERIFY(tree.find("a/edit")->etag != edit.etag);
        // "edit" has 4 bytes and " more" has 5.
        QCOMPARE(tree.find("a/edit")->size, 9);
        QVERIFY(tree.find("a")->etag != folderEtag);
        QVERIFY(tree.find("a/new")->fileId > edit.fileId);
        // A second look finds nothing, so the first rescan recorded the state it saw.
        QCOMPARE(tree.rescanStorage(), 0);
    }

    // Three kinds of edit, two ways of keeping ids and two ways of noticing make twelve rows.
    void editsBehindTheServerKeepingSizeAndTime_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("stored"); // identities read from the storage, as the test-server program does
        QTest::addColumn<bool>("noticedByGet"); // else by a rescan
        for (const char *edit : { "written in place, time set back", "a copy with the same time renamed over it",
                 "written again at once" }) {
            for (const bool stored : { false, true }) {
                for (const bool noticedByGet : { false, true }) {
                    QTest::addRow("%s, %s, %s", edit, stored ? "stored ids" : "counted ids", noticedByGet ? "GET" : "rescan")
                        << QString::fromLatin1(edit) << stored << noticedByGet;
                }
            }
        }
    }
    // An edit behind the server's back that keeps the size and (to the nanosecond)
    // the modification time, as "touch -d" after an edit or "cp -p" make it, or a
    // second write right after the first: the served content and its ETag change
    // together, the file keeps its id, and nothing changes again without an edit.
    void editsBehindTheServerKeepingSizeAndTime()
    {
        QFETCH(QString, edit);
        QFETCH(bool, stored);
        QFETCH(bool, noticedByGet);
        const bool atOnce = edit == QLatin1String("written again at once");
        FamilyTestServer server;
        RemoteTree &tree = server.tree;
        QVERIFY(tree.addFolder("d"));
        // Written at once, the second write most often falls in the first one's second.
        QVERIFY(tree.addFile("d/f", "old content", atOnce ? 0 : 1500000000));
        // importStorage() switches the tree from counted ids to identities read from the storage.
        // It follows addFile() so that the file is there to be read.
        if (stored)
            QVERIFY(tree.importStorage());
        QVERIFY(server.start());
        const auto get = [&] { return send(server, "GET", server.dav.webDavUrl("d/f")); };
        // The rows that write again at once skip the wait, since time passing between the two
        // writes would remove the very case they are about.
        if (!atOnce) {
            // Once the last write lies further back than the file system's time
            // granularity, the tree tells changes by the times alone.
            int changes = 0;
            // Each try rescans first and then looks at the entry's flag, joined by the comma
            // operator. The changes are summed up, because a rescan during the wait must not take
            // the untouched file for an edited one.
            QTRY_VERIFY_WITH_TIMEOUT((changes += tree.rescanStorage(), !tree.find("d/f")->stored.timesMayHideAChange), 10000);
            QCOMPARE(changes, 0);
        }
        const RemoteTree::Entry before = *tree.find("d/f");
        // Fetched once before the edit, so the server has already served the old content under the
        // old etag.
        QCOMPARE(get().header("ETag"), '"' + before.etag + '"');

        const QString path = tree.contentPath("d/f");
        // Read before the edit, to be put back afterwards with full nanoseconds.
        struct stat status = {};
        QVERIFY(::stat(QFile::encodeName(path).constData(), &status) == 0);
        const struct timespec times[2] = { status.st_atim, status.st_mtim };
        const QByteArray newContent = "new content"; // the same size
        // A copy is written next to the file and renamed over it, so another file system object
        // takes its place. Otherwise the same object is written in place. Both have to be noticed.
        const bool replaced = edit.startsWith(QLatin1String("a copy"));
        QFile file(replaced ? path + ".copy" : path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(newContent) == newContent.size());
        // Closed before the times are set back, because data still written on closing would renew
        // them.
        file.close();
        if (!atOnce)
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(file.fileName()).constData(), times, 0) == 0);
        if (replaced)
            QVERIFY(std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0);

        // Without the rescan it is the GET itself that has to notice the edit before it answers.
        if (!noticedByGet)
            QCOMPARE(tree.rescanStorage(), 1);
        // Content and ETag are taken from one answer: new content under the old etag would make a
        // client believe that it already has it.
        const Answer served = get();
        QCOMPARE(served.body, newContent);
        const RemoteTree::Entry after = *tree.find("d/f");
        QCOMPARE(served.header("ETag"), '"' + after.etag + '"');
        QVERIFY(after.etag != before.etag);
        QCOMPARE(after.fileId, before.fileId);
        // The edit has been taken in, whether by the GET or by the rescan, and must not be
        // reported a second time.
        QCOMPARE(tree.rescanStorage(), 0);
        QCOMPARE(get().header("ETag"), '"' + after.etag + '"');

        // Checked for stored ids alone; counted ones are not expected to survive a new tree over
        // the same storage.
        if (stored) {
            // As served after a restart: the id (kept with a replacing object) and the etag.
            RemoteTree restarted(tree.storagePath());
            QVERIFY(restarted.importStorage());
            QCOMPARE(restarted.find("d/f")->fileId, before.fileId);
            QCOMPARE(restarted.find("d/f")->etag, after.etag);
        }
    }

    // What the tree does to its stored files itself is no edit behind its back.
    void ownChangesAreNoEditsBehindTheServer_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("counted ids") << false;
        QTest::newRow("stored ids") << true;
    }
    // Runs through the tree's own ways of changing files: adding, setting a time, replacing
    // content, moving a file and moving a folder. Afterwards neither a rescan nor a GET may find
    // anything to renew.
    void ownChangesAreNoEditsBehindTheServer()
    {
        QFETCH(bool, stored);
        FamilyTestServer server;
        RemoteTree &tree = server.tree;
        QVERIFY(tree.addFolder("d"));
        QVERIFY(tree.addFile("d/f", "f"));
        QVERIFY(tree.addFile("d/g", "g"));
        QVERIFY(tree.addFile("d/h", "h"));
        // Comes before the changes, so that in this row they are made by a tree that already keeps
        // stored identities.
        if (stored)
            QVERIFY(tree.importStorage());
        QVERIFY(tree.addFileOfSize("d/big", 100000));
        QVERIFY(tree.setModificationTime("d/f", 1500000000));
        // New content is prepared in the tree's staging folder and handed over by name, as an
        // upload would be.
        QTemporaryFile staged(tree.stagingPath() + "/put-XXXXXX");
        QVERIFY(staged.open() && staged.write("h, replaced") > 0);
        staged.close();
        QVERIFY(tree.writeFile("d/h", staged.fileName(), 1500000100, 0));
        // writeFile() has taken the staged file, so the temporary object must no longer remove
        // that path when it goes out of scope.
        staged.setAutoRemove(false);
        QVERIFY(tree.move("d/g", "g"));
        // After the two moves the files are "e/f", "e/h", "e/big" and "g", the paths used below.
        QVERIFY(tree.move("d", "e"));
        QVERIFY(server.start());
        // Recorded after the last change, so the comparison covers just what rescan and GET do.
        QMap<QString, QByteArray> etags;
        for (const QString &path : tree.paths())
            etags.insert(path, tree.find(path)->etag);

        QCOMPARE(tree.rescanStorage(), 0);
        for (const QString &path : { QStringLiteral("e/f"), QStringLiteral("e/big"), QStringLiteral("e/h"), QStringLiteral("g") })
            QCOMPARE(send(server, "GET", server.dav.webDavUrl(path)).status, 200);
        for (const QString &path : tree.paths())
            QCOMPARE(tree.find(path)->etag, etags.value(path));
    }

    // Two trees that read the same storage independently must agree on ids and etags for files and
    // folders. Later trees over the changed storage show which etags follow a change.
    void sameStorageGivesSameIdsAndEtags()
    {
        QTemporaryDir storage;
        QVERIFY(QDir(storage.path()).mkpath("x/y"));
        for (const char *name : { "x/y/one", "x/two", "three" }) {
            QFile file(storage.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The content of a file is its own name, which makes "x/two" 5 bytes long.
            file.write(name);
        }
        RemoteTree first(storage.path());
        RemoteTree second(storage.path());
        QVERIFY(first.importStorage());
        QVERIFY(second.importStorage());
        QCOMPARE(first.paths(), QStringList({ "three", "x", "x/two", "x/y", "x/y/one" }));
        QCOMPARE(second.paths(), first.paths());
        QSet<qint64> ids;
        // paths() does not contain the root, so it is added as an empty path. Five paths and the
        // root give the six different ids expected below.
        const QStringList everyPath = first.paths() << QString();
        for (const QString &path : everyPath) {
            QCOMPARE(second.find(path)->fileId, first.find(path)->fileId);
            QCOMPARE(second.find(path)->etag, first.find(path)->etag);
            ids.insert(first.find(path)->fileId);
        }
        QCOMPARE(ids.size(), 6);
        QCOMPARE(first.find("x/two")->size, 5);
        QVERIFY(first.find("x/y")->isFolder());

        // A changed file changes its etag and its folders' etags on the next import, nothing else.
        QFile changed(storage.filePath("x/two"));
        QVERIFY(changed.open(QIODevice::Append));
        changed.write("!");
        changed.close();
        RemoteTree third(storage.path());
        QVERIFY(third.importStorage());
        for (const QString &path : everyPath) {
            // A change travels from the file to the folder it lies in and on to the root. "x/y"
            // lies beside the file, not above it, and keeps its etag, as does "three".
            const bool shouldChange = path == "x/two" || path == "x" || path.isEmpty();
            QCOMPARE(third.find(path)->etag != first.find(path)->etag, shouldChange);
        }

        // A file renamed in its folder within the folder's second changes the
        // folder's etag too: a client that knows the old one must list it again.
        struct stat folderBefore {};
        QCOMPARE(::stat(QFile::encodeName(storage.filePath("x")).constData(), &folderBefore), 0);
        QVERIFY(QFile::rename(storage.filePath("x/two"), storage.filePath("x/renamed")));
        // The folder's times are set back after the rename, which had renewed them. The etag can
        // then change only because of the names inside the folder.
        const struct timespec times[2] = { folderBefore.st_atim, folderBefore.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(storage.filePath("x")).constData(), times, 0), 0);
        RemoteTree fourth(storage.path());
        QVERIFY(fourth.importStorage());
        QVERIFY(fourth.find("x")->etag != third.find("x")->etag);
        QVERIFY(fourth.find(QString())->etag != third.find(QString())->etag);
    }
    // A tree read from its storage keeps what it hands out when it is read again (as
    // after a restart), whatever changed through the server in between.
    void storedIdentitiesOutliveARestart()
    {
        // A tree in stored mode moves, adds and replaces files; a second tree over the same
        // storage then has to arrive at the same ids, and for files at the same etags.
        QTemporaryDir storage;
        QVERIFY(QDir(storage.path()).mkpath("x"));
        for (const char *name : { "x/kept", "x/moved", "replaced" }) {
            QFile file(storage.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(name) > 0);
        }
        RemoteTree running(storage.path());
        QVERIFY(running.importStorage());
        // Reading the storage is what turns this mode on, and the rest of the test depends on it.
        QCOMPARE(running.identities(), RemoteTree::Identities::Stored);
        const RemoteTree::Entry replacedBefore = *running.find("replaced");
        QVERIFY(running.move("x/moved", "moved"));
        QVERIFY(running.addFile("added", "added here", 1500000000));
        QTemporaryFile staged(running.stagingPath() + "/put-XXXXXX");
        QVERIFY(staged.open() && staged.write("new content") > 0);
        staged.close();
        QVERIFY(running.writeFile("replaced", staged.fileName(), 1500000100, 0));
        staged.setAutoRemove(false);
        // Replaced content keeps the file's id, with a new etag.
        QCOMPARE(running.find("replaced")->fileId, replacedBefore.fileId);
        QVERIFY(running.find("replaced")->etag != replacedBefore.etag);

        RemoteTree restarted(storage.path());
        QVERIFY(restarted.importStorage());
        QCOMPARE(restarted.paths(), running.paths());
        QSet<qint64> ids;
        for (const QString &path : running.paths()) {
            const RemoteTree::Entry *before = running.find(path);
            const RemoteTree::Entry *after = restarted.find(path);
            QCOMPARE(after->fileId, before->fileId);
            // Folder etags are left out of the comparison; the promise checked here covers the ids
            // of all entries and the etags of files.
            if (!after->isFolder())
                QCOMPARE(after->etag, before->etag);
            ids.insert(after->fileId);
        }
        // As many different ids as paths, so no two entries share one.
        QCOMPARE(ids.size(), running.paths().size());
    }

    void replacedContentKeepsItsId_data()
    {
        QTest::addColumn<QString>("replacement");
        QTest::newRow("PUT") << "PUT";
        QTest::newRow("upload directory's MOVE") << "upload directory";
        QTest::newRow("old chunk scheme") << "chunks";
        QTest::newRow("edited behind the server") << "behind the server";
    }
    // A file whose content is replaced keeps its id, also after a restart over the
    // same storage; its etag changes even when size and time stay the same.
    void replacedContentKeepsItsId()
    {
        // Each branch replaces the content of "d/f" in its own way and leaves in `answeredId` the
        // id that was reported. The checks after the branches are the same for all of them.
        QFETCH(QString, replacement);
        FamilyTestServer server;
        QVERIFY(server.tree.addFolder("d"));
        QVERIFY(server.tree.addFile("d/f", "old content", 1500000000));
        QVERIFY(server.tree.addFile("d/other", "other", 1500000000));
        QVERIFY(server.tree.importStorage());
        QVERIFY(server.start());
        const RemoteTree::Entry before = *server.tree.find("d/f");
        const QByteArray newContent = "new content"; // the same size
        // The same time as the old file has. With equal size and time, a new etag has to come from
        // the replacement itself.
        const HttpHeaderList times { { "X-LT-Mtime", "1500000000" } };

        QByteArray answeredId;
        if (replacement == "PUT") {
            const Answer put = send(server, "PUT", server.dav.webDavUrl("d/f"), newContent, times);
            QCOMPARE(put.status, 204);
            answeredId = put.header("LT-FileId");
        } else if (replacement == "upload directory") {
            // The upload directory lies below the user's name and is named after the transfer. Its
            // chunk is named by its offset, and a MOVE of ".file" puts the joined content at the
            // destination.
            const QString directory = UploadDirectories::areaPrefix() + "user/17";
            QCOMPARE(send(server, "MKCOL", server.dav.url(directory)).status, 201);
            QCOMPARE(send(server, "PUT", server.dav.url(directory + "/0000000000000000"), newContent).status, 201);
            const Answer move = send(server, "MOVE", server.dav.url(directory + "/.file"), {},
                times + HttpHeaderList { { "Destination", "/" + DavServer::encodePath(server.dav.davFilesRoot() + "d/f") } });
            QCOMPARE(move.status, 204);
            answeredId = move.header("LT-FileId");
        } else if (replacement == "chunks") {
            // The suffix names the transfer, the number of chunks and the chunk's index: 42, 2 and
            // 1. Index 1 carries "content" and goes first, index 0 carries "new " and completes
            // the file. The first answer is a plain 201; the second is 204, since it replaces an
            // existing file.
            QCOMPARE(send(server, "PUT", server.dav.webDavUrl("d/f-chunking-42-2-1"), newContent.mid(4), times).status, 201);
            const Answer last = send(server, "PUT", server.dav.webDavUrl("d/f-chunking-42-2-0"), newContent.left(4), times);
            QCOMPARE(last.status, 204);
            answeredId = last.header("LT-FileId");
        } else {
            // As an editor saves: a new file renamed over the old one.
            const QString stored = server.tree.contentPath("d/f");
            QFile saved(stored + ".saving");
            // Flushed before the time is set, because a later write would renew it.
            QVERIFY(saved.open(QIODevice::WriteOnly) && saved.write(newContent) == newContent.size() && saved.flush());
            // A later time: the tree notices a change by size and time.
            QVERIFY(saved.setFileTime(QDateTime::fromSecsSinceEpoch(1500000060), QFileDevice::FileModificationTime));
            saved.close();
            QVERIFY(std::rename(QFile::encodeName(saved.fileName()).constData(), QFile::encodeName(stored).constData()) == 0);
            QCOMPARE(server.tree.rescanStorage(), 1);
            // There is no answer to read an id from, so it is taken from the tree.
            answeredId = server.tree.textId(*server.tree.find("d/f"));
        }
        QCOMPARE(server.tree.content("d/f"), newContent);
        const RemoteTree::Entry after = *server.tree.find("d/f");
        QCOMPARE(after.fileId, before.fileId);
        QCOMPARE(answeredId, server.tree.textId(before));
        QVERIFY(after.etag != before.etag);
        const QList<Listed> listing = parseMultistatus(propfind(server, "d", "1", { "lt:id", "lt:fileid" }).body);
        QCOMPARE(listing.size(), 3);
        // Index 0 is the folder itself, index 1 is "d/f" and index 2 is "d/other".
        QCOMPARE(listing.at(1).found.value("fileid"), QString::number(before.fileId));

        RemoteTree restarted(server.tree.storagePath());
        QVERIFY(restarted.importStorage());
        for (const QString &path : server.tree.paths()) {
            QCOMPARE(restarted.find(path)->fileId, server.tree.find(path)->fileId);
            if (!restarted.find(path)->isFolder())
                QCOMPARE(restarted.find(path)->etag, server.tree.find(path)->etag);
        }
        // Nothing of it shows in the served tree.
        QCOMPARE(restarted.paths(), QStringList({ "d", "d/f", "d/other" }));
    }

    // A file moved to a new name keeps its id; a file deleted and made again under the
    // same name is a new file, with a new id; a copy of a file that brings its stored
    // id along does not claim that id.
    void movedNewAndCopiedFilesKeepTheirOwnIds_data()
    {
        // Ids claimed twice are settled in the order of the paths: the copy's name
        // puts it before or after the file it was copied from.
        QTest::addColumn<QString>("copyName");
        // In path order "copy" comes before "moved" and "named-after" comes behind it.
        QTest::newRow("copy named before the file") << "copy";
        QTest::newRow("copy named after the file") << "named-after";
    }

    void movedNewAndCopiedFilesKeepTheirOwnIds()
    {
        QFETCH(QString, copyName);
        FamilyTestServer server;
        QVERIFY(server.tree.addFile("replaced", "first", 1500000000));
        QVERIFY(server.tree.addFile("recreated", "recreated", 1500000000));
        QVERIFY(server.tree.importStorage());
        QVERIFY(server.start());
        // The PUT makes this a file whose id was carried over to new content, so that its id has
        // to be kept with the file in the storage.
        QCOMPARE(send(server, "PUT", server.dav.webDavUrl("replaced"), "second").status, 204);
        const qint64 replacedId = server.tree.find("replaced")->fileId;

        QCOMPARE(send(server, "MOVE", server.dav.webDavUrl("replaced"), {}, { { "Destination", server.dav.webDavUrl("moved").toEncoded() } })
                     .status,
            201);
        QCOMPARE(server.tree.find("moved")->fileId, replacedId);

        const qint64 recreatedId = server.tree.find("recreated")->fileId;
        QCOMPARE(send(server, "DELETE", server.dav.webDavUrl("recreated")).status, 204);
        QCOMPARE(send(server, "PUT", server.dav.webDavUrl("recreated"), "recreated").status, 201);
        // Same name and same content, yet a different file, because the old one was deleted in
        // between.
        QVERIFY(server.tree.find("recreated")->fileId != recreatedId);

        // A copy with its extended attributes (cp -a): same content, stored id copied along.
        const QString moved = server.tree.contentPath("moved");
        const QString copy = server.tree.contentPath(copyName);
        QVERIFY(QFile::copy(moved, copy));
        // QFile::copy() is followed by copying the attribute by hand, so that it is certain to be
        // there. A length of 0 or less also stands for a buffer that is too small or a file system
        // without such attributes; the test then fails here and not in a puzzling way later.
        char attribute[128];
        const ssize_t length = ::getxattr(QFile::encodeName(moved).constData(), "user.test-server.file-id", attribute, sizeof attribute);
        QVERIFY(length > 0);
        QCOMPARE(::setxattr(QFile::encodeName(copy).constData(), "user.test-server.file-id", attribute, size_t(length), 0), 0);

        RemoteTree restarted(server.tree.storagePath());
        QVERIFY(restarted.importStorage());
        // Both files now claim one id. The moved file has to win in both rows, independent of
        // which path is looked at first.
        QCOMPARE(restarted.find("moved")->fileId, replacedId);
        QCOMPARE(restarted.find("recreated")->fileId, server.tree.find("recreated")->fileId);
        QVERIFY(restarted.find(copyName)->fileId != replacedId);
    }

    // Two stored files that claim one id (as an inode reused on a file system without
    // birth times can make them): the one that kept it across a replacement has it,
    // the other gets a new one, which it keeps after the next restart.
    void anIdClaimedTwiceStaysWithTheFileThatKeptIt()
    {
        // Builds the conflict in one tree, lets a second one settle it and checks with a third
        // that the decision was stored.
        QTemporaryDir storage;
        for (const char *name : { "a", "b" }) {
            QFile file(storage.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(name) > 0);
        }
        RemoteTree first(storage.path());
        QVERIFY(first.importStorage());
        // Taken from "a", which gets its id by being read from the storage and has had no
        // replacement.
        const qint64 claimed = first.find("a")->fileId;
        // "b" keeps the id of "a", as if its content had replaced that of the first "a".
        QVERIFY(first.setFileId("b", claimed));
        QTemporaryFile staged(first.stagingPath() + "/put-XXXXXX");
        QVERIFY(staged.open() && staged.write("b, new") > 0);
        staged.close();
        QVERIFY(first.writeFile("b", staged.fileName(), 1500000000, 0));
        staged.setAutoRemove(false);

        RemoteTree second(storage.path());
        QVERIFY(second.importStorage());
        QCOMPARE(second.find("b")->fileId, claimed);
        // "a" loses the id although its path comes first; what counts is that "b" kept it through
        // new content.
        const qint64 newId = second.find("a")->fileId;
        QVERIFY(newId != claimed);
        RemoteTree third(storage.path());
        QVERIFY(third.importStorage());
        // The new id is stored too. If it were made up again on each import, a client would see a
        // different file after each restart.
        QCOMPARE(third.find("a")->fileId, newId);
        QCOMPARE(third.find("b")->fileId, claimed);
    }

    // Files changed or deleted behind the server are served as they are stored now.
    void getAndDeleteSeeTheStorage()
    {
        // No rescan is called here, so the requests themselves have to look at the storage. The
        // tree starts out with entries for all three files.
        FamilyTestServer server;
        QVERIFY(server.tree.addFile(QStringLiteral("edited"), "before"));
        QVERIFY(server.tree.addFile(QStringLiteral("gone"), "gone"));
        QVERIFY(server.tree.addFile(QStringLiteral("deleted"), "deleted"));
        QVERIFY(server.start());
        const QByteArray etag = etagOf(server, "edited");
        QFile edited(server.tree.contentPath("edited"));
        QVERIFY(edited.open(QIODevice::Append) && edited.write(", and after") > 0);
        edited.close();
        QVERIFY(QFile::remove(server.tree.contentPath("gone")));
        QVERIFY(QFile::remove(server.tree.contentPath("deleted")));

        const Answer answer = send(server, "GET", server.dav.webDavUrl("edited"));
        QCOMPARE(answer.body, QByteArray("before, and after"));
        QVERIFY(answer.header("ETag") != '"' + etag + '"');
        // The failed GET also drops the entry, so later listings agree with the storage.
        QCOMPARE(send(server, "GET", server.dav.webDavUrl("gone")).status, 404);
        QVERIFY(!server.tree.exists("gone"));
        // The file is already missing in the storage, but the tree still lists it. The client's
        // wish is fulfilled either way, so the answer is 204 and the entry goes.
        QCOMPARE(send(server, "DELETE", server.dav.webDavUrl("deleted")).status, 204);
        QVERIFY(!server.tree.exists("deleted"));
    }

    // The old chunk scheme: chunks in any order, the completing one assembles and checks.
    void oldChunkScheme_data()
    {
        // The order in which the chunks are sent, given by their indexes. Whichever comes last
        // completes the file.
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<bool>("checksumMatches");
        QTest::newRow("in order") << QList<int> { 0, 1, 2 } << true;
        QTest::newRow("out of order") << QList<int> { 2, 0, 1 } << true;
        QTest::newRow("checksum mismatch") << QList<int> { 0, 1, 2 } << false;
    }
    // Sends three chunks, two large ones and a short tail, 3000004 bytes together, and checks
    // after each what the client may see.
    void oldChunkScheme()
    {
        QFETCH(QList<int>, order);
        QFETCH(bool, checksumMatches);
        FamilyTestServer server;
        QVERIFY(server.tree.addFolder("d"));
        QVERIFY(server.start());
        const QList<QByteArray> parts { QByteArray(1500000, 'a'), QByteArray(1500000, 'b'), QByteArray("tail") };
        const QByteArray whole = parts.join();
        const QByteArray checksum = checksumMatches
            ? "SHA1:" + QCryptographicHash::hash(whole, QCryptographicHash::Sha1).toHex()
            : QByteArray("SHA1:0000000000000000000000000000000000000000");
        for (int i = 0; i < order.size(); ++i) {
            const int n = order.at(i);
            // Decided by the position in the order and not by the index: with 2, 0, 1 it is chunk
            // 1 that completes the file.
            const bool completing = i == order.size() - 1;
            HttpHeaderList headers { { "X-LT-Mtime", "1500000000" }, { "LT-Chunked", "1" } };
            // The checksum is that of the whole file and goes along with the last chunk.
            if (completing)
                headers.append({ "LT-Checksum", checksum });
            const Answer answer = send(server, "PUT", server.dav.webDavUrl(QStringLiteral("d/f-chunking-4711-3-%1").arg(n)), parts.at(n), headers);
            // An ETag would tell the client that the file is finished. Until then the answer has
            // none and the target does not exist.
            if (!completing) {
                QCOMPARE(answer.status, 201);
                QVERIFY(answer.header("ETag").isEmpty());
                QVERIFY(!server.tree.exists("d/f"));
                continue;
            }
            // Each chunk was accepted, so the mismatch shows at the joining, and the file is not
            // created.
            if (!checksumMatches) {
                QCOMPARE(answer.status, 400);
                QVERIFY(!server.tree.exists("d/f"));
                continue;
            }
            QCOMPARE(answer.status, 201);
            QCOMPARE(answer.header("ETag"), '"' + etagOf(server, "d/f") + '"');
            QCOMPARE(answer.header("LT-FileID"), server.tree.textId(*server.tree.find("d/f")));
            QCOMPARE(answer.header("X-LT-MTime"), QByteArray("accepted"));
            QCOMPARE(server.tree.content("d/f"), whole);
        }
        // Holds after the mismatch too: the chunks of a failed transfer are dropped. The puts
        // never overlap because send() waits for each answer.
        QCOMPARE(server.dav.pendingChunkCount(), 0);
        QCOMPARE(server.dav.chunkPutCount(), 3);
        QCOMPARE(server.dav.maximumConcurrentChunkPuts(), 1);
        // Chunks must not appear in the tree under their own names.
        QVERIFY(!server.tree.paths().join(' ').contains("chunking"));
        // Only the chunk files of unfinished transfers are kept apart; nothing is left over.
        QCOMPARE(QDir(server.tree.stagingPath()).entryList(QDir::Files), QStringList());
    }

    // A chunk is PUT to a name with a suffix, but conditions and overrides apply to the file it
    // belongs to, here "f". The If-Match is compared with the etag of "f", and an override
    // registered for "f" answers the chunk.
    void chunkPutsSeeTheFilesPreconditionsAndOverrides()
    {
        FamilyTestServer server;
        QVERIFY(server.tree.addFile("f", "old"));
        QVERIFY(server.start());
        Answer answer = send(server, "PUT", server.dav.webDavUrl("f-chunking-1-2-0"), "x", { { "If-Match", "\"nope\"" } });
        QCOMPARE(answer.status, 412);
        server.dav.overrideAnswer("PUT", "f", DavServer::errorResponse(423, "Locked", "locked"));
        answer = send(server, "PUT", server.dav.webDavUrl("f-chunking-1-2-0"), "x");
        QCOMPARE(answer.status, 423);
        // Neither refused chunk was kept.
        QCOMPARE(server.dav.pendingChunkCount(), 0);
    }

    // Asynchronous completion: 202 with the poll path, then the scripted poll answers.
    void asynchronousCompletionAndPolls()
    {
        FamilyTestServer server;
        QVERIFY(server.start());
        // Set on the running server; the next upload already follows it.
        server.dav.setUploadCompletion(DavServer::UploadCompletion::Asynchronous);
        const Answer put = send(server, "PUT", server.dav.webDavUrl("f"), "content");
        QCOMPARE(put.status, 202);
        const QByteArray location = put.header("LT-JobStatus-Location");
        QVERIFY(location.startsWith(DavServer::pollRoot().toUtf8()));
        // The content is in the tree as soon as the 202 is sent; what is delayed is the news of
        // the result.
        QCOMPARE(server.tree.content("f"), QByteArray("content"));

        // Each poll takes one answer from this queue, in order. By their use below, the fields
        // after the kind are the error code, the error message and the HTTP status. When the queue
        // is empty, the fifth poll reports the upload as finished, with the real file id and ETag.
        server.dav.enqueuePollAnswer({ DavServer::PollAnswer::Started, 0, {}, 0, {} });
        server.dav.enqueuePollAnswer({ DavServer::PollAnswer::Error, 412, QStringLiteral("changed"), 0, {} });
        server.dav.enqueuePollAnswer({ DavServer::PollAnswer::HttpStatus, 0, {}, 503, {} });
        server.dav.enqueuePollAnswer({ DavServer::PollAnswer::NotJson, 0, {}, 0, {} });
        // The location begins with a slash, while url() takes a path without one.
        const QUrl pollUrl = server.dav.url(QString::fromUtf8(location.mid(1)));
        QCOMPARE(QJsonDocument::fromJson(send(server, "GET", pollUrl).body).object().value("status").toString(), QStringLiteral("started"));
        const QJsonObject error = QJsonDocument::fromJson(send(server, "GET", pollUrl).body).object();
        QCOMPARE(error.value("status").toString(), QStringLiteral("error"));
        QCOMPARE(error.value("errorCode").toInt(), 412);
        QCOMPARE(error.value("errorMessage").toString(), QStringLiteral("changed"));
        QCOMPARE(send(server, "GET", pollUrl).status, 503);
        QJsonParseError parseError;
        // The answer has to be unreadable as JSON, so the parser's error is checked and not a
        // value.
        QJsonDocument::fromJson(send(server, "GET", pollUrl).body, &parseError);
        QVERIFY(parseError.error != QJsonParseError::NoError);
        const QJsonObject finished = QJsonDocument::fromJson(send(server, "GET", pollUrl).body).object();
        QCOMPARE(finished.value("status").toString(), QStringLiteral("finished"));
        QCOMPARE(finished.value("fileId").toString().toUtf8(), server.tree.textId(*server.tree.find("f")));
        QCOMPARE(finished.value("ETag").toString().toUtf8(), '"' + etagOf(server, "f") + '"');
        QCOMPARE(send(server, "GET", server.dav.url(DavServer::pollRoot().mid(1) + "999")).status, 404);
        // Five polls of the known job and one of the unknown "999"; the latter is counted although
        // it gets a 404.
        QCOMPARE(server.dav.pollCount(), 6);
    }
    // Upload directories: chunks PUT in any order, listed, joined at the MOVE of ".file".
    void uploadDirectories_data()
    {
        // A variant changes one thing about the same upload. Names that start with "if" also
        // create the target file beforehand and send an If header.
        QTest::addColumn<QString>("variant");
        QTest::addColumn<int>("moveStatus");
        QTest::newRow("new file") << "new" << 201;
        QTest::newRow("replaces, If matches") << "if matches" << 204;
        QTest::newRow("If names a stale etag") << "if stale" << 412;
        QTest::newRow("wrong total length") << "length" << 400;
        QTest::newRow("checksum mismatch") << "checksum" << 400;
        QTest::newRow("gap between chunks") << "gap" << 400;
        QTest::newRow("answer without file id") << "no file id" << 201;
        QTest::newRow("answer without etag") << "no etag" << 201;
        QTest::newRow("asynchronous") << "async" << 202;
    }
    // Follows an upload through its steps: make the directory, PUT the chunks, list them, remove a
    // stray one and join the rest with a MOVE. The steps before the MOVE are the same in each
    // variant except for the gap, so the variants differ in the outcome of the MOVE.
    void uploadDirectories()
    {
        QFETCH(QString, variant);
        QFETCH(int, moveStatus);
        FamilyTestServer server;
        QVERIFY(server.tree.addFolder("d"));
        if (variant.startsWith("if"))
            QVERIFY(server.tree.addFile("d/f", "old"));
        QVERIFY(server.start());
        const QString directory = UploadDirectories::areaPrefix() + "user/4711";
        // An empty name gives the directory itself.
        const auto url = [&](const QString &name) { return server.dav.url(name.isEmpty() ? directory : directory + '/' + name); };
        const QByteArray first(1500000, 'a');
        const QByteArray second = "tail";
        const QByteArray whole = first + second;

        // The announced total is 1500000 + 4 = 1500004 bytes. Making the same directory twice
        // gives 405.
        QCOMPARE(send(server, "MKCOL", url({}), {}, { { "LT-Total-Length", QByteArray::number(whole.size()) } }).status, 201);
        QCOMPARE(send(server, "MKCOL", url({}), {}).status, 405);
        // A chunk is named by its offset, padded to 16 digits. The first covers bytes 0 to
        // 1499999, so the next has to start at 1500000; starting at 1500001 leaves one byte
        // uncovered, which is noticed at the MOVE.
        const QString secondName = variant == "gap" ? "0000000001500001" : "0000000001500000";
        QCOMPARE(send(server, "PUT", url(secondName), second, { { "LT-Chunk-Offset", secondName.toUtf8() } }).status, 201);
        QCOMPARE(send(server, "PUT", url("0000000000000000"), first, { { "LT-Chunk-Offset", "0" } }).status, 201);
        // A name that is no offset is accepted as well. A chunk whose offset header says 8 while
        // its name says 7 is refused and does not show up in the listing.
        QCOMPARE(send(server, "PUT", url("stray"), "x").status, 201);
        QCOMPARE(send(server, "PUT", url("0000000000000007"), "x", { { "LT-Chunk-Offset", "8" } }).status, 400);

        const Answer listing = send(server, "PROPFIND", url({}), propfindBody({ "d:resourcetype", "d:getcontentlength" }), { { "Depth", "1" } });
        QCOMPARE(listing.status, 207);
        const QList<Listed> entries = parseMultistatus(listing.body);
        // The directory, two chunks and the stray file. The hrefs are in the order of the names,
        // although the second chunk was sent first.
        QCOMPARE(entries.size(), 4);
        QCOMPARE(entries.at(0).href, "/" + directory + "/");
        QCOMPARE(entries.at(1).href, "/" + directory + "/0000000000000000");
        QCOMPARE(entries.at(1).found.value("getcontentlength"), QString::number(first.size()));
        QCOMPARE(entries.at(3).href, "/" + directory + "/stray");
        // Removed before the MOVE, so that two chunks are left to join. The second DELETE finds
        // nothing.
        QCOMPARE(send(server, "DELETE", url("stray")).status, 204);
        QCOMPARE(send(server, "DELETE", url("stray")).status, 404);
        QCOMPARE(send(server, "PROPFIND", server.dav.url(UploadDirectories::areaPrefix() + "user/none"), {}, { { "Depth", "1" } }).status, 404);

        // The directory outlives the server that made it.
        {
            // A second server over the same tree sees the two chunks. The block ends its life
            // before the MOVE, which goes to the first server.
            TestServer otherHttp;
            DavServer other(&otherHttp, &server.tree);
            QCOMPARE(other.uploads().chunks("4711").size(), 2);
        }

        // The order of these entries matters: the variants below change the total length at index
        // 2 and the checksum at index 3.
        HttpHeaderList headers { { "Destination", "/" + DavServer::encodePath(server.dav.davFilesRoot() + "d/f") },
            { "X-LT-Mtime", "1500000000" }, { "LT-Total-Length", QByteArray::number(whole.size()) },
            { "LT-Checksum", "SHA1:" + QCryptographicHash::hash(whole, QCryptographicHash::Sha1).toHex() } };
        if (variant == "length")
            headers[2].second = "5";
        if (variant == "checksum")
            headers[3].second = "SHA1:0000000000000000000000000000000000000000";
        if (variant.startsWith("if")) {
            // The header names the target in angle brackets and then the expected etag in quotes,
            // inside brackets and parentheses. It applies to the destination, not to the upload
            // directory the request addresses.
            const QByteArray etag = variant == "if matches" ? etagOf(server, "d/f") : QByteArray("stale");
            headers.append({ "If", "</" + DavServer::encodePath(server.dav.davFilesRoot() + "d/f") + "> ([\"" + etag + "\"])" });
        }
        if (variant == "no file id")
            server.dav.uploads().setMoveAnswer(UploadDirectories::MoveAnswer::WithoutFileId);
        if (variant == "no etag")
            server.dav.uploads().setMoveAnswer(UploadDirectories::MoveAnswer::WithoutEtag);
        if (variant == "async")
            server.dav.setUploadCompletion(DavServer::UploadCompletion::Asynchronous);

        const Answer move = send(server, "MOVE", url(".file"), {}, headers);
        QCOMPARE(move.status, moveStatus);
        // A failed MOVE keeps the upload directory, so the chunks are still there for another try,
        // and leaves the target as it was: the old content, or no file, for which content() gives
        // an empty array.
        if (moveStatus >= 400) {
            QCOMPARE(server.dav.uploads().directories(), QStringList { "4711" });
            QCOMPARE(server.tree.content("d/f"), variant.startsWith("if") ? QByteArray("old") : QByteArray());
            return;
        }
        QCOMPARE(server.tree.content("d/f"), whole);
        QCOMPARE(server.tree.find("d/f")->modificationTime, 1500000000);
        // A successful MOVE uses the directory up, in the asynchronous variant too.
        QCOMPARE(server.dav.uploads().directories(), QStringList());
        if (moveStatus == 202) {
            QVERIFY(move.header("LT-JobStatus-Location").startsWith(DavServer::pollRoot().toUtf8()));
            return;
        }
        // A row that holds back one of the two headers still has to send the other.
        QCOMPARE(move.header("ETag").isEmpty(), variant == "no etag");
        QCOMPARE(move.header("LT-FileID").isEmpty(), variant == "no file id");
        if (variant != "no etag")
            QCOMPARE(move.header("ETag"), '"' + etagOf(server, "d/f") + '"');
    }

    // Checks the switches that make single steps of an upload fail, and who may use an upload
    // directory.
    void uploadDirectoryKnobs()
    {
        FamilyTestServer server;
        QVERIFY(server.start());
        const QString directory = UploadDirectories::areaPrefix() + "user/9";
        server.dav.uploads().setMkcolStatus(507);
        QCOMPARE(send(server, "MKCOL", server.dav.url(directory)).status, 507);
        QCOMPARE(server.dav.uploads().directories(), QStringList());
        // 0 ends the forced status, and the same MKCOL then succeeds.
        server.dav.uploads().setMkcolStatus(0);
        QCOMPARE(send(server, "MKCOL", server.dav.url(directory)).status, 201);
        QCOMPARE(send(server, "PUT", server.dav.url(directory + "/0000000000000000"), "abc").status, 201);
        server.dav.uploads().setFailingChunkDelete("0000000000000000", 503);
        QCOMPARE(send(server, "DELETE", server.dav.url(directory + "/0000000000000000")).status, 503);
        // The failed DELETE leaves the chunk in place. Deleting the directory as a whole still
        // works, since the forced failure is bound to the chunk's name.
        QCOMPARE(server.dav.uploads().chunks("9").size(), 1);
        QCOMPARE(send(server, "DELETE", server.dav.url(directory)).status, 204);
        QCOMPARE(server.dav.uploads().directories(), QStringList());
        // Another user's uploads and hostile names are refused.
        QCOMPARE(send(server, "MKCOL", server.dav.url(UploadDirectories::areaPrefix() + "other/9")).status, 403);
        // Whichever 4xx status comes back is accepted for this path; what counts is the refusal.
        QCOMPARE(send(server, "MKCOL", server.dav.url(UploadDirectories::areaPrefix() + "user/x/../..")).status / 100, 4);
        // Sent without credentials, which is refused with 401.
        QCOMPARE(send(server, "MKCOL", server.dav.url(directory), {}, {}, false).status, 401);
    }
};

// Provides main() with an application object, which the network classes and event loops above
// need. The class with Q_OBJECT is declared in a .cpp, so its meta-object code is included right
// after.
QTEST_MAIN(TestDavServer)
#include "testdavserver.moc"
