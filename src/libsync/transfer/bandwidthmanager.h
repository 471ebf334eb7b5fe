#pragma once

// The upload and download limits of one propagation run and the transfers they hold back.

#include "nimbrasynclib.h"

#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcBandwidthManager)

class GETJob;
class LanternaPropagator;
class UploadDevice;

/// Keeps the propagator's absolute upload and download limits (bytes per second,
/// 0: none) and the transfers they apply to. Every 1000 ms it resets each quota
/// to its limit and nudges the registered transfers of a limited direction.
///
/// Throttling: a limited transfer asks for its allowance before it moves bytes
/// and reports what it moved. The tick's quota is shared evenly among the
/// registered transfers of that direction; a transfer whose share is spent moves
/// nothing until the next tick's nudge. Without a limit nothing is held back.
class NIMBRASYNC_EXPORT BandwidthManager : public QObject
{
    Q_OBJECT
public:
    /// Takes the propagator's current limits and starts the one-second tick.
    explicit BandwidthManager(LanternaPropagator *propagator);
    ~BandwidthManager() override;

    /// Read the propagator's limit again; called right after it changed.
    void updateAbsoluteUploadLimit();
    void updateAbsoluteDownloadLimit();

    qint64 currentUploadQuota() const { return _uploadQuota; }
    qint64 currentDownloadQuota() const { return _downloadQuota; }
    qint64 currentUploadLimit() const { return _currentUploadLimit; }
    qint64 currentDownloadLimit() const { return _currentDownloadLimit; }

    /// Bytes the transfer may still move in this tick (its share of the quota
    /// minus what it moved); unlimited directions give the largest qint64.
    qint64 uploadAllowance(const QObject *device) const;
    qint64 downloadAllowance(const QObject *job) const;
    /// The transfer moved `bytes`: spent from its share and the tick's quota.
    void spendUpload(const QObject *device, qint64 bytes);
    void spendDownload(const QObject *job, qint64 bytes);

    /// Stops or restarts the 1000 ms timer; tests call absoluteLimitTimerExpired() themselves.
    void setAutomaticTicks(bool automatic);

    QList<UploadDevice *> uploadDevices() const { return _uploadDevices; }
    QList<GETJob *> downloadJobs() const { return _downloadJobs; }

public slots:
    void registerUploadDevice(LNT::UploadDevice *device);
    void unregisterUploadDevice(QObject *device);
    void registerDownloadJob(LNT::GETJob *job);
    void unregisterDownloadJob(QObject *job);
    /// The tick: resets the quotas of limited directions and nudges their transfers.
    void absoluteLimitTimerExpired();

private:
    static qint64 allowance(qint64 limit, qint64 quota, int transfers, qint64 spent);

    LanternaPropagator *_propagator;
    QTimer _limitTimer;
    QList<UploadDevice *> _uploadDevices;
    qint64 _currentUploadLimit = 0;
    qint64 _uploadQuota = 0;
    QList<GETJob *> _downloadJobs;
    qint64 _currentDownloadLimit = 0;
    qint64 _downloadQuota = 0;
    // What each transfer moved in the current tick.
    QHash<const QObject *, qint64> _uploadSpent;
    QHash<const QObject *, qint64> _downloadSpent;
};

} // namespace LNT
