#pragma once

// The record of one path in one sync run. Discovery fills in what is to happen
// (instruction, direction, type, the server's and the journal's metadata),
// propagation what happened (status, error text, HTTP status, request id).
// Items are shared through `SyncFileItemPtr` and listed as `SyncFileItemVector`;
// a list sorts by destination path with "/" below every other character, so
// that a directory comes directly before its contents.

#include "nimbrasynclib.h"
#include "remotepermissions.h"
#include "syncjournalfilerecord.h"
#include "tidel.h"

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QLoggingCategory>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcFileItem)

class SyncFileItem;
using SyncFileItemPtr = QSharedPointer<SyncFileItem>;
using SyncFileItemVector = QList<SyncFileItemPtr>;

class NIMBRASYNC_EXPORT SyncFileItem
{
    Q_GADGET

public:
    enum Direction {
        None = 0,
        Up = 1, // a local change to be sent to the server
        Down = 2, // a server change to be applied locally
    };
    Q_ENUM(Direction)

    enum Status {
        NoStatus = 0,
        FatalError = 1,
        NormalError = 2,
        SoftError = 3,
        Success = 4,
        Conflict = 5,
        FileIgnored = 6,
        Restoration = 7,
        DetailError = 8,
        BlacklistedError = 9,
    };
    Q_ENUM(Status)

    /// Type `ItemTypeSkip`, direction `None`, status `NoStatus`, instruction
    /// NONE, one affected item, null permissions, every flag false.
    SyncFileItem();

    /// The path the item ends up at: the rename target when there is one.
    QString destination() const { return _renameTarget.isEmpty() ? _file : _renameTarget; }
    bool isDirectory() const { return _type == ItemTypeDirectory; }

    /// The journal row for this item, keyed by its destination. Placeholder
    /// states that only describe this run's work are stored as what they lead
    /// to (dehydration: a placeholder; download: a file). The inode is read
    /// from `localFileName` (an absolute path); when that fails the record
    /// keeps `_inode` and a warning is logged.
    SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName) const;

    /// A new item holding the record's path (as `_file`) and metadata; every
    /// other member keeps its default.
    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &record);

    QString _file; // relative to the sync folder; for a move, the source
    QString _renameTarget; // target of a move; empty otherwise
    QString _originalFile; // the path the journal knew before this run's mapping

    // Members packed into one 16-bit unit; read and write them by name only.
    ItemType _type : 3;
    Direction _direction : 3;
    bool _serverHasIgnoredFiles : 1;
    bool _hasBlacklistEntry : 1;
    bool _errorMayBeBlacklisted : 1;
    Status _status : 4;
    bool _isRestoration : 1;

    qint16 _httpErrorCode = 0;
    RemotePermissions _remotePerm;
    QString _errorString;
    QByteArray _responseTimestamp;
    QByteArray _requestId;
    int _affectedItems = 1; // items this one stands for in the progress counts
    int _instruction = TIDEL_INSTRUCTION_NONE; // a tidel_instructions_e value
    qint64 _creationTime = 0; // seconds since the epoch
    qint64 _modtime = 0; // seconds since the epoch
    QByteArray _etag;
    qint64 _size = 0;
    quint64 _inode = 0;
    QByteArray _fileId;
    QByteArray _checksumHeader; // "TYPE:hexadecimal"
    qint64 _previousSize = 0; // as the journal held it before this run
    qint64 _previousModtime = 0;
    QString _directDownloadUrl;
    QString _directDownloadCookies;
};

/// Destination order with "/" below every other UTF-16 unit: a, a/b, a/z, a-b, a0.
NIMBRASYNC_EXPORT bool operator<(const SyncFileItem &item1, const SyncFileItem &item2);
/// The same order on the items pointed to; lists then compare lexicographically.
inline bool operator<(const SyncFileItemPtr &item1, const SyncFileItemPtr &item2)
{
    return *item1 < *item2;
}
/// Equal when their `_originalFile` texts are equal; nothing else is compared.
inline bool operator==(const SyncFileItem &item1, const SyncFileItem &item2)
{
    return item1._originalFile == item2._originalFile;
}
inline bool operator!=(const SyncFileItem &item1, const SyncFileItem &item2)
{
    return !(item1 == item2);
}

/// The form used when a variant holding an item is streamed; times travel at
/// one-second resolution.
NIMBRASYNC_EXPORT QDataStream &operator<<(QDataStream &stream, const SyncFileItem &item);
NIMBRASYNC_EXPORT QDataStream &operator>>(QDataStream &stream, SyncFileItem &item);

/// Registers the item types with the meta-type system under the names queued
/// connections and invocations by name use: "SyncFileItem", "SyncFileItemPtr",
/// "SyncFileItem::Status", "SyncFileStatus", "SyncFileItemVector" and
/// "SyncFileItem::Direction". Call it before items cross threads; calling it
/// again does nothing.
NIMBRASYNC_EXPORT void registerSyncFileItemMetaTypes();

/// How a status is presented: shared by whoever sums up a run.
namespace Progress {

    /// Every status but `NoStatus` and `Success` calls for the user's attention.
    NIMBRASYNC_EXPORT bool isWarningKind(SyncFileItem::Status status);

    /// Exactly `FileIgnored`.
    NIMBRASYNC_EXPORT bool isIgnoredKind(SyncFileItem::Status status);

} // namespace Progress

} // namespace LNT

Q_DECLARE_METATYPE(LNT::SyncFileItem)
Q_DECLARE_METATYPE(LNT::SyncFileItemPtr)
