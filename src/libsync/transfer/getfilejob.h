#pragma once

// The download requests: the common base GETJob and the plain GET of one file.

#include "abstractnetworkjob.h"
#include "bandwidthmanager.h"
#include "nimbrasynclib.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QSharedPointer>

class QIODevice;

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcGetJob)

/// The base of every download request. It holds what the request learnt from the
/// reply (ETag, times), a failure of its own making with the status the item is to
/// end with (NoStatus: the reply decides), and its registration with the
/// bandwidth manager. A subclass emits finishedSignal() exactly once.
class NIMBRASYNC_EXPORT GETJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    GETJob(AccountPtr account, const QString &path, QObject *parent);
    ~GETJob() override;

    /// Bytes of the file present locally.
    virtual qint64 currentDownloadPosition() = 0;
    /// The byte offset the request resumes from.
    virtual qint64 resumeOffset() const { return 0; }

    /// The manager this request registers with when it starts.
    void setBandwidthManager(BandwidthManager *manager) { _bandwidthManager = manager; }
    /// Called by the manager: stores the flag and re-runs the reading loop (queued).
    void setBandwidthLimited(bool limited);
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    /// Called by the manager on each tick: re-runs the reading loop (queued).
    void continueDownload();

    /// `_failureText` when set, else the base job's text.
    QString errorString() const;

    /// An error body larger than maximumErrorBodySize was cut: the reply was
    /// aborted after its first bytes, kept in errorBody().
    bool isErrorBodyCut() const { return _errorBodyCut; }
    QByteArray errorBody() const { return _errorBody; }
    static constexpr qint64 maximumErrorBodySize = 1024 * 1024;

    QByteArray _replyEtag;
    qint64 _replyCreationTime = 0;
    qint64 _replyModTime = 0;
    QString _failureText;
    SyncFileItem::Status _failureStatus = SyncFileItem::NoStatus;

signals:
    /// The request is over, whatever its outcome. Emitted once.
    void finishedSignal();

protected:
    void onTimedOut() override;
    /// Writes all `size` bytes of `data` to `device`. A short write is no error
    /// yet: writing the rest either completes the block or fails, and then the
    /// device's errorString() holds its reason (a full disk, say). False on failure.
    static bool writeWhole(QIODevice &device, const char *data, qint64 size);

    bool _bandwidthLimited = false;
    QPointer<BandwidthManager> _bandwidthManager;
    QByteArray _errorBody;
    bool _errorBodyCut = false;
};

/// One HTTP GET of one file, streamed into a device (the download's temporary
/// file). With a resume offset it asks for the rest of the file and checks that
/// the server answers with the expected ETag and a Content-Range starting there.
/// The body of a redirect, of a 401 and of an error status never reaches the
/// device; an error body is kept for its text, its first megabyte at most.
class NIMBRASYNC_EXPORT GETFileJob : public GETJob
{
    Q_OBJECT
public:
    /// A GET of `path` below the account's WebDAV URL.
    GETFileJob(AccountPtr account, const QString &path, QSharedPointer<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag, qint64 resumeOffset,
        QObject *parent = nullptr);
    /// A GET of a full URL (a direct download): the server's ETag is not checked.
    GETFileJob(AccountPtr account, const QUrl &url, QSharedPointer<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag, qint64 resumeOffset,
        QObject *parent = nullptr);

    qint64 currentDownloadPosition() override;
    qint64 resumeOffset() const override { return _resumeOffset; }

    /// Largest block read from the reply in one step, and the reply's read buffer.
    static constexpr qint64 maximumBlockSize = 4096000;
    /// The block size for `available` bytes: all of them up to 4096, else whole
    /// 4096-byte blocks, at most maximumBlockSize.
    static qint64 blockSize(qint64 available);

signals:
    /// Bytes of this request (not counting the resume offset).
    void downloadProgress(qint64 received, qint64 total);
    /// After each block written, with the device's size.
    void writeProgress(qint64 deviceSize);

public slots:
    void slotReadyRead();
    void slotMetaDataChanged();

protected:
    void startRequest() override;
    void newReplyHook(QNetworkReply *reply) override;
    bool finished() override;

private:
    /// Records the failure, stops reading for good and ends the job: by aborting
    /// the reply, or directly when the reply has already finished.
    void failAndAbort(const QString &text);
    void readCreationTime();
    /// Reads what an error reply sent so far; past the limit, aborts the reply.
    void collectErrorBody();
    bool isErrorReply() const;

    QSharedPointer<QIODevice> _device;
    QMap<QByteArray, QByteArray> _headers;
    QByteArray _expectedEtag;
    qint64 _resumeOffset;
    QUrl _directUrl;
    bool _finishReported = false;
    bool _saveBody = false;
    // Set by a failure: no byte is read from the reply any more.
    bool _readingStopped = false;
};

/// The ETag of a reply: "LT-ETag" before "ETag", normalised.
NIMBRASYNC_EXPORT QByteArray getEtagFromReply(QNetworkReply *reply);

} // namespace LNT
