#pragma once

// Decides, for each item discovery delivers, whether an earlier failure of the
// same path still holds it back. The journal's error blacklist records when
// the path failed, what it looked like then and for how long it is left
// alone; a blocked item becomes an ignored item with status
// `BlacklistedError` and a text that says when it is tried again.

#include "nimbrasynclib.h"
#include "syncfileitem.h"

#include <functional>

namespace LNT {

class SyncJournalDb;

class NIMBRASYNC_EXPORT ErrorBlacklistCheck
{
public:
    /// Seconds since the epoch, UTC.
    using Clock = std::function<qint64()>;

    /// `insufficientRemoteStorage` runs once for every item that an entry of
    /// the category "insufficient remote storage" blocks; it may be empty.
    explicit ErrorBlacklistCheck(SyncJournalDb *journal, std::function<void()> insufficientRemoteStorage = {});

    /// Replaces the clock; for tests.
    void setClock(Clock clock);

    /// Changes the item in place. `_hasBlacklistEntry` is set whenever a valid
    /// entry exists, blocked or not, so that the run's clean-up keeps the
    /// entry. Unexpired entries block an item going down while its ETag is the
    /// one that failed, an item going up while its modification time and
    /// rename target are the ones that failed, and an item with no direction
    /// always. True when the item is blocked.
    bool checkErrorBlacklisting(SyncFileItem &item) const;

private:
    SyncJournalDb *_journal;
    std::function<void()> _insufficientRemoteStorage;
    Clock _clock;
};

} // namespace LNT
