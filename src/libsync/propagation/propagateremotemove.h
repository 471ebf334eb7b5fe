#pragma once

// Renames or moves an item on the server.

#include "propagateitemjob.h"

#include <QPointer>

namespace LNT {

class MoveJob;
class SyncJournalDb;

/// Moves the item on the server from its current path (after the folders
/// already moved in this run) to its rename target, then re-keys its journal
/// record, its pin state and, for a folder, the selective-sync black list. The
/// MOVE never replaces what someone created at the target after discovery: the
/// server refuses it (SoftError) and the next run, which it asks for, sorts it
/// out. A folder's move holds back everything after it until its new path is
/// known to the run.
class NIMBRASYNC_EXPORT PropagateRemoteMove : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    /// Sequential for a folder, so that nothing below it starts before its
    /// move is recorded in the propagator's renamed folders.
    ParallelismMode parallelism() const override;

    /// Replaces the prefix `from`/ by `to`/ in the entries of the black list
    /// (both paths relative to the sync folder, without a trailing "/"). The
    /// white list and the undecided list stay as they are. False when the list
    /// cannot be read.
    static bool adjustSelectiveSync(SyncJournalDb *journal, const QString &from, const QString &to);

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    void start() override;
    void slotMoveJobFinished();
    /// Writes the journal after the move (or when there was nothing to move).
    void finalize();

private:
    QPointer<MoveJob> _job;
};

} // namespace LNT
