#pragma once

// The one mapping from a failed server request to the status of its item.

#include "nimbrasynclib.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QNetworkReply>

namespace LNT {

/// The item status for a request that failed with `error` (never NoError) and
/// `httpStatus`: a closed connection is a NormalError, any other connection or
/// proxy failure a FatalError that stops the run; 412 and 423 are SoftErrors
/// (423 also sets `*followUpNeeded`, when given, so that the next run comes at
/// once); a 503 whose `body` shows the server in maintenance is a FatalError;
/// anything else is a NormalError. Callers without the body pass none, and
/// their 503 stays a NormalError.
NIMBRASYNC_EXPORT SyncFileItem::Status itemStatusForNetworkError(QNetworkReply::NetworkError error, int httpStatus,
    bool *followUpNeeded = nullptr, const QByteArray &body = QByteArray());

} // namespace LNT
