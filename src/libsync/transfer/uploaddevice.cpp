/*
 * Presents a window of a file, _size bytes from _start, as a read-only request body whose speed a
 * bandwidth manager can limit. Positions are relative to the window, and _read must move in step
 * with the file's own position. Without a manager, reads are not throttled.
 */
#include "uploaddevice.h"

#include "bandwidthmanager.h"
#include "filesystem.h"
#include "filesystembase.h"

#include <QLoggingCategory>

namespace LNT {

UploadDevice::UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *manager)
    : _file(fileName)
    , _start(start)
    , _size(size)
    , _bandwidthManager(manager)
{
    if (_bandwidthManager)
        _bandwidthManager->registerUploadDevice(this);
}

UploadDevice::~UploadDevice()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterUploadDevice(this);
}

bool UploadDevice::open(QIODevice::OpenMode mode)
{
    // ReadWrite contains the WriteOnly bit, so it is refused as well.
    if (mode & QIODevice::WriteOnly)
        return false;

    const qint64 fileSize = FileSystem::getSize(_file.fileName());
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&_file, &openError, _start)) {
        setErrorString(openError);
        return false;
    }
    // Cuts the window to what the file holds now: 10 bytes from 20 in a file of 25 become 5, and a
    // start beyond the end gives 0.
    _size = qMax<qint64>(0, qMin(_size, fileSize - _start));
    _read = 0;
    return QIODevice::open(mode);
}

void UploadDevice::close()
{
    _file.close();
    QIODevice::close();
}

bool UploadDevice::seek(qint64 pos)
{
    if (pos < 0 || pos > _size)
        return false;
    if (!QIODevice::seek(pos))
        return false;
    // Both positions move together: with _start 20, seeking to 3 puts the file at 23. A position
    // equal to _size is allowed and means the end.
    _read = pos;
    _file.seek(_start + pos);
    return true;
}

qint64 UploadDevice::bytesAvailable() const
{
    return _size - _read + QIODevice::bytesAvailable();
}

// Returns -1 at the end of the window or on a read error, but 0 when the manager grants nothing at
// the moment, so the reader must try again after readyRead. Only bytes really read are charged to
// the allowance.
qint64 UploadDevice::readData(char *data, qint64 maximum)
{
    if (_size - _read <= 0) {
        // The window is used up.
        if (_bandwidthManager)
            _bandwidthManager->unregisterUploadDevice(this);
        return -1;
    }
    qint64 toRead = qMin(maximum, _size - _read);
    if (_bandwidthLimited && _bandwidthManager)
        toRead = qMin(toRead, _bandwidthManager->uploadAllowance(this));
    if (toRead <= 0)
        return 0;
    const qint64 count = _file.read(data, toRead);
    if (count < 0) {
        setErrorString(_file.errorString());
        return -1;
    }
    _read += count;
    if (_bandwidthLimited && _bandwidthManager)
        _bandwidthManager->spendUpload(this, count);
    return count;
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    qCritical("ASSERT: \"%s\" in file %s, line %d", "write to read only device", __FILE__, __LINE__);
    return 0;
}

void UploadDevice::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    // Queued, so that the reader is woken from the event loop and not inside the caller's own
    // call. A reader that last got 0 bytes needs this signal to go on.
    QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

void UploadDevice::continueUpload()
{
    QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

void UploadDevice::slotJobUploadProgress(qint64 sent, qint64 total)
{
    // Qt reports the end as (0, 0), which is no progress.
    if (sent == 0 || total == 0)
        return;
    _reportedProgress = sent;
}

} // namespace LNT
