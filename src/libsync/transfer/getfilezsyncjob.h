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

/// Completes a delta state seeded from the item's local copy (every block found
/// there is already at its place in the target file): fetches each missing byte
/// range with a GET of its own ("Range", low priority), verifies the ranges block
/// by block and completes the target file. Then, with or without ranges, it checks
/// the assembled file: against the control file's whole-file SHA-1, and against
/// the server's checksum of its version (a range answer's "LT-Checksum", else the
/// listing's), which alone proves it; the control file may describe an older
/// version. Without a server checksum the assembled file is never taken.
///
/// When the delta cannot work, the job fetches the whole file with one plain GET
/// into the target file from offset 0 and ends with that reply, so that the
/// download judges it as a plain download: when the control file describes
/// another length than the item's, when a fetched range fails verification (the
/// control file no longer matches the file), when a range answer is not the range
/// asked for or is shorter, when the assembled file fails its checks (the control
/// file describes another version) or nothing from the server can check it, when
/// a range answer names another ETag than the listing (the file changed since),
/// and when the server answers a range request
/// with the whole file (200); that answer's own body is then used. Why is logged.
/// A target file that cannot take the blocks (a full disk, say) is no such case:
/// the job fails with the device's own text, as the whole file would fail alike.
///
/// Memory stays bounded by a few blocks whatever the server announces.
///
/// Emits finishedSignal() exactly once, from one place, and then deletes itself:
/// - isComplete() (the status is Success) and not isFullDownload(): the target
///   file holds the verified file (the last range reply, if any, is reply());
/// - isFullDownload(): reply() is the whole file's answer, judged by the download;
/// - otherwise the delta failed: an error status and text, or a failed reply.
class NIMBRASYNC_EXPORT GETFileZsyncJob : public GETJob
{
    Q_OBJECT
public:
    /// `seededState` is the delta state of the control file, seeded from the
    /// local copy in write mode into `targetFile` (a null state fails the job).
    GETFileZsyncJob(LanternaPropagator *propagator, const SyncFileItemPtr &item, const QString &path,
        const QSharedPointer<QFile> &targetFile, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtag, const ZsyncStatePtr &seededState, QObject *parent = nullptr);
    ~GETFileZsyncJob() override;

    qint64 currentDownloadPosition() override { return _bytesReceived; }

    /// The target file holds the whole file: assembled and verified, or the plain
    /// GET of the fallback answered 2xx and its body was written. The job's
    /// status is then Success.
    bool isComplete() const { return _complete; }
    /// The job fell back to (or was answered with) the whole file.
    bool isFullDownload() const { return _phase == Phase::FullDownload; }
    /// The SHA-1 (lower-case hexadecimal) of the assembled file, once verified.
    QByteArray assembledSha1() const { return _assembledSha1; }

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
    /// Looks at the seeded state (from the event loop): the ranges to fetch, the
    /// checks of a file the local copy completed, or the whole file.
    void startRequest() override;
    bool finished() override;

private:
    enum class Phase { Starting, Ranges, Verifying, FullDownload };

    void begin();
    void startCurrentRange(qint64 first, qint64 last);
    /// Gives up the delta state and fetches the whole file; `reason` is logged.
    void startFullDownload(const QString &reason);
    /// Gives up the delta state and empties the target file for the whole file
    /// (`reason` is logged); false, with the job failed, when it cannot be emptied.
    bool prepareFullDownload(const QString &reason);
    /// Releases the byte ranges, the receiver and the delta state, in that order;
    /// the state is completed first. False when completing it failed.
    bool releaseDelta();
    /// Every block is in the target file: completes it and starts its checks.
    void completeAssembly(const QString &completionError);
    void assembledSha1Computed(const QByteArray &checksumType, const QByteArray &checksum);
    void serverChecksumComputed(const QByteArray &expectedHeader, const QByteArray &checksumType, const QByteArray &checksum);
    /// What finished() does once the reply's data is read.
    void concludeReply();
    /// The device's reason why a block could not be written to the target file (a
    /// full disk, say); empty while every write succeeded. Such a failure ends the
    /// job at once: the whole file would fail alike.
    QString targetWriteError() const;
    /// Feeds `length` zero bytes at `offset`, one block at most at a time.
    bool feedFiller(qint64 offset, qint64 length);
    /// The range asked for is over; "Content-Range" of a 206 answer must name it.
    bool isAskedRange(const QByteArray &contentRange) const;
    /// True, with the job ended, when the run was aborted.
    bool endIfAborted();
    /// The same, and also when a checksum of the assembled file came out
    /// empty: the file could not be read.
    bool endIfAbortedOrUnreadable(const QByteArray &checksum);
    void fail(const QString &text);
    /// The one way out: finishedSignal() once, then deletion.
    void end();
    /// end() with the whole file in the target file.
    void endComplete();
    void sendGet(const QMap<QByteArray, QByteArray> &headers);
    int httpStatus() const;

    QSharedPointer<QFile> _targetFile;
    SyncFileItemPtr _syncItem;
    LanternaPropagator *_propagator;
    QMap<QByteArray, QByteArray> _requestHeaders;
    QByteArray _expectedEtag;
    int _rangeCount = 0;
    int _rangeIndex = 0;
    /// First and last byte asked for in the current range (the last clamped to the file).
    qint64 _askedFirst = 0;
    qint64 _askedLast = -1;
    qint64 _rangeOffset = 0;
    qint64 _bytesReceived = 0;
    ZsyncStatePtr _deltaState;
    zsync_receiver *_receiver = nullptr;
    long long *_byteRanges = nullptr;
    qint64 _blockSize = 0;
    /// The control file's "SHA-1" text (empty without one).
    QByteArray _controlSha1;
    /// The best checksum header a range answer carried ("LT-Checksum").
    QByteArray _replyChecksumHeader;
    QByteArray _assembledSha1;

    Phase _phase = Phase::Starting;
    bool _ended = false;
    bool _complete = false;
    bool _stateCompleted = false;
    bool _consumingBody = false; // the current reply's body is read by the job
    bool _waitingForData = false; // the reply ended with data still to read
    QString _fallbackReason; // set: the whole file is fetched once this reply is over
};

} // namespace LNT
