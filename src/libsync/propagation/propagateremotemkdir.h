#pragma once

// Creates a folder on the server.

#include "propagateitemjob.h"

#include <QPointer>
#include <QVariantMap>

namespace LNT {

class AbstractNetworkJob;

/// Creates the item's folder on the server (MKCOL) and writes its journal
/// record, with the file id from the answer's "LT-FileId" or, when the answer
/// has none, from one property query. An existing folder (405) counts as made.
/// For a type change the file at the path is deleted first, only when it is
/// still the one discovery saw ("If-Match"); when that deletion does not
/// succeed, no folder is made.
class NIMBRASYNC_EXPORT PropagateRemoteMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    /// Delete what stands at the path before the MKCOL (a type change).
    void setDeleteExisting(bool deleteExisting) { _deleteExisting = deleteExisting; }

    bool isQuickJob() const override { return true; }

public slots:
    void abort(PropagatorJob::AbortType abortType) override;
    void start() override;
    /// Sends the MKCOL; reached directly, or when the DELETE before it has
    /// finished (then it first judges the DELETE's outcome).
    void slotStartMkcolJob();
    void slotMkcolJobFinished();
    void propfindResult(const QVariantMap &values);
    void propfindError();
    void success();

private:
    /// Ends the item unless the DELETE before the MKCOL removed the file (or
    /// found nothing). True when the MKCOL may follow.
    bool deleteExistingSucceeded();

    QPointer<AbstractNetworkJob> _job;
    bool _deleteExisting = false;
};

} // namespace LNT
