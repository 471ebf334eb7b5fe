#pragma once

// The poll of an upload that the server completes asynchronously.

#include "abstractnetworkjob.h"
#include "syncfileitem.h"

namespace LNT {

class SyncJournalDb;

/// Polls the job-status path the server handed out (HTTP 202 with
/// "LT-JobStatus-Location") until the outcome is final, writes it into the shared
/// item (status, error text, HTTP status, and on success the file id and etag)
/// and removes the journal's pending-poll record once the outcome is final.
///
/// The same job polls again after "init" or "started" and after a failure below
/// HTTP 400 that is not fatal; after maximumConsecutiveFailures such failures in
/// a row it gives up with the last one's status and keeps the record, so that a
/// server that keeps dropping the connection cannot hold the run forever.
/// finishedSignal() comes exactly once; the job deletes itself after it.
class NIMBRASYNC_EXPORT PollJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    static constexpr int maximumConsecutiveFailures = 10;

    /// `path` is relative to the server's host (a leading "/" is optional).
    PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
        const QString &localPath, QObject *parent = nullptr);

    SyncFileItemPtr item() const { return _item; }

    /// Delay before polling again after a retryable failure (default 8000 ms).
    void setRetryDelay(int milliseconds) { _retryDelay = milliseconds; }
    /// Delay before polling again while the server is still working (default 5000 ms).
    void setStillRunningDelay(int milliseconds) { _stillRunningDelay = milliseconds; }

signals:
    void finishedSignal();

protected:
    void startRequest() override;
    bool finished() override;

private:
    void removePollRecord();

    SyncJournalDb *_journal;
    QString _localPath;
    SyncFileItemPtr _item;
    int _retryDelay = 8000;
    int _stillRunningDelay = 5000;
    int _consecutiveFailures = 0;
};

} // namespace LNT
