#pragma once

#include "davserver.h"
#include "remotetree.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace LNT {
namespace Test {

/// Adds delta metadata (zsync control files) to a DavServer, the way the family's
/// servers offer it:
/// - the "dav" capability "zsync" with the version "1.0";
/// - `<file>?zsync`: GET answers the file's control file, DELETE removes it; both
///   carry the file's "ETag" and "LT-ETag";
/// - every file whose content is stored gets a control file that describes that
///   content (written by the sync library's own writer when it is first asked
///   for), and the "zsync" property with the permission 'z'
///   (RemoteTree::Entry::hasDeltaMetadata); files already in the tree get them too.
///   setControlFileRenewal() stages a server that keeps a file's first control
///   file across changes instead.
/// Closed byte ranges are the DavServer's own business (206 and "Content-Range").
///
/// Knobs stage what broken or hostile servers do, per file: answers to range
/// requests (the whole file with 200, 404, another ETag, a corrupted body) and
/// answers to the control file's GET (404, garbled, larger than any client keeps).
/// A connection closed in the middle of a range is the fault injector's business.
///
/// Delta uploads: the upload directories take ".zsync" (the new control file) like
/// a chunk, and a MOVE of ".file.zsync" builds the new file from the uploaded
/// chunks and the blocks of the current version that the new control file names
/// (looked up by their MD4, independently of the client's matching); the new file
/// must have the control file's SHA-1, and its control file replaces the stored one.
class DeltaMetadataServer
{
public:
    /// Installs itself on `server` (which outlives it) and its tree.
    explicit DeltaMetadataServer(DavServer *server);
    ~DeltaMetadataServer();
    DeltaMetadataServer(const DeltaMetadataServer &) = delete;
    DeltaMetadataServer &operator=(const DeltaMetadataServer &) = delete;

    enum class RangeFault {
        None,
        WholeFile, ///< the "Range" header is ignored: 200 with the whole file
        NotFound, ///< 404 with the family's error body
        OtherEtag, ///< the right bytes, another "ETag" and "LT-ETag"
        CorruptBody, ///< the right headers, one byte of the body changed
        ShortBody, ///< 206 naming the range asked for, with the first half of its bytes
        OtherRange, ///< 206 with the bytes (and "Content-Range") of the range one byte later
        EmptyBody, ///< 206 naming the range asked for (of a file of unknown length), no bytes
        LongBody, ///< 206 naming the range asked for, with its bytes and 1000 more
    };
    /// Applies `fault` to the range requests of `path`: only to the one with the
    /// given number (counted from 0 since this call), or to every one (-1).
    void setRangeFault(const QString &path, RangeFault fault, int requestNumber = -1);

    enum class MetadataFault {
        None,
        NotFound, ///< 404, as for a file without metadata
        Garbled, ///< 200 with a body that is no control file
        Oversized, ///< 200 with 65 MiB of zeros (announced by Content-Length)
    };
    void setMetadataFault(const QString &path, MetadataFault fault);

    /// When a file's control file is made again.
    enum class ControlFileRenewal {
        WithEachContent, ///< each new content of a file gets its own (the default)
        /// A file keeps the control file made for the content it had when this
        /// server first saw it, across every later change: a server whose control
        /// files come from delta uploads, where later versions were written by
        /// clients that send none. A delta upload or a client's DELETE still
        /// replaces or removes it; a new file at the same path gets its own.
        KeepFirst,
    };
    /// Switching to KeepFirst makes the control files of the files in the tree now,
    /// so that the ones they keep describe their present content.
    void setControlFileRenewal(ControlFileRenewal renewal);

    /// The PUT of an upload directory's ".zsync" answers `status` (0: stored normally).
    void setMetadataPutStatus(int status) { _metadataPutStatus = status; }
    /// Delta uploads built by the last MOVE of ".file.zsync".
    int deltaMoves() const { return _deltaMoves; }

    /// The control file of `path` as the server holds it now; empty without one.
    QByteArray controlFile(const QString &path);
    /// Replaces the control file of `path` (as a delta upload does) and sets the
    /// file's metadata flag.
    void setControlFile(const QString &path, const QByteArray &control);
    /// The paths whose control file a client deleted, in order.
    QStringList deletedControlFiles() const { return _deleted; }

    /// The control file the sync library's writer makes of a file (1 MiB blocks,
    /// hash lengths 1, 8 and 16); empty when the file cannot be read.
    static QByteArray generateControlFile(const QString &contentPath);

private:
    struct Stored
    {
        QByteArray etag; ///< the file's etag the control file was made or given for
        qint64 fileId = 0; ///< the file's id then: a new file at the path is another file
        QByteArray control;
    };
    struct RangeFaultRule
    {
        RangeFault fault = RangeFault::None;
        int requestNumber = -1;
        int seen = 0;
    };

    /// Whether the stored control file of `entry` still counts as its own.
    bool isCurrent(const Stored &stored, const RemoteTree::Entry &entry) const;

    HttpResponse handleGet(const DavServer::DavRequest &request);
    HttpResponse handleDelete(const DavServer::DavRequest &request);
    HttpResponse metadataAnswer(const DavServer::DavRequest &request);
    HttpResponse faultyRangeAnswer(const DavServer::DavRequest &request, RangeFault fault);
    static bool asksForMetadata(const HttpRequest &request);
    /// The file a delta upload describes: its old blocks found by their MD4 in the
    /// destination's current content, the uploaded chunks over them.
    QString assembleDelta(const QString &directory, const QString &destination, QString *error);

    DavServer *_server;
    DavServer::TreeHandler _plainGet;
    DavServer::TreeHandler _plainDelete;
    QHash<QString, Stored> _stored;
    QHash<QString, RangeFaultRule> _rangeFaults;
    QHash<QString, MetadataFault> _metadataFaults;
    QStringList _deleted;
    ControlFileRenewal _renewal = ControlFileRenewal::WithEachContent;
    int _metadataPutStatus = 0;
    int _deltaMoves = 0;
};

} // namespace Test
} // namespace LNT
