// Local-side analysis: what the local entry says about a name against its
// journal record and the server side's decision: an upload, a removal on
// either side, a placeholder to update, create or hydrate, or a conflict when
// both sides changed. A new local entry goes on to the move detection.

#include "processdirectoryjob.h"

#include "asserts.h"
#include "checksums.h"
#include "discoveryphase.h"
#include "filesystem.h"
#include "processdirectoryjob_p.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDateTime>

#include <utility>

namespace LNT {

void ProcessDirectoryJob::processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry,
    QueryMode recurseQueryServer)
{
    const bool noServerEntry = (_serverQueryMode != ParentNotChanged && serverEntry.name.isNull())
        || (_serverQueryMode == ParentNotChanged && !dbEntry.isValid());
    if (noServerEntry)
        recurseQueryServer = ParentDontExist;

    // A conflict the server side found (an older-dated new version) counts as a
    // server change: the local side must not overwrite or remove it.
    bool serverModified = item->_instruction == TIDEL_INSTRUCTION_NEW || item->_instruction == TIDEL_INSTRUCTION_SYNC
        || item->_instruction == TIDEL_INSTRUCTION_RENAME || item->_instruction == TIDEL_INSTRUCTION_TYPE_CHANGE
        || item->_instruction == TIDEL_INSTRUCTION_CONFLICT;
    const bool hasLocal = !localEntry.name.isNull();
    const bool hasLocalVirtual = localEntry.isVirtualFile
        || (_localQueryMode == ParentNotChanged && isPlaceholderType(dbEntry._type));
    const bool placeholderDownloadRequested = item->_type == ItemTypeVirtualFileDownload;

    // A server folder in a placeholder's place: in the macOS mode the placeholder
    // has the folder's own name, and the server's change is no update of it.
    const Vfs::Mode vfsMode = _discovery->settings()._syncOptions._vfs->mode();
    if ((vfsMode == Vfs::Suffix || vfsMode == Vfs::Mac) && serverEntry.isDirectory
        && (localEntry.isVirtualFile || isPlaceholderType(dbEntry._type))) {
        replacePlaceholderByServerFolder(item, std::move(path), localEntry, serverEntry, recurseQueryServer);
        return;
    }
    if (serverModified && !placeholderDownloadRequested && hasLocalVirtual) {
        // The server change only updates the placeholder.
        item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
        item->_type = ItemTypeVirtualFile;
        serverModified = false;
    }
    if (isPlaceholderType(dbEntry._type) && !placeholderDownloadRequested)
        item->_type = ItemTypeVirtualFile;
    if (serverModified)
        _hasModifiedChild = true;

    // A local removal checks that the file is still what discovery saw.
    const auto removeDownFromLocal = [&] {
        item->_instruction = TIDEL_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        item->_previousSize = localEntry.size;
        item->_previousModtime = localEntry.modtime;
    };

    if (!hasLocal) {
        const Vfs::Mode mode = _discovery->settings()._syncOptions._vfs->mode();
        if (_localQueryMode == ParentNotChanged && dbEntry.isValid()) {
            if (noServerEntry) {
                // Removed on the server; the local side was not listed, the record's values stand.
                item->_instruction = TIDEL_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration) {
                item->_direction = SyncFileItem::Down;
                item->_instruction = TIDEL_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            }
        } else if (noServerEntry) {
            qCInfo(lcDisco) << "Stale DB entry";
            _discovery->forgetStaleRecord(path._original);
            return;
        } else if (dbEntry._type == ItemTypeVirtualFile
            && (mode == Vfs::Suffix || mode == Vfs::WinCfApi || mode == Vfs::Mac)) {
            // A removed placeholder is recreated, never removed on the server.
            item->_instruction = TIDEL_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_type = ItemTypeVirtualFile;
        } else if (!serverModified && !dbEntry._serverHasIgnoredFiles) {
            item->_instruction = TIDEL_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Up;
        }
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        return;
    }

    // Seconds since the epoch need no time zone: a local QDateTime here would read
    // the zone's rules once per file.
    if (localEntry.modtime > QDateTime::currentSecsSinceEpoch() + 24 * 3600) {
        qCWarning(lcDisco) << "Modification time is higher than current time, file" << item->_file << "ignored.";
        item->_instruction = TIDEL_INSTRUCTION_ERROR;
        item->_errorString = tr("Modification time is higher than current time.");
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        return;
    }

    item->_inode = localEntry.inode;

    const auto takeLocalValues = [&] {
        item->_checksumHeader.clear();
        item->_size = localEntry.size;
        item->_creationTime = localEntry.creationTime;
        item->_modtime = localEntry.modtime;
        _hasModifiedChild = true;
    };

    if (dbEntry.isValid()) {
        const bool typeChange = localEntry.isDirectory != (dbEntry._type == ItemTypeDirectory);
        const bool unchangedLocally = dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size
            && !isSyncedFileMovedOverRecord(localEntry, dbEntry);
        const Vfs::Mode mode = _discovery->settings()._syncOptions._vfs->mode();
        // Whether the user wrote into a suffix placeholder; one as it was
        // written (one byte, the recorded time) is not read again.
        // In the macOS mode a file whose dehydration had not ended is listed as
        // a placeholder; the plug-in no longer takes one the user wrote into
        // since for one.
        // Every macOS-mode placeholder has the size of the version it stands
        // for: the recorded one, or the server's one whose metadata update a
        // killed run wrote before its record. Zeros of any other length are
        // the user's.
        const auto userWroteIntoPlaceholder = [&] {
            if (mode == Vfs::Mac) {
                const bool placeholderSize = localEntry.size == dbEntry._fileSize || noServerEntry
                    || localEntry.size == serverEntry.size;
                return !placeholderSize
                    || !_discovery->settings()._syncOptions._vfs->isDehydratedPlaceholder(
                        _discovery->settings()._localFolder + path._local, true);
            }
            return mode == Vfs::Suffix && isPlaceholderType(dbEntry._type)
                && !(localEntry.size == 1 && localEntry.modtime == dbEntry._modtime)
                && !holdsPlaceholderContent(localEntry, path._local);
        };
        // The download names its temporary file in the journal before it
        // creates it and forgets it only once the record is written: a row for
        // the server's version whose file is gone was moved into place.
        const auto downloadMovedIntoPlace = [&](const QByteArray &etag) {
            const DiscoveryPhase::Settings &settings = _discovery->settings();
            const SyncJournalDb::DownloadInfo download = settings._journal->getDownloadInfo(path._original);
            return download._valid && !download._tmpfile.isEmpty() && download._etag == etag
                && !FileSystem::fileExists(settings._localFolder + download._tmpfile);
        };
        // Only the plug-in marks a file hydrated, once its whole content is in
        // place: the host's hydration leaves no download in the journal.
        const auto markedHydrated = [&] {
            bool isHydrated = false;
            bool isSyncing = false;
            return _discovery->settings()._syncOptions._vfs->status(
                       _discovery->settings()._localFolder + path._local, isHydrated, isSyncing)
                && isHydrated && !isSyncing;
        };
        // A checksum of a type without practical collisions, listed by the
        // server for its version and equal to the recorded one, proves that
        // version to be the recorded content.
        const auto serverStoresRecordedContent = [&] {
            const QByteArray type = parseChecksumHeaderType(serverEntry.checksumHeader);
            const bool collisionSafe = type == checksumTypeSha1 || type == checksumTypeSha256
                || type == checksumTypeSha3_256 || type == checksumTypeMd5;
            return collisionSafe && dbEntry._type == ItemTypeFile && !serverEntry.isDirectory
                && (item->_instruction == TIDEL_INSTRUCTION_SYNC || item->_instruction == TIDEL_INSTRUCTION_CONFLICT)
                && serverEntry.checksumHeader == dbEntry._checksumHeader;
        };
        const bool unrecordedDownloadOfAPlaceholder = mode == Vfs::Mac && !typeChange && !noServerEntry
            && !localEntry.isVirtualFile && isPlaceholderType(dbEntry._type);
        if (unrecordedDownloadOfAPlaceholder && localEntry.size == item->_size && localEntry.modtime == item->_modtime
            && (downloadMovedIntoPlace(serverEntry.etag) || markedHydrated())) {
            // A file of the server's size and time at a placeholder's name,
            // where the journal still names the download of that version or
            // the plug-in marked it hydrated, is that download or hydration,
            // whose record a killed run did not write. Size and time alone
            // prove nothing: the user may have saved a file of their own there
            // in the second another client wrote the server's.
            qCInfo(lcDisco) << "A finished download of a placeholder, recorded as a file:" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            item->_type = ItemTypeFile;
        } else if (unrecordedDownloadOfAPlaceholder && dbEntry._etag != serverEntry.etag && unchangedLocally
            && (downloadMovedIntoPlace(dbEntry._etag) || markedHydrated())) {
            // The same download, of the version the placeholder stood for,
            // while the server moved on since: the file is that synced
            // version, and the server's new one replaces it as any update.
            qCInfo(lcDisco) << "A finished download of a placeholder's version, updated from the server:" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Down;
            item->_type = ItemTypeFile;
        } else if (!typeChange && localEntry.isVirtualFile) {
            if (noServerEntry) {
                if (mode == Vfs::Mac && userWroteIntoPlaceholder()) {
                    // Nothing on the server to keep: without the record the
                    // next run finds an ordinary file of the user's, and
                    // uploads it.
                    _discovery->settings()._journal->deleteFileRecord(path._original);
                    item->_instruction = TIDEL_INSTRUCTION_NONE;
                    _hasIgnoredChild = true;
                } else if (userWroteIntoPlaceholder()) {
                    // The server's file is gone; what the user wrote stays, and
                    // the record of a placeholder that is none goes.
                    _discovery->settings()._journal->deleteFileRecord(path._original);
                    keepUserFileWithPlaceholderName(item, path);
                } else if (isPlaceholderType(dbEntry._type)) {
                    item->_instruction = TIDEL_INSTRUCTION_REMOVE;
                    item->_direction = SyncFileItem::Down;
                } else {
                    removeDownFromLocal();
                }
            } else if (isPlaceholderType(dbEntry._type) || mode != Vfs::Suffix) {
                // Nothing changes, unless the user wrote into the placeholder. A
                // requested hydration keeps that itself when it replaces the
                // placeholder.
                if (item->_type != ItemTypeVirtualFileDownload && userWroteIntoPlaceholder()) {
                    keepUserDataInPlaceholderAsConflict(item, localEntry);
                } else if (mode == Vfs::Mac && userWroteIntoPlaceholder()) {
                    // The download keeps what the user wrote as a conflict
                    // copy before the server's version takes the name.
                    item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
                    item->_direction = SyncFileItem::None;
                    item->_previousSize = localEntry.size;
                    item->_previousModtime = localEntry.modtime;
                }
            } else if (unchangedLocally) {
                qCInfo(lcDisco) << "Base file was renamed to virtual file:" << item->_file;
                item->_direction = SyncFileItem::Down;
                item->_instruction = TIDEL_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
                addVirtualFileSuffix(item->_file);
                item->_renameTarget = item->_file;
            } else {
                // What the user wrote into a file at the placeholder's name (a
                // placeholder's content would be an interrupted dehydration) is
                // theirs; the report says why it stays.
                qCInfo(lcDisco) << "Virtual file with non-virtual db entry, ignoring:" << item->_file;
                item->_file = path._local;
                keepUserFileWithPlaceholderName(item, path);
            }
        } else if (!typeChange && (unchangedLocally || localEntry.isDirectory)) {
            if (noServerEntry) {
                removeDownFromLocal();
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration
                || localEntry.type == ItemTypeVirtualFileDehydration) {
                item->_direction = SyncFileItem::Down;
                item->_instruction = TIDEL_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            } else if (serverModified) {
                // nothing changes
            } else if (dbEntry._inode != localEntry.inode) {
                item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
                item->_direction = SyncFileItem::Down;
            } else if (_discovery->settings()._syncOptions._vfs->needsMetadataUpdate(*item)) {
                item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
                item->_direction = SyncFileItem::Down;
            }
        } else if (!typeChange && mode == Vfs::Suffix && isPlaceholderType(dbEntry._type) && !localEntry.isVirtualFile
            && dbEntry._inode == localEntry.inode && dbEntry._modtime == localEntry.modtime && localEntry.size == 1) {
            // A suffix placeholder renamed to its plain name asks for its content.
            if (noServerEntry) {
                removeDownFromLocal();
                item->_type = ItemTypeFile;
            } else {
                item->_direction = SyncFileItem::Down;
                item->_instruction = TIDEL_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDownload;
                item->_previousSize = 1;
            }
        } else if (mode == Vfs::Suffix && isPlaceholderType(dbEntry._type) && noServerEntry) {
            // What the user made of a placeholder whose server file is gone is a
            // new file (or folder) of theirs: it goes up, as an edited hydrated
            // file would.
            qCInfo(lcDisco) << "The user's file at a placeholder's plain name, gone on the server:" << item->_file;
            _discovery->settings()._journal->deleteFileRecord(path._original);
            chopVirtualFileSuffix(path._original);
            item->_originalFile = path._original;
            item->_instruction = TIDEL_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Up;
            takeLocalValues();
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            // The record's permissions were the server file's: a new folder's
            // content is not judged by them.
            item->_remotePerm = RemotePermissions();
        } else if (!typeChange && !noServerEntry && !localEntry.isDirectory && recordsDehydrationUnderWay(dbEntry)) {
            // The content is only on the server: the record names the
            // placeholder a dehydration wrote, and the file at the plain name
            // is not that placeholder (nor the synced file unchanged). It is
            // the user's: kept as a conflict copy beside the server's
            // content, never uploaded over it.
            qCInfo(lcDisco) << "The user's file at the plain name of a dehydration under way:" << item->_file;
            processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        } else if (serverModified && !typeChange && serverStoresRecordedContent()) {
            // Another writer stored the recorded bytes again (a new ETag, the
            // journal's checksum): only the local edit is new, and it goes up.
            qCInfo(lcDisco) << "The server's new version holds the recorded content:" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Up;
            takeLocalValues();
        } else if (serverModified || (mode == Vfs::Suffix && isPlaceholderType(dbEntry._type))) {
            processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        } else if (typeChange) {
            item->_instruction = TIDEL_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Up;
            takeLocalValues();
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
        } else {
            item->_instruction = noServerEntry ? TIDEL_INSTRUCTION_NEW : TIDEL_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Up;
            takeLocalValues();
            if (path._original.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive)
                && dbEntry._fileSize == localEntry.size && !dbEntry._checksumHeader.isEmpty()
                && computeLocalChecksum(dbEntry._checksumHeader, _discovery->settings()._localFolder + path._local, item)
                && item->_checksumHeader == dbEntry._checksumHeader) {
                // Mail programs rewrite files without changing them.
                qCInfo(lcDisco) << "NOTE: Checksums are identical, file did not actually change: " << path._local;
                item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
            }
        }
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        return;
    }

    if (!serverEntry.name.isNull() && localEntry.isVirtualFile) {
        // A placeholder whose record is missing; the server side decided. Only
        // what holds a placeholder's content becomes the placeholder.
        ASSERT(item->_instruction == TIDEL_INSTRUCTION_UPDATE_METADATA);
        ASSERT(item->_type == ItemTypeVirtualFile);
        if (isVfsWithSuffix() && item->_type != ItemTypeVirtualFileDownload
            && !holdsPlaceholderContent(localEntry, path._local))
            keepUserDataInPlaceholderAsConflict(item, localEntry);
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        return;
    }
    if (serverModified) {
        processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        return;
    }

    item->_instruction = TIDEL_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Up;
    takeLocalValues();
    item->_type = localEntry.isDirectory ? ItemTypeDirectory
        : localEntry.isVirtualFile      ? ItemTypeVirtualFile
                                        : ItemTypeFile;
    processFileAnalyzeLocalMove(item, std::move(path), localEntry, serverEntry, recurseQueryServer);
}

void ProcessDirectoryJob::replacePlaceholderByServerFolder(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, QueryMode recurseQueryServer)
{
    // A user's file at the plain name beside the placeholder is theirs as well.
    // A macOS-mode placeholder is its plug-in's while it holds only the zeros written.
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    const bool holdsPlaceholder = settings._syncOptions._vfs->mode() == Vfs::Mac
        ? settings._syncOptions._vfs->isDehydratedPlaceholder(settings._localFolder + path._local, true)
        : holdsPlaceholderContent(localEntry, path._local);
    const bool hasUserData = localEntry.isVirtualFile ? !holdsPlaceholder : !localEntry.name.isNull() && !localEntry.isDirectory;
    qCInfo(lcDisco) << "The server's entry of a placeholder is now a folder:" << path._target
                    << (hasUserData ? "the placeholder holds data of its own" : "");
    // The item's original path keeps naming the placeholder: its propagation
    // removes it, or keeps the user's data in it as a conflict copy, and drops
    // its record before the folder takes the plain name.
    item->_instruction = hasUserData ? TIDEL_INSTRUCTION_CONFLICT : TIDEL_INSTRUCTION_TYPE_CHANGE;
    item->_direction = SyncFileItem::Down;
    item->_type = ItemTypeDirectory;
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;
    _hasModifiedChild = true;

    // Everything below the folder lives under its plain name.
    if (hasVirtualFileSuffix(path._original))
        chopVirtualFileSuffix(path._original);
    if (hasVirtualFileSuffix(path._local))
        chopVirtualFileSuffix(path._local);
    // A folder already made at the plain name (by a run that stopped before
    // its record was written) is listed; a placeholder has nothing below it.
    finishAnalysis(item, path, localEntry.isDirectory ? localEntry : LocalInfo(), serverEntry, recurseQueryServer);
}

bool ProcessDirectoryJob::computeLocalChecksum(const QByteArray &header, const QString &path,
    const SyncFileItemPtr &item)
{
    const QByteArray type = parseChecksumHeaderType(header);
    if (type.isEmpty())
        return false;
    const QByteArray checksum = ComputeChecksum::computeNowOnFile(path, type);
    if (checksum.isEmpty())
        return false;
    item->_checksumHeader = makeChecksumHeader(type, checksum);
    return true;
}

void ProcessDirectoryJob::processFileConflict(const SyncFileItemPtr &item, const PathTuple &path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;

    if (serverEntry.isDirectory && localEntry.isDirectory) {
        // Folders of the same path are merged.
        item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
        return;
    }

    // A placeholder's conflict is resolved by downloading.
    if (isPlaceholderType(dbEntry._type) || localEntry.isVirtualFile)
        item->_type = ItemTypeVirtualFileDownload;

    if (serverEntry.checksumHeader.isEmpty()) {
        // Without a checksum, equal size and time count as equal content only on
        // the folder's first sync, for copies made by hand on both sides. Later,
        // two edits (since a record, of a file new on both sides, of a renamed
        // synced file) can meet in size and second by chance: the download
        // compares the contents.
        const bool sizeAndTimeProveContent = _discovery->isFirstSync() && !dbEntry.isValid();
        const bool isConflict = !sizeAndTimeProveContent || serverEntry.size != localEntry.size
            || serverEntry.modtime != localEntry.modtime;
        if (isConflict) {
            item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
            item->_direction = SyncFileItem::None;
        } else {
            item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        }
        return;
    }

    const SyncJournalDb::UploadInfo up = _discovery->settings()._journal->getUploadInfo(path._original);
    if (up._valid && up._contentChecksum == serverEntry.checksumHeader) {
        // An upload of this file reached the server, but its answer was lost.
        const bool unchangedSinceUpload = up._modtime == localEntry.modtime && up._size == localEntry.size;
        item->_instruction = unchangedSinceUpload ? TIDEL_INSTRUCTION_NONE : TIDEL_INSTRUCTION_SYNC;
        item->_direction = SyncFileItem::Up;
        if (!unchangedSinceUpload) {
            // The file changed since: what goes up is described by the local
            // file, never by the server's version (its checksum least of all).
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_creationTime = localEntry.creationTime;
            item->_modtime = localEntry.modtime;
        }

        // A metadata update would store the local size and time; the journal
        // needs the server's values.
        SyncJournalFileRecord record;
        if (_discovery->settings()._journal->getFileRecord(path._original.toUtf8(), &record)) {
            record._path = path._original.toUtf8();
            record._etag = serverEntry.etag;
            record._fileId = serverEntry.fileId;
            record._creationTime = serverEntry.creationTime;
            record._modtime = serverEntry.modtime;
            record._fileSize = serverEntry.size;
            record._remotePerm = serverEntry.remotePerm;
            record._checksumHeader = serverEntry.checksumHeader;
            record._type = item->_type;
            // The upload may have replaced a folder: nothing of it stays recorded.
            if (!item->isDirectory())
                _discovery->settings()._journal->deleteFileRecord(path._original, true);
            _discovery->settings()._journal->setFileRecord(record);
        }
        return;
    }

    // The download compares the contents later.
    item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
    item->_direction = SyncFileItem::None;
}

} // namespace LNT
