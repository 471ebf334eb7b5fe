/*
 * Plays the server side of chunked uploads on real folders: handle() splits a request path into
 * user, id and name, and picks the verb's method. Each upload is a folder of chunk files under the
 * tree's staging path, with its announced length in a file next to it, so the disk holds the
 * uploads and the object holds just counters, knobs and callbacks. A MOVE ends an upload: move()
 * checks destination and conditions first, then joins the chunks through assemble() or the delta
 * callback, hands the result to DavServer::storeUpload() and clears the folder after success.
 * Refusals before that leave the chunks where they are.
 */
#include "uploaddirectories.h"

#include "davserver.h"
#include "remotetree.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>

namespace LNT {
namespace Test {

namespace {
const QString virtualFileName = QStringLiteral(".file");
const QString deltaFileName = QStringLiteral(".file.zsync");
const QString deltaMetadataName = QStringLiteral(".zsync");
// The total length announced by the MKCOL lives beside the directory, so that it
// persists with it.
const QString lengthSuffix = QStringLiteral(".length");

// Ids and chunk names become path components, so "." and ".." would point at another folder. The
// length suffix is reserved because the length of upload "42" is kept in "42.length" in the same
// parent: an upload with that id would collide with it.
bool isValidName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.endsWith(lengthSuffix);
}

QByteArray unquotedEtag(QByteArray etag)
{
    // Turns W/"abc", "abc" and abc into the same abc. The weak prefix has to go first, as the
    // quotes are looked for at both ends. The size test keeps a lone quote character, which is its
    // own start and end, from being taken for a pair.
    etag = etag.trimmed();
    if (etag.startsWith("W/"))
        etag = etag.mid(2);
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        etag = etag.mid(1, etag.size() - 2);
    return etag;
}

HttpResponse withoutHeaders(HttpResponse response, const QList<QByteArray> &names)
{
    // Header names compare without regard to case, as HTTP requires. remove_if only moves the kept
    // headers to the front; erase then cuts off the tail. The response is a by-value copy, so the
    // caller has to use the returned one.
    response.headers.erase(std::remove_if(response.headers.begin(), response.headers.end(),
                               [&names](const QPair<QByteArray, QByteArray> &header) {
                                   return std::any_of(names.begin(), names.end(), [&header](const QByteArray &name) {
                                       return header.first.compare(name, Qt::CaseInsensitive) == 0;
                                   });
                               }),
        response.headers.end());
    return response;
}
} // namespace

UploadDirectories::UploadDirectories(DavServer *dav)
    : _dav(dav)
{
}

// Asks the server for its tree and user, so both must still be usable when this object is
// destroyed. The user's folder goes first, since its parent can't be empty before that. A leftover
// length file also keeps the user's folder in place.
UploadDirectories::~UploadDirectories()
{
    // rmdir removes only empty folders: unfinished uploads stay for the next run.
    QDir().rmdir(userRoot());
    QDir().rmdir(_dav->tree().stagingPath() + QStringLiteral("/uploads"));
}

QString UploadDirectories::userRoot() const
{
    return _dav->tree().stagingPath() + QStringLiteral("/uploads/") + _dav->user();
}

QString UploadDirectories::directoryPath(const QString &id) const
{
    return userRoot() + QLatin1Char('/') + id;
}

QStringList UploadDirectories::directories() const
{
    // Listing folders alone leaves out the length files that share this parent. A root that does
    // not exist yet gives an empty list.
    QStringList ids = QDir(userRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    return ids;
}

// Reports each file in the folder, also those whose name is no offset, such as ".zsync". The keys
// are strings and sort as text: "10" comes before "9".
QMap<QString, qint64> UploadDirectories::chunks(const QString &id) const
{
    QMap<QString, qint64> result;
    const QFileInfoList entries = QDir(directoryPath(id)).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        result.insert(entry.fileName(), entry.size());
    return result;
}

bool UploadDirectories::createDirectory(const QString &id, qint64 totalLength)
{
    // An existing upload is left untouched, including its recorded length.
    if (!isValidName(id) || QFileInfo::exists(directoryPath(id)))
        return false;
    if (!QDir().mkpath(directoryPath(id)))
        return false;
    // createDirectory("42", 1000) makes the folder "42" and a file "42.length" holding "1000".
    // With a negative length the else branch deletes a file left by an earlier upload of that id;
    // otherwise move() would compare the new chunks with the old length. The upload counts as
    // created even if the length could not be written.
    QFile length(directoryPath(id) + lengthSuffix);
    if (totalLength >= 0 && length.open(QIODevice::WriteOnly | QIODevice::Truncate))
        length.write(QByteArray::number(totalLength));
    else
        QFile::remove(length.fileName());
    return true;
}

// Writes straight to disk without passing through handle(), so request counts stay as they are.
// The name need not be an offset, which lets a test place ".zsync" or a stray file. An existing
// chunk of that name is replaced.
bool UploadDirectories::addChunk(const QString &id, const QString &name, const QByteArray &content)
{
    if (!isValidName(name) || !QFileInfo(directoryPath(id)).isDir())
        return false;
    QFile file(directoryPath(id) + QLatin1Char('/') + name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

HttpResponse UploadDirectories::handle(const HttpRequest &request)
{
    // Counted before the checks below, so refused requests are included.
    ++_requestCounts[request.verb];
    // The extra 1 skips the leading slash: "/remote.php/dav/uploads/alice/42/100" becomes "alice",
    // "42", "100". Skipping empty parts makes "alice/42/" the same as "alice/42".
    const QStringList segments = request.path().mid(areaPrefix().size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty() || segments.size() > 3)
        return DavServer::errorResponse(404, "NotFound", QStringLiteral("No such upload"));
    if (segments.at(0) != _dav->user())
        return DavServer::errorResponse(403, "Forbidden", QStringLiteral("Uploads of another user"));
    if (segments.size() == 1) {
        if (request.verb == "PROPFIND" || request.verb == "MKCOL")
            return DavServer::errorResponse(405, "MethodNotAllowed", QStringLiteral("The upload root is not listed here"));
        return DavServer::errorResponse(404, "NotFound", QStringLiteral("No such upload"));
    }
    const QString id = segments.at(1);
    // value() gives an empty string when the path stops at the id, where at() would be out of
    // range.
    const QString name = segments.value(2);
    if (!isValidName(id) || (segments.size() == 3 && !isValidName(name)))
        return DavServer::errorResponse(400, "BadRequest", QStringLiteral("Invalid upload path"));

    // A verb that no branch takes, such as GET on an upload or PUT on ".file", falls through to
    // the 405 at the end.
    if (segments.size() == 2) {
        if (request.verb == "MKCOL")
            return mkcol(request, id);
        if (request.verb == "PROPFIND")
            return propfind(request, id);
        if (request.verb == "DELETE")
            return remove(id, QString());
    } else if (name == virtualFileName || (name == deltaFileName && _deltaAssembler)) {
        // The delta name gets here only when an assembler is set, so move() can call it without
        // testing for an empty function. Without one the name is handled as a chunk's, where MOVE
        // ends in the 405.
        if (request.verb == "MOVE")
            return move(request, id, name == deltaFileName);
    } else {
        if (request.verb == "PUT")
            return putChunk(request, id, name);
        if (request.verb == "DELETE")
            return remove(id, name);
    }
    return DavServer::errorResponse(405, "MethodNotAllowed", QStringLiteral("Not allowed on an upload"));
}

HttpResponse UploadDirectories::mkcol(const HttpRequest &request, const QString &id)
{
    // Tested first, so a forced status wins over the other answers and leaves nothing on disk.
    if (_mkcolStatus != 0)
        return DavServer::errorResponse(_mkcolStatus, "Forced", QStringLiteral("The upload directory was refused"));
    if (request.bodySize > 0)
        return DavServer::errorResponse(415, "UnsupportedMediaType", QStringLiteral("The request body for the MKCOL request must be empty"));
    // createDirectory() tests this too, but returns the same false for each kind of failure.
    // Asking here keeps "exists already" (405) apart from a disk error (500).
    if (QFileInfo::exists(directoryPath(id)))
        return DavServer::errorResponse(405, "MethodNotAllowed", QStringLiteral("The resource you tried to create already exists"));
    bool lengthGiven = false;
    // A value that is not a number becomes -1, which createDirectory() treats as no announced
    // length.
    const qint64 totalLength = request.header("LT-Total-Length").trimmed().toLongLong(&lengthGiven);
    if (!createDirectory(id, lengthGiven ? totalLength : -1))
        return DavServer::errorResponse(500, "InternalServerError", QStringLiteral("Could not create the upload directory"));
    return HttpResponse::withStatus(201);
}

HttpResponse UploadDirectories::putChunk(const HttpRequest &request, const QString &id, const QString &name)
{
    if (!QFileInfo(directoryPath(id)).isDir())
        return DavServer::errorResponse(409, "Conflict", QStringLiteral("The upload directory does not exist"));
    // A chunk names its offset; a header that says otherwise is a client's fault.
    bool nameIsOffset = false;
    // Offsets are compared as numbers, so a chunk named "00000100" agrees with a header of 100.
    // Names that are no number, such as ".zsync", skip the check.
    const qint64 nameOffset = name.toLongLong(&nameIsOffset);
    if (request.hasHeader("LT-Chunk-Offset") && nameIsOffset && request.header("LT-Chunk-Offset").trimmed().toLongLong() != nameOffset)
        return DavServer::errorResponse(400, "BadRequest", QStringLiteral("LT-Chunk-Offset does not match the chunk's name"));
    const QString target = directoryPath(id) + QLatin1Char('/') + name;
    // QFile::rename does not overwrite, so a chunk sent again would fail without this. If storing
    // then fails, the earlier chunk is gone as well.
    QFile::remove(target);
    bool stored = false;
    if (!request.bodyFilePath.isEmpty()) {
        // A body already spooled to disk is moved into place instead of being read into memory;
        // the request's file no longer exists at its old path afterwards.
        stored = QFile::rename(request.bodyFilePath, target);
    } else {
        QFile file(target);
        stored = file.open(QIODevice::WriteOnly) && file.write(request.body) == request.body.size();
    }
    if (!stored)
        return DavServer::errorResponse(507, "InsufficientStorage", QStringLiteral("The chunk could not be stored"));
    return HttpResponse::withStatus(201);
}

HttpResponse UploadDirectories::propfind(const HttpRequest &request, const QString &id)
{
    const QString directory = directoryPath(id);
    if (!QFileInfo(directory).isDir())
        return DavServer::errorResponse(404, "NotFound", QStringLiteral("Upload %1 could not be located").arg(id));
    // Ends in a slash, so it serves as the folder's own href and as the prefix of each chunk's.
    const QByteArray base = '/' + DavServer::encodePath(areaPrefix() + _dav->user() + QLatin1Char('/') + id) + '/';
    // The C locale keeps day and month names English on any system. The time must be converted to
    // UTC because "GMT" is literal text in the format.
    const auto lastModified = [](const QFileInfo &info) {
        return QLocale::c()
            .toString(info.lastModified().toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
            .toLatin1();
    };
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n";
    body += "<d:response><d:href>" + base + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
        + "<d:getlastmodified>" + lastModified(QFileInfo(directory)) + "</d:getlastmodified>"
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
    // Any depth but "0" lists the files one level down. Hidden files are included, so ".zsync"
    // shows up; the length file does not, as it lies outside the folder.
    if (request.header("Depth").trimmed() != "0") {
        const QFileInfoList entries = QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &entry : entries) {
            body += "<d:response><d:href>" + base + QUrl::toPercentEncoding(entry.fileName())
                + "</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>" + QByteArray::number(entry.size())
                + "</d:getcontentlength><d:getlastmodified>" + lastModified(entry)
                + "</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
        }
    }
    body += "</d:multistatus>\n";
    HttpResponse response = HttpResponse::withStatus(207, body);
    response.setHeader("Content-Type", "application/xml; charset=utf-8");
    return response;
}

// An empty name means the whole upload. handle() passes one only for a path without a third
// segment.
HttpResponse UploadDirectories::remove(const QString &id, const QString &name)
{
    const QString directory = directoryPath(id);
    if (name.isEmpty()) {
        if (!QFileInfo(directory).isDir())
            return DavServer::errorResponse(404, "NotFound", QStringLiteral("Upload %1 could not be located").arg(id));
        // removeRecursively() does not reach this file, since it lies beside the folder. Left
        // behind, it would also keep the destructor from removing the user's folder.
        QFile::remove(directory + lengthSuffix);
        if (!QDir(directory).removeRecursively())
            return DavServer::errorResponse(500, "InternalServerError", QStringLiteral("Could not delete the upload"));
        return HttpResponse::withStatus(204);
    }
    const QString chunk = directory + QLatin1Char('/') + name;
    if (!QFileInfo(chunk).isFile())
        return DavServer::errorResponse(404, "NotFound", QStringLiteral("Chunk %1 could not be located").arg(name));
    // Comes after the existence test, so a missing chunk still answers 404 even when its name is
    // set to fail.
    if (!_failingChunkName.isEmpty() && name == _failingChunkName)
        return DavServer::errorResponse(_failingChunkStatus, "Forced", QStringLiteral("The chunk could not be deleted"));
    if (!QFile::remove(chunk))
        return DavServer::errorResponse(500, "InternalServerError", QStringLiteral("Could not delete the chunk"));
    return HttpResponse::withStatus(204);
}

QString UploadDirectories::assemble(const QString &id, qint64 *size, HttpResponse *error)
{
    // Entries whose name is no offset are not part of the file.
    QMap<qint64, QString> parts;
    // The numeric key puts offset 9 before 10, which the file names as text would not.
    const QFileInfoList entries = QDir(directoryPath(id)).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        bool isOffset = false;
        const qint64 offset = entry.fileName().toLongLong(&isOffset);
        if (isOffset && offset >= 0)
            parts.insert(offset, entry.absoluteFilePath());
    }
    // Each chunk must start where the previous one ended. With chunk 0 of 100 bytes and chunk 100
    // of 50, expected goes 0, 100, 150. If the second were named 150 there would be a gap at 100;
    // if the first held 120 bytes they would overlap; both are refused. No chunks at all gives an
    // empty file of size 0.
    qint64 expected = 0;
    for (auto it = parts.cbegin(); it != parts.cend(); ++it) {
        if (it.key() != expected) {
            *error = DavServer::errorResponse(400, "BadRequest", QStringLiteral("The chunks do not line up at offset %1").arg(expected));
            return {};
        }
        expected += QFileInfo(it.value()).size();
    }
    *size = expected;

    // Until auto-removal is switched off at the end, each early return deletes the partly written
    // file.
    QTemporaryFile assembled(_dav->tree().stagingPath() + QStringLiteral("/assembled-XXXXXX"));
    if (!assembled.open()) {
        *error = DavServer::errorResponse(507, "InsufficientStorage", QStringLiteral("The file could not be assembled"));
        return {};
    }
    bool ok = true;
    QByteArray block;
    for (auto it = parts.cbegin(); ok && it != parts.cend(); ++it) {
        QFile part(it.value());
        ok = part.open(QIODevice::ReadOnly);
        while (ok && !part.atEnd()) {
            // Reading in blocks of 8 MiB bounds the memory used for large chunks. An empty block
            // before the end of the file is a read error, and treating it as one also stops the
            // loop.
            block = part.read(8 * 1024 * 1024);
            ok = !block.isEmpty() && assembled.write(block) == block.size();
        }
    }
    // Written data may still sit in the buffer, so a full disk can show up only at the flush.
    if (!ok || !assembled.flush()) {
        *error = DavServer::errorResponse(507, "InsufficientStorage", QStringLiteral("The file could not be assembled"));
        return {};
    }
    // From here the caller owns the file and has to store or delete it.
    assembled.setAutoRemove(false);
    return assembled.fileName();
}

HttpResponse UploadDirectories::move(const HttpRequest &request, const QString &id, bool delta)
{
    const QString directory = directoryPath(id);
    if (!QFileInfo(directory).isDir())
        return DavServer::errorResponse(404, "NotFound", QStringLiteral("Upload %1 could not be located").arg(id));
    const QByteArray destinationHeader = request.header("Destination");
    // The header may hold a full URL or just a path; both are reduced to a decoded path.
    const QString destinationPath = destinationHeader.contains("://") ? QUrl::fromEncoded(destinationHeader).path(QUrl::FullyDecoded)
                                                                      : QUrl::fromPercentEncoding(destinationHeader);
    QString destinationRoot;
    QString destination;
    if (destinationHeader.isEmpty() || !_dav->resolveTreePath(destinationPath, &destinationRoot, &destination)
        || !RemoteTree::isValidPath(destination) || destination.isEmpty()) {
        return DavServer::errorResponse(400, "BadRequest", QStringLiteral("The destination is not a file path of this tree"));
    }
    RemoteTree &tree = _dav->tree();
    // This pointer and the parent's below are used only before storeUpload(), which changes the
    // tree they come from.
    const RemoteTree::Entry *existing = tree.find(destination);

    // "If: <destination> (["etag"])": the file must still be the one the client knows.
    const QByteArray condition = request.header("If").trimmed();
    if (!condition.isEmpty()) {
        // Accepts one resource with one etag: </x/a.txt> (["5f"]) captures /x/a.txt and "5f" with
        // its quotes. Several etags or conditions do not match and answer 400.
        static const QRegularExpression pattern(QStringLiteral("^<([^>]*)>\\s*\\(\\[([^\\]]*)\\]\\)$"));
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(condition));
        QString taggedRoot;
        QString tagged;
        const bool parsed = match.hasMatch()
            && _dav->resolveTreePath(QUrl::fromPercentEncoding(match.captured(1).toUtf8()), &taggedRoot, &tagged);
        if (!parsed)
            return DavServer::errorResponse(400, "BadRequest", QStringLiteral("The If header cannot be read"));
        // exists() is asked first so that find() is not dereferenced for a path that is gone; such
        // a path fails the condition. Only the client's etag is unquoted, so the tree's must be
        // kept without quotes.
        if (!tree.exists(tagged) || unquotedEtag(match.captured(2).toUtf8()) != tree.find(tagged)->etag)
            return DavServer::errorResponse(412, "PreconditionFailed", QStringLiteral("An If header was specified, but the ETag did not match"));
    }
    if (!_dav->preconditionsHold(request, destination))
        return DavServer::errorResponse(412, "PreconditionFailed", QStringLiteral("An If-Match header was specified, but none of the specified ETags matched"));
    if (existing && existing->isFolder())
        return DavServer::errorResponse(405, "MethodNotAllowed", QStringLiteral("A folder cannot be overwritten with a file"));
    const RemoteTree::Entry *parent = tree.find(RemoteTree::parentOf(destination));
    if (!parent || !parent->isFolder())
        return DavServer::errorResponse(409, "Conflict", QStringLiteral("The destination's parent does not exist"));

    qint64 size = 0;
    HttpResponse failure;
    QByteArray deltaMetadata;
    QString assembled;
    if (delta) {
        // The chunks hold only the changed ranges: what was uploaded is compared.
        QFile metadata(directory + QLatin1Char('/') + deltaMetadataName);
        if (!metadata.open(QIODevice::ReadOnly))
            return DavServer::errorResponse(400, "BadRequest", QStringLiteral("The upload has no .zsync"));
        deltaMetadata = metadata.readAll();
        const QFileInfoList entries = QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        qint64 uploaded = 0;
        // Chunks of 100 and 50 bytes with a ".zsync" of 30 need an announced length of 180. Other
        // files are left out of the sum. Gaps between offsets are fine here, unlike in assemble().
        for (const QFileInfo &entry : entries) {
            bool isOffset = false;
            entry.fileName().toLongLong(&isOffset);
            if (isOffset || entry.fileName() == deltaMetadataName)
                uploaded += entry.size();
        }
        const qint64 announcedLength = request.header("LT-Total-Length").trimmed().toLongLong();
        if (announcedLength != uploaded)
            return DavServer::errorResponse(400, "BadRequest",
                QStringLiteral("Expected a total length of %1 bytes, the upload holds %2").arg(announcedLength).arg(uploaded));
        QString reason;
        assembled = _deltaAssembler(directory, destination, &reason);
        if (assembled.isEmpty())
            return DavServer::errorResponse(400, "BadRequest", reason);
    } else {
        assembled = assemble(id, &size, &failure);
    }
    // Reached with an empty name only from assemble(), which has filled in the failure; the delta
    // branch has already returned its own.
    if (assembled.isEmpty())
        return failure;
    // Up to two lengths are collected, from this MOVE and from the upload's creation, and each
    // must match. If neither exists, nothing is compared.
    QList<qint64> announced;
    if (request.hasHeader("LT-Total-Length"))
        announced.append(request.header("LT-Total-Length").trimmed().toLongLong());
    QFile lengthFile(directory + lengthSuffix);
    if (lengthFile.open(QIODevice::ReadOnly))
        announced.append(lengthFile.readAll().trimmed().toLongLong());
    for (qint64 length : std::as_const(announced)) {
        // A delta upload is exempt: its size was never set, and its announced length was compared
        // with the uploaded bytes above.
        if (!delta && length != size) {
            // The joined file no longer deletes itself, so it must go here. The upload stays, and
            // a client that announced 150 bytes but sent 100 can add the missing chunk and repeat
            // the MOVE.
            QFile::remove(assembled);
            return DavServer::errorResponse(400, "BadRequest",
                QStringLiteral("Expected a total length of %1 bytes, the chunks hold %2").arg(length).arg(size));
        }
    }

    HttpResponse response = _dav->storeUpload(request, destination, assembled);
    // The metadata was read into memory before, so it does not depend on the folder removed next.
    if (delta && response.status >= 200 && response.status < 300 && _deltaStored)
        _deltaStored(destination, deltaMetadata);
    // When storing fails the chunks are kept, so the MOVE can be tried again.
    if (response.status >= 200 && response.status < 300) {
        QFile::remove(directory + lengthSuffix);
        QDir(directory).removeRecursively();
    }
    // Changes just the answer: the file is stored by now, and the client merely isn't told its id
    // or etag.
    if (response.status == 201 || response.status == 204) {
        if (_moveAnswer == MoveAnswer::WithoutFileId)
            response = withoutHeaders(response, { "LT-FileId" });
        else if (_moveAnswer == MoveAnswer::WithoutEtag)
            response = withoutHeaders(response, { "ETag", "LT-ETag" });
    }
    return response;
}

} // namespace Test
} // namespace LNT
