#pragma once

// Runs discovery against the project's test server and a real local folder and
// collects what it reports. Shared by the discovery tests and by later tests of
// the analysis and the engine.

#include "accountfwd.h"
#include "syncfileitem.h"
#include "syncoptions.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class ExcludedFiles;

namespace LNT {

class DiscoveryPhase;
class SyncJournalDb;

namespace Test {

class DavServer;
class RemoteTree;
class TestServer;

/// Everything one discovery run reported, in the order it arrived.
struct DiscoveryResult
{
    SyncFileItemVector items; ///< every `itemDiscovered`
    QStringList fatalErrors;
    bool finished = false; ///< `finished` came (false after a time-out or a fatal error)
    QStringList silentlyExcluded;
    QList<QPair<QString, bool>> newBigFolders; ///< path, is external
    QString rootEtag;
    QByteArray dataFingerprint; ///< the phase's, read at the end
    bool followUpSyncRequested = false;
    /// The messages of the "sync.discovery" category, in order.
    QStringList discoveryLog;

    /// The last item whose `_file` is `file`; null when none.
    SyncFileItemPtr item(const QString &file) const;
    /// The `_file` of every item, in order.
    QStringList files() const;
    /// The paths of the "Processing" log lines, in order: the entries that
    /// reached the analysis.
    QStringList processedPaths() const;
};

/// A sync folder, a journal, exclusion rules and a WebDAV test server on
/// 127.0.0.1 (without authentication) over a remote tree, with an account
/// pointing at it. `run()` sets up a `DiscoveryPhase` the way the engine does
/// (the settings in the engine's order, the selective-sync lists read from
/// the journal, a root job with the pin state KeepLocal), runs it until
/// `finished` or a `fatalError`, and returns what it reported.
///
/// The public members are the engine's inputs; change them before `run()`.
class DiscoveryDriver
{
public:
    DiscoveryDriver();
    ~DiscoveryDriver();
    DiscoveryDriver(const DiscoveryDriver &) = delete;
    DiscoveryDriver &operator=(const DiscoveryDriver &) = delete;

    /// False when the folders or the server could not be set up.
    bool isValid() const { return _valid; }

    /// The sync folder (ending in "/") and a path below it.
    QString localPath(const QString &relativePath = {}) const;
    TestServer &server() { return *_server; }
    RemoteTree &remote() { return *_tree; }
    DavServer &dav() { return *_dav; }
    SyncJournalDb &journal() { return *_journal; }
    ExcludedFiles &excludes() { return *_excludes; }
    AccountPtr account() const { return _account; }

    // Local tree helpers; paths are relative to the sync folder, parents are made.
    bool writeLocalFile(const QString &path, const QByteArray &content = "x", qint64 modificationTime = 0);
    bool makeLocalFolder(const QString &path);
    bool makeLocalSymlink(const QString &path, const QString &target);
    /// A journal record of the local entry as it is now (type, size, times,
    /// inode), as if it had just been synced with the given server values.
    bool recordLocalEntry(const QString &path, const QByteArray &etag = "etag", const QByteArray &fileId = "id");

    // The engine's inputs.
    SyncOptions options; ///< default options: no virtual files, no size limit
    QString remoteFolder = QStringLiteral("/"); ///< below the WebDAV root
    /// Stand-ins for the server capabilities "invalidFilenameRegex" and the
    /// blacklisted file names; empty by default.
    QString invalidFilenamePattern;
    QStringList serverBlacklistedFiles;
    bool skipHiddenFiles = false;
    /// The engine's question whether a local directory must be listed; empty
    /// means always (a full local discovery).
    std::function<bool(const QString &)> shouldDiscoverLocally;
    /// Called with the set-up phase just before the root job starts.
    std::function<void(DiscoveryPhase &)> beforeStart;

    /// One discovery run; gives up after `timeoutMilliseconds` (then `finished`
    /// is false). The phase is deleted before this returns.
    DiscoveryResult run(int timeoutMilliseconds = 60000);

private:
    QTemporaryDir _directory;
    QString _localFolder;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<RemoteTree> _tree;
    std::unique_ptr<DavServer> _dav;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<ExcludedFiles> _excludes;
    AccountPtr _account;
    bool _valid = false;
};

} // namespace Test
} // namespace LNT
