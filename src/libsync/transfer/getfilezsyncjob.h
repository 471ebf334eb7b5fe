#pragma once

// The delta download: fetches only the parts of a file that the local copy lacks.

#include "getfilejob.h"
#include "zsyncstatehandle.h"

#include <QFile>

extern "C" {
struct zsync_receiver;
}

namespace LNT {

class LanternaPropagator;

/// Seeds a delta state from the item's local file (on the thread pool, writing
/// every block it finds into the target file at its place), then fetches each
/// missing byte range with a GET of its own ("Range", low priority), verifies the
/// ranges block by block and completes the target file. Emits finishedSignal()
/// exactly once:
/// - without a reply when nothing had to be fetched (`_failureStatus` Success) or
///   when seeding or its set-up failed (an error status and text);
/// - with the last reply otherwise, which the download judges as usual.
///
/// When the delta cannot work, the job fetches the whole file with one plain GET
/// into the target file from offset 0 and ends with that reply, so that the
/// download judges it as a plain download: when the control file describes
/// another length than the item's, when a fetched range fails verification (the
/// control file no longer matches the file), and when the server answers a range
/// request with the whole file (200); that answer's own body is then used.
///
/// Only a control file that cannot be parsed is deleted on the server.
class NIMBRASYNC_EXPORT GETFileZsyncJob : public GETJob
{
    Q_OBJECT
public:
    GETFileZsyncJob(LanternaPropagator *propagator, const SyncFileItemPtr &item, const QString &path,
        const QSharedPointer<QFile> &targetFile, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtag, const QByteArray &controlData, QObject *parent = nullptr);
    ~GETFileZsyncJob() override;

    qint64 currentDownloadPosition() override { return _bytesReceived; }

    /// The target file holds the whole file: every range arrived and verified and the
    /// file was cut to its length, or the plain GET of the fallback answered 2xx and
    /// its body was written.
    bool isComplete() const { return _complete; }
    /// The job fell back to (or was answered with) the whole file.
    bool isFullDownload() const { return _phase == Phase::FullDownload; }

    /// The reply's read buffer, and the largest piece read at once.
    static constexpr qint64 readBufferSize = 16384;
    static constexpr qint64 maximumReadSize = 8192;

signals:
    /// Bytes received over all ranges; the total is always 0.
    void overallDownloadProgress(qint64 received, qint64 total);

public slots:
    void slotReadyRead();
    void slotMetaDataChanged();
    void slotOverallDownloadProgress(qint64 received, qint64 total);

protected:
    /// Starts seeding instead of a request.
    void startRequest() override;
    bool finished() override;

private slots:
    void seedFinished(LNT::ZsyncStatePtr zs);
    void seedFailed(const QString &errorString);

private:
    enum class Phase { Seeding, Ranges, FullDownload };

    void startCurrentRange(qint64 first, qint64 last);
    /// Gives up the delta state and fetches the whole file; `reason` is logged.
    void startFullDownload(const QString &reason);
    /// Gives up the delta state and empties the target file for the whole file
    /// (`reason` is logged); false, with the job failed, when it cannot be emptied.
    bool prepareFullDownload(const QString &reason);
    /// Releases the byte ranges, the receiver and the delta state, in that order;
    /// the state is completed first. False when completing it failed.
    bool releaseDelta();
    /// What finished() does once the reply's data is read: true when the job is over.
    bool concludeReply();
    void fail(const QString &text);
    void emitFinishedOnce();
    /// Ends the job outside the end of a reply: the final signal, then deletion.
    void finishNow();
    void sendGet(const QMap<QByteArray, QByteArray> &headers);
    int httpStatus() const;

    QSharedPointer<QFile> _targetFile;
    SyncFileItemPtr _syncItem;
    LanternaPropagator *_propagator;
    QMap<QByteArray, QByteArray> _requestHeaders;
    QByteArray _expectedEtag;
    bool _finishedEmitted = false;
    QByteArray _controlData;
    int _rangeCount = 0;
    int _rangeIndex = 0;
    qint64 _rangeOffset = 0;
    qint64 _bytesReceived = 0;
    ZsyncStatePtr _deltaState;
    zsync_receiver *_receiver = nullptr;
    long long *_byteRanges = nullptr;

    Phase _phase = Phase::Seeding;
    bool _complete = false;
    bool _stateCompleted = false;
    bool _consumingBody = false; // the current reply's body is read by the job
    bool _waitingForData = false; // the reply ended with data still to read
    QString _fallbackReason; // set: the whole file is fetched once this reply is over
};

} // namespace LNT
