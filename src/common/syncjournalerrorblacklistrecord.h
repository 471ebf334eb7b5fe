#pragma once

#include "tidellib.h"

#include <QByteArray>
#include <QString>

namespace LNT {

/// One entry of the journal's error blacklist: an item that failed, how often,
/// what it looked like then, and for how long it is left alone.
class TIDEL_EXPORT SyncJournalErrorBlacklistRecord
{
public:
    /// Stored as an integer; the values never change.
    enum Category {
        Normal = 0,
        /// The server refused the upload for lack of space.
        InsufficientRemoteStorage = 1,
    };

    /// Has a file, an etag or a modification time of the last try, and a last-try time.
    bool isValid() const;

    int _retryCount = 0;
    QString _errorString;
    Category _errorCategory = Normal;
    qint64 _lastTryModtime = 0;
    QByteArray _lastTryEtag;
    /// Seconds since the Unix epoch (UTC).
    qint64 _lastTryTime = 0;
    /// Seconds after `_lastTryTime` during which the item is skipped.
    qint64 _ignoreDuration = 0;
    QString _file;
    QString _renameTarget;
    QByteArray _requestId;
};

} // namespace LNT
