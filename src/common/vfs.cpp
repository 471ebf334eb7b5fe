/*
 * Implements the mode-independent part of the virtual-file layer: mode texts, names of
 * half-written placeholders, pin states and availability read from the journal, and the loading of
 * plug-ins. A caller typically picks a mode with bestAvailableVfsMode, gets an object from
 * createVfsFromPlugin and then calls start, which stores the set-up parameters. The journal
 * helpers work from those stored parameters, so before start they find no journal and answer none
 * or false. The loader builds a base name from the mode, looks for it in the search paths, checks
 * the plug-in's metadata and then asks its root object for a Vfs.
 */
#include "vfs.h"

#include "syncjournaldb.h"
#include "utility.h"
#include "version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QOperatingSystemVersion>
#include <QPluginLoader>

#include <dlfcn.h>

namespace LNT {

Q_LOGGING_CATEGORY(lcPlugin, "common.vfs", QtInfoMsg)

Vfs::Vfs(ExecuteCommand executeCommand, QObject *parent)
    : QObject(parent)
    , _executeCommand(executeCommand)
{
}

Vfs::~Vfs() = default;

bool Vfs::start(const VfsSetupParams &params, QString &error)
{
    // Stored first, so that the implementation can read them while it starts.
    _setupParams = params;
    // The stored copy stays even when this fails, so the journal helpers then still answer from
    // these parameters.
    return startImpl(params, error);
}

namespace {
    /// What ends the hidden name of a placeholder being written: ".~" and the
    /// suffix, or, in the macOS mode whose placeholders carry none, a word of
    /// its own. Empty in a mode that writes placeholders in place.
    QString temporaryPlaceholderEnding(Vfs::Mode mode, const QString &suffix)
    {
        // The suffix is tested before the mode, so any implementation that reports a suffix gets
        // an ending built from it.
        if (!suffix.isEmpty())
            return QStringLiteral(".~") + suffix;
        if (mode == Vfs::Mac)
            return QStringLiteral(".~placeholder");
        return QString();
    }
}

QString Vfs::temporaryPlaceholderName(const QString &name) const
{
    // Built only from the name, mode and suffix, with no random part, so a repeated write meets
    // the same file again. In the macOS mode "a.txt" gives ".a.txt.~placeholder"; that ending
    // takes 13 bytes and the dot one, which leaves 255 - 1 - 13 = 241 bytes for the name.
    const QString ending = temporaryPlaceholderEnding(mode(), fileSuffix());
    if (ending.isEmpty())
        return QString();
    // A leading dot and ".~" keep it out of sight and match the system
    // exclusion list's pattern for files being written (".*.~*").
    return QLatin1Char('.') + Utility::leftUtf8Bytes(name, Utility::maximumFileNameBytes - 1 - ending.toUtf8().size()) + ending;
}

bool Vfs::isTemporaryPlaceholderName(const QString &name) const
{
    const QString ending = temporaryPlaceholderEnding(mode(), fileSuffix());
    // The test for an empty ending is needed because every string ends with the empty one: without
    // it, a mode without temporary names would claim every dot file. Only the two ends are
    // compared, so shortened names match too.
    return !ending.isEmpty() && name.startsWith(QLatin1Char('.')) && name.endsWith(ending);
}

bool Vfs::isLeftTemporaryPlaceholder(const QString &path) const
{
    // A suffix placeholder holds one byte; one of the macOS mode has the
    // server's size but no content.
    const QFileInfo info(path);
    // Links are excluded explicitly because isFile() follows them and would accept a link to a
    // small file.
    return isTemporaryPlaceholderName(info.fileName()) && info.isFile() && !info.isSymLink()
        && (info.size() <= 1 || mode() == Mac);
}

QString Vfs::modeToString(Mode mode)
{
    switch (mode) {
    case Suffix:
        return QStringLiteral("suffix");
    case WinCfApi:
        return QStringLiteral("wincfapi");
    case Mac:
        return QStringLiteral("mac");
    case Off:
        break;
    }
    return QStringLiteral("off");
}

Optional<Vfs::Mode> Vfs::modeFromString(const QString &text)
{
    // Goes through modeToString so that both directions share one set of texts. An unknown text
    // gives none rather than Off, which lets the caller tell it from a real "off".
    for (const Mode mode : { Off, Suffix, WinCfApi, Mac }) {
        if (text == modeToString(mode))
            return mode;
    }
    return {};
}

bool Vfs::setPinStateInDb(const QString &folderPath, PinState state)
{
    if (!_setupParams.journal) {
        qCWarning(lcPlugin) << "No journal to store the pin state of" << folderPath;
        return false;
    }
    // The wipe must come first, since it covers the path itself and would erase a state just
    // stored. If "A/b" is KeepLocal and "A" is set to CloudOnly, the entry of "A/b" goes and it
    // inherits CloudOnly. For FromParent the wipe is the whole job: with no entry left, the path
    // inherits again.
    const QByteArray path = folderPath.toUtf8();
    auto pinStates = _setupParams.journal->internalPinStates();
    pinStates.wipeForPathAndBelow(path);
    if (state != PinState::FromParent)
        pinStates.setForPath(path, state);
    return true;
}

Optional<PinState> Vfs::pinStateInDb(const QString &folderPath)
{
    if (!_setupParams.journal)
        return {};
    return _setupParams.journal->internalPinStates().effectiveForPath(folderPath.toUtf8());
}

Optional<ItemAvailability> Vfs::availabilityInDb(const QString &folderPath)
{
    if (!_setupParams.journal)
        return {};
    // Combines what is on disk according to the journal with what is wanted. A pinned answer needs
    // both to agree: only dehydrated files under CloudOnly give CloudPinned, while the same files
    // under KeepLocal, or with no single pin state, give AllInCloud. Files of both kinds give
    // Mixed whatever the pin state.
    const QByteArray path = folderPath.toUtf8();
    const auto pinState = _setupParams.journal->internalPinStates().effectiveForPathRecursive(path);
    const auto presence = _setupParams.journal->hasHydratedOrDehydratedFiles(path);
    if (!presence)
        return {};
    if (presence->hasHydrated && presence->hasDehydrated)
        return ItemAvailability::Mixed;
    if (presence->hasDehydrated) {
        if (pinState && *pinState == PinState::CloudOnly)
            return ItemAvailability::CloudPinned;
        return ItemAvailability::AllInCloud;
    }
    if (presence->hasHydrated) {
        if (pinState && *pinState == PinState::KeepLocal)
            return ItemAvailability::LocalPinned;
        return ItemAvailability::AllLocal;
    }
    // The lookup worked but found neither kind of file, as for an empty folder.
    return {};
}

// Does nothing by default, so only modes that can cancel a download need to override it.
void Vfs::cancelHydrate(const QString &)
{
}

VfsOff::VfsOff(ExecuteCommand executeCommand, QObject *parent)
    : Vfs(executeCommand, parent)
{
}

VfsOff::~VfsOff() = default;

PluginFactory::~PluginFactory() = default;

QString pluginFileName(const QString &type, const QString &name)
{
    return QStringLiteral("%1sync_%2_%3").arg(QStringLiteral("Nimbra"), type, name);
}

namespace {

    /// The plug-in name of a mode; empty for `Off` and unknown values.
    QString pluginName(Vfs::Mode mode)
    {
        // These names are part of plug-in file names and differ from the texts of modeToString:
        // WinCfApi is "win" here and "wincfapi" there.
        switch (mode) {
        case Vfs::Suffix:
            return QStringLiteral("suffix");
        case Vfs::WinCfApi:
            return QStringLiteral("win");
        case Vfs::Mac:
            return QStringLiteral("mac");
        case Vfs::Off:
            break;
        }
        return QString();
    }

    bool isKnownMode(Vfs::Mode mode)
    {
        // An enum variable can hold a number outside its enumerators, for instance after a cast
        // from an integer, so the value is checked before a file name is built from it.
        return mode == Vfs::Off || mode == Vfs::Suffix || mode == Vfs::WinCfApi || mode == Vfs::Mac;
    }

    /// The directory this library was loaded from; plug-ins are built and
    /// installed next to it.
    QString ownLibraryDirectory()
    {
        Dl_info info;
        // Looks up the address of a function defined here, so the answer is the binary holding
        // this code, which need not be the running executable.
        if (dladdr(reinterpret_cast<void *>(&pluginFileName), &info) == 0 || !info.dli_fname)
            return QString();
        return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
    }

    /// The plug-in file for a base name in the search paths; the base name
    /// itself when there is none, so that the loader's own search and its
    /// error text apply.
    QString locatePlugin(const QString &baseName)
    {
#if defined(Q_OS_MACOS)
        const QStringList suffixes = { QStringLiteral(".dylib"), QStringLiteral(".bundle"), QStringLiteral(".so") };
#else
        const QStringList suffixes = { QStringLiteral(".so") };
#endif
        // Directories form the outer loop, so an earlier directory wins over a later one whatever
        // the suffix of the file.
        for (const QString &directory : vfsPluginSearchPaths()) {
            for (const QString &suffix : suffixes) {
                const QString candidate = directory + QLatin1Char('/') + baseName + suffix;
                if (QFileInfo(candidate).isFile())
                    return candidate;
            }
        }
        return baseName;
    }

} // namespace

QStringList vfsPluginSearchPaths()
{
    QStringList paths = QCoreApplication::libraryPaths();
    const QString ownDirectory = ownLibraryDirectory();
    // Appended last, so a plug-in in one of Qt's library paths takes precedence, and skipped when
    // already listed, to avoid searching it twice.
    if (!ownDirectory.isEmpty() && !paths.contains(ownDirectory))
        paths.append(ownDirectory);
    return paths;
}

bool isVfsPluginAvailable(Vfs::Mode mode)
{
    switch (mode) {
    case Vfs::Off:
        return true;
    case Vfs::WinCfApi:
        return false;
    // Decided by the system version alone; whether the plug-in file exists shows only when
    // createVfsFromPlugin loads it.
    case Vfs::Mac: {
        const auto current = QOperatingSystemVersion::current();
        return current.type() == QOperatingSystemVersion::MacOSCatalina.type()
            && current >= QOperatingSystemVersion::MacOSCatalina;
    }
    case Vfs::Suffix:
        break;
    }
    if (mode != Vfs::Suffix)
        return false;

    const QString fileName = pluginFileName(QStringLiteral("vfs"), pluginName(mode));
    QPluginLoader loader(locatePlugin(fileName));

    // Qt reads the metadata without running the plug-in's code, so an unfit file is turned away
    // before anything in it executes. A missing file ends here too, with only a debug message, as
    // not having the plug-in is an ordinary case.
    const QJsonObject metadata = loader.metaData();
    if (metadata.isEmpty() || !metadata.contains(QStringLiteral("IID"))) {
        qCDebug(lcPlugin) << "Plugin doesn't exist" << fileName;
        return false;
    }
    const QString iid = metadata.value(QStringLiteral("IID")).toString();
    if (iid != QLatin1String("org.nimbra.PluginFactory")) {
        qCWarning(lcPlugin) << "Plugin has wrong IID" << iid;
        return false;
    }
    const QJsonObject pluginMetadata = metadata.value(QStringLiteral("MetaData")).toObject();
    const QString type = pluginMetadata.value(QStringLiteral("type")).toString();
    if (type != QLatin1String("vfs")) {
        qCWarning(lcPlugin) << "Plugin has wrong type" << type;
        return false;
    }
    const QString version = pluginMetadata.value(QStringLiteral("version")).toString();
    // Compares the whole text including the build number, so a plug-in of the same 3.3.5 from
    // another build is refused.
    if (version != QLatin1String(TIDEL_VERSION_STRING)) {
        qCWarning(lcPlugin) << "Plugin has wrong version" << version;
        return false;
    }
    // Loading is part of the answer: good metadata does not show that the library's own
    // dependencies can be resolved.
    if (!loader.load()) {
        qCWarning(lcPlugin) << "Plugin failed to load:" << loader.errorString();
        return false;
    }
    // The loader is dropped without unloading: the plug-in stays loaded.
    return true;
}

Vfs::Mode bestAvailableVfsMode(bool allowSuffix)
{
    if (isVfsPluginAvailable(Vfs::Mac))
        return Vfs::Mac;
    // With allowSuffix false the check is skipped, and so the suffix plug-in is not loaded as a
    // side effect.
    if (allowSuffix && isVfsPluginAvailable(Vfs::Suffix))
        return Vfs::Suffix;
    return Vfs::Off;
}

std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode, ExecuteCommand executeCommand)
{
    // Built in, so this mode works without any plug-in.
    if (mode == Vfs::Off)
        return std::unique_ptr<Vfs>(new VfsOff(executeCommand));
    if (!isKnownMode(mode))
        return nullptr;

    const QString fileName = pluginFileName(QStringLiteral("vfs"), pluginName(mode));
    if (!isVfsPluginAvailable(mode)) {
        qCWarning(lcPlugin) << "Could not load plugin: not existant or bad metadata" << fileName;
        return nullptr;
    }

    QPluginLoader loader(locatePlugin(fileName));
    // Returns the plug-in's root object, loading the library first if needed, as in the macOS
    // mode. Qt owns that object, so it is not deleted here.
    QObject *plugin = loader.instance();
    if (!plugin) {
        qCWarning(lcPlugin) << "Could not load plugin" << fileName << loader.errorString();
        return nullptr;
    }
    auto *factory = qobject_cast<PluginFactory *>(plugin);
    if (!factory) {
        qCWarning(lcPlugin) << "Plugin" << fileName << "does not implement PluginFactory";
        return nullptr;
    }

    QObject *created = nullptr;
    try {
        // Created without a parent, so that the returned unique_ptr is the only owner.
        created = factory->create(executeCommand, nullptr);
    } catch (...) {
        // Nothing may escape to the host, whatever the plug-in throws.
        qCWarning(lcPlugin) << "Error creating VFS instance from plugin" << fileName;
        return nullptr;
    }
    auto *vfs = qobject_cast<Vfs *>(created);
    if (!vfs) {
        qCWarning(lcPlugin) << "Error creating VFS instance from plugin" << fileName;
        // The factory handed over ownership, so an object of the wrong class must be deleted here;
        // for a null result the delete does nothing.
        delete created;
        return nullptr;
    }
    qCInfo(lcPlugin) << "Created VFS instance from plugin" << fileName;
    return std::unique_ptr<Vfs>(vfs);
}

} // namespace LNT
