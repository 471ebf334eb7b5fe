// Listing and merge: which entries a directory has. The server listing, the
// local listing and the journal's records are merged by name; each name is
// then left out as excluded, handled as part of the selective-sync black list,
// or made into one sync item and handed to the analysis.

#include "processdirectoryjob.h"

#include "asserts.h"
#include "discoveryphase.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "processdirectoryjob_p.h"
#include "syncjournaldb.h"
#include "threadhandoff.h"
#include "vfs.h"

#include <QMap>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

namespace LNT {

namespace {

    QString trueOrFalse(bool value)
    {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    }

    /// What the server's invalid-name rule found in `fileName`: the one character it
    /// matched, a period ending the name, or (a longer match) the name as a whole.
    QString serverRefusedNameText(const QString &fileName, const QRegularExpression &pattern)
    {
        const QRegularExpressionMatch match = pattern.match(fileName);
        if (match.hasMatch() && match.capturedLength() == 1) {
            if (match.captured() == QLatin1String(".") && match.capturedEnd() == fileName.size())
                return ProcessDirectoryJob::tr("The server does not allow file names ending with a period. "
                                               "Please rename the affected file.");
            return ProcessDirectoryJob::tr("The server does not allow the character '%1' in file names. "
                                           "Please rename the affected file.")
                .arg(match.captured());
        }
        return ProcessDirectoryJob::tr("The server does not allow this file name. Please rename the affected file.");
    }

} // namespace

void ProcessDirectoryJob::start()
{
    // A move source kept on the server has lost its record: only the listing
    // of its folder brings it back here.
    if (_serverQueryMode == ParentNotChanged && _dirItem && _discovery->holdsKeptMoveSource(_folderPath._original))
        _serverQueryMode = NormalQuery;
    qCInfo(lcDisco) << "STARTING" << _folderPath._server << _serverQueryMode << _folderPath._local << _localQueryMode;

    if (_serverQueryMode == NormalQuery)
        _serverListing = startAsyncServerQuery();
    else
        _serverQueryDone = true;

    if (_localQueryMode == NormalQuery) {
        const auto shouldDiscoverLocally = [this](const QString &path) {
            const auto &askEngine = _discovery->settings()._shouldDiscoverLocally;
            return !askEngine || askEngine(path);
        };
        // A renamed directory is also looked at when its old path was touched.
        if (shouldDiscoverLocally(_folderPath._local)
            || (_folderPath._local != _folderPath._original && shouldDiscoverLocally(_folderPath._original))) {
            startAsyncLocalQuery();
        } else {
            _localQueryMode = ParentNotChanged;
            _localQueryDone = true;
        }
    } else {
        _localQueryDone = true;
    }

    if (_localQueryDone && _serverQueryDone)
        process();
}

DiscoverySingleDirectoryJob *ProcessDirectoryJob::startAsyncServerQuery()
{
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    auto serverJob = new DiscoverySingleDirectoryJob(settings._account, settings._remoteFolder + _folderPath._server, this);
    if (!_dirItem)
        serverJob->setIsRootPath(true);
    connect(serverJob, &DiscoverySingleDirectoryJob::etag, this, &ProcessDirectoryJob::etag);
    _discovery->beginListing();
    ++_pendingAsyncCount;
    connect(serverJob, &DiscoverySingleDirectoryJob::finished, this, &ProcessDirectoryJob::serverListingFinished);
    connect(serverJob, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this,
        [this](RemotePermissions permissions) { _directoryPermissions = permissions; });
    serverJob->start();
    return serverJob;
}

void ProcessDirectoryJob::serverListingFinished(const HttpResult<QList<RemoteInfo>> &result)
{
    _discovery->endListing();
    --_pendingAsyncCount;
    const QByteArray dataFingerprint = _serverListing ? _serverListing->dataFingerprint() : QByteArray();
    _serverListing.clear();

    if (!result) {
        const HttpError &error = result.error();
        qCWarning(lcDisco) << "Server error in directory" << _folderPath._server << error.code;
        const bool ignorable = error.code == 403 || error.code == 404 || error.code == 500 || error.code == 503;
        if (_dirItem && ignorable) {
            // The code stays with the item: a caller can tell a folder the
            // server failed to list from one it may not see.
            _dirItem->_httpErrorCode = error.code;
            const QString removedFolder = outermostFolderToRemove();
            if (!removedFolder.isEmpty()) {
                // What the server holds here is unknown, another client's new
                // files among it: the removal would take them unseen. The
                // folders up to it stay (see finishJob), and the run fails;
                // the next one lists the folder again (no retry delay).
                _dirItem->_status = SyncFileItem::SoftError;
                finishUnlisted(TIDEL_INSTRUCTION_ERROR,
                    tr("The server did not list this folder (%1), so \"%2\" is not removed on the server yet")
                        .arg(error.message, removedFolder));
                return;
            }
            if (_dirItem->_instruction == TIDEL_INSTRUCTION_RENAME) {
                // Ignoring a folder that moves leaves the move undone: its
                // source stays on one side and its target on the other, and
                // no removal of a folder above the source may take it. The
                // run fails naming it; the next one lists the folder again.
                _discovery->keepSourceOfUndoneMove(_dirItem->_file);
                _dirItem->_status = SyncFileItem::SoftError;
                finishUnlisted(TIDEL_INSTRUCTION_ERROR,
                    tr("The server did not list this folder (%1), so its move from \"%2\" to \"%3\" is not made yet")
                        .arg(error.message, _dirItem->_file, _dirItem->_renameTarget));
                return;
            }
            finishAsIgnored(error.message);
            return;
        }
        QString message = error.message;
        if (!_dirItem && error.code == 404) {
            // The server's text names only the URL; what it means for the sync is
            // that the folder it was set up for is not there.
            QString remoteFolder = _discovery->settings()._remoteFolder;
            if (remoteFolder.size() > 1 && remoteFolder.endsWith(QLatin1Char('/')))
                remoteFolder.chop(1);
            message += tr(". The folder \"%1\" does not exist on the server").arg(remoteFolder);
        }
        _discovery->reportFatalError(tr("Server replied with an error while reading directory '%1' : %2")
                                        .arg(_folderPath._server, message));
        return;
    }

    _serverEntries = *result;
    _serverQueryDone = true;
    _discovery->recordDataFingerprint(dataFingerprint);
    if (_localQueryDone)
        process();
}

void ProcessDirectoryJob::startAsyncLocalQuery()
{
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    auto localJob = new DiscoverySingleLocalDirectoryJob(
        settings._localFolder, _folderPath._local, settings._syncOptions._vfs.data());
    _discovery->beginListing();
    ++_pendingAsyncCount;
    _localListingRunning = true;
    // The listing emits on a pool thread: these connections are queued, each
    // through the hand-off that shows a thread checker the emission before
    // its receipt.
    const auto handoff = std::make_shared<QueuedSignalHandoff>();
    DiscoveryPhase *discovery = _discovery;
    connectThroughHandoff(localJob, &DiscoverySingleLocalDirectoryJob::itemDiscovered, discovery, handoff,
        [discovery](const SyncFileItemPtr &item) { discovery->reportItem(item); });
    connectThroughHandoff(localJob, &DiscoverySingleLocalDirectoryJob::childIgnored, this, handoff,
        [this](bool ignored) { _hasIgnoredChild = ignored; });
    connectThroughHandoff(localJob, &DiscoverySingleLocalDirectoryJob::finishedFatalError, this, handoff,
        [this](const QString &message) { localListingFatalError(message); });
    connectThroughHandoff(localJob, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, this, handoff,
        [this](const QString &message) { localListingNonFatalError(message); });
    connectThroughHandoff(localJob, &DiscoverySingleLocalDirectoryJob::finishedUnreadable, this, handoff,
        [this](const QString &message) { localListingUnreadable(message); });
    connectThroughHandoff(localJob, &DiscoverySingleLocalDirectoryJob::finished, this, handoff,
        [this](const QList<LocalInfo> &entries) { localListingFinished(entries); });
    _discovery->startLocalListing(localJob);
}

bool ProcessDirectoryJob::endLocalListing()
{
    _discovery->endListing();
    --_pendingAsyncCount;
    _localListingRunning = false;
    if (!_finishWhenLocalListingDone)
        return false;
    _pendingAsyncCount = -1;
    emit finished();
    return true;
}

void ProcessDirectoryJob::localListingFinished(const QList<LocalInfo> &entries)
{
    if (endLocalListing())
        return;
    _localEntries = entries;
    _localQueryDone = true;
    if (_serverQueryDone)
        process();
}

void ProcessDirectoryJob::localListingFatalError(const QString &message)
{
    if (endLocalListing())
        return;
    abortServerListing();
    _discovery->reportFatalError(message);
}

void ProcessDirectoryJob::localListingNonFatalError(const QString &message)
{
    if (endLocalListing())
        return;
    if (_dirItem) {
        finishAsIgnored(message);
        return;
    }
    _discovery->reportFatalError(message);
}

void ProcessDirectoryJob::localListingUnreadable(const QString &message)
{
    if (endLocalListing())
        return;
    if (!_dirItem) {
        _discovery->reportFatalError(message);
        return;
    }
    // Nothing of what lies below is known here: nothing below is removed on
    // either side, and a folder holding it is not removed either.
    _dirItem->_status = SyncFileItem::NormalError;
    _hasIgnoredChild = true;
    finishUnlisted(TIDEL_INSTRUCTION_ERROR, message);
}

void ProcessDirectoryJob::abortServerListing()
{
    if (!_serverListing)
        return;
    DiscoverySingleDirectoryJob *listing = _serverListing.data();
    _serverListing.clear();
    listing->disconnect(this);
    listing->abort();
    _discovery->endListing();
    --_pendingAsyncCount;
}

void ProcessDirectoryJob::finishAsIgnored(const QString &errorText)
{
    finishUnlisted(TIDEL_INSTRUCTION_IGNORE, errorText);
}

QString ProcessDirectoryJob::outermostFolderToRemove() const
{
    QString outermost;
    for (auto job = this; job && job->_dirItem; job = qobject_cast<const ProcessDirectoryJob *>(job->parent())) {
        if (job->removesServerFolder())
            outermost = job->_dirItem->_file;
    }
    return outermost;
}

bool ProcessDirectoryJob::removesServerFolder() const
{
    // A folder removed here, or replaced here by a file.
    const SyncFileItem &item = *_dirItem;
    return item._direction == SyncFileItem::Up
        && (item._instruction == TIDEL_INSTRUCTION_REMOVE
            || (item._instruction == TIDEL_INSTRUCTION_TYPE_CHANGE && !item.isDirectory()));
}

void ProcessDirectoryJob::finishUnlisted(tidel_instructions_e instruction, const QString &errorText)
{
    abortServerListing();
    _dirItem->_instruction = instruction;
    _dirItem->_errorString = errorText;
    // What lies below is unknown: no folder above may be removed with it.
    _hasUnlistedContent = true;
    // Nothing below was looked at: the folders above must not store the
    // server's etags of this run, which would vouch for what lies below and
    // keep the next run from listing it. A folder the server moved is below
    // its new parent there, and its item still names the old path.
    SyncJournalDb *journal = _discovery->settings()._journal;
    journal->schedulePathForRemoteDiscovery(_folderPath._server.toUtf8());
    if (_dirItem->_file != _folderPath._server)
        journal->schedulePathForRemoteDiscovery(_dirItem->_file.toUtf8());
    if (_localListingRunning) {
        // The local listing cannot be stopped; its result is dropped when it comes.
        _finishWhenLocalListingDone = true;
        return;
    }
    _pendingAsyncCount = -1;
    emit finished();
}

void ProcessDirectoryJob::process()
{
    ASSERT(_localQueryDone && _serverQueryDone);

    // The listing tells afresh whether the server holds entries this client
    // does not sync; a local removal of the folder must then spare them.
    if (_dirItem && _serverQueryMode == NormalQuery)
        _dirItem->_serverHasIgnoredFiles = false;

    // Case-sensitive name order, whatever the file system.
    QMap<QString, Entries> entries;
    for (auto &serverEntry : _serverEntries) {
        const QString name = serverEntry.name;
        entries[name].serverEntry = std::move(serverEntry);
    }
    _serverEntries.clear();

    const QString directoryPrefix = _folderPath._original.isEmpty() ? QString() : _folderPath._original + QLatin1Char('/');
    const bool listed = _discovery->settings()._journal->listFilesInPath(_folderPath._original.toUtf8(),
        [&](const SyncJournalFileRecord &record) {
            QString name = QString::fromUtf8(record._path).mid(directoryPrefix.size());
            if (isPlaceholderType(record._type) && isVfsWithSuffix())
                chopVirtualFileSuffix(name);
            SyncJournalFileRecord &copy = entries[name].journalRecord;
            copy = record;
            setupDbPinStateActions(copy);
        });
    if (!listed) {
        dbError();
        return;
    }

    for (const auto &localEntry : std::as_const(_localEntries))
        entries[localEntry.name].localEntry = localEntry;

    if (isVfsWithSuffix()) {
        // A placeholder "x.suffix" stands for the entry "x".
        for (const auto &localEntry : std::as_const(_localEntries)) {
            if (!localEntry.isVirtualFile)
                continue;
            Entries &withSuffix = entries[localEntry.name];
            const bool hasOtherSource = !withSuffix.serverEntry.name.isNull() || withSuffix.journalRecord.isValid();
            QString plainName = localEntry.name;
            chopVirtualFileSuffix(plainName);
            Entries &plain = entries[plainName];
            if (!plain.localEntry.name.isNull()) {
                // A real file of the plain name exists: the placeholder stays
                // separate. When that file is dehydrated in this run, the
                // dehydration takes the name: a placeholder is taken up, a
                // user's file kept as a conflict copy.
                if (!hasOtherSource && plain.journalRecord._type == ItemTypeVirtualFileDehydration
                    && !plain.serverEntry.name.isNull() && !plain.localEntry.isDirectory)
                    entries.remove(localEntry.name);
                else if (!hasOtherSource)
                    withSuffix.nameOverride = plainName;
            } else {
                plain.localEntry = withSuffix.localEntry;
                withSuffix.localEntry = LocalInfo();
                if (!hasOtherSource)
                    entries.remove(localEntry.name);
            }
        }
    }
    _localEntries.clear();

    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString &name = it.key();
        const Entries &e = it.value();
        PathTuple path = _folderPath.addName(e.nameOverride.isEmpty() ? name : e.nameOverride);

        if (isVfsWithSuffix()) {
            if (e.journalRecord.isValid())
                path._original = QString::fromUtf8(e.journalRecord._path);
            else if (e.localEntry.isVirtualFile)
                path._original = childPath(_folderPath._original, e.localEntry.name);
            if (!e.localEntry.name.isNull())
                path._local = childPath(_folderPath._local, e.localEntry.name);
            else if (isPlaceholderType(e.journalRecord._type))
                addVirtualFileSuffix(path._local);
        }

        const bool isHidden = e.localEntry.isHidden
            || (name.startsWith(QLatin1Char('.')) && name != QLatin1String(".sys.admin#recall#"));
        const bool onServer = !e.serverEntry.name.isNull();
        if (handleExcluded(path._target, e.localEntry.name, e.localEntry.isDirectory || e.serverEntry.isDirectory,
                isHidden, e.localEntry.isSymLink, onServer)) {
            if (onServer)
                markServerHasIgnoredFiles();
            continue;
        }

        if (_serverQueryMode == InBlackList || _discovery->isInSelectiveSyncBlackList(path._original)) {
            if (onServer)
                markServerHasIgnoredFiles();
            processBlacklisted(path, e.localEntry, e.journalRecord);
            continue;
        }
        SyncJournalFileRecord record = e.journalRecord;
        if (isInterruptedDehydration(e.localEntry, record, path._local)
            && !finishInterruptedDehydration(path, e.localEntry, record))
            return;
        if (isInterruptedHydration(e.localEntry, record, path._local)
            && !finishInterruptedHydration(path, e.localEntry, record))
            return;
        processFile(std::move(path), e.localEntry, e.serverEntry, record);
    }

    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
}

bool ProcessDirectoryJob::removeLeftTemporaryPlaceholder(const QString &localName) const
{
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    Vfs &vfs = *settings._syncOptions._vfs;
    if (!vfs.isTemporaryPlaceholderName(localName))
        return false;
    // A file of the user's that only looks like one is theirs: it is synced or
    // reported like any other, and keeps its folder.
    const QString path = settings._localFolder + childPath(_folderPath._local, localName);
    if (!vfs.isLeftTemporaryPlaceholder(path))
        return false;
    QString error;
    if (FileSystem::remove(path, &error))
        qCInfo(lcDisco) << "Removed what a cut placeholder write left:" << path;
    else
        qCWarning(lcDisco) << "Could not remove what a cut placeholder write left:" << path << error;
    return true;
}

bool ProcessDirectoryJob::handleExcluded(const QString &path, const QString &localName, bool isDirectory,
    bool isHidden, bool isSymlink, bool onServer)
{
    // What a placeholder write cut short left (no write runs while discovery
    // does) is the plug-in's own, whatever the exclusion lists say: never
    // uploaded, removed here as a download's leftover is, also when no write
    // takes it up.
    if (!localName.isEmpty() && removeLeftTemporaryPlaceholder(localName)) {
        _discovery->reportSilentlyExcluded(path);
        return true;
    }
    const DiscoveryPhase::Settings &settings = _discovery->settings();
    int code = settings._excludes->traversalPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile);
    bool invalidByPattern = false;
    // Set when this job rather than the exclusion lists silenced the entry.
    bool silencedHere = false;
    if (code == ExclusionNone) {
        const QRegularExpression &invalidPattern = settings._invalidFilenamePattern;
        if (!invalidPattern.pattern().isEmpty() && path.contains(invalidPattern)) {
            code = ExclusionInvalidChar;
            invalidByPattern = true;
        } else if (isSymlink && (!onServer || (settings._skipHiddenFiles && isHidden))) {
            // A link of the user's own stays here unnamed. One at a name the
            // server has keeps the server's entry from arriving: it is named
            // (below), and nothing is written through it.
            code = ExclusionSilent;
            silencedHere = true;
        } else if (settings._skipHiddenFiles && isHidden) {
            code = ExclusionSilent;
            silencedHere = true;
        } else if (!localName.isEmpty() && settings._serverBlacklistedFiles.contains(localName)) {
            code = ExclusionServerBlacklisted;
        }
    }

    // Names are UTF-8 on this platform whatever the locale; other local
    // encodings may not hold every name.
    QTextCodec *localCodec = QTextCodec::codecForLocale();
    if (localCodec && localCodec->mibEnum() != 106) {
        QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
        const QByteArray encoded = localCodec->fromUnicode(path.constData(), int(path.size()), &state);
        if (encoded.contains('\0')) {
            qCWarning(lcDisco) << "Cannot encode " << path << " to local encoding " << localCodec->name();
            code = ExclusionCannotEncode;
            silencedHere = false;
        }
    }

    if (code == ExclusionNone && !isSymlink)
        return false;

    if (code == ExclusionSilent || code == ExclusionListNoWarning) {
        // A link or a skipped hidden entry the user keeps locally must keep its
        // folder from being removed, as any ignored entry does.
        if (silencedHere)
            _hasIgnoredChild = true;
        _discovery->reportSilentlyExcluded(path);
        return true;
    }

    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_originalFile = path;
    item->_instruction = TIDEL_INSTRUCTION_IGNORE;

    if (isSymlink && code == ExclusionNone) {
        item->_errorString = tr("A symbolic link here, where the server has an entry of this name: links are not synced, "
                                "and the server's entry is not written through it.");
    } else if (isSymlink) {
        item->_errorString = tr("Symbolic links are not supported in syncing.");
    } else {
        switch (code) {
        case ExclusionList:
            item->_errorString = tr("File is listed on the ignore list.");
            break;
        case ExclusionInvalidChar: {
            const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            if (invalidByPattern) {
                // The rule is the server's: the text names the server, not this system.
                item->_errorString = serverRefusedNameText(fileName, _discovery->settings()._invalidFilenamePattern);
                break;
            }
            static const QList<QChar> refusedCharacters = { QLatin1Char(':') };
            const auto refused = std::find_if(refusedCharacters.cbegin(), refusedCharacters.cend(),
                [&fileName](QChar character) { return fileName.contains(character); });
            if (item->_file.endsWith(QLatin1Char('.'))) {
                item->_errorString = tr("File names ending with a period are not supported on this file system.");
            } else if (refused != refusedCharacters.cend()) {
                item->_errorString = tr("Your operating system does not support '%1' character in file names. "
                                        "Synchronization could not be performed. Please rename the affected file.")
                                         .arg(*refused);
            } else {
                item->_errorString = tr("The file name is a reserved name on this file system.");
            }
            break;
        }
        case ExclusionTrailingSpace:
            item->_errorString = tr("Filename contains trailing spaces.");
            break;
        case ExclusionLongName:
            item->_errorString = tr("Filename is too long.");
            break;
        case ExclusionHidden:
            item->_errorString = tr("File/Folder is ignored because it's hidden.");
            break;
        case ExclusionStatFailed:
            item->_errorString = tr("Stat failed.");
            break;
        case ExclusionConflict:
            item->_errorString = tr("Conflict: Server version downloaded, local copy renamed and not uploaded.");
            item->_status = SyncFileItem::Conflict;
            break;
        case ExclusionCannotEncode:
            item->_errorString = tr("The filename cannot be encoded on your file system.");
            break;
        case ExclusionServerBlacklisted:
            item->_errorString = tr("The filename is blacklisted on the server.");
            break;
        case ExclusionNone:
            qFatal("These were handled earlier");
        default:
            break;
        }
    }

    _hasIgnoredChild = true;
    _discovery->reportItem(item);
    return true;
}

void ProcessDirectoryJob::processBlacklisted(const PathTuple &path, const LocalInfo &localEntry,
    const SyncJournalFileRecord &dbEntry)
{
    // The server side of a blacklisted entry is left alone.
    if (localEntry.name.isNull())
        return;

    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry);
    item->_file = path._target;
    item->_originalFile = path._original;
    item->_inode = localEntry.inode;

    const auto removeLocally = [&item, &localEntry] {
        item->_instruction = TIDEL_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        // The removal checks that the file is still what was seen here.
        item->_previousSize = localEntry.size;
        item->_previousModtime = localEntry.modtime;
    };
    const auto keepAsIgnored = [this, &item] {
        item->_instruction = TIDEL_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::FileIgnored;
        item->_errorString = tr("Ignored because of the \"choose what to sync\" blacklist");
        _hasIgnoredChild = true;
    };

    if (!dbEntry.isValid()) {
        // Never synced: the user made it after taking the folder out of the
        // sync. It is theirs and stays.
        item->_type = localEntry.type;
        keepAsIgnored();
    } else if (dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size) {
        removeLocally();
    } else if (localEntry.isDirectory && dbEntry._type == ItemTypeDirectory) {
        removeLocally();
    } else {
        keepAsIgnored();
    }

    qCInfo(lcDisco) << "Discovered (blacklisted) " << item->_file << item->_instruction << item->_direction
                    << item->isDirectory();

    if (item->isDirectory() && item->_instruction != TIDEL_INSTRUCTION_IGNORE) {
        auto job = new ProcessDirectoryJob(path, item, NormalQuery, InBlackList, this);
        connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
        _queuedSubJobs.push_back(job);
    } else {
        _discovery->reportItem(item);
    }
}

void ProcessDirectoryJob::processFile(PathTuple path, const LocalInfo &localEntry, const RemoteInfo &serverEntry,
    const SyncJournalFileRecord &dbEntry)
{
    const bool hasLocal = !localEntry.name.isNull();
    const bool hasServer = !serverEntry.name.isNull();
    // The line is long and built for every entry: only when it is written.
    if (lcDisco().isInfoEnabled()) {
        const auto side = [](bool exists, QueryMode mode) {
            if (exists)
                return QStringLiteral("true");
            return mode == ParentNotChanged ? QStringLiteral("db") : QStringLiteral("false");
        };
        const QString line = QStringLiteral("Processing ") + path._original
            + QStringLiteral(" | valid: ") + trueOrFalse(dbEntry.isValid()) + QLatin1Char('/')
            + side(hasLocal, _localQueryMode) + QLatin1Char('/') + side(hasServer, _serverQueryMode)
            + QStringLiteral(" | creationTime: ") + QString::number(dbEntry._creationTime) + QLatin1Char('/')
            + QString::number(localEntry.creationTime) + QLatin1Char('/') + QString::number(serverEntry.creationTime)
            + QStringLiteral(" | mtime: ") + QString::number(dbEntry._modtime) + QLatin1Char('/')
            + QString::number(localEntry.modtime) + QLatin1Char('/') + QString::number(serverEntry.modtime)
            + QStringLiteral(" | size: ") + QString::number(dbEntry._fileSize) + QLatin1Char('/')
            + QString::number(localEntry.size) + QLatin1Char('/') + QString::number(serverEntry.size)
            + QStringLiteral(" | etag: ") + QString::fromUtf8(dbEntry._etag) + QStringLiteral("//")
            + QString::fromUtf8(serverEntry.etag)
            + QStringLiteral(" | checksum: ") + QString::fromUtf8(dbEntry._checksumHeader) + QStringLiteral("//")
            + QString::fromUtf8(serverEntry.checksumHeader)
            + QStringLiteral(" | perm: ") + QString::fromUtf8(dbEntry._remotePerm.toString()) + QStringLiteral("//")
            + QString::fromUtf8(serverEntry.remotePerm.toString())
            + QStringLiteral(" | fileid: ") + QString::fromUtf8(dbEntry._fileId) + QStringLiteral("//")
            + QString::fromUtf8(serverEntry.fileId)
            + QStringLiteral(" | inode: ") + QString::number(dbEntry._inode) + QLatin1Char('/')
            + QString::number(localEntry.inode) + QLatin1Char('/')
            + QStringLiteral(" | type: ") + QString::number(dbEntry._type) + QLatin1Char('/')
            + QString::number(localEntry.type) + QLatin1Char('/')
            + QString::number(serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile);
        qCInfo(lcDisco).noquote() << line;
    }

    if (_discovery->isRenamedPath(path._original)) {
        qCDebug(lcDisco) << "Ignoring renamed";
        return; // handled as part of that rename
    }

    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry);
    item->_file = path._target;
    item->_originalFile = path._original;
    item->_previousSize = dbEntry._fileSize;
    item->_previousModtime = dbEntry._modtime;

    // A requested download or dehydration is decided again in this run.
    if (dbEntry._type == ItemTypeVirtualFileDownload)
        item->_type = ItemTypeVirtualFile;
    if (dbEntry._type == ItemTypeVirtualFileDehydration)
        item->_type = ItemTypeFile;

    if (isVfsWithSuffix()) {
        const bool reservedName = hasVirtualFileSuffix(serverEntry.name)
            || (localEntry.isVirtualFile && !isPlaceholderType(dbEntry._type)
                && hasVirtualFileSuffix(QString::fromUtf8(dbEntry._path)));
        if (reservedName) {
            item->_instruction = TIDEL_INSTRUCTION_IGNORE;
            item->_errorString = tr("File has extension reserved for virtual files.");
            _hasIgnoredChild = true;
            _discovery->reportItem(item);
            return;
        }
    }

    if (hasServer) {
        processFileAnalyzeRemoteInfo(item, std::move(path), localEntry, serverEntry, dbEntry);
        return;
    }

    // A placeholder download is carried out although the server side was not listed.
    if (_serverQueryMode == ParentNotChanged && dbEntry.isValid()
        && (dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
        && (hasLocal || _localQueryMode == ParentNotChanged)) {
        item->_direction = SyncFileItem::Down;
        item->_instruction = TIDEL_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    }

    processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, _serverQueryMode);
}

} // namespace LNT
