#pragma once

// The Vfs of the macOS mode. Placeholder states live in extended attributes
// and reach the host and the Wisp system extension through the process's
// one WispExtConnector. Each object runs ten worker threads of its own, five
// hydrating and five dehydrating placeholders, from its construction until
// it is stopped or destroyed.
//
// Construction throws std::runtime_error ("Error getting WispExtConnector
// instance!") when the system extension cannot be reached; no thread exists
// then. Pin states have two homes: the file's pin attribute, which `pinState`
// reads and `setPinStateInFS` writes, and the journal, which `setPinState`
// writes and `availability` reads.

#include "configfile.h"
#include "pathguard.h"
#include "tidel.h"
#include "vfs.h"
#include "wispextconnector.h"
#include "workers.h"

#include <QLoggingCategory>

#include <array>
#include <atomic>

namespace LNT {
class SyncJournalFileRecord;
}

namespace NMB {

Q_DECLARE_LOGGING_CATEGORY(lcVfsMac)

class VfsMac : public LNT::Vfs
{
    Q_OBJECT

public:
    VfsMac(LNT::ExecuteCommand executeCommand, QObject *parent = nullptr);
    /// Stops the workers and waits for each; a worker busy with a path is
    /// waited for until it has finished it, never cut off.
    ~VfsMac() override;

    Mode mode() const override { return Mac; }
    QString fileSuffix() const override { return QString(); }
    /// Stops the workers as the destructor does, waiting for a busy one:
    /// afterwards nothing is queued or worked on, and the journal of the
    /// set-up parameters is not used by them any more.
    void stop() override;
    void unregisterFolder() override;
    bool socketApiPinStateActionsShown() const override { return true; }
    bool isHydrating() const override { return false; }
    bool updateMetadata(const QString &filePath, time_t creationTime, time_t modificationTime, qint64 size,
        const QByteArray &fileId, QString *error) override;
    bool createPlaceholder(const LNT::SyncFileItem &item) override;
    /// Dehydrates the item's file as `dehydrate` does, once no other
    /// dehydration of it is under way; the placeholder, whoever made it, then
    /// takes the item's size and times (the server's version, which the
    /// journal is about to record).
    void dehydratePlaceholder(const LNT::SyncFileItem &item, bool hostFlag) override;
    bool needsMetadataUpdate(const LNT::SyncFileItem &) override { return false; }
    bool convertToPlaceholder(const QString &fileName, const LNT::SyncFileItem &item) override;
    bool updateFetchStatus(const QString &temporaryFilePath, const QString &filePath, qint64 bytesReceived,
        bool &canceled, bool &finished, bool hostFlag) override;
    bool updateDirStatus(const QString &path) override;
    bool forceDirSyncStatus(const QString &path) override;
    bool forceStatus(const QString &path, bool isSyncing, int progress, bool isHydrated, bool refreshParent) override;
    bool isDehydratedPlaceholder(const QString &filePath, bool hostFlag) override;
    /// Takes the entry's kind (file, folder, link) from the type the listing
    /// read, and types a placeholder file from its attributes and record.
    bool statTypeVirtualFile(tidel_file_stat_t *stat, void *statData, const QString &directoryPath) override;
    /// Journal only: the pin attribute is left alone.
    bool setPinState(const QString &folderPath, LNT::PinState state) override;
    /// Attribute only: 'P' when pinned, else 'U'.
    bool setPinStateInFS(const QString &path, bool pinned) override;
    /// The pin attribute of the folder path followed directly by `folderPath`;
    /// `Unset` when it cannot be read.
    LNT::Optional<LNT::PinState> pinState(const QString &folderPath) override;
    /// Whether the path is a placeholder; the flags from its status.
    bool status(const QString &path, bool &isHydrated, bool &isSyncing) override;
    LNT::Optional<LNT::ItemAvailability> availability(const QString &folderPath) override;
    bool setThumbnail(const QString &path, const QPixmap &pixmap) override;
    /// Sends the excluded applications of the system's and the user's lists.
    bool setAppExcludeList() override;
    bool getFetchingAppList(QHash<QString, QString> &apps) override;
    bool isExcluded(const QString &path) override;

    /// Appends the application identifiers of the scope's list file to `list`,
    /// separated by ";".
    static void loadAppExcludeList(LNT::ConfigFile::Scope scope, QString &list);
    /// Marks the path excluded: pin 'E', status hydrated. Only a folder or a
    /// hydrated placeholder file the journal has no record of: an online-only
    /// or synced one keeps its marks, a plain file stays unmarked.
    void exclude(const QString &path);
    /// Marks the unmarked entries below a folder, depth first: folders with
    /// `isHydrated`'s state, files as hydrated ('F', 'P'), since they hold
    /// local content. Placeholders already marked are not entered.
    void convertDirContentToPlaceholder(const QString &dirPath, bool isHydrated);
    /// Asks the connector to rebuild its link; failures are only logged.
    void resetWispConnector();

    // The work of the queues, run by the workers.
    /// Asks the host for the content, then clears the record's hydrating flag
    /// (also when the request failed, so a later status queues it again).
    /// Waits while a dehydration of the path is under way, and asks for
    /// nothing once the file is no longer pinned to stay local.
    void hydrate(const QString &path);
    /// Dehydrates a file whose content the sync knows: status 'F', size and
    /// modification time those of its journal record, checked on the
    /// descriptor that drops the content. Anything else (an edit not yet
    /// uploaded, among others) is logged and left. Waits while another
    /// dehydration of the path (a worker's, the engine's) is under way.
    void dehydrate(const QString &path, bool refreshParent);
    /// Brings a placeholder's journal item type and pin state in line with
    /// its attributes. A path without a status attribute is no placeholder
    /// and is left alone.
    void checkAndFixMetadata(const QString &path);

    WorkerInfo &workQueue(int kind) { return _workQueues.at(size_t(kind)); }

public slots:
    void fileStatusChanged(const QString &path, LNT::SyncFileStatus status) override;

protected:
    bool startImpl(const LNT::VfsSetupParams &params, QString &error) override;

private:
    QString driveId() const;
    /// The local folder path, ending with "/".
    QString folderPath() const;
    enum LinkResolution {
        KeepLinks,
        /// Both paths resolved first, so that a folder configured or listed
        /// through a symbolic link still finds its records; the path must exist.
        ResolveLinks,
    };
    /// The path less the folder path; false for a path outside the folder.
    bool relativePath(const QString &absolutePath, QString &relative, LinkResolution resolution = KeepLinks) const;
    /// Queues a file for the work its pin state asks for.
    void queueForPinState(const QString &path);
    void clearHydratingFlag(const QString &path);
    /// Records what a completed dehydration records: a placeholder, its own
    /// pin state online only.
    void recordDehydrated(const QString &relative, const LNT::SyncJournalFileRecord &record);
    /// Records a file marked online only ('O') whose record still names a
    /// hydrated file as the placeholder it is.
    void recordEndedDehydration(const QString &path);
    /// Whether a placeholder the sync now records as a hydrated file must
    /// have its marks written again ('F', 'P'): one still marked 'D', or a
    /// hydrated one without a pin state. One that has both, and whose record
    /// is still a placeholder's (its download was killed before the record),
    /// gets the journal's keep-local pin state here.
    bool needsHydratedMarks(const QString &filePath, bool isHydrated, const QString &relative);
    /// Ends, as the placeholder of its record, the dehydration of a file
    /// marked 'D' that the user renamed: no record at its path, the record of
    /// its inode at a name where nothing is any more. True when it did (the
    /// listed entry then has the record's size and time); false, nothing
    /// changed, for any other file or one written to since.
    bool finishRenamedDehydration(const QString &path, tidel_file_stat_t *listed);
    /// Makes a file marked 'D' that the journal has no record of an ordinary
    /// file; true when it did.
    bool forgetLeftDehydrationMark(const QString &path);
    /// Makes an online-only file that the journal has no record of and that
    /// holds more than zeros an ordinary file; true when it did. Every
    /// placeholder the plug-in writes holds only zeros: this one is the
    /// user's (a placeholder written into before its record, or a copy of
    /// one).
    bool forgetMarksOfUnrecordedUserFile(const QString &path);
    /// Removes below the folder what hydrations left beside their marked
    /// placeholders.
    void removeHydrationLeftovers(const QString &folder);
    /// Removes the marks that the conflict copies of the file (relative path)
    /// took with them from it, copies the journal has no record of.
    void forgetConflictCopyMarks(const QString &baseRelative);
    /// Whether a file holds nothing but zeros, as every placeholder the
    /// plug-in writes; false also when it cannot be read.
    bool holdsOnlyZeros(const QString &path);
    /// Ends the dehydration that left a file 'D', against its journal record
    /// (see the connector's `vfsFinishInterruptedDehydration`): a placeholder
    /// takes the record's size and times, and so does `listed`, if any; a file
    /// the user wrote to since is left marked and recorded as a placeholder, for
    /// the sync to keep its content as a conflict copy.
    WispExtConnector::DehydrationEnd finishInterruptedDehydration(const QString &path, tidel_file_stat_t *listed);
    /// `dehydrate`'s work, the path held by the caller.
    void dehydrateHeld(const QString &path, bool refreshParent);
    /// Gives an online-only placeholder the item's size and times, unless it
    /// has them already.
    void applyItemMetadata(const QString &path, const LNT::SyncFileItem &item);
    /// Stores the state as the file's own journal entry, unless it is already.
    void storeFilePinState(const QString &relative, LNT::PinState state);
    /// Gives the file's record (if `record` is valid) the type and the file
    /// its own pin state, in one journal step, unless both are so already.
    void storeFileTypeAndPinState(
        const QString &relative, const LNT::SyncJournalFileRecord &record, ItemType type, LNT::PinState state);
    void startWorkers();
    /// Idempotent; returns once every worker has ended.
    void stopWorkers();

    std::array<WorkerInfo, 2> _workQueues;
    std::atomic<bool> _stopped { false }; // by stop(): no more work is queued
    PathGuard _dehydrations; // the paths being dehydrated, by a worker or the engine
    WispExtConnector *_extConnector = nullptr;
};

} // namespace NMB
