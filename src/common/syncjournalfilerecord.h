#pragma once

#include "remotepermissions.h"
#include "tidel.h"
#include "tidellib.h"

#include <QByteArray>

namespace LNT {

/// One row of the journal's file table: what a file or directory looked like
/// locally and on the server when it was last synchronised. A record with an
/// empty path stands for "no record".
class TIDEL_EXPORT SyncJournalFileRecord
{
public:
    /// A record was found (the path is not empty).
    bool isValid() const { return !_path.isEmpty(); }

    /// A numeric id for interfaces that want one: an id starting with "0" gives
    /// its first 8 bytes, otherwise the leading decimal digits.
    QByteArray legacyDeriveNumericFileId() const;

    QByteArray _path;
    quint64 _inode = 0;
    qint64 _creationTime = 0;
    qint64 _modtime = 0;
    ItemType _type = ItemTypeSkip;
    /// "_invalid_" on a directory makes the next discovery list it on the server again.
    QByteArray _etag;
    QByteArray _fileId;
    qint64 _fileSize = 0;
    RemotePermissions _remotePerm;
    bool _serverHasIgnoredFiles = false;
    /// "TYPE:value", empty when there is none.
    QByteArray _checksumHeader;
    /// A hydration of this placeholder is running; not part of the comparison.
    bool _hydrating = false;
};

TIDEL_EXPORT bool operator==(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs);
inline bool operator!=(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs)
{
    return !(lhs == rhs);
}

} // namespace LNT
