// The connector's placeholder attributes: status and pin state.

#include "filesystem.h"
#include "filesystembase.h"
#include "platform/extendedattributes.h"
#include "wispextconnector.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cmath>

namespace NMB {

// Only the first byte decides, so 'O', 'D' and an empty value all come out as a placeholder with
// both flags false. A caller that must tell 'D' from 'O' has to use `vfsGetStatusValue`.
bool WispExtConnector::vfsGetStatus(
    const QString &path, bool &isPlaceholder, bool &isHydrated, bool &isSyncing, int &progress)
{
    QByteArray value;
    if (!vfsGetStatusValue(path, value))
        return false;
    // No attribute (or no file): simply not a placeholder.
    isPlaceholder = !value.isNull();
    const char first = value.isEmpty() ? '\0' : value.at(0);
    isHydrated = first == 'F';
    isSyncing = first == 'H';
    // "H35" gives 35; a bare "H", or one followed by something that is no number, gives 0.
    progress = isSyncing ? value.mid(1).toInt() : 0;
    return true;
}

// Asks for the length first, then reads exactly that many bytes. A value whose length changes
// between the two calls fails the comparison and is reported as unreadable, not returned cut.
bool WispExtConnector::vfsGetStatusValue(const QString &path, QByteArray &value)
{
    const QByteArray encodedPath = path.toUtf8();
    const ssize_t size = Platform::getxattr(encodedPath.constData(), statusAttributeName, nullptr, 0);
    if (size < 0) {
        value = QByteArray();
        return true;
    }
    // At least one byte, so that an attribute of length 0 still has a buffer to point at.
    QByteArray buffer(qMax<ssize_t>(size, 1), '\0');
    const ssize_t length = Platform::getxattr(encodedPath.constData(), statusAttributeName, buffer.data(), size_t(size));
    if (length != size) {
        qCWarning(lcWispExtConnector).noquote() << "Call to getxattr failed for file" << path << errno;
        return false;
    }
    buffer.truncate(length);
    value = buffer.isEmpty() ? QByteArray("") : buffer; // present, though empty
    return true;
}

bool WispExtConnector::vfsSetStatus(
    const QString &path, bool isSyncing, int progress, bool isHydrated, bool refreshParent, bool force)
{
    bool wasPlaceholder = false;
    bool wasHydrated = false;
    bool wasSyncing = false;
    int previousProgress = 0;
    if (!vfsGetStatus(path, wasPlaceholder, wasHydrated, wasSyncing, previousProgress))
        return false;
    if (!wasPlaceholder)
        return true;

    // Rounded before the comparison below: 11 and 14 both become 15, so small steps cost one write
    // and one report. When not syncing, callers pass 0, which is what `vfsGetStatus` gives for
    // such a state.
    if (isSyncing)
        progress = int(5.0f * std::ceil(float(progress) / 5.0f));
    // As 'D' reads like 'O', an unforced request for online only leaves a 'D' mark in place.
    if (!force && isSyncing == wasSyncing && progress == previousProgress && isHydrated == wasHydrated)
        return true;

    const QByteArray value = isSyncing ? "H" + QByteArray::number(progress) : QByteArray(isHydrated ? "F" : "O");
    if (Platform::setxattr(path.toUtf8().constData(), statusAttributeName, value.constData(), size_t(value.size()))
        != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to setxattr failed for file/directory" << path << errno;
        return false;
    }
    // Going from "H15" to "H20" is reported but leaves the parent alone; going from 'O' to "H5"
    // recomputes it.
    return reportWrittenStatus(
        path, isSyncing, progress, isHydrated, refreshParent && (isSyncing != wasSyncing || isHydrated != wasHydrated));
}

bool WispExtConnector::reportWrittenStatus(
    const QString &path, bool isSyncing, int progress, bool isHydrated, bool refreshParentFolder)
{
    if (!sendStatusToFinder(path, isSyncing, progress, isHydrated)) {
        qCWarning(lcWispExtConnector).noquote() << "Call to sendStatusToFinder failed for file/directory" << path
                                                << errno;
        // The attribute stays written, and the parent is not recomputed. A repeated call with the
        // same state returns early in `vfsSetStatus` unless forced.
        return false;
    }
    return !refreshParentFolder || vfsProcessDirStatus(QFileInfo(path).dir().path());
}

// An empty attribute gives true and leaves `pin` untouched, so callers set it beforehand.
bool WispExtConnector::vfsGetPinState(const QString &path, char &pin)
{
    const QByteArray encodedPath = path.toUtf8();
    const ssize_t size = Platform::getxattr(encodedPath.constData(), pinStateAttributeName, nullptr, 0);
    if (size < 0) {
        qCWarning(lcWispExtConnector).noquote() << "File/directory is not a placeholder:" << path;
        return false;
    }
    char value = 0;
    // Room for one byte only: a longer value cannot match `size` and counts as a failure.
    const ssize_t length = Platform::getxattr(encodedPath.constData(), pinStateAttributeName, &value, 1);
    if (length != size) {
        qCWarning(lcWispExtConnector).noquote() << "Call to getxattr failed for file" << path << errno;
        return false;
    }
    if (length == 1)
        pin = value;
    return true;
}

bool WispExtConnector::vfsSetPinState(const QString &path, char pin)
{
    // Taken before the permission changes and held until the function returns, on whichever path.
    LNT::FilePermissionHolder permissionHolder(path);
    LNT::FileSystem::setUserWritePermission(path);
    if (Platform::setxattr(path.toUtf8().constData(), pinStateAttributeName, &pin, 1) != 0) {
        qCWarning(lcWispExtConnector).noquote() << "Call to setxattr failed for file" << path << errno;
        return false;
    }
    if (!QFileInfo(path).isDir())
        return true;

    // A folder with a child that counts takes its status from its children.
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Hidden entries are not listed, so they do not count. A child without a pin state ends the
    // call with false, though the folder's own pin is already written.
    for (const QFileInfo &entry : entries) {
        char entryPin = 0;
        if (!vfsGetPinState(entry.filePath(), entryPin))
            return false;
        if (entryPin != 'E')
            return true;
    }
    // Reached only with no listed child or with all of them 'E'. Any pin but 'P', 'E' included,
    // gives 'O'; a folder without a status attribute stays without one.
    return vfsSetStatus(path, false, 0, pin == 'P', true, false);
}

bool WispExtConnector::vfsIsExcluded(const QString &path)
{
    // Starting from 0 makes an empty attribute read as not excluded, the same answer as for a
    // missing or unreadable one.
    char pin = 0;
    return vfsGetPinState(QDir::toNativeSeparators(path), pin) && pin == 'E';
}

} // namespace NMB
