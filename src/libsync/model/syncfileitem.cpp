/*
 * Converts sync items to and from their other forms: a journal row, a position in a sorted list,
 * and a byte stream. The journal row and the ordering both go through destination(), so a moved
 * item is stored and sorted under its new path. The two stream operators are a pair whose fields
 * must agree in order and width, since the stream carries no field names. Registration of the meta
 * types has to run before items travel through queued signals. The Progress helpers classify a
 * status for code that sums up a run.
 */
#include "syncfileitem.h"

#include "filesystem.h"
#include "syncfilestatus.h"

#include <QDateTime>

namespace LNT {

Q_LOGGING_CATEGORY(lcFileItem, "sync.fileitem", QtInfoMsg)

SyncFileItem::SyncFileItem()
    : _type(ItemTypeSkip)
    , _direction(None)
    , _serverHasIgnoredFiles(false)
    , _hasBlacklistEntry(false)
    , _errorMayBeBlacklisted(false)
    , _status(NoStatus)
    , _isRestoration(false)
{
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName) const
{
    SyncJournalFileRecord record;
    record._path = destination().toUtf8();
    record._creationTime = _creationTime;
    record._modtime = _modtime;

    // The journal keeps what the file is once this run is done, not the work
    // that led there.
    record._type = _type;
    if (_type == ItemTypeVirtualFileDehydration)
        record._type = ItemTypeVirtualFile;
    else if (_type == ItemTypeVirtualFileDownload)
        record._type = ItemTypeFile;

    // Copied as they stand, without checks, so the item must already hold the final metadata when
    // the row is built.
    record._etag = _etag;
    record._fileId = _fileId;
    record._fileSize = _size;
    record._remotePerm = _remotePerm;
    record._serverHasIgnoredFiles = _serverHasIgnoredFiles;
    record._checksumHeader = _checksumHeader;

    // The item's own value goes in first as the fallback; the query below then writes over it in
    // place.
    record._inode = _inode;
    if (FileSystem::getInode(localFileName, &record._inode)) {
        qCDebug(lcFileItem) << localFileName << "Retrieved inode " << record._inode
                            << "(previous item inode: " << _inode << ")";
    } else {
        qCWarning(lcFileItem) << "Failed to query the 'inode' for file " << localFileName;
    }
    return record;
}

// The path goes into `_file` and `_renameTarget` stays empty, so destination() returns the
// record's path. The type is taken as stored: a row saved as ItemTypeVirtualFile comes back as
// that, not as the dehydration that led to it.
SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &record)
{
    auto item = SyncFileItemPtr::create();
    item->_file = QString::fromUtf8(record._path);
    item->_inode = record._inode;
    item->_creationTime = record._creationTime;
    item->_modtime = record._modtime;
    item->_type = record._type;
    item->_etag = record._etag;
    item->_fileId = record._fileId;
    item->_size = record._fileSize;
    item->_remotePerm = record._remotePerm;
    item->_serverHasIgnoredFiles = record._serverHasIgnoredFiles;
    item->_checksumHeader = record._checksumHeader;
    return item;
}

// Skips the common prefix, then decides by the first differing character or by which path ended.
// Plain character order would put "a-b" before "a/b", because "-" (0x2D) is below "/" (0x2F), and
// so part directory "a" from its contents. Here "a/b" against "a-b" stops at index 1, finds the
// slash in the first path and returns true.
bool operator<(const SyncFileItem &item1, const SyncFileItem &item2)
{
    const QString first = item1.destination();
    const QString second = item2.destination();
    const qsizetype common = qMin(first.size(), second.size());
    qsizetype i = 0;
    while (i < common && first.at(i) == second.at(i))
        ++i;

    // This test has to come before the next one: equal paths reach both ends at once, and sorting
    // needs false for them. Together the two tests also keep the at(i) calls below within range.
    if (i == second.size()) // second is a prefix of first, or they are equal
        return false;
    if (i == first.size()) // first is a proper prefix of second
        return true;
    // The characters at `i` differ, so at most one of them is a slash.
    const QChar slash = QLatin1Char('/');
    if (first.at(i) == slash)
        return true;
    if (second.at(i) == slash)
        return false;
    return first.at(i).unicode() < second.at(i).unicode();
}

namespace {

    QDateTime fromSeconds(qint64 seconds)
    {
        return QDateTime::fromSecsSinceEpoch(seconds);
    }

} // namespace

// Enums, bit-fields and plain integers are cast to fixed-width types, so the layout does not
// follow the platform's sizes. A field added, removed or moved here needs the same change in
// operator>>, or the fields after it are read from the wrong bytes.
QDataStream &operator<<(QDataStream &stream, const SyncFileItem &item)
{
    stream << item._file << item._renameTarget << item._originalFile;
    stream << qint32(item._type) << qint32(item._direction);
    stream << bool(item._serverHasIgnoredFiles) << bool(item._hasBlacklistEntry) << bool(item._errorMayBeBlacklisted);
    stream << qint32(item._status);
    stream << bool(item._isRestoration);
    stream << item._httpErrorCode << qint16(item._remotePerm.value());
    stream << item._errorString << item._responseTimestamp << item._requestId;
    stream << qint32(item._affectedItems) << qint32(item._instruction);
    stream << fromSeconds(item._creationTime) << fromSeconds(item._modtime);
    stream << item._etag << qint64(item._size) << qint64(item._inode);
    stream << item._fileId << item._checksumHeader;
    stream << qint64(item._previousSize) << fromSeconds(item._previousModtime);
    stream << item._directDownloadUrl << item._directDownloadCookies;
    return stream;
}

QDataStream &operator>>(QDataStream &stream, SyncFileItem &item)
{
    // Stream extraction needs non-const references, which cannot bind to bit-fields, so such
    // values land in locals of the written width first.
    qint32 type = 0;
    qint32 direction = 0;
    bool serverHasIgnoredFiles = false;
    bool hasBlacklistEntry = false;
    bool errorMayBeBlacklisted = false;
    qint32 status = 0;
    bool isRestoration = false;
    qint16 permissions = 0;
    qint32 affectedItems = 0;
    qint32 instruction = 0;
    QDateTime creationTime;
    QDateTime modtime;
    QDateTime previousModtime;
    qint64 size = 0;
    qint64 inode = 0;
    qint64 previousSize = 0;

    stream >> item._file >> item._renameTarget >> item._originalFile;
    stream >> type >> direction;
    stream >> serverHasIgnoredFiles >> hasBlacklistEntry >> errorMayBeBlacklisted;
    stream >> status;
    stream >> isRestoration;
    stream >> item._httpErrorCode >> permissions;
    stream >> item._errorString >> item._responseTimestamp >> item._requestId;
    stream >> affectedItems >> instruction;
    stream >> creationTime >> modtime;
    stream >> item._etag >> size >> inode;
    stream >> item._fileId >> item._checksumHeader;
    stream >> previousSize >> previousModtime;
    stream >> item._directDownloadUrl >> item._directDownloadCookies;

    // The bit-fields take their widths' worth of the stored values.
    item._type = static_cast<ItemType>(type & 0x7);
    item._direction = static_cast<SyncFileItem::Direction>(direction & 0x7);
    item._serverHasIgnoredFiles = serverHasIgnoredFiles;
    item._hasBlacklistEntry = hasBlacklistEntry;
    item._errorMayBeBlacklisted = errorMayBeBlacklisted;
    // Four bits hold 0 to 15, so the highest status, BlacklistedError (9), passes unchanged; a
    // status above 15 would need a wider field and mask.
    item._status = static_cast<SyncFileItem::Status>(status & 0xf);
    item._isRestoration = isRestoration;
    // Going back through quint16 restores the bit pattern: 0x8000 travels as -32768 and returns as
    // 0x8000.
    item._remotePerm = RemotePermissions::fromValue(quint16(permissions));
    item._affectedItems = affectedItems;
    item._instruction = instruction;
    item._creationTime = creationTime.toSecsSinceEpoch();
    item._modtime = modtime.toSecsSinceEpoch();
    item._size = size;
    item._inode = quint64(inode);
    item._previousSize = previousSize;
    item._previousModtime = previousModtime.toSecsSinceEpoch();
    return stream;
}

// The initialiser of the local static runs on the first call only, and the language makes
// concurrent first calls wait for it, so no lock is needed.
void registerSyncFileItemMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<SyncFileItem>("SyncFileItem");
        qRegisterMetaType<SyncFileItemPtr>("SyncFileItemPtr");
        qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
        qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
        qRegisterMetaType<SyncFileItemVector>("SyncFileItemVector");
        qRegisterMetaType<SyncFileItem::Direction>("SyncFileItem::Direction");
        return true;
    }();
    Q_UNUSED(registered)
}

bool Progress::isWarningKind(SyncFileItem::Status status)
{
    switch (status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::Conflict:
    case SyncFileItem::FileIgnored:
    case SyncFileItem::Restoration:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
        return true;
    // NoStatus and Success end here, and so would a new status until it is listed above.
    default:
        return false;
    }
}

bool Progress::isIgnoredKind(SyncFileItem::Status status)
{
    return status == SyncFileItem::FileIgnored;
}

} // namespace LNT
