#pragma once

// The item job that brings one file from the server to the local folder.

#include "conflictrecord.h"
#include "propagateitemjob.h"
#include "zsyncseedrunnable.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QSharedPointer>

class QFileInfo;
class QNetworkReply;

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagateDownload)

class GETJob;
class GETFileZsyncJob;
class SyncJournalDb;

/// The temporary name for a relative path: the name hidden with a leading ".",
/// cut to 242 bytes of UTF-8 between two characters, followed by ".~" and 1 to 8
/// random hexadecimal digits, in the same folder ("Docs/report.pdf" gives "Docs/.report.pdf.~1a2b").
NIMBRASYNC_EXPORT QString createDownloadTmpFileName(const QString &path);

/// Copies every file a recall file lists (lines relative to its folder, inside
/// that folder and the sync folder `folderPath`, known to the journal) to a recall
/// copy beside it, named with "_.sys.admin#recall#-" and the UTC time.
NIMBRASYNC_EXPORT void handleRecallFile(const QString &filePath, const QString &folderPath, SyncJournalDb &journal);
/// The name of the recall copy of `fileName` made at `time` (UTC).
NIMBRASYNC_EXPORT QString recallCopyName(const QString &fileName, const QDateTime &time);

/// Downloads one file: into a hidden temporary file beside it, recorded in the
/// journal so that an interrupted download resumes; the transmission checksum is
/// validated and the content checksum computed before the file is renamed into
/// place, right after a last check that the local file did not change since
/// discovery. Also carries out the placeholder operations of virtual files
/// (creation, dehydration) and settles conflicts whose local file already has the
/// server's content without a download.
///
/// The journal knows the temporary file from before the first byte is written
/// until it is renamed into place or removed, so that the tidying of a later run
/// removes it whatever ended this one. A delta download writes blocks at their
/// places and leaves holes: its row carries no etag, which makes it a file to
/// remove, never one to resume.
///
/// A delta download is tried only when the listing names a checksum of the
/// server's version that can prove the assembled file (see reasonAgainstDelta()).
/// A seeding that fails on this machine gives way to the plain download in the
/// same run; only a control file that cannot be parsed is deleted on the server.
class NIMBRASYNC_EXPORT PropagateDownloadFile : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateDownloadFile(LanternaPropagator *propagator, const SyncFileItemPtr &item);

    bool isQuickJob() const override;
    qint64 committedDiskSpace() const override;
    /// A folder in the file's place is removed (or moved aside) first.
    void setDeleteExistingFolder(bool enabled) { _deleteExistingFolder = enabled; }

public slots:
    void start() override;
    void abort(PropagatorJob::AbortType abortType) override;

private slots:
    void conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void startDownload();
    void startFullDownload();
    void slotGetFinished();
    /// The answer to the request of the item's control file: starts seeding the
    /// temporary file from the local copy, or the full download when the control
    /// file is not available.
    void slotZsyncGetMetaFinished(QNetworkReply *reply);
    /// The seeded delta state: the delta download fetches what the local copy lacks.
    void slotZsyncSeedFinished(LNT::ZsyncStatePtr zs);
    /// A control file that cannot be parsed fails the item (and is deleted on the
    /// server); a local copy that cannot be read, or a temporary file that cannot
    /// take its blocks, makes it a plain download.
    void slotZsyncSeedFailed(LNT::ZsyncSeedRunnable::Failure failure, const QString &errorString);
    void transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum);
    void contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void downloadFinished();
    /// Writes into the journal's row of this download the file about to be
    /// renamed into place (size, time, checksum), committed.
    void recordLanding();
    void updateMetadata(bool isConflict);
    void slotDownloadProgress(qint64 received, qint64 total);
    void slotChecksumFail(const QString &errorMessage);

private:
    void deleteExistingFolder();
    /// Renames the local file (or folder) to a conflict copy whose upload is queued.
    bool moveLocalFileAside(QString *error);
    /// Drops the journal's records of the local folder the file replaces.
    void forgetReplacedFolder();
    /// A file at the suffix placeholder's name `placeholderFile` (relative)
    /// that holds more than a placeholder (an empty one holds nothing) is the
    /// user's: it becomes a conflict copy of the item before the placeholder is
    /// written or removed. False, with the job done, when it could not be kept.
    bool keepUserFileAtPlaceholderName(const QString &placeholderFile);
    /// The item's direct-download URL when it may be used: an absolute http or
    /// https URL, and https when the account is. Empty otherwise.
    QUrl usableDirectDownloadUrl() const;
    void removeResumeData();
    /// Why the file is not downloaded by delta although the server offers it
    /// (an empty server file, no checksum of the server's version in the listing
    /// that findBestChecksum() accepts, no local regular file with content to
    /// seed from, a placeholder); empty when it may be.
    QString reasonAgainstDelta() const;
    /// Gives up the delta download, whose temporary file goes, and downloads the
    /// whole file in this run; `reason` is logged.
    void fallBackToPlainDownload(const QString &reason);
    /// The temporary file of a delta download that did not end with the whole
    /// file goes, with its row.
    void discardTemporaryFile();
    /// The item takes the ETag, modification and creation time the answer named.
    void takeReplyAttributes(const GETJob &job);
    /// Fills the conflict record from the reply's conflict headers, when it has them.
    void readConflictHeaders(const QNetworkReply &reply);
    /// A delta download that assembled and verified the file.
    void deltaDownloadVerified(GETFileZsyncJob &job);

    QByteArray _resumeEtag;
    bool _deltaStarted = false;
    /// The delta download failed for a local reason: only the plain one is left.
    bool _deltaGivenUp = false;
    qint64 _startOffset = 0;
    qint64 _receivedBytes = 0;
    QPointer<GETJob> _job;
    QSharedPointer<QFile> _tmpFile;
    bool _deleteExistingFolder = false;
    ConflictRecord _conflictRecord;
    /// What the user wrote into the placeholder, kept as a conflict copy.
    QString _keptUserFileNote;
    QElapsedTimer _runTimer;
    /// The control file's answer grew beyond maximumZsyncMetadataSize and was aborted.
    bool _zsyncMetadataTooLarge = false;

public:
    /// The largest control file read into memory: one with 1 MiB blocks for a 2 TiB
    /// file takes 48 MiB. A longer answer counts as no control file.
    static constexpr qint64 maximumZsyncMetadataSize = 64LL * 1024 * 1024;
};

} // namespace LNT
