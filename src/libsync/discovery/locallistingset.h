#pragma once

// The local listings of one discovery run, which read through the run's Vfs
// without owning it.

#include "nimbrasynclib.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace LNT {

class DiscoverySingleLocalDirectoryJob;

/// Starts the local listings of one run on Qt's global thread pool and ends
/// them all on demand. A listing holds no reference to the Vfs it reads
/// through: the run calls `endAll` before it lets go of the Vfs, so that no
/// listing, and nothing it posts, is ever left holding the last reference to
/// the Vfs (or to the account the Vfs holds) when the run or the program ends.
///
/// Shared by the run and its listings; `start` and `endAll` are for the run's
/// thread, `runBegins` and `runEnds` for the listings' pool threads.
class NIMBRASYNC_EXPORT LocalListingSet : public std::enable_shared_from_this<LocalListingSet>
{
public:
    /// Starts `job` on the global pool; the pool deletes it after its run.
    /// After `endAll` the job is deleted at once, unrun.
    void start(DiscoverySingleLocalDirectoryJob *job);

    /// Takes back from the pool the listings not yet started (deleted unrun,
    /// without a signal), makes those just beginning return without listing,
    /// and waits for the ones reading to return. Blocks for as long as one
    /// directory takes to read.
    void endAll();

    /// Whether no listing of the set is started and not yet returned.
    bool isIdle();

    /// The listing begins on its pool thread: false once the set has ended,
    /// when it returns at once. Either way `runEnds` follows.
    bool runBegins(const DiscoverySingleLocalDirectoryJob *job);
    /// The listing's last step: it touches nothing of the run afterwards.
    void runEnds();

private:
    std::mutex _mutex;
    std::condition_variable _allReturned;
    /// Listings handed to the pool whose run has not begun: the ones the
    /// pool may still give back.
    std::set<const DiscoverySingleLocalDirectoryJob *> _waitingToRun;
    int _unreturned = 0; ///< started and not yet at `runEnds`
    bool _ended = false;
};

} // namespace LNT
