#pragma once

// Keeps the journal of a sync folder in step with a run: drops resume data,
// leftovers and blacklist entries that no item of the run needs any more,
// keeps the conflict records in step with the conflict files, and removes
// every placeholder when the folder's virtual-file mode is switched off.
//
// Files are removed by names that journal rows hold, and those were built
// from server names: a name that would lead outside the sync folder is never
// removed, only logged.

#include "accountfwd.h"
#include "nimbrasynclib.h"
#include "syncfileitem.h"

#include <QSet>
#include <QString>

class QObject;

namespace LNT {

class LanternaPropagator;
class SyncJournalDb;
class Vfs;

class NIMBRASYNC_EXPORT JournalTidying
{
public:
    /// Bound to the folder's journal, its account and the propagator of the
    /// current run, which knows the folder's local path. The upload-directory
    /// DELETE jobs become children of `jobParent` (the engine).
    JournalTidying(SyncJournalDb *journal, AccountPtr account, const LanternaPropagator *propagator,
        QObject *jobParent);

    /// Drops the download resume data of every path that is not a file being
    /// downloaded in this run, nor one whose download the error blacklist holds
    /// back, and removes the temporary files it names.
    void deleteStaleDownloadInfos(const SyncFileItemVector &syncItems) const;

    /// Drops the upload resume data of every path that is not a file being
    /// uploaded in this run. When the server speaks the upload-directory
    /// protocol, each dropped upload's directory on the server is deleted too;
    /// nothing waits for those requests.
    void deleteStaleUploadInfos(const SyncFileItemVector &syncItems) const;

    /// Drops the blacklist entries of every path whose item did not find a
    /// valid entry in this run (`_hasBlacklistEntry`).
    void deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems) const;

    /// Deletes the conflict records whose conflict file is gone, then records
    /// the conflict files met in this run that had no record when it began.
    void conflictRecordMaintenance(const QSet<QString> &conflictFilesSeen) const;

    /// Deletes every placeholder record of the folder at `localPath` (ending
    /// with "/"), removes the local files the virtual-file layer calls
    /// dehydrated placeholders, and makes the next run list the whole server
    /// tree again. For a folder whose virtual-file mode is switched off.
    static void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);

private:
    SyncJournalDb *_journal;
    AccountPtr _account;
    const LanternaPropagator *_propagator;
    QObject *_jobParent;
};

} // namespace LNT
