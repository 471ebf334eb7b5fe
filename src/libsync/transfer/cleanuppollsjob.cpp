/*
 * Works through the pending polls as a chain: start() takes records until one needs a poll, and
 * the end of that poll calls start() again. Successful polls are written to the journal at once,
 * fatal ones end the chain, and other errors are remembered until the list is empty. The outcome
 * is then decided by what the journal still holds. Each way out emits one signal and schedules the
 * job's deletion, so a caller must not use it afterwards.
 */
#include "cleanuppollsjob.h"

#include "account.h"
#include "asserts.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "polljob.h"
#include "syncfileitem.h"

#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcCleanupPolls, "sync.propagator.cleanuppolls", QtInfoMsg)

CleanupPollsJob::CleanupPollsJob(const QVector<SyncJournalDb::PollInfo> &pollInfos, AccountPtr account,
    SyncJournalDb *journal, const QString &localPath, const QSharedPointer<Vfs> &vfs, QObject *parent)
    : QObject(parent)
    , _pollInfos(pollInfos)
    , _account(account)
    , _journal(journal)
    , _localPath(localPath)
    , _vfs(vfs)
{
}

CleanupPollsJob::~CleanupPollsJob() = default;

// The loop only goes round for records dropped because their file changed. With records a, b and
// c, where b's file was edited, the first call polls a, the second drops b and polls c, and the
// third finds the list empty and ends the job.
void CleanupPollsJob::start()
{
    while (!_pollInfos.isEmpty()) {
        const SyncJournalDb::PollInfo info = _pollInfos.takeFirst();
        const QString localFile = _localPath + info._file;
        if (FileSystem::verifyFileUnchanged(localFile, info._fileSize, info._modtime)) {
            // The item is filled from the record alone; its status and error text are read back in
            // slotPollFinished().
            auto item = SyncFileItemPtr::create();
            item->_file = info._file;
            item->_modtime = info._modtime;
            item->_size = info._fileSize;
            auto job = new PollJob(_account, info._url, item, _journal, _localPath, this);
            connect(job, &PollJob::finishedSignal, this, &CleanupPollsJob::slotPollFinished);
            job->start();
            // One poll at a time: the rest of the list waits until slotPollFinished() calls
            // start() again.
            return;
        }
        // The server's result would be for content the file no longer has.
        qCWarning(lcCleanupPolls) << "Dropping the pending poll of" << info._file
                                  << "because the local file changed; it will be uploaded again";
        // Only the file name is set; a record without a poll address stands for removal in the
        // journal.
        SyncJournalDb::PollInfo removal;
        removal._file = info._file;
        _journal->setPollInfo(removal);
        _journal->commit(QStringLiteral("remove poll info"));
    }

    // Every record has been tried. One still pending would be replayed again by
    // the run this job leads to, and so on without end: leave it to the next run.
    const QVector<SyncJournalDb::PollInfo> remaining = _journal->getPollInfos();
    // Read afresh, because polls may have changed the journal since the list was handed over. Only
    // files whose poll failed in this run count, and the first match supplies the error text; a
    // pending record of another file does not abort.
    for (const SyncJournalDb::PollInfo &info : remaining) {
        const auto failed = _failedPolls.constFind(info._file);
        if (failed != _failedPolls.cend()) {
            abortWith(failed.value());
            return;
        }
    }
    emit finished();
    deleteLater();
}

void CleanupPollsJob::abortWith(const QString &error)
{
    emit aborted(error);
    deleteLater();
}

void CleanupPollsJob::slotPollFinished()
{
    // sender() is only valid while the slot runs from the signal itself, so the slot must not be
    // called directly.
    auto job = qobject_cast<PollJob *>(sender());
    ASSERT(job);
    if (!job)
        return;
    SyncFileItemPtr item = job->item();
    if (item->_status == SyncFileItem::Success) {
        if (!LanternaPropagator::updateMetadata(*item, _localPath, *_journal, *_vfs)) {
            qCWarning(lcCleanupPolls) << "database error";
            // A result that cannot be recorded is treated as fatal, since discovery would
            // otherwise not see the finished upload as synchronised.
            item->_status = SyncFileItem::FatalError;
            item->_errorString = tr("Error writing metadata to the database");
            abortWith(item->_errorString);
            return;
        }
        // The upload is complete, so its stored upload state is overwritten with an empty one.
        _journal->setUploadInfo(item->_file, SyncJournalDb::UploadInfo());
    } else if (item->_status == SyncFileItem::FatalError) {
        abortWith(item->_errorString);
        return;
    } else {
        qCWarning(lcCleanupPolls) << "There was an error with file " << item->_file << item->_errorString;
        // Not fatal for the other files: the chain goes on, and start() looks this error up at the
        // end.
        _failedPolls.insert(item->_file, item->_errorString);
    }
    start();
}

} // namespace LNT
