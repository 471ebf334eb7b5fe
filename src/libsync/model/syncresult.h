#pragma once

// The outcome of one sync run of a folder, collected for display: an overall
// status with the time it was set, the folder, the error texts, counters of
// what changed locally with the first item of each kind, and two summary
// flags. The caller feeds it every completed item and sets the status itself;
// the theme maps the status to texts and icons.

#include "nimbrasynclib.h"
#include "syncfileitem.h"
#include "syncresultstatus.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace LNT {

class NIMBRASYNC_EXPORT SyncResult : public SyncResultStatus
{
public:
    Status status() const { return _status; }
    /// Stores the status and notes the current UTC time as the sync time.
    void setStatus(Status status);
    /// A plain, untranslated text for the status; empty outside the enumeration.
    QString statusString() const;
    QDateTime syncTime() const { return _syncTime; }

    QString folder() const { return _folder; }
    void setFolder(const QString &folder) { _folder = folder; }

    QStringList errorStrings() const { return _errors; }
    /// The first error text; a null text when there is none.
    QString errorString() const;
    void appendErrorString(const QString &errorString) { _errors.append(errorString); }
    void clearErrors() { _errors.clear(); }

    /// Back to a default-constructed result, folder name included.
    void reset();

    /// Accounts one completed item. Only changes applied to the local side
    /// (direction `Down`) are counted; errors and conflicts in any direction.
    void processCompletedItem(const SyncFileItemPtr &item);

    // Read by the caller directly.
    Status _status = Undefined;
    QDateTime _syncTime; // UTC; invalid until a status is set
    QString _folder;
    QStringList _errors;
    /// Some item ended with a warning status or was ignored.
    bool _foundFilesNotSynced = false;
    /// Some directory was created, removed, moved or changed type.
    bool _folderStructureWasChanged = false;
    int _numNewItems = 0; // created or type-changed locally
    int _numRemovedItems = 0;
    int _numUpdatedItems = 0;
    int _numRenamedItems = 0;
    int _numNewConflictItems = 0;
    int _numOldConflictItems = 0;
    int _numErrorItems = 0; // fatal or normal errors
    SyncFileItemPtr _firstItemNew;
    SyncFileItemPtr _firstItemDeleted;
    SyncFileItemPtr _firstItemUpdated;
    SyncFileItemPtr _firstItemRenamed;
    SyncFileItemPtr _firstNewConflictItem;
    SyncFileItemPtr _firstItemError;
};

} // namespace LNT
