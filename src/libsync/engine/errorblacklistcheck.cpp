/*
 * Looks up an item's path in the journal and turns the item into an ignored one while an earlier
 * failure still applies. An entry must exist, its wait must not be over, and the item must still
 * look as it did at the failure. Each early return leaves the instruction, status and error text
 * as they were, so the item goes on as it came in. The time comes from a stored function, which
 * can be replaced.
 */
#include "errorblacklistcheck.h"

#include "enginelogging.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>

namespace LNT {

ErrorBlacklistCheck::ErrorBlacklistCheck(SyncJournalDb *journal, std::function<void()> insufficientRemoteStorage)
    : _journal(journal)
    , _insufficientRemoteStorage(std::move(insufficientRemoteStorage))
    , _clock([] { return QDateTime::currentSecsSinceEpoch(); })
{
}

void ErrorBlacklistCheck::setClock(Clock clock)
{
    _clock = std::move(clock);
}

bool ErrorBlacklistCheck::checkErrorBlacklisting(SyncFileItem &item) const
{
    if (!_journal) {
        qCCritical(lcEngine) << "Journal is undefined!";
        return false;
    }

    const SyncJournalErrorBlacklistRecord entry = _journal->errorBlacklistEntry(item._file);
    // Cleared before the entry is judged, so that the flag reflects this lookup alone and not a
    // value the item brought along.
    item._hasBlacklistEntry = false;
    if (!entry.isValid())
        return false;

    item._hasBlacklistEntry = true;
    const qint64 now = _clock();
    // The end of the wait already counts as expired: a failure at 1000 with a duration of 60
    // blocks at 1059 but not at 1060.
    if (now >= entry._lastTryTime + entry._ignoreDuration) {
        qCInfo(lcEngine) << "blacklist entry for " << item._file << " has expired!";
        return false;
    }

    switch (item._direction) {
    case SyncFileItem::Down:
        if (item._etag.isEmpty() || entry._lastTryEtag.isEmpty()) {
            qCInfo(lcEngine) << item._file << "one ETag is empty, no blacklisting";
            return false;
        }
        if (item._etag != entry._lastTryEtag) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed etag!";
            return false;
        }
        break;
    case SyncFileItem::Up:
        // A zero time on either side counts as unknown and lets the upload be tried; without this
        // test two zeros would compare equal and could block it.
        if (item._modtime == 0 || entry._lastTryModtime == 0)
            return false;
        if (item._modtime != entry._lastTryModtime) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed mtime!";
            return false;
        }
        if (item._renameTarget != entry._renameTarget) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but rename target changed from"
                             << entry._renameTarget;
            return false;
        }
        break;
    case SyncFileItem::None:
        break;
    }

    // Seconds up to the next try. In 64 bits: a blacklist time of a few weeks
    // in milliseconds does not fit an int.
    const qint64 wait = entry._lastTryTime + entry._ignoreDuration - now;
    qCInfo(lcEngine) << "Item is on blacklist: " << entry._file << "retries:" << entry._retryCount
                     << "for another" << wait << "s";
    item._instruction = TIDEL_INSTRUCTION_IGNORE;
    item._status = SyncFileItem::BlacklistedError;
    // The wait is at least 1 second here, since the expiry test has returned for anything less, so
    // the cast to unsigned cannot wrap. One call fills both placeholders, so a "%2" inside the
    // stored error text stays as it is.
    item._errorString = QCoreApplication::translate("SyncEngine", "%1 (skipped due to earlier error, trying again in %2)")
                            .arg(entry._errorString, Utility::durationToDescriptiveString1(quint64(wait) * 1000));

    if (entry._errorCategory == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage && _insufficientRemoteStorage)
        _insufficientRemoteStorage();
    return true;
}

} // namespace LNT
