#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

namespace LNT {
namespace Test {

/// The one user's tree of files and folders that the family-dialect test server
/// (DavServer) serves. Tests configure it as data before and during a run; the
/// server changes it as requests arrive.
///
/// Metadata lives in memory; each file's content lives in a real file below the
/// storage folder, at the entry's own path, so large files cost no memory and the
/// storage folder can be compared with a local folder after a sync. The folder
/// ".test-server-staging" at the storage root is the server's own (spooled uploads);
/// it never appears in the tree.
///
/// Paths are relative to the tree's root, without leading or trailing "/"; the root
/// itself is the empty path. A path with empty, "." or ".." segments is invalid and
/// every operation refuses it.
///
/// Rules that tests rely on:
/// - Ids: every entry has a numeric file id, unique for the tree's lifetime. MOVE keeps
///   it, and so does a new content (writeFile) while the ids are counted. The text id is the numeric id padded to eight
///   digits followed by the instance id ("00000042" + "ltinst01").
/// - Etags: every structural or content change (add, write, remove, move, touch)
///   gives the changed entry a new etag and gives one to every ancestor up to the
///   root. A moved entry keeps its own etag and id (the client recognises a server
///   move by them); both the old and the new parent chain get new etags. The set...
///   operations store metadata exactly as given and change no etag.
/// - Import: importStorage() reads what the storage folder already holds, and from
///   then on the tree's identities come from what is stored (Identities::Stored):
///   an id from the stored file or folder itself (its inode and birth time, which a
///   move keeps), a file's etag from its id, size, modification time, stored
///   object and content (so an edit in place of the same size and time still changes
///   it, and a restart gives the etag that was served). A file whose content is
///   replaced (writeFile, or an edit behind the server's back that the tree takes
///   in) keeps its id: the new stored file carries it in the extended attribute
///   "user.test-server.file-id", bound to that stored file, so a copy of it does not
///   claim the id. The same folder, served again after a restart, gives every file
///   the id and etag it had; ids stay unique (an id that
///   two stored objects claim, as an inode reused on a file system without birth
///   times can make it, goes to the one that kept it, and the other gets a new one).
///   A new file, also one made where a deleted file was, gets a new id. Folder etags
///   are derived from their children's at import and renewed by every change.
class RemoteTree
{
public:
    enum class EntryType { File, Folder };
    /// Where ids and file etags come from: counters (a tree that tests build) or the
    /// stored files (a tree read from its storage, see the class notes).
    enum class Identities { Counted, Stored };

    /// What the tree last saw of a file's stored object, to notice edits made behind
    /// its back: also one of the same size within the same second, or one whose
    /// modification time was set back afterwards.
    struct StoredState
    {
        qint64 size = -1; ///< -1: not seen
        qint64 modificationNs = 0; ///< nanoseconds since the epoch
        qint64 changeNs = 0; ///< the status change time, renewed by every write and every time set
        quint64 inode = 0;
        quint64 device = 0;
        QByteArray digest; ///< SHA-1 of the content
        /// Seen within the file system's time granularity of its last change: a later
        /// write could leave every time as it was, and only the content tells.
        bool timesMayHideAChange = false;
    };

    /// The metadata of one file or folder.
    struct Entry
    {
        QString path; ///< "" for the root
        EntryType type = EntryType::File;
        qint64 size = 0; ///< content size of a file; 0 for a folder (see totalSize)
        qint64 modificationTime = 0; ///< seconds since the epoch
        qint64 creationTime = 0; ///< seconds since the epoch
        qint64 fileId = 0; ///< the numeric id
        QByteArray etag; ///< without quotes
        QByteArray permissions; ///< letters such as "WDNVR"
        QByteArray checksums; ///< checksum headers separated by spaces ("SHA1:ab MD5:cd"); empty when unknown
        QList<int> shareTypes; ///< empty: not shared
        bool hasDeltaMetadata = false; ///< the server holds zsync metadata for the file
        QString directDownloadUrl; ///< empty: none
        QString directDownloadCookies;
        QString privateLink; ///< empty: the server makes one from the id
        /// Properties set with PROPPATCH: "<namespace>:<local name>" -> value as sent.
        QMap<QByteArray, QByteArray> deadProperties;
        /// A file's stored object as the tree last saw it (the tree's own bookkeeping).
        StoredState stored;

        bool isFolder() const { return type == EntryType::Folder; }
        QString name() const;
        QString parentPath() const;
    };

    static constexpr const char *defaultFilePermissions = "WDNVR";
    static constexpr const char *defaultFolderPermissions = "WDNVCKR";
    static constexpr const char *stagingFolderName = ".test-server-staging";

    /// A tree with an empty root, stored below `storagePath` (an existing folder; what
    /// it already holds is ignored until importStorage()).
    explicit RemoteTree(const QString &storagePath);
    ~RemoteTree();
    RemoteTree(const RemoteTree &) = delete;
    RemoteTree &operator=(const RemoteTree &) = delete;

    QString storagePath() const { return _storagePath; }
    Identities identities() const { return _identities; }
    /// The server's own folder in the storage, for spooled uploads.
    QString stagingPath() const;
    /// Removes the files that requests in flight leave in the staging folder when a
    /// server is killed (spooled bodies, chunks, files being assembled); the upload
    /// directories stay. Only for a storage that no running server uses.
    void removeStagingLeftovers();
    /// The file that holds an entry's content.
    QString contentPath(const QString &path) const;

    /// Replaces the tree with what the storage folder holds (see the class notes) and
    /// switches to Identities::Stored. Symbolic links and other special files are skipped.
    bool importStorage();
    /// Takes in what changed in the storage folder behind the server's back (a test
    /// editing the server's files): new paths get new ids, changed files keep their
    /// ids, and every change renews the etags up to the root. A file counts as changed
    /// when its size, inode, modification or status change time (in nanoseconds)
    /// differ from what the tree last saw, or, when the tree saw it so soon after a
    /// change that a later write could have left every time as it was, its content.
    /// Returns the number of changed paths.
    int rescanStorage();
    /// The same for one entry, as a request about it arrives: an entry whose stored
    /// file or folder is gone (or changed kind) leaves the tree, a changed file is
    /// taken in. Returns whether the tree changed.
    bool refreshFromStorage(const QString &path);

    // Configuration by tests. A modification time of 0 means now; the creation time
    // starts equal to it. Parents must exist. Each returns false on an invalid or
    // occupied path, a missing parent, or a storage failure.
    bool addFolder(const QString &path, qint64 modificationTime = 0);
    bool addFile(const QString &path, const QByteArray &content, qint64 modificationTime = 0);
    /// A file of `size` bytes, each byte `fill`, written in blocks (a sparse-free large file).
    bool addFileOfSize(const QString &path, qint64 size, char fill = 'x', qint64 modificationTime = 0);
    bool setPermissions(const QString &path, const QByteArray &permissions);
    bool setEtag(const QString &path, const QByteArray &etag);
    bool setFileId(const QString &path, qint64 fileId);
    bool setChecksums(const QString &path, const QByteArray &checksums);
    bool setShareTypes(const QString &path, const QList<int> &shareTypes);
    bool setDeltaMetadata(const QString &path, bool available);
    bool setDirectDownload(const QString &path, const QString &url, const QString &cookies = {});
    bool setPrivateLink(const QString &path, const QString &link);
    bool setModificationTime(const QString &path, qint64 modificationTime);
    bool setCreationTime(const QString &path, qint64 creationTime);
    bool setDeadProperty(const QString &path, const QByteArray &name, const QByteArray &value);
    bool removeDeadProperty(const QString &path, const QByteArray &name);
    /// The root's data fingerprint; answered (possibly empty) when a client asks for it.
    void setDataFingerprint(const QByteArray &fingerprint) { _dataFingerprint = fingerprint; }
    QByteArray dataFingerprint() const { return _dataFingerprint; }
    /// The fixed part of every text id.
    void setInstanceId(const QByteArray &instanceId) { _instanceId = instanceId; }
    QByteArray instanceId() const { return _instanceId; }

    // Changes, as the server makes them. Preconditions (existence, parents, types) are
    // the caller's to check; a violated one gives false and changes nothing.
    /// Gives the entry and its ancestors new etags, as any change would.
    bool touch(const QString &path);
    bool createFolder(const QString &path, qint64 creationTime = 0);
    /// Makes `sourceFile` the content of the file at `path`, moving it when it lies
    /// on the storage's file system and copying it otherwise; the old content is
    /// replaced in one step. An existing file keeps its id (see the class notes) and
    /// gets a new etag; a new file gets a new id. The checksums are replaced by
    /// `checksums`.
    bool writeFile(const QString &path, const QString &sourceFile, qint64 modificationTime,
        qint64 creationTime, const QByteArray &checksums = {});
    /// Removes an entry, with everything below it. Content already gone from the
    /// storage (deleted behind the server) counts as removed.
    bool remove(const QString &path);
    /// Moves an entry (and everything below it) to `to`, which must not exist.
    bool move(const QString &from, const QString &to);

    // Reading.
    const Entry *find(const QString &path) const;
    bool exists(const QString &path) const { return find(path) != nullptr; }
    /// The direct children of a folder, ordered by name.
    QList<const Entry *> children(const QString &path) const;
    /// Every path in the tree below the root, in path order.
    QStringList paths() const;
    /// A file's size, or the total size of the files below a folder.
    qint64 totalSize(const QString &path) const;
    /// A file's whole content (for small files in tests).
    QByteArray content(const QString &path) const;
    QByteArray textId(const Entry &entry) const;

    static bool isValidPath(const QString &path);
    static QString parentOf(const QString &path);

    /// Called with the path after every new content of a file (addFile,
    /// addFileOfSize, writeFile): for what the server keeps about a content.
    void setContentStoredHandler(std::function<void(const QString &path)> handler) { _contentStored = std::move(handler); }

private:
    /// The id of a stored file or folder, and where it comes from.
    struct StoredId
    {
        qint64 id = 0;
        enum Source { Derived, Kept } source = Derived;
        /// False for an id derived from an inode without a birth time: a later object
        /// that reuses the inode derives the same one.
        bool isUniqueOverTime = true;
    };
    /// Whether insert() makes sure a stored id is unique, or the caller does so later
    /// for many entries at once (makeStoredIdsUnique).
    enum class IdCheck { Now, Later };

    Entry *findMutable(const QString &path);
    Entry &insert(const QString &path, EntryType type, qint64 modificationTime, IdCheck idCheck = IdCheck::Now);
    void renewEtags(const QString &path);
    QByteArray newEtag();
    StoredId storedId(const QString &path) const;
    /// The id of a stored object that enters the tree, unique among the tree's ids.
    qint64 newStoredId(const QString &path);
    bool isIdInUse(qint64 id) const;
    /// A new id for the stored object at `path`, one that `isTaken` does not report,
    /// stored with the object.
    qint64 replacementId(const QString &path, const std::function<bool(qint64)> &isTaken);
    void makeStoredIdsUnique();
    /// Stores the entry's id with its stored object when that is a new one.
    void keepIdOfChangedContent(const Entry &entry);
    /// Records what is stored for a file entry now; called after every change the
    /// tree makes to a stored file (content, times, attributes, name).
    void rememberStored(Entry &entry) const;
    /// Whether a file entry's stored object changed since the tree last saw it.
    bool storedChanged(Entry &entry) const;
    /// Takes in the changed stored object of a file entry: size, time, id, etags.
    void takeInStoredChange(Entry &entry);
    QByteArray storedFileEtag(const Entry &entry) const;
    bool canCreate(const QString &path) const;
    QStringList storagePaths() const;
    void notifyContentStored(const QString &path);

    QString _storagePath;
    std::map<QString, Entry> _entries; ///< by path; what lies below a folder is one contiguous range
    qint64 _nextFileId = 1;
    quint64 _etagCounter = 0;
    QByteArray _dataFingerprint;
    QByteArray _instanceId = "ltinst01";
    std::function<void(const QString &path)> _contentStored;
    Identities _identities = Identities::Counted;
};

} // namespace Test
} // namespace LNT
