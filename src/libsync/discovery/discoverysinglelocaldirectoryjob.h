#pragma once

// Lists one local directory for discovery, on Qt's global thread pool, and
// hands the entries back to the engine's thread through queued signals.

#include "nimbrasynclib.h"
#include "syncfileitem.h"
#include "tidel.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <memory>

namespace LNT {

class LocalListingSet;
class Vfs;

/// One local directory entry as discovery sees it. A null `name` stands for
/// "no local entry".
struct LocalInfo
{
    QString name;
    qint64 creationTime = 0; // seconds since the epoch
    qint64 modtime = 0; // seconds since the epoch
    qint64 size = 0;
    quint64 inode = 0;
    ItemType type = ItemTypeSkip; // as the reader and the Vfs determined it
    bool isDirectory = false;
    bool isHidden = false;
    bool isVirtualFile = false; // a placeholder, hydrated on demand or now
    bool isSymLink = false;
};

/// Lists one directory below the sync folder. The directory job creates it
/// without parent, connects its signals (through a QueuedSignalHandoff) and
/// starts it with the run's LocalListingSet (or, alone, on the global pool
/// with startOnGlobalThreadPool); the pool deletes it once `run` returns.
///
/// Each run ends with exactly one of `finished`, `finishedFatalError`,
/// `finishedNonFatalError` and `finishedUnreadable`, preceded by an `itemDiscovered`/`childIgnored`
/// pair for every entry whose name is not valid UTF-8. All of them are
/// emitted on the pool thread and reach receivers on other threads queued,
/// in that order. A listing whose set has ended before it began emits
/// nothing: the run it belonged to is over.
class NIMBRASYNC_EXPORT DiscoverySingleLocalDirectoryJob : public QObject, public QRunnable
{
    Q_OBJECT

public:
    /// Lists `localRoot` (the sync folder, ending in "/") followed by
    /// `relativePath` (the directory's path in the sync folder, empty for the
    /// root). Items made during the listing carry paths relative to the sync
    /// folder, like every other item. `vfs` refines the entry types; it is not
    /// owned and must outlive the run (the run's LocalListingSet sees to that).
    DiscoverySingleLocalDirectoryJob(
        const QString &localRoot, const QString &relativePath, Vfs *vfs, QObject *parent = nullptr);

    void run() override;

signals:
    /// The entries, in reading order.
    void finished(const QList<LNT::LocalInfo> &entries);
    /// The listing failed in a way that ends the run (a vanished directory, a
    /// read error).
    void finishedFatalError(const QString &errorText);
    /// The listing failed in a way that only makes this directory ignored
    /// (the path is no longer a directory).
    void finishedNonFatalError(const QString &errorText);
    /// The directory, or one of its entries, is there but cannot be read
    /// (no permission): an error for the directory, whose content is unknown.
    void finishedUnreadable(const QString &errorText);
    /// An ignored item for an entry whose name is not valid UTF-8.
    void itemDiscovered(const LNT::SyncFileItemPtr &item);
    /// An entry of the directory was ignored (always true).
    void childIgnored(bool ignored);

private:
    /// The listing itself; ends with exactly one final signal.
    void list();

    QString _path; // absolute
    QString _relativePath; // relative to the sync folder, no trailing "/"
    Vfs *_vfs; // not owned
    /// The set that started this listing; null for one started alone.
    std::shared_ptr<LocalListingSet> _listings;

    friend class LocalListingSet;
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::LocalInfo)
