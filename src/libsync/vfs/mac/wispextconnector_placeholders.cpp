// The connector's placeholder files: marking, creating, dehydrating,
// requesting and completing hydrations, updating metadata.

#include "filesystem.h"
#include "filesystembase.h"
#include "platform/extendedattributes.h"
#include "platform/filecalls.h"
#include "platform/filemanager.h"
#include "platform/filestatus.h"
#include "platform/systemlog.h"
#include "utility.h"
#include "wispextconnector.h"
#include "wispextconnectorprivate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NMB {

namespace {
    /// Chunk of the completion copy: memory stays bounded whatever the size.
    constexpr qint64 copyChunkSize = 4096000;

    int openRetryingWithWritePermission(const QString &path, int flags)
    {
        const QByteArray encodedPath = path.toUtf8();
        int descriptor = Platform::open(encodedPath.constData(), flags);
        if (descriptor < 0) {
            LNT::FileSystem::setUserWritePermission(path);
            descriptor = Platform::open(encodedPath.constData(), flags);
        }
        return descriptor;
    }

    void restoreCreationDate(const QString &path, time_t creationTime)
    {
        if (LNT::Utility::isCreationDateValid(creationTime))
            LNT::Utility::setCreationDate(path, creationTime);
    }

    /// Whether an open file, as `fstat` gave it, still has the size and
    /// modification time (seconds) the sync recorded of its content.
    bool hasSyncedState(const struct stat &status, const WispExtConnector::SyncedContent &synced)
    {
        return status.st_size == synced.size && status.st_mtim.tv_sec == synced.modificationTime;
    }

    /// The last steps of turning an open file whose content went into a
    /// placeholder: back to `size` without writing (it keeps no data blocks),
    /// the given times, then the status 'O' (only when the rest succeeded).
    /// False when a step failed; the file is a placeholder either way.
    bool completeEmptiedPlaceholder(int descriptor, const QString &path, off_t size, const timespec (&times)[2])
    {
        bool complete = true;
        if (Platform::ftruncate(descriptor, size) != 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to ftruncate failed for file" << path << errno;
            complete = false;
        }
        if (Platform::futimens(descriptor, times) != 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to futimens failed for file" << path << errno;
            complete = false;
        }
        const char online = 'O';
        if (complete && Platform::fsetxattr(descriptor, WispExtConnector::statusAttributeName, &online, 1) != 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to fsetxattr failed for file" << path << errno;
            complete = false;
        }
        return complete;
    }

    /// The pin-state attribute's value; null when the file has none.
    QByteArray pinStateValue(const QString &path)
    {
        char buffer[16];
        const ssize_t length = Platform::getxattr(
            path.toUtf8().constData(), WispExtConnector::pinStateAttributeName, buffer, sizeof buffer);
        return length < 0 ? QByteArray() : QByteArray(buffer, int(length));
    }

    /// Writes the downloaded content into a new file at `target`, whole and
    /// written through, marked hydrated ('F'), with the placeholder's pin
    /// state, permissions and times. False when any step failed (logged).
    bool writeHydratedFile(const QString &source, const QString &target, const Platform::FileAttributes &attributes,
        const QByteArray &pin)
    {
        QFile input(source);
        if (!input.open(QIODevice::ReadOnly)) {
            qCCritical(lcWispExtConnector).noquote()
                << "Error while reading tmp file at path" << source << ":" << input.errorString();
            return false;
        }
        const int descriptor =
            Platform::open(target.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            qCCritical(lcWispExtConnector).noquote() << "Call to open failed for file" << target << errno;
            return false;
        }
        const auto fail = [&](const char *call) {
            qCCritical(lcWispExtConnector).noquote() << "Call to" << call << "failed for file" << target << errno;
            Platform::close(descriptor);
            return false;
        };
        for (;;) {
            const QByteArray chunk = input.read(copyChunkSize);
            if (chunk.isEmpty()) {
                if (input.error() != QFileDevice::NoError) {
                    qCCritical(lcWispExtConnector).noquote()
                        << "Error while reading tmp file at path" << source << ":" << input.errorString();
                    Platform::close(descriptor);
                    return false;
                }
                break;
            }
            for (qsizetype written = 0; written < chunk.size();) {
                const ssize_t length =
                    Platform::write(descriptor, chunk.constData() + written, size_t(chunk.size() - written));
                if (length < 0 && errno == EINTR)
                    continue;
                if (length <= 0)
                    return fail("write");
                written += length;
            }
        }
        const char hydrated = 'F';
        if (Platform::fsetxattr(descriptor, WispExtConnector::statusAttributeName, &hydrated, 1) != 0)
            return fail("fsetxattr");
        if (!pin.isNull()
            && Platform::fsetxattr(descriptor, WispExtConnector::pinStateAttributeName, pin.constData(), size_t(pin.size()))
                != 0)
            return fail("fsetxattr");
        if (Platform::fsync(descriptor) != 0)
            return fail("fsync");
        if (Platform::close(descriptor) != 0) {
            qCCritical(lcWispExtConnector).noquote() << "Call to close failed for file" << target << errno;
            return false;
        }
        if (!Platform::setAttributes(attributes, target)) {
            qCWarning(lcWispExtConnector).noquote() << "Could not set attributes to file at path" << target << errno;
            return false;
        }
        return true;
    }

    /// Moves the written placeholder to its name, unless something took the
    /// name meanwhile (the user's file, which stays); the written one goes then.
    bool moveIntoFreeName(const QString &from, const QString &to)
    {
        const QByteArray encodedFrom = from.toUtf8();
        const QByteArray encodedTo = to.toUtf8();
        int result = ::renameat2(AT_FDCWD, encodedFrom.constData(), AT_FDCWD, encodedTo.constData(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system that cannot refuse to replace: a second link does.
            result = ::link(encodedFrom.constData(), encodedTo.constData());
            if (result == 0)
                ::unlink(encodedFrom.constData());
        }
        if (result != 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to rename failed for file" << from << "to" << to << errno;
            ::unlink(encodedFrom.constData());
            return false;
        }
        return true;
    }

    std::optional<bool> holdsOnlyZeros(int descriptor, off_t size);

    /// Whether an open file whose dehydration has not ended was written to
    /// since. The dehydration may have died before the content went (the file
    /// whole, the synced state) or after (nothing but zeros left, of no length
    /// or of the synced one: the two truncations). Anything else was written
    /// by the user: those bytes exist nowhere else. Empty when it cannot be read.
    std::optional<bool> holdsUserContent(
        int descriptor, const struct stat &found, const WispExtConnector::SyncedContent &synced)
    {
        if (hasSyncedState(found, synced))
            return false;
        if (found.st_size != 0 && found.st_size != synced.size)
            return true;
        const std::optional<bool> onlyZeros = holdsOnlyZeros(descriptor, found.st_size);
        if (!onlyZeros)
            return std::nullopt;
        return !*onlyZeros;
    }

    /// Whether an open file holds no byte but zeros, as a placeholder reads;
    /// only its data regions are read. Empty when it cannot be read.
    std::optional<bool> holdsOnlyZeros(int descriptor, off_t size)
    {
        char buffer[65536];
        off_t offset = 0;
        while (offset < size) {
            off_t data = ::lseek(descriptor, offset, SEEK_DATA);
            if (data < 0 && errno == ENXIO)
                return true; // holes up to the end
            if (data < 0)
                data = offset; // a file system that cannot tell: everything is read
            off_t hole = ::lseek(descriptor, data, SEEK_HOLE);
            if (hole < 0 || hole > size)
                hole = size;
            for (off_t position = data; position < hole;) {
                const ssize_t length = ::pread(
                    descriptor, buffer, size_t(std::min<off_t>(off_t(sizeof buffer), hole - position)), position);
                if (length < 0 && errno == EINTR)
                    continue;
                if (length < 0)
                    return std::nullopt;
                if (length == 0)
                    return true; // shorter than it was: nothing more to read
                if (std::any_of(buffer, buffer + length, [](char byte) { return byte != 0; }))
                    return false;
                position += length;
            }
            offset = hole;
        }
        return true;
    }
}

QString WispExtConnector::hydrationFileName(const QString &path)
{
    // Hidden, and matching the exclusion pattern of files being written
    // (".*.~*"): no sync takes it for a file of the user's.
    const QFileInfo info(path);
    const QString ending = QStringLiteral(".~hydration");
    const QString name = QLatin1Char('.')
        + LNT::Utility::leftUtf8Bytes(info.fileName(), LNT::Utility::maximumFileNameBytes - 1 - ending.toUtf8().size())
        + ending;
    return info.dir().filePath(name);
}

bool WispExtConnector::vfsConvertToPlaceHolder(const QString &path, bool isHydrated)
{
    const QByteArray encodedPath = path.toUtf8();
    const char status = isHydrated ? 'F' : 'O';
    const char pin = isHydrated ? 'P' : 'U';
    for (const auto &[name, value] : { std::pair { statusAttributeName, status }, std::pair { pinStateAttributeName, pin } }) {
        if (Platform::setxattr(encodedPath.constData(), name, &value, 1) != 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to setxattr failed for file" << path << errno;
            return false;
        }
    }
    return true;
}

bool WispExtConnector::vfsCreatePlaceHolder(const QString &relativePath, const QString &rootPath,
    const Platform::FileStatus *fileStat, const QString &temporaryPath)
{
    if (!fileStat) {
        qCWarning(lcWispExtConnector) << "Bad parameters";
        return false;
    }
    const QString path = rootPath + relativePath;
    const QByteArray encodedPath = path.toUtf8();
    const bool isFolder = fileStat->type == Platform::FileStatus::Type::Folder;
    // A file is written whole under the hidden name, when there is one, and
    // only then takes its own: a crash at any step leaves either nothing at
    // the name or the finished placeholder, never a file of zeros without
    // marks that a later run would take for the user's.
    const bool throughTemporary = !isFolder && !temporaryPath.isEmpty();
    const QString writtenPath = throughTemporary ? temporaryPath : path;
    const QByteArray encodedWrittenPath = writtenPath.toUtf8();

    int descriptor = -1;
    if (isFolder) {
        // An existing folder is taken as it is.
        if (::mkdir(encodedPath.constData(), 0755) == 0 || errno == EEXIST)
            descriptor = ::open(encodedPath.constData(), O_RDONLY | O_DIRECTORY);
        if (descriptor < 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to open failed for file" << path << errno;
            return false;
        }
    } else {
        // Exclusive at the name itself: a file that appeared since the caller
        // looked holds the user's content and must not be cut to the server's
        // size. The hidden name's leftover of a killed write is taken up.
        const int flags = throughTemporary ? O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC
                                           : O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC;
        descriptor = Platform::open(encodedWrittenPath.constData(), flags, 0644);
        if (descriptor < 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to open failed for file" << writtenPath << errno;
            return false;
        }
        if (Platform::ftruncate(descriptor, off_t(fileStat->size)) != 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to ftruncate failed for file" << writtenPath << errno;
            Platform::close(descriptor);
            return false;
        }
    }

    for (const auto &[name, value] : { std::pair { statusAttributeName, 'O' }, std::pair { pinStateAttributeName, 'U' } }) {
        if (Platform::fsetxattr(descriptor, name, &value, 1) != 0) {
            qCWarning(lcWispExtConnector).noquote() << "Call to fsetxattr failed for file" << writtenPath << errno;
            Platform::close(descriptor);
            return false;
        }
    }
    const timespec times[2] = { fileStat->st_atimespec, fileStat->st_mtimespec };
    if (Platform::futimens(descriptor, times) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to futimens failed for file" << writtenPath << errno;
        Platform::close(descriptor);
        return false;
    }
    if (Platform::close(descriptor) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to close failed for file" << writtenPath << errno;
        return false;
    }
    if (throughTemporary && !moveIntoFreeName(temporaryPath, path))
        return false;
    restoreCreationDate(path, fileStat->st_birthtimespec.tv_sec);

    bool isPlaceholder = false, isHydrated = false, isSyncing = false;
    int progress = 0;
    return vfsGetStatus(path, isPlaceholder, isHydrated, isSyncing, progress);
}

bool WispExtConnector::vfsDehydratePlaceHolder(const QString &path, bool refreshParent)
{
    return dehydrateContent(path, refreshParent, std::nullopt) == Dehydration::Done;
}

WispExtConnector::Dehydration WispExtConnector::vfsDehydrateSyncedPlaceHolder(
    const QString &path, bool refreshParent, const SyncedContent &synced)
{
    return dehydrateContent(path, refreshParent, synced);
}

WispExtConnector::Dehydration WispExtConnector::dehydrateContent(
    const QString &path, bool refreshParent, const std::optional<SyncedContent> &synced)
{
    LNT::FilePermissionHolder permissionHolder(path);
    // Everything below works on this one descriptor: a file that takes the
    // path's place meanwhile (an editor saving the user's work) is never touched.
    const int descriptor = openRetryingWithWritePermission(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to open failed for file" << path << errno;
        return Dehydration::Failed;
    }
    const auto closeWith = [&](Dehydration result) {
        Platform::close(descriptor);
        return result;
    };
    struct stat before {};
    if (::fstat(descriptor, &before) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to stat failed for file" << path << errno;
        return closeWith(Dehydration::Failed);
    }
    const QByteArray previousStatus = statusValue(descriptor);
    const bool wasHydrated = previousStatus.startsWith('F');
    if (synced && (!wasHydrated || !hasSyncedState(before, *synced))) {
        qCInfo(lcWispExtConnector).noquote()
            << "Not dehydrating" << path << "- it is not hydrated or differs from its last synced state";
        return closeWith(Dehydration::Kept);
    }

    // Marked online only before the content goes, and written through: a
    // failure or a crash from here on leaves a placeholder, and no run takes
    // a placeholder's content for the user's. Until its size and times are
    // back it says so ('D'), so that whatever stops the work is finished later.
    if (Platform::fsetxattr(descriptor, statusAttributeName, &dehydratingStatus, 1) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to fsetxattr failed for file" << path << errno;
        return closeWith(Dehydration::Failed);
    }
    // Before the content goes, the file can still be what it was.
    const auto unmark = [&] {
        const int result = previousStatus.isNull()
            ? Platform::fremovexattr(descriptor, statusAttributeName)
            : Platform::fsetxattr(
                descriptor, statusAttributeName, previousStatus.constData(), size_t(previousStatus.size()));
        if (result != 0)
            qCWarning(lcWispExtConnector).noquote() << "Call to fsetxattr failed for file" << path << errno;
    };
    if (Platform::fsync(descriptor) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to fsync failed for file" << path << errno;
        unmark();
        return closeWith(Dehydration::Failed);
    }
    // Written to in place since it was checked: it holds new content.
    struct stat marked {};
    if (::fstat(descriptor, &marked) != 0 || marked.st_size != before.st_size
        || marked.st_mtim.tv_sec != before.st_mtim.tv_sec || marked.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        qCInfo(lcWispExtConnector).noquote() << "Not dehydrating" << path << "- it changed while being dehydrated";
        unmark();
        return closeWith(Dehydration::Kept);
    }
    if (Platform::ftruncate(descriptor, 0) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to ftruncate failed for file" << path << errno;
        unmark();
        return closeWith(Dehydration::Failed);
    }

    // The content is gone: whatever fails now, the file stays a placeholder.
    const timespec times[2] = { before.st_atim, before.st_mtim };
    bool complete = completeEmptiedPlaceholder(descriptor, path, before.st_size, times);
    const char online = 'O';
    if (Platform::close(descriptor) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to close failed for file" << path << errno;
        complete = false;
    }
    // Reported whatever failed: the file is online only now.
    if (previousStatus != QByteArray(1, online)
        && !reportWrittenStatus(path, false, 0, false, refreshParent && (wasHydrated || previousStatus.startsWith('H'))))
        complete = false;
    return complete ? Dehydration::Done : Dehydration::Failed;
}

WispExtConnector::DehydrationEnd WispExtConnector::vfsFinishInterruptedDehydration(
    const QString &path, const SyncedContent &synced)
{
    LNT::FilePermissionHolder permissionHolder(path);
    // Checked and worked on through this one descriptor, as the dehydration
    // itself: a file saved over the path meanwhile is never touched.
    const int descriptor = openRetryingWithWritePermission(path, O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to open failed for file" << path << errno;
        return DehydrationEnd::Failed;
    }
    const auto closeWith = [&](DehydrationEnd result) {
        Platform::close(descriptor);
        return result;
    };
    struct stat found {};
    if (::fstat(descriptor, &found) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to stat failed for file" << path << errno;
        return closeWith(DehydrationEnd::Failed);
    }
    if (!statusValue(descriptor).startsWith(dehydratingStatus))
        return closeWith(DehydrationEnd::NotInterrupted);

    if (!hasSyncedState(found, synced)) {
        const std::optional<bool> userContent = holdsUserContent(descriptor, found, synced);
        if (!userContent) {
            qCWarning(lcWispExtConnector).noquote() << "Call to read failed for file" << path << errno;
            return closeWith(DehydrationEnd::Failed);
        }
        if (*userContent) {
            // Left marked: uploaded, the bytes would replace the server's
            // version, which may be the only copy of the original content.
            // The sync keeps them as a conflict copy instead.
            qCInfo(lcWispExtConnector).noquote()
                << "Not finishing the dehydration of" << path << "- it was written to since, its content stays";
            return closeWith(DehydrationEnd::UserContent);
        }
    }

    if (Platform::ftruncate(descriptor, 0) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to ftruncate failed for file" << path << errno;
        return closeWith(DehydrationEnd::Failed);
    }
    const timespec times[2] = { { synced.modificationTime, 0 }, { synced.modificationTime, 0 } };
    bool complete = completeEmptiedPlaceholder(descriptor, path, off_t(synced.size), times);
    if (Platform::close(descriptor) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to close failed for file" << path << errno;
        complete = false;
    }
    if (!complete)
        return DehydrationEnd::Failed;
    restoreCreationDate(path, synced.creationTime);
    reportWrittenStatus(path, false, 0, false, false);
    return DehydrationEnd::Finished;
}

std::optional<bool> WispExtConnector::vfsHoldsUserContent(const QString &path, const SyncedContent &synced)
{
    const int descriptor = Platform::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    struct stat found {};
    std::optional<bool> result;
    if (::fstat(descriptor, &found) == 0)
        result = holdsUserContent(descriptor, found, synced);
    Platform::close(descriptor);
    return result;
}

std::optional<bool> WispExtConnector::vfsHoldsOnlyZeros(const QString &path)
{
    // A look only, asked for often (each listing of a placeholder): not one
    // of the placeholder work's own calls.
    const int descriptor = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    struct stat found {};
    std::optional<bool> result;
    if (::fstat(descriptor, &found) == 0)
        result = holdsOnlyZeros(descriptor, found.st_size);
    ::close(descriptor);
    return result;
}

bool WispExtConnector::vfsRemovePlaceholderAttributes(const QString &path)
{
    LNT::FilePermissionHolder permissionHolder(path);
    const int descriptor = openRetryingWithWritePermission(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to open failed for file" << path << errno;
        return false;
    }
    // The status goes last: until it has, the file is still taken for a
    // placeholder and this is done again.
    bool removed = true;
    for (const char *name : { pinStateAttributeName, statusAttributeName }) {
        if (Platform::fremovexattr(descriptor, name) != 0 && errno != Platform::noAttributeError) {
            qCWarning(lcWispExtConnector).noquote() << "Call to fremovexattr failed for file" << path << errno;
            removed = false;
            break;
        }
    }
    if (Platform::close(descriptor) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to close failed for file" << path << errno;
        removed = false;
    }
    return removed;
}

QByteArray WispExtConnector::statusValue(int fileDescriptor)
{
    char buffer[16];
    const ssize_t length = Platform::fgetxattr(fileDescriptor, statusAttributeName, buffer, sizeof buffer);
    return length < 0 ? QByteArray() : QByteArray(buffer, int(length));
}

bool WispExtConnector::vfsHydratePlaceHolder(const QString &path)
{
    const auto link = privatePart();
    if (!link)
        return false;
    const QByteArray encodedPath = path.toUtf8();
    const ssize_t size = Platform::getxattr(encodedPath.constData(), statusAttributeName, nullptr, 0);
    if (size < 0)
        return true;
    char status = 0;
    const ssize_t length = Platform::getxattr(encodedPath.constData(), statusAttributeName, &status, 1);
    if (length != size) {
        qCWarning(lcWispExtConnector).noquote() << "Call to getxattr failed for file" << path << errno;
        return false;
    }
    if (length == 1 && status == 'O') {
        LNT::FileSystem::setUserWritePermission(path);
        qCInfo(Platform::lcSystemLog).noquote() << QStringLiteral("[NMX] Get file %1").arg(path);
        link->executeCommand(QStringLiteral("MAKE_AVAILABLE_LOCALLY_DIRECT:%1").arg(path));
    }
    return true;
}

bool WispExtConnector::vfsUpdateFetchStatus(const QString &tmpPath, const QString &path, unsigned long long received,
    bool &canceled, bool &finished, bool refreshParent)
{
    LNT::FilePermissionHolder permissionHolder(path);
    LNT::FileSystem::setUserWritePermission(path);
    canceled = false;

    const auto attributes = Platform::attributesOfItem(path);
    if (!attributes) {
        qCWarning(lcWispExtConnector).noquote() << "Failed to get attributes for file" << path << errno;
        return false;
    }
    const auto size = static_cast<unsigned long long>(attributes->size);
    finished = size == received;
    if (!finished) {
        // An empty placeholder has nothing left to wait for.
        const int percentage = size == 0 ? 100 : int(std::ceil(float(received) / float(size) * 100.0f));
        return vfsSetStatus(path, true, percentage, false, true, false);
    }

    const auto placeholderStatus = Platform::fileStatus(path);
    const time_t creationTime = placeholderStatus ? placeholderStatus->st_birthtimespec.tv_sec : 0;

    // Only content of exactly the placeholder's size completes it: a shorter
    // download would leave zeros at the end, a longer one grow the file.
    const auto downloaded = Platform::attributesOfItem(tmpPath);
    if (!downloaded || downloaded->size != attributes->size) {
        qCWarning(lcWispExtConnector).noquote()
            << "Temp file at path" << tmpPath << "does not hold the" << attributes->size << "bytes of" << path;
        return false;
    }

    // Only a placeholder as the plug-in wrote it is hydrated over: what the
    // user wrote into the online-only file stays, for the sync to keep as a
    // conflict copy. A write after this look changes the time checked below.
    const std::optional<bool> onlyZeros = vfsHoldsOnlyZeros(path);
    if (!onlyZeros || !*onlyZeros) {
        qCWarning(lcWispExtConnector).noquote() << "Not completing the hydration of" << path
                                                << "- it holds content of its own";
        vfsSetStatus(path, false, 0, false, refreshParent, false);
        return false;
    }

    // The content is written beside the placeholder, under a hidden name, and
    // takes its place in one rename once it is whole: a copy cut short (a
    // crash, a full disk) leaves the placeholder as it was, never a file that
    // reads as online only and holds part of the content.
    const QString hydratedPath = hydrationFileName(path);
    qCInfo(lcWispExtConnector).noquote() << "Copying temp file at path" << tmpPath << "to file at path" << hydratedPath;
    if (!writeHydratedFile(tmpPath, hydratedPath, *attributes, pinStateValue(path))) {
        QFile::remove(hydratedPath);
        return false;
    }
    // Written to since the copy began: what is there now stays.
    const auto current = Platform::attributesOfItem(path);
    if (!current || current->size != attributes->size
        || current->modificationTime.tv_sec != attributes->modificationTime.tv_sec
        || current->modificationTime.tv_nsec != attributes->modificationTime.tv_nsec) {
        qCWarning(lcWispExtConnector).noquote() << "Not completing the hydration of" << path << "- it changed meanwhile";
        QFile::remove(hydratedPath);
        return false;
    }
    if (::rename(hydratedPath.toUtf8().constData(), path.toUtf8().constData()) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to rename failed for file" << hydratedPath << errno;
        QFile::remove(hydratedPath);
        return false;
    }
    if (!reportWrittenStatus(path, false, 0, true, refreshParent))
        return false;
    const auto link = privatePart();
    if (!link || !link->updateFetchStatus(path, QStringLiteral("OK"))) {
        qCWarning(lcWispExtConnector).noquote() << "Call to updateFetchStatus failed for path" << path;
        return false;
    }
    restoreCreationDate(path, creationTime);
    return true;
}

bool WispExtConnector::vfsUpdateMetadata(const QString &path, const Platform::FileStatus *fileStat, QString *error)
{
    LNT::FilePermissionHolder permissionHolder(path);
    auto fail = [&](const char *message, const QString &text) {
        qCWarning(lcWispExtConnector).noquote() << message << path << errno;
        if (error)
            *error = text;
        return false;
    };
    if (!fileStat) {
        qCWarning(lcWispExtConnector) << "Bad parameters";
        if (error)
            *error = QObject::tr("Bad parameters");
        return false;
    }
    bool isPlaceholder = false, isHydrated = false, isSyncing = false;
    int progress = 0;
    if (!vfsGetStatus(path, isPlaceholder, isHydrated, isSyncing, progress) || !isPlaceholder || isHydrated
        || isSyncing)
        return true;
    // A dehydration that has not ended may have left content the user wrote
    // into since: only finishing it, which checks for that, may cut the file.
    QByteArray value;
    if (vfsGetStatusValue(path, value) && value.startsWith(dehydratingStatus)) {
        qCWarning(lcWispExtConnector).noquote() << "Not updating the metadata of" << path
                                                << "- its dehydration has not ended";
        if (error)
            *error = QObject::tr("The dehydration of %1 has not ended").arg(path);
        return false;
    }

    const int descriptor = openRetryingWithWritePermission(path, O_RDWR);
    if (descriptor < 0)
        return fail("Call to open failed for file", QObject::tr("Call to open failed for file %1").arg(path));
    // Nothing stops the user from writing into an online-only file: what they
    // wrote is theirs, never cut to the server's size. Checked on the
    // descriptor that does the work.
    struct stat found {};
    const std::optional<bool> onlyZeros =
        ::fstat(descriptor, &found) == 0 ? holdsOnlyZeros(descriptor, found.st_size) : std::nullopt;
    if (!onlyZeros || !*onlyZeros) {
        ::close(descriptor);
        if (!onlyZeros)
            return fail("Call to read failed for file", QObject::tr("Could not read %1").arg(path));
        qCWarning(lcWispExtConnector).noquote() << "Not updating the metadata of" << path
                                                << "- it holds content of its own";
        if (error)
            *error = QObject::tr("%1 holds content of its own").arg(path);
        return false;
    }
    if (::ftruncate(descriptor, off_t(fileStat->size)) != 0) {
        ::close(descriptor);
        return fail("Call to ftruncate failed for file", QObject::tr("Call to ftruncate failed for file %1").arg(path));
    }
    const timespec times[2] = { fileStat->st_atimespec, fileStat->st_mtimespec };
    if (::futimens(descriptor, times) != 0) {
        ::close(descriptor);
        return fail("Call to futimens failed for file", QObject::tr("Call to futimens failed for file %1").arg(path));
    }
    if (::close(descriptor) != 0)
        return fail("Call to close failed for file", QObject::tr("Call to close failed for file %1").arg(path));
    restoreCreationDate(path, fileStat->st_birthtimespec.tv_sec);
    return true;
}

} // namespace NMB
