// Local moves and renames: whether an entry new on the local side is one the
// journal knows under another path (same inode, unchanged, gone from its old
// place, untouched on the server), and whether the server's permissions let
// the move be carried out there.

#include "processdirectoryjob.h"

#include "discoveryphase.h"
#include "filesystem.h"
#include "processdirectoryjob_p.h"
#include "requestetagjob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QFile>
#include <QTimer>

namespace LNT {

void ProcessDirectoryJob::finishLocalNew(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry)
{
    if (!localEntry.isVirtualFile)
        return;
    if (isVfsWithSuffix() && !holdsPlaceholderContent(localEntry, path._local)) {
        keepUserFileWithPlaceholderName(item, path);
        return;
    }
    if (localEntry.size > 1) {
        qCWarning(lcDisco) << "Cannot sync a dehydrated placeholder" << _folderPath._local << localEntry.name;
        item->_instruction = TIDEL_INSTRUCTION_ERROR;
        item->_errorString = tr("Cannot sync a dehydrated placeholder.");
        return;
    }
    // A leftover of ours; the removal puts it in the trash.
    qCWarning(lcDisco) << "Wiping virtual file without db entry for" << _folderPath._local + QLatin1Char('/') + localEntry.name;
    item->_instruction = TIDEL_INSTRUCTION_REMOVE;
    item->_direction = SyncFileItem::Down;
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;
}

void ProcessDirectoryJob::processFileAnalyzeLocalMove(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, QueryMode recurseQueryServer)
{
    SyncJournalFileRecord base;
    if (!_discovery->settings()._journal->getFileRecordByInode(localEntry.inode, &base)) {
        dbError();
        return;
    }
    const QString originalPath = QString::fromUtf8(base._path);
    // A dehydration that died once the hydrated file was gone leaves the
    // file's record naming its placeholder's inode: the placeholder moved
    // since, written into or not, is that file, moved as a placeholder, also
    // under a plain name. The synced file itself renamed to a placeholder's
    // name, unchanged, is a move of the file as it stands, its bytes no data
    // of the user's.
    const bool syncedFileRenamed = base.isValid() && localEntry.size == base._fileSize
        && localEntry.modtime == base._modtime && !holdsPlaceholderContent(localEntry, path._local);
    const bool placeholderOfHydratedRecord = localEntry.isVirtualFile
        ? isVfsWithSuffix() && base.isValid() && (base._type == ItemTypeFile || base._type == ItemTypeVirtualFileDehydration)
            && !hasVirtualFileSuffix(originalPath) && !syncedFileRenamed
        : isPlaceholderOfHydratedRecord(localEntry, base);

    const auto isLocalMove = [&]() -> bool {
        if (!base.isValid()) {
            qCInfo(lcDisco) << "Not a move, no item in db with inode" << localEntry.inode;
            return false;
        }
        if ((base._type == ItemTypeDirectory) != item->isDirectory()) {
            qCInfo(lcDisco) << "Not a move, types don't match" << base._type << item->_type << localEntry.type;
            return false;
        }
        if (isPlaceholderType(base._type) && !localEntry.isDirectory
            && !isPlaceholderOfRecord(localEntry, path._local, base)) {
            // Its size and time are not compared below: the file itself must
            // be what the record describes, not another that took its inode.
            qCInfo(lcDisco) << "Not a move, not the placeholder its record describes, "
                            << "size:" << base._fileSize << localEntry.size;
            return false;
        }
        if (!localEntry.isDirectory && !isPlaceholderType(base._type) && !placeholderOfHydratedRecord
            && (base._modtime != localEntry.modtime || base._fileSize != localEntry.size)) {
            qCInfo(lcDisco) << "Not a move, mtime or size differs, "
                            << "modtime:" << base._modtime << localEntry.modtime << ", "
                            << "size:" << base._fileSize << localEntry.size;
            return false;
        }
        if (isVfsWithSuffix() && isPlaceholderType(base._type) && !localEntry.isVirtualFile) {
            // The placeholder of a hydration whose download landed at the
            // plain name before the run died: the file there is the server's.
            QString plainPath = originalPath;
            chopVirtualFileSuffix(plainPath);
            const DiscoveryPhase::Settings &settings = _discovery->settings();
            const SyncJournalDb::DownloadInfo download = settings._journal->getDownloadInfo(plainPath);
            if (download._valid && download.hasLanded() && !FileSystem::fileExists(settings._localFolder + download._tmpfile)
                && FileSystem::fileExists(settings._localFolder + plainPath)) {
                qCInfo(lcDisco) << "Not a move, the hydration of" << plainPath << "landed";
                return false;
            }
        }
        const bool caseOnlyRename = Utility::fsCasePreserving()
            && originalPath.compare(path._local, Qt::CaseInsensitive) == 0 && originalPath != path._local;
        if (!caseOnlyRename && QFile::exists(_discovery->settings()._localFolder + originalPath)) {
            qCInfo(lcDisco) << "Not a move, base file still exists at" << originalPath;
            return false;
        }
        if (!base._checksumHeader.isEmpty() && item->_type == ItemTypeFile && base._type == ItemTypeFile
            && computeLocalChecksum(base._checksumHeader, _discovery->settings()._localFolder + path._local, item)) {
            // The file as it lies here now: below a moved folder its server-side
            // path names a place where nothing is stored locally.
            qCInfo(lcDisco) << "checking checksum of potential rename " << path._local << item->_checksumHeader
                            << base._checksumHeader;
            if (item->_checksumHeader != base._checksumHeader) {
                qCInfo(lcDisco) << "Not a move, checksums differ";
                return false;
            }
        }
        if (_discovery->isRenamedPath(originalPath)) {
            qCInfo(lcDisco) << "Not a move, base path already renamed";
            return false;
        }
        if (_discovery->isRemovalUnderWay(originalPath)) {
            // What lay below the original is already decided on, removals on
            // the server among it: the moved entry goes up anew.
            qCInfo(lcDisco) << "Not a move, the removal of the base path is under way" << originalPath;
            return false;
        }
        return true;
    };

    // Not a move: a new entry, unless it is a placeholder as written under a
    // plain name (its file still here, landed or changed on the server): the
    // byte is ours and never goes up. It goes to the trash like any leftover
    // placeholder.
    const auto finishNotMoved = [this, item, path, localEntry, base, placeholderOfHydratedRecord] {
        const bool placeholderAsWritten = localEntry.size == 1
            && ((base.isValid() && localEntry.modtime == base._modtime
                    && (placeholderOfHydratedRecord || (isVfsWithSuffix() && isPlaceholderType(base._type))))
                || (!base.isValid() && _discovery->isPlaceholderOfEndedHydration(localEntry.inode)));
        if (!localEntry.isVirtualFile && placeholderAsWritten) {
            qCWarning(lcDisco) << "A placeholder under a plain name whose file cannot move, not uploaded:" << path._local;
            item->_instruction = TIDEL_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Down;
            item->_previousSize = localEntry.size;
            item->_previousModtime = localEntry.modtime;
            return;
        }
        finishLocalNew(item, path, localEntry);
    };

    if (!isLocalMove()) {
        finishNotMoved();
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        return;
    }

    if (_discovery->isAtOrBelowFolderReplacedByServerFile(path._target)) {
        // The folder stays here only as a conflict copy, which never goes up:
        // the move cannot reach the server, and what it moved is only here in
        // that copy. The source stays on the server and comes back.
        qCWarning(lcDisco) << "Not a move into a folder the server replaced by a file; the source stays:" << originalPath
                           << "->" << path._target;
        finishNotMoved();
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        _discovery->keepMoveSource(originalPath,
            tr("Not moved to \"%1\": the server replaced a folder of that path by a file. Restored from the server; "
               "what was moved stays in the folder's local conflict copy.")
                .arg(path._target));
        return;
    }

    const MovePermissions permissions = checkMovePermissions(base._remotePerm, originalPath, item->isDirectory());
    if (!permissions.sourceOk || !permissions.targetOk) {
        qCInfo(lcDisco) << "Move without permission to rename base file, "
                        << "source:" << permissions.sourceOk << ", target:" << permissions.targetOk
                        << ", targetNew:" << permissions.targetNewOk;
        if (!permissions.sourceOk) {
            qCWarning(lcDisco) << "Edition of" << originalPath << "is forbidden.";
            item->_instruction = TIDEL_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Down;
            item->_previousSize = localEntry.size;
            item->_previousModtime = localEntry.modtime;
            item->_errorString = tr("Edition of %1 is forbidden.").arg(localEntry.name);
        } else {
            finishLocalNew(item, path, localEntry);
        }
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        // The original must not be deleted on the server: when the move itself
        // cannot be carried out, its copy is removed here and the original is
        // all that is left.
        if (!permissions.targetNewOk || !permissions.sourceOk) {
            if (_discovery->findAndCancelDeletedJob(originalPath).first) {
                qCInfo(lcDisco) << "Undid remove instruction on source" << originalPath;
                _discovery->settings()._journal->deleteFileRecord(originalPath, true);
                _discovery->settings()._journal->schedulePathForRemoteDiscovery(originalPath.toUtf8());
                _discovery->requestFollowUpSync();
            } else {
                qCInfo(lcDisco) << "Preventing future remove on source" << originalPath;
                _discovery->protectMoveSource(originalPath);
            }
        }
        return;
    }

    const auto applyLocalRename = [this, item, base, originalPath, placeholderOfHydratedRecord](PathTuple &tuple) {
        const QString adjusted = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Down);
        _discovery->recordLocalRename(originalPath, tuple._target);
        item->_renameTarget = tuple._target;
        tuple._server = adjusted;
        item->_file = adjusted;
        tuple._original = originalPath;
        item->_originalFile = originalPath;
        item->_creationTime = base._creationTime;
        item->_modtime = base._modtime;
        item->_inode = base._inode;
        item->_fileId = base._fileId;
        item->_remotePerm = base._remotePerm;
        item->_etag = base._etag;
        item->_type = base._type;
        // Pending hydration or dehydration requests of the original are dropped.
        if (item->_type == ItemTypeVirtualFileDownload)
            item->_type = ItemTypeVirtualFile;
        if (item->_type == ItemTypeVirtualFileDehydration)
            item->_type = ItemTypeFile;
        if (placeholderOfHydratedRecord) {
            // The move takes the placeholder's name from the record's path; the
            // record itself is the original's and goes with the move.
            item->_type = ItemTypeVirtualFile;
            addVirtualFileSuffix(item->_file);
        }
        item->_instruction = TIDEL_INSTRUCTION_RENAME;
        item->_direction = SyncFileItem::Up;
        qCInfo(lcDisco) << "Rename detected (up) " << item->_file << " -> " << item->_renameTarget;
    };

    const QPair<bool, QByteArray> wasDeletedOnClient = _discovery->findAndCancelDeletedJob(originalPath);
    if (wasDeletedOnClient.first) {
        recurseQueryServer = wasDeletedOnClient.second == base._etag ? ParentNotChanged : NormalQuery;
        applyLocalRename(path);
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        return;
    }

    // Confirm on the server that the original is untouched.
    ++_pendingAsyncCount;
    QString serverOriginalPath = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Down);
    if (isPlaceholderType(base._type) && isVfsWithSuffix())
        chopVirtualFileSuffix(serverOriginalPath);
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    auto job = new RequestEtagJob(settings._account, settings._remoteFolder + serverOriginalPath, this);
    connect(job, &RequestEtagJob::finishedWithResult, this,
        [=](const Result<QString, HttpError> &etag) mutable {
            // A folder's ETag changes with anything below it and is not compared;
            // a folder that became a file on the server is no source of a rename.
            if (!etag || (etag->toUtf8() != base._etag && !item->isDirectory())
                || (item->isDirectory() && !job->isCollection()) || _discovery->isRenamedPath(originalPath)) {
                qCInfo(lcDisco) << "Can't rename because the etag has changed or the directory is gone" << originalPath;
                finishNotMoved();
            } else {
                _discovery->findAndCancelDeletedJob(originalPath);
                applyLocalRename(path);
                recurseQueryServer = etag->toUtf8() == base._etag ? ParentNotChanged : NormalQuery;
            }
            processFileFinalize(item, path, item->isDirectory(), NormalQuery, recurseQueryServer);
            --_pendingAsyncCount;
            QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
        });
    job->start();
}

ProcessDirectoryJob::MovePermissions ProcessDirectoryJob::checkMovePermissions(RemotePermissions srcPerm,
    const QString &srcPath, bool isDirectory)
{
    const RemotePermissions destPerms = folderPermissions();
    // The source's parent folder; a source at the top lies in the root's empty path.
    const QString sourceFolder = srcPath.left(qMax<qsizetype>(srcPath.lastIndexOf(QLatin1Char('/')), 0));
    const bool isRename = sourceFolder == _folderPath._original;
    const bool targetNewOk = destPerms.isNull()
        || (isDirectory ? destPerms.hasPermission(RemotePermissions::PermAddSubfolder)
                        : destPerms.hasPermission(RemotePermissions::PermAddFile));
    const bool targetOk = isRename || targetNewOk;
    const bool sourceOk = srcPerm.isNull()
        || srcPerm.hasPermission(isRename ? RemotePermissions::PermRename : RemotePermissions::PermMove);
    return { sourceOk, targetOk, targetNewOk };
}

} // namespace LNT
