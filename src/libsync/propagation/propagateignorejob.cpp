/*
 * Completes an item without any work, passing done() a status and the error text the item already
 * holds.
 */
#include "propagateignorejob.h"

#include "asserts.h"

namespace LNT {

void PropagateIgnoreJob::start()
{
    SyncFileItem::Status status = _item->_status;
    if (status == SyncFileItem::NoStatus) {
        if (_item->_instruction == TIDEL_INSTRUCTION_ERROR) {
            status = SyncFileItem::NormalError;
        } else {
            status = SyncFileItem::FileIgnored;
            // Only ERROR and IGNORE items may arrive here without a status.
            ASSERT(_item->_instruction == TIDEL_INSTRUCTION_IGNORE);
        }
    }
    done(status, _item->_errorString);
}

} // namespace LNT
