#include "journaltidying.h"

#include "account.h"
#include "asserts.h"
#include "deletejob.h"
#include "enginelogging.h"
#include "filesystembase.h"
#include "lanternapropagator.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QDir>

namespace LNT {

namespace {

    bool isFileTransfer(int instruction)
    {
        return instruction == TIDEL_INSTRUCTION_NEW || instruction == TIDEL_INSTRUCTION_CONFLICT
            || instruction == TIDEL_INSTRUCTION_SYNC || instruction == TIDEL_INSTRUCTION_TYPE_CHANGE;
    }

    /// The paths of the files whose resume data this run still needs in
    /// `direction`: those it transfers, and those the error blacklist holds
    /// back, which are only postponed: the run after the wait resumes them.
    QSet<QString> filesToResume(const SyncFileItemVector &syncItems, SyncFileItem::Direction direction)
    {
        QSet<QString> files;
        for (const SyncFileItemPtr &item : syncItems) {
            if (item->_direction != direction || item->_type != ItemTypeFile)
                continue;
            const bool heldBack = item->_instruction == TIDEL_INSTRUCTION_IGNORE && item->_status == SyncFileItem::BlacklistedError;
            if (isFileTransfer(item->_instruction) || heldBack)
                files.insert(item->_file);
        }
        return files;
    }

    /// Removes the file when its cleaned path lies inside the folder; a name
    /// from a journal row may hold ".." and lead elsewhere.
    void removeInsideFolder(const QString &folderPath, const QString &filePath)
    {
        QString folder = QDir::cleanPath(folderPath);
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        const QString cleaned = QDir::cleanPath(filePath);
        if (!cleaned.startsWith(folder)) {
            qCWarning(lcEngine) << "Not removing" << filePath << "as it lies outside the sync folder" << folderPath;
            return;
        }
        FileSystem::remove(cleaned);
    }

} // namespace

JournalTidying::JournalTidying(SyncJournalDb *journal, AccountPtr account, const LanternaPropagator *propagator,
    QObject *jobParent)
    : _journal(journal)
    , _account(std::move(account))
    , _propagator(propagator)
    , _jobParent(jobParent)
{
}

void JournalTidying::deleteStaleDownloadInfos(const SyncFileItemVector &syncItems) const
{
    const QSet<QString> keep = filesToResume(syncItems, SyncFileItem::Down);
    const QVector<SyncJournalDb::DownloadInfo> staleInfos = _journal->getAndDeleteStaleDownloadInfos(keep);
    for (const SyncJournalDb::DownloadInfo &info : staleInfos) {
        const QString temporaryFile = _propagator->getFilePath(info._tmpfile);
        qCInfo(lcEngine) << "Deleting stale temporary file: " << temporaryFile;
        removeInsideFolder(_propagator->localRootPath(), temporaryFile);
    }
}

void JournalTidying::deleteStaleUploadInfos(const SyncFileItemVector &syncItems) const
{
    const QSet<QString> keep = filesToResume(syncItems, SyncFileItem::Up);
    const QVector<uint> staleTransferIds = _journal->deleteStaleUploadInfos(keep);

    if (!_account->capabilities().chunkingNg())
        return;
    for (uint transferId : staleTransferIds) {
        if (transferId == 0)
            continue;
        const QUrl url = Utility::concatUrlPath(_account->url(),
            QLatin1String("remote.php/dav/uploads/") + _account->davUser() + QLatin1Char('/') + QString::number(transferId));
        // Nobody waits for the answer: a directory already gone changes nothing.
        auto job = new DeleteJob(_account, url, _jobParent);
        job->start();
    }
}

void JournalTidying::deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems) const
{
    QSet<QString> keep;
    for (const SyncFileItemPtr &item : syncItems) {
        if (item->_hasBlacklistEntry)
            keep.insert(item->_file);
    }
    _journal->deleteStaleErrorBlacklistEntries(keep);
}

void JournalTidying::conflictRecordMaintenance(const QSet<QString> &conflictFilesSeen) const
{
    // Compared with the list as it stood at the start, so that a record
    // deleted below is not made again in the same call.
    const QByteArrayList recordedPaths = _journal->conflictRecordPaths();
    for (const QByteArray &path : recordedPaths) {
        if (!FileSystem::fileExists(_propagator->getFilePath(QString::fromUtf8(path))))
            _journal->deleteConflictRecord(path);
    }

    for (const QString &path : conflictFilesSeen) {
        ASSERT(Utility::isConflictFile(path));
        const QByteArray pathUtf8 = path.toUtf8();
        if (recordedPaths.contains(pathUtf8))
            continue;

        ConflictRecord record;
        record.path = pathUtf8;
        record.basePath = Utility::conflictFileBaseNameFromPattern(pathUtf8);
        SyncJournalFileRecord baseRecord;
        if (_journal->getFileRecord(record.basePath, &baseRecord) && baseRecord.isValid())
            record.baseFileId = baseRecord._fileId;
        record.baseModtime = -1;
        _journal->setConflictRecord(record);
    }
}

void JournalTidying::wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    qCInfo(lcEngine) << "Wiping virtual files inside" << localPath;
    // The journal's lock is recursive: rows may be deleted during its own walk.
    journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &record) {
        if (record._type != ItemTypeVirtualFile && record._type != ItemTypeVirtualFileDownload)
            return;

        // Asked while the record is there: the macOS mode tells a file whose
        // dehydration has not ended from the user's by it.
        const QString localFile = localPath + QString::fromUtf8(record._path);
        const bool isPlaceholder = FileSystem::fileExists(localFile) && vfs.isDehydratedPlaceholder(localFile, true);

        qCDebug(lcEngine) << "Removing db record for" << record._path;
        journal.deleteFileRecord(QString::fromUtf8(record._path));

        if (isPlaceholder) {
            qCDebug(lcEngine) << "Removing local dehydrated placeholder" << record._path;
            removeInsideFolder(localPath, localFile);
        }
    });
    journal.forceRemoteDiscoveryNextSync();
}

} // namespace LNT
