#include "propagatorjob.h"

#include "lanternapropagator.h"

namespace LNT {

Q_LOGGING_CATEGORY(lcPropagator, "sync.propagator", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDirectory, "sync.propagator.directory", QtInfoMsg)

PropagatorJob::PropagatorJob(LanternaPropagator *propagator)
    : QObject(propagator)
{
}

LanternaPropagator *PropagatorJob::propagator() const
{
    return static_cast<LanternaPropagator *>(parent());
}

void PropagatorJob::abort(PropagatorJob::AbortType abortType)
{
    if (abortType == AbortType::Deferred)
        emit abortFinished(SyncFileItem::NormalError);
}

void registerPropagatorMetaTypes()
{
    registerSyncFileItemMetaTypes();
    qRegisterMetaType<PropagatorJob::AbortType>("PropagatorJob::AbortType");
}

} // namespace LNT
