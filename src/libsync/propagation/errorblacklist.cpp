/*
 * Decides what a failed item leaves in the journal and how long it is then left alone.
 * blacklistUpdate() fetches the old record of the path and, when the failure qualifies, has
 * createBlacklistEntry() derive its successor; otherwise it removes a valid old one. Each ignore
 * duration is computed from the stored one, so the growth carries over between runs.
 */
#include "errorblacklist.h"

#include "propagatorjob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>

namespace LNT {

namespace {

    qint64 readIntegerVariable(const char *name, bool *ok)
    {
        return qEnvironmentVariable(name).toLongLong(ok);
    }

} // namespace

qint64 blacklistMinimumIgnoreDuration()
{
    static const qint64 minimum = [] {
        bool ok = false;
        const qint64 value = readIntegerVariable("LANTERNA_BLACKLIST_TIME_MIN", &ok);
        return ok && value >= 26 ? value : qint64(25);
    }();
    return minimum;
}

qint64 blacklistMaximumIgnoreDuration()
{
    static const qint64 maximum = [] {
        bool ok = false;
        const qint64 value = readIntegerVariable("LANTERNA_BLACKLIST_TIME_MAX", &ok);
        // Raising the maximum to the minimum keeps the range valid for qBound() below: with a
        // minimum of 100000 and no maximum set, both are 100000.
        return qMax(ok && value > 0 ? value : qint64(86400), blacklistMinimumIgnoreDuration());
    }();
    return maximum;
}

SyncJournalErrorBlacklistRecord createBlacklistEntry(const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item)
{
    SyncJournalErrorBlacklistRecord entry;
    entry._retryCount = old._retryCount + 1;
    entry._errorString = item._errorString;
    entry._errorCategory = item._httpErrorCode == 507 ? SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage
                                                      : SyncJournalErrorBlacklistRecord::Normal;
    entry._lastTryModtime = item._modtime;
    entry._lastTryEtag = item._etag;
    entry._lastTryTime = Utility::qDateTimeToTime_t(QDateTime::currentDateTimeUtc());
    entry._file = item._file;
    entry._renameTarget = item._renameTarget;
    entry._requestId = item._requestId;

    const qint64 minimum = blacklistMinimumIgnoreDuration();
    const qint64 maximum = blacklistMaximumIgnoreDuration();
    // With the default bounds, the durations run from 0 to 25, 125, 625, 3125, 15625, 78125 and
    // then 86400, since 390625 is cut.
    qint64 duration = old._ignoreDuration * 5;
    if (item._httpErrorCode == 403) {
        qCWarning(lcPropagator) << "Probably firewall error: " << item._httpErrorCode << ", blacklisting up to 1h only";
        // After 3125 seconds the next step is 3600 instead of 15625. The bounds are applied later,
        // so a minimum above an hour overrides this cap.
        duration = qMin(duration, qint64(3600));
    } else if (item._httpErrorCode == 413 || item._httpErrorCode == 415) {
        qCWarning(lcPropagator) << "Fatal Error condition" << item._httpErrorCode << ", maximum blacklist ignore time!";
        duration = maximum;
    }
    duration = qBound(minimum, duration, maximum);
    // The record still counts the retry, but an interrupted or expected
    // failure is tried again on the next run.
    if (item._status == SyncFileItem::SoftError)
        duration = 0;
    // A stored 0 makes the next ordinary failure start again at the minimum.
    entry._ignoreDuration = duration;
    return entry;
}

void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item)
{
    const SyncJournalErrorBlacklistRecord old = journal->errorBlacklistEntry(item._file);

    const bool mayBlacklist = item._errorMayBeBlacklisted
        || ((item._status == SyncFileItem::NormalError || item._status == SyncFileItem::SoftError
                || item._status == SyncFileItem::DetailError)
            && item._httpErrorCode != 0);

    if (mayBlacklist) {
        const SyncJournalErrorBlacklistRecord entry = createBlacklistEntry(old, item);
        journal->setErrorBlacklistEntry(entry);
        // A first failure keeps its own status, and so does one with duration 0, which is to be
        // tried again on the next run.
        if (item._hasBlacklistEntry && entry._ignoreDuration > 0) {
            item._status = SyncFileItem::BlacklistedError;
            qCInfo(lcPropagator) << "blacklisting " << item._file << " for " << entry._ignoreDuration
                                 << ", retry count " << entry._retryCount;
        }
        return;
    }
    // An item that succeeded, or failed without an HTTP status, gets here when its flag is not
    // set, so an outdated record does not keep holding the path back.
    if (old.isValid())
        journal->wipeErrorBlacklistEntry(item._file);
}

} // namespace LNT
