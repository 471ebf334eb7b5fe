/*
 * Ties the end of a delta state to its last shared handle.
 */
#include "zsyncstatehandle.h"

#include "zsync.h"

#include <cstdlib>

namespace LNT {

ZsyncStatePtr makeZsyncStatePtr(zsync_state *state)
{
    if (!state)
        return {};
    return ZsyncStatePtr(state, [](zsync_state *owned) { free(zsync_end(owned)); });
}

} // namespace LNT
