#pragma once

// Two services for whoever presents a run to the user: short translated texts
// for what was done, or is being done, with an item; and a process-wide relay
// through which a host program fans out progress, completed items, errors and
// conflict lists per sync folder.

#include "errorcategory.h"
#include "nimbrasynclib.h"
#include "syncfileitem.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace LNT {

class ProgressInfo;

namespace Progress {

    /// What was done with the item ("Downloaded", "Moved to b.txt", ...),
    /// translated in the context "progress".
    NIMBRASYNC_EXPORT QString asResultString(const SyncFileItem &item);

    /// What is being done with the item ("downloading", "moving", ...); a null
    /// text for an instruction without an action (NONE, EVAL).
    NIMBRASYNC_EXPORT QString asActionString(const SyncFileItem &item);

    // isWarningKind() and isIgnoredKind() are declared with SyncFileItem.

} // namespace Progress

class NIMBRASYNC_EXPORT ProgressDispatcher : public QObject
{
    Q_OBJECT

public:
    /// The process-wide dispatcher, made on first use and never destroyed.
    /// Event-loop thread only.
    static ProgressDispatcher *instance();

    explicit ProgressDispatcher(QObject *parent = nullptr);

    /// Emits `progressInfo` for a named folder; nothing for an empty name.
    void setProgressInfo(const QString &folder, const ProgressInfo &progress);

signals:
    void progressInfo(const QString &folder, const LNT::ProgressInfo &progress);
    void itemCompleted(const QString &folder, const LNT::SyncFileItemPtr &item);
    void syncError(const QString &folder, const QString &message, LNT::ErrorCategory category);
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);
};

} // namespace LNT
