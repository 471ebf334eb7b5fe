#pragma once

// The item operations on the local disk: remove, create a folder, rename.
// Each does its whole work inside start() and ends there through done().

#include "propagateitemjob.h"

#include <QByteArray>
#include <QString>

namespace LNT {

/// The local part of a full server file id: its first eight bytes (the whole
/// id when it is shorter). For the host program.
NIMBRASYNC_EXPORT QByteArray localFileIdFromFullId(const QByteArray &fullId);

/// Removes the item's local file or folder, into the trash when the options
/// say so (a placeholder the journal does not know always goes there), and
/// drops its journal records. Only what the last sync left there is removed: a
/// file edited since discovery, a placeholder holding data of its own, or a
/// folder holding anything the journal does not know as it is now, stays
/// (SoftError and a follow-up run, which decides on it again). A removal that fails ends in NormalError and keeps the
/// journal record, so that the next run tries again.
class NIMBRASYNC_EXPORT PropagateLocalRemove : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

public slots:
    void start() override;

private:
    /// Removes the item's folder plus `path` for good; on failure the records
    /// of what was removed are dropped, the errors kept in `_error`.
    bool removeRecursively(const QString &path);

    QString _error;
    bool _moveToTrash = true;
};

/// Creates the item's local folder and writes a journal record whose etag
/// makes the next discovery list it again (the folder's real record follows
/// once its content is synchronised). A file in the way is removed for a type
/// change (only when unchanged since discovery) or kept as a conflict copy for
/// a conflict. A folder whose original path is a suffix placeholder of its
/// name replaces that placeholder the same way (its record goes too).
class NIMBRASYNC_EXPORT PropagateLocalMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    /// Remove a plain file that stands where the folder goes (a type change).
    void setDeleteExistingFile(bool deleteExistingFile) { _deleteExistingFile = deleteExistingFile; }

public slots:
    void start() override;

private:
    /// Removes the placeholder the folder replaces, or keeps it as a conflict
    /// copy when it holds anything else (and says so in `keptUserFileNote`);
    /// false when the job has ended.
    bool replacePlaceholder(QString *keptUserFileNote);

    bool _deleteExistingFile = false;
};

/// Renames or moves the item's local file or folder to its rename target (from
/// where folders renamed earlier in this run put it) and re-keys its journal
/// record and pin state; for a folder also the renamed-folder map and the
/// selective-sync black list.
class NIMBRASYNC_EXPORT PropagateLocalRename : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    /// Sequential for a folder: nothing after it starts before the folder's
    /// new path is in the propagator's renamed folders.
    ParallelismMode parallelism() const override;

public slots:
    void start() override;
};

} // namespace LNT
