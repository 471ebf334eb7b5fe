#pragma once

#include "httpmessage.h"

#include <QHash>
#include <QMap>

#include <functional>
#include <QString>
#include <QStringList>

namespace LNT {
namespace Test {

class DavServer;

/// The family's upload directories, served by DavServer below
/// "remote.php/dav/uploads/<user>/<id>": a client creates a directory (MKCOL with
/// "LT-Total-Length"), PUTs chunk files into it named after their file offset,
/// lists it (PROPFIND, depth 0 or 1, with "getcontentlength" for each chunk), deletes
/// chunks or the directory, and ends with a MOVE of "<directory>/.file" to the
/// file's place: the server joins the chunks in offset order, checks the length
/// against "LT-Total-Length" and the content against "LT-Checksum", honours an "If"
/// header on the destination's etag, stores the file like a PUT and removes the
/// directory.
///
/// Directories live as folders in the tree's staging folder, so they persist across
/// sync runs, and across restarts of a server over the same storage.
///
/// Knobs for the faults a client must survive are below; any other answer can be
/// forced with a route of the test's own.
class UploadDirectories
{
public:
    explicit UploadDirectories(DavServer *dav);
    /// Leaves unfinished uploads in place; removes the upload folders when they are empty.
    ~UploadDirectories();

    /// Path below the server's URL, without a leading "/".
    static QString areaPrefix() { return QStringLiteral("remote.php/dav/uploads/"); }

    /// The answer of one request below areaPrefix().
    HttpResponse handle(const HttpRequest &request);

    // Knobs.
    /// MKCOL of a directory answers this status (with an error body) and creates
    /// nothing; 0 restores the normal answer.
    void setMkcolStatus(int status) { _mkcolStatus = status; }
    /// A DELETE of a chunk of this name (in any directory) fails with `status` and
    /// leaves the chunk in place; an empty name restores normal deletion.
    void setFailingChunkDelete(const QString &chunkName, int status = 500)
    {
        _failingChunkName = chunkName;
        _failingChunkStatus = status;
    }
    /// Headers the successful MOVE leaves out of its answer.
    enum class MoveAnswer { Complete, WithoutFileId, WithoutEtag };
    void setMoveAnswer(MoveAnswer answer) { _moveAnswer = answer; }

    /// Delta uploads: a MOVE of "<directory>/.file.zsync" has the file built by
    /// `assembler` from the directory (its chunks and the new metadata ".zsync") and
    /// the destination's current content; it returns a staging file, or an empty name
    /// with the reason. Its "LT-Total-Length" must equal the bytes of the chunks and
    /// ".zsync". Once the file is stored, `stored` gets the destination and the
    /// ".zsync" content. Without an assembler such a MOVE is refused.
    using DeltaAssembler = std::function<QString(const QString &directory, const QString &destination, QString *error)>;
    using DeltaStored = std::function<void(const QString &destination, const QByteArray &metadata)>;
    void setDeltaAssembly(DeltaAssembler assembler, DeltaStored stored)
    {
        _deltaAssembler = std::move(assembler);
        _deltaStored = std::move(stored);
    }

    // State, for tests and their setup.
    /// The ids of the existing directories, sorted.
    QStringList directories() const;
    /// Chunk name -> size of one directory (empty when it does not exist).
    QMap<QString, qint64> chunks(const QString &id) const;
    /// Creates a directory as a MKCOL would (false when it exists already).
    bool createDirectory(const QString &id, qint64 totalLength = -1);
    /// Stores a chunk file as a PUT would (the directory must exist).
    bool addChunk(const QString &id, const QString &name, const QByteArray &content);
    /// Requests of each verb this area has answered, since the start.
    int requestCount(const QByteArray &verb) const { return _requestCounts.value(verb); }

private:
    QString userRoot() const;
    QString directoryPath(const QString &id) const;
    HttpResponse mkcol(const HttpRequest &request, const QString &id);
    HttpResponse putChunk(const HttpRequest &request, const QString &id, const QString &name);
    HttpResponse propfind(const HttpRequest &request, const QString &id);
    HttpResponse remove(const QString &id, const QString &name);
    HttpResponse move(const HttpRequest &request, const QString &id, bool delta = false);
    /// Joins the chunks in offset order into a new staging file; empty with `*error` set on failure.
    QString assemble(const QString &id, qint64 *size, HttpResponse *error);

    DavServer *_dav;
    int _mkcolStatus = 0;
    QString _failingChunkName;
    int _failingChunkStatus = 500;
    MoveAnswer _moveAnswer = MoveAnswer::Complete;
    QHash<QByteArray, int> _requestCounts;
    DeltaAssembler _deltaAssembler;
    DeltaStored _deltaStored;
};

} // namespace Test
} // namespace LNT
