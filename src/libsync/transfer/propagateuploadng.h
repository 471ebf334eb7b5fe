#pragma once

// Upload through a per-upload directory on the server: chunk files named after
// their offset, resumable across runs, joined by a final MOVE.

#include "ownedfile.h"
#include "accountfwd.h"
#include "propagateupload.h"
#include "zsyncseedrunnable.h"
#include "zsyncstatehandle.h"

#include <QList>
#include <QMap>
#include <QStringList>
#include <QNetworkReply>
#include <QUrl>

namespace LNT {

class PUTFileJob;
struct SyncOptions;

/// Uploads one file as chunks into the directory
/// "remote.php/dav/uploads/<user>/<transfer id>" below the account's URL: MKCOL of
/// the directory, one chunk PUT after the other (each named after its file offset
/// in 16 digits), then a MOVE of the directory's "/.file" to the file's place,
/// which makes the server assemble the file.
///
/// The journal's upload info remembers the transfer id with the file's size,
/// modification time and content checksum. A later attempt at the unchanged file
/// lists the directory, keeps the chunks that continue the file from its start and
/// deletes the others and every entry that is no chunk; a changed file, or a
/// listing with entries below a sub-folder, gets a new directory. The chunk size adapts
/// to the measured speed, shared by every upload of the run.
///
/// Delta sync (when the options and the server allow it): the server's control
/// file of its version is compared with the local file on the thread pool, and only
/// the ranges the server cannot rebuild from its own copy go up as chunks. The
/// control file counts only when it provably describes the server's version: its
/// SHA-1 and length are those the journal recorded for that version; otherwise the
/// whole file goes up. A new
/// control file of the local file goes into the directory as ".zsync" (once the
/// directory is settled), and the MOVE names "/.file.zsync"; it waits for both.
/// A failure of this machine while comparing or generating (no memory, a
/// temporary file that cannot be made) never deletes the server's control file:
/// the whole file goes up in the same run, without ".zsync" when the generation
/// failed. Only a control file that cannot be parsed is deleted on the server.
class NIMBRASYNC_EXPORT PropagateUploadFileNG : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    PropagateUploadFileNG(LanternaPropagator *propagator, const SyncFileItemPtr &item);

    /// The URL of the upload directory (chunk -1) or of the chunk at that file offset.
    QUrl chunkUrl(qint64 chunk = -1) const;
    /// The URL of the upload directory of the transfer `transferId`.
    static QUrl uploadDirectoryUrl(const AccountPtr &account, quint32 transferId);

    /// The chunk size after a chunk of `chunkLength` bytes took `elapsedMilliseconds`:
    /// halfway from `currentChunkSize` towards the size that would have taken the
    /// options' target duration, within their minimum and maximum (the minimum wins
    /// when they cross). Unchanged when the target is 0 or less.
    static qint64 adaptedChunkSize(qint64 currentChunkSize, qint64 chunkLength, qint64 elapsedMilliseconds,
        const SyncOptions &options);

    /// The ranges (start, size) a delta upload sends: the `count` needed pairs
    /// [first, last] of `pairs` cut to the shorter of the local size and the
    /// server's, and the local file's tail beyond the server's length (merged into
    /// the last range when they touch).
    static QList<QPair<qint64, qint64>> deltaUploadRanges(const long long *pairs, int count, qint64 localSize, qint64 serverSize);

public slots:
    /// A Deferred abort spares a running MOVE: once sent, the server completes the file.
    void abort(PropagatorJob::AbortType abortType) override;

protected:
    void doStartUpload() override;

private slots:
    void slotPropfindFinished();
    void slotPropfindFinishedWithError();
    void slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties);
    void slotDeleteJobFinished();
    void slotMkColFinished(QNetworkReply::NetworkError error);
    void slotPutFinished();
    void slotMoveJobFinished();
    void slotUploadProgress(qint64 sent, qint64 total);
    void slotZsyncGetMetaFinished(QNetworkReply *reply);
    void slotZsyncSeedFinished(LNT::ZsyncStatePtr zs);
    void slotZsyncSeedFailed(LNT::ZsyncSeedRunnable::Failure failure, const QString &errorString);
    void slotZsyncGenerationFinished(LNT::OwnedFile generatedFile);
    void slotZsyncGenerationFailed(const QString &errorString);
    void slotZsyncMetadataUploadFinished();

private:
    struct RemoteChunk
    {
        qint64 size = 0;
        QString name;
    };
    struct ByteRange
    {
        qint64 start = 0;
        qint64 size = 0;
    };

    void doStartUploadNext();
    void startNewUpload();
    void startNextChunk();
    void doFinalMove();
    /// Advances the pending range that starts at `start` by `size` bytes; false
    /// when no range starts there with at least that many bytes.
    bool markRangeAsDone(qint64 start, qint64 size);
    /// Sends the whole file (no delta upload, or no usable control file on the server).
    void uploadWholeFile();
    /// Why the seeded control file cannot be taken for the server's version; empty
    /// when the journal proves it (same version, SHA-1 and length).
    QString unprovenControlFile(const zsync_state &state) const;
    /// Starts the PUT of the generated ".zsync" once the directory is settled;
    /// a generated file that cannot be opened, or a PUT the server refuses or
    /// that fails, ends the delta upload (continueWithoutDelta()).
    void startMetadataUploadWhenReady();
    /// Gives the delta upload up after a failure (`reason`) of this machine or
    /// of the new control file's PUT: no ".zsync" goes up, the ranges the delta
    /// left out are added to the pending ones and the MOVE names "/.file". The
    /// server's control file is left alone.
    void continueWithoutDelta(const QString &reason);
    /// Starts the next chunk (or the MOVE) when the upload no longer waits for a
    /// control file and no request of it is running, which would go on by itself.
    void continueChunksIfIdle();
    /// Starts one PUT of the upload (a chunk, or the new control file) with the
    /// progress wiring every such PUT needs.
    void startPut(PUTFileJob *job, UploadDevice *body, void (PropagateUploadFileNG::*onFinished)());
    /// The PUT that just finished (the sender), taken off the running lists; null
    /// when the upload is over already or the PUT failed, which is then handled.
    PUTFileJob *takeFinishedPut();

    qint64 _sent = 0;
    qint64 _bytesToUpload = 0;
    quint32 _transferId = 0;
    qint64 _chunkOffset = 0;
    qint64 _chunkLength = 0;
    bool _chunkDeletionFailed = false;
    /// The MOVE is running and a Deferred abort spared it.
    bool _moveSparedByAbort = false;
    QMap<qint64, RemoteChunk> _remoteChunks;
    /// Entries of the listed directory that are no chunk of this upload.
    QStringList _strayEntries;
    /// The listing showed something the directory cannot hold (an entry below a sub-folder).
    bool _directoryUnusable = false;
    QList<ByteRange> _pendingRanges;
    /// What the upload began with, restored when it starts anew in a new directory.
    QList<ByteRange> _initialRanges;

    // Delta sync.
    bool _deltaUpload = false;
    /// The new control file is being generated or uploaded; the MOVE waits.
    bool _metadataUploadPending = false;
    bool _generationStarted = false;
    /// The size of the new control file while its PUT counts in the bytes sent.
    qint64 _metadataBytes = 0;
    /// The upload directory the MOVE will name is settled (the first chunk is due).
    bool _directorySettled = false;
    bool _zsyncMetadataTooLarge = false;
    /// A generated control file waiting for the directory.
    OwnedFile _generatedMetadataFile;
};

} // namespace LNT
