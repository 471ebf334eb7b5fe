#pragma once

// Whether a transfer may use delta synchronisation, and where the server keeps a
// file's control file.

#include "nimbrasynclib.h"
#include "syncfileitem.h"
#include "zsyncseedrunnable.h"

#include <QUrl>

class QLoggingCategory;
class QNetworkReply;
class QObject;

namespace LNT {

class LanternaPropagator;
class SimpleNetworkJob;

/// True when the server offers delta sync version "1.0" exactly, the item is not on
/// external storage (no 'M' or 'm'), the sync options switch delta sync on and the
/// item is at least the minimum size. These are tested in that order; the first
/// that fails is logged at information level on "sync.propagator" and gives false.
/// Callers add their own conditions (the download needs 'z' and a local copy).
NIMBRASYNC_EXPORT bool isZsyncPropagationEnabled(LanternaPropagator *propagator, const SyncFileItemPtr &item);

/// The URL of the control file of `path` (relative to the sync root): the WebDAV
/// URL, the remote folder and the path joined with single slashes, with the query
/// "zsync" (a key without value).
NIMBRASYNC_EXPORT QUrl zsyncMetadataUrl(LanternaPropagator *propagator, const QString &path);

/// After a failed seeding of `path`: when the server's control file itself could
/// not be parsed, deletes it on the server, through a request that is sent even
/// when its caller is gone first. A local failure (the seed file locked or gone)
/// or a cancelled seeding leaves the control file to every other client.
NIMBRASYNC_EXPORT void deleteUnparsableZsyncMetadata(LanternaPropagator *propagator, const QString &path,
    ZsyncSeedRunnable::Failure seedFailure);

/// Builds the low-priority GET of the control file of `path`; the caller starts
/// it (the job has no parent and deletes itself). The answer is kept
/// in memory, so a broken or hostile server must not fill it: once it is announced
/// or arrives larger than the download's limit for control files, the request is
/// aborted, `*tooLarge` set and a warning logged on `category`. `context` owns
/// `*tooLarge` and outlives the watch on the answer.
NIMBRASYNC_EXPORT SimpleNetworkJob *createZsyncMetadataGet(LanternaPropagator *propagator, const QString &path, QObject *context,
    bool *tooLarge, const QLoggingCategory &(*category)());

/// True when the finished `reply` of that GET holds a control file to use: a 2xx
/// answer without a network error that was not cut off for being too large.
NIMBRASYNC_EXPORT bool isZsyncMetadataUsable(QNetworkReply *reply, bool tooLarge);

} // namespace LNT
