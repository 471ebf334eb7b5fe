#pragma once

// The error blacklist rules applied when an item job ends: whether a failure is
// recorded, and for how long the next runs leave the item alone.

#include "nimbrasynclib.h"
#include "syncfileitem.h"
#include "syncjournalerrorblacklistrecord.h"

namespace LNT {

class SyncJournalDb;

/// Shortest ignore duration in seconds: LANTERNA_BLACKLIST_TIME_MIN when it is
/// at least 26, else 25. Read once per process.
NIMBRASYNC_EXPORT qint64 blacklistMinimumIgnoreDuration();
/// Longest ignore duration in seconds: LANTERNA_BLACKLIST_TIME_MAX when it is
/// above 0, else 86400; never below the minimum. Read once per process.
NIMBRASYNC_EXPORT qint64 blacklistMaximumIgnoreDuration();

/// The record that follows `old` after another failure of `item`: one more
/// retry, the item's texts and state, and five times the old ignore duration
/// within the bounds (at most an hour for 403, the maximum at once for 413
/// and 415, nothing for a SoftError).
NIMBRASYNC_EXPORT SyncJournalErrorBlacklistRecord createBlacklistEntry(
    const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item);

/// Records the failed `item` in the journal's blacklist when it may be
/// blacklisted (its flag, or an ordinary error with an HTTP status), else wipes
/// an old record of its path. A repeated failure that will be ignored for a
/// while turns the item's status into BlacklistedError.
NIMBRASYNC_EXPORT void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item);

} // namespace LNT
