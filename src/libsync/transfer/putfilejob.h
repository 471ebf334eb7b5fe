#pragma once

// The PUT request of an upload: one whole file or one chunk of it.

#include "abstractnetworkjob.h"

#include <QElapsedTimer>
#include <QMap>
#include <QPointer>
#include <QUrl>

#include <memory>

class QIODevice;

namespace LNT {

/// Sends one PUT whose body is a device, with the headers its creator prepared
/// (sent in key order), and reports upload progress and completion. The creator
/// judges the outcome from the reply after finishedSignal(); the job deletes
/// itself afterwards, and its body device goes with it.
class NIMBRASYNC_EXPORT PUTFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// PUT to a path below the account's WebDAV URL. The job owns `device` (open
    /// for reading); `chunk` is the creator's number for the request.
    PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    /// PUT to exactly this URL.
    PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    /// Deletes the reply before the device it reads from.
    ~PUTFileJob() override;

    int chunk() const { return _chunk; }
    QIODevice *device() const { return _device; }
    /// Milliseconds since the request went out; -1 before that.
    qint64 msSinceStart() const { return _requestTimer.isValid() ? _requestTimer.elapsed() : -1; }

signals:
    /// Once per job, whatever the outcome.
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

protected:
    void startRequest() override;
    bool finished() override;

private:
    // Guarded: the base hands the body to the reply that sends it, so the device
    // can go with a reply before the job does.
    QPointer<QIODevice> _device;
    QMap<QByteArray, QByteArray> _headers;
    QUrl _url;
    QElapsedTimer _requestTimer;
    int _chunk;
};

} // namespace LNT
