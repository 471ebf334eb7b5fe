#pragma once

// The read-only body of an upload: a window of a local file.

#include "nimbrasynclib.h"

#include <QFile>
#include <QIODevice>
#include <QPointer>

namespace LNT {

class BandwidthManager;

/// A window of a local file (from `start`, `size` bytes) as the body of a PUT,
/// registered with the bandwidth manager from construction until its window has
/// been read to the end or it is destroyed. While the manager marks it limited,
/// a read hands out no more than the device's share of the tick's upload quota,
/// and nothing once that share is spent, until the next tick's nudge.
class NIMBRASYNC_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT
public:
    /// `manager` must not be null.
    UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *manager);
    ~UploadDevice() override;

    /// Read-only: any write mode fails. The window is trimmed to the file's current size.
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return _size; }
    /// Fails for positions outside 0 .. size(); the position is then unchanged.
    bool seek(qint64 pos) override;
    bool atEnd() const override { return _read >= _size; }
    qint64 bytesAvailable() const override;

    /// Called by the manager: stores the flag and signals readyRead (queued).
    void setBandwidthLimited(bool limited);
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    /// Called by the manager on each tick: signals readyRead (queued).
    void continueUpload();

    /// The last non-zero "sent" count the PUT job reported.
    qint64 reportedProgress() const { return _reportedProgress; }

public slots:
    void slotJobUploadProgress(qint64 sent, qint64 total);

protected:
    qint64 readData(char *data, qint64 maximum) override;
    qint64 writeData(const char *data, qint64 length) override;

private:
    QFile _file;
    qint64 _start;
    qint64 _size;
    qint64 _read = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    qint64 _reportedProgress = 0;
    bool _bandwidthLimited = false;
};

} // namespace LNT
