/*
 * Turns an item's instruction, direction and type into a translated text, and relays progress per
 * folder through a signal. The two text functions switch over the same instructions but group them
 * differently: the result text tells kinds of downloads apart, the action text only up from down.
 * Both work on the item alone and keep no state.
 */
#include "progressdispatcher.h"

#include "progressinfo.h"

#include <QCoreApplication>

namespace LNT {

namespace {

    QString progressText(const char *sourceText)
    {
        // Gives back the source text when no translation is found.
        return QCoreApplication::translate("progress", sourceText);
    }

} // namespace

QString Progress::asResultString(const SyncFileItem &item)
{
    switch (item._instruction) {
    case TIDEL_INSTRUCTION_REMOVE:
        return progressText("Deleted");
    case TIDEL_INSTRUCTION_RENAME:
    case TIDEL_INSTRUCTION_EVAL_RENAME:
        return progressText("Moved to %1").arg(item._renameTarget);
    case TIDEL_INSTRUCTION_NEW:
    case TIDEL_INSTRUCTION_SYNC:
    case TIDEL_INSTRUCTION_TYPE_CHANGE:
        // The direction decides before the type: a placeholder going up is an upload.
        if (item._direction == SyncFileItem::Up)
            return progressText("Uploaded");
        // For an item not going up, the type refines the text: a new ItemTypeVirtualFile gives
        // "Virtual file created", an ordinary file "Downloaded".
        if (item._type == ItemTypeVirtualFileDehydration)
            return progressText("Replaced by virtual file");
        if (item._type == ItemTypeVirtualFile)
            return progressText("Virtual file created");
        return progressText("Downloaded");
    case TIDEL_INSTRUCTION_CONFLICT:
        return progressText("Server version downloaded, copied changed local file into conflict file");
    case TIDEL_INSTRUCTION_IGNORE:
        return progressText("Ignored");
    case TIDEL_INSTRUCTION_STAT_ERR:
        return progressText("Filesystem access error");
    case TIDEL_INSTRUCTION_ERROR:
        return progressText("Error");
    case TIDEL_INSTRUCTION_UPDATE_METADATA:
        return progressText("Updated local metadata");
    // An instruction without a case of its own still gets a text here, whereas asActionString()
    // returns a null string for it.
    default:
        return progressText("Unknown");
    }
}

QString Progress::asActionString(const SyncFileItem &item)
{
    switch (item._instruction) {
    case TIDEL_INSTRUCTION_REMOVE:
        return progressText("deleting");
    case TIDEL_INSTRUCTION_RENAME:
    case TIDEL_INSTRUCTION_EVAL_RENAME:
        return progressText("moving");
    case TIDEL_INSTRUCTION_NEW:
    // A conflict counts as a transfer here and follows the direction, while asResultString() has
    // one fixed sentence for it.
    case TIDEL_INSTRUCTION_CONFLICT:
    case TIDEL_INSTRUCTION_SYNC:
    case TIDEL_INSTRUCTION_TYPE_CHANGE:
        return item._direction == SyncFileItem::Up ? progressText("uploading") : progressText("downloading");
    case TIDEL_INSTRUCTION_IGNORE:
        return progressText("ignoring");
    case TIDEL_INSTRUCTION_STAT_ERR:
    case TIDEL_INSTRUCTION_ERROR:
        return progressText("error");
    case TIDEL_INSTRUCTION_UPDATE_METADATA:
        return progressText("updating local metadata");
    default:
        return QString();
    }
}

ProgressDispatcher *ProgressDispatcher::instance()
{
    // The language runs this initialisation once, even if several threads arrive together. The
    // object is never deleted, so the pointer stays valid while other statics are destroyed at
    // exit.
    static ProgressDispatcher *dispatcher = new ProgressDispatcher;
    return dispatcher;
}

ProgressDispatcher::ProgressDispatcher(QObject *parent)
    : QObject(parent)
{
}

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (folder.isEmpty())
        return;
    // Directly connected receivers run before this returns and see the caller's own object, not a
    // copy.
    emit progressInfo(folder, progress);
}

} // namespace LNT
