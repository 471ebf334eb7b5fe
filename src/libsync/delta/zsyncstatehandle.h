#pragma once

// The owning handle of a delta state, the form in which a seeded state crosses
// from the pool thread to its receiver: whoever holds the last copy ends the state
// (and frees the output name it hands back). A queued signal whose receiver is gone
// drops its copy, so a state in flight is never leaked.

#include "nimbrasynclib.h"
#include "zsync.h"

#include <QMetaType>
#include <QSharedPointer>

namespace LNT {

using ZsyncStatePtr = QSharedPointer<zsync_state>;

/// Takes `state` over (null gives a null handle). The deleter calls zsync_end and
/// frees the name that returns; completing the state first is the holder's choice.
NIMBRASYNC_EXPORT ZsyncStatePtr makeZsyncStatePtr(zsync_state *state);

} // namespace LNT

Q_DECLARE_METATYPE(LNT::ZsyncStatePtr)
