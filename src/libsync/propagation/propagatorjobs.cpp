#include "propagatorjobs.h"

#include "excludedfiles.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "propagateremotemove.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace LNT {

Q_LOGGING_CATEGORY(lcPropagateLocalRemove, "sync.propagator.localremove", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalMkdir, "sync.propagator.localmkdir", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalRename, "sync.propagator.localrename", QtInfoMsg)

namespace {

    /// The path under which discovery found the item's record.
    QString journalPath(const SyncFileItem &item)
    {
        return item._originalFile.isEmpty() ? item._file : item._originalFile;
    }

    bool isPlaceholderType(ItemType type)
    {
        return type == ItemTypeVirtualFile || type == ItemTypeVirtualFileDownload;
    }

    /// Whether a local file the journal knows as a placeholder holds no content
    /// of its own. A suffix placeholder is one only while it holds exactly the
    /// placeholder's byte: what the user wrote into it is theirs.
    bool placeholderHoldsNoUserData(const QString &path, Vfs &vfs)
    {
        return vfs.mode() != Vfs::Suffix || vfs.isDehydratedPlaceholder(path, false);
    }

    /// True when every file below the local folder `folderPath` is known to the
    /// journal (below `journalFolder`) with the size and modification time it
    /// has now. A file that is new or edited since the last sync would be lost
    /// with the folder. Empty folders hold nothing to lose, and neither do files
    /// the exclusion rules mark as removable (".DS_Store", "Thumbs.db" and such)
    /// or a placeholder write left.
    bool folderContentIsSynced(const QString &folderPath, const QString &journalFolder, SyncJournalDb &journal,
        const ExcludedFiles *excludes, Vfs &vfs)
    {
        QDirIterator it(folderPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            if (info.isDir() && !info.isSymLink())
                continue;
            const QString relative = journalFolder + path.mid(folderPath.size());
            SyncJournalFileRecord record;
            if (!journal.getFileRecord(relative.toUtf8(), &record) || !record.isValid()) {
                if (excludes && excludes->fullPatternMatch(relative, ItemTypeFile) == ExclusionListNoWarning) {
                    qCInfo(lcPropagateLocalRemove) << "Removing the removable excluded" << path << "with its folder";
                    continue;
                }
                // The plug-in's own, whatever the exclusion rules say.
                if (vfs.isLeftTemporaryPlaceholder(path)) {
                    qCInfo(lcPropagateLocalRemove) << "Removing what a placeholder write left" << path << "with its folder";
                    continue;
                }
                qCWarning(lcPropagateLocalRemove) << "Not removing" << folderPath << "because it holds the unsynced" << path;
                return false;
            }
            if (isPlaceholderType(record._type)) {
                if (placeholderHoldsNoUserData(path, vfs))
                    continue;
                qCWarning(lcPropagateLocalRemove) << "Not removing" << folderPath << "because the placeholder" << path
                                                  << "holds data of its own";
                return false;
            }
            if (record._type == ItemTypeDirectory || !FileSystem::verifyFileUnchanged(path, record._fileSize, record._modtime)) {
                qCWarning(lcPropagateLocalRemove) << "Not removing" << folderPath << "because" << path << "changed";
                return false;
            }
        }
        return true;
    }

} // namespace

QByteArray localFileIdFromFullId(const QByteArray &fullId)
{
    return fullId.left(8);
}

// --- PropagateLocalRemove ---

void PropagateLocalRemove::start()
{
    LanternaPropagator *owner = propagator();
    _moveToTrash = owner->syncOptions()._moveFilesToTrash;
    if (owner->isAbortRequested())
        return;

    const QString filename = owner->getFilePath(_item->_file);
    qCDebug(lcPropagateLocalRemove) << filename;

    if (owner->localFileNameClash(_item->_file)) {
        done(SyncFileItem::SoftError,
            tr("Could not remove %1 because of a local file name clash").arg(QDir::toNativeSeparators(filename)));
        return;
    }

    // Discovery decided on what it saw; whatever changed since must survive.
    const QFileInfo info(filename);
    const bool isFolder = info.isDir() && !info.isSymLink();
    bool unchanged = true;
    Vfs &vfs = *owner->syncOptions()._vfs;
    if (isFolder)
        unchanged = folderContentIsSynced(filename, owner->currentRecordPath(*_item), *owner->journal(), owner->excludedFiles(), vfs);
    else if (info.exists() || info.isSymLink())
        unchanged = isPlaceholderType(_item->_type)
            ? placeholderHoldsNoUserData(filename, vfs)
            : FileSystem::verifyFileUnchanged(filename, _item->_previousSize, _item->_previousModtime);
    if (!unchanged) {
        owner->requestFollowUp();
        done(SyncFileItem::SoftError, tr("File has changed since discovery"));
        return;
    }

    // A placeholder the journal does not know is a leftover that only its
    // content shows to be ours: it goes to the trash even when removals delete.
    SyncJournalFileRecord record;
    const bool leftoverPlaceholder = !isFolder && isPlaceholderType(_item->_type)
        && owner->journal()->getFileRecord(owner->currentRecordPath(*_item), &record) && !record.isValid();
    if (_moveToTrash || leftoverPlaceholder) {
        if (isFolder || FileSystem::fileExists(filename)) {
            QString removeError;
            if (!FileSystem::moveToTrash(filename, &removeError)) {
                done(SyncFileItem::NormalError, removeError);
                return;
            }
        }
    } else if (_item->isDirectory()) {
        if (isFolder && !removeRecursively(QString())) {
            done(SyncFileItem::NormalError, _error);
            return;
        }
    } else if (FileSystem::fileExists(filename)) {
        QString removeError;
        if (!FileSystem::remove(filename, &removeError)) {
            done(SyncFileItem::NormalError, removeError);
            return;
        }
    }

    owner->reportProgress(*_item, 0);
    owner->journal()->deleteFileRecord(owner->currentRecordPath(*_item), _item->isDirectory());
    owner->journal()->commit(QStringLiteral("Local remove"));
    done(SyncFileItem::Success);
}

bool PropagateLocalRemove::removeRecursively(const QString &path)
{
    LanternaPropagator *owner = propagator();
    const QString absolute = owner->localRootPath() + _item->_file + path;
    QList<QPair<QString, bool>> deleted; // most recently removed first
    QStringList errors;
    const bool success = FileSystem::removeRecursively(
        absolute, [&deleted](const QString &removedPath, bool isDir) { deleted.prepend({ removedPath, isDir }); }, &errors);
    if (success)
        return true;

    // Part of the tree is gone: drop the records of what was removed, so that
    // the next run sees only the remainder. A folder's records go with it.
    QString deletedDir;
    for (const auto &entry : std::as_const(deleted)) {
        if (!entry.first.startsWith(owner->localRootPath()))
            continue;
        if (!deletedDir.isEmpty() && entry.first.startsWith(deletedDir + QLatin1Char('/')))
            continue;
        if (entry.second)
            deletedDir = entry.first;
        owner->journal()->deleteFileRecord(entry.first.mid(owner->localRootPath().size()), entry.second);
    }
    _error = errors.join(QStringLiteral(", "));
    return false;
}

// --- PropagateLocalMkdir ---

void PropagateLocalMkdir::start()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;

    const QString newDir = QDir::toNativeSeparators(QDir(owner->getFilePath(_item->_file)).path());

    QString keptUserFileNote;
    if (!replacePlaceholder(&keptUserFileNote))
        return;

    const QFileInfo existing(newDir);
    if (existing.isFile()) {
        if (_deleteExistingFile) {
            // The folder's content must not start when the file stays: NormalError.
            if (!FileSystem::verifyFileUnchanged(newDir, _item->_previousSize, _item->_previousModtime)) {
                owner->requestFollowUp();
                done(SyncFileItem::NormalError, tr("File has changed since discovery"));
                return;
            }
            QString removeError;
            if (!FileSystem::remove(newDir, &removeError)) {
                done(SyncFileItem::NormalError, tr("could not delete file %1, error: %2").arg(newDir, removeError));
                return;
            }
        } else if (_item->_instruction == TIDEL_INSTRUCTION_CONFLICT) {
            QString conflictError;
            if (!owner->createConflict(_item, _ownerComposite, &conflictError)) {
                done(SyncFileItem::SoftError, conflictError);
                return;
            }
        }
    }

    if (Utility::fsCasePreserving() && owner->localFileNameClash(_item->_file)) {
        qCWarning(lcPropagateLocalMkdir) << "New folder to create locally already exists with different case:" << _item->_file;
        _item->_instruction = TIDEL_INSTRUCTION_NONE;
        done(SyncFileItem::SoftError, tr("Attention, possible case sensitivity clash with %1").arg(newDir));
        return;
    }

    owner->reportTouchedFile(newDir);
    if (!QDir(owner->localRootPath()).mkpath(_item->_file)) {
        done(SyncFileItem::NormalError, tr("could not create folder %1").arg(newDir));
        return;
    }

    if (Utility::isCreationDateValid(_item->_creationTime))
        Utility::setCreationDate(owner->getFilePath(_item->_file), _item->_creationTime);

    // The next discovery lists the folder on the server again until its
    // content is synchronised and the directory job records the real etag.
    SyncFileItem record(*_item);
    record._etag = "_invalid_";
    if (!owner->updateMetadata(record)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    owner->journal()->commit(QStringLiteral("localMkdir"));
    const bool isConflict = _item->_instruction == TIDEL_INSTRUCTION_CONFLICT || !keptUserFileNote.isEmpty();
    done(isConflict ? SyncFileItem::Conflict : SyncFileItem::Success, keptUserFileNote);
}

bool PropagateLocalMkdir::replacePlaceholder(QString *keptUserFileNote)
{
    LanternaPropagator *owner = propagator();
    Vfs &vfs = *owner->syncOptions()._vfs;
    const QString placeholderFile = _item->_originalFile;
    if (vfs.mode() != Vfs::Suffix || placeholderFile != _item->_file + vfs.fileSuffix())
        return true;

    const QString placeholderPath = owner->getFilePath(placeholderFile);
    const QFileInfo placeholder(placeholderPath);
    if (placeholder.exists() || placeholder.isSymLink()) {
        const bool isOurs = placeholder.isFile() && !placeholder.isSymLink() && vfs.isDehydratedPlaceholder(placeholderPath, true);
        QString error;
        if (isOurs) {
            if (!FileSystem::remove(placeholderPath, &error)) {
                done(SyncFileItem::NormalError, tr("could not delete file %1, error: %2").arg(placeholderPath, error));
                return false;
            }
        } else {
            // Whatever else stands there (the user may have written into it
            // after discovery) is theirs.
            QString conflictName;
            if (!owner->createConflict(_item, placeholderFile, _item->_file, _ownerComposite, &error, &conflictName)) {
                done(SyncFileItem::NormalError,
                    tr("%1 holds data of its own and could not be kept as a conflict copy: %2").arg(placeholderFile, error));
                return false;
            }
            *keptUserFileNote = tr("%1 held data of its own and was kept as %2.").arg(placeholderFile, conflictName);
        }
    }
    owner->journal()->deleteFileRecord(placeholderFile);
    return true;
}

// --- PropagateLocalRename ---

ParallelismMode PropagateLocalRename::parallelism() const
{
    return _item->isDirectory() ? ParallelismMode::Sequential : ParallelismMode::Concurrent;
}

void PropagateLocalRename::start()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;

    const QString existing = owner->getFilePath(owner->adjustRenamedPath(_item->_file));
    const QString target = owner->getFilePath(_item->_renameTarget);

    if (_item->_file != _item->_renameTarget) {
        owner->reportProgress(*_item, 0);
        qCDebug(lcPropagateLocalRename) << "MOVE " << existing << " => " << target;

        // A change of letter case alone is never a clash.
        if (_item->_file.compare(_item->_renameTarget, Qt::CaseInsensitive) != 0
            && owner->localFileNameClash(_item->_renameTarget)) {
            done(SyncFileItem::SoftError,
                tr("File %1 can not be renamed to %2 because of a local file name clash")
                    .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(_item->_renameTarget)));
            return;
        }

        owner->reportTouchedFile(existing);
        owner->reportTouchedFile(target);
        QString renameError;
        if (!FileSystem::rename(existing, target, &renameError)) {
            done(SyncFileItem::NormalError, renameError);
            return;
        }
    }

    SyncJournalDb *journal = owner->journal();
    Vfs &vfs = *owner->syncOptions()._vfs;
    const QString originalPath = journalPath(*_item);
    const QString recordPath = owner->currentRecordPath(*_item);
    SyncJournalFileRecord oldRecord;
    if (!journal->getFileRecord(recordPath.toUtf8(), &oldRecord))
        oldRecord = SyncJournalFileRecord();

    const Optional<PinState> pinState = vfs.pinState(originalPath);
    vfs.setPinState(originalPath, PinState::FromParent);

    if (_item->isDirectory()) {
        // What lies below moved with the folder: the records, the folder's own
        // with its old etag, follow it in the same transaction.
        if (!owner->moveFolderRecords(originalPath, _item->_renameTarget)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
            return;
        }
        owner->recordRenamedFolder(_item->_file, _item->_renameTarget);
        if (!PropagateRemoteMove::adjustSelectiveSync(journal, _item->_file, _item->_renameTarget)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
            return;
        }
    } else {
        if (recordPath != _item->_renameTarget)
            journal->deleteFileRecord(recordPath, false);
        SyncFileItem newItem(*_item);
        if (oldRecord.isValid())
            newItem._checksumHeader = oldRecord._checksumHeader;
        if (!owner->updateMetadata(newItem)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
            return;
        }
    }

    if (pinState && *pinState != PinState::FromParent && !vfs.setPinState(_item->_renameTarget, *pinState)) {
        done(SyncFileItem::NormalError, tr("Error setting pin state"));
        return;
    }

    journal->commit(QStringLiteral("localRename"));
    done(SyncFileItem::Success);
}

} // namespace LNT
