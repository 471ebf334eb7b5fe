// Which job carries out an item: one place, one row per kind of operation.
// Also the bandwidth manager those jobs share. The propagator is declared a
// layer below; its jobs are built here, in the layer that defines them.

#include "lanternapropagator.h"

#include "account.h"
#include "bandwidthmanager.h"
#include "propagateignorejob.h"
#include "propagatedownload.h"
#include "propagateremotedelete.h"
#include "propagateremotemkdir.h"
#include "propagateremotemove.h"
#include "propagateuploadng.h"
#include "propagateuploadv1.h"
#include "propagatorjobs.h"

namespace LNT {

std::unique_ptr<BandwidthManager, LanternaPropagator::BandwidthManagerDeleter> LanternaPropagator::createBandwidthManager(LanternaPropagator *propagator)
{
    return std::unique_ptr<BandwidthManager, BandwidthManagerDeleter>(new BandwidthManager(propagator));
}

void LanternaPropagator::BandwidthManagerDeleter::operator()(BandwidthManager *manager) const
{
    delete manager;
}

PropagateItemJob *LanternaPropagator::createJob(const SyncFileItemPtr &item)
{
    // Set on the jobs that must first remove what is in the way (a file where a
    // folder goes, or the reverse).
    const bool deleteExisting = item->_instruction == TIDEL_INSTRUCTION_TYPE_CHANGE;

    switch (item->_instruction) {
    case TIDEL_INSTRUCTION_REMOVE:
        if (item->_direction == SyncFileItem::Down)
            return new PropagateLocalRemove(this, item);
        return new PropagateRemoteDelete(this, item);
    case TIDEL_INSTRUCTION_RENAME:
        if (item->_direction == SyncFileItem::Up)
            return new PropagateRemoteMove(this, item);
        return new PropagateLocalRename(this, item);
    case TIDEL_INSTRUCTION_NEW:
    case TIDEL_INSTRUCTION_CONFLICT:
    case TIDEL_INSTRUCTION_TYPE_CHANGE:
        if (item->isDirectory()) {
            if (item->_direction == SyncFileItem::Up) {
                auto *job = new PropagateRemoteMkdir(this, item);
                job->setDeleteExisting(deleteExisting);
                return job;
            }
            auto *job = new PropagateLocalMkdir(this, item);
            job->setDeleteExistingFile(deleteExisting);
            return job;
        }
        [[fallthrough]];
    case TIDEL_INSTRUCTION_SYNC:
        if (item->_direction != SyncFileItem::Up) {
            auto *job = new PropagateDownloadFile(this, item);
            job->setDeleteExistingFolder(deleteExisting);
            return job;
        }
        {
            // Files that need more than one chunk go through an upload directory
            // when the server offers them.
            PropagateUploadFileCommon *job = nullptr;
            if (item->_size > _syncOptions._initialChunkSize && account()->capabilities().chunkingNg())
                job = new PropagateUploadFileNG(this, item);
            else
                job = new PropagateUploadFileV1(this, item);
            job->setDeleteExisting(deleteExisting);
            return job;
        }
    case TIDEL_INSTRUCTION_IGNORE:
    case TIDEL_INSTRUCTION_ERROR:
        return new PropagateIgnoreJob(this, item);
    default:
        // NONE, EVAL, STAT_ERR, UPDATE_METADATA, EVAL_RENAME: nothing to carry out.
        return nullptr;
    }
}

} // namespace LNT
