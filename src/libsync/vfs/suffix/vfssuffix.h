#pragma once

// The virtual-file mode whose placeholders are marked by a file-name suffix:
// a file that lives only on the server is represented by a one-byte file named
// after it plus ".nimbra", holding a space. The listing types entries by name
// and kind; only that one byte makes a file a dehydrated placeholder, anything
// else in it is the user's. Pin states and availability live in the journal.
// The object has no threads and never calls the host's callback.

#include "vfs.h"

#include <functional>

namespace LNT {

class VfsSuffix : public Vfs
{
    Q_OBJECT

public:
    explicit VfsSuffix(ExecuteCommand executeCommand, QObject *parent = nullptr);
    ~VfsSuffix() override;

    Mode mode() const override { return Suffix; }
    QString fileSuffix() const override;
    void stop() override { }
    void unregisterFolder() override { }
    bool socketApiPinStateActionsShown() const override { return true; }
    bool isHydrating() const override { return false; }

    /// Sets the modification time of the file at the full path; always true.
    bool updateMetadata(const QString &filePath, time_t creationTime, time_t modificationTime, qint64 size,
        const QByteArray &fileId, QString *error) override;
    /// Writes the placeholder named by the item's `_file` (relative, with the
    /// suffix) with the item's modification time: whole under a hidden
    /// temporary name, recorded in the journal (committed, as the run records
    /// it afterwards), then renamed into place: a run killed right after the
    /// rename leaves a placeholder the next one knows by its inode, wherever
    /// the user moved it. Never replaces anything but an
    /// existing placeholder or an empty file (one whose write was cut short);
    /// false when the path lacks the suffix, would leave the sync folder, is
    /// taken by another entry, or the file cannot be written (then nothing is
    /// left behind).
    bool createPlaceholder(const SyncFileItem &item) override;
    /// Replaces the hydrated file `_file` by the placeholder `_renameTarget`:
    /// the placeholder is written first and the file removed only after that,
    /// so that a failure keeps the file. Before the placeholder takes its
    /// name, the file's journal record names the placeholder's inode and the
    /// type of a dehydration under way (committed), so that a run killed from
    /// then on finds the placeholder wherever the user moved it. The pin
    /// state stored on the file moves to the placeholder, and a placeholder
    /// never ends pinned `KeepLocal`.
    void dehydratePlaceholder(const SyncFileItem &item, bool hostFlag) override;
    bool needsMetadataUpdate(const SyncFileItem &) override { return false; }
    bool convertToPlaceholder(const QString &, const SyncFileItem &) override { return true; }
    bool updateFetchStatus(const QString &, const QString &, qint64, bool &, bool &, bool) override { return true; }
    bool updateDirStatus(const QString &) override { return true; }
    bool forceDirSyncStatus(const QString &) override { return true; }
    bool forceStatus(const QString &, bool, int, bool, bool) override { return true; }
    /// Whether the full path names a regular file (not a link) with the suffix
    /// holding exactly the placeholder's one byte. A file of that name holding
    /// anything else is the user's.
    bool isDehydratedPlaceholder(const QString &filePath, bool hostFlag) override;
    /// Types a regular file whose name ends with the suffix as a placeholder.
    /// Runs on the listing threads: reads only the entry and the suffix and
    /// changes only the entry's type.
    bool statTypeVirtualFile(tidel_file_stat_t *stat, void *statData, const QString &directoryPath) override;
    bool setPinState(const QString &folderPath, PinState state) override;
    bool setPinStateInFS(const QString &, bool) override { return true; }
    Optional<PinState> pinState(const QString &folderPath) override;
    bool status(const QString &, bool &, bool &) override { return true; }
    Optional<ItemAvailability> availability(const QString &folderPath) override;
    bool setThumbnail(const QString &, const QPixmap &) override { return true; }
    bool setAppExcludeList() override { return true; }
    bool getFetchingAppList(QHash<QString, QString> &) override { return true; }
    bool isExcluded(const QString &) override { return false; }
    void cancelHydrate(const QString &) override { }
    /// A placeholder keeps no creation date: always false. Nothing in the sync
    /// code calls it; as this plug-in's own virtual operation it comes after
    /// every operation of the interface in the plug-in's table.
    virtual bool setCreationDate(const QString &path, time_t creationTime);

public slots:
    void fileStatusChanged(const QString &, LNT::SyncFileStatus) override { }

protected:
    /// Forgets journal records of entries named with the suffix that are not
    /// placeholders (left from a run without placeholders); always true.
    bool startImpl(const VfsSetupParams &params, QString &error) override;

private:
    /// The full local path of a path relative to the sync folder; empty when
    /// the relative path is empty, absolute or climbs out with "..".
    QString localPathInside(const QString &relativePath) const;
    /// The full path under which the placeholder at the full path `path` is
    /// written before it is renamed into place.
    QString temporaryPlaceholderPath(const QString &path) const;
    /// Called with the full path of the placeholder that is about to take its
    /// name (its temporary file, or the placeholder already there), for the
    /// journal to name it first.
    using BeforePlacing = std::function<void(const QString &placeholderPath)>;
    /// Puts a whole one-byte placeholder at the full path unless another entry
    /// than a placeholder or an empty file is there.
    bool writePlaceholder(const QString &path, time_t modificationTime, const BeforePlacing &beforePlacing);
    /// Gives the journal record of the hydrated `file` (relative) the inode
    /// of its placeholder at the full path and the type of a dehydration under
    /// way, before the placeholder is put in place.
    void recordPlaceholderInode(const QString &file, const QString &placeholderPath);
    /// Records the new placeholder of the item, written at the full path,
    /// before it is put in place.
    void recordNewPlaceholder(const SyncFileItem &item, const QString &placeholderPath);
    enum class Placement {
        NewName, ///< nothing may be at the name: whatever appeared there stays
        OverExisting, ///< the file at the name is replaced in one rename
    };
    /// Writes a whole placeholder under the temporary name of the full path
    /// and renames it into place; false, with nothing left, when it could not.
    bool placeWholePlaceholder(const QString &path, time_t modificationTime, Placement placement,
        const BeforePlacing &beforePlacing);
};

} // namespace LNT
