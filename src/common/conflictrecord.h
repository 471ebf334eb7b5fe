#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace LNT {

/// What a conflict copy was a conflict of: the base file's server id, etag,
/// modification time and path when the conflict arose.
class ConflictRecord
{
public:
    /// A record was found (the conflict copy's path is not empty).
    bool isValid() const { return !path.isEmpty(); }

    /// The conflict copy's path, relative to the sync folder.
    QByteArray path;
    QByteArray baseFileId;
    /// Seconds; -1 when absent.
    qint64 baseModtime = -1;
    QByteArray baseEtag;
    /// The base file's path when the conflict arose, relative to the sync folder.
    QByteArray basePath;
};

} // namespace LNT
