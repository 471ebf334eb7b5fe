/*
 * Answers HTTP requests as a WebDAV server whose content lives in a RemoteTree, with switches by
 * which a test bends single answers. The constructor makes handle() the fallback of the HTTP
 * router; handle() filters by path and credentials, looks for overrides, and passes what is left
 * to a handler chosen by verb. The property handlers build multistatus XML from tree entries
 * through answerProperties(), propertyValue() and responseXml(). An upload runs from handlePut(),
 * by way of handleChunkPut() when it comes in pieces, to storeUpload(), which writes it into the
 * tree. Bodies, chunks and assembled files wait in the tree's staging directory until then. The
 * object hooks itself into the TestServer by callbacks that hold its address, which the destructor
 * has to undo.
 */
#include "davserver.h"

#include "remotetree.h"
#include "testserver.h"
#include "uploaddirectories.h"

#include "networkjobs/davnamespaces.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QXmlStreamReader>

#include <zlib.h>

namespace LNT {
namespace Test {

namespace {
const QByteArray davNamespace = QByteArrayLiteral("DAV:");
const QByteArray xmlContentType = QByteArrayLiteral("application/xml; charset=utf-8");

// Character data: quotes stay as they are (an etag reads "abc", not &quot;abc&quot;).
QByteArray escaped(const QString &text)
{
    QByteArray result = text.toUtf8();
    // The ampersand has to be replaced first: done last, it would turn the "&lt;" just written for
    // "<" into "&amp;lt;".
    result.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
    return result;
}

QByteArray httpDate(qint64 secondsSinceEpoch)
{
    // The C locale keeps day and month names in English on every machine, as HTTP dates require.
    // The time is formatted in UTC because the GMT suffix is literal text; 0 gives "Thu, 01 Jan
    // 1970 00:00:00 GMT".
    return QLocale::c()
        .toString(QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

// Entries keep their etag without quotes, so every header or property that shows one adds them
// here, and preconditionsHold() strips them again before it compares.
QByteArray quoted(const QByteArray &etag)
{
    return '"' + etag + '"';
}

// The prefixes d, lt and vs are declared once on the root element. openTag() relies on them, so a
// change to a prefix has to be made in both places.
QByteArray multistatusHead()
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:lt=\"" + familyNamespaceUri
        + "\" xmlns:vs=\"" + siblingNamespaceUri + "\">\n";
}

// The argument must be finished response elements; they are inserted as they are, between the head
// and the closing tag.
HttpResponse multistatus(const QByteArray &responses)
{
    HttpResponse response = HttpResponse::withStatus(207, multistatusHead() + responses + "</d:multistatus>\n");
    response.setHeader("Content-Type", xmlContentType);
    return response;
}

// The element for a property: the three known namespaces by their prefixes, any
// other one with its own default namespace.
QByteArray openTag(const QByteArray &namespaceUri, const QByteArray &name)
{
    if (namespaceUri == davNamespace)
        return "d:" + name;
    if (namespaceUri == familyNamespaceUri)
        return "lt:" + name;
    if (namespaceUri == siblingNamespaceUri)
        return "vs:" + name;
    // An attribute value needs its quotes escaped too, which escaped() leaves alone. For a name
    // "colour" in the namespace "urn:x" the result is colour xmlns="urn:x", so it holds a blank
    // that closeTag() cuts at.
    return name + " xmlns=\"" + escaped(QString::fromUtf8(namespaceUri)).replace('"', "&quot;") + '"';
}

// A closing tag may not repeat the namespace declaration, so only the part of the opening tag
// before the first blank is kept. Names with a known prefix contain no blank and come back whole.
QByteArray closeTag(const QByteArray &namespaceUri, const QByteArray &name)
{
    const QByteArray open = openTag(namespaceUri, name);
    const qsizetype space = open.indexOf(' ');
    return space < 0 ? open : open.left(space);
}

// The checksum of a file as the family writes it: lower-case hexadecimal.
QByteArray fileChecksum(const QString &path, const QByteArray &type)
{
    QFile file(path);
    // An empty result stands for "no checksum": the file cannot be read or the type is not one
    // handled below. storeUpload() then skips its comparison.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    if (type == "Adler32") {
        // This zlib call yields the start value 1, which is also the checksum of an empty file.
        // Each block continues from the value of the one before, so the file never has to be in
        // memory as a whole.
        uLong value = adler32(0L, Z_NULL, 0);
        while (!file.atEnd()) {
            const QByteArray block = file.read(4 * 1024 * 1024);
            // Nothing read although the end has not been reached means a read error; a checksum
            // over part of the file must not be returned.
            if (block.isEmpty())
                return {};
            value = adler32(value, reinterpret_cast<const Bytef *>(block.constData()), uInt(block.size()));
        }
        // The number is written without padding, so a checksum with leading zeros comes out
        // shorter than eight digits. The comparison in storeUpload() allows for that.
        return QByteArray::number(qulonglong(value), 16);
    }
    QCryptographicHash::Algorithm algorithm;
    if (type == "MD5")
        algorithm = QCryptographicHash::Md5;
    else if (type == "SHA1")
        algorithm = QCryptographicHash::Sha1;
    else if (type == "SHA256")
        algorithm = QCryptographicHash::Sha256;
    else if (type == "SHA3-256")
        algorithm = QCryptographicHash::Sha3_256;
    else
        return {};
    QCryptographicHash hash(algorithm);
    if (!hash.addData(&file))
        return {};
    return hash.result().toHex();
}

// Renders OCS data as the XML form of the envelope.
QByteArray ocsXml(const QJsonValue &value)
{
    // Works recursively: an object becomes one element per key, an array a run of "element"
    // elements, and a scalar bare text. Keys are written as element names without escaping, so
    // they have to be valid XML names.
    switch (value.type()) {
    case QJsonValue::Object: {
        QByteArray xml;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QByteArray key = it.key().toUtf8();
            xml += '<' + key + '>' + ocsXml(it.value()) + "</" + key + '>';
        }
        return xml;
    }
    case QJsonValue::Array: {
        QByteArray xml;
        for (const QJsonValue &element : value.toArray())
            xml += "<element>" + ocsXml(element) + "</element>";
        return xml;
    }
    case QJsonValue::Bool:
        // False is written as empty text, not as 0.
        return value.toBool() ? "1" : "";
    case QJsonValue::Double:
        // Seventeen significant digits are enough to bring any double back unchanged, while whole
        // numbers stay plain: 60 is written as "60".
        return QByteArray::number(value.toDouble(), 'g', 17);
    case QJsonValue::String:
        return escaped(value.toString());
    // Null and undefined values leave their element empty.
    default:
        return {};
    }
}
} // namespace

// Neither pointer is owned. Both objects have to outlive this one, because the handlers use the
// tree and the destructor still calls the HTTP server.
DavServer::DavServer(TestServer *http, RemoteTree *tree)
    : _http(http)
    , _tree(tree)
{
    // Spooled bodies land in the directory that also takes the kept chunks, so handleChunkPut()
    // can rename a body there without moving it to another directory.
    _http->setSpoolDirectory(_tree->stagingPath());
    _http->router().setFallback([this](const HttpRequest &request) { return handle(request); });
    // Goes through the setter because the status document is built there along with the version.
    setServerVersion(QStringLiteral("10.11.0.0"));
    _capabilities = QJsonObject {
        { QStringLiteral("core"), QJsonObject { { QStringLiteral("pollinterval"), 60 }, { QStringLiteral("webdav-root"), QStringLiteral("remote.php/webdav") } } },
        { QStringLiteral("dav"), QJsonObject { { QStringLiteral("chunking"), QStringLiteral("1.0") } } },
        { QStringLiteral("checksums"), QJsonObject { { QStringLiteral("supportedTypes"), QJsonArray { QStringLiteral("SHA1") } }, { QStringLiteral("preferredUploadType"), QStringLiteral("SHA1") } } },
        { QStringLiteral("files"), QJsonObject { { QStringLiteral("bigfilechunking"), true }, { QStringLiteral("privateLinks"), true }, { QStringLiteral("blacklisted_files"), QJsonArray { QStringLiteral(".htaccess") } } } },
    };
    _treeVerbs.insert("PROPFIND", [this](const DavRequest &request) { return handlePropfind(request); });
    _treeVerbs.insert("PROPPATCH", [this](const DavRequest &request) { return handleProppatch(request); });
    _treeVerbs.insert("MKCOL", [this](const DavRequest &request) { return handleMkcol(request); });
    _treeVerbs.insert("DELETE", [this](const DavRequest &request) { return handleDelete(request); });
    _treeVerbs.insert("MOVE", [this](const DavRequest &request) { return handleMove(request); });
    _treeVerbs.insert("GET", [this](const DavRequest &request) { return handleGet(request); });
    // HEAD shares the handler of GET, so both send the same headers; handleGet() looks at the verb
    // only for folders.
    _treeVerbs.insert("HEAD", [this](const DavRequest &request) { return handleGet(request); });
    _treeVerbs.insert("PUT", [this](const DavRequest &request) { return handlePut(request); });
    _treeVerbs.insert("OPTIONS", [this](const DavRequest &request) { return handleOptions(request); });
    // A chunk PUT counts as in flight from the arrival of its head to the choice of its answer.
    const auto isChunkPut = [](const HttpRequest &request) {
        // The full request path is tested here, not the tree path. That works because the pattern
        // accepts any text before "-chunking-", the root prefix included.
        return request.verb == "PUT" && parseChunkPath(request.path(), nullptr, nullptr, nullptr, nullptr);
    };
    // The context object is the HTTP server, so the connection would outlast this object, whose
    // address the lambda holds. The handle is kept for the destructor.
    _chunkHeadConnection = QObject::connect(_http, &TestServer::requestStarted, _http, [this, isChunkPut](const HttpRequest &head) {
        if (!isChunkPut(head))
            return;
        ++_concurrentChunkPuts;
        // The peak is taken at the moment a head arrives, since the count can only rise here.
        _maximumConcurrentChunkPuts = qMax(_maximumConcurrentChunkPuts, _concurrentChunkPuts);
    });
    _chunkAnswerConnection = QObject::connect(_http, &TestServer::requestAnswered, _http, [this, isChunkPut](const HttpRequest &request) {
        if (isChunkPut(request))
            _concurrentChunkPuts = qMax(0, _concurrentChunkPuts - 1);
    });
    // Area prefixes are registered without their leading slash, which handle() puts back; hence
    // the first character is dropped.
    onArea(pollRoot().mid(1), [this](const HttpRequest &request) { return handlePoll(request); });
    _uploads = std::make_unique<UploadDirectories>(this);
    onArea(UploadDirectories::areaPrefix(), [this](const HttpRequest &request) { return _uploads->handle(request); });
}

// The number of chunk PUTs in flight is left alone: those requests will still be answered and
// counted down, and a reset here would make later peaks too low.
void DavServer::resetChunkStatistics()
{
    _maximumConcurrentChunkPuts = 0;
    _chunkPutCount = 0;
}

// Counts the chunks kept for transfers that are not complete yet. A completed transfer has already
// been taken out of the map and adds nothing.
int DavServer::pendingChunkCount() const
{
    int count = 0;
    for (const auto &transfer : _chunks)
        count += transfer.size();
    return count;
}

// Splits "a/b.bin-chunking-42-3-0" into the file "a/b.bin", transfer 42, 3 chunks and chunk number
// 0. Numbers start at 0, so "-3-3" is refused. Each output may be null, and none is written unless
// the whole path is valid; a name that fails here is treated as an ordinary file.
bool DavServer::parseChunkPath(const QString &path, QString *filePath, quint32 *transferId, int *count, int *number)
{
    // The first group is greedy, so if "-chunking-" occurs more than once the last occurrence is
    // the one that counts.
    static const QRegularExpression pattern(QStringLiteral("^(.+)-chunking-(\\d+)-(\\d+)-(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(path);
    if (!match.hasMatch())
        return false;
    bool idOk = false, countOk = false, numberOk = false;
    const quint32 id = match.captured(2).toUInt(&idOk);
    const int chunkCount = match.captured(3).toInt(&countOk);
    const int chunkNumber = match.captured(4).toInt(&numberOk);
    // The conversions fail on overflow, so digits alone are not enough. A negative number cannot
    // occur, because the pattern admits no sign.
    if (!idOk || !countOk || !numberOk || chunkCount < 1 || chunkNumber >= chunkCount)
        return false;
    if (filePath)
        *filePath = match.captured(1);
    if (transferId)
        *transferId = id;
    if (count)
        *count = chunkCount;
    if (number)
        *number = chunkNumber;
    return true;
}

// Hands out a job path that the client is to poll. The job remembers the tree path and not the
// entry, so the answer reflects what the tree holds at the time of the poll.
QString DavServer::addPollJob(const QString &treePath)
{
    const QString id = QString::number(_nextPollJob++);
    _pollJobs.insert(id, treePath);
    return pollRoot() + id;
}

// Each poll of a known job uses up one scripted answer, whichever job it is for. An unknown job is
// counted as a poll but leaves the script untouched. With the script empty, a default-constructed
// PollAnswer decides.
HttpResponse DavServer::handlePoll(const HttpRequest &request)
{
    ++_pollCount;
    const QString id = request.path().mid(pollRoot().size());
    const auto job = _pollJobs.constFind(id);
    if (job == _pollJobs.cend())
        return errorResponse(404, "NotFound", QStringLiteral("No such job"));
    const PollAnswer answer = _pollScript.isEmpty() ? PollAnswer() : _pollScript.takeFirst();
    QJsonObject body;
    switch (answer.kind) {
    case PollAnswer::Init:
        body.insert(QStringLiteral("status"), QStringLiteral("init"));
        break;
    case PollAnswer::Started:
        body.insert(QStringLiteral("status"), QStringLiteral("started"));
        break;
    // The id and etag are read from the tree now, so a file changed since the upload reports its
    // current etag, and one that was removed gives 404. The job itself stays registered and can be
    // polled again.
    case PollAnswer::Finished: {
        const RemoteTree::Entry *entry = _tree->find(job.value());
        if (!entry)
            return errorResponse(404, "NotFound", QStringLiteral("The file of the job is gone"));
        body.insert(QStringLiteral("status"), QStringLiteral("finished"));
        body.insert(QStringLiteral("fileId"), QString::fromUtf8(_tree->textId(*entry)));
        body.insert(QStringLiteral("ETag"), QString::fromUtf8(quoted(entry->etag)));
        break;
    }
    case PollAnswer::Error:
        body.insert(QStringLiteral("status"), QStringLiteral("error"));
        body.insert(QStringLiteral("errorCode"), answer.errorCode);
        body.insert(QStringLiteral("errorMessage"), answer.errorMessage);
        break;
    // This case and the two after it return at once, because they replace the whole answer; the
    // others only fill the JSON body that is sent at the end.
    case PollAnswer::HttpStatus:
        return errorResponse(answer.httpStatus, "ServiceUnavailable", QStringLiteral("The job cannot be queried"));
    case PollAnswer::NotJson:
        return HttpResponse::ok("<html>not json</html>", "text/html");
    case PollAnswer::Body:
        return HttpResponse::ok(answer.body, "application/json; charset=utf-8");
    }
    return HttpResponse::ok(QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json; charset=utf-8");
}

DavServer::~DavServer()
{
    // Both lambdas use this object and would otherwise run on a destroyed one at the next request.
    QObject::disconnect(_chunkHeadConnection);
    QObject::disconnect(_chunkAnswerConnection);
    // Chunks of transfers that never became complete belong to this object alone, as their
    // automatic removal was turned off when they were kept.
    for (const auto &transfer : std::as_const(_chunks)) {
        for (const QString &file : transfer)
            QFile::remove(file);
    }
    // The fallback set in the constructor calls handle() on this object. The replacement captures
    // nothing, so the HTTP server can go on answering.
    _http->router().setFallback([](const HttpRequest &) { return HttpResponse::withStatus(404); });
}

void DavServer::setCredentials(const QString &user, const QString &password)
{
    _user = user;
    _password = password;
}

QUrl DavServer::url(const QString &path) const
{
    return _http->url(QLatin1Char('/') + path);
}

QUrl DavServer::webDavUrl(const QString &treePath) const
{
    return _http->url(QLatin1Char('/') + webDavRoot() + treePath);
}

QUrl DavServer::davFilesUrl(const QString &treePath) const
{
    return _http->url(QLatin1Char('/') + davFilesRoot() + treePath);
}

void DavServer::setServerVersion(const QString &version)
{
    _serverVersion = version;
    const QString versionString = version.section(QLatin1Char('.'), 0, 2);
    _statusDocument = QJsonObject {
        { QStringLiteral("installed"), true },
        { QStringLiteral("maintenance"), false },
        { QStringLiteral("needsDbUpgrade"), false },
        { QStringLiteral("version"), version },
        { QStringLiteral("versionstring"), versionString },
        { QStringLiteral("edition"), QStringLiteral("Community") },
        { QStringLiteral("productname"), QStringLiteral("Lanterna") },
        { QStringLiteral("product"), QStringLiteral("Lanterna") },
    };
}

QJsonObject DavServer::capabilitiesWithStatus() const
{
    // Clients of the family read the server's version from "core"/"status"; a
    // test that sets that object itself keeps its own.
    QJsonObject core = _capabilities.value(QStringLiteral("core")).toObject();
    if (core.contains(QStringLiteral("status")))
        return _capabilities;
    core.insert(QStringLiteral("status"), _statusDocument);
    // The status goes into a copy. If it were stored in _capabilities, the check above would take
    // it for one set by a test, and a later setServerVersion() would no longer show.
    QJsonObject capabilities = _capabilities;
    capabilities.insert(QStringLiteral("core"), core);
    return capabilities;
}

// The path is a tree path without root prefix or trailing slash, since that is what handle() looks
// up. The verb "*" stands for those without an override of their own at that path.
void DavServer::overrideAnswer(const QByteArray &verb, const QString &treePath, const HttpResponse &response)
{
    _overrides.insert({ verb, treePath }, response);
}

// Uses the table the constructor fills, so a handler for a verb that is already there, such as
// PUT, takes the place of the built-in one.
void DavServer::onTreeVerb(const QByteArray &verb, TreeHandler handler)
{
    _treeVerbs.insert(verb, std::move(handler));
}

// The prefix is given without a leading slash. Areas are searched from the newest to the oldest,
// so a later one wins over an earlier one that matches the same path.
void DavServer::onArea(const QString &prefix, HttpRouter::Handler handler)
{
    _areas.append({ prefix, std::move(handler) });
}

// Encodes segment by segment so that the slashes stay separators: "a b/c#d" becomes "a%20b/c%23d".
// The input must be decoded already, or its percent signs would be encoded a second time.
QByteArray DavServer::encodePath(const QString &path)
{
    QByteArray encoded;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            encoded += '/';
        encoded += QUrl::toPercentEncoding(segments.at(i));
    }
    return encoded;
}

// Only the message is escaped. The exception name goes into the XML as it is, so callers have to
// pass plain names.
HttpResponse DavServer::errorResponse(int status, const QByteArray &exception, const QString &message)
{
    HttpResponse response = HttpResponse::withStatus(status,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" xmlns:lt=\"" + familyNamespaceUri + "\">\n"
            + "  <lt:exception>" + exception + "</lt:exception>\n  <lt:message>" + escaped(message) + "</lt:message>\n</d:error>\n");
    response.setHeader("Content-Type", xmlContentType);
    return response;
}

HttpResponse DavServer::handle(const HttpRequest &request)
{
    const QString path = request.path();
    // Answered ahead of the credentials check, so the status document can be read without logging
    // in.
    if (path == QLatin1String("/status.php"))
        return statusAnswer();
    if (!isAuthorized(request)) {
        // The challenge header tells the client which scheme to use; isAuthorized() accepts no
        // other than Basic.
        HttpResponse response = errorResponse(401, "NotAuthenticated", QStringLiteral("No valid credentials were given"));
        response.setHeader("WWW-Authenticate", "Basic realm=\"Lanterna\", charset=\"UTF-8\"");
        return response;
    }
    // Areas come before the OCS and tree paths, so a registered area can also take over part of
    // those.
    for (auto it = _areas.crbegin(); it != _areas.crend(); ++it) {
        if (path.startsWith(QLatin1Char('/') + it->first))
            return it->second(request);
    }
    if (path.startsWith(QLatin1String("/ocs/v1.php/")) || path.startsWith(QLatin1String("/ocs/v2.php/")))
        return ocsAnswer(request);

    DavRequest dav { request, {}, {} };
    // Fills in both the encoded prefix for the hrefs and the decoded path for the tree. A path
    // below neither root ends here with a bare 404, without an error body.
    if (!resolveTreePath(path, &dav.rootPrefix, &dav.path))
        return HttpResponse::withStatus(404);
    if (!RemoteTree::isValidPath(dav.path))
        return errorResponse(400, "BadRequest", QStringLiteral("Invalid path"));
    // An override set for a file also catches its chunk uploads: for "f-chunking-7-2-0" the
    // chunk's own path is looked up first and then "f". At each path the exact verb goes before
    // "*".
    QString chunkedFile;
    const bool isChunk = request.verb == "PUT" && parseChunkPath(dav.path, &chunkedFile, nullptr, nullptr, nullptr);
    for (const QString &overridden : isChunk ? QStringList { dav.path, chunkedFile } : QStringList { dav.path }) {
        for (const QByteArray &verb : { request.verb, QByteArray("*") }) {
            const auto override = _overrides.constFind({ verb, overridden });
            if (override != _overrides.cend())
                return override.value();
        }
    }
    // Reached only when no override matched, so an override also works for a verb that has no
    // handler.
    const auto handler = _treeVerbs.constFind(request.verb);
    if (handler == _treeVerbs.cend())
        return errorResponse(501, "NotImplemented", QStringLiteral("Unsupported method"));
    return handler.value()(dav);
}

bool DavServer::isAuthorized(const HttpRequest &request) const
{
    if (_authentication == Authentication::None)
        return true;
    // The scheme name is compared with its case, and the rest is decoded and compared as one
    // string "user:password". It is never split at the colon, so a password that contains one
    // works.
    const QByteArray header = request.header("Authorization");
    if (!header.startsWith("Basic "))
        return false;
    return QByteArray::fromBase64(header.mid(6).trimmed()) == (_user + QLatin1Char(':') + _password).toUtf8();
}

// Both roots lead to the same tree. They are expected to end in a slash, which is why the last
// character is chopped to recognise the root itself. The outputs are written only when the result
// is true.
bool DavServer::resolveTreePath(const QString &decodedPath, QString *rootPrefix, QString *treePath) const
{
    for (const QString &root : { webDavRoot(), davFilesRoot() }) {
        const QString prefix = QLatin1Char('/') + root;
        QString rest;
        // The root without its slash counts as the root, which is the empty tree path.
        if (decodedPath == prefix.chopped(1))
            rest = QString();
        else if (decodedPath.startsWith(prefix))
            rest = decodedPath.mid(prefix.size());
        else
            continue;
        // Tree paths have no trailing slash, but clients may send folders with one: "photos/" and
        // "photos" have to name the same entry.
        while (rest.endsWith(QLatin1Char('/')))
            rest.chop(1);
        *rootPrefix = QLatin1Char('/') + QString::fromUtf8(encodePath(root.chopped(1))) + QLatin1Char('/');
        *treePath = rest;
        return true;
    }
    return false;
}

HttpResponse DavServer::statusAnswer() const
{
    return HttpResponse::ok(QJsonDocument(_statusDocument).toJson(QJsonDocument::Compact), "application/json; charset=utf-8");
}

// Answers in the v1 or v2 dialect. In v1 success is code 100 and an unknown endpoint 998, both
// sent with HTTP status 200; in v2 the codes are 200 and 404, and the HTTP status follows them.
HttpResponse DavServer::ocsAnswer(const HttpRequest &request) const
{
    const bool version2 = request.path().startsWith(QLatin1String("/ocs/v2.php/"));
    // The v1 prefix serves to cut both versions, as the two are equally long.
    const QString endpoint = request.path().mid(QStringLiteral("/ocs/v1.php/").size());
    QJsonObject data;
    int statusCode = version2 ? 200 : 100;
    QByteArray message = "OK";
    if (endpoint == QLatin1String("cloud/capabilities")) {
        // value() gives an empty string for a part the version lacks, which converts to 0: a
        // version "10" is reported as 10, 0, 0.
        const QStringList parts = _serverVersion.split(QLatin1Char('.'));
        data.insert(QStringLiteral("version"), QJsonObject {
            { QStringLiteral("major"), parts.value(0).toInt() },
            { QStringLiteral("minor"), parts.value(1).toInt() },
            { QStringLiteral("micro"), parts.value(2).toInt() },
            { QStringLiteral("string"), _serverVersion.section(QLatin1Char('.'), 0, 2) },
            { QStringLiteral("edition"), QStringLiteral("Community") },
        });
        data.insert(QStringLiteral("capabilities"), capabilitiesWithStatus());
    } else if (endpoint == QLatin1String("cloud/user")) {
        // User data set by a test replaces the default as a whole; the two are not merged.
        data = _userData.isEmpty() ? QJsonObject { { QStringLiteral("id"), _user }, { QStringLiteral("display-name"), _user }, { QStringLiteral("email"), QString() } }
                                   : _userData;
    } else {
        statusCode = version2 ? 404 : 998;
        message = "Invalid query, please check the syntax. API specifications are here: http://www.lanterna.example/api";
    }
    // Failure can be read from the HTTP status only in v2. A v1 client has to look at the code
    // inside the envelope.
    const int httpStatus = version2 && statusCode == 404 ? 404 : 200;
    const QByteArray status = statusCode == 100 || statusCode == 200 ? "ok" : "failure";
    if (request.query().queryItemValue(QStringLiteral("format")) == QLatin1String("json")) {
        // Written by hand: clients find "statuscode":N, by its exact spelling, comma included.
        const QByteArray body = "{\"ocs\":{\"meta\":{\"status\":\"" + status + "\",\"statuscode\":" + QByteArray::number(statusCode)
            + ",\"message\":\"" + message + "\",\"totalitems\":\"\",\"itemsperpage\":\"\"},\"data\":"
            + QJsonDocument(data).toJson(QJsonDocument::Compact) + "}}";
        HttpResponse response = HttpResponse::ok(body, "application/json; charset=utf-8");
        response.status = httpStatus;
        return response;
    }
    // Without format=json in the query, the same data is sent as XML.
    const QByteArray body = "<?xml version=\"1.0\"?>\n<ocs>\n <meta>\n  <status>" + status + "</status>\n  <statuscode>"
        + QByteArray::number(statusCode) + "</statuscode>\n  <message>" + escaped(QString::fromUtf8(message))
        + "</message>\n </meta>\n <data>" + ocsXml(data) + "</data>\n</ocs>\n";
    HttpResponse response = HttpResponse::ok(body, "text/xml; charset=UTF-8");
    response.status = httpStatus;
    return response;
}

// ---- PROPFIND and PROPPATCH ----

HttpResponse DavServer::handlePropfind(const DavRequest &request)
{
    // A missing Depth header leaves this empty and is refused just like "infinity"; a client has
    // to ask for 0 or 1 itself.
    const QByteArray depth = request.http.header("Depth").trimmed().toLower();
    if (depth != "0" && depth != "1")
        return errorResponse(403, "PropfindFiniteDepth", QStringLiteral("Only depth 0 and 1 are supported"));
    if (!_tree->exists(request.path))
        return errorResponse(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(request.path));

    QList<PropertyName> requested;
    // An empty body asks for all properties. The loop below is then not entered, so the reader
    // never sees the empty input and reports no error about it.
    bool allProperties = request.http.body.trimmed().isEmpty();
    QXmlStreamReader reader(request.http.body);
    bool insideProp = false;
    // Stops as soon as all properties are asked for, so whatever follows an allprop element is not
    // read.
    while (!allProperties && !reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QByteArray namespaceUri = reader.namespaceUri().toUtf8();
            const QByteArray name = reader.name().toUtf8();
            if (insideProp) {
                requested.append({ namespaceUri, name });
                // Skips to the end of the property's element. Its children are therefore not taken
                // for further properties, and its end tag does not reach the branch below.
                reader.skipCurrentElement();
            } else if (namespaceUri == davNamespace && name == "prop") {
                insideProp = true;
            } else if (namespaceUri == davNamespace && (name == "allprop" || name == "propname")) {
                allProperties = true;
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("prop")) {
            insideProp = false;
        }
    }
    if (reader.hasError())
        return errorResponse(400, "BadRequest", QStringLiteral("The request body is not valid XML: %1").arg(reader.errorString()));

    QStringList paths { request.path };
    // The check for existence above makes this pointer non-null; the comparison with isFolder()
    // depends on it.
    const RemoteTree::Entry *entry = _tree->find(request.path);
    if (depth == "1" && entry->isFolder()) {
        for (const RemoteTree::Entry *child : _tree->children(request.path))
            paths.append(child->path);
        // The folder itself normally comes first. Putting it last lets a test see whether a client
        // finds it by its href and not by its position. Without children the move changes nothing.
        if (_selfEntryPosition == SelfEntryPosition::Last)
            paths.move(0, paths.size() - 1);
    }
    QByteArray responses;
    for (const QString &path : std::as_const(paths))
        responses += responseXml(request.rootPrefix, path, answerProperties(path, requested, allProperties, request.http));
    return multistatus(responses);
}

// Sorts the properties into found and not found. Those asked for by name and absent are listed as
// not found, while for a request of all properties absent ones are simply left out.
DavServer::PropertyAnswer DavServer::answerProperties(const QString &path, const QList<PropertyName> &requested,
    bool allProperties, const HttpRequest &request) const
{
    // The order here is the order in the answer. Properties outside the list, such as
    // getcontenttype and the dead ones, appear only when a client names them.
    static const QList<PropertyName> everyProperty = {
        { davNamespace, "resourcetype" }, { davNamespace, "getlastmodified" }, { davNamespace, "getcontentlength" },
        { davNamespace, "getetag" }, { familyNamespaceUri, "id" }, { familyNamespaceUri, "fileid" },
        { familyNamespaceUri, "permissions" }, { familyNamespaceUri, "size" }, { familyNamespaceUri, "share-types" },
        { familyNamespaceUri, "privatelink" }, { familyNamespaceUri, "downloadURL" }, { familyNamespaceUri, "dDC" },
        { familyNamespaceUri, "checksums" }, { familyNamespaceUri, "zsync" }, { familyNamespaceUri, "data-fingerprint" },
        { siblingNamespaceUri, "ctime" },
    };
    // Sent without being asked for when the selection is WithFamilyExtras, and then only if the
    // entry has a value for them.
    static const QList<PropertyName> unaskedExtras = {
        { familyNamespaceUri, "checksums" }, { familyNamespaceUri, "zsync" }, { familyNamespaceUri, "dDC" },
    };
    PropertyAnswer answer;
    QByteArray value;
    const auto isRequested = [&requested](const PropertyName &property) {
        return std::any_of(requested.cbegin(), requested.cend(), [&property](const PropertyName &other) {
            return other.namespaceUri == property.namespaceUri && other.name == property.name;
        });
    };
    for (const PropertyName &property : allProperties ? everyProperty : requested) {
        if (propertyValue(path, property, request, &value))
            answer.found.append({ property, value });
        else if (!allProperties)
            answer.notFound.append(property);
    }
    if (!allProperties && _propertySelection == PropertySelection::WithFamilyExtras) {
        for (const PropertyName &property : unaskedExtras) {
            // The check avoids sending a property twice when the client did ask for it.
            if (!isRequested(property) && propertyValue(path, property, request, &value))
                answer.found.append({ property, value });
        }
    }
    return answer;
}

// Gives the value as finished XML, with text already escaped, so responseXml() inserts it
// untouched. False means the entry lacks the property, which differs from true with an empty
// value: a file's resourcetype is found and empty. The path must exist, as the entry is
// dereferenced without a check.
bool DavServer::propertyValue(const QString &path, const PropertyName &property, const HttpRequest &request, QByteArray *value) const
{
    const RemoteTree::Entry &entry = *_tree->find(path);
    const QByteArray &name = property.name;
    // Callers reuse one buffer for several properties, and share-types appends to it, so leftovers
    // of the last call have to go.
    value->clear();
    if (property.namespaceUri == davNamespace) {
        if (name == "resourcetype") {
            *value = entry.isFolder() ? "<d:collection/>" : "";
            return true;
        }
        if (name == "getlastmodified") {
            *value = httpDate(entry.modificationTime);
            return true;
        }
        // For a folder this is passed over, and the lookup of dead properties at the end then
        // decides. The same goes for the other conditions that test more than the name.
        if (name == "getcontentlength" && !entry.isFolder()) {
            *value = QByteArray::number(entry.size);
            return true;
        }
        if (name == "getetag") {
            *value = escaped(QString::fromUtf8(quoted(entry.etag)));
            return true;
        }
        if (name == "getcontenttype" && !entry.isFolder()) {
            *value = "application/octet-stream";
            return true;
        }
    } else if (property.namespaceUri == familyNamespaceUri) {
        if (name == "id") {
            *value = _tree->textId(entry);
            return true;
        }
        if (name == "fileid") {
            *value = QByteArray::number(entry.fileId);
            return true;
        }
        if (name == "permissions") {
            *value = escaped(QString::fromUtf8(entry.permissions));
            return true;
        }
        if (name == "size") {
            *value = QByteArray::number(_tree->totalSize(path));
            return true;
        }
        // Found even when the entry has no shares; the element is then empty.
        if (name == "share-types") {
            for (int shareType : entry.shareTypes)
                *value += "<lt:share-type>" + QByteArray::number(shareType) + "</lt:share-type>";
            return true;
        }
        if (name == "privatelink") {
            // A link set on the entry wins. Otherwise it is built from the Host header of this
            // request, so it leads back to the name and port the client used; file 12 gets a link
            // that ends in "/f/12".
            const QString link = !entry.privateLink.isEmpty()
                ? entry.privateLink
                : (request.encrypted ? QStringLiteral("https://") : QStringLiteral("http://")) + QString::fromUtf8(request.header("Host"))
                    + QStringLiteral("/f/") + QString::number(entry.fileId);
            *value = escaped(link);
            return true;
        }
        if (name == "downloadURL" && !entry.directDownloadUrl.isEmpty()) {
            *value = escaped(entry.directDownloadUrl);
            return true;
        }
        if (name == "dDC" && !entry.directDownloadCookies.isEmpty()) {
            *value = escaped(entry.directDownloadCookies);
            return true;
        }
        if (name == "checksums" && !entry.checksums.isEmpty()) {
            *value = escaped(QString::fromUtf8(entry.checksums));
            return true;
        }
        if (name == "zsync" && entry.hasDeltaMetadata) {
            *value = "true";
            return true;
        }
        // The fingerprint describes the tree as a whole, so only the root has it.
        if (name == "data-fingerprint" && path.isEmpty()) {
            *value = escaped(QString::fromUtf8(_tree->dataFingerprint()));
            return true;
        }
    } else if (property.namespaceUri == siblingNamespaceUri) {
        if (name == "ctime") {
            *value = QByteArray::number(entry.creationTime);
            return true;
        }
    }
    // The key has to be put together exactly as handleProppatch() does it: namespace, colon, name,
    // or the bare name without a namespace. For the DAV: namespace this gives two colons,
    // "DAV::displayname". Live properties were tried before, so a stored one cannot hide them.
    const QByteArray deadName = property.namespaceUri.isEmpty() ? name : property.namespaceUri + ':' + name;
    const auto dead = entry.deadProperties.constFind(deadName);
    if (dead == entry.deadProperties.cend())
        return false;
    *value = escaped(QString::fromUtf8(dead.value()));
    return true;
}

// Writes one response element with up to two propstat blocks, one for 200 and one for 404. The
// path must exist in the tree.
QByteArray DavServer::responseXml(const QString &rootPrefix, const QString &path, const PropertyAnswer &answer) const
{
    const bool isFolder = _tree->find(path)->isFolder();
    QByteArray href = rootPrefix.toUtf8() + encodePath(path);
    // Folders are given with a trailing slash. The root is left out because its href is the prefix
    // alone, which already ends in one.
    if (isFolder && !path.isEmpty())
        href += '/';
    QByteArray xml = "<d:response><d:href>" + href + "</d:href>";
    const bool reportNotFound = _notFoundProperties == NotFoundProperties::Reported && !answer.notFound.isEmpty();
    // A response keeps at least one propstat block: if nothing was found and missing properties
    // are not reported, an empty block with status 200 is sent.
    if (!answer.found.isEmpty() || !reportNotFound) {
        xml += "<d:propstat><d:prop>";
        for (const auto &[property, value] : answer.found) {
            xml += '<' + openTag(property.namespaceUri, property.name) + '>' + value + "</"
                + closeTag(property.namespaceUri, property.name) + '>';
        }
        xml += "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    }
    if (reportNotFound) {
        xml += "<d:propstat><d:prop>";
        for (const PropertyName &property : answer.notFound)
            xml += '<' + openTag(property.namespaceUri, property.name) + "/>";
        xml += "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    }
    return xml + "</d:response>\n";
}

// Applies each change while the body is being read and lists the changed names, without values,
// under status 200. What is stored here comes back through the dead property lookup in
// propertyValue().
HttpResponse DavServer::handleProppatch(const DavRequest &request)
{
    if (!_tree->exists(request.path))
        return errorResponse(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(request.path));
    QXmlStreamReader reader(request.http.body);
    enum class Action { None, Set, Remove } action = Action::None;
    bool insideProp = false;
    QList<PropertyName> changed;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QByteArray namespaceUri = reader.namespaceUri().toUtf8();
            const QByteArray name = reader.name().toUtf8();
            // An element counts as a property only inside a prop that itself lies in a set or
            // remove; one found elsewhere is not stored.
            if (insideProp && action != Action::None) {
                const QByteArray key = namespaceUri.isEmpty() ? name : namespaceUri + ':' + name;
                // Reads up to the property's end tag, so that tag does not reach the branch below.
                // Nested markup is reduced to its text.
                const QString value = reader.readElementText(QXmlStreamReader::IncludeChildElements);
                if (action == Action::Set)
                    _tree->setDeadProperty(request.path, key, value.toUtf8());
                else
                    _tree->removeDeadProperty(request.path, key);
                changed.append({ namespaceUri, name });
            } else if (namespaceUri == davNamespace && name == "set") {
                action = Action::Set;
            } else if (namespaceUri == davNamespace && name == "remove") {
                action = Action::Remove;
            } else if (namespaceUri == davNamespace && name == "prop") {
                insideProp = true;
            }
        } else if (reader.isEndElement() && reader.namespaceUri() == QLatin1String("DAV:")) {
            if (reader.name() == QLatin1String("prop"))
                insideProp = false;
            else if (reader.name() == QLatin1String("set") || reader.name() == QLatin1String("remove"))
                action = Action::None;
        }
    }
    if (reader.hasError())
        return errorResponse(400, "BadRequest", QStringLiteral("The request body is not valid XML: %1").arg(reader.errorString()));
    PropertyAnswer answer;
    for (const PropertyName &property : std::as_const(changed))
        answer.found.append({ property, QByteArray() });
    return multistatus(responseXml(request.rootPrefix, request.path, answer));
}

// ---- Changes ----

bool DavServer::preconditionsHold(const HttpRequest &request, const QString &path) const
{
    // May be null: for a PUT that creates a file there is no entry yet, and both conditions depend
    // on that.
    const RemoteTree::Entry *entry = _tree->find(path);
    // With If-Match the entry has to exist, even for "*". That value then also fits a folder,
    // while a concrete etag never does.
    if (request.hasHeader("If-Match")) {
        if (!entry)
            return false;
        const QByteArray condition = request.header("If-Match").trimmed();
        if (condition != "*") {
            // The family never matches a collection's etag.
            if (entry->isFolder())
                return false;
            bool matched = false;
            for (QByteArray candidate : condition.split(',')) {
                candidate = candidate.trimmed();
                // Weak and strong etags are treated alike. From the list W/"abc", "def" the
                // candidates become abc and def, the unquoted form in which entries keep theirs.
                if (candidate.startsWith("W/"))
                    candidate = candidate.mid(2);
                if (candidate.size() >= 2 && candidate.startsWith('"') && candidate.endsWith('"'))
                    candidate = candidate.mid(1, candidate.size() - 2);
                matched = matched || candidate == entry->etag;
            }
            if (!matched)
                return false;
        }
    }
    // Only "*" is looked at, meaning "create, but do not replace"; other values of this header
    // have no effect.
    if (request.header("If-None-Match").trimmed() == "*" && entry)
        return false;
    return true;
}

// The checks run from the request itself to the tree: a body gives 415, an existing entry 405, a
// missing parent or one that is a file 409. Missing folders above the new one are not created
// along the way.
HttpResponse DavServer::handleMkcol(const DavRequest &request)
{
    if (request.http.bodySize > 0)
        return errorResponse(415, "UnsupportedMediaType", QStringLiteral("The request body for the MKCOL request must be empty"));
    if (_tree->exists(request.path))
        return errorResponse(405, "MethodNotAllowed", QStringLiteral("The resource you tried to create already exists"));
    const RemoteTree::Entry *parent = _tree->find(RemoteTree::parentOf(request.path));
    if (!parent || !parent->isFolder())
        return errorResponse(409, "Conflict", QStringLiteral("Parent node does not exist"));
    bool ok = false;
    const qint64 creationTime = request.http.header("x-lt-ctime").toLongLong(&ok);
    // A header that is absent or not a number is passed on as 0.
    if (!_tree->createFolder(request.path, ok ? creationTime : 0))
        return errorResponse(500, "InternalServerError", QStringLiteral("Could not create the folder"));
    HttpResponse response = HttpResponse::withStatus(201);
    // Some clients have to cope with a server that leaves the id out here, so a test can switch
    // the header off.
    if (_mkcolFileId == MkcolFileId::Sent)
        response.setHeader("LT-FileId", _tree->textId(*_tree->find(request.path)));
    return response;
}

HttpResponse DavServer::handleDelete(const DavRequest &request)
{
    if (!_tree->exists(request.path))
        return errorResponse(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(request.path));
    // The root exists, so the check above lets it pass, and it needs a refusal of its own.
    if (request.path.isEmpty())
        return errorResponse(403, "Forbidden", QStringLiteral("The root cannot be deleted"));
    if (!preconditionsHold(request.http, request.path))
        return errorResponse(412, "PreconditionFailed", QStringLiteral("An If-Match header was specified, but none of the specified ETags matched"));
    if (!_tree->remove(request.path))
        return errorResponse(500, "InternalServerError", QStringLiteral("Could not delete"));
    return HttpResponse::withStatus(204);
}

// Refusals come before the first change to the tree. If-Match applies to the source, not to the
// entry being replaced.
HttpResponse DavServer::handleMove(const DavRequest &request)
{
    const QByteArray destinationHeader = request.http.header("Destination");
    if (destinationHeader.isEmpty())
        return errorResponse(400, "BadRequest", QStringLiteral("The Destination header was not supplied"));
    // A URL, or a path below the server's URL.
    const QString destinationPath = destinationHeader.contains("://") ? QUrl::fromEncoded(destinationHeader).path(QUrl::FullyDecoded)
                                                                      : QUrl::fromPercentEncoding(destinationHeader);
    QString destinationRoot;
    QString destination;
    // The destination goes through the same resolution as a request path, so it may lie below
    // either root whichever one the source was given with.
    if (!resolveTreePath(destinationPath, &destinationRoot, &destination) || !RemoteTree::isValidPath(destination))
        return errorResponse(400, "BadRequest", QStringLiteral("The destination is not a path of this tree"));
    if (!_tree->exists(request.path))
        return errorResponse(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(request.path));
    if (request.path.isEmpty() || destination.isEmpty() || destination == request.path)
        return errorResponse(403, "Forbidden", QStringLiteral("Source and destination must differ, and neither may be the root"));
    // The added slash limits this to real descendants: "a" may become "ab" but not "a/b".
    if (destination.startsWith(request.path + QLatin1Char('/')))
        return errorResponse(409, "Conflict", QStringLiteral("A folder cannot be moved into itself"));
    if (!preconditionsHold(request.http, request.path))
        return errorResponse(412, "PreconditionFailed", QStringLiteral("An If-Match header was specified, but none of the specified ETags matched"));
    const RemoteTree::Entry *parent = _tree->find(RemoteTree::parentOf(destination));
    if (!parent || !parent->isFolder())
        return errorResponse(409, "Conflict", QStringLiteral("The destination's parent does not exist"));
    // Remembered now because the old entry is gone by the time the status is chosen: 204 if
    // something was replaced, 201 if not.
    const bool replaced = _tree->exists(destination);
    if (replaced) {
        // Only an explicit "F" forbids replacing; a missing header allows it.
        if (request.http.header("Overwrite").trimmed().toUpper() == "F")
            return errorResponse(412, "PreconditionFailed", QStringLiteral("The destination node already exists, and the overwrite header is set to false"));
        if (!_tree->remove(destination))
            return errorResponse(500, "InternalServerError", QStringLiteral("Could not replace the destination"));
    }
    if (!_tree->move(request.path, destination))
        return errorResponse(500, "InternalServerError", QStringLiteral("Could not move"));
    const RemoteTree::Entry *moved = _tree->find(destination);
    HttpResponse response = HttpResponse::withStatus(replaced ? 204 : 201);
    response.setHeader("LT-FileId", _tree->textId(*moved));
    response.setHeader("ETag", quoted(moved->etag));
    response.setHeader("LT-ETag", quoted(moved->etag));
    return response;
}

HttpResponse DavServer::handleGet(const DavRequest &request)
{
    // A file changed or deleted behind the server is served as it is stored now.
    _tree->refreshFromStorage(request.path);
    // Looked up after the refresh, which may have changed the entry or removed it.
    const RemoteTree::Entry *entry = _tree->find(request.path);
    if (!entry)
        return errorResponse(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(request.path));
    HttpResponse response;
    response.setHeader("ETag", quoted(entry->etag));
    response.setHeader("LT-ETag", quoted(entry->etag));
    response.setHeader("LT-FileId", _tree->textId(*entry));
    response.setHeader("Last-Modified", httpDate(entry->modificationTime));
    response.setHeader("x-lt-ctime", QByteArray::number(entry->creationTime));
    if (entry->isFolder()) {
        // HEAD on a folder still delivers the etag and id headers. The refusal of a GET is a new
        // response and carries none of them.
        if (request.http.verb == "HEAD")
            return response;
        HttpResponse refused = errorResponse(405, "MethodNotAllowed", QStringLiteral("A folder has no content"));
        refused.setHeader("Allow", "OPTIONS, HEAD, PROPFIND, PROPPATCH, MKCOL, DELETE, MOVE");
        return refused;
    }
    // The entry's checksums are separated by blanks. The header takes only the first, while the
    // checksums property gives the whole list.
    if (!entry->checksums.isEmpty())
        response.setHeader("LT-Checksum", entry->checksums.split(' ').first());
    response.setHeader("Content-Type", "application/octet-stream");
    response.setHeader("Accept-Ranges", "bytes");

    // One range, "bytes=N-", "bytes=N-M" or "bytes=-S"; anything else gets the whole file.
    const qint64 size = entry->size;
    qint64 first = 0;
    qint64 last = size - 1;
    static const QRegularExpression rangePattern(QStringLiteral("^bytes=(\\d*)-(\\d*)$"));
    const QRegularExpressionMatch range = rangePattern.match(QString::fromLatin1(request.http.header("Range").trimmed()));
    // "bytes=-" fits the pattern but names neither end, so it counts as no range and the whole
    // file is sent.
    const bool ranged = range.hasMatch() && !(range.captured(1).isEmpty() && range.captured(2).isEmpty());
    if (ranged) {
        if (range.captured(1).isEmpty()) {
            // A suffix range counts from the end: for 100 bytes, "bytes=-30" gives 70 to 99. A
            // suffix longer than the file starts at 0.
            first = qMax<qint64>(0, size - range.captured(2).toLongLong());
        } else {
            first = range.captured(1).toLongLong();
            // An end beyond the file is cut back: "bytes=10-500" on 100 bytes gives 10 to 99.
            if (!range.captured(2).isEmpty())
                last = qMin(last, range.captured(2).toLongLong());
        }
        // Also catches "bytes=-0", a reversed range such as "bytes=5-2", and every range on an
        // empty file, where no offset is valid.
        if (first >= size || first > last) {
            HttpResponse refused = errorResponse(416, "RequestedRangeNotSatisfiable", QStringLiteral("The start offset lies beyond the end of the file"));
            refused.setHeader("Content-Range", "bytes */" + QByteArray::number(size));
            return refused;
        }
        response.status = 206;
        response.setHeader("Content-Range",
            "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + QByteArray::number(size));
    }
    // Both ends are included, hence the added 1: 70 to 99 are 30 bytes.
    if (!response.setBodyFile(_tree->contentPath(request.path), first, size == 0 ? 0 : last - first + 1))
        return errorResponse(500, "InternalServerError", QStringLiteral("The content cannot be read"));
    return response;
}

// Brings both kinds of body into one form, a file path. The caller then has to dispose of the
// file; an empty result means it could not be written.
QString DavServer::bodyAsFile(const HttpRequest &request) const
{
    if (!request.bodyFilePath.isEmpty())
        return request.bodyFilePath;
    QTemporaryFile file(_tree->stagingPath() + QStringLiteral("/put-XXXXXX"));
    if (!file.open() || file.write(request.body) != request.body.size())
        return {};
    // Switched off only after the write has succeeded, so a half-written file is still deleted
    // when the object goes away.
    file.setAutoRemove(false);
    return file.fileName();
}

// For a chunk, the checks apply to the file it belongs to, not to the chunk's own name. They are
// repeated for every chunk, so a target that changes during the transfer can make a later chunk
// fail with 412.
HttpResponse DavServer::handlePut(const DavRequest &request)
{
    QString chunkedFile;
    quint32 transferId = 0;
    int chunkCount = 0;
    int chunkNumber = 0;
    const bool isChunk = parseChunkPath(request.path, &chunkedFile, &transferId, &chunkCount, &chunkNumber);
    const QString path = isChunk ? chunkedFile : request.path;
    const RemoteTree::Entry *existing = _tree->find(path);
    if (path.isEmpty() || (existing && existing->isFolder()))
        return errorResponse(405, "MethodNotAllowed", QStringLiteral("A folder cannot be overwritten with a file"));
    const RemoteTree::Entry *parent = _tree->find(RemoteTree::parentOf(path));
    if (!parent || !parent->isFolder())
        return errorResponse(409, "Conflict", QStringLiteral("The parent folder does not exist"));
    if (!preconditionsHold(request.http, path))
        return errorResponse(412, "PreconditionFailed", QStringLiteral("An If-Match header was specified, but none of the specified ETags matched"));

    // Comes after the checks, so a refused request leaves no new file in the staging directory.
    const QString source = bodyAsFile(request.http);
    if (source.isEmpty())
        return errorResponse(507, "InsufficientStorage", QStringLiteral("The upload could not be stored"));
    if (isChunk)
        return handleChunkPut(request, source, path, transferId, chunkCount, chunkNumber);
    return storeUpload(request.http, path, source);
}

// Takes over the file at source. Chunks may arrive in any order; the request that completes the
// set triggers the assembly, and its headers supply the checksum and times for the whole file.
HttpResponse DavServer::handleChunkPut(const DavRequest &request, const QString &source, const QString &filePath,
    quint32 transferId, int count, int number)
{
    ++_chunkPutCount;
    // Keep the chunk under a name of its own: a spooled body would be removed after the answer.
    QTemporaryFile kept(_tree->stagingPath() + QStringLiteral("/chunk-XXXXXX"));
    if (!kept.open())
        return errorResponse(507, "InsufficientStorage", QStringLiteral("The chunk could not be stored"));
    kept.setAutoRemove(false);
    const QString keptPath = kept.fileName();
    kept.close();
    // The temporary file served only to find a free name. It has to go, because QFile::rename()
    // does not overwrite an existing file.
    QFile::remove(keptPath);
    if (!QFile::rename(source, keptPath)) {
        QFile::remove(source);
        return errorResponse(507, "InsufficientStorage", QStringLiteral("The chunk could not be stored"));
    }
    QMap<int, QString> &chunks = _chunks[{ filePath, transferId }];
    // A chunk sent again replaces the earlier copy, whose file would otherwise be left behind.
    if (chunks.contains(number))
        QFile::remove(chunks.value(number));
    chunks.insert(number, keptPath);
    // The map counts distinct numbers, so a repeated chunk does not complete the set. With a count
    // of 3, chunks 0 and 2 are answered with 201, and chunk 1 goes on to the assembly.
    if (chunks.size() < count)
        return HttpResponse::withStatus(201);

    // The set is complete: assemble the file in chunk order.
    const QMap<int, QString> parts = _chunks.take({ filePath, transferId });
    QTemporaryFile assembled(_tree->stagingPath() + QStringLiteral("/assembled-XXXXXX"));
    bool ok = assembled.open();
    // The map is sorted by chunk number, which puts the pieces in order however they arrived.
    // After an error the loop goes on without copying, so that all the part files are still
    // removed.
    for (auto it = parts.cbegin(); it != parts.cend(); ++it) {
        QFile part(it.value());
        if (ok && part.open(QIODevice::ReadOnly)) {
            while (ok && !part.atEnd()) {
                const QByteArray block = part.read(4 * 1024 * 1024);
                ok = assembled.write(block) == block.size();
            }
        } else {
            ok = false;
        }
        part.close();
        QFile::remove(it.value());
    }
    // Flushing brings out write errors that buffering would hide. The parts are gone by now, so
    // after a failure the client has to send the whole set again.
    if (!ok || !assembled.flush())
        return errorResponse(507, "InsufficientStorage", QStringLiteral("The file could not be assembled"));
    assembled.setAutoRemove(false);
    const QString assembledPath = assembled.fileName();
    assembled.close();
    return storeUpload(request.http, filePath, assembledPath);
}

// The common end of plain and chunked uploads. When it refuses, it deletes the source file itself;
// when the tree accepts the file, it does not touch it again.
HttpResponse DavServer::storeUpload(const HttpRequest &request, const QString &path, const QString &source)
{
    const QByteArray checksum = request.header("LT-Checksum").trimmed();
    if (!checksum.isEmpty() && _checksumVerification == ChecksumVerification::Enabled) {
        const qsizetype colon = checksum.indexOf(':');
        // The header reads type, colon, digits. For "SHA1:ab12" the colon is at 4, so the type is
        // "SHA1" and the digits start at 5. Without a colon, or with a type fileChecksum() does
        // not handle, nothing is compared and the upload goes on.
        const QByteArray computed = colon > 0 ? fileChecksum(source, checksum.left(colon)) : QByteArray();
        // Compared as numbers in hexadecimal: an Adler-32 may come with or without leading zeros.
        const auto normalized = [](QByteArray digits) {
            digits = digits.trimmed().toLower();
            while (digits.startsWith('0'))
                digits.remove(0, 1);
            return digits;
        };
        if (!computed.isEmpty() && normalized(computed) != normalized(checksum.mid(colon + 1))) {
            QFile::remove(source);
            return errorResponse(400, "BadRequest", QStringLiteral("The computed checksum does not match the one received from the client."));
        }
    }
    bool mtimeGiven = false;
    const qint64 modificationTime = request.header("X-LT-Mtime").toLongLong(&mtimeGiven);
    bool ctimeGiven = false;
    const qint64 creationTime = request.header("X-LT-Ctime").toLongLong(&ctimeGiven);
    // Has to be asked before the write, after which the path exists in either case.
    const bool replaced = _tree->exists(path);
    // Times that are missing or not numbers are passed as 0. The checksum is handed on as the
    // client sent it, including one that was not compared.
    if (!_tree->writeFile(path, source, mtimeGiven ? modificationTime : 0, ctimeGiven ? creationTime : 0, checksum)) {
        QFile::remove(source);
        return errorResponse(500, "InternalServerError", QStringLiteral("The upload could not be stored"));
    }
    // The file is already in the tree at this point. Only the answer is deferred: the client gets
    // a job path and learns the id and etag from handlePoll().
    if (_uploadCompletion == UploadCompletion::Asynchronous) {
        HttpResponse response = HttpResponse::withStatus(202);
        response.setHeader("LT-JobStatus-Location", addPollJob(path).toUtf8());
        return response;
    }
    const RemoteTree::Entry *entry = _tree->find(path);
    HttpResponse response = HttpResponse::withStatus(replaced ? 204 : 201);
    response.setHeader("ETag", quoted(entry->etag));
    response.setHeader("LT-ETag", quoted(entry->etag));
    response.setHeader("LT-FileId", _tree->textId(*entry));
    // Confirms only a time that was given and is positive; 0, negative or unreadable values get no
    // such header.
    if (mtimeGiven && modificationTime > 0)
        response.setHeader("X-LT-MTime", "accepted");
    return response;
}

// Gives the same fixed answer for every path, whether it exists or not. The list of verbs is
// written out here and does not follow handlers added with onTreeVerb().
HttpResponse DavServer::handleOptions(const DavRequest &)
{
    HttpResponse response;
    response.setHeader("DAV", "1");
    response.setHeader("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, MOVE, PROPFIND, PROPPATCH");
    response.setHeader("MS-Author-Via", "DAV");
    return response;
}

} // namespace Test
} // namespace LNT
