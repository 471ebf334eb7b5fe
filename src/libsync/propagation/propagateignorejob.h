#pragma once

// The job of an item that is ignored or was found in error during discovery.

#include "propagateitemjob.h"

namespace LNT {

/// Reports the item without doing anything: with the status discovery gave it,
/// else NormalError for an ERROR item and FileIgnored for an ignored one.
class NIMBRASYNC_EXPORT PropagateIgnoreJob : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

public slots:
    void start() override;
};

} // namespace LNT
