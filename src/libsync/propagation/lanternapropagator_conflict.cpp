// Conflict copies: the local version of a file the server's version replaces.

#include "lanternapropagator.h"

#include "account.h"
#include "capabilities.h"
#include "conflictrecord.h"
#include "filesystem.h"
#include "propagatorcompositejob.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QFileInfo>

namespace LNT {

bool LanternaPropagator::createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error)
{
    return createConflict(item, item->_file, item->_file, composite, error);
}

bool LanternaPropagator::createConflict(const SyncFileItemPtr &item, const QString &localFile, const QString &baseFile,
    PropagatorCompositeJob *composite, QString *error, QString *conflictNameOut)
{
    const QString localPath = getFilePath(localFile);
    const time_t modTime = FileSystem::getModTime(localPath);

    // The user's name tells the copies of several users apart on the server, so
    // it is only part of the name when the copy is uploaded.
    const bool uploadConflictFiles = account()->capabilities().uploadConflictFiles();
    const QString userName = uploadConflictFiles ? account()->davDisplayName() : QString();
    // Never a name that is taken: another copy of the same file and second may
    // be there already, and the copy must not fail on it run after run. A
    // placeholder takes its plain name too: that file is on the server.
    const QString placeholderSuffix = _syncOptions._vfs ? _syncOptions._vfs->fileSuffix() : QString();
    const QString conflictName = Utility::makeFreeConflictFileName(
        baseFile, Utility::qDateTimeFromTime_t(modTime), userName, [this, &placeholderSuffix](const QString &name) {
            const auto isTaken = [](const QFileInfo &entry) { return entry.exists() || entry.isSymLink(); };
            return isTaken(QFileInfo(getFilePath(name)))
                || (!placeholderSuffix.isEmpty() && isTaken(QFileInfo(getFilePath(name + placeholderSuffix))));
        });
    if (conflictName.isEmpty()) {
        qCWarning(lcPropagator) << "No free conflict-copy name for" << localPath;
        if (error)
            *error = tr("No free name for a conflict copy of %1").arg(baseFile);
        return false;
    }
    const QString conflictPath = getFilePath(conflictName);

    emit touchedFile(localPath);
    emit touchedFile(conflictPath);

    QString renameError;
    if (!FileSystem::rename(localPath, conflictPath, &renameError)) {
        if (FileSystem::isFileLocked(localPath))
            emit seenLockedFile(localPath);
        if (error)
            *error = renameError;
        return false;
    }
    qCInfo(lcPropagator) << "Created conflict file" << localPath << "->" << conflictName;
    if (conflictNameOut)
        *conflictNameOut = conflictName;

    SyncJournalFileRecord baseRecord;
    const QString basePath = currentRecordPath(*item);
    const bool haveBase = _journal->getFileRecord(basePath.toUtf8(), &baseRecord) && baseRecord.isValid();

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = baseFile.toUtf8();
    if (haveBase) {
        conflictRecord.baseFileId = baseRecord._fileId;
        conflictRecord.baseEtag = baseRecord._etag;
    }
    _journal->setConflictRecord(conflictRecord);

    if (uploadConflictFiles) {
        if (composite && !QFileInfo(conflictPath).isDir()) {
            SyncFileItemPtr conflictItem(new SyncFileItem);
            conflictItem->_file = conflictName;
            conflictItem->_type = ItemTypeFile;
            conflictItem->_direction = SyncFileItem::Up;
            conflictItem->_instruction = TIDEL_INSTRUCTION_NEW;
            conflictItem->_creationTime = haveBase ? baseRecord._creationTime : 0;
            conflictItem->_modtime = modTime;
            // Discovery saw the item's own local file; a file kept under another name is as it is now.
            conflictItem->_size = localFile == item->_file ? item->_previousSize : FileSystem::getSize(conflictPath);
            emit newItem(conflictItem);
            composite->appendItem(conflictItem);
        } else {
            // The next run discovers the copy and uploads it.
            requestFollowUp();
        }
    }
    return true;
}

} // namespace LNT
