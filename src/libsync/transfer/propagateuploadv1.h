#pragma once

// Upload in the old chunk scheme: one PUT for a file that fits into one chunk,
// else numbered chunk PUTs that the server assembles when the last one arrives.

#include "propagateupload.h"

#include <QMutex>

namespace LNT {

/// Uploads one file as a single PUT to its path, or as the chunks
/// "<path>-chunking-<id>-<count>-<n>" of the configured initial chunk size. The
/// chunks may go up in parallel (never the last one), and an interrupted
/// transfer of an unchanged file resumes at the chunk its resume record names.
class NIMBRASYNC_EXPORT PropagateUploadFileV1 : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    PropagateUploadFileV1(LanternaPropagator *propagator, const SyncFileItemPtr &item);

public slots:
    /// A Deferred abort lets a last chunk whose bytes are all sent finish, so
    /// that the server can complete the file; everything else is cancelled.
    void abort(PropagatorJob::AbortType abortType) override;

protected:
    void doStartUpload() override;

private slots:
    void slotUnfinishedUploadRemoved();
    void startNextChunk();
    void slotPutFinished();
    void slotUploadProgress(qint64 sent, qint64 total);

private:
    /// Starts the transfer: resumed where the journal's resume record says, or
    /// from the first byte.
    void startTransfer();
    /// The chunk size, read anew on every use.
    qint64 chunkSize() const;
    /// Chunks of one file may go up at the same time.
    bool parallelChunksAllowed() const;
    /// A fresh transfer id for this file.
    quint32 newTransferId() const;

    int _startChunk = 0;
    int _currentChunk = 0;
    int _chunkCount = 0;
    quint32 _transferId = 0;
    QMutex _chunkMutex;
};

} // namespace LNT
