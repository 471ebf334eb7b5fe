#pragma once

// Discovery of one directory: its server listing, its local listing and its
// journal records merged by name, each name classified and analysed into one
// sync item, and the sub-directories that need a look inside queued as jobs of
// their own. The definition is split by phase over processdirectoryjob_*.cpp.

#include "discoverysingledirectoryjob.h"
#include "discoverysinglelocaldirectoryjob.h"
#include "nimbrasynclib.h"
#include "pinstate.h"
#include "remotepermissions.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"

#include <QDebug>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>

namespace LNT {

class DiscoveryPhase;

Q_DECLARE_LOGGING_CATEGORY(lcDisco)

/// Writes the permission letters.
NIMBRASYNC_EXPORT QDebug operator<<(QDebug debug, const RemotePermissions &permissions);

/// Discovers one directory and, through its sub-jobs, everything below it.
///
/// Life cycle: created by its parent's analysis (or by the engine for the
/// root), queued, started by `processSubJobs` (or by the phase for root-level
/// jobs), waits for its listings, processes its entries once, then waits for
/// its sub-jobs and the asynchronous checks of its entries. The next
/// scheduling walk that finds nothing left finishes it: `finished` is emitted
/// exactly once. A sub-directory whose listing fails in a way that only makes
/// it ignored finishes early, once neither of its listings is in flight any
/// more, so the phase's count of listings in flight always returns to 0.
class NIMBRASYNC_EXPORT ProcessDirectoryJob : public QObject
{
    Q_OBJECT

public:
    /// How one side (server or local) of a directory is known.
    enum QueryMode {
        NormalQuery, ///< list this side
        ParentDontExist, ///< this side of the directory does not exist
        ParentNotChanged, ///< nothing changed on this side; the journal stands in for it
        InBlackList, ///< (server side) in the selective-sync black list
    };
    Q_ENUM(QueryMode)

    /// The four paths of one entry, relative to the sync folder, without
    /// leading "/", empty for the root.
    struct PathTuple
    {
        QString _original; ///< in the journal's terms, before any rename of this run
        QString _target; ///< after this run
        QString _server; ///< on the server, relative to the remote folder
        QString _local; ///< on the local disk, relative to the local folder

        /// The tuple of a child named `name`. A path equal to `_original` in
        /// this tuple shares the child's `_original` string.
        PathTuple addName(const QString &name) const;
    };

    /// Whether a local move may be carried out as a server-side move.
    struct MovePermissions
    {
        bool sourceOk; ///< the source may be renamed (same folder) or moved (elsewhere)
        bool targetOk; ///< the item may arrive in this folder
        bool targetNewOk; ///< an item of this kind may be created in this folder
    };

    /// The root job (parent: the phase).
    ProcessDirectoryJob(DiscoveryPhase *discovery, PinState basePinState, QObject *parent);
    /// A sub-directory job; `parent` becomes the QObject parent and lends its
    /// phase and pin state.
    ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode queryLocal,
        QueryMode queryServer, ProcessDirectoryJob *parent);
    ~ProcessDirectoryJob() override;

    /// Starts the listings this job's query modes ask for.
    void start();
    /// Lets the tree below this job start up to `nbJobs` more directories;
    /// returns how many it started. Finishes the job when nothing is left.
    int processSubJobs(int nbJobs);

    /// Applies the server's permissions to an item that would change the
    /// server: forbidden creations become errors, forbidden uploads and
    /// removals restorations. False when the item must not be entered as a
    /// directory.
    bool checkPermissions(const SyncFileItemPtr &item);
    /// Whether an item at `srcPath` with `srcPerm` may be moved into this
    /// job's folder on the server. A source in this same folder (the root's
    /// empty path included) is a rename and needs N; one elsewhere needs V.
    MovePermissions checkMovePermissions(RemotePermissions srcPerm, const QString &srcPath, bool isDirectory);

    /// A queued removal of this directory that must not happen: the
    /// directory comes down again from the server as a restoration, with
    /// `reason` as its text, and its content is listed there (its records
    /// are gone).
    void restoreFromServerInstead(const QString &reason);

    /// The directory's own item; null for the root job.
    SyncFileItemPtr _dirItem;

public slots:
    void subJobFinished();

signals:
    /// The directory and everything below it are done.
    void finished();
    /// The server listing's etag of the directory.
    void etag(const QString &etag);

private:
    struct Entries
    {
        QString nameOverride;
        SyncJournalFileRecord journalRecord;
        RemoteInfo serverEntry;
        LocalInfo localEntry;
    };

    DiscoverySingleDirectoryJob *startAsyncServerQuery();
    void startAsyncLocalQuery();
    void serverListingFinished(const HttpResult<QList<RemoteInfo>> &result);
    /// Gives back the local listing's share of the listing counts. True when
    /// the job was waiting only for it to finish, and has now finished.
    bool endLocalListing();
    void localListingFinished(const QList<LocalInfo> &entries);
    void localListingFatalError(const QString &message);
    void localListingNonFatalError(const QString &message);
    /// The directory cannot be read here: an error for it; the run goes on.
    void localListingUnreadable(const QString &message);
    /// Stops a server listing still in flight and gives back its share of the
    /// listing counts; it then reports nothing.
    void abortServerListing();
    /// A sub-directory that cannot be listed becomes ignored with `errorText`
    /// and finishes once no listing of it is in flight.
    void finishAsIgnored(const QString &errorText);
    /// The same with the item's `instruction` (IGNORE or ERROR).
    void finishUnlisted(tidel_instructions_e instruction, const QString &errorText);
    /// Whether this directory's item takes the server's folder away: removed
    /// here, or replaced here by a file.
    bool removesServerFolder() const;
    /// The outermost folder, this one or one above it, whose item takes the
    /// server's folder away; empty when there is none.
    QString outermostFolderToRemove() const;
    void process();
    void finishJob();

    // Entry classification.
    /// `onServer`: the server has an entry of this name, which a local
    /// symbolic link keeps from arriving.
    bool handleExcluded(const QString &path, const QString &localName, bool isDirectory, bool isHidden,
        bool isSymlink, bool onServer);
    void processBlacklisted(const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry);
    void processFile(PathTuple path, const LocalInfo &localEntry, const RemoteInfo &serverEntry,
        const SyncJournalFileRecord &dbEntry);

    // Analysis.
    void processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    /// An entry new on the server: a rename found by file id, or a download.
    void processFileAnalyzeServerNew(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    /// Placeholder and selective-sync decisions of a new server entry, then the local side.
    void finishServerNew(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    /// An entry new on both sides that is one file or folder moved alike on
    /// both (by the user and by another client, or by a run stopped after the
    /// server's move): its record moves to the new path and the entry is
    /// processed again with it, so that only the content changed on either
    /// side travels. False when the entry is no such move.
    bool takeOverRecordOfAlikeMove(const PathTuple &path, const LocalInfo &localEntry, const RemoteInfo &serverEntry);
    /// Makes the item a rename down from `base`; adjusts `path` to it.
    void applyServerRename(const SyncFileItemPtr &item, PathTuple &path, const SyncJournalFileRecord &base);
    /// The server holds an entry of this directory that this client does not sync.
    void markServerHasIgnoredFiles();
    /// Whether a placeholder for the server's file `name` can have a name here:
    /// the suffix must not take it past the file system's limit.
    bool placeholderNameFits(const QString &name) const;
    /// Reports a new server file that can have no placeholder here as left out.
    void leaveOutWithoutPlaceholder(const PathTuple &path);
    void processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode recurseQueryServer);
    /// A new local entry may be a file or folder the journal knows under another path.
    void processFileAnalyzeLocalMove(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, QueryMode recurseQueryServer);
    /// A new local placeholder without record is wiped when it holds exactly
    /// what a placeholder holds; otherwise it is the user's and is kept.
    void finishLocalNew(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry);
    /// Puts the local file's checksum, of the type `header` names, into the
    /// item's checksum header; false when it cannot be computed. Synchronous.
    bool computeLocalChecksum(const QByteArray &header, const QString &path, const SyncFileItemPtr &item);
    void finishAnalysis(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, QueryMode recurseQueryServer);
    void processFileConflict(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse, QueryMode recurseQueryLocal,
        QueryMode recurseQueryServer);

    /// The folder's permissions: its listing's, else its item's.
    RemotePermissions folderPermissions() const;

    // Pin states and placeholder names.
    void computePinState(PinState parentState);
    void setupDbPinStateActions(SyncJournalFileRecord &record);
    void dbError();
    bool isVfsWithSuffix() const;
    void chopVirtualFileSuffix(QString &str) const;
    void addVirtualFileSuffix(QString &str) const;
    bool hasVirtualFileSuffix(const QString &str) const;
    /// Whether the local entry at `localPath`, named like a suffix placeholder,
    /// holds exactly what one of ours holds. Anything else in it is the user's:
    /// no placeholder handling may overwrite or remove it.
    bool holdsPlaceholderContent(const LocalInfo &localEntry, const QString &localPath) const;
    /// Whether the local entry is the placeholder a record of placeholder type
    /// describes, as far as the entry shows: in the macOS mode an online-only
    /// file of the record's size holding only zeros; in suffix mode a one-byte
    /// file, with the placeholder's content under the suffix name, with the
    /// recorded time under a plain one. Found by an inode, a record names the
    /// file only while this holds: the inode may have been freed by a
    /// hydration that replaced the placeholder, and taken by another file.
    bool isPlaceholderOfRecord(const LocalInfo &localEntry, const QString &localPath,
        const SyncJournalFileRecord &record) const;
    /// A file named like a placeholder that is none and has no server file:
    /// kept where it is, never uploaded, reported as ignored.
    void keepUserFileWithPlaceholderName(const SyncFileItemPtr &item, const PathTuple &path);
    /// A file named like a placeholder whose server file exists, holding what
    /// the user wrote: a conflict, resolved by keeping the file as a conflict
    /// copy and writing the placeholder in its place. An empty file holds
    /// nothing of the user's (a placeholder whose write was cut short): the
    /// placeholder is written in its place, and no copy is made.
    void keepUserDataInPlaceholderAsConflict(const SyncFileItemPtr &item, const LocalInfo &localEntry);
    /// A suffix placeholder standing where the journal records the full file
    /// of its name, with that file gone: a dehydration ended after the file's
    /// removal and before its record changed. Also when the user wrote into
    /// the placeholder since, or renamed it to the plain name; not for the
    /// synced file renamed to that name.
    bool isInterruptedDehydration(const LocalInfo &localEntry, const SyncJournalFileRecord &record,
        const QString &localPath) const;
    /// Whether the regular file `localEntry` (under whatever plain name) is the
    /// placeholder that the record of a hydrated file names: a dehydration
    /// gives the record its placeholder's inode before the placeholder takes
    /// its name, and a run killed before the record moved leaves it so. Known
    /// by that inode with the placeholder's one byte and time, or with the
    /// type the dehydration stored, also once the user wrote into it.
    bool isPlaceholderOfHydratedRecord(const LocalInfo &localEntry, const SyncJournalFileRecord &record) const;
    /// Whether the journal stores the record as a dehydration under way: it
    /// names the placeholder's inode, and the content is only on the server.
    /// (A synced file merely pinned online-only reads as a dehydration too,
    /// but is stored as a file.)
    bool recordsDehydrationUnderWay(const SyncJournalFileRecord &record) const;
    /// Whether the file at the record's path is another synced file the user
    /// moved over it: its inode is recorded for another path, where it is no
    /// longer. Its size and time say nothing about the record's content then.
    bool isSyncedFileMovedOverRecord(const LocalInfo &localEntry, const SyncJournalFileRecord &record) const;
    /// Ends that dehydration in the journal: the record and the file's own pin
    /// state move to the placeholder's path, which `path` and `record` then
    /// name. False when the journal could not be written (reported).
    bool finishInterruptedDehydration(PathTuple &path, const LocalInfo &localEntry, SyncJournalFileRecord &record);
    /// Removes the local entry `localName` of this folder when it is what a
    /// cut-short placeholder write left under its hidden name (at most one
    /// byte); true when it was such a leftover. A user's file of such a name
    /// is not one and stays.
    bool removeLeftTemporaryPlaceholder(const QString &localName) const;
    /// A regular file at the plain name of a suffix placeholder the journal
    /// records, while the journal still names a download of that file whose
    /// temporary file is gone: a hydration ended after the download was
    /// renamed into place and before its record changed. A row that says
    /// what landed proves it, whatever the user did to the file since;
    /// without that (a journal of an older version), while the placeholder is
    /// still there, only a file that is still the downloaded version (the
    /// record's size and time): a failed download leaves the same row, and a
    /// file the user put beside its placeholder is theirs. Never the
    /// placeholder itself renamed there, nor a copy of it put over the
    /// download: those are the user's, kept beside the server's content.
    bool isInterruptedHydration(const LocalInfo &localEntry, const SyncJournalFileRecord &record,
        const QString &localPath) const;
    /// Whether the regular file `localEntry` at `localPath` is a copy of the
    /// placeholder the record names (the user's `cp x.nimbra x`): it holds
    /// the same one byte as that placeholder, still at its name.
    bool isCopyOfRecordedPlaceholder(const LocalInfo &localEntry, const SyncJournalFileRecord &record,
        const QString &localPath) const;
    /// Ends that hydration in the journal: the record and the placeholder's
    /// own pin state move to the file's path, which `path` and `record` then
    /// name; the file is compared with the version the placeholder stood for.
    /// False when the journal could not be written (reported).
    bool finishInterruptedHydration(PathTuple &path, const LocalInfo &localEntry, SyncJournalFileRecord &record);
    /// The journal's half of both: writes `moved` (the record at the file's
    /// other name), removes `record`, and carries the old name's own pin
    /// state over unless the new name has one of its own; `path` and `record`
    /// then name the new path. False when the journal could not be written
    /// (reported).
    bool moveRecordOfInterruptedStep(PathTuple &path, SyncJournalFileRecord &record, const SyncJournalFileRecord &moved);
    /// The server's entry of a suffix placeholder's name is now a folder: the
    /// folder takes the plain name (the journal never records one under a
    /// placeholder's name) and replaces the placeholder; one holding the
    /// user's data is kept as a conflict copy.
    void replacePlaceholderByServerFolder(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, QueryMode recurseQueryServer);
    bool isVfsWin() const;
    bool isVfsMac() const;

    QueryMode _serverQueryMode = NormalQuery;
    QueryMode _localQueryMode = NormalQuery;
    QList<RemoteInfo> _serverEntries;
    QList<LocalInfo> _localEntries;
    bool _serverQueryDone = false;
    bool _localQueryDone = false;
    RemotePermissions _directoryPermissions;
    QPointer<DiscoverySingleDirectoryJob> _serverListing;
    bool _localListingRunning = false;
    bool _finishWhenLocalListingDone = false; ///< an early finish waits for the local listing
    int _pendingAsyncCount = 0; ///< listings and asynchronous checks; -1 once finished
    std::deque<ProcessDirectoryJob *> _queuedSubJobs;
    QList<ProcessDirectoryJob *> _runningSubJobs;
    DiscoveryPhase *_discovery;
    PathTuple _folderPath;
    bool _hasModifiedChild = false;
    bool _hasIgnoredChild = false;
    /// A directory at or below this one could not be listed (on either side).
    bool _hasUnlistedContent = false;
    PinState _pinState = PinState::Unset;
};

} // namespace LNT
