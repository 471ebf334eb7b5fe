#include "syncpasses.h"

#include "account.h"
#include "capabilities.h"
#include "cmd.h"
#include "cmdoptions.h"
#include "conflictrecord.h"
#include "configfile.h"
#include "excludedfiles.h"
#include "selectivesync.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <memory>
#include <optional>

Q_LOGGING_CATEGORY(lcSyncPasses, "sync.cmd.passes", QtInfoMsg)

namespace {


struct Pass
{
    /// Why the pass could not start; empty when it ran.
    QString fatalError;
    int exitCode = 1;
    LNT::SyncFollowUp followUp = LNT::SyncFollowUp::None;
    QList<FailedFile> failedFiles;
    QList<LeftOutFile> leftOutFiles;
    QList<LeftOutFile> trashedUnsyncedFiles;
    QStringList storedUnsyncedFolders;
    QString firstSyncError;
    /// The journal, when this pass created it and never had the server's
    /// listing of the remote folder: the server may not even be of the family,
    /// and the folder is left as it was when the pass fails.
    QString journalOfUnrecognisedServer;
};

const char unsyncedFolderReason[] = "kept here, not uploaded: the unsynced-folders list leaves its folder out";

/// A name or an error text as the program shows it: on one line, whatever it
/// holds, and with no control character that could act on the terminal.
QString shown(const QString &text)
{
    return LNT::Utility::escapeControlCharacters(text.trimmed());
}

/// A path as the program shows it: blanks at its ends are part of the name.
QString shownPath(const QString &path)
{
    return LNT::Utility::escapeControlCharacters(path);
}

/// Keeps a file's latest report in `files`: a file reported twice is listed once,
/// with what its last report says, and `entry` empty takes it off the list.
template<typename FileEntry>
void keepLatestReport(QList<FileEntry> &files, const QString &path, const std::optional<FileEntry> &entry)
{
    const auto known = std::find_if(files.begin(), files.end(), [&](const FileEntry &file) { return file.path == path; });
    if (!entry) {
        if (known != files.end())
            files.erase(known);
    } else if (known != files.end()) {
        *known = *entry;
    } else {
        files.append(*entry);
    }
}

/// Adds a reported item to the pass's failed files, or takes it off the list when
/// a later report of it is no failure.
void noteItem(QList<FailedFile> &failedFiles, const LNT::SyncFileItem &item)
{
    const QString path = item.destination();
    std::optional<FailedFile> failed;
    if (isFailedItem(item))
        failed = FailedFile { path, item._errorString, item._status == LNT::SyncFileItem::FatalError };
    keepLatestReport(failedFiles, path, failed);
}

/// Whether `path` lies in a folder of the unsynced-folders list, or is one.
bool isInUnsyncedFolder(const QString &path, const QStringList &unsyncedFolders)
{
    const QString asFolder = path + QLatin1Char('/');
    return std::any_of(unsyncedFolders.cbegin(), unsyncedFolders.cend(),
        [&](const QString &folder) { return folder == QLatin1String("/") || asFolder.startsWith(folder); });
}

/// Why the run left an item out, as far as the program tells the user.
enum class LeftOutKind {
    NotLeftOut, ///< synced, failed, or left out by the user's choice
    OwnReason, ///< for a reason of the run's own, which the item's text gives
    KeptInUnsyncedFolder, ///< a local file or folder kept, as its folder is on the unsynced-folders list
};

/// Whether the exclusion lists leave `path` out. Discovery reports what they
/// leave out without its type (a folder that only the server has included), so
/// a pattern for folders only ("build/") counts for such an item too.
bool isLeftOutByTheExclusionLists(const QString &path, const LNT::SyncFileItem &item, const ExcludedFiles &excludes)
{
    const auto excludedAs = [&](ItemType type) {
        switch (excludes.traversalPatternMatch(path, type)) {
        case ExclusionSilent:
        case ExclusionListNoWarning:
        case ExclusionList:
        case ExclusionHidden:
            return true;
        default:
            return false;
        }
    };
    if (item.isDirectory())
        return excludedAs(ItemTypeDirectory);
    return excludedAs(ItemTypeFile) || (item._type == ItemTypeSkip && excludedAs(ItemTypeDirectory));
}

/// Whether the run left `item` out for a reason of its own rather than because
/// the user chose so: the exclusion lists and hidden files are the user's choice,
/// and naming each file they keep away would bury the rest. So is the
/// unsynced-folders list for what the server holds; a local file or folder it
/// keeps from being uploaded is named, as the user may not know it is there. An
/// error that leaves the item for a later run (a soft error) is a reason too.
LeftOutKind leftOutKind(const LNT::SyncFileItem &item, LNT::SyncEngine &engine, const QStringList &unsyncedFolders)
{
    // A restoration undid a change of the user's (a move or removal the
    // server would not take): the user must learn that it did not go up.
    if (item._status == LNT::SyncFileItem::SoftError || item._status == LNT::SyncFileItem::Restoration)
        return LeftOutKind::OwnReason;
    if (item._instruction != TIDEL_INSTRUCTION_IGNORE || isFailedItem(item))
        return LeftOutKind::NotLeftOut;
    if (item._status != LNT::SyncFileItem::FileIgnored && item._status != LNT::SyncFileItem::Conflict)
        return LeftOutKind::NotLeftOut;
    const QString path = item.destination();
    // Discovery checks a name against the server's rules before it skips a
    // hidden file, so a hidden file with a refused character comes with that
    // reason; it stays out whatever its name.
    if (engine.skipHiddenFiles() && path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).startsWith(QLatin1Char('.')))
        return LeftOutKind::NotLeftOut;
    if (isLeftOutByTheExclusionLists(path, item, engine.excludes()))
        return LeftOutKind::NotLeftOut;
    // Discovery reports an entry of an unsynced folder only when it is here.
    if (isInUnsyncedFolder(path, unsyncedFolders))
        return LeftOutKind::KeptInUnsyncedFolder;
    return LeftOutKind::OwnReason;
}

/// Why the run left `item` out: the engine's reason, which for a conflict copy
/// speaks of a local file that this run renamed. A copy only the server holds
/// (another client's) is not downloaded, and gets a reason that says so.
QString leftOutReason(const LNT::SyncFileItem &item, const QString &localFolder)
{
    const QFileInfo local(localFolder + item.destination());
    if (item._status == LNT::SyncFileItem::Conflict && !local.exists() && !local.isSymLink())
        return QStringLiteral("A conflict copy on the server: not downloaded, as the server does not ask for conflict copies.");
    return item._errorString;
}

/// Adds a reported item to the pass's left-out files, or takes it off the list
/// when a later report of it is no longer one.
void noteLeftOut(QList<LeftOutFile> &leftOutFiles, const LNT::SyncFileItem &item, LeftOutKind kind, const QString &localFolder)
{
    const QString path = item.destination();
    std::optional<LeftOutFile> leftOut;
    if (kind == LeftOutKind::OwnReason)
        leftOut = LeftOutFile { path, leftOutReason(item, localFolder) };
    else if (kind == LeftOutKind::KeptInUnsyncedFolder)
        leftOut = LeftOutFile { path, QString::fromLatin1(unsyncedFolderReason) };
    keepLatestReport(leftOutFiles, path, leftOut);
}

/// Whether the run removed `item` here because the unsynced-folders list leaves
/// it out: a synced file or folder of a folder that entered the list.
bool isRemovedAsUnsynced(const LNT::SyncFileItem &item, const QStringList &unsyncedFolders)
{
    return item._instruction == TIDEL_INSTRUCTION_REMOVE && item._direction == LNT::SyncFileItem::Down
        && item._status == LNT::SyncFileItem::Success && isInUnsyncedFolder(item.destination(), unsyncedFolders);
}

/// Adds the conflict copies the run made since `known` to the left-out files:
/// each stays here, and only later runs meet it as a file that is not uploaded.
/// Asked while items complete, before the engine records the copies that it
/// merely found (on the server, or left by an earlier run).
void noteNewConflictCopies(QList<LeftOutFile> &leftOutFiles, LNT::SyncJournalDb &journal, QSet<QByteArray> &known)
{
    for (const QByteArray &copy : journal.conflictRecordPaths()) {
        if (known.contains(copy))
            continue;
        known.insert(copy);
        const QString basePath = QString::fromUtf8(journal.conflictRecord(copy).basePath);
        const LeftOutFile file { QString::fromUtf8(copy),
            QStringLiteral("Conflict: Server version of \"%1\" downloaded, local copy renamed and not uploaded.").arg(basePath) };
        keepLatestReport(leftOutFiles, file.path, std::optional(file));
    }
}

/// The system's exclusion list, and the user's one of "--exclude". Without
/// "--exclude" the system list must be there; with it, only if present. An error
/// text that names the list that cannot be read, and where it was looked for;
/// empty when the lists are loaded.
QString loadExcludeLists(ExcludedFiles &excludes, const CmdOptions &options)
{
    const QString systemList = LNT::ConfigFile::excludeFileFromSystem(false);
    QStringList lists;
    if (!options.exclude.isEmpty()) {
        lists << options.exclude;
        if (QFileInfo::exists(systemList))
            lists << systemList;
    } else {
        lists << systemList;
    }
    for (const QString &list : std::as_const(lists))
        excludes.addExcludeFilePath(list);
    if (excludes.reloadExcludeFiles())
        return QString();
    for (const QString &list : std::as_const(lists)) {
        QFile file(list);
        if (file.open(QIODevice::ReadOnly))
            continue;
        const QString which = list == options.exclude ? QStringLiteral("the list given with --exclude")
                                                      : QStringLiteral("the system list, looked for in ../Resources/ from the program's folder");
        return QStringLiteral("Cannot load system exclude list or list supplied via --exclude: \"%1\" (%2): %3")
            .arg(QDir::cleanPath(QFileInfo(list).absoluteFilePath()), which, file.errorString());
    }
    return QStringLiteral("Cannot load system exclude list or list supplied via --exclude: %1").arg(lists.join(QStringLiteral(", ")));
}

LNT::SyncOptions syncOptionsOf(const CmdOptions &options)
{
    LNT::SyncOptions syncOptions;
    syncOptions.fillFromEnvironmentVariables();
    syncOptions.verifyChunkSizes();
    syncOptions._deltaSyncEnabled = options.deltaSync;
    syncOptions._deltaSyncMinFileSize = options.deltaSyncMin;
    return syncOptions;
}

Pass runOnePass(const LNT::AccountPtr &account, const SyncTarget &target, const CmdOptions &options)
{
    Pass pass;
    QStringList unsyncedFolders;
    if (!options.unsyncedFolders.isEmpty()) {
        const std::optional<QStringList> list = readUnsyncedFolders(options.unsyncedFolders, &pass.fatalError);
        if (!list)
            return pass;
        unsyncedFolders = *list;
    }

    // Declared in reverse order of their end: the engine goes first, then the
    // journal, then the progress receiver.
    Cmd cmd;
    const QString journalPath = target.localFolder
        + LNT::SyncJournalDb::makeDbName(target.localFolder, target.credentialFreeUrl, target.remoteFolder, target.user);
    const bool journalIsNew = !QFileInfo::exists(journalPath);
    if (journalIsNew)
        pass.journalOfUnrecognisedServer = journalPath;
    LNT::SyncJournalDb journal(journalPath);
    // A given list replaces the stored one, also when it names no folder: that is
    // how every folder comes back. Without the option the stored list holds, as a
    // host may have set it, and the user is told which folders it keeps away.
    if (!options.unsyncedFolders.isEmpty())
        selectiveSyncFixup(&journal, unsyncedFolders);
    bool listRead = false;
    QStringList effectiveUnsyncedFolders = journal.getSelectiveSyncList(LNT::SyncJournalDb::SelectiveSyncBlackList, &listRead);
    // Earlier versions kept lines such as "/A" as they were, which leave
    // nothing out: the kept list takes the form in which they do.
    const QStringList normalisedList = normalisedUnsyncedFolders(effectiveUnsyncedFolders);
    if (listRead && normalisedList != effectiveUnsyncedFolders) {
        // The journal holds its database exclusively; the fixup looks at it first
        // through a connection of its own.
        journal.close();
        selectiveSyncFixup(&journal, normalisedList);
        effectiveUnsyncedFolders = journal.getSelectiveSyncList(LNT::SyncJournalDb::SelectiveSyncBlackList, &listRead);
    }
    if (options.unsyncedFolders.isEmpty())
        pass.storedUnsyncedFolders = effectiveUnsyncedFolders;

    LNT::SyncEngine engine(account, target.localFolder, target.remoteFolder, &journal);
    engine.setOptions(syncOptionsOf(options));
    engine.setSkipHiddenFiles(options.ignoreHiddenFiles);
    engine.setNetworkLimits(options.uplimit, options.downlimit);

    QObject::connect(&engine, &LNT::SyncEngine::finished, &engine, [](bool success) { QCoreApplication::exit(success ? 0 : 1); },
        Qt::DirectConnection);
    QObject::connect(&engine, &LNT::SyncEngine::transmissionProgress, &cmd, &Cmd::transmissionProgressSlot);
    QObject::connect(&engine, &LNT::SyncEngine::rootEtag, &engine, [&pass] { pass.journalOfUnrecognisedServer.clear(); },
        Qt::DirectConnection);
    QObject::connect(&engine, &LNT::SyncEngine::syncError, &engine,
        [&pass](const QString &message) {
            qCWarning(lcSyncPasses) << "Sync error:" << message;
            if (pass.firstSyncError.isEmpty())
                pass.firstSyncError = message;
        },
        Qt::DirectConnection);
    const QByteArrayList conflictCopiesBefore = journal.conflictRecordPaths();
    QSet<QByteArray> knownConflictCopies(conflictCopiesBefore.cbegin(), conflictCopiesBefore.cend());
    // When the server asks for conflict copies, the run uploads each one it makes.
    const bool conflictCopiesStayHere = !account->capabilities().uploadConflictFiles();
    QObject::connect(&engine, &LNT::SyncEngine::itemCompleted, &engine,
        [&](const LNT::SyncFileItemPtr &item) {
            noteItem(pass.failedFiles, *item);
            noteLeftOut(pass.leftOutFiles, *item, leftOutKind(*item, engine, effectiveUnsyncedFolders), target.localFolder);
            if (isRemovedAsUnsynced(*item, effectiveUnsyncedFolders))
                pass.trashedUnsyncedFiles << LeftOutFile { item->destination(),
                    item->isDirectory() ? QStringLiteral("the folder and what it holds: the unsynced-folders list leaves it out; the server keeps it")
                                        : QStringLiteral("the unsynced-folders list leaves it out; the server keeps it") };
            if (conflictCopiesStayHere && item->_status == LNT::SyncFileItem::Conflict && item->_instruction != TIDEL_INSTRUCTION_IGNORE)
                noteNewConflictCopies(pass.leftOutFiles, journal, knownConflictCopies);
        },
        Qt::DirectConnection);

    pass.fatalError = loadExcludeLists(engine.excludes(), options);
    if (!pass.fatalError.isEmpty())
        return pass;

    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    pass.exitCode = QCoreApplication::exec();
    // Objects of the run whose deletion was deferred (a run cut short leaves
    // some) hold the account: they go with this pass, not with the
    // application object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    pass.followUp = engine.followUp();
    return pass;
}

/// Removes a journal that a failed pass created before the server listed the
/// remote folder: it records nothing, and a folder that is no sync folder yet
/// stays without one. The journal's connection is closed by then.
void removeJournalOfUnrecognisedServer(const Pass &pass)
{
    if (pass.journalOfUnrecognisedServer.isEmpty() || (pass.fatalError.isEmpty() && pass.exitCode == 0))
        return;
    // The database goes last: a write-ahead log left beside a new database of
    // the same name would be taken for its own.
    for (const char *suffix : { "-wal", "-shm", "-journal", "" }) {
        const QString path = pass.journalOfUnrecognisedServer + QLatin1String(suffix);
        if (QFileInfo::exists(path) && !QFile::remove(path))
            qCWarning(lcSyncPasses) << "Could not remove the unused journal file" << path;
    }
}

} // namespace

SyncPassesResult runSyncPasses(const LNT::AccountPtr &account, const SyncTarget &target, const CmdOptions &options)
{
    SyncPassesResult result;
    int restartCount = 0;
    for (;;) {
        const Pass pass = runOnePass(account, target, options);
        removeJournalOfUnrecognisedServer(pass);
        if (!pass.fatalError.isEmpty()) {
            result.exitCode = 1;
            result.fatalError = pass.fatalError;
            return result;
        }
        ++result.passes;
        result.failedFiles = pass.failedFiles;
        result.leftOutFiles = pass.leftOutFiles;
        result.trashedUnsyncedFiles += pass.trashedUnsyncedFiles;
        result.storedUnsyncedFolders = pass.storedUnsyncedFolders;
        result.exitCode = pass.failedFiles.isEmpty() ? pass.exitCode : 1;
        result.runError = pass.exitCode != 0 ? pass.firstSyncError : QString();
        if (pass.followUp == LNT::SyncFollowUp::None)
            return result;
        if (restartCount >= options.maxSyncRetries) {
            qCWarning(lcSyncPasses) << "Another sync is needed, but not done because restart count is exceeded" << restartCount;
            return result;
        }
        ++restartCount;
        qCDebug(lcSyncPasses) << "Restarting Sync, because another sync is needed" << restartCount;
    }
}

bool isFailedItem(const LNT::SyncFileItem &item)
{
    switch (item._status) {
    case LNT::SyncFileItem::SoftError:
        return item._httpErrorCode != 423;
    case LNT::SyncFileItem::NormalError:
    case LNT::SyncFileItem::DetailError:
    case LNT::SyncFileItem::FatalError:
    case LNT::SyncFileItem::BlacklistedError:
        return true;
    case LNT::SyncFileItem::FileIgnored:
        // A folder the server failed to list (500, 503) was left out of the
        // sync; one it refuses (403) or no longer has (404) is not a failure.
        return item._httpErrorCode >= 500;
    default:
        return false;
    }
}

QStringList leftOutLines(const SyncPassesResult &result)
{
    QStringList lines;
    for (const LeftOutFile &file : result.trashedUnsyncedFiles)
        lines << QStringLiteral("Moved to the trash: \"%1\" (%2)").arg(shownPath(file.path), file.reason);
    for (const LeftOutFile &file : result.leftOutFiles) {
        const QString reason = shown(file.reason);
        lines << (reason.isEmpty() ? QStringLiteral("Not synchronised: \"%1\"").arg(shownPath(file.path))
                                   : QStringLiteral("Not synchronised: \"%1\" (%2)").arg(shownPath(file.path), reason));
    }
    if (!result.storedUnsyncedFolders.isEmpty()) {
        QStringList folders;
        for (const QString &folder : result.storedUnsyncedFolders)
            folders << QStringLiteral("\"%1\"").arg(shownPath(folder));
        lines << QStringLiteral("Not synchronised: %1, left out by the unsynced-folders list kept in the journal; "
                                "--unsyncedfolders with an empty file syncs every folder again")
                     .arg(folders.join(QStringLiteral(", ")));
    }
    return lines;
}

QString failureSummary(const SyncPassesResult &result)
{
    const QList<FailedFile> &failedFiles = result.failedFiles;
    if (failedFiles.isEmpty()) {
        if (result.exitCode == 0)
            return QString();
        const QString error = shown(result.runError);
        return error.isEmpty() ? QStringLiteral("The sync failed.") : QStringLiteral("The sync failed: %1").arg(error);
    }
    const FailedFile &first = failedFiles.constFirst();
    const QString error = shown(first.errorString);
    const QString file = error.isEmpty() ? QStringLiteral("\"%1\"").arg(shownPath(first.path))
                                         : QStringLiteral("\"%1\" (%2)").arg(shownPath(first.path), error);
    QString summary = failedFiles.size() == 1
        ? QStringLiteral("1 file could not be synchronised: %1").arg(file)
        : QStringLiteral("%1 files could not be synchronised, the first: %2").arg(failedFiles.size()).arg(file);
    // The count holds only the files the run reached: after a fatal error the
    // rest were never tried, and must not pass for synchronised.
    const auto stopper = std::find_if(failedFiles.cbegin(), failedFiles.cend(), [](const FailedFile &failed) { return failed.stoppedTheRun; });
    if (stopper != failedFiles.cend()) {
        summary += stopper == failedFiles.cbegin()
            ? QStringLiteral(". The sync stopped at this error: files it had not reached yet were not synchronised either.")
            : QStringLiteral(". The sync stopped at the error of \"%1\": files it had not reached yet were not synchronised either.")
                  .arg(shownPath(stopper->path));
    }
    return summary;
}
