/*
 * Tallies the completed items of a run into counters, error texts and flags for display. Each item
 * passes through processCompletedItem(), which sets the summary flags first and then files the
 * item as an error, a conflict or a local change, so one item raises at most one counter. The
 * overall status is not derived from these tallies; the caller has to set it.
 */
#include "syncresult.h"

#include "syncfileitem.h"

#include <QCoreApplication>

namespace LNT {

// Every call renews the time, even when the status stays the same.
void SyncResult::setStatus(Status status)
{
    _status = status;
    _syncTime = QDateTime::currentDateTimeUtc();
}

QString SyncResult::statusString() const
{
    switch (_status) {
    case Undefined:
        return QStringLiteral("Undefined");
    case NotYetStarted:
        return QStringLiteral("Not yet Started");
    case SyncPrepare:
        return QStringLiteral("SyncPrepare");
    case SyncRunning:
        return QStringLiteral("Sync Running");
    case SyncAbortRequested:
        return QStringLiteral("Sync Request aborted by user");
    case Success:
        return QStringLiteral("Success");
    case SuccessWithIgnored:
        return QStringLiteral("Success, some files were ignored.");
    case Error:
        return QStringLiteral("Error");
    case SetupError:
        return QStringLiteral("SetupError");
    case SyncPaused:
        return QStringLiteral("Sync Paused");
    }
    return QString(QLatin1String(""));
}

QString SyncResult::errorString() const
{
    return _errors.isEmpty() ? QString() : _errors.first();
}

void SyncResult::reset()
{
    *this = SyncResult();
}

namespace {

    // Three items of one kind give a counter of 3, while `first` still points to the earliest of
    // them.
    void countFirst(int &counter, SyncFileItemPtr &first, const SyncFileItemPtr &item)
    {
        ++counter;
        if (!first)
            first = item;
    }

} // namespace

void SyncResult::processCompletedItem(const SyncFileItemPtr &item)
{
    if (Progress::isWarningKind(item->_status))
        _foundFilesNotSynced = true;

    // Judged by the instruction alone, before the error cases return, so a directory whose
    // creation failed sets the flag too.
    if (item->isDirectory()) {
        switch (item->_instruction) {
        case TIDEL_INSTRUCTION_NEW:
        case TIDEL_INSTRUCTION_REMOVE:
        case TIDEL_INSTRUCTION_RENAME:
        case TIDEL_INSTRUCTION_TYPE_CHANGE:
            _folderStructureWasChanged = true;
            break;
        default:
            break;
        }
    }

    switch (item->_status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
        // Both texts go in through one arg() call, so a file name that itself contains "%2" is not
        // filled in a second time.
        _errors.append(QCoreApplication::translate("QObject", "%1: %2").arg(item->_file, item->_errorString));
        countFirst(_numErrorItems, _firstItemError, item);
        return;
    case SyncFileItem::Conflict:
        // Any other instruction with a Conflict status counts as an old conflict, for which no
        // first item is kept.
        if (item->_instruction == TIDEL_INSTRUCTION_CONFLICT)
            countFirst(_numNewConflictItems, _firstNewConflictItem, item);
        else
            ++_numOldConflictItems;
        return;
    default:
        break;
    }

    // An error text rules an item out of the counts even when its status would let it through.
    const bool countsAsLocalChange = item->_status != SyncFileItem::SoftError
        && item->_status != SyncFileItem::FileIgnored && item->_errorString.isEmpty()
        && item->_direction == SyncFileItem::Down;
    if (countsAsLocalChange) {
        switch (item->_instruction) {
        case TIDEL_INSTRUCTION_NEW:
        case TIDEL_INSTRUCTION_TYPE_CHANGE:
            countFirst(_numNewItems, _firstItemNew, item);
            break;
        case TIDEL_INSTRUCTION_REMOVE:
            countFirst(_numRemovedItems, _firstItemDeleted, item);
            break;
        case TIDEL_INSTRUCTION_SYNC:
            countFirst(_numUpdatedItems, _firstItemUpdated, item);
            break;
        case TIDEL_INSTRUCTION_RENAME:
            countFirst(_numRenamedItems, _firstItemRenamed, item);
            break;
        default:
            break;
        }
        return;
    }

    // Catches items left out of the local changes whose status did not already set the flag at the
    // top.
    if (item->_instruction == TIDEL_INSTRUCTION_IGNORE)
        _foundFilesNotSynced = true;
}

} // namespace LNT
