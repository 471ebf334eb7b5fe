#pragma once

#include <QString>

/// Keeps other nimbracmd processes off one local folder while this one syncs it.
/// The lock is an advisory lock on the folder itself (flock), so it creates no
/// file and ends with the process, however the process ends. A process that
/// does not take it (another program) is not kept out.
class SyncFolderLock
{
public:
    explicit SyncFolderLock(const QString &folder);
    ~SyncFolderLock();
    SyncFolderLock(const SyncFolderLock &) = delete;
    SyncFolderLock &operator=(const SyncFolderLock &) = delete;

    /// Takes the lock without waiting; false when another process holds it or the
    /// folder cannot be opened (errorString() says which).
    bool tryLock();
    bool isLocked() const { return _descriptor >= 0; }
    QString errorString() const { return _errorString; }

private:
    QString _folder;
    int _descriptor = -1;
    QString _errorString;
};
