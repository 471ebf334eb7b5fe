#include "processdirectoryjob.h"

#include "asserts.h"
#include "checksums.h"
#include "discoveryphase.h"
#include "excludedfiles.h"
#include "requestetagjob.h"
#include "syncjournaldb.h"
#include "tidel_vio_local.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTextCodec>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace LNT {

Q_LOGGING_CATEGORY(lcDisco, "sync.discovery", QtInfoMsg)

QDebug operator<<(QDebug debug, const RemotePermissions &permissions)
{
    debug << permissions.toString().constData();
    return debug;
}

namespace {

    QString childPath(const QString &parent, const QString &name)
    {
        return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
    }

    QString trueOrFalse(bool value)
    {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    }

    bool isPlaceholderType(ItemType type)
    {
        return type == ItemTypeVirtualFile || type == ItemTypeVirtualFileDownload;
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

void ProcessDirectoryJob::start()
{
    qCInfo(lcDisco) << "STARTING" << _folderPath._server << _serverQueryMode << _folderPath._local << _localQueryMode;

    if (_serverQueryMode == NormalQuery)
        _serverListing = startAsyncServerQuery();
    else
        _serverQueryDone = true;

    if (_localQueryMode == NormalQuery) {
        const auto shouldDiscoverLocally = [this](const QString &path) {
            return !_discovery->_shouldDiscoverLocally || _discovery->_shouldDiscoverLocally(path);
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
    auto serverJob = new DiscoverySingleDirectoryJob(_discovery->_account, _discovery->_remoteFolder + _folderPath._server, this);
    if (!_dirItem)
        serverJob->setIsRootPath(true);
    connect(serverJob, &DiscoverySingleDirectoryJob::etag, this, &ProcessDirectoryJob::etag);
    ++_discovery->_activeListings;
    ++_pendingAsyncCount;
    connect(serverJob, &DiscoverySingleDirectoryJob::finished, this, &ProcessDirectoryJob::serverListingFinished);
    connect(serverJob, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this,
        [this](RemotePermissions permissions) { _directoryPermissions = permissions; });
    serverJob->start();
    return serverJob;
}

void ProcessDirectoryJob::serverListingFinished(const HttpResult<QList<RemoteInfo>> &result)
{
    --_discovery->_activeListings;
    --_pendingAsyncCount;
    const QByteArray dataFingerprint = _serverListing ? _serverListing->dataFingerprint() : QByteArray();
    _serverListing.clear();

    if (!result) {
        const HttpError &error = result.error();
        qCWarning(lcDisco) << "Server error in directory" << _folderPath._server << error.code;
        const bool ignorable = error.code == 403 || error.code == 404 || error.code == 500 || error.code == 503;
        if (_dirItem && ignorable) {
            finishAsIgnored(error.message);
            return;
        }
        emit _discovery->fatalError(tr("Server replied with an error while reading directory '%1' : %2")
                                        .arg(_folderPath._server, error.message));
        return;
    }

    _serverEntries = *result;
    _serverQueryDone = true;
    if (!dataFingerprint.isEmpty() && _discovery->_dataFingerprint.isEmpty())
        _discovery->_dataFingerprint = dataFingerprint;
    if (_localQueryDone)
        process();
}

void ProcessDirectoryJob::startAsyncLocalQuery()
{
    auto localJob = new DiscoverySingleLocalDirectoryJob(
        _discovery->_account, _discovery->_localFolder, _folderPath._local, _discovery->_syncOptions._vfs.data());
    ++_discovery->_activeListings;
    ++_pendingAsyncCount;
    _localListingRunning = true;
    // The listing emits on a pool thread: these connections are queued.
    connect(localJob, &DiscoverySingleLocalDirectoryJob::itemDiscovered, _discovery, &DiscoveryPhase::itemDiscovered);
    connect(localJob, &DiscoverySingleLocalDirectoryJob::childIgnored, this, [this](bool ignored) { _hasIgnoredChild = ignored; });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finishedFatalError, this, &ProcessDirectoryJob::localListingFatalError);
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, this,
        &ProcessDirectoryJob::localListingNonFatalError);
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finished, this, &ProcessDirectoryJob::localListingFinished);
    QThreadPool::globalInstance()->start(localJob, 0);
}

void ProcessDirectoryJob::localListingFinished(const QList<LocalInfo> &entries)
{
    --_discovery->_activeListings;
    --_pendingAsyncCount;
    _localListingRunning = false;
    if (_finishWhenLocalListingDone) {
        _pendingAsyncCount = -1;
        emit finished();
        return;
    }
    _localEntries = entries;
    _localQueryDone = true;
    if (_serverQueryDone)
        process();
}

void ProcessDirectoryJob::localListingFatalError(const QString &message)
{
    --_discovery->_activeListings;
    --_pendingAsyncCount;
    _localListingRunning = false;
    if (_finishWhenLocalListingDone) {
        _pendingAsyncCount = -1;
        emit finished();
        return;
    }
    abortServerListing();
    emit _discovery->fatalError(message);
}

void ProcessDirectoryJob::localListingNonFatalError(const QString &message)
{
    --_discovery->_activeListings;
    --_pendingAsyncCount;
    _localListingRunning = false;
    if (_finishWhenLocalListingDone) {
        _pendingAsyncCount = -1;
        emit finished();
        return;
    }
    if (_dirItem) {
        finishAsIgnored(message);
        return;
    }
    emit _discovery->fatalError(message);
}

void ProcessDirectoryJob::abortServerListing()
{
    if (!_serverListing)
        return;
    DiscoverySingleDirectoryJob *listing = _serverListing.data();
    _serverListing.clear();
    listing->disconnect(this);
    listing->abort();
    --_discovery->_activeListings;
    --_pendingAsyncCount;
}

void ProcessDirectoryJob::finishAsIgnored(const QString &errorText)
{
    abortServerListing();
    _dirItem->_instruction = TIDEL_INSTRUCTION_IGNORE;
    _dirItem->_errorString = errorText;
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
    const bool listed = _discovery->_journal->listFilesInPath(_folderPath._original.toUtf8(),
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
                // A real file of the plain name exists: the placeholder stays separate.
                if (!hasOtherSource)
                    entries[localEntry.name].nameOverride = plainName;
            } else {
                plain.localEntry = entries[localEntry.name].localEntry;
                entries[localEntry.name].localEntry = LocalInfo();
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
                isHidden, e.localEntry.isSymLink)) {
            if (onServer)
                markServerHasIgnoredFiles();
            continue;
        }

        if (_serverQueryMode == InBlackList || _discovery->isInSelectiveSyncBlackList(path._original)) {
            if (onServer)
                markServerHasIgnoredFiles();
            processBlacklisted(path, e.localEntry, e.journalRecord);
        } else
            processFile(std::move(path), e.localEntry, e.serverEntry, e.journalRecord);
    }

    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
}

int ProcessDirectoryJob::processSubJobs(int nbJobs)
{
    if (_queuedSubJobs.empty() && _runningSubJobs.isEmpty() && _pendingAsyncCount == 0) {
        finishJob();
        return 0;
    }

    int started = 0;
    // A sub-job that finishes during the walk leaves `_runningSubJobs`; it is only
    // deleted later, so walking a copy is safe.
    const QList<ProcessDirectoryJob *> running = _runningSubJobs;
    for (ProcessDirectoryJob *job : running) {
        started += job->processSubJobs(nbJobs - started);
        if (started >= nbJobs)
            return started;
    }

    while (started < nbJobs && !_queuedSubJobs.empty()) {
        ProcessDirectoryJob *job = _queuedSubJobs.front();
        _queuedSubJobs.pop_front();
        _runningSubJobs.append(job);
        job->start();
        ++started;
    }
    return started;
}

void ProcessDirectoryJob::finishJob()
{
    _pendingAsyncCount = -1;
    if (_dirItem) {
        if (_hasModifiedChild && _dirItem->_instruction == TIDEL_INSTRUCTION_REMOVE) {
            // Something inside changed: create the directory again where it was removed.
            _dirItem->_instruction = TIDEL_INSTRUCTION_NEW;
            _dirItem->_direction = _dirItem->_direction == SyncFileItem::Up ? SyncFileItem::Down : SyncFileItem::Up;
        }
        if (_hasModifiedChild && _dirItem->_instruction == TIDEL_INSTRUCTION_TYPE_CHANGE && !_dirItem->isDirectory()) {
            _dirItem->_instruction = TIDEL_INSTRUCTION_CONFLICT;
            if (_dirItem->_direction == SyncFileItem::Up) {
                _dirItem->_type = ItemTypeDirectory;
                _dirItem->_direction = SyncFileItem::Down;
            }
        }
        if (_hasIgnoredChild && _dirItem->_instruction == TIDEL_INSTRUCTION_REMOVE) {
            // A directory holding ignored entries is not removed.
            _dirItem->_instruction = TIDEL_INSTRUCTION_NONE;
        }
    }
    emit finished();
}

void ProcessDirectoryJob::subJobFinished()
{
    auto job = qobject_cast<ProcessDirectoryJob *>(sender());
    ASSERT(job);
    if (!job)
        return;
    _hasIgnoredChild |= job->_hasIgnoredChild;
    _hasModifiedChild |= job->_hasModifiedChild;
    if (job->_dirItem)
        emit _discovery->itemDiscovered(job->_dirItem);
    const auto count = _runningSubJobs.removeAll(job);
    ASSERT(count == 1);
    job->deleteLater();
    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
}

bool ProcessDirectoryJob::handleExcluded(const QString &path, const QString &localName, bool isDirectory,
    bool isHidden, bool isSymlink)
{
    int code = _discovery->_excludes->traversalPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile);
    bool invalidByPattern = false;
    // Set when this job rather than the exclusion lists silenced the entry.
    bool silencedHere = false;
    if (code == ExclusionNone) {
        const QRegularExpression &invalidPattern = _discovery->_invalidFilenamePattern;
        if (!invalidPattern.pattern().isEmpty() && path.contains(invalidPattern)) {
            code = ExclusionInvalidChar;
            invalidByPattern = true;
        } else if (isSymlink) {
            code = ExclusionSilent;
            silencedHere = true;
        } else if (_discovery->_skipHiddenFiles && isHidden) {
            code = ExclusionSilent;
            silencedHere = true;
        } else if (!localName.isEmpty() && _discovery->_serverBlacklistedFiles.contains(localName)) {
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
        emit _discovery->silentlyExcluded(path);
        return true;
    }

    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_originalFile = path;
    item->_instruction = TIDEL_INSTRUCTION_IGNORE;

    if (isSymlink) {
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
                item->_errorString = serverRefusedNameText(fileName, _discovery->_invalidFilenamePattern);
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
    emit _discovery->itemDiscovered(item);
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
        emit _discovery->itemDiscovered(item);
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
            emit _discovery->itemDiscovered(item);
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

    QStringList missingData;
    if (serverEntry.size == -1)
        missingData.append(tr("size"));
    if (serverEntry.remotePerm.isNull())
        missingData.append(tr("permissions"));
    if (serverEntry.etag.isEmpty())
        missingData.append(tr("etag"));
    if (serverEntry.fileId.isEmpty())
        missingData.append(tr("file id"));
    if (!missingData.isEmpty()) {
        item->_instruction = TIDEL_INSTRUCTION_ERROR;
        _hasIgnoredChild = true;
        item->_errorString = tr("server reported no %1").arg(missingData.join(QLatin1String(", ")));
        emit _discovery->itemDiscovered(item);
        return;
    }

    if (!dbEntry.isValid()) {
        processFileAnalyzeServerNew(item, std::move(path), localEntry, serverEntry, dbEntry);
        return;
    }

    const bool recordIsDirectory = dbEntry._type == ItemTypeDirectory;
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
        item->_direction = SyncFileItem::None;
        item->_modtime = serverEntry.modtime;
        item->_size = serverEntry.size;
    } else if (recordIsDirectory != serverEntry.isDirectory) {
        item->_instruction = TIDEL_INSTRUCTION_TYPE_CHANGE;
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverEntry.size;
    } else if ((dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
        && (!localEntry.name.isNull() || _localQueryMode == ParentNotChanged)) {
        item->_direction = SyncFileItem::Down;
        item->_instruction = TIDEL_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    } else if (dbEntry._etag != serverEntry.etag) {
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverEntry.size;
        if (serverEntry.isDirectory) {
            ENFORCE((dbEntry._type == ItemTypeDirectory));
            item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
        } else if (localEntry.name.isNull() && _localQueryMode != ParentNotChanged) {
            // Removed locally, changed on the server: it comes back.
            item->_instruction = TIDEL_INSTRUCTION_NEW;
        } else {
            item->_instruction = TIDEL_INSTRUCTION_SYNC;
        }
    } else if (dbEntry._remotePerm != serverEntry.remotePerm || dbEntry._fileId != serverEntry.fileId) {
        item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
        item->_direction = SyncFileItem::Down;
    } else {
        processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, ParentNotChanged);
        return;
    }

    processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, _serverQueryMode);
}

void ProcessDirectoryJob::processFileAnalyzeServerNew(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_instruction = TIDEL_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_creationTime = serverEntry.creationTime;
    item->_modtime = serverEntry.modtime;
    item->_size = serverEntry.size;

    if (!localEntry.name.isNull()) {
        finishServerNew(item, std::move(path), localEntry, serverEntry, dbEntry);
        return;
    }

    // A new server path whose file id the journal knows elsewhere may be a rename.
    bool done = false;
    bool async = false;
    const auto tryServerRenameCandidate = [&](const SyncJournalFileRecord &base) {
        if (done || !base.isValid())
            return;
        if (base._type == ItemTypeVirtualFileDehydration) {
            done = true;
            return;
        }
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
        const QString adjusted = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
        const QString localOriginal = _discovery->_localFolder + adjusted;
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
            if (stat.modtime != base._modtime || stat.size != base._fileSize || stat.type == ItemTypeDirectory) {
                qCInfo(lcDisco) << "File has changed locally, not a rename." << originalPath;
                return;
            }
        }
        if (base._type == ItemTypeVirtualFile)
            item->_type = ItemTypeVirtualFile;

        if (_discovery->findAndCancelDeletedJob(originalPath).first) {
            applyServerRename(item, path, base);
            done = true;
            return;
        }

        // Confirm that the original is gone on the server.
        ++_pendingAsyncCount;
        auto job = new RequestEtagJob(_discovery->_account, _discovery->_remoteFolder + originalPath, this);
        connect(job, &RequestEtagJob::finishedWithResult, this,
            [=](const Result<QString, HttpError> &etag) mutable {
                --_pendingAsyncCount;
                QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
                if (etag || etag.error().code != 404 || _discovery->isRenamedPath(originalPath)) {
                    finishServerNew(item, path, localEntry, serverEntry, dbEntry);
                    return;
                }
                _discovery->findAndCancelDeletedJob(originalPath);
                applyServerRename(item, path, base);
                processFileFinalize(item, path, item->isDirectory(),
                    item->_instruction == TIDEL_INSTRUCTION_RENAME ? NormalQuery : ParentDontExist, _serverQueryMode);
            });
        job->start();
        done = true;
        async = true;
    };

    if (!_discovery->_journal->getFileRecordsByFileId(serverEntry.fileId, tryServerRenameCandidate)) {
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
    if (localEntry.name.isNull() && item->_type == ItemTypeFile
        && _discovery->_syncOptions._vfs->mode() != Vfs::Off && _pinState != PinState::KeepLocal) {
        item->_type = ItemTypeVirtualFile;
        if (isVfsWithSuffix())
            addVirtualFileSuffix(path._original);
    }
    processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, _serverQueryMode);
}

void ProcessDirectoryJob::applyServerRename(const SyncFileItemPtr &item, PathTuple &path,
    const SyncJournalFileRecord &base)
{
    const QString originalPath = QString::fromUtf8(base._path);
    const QString adjusted = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
    _discovery->_serverRenames.insert(originalPath, path._target);

    item->_creationTime = base._creationTime;
    item->_modtime = base._modtime;
    item->_inode = base._inode;
    item->_instruction = TIDEL_INSTRUCTION_RENAME;
    item->_direction = SyncFileItem::Down;
    item->_renameTarget = path._target;
    item->_file = adjusted;
    item->_originalFile = originalPath;
    path._original = originalPath;
    path._local = adjusted;
    qCInfo(lcDisco) << "Rename detected (down) " << item->_file << " -> " << item->_renameTarget;
}

void ProcessDirectoryJob::markServerHasIgnoredFiles()
{
    if (_dirItem)
        _dirItem->_serverHasIgnoredFiles = true;
}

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
        const Vfs::Mode mode = _discovery->_syncOptions._vfs->mode();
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
            _discovery->_journal->deleteFileRecord(path._original, true);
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
        const bool unchangedLocally = dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size;
        const Vfs::Mode mode = _discovery->_syncOptions._vfs->mode();
        if (!typeChange && localEntry.isVirtualFile) {
            if (noServerEntry) {
                if (isPlaceholderType(dbEntry._type)) {
                    item->_instruction = TIDEL_INSTRUCTION_REMOVE;
                    item->_direction = SyncFileItem::Down;
                } else {
                    removeDownFromLocal();
                }
            } else if (isPlaceholderType(dbEntry._type) || mode != Vfs::Suffix) {
                // nothing changes
            } else if (unchangedLocally) {
                qCInfo(lcDisco) << "Base file was renamed to virtual file:" << item->_file;
                item->_direction = SyncFileItem::Down;
                item->_instruction = TIDEL_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
                addVirtualFileSuffix(item->_file);
                item->_renameTarget = item->_file;
            } else {
                qCInfo(lcDisco) << "Virtual file with non-virtual db entry, ignoring:" << item->_file;
                item->_instruction = TIDEL_INSTRUCTION_IGNORE;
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
            } else if (_discovery->_syncOptions._vfs->needsMetadataUpdate(*item)) {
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
                && computeLocalChecksum(dbEntry._checksumHeader, _discovery->_localFolder + path._local, item)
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
        // A placeholder whose record is missing; the server side decided.
        ASSERT(item->_instruction == TIDEL_INSTRUCTION_UPDATE_METADATA);
        ASSERT(item->_type == ItemTypeVirtualFile);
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

void ProcessDirectoryJob::finishLocalNew(const SyncFileItemPtr &item, const LocalInfo &localEntry)
{
    if (!localEntry.isVirtualFile)
        return;
    if (localEntry.size > 1) {
        qCWarning(lcDisco) << "Cannot sync a dehydrated placeholder" << _folderPath._local << localEntry.name;
        item->_instruction = TIDEL_INSTRUCTION_ERROR;
        item->_errorString = tr("Cannot sync a dehydrated placeholder.");
        return;
    }
    qCWarning(lcDisco) << "Wiping virtual file without db entry for" << _folderPath._local + QLatin1Char('/') + localEntry.name;
    item->_instruction = TIDEL_INSTRUCTION_REMOVE;
    item->_direction = SyncFileItem::Down;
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

void ProcessDirectoryJob::processFileAnalyzeLocalMove(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, QueryMode recurseQueryServer)
{
    SyncJournalFileRecord base;
    if (!_discovery->_journal->getFileRecordByInode(localEntry.inode, &base)) {
        dbError();
        return;
    }
    const QString originalPath = QString::fromUtf8(base._path);

    const auto isLocalMove = [&]() -> bool {
        if (!base.isValid()) {
            qCInfo(lcDisco) << "Not a move, no item in db with inode" << localEntry.inode;
            return false;
        }
        if ((base._type == ItemTypeDirectory) != item->isDirectory()) {
            qCInfo(lcDisco) << "Not a move, types don't match" << base._type << item->_type << localEntry.type;
            return false;
        }
        if (!localEntry.isDirectory && !isPlaceholderType(base._type)
            && (base._modtime != localEntry.modtime || base._fileSize != localEntry.size)) {
            qCInfo(lcDisco) << "Not a move, mtime or size differs, "
                            << "modtime:" << base._modtime << localEntry.modtime << ", "
                            << "size:" << base._fileSize << localEntry.size;
            return false;
        }
        const bool caseOnlyRename = Utility::fsCasePreserving()
            && originalPath.compare(path._local, Qt::CaseInsensitive) == 0 && originalPath != path._local;
        if (!caseOnlyRename && QFile::exists(_discovery->_localFolder + originalPath)) {
            qCInfo(lcDisco) << "Not a move, base file still exists at" << originalPath;
            return false;
        }
        if (!base._checksumHeader.isEmpty() && item->_type == ItemTypeFile && base._type == ItemTypeFile
            && computeLocalChecksum(base._checksumHeader, _discovery->_localFolder + path._local, item)) {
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
        return true;
    };

    if (!isLocalMove()) {
        finishLocalNew(item, localEntry);
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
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
            finishLocalNew(item, localEntry);
        }
        finishAnalysis(item, path, localEntry, serverEntry, recurseQueryServer);
        // The original must not be deleted on the server: when the move itself
        // cannot be carried out, its copy is removed here and the original is
        // all that is left.
        if (!permissions.targetNewOk || !permissions.sourceOk) {
            if (_discovery->findAndCancelDeletedJob(originalPath).first) {
                qCInfo(lcDisco) << "Undid remove instruction on source" << originalPath;
                _discovery->_journal->deleteFileRecord(originalPath, true);
                _discovery->_journal->schedulePathForRemoteDiscovery(originalPath.toUtf8());
                _discovery->_followUpSyncRequested = true;
            } else {
                qCInfo(lcDisco) << "Preventing future remove on source" << originalPath;
                _discovery->_removeProtectedPaths.insert(originalPath + QLatin1Char('/'), true);
            }
        }
        return;
    }

    const auto applyLocalRename = [this, item, base, originalPath](PathTuple &tuple) {
        const QString adjusted = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Down);
        _discovery->_localRenames.insert(originalPath, tuple._target);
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
    auto job = new RequestEtagJob(_discovery->_account, _discovery->_remoteFolder + serverOriginalPath, this);
    connect(job, &RequestEtagJob::finishedWithResult, this,
        [=](const Result<QString, HttpError> &etag) mutable {
            if (!etag || (etag->toUtf8() != base._etag && !item->isDirectory())
                || _discovery->isRenamedPath(originalPath)) {
                qCInfo(lcDisco) << "Can't rename because the etag has changed or the directory is gone" << originalPath;
                finishLocalNew(item, localEntry);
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

void ProcessDirectoryJob::finishAnalysis(const SyncFileItemPtr &item, const PathTuple &path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, QueryMode recurseQueryServer)
{
    bool recurse = item->isDirectory() || localEntry.isDirectory || serverEntry.isDirectory;
    // A local directory facing a server file is not entered.
    if (item->_instruction == TIDEL_INSTRUCTION_CONFLICT && !item->isDirectory())
        recurse = false;
    if (_localQueryMode != NormalQuery && _serverQueryMode != NormalQuery)
        recurse = false;

    QueryMode recurseQueryLocal = ParentDontExist;
    if (_localQueryMode == ParentNotChanged)
        recurseQueryLocal = ParentNotChanged;
    else if (localEntry.isDirectory || item->_instruction == TIDEL_INSTRUCTION_RENAME)
        recurseQueryLocal = NormalQuery;

    processFileFinalize(item, path, recurse, recurseQueryLocal, recurseQueryServer);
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
        // Without a checksum, equal size and time count as equal content.
        const bool isConflict = serverEntry.size != localEntry.size || serverEntry.modtime != localEntry.modtime;
        if (isConflict) {
            item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
            item->_direction = SyncFileItem::None;
        } else {
            item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        }
        return;
    }

    const SyncJournalDb::UploadInfo up = _discovery->_journal->getUploadInfo(path._original);
    if (up._valid && up._contentChecksum == serverEntry.checksumHeader) {
        // An upload of this file reached the server, but its answer was lost.
        const bool unchangedSinceUpload = up._modtime == localEntry.modtime && up._size == localEntry.size;
        item->_instruction = unchangedSinceUpload ? TIDEL_INSTRUCTION_NONE : TIDEL_INSTRUCTION_SYNC;
        item->_direction = SyncFileItem::Up;

        // A metadata update would store the local size and time; the journal
        // needs the server's values.
        SyncJournalFileRecord record;
        if (_discovery->_journal->getFileRecord(path._original.toUtf8(), &record)) {
            record._path = path._original.toUtf8();
            record._etag = serverEntry.etag;
            record._fileId = serverEntry.fileId;
            record._creationTime = serverEntry.creationTime;
            record._modtime = serverEntry.modtime;
            record._fileSize = serverEntry.size;
            record._remotePerm = serverEntry.remotePerm;
            record._checksumHeader = serverEntry.checksumHeader;
            record._type = item->_type;
            _discovery->_journal->setFileRecord(record);
        }
        return;
    }

    // The download compares the contents later.
    item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
    item->_direction = SyncFileItem::None;
}

void ProcessDirectoryJob::processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse,
    QueryMode recurseQueryLocal, QueryMode recurseQueryServer)
{
    if (isVfsWithSuffix()) {
        if (item->_type == ItemTypeVirtualFile) {
            addVirtualFileSuffix(path._target);
            if (item->_instruction == TIDEL_INSTRUCTION_RENAME)
                addVirtualFileSuffix(item->_renameTarget);
            else
                addVirtualFileSuffix(item->_file);
        }
        if (item->_type == ItemTypeVirtualFileDehydration && item->_instruction == TIDEL_INSTRUCTION_SYNC
            && item->_renameTarget.isEmpty()) {
            item->_renameTarget = item->_file;
            addVirtualFileSuffix(item->_renameTarget);
        }
    }

    if (path._original != path._target
        && (item->_instruction == TIDEL_INSTRUCTION_NONE || item->_instruction == TIDEL_INSTRUCTION_UPDATE_METADATA)) {
        ASSERT(_dirItem && _dirItem->_instruction == TIDEL_INSTRUCTION_RENAME);
        // The item follows its renamed directory so that its journal record
        // moves along. The root has no directory item to follow: the item
        // keeps its instruction.
        if (_dirItem) {
            item->_instruction = TIDEL_INSTRUCTION_RENAME;
            item->_renameTarget = path._target;
            item->_direction = _dirItem->_direction;
        }
    }

    qCInfo(lcDisco) << "Discovered" << item->_file
                    << tidel_instruction_str(static_cast<tidel_instructions_e>(item->_instruction))
                    << item->_direction << item->_type;

    if (item->isDirectory() && item->_instruction == TIDEL_INSTRUCTION_SYNC)
        item->_instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;

    const bool removed = item->_instruction == TIDEL_INSTRUCTION_REMOVE;
    if (checkPermissions(item) && ((item->_isRestoration && item->isDirectory()) || recurse)) {
        auto job = new ProcessDirectoryJob(path, item, recurseQueryLocal, recurseQueryServer, this);
        if (removed) {
            // Runs after the whole tree, unless a rename finds it first.
            job->setParent(_discovery);
            _discovery->_deletedDirectoryJobs.insert(path._original, job);
            return;
        }
        connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
        _queuedSubJobs.push_back(job);
        return;
    }

    // A placeholder to recreate counts as a deletion for rename detection.
    if (removed || (item->_type == ItemTypeVirtualFile && item->_instruction == TIDEL_INSTRUCTION_NEW))
        _discovery->_pendingRemovals.insert(path._original, item);
    emit _discovery->itemDiscovered(item);
}

RemotePermissions ProcessDirectoryJob::folderPermissions() const
{
    if (_directoryPermissions.isNull() && _dirItem)
        return _dirItem->_remotePerm;
    return _directoryPermissions;
}

bool ProcessDirectoryJob::checkPermissions(const SyncFileItemPtr &item)
{
    if (item->_direction != SyncFileItem::Up)
        return true;

    switch (item->_instruction) {
    case TIDEL_INSTRUCTION_TYPE_CHANGE:
    case TIDEL_INSTRUCTION_NEW: {
        const RemotePermissions permissions = folderPermissions();
        if (permissions.isNull())
            return true;
        if (item->isDirectory() && !permissions.hasPermission(RemotePermissions::PermAddSubfolder)) {
            qCWarning(lcDisco) << "checkForPermission: ERROR" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_ERROR;
            item->_errorString = tr("Not allowed because you don't have permission to add subfolders to that folder");
            return false;
        }
        if (!item->isDirectory() && !permissions.hasPermission(RemotePermissions::PermAddFile)) {
            qCWarning(lcDisco) << "checkForPermission: ERROR" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_ERROR;
            item->_errorString = tr("Not allowed because you don't have permission to add files in that folder");
            return false;
        }
        return true;
    }
    case TIDEL_INSTRUCTION_SYNC: {
        const RemotePermissions permissions = item->_remotePerm;
        if (!permissions.isNull() && !permissions.hasPermission(RemotePermissions::PermWrite)) {
            qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_CONFLICT;
            item->_errorString = tr("Not allowed to upload this file because it is read-only on the server, restoring");
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            // The server's values go to the journal.
            std::swap(item->_size, item->_previousSize);
            std::swap(item->_modtime, item->_previousModtime);
            return false;
        }
        return true;
    }
    case TIDEL_INSTRUCTION_REMOVE: {
        const QString fileSlash = item->_file + QLatin1Char('/');
        const QMap<QString, bool> &protectedPaths = _discovery->_removeProtectedPaths;
        auto forbidden = protectedPaths.upperBound(fileSlash);
        if (forbidden != protectedPaths.cbegin() && fileSlash.startsWith((--forbidden).key())) {
            qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->_errorString = tr("Moved to invalid target, restoring");
            return true; // the sub-items are restored too
        }
        const RemotePermissions permissions = item->_remotePerm;
        if (!permissions.isNull() && !permissions.hasPermission(RemotePermissions::PermDelete)) {
            qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file;
            item->_instruction = TIDEL_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->_errorString = tr("Not allowed to remove, restoring");
            return true;
        }
        return true;
    }
    default:
        return true;
    }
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

void ProcessDirectoryJob::computePinState(PinState parentState)
{
    _pinState = parentState;
    if (_localQueryMode == ParentDontExist)
        return;
    if (const auto state = _discovery->_syncOptions._vfs->pinState(_folderPath._local))
        _pinState = *state;
}

void ProcessDirectoryJob::setupDbPinStateActions(SyncJournalFileRecord &record)
{
    const Vfs::Mode mode = _discovery->_syncOptions._vfs->mode();
    if (mode != Vfs::Suffix && mode != Vfs::WinCfApi && mode != Vfs::Mac)
        return;
    PinState pinState = _pinState;
    const auto stored = _discovery->_journal->internalPinStates().rawForPath(record._path);
    if (stored && *stored != PinState::FromParent)
        pinState = *stored;
    if (record._type == ItemTypeVirtualFile && pinState == PinState::KeepLocal && !record._hydrating)
        record._type = ItemTypeVirtualFileDownload;
    if (record._type == ItemTypeFile && pinState == PinState::CloudOnly)
        record._type = ItemTypeVirtualFileDehydration;
}

void ProcessDirectoryJob::dbError()
{
    emit _discovery->fatalError(tr("Error while reading the database"));
}

bool ProcessDirectoryJob::isVfsWithSuffix() const
{
    return _discovery->_syncOptions._vfs->mode() == Vfs::Suffix;
}

void ProcessDirectoryJob::chopVirtualFileSuffix(QString &str) const
{
    if (!isVfsWithSuffix())
        return;
    const bool hasSuffix = hasVirtualFileSuffix(str);
    ASSERT(hasSuffix);
    if (hasSuffix)
        str.chop(_discovery->_syncOptions._vfs->fileSuffix().size());
}

void ProcessDirectoryJob::addVirtualFileSuffix(QString &str) const
{
    str.append(_discovery->_syncOptions._vfs->fileSuffix());
}

bool ProcessDirectoryJob::hasVirtualFileSuffix(const QString &str) const
{
    if (!isVfsWithSuffix())
        return false;
    return str.endsWith(_discovery->_syncOptions._vfs->fileSuffix());
}

bool ProcessDirectoryJob::isVfsWin() const
{
    return _discovery->_syncOptions._vfs->mode() == Vfs::WinCfApi;
}

bool ProcessDirectoryJob::isVfsMac() const
{
    return _discovery->_syncOptions._vfs->mode() == Vfs::Mac;
}

} // namespace LNT
