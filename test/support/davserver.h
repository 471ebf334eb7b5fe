#pragma once

#include "httpmessage.h"
#include "httprouter.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

namespace LNT {
namespace Test {

class RemoteTree;
class TestServer;
class UploadDirectories;

/// Makes a TestServer speak the WebDAV dialect of the server family, over the files
/// of a RemoteTree. It answers every request that no route of the test took (it is
/// the router's fallback), so a test still overrides any answer with a route, a
/// scripted answer or overrideAnswer(), and disturbs delivery with the fault injector.
/// (HttpRouter::clear() also drops this fallback.)
///
/// What it serves, below the server's URL:
/// - "status.php": the status document (no authentication).
/// - "ocs/v1.php/cloud/capabilities" and "ocs/v1.php/cloud/user" (also below
///   "ocs/v2.php/"): the OCS envelope, JSON with "format=json", XML otherwise.
/// - The tree below both WebDAV roots, "remote.php/webdav/" and
///   "remote.php/dav/files/<user>/": PROPFIND (depth 0 and 1), PROPPATCH, MKCOL,
///   DELETE, MOVE, GET and HEAD (with a single byte range), PUT, OPTIONS, with
///   "If-Match" / "If-None-Match" on PUT, DELETE and MOVE.
/// Everything but status.php asks for Basic authentication unless it is switched off.
///
/// Family habits it copies: file ids and etags as RemoteTree describes; PROPFIND
/// answers 207 with the content type "application/xml; charset=utf-8", hrefs
/// percent-encoded per segment with "/" after collections, the listed entry first,
/// unknown properties in a 404 propstat, and an entry's checksums, zsync flag and
/// direct-download cookies even when they were not asked for; "If-Match" on a
/// collection fails unless it is "*"; a PUT's "LT-Checksum" is checked.
/// Knobs below turn these habits off one at a time, for tests of stricter servers.
///
/// Extension points for further protocol features: onTreeVerb() adds or replaces
/// the handling of a verb on tree paths, onArea() serves a path prefix of its own
/// after authentication. The upload directories below "remote.php/dav/uploads/<user>/"
/// are such an area (UploadDirectories, reached through uploads()).
///
/// The old chunk scheme: a PUT to "<name>-chunking-<id>-<count>-<n>" stores chunk n
/// of transfer <id> for the file <name> and is answered 201 without an etag; the
/// request that completes the set assembles the file, checks its "LT-Checksum" and
/// answers like a plain PUT (etag, "LT-FileID", "X-LT-MTime: accepted"). Overrides
/// and preconditions of the file's own path also apply to its chunks.
///
/// Asynchronous completion (setUploadCompletion): the completing PUT stores the file
/// and answers 202 with "LT-JobStatus-Location", a host-relative path below
/// pollRoot(). Each poll takes the next scripted answer (enqueuePollAnswer); with
/// none scripted it answers "finished" with the file's id and etag. A closed
/// connection is the fault injector's business.
class DavServer
{
public:
    enum class Authentication { Basic, None };
    /// Which properties a PROPFIND answers besides the requested ones.
    enum class PropertySelection { WithFamilyExtras, Strict };
    enum class NotFoundProperties { Reported, Omitted };
    enum class SelfEntryPosition { First, Last };
    enum class ChecksumVerification { Enabled, Disabled };
    /// Whether a MKCOL's answer names the new folder's id ("LT-FileId").
    enum class MkcolFileId { Sent, Omitted };

    /// A request on the tree: the WebDAV root it came through (as it appears in
    /// hrefs, with leading and trailing "/") and the tree path it names.
    struct DavRequest
    {
        const HttpRequest &http;
        QString rootPrefix;
        QString path;
    };
    using TreeHandler = std::function<HttpResponse(const DavRequest &)>;

    /// Serves `tree` through `http` (both outlive this object) and spools large
    /// uploads into the tree's staging folder, so that they are moved into place.
    DavServer(TestServer *http, RemoteTree *tree);
    ~DavServer();
    DavServer(const DavServer &) = delete;
    DavServer &operator=(const DavServer &) = delete;

    TestServer &http() { return *_http; }
    RemoteTree &tree() { return *_tree; }
    /// The upload directories below "remote.php/dav/uploads/<user>/", with their knobs.
    UploadDirectories &uploads() { return *_uploads; }

    /// Basic credentials; the user also names the "remote.php/dav/files/<user>/" root.
    /// Default: "user" with the password "secret".
    void setCredentials(const QString &user, const QString &password);
    void setAuthentication(Authentication authentication) { _authentication = authentication; }
    QString user() const { return _user; }
    QString password() const { return _password; }

    /// The server's URL, and the URL of a tree path below either WebDAV root.
    QUrl url(const QString &path = {}) const;
    QUrl webDavUrl(const QString &treePath = {}) const;
    QUrl davFilesUrl(const QString &treePath = {}) const;
    static QString webDavRoot() { return QStringLiteral("remote.php/webdav/"); }
    QString davFilesRoot() const { return QStringLiteral("remote.php/dav/files/") + _user + QLatin1Char('/'); }

    void setPropertySelection(PropertySelection selection) { _propertySelection = selection; }
    void setNotFoundProperties(NotFoundProperties notFound) { _notFoundProperties = notFound; }
    void setSelfEntryPosition(SelfEntryPosition position) { _selfEntryPosition = position; }
    void setChecksumVerification(ChecksumVerification verification) { _checksumVerification = verification; }
    void setMkcolFileId(MkcolFileId fileId) { _mkcolFileId = fileId; }

    // Old chunk scheme.
    /// The most chunk PUTs that were in flight at once (from the arrival of their
    /// head to their answer), since the start or the last reset.
    int maximumConcurrentChunkPuts() const { return _maximumConcurrentChunkPuts; }
    int chunkPutCount() const { return _chunkPutCount; }
    void resetChunkStatistics();
    /// Chunks stored for transfers that are not complete yet.
    int pendingChunkCount() const;
    /// The parts of a chunk name: false for a path that is no chunk.
    static bool parseChunkPath(const QString &path, QString *filePath, quint32 *transferId, int *count, int *number);

    // Asynchronous completion and its poll endpoint.
    enum class UploadCompletion { Immediate, Asynchronous };
    void setUploadCompletion(UploadCompletion completion) { _uploadCompletion = completion; }
    /// One scripted answer of the poll endpoint.
    struct PollAnswer
    {
        enum Kind {
            Init, ///< {"status":"init"}
            Started, ///< {"status":"started"}
            Finished, ///< "finished" with the file's "fileId" and "ETag"
            Error, ///< {"status":"error"} with errorCode and errorMessage
            HttpStatus, ///< an HTTP error answer with httpStatus (503, 404, ...)
            NotJson, ///< 200 with a body that is no JSON
            Body, ///< 200 with `body` as JSON, exactly as given
        };
        Kind kind = Finished;
        int errorCode = 0;
        QString errorMessage;
        int httpStatus = 0;
        QByteArray body;
    };
    void enqueuePollAnswer(const PollAnswer &answer) { _pollScript.append(answer); }
    /// A poll job for a file already in the tree (as a completed upload leaves one);
    /// returns its host-relative path, with a leading "/".
    QString addPollJob(const QString &treePath);
    /// Host-relative paths of the poll endpoint start with this ("/remote.php/dav/job-status/").
    static QString pollRoot() { return QStringLiteral("/remote.php/dav/job-status/"); }
    /// Poll requests received so far.
    int pollCount() const { return _pollCount; }

    /// The status.php document; setServerVersion() also updates its version keys.
    void setStatusDocument(const QJsonObject &document) { _statusDocument = document; }
    QJsonObject statusDocument() const { return _statusDocument; }
    /// A version such as "10.11.0.0": status.php and the OCS capabilities report it.
    void setServerVersion(const QString &version);
    /// The "capabilities" object of the OCS capabilities answer. The answer adds
    /// the status.php document as "core"/"status", as servers of the family do,
    /// unless that object is set here.
    void setCapabilities(const QJsonObject &capabilities) { _capabilities = capabilities; }
    QJsonObject capabilities() const { return _capabilities; }
    /// The "data" object of the OCS user answer (default: id and display name of the user).
    void setUserData(const QJsonObject &data) { _userData = data; }

    /// Answers `verb` ("*": any verb) on a tree path with exactly `response`, below
    /// both roots, until cleared. Authentication still comes first.
    void overrideAnswer(const QByteArray &verb, const QString &treePath, const HttpResponse &response);
    void clearOverrides() { _overrides.clear(); }

    void onTreeVerb(const QByteArray &verb, TreeHandler handler);
    /// The current handling of a verb on tree paths (empty when there is none), so
    /// that an extension can hand on what it does not serve itself.
    TreeHandler treeVerbHandler(const QByteArray &verb) const { return _treeVerbs.value(verb); }
    /// Serves every request whose path below the server's URL starts with `prefix`
    /// (no leading "/"), after authentication. Later areas take precedence.
    void onArea(const QString &prefix, HttpRouter::Handler handler);

    /// The answer to one request (what the router's fallback calls).
    HttpResponse handle(const HttpRequest &request);

    /// A path percent-encoded per segment, "/" kept.
    static QByteArray encodePath(const QString &path);
    /// The family's error body: a DAV error element with an exception name and a message.
    static HttpResponse errorResponse(int status, const QByteArray &exception, const QString &message);

private:
    friend class UploadDirectories; // stores assembled uploads like a PUT

    struct PropertyName
    {
        QByteArray namespaceUri;
        QByteArray name;
    };
    struct PropertyAnswer
    {
        QList<QPair<PropertyName, QByteArray>> found; ///< name and escaped XML content
        QList<PropertyName> notFound;
    };

    bool isAuthorized(const HttpRequest &request) const;
    bool resolveTreePath(const QString &decodedPath, QString *rootPrefix, QString *treePath) const;
    HttpResponse statusAnswer() const;
    HttpResponse ocsAnswer(const HttpRequest &request) const;
    /// The capabilities as the OCS answer gives them: with "core"/"status".
    QJsonObject capabilitiesWithStatus() const;

    HttpResponse handlePropfind(const DavRequest &request);
    HttpResponse handleProppatch(const DavRequest &request);
    HttpResponse handleMkcol(const DavRequest &request);
    HttpResponse handleDelete(const DavRequest &request);
    HttpResponse handleMove(const DavRequest &request);
    HttpResponse handleGet(const DavRequest &request);
    HttpResponse handlePut(const DavRequest &request);
    HttpResponse handleOptions(const DavRequest &request);
    HttpResponse handleChunkPut(const DavRequest &request, const QString &source, const QString &filePath,
        quint32 transferId, int count, int number);
    HttpResponse handlePoll(const HttpRequest &request);
    /// Stores `source` as the file at `path` and answers the completing PUT.
    HttpResponse storeUpload(const HttpRequest &request, const QString &path, const QString &source);

    /// Whether the request's "If-Match" and "If-None-Match" allow it on `path`.
    bool preconditionsHold(const HttpRequest &request, const QString &path) const;
    PropertyAnswer answerProperties(const QString &path, const QList<PropertyName> &requested, bool allProperties,
        const HttpRequest &request) const;
    bool propertyValue(const QString &path, const PropertyName &property, const HttpRequest &request, QByteArray *value) const;
    QByteArray responseXml(const QString &rootPrefix, const QString &path, const PropertyAnswer &answer) const;
    /// Puts a request's body into a file of the staging folder; empty on failure.
    QString bodyAsFile(const HttpRequest &request) const;

    TestServer *_http;
    RemoteTree *_tree;
    QString _user = QStringLiteral("user");
    QString _password = QStringLiteral("secret");
    Authentication _authentication = Authentication::Basic;
    PropertySelection _propertySelection = PropertySelection::WithFamilyExtras;
    NotFoundProperties _notFoundProperties = NotFoundProperties::Reported;
    SelfEntryPosition _selfEntryPosition = SelfEntryPosition::First;
    ChecksumVerification _checksumVerification = ChecksumVerification::Enabled;
    MkcolFileId _mkcolFileId = MkcolFileId::Sent;
    QJsonObject _statusDocument;
    QJsonObject _capabilities;
    QJsonObject _userData;
    QString _serverVersion;
    QMap<QPair<QByteArray, QString>, HttpResponse> _overrides;
    QHash<QByteArray, TreeHandler> _treeVerbs;
    QList<QPair<QString, HttpRouter::Handler>> _areas;
    /// Stored chunk files by file path and transfer id, then chunk number.
    QMap<QPair<QString, quint32>, QMap<int, QString>> _chunks;
    QMetaObject::Connection _chunkHeadConnection;
    QMetaObject::Connection _chunkAnswerConnection;
    int _concurrentChunkPuts = 0;
    int _maximumConcurrentChunkPuts = 0;
    int _chunkPutCount = 0;
    UploadCompletion _uploadCompletion = UploadCompletion::Immediate;
    QList<PollAnswer> _pollScript;
    QHash<QString, QString> _pollJobs; ///< job id -> tree path
    int _nextPollJob = 1;
    int _pollCount = 0;
    std::unique_ptr<UploadDirectories> _uploads;
};

} // namespace Test
} // namespace LNT
