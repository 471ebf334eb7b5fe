#pragma once

// The abstract job of the propagation tree and the enumerations every job shares.

#include "nimbrasynclib.h"
#include "syncfileitem.h"

#include <QLoggingCategory>
#include <QObject>

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagator)
NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcDirectory)

class LanternaPropagator;
class PropagatorCompositeJob;

/// A job's life cycle; it only moves forward.
enum class RunState : int {
    NotStarted = 0,
    Running = 1,
    Finished = 2,
};

enum class ParallelismMode {
    /// Later jobs may start while this one runs.
    Concurrent = 0,
    /// Nothing after this job starts until it has finished.
    Sequential = 1,
};

/// One node of the propagation tree: an item operation, a list of jobs or a
/// directory. The scheduler repeatedly asks the root to start one more job
/// (scheduleSelfOrChild); a job reports its end once through finished().
/// Every job is a child object of its propagator and lives on its thread.
class NIMBRASYNC_EXPORT PropagatorJob : public QObject
{
    Q_OBJECT
public:
    enum class AbortType {
        /// Stop at once; the job emits nothing more.
        Immediate = 0,
        /// Stop, and emit abortFinished() once the stop is complete.
        Deferred = 1,
    };
    Q_ENUM(AbortType)

    explicit PropagatorJob(LanternaPropagator *propagator);

    LanternaPropagator *propagator() const;

    virtual ParallelismMode parallelism() const { return ParallelismMode::Concurrent; }
    /// A job expected to end soon; the scheduler lets such jobs run beyond its soft limit.
    virtual bool isQuickJob() const { return false; }
    /// Bytes this job will still write to the local disk.
    virtual qint64 committedDiskSpace() const { return 0; }

public slots:
    /// Default: a Deferred abort is complete at once, an Immediate one needs nothing.
    virtual void abort(PropagatorJob::AbortType abortType);
    /// Starts this job or one job below it; true when one was started and the
    /// scheduler may ask again at once.
    virtual bool scheduleSelfOrChild() = 0;

signals:
    /// The job is completely done.
    void finished(SyncFileItem::Status status);
    /// A Deferred abort is complete.
    void abortFinished(SyncFileItem::Status status = SyncFileItem::NormalError);

public:
    RunState _state = RunState::NotStarted;
    /// The list that holds this job; not owned.
    PropagatorCompositeJob *_ownerComposite = nullptr;
};

/// Registers the abort type under the name "PropagatorJob::AbortType", with
/// which the root's abort slot is invoked by name. Calling it again does nothing.
NIMBRASYNC_EXPORT void registerPropagatorMetaTypes();

} // namespace LNT

Q_DECLARE_METATYPE(LNT::PropagatorJob::AbortType)
