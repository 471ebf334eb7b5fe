#include "vfsmac.h"

#include "account.h"
#include "wispextconnector.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <stdexcept>

namespace NMB {

Q_LOGGING_CATEGORY(lcVfsMac, "vfs.mac", QtInfoMsg)

namespace {
    constexpr int workersPerKind = 5;
    constexpr unsigned long threadWaitMilliseconds = 1000;
}

VfsMac::VfsMac(LNT::ExecuteCommand executeCommand, QObject *parent)
    : Vfs(executeCommand, parent)
{
    try {
        _extConnector = WispExtConnector::instance(executeCommand);
    } catch (const std::runtime_error &) {
        _extConnector = nullptr;
    }
    if (!_extConnector) {
        qCCritical(lcVfsMac) << "Error getting WispExtConnector instance";
        throw std::runtime_error("Error getting WispExtConnector instance!");
    }
    startWorkers();
}

void VfsMac::startWorkers()
{
    for (int kind : { WorkerInfo::Hydration, WorkerInfo::Dehydration }) {
        for (int index = 0; index < workersPerKind; ++index) {
            auto *thread = new QThread;
            thread->setObjectName(QStringLiteral("wisp-%1-%2")
                                      .arg(kind == WorkerInfo::Hydration ? QLatin1String("hydration")
                                                                          : QLatin1String("dehydration"))
                                      .arg(index));
            workQueue(kind)._threads.append(thread);
            auto *worker = new Worker(this, kind, index);
            worker->moveToThread(thread);
            connect(thread, &QThread::started, worker, &Worker::start);
            connect(thread, &QThread::finished, worker, &QObject::deleteLater);
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            thread->start(QThread::InheritPriority);
        }
    }
}

VfsMac::~VfsMac()
{
    for (WorkerInfo &queue : _workQueues)
        queue.requestStop();
    for (WorkerInfo &queue : _workQueues) {
        for (QThread *thread : std::as_const(queue._threads)) {
            thread->quit();
            // A worker busy with a path may hold the journal's lock or be in
            // the middle of a file: it is waited for, never terminated, and
            // the queues it reads stay alive until it has ended.
            while (!thread->wait(threadWaitMilliseconds))
                qCWarning(lcVfsMac) << "Still waiting for worker thread" << thread->objectName();
        }
    }
}

QString VfsMac::driveId() const
{
    return _setupParams.account ? _setupParams.account->driveId() : QString();
}

void VfsMac::stop()
{
    qCDebug(lcVfsMac) << "stop - driveId = " << driveId();
}

void VfsMac::unregisterFolder()
{
    qCDebug(lcVfsMac) << "unregisterFolder - driveId = " << driveId();
    if (!_extConnector) {
        qCCritical(lcVfsMac) << "WispExtConnector not initialized!";
        return;
    }
    if (!_extConnector->vfsStop(driveId(), _setupParams.folderKey))
        qCCritical(lcVfsMac) << "Error in vfsStop!";
}

void VfsMac::resetWispConnector()
{
    try {
        _extConnector->resetConnector(_executeCommand);
    } catch (const std::runtime_error &) {
        qCCritical(lcVfsMac) << "Error resetting WispExtConnector";
    }
}

bool VfsMac::startImpl(const LNT::VfsSetupParams &params, QString &)
{
    qCDebug(lcVfsMac) << "startImpl - driveId = " << driveId();
    if (!_extConnector) {
        qCCritical(lcVfsMac) << "WispExtConnector not initialized!";
        return false;
    }
    if (!setAppExcludeList())
        qCWarning(lcVfsMac) << "Error in setAppExcludeList!";

    const QString folderPath = QDir::toNativeSeparators(params.localPath);
    bool isPlaceholder = false;
    bool isSyncing = false;
    if (!_extConnector->vfsStart(driveId(), params.folderKey, folderPath, isPlaceholder, isSyncing)) {
        qCCritical(lcVfsMac) << "Error in vfsStart!";
        resetWispConnector();
        return false;
    }
    if (!isPlaceholder || !isSyncing)
        return true;

    // The folder was left syncing: repair what is still marked so below it.
    QList<QString> repaired;
    if (!_extConnector->checkFilesAttributes(folderPath, repaired))
        return true;
    QSet<QString> foldersToRefresh;
    for (const QString &path : std::as_const(repaired)) {
        const QFileInfo info(path);
        if (info.isDir()) {
            foldersToRefresh.insert(path);
        } else {
            checkAndFixMetadata(path);
            foldersToRefresh.insert(info.absolutePath());
        }
    }
    bool result = true;
    for (const QString &folder : std::as_const(foldersToRefresh)) {
        if (!_extConnector->vfsProcessDirStatus(folder)) {
            qCWarning(lcVfsMac) << "Error in vfsProcessDirStatus for " << folder << errno;
            result = false;
        }
    }
    return result;
}

// --- Pin states, status queries, thumbnails ---

bool VfsMac::updateDirStatus(const QString &path)
{
    return _extConnector->vfsProcessDirStatus(path);
}

bool VfsMac::forceDirSyncStatus(const QString &path)
{
    return _extConnector->vfsSetStatus(path, true, 100, false, true, false);
}

bool VfsMac::forceStatus(const QString &path, bool isSyncing, int progress, bool isHydrated, bool refreshParent)
{
    return _extConnector->vfsSetStatus(path, isSyncing, progress, isHydrated, refreshParent, true);
}

bool VfsMac::setPinState(const QString &folderPath, LNT::PinState state)
{
    setPinStateInDb(folderPath, state);
    return true;
}

bool VfsMac::setPinStateInFS(const QString &path, bool pinned)
{
    const bool result = _extConnector->vfsSetPinState(QDir::toNativeSeparators(path), pinned ? 'P' : 'U');
    if (!result)
        qCCritical(lcVfsMac) << "Error in vfsSetPinState!";
    return result;
}

LNT::Optional<LNT::PinState> VfsMac::pinState(const QString &folderPath)
{
    char pin = 0;
    if (!_extConnector->vfsGetPinState(_setupParams.localPath + folderPath, pin))
        return LNT::PinState::Unset;
    switch (pin) {
    case 'P':
        return LNT::PinState::KeepLocal;
    case 'U':
        return LNT::PinState::CloudOnly;
    default:
        return LNT::PinState::Unset;
    }
}

bool VfsMac::status(const QString &path, bool &isHydrated, bool &isSyncing)
{
    bool isPlaceholder = false;
    int progress = 0;
    if (!_extConnector->vfsGetStatus(QDir::toNativeSeparators(path), isPlaceholder, isHydrated, isSyncing, progress)) {
        qCCritical(lcVfsMac) << "Error in vfsGetStatus!";
        return false;
    }
    return isPlaceholder;
}

LNT::Optional<LNT::ItemAvailability> VfsMac::availability(const QString &folderPath)
{
    return availabilityInDb(folderPath);
}

bool VfsMac::setThumbnail(const QString &path, const QPixmap &pixmap)
{
    const bool result = _extConnector->vfsSetThumbnail(path, pixmap);
    if (!result)
        qCCritical(lcVfsMac) << "Error in vfsSetThumbnail!";
    return result;
}

// --- Application exclusion list, excluded paths ---

void VfsMac::loadAppExcludeList(LNT::ConfigFile::Scope scope, QString &list)
{
    QFile file(LNT::ConfigFile().excludeFile(scope, true));
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QStringList fields = QString::fromUtf8(file.readLine()).split(QLatin1Char(';'));
        if (fields.size() != 2) {
            qCCritical(lcVfsMac) << "Syntax error in Wisp exclusion file!";
            break;
        }
        if (!list.isEmpty())
            list.append(QLatin1Char(';'));
        list.append(fields.first());
    }
}

bool VfsMac::setAppExcludeList()
{
    QString list;
    loadAppExcludeList(LNT::ConfigFile::SystemList, list);
    loadAppExcludeList(LNT::ConfigFile::UserList, list);
    const bool result = _extConnector->vfsSetAppExcludeList(list);
    if (!result)
        qCWarning(lcVfsMac) << "Error in vfsSetAppExcludeList!";
    return result;
}

bool VfsMac::getFetchingAppList(QHash<QString, QString> &apps)
{
    const bool result = _extConnector->vfsGetFetchingAppList(apps);
    if (!result)
        qCWarning(lcVfsMac) << "Error in vfsGetFetchingAppList!";
    return result;
}

void VfsMac::exclude(const QString &path)
{
    qCDebug(lcVfsMac) << "exclude - path = " << path;
    const QString nativePath = QDir::toNativeSeparators(path);
    if (!_extConnector->vfsSetPinState(nativePath, 'E')) {
        qCCritical(lcVfsMac) << "Error in vfsSetPinState!";
        return;
    }
    if (!_extConnector->vfsSetStatus(nativePath, false, 0, true, true, false))
        qCCritical(lcVfsMac) << "Error in vfsSetStatus!";
}

bool VfsMac::isExcluded(const QString &path)
{
    return _extConnector->vfsIsExcluded(QDir::toNativeSeparators(path));
}

// --- Still to come: the workers' work and the placeholder operations ---

void VfsMac::fileStatusChanged(const QString &path, LNT::SyncFileStatus status)
{
    qCDebug(lcVfsMac) << "fileStatusChanged - path = " << path << " - status = " << int(status.tag());
}

void VfsMac::hydrate(const QString &path)
{
    qCDebug(lcVfsMac) << "hydrate - path = " << path;
}

void VfsMac::dehydrate(const QString &path, bool refreshParent)
{
    qCDebug(lcVfsMac) << "dehydrate - path = " << path << refreshParent;
}

void VfsMac::checkAndFixMetadata(const QString &path)
{
    qCDebug(lcVfsMac) << "checkAndFixMetadata - path = " << path;
}

namespace {
    bool notAvailableYet(const char *operation)
    {
        qCWarning(lcVfsMac) << operation << "is not available in this build";
        return false;
    }
}

bool VfsMac::updateMetadata(const QString &, time_t, time_t, qint64, const QByteArray &, QString *error)
{
    if (error)
        *error = tr("Updating a placeholder's metadata is not available in this build");
    return notAvailableYet("updateMetadata");
}

bool VfsMac::createPlaceholder(const LNT::SyncFileItem &)
{
    return notAvailableYet("createPlaceholder");
}

void VfsMac::dehydratePlaceholder(const LNT::SyncFileItem &, bool)
{
    notAvailableYet("dehydratePlaceholder");
}

bool VfsMac::convertToPlaceholder(const QString &, const LNT::SyncFileItem &)
{
    return notAvailableYet("convertToPlaceholder");
}

bool VfsMac::updateFetchStatus(const QString &, const QString &, qint64, bool &canceled, bool &finished, bool)
{
    canceled = false;
    finished = false;
    return notAvailableYet("updateFetchStatus");
}

bool VfsMac::isDehydratedPlaceholder(const QString &, bool)
{
    return false;
}

bool VfsMac::statTypeVirtualFile(tidel_file_stat_t *, void *, const QString &)
{
    return false;
}

} // namespace NMB
