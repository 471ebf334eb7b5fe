#pragma once

#include "accountfwd.h"

#include <QString>
#include <QUrl>

struct CmdOptions;

/// What the sync runs of one nimbracmd process work on.
struct SyncTarget
{
    QString localFolder; ///< absolute, ending in "/"
    QString remoteFolder; ///< starting with "/"
    QUrl credentialFreeUrl; ///< names the journal, with the user and remote folder
    QString user;
};

/// How the sync runs ended.
struct SyncPassesResult
{
    /// 0 when the last run succeeded, else 1.
    int exitCode = 0;
    /// Why the runs could not start at all; empty when they ran.
    QString fatalError;
    /// The runs made (a run counts when its engine was started).
    int passes = 0;
};

/// Runs the engine on the target until it needs no further run, or until
/// `maxSyncRetries` further runs have been made. Each run has a fresh journal
/// connection, sync options and engine, and reads the unsynced-folders list and
/// the exclusion lists anew. Needs a running QCoreApplication.
SyncPassesResult runSyncPasses(const LNT::AccountPtr &account, const SyncTarget &target, const CmdOptions &options);
