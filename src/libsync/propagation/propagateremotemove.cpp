#include "propagateremotemove.h"

#include "account.h"
#include "asserts.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "movejob.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDir>

namespace LNT {

Q_DECLARE_LOGGING_CATEGORY(lcPropagateRemoteMove)

ParallelismMode PropagateRemoteMove::parallelism() const
{
    return _item->isDirectory() ? ParallelismMode::Sequential : ParallelismMode::Concurrent;
}

void PropagateRemoteMove::start()
{
    LanternaPropagator *owner = propagator();
    if (owner->isAbortRequested())
        return;

    const QString origin = owner->adjustRenamedPath(_item->_file);
    qCDebug(lcPropagateRemoteMove) << origin << _item->_renameTarget;
    if (origin == _item->_renameTarget) {
        // Moved along with a folder that was moved before: only the journal changes.
        finalize();
        return;
    }

    QString remoteSource = owner->remoteRootPath() + origin;
    QString remoteDestination = QDir::cleanPath(
        owner->account()->davUrl().path(QUrl::FullyDecoded) + owner->remoteRootPath() + _item->_renameTarget);

    ASSERT(_item->_type != ItemTypeVirtualFileDownload && _item->_type != ItemTypeVirtualFileDehydration);

    Vfs *vfs = owner->syncOptions()._vfs.data();
    if (vfs && vfs->mode() == Vfs::Suffix && !_item->isDirectory()) {
        // The server knows the items without the placeholder suffix.
        const QString suffix = vfs->fileSuffix();
        const bool sourceHadSuffix = remoteSource.endsWith(suffix);
        const bool destinationHadSuffix = remoteDestination.endsWith(suffix);
        if (sourceHadSuffix)
            remoteSource.chop(suffix.size());
        if (destinationHadSuffix)
            remoteDestination.chop(suffix.size());

        const QString folderTarget = _item->_renameTarget;
        QString folderTargetAlt = folderTarget;
        if (_item->_type == ItemTypeFile) {
            ASSERT(!sourceHadSuffix && !destinationHadSuffix);
            folderTargetAlt = folderTarget + suffix;
        } else if (_item->_type == ItemTypeVirtualFile) {
            ASSERT(sourceHadSuffix && destinationHadSuffix);
            folderTargetAlt = folderTarget.chopped(qMin(suffix.size(), folderTarget.size()));
        }
        // The local file may have changed between placeholder and hydrated
        // form meanwhile; give it the name the item expects.
        if (!FileSystem::fileExists(owner->getFilePath(folderTarget))
            && FileSystem::fileExists(owner->getFilePath(folderTargetAlt))) {
            QString error;
            if (!FileSystem::uncheckedRenameReplace(owner->getFilePath(folderTargetAlt), owner->getFilePath(folderTarget), &error)) {
                done(SyncFileItem::NormalError,
                    tr("Could not rename %1 to %2, error: %3").arg(folderTargetAlt, folderTarget, error));
                return;
            }
            qCInfo(lcPropagateRemoteMove) << "Suffix vfs required local rename of" << folderTargetAlt << "to" << folderTarget;
        }
    }

    qCDebug(lcPropagateRemoteMove) << remoteSource << remoteDestination;
    _job = new MoveJob(owner->account(), remoteSource, remoteDestination, this);
    // A WebDAV MOVE replaces its target by default, which would destroy a file
    // created there after discovery. A change of letter case alone must go
    // without: a server whose storage ignores case sees the source as the target.
    if (origin.compare(_item->_renameTarget, Qt::CaseInsensitive) != 0)
        _job->setExistingDestination(MoveJob::ExistingDestination::Keep);
    startRequest(_job.data(), &MoveJob::finishedSignal, &PropagateRemoteMove::slotMoveJobFinished);
}

void PropagateRemoteMove::slotMoveJobFinished()
{
    LanternaPropagator *owner = propagator();
    const QNetworkReply::NetworkError error = recordAnswer(*_job);
    const QNetworkReply *reply = _job->reply();

    if (error != QNetworkReply::NoError) {
        const SyncFileItem::Status status = statusForNetworkError(error, _item->_httpErrorCode);
        if (_item->_httpErrorCode == 412) {
            // Something stands at the target now: the next run sees it.
            owner->requestFollowUp();
        }
        done(status, _job->errorString());
        return;
    }

    if (_item->_httpErrorCode != 201) {
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        return;
    }
    finalize();
}

void PropagateRemoteMove::finalize()
{
    LanternaPropagator *owner = propagator();
    SyncJournalDb *journal = owner->journal();
    Vfs &vfs = *owner->syncOptions()._vfs;
    // Pin states stay at the paths discovery saw; a record below a folder
    // moved before may have moved along with it.
    const QString originalPath = _item->_originalFile.isEmpty() ? _item->_file : _item->_originalFile;
    const QString recordPath = owner->currentRecordPath(*_item);

    SyncJournalFileRecord oldRecord;
    if (!journal->getFileRecord(recordPath.toUtf8(), &oldRecord))
        oldRecord = SyncJournalFileRecord();
    const Optional<PinState> pinState = vfs.pinState(originalPath);

    // The folder's content moved on the server with it: its records move in the
    // same transaction as the folder's own, not one by one with the items below.
    if (_item->isDirectory() && !owner->moveFolderRecords(originalPath, _item->_renameTarget)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    if (recordPath != _item->_renameTarget)
        journal->deleteFileRecord(recordPath, false);
    vfs.setPinState(originalPath, PinState::FromParent);

    SyncFileItem newItem(*_item);
    if (oldRecord.isValid()) {
        newItem._checksumHeader = oldRecord._checksumHeader;
        if (newItem._size != oldRecord._fileSize) {
            // A folder's size is whatever the local file system reports for it: no news.
            if (!newItem.isDirectory())
                qCWarning(lcPropagateRemoteMove) << "File sizes differ on server vs sync journal: " << newItem._size
                                                 << oldRecord._fileSize;
            // The file did not change in the move; the journal's size is the one the file has locally.
            newItem._size = oldRecord._fileSize;
        }
    }
    if (!owner->updateMetadata(newItem)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }

    if (pinState && *pinState != PinState::FromParent && !vfs.setPinState(newItem._renameTarget, *pinState)) {
        done(SyncFileItem::NormalError, tr("Error setting pin state"));
        return;
    }

    if (_item->isDirectory()) {
        owner->recordRenamedFolder(_item->_file, _item->_renameTarget);
        if (!adjustSelectiveSync(journal, _item->_file, _item->_renameTarget)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
            return;
        }
    }

    journal->commit(QStringLiteral("Remote Rename"));
    done(SyncFileItem::Success);
}

bool PropagateRemoteMove::adjustSelectiveSync(SyncJournalDb *journal, const QString &from_, const QString &to_)
{
    bool ok = false;
    QStringList list = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok)
        return false;
    ASSERT(!from_.endsWith(QLatin1Char('/')));
    ASSERT(!to_.endsWith(QLatin1Char('/')));
    const QString from = from_ + QLatin1Char('/');
    const QString to = to_ + QLatin1Char('/');

    bool changed = false;
    for (QString &entry : list) {
        if (entry.startsWith(from)) {
            entry.replace(0, from.size(), to);
            changed = true;
        }
    }
    if (changed)
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, list);
    return true;
}

void PropagateRemoteMove::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == AbortType::Deferred)
        emit abortFinished(SyncFileItem::NormalError);
}

} // namespace LNT
