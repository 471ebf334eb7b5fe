#include "syncpasses.h"

#include "cmd.h"
#include "cmdoptions.h"
#include "configfile.h"
#include "excludedfiles.h"
#include "selectivesync.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncoptions.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>

#include <memory>

Q_LOGGING_CATEGORY(lcSyncPasses, "sync.cmd.passes", QtInfoMsg)

namespace {

const char excludeListError[] = "Cannot load system exclude list or list supplied via --exclude";

enum class PassOutcome { Ran, ExcludeListUnreadable };

struct Pass
{
    PassOutcome outcome = PassOutcome::Ran;
    int exitCode = 1;
    LNT::SyncFollowUp followUp = LNT::SyncFollowUp::None;
};

/// The system's exclusion list, and the user's one of "--exclude". Without
/// "--exclude" the system list must be there; with it, only if present.
bool loadExcludeLists(ExcludedFiles &excludes, const CmdOptions &options)
{
    const QString systemList = LNT::ConfigFile::excludeFileFromSystem(false);
    if (!options.exclude.isEmpty()) {
        excludes.addExcludeFilePath(options.exclude);
        if (QFileInfo::exists(systemList))
            excludes.addExcludeFilePath(systemList);
    } else {
        excludes.addExcludeFilePath(systemList);
    }
    return excludes.reloadExcludeFiles();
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
    const QStringList unsyncedFolders = options.unsyncedFolders.isEmpty() ? QStringList() : readUnsyncedFolders(options.unsyncedFolders);

    // Declared in reverse order of their end: the engine goes first, then the
    // journal, then the progress receiver.
    Cmd cmd;
    const QString journalPath = target.localFolder
        + LNT::SyncJournalDb::makeDbName(target.localFolder, target.credentialFreeUrl, target.remoteFolder, target.user);
    LNT::SyncJournalDb journal(journalPath);
    if (!unsyncedFolders.isEmpty())
        selectiveSyncFixup(&journal, unsyncedFolders);

    LNT::SyncEngine engine(account, target.localFolder, target.remoteFolder, &journal);
    engine.setOptions(syncOptionsOf(options));
    engine.setSkipHiddenFiles(options.ignoreHiddenFiles);
    engine.setNetworkLimits(options.uplimit, options.downlimit);

    QObject::connect(&engine, &LNT::SyncEngine::finished, &engine, [](bool success) { QCoreApplication::exit(success ? 0 : 1); },
        Qt::DirectConnection);
    QObject::connect(&engine, &LNT::SyncEngine::transmissionProgress, &cmd, &Cmd::transmissionProgressSlot);
    QObject::connect(&engine, &LNT::SyncEngine::syncError, &engine,
        [](const QString &message) { qCWarning(lcSyncPasses) << "Sync error:" << message; }, Qt::DirectConnection);

    Pass pass;
    if (!loadExcludeLists(engine.excludes(), options)) {
        pass.outcome = PassOutcome::ExcludeListUnreadable;
        return pass;
    }

    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    pass.exitCode = QCoreApplication::exec();
    pass.followUp = engine.followUp();
    return pass;
}

} // namespace

SyncPassesResult runSyncPasses(const LNT::AccountPtr &account, const SyncTarget &target, const CmdOptions &options)
{
    SyncPassesResult result;
    int restartCount = 0;
    for (;;) {
        const Pass pass = runOnePass(account, target, options);
        if (pass.outcome == PassOutcome::ExcludeListUnreadable) {
            result.exitCode = 1;
            result.fatalError = QString::fromLatin1(excludeListError);
            return result;
        }
        ++result.passes;
        result.exitCode = pass.exitCode;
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
