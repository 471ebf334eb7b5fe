// What a directory job starts from: its paths, its pin state, the journal's
// pin-state requests and the placeholder names every phase works with. The
// phases themselves are in processdirectoryjob_*.cpp: listing and merge,
// server side, local side, local moves, finalisation.

#include "processdirectoryjob.h"

#include "asserts.h"
#include "discoveryphase.h"
#include "filesystem.h"
#include "processdirectoryjob_p.h"
#include "syncjournaldb.h"
#include "tidel_vio_local.h"
#include "vfs.h"

#include <QFile>

namespace LNT {

Q_LOGGING_CATEGORY(lcDisco, "sync.discovery", QtInfoMsg)

QDebug operator<<(QDebug debug, const RemotePermissions &permissions)
{
    debug << permissions.toString().constData();
    return debug;
}

ProcessDirectoryJob::PathTuple ProcessDirectoryJob::PathTuple::addName(const QString &name) const
{
    PathTuple result;
    result._original = childPath(_original, name);
    // Paths that equal the original share its string.
    const auto child = [this, &name, &result](const QString &parentPath) {
        return parentPath == _original ? result._original : childPath(parentPath, name);
    };
    result._target = child(_target);
    result._server = child(_server);
    result._local = child(_local);
    return result;
}

ProcessDirectoryJob::ProcessDirectoryJob(DiscoveryPhase *discovery, PinState basePinState, QObject *parent)
    : QObject(parent)
    , _discovery(discovery)
{
    qRegisterMetaType<ProcessDirectoryJob::QueryMode>("LNT::ProcessDirectoryJob::QueryMode");
    computePinState(basePinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode queryLocal,
    QueryMode queryServer, ProcessDirectoryJob *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _serverQueryMode(queryServer)
    , _localQueryMode(queryLocal)
    , _discovery(parent->_discovery)
    , _folderPath(path)
{
    computePinState(parent->_pinState);
}

ProcessDirectoryJob::~ProcessDirectoryJob()
{
    // A job deleted while its server listing runs (a cancelled removal, the end
    // of the run) gives its share back, so that the count stays true.
    abortServerListing();
}

void ProcessDirectoryJob::restoreFromServerInstead(const QString &reason)
{
    _dirItem->_instruction = TIDEL_INSTRUCTION_NEW;
    _dirItem->_direction = SyncFileItem::Down;
    _dirItem->_isRestoration = true;
    _dirItem->_errorString = reason;
    if (_serverQueryMode == ParentNotChanged)
        _serverQueryMode = NormalQuery;
}

void ProcessDirectoryJob::computePinState(PinState parentState)
{
    _pinState = parentState;
    if (_localQueryMode == ParentDontExist)
        return;
    if (const auto state = _discovery->settings()._syncOptions._vfs->pinState(_folderPath._local))
        _pinState = *state;
}

void ProcessDirectoryJob::setupDbPinStateActions(SyncJournalFileRecord &record)
{
    const Vfs::Mode mode = _discovery->settings()._syncOptions._vfs->mode();
    if (mode != Vfs::Suffix && mode != Vfs::WinCfApi && mode != Vfs::Mac)
        return;
    PinState pinState = _pinState;
    const auto stored = _discovery->settings()._journal->internalPinStates().rawForPath(record._path);
    if (stored && *stored != PinState::FromParent)
        pinState = *stored;
    if (record._type == ItemTypeVirtualFile && pinState == PinState::KeepLocal && !record._hydrating)
        record._type = ItemTypeVirtualFileDownload;
    if (record._type == ItemTypeFile && pinState == PinState::CloudOnly)
        record._type = ItemTypeVirtualFileDehydration;
}

void ProcessDirectoryJob::dbError()
{
    _discovery->reportFatalError(tr("Error while reading the database"));
}

bool ProcessDirectoryJob::isVfsWithSuffix() const
{
    return _discovery->settings()._syncOptions._vfs->mode() == Vfs::Suffix;
}

void ProcessDirectoryJob::chopVirtualFileSuffix(QString &str) const
{
    if (!isVfsWithSuffix())
        return;
    const bool hasSuffix = hasVirtualFileSuffix(str);
    ASSERT(hasSuffix);
    if (hasSuffix)
        str.chop(_discovery->settings()._syncOptions._vfs->fileSuffix().size());
}

void ProcessDirectoryJob::addVirtualFileSuffix(QString &str) const
{
    str.append(_discovery->settings()._syncOptions._vfs->fileSuffix());
}

bool ProcessDirectoryJob::hasVirtualFileSuffix(const QString &str) const
{
    if (!isVfsWithSuffix())
        return false;
    return str.endsWith(_discovery->settings()._syncOptions._vfs->fileSuffix());
}

bool ProcessDirectoryJob::holdsPlaceholderContent(const LocalInfo &localEntry, const QString &localPath) const
{
    // The size rules out most user files without reading them.
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    return localEntry.size == 1 && settings._syncOptions._vfs->isDehydratedPlaceholder(settings._localFolder + localPath, false);
}

bool ProcessDirectoryJob::isPlaceholderOfRecord(const LocalInfo &localEntry, const QString &localPath,
    const SyncJournalFileRecord &record) const
{
    if (localEntry.isDirectory || localEntry.isSymLink)
        return false;
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    switch (settings._syncOptions._vfs->mode()) {
    case Vfs::Mac:
        // A placeholder keeps its record's size: another size is another file,
        // or zeros the user wrote.
        return localEntry.size == record._fileSize
            && settings._syncOptions._vfs->isDehydratedPlaceholder(settings._localFolder + localPath, true);
    case Vfs::Suffix:
        return localEntry.isVirtualFile ? holdsPlaceholderContent(localEntry, localPath)
                                        : localEntry.size == 1 && localEntry.modtime == record._modtime;
    default:
        return true;
    }
}

void ProcessDirectoryJob::keepUserFileWithPlaceholderName(const SyncFileItemPtr &item, const PathTuple &path)
{
    qCWarning(lcDisco) << "Not a placeholder, kept and not uploaded:" << path._local;
    item->_instruction = TIDEL_INSTRUCTION_IGNORE;
    item->_direction = SyncFileItem::None;
    item->_errorString = tr("The name ends in the placeholder suffix \"%1\", so the file is not uploaded in this mode; "
                            "rename it to have it synced.")
                             .arg(_discovery->settings()._syncOptions._vfs->fileSuffix());
    // Its folder must not be removed with it.
    _hasIgnoredChild = true;
}

void ProcessDirectoryJob::keepUserDataInPlaceholderAsConflict(const SyncFileItemPtr &item, const LocalInfo &localEntry)
{
    item->_type = ItemTypeVirtualFile;
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;
    if (localEntry.size == 0) {
        qCWarning(lcDisco) << "An empty file at a placeholder's name, writing the placeholder again:" << item->_file;
        item->_instruction = TIDEL_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        return;
    }
    qCWarning(lcDisco) << "The placeholder holds data of its own, keeping it as a conflict copy:" << item->_file;
    item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
    item->_direction = SyncFileItem::None;
}

bool ProcessDirectoryJob::isInterruptedDehydration(const LocalInfo &localEntry, const SyncJournalFileRecord &record,
    const QString &localPath) const
{
    // The listing gives a placeholder the entry of its plain name only while no
    // local file has that name: the full file the record names is gone. What
    // the user wrote into the placeholder since is theirs, as in any
    // placeholder; only the synced file itself renamed to the placeholder's
    // name is a dehydration asked for by name.
    if (!isVfsWithSuffix() || !record.isValid()
        || (record._type != ItemTypeFile && record._type != ItemTypeVirtualFileDehydration)
        || hasVirtualFileSuffix(QString::fromUtf8(record._path)))
        return false;
    // The user may have renamed the placeholder to the plain name, over the
    // file or after it went: it is known by its inode.
    if (!localEntry.isVirtualFile)
        return isPlaceholderOfHydratedRecord(localEntry, record);
    const bool syncedFileRenamed = localEntry.size == record._fileSize && localEntry.modtime == record._modtime;
    return holdsPlaceholderContent(localEntry, localPath) || !syncedFileRenamed;
}

bool ProcessDirectoryJob::isPlaceholderOfHydratedRecord(const LocalInfo &localEntry, const SyncJournalFileRecord &record) const
{
    if (!isVfsWithSuffix() || !record.isValid() || localEntry.name.isNull() || localEntry.isVirtualFile
        || localEntry.isDirectory || localEntry.isSymLink || localEntry.inode != record._inode
        || (record._type != ItemTypeFile && record._type != ItemTypeVirtualFileDehydration)
        || hasVirtualFileSuffix(QString::fromUtf8(record._path)))
        return false;
    // Its one byte and the time it was written with; a synced file of one
    // byte unchanged is that file.
    if (localEntry.size == 1 && localEntry.modtime == record._modtime && record._fileSize != 1)
        return true;
    // Written into since: only a record that the dehydration gave its
    // placeholder's inode (its stored type says so) names a placeholder. A
    // file pinned online-only reads as one to dehydrate without that.
    return recordsDehydrationUnderWay(record);
}

bool ProcessDirectoryJob::recordsDehydrationUnderWay(const SyncJournalFileRecord &record) const
{
    if (!isVfsWithSuffix() || !record.isValid() || record._type != ItemTypeVirtualFileDehydration)
        return false;
    SyncJournalFileRecord stored;
    return _discovery->settings()._journal->getFileRecord(record._path, &stored) && stored.isValid()
        && stored._type == ItemTypeVirtualFileDehydration && stored._inode == record._inode;
}

bool ProcessDirectoryJob::isSyncedFileMovedOverRecord(const LocalInfo &localEntry, const SyncJournalFileRecord &record) const
{
    if (localEntry.isDirectory || localEntry.inode == 0 || record._inode == 0 || localEntry.inode == record._inode)
        return false;
    SyncJournalFileRecord other;
    if (!_discovery->settings()._journal->getFileRecordByInode(localEntry.inode, &other) || !other.isValid()
        || other._path == record._path || other._type == ItemTypeDirectory)
        return false;
    // A second link to the same file leaves it where it was recorded.
    const QString otherLocalPath = _discovery->settings()._localFolder
        + _discovery->adjustRenamedPath(QString::fromUtf8(other._path), SyncFileItem::Up);
    tidel_file_stat_t stat;
    return tidel_vio_local_stat(otherLocalPath.toUtf8().constData(), &stat) != 0 || stat.inode != localEntry.inode;
}

bool ProcessDirectoryJob::finishInterruptedDehydration(PathTuple &path, const LocalInfo &localEntry,
    SyncJournalFileRecord &record)
{
    QString placeholderPath = QString::fromUtf8(record._path);
    addVirtualFileSuffix(placeholderPath);
    qCInfo(lcDisco) << "Completing the interrupted dehydration of" << QString::fromUtf8(record._path);

    SyncJournalFileRecord placeholder = record;
    placeholder._path = placeholderPath.toUtf8();
    placeholder._type = ItemTypeVirtualFile;
    placeholder._inode = localEntry.inode;
    return moveRecordOfInterruptedStep(path, record, placeholder);
}

bool ProcessDirectoryJob::moveRecordOfInterruptedStep(PathTuple &path, SyncJournalFileRecord &record,
    const SyncJournalFileRecord &moved)
{
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    const QString fromPath = QString::fromUtf8(record._path);
    const QString toPath = QString::fromUtf8(moved._path);
    const auto fromPin = settings._journal->internalPinStates().rawForPath(record._path);
    const auto toPin = settings._journal->internalPinStates().rawForPath(moved._path);
    if (!settings._journal->setFileRecord(moved) || !settings._journal->deleteFileRecord(fromPath)) {
        dbError();
        return false;
    }
    // As the step itself would have done: the old name's own pin state goes
    // to the new one, unless the user pinned that since.
    if (fromPin && *fromPin != PinState::FromParent) {
        if (!toPin || *toPin == PinState::FromParent)
            settings._syncOptions._vfs->setPinState(toPath, *fromPin);
        settings._syncOptions._vfs->setPinState(fromPath, PinState::FromParent);
    }

    record = moved;
    setupDbPinStateActions(record);
    path._original = toPath;
    return true;
}

bool ProcessDirectoryJob::isInterruptedHydration(const LocalInfo &localEntry, const SyncJournalFileRecord &record,
    const QString &localPath) const
{
    if (!isVfsWithSuffix() || !record.isValid() || !isPlaceholderType(record._type) || localEntry.name.isNull()
        || localEntry.isVirtualFile || localEntry.isDirectory || localEntry.isSymLink
        || hasVirtualFileSuffix(localPath))
        return false;
    // The placeholder itself (its inode), renamed by the user over the
    // download, is never the download, which came as a file of its own:
    // untouched it asks for the content again, and what the user typed into
    // it is theirs.
    if (localEntry.inode == record._inode)
        return false;
    // The download names its temporary file in the journal before it creates
    // it and forgets it only once the record is written: a row whose file is
    // gone was renamed into place.
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    const SyncJournalDb::DownloadInfo download = settings._journal->getDownloadInfo(localPath);
    if (!download._valid || download._tmpfile.isEmpty() || FileSystem::fileExists(settings._localFolder + download._tmpfile))
        return false;
    // The row says what landed, written right before the rename: the file of
    // that name is the download, or the user's edit of it since. Not a copy
    // of the placeholder put over it: the placeholder's byte is no edit of
    // the server's content, and never goes up.
    if (download.hasLanded())
        return download._landedSize == 1 || !isCopyOfRecordedPlaceholder(localEntry, record, localPath);
    // A download that failed removes its temporary file too and keeps the row;
    // the placeholder then stays, and a file the user puts beside it is theirs,
    // not the server's. Only the download itself, put in place right before
    // the placeholder's removal, is still the server's version.
    if (!FileSystem::fileExists(settings._localFolder + QString::fromUtf8(record._path)))
        return true;
    return localEntry.size == record._fileSize && localEntry.modtime == record._modtime;
}

bool ProcessDirectoryJob::isCopyOfRecordedPlaceholder(const LocalInfo &localEntry, const SyncJournalFileRecord &record,
    const QString &localPath) const
{
    if (localEntry.size != 1)
        return false;
    // The placeholder is known by its content only under its own name.
    const QString root = _discovery->settings()._localFolder;
    const QString placeholderPath = root + QString::fromUtf8(record._path);
    if (!hasVirtualFileSuffix(placeholderPath) || !_discovery->settings()._syncOptions._vfs->isDehydratedPlaceholder(placeholderPath, false))
        return false;
    QFile copy(root + localPath);
    QFile placeholder(placeholderPath);
    char copyByte = 0;
    char placeholderByte = 0;
    return copy.open(QIODevice::ReadOnly) && placeholder.open(QIODevice::ReadOnly) && copy.read(&copyByte, 1) == 1
        && placeholder.read(&placeholderByte, 1) == 1 && copyByte == placeholderByte;
}

bool ProcessDirectoryJob::finishInterruptedHydration(PathTuple &path, const LocalInfo &localEntry,
    SyncJournalFileRecord &record)
{
    QString fullPath = QString::fromUtf8(record._path);
    chopVirtualFileSuffix(fullPath);
    qCInfo(lcDisco) << "Completing the interrupted hydration of" << fullPath;

    // The record keeps the version the placeholder stood for, or the one
    // the download's row says landed: the file is compared with it like any
    // synced file, so that an edit made since goes up and a server change
    // comes down.
    // A placeholder no longer at its name was moved by the user: its byte
    // must not go up from where it is now.
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    if (!FileSystem::fileExists(settings._localFolder + QString::fromUtf8(record._path)))
        _discovery->recordPlaceholderOfEndedHydration(record._inode);

    SyncJournalFileRecord full = record;
    full._path = fullPath.toUtf8();
    full._type = ItemTypeFile;
    full._inode = localEntry.inode;
    full._hydrating = false;
    // What landed is the version the download's row names, as it was before
    // the rename: the server's answer proved it.
    const SyncJournalDb::DownloadInfo download = _discovery->settings()._journal->getDownloadInfo(fullPath);
    if (download._valid && download.hasLanded()) {
        full._etag = download._etag;
        full._fileSize = download._landedSize;
        full._modtime = download._landedModtime;
        full._checksumHeader = download._landedChecksum;
    }
    if (!moveRecordOfInterruptedStep(path, record, full))
        return false;
    _discovery->settings()._journal->setDownloadInfo(fullPath, SyncJournalDb::DownloadInfo());
    return true;
}

bool ProcessDirectoryJob::isVfsWin() const
{
    return _discovery->settings()._syncOptions._vfs->mode() == Vfs::WinCfApi;
}

bool ProcessDirectoryJob::isVfsMac() const
{
    return _discovery->settings()._syncOptions._vfs->mode() == Vfs::Mac;
}

} // namespace LNT
