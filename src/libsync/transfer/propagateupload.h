#pragma once

// What every upload scheme shares: the checks before the transfer, the
// checksums, the request headers, the poll of an asynchronous completion, the
// journal record at the end and the handling of failed requests.

#include "propagateitemjob.h"
#include "httperror.h"
#include "result.h"

#include <QList>
#include <QNetworkReply>
#include <QMap>
#include <QPointer>

#include <functional>
#include <memory>

namespace LNT {

class AbstractNetworkJob;
class RequestEtagJob;
class UploadDevice;

/// Uploads one local file. The propagator creates one of its schemes for a file
/// item going up (new, changed, a conflict copy, or a file replacing a folder).
///
/// Calling order: start() → (the folder in the way checked and deleted) →
/// content checksum → transmission checksum → last checks of the local file →
/// the scheme's doStartUpload() → its requests → possibly a poll → finalize()
/// → done(). Any step may end the job early through done().
class NIMBRASYNC_EXPORT PropagateUploadFileCommon : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateUploadFileCommon(LanternaPropagator *propagator, const SyncFileItemPtr &item);

    /// Transfers of small files count as quick jobs.
    bool isQuickJob() const override;

    /// What stands at the path on the server (a folder) is deleted first.
    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }

    /// The common request headers, sent in key order.
    QMap<QByteArray, QByteArray> headers();

    /// Lengthens the time-out of the request that completes an upload of
    /// `fileSize` bytes (3 minutes per 10^9 bytes, at most 30 minutes); a
    /// longer time-out is never shortened.
    static void adjustLastJobTimeout(AbstractNetworkJob *job, qint64 fileSize);

public slots:
    void start() override;

protected:
    /// Sends the file; implemented by each scheme.
    virtual void doStartUpload() = 0;

    /// Sets `_finished` first: results of requests still in flight no longer count.
    void done(SyncFileItem::Status status, const QString &errorString = QString()) override;

    /// Hands the outcome over to a poll of `path` (host-relative).
    void startPollJob(const QString &path);
    /// The server has the file: journal record, pin state, resume data. The
    /// item succeeds unless the local file changed while it went up.
    void finalize();

    /// Counts the errors that reset a chunked upload, and forgets its resume
    /// data on the fourth one.
    void checkResettingErrors();
    /// For a request whose reply has an error. When the local file changed
    /// meanwhile, the item ends with SoftError for that change.
    void commonErrorHandling(AbstractNetworkJob *job);
    /// Whether the local file was removed or changed since its checksum was taken.
    bool localFileChanged() const;
    /// Aborts the running requests and ends the job; nothing after an abort.
    void abortWithError(SyncFileItem::Status status, const QString &error);

    /// What the server holds of the file after a request.
    enum class ServerCopy {
        Incomplete, ///< chunks, or the request that assembles them, are still to come
        Stored, ///< the server stored the file
    };
    /// Checks the local file after a stored chunk. Until the server holds the
    /// file, a file that was removed or changed ends the upload with SoftError.
    /// Once it holds it, the upload is recorded, but the item still ends with
    /// SoftError: the local file is not what went up, and a follow-up run takes
    /// the change. Returns whether the upload goes on.
    bool checkLocalFileAfterChunk(ServerCopy serverCopy);
    /// Opens the part of the local file that one request sends. On failure the
    /// upload has ended with SoftError and the result is null.
    std::unique_ptr<UploadDevice> openUploadDevice(qint64 start, qint64 length);
    /// After a 202 answer the server completes the upload later: polls the
    /// location it names, or ends the item when it names none.
    void pollForCompletion(QNetworkReply *reply);
    /// Aborts every running request that `mayAbortJob` allows and stops the
    /// item's background work; a Deferred abort emits abortFinished() when the last
    /// of them has ended.
    void abortNetworkJobs(PropagatorJob::AbortType abortType, const std::function<bool(AbstractNetworkJob *)> &mayAbortJob);

protected slots:
    void slotComputeContentChecksum();
    void slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum);
    void slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotJobDestroyed(QObject *job);
    void slotPollFinished();

private:
    void slotFolderEtagReceived(const Result<QString, HttpError> &etag);
    void deleteExisting();
    void slotDeleteExistingFinished();
    QString folderOfFile() const;

protected:
    /// The requests in transit, in the order they were started (poll jobs excluded).
    QList<AbstractNetworkJob *> _jobs;
    bool _finished = false;
    bool _deleteExisting = false;
    bool _aborting = false;
    /// Type, a colon and the checksum of the transmission checksum; or empty.
    QByteArray _transmissionChecksumHeader;
    /// Why the item ends unsynced although the server stored the upload (the
    /// local file changed meanwhile); empty while nothing is wrong.
    QString _localChangeAfterUpload;
};

} // namespace LNT
