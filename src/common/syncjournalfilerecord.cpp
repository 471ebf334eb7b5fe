/*
 * Derives a numeric id from a record's file id and compares two records field by field.
 */
#include "syncjournalfilerecord.h"

namespace LNT {

QByteArray SyncJournalFileRecord::legacyDeriveNumericFileId() const
{
    // "00001234abc" gives "00001234"; an id shorter than 8 bytes comes back whole.
    if (_fileId.startsWith('0'))
        return _fileId.left(8);

    qsizetype digits = 0;
    while (digits < _fileId.size() && _fileId.at(digits) >= '0' && _fileId.at(digits) <= '9')
        ++digits;
    // "12345abc" gives "12345"; an id without a leading digit gives an empty result.
    return _fileId.left(digits);
}

bool operator==(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs)
{
    return lhs._path == rhs._path
        && lhs._inode == rhs._inode
        && lhs._creationTime == rhs._creationTime
        && lhs._modtime == rhs._modtime
        && lhs._type == rhs._type
        && lhs._etag == rhs._etag
        && lhs._fileId == rhs._fileId
        && lhs._fileSize == rhs._fileSize
        && lhs._remotePerm == rhs._remotePerm
        && lhs._serverHasIgnoredFiles == rhs._serverHasIgnoredFiles
        && lhs._checksumHeader == rhs._checksumHeader;
}

} // namespace LNT
