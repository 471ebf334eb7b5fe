#pragma once

#include "accountfwd.h"

#include <QList>
#include <QString>
#include <QUrl>

struct CmdOptions;

namespace LNT {
class SyncFileItem;
}

/// What the sync runs of one nimbracmd process work on.
struct SyncTarget
{
    QString localFolder; ///< absolute, ending in "/"
    QString remoteFolder; ///< starting with "/"
    QUrl credentialFreeUrl; ///< names the journal, with the user and remote folder
    QString user;
};

/// A file that the last run left in an error.
struct FailedFile
{
    QString path; ///< relative to the local folder
    QString errorString;
    /// Its error was fatal to the run: the run stopped there, and files it had
    /// not reached yet were not synchronised (nor named as failed).
    bool stoppedTheRun = false;
};

/// A file or folder that the last run left out of the sync for a reason of its
/// own: a name the server or this system does not allow, a conflict copy that is
/// not uploaded, a folder the server refuses to list, an error that leaves it for
/// a later run (a locked file, one that changed during the run), or a local one
/// that is kept but not uploaded because the unsynced-folders list leaves its
/// folder out. Files the exclusion lists or the hidden-files rule leave out are
/// not among them, nor folders the unsynced-folders list leaves out on the server.
struct LeftOutFile
{
    QString path; ///< relative to the local folder
    QString reason;
};

/// How the sync runs ended.
struct SyncPassesResult
{
    /// 0 when the last run succeeded and left no file in an error, else 1.
    int exitCode = 0;
    /// The files the last run left in an error, in the order it reported them.
    QList<FailedFile> failedFiles;
    /// What the last run left out, in the order it reported them.
    QList<LeftOutFile> leftOutFiles;
    /// The local files and folders that the runs moved to the trash because the
    /// unsynced-folders list leaves them out, in the order they went.
    QList<LeftOutFile> trashedUnsyncedFiles;
    /// The folders that the unsynced-folders list stored in the journal left out,
    /// when the command line gave no list; empty otherwise.
    QStringList storedUnsyncedFolders;
    /// The first error the last run reported, when it failed; empty otherwise.
    QString runError;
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

/// Whether an item that a run reported counts as a failed file: an error of any
/// kind, also one that the error blacklist held back, but not a file the server
/// reports as locked (423), which a follow-up run tries again. A folder the
/// server failed to list (a 5xx answer) counts too, though the engine only
/// ignores it. The engine counts soft errors as a success of the run; the
/// program's exit code does not.
bool isFailedItem(const LNT::SyncFileItem &item);

/// Lines for standard error after the runs: one for each local file or folder
/// the runs moved to the trash because the unsynced-folders list leaves it out,
/// one for each file the last run left out, with why, and one naming the folders
/// a stored unsynced-folders list left out; empty when there are none. They do
/// not change the exit code. Names and reasons show their control characters
/// escaped: each line stays one line, whatever the server named a file.
QStringList leftOutLines(const SyncPassesResult &result);

/// One line for standard error after the runs: how many files failed, and the
/// first of them with its error, and at whose error the run stopped when one
/// stopped it; for a run that failed without a failed file, the run's first
/// error. Empty when the last run succeeded. Control characters show escaped,
/// as in leftOutLines().
QString failureSummary(const SyncPassesResult &result);
