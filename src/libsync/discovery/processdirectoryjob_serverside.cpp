// Server-side analysis: what the server's entry says about a name against its
// journal record (new, changed, type changed, only its metadata changed, or
// data missing), and whether an entry new on the server is a rename of one the
// journal knows by its file id.

#include "processdirectoryjob.h"

#include "asserts.h"
#include "discoveryphase.h"
#include "requestetagjob.h"
#include "syncjournaldb.h"
#include "tidel_vio_local.h"
#include "utility.h"
#include "vfs.h"

#include <QFileInfo>
#include <QTimer>

#include <utility>

namespace LNT {

// Copies the server's fields into the item, refuses an entry with missing data, and hands a name
// without a valid record to processFileAnalyzeServerNew. Otherwise the branches compare record and
// entry in order and the first match wins, so moving a branch changes the outcome. They set
// instruction and direction; processFileAnalyzeLocalInfo then weighs in the local side.
void ProcessDirectoryJob::processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_checksumHeader = serverEntry.checksumHeader;
    item->_fileId = serverEntry.fileId;
    item->_remotePerm = serverEntry.remotePerm;
    item->_type = serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
    item->_etag = serverEntry.etag;
    item->_directDownloadUrl = serverEntry.directDownloadUrl;
    item->_directDownloadCookies = serverEntry.directDownloadCookies;

    // All gaps are collected before failing, so one message can name several: a size of -1 with an
    // empty etag gives "size, etag". A size of 0 is no gap, since an empty file is valid.
    QStringList missingData;
    if (serverEntry.size == -1)
        missingData.append(tr("size"));
    if (serverEntry.remotePerm.isNull())
        missingData.append(tr("permissions"));
    if (serverEntry.etag.isEmpty())
        missingData.append(tr("etag"));
    if (serverEntry.fileId.isEmpty())
        missingData.append(tr("file id"));
    // An incomplete entry ends here, before any comparison: an empty etag or file id would look
    // like a change against the record.
    if (!missingData.isEmpty()) {
        item->_instruction = TIDEL_INSTRUCTION_ERROR;
        _hasIgnoredChild = true;
        item->_errorString = tr("server reported no %1").arg(missingData.join(QLatin1String(", ")));
        _discovery->reportItem(item);
        return;
    }

    if (!dbEntry.isValid()) {
        processFileAnalyzeServerNew(item, std::move(path), localEntry, serverEntry, dbEntry);
        return;
    }

    const bool recordIsDirectory = dbEntry._type == ItemTypeDirectory;
    // With equal etags the server's content is the one last recorded, so a later time in the
    // record points to this side. Record time 200, server time 150, same etag: upload. With a
    // different etag the next branch decides instead.
    if (dbEntry._modtime > serverEntry.modtime && dbEntry._etag == serverEntry.etag) {
        // The journal knows a later version than the server holds: upload it again.
        item->_instruction = TIDEL_INSTRUCTION_SYNC;
        item->_direction = SyncFileItem::Up;
    } else if (dbEntry._modtime > serverEntry.modtime && !recordIsDirectory && !serverEntry.isDirectory
        && (!localEntry.name.isNull() || _localQueryMode == ParentNotChanged)) {
        // A new server version dated before the synced one (restored elsewhere,
        // copied in with its old time): neither side may overwrite the other.
        // The download compares the contents and keeps a differing local file
        // as a conflict copy.
        item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
        // No direction is chosen, since neither version is known to be the newer one. Time and
        // size are still the server's, for the download that compares the contents.
        item->_direction = SyncFileItem::None;
        item->_modtime = serverEntry.modtime;
        item->_size = serverEntry.size;
    } else if (recordIsDirectory != serverEntry.isDirectory) {
        // Only a folder that became a file is noted with the discovery; a file that became a
        // folder needs just the type change below.
        if (recordIsDirectory)
            _discovery->recordFolderReplacedByServerFile(path._target);
        item->_instruction = TIDEL_INSTRUCTION_TYPE_CHANGE;
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverEntry.size;
    } else if ((dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
        && (!localEntry.name.isNull() || _localQueryMode == ParentNotChanged)) {
        // A requested download must be tested before the etags: the server file is usually
        // unchanged, and equal etags would otherwise end in a branch that fetches nothing. The
        // type replaces the plain file type set at the top.
        item->_direction = SyncFileItem::Down;
        item->_instruction = TIDEL_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    } else if (dbEntry._etag != serverEntry.etag) {
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverEntry.size;
        if (serverEntry.isDirectory) {
            // Holds because the type change branch above has already taken every pair of differing
            // kinds.
            ENFORCE((dbEntry._type == ItemTypeDirectory));
            // A folder has no content of its own to download, so a new etag on it only means new
            // metadata.
            item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
        } else if (localEntry.name.isNull() && _localQueryMode != ParentNotChanged) {
            // Removed locally, changed on the server: it comes back.
            item->_instruction = TIDEL_INSTRUCTION_NEW;
        } else {
            // Also reached with a null local name when _localQueryMode is ParentNotChanged: the
            // local folder was not read then, so a missing entry does not mean a removed file.
            item->_instruction = TIDEL_INSTRUCTION_SYNC;
        }
    } else if (dbEntry._remotePerm != serverEntry.remotePerm || dbEntry._fileId != serverEntry.fileId) {
        // The etag is the same, so the content stays and only the changed permissions or file id
        // have to be taken over.
        item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
        item->_direction = SyncFileItem::Down;
    } else {
        // Nothing differs on the server, so ParentNotChanged is passed in place of
        // _serverQueryMode and the instruction is left for the local analysis to set.
        processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, ParentNotChanged);
        return;
    }

    processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, _serverQueryMode);
}

// Treats the entry as a new download first, then looks for reasons to see it as a move. If the
// name also exists locally, only a move made alike on both sides is considered. Otherwise the
// journal is searched by file id, and the outcome is a rename applied at once, a rename awaiting
// the server's answer, or a plain new entry through finishServerNew.
void ProcessDirectoryJob::processFileAnalyzeServerNew(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    // These are defaults. That the instruction is still NEW after the search is how the end of
    // this method knows that no rename was applied.
    item->_instruction = TIDEL_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_creationTime = serverEntry.creationTime;
    item->_modtime = serverEntry.modtime;
    item->_size = serverEntry.size;

    if (!localEntry.name.isNull()) {
        // True means the entry has been dealt with, by a second pass or a database error, so going
        // on would process it twice.
        if (takeOverRecordOfAlikeMove(path, localEntry, serverEntry))
            return;
        finishServerNew(item, std::move(path), localEntry, serverEntry, dbEntry);
        return;
    }

    // A new server path whose file id the journal knows elsewhere may be a rename.
    bool done = false;
    // done ends the search, while a return without it lets the next record with the same file id
    // be tried. async means the request's callback will carry on with the item.
    bool async = false;
    const auto tryServerRenameCandidate = [&](const SyncJournalFileRecord &base) {
        if (done || !base.isValid())
            return;
        if (base._type == ItemTypeVirtualFileDehydration) {
            done = true;
            return;
        }
        // The wish to download survives the move. The type also keeps finishServerNew from making
        // a placeholder, as that applies to ItemTypeFile only.
        if (base._type == ItemTypeVirtualFileDownload) {
            item->_type = ItemTypeVirtualFileDownload;
            done = true;
            return;
        }
        if ((base._type == ItemTypeDirectory) != item->isDirectory()) {
            qCInfo(lcDisco) << "file types different, not a rename";
            done = true;
            return;
        }
        // Only files need an equal etag: a folder may have been moved and had its contents
        // changed, and is still a rename.
        if (!serverEntry.isDirectory && base._etag != serverEntry.etag) {
            qCInfo(lcDisco) << "file etag different, not a rename";
            done = true;
            return;
        }
        const QString originalPath = QString::fromUtf8(base._path);
        if (_discovery->isRenamedPath(originalPath)) {
            qCInfo(lcDisco) << "folder already has a rename entry, skipping";
            return;
        }
        if (_discovery->isRemovalUnderWay(originalPath)) {
            // What lies below the original is already decided on: the moved
            // content comes down anew.
            qCInfo(lcDisco) << "The original's removal is under way, not a rename." << originalPath;
            return;
        }
        // The original may lie below a folder that was itself renamed in this run. The adjusted
        // path serves for the look at the disk, while originalPath stays the key for the journal,
        // the server and the discovery's lists.
        const QString adjusted = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
        const QString localOriginal = _discovery->settings()._localFolder + adjusted;
        if ((base._type == ItemTypeDirectory)) {
            if (!QFileInfo(localOriginal).isDir()) {
                qCInfo(lcDisco) << "Local directory does not exist anymore." << adjusted;
                return;
            }
        } else {
            tidel_file_stat_t stat;
            if (tidel_vio_local_stat(localOriginal.toUtf8().constData(), &stat) != 0) {
                qCInfo(lcDisco) << "Local file does not exist anymore." << adjusted;
                return;
            }
            // Renaming an edited file would pass the edit off as the recorded version. Record of
            // 500 bytes, 501 on disk: not a rename, and the server's file is handled as new.
            if (stat.modtime != base._modtime || stat.size != base._fileSize || stat.type == ItemTypeDirectory) {
                qCInfo(lcDisco) << "File has changed locally, not a rename." << originalPath;
                return;
            }
            // Another file of the same size and second moved to that path is
            // no unchanged original: renaming it would give it this record.
            if (stat.inode != 0 && base._inode != 0 && stat.inode != base._inode) {
                qCInfo(lcDisco) << "Another file stands at the original path, not a rename." << originalPath;
                return;
            }
        }
        if (base._type == ItemTypeVirtualFile)
            item->_type = ItemTypeVirtualFile;

        // A removal already found for the original shows that it is gone, so no request is needed.
        // The same call cancels that removal, which the rename replaces.
        if (_discovery->findAndCancelDeletedJob(originalPath).first) {
            applyServerRename(item, path, base);
            done = true;
            return;
        }

        // Confirm that the original is gone on the server.
        ++_pendingAsyncCount;
        const DiscoveryPhase::Settings &settings = _discovery->settings();
        auto job = new RequestEtagJob(settings._account, settings._remoteFolder + originalPath, this);
        // The callback runs after this method has returned, so it must capture copies; references
        // to path or the entries would dangle. It is mutable because applyServerRename changes the
        // copied path.
        connect(job, &RequestEtagJob::finishedWithResult, this,
            [=](const Result<QString, HttpError> &etag) mutable {
                --_pendingAsyncCount;
                QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
                // Only a 404 proves the original gone. An etag means it still exists, and any
                // other error leaves it open, so both give a new entry. The rename list is asked
                // again because another entry may have claimed the original while the request ran.
                if (etag || etag.error().code != 404 || _discovery->isRenamedPath(originalPath)) {
                    finishServerNew(item, path, localEntry, serverEntry, dbEntry);
                    return;
                }
                // The removal may have been queued only after the request was sent, so it is
                // looked for once more.
                _discovery->findAndCancelDeletedJob(originalPath);
                applyServerRename(item, path, base);
                processFileFinalize(item, path, item->isDirectory(),
                    item->_instruction == TIDEL_INSTRUCTION_RENAME ? NormalQuery : ParentDontExist, _serverQueryMode);
            });
        job->start();
        done = true;
        async = true;
    };

    // The candidate function sets its flags during this call, and they are read right after it.
    if (!_discovery->settings()._journal->getFileRecordsByFileId(serverEntry.fileId, tryServerRenameCandidate)) {
        dbError();
        return;
    }
    if (async)
        return;
    if (item->_instruction == TIDEL_INSTRUCTION_NEW) {
        finishServerNew(item, std::move(path), localEntry, serverEntry, dbEntry);
        return;
    }
    processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, _serverQueryMode);
}

// Settles what a new entry becomes before the local analysis. A folder first goes through the
// selective sync check, whose answer arrives in a callback; a file may become a placeholder.
void ProcessDirectoryJob::finishServerNew(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    if (item->isDirectory()) {
        ++_pendingAsyncCount;
        _discovery->checkSelectiveSyncNewFolder(path._server, serverEntry.remotePerm,
            [=](bool setAside) {
                --_pendingAsyncCount;
                if (setAside) {
                    // The server now holds a folder this client does not sync.
                    markServerHasIgnoredFiles();
                } else {
                    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
                }
                QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
            });
        return;
    }
    // A placeholder is made only where nothing exists locally, virtual files are on and the file
    // is not pinned to be kept here. Types already set from a journal record are left alone.
    if (localEntry.name.isNull() && item->_type == ItemTypeFile
        && _discovery->settings()._syncOptions._vfs->mode() != Vfs::Off && _pinState != PinState::KeepLocal) {
        // Only suffix mode lengthens the name, so only there can a name that fits on the server be
        // too long here.
        if (isVfsWithSuffix() && !dbEntry.isValid() && !placeholderNameFits(serverEntry.name)) {
            leaveOutWithoutPlaceholder(path);
            return;
        }
        item->_type = ItemTypeVirtualFile;
        if (isVfsWithSuffix())
            addVirtualFileSuffix(path._original);
    }
    processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, _serverQueryMode);
}

// Handles an entry moved to the same new path on both sides, such as a.txt now b.txt here and on
// the server: its journal records are moved along, so it is not taken for two unrelated new files.
// False means nothing was changed and the caller goes on; true means it must stop, also after a
// database error.
bool ProcessDirectoryJob::takeOverRecordOfAlikeMove(const PathTuple &path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry)
{
    // Below a folder renamed in this run the records still lie at the old
    // paths, and move with the folder's rename.
    if (serverEntry.fileId.isEmpty() || localEntry.inode == 0 || localEntry.isVirtualFile || localEntry.isSymLink
        || localEntry.isDirectory != serverEntry.isDirectory || path._original != path._target
        || path._local != path._target || path._server != path._target)
        return false;
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    SyncJournalFileRecord base;
    const QByteArray target = path._target.toUtf8();
    // Keeps the first valid record that lies at another path; one at the target itself would be no
    // move.
    const bool read = settings._journal->getFileRecordsByFileId(serverEntry.fileId, [&](const SyncJournalFileRecord &record) {
        if (!base.isValid() && record._path != target)
            base = record;
    });
    if (!read) {
        dbError();
        return true;
    }
    // The file id ties the record to the server entry and the inode ties it to the local one. Both
    // must match, or a different local file would inherit the record. The type test also rules out
    // records of virtual files.
    if (!base.isValid() || base._inode != localEntry.inode
        || base._type != (serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile))
        return false;
    // The old path must be gone here, and be nothing this run still decides
    // on otherwise: the server holds the record's file id at the new path.
    const QString originalPath = QString::fromUtf8(base._path);
    tidel_file_stat_t stat;
    if (tidel_vio_local_stat((settings._localFolder + originalPath).toUtf8().constData(), &stat) == 0
        || _discovery->isRenamedPath(originalPath) || _discovery->isRemovalUnderWay(originalPath)
        || _discovery->hasPendingRemoval(originalPath)
        || _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up) != originalPath
        || _discovery->adjustRenamedPath(originalPath, SyncFileItem::Down) != originalPath)
        return false;

    qCInfo(lcDisco) << "Moved alike on both sides, the record follows:" << originalPath << "->" << path._target;
    _discovery->takeStaleRecord(originalPath);
    SyncJournalFileRecord moved;
    // The record is read back after the move, so that the next pass works with what the journal
    // now holds.
    if (!settings._journal->moveFileRecords(originalPath, path._target)
        || !settings._journal->getFileRecord(target, &moved) || !moved.isValid()) {
        dbError();
        return true;
    }
    setupDbPinStateActions(moved);
    // The name is processed again, now with a valid record, which keeps
    // processFileAnalyzeRemoteInfo from taking the branch for new names a second time.
    processFile(path, localEntry, serverEntry, moved);
    return true;
}

// Turns the item into a rename and changes the caller's path as well, since the caller continues
// with it. The caller must already have checked the original and cancelled its removal.
void ProcessDirectoryJob::applyServerRename(const SyncFileItemPtr &item, PathTuple &path,
    const SyncJournalFileRecord &base)
{
    const QString originalPath = QString::fromUtf8(base._path);
    const QString adjusted = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
    _discovery->recordServerRename(originalPath, path._target);
    // What the server moved here is its change below this folder, which a
    // removal of the folder on this side must keep.
    _hasModifiedChild = true;

    // The record's times and inode replace the server's values set earlier, as the local entry is
    // moved and not downloaded.
    item->_creationTime = base._creationTime;
    item->_modtime = base._modtime;
    item->_inode = base._inode;
    item->_instruction = TIDEL_INSTRUCTION_RENAME;
    item->_direction = SyncFileItem::Down;
    // Three paths are kept apart. If the server moved a/x to b/x and adjustRenamedPath turns a/x
    // into c/x, then _file is c/x, _originalFile is a/x and _renameTarget is b/x.
    item->_renameTarget = path._target;
    item->_file = adjusted;
    item->_originalFile = originalPath;
    path._original = originalPath;
    path._local = adjusted;
    qCInfo(lcDisco) << "Rename detected (down) " << item->_file << " -> " << item->_renameTarget;
}

// Counts UTF-8 bytes, not characters: 100 letters "é" take 200 bytes before the suffix is added.
bool ProcessDirectoryJob::placeholderNameFits(const QString &name) const
{
    return (name + _discovery->settings()._syncOptions._vfs->fileSuffix()).toUtf8().size() <= Utility::maximumFileNameBytes;
}

void ProcessDirectoryJob::leaveOutWithoutPlaceholder(const PathTuple &path)
{
    // Nothing is written here: the file stays on the server, named in every
    // run, until it is pinned to be kept here (it then comes whole) or renamed.
    auto item = SyncFileItemPtr::create();
    item->_file = path._target;
    item->_originalFile = path._original;
    item->_instruction = TIDEL_INSTRUCTION_IGNORE;
    item->_errorString = tr("No placeholder can be made for this file: its name with \"%1\" would be longer than the %2 bytes "
                            "a file name may have. The file stays on the server; pin it to be kept here to have it whole.")
                             .arg(_discovery->settings()._syncOptions._vfs->fileSuffix())
                             .arg(Utility::maximumFileNameBytes);
    _hasIgnoredChild = true;
    markServerHasIgnoredFiles();
    _discovery->reportItem(item);
}

// Does nothing when the job has no folder item to carry the mark.
void ProcessDirectoryJob::markServerHasIgnoredFiles()
{
    if (_dirItem)
        _dirItem->_serverHasIgnoredFiles = true;
}

} // namespace LNT
