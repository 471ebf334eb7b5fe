/*
 * Keeps the process's single link to the system extension and turns placeholder states into
 * messages for the Finder. Calls that need the link take their own shared reference through
 * privatePart(), so resetConnector can swap it while they run. vfsStart records a folder's path
 * under its drive and folder ids, and vfsStop later finds the path by the same ids. Separate
 * mutexes guard the instance, the link and the folder register. The directory walks work on the
 * status and pin marks of the entries they list, deriving a folder's status or clearing
 * interrupted syncs.
 */
#include "wispextconnector.h"

#include "platform/filestatus.h"
#include "utility.h"
#include "wispextconnectorprivate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace NMB {

// Info is the default threshold, so the debug message in sendStatusToFinder appears only when
// logging rules enable it.
Q_LOGGING_CATEGORY(lcWispExtConnector, "vfs.mac.connector", QtInfoMsg)

WispExtConnector *WispExtConnector::_wispExtConnector = nullptr;

namespace {
    // Held during construction too, so threads that ask for the instance at the same time wait and
    // get the same object.
    QMutex instanceMutex;

    QString folderRegisterKey(const QString &driveId, const QString &folderKey)
    {
        return QStringLiteral("%1-%2").arg(driveId, folderKey);
    }
}

// The command is used only by the call that builds the instance; later calls get the existing
// object whatever they pass. The class keeps ownership of the returned pointer.
WispExtConnector *WispExtConnector::instance(ExecuteCommand executeCommand)
{
    QMutexLocker locker(&instanceMutex);
    if (!_wispExtConnector) {
        // Stored only once built: a failed construction is tried again next time.
        _wispExtConnector = new WispExtConnector(executeCommand);
    }
    return _wispExtConnector;
}

void WispExtConnector::resetInstanceForTesting()
{
    QMutexLocker locker(&instanceMutex);
    delete _wispExtConnector;
    _wispExtConnector = nullptr;
}

WispExtConnector::WispExtConnector(ExecuteCommand executeCommand)
{
    // The rethrow keeps a connector without a link from ever being constructed; callers see this
    // fixed message, while the original exception's text is dropped.
    try {
        _private = std::make_shared<WispExtConnectorPrivate>(executeCommand);
    } catch (const std::runtime_error &) {
        qCCritical(lcWispExtConnector) << "Error in WispExtConnectorPrivate constructor";
        throw std::runtime_error("Error in WispExtConnectorPrivate constructor!");
    }
}

WispExtConnector::~WispExtConnector() = default;

// Returns a copy of the pointer, not a reference, so the link outlives the lock for as long as the
// caller holds it.
std::shared_ptr<WispExtConnectorPrivate> WispExtConnector::privatePart() const
{
    QMutexLocker locker(&_privateMutex);
    return _private;
}

void WispExtConnector::setPrivatePart(std::shared_ptr<WispExtConnectorPrivate> privatePart)
{
    std::shared_ptr<WispExtConnectorPrivate> old;
    {
        QMutexLocker locker(&_privateMutex);
        old = std::exchange(_private, std::move(privatePart));
    }
    // `old` goes here, outside the lock, or later with the last call still using it.
}

void WispExtConnector::resetConnector(ExecuteCommand executeCommand)
{
    if (!privatePart())
        return;
    // Calls that still use the old link keep it alive until they end.
    setPrivatePart(nullptr);
    try {
        setPrivatePart(std::make_shared<WispExtConnectorPrivate>(executeCommand));
    } catch (const std::runtime_error &) {
        qCCritical(lcWispExtConnector) << "Error in WispExtConnectorPrivate constructor";
        throw std::runtime_error("Error in WispExtConnectorPrivate constructor!");
    }
}

bool WispExtConnector::vfsStart(
    const QString &driveId, const QString &folderKey, const QString &folderPath, bool &isPlaceholder, bool &isSyncing)
{
    const auto link = privatePart();
    if (!link || !link->vfsStart(folderPath))
        return false;
    {
        QMutexLocker locker(&_foldersMutex);
        _folders.insert(folderRegisterKey(driveId, folderKey), folderPath);
    }

    // The folder is already registered here, so even after a failure below vfsStop can find it.
    bool isHydrated = false;
    int progress = 0;
    if (!vfsGetStatus(folderPath, isPlaceholder, isHydrated, isSyncing, progress))
        return false;
    if (!sendStatusToFinder(folderPath, isSyncing, isSyncing ? 100 : 0, isHydrated)) {
        qCWarning(lcWispExtConnector).noquote() << "Error in sendStatusToFinder for " << folderPath << errno;
        return false;
    }
    return true;
}

bool WispExtConnector::vfsStop(const QString &driveId, const QString &folderKey)
{
    const auto link = privatePart();
    if (!link)
        return false;
    QString folderPath;
    {
        QMutexLocker locker(&_foldersMutex);
        const auto entry = _folders.find(folderRegisterKey(driveId, folderKey));
        if (entry == _folders.end()) {
            locker.unlock();
            qCWarning(lcWispExtConnector) << "Folder not registred!";
            return false;
        }
        // The path is copied and the entry erased under the lock, then the link is called without
        // it. A second stop with the same ids finds nothing and returns false.
        folderPath = entry.value();
        _folders.erase(entry);
    }
    return link->vfsStop(folderPath);
}

bool WispExtConnector::sendStatusToFinder(const QString &path, bool isSyncing, int progress, bool isHydrated)
{
    const auto link = privatePart();
    if (!link)
        return false;
    QString word;
    // Progress is rounded up to a multiple of 5: 42 / 5 is 8.4, which becomes 9 and gives SYNC_45,
    // while 0 stays SYNC_0. It is ignored when nothing is syncing.
    if (isSyncing)
        word = QStringLiteral("SYNC_%1").arg(int(5.0f * std::ceil(float(progress) / 5.0f)));
    else
        word = isHydrated ? QStringLiteral("OK") : QStringLiteral("ONLINE");
    qCDebug(lcWispExtConnector) << "Send status to the Finder extension for file/directory" << path;
    return link->executeCommand(QStringLiteral("STATUS:%1:%2").arg(word, path));
}

namespace {
    QFileInfoList listEntries(const QString &dirPath)
    {
        // Without QDir::Hidden, hidden entries are left out, so neither directory walk sees them.
        return QDir(dirPath).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    }
}

// Derives a folder's status from its direct entries; subfolders count by their own status and are
// not descended into. Folders that are no placeholder or are pinned 'E' are left unchanged and
// count as success.
bool WispExtConnector::vfsProcessDirStatus(const QString &dirPath)
{
    bool isPlaceholder = false;
    bool isHydrated = false;
    bool isSyncing = false;
    int progress = 0;
    if (!vfsGetStatus(dirPath, isPlaceholder, isHydrated, isSyncing, progress))
        return false;
    if (!isPlaceholder)
        return true;
    char pin = 0;
    if (!vfsGetPinState(dirPath, pin))
        return false;
    if (pin == 'E')
        return true;

    bool syncing = false;
    bool anyDehydrated = false;
    for (const QFileInfo &entry : listEntries(dirPath)) {
        const QString entryPath = entry.filePath();
        char entryPin = 0;
        bool entryPlaceholder = false;
        bool entryHydrated = false;
        bool entrySyncing = false;
        int entryProgress = 0;
        // An unreadable or excluded entry is passed over, so it neither fails the folder nor
        // affects its status.
        if (!vfsGetPinState(entryPath, entryPin) || entryPin == 'E'
            || !vfsGetStatus(entryPath, entryPlaceholder, entryHydrated, entrySyncing, entryProgress))
            continue;
        // One syncing entry settles the folder's state, so the rest need not be read.
        if (entrySyncing) {
            syncing = true;
            break;
        }
        if (!entryHydrated)
            anyDehydrated = true;
    }
    // One dehydrated entry among hydrated ones makes the folder dehydrated; a folder with no
    // counted entries becomes hydrated.
    return vfsSetStatus(dirPath, syncing, 100, !anyDehydrated, true, false);
}

// Collects entries still marked as syncing and returns whether it found any to handle. Only
// folders that are themselves marked syncing are descended into.
bool WispExtConnector::checkFilesAttributes(const QString &dirPath, QList<QString> &paths)
{
    bool result = false;
    for (const QFileInfo &entry : listEntries(dirPath)) {
        const QString entryPath = entry.filePath();
        char pin = 0;
        bool isPlaceholder = false;
        bool isHydrated = false;
        bool isSyncing = false;
        int progress = 0;
        if (!vfsGetPinState(entryPath, pin) || pin == 'E'
            || !vfsGetStatus(entryPath, isPlaceholder, isHydrated, isSyncing, progress) || !isSyncing)
            continue;
        if (entry.isDir()) {
            // A folder is listed itself only when nothing below it was handled; otherwise the
            // paths found inside stand for it.
            if (!checkFilesAttributes(entryPath, paths))
                paths.append(entryPath);
            result = true;
        } else if (pin == 'U' || (pin == 'P' && !isHydrated)) {
            // The file is the placeholder it was before; a 'P' pin stays the
            // user's, and the next sync hydrates the file again.
            vfsSetStatus(entryPath, false, 0, false, false, false);
            // A hydration that died before its content took the file's place.
            const QString leftover = hydrationFileName(entryPath);
            if (QFileInfo::exists(leftover) && !QFile::remove(leftover))
                qCWarning(lcWispExtConnector).noquote() << "Could not remove" << leftover;
            paths.append(entryPath);
            result = true;
        }
    }
    return result;
}

bool WispExtConnector::vfsSetThumbnail(const QString &path, const QPixmap &pixmap)
{
    const auto status = Platform::fileStatus(path);
    if (!status) {
        qCWarning(lcWispExtConnector).noquote() << "Call to stat failed for file" << path << errno;
        return false;
    }
    const auto link = privatePart();
    if (!link || !link->setThumbnail(path, pixmap))
        qCWarning(lcWispExtConnector).noquote() << "Call to setThumbnail failed for path" << path;

    // Taken from the status read before the thumbnail was set, so access and modification times
    // are put back to what they were.
    const timespec times[2] = { status->st_atimespec, status->st_mtimespec };
    if (::utimensat(AT_FDCWD, path.toUtf8().constData(), times, 0) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to utimensat failed for file" << path << errno;
        return false;
    }
    if (LNT::Utility::isCreationDateValid(status->st_birthtimespec.tv_sec))
        LNT::Utility::setCreationDate(path, status->st_birthtimespec.tv_sec);
    return true;
}

bool WispExtConnector::vfsSetAppExcludeList(const QString &appList)
{
    const auto link = privatePart();
    return link && link->setAppExcludeList(appList);
}

bool WispExtConnector::vfsGetFetchingAppList(QHash<QString, QString> &apps)
{
    const auto link = privatePart();
    // Without a link the call returns false and leaves the caller's hash untouched.
    return link && link->getFetchingAppList(apps);
}

} // namespace NMB
