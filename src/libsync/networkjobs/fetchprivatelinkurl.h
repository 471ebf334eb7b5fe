#pragma once

#include "nimbrasynclib.h"

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <functional>

class QObject;

namespace LNT {

class Account;
using AccountPtr = QSharedPointer<Account>;

/// Looks up the web link of a file (its private link) with a property query and
/// hands it to `targetFun`, on `target`'s thread. When the server has no private
/// link, the old-style link is built from the file id it reports, else from
/// `numericFileId`; without either the link is empty.
///
/// `remotePath` is below the WebDAV URL. `targetFun` is called at most once: not
/// at all when `target` is destroyed before the answer (the query dies with it).
NIMBRASYNC_EXPORT void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, std::function<void(const QString &url)> targetFun);

} // namespace LNT
