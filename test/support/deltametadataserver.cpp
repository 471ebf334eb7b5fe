/*
 * Adds zsync control files and delta uploads to a DavServer by hooking into its verb handlers,
 * upload area and tree. A GET or DELETE with a "zsync" query item is served here and others go on
 * to the handlers found at construction, with ranged GETs open to scripted faults. Control files
 * are made on demand and cached in _stored with the etag and file id they belong to, which decide
 * whether a cached one still counts. A delta upload is built from its chunks and blocks of the
 * current version, then its metadata becomes the file's control file. The DavServer must outlive
 * this object.
 */
#include "deltametadataserver.h"

#include "remotetree.h"
#include "uploaddirectories.h"
#include "zsyncfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <memory>

namespace LNT {
namespace Test {

namespace {

constexpr size_t controlFileBlockSize = 1024 * 1024;
constexpr qint64 oversizedMetadataBytes = 65LL * 1024 * 1024;

// Entries hold the bare etag, while HTTP headers need it in quotes: abc becomes "abc".
QByteArray quotedEtag(const QByteArray &etag)
{
    return '"' + etag + '"';
}

// Lets a unique_ptr own a C stream, so that an early return closes it too. Closing a tmpfile()
// stream also deletes its file.
struct StreamCloser
{
    void operator()(FILE *stream) const
    {
        if (stream)
            fclose(stream);
    }
};
using StreamPtr = std::unique_ptr<FILE, StreamCloser>;

} // namespace

// The current GET and DELETE handlers are fetched before the body replaces them. Fetched later,
// they would be this object's own handlers, and passing a request on would recurse without end.
DeltaMetadataServer::DeltaMetadataServer(DavServer *server)
    : _server(server)
    , _plainGet(server->treeVerbHandler("GET"))
    , _plainDelete(server->treeVerbHandler("DELETE"))
{
    QJsonObject capabilities = server->capabilities();
    // toObject() gives a copy, so the changed "dav" object has to be inserted again. Other keys
    // below "dav" are kept.
    QJsonObject dav = capabilities.value(QStringLiteral("dav")).toObject();
    dav.insert(QStringLiteral("zsync"), QStringLiteral("1.0"));
    capabilities.insert(QStringLiteral("dav"), dav);
    server->setCapabilities(capabilities);

    RemoteTree &tree = server->tree();
    // The content handler set below only sees later changes, so files already in the tree get
    // their flag here.
    for (const QString &path : tree.paths()) {
        const RemoteTree::Entry *entry = tree.find(path);
        if (entry && !entry->isFolder())
            tree.setDeltaMetadata(path, true);
    }
    tree.setContentStoredHandler([this](const QString &path) {
        _server->tree().setDeltaMetadata(path, true);
        if (_renewal == ControlFileRenewal::WithEachContent) {
            // A new content: its control file is made anew when it is first asked for.
            _stored.remove(path);
            return;
        }
        // Kept across changes, but a file seen for the first time gets one of its
        // content now: later that content may be gone.
        controlFile(path);
    });
    server->onTreeVerb("GET", [this](const DavServer::DavRequest &request) { return handleGet(request); });
    server->onTreeVerb("DELETE", [this](const DavServer::DavRequest &request) { return handleDelete(request); });

    // The first callback builds the file, the second records its metadata. The second needs the
    // assembled file to be in the tree already, because setControlFile() ignores unknown paths and
    // stamps the entry's present etag.
    server->uploads().setDeltaAssembly(
        [this](const QString &directory, const QString &destination, QString *error) { return assembleDelta(directory, destination, error); },
        [this](const QString &destination, const QByteArray &metadata) {
            ++_deltaMoves;
            setControlFile(destination, metadata);
        });
    // Later areas take precedence, so this one gets upload requests first and hands them on unless
    // a refusal is set.
    server->onArea(UploadDirectories::areaPrefix(), [this](const HttpRequest &request) {
        // Status 0 means no forced refusal. Only the PUT of a directory's ".zsync" is refused; the
        // chunks beside it still go through.
        if (_metadataPutStatus != 0 && request.verb == "PUT" && request.path().endsWith(QLatin1String("/.zsync")))
            return DavServer::errorResponse(_metadataPutStatus, "Forced", QStringLiteral("The metadata was refused"));
        return _server->uploads().handle(request);
    });
}

// The tree and upload callbacks capture this object, so they are cleared before it goes, and the
// verbs get their earlier handlers back.
DeltaMetadataServer::~DeltaMetadataServer()
{
    _server->tree().setContentStoredHandler({});
    _server->uploads().setDeltaAssembly({}, {});
    _server->onTreeVerb("GET", _plainGet);
    _server->onTreeVerb("DELETE", _plainDelete);
}

// Ranged GETs of the path are counted from 0, so requestNumber 1 disturbs the second one and a
// negative number disturbs each. Setting a rule again restarts the count.
void DeltaMetadataServer::setRangeFault(const QString &path, RangeFault fault, int requestNumber)
{
    _rangeFaults.insert(path, RangeFaultRule { fault, requestNumber, 0 });
}

void DeltaMetadataServer::setControlFileRenewal(ControlFileRenewal renewal)
{
    // Set before the loop below, since controlFile() judges cached entries through isCurrent(),
    // which reads the mode.
    _renewal = renewal;
    if (renewal != ControlFileRenewal::KeepFirst)
        return;
    // The control files must be made now, while the present content is still there to be read.
    // Folders yield nothing and need no filter.
    for (const QString &path : _server->tree().paths())
        controlFile(path);
}

// With KeepFirst a control file outlives a change of etag as long as the file id stays the same.
// Otherwise any new etag makes it stale.
bool DeltaMetadataServer::isCurrent(const Stored &stored, const RemoteTree::Entry &entry) const
{
    if (_renewal == ControlFileRenewal::KeepFirst)
        return stored.fileId == entry.fileId;
    return stored.etag == entry.etag;
}

void DeltaMetadataServer::setMetadataFault(const QString &path, MetadataFault fault)
{
    _metadataFaults.insert(path, fault);
}

// Works in two passes: the block sums go to one temporary stream, then the header and those sums
// are written to another, which is read back. Any failure gives an empty array.
QByteArray DeltaMetadataServer::generateControlFile(const QString &contentPath)
{
    StreamPtr in(fopen(QFile::encodeName(contentPath).constData(), "rb"));
    StreamPtr sums(tmpfile());
    StreamPtr out(tmpfile());
    if (!in || !sums || !out)
        return {};
    zsyncfile_state_s *state = zsyncfile_init(controlFileBlockSize);
    const bool written = state && zsyncfile_read_stream_write_blocksums(in.get(), sums.get(), 1, state) == 0
        && zsyncfile_write(out.get(), sums.get(), 8, 16, nullptr, -1, nullptr, 0, nullptr, 0, state) == 0;
    // Runs before the failure check, so the state is released on both paths.
    zsyncfile_finish(&state);
    // Buffered output may only fail when it is flushed, for example on a full disk, so this
    // belongs to the success check.
    if (!written || fflush(out.get()) != 0)
        return {};
    // Writing left the position at the end; without going back, nothing would be read.
    rewind(out.get());
    QByteArray control;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, out.get())) > 0)
        control.append(buffer, qsizetype(got));
    return control;
}

// Returns the cached control file or makes a new one. The result is empty for a missing path, a
// folder, a file whose metadata was deleted, or a failed generation.
QByteArray DeltaMetadataServer::controlFile(const QString &path)
{
    const RemoteTree::Entry *entry = _server->tree().find(path);
    if (!entry || entry->isFolder() || !entry->hasDeltaMetadata)
        return {};
    auto stored = _stored.find(path);
    if (stored == _stored.end() || !isCurrent(*stored, *entry)) {
        // Made for the content as it is now, by the sync library's own writer.
        const QByteArray control = generateControlFile(_server->tree().contentPath(path));
        // A failure is not cached, so the next request tries again.
        if (control.isEmpty())
            return {};
        // Both etag and file id are stored, so the entry can be judged in either renewal mode,
        // even after a switch.
        stored = _stored.insert(path, Stored { entry->etag, entry->fileId, control });
    }
    return stored->control;
}

void DeltaMetadataServer::setControlFile(const QString &path, const QByteArray &control)
{
    const RemoteTree::Entry *entry = _server->tree().find(path);
    if (!entry)
        return;
    _server->tree().setDeltaMetadata(path, true);
    // Stamped with the present etag, the given control file counts as current until the content
    // changes. Set before the content is stored, it would look stale and be generated anew.
    _stored.insert(path, Stored { entry->etag, entry->fileId, control });
}

bool DeltaMetadataServer::asksForMetadata(const HttpRequest &request)
{
    // Only the presence of the item counts, not its value.
    return request.query().hasQueryItem(QStringLiteral("zsync"));
}

HttpResponse DeltaMetadataServer::metadataAnswer(const DavServer::DavRequest &request)
{
    const RemoteTree::Entry *entry = _server->tree().find(request.path);
    const MetadataFault fault = _metadataFaults.value(request.path, MetadataFault::None);
    QByteArray control;
    if (entry && fault != MetadataFault::NotFound)
        control = controlFile(request.path);
    // A missing entry, a folder, deleted metadata, a failed generation and the NotFound fault all
    // end here. Past this point entry is not null.
    if (control.isEmpty())
        return DavServer::errorResponse(404, "NotFound", QStringLiteral("No zsync metadata for %1").arg(request.path));

    HttpResponse response = HttpResponse::ok({}, "application/octet-stream");
    // These headers carry the etag of the file itself, so a client can tell which version the
    // metadata describes.
    response.setHeader("ETag", quotedEtag(entry->etag));
    response.setHeader("LT-ETag", quotedEtag(entry->etag));
    // Status and etags stay those of a good answer; only the body is replaced.
    if (fault == MetadataFault::Garbled) {
        response.body = "zsync: 0.6.3\nBlocksize: 3\nthis is no control file\n\n";
    } else if (fault == MetadataFault::Oversized) {
        // Zeros from a sparse file: the server keeps nothing of them in memory.
        auto file = std::make_shared<QTemporaryFile>(_server->tree().stagingPath() + QStringLiteral("/oversized-XXXXXX"));
        if (!file->open() || !file->resize(oversizedMetadataBytes))
            return HttpResponse::withStatus(500);
        // The response shares ownership of the temporary file, which is deleted when the last
        // holder lets go.
        response.bodyFile = file;
        response.bodyFileOffset = 0;
        response.bodyFileLength = oversizedMetadataBytes;
    } else {
        response.body = control;
    }
    return response;
}

HttpResponse DeltaMetadataServer::faultyRangeAnswer(const DavServer::DavRequest &request, RangeFault fault)
{
    if (fault == RangeFault::NotFound)
        return DavServer::errorResponse(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(request.path));
    if (fault == RangeFault::WholeFile) {
        // DavRequest holds a reference to its HTTP request, so this changed copy must live until
        // the plain handler has returned.
        HttpRequest withoutRange = request.http;
        withoutRange.headers.removeIf([](const QPair<QByteArray, QByteArray> &header) {
            return header.first.compare("Range", Qt::CaseInsensitive) == 0;
        });
        return _plainGet(DavServer::DavRequest { withoutRange, request.rootPrefix, request.path });
    }
    if (fault == RangeFault::EmptyBody) {
        // Whatever the file holds: the server only claims the range.
        HttpResponse response = _plainGet(request);
        response.status = 206;
        response.bodyFile.reset();
        response.body.clear();
        const QByteArray asked = request.http.header("Range").trimmed();
        response.setHeader("Content-Range", "bytes " + asked.mid(asked.indexOf('=') + 1) + "/*");
        return response;
    }
    if (fault == RangeFault::OtherRange) {
        // The range one byte further on, announced as such.
        HttpRequest shifted = request.http;
        const QByteArray asked = shifted.header("Range").trimmed();
        const QList<QByteArray> bounds = asked.mid(asked.indexOf('=') + 1).split('-');
        // "bytes=100-199" becomes "bytes=101-200". A list such as "0-1,3-4" splits into three
        // parts and is passed on as it came.
        if (bounds.size() == 2) {
            shifted.headers.removeIf([](const QPair<QByteArray, QByteArray> &header) {
                return header.first.compare("Range", Qt::CaseInsensitive) == 0;
            });
            shifted.headers.append({ "Range", "bytes=" + QByteArray::number(bounds[0].toLongLong() + 1) + '-' + QByteArray::number(bounds[1].toLongLong() + 1) });
        }
        return _plainGet(DavServer::DavRequest { shifted, request.rootPrefix, request.path });
    }
    HttpResponse response = _plainGet(request);
    // Only partial answers are altered; an error status passes unchanged. A body of 3000 bytes
    // becomes 1500 or 4000 while the headers stay.
    if ((fault == RangeFault::ShortBody || fault == RangeFault::LongBody) && response.status == 206) {
        QByteArray body = response.body;
        // The content may sit in a file section instead of the body. It is read into memory and
        // the file let go, so that the altered bytes are the only content.
        if (response.bodyFile) {
            response.bodyFile->seek(response.bodyFileOffset);
            body = response.bodyFile->read(response.bodyFileLength);
            response.bodyFile.reset();
        }
        response.body = fault == RangeFault::ShortBody ? body.left(body.size() / 2) : body + QByteArray(1000, 'x');
        return response;
    }
    if (fault == RangeFault::OtherEtag) {
        response.setHeader("ETag", "\"another-version\"");
        response.setHeader("LT-ETag", "\"another-version\"");
    } else if (fault == RangeFault::CorruptBody && response.status == 206) {
        QByteArray body = response.body;
        if (response.bodyFile) {
            response.bodyFile->seek(response.bodyFileOffset);
            body = response.bodyFile->read(response.bodyFileLength);
            response.bodyFile.reset();
        }
        // Flips four bits of the middle byte. The length stays right and the byte is sure to
        // differ, so only a check of the content reveals it.
        if (!body.isEmpty())
            body[body.size() / 2] = char(body[body.size() / 2] ^ 0x55);
        response.body = body;
    }
    return response;
}

HttpResponse DeltaMetadataServer::handleGet(const DavServer::DavRequest &request)
{
    // Comes before the range rules, so metadata requests neither trigger a range fault nor advance
    // its count.
    if (asksForMetadata(request.http))
        return metadataAnswer(request);
    if (request.http.hasHeader("Range")) {
        auto rule = _rangeFaults.find(request.path);
        if (rule != _rangeFaults.end()) {
            // The count advances for each ranged GET under a rule, disturbed or not, and the first
            // has number 0.
            const int number = rule->seen++;
            if (rule->fault != RangeFault::None && (rule->requestNumber < 0 || rule->requestNumber == number))
                return faultyRangeAnswer(request, rule->fault);
        }
    }
    return _plainGet(request);
}

// With the "zsync" item only the metadata goes and the file stays. The flag is not checked first,
// so repeating the request gives 204 again.
HttpResponse DeltaMetadataServer::handleDelete(const DavServer::DavRequest &request)
{
    if (!asksForMetadata(request.http))
        return _plainDelete(request);
    const RemoteTree::Entry *entry = _server->tree().find(request.path);
    if (!entry || entry->isFolder())
        return DavServer::errorResponse(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(request.path));
    _deleted.append(request.path);
    _stored.remove(request.path);
    // Without the flag controlFile() returns nothing, so the metadata stays gone until new content
    // is stored or setControlFile() is called.
    _server->tree().setDeltaMetadata(request.path, false);
    HttpResponse response = HttpResponse::withStatus(204);
    response.setHeader("ETag", quotedEtag(entry->etag));
    response.setHeader("LT-ETag", quotedEtag(entry->etag));
    return response;
}

// Returns the path of a finished file in the staging folder, which then belongs to the caller, or
// an empty string with *error set. Blocks without uploaded bytes are found in the current version
// by checksum, and the SHA-1 decides at the end.
QString DeltaMetadataServer::assembleDelta(const QString &directory, const QString &destination, QString *error)
{
    QFile metadataFile(directory + QStringLiteral("/.zsync"));
    const QByteArray control = metadataFile.open(QIODevice::ReadOnly) ? metadataFile.readAll() : QByteArray();
    // The header ends at the first empty line. A missing or unreadable file gives an empty array
    // and fails here as well.
    const qsizetype headerEnd = control.indexOf("\n\n");
    if (headerEnd < 0) {
        *error = QStringLiteral("The .zsync of the upload is no control file");
        return {};
    }
    // These starting values make a header without "Blocksize" or "Length" fail the check below;
    // the hash lengths have usable defaults.
    qint64 blocksize = 0;
    qint64 length = -1;
    int rollingBytes = 4;
    int strongBytes = 16;
    QByteArray sha1;
    for (const QByteArray &line : control.left(headerEnd).split('\n')) {
        const qsizetype separator = line.indexOf(": ");
        const QByteArray tag = line.left(separator);
        const QByteArray value = line.mid(separator + 2);
        if (tag == "Blocksize")
            blocksize = value.toLongLong();
        else if (tag == "Length")
            length = value.toLongLong();
        else if (tag == "SHA-1")
            sha1 = value;
        else if (tag == "Hash-Lengths" && value.split(',').size() == 3) {
            // For "2,4,16" each record holds 4 rolling and 16 strong bytes; the first number is
            // not needed here.
            rollingBytes = value.split(',').at(1).toInt();
            strongBytes = value.split(',').at(2).toInt();
        }
    }
    const QByteArray records = control.mid(headerEnd + 2);
    const qint64 recordSize = rollingBytes + strongBytes;
    // Rounds up: 2500000 bytes in blocks of 1048576 make 3 blocks, so 20-byte records must total
    // 60 bytes. A length of 0 gives no blocks and needs no records.
    const qint64 blocks = blocksize > 0 ? (length + blocksize - 1) / blocksize : -1;
    if (blocksize <= 0 || length < 0 || blocksize > 16 * 1024 * 1024 || records.size() != blocks * recordSize) {
        *error = QStringLiteral("The .zsync of the upload does not describe a file");
        return {};
    }

    // The current version's blocks by the leading bytes of their MD4.
    QHash<QByteArray, qint64> oldBlocks;
    QFile old(_server->tree().contentPath(destination));
    const bool hasOld = _server->tree().exists(destination) && old.open(QIODevice::ReadOnly);
    for (qint64 block = 0; hasOld && block * blocksize < old.size(); ++block) {
        old.seek(block * blocksize);
        QByteArray data = old.read(blocksize);
        // A short last block is filled with zeros to the full block size before hashing, as zsync
        // does. Otherwise its sum would never match a record.
        data.append(QByteArray(blocksize - data.size(), '\0'));
        // Cut to the length used in the records so that lookups match. Equal blocks share one key
        // and the last index wins, which gives the same bytes.
        oldBlocks.insert(QCryptographicHash::hash(data, QCryptographicHash::Md4).left(strongBytes), block);
    }

    // The uploaded chunks, by offset, and the bytes they cover.
    QMap<qint64, QString> chunks;
    for (const QFileInfo &entry : QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        bool isOffset = false;
        // Chunks are named by their decimal offset, so ".zsync" fails the conversion and is
        // skipped.
        const qint64 offset = entry.fileName().toLongLong(&isOffset);
        if (isOffset)
            chunks.insert(offset, entry.absoluteFilePath());
    }
    // Moves start to the end of each chunk that contains it. One pass is enough because QMap
    // iterates by rising offset: with chunks 0-100 and 100-150, the range 20-140 moves to 100,
    // then 150, and is covered.
    const auto covered = [&chunks](qint64 start, qint64 end) {
        for (auto it = chunks.cbegin(); it != chunks.cend() && start < end; ++it) {
            const qint64 chunkEnd = it.key() + QFileInfo(it.value()).size();
            if (it.key() <= start && chunkEnd > start)
                start = chunkEnd;
        }
        return start >= end;
    };

    QTemporaryFile assembled(_server->tree().stagingPath() + QStringLiteral("/delta-XXXXXX"));
    if (!assembled.open() || !assembled.resize(length)) {
        *error = QStringLiteral("The file could not be assembled");
        return {};
    }
    for (qint64 block = 0; block < blocks; ++block) {
        const qint64 start = block * blocksize;
        const qint64 end = qMin(start + blocksize, length);
        // A partly covered block is still looked up in the current version; the chunk's bytes go
        // over it later.
        if (covered(start, end))
            continue;
        // Skips the rolling sum at the front of the record: block 2 with 4 + 16 bytes has its
        // strong sum at 44.
        const QByteArray strong = records.mid(block * recordSize + rollingBytes, strongBytes);
        const auto found = oldBlocks.constFind(strong);
        if (found == oldBlocks.cend()) {
            *error = QStringLiteral("Block %1 was neither uploaded nor found in the current version").arg(block);
            return {};
        }
        old.seek(found.value() * blocksize);
        QByteArray data = old.read(end - start);
        // The match may be the old file's short last block, hashed with zeros behind it, so the
        // same zeros are written here.
        data.append(QByteArray(end - start - data.size(), '\0'));
        assembled.seek(start);
        assembled.write(data);
    }
    // Written after the copied blocks, so uploaded bytes win where both overlap.
    for (auto it = chunks.cbegin(); it != chunks.cend(); ++it) {
        QFile chunk(it.value());
        if (!chunk.open(QIODevice::ReadOnly) || it.key() + chunk.size() > length) {
            *error = QStringLiteral("The chunk at %1 lies beyond the file's length").arg(it.key());
            return {};
        }
        assembled.seek(it.key());
        assembled.write(chunk.readAll());
    }
    assembled.flush();
    // addData() reads from the current position, so without this the digest would miss the start
    // of the file.
    assembled.seek(0);
    QCryptographicHash digest(QCryptographicHash::Sha1);
    digest.addData(&assembled);
    // toHex() gives lowercase digits, so the header's value must be lowercase too. A header
    // without "SHA-1" fails here.
    if (digest.result().toHex() != sha1) {
        *error = QStringLiteral("The assembled file does not have the SHA-1 of its .zsync");
        return {};
    }
    // Only a verified file is kept; the earlier returns leave automatic removal on, which deletes
    // the partial file.
    assembled.setAutoRemove(false);
    return assembled.fileName();
}

} // namespace Test
} // namespace LNT
