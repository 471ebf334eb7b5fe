/*
 * Throttles transfers by bookkeeping alone, as no transferred bytes pass through this code. A
 * registered transfer asks for its allowance, moves the bytes itself and reports them back. The
 * counts of the running tick live in one quota per direction and in a table of spent bytes keyed
 * by the transfer's address. The timer refills the quotas, empties the tables and wakes the
 * transfers, while changed limits arrive through the propagator's signals. Upload and download
 * follow the same steps on separate state.
 */
#include "bandwidthmanager.h"

#include "getfilejob.h"
#include "lanternapropagator.h"
#include "uploaddevice.h"

#include <limits>

namespace LNT {

Q_LOGGING_CATEGORY(lcBandwidthManager, "sync.bandwidthmanager", QtInfoMsg)

namespace {
// The propagator keeps a limit as 32 bits; read unsigned, a -1 is 4294967295.
qint64 widened(qint32 limit)
{
    return static_cast<qint64>(static_cast<quint32>(limit));
}
} // namespace

BandwidthManager::BandwidthManager(LanternaPropagator *propagator)
    : _propagator(propagator)
{
    _currentUploadLimit = _uploadQuota = widened(propagator->uploadLimit());
    _currentDownloadLimit = _downloadQuota = widened(propagator->downloadLimit());
    // From here on the limits are read again only when one of these two signals fires; the tick
    // itself works with the stored copies.
    connect(propagator, &LanternaPropagator::downloadLimitChanged, this, &BandwidthManager::updateAbsoluteDownloadLimit);
    connect(propagator, &LanternaPropagator::uploadLimitChanged, this, &BandwidthManager::updateAbsoluteUploadLimit);
    connect(&_limitTimer, &QTimer::timeout, this, &BandwidthManager::absoluteLimitTimerExpired);
    _limitTimer.setInterval(1000);
    _limitTimer.start();
    absoluteLimitTimerExpired();
}

BandwidthManager::~BandwidthManager()
{
    _uploadDevices.clear();
    _downloadJobs.clear();
}

void BandwidthManager::setAutomaticTicks(bool automatic)
{
    if (automatic)
        _limitTimer.start();
    else
        _limitTimer.stop();
}

// Appends without looking for duplicates: a device registered twice would count as two transfers
// in the share until it is unregistered, which removes both entries. The list holds plain pointers
// and owns nothing, so the destroyed() connection is what keeps a dead device out of it.
void BandwidthManager::registerUploadDevice(UploadDevice *device)
{
    _uploadDevices.append(device);
    connect(device, &QObject::destroyed, this, &BandwidthManager::unregisterUploadDevice, Qt::UniqueConnection);
    device->setBandwidthLimited(_currentUploadLimit > 0);
}

void BandwidthManager::unregisterUploadDevice(QObject *device)
{
    // The device is being destroyed: compare addresses only, without treating
    // it as an UploadDevice any more. Its QObject part is its first base.
    _uploadDevices.removeIf([device](UploadDevice *candidate) { return static_cast<void *>(candidate) == static_cast<void *>(device); });
    // The table is keyed by address, so an entry left behind could be charged to a later device
    // allocated at the same place.
    _uploadSpent.remove(device);
}

void BandwidthManager::registerDownloadJob(GETJob *job)
{
    _downloadJobs.append(job);
    connect(job, &QObject::destroyed, this, &BandwidthManager::unregisterDownloadJob, Qt::UniqueConnection);
    job->setBandwidthLimited(_currentDownloadLimit > 0);
}

// A job can arrive here several times, at its end, from its destructor and through destroyed();
// later calls find nothing to remove and change nothing.
void BandwidthManager::unregisterDownloadJob(QObject *job)
{
    // As above: the job is being destroyed, so only its address counts.
    _downloadJobs.removeIf([job](GETJob *candidate) { return static_cast<void *>(candidate) == static_cast<void *>(job); });
    _downloadSpent.remove(job);
}

void BandwidthManager::updateAbsoluteUploadLimit()
{
    const qint64 limit = widened(_propagator->uploadLimit());
    // An unchanged limit must not refill the quota, or the running tick would grant its bytes
    // twice.
    if (limit == _currentUploadLimit)
        return;
    // The quota starts afresh but the spent table stays. After a drop from 1000 to 500, a lone
    // device that already moved 600 gets max(0, min(500 - 600, 500)) = 0 until the next tick.
    _uploadQuota = _currentUploadLimit = limit;
    qCInfo(lcBandwidthManager) << "Upload Bandwidth limit changed to:" << limit;
    const auto devices = _uploadDevices;
    for (UploadDevice *device : devices)
        device->setBandwidthLimited(_uploadQuota != 0);
}

void BandwidthManager::updateAbsoluteDownloadLimit()
{
    const qint64 limit = widened(_propagator->downloadLimit());
    if (limit == _currentDownloadLimit)
        return;
    _downloadQuota = _currentDownloadLimit = limit;
    qCInfo(lcBandwidthManager) << "Download Bandwidth limit changed to:" << limit;
    // Iterates over a copy so that a job which registers or unregisters during the call cannot
    // disturb the loop. When the limit falls to 0 this call also wakes jobs that were waiting,
    // because the tick no longer nudges an unlimited direction.
    const auto jobs = _downloadJobs;
    for (GETJob *job : jobs)
        job->setBandwidthLimited(_downloadQuota != 0);
}

void BandwidthManager::absoluteLimitTimerExpired()
{
    if (_currentUploadLimit > 0 && !_uploadDevices.isEmpty()) {
        qCDebug(lcBandwidthManager) << "Reset upload quota";
        // Quota and spent table are reset before the nudges, so that a transfer asking for its
        // allowance in response already sees the new tick.
        _uploadQuota = _currentUploadLimit;
        _uploadSpent.clear();
        const auto devices = _uploadDevices;
        for (UploadDevice *device : devices)
            device->continueUpload();
    }
    if (_currentDownloadLimit > 0 && !_downloadJobs.isEmpty()) {
        qCDebug(lcBandwidthManager) << "Reset download quota";
        _downloadQuota = _currentDownloadLimit;
        _downloadSpent.clear();
        const auto jobs = _downloadJobs;
        for (GETJob *job : jobs)
            job->continueDownload();
    }
}

// With a limit of 1000, three transfers, 300 spent and 100 left in the quota, the share is 333 and
// the result min(33, 100) = 33. The quota matters when the number of transfers falls: after two
// moved 500 each and one left, the other's share rises to 1000, yet the empty quota still gives 0.
// The share is at least 1, so a limit of 2 among five transfers does not starve them all, and the
// quota still stops the tick after 2 bytes.
qint64 BandwidthManager::allowance(qint64 limit, qint64 quota, int transfers, qint64 spent)
{
    if (limit <= 0)
        return std::numeric_limits<qint64>::max();
    // An even share of the tick's limit, never more than what is left of the quota.
    const qint64 share = qMax<qint64>(1, limit / qMax(1, transfers));
    return qMax<qint64>(0, qMin(share - spent, quota));
}

qint64 BandwidthManager::uploadAllowance(const QObject *device) const
{
    return allowance(_currentUploadLimit, _uploadQuota, int(_uploadDevices.size()), _uploadSpent.value(device));
}

qint64 BandwidthManager::downloadAllowance(const QObject *job) const
{
    return allowance(_currentDownloadLimit, _downloadQuota, int(_downloadJobs.size()), _downloadSpent.value(job));
}

void BandwidthManager::spendUpload(const QObject *device, qint64 bytes)
{
    if (_currentUploadLimit <= 0)
        return;
    _uploadSpent[device] += bytes;
    // Clamped at 0, since a transfer may report more than was left, for instance after the limit
    // dropped between asking and reporting.
    _uploadQuota = qMax<qint64>(0, _uploadQuota - bytes);
}

void BandwidthManager::spendDownload(const QObject *job, qint64 bytes)
{
    if (_currentDownloadLimit <= 0)
        return;
    _downloadSpent[job] += bytes;
    _downloadQuota = qMax<qint64>(0, _downloadQuota - bytes);
}

} // namespace LNT
