#pragma once

// The virtual-file layer: the interface through which the sync code deals with
// placeholder files whatever mode provides them, the mode without placeholders,
// the factory interface of the plug-ins that provide the other modes, and the
// loader that finds those plug-ins by mode name.

#include "accountfwd.h"
#include "pinstate.h"
#include "result.h"
#include "syncfilestatus.h"
#include "tidellib.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <ctime>
#include <memory>

class QPixmap;
struct tidel_file_stat_s;
using tidel_file_stat_t = tidel_file_stat_s;

namespace LNT {

class SyncFileItem;
class SyncJournalDb;

/// The host's callback: receives one NUL-terminated command text.
using ExecuteCommand = void (*)(const char *command);

/// What the host hands to `Vfs::start`. Only the folder, the account and the
/// journal are read within the sync core; the host texts and flag are kept for
/// the plug-ins and the host.
struct VfsSetupParams
{
    QString localPath; // the local sync folder
    QString remotePath; // the remote folder
    AccountPtr account; // the folder's account, shared
    SyncJournalDb *journal = nullptr; // the folder's journal; not owned
    QString hostText1;
    QString hostText2;
    bool hostFlag = true;
    QString folderKey; // the host's key of the sync folder
    QString hostText3;
};

/// The virtual-file interface of one sync folder. Separately built plug-ins
/// implement it, so the order of the virtual operations is part of the binary
/// interface and must not change.
///
/// The object belongs to the thread that made it, except `statTypeVirtualFile`,
/// which the local directory listing calls from a pool thread while the other
/// operations arrive on the event-loop thread.
class TIDEL_EXPORT Vfs : public QObject
{
    Q_OBJECT

public:
    enum Mode {
        Off = 0,
        Suffix = 1,
        WinCfApi = 2,
        Mac = 3,
    };
    Q_ENUM(Mode)

    explicit Vfs(ExecuteCommand executeCommand, QObject *parent = nullptr);
    ~Vfs() override;

    /// Keeps a copy of the parameters, then starts the implementation; false
    /// with `error` filled when it could not start.
    bool start(const VfsSetupParams &params, QString &error);

    /// "off", "suffix", "wincfapi" or "mac"; "off" for any unknown value.
    static QString modeToString(Mode mode);
    /// The mode of exactly one of those texts (case-sensitive); none otherwise.
    static Optional<Mode> modeFromString(const QString &text);

    // Pin states and availability kept in the journal of the set-up, for
    // implementations to share. Paths are relative to the sync folder (empty
    // for the folder itself). Without a journal (before `start`) they answer
    // none, or false for the change.

    /// Forgets the states stored for the path and everything below it, then
    /// stores `state` for the path unless it is `FromParent`.
    bool setPinStateInDb(const QString &folderPath, PinState state);
    /// The state in force for the path: its own or its nearest ancestor's.
    Optional<PinState> pinStateInDb(const QString &folderPath);
    /// How the content at and below the path is available; none when there is
    /// no file at or below it or the journal cannot answer.
    Optional<ItemAvailability> availabilityInDb(const QString &folderPath);

    /// The hidden name, in the same folder, under which a placeholder named
    /// `name` (one path component, with the suffix) is written before it is
    /// renamed into place: "." + name + ".~" + suffix (in the macOS mode, whose
    /// placeholders carry no suffix, ".~placeholder"), the name shortened to fit
    /// one file name. The same for every write of that placeholder, so that
    /// what a killed write left is taken up by the next. Empty in any other
    /// mode without a suffix.
    QString temporaryPlaceholderName(const QString &name) const;
    /// Whether one path component is such a name. Discovery passes these over:
    /// they are the layer's own files, never the user's.
    bool isTemporaryPlaceholderName(const QString &name) const;
    /// Whether the file at the full path is what a placeholder write that was
    /// cut short left under such a name: a regular file of no more than the
    /// placeholder's byte (in the macOS mode, of any size: it has no content).
    /// Nothing of the user's, to be removed with its folder.
    bool isLeftTemporaryPlaceholder(const QString &path) const;

    const VfsSetupParams &params() const { return _setupParams; }
    ExecuteCommand executeCommand() const { return _executeCommand; }

    virtual Mode mode() const = 0;
    /// The placeholder name suffix; empty when placeholders carry none.
    virtual QString fileSuffix() const = 0;
    virtual void stop() = 0;
    virtual void unregisterFolder() = 0;
    virtual bool socketApiPinStateActionsShown() const = 0;
    virtual bool isHydrating() const = 0;
    /// Updates a placeholder's metadata; false with `error` filled on failure.
    virtual bool updateMetadata(const QString &filePath, time_t creationTime, time_t modificationTime, qint64 size,
        const QByteArray &fileId, QString *error) = 0;
    virtual bool createPlaceholder(const SyncFileItem &item) = 0;
    virtual void dehydratePlaceholder(const SyncFileItem &item, bool hostFlag) = 0;
    virtual bool needsMetadataUpdate(const SyncFileItem &item) = 0;
    virtual bool convertToPlaceholder(const QString &fileName, const SyncFileItem &item) = 0;
    virtual bool updateFetchStatus(const QString &temporaryFilePath, const QString &filePath, qint64 bytesReceived,
        bool &canceled, bool &finished, bool hostFlag) = 0;
    virtual bool updateDirStatus(const QString &path) = 0;
    virtual bool forceDirSyncStatus(const QString &path) = 0;
    virtual bool forceStatus(const QString &path, bool isSyncing, int progress, bool isHydrated, bool hostFlag) = 0;
    virtual bool isDehydratedPlaceholder(const QString &filePath, bool hostFlag) = 0;
    /// Called by the local directory listing for every entry, on the listing's
    /// pool thread; may turn the entry's type into a virtual-file type.
    virtual bool statTypeVirtualFile(tidel_file_stat_t *stat, void *statData, const QString &directoryPath) = 0;
    virtual bool setPinState(const QString &folderPath, PinState state) = 0;
    virtual bool setPinStateInFS(const QString &path, bool hostFlag) = 0;
    /// The effective pin state of a path relative to the sync folder.
    virtual Optional<PinState> pinState(const QString &folderPath) = 0;
    virtual bool status(const QString &path, bool &isHydrated, bool &isSyncing) = 0;
    virtual Optional<ItemAvailability> availability(const QString &folderPath) = 0;
    virtual bool setThumbnail(const QString &path, const QPixmap &thumbnail) = 0;
    virtual bool setAppExcludeList() = 0;
    /// Fills `applications` with application id to name.
    virtual bool getFetchingAppList(QHash<QString, QString> &applications) = 0;
    virtual bool isExcluded(const QString &path) = 0;
    virtual void cancelHydrate(const QString &path);

public slots:
    virtual void fileStatusChanged(const QString &systemFileName, LNT::SyncFileStatus fileStatus) = 0;

signals:
    void beginHydrating();
    void doneHydrating();

protected:
    virtual bool startImpl(const VfsSetupParams &params, QString &error) = 0;

    VfsSetupParams _setupParams;
    ExecuteCommand _executeCommand = nullptr;
};

/// The mode without placeholders: every file is an ordinary file, every
/// operation succeeds and changes nothing.
class TIDEL_EXPORT VfsOff : public Vfs
{
    Q_OBJECT

public:
    explicit VfsOff(ExecuteCommand executeCommand, QObject *parent = nullptr);
    ~VfsOff() override;

    Mode mode() const override { return Off; }
    QString fileSuffix() const override { return QString(); }
    void stop() override { }
    void unregisterFolder() override { }
    bool socketApiPinStateActionsShown() const override { return false; }
    bool isHydrating() const override { return false; }
    bool updateMetadata(const QString &, time_t, time_t, qint64, const QByteArray &, QString *) override
    {
        return true;
    }
    bool createPlaceholder(const SyncFileItem &) override { return true; }
    void dehydratePlaceholder(const SyncFileItem &, bool) override { }
    bool needsMetadataUpdate(const SyncFileItem &) override { return false; }
    bool convertToPlaceholder(const QString &, const SyncFileItem &) override { return true; }
    bool updateFetchStatus(const QString &, const QString &, qint64, bool &, bool &, bool) override { return true; }
    bool updateDirStatus(const QString &) override { return true; }
    bool forceDirSyncStatus(const QString &) override { return true; }
    bool forceStatus(const QString &, bool, int, bool, bool) override { return true; }
    bool isDehydratedPlaceholder(const QString &, bool) override { return false; }
    bool statTypeVirtualFile(tidel_file_stat_t *, void *, const QString &) override { return false; }
    bool setPinState(const QString &, PinState) override { return true; }
    bool setPinStateInFS(const QString &, bool) override { return true; }
    Optional<PinState> pinState(const QString &) override { return PinState::KeepLocal; }
    bool status(const QString &, bool &, bool &) override { return true; }
    Optional<ItemAvailability> availability(const QString &) override { return ItemAvailability::LocalPinned; }
    bool setThumbnail(const QString &, const QPixmap &) override { return true; }
    bool setAppExcludeList() override { return true; }
    bool getFetchingAppList(QHash<QString, QString> &) override { return true; }
    bool isExcluded(const QString &) override { return false; }

public slots:
    void fileStatusChanged(const QString &, LNT::SyncFileStatus) override { }

protected:
    bool startImpl(const VfsSetupParams &, QString &) override { return true; }
};

/// What a virtual-file plug-in's root object implements: it hands out new
/// `Vfs` objects. The caller owns the returned object.
class TIDEL_EXPORT PluginFactory
{
public:
    virtual QObject *create(ExecuteCommand executeCommand, QObject *parent) = 0;
    virtual ~PluginFactory();
};

/// The factory of a plug-in whose `Vfs` class has the constructor
/// (`ExecuteCommand`, parent).
template <class VfsClass>
class DefaultPluginFactory : public PluginFactory
{
public:
    QObject *create(ExecuteCommand executeCommand, QObject *parent) override
    {
        return new VfsClass(executeCommand, parent);
    }
};

/// The base name of a plug-in file ("Nimbrasync_vfs_suffix"), without
/// directory or library suffix.
TIDEL_EXPORT QString pluginFileName(const QString &type, const QString &name);

/// Whether the mode can be used on this machine. For the suffix mode this
/// checks the plug-in's metadata and loads it.
TIDEL_EXPORT bool isVfsPluginAvailable(Vfs::Mode mode);

/// The macOS mode when available, else the suffix mode when allowed and
/// available, else `Off`.
TIDEL_EXPORT Vfs::Mode bestAvailableVfsMode(bool allowSuffix);

/// A new, not yet started `Vfs` of the mode, or null when its plug-in is
/// missing, unfit or fails; every failure is logged.
TIDEL_EXPORT std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode, ExecuteCommand executeCommand);

/// Where plug-ins are looked for, in order: Qt's library paths (the
/// application's directory and anything added with
/// `QCoreApplication::addLibraryPath`), then this library's own directory.
TIDEL_EXPORT QStringList vfsPluginSearchPaths();

} // namespace LNT

Q_DECLARE_INTERFACE(LNT::PluginFactory, "org.lanterna.PluginFactory")
