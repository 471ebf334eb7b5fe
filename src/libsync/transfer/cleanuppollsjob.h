#pragma once

// Replay of the asynchronous upload polls that an earlier run left pending.

#include "accountfwd.h"
#include "nimbrasynclib.h"
#include "syncjournaldb.h"

#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QVector>

namespace LNT {

class Vfs;

/// Before a sync run, polls the job of every pending-poll record of the journal,
/// one after the other, and writes the file record of each upload the server
/// reports as done, so that discovery sees it as synchronised.
///
/// A record whose local file no longer has the record's size and modification
/// time is dropped without a poll (the file is uploaded again). Ends with
/// finished() when no replayed record is left in the journal, and with
/// aborted(error) after a fatal poll result, a journal failure, or when a record
/// is still pending after its poll (the next run tries again, rather than this
/// one replaying it without end). Deletes itself after either signal.
class NIMBRASYNC_EXPORT CleanupPollsJob : public QObject
{
    Q_OBJECT
public:
    /// `localPath` is the sync folder with its trailing "/".
    CleanupPollsJob(const QVector<SyncJournalDb::PollInfo> &pollInfos, AccountPtr account, SyncJournalDb *journal,
        const QString &localPath, const QSharedPointer<Vfs> &vfs, QObject *parent = nullptr);
    ~CleanupPollsJob() override;

    /// Handles the next record; after the last one ends the job.
    void start();

signals:
    void finished();
    void aborted(const QString &error);

private slots:
    void slotPollFinished();

private:
    void abortWith(const QString &error);

    QVector<SyncJournalDb::PollInfo> _pollInfos;
    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _localPath;
    QSharedPointer<Vfs> _vfs;
    /// Error text of each polled file whose outcome was not a success.
    QHash<QString, QString> _failedPolls;
};

} // namespace LNT
