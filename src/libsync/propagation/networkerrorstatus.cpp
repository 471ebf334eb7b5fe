#include "networkerrorstatus.h"

namespace LNT {

SyncFileItem::Status itemStatusForNetworkError(QNetworkReply::NetworkError error, int httpStatus, bool *followUpNeeded,
    const QByteArray &body)
{
    if (error == QNetworkReply::RemoteHostClosedError)
        return SyncFileItem::NormalError;
    if (error >= 1 && error <= 199) // connection and proxy errors
        return SyncFileItem::FatalError;
    if (httpStatus == 412) // a precondition failed: the resource changed meanwhile
        return SyncFileItem::SoftError;
    if (httpStatus == 423) { // locked: try again soon
        if (followUpNeeded)
            *followUpNeeded = true;
        return SyncFileItem::SoftError;
    }
    if (httpStatus == 503 && body.contains(">Sabre\\DAV\\Exception\\ServiceUnavailable<")
        && !body.contains("Storage is temporarily not available")) {
        // The whole server is in maintenance mode.
        return SyncFileItem::FatalError;
    }
    return SyncFileItem::NormalError;
}

} // namespace LNT
