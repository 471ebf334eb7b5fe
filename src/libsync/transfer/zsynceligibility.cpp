/*
 * Decides whether a transfer qualifies for delta sync and handles the control file on the server:
 * its URL, its download and its removal. The GET and the DELETE build their address through the
 * same function, so they reach the same resource. The size watch on the GET and the later
 * usability check are linked only by the caller's `tooLarge` flag.
 */
#include "zsynceligibility.h"

#include "account.h"
#include "capabilities.h"
#include "deletejob.h"
#include "lanternapropagator.h"
#include "propagatedownload.h"
#include "propagatorjob.h"
#include "simplenetworkjob.h"
#include "utility.h"
#include "zsyncseedrunnable.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

namespace LNT {

bool isZsyncPropagationEnabled(LanternaPropagator *propagator, const SyncFileItemPtr &item)
{
    if (propagator->account()->capabilities().zsyncSupportedVersion() != QLatin1String("1.0")) {
        qCInfo(lcPropagator) << "[zsync disabled] Lack of server support.";
        return false;
    }
    if (item->_remotePerm.hasPermission(RemotePermissions::PermMounted)
        || item->_remotePerm.hasPermission(RemotePermissions::PermMountedBelow)) {
        qCInfo(lcPropagator) << "[zsync disabled] External storage not supported.";
        return false;
    }
    const SyncOptions &options = propagator->syncOptions();
    if (!options._deltaSyncEnabled) {
        qCInfo(lcPropagator) << "[zsync disabled] Client configuration option.";
        return false;
    }
    if (item->_size < options._deltaSyncMinFileSize) {
        qCInfo(lcPropagator) << "[zsync disabled] File size is smaller than minimum.";
        return false;
    }
    return true;
}

QUrl zsyncMetadataUrl(LanternaPropagator *propagator, const QString &path)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("zsync"), QString());
    QUrl url = Utility::concatUrlPath(propagator->account()->davUrl(), propagator->remoteRootPath() + path, query);
    // A key without value: "?zsync", not "?zsync=".
    url.setQuery(QStringLiteral("zsync"));
    return url;
}

void deleteUnparsableZsyncMetadata(LanternaPropagator *propagator, const QString &path, ZsyncSeedRunnable::Failure seedFailure)
{
    if (seedFailure != ZsyncSeedRunnable::Failure::UnparsableControlFile)
        return;
    // Without a parent; it deletes itself.
    (new DeleteJob(propagator->account(), zsyncMetadataUrl(propagator, path)))->start();
}

SimpleNetworkJob *createZsyncMetadataGet(LanternaPropagator *propagator, const QString &path, QObject *context, bool *tooLarge,
    const QLoggingCategory &(*category)())
{
    QNetworkRequest request;
    request.setPriority(QNetworkRequest::LowPriority);
    auto *job = new SimpleNetworkJob(propagator->account(), "GET", zsyncMetadataUrl(propagator, path), request, nullptr);
    QObject::connect(job, &AbstractNetworkJob::networkActivity, context, [job, path, tooLarge, category] {
        QNetworkReply *reply = job->reply();
        // The flag is read here before anything sets it, so the caller must initialise it to
        // false. Because it is set before abort(), activity raised by aborting returns here and
        // the warning is logged once.
        if (!reply || reply->isFinished() || *tooLarge)
            return;
        // A missing Content-Length header converts to 0, which never exceeds the limit; the count
        // of received bytes then has to catch an oversized answer.
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const qint64 limit = PropagateDownloadFile::maximumZsyncMetadataSize;
        // bytesAvailable() counts bytes not yet read, so it measures the whole answer only while
        // nobody reads from the reply before it finishes. A body of exactly the limit passes.
        if (announced > limit || reply->bytesAvailable() > limit) {
            qCWarning(category) << "zsync metadata of" << path << "is larger than" << limit << "bytes";
            *tooLarge = true;
            reply->abort();
        }
    });
    return job;
}

bool isZsyncMetadataUsable(QNetworkReply *reply, bool tooLarge)
{
    // Without an HTTP answer the attribute is invalid and converts to 0, which fails the range
    // test below. The reply must not be null.
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return !tooLarge && httpStatus >= 200 && httpStatus <= 299 && reply->error() == QNetworkReply::NoError;
}

} // namespace LNT
