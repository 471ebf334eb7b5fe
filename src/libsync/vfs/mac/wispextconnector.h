#pragma once

// The process's one link between the macOS plug-in and the outside: the
// Wisp system extension, the host program's command callback and the
// extended attributes that hold each placeholder's state.
//
// Status attribute: 'O' online only, 'F' hydrated, "H<n>" syncing at n per
// cent (a multiple of 5), 'D' online only while a dehydration has not ended
// (read as 'O' everywhere). Pin-state attribute: 'P' keep local, 'U' online
// only, 'E' excluded. A path with a status attribute is a placeholder.
//
// Every operation may be called from any thread at once (the engine, the
// directory listers, the plug-in's workers, the host); each keeps its state
// per call, and the register of sync folders is guarded by a lock of its
// own. The link itself can be rebuilt (`resetConnector`) while others use
// it: each call keeps the link it started with alive until it ends.

#include "vfs.h"

#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QMutex>
#include <QString>

#include <ctime>
#include <memory>
#include <optional>

class QPixmap;

namespace NMB {

Q_DECLARE_LOGGING_CATEGORY(lcWispExtConnector)

class WispExtConnectorPrivate;

namespace Platform {
    struct FileStatus;
}

class WispExtConnector
{
public:
    using ExecuteCommand = LNT::ExecuteCommand;

    /// The process's connector, made with `executeCommand` on the first call
    /// (later callbacks are ignored). A construction that fails throws
    /// `std::runtime_error` and stores nothing, so the next call tries again.
    static WispExtConnector *instance(ExecuteCommand executeCommand);

    /// Activates the extension and connects to it; throws
    /// `std::runtime_error` when either fails.
    explicit WispExtConnector(ExecuteCommand executeCommand);
    ~WispExtConnector();

    WispExtConnector(const WispExtConnector &) = delete;
    WispExtConnector &operator=(const WispExtConnector &) = delete;

    // --- Sync folders, host commands, folder states ---

    /// Registers the folder with the extension under "<driveId>-<folderKey>",
    /// marks a folder without a status 'O'/'U', fills the flags with its
    /// status and reports it to the host.
    bool vfsStart(const QString &driveId, const QString &folderKey, const QString &folderPath, bool &isPlaceholder,
        bool &isSyncing);
    bool vfsStop(const QString &driveId, const QString &folderKey);
    /// Sends "STATUS:<word>:<path>" to the host; the word is "SYNC_<n>" with
    /// the progress rounded up to a multiple of 5, else "OK" or "ONLINE".
    bool sendStatusToFinder(const QString &path, bool isSyncing, int progress, bool isHydrated);
    /// Recomputes a placeholder folder's status from its children and climbs
    /// towards the root while the state changes.
    bool vfsProcessDirStatus(const QString &dirPath);
    /// Resets entries below `dirPath` left marked as syncing, and removes what
    /// a hydration of a reset file left beside it; appends the repaired files
    /// and the syncing folders in which nothing was repaired.
    bool checkFilesAttributes(const QString &dirPath, QList<QString> &paths);
    /// Makes the thumbnail, squared, the file's icon, keeping the file's times.
    bool vfsSetThumbnail(const QString &path, const QPixmap &pixmap);
    bool vfsSetAppExcludeList(const QString &appList);
    /// Adds application id → name of the applications fetching files.
    bool vfsGetFetchingAppList(QHash<QString, QString> &apps);
    /// Replaces the link with a new one; throws `std::runtime_error` when the
    /// new one cannot be built, after which the connector has no link.
    void resetConnector(ExecuteCommand executeCommand);

    // --- Placeholder attributes ---

    /// True with all flags false for a path that is not a placeholder; false
    /// only when the attribute could not be read whole.
    bool vfsGetStatus(const QString &path, bool &isPlaceholder, bool &isHydrated, bool &isSyncing, int &progress);
    /// The status attribute's value as it stands, null for a path without
    /// one; false only when it could not be read whole.
    bool vfsGetStatusValue(const QString &path, QByteArray &value);
    /// Writes and reports a placeholder's status when it changes (always when
    /// forced); with `refreshParent`, a changed syncing or hydrated flag
    /// recomputes the parent folder. A path that is not a placeholder is left.
    bool vfsSetStatus(
        const QString &path, bool isSyncing, int progress, bool isHydrated, bool refreshParent, bool force);
    bool vfsGetPinState(const QString &path, char &pin);
    /// Writes the pin state, granting the user write permission meanwhile. An
    /// empty (or all-excluded) folder also takes the status 'F' for 'P', else 'O'.
    bool vfsSetPinState(const QString &path, char pin);
    bool vfsIsExcluded(const QString &path);

    // --- Placeholder files ---

    /// Marks an existing file or folder: 'F'/'P' when hydrated, else 'O'/'U'.
    /// Nothing is reported.
    bool vfsConvertToPlaceHolder(const QString &path, bool isHydrated);
    /// Creates an online-only placeholder at `rootPath` + `relativePath`
    /// (joined as they stand) with the server's size and times: a file of that
    /// size without content, mode 0644, or a folder, mode 0755. A file that
    /// already exists is left untouched and gives false. With a
    /// `temporaryPath` (a hidden name in the same folder), a file is written
    /// whole there first and then moved to its name, never over an existing
    /// file; a leftover there of an earlier write is taken up.
    bool vfsCreatePlaceHolder(const QString &relativePath, const QString &rootPath,
        const Platform::FileStatus *fileStat, const QString &temporaryPath = QString());
    /// What the sync last recorded of a file's content.
    struct SyncedContent
    {
        qint64 size = 0;
        time_t modificationTime = 0; ///< seconds
        time_t creationTime = 0; ///< given back to a placeholder when valid
    };
    enum class Dehydration {
        Done,
        Kept, ///< not hydrated, or not the synced content: left as it was
        Failed, ///< logged; the file is as it was, or a placeholder ('O')
    };

    /// Drops a file's content, keeping its size, times and permissions; status
    /// 'O'. The status is written (and written through) before the content
    /// goes: a failure or crash at any step leaves the file either as it was
    /// or a placeholder, never an emptied file that reads as hydrated; one
    /// whose size or times may not be back yet is left 'D'. A file written to
    /// in place while it is being dehydrated keeps its content.
    bool vfsDehydratePlaceHolder(const QString &path, bool refreshParent);
    /// The same, only for a hydrated file ('F') that still has the synced size
    /// and modification time, checked on the descriptor that drops the content.
    Dehydration vfsDehydrateSyncedPlaceHolder(const QString &path, bool refreshParent, const SyncedContent &synced);
    enum class DehydrationEnd {
        Finished, ///< a placeholder: no content, the synced size and times, 'O'
        UserContent, ///< written to since: left untouched and 'D', for the sync to keep as a conflict copy
        NotInterrupted, ///< not 'D' (any more): left as it was
        Failed, ///< logged; still 'D', its content untouched unless it was the synced one
    };
    /// Ends a dehydration that left the file 'D', after the dehydration's own
    /// check on the descriptor that does the work: a file with the synced size
    /// and modification time, or one holding nothing but zeros at no length or
    /// the synced one (its content already dropped), becomes the placeholder;
    /// any other was written to since, is the user's and is left as it is,
    /// never cut. Reported to the host, the parent folder not recomputed.
    DehydrationEnd vfsFinishInterruptedDehydration(const QString &path, const SyncedContent &synced);
    /// The check of `vfsFinishInterruptedDehydration` alone, nothing changed:
    /// whether a file whose dehydration has not ended was written to since.
    /// Empty when it cannot be read.
    std::optional<bool> vfsHoldsUserContent(const QString &path, const SyncedContent &synced);
    /// Whether a file holds no byte but zeros, as every placeholder the plug-in
    /// writes does; one that holds anything else was written to by the user.
    /// Empty when it cannot be read.
    std::optional<bool> vfsHoldsOnlyZeros(const QString &path);
    /// Makes a marked file an ordinary one: its pin state, then its status
    /// attribute go. False (logged) when either could not be removed.
    bool vfsRemovePlaceholderAttributes(const QString &path);
    /// Asks the host to fetch an online-only ('O') file; any other status is left.
    bool vfsHydratePlaceHolder(const QString &path);
    /// Reports a hydration's progress; once `received` reaches the
    /// placeholder's size, puts the downloaded temporary file's content in its
    /// place (only when the two sizes agree), marked 'F', and tells the
    /// extension "OK". The content is written whole under
    /// `hydrationFileName` first and renamed over the placeholder: a
    /// completion cut short leaves the placeholder as it was.
    bool vfsUpdateFetchStatus(const QString &tmpPath, const QString &path, unsigned long long received,
        bool &canceled, bool &finished, bool refreshParent);
    /// Applies the server's size and times to an online-only placeholder;
    /// anything else is left as it is. `error` receives a text on failure. A
    /// file whose dehydration has not ended ('D') is refused, untouched.
    bool vfsUpdateMetadata(const QString &path, const Platform::FileStatus *fileStat, QString *error);

    /// The hidden file beside a placeholder in which a hydration writes its
    /// content before it takes the placeholder's place.
    static QString hydrationFileName(const QString &path);

    /// The status of a file whose dehydration has not ended.
    static constexpr char dehydratingStatus = 'D';

    /// Attribute names, as the platform names them.
    static constexpr char statusAttributeName[] = "com.corvane.nimbra.desktopclient.wisp.status";
    static constexpr char pinStateAttributeName[] = "com.corvane.nimbra.desktopclient.wisp.pinstate";

    /// For tests only: forgets the process's connector, so that the next
    /// `instance` builds a new one.
    static void resetInstanceForTesting();

private:
    std::shared_ptr<WispExtConnectorPrivate> privatePart() const;
    void setPrivatePart(std::shared_ptr<WispExtConnectorPrivate> privatePart);
    Dehydration dehydrateContent(
        const QString &path, bool refreshParent, const std::optional<SyncedContent> &synced);
    /// Reports a status just written to the path; with `refreshParentFolder`,
    /// recomputes the parent folder's too. False when either fails (logged).
    bool reportWrittenStatus(const QString &path, bool isSyncing, int progress, bool isHydrated, bool refreshParentFolder);
    /// The status attribute's value on an open file; null when it has none.
    static QByteArray statusValue(int fileDescriptor);

    mutable QMutex _privateMutex;
    std::shared_ptr<WispExtConnectorPrivate> _private;
    QMutex _foldersMutex; // guards _folders
    QMap<QString, QString> _folders;

    static WispExtConnector *_wispExtConnector;
};

} // namespace NMB
