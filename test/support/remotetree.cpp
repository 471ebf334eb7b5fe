#include "remotetree.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace LNT {
namespace Test {

namespace {
qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

QByteArray shortHash(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().left(16);
}

// Keeps the stored file's time equal to the entry's, so that importing the storage
// again gives the same modification times (and so the same etags).
void setDiskModificationTime(const QString &path, qint64 modificationTime)
{
    struct timespec times[2];
    times[0].tv_sec = modificationTime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// The range of every path below `path` (not the entry itself): "p/" up to "p0",
// since "0" is the character after "/".
QString descendantsBegin(const QString &path)
{
    return path.isEmpty() ? QString() : path + QLatin1Char('/');
}

QString descendantsEnd(const QString &path)
{
    return path + QLatin1Char('0');
}

// What names one stored file or folder for as long as it exists: its inode and
// device, which a rename keeps, and its birth time, which tells apart a later object
// that reuses the inode. Empty when the object cannot be read.
struct StoredIdentity
{
    QByteArray text;
    bool hasBirthTime = false;
};

StoredIdentity storedIdentity(const QString &fullPath)
{
    struct statx status = {};
    if (::statx(AT_FDCWD, QFile::encodeName(fullPath).constData(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &status) != 0)
        return {};
    StoredIdentity identity;
    identity.text = QByteArray::number(quint64(status.stx_ino)) + ':' + QByteArray::number(status.stx_dev_major) + ':'
        + QByteArray::number(status.stx_dev_minor);
    if (status.stx_mask & STATX_BTIME) {
        identity.text += ':' + QByteArray::number(qint64(status.stx_btime.tv_sec)) + '.' + QByteArray::number(status.stx_btime.tv_nsec);
        identity.hasBirthTime = true;
    }
    return identity;
}

// What a stat of the stored object tells; false when it cannot be read.
bool readStoredStatus(const QString &fullPath, RemoteTree::StoredState *state)
{
    struct statx status = {};
    if (::statx(AT_FDCWD, QFile::encodeName(fullPath).constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) != 0)
        return false;
    const auto nanoseconds = [](const struct statx_timestamp &time) { return qint64(time.tv_sec) * 1000000000 + time.tv_nsec; };
    state->size = qint64(status.stx_size);
    state->modificationNs = nanoseconds(status.stx_mtime);
    state->changeNs = nanoseconds(status.stx_ctime);
    state->inode = status.stx_ino;
    state->device = (quint64(status.stx_dev_major) << 32) | status.stx_dev_minor;
    return true;
}

bool sameStoredStatus(const RemoteTree::StoredState &a, const RemoteTree::StoredState &b)
{
    return a.size == b.size && a.modificationNs == b.modificationNs && a.changeNs == b.changeNs && a.inode == b.inode
        && a.device == b.device;
}

QByteArray contentDigest(const QString &fullPath)
{
    QFile file(fullPath);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

// File systems stamp times from a clock that advances in ticks (a few milliseconds):
// a write within the tick of the last look may leave every time as it was.
constexpr qint64 timeGranularityMarginNs = 20 * 1000 * 1000;

qint64 nowNs()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

RemoteTree::StoredState observeStored(const QString &fullPath)
{
    RemoteTree::StoredState state;
    bool stable = false;
    // The content read belongs to the status around it only if nothing changed meanwhile.
    for (int attempt = 0; attempt < 3 && !stable; ++attempt) {
        RemoteTree::StoredState before;
        if (!readStoredStatus(fullPath, &before))
            return {};
        const QByteArray digest = contentDigest(fullPath);
        if (!readStoredStatus(fullPath, &state))
            return {};
        state.digest = digest;
        stable = sameStoredStatus(before, state);
    }
    state.timesMayHideAChange = !stable || state.changeNs + timeGranularityMarginNs >= nowNs();
    return state;
}

// Ids of this kind lie in [2^52, 2^53): apart from counted ones, exact as JSON numbers.
qint64 idFromIdentity(const QByteArray &identity)
{
    const QByteArray digest = QCryptographicHash::hash(identity, QCryptographicHash::Sha1);
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | quint8(digest.at(i));
    constexpr quint64 base = quint64(1) << 52;
    return qint64(base + value % base);
}

// The id that a stored object carries in place of the one its identity gives: the id
// of the file whose content it replaced (or one given to keep ids unique). Stored as
// "<id> <identity>", bound to the object it was written for, so that a copy that
// brings the attribute along does not claim the id too.
constexpr char keptIdAttribute[] = "user.test-server.file-id";

qint64 keptId(const QString &fullPath, const QByteArray &identity)
{
    char buffer[128];
    const ssize_t length = ::lgetxattr(QFile::encodeName(fullPath).constData(), keptIdAttribute, buffer, sizeof buffer);
    if (length <= 0)
        return 0;
    const QByteArray value(buffer, length);
    const qsizetype space = value.indexOf(' ');
    if (space <= 0 || value.mid(space + 1) != identity)
        return 0;
    bool ok = false;
    const qint64 id = value.left(space).toLongLong(&ok);
    return ok && id > 0 ? id : 0;
}

// Writing the attribute before the object is renamed into place makes the new
// content and its id arrive together: a server killed at any moment leaves either
// the old file with its id or the new one with it.
bool writeKeptId(const QString &fullPath, qint64 id, QString *error)
{
    const StoredIdentity identity = storedIdentity(fullPath);
    if (identity.text.isEmpty()) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const QByteArray value = QByteArray::number(id) + ' ' + identity.text;
    if (::lsetxattr(QFile::encodeName(fullPath).constData(), keptIdAttribute, value.constData(), size_t(value.size()), 0) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}
} // namespace

RemoteTree::StoredId RemoteTree::storedId(const QString &path) const
{
    const QString stored = contentPath(path);
    const StoredIdentity identity = storedIdentity(stored);
    if (identity.text.isEmpty())
        return { idFromIdentity("missing:" + path.toUtf8()), StoredId::Derived, true };
    if (const qint64 kept = keptId(stored, identity.text))
        return { kept, StoredId::Kept, true };
    return { idFromIdentity(identity.text), StoredId::Derived, identity.hasBirthTime };
}

qint64 RemoteTree::newStoredId(const QString &path)
{
    const StoredId id = storedId(path);
    // Without birth times a new object may reuse the inode of one that a file with a
    // kept id replaced, and with it that id.
    if (id.source == StoredId::Kept || id.isUniqueOverTime || !isIdInUse(id.id))
        return id.id;
    return replacementId(path, [this](qint64 candidate) { return isIdInUse(candidate); });
}

bool RemoteTree::isIdInUse(qint64 id) const
{
    return std::any_of(_entries.cbegin(), _entries.cend(), [id](const auto &item) { return item.second.fileId == id; });
}

qint64 RemoteTree::replacementId(const QString &path, const std::function<bool(qint64)> &isTaken)
{
    const QByteArray base = storedIdentity(contentPath(path)).text + ":" + path.toUtf8();
    qint64 id = 0;
    for (int attempt = 1; id == 0 || isTaken(id); ++attempt)
        id = idFromIdentity(base + '#' + QByteArray::number(attempt));
    QString error;
    if (!writeKeptId(contentPath(path), id, &error))
        qWarning() << "test-server: the id of" << path << "holds only until a restart:" << error;
    return id;
}

void RemoteTree::makeStoredIdsUnique()
{
    // An id claimed twice stays with the entry that kept it across a replacement (the
    // one that clients know); the other gets a new one.
    QHash<qint64, QString> owners;
    for (auto &[path, entry] : _entries) {
        const auto owner = owners.constFind(entry.fileId);
        if (owner == owners.cend()) {
            owners.insert(entry.fileId, path);
            continue;
        }
        // Two names of one stored object (hard links) share its id.
        const QByteArray identity = storedIdentity(contentPath(path)).text;
        if (!identity.isEmpty() && identity == storedIdentity(contentPath(owner.value())).text)
            continue;
        const bool keptHere = storedId(path).source == StoredId::Kept;
        Entry &yielding = keptHere ? *findMutable(owner.value()) : entry;
        if (keptHere)
            owners.insert(entry.fileId, path);
        yielding.fileId = replacementId(yielding.path, [&owners](qint64 candidate) { return owners.contains(candidate); });
        owners.insert(yielding.fileId, yielding.path);
    }
}

void RemoteTree::keepIdOfChangedContent(const Entry &entry)
{
    // Content replaced behind the server's back, by a new stored object: the entry
    // keeps its id now, and so after a restart.
    if (storedId(entry.path).id == entry.fileId)
        return;
    QString error;
    if (!writeKeptId(contentPath(entry.path), entry.fileId, &error))
        qWarning() << "test-server: the id of" << entry.path << "holds only until a restart:" << error;
}

void RemoteTree::rememberStored(Entry &entry) const
{
    if (!entry.isFolder())
        entry.stored = observeStored(contentPath(entry.path));
}

bool RemoteTree::storedChanged(Entry &entry) const
{
    const QString stored = contentPath(entry.path);
    StoredState now;
    if (!readStoredStatus(stored, &now) || !sameStoredStatus(now, entry.stored))
        return true;
    if (!entry.stored.timesMayHideAChange)
        return false;
    const StoredState again = observeStored(stored);
    if (again.digest != entry.stored.digest || !sameStoredStatus(again, entry.stored))
        return true;
    // Unchanged; once its last change lies far enough back, the times alone tell.
    entry.stored = again;
    return false;
}

void RemoteTree::takeInStoredChange(Entry &entry)
{
    const QFileInfo info(contentPath(entry.path));
    entry.size = info.size();
    entry.modificationTime = info.lastModified().toSecsSinceEpoch();
    entry.checksums.clear();
    if (_identities == Identities::Stored)
        keepIdOfChangedContent(entry);
    rememberStored(entry);
    renewEtags(entry.path);
    notifyContentStored(entry.path);
}

QByteArray RemoteTree::storedFileEtag(const Entry &entry) const
{
    // The stored object's identity is part of it: a new content of the same size and
    // time (two saves within one second) still gets a new etag; a move keeps it. So is
    // the content, for an edit in place that leaves size and time as they were.
    return shortHash("file:" + QByteArray::number(entry.fileId) + ':' + QByteArray::number(entry.size) + ':'
        + QByteArray::number(entry.modificationTime) + ':' + storedIdentity(contentPath(entry.path)).text + ':'
        + entry.stored.digest.toHex());
}

QString RemoteTree::Entry::name() const
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString RemoteTree::Entry::parentPath() const
{
    return RemoteTree::parentOf(path);
}

RemoteTree::RemoteTree(const QString &storagePath)
    : _storagePath(QDir(storagePath).absolutePath())
{
    insert(QString(), EntryType::Folder, 0);
}

RemoteTree::~RemoteTree()
{
    // Spooled uploads are gone once their requests are answered; an empty staging
    // folder is not left behind in the user's folder.
    QDir(_storagePath).rmdir(QString::fromLatin1(stagingFolderName));
}

QString RemoteTree::stagingPath() const
{
    const QString path = _storagePath + QLatin1Char('/') + QString::fromLatin1(stagingFolderName);
    QDir().mkpath(path);
    return path;
}

void RemoteTree::removeStagingLeftovers()
{
    const QDir staging(_storagePath + QLatin1Char('/') + QString::fromLatin1(stagingFolderName));
    const QFileInfoList leftovers = staging.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &leftover : leftovers)
        QFile::remove(leftover.absoluteFilePath());
}

QString RemoteTree::contentPath(const QString &path) const
{
    return path.isEmpty() ? _storagePath : _storagePath + QLatin1Char('/') + path;
}

bool RemoteTree::isValidPath(const QString &path)
{
    if (path.isEmpty())
        return true;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")
            || segment.contains(QChar(0)))
            return false;
    }
    return segments.first() != QLatin1String(stagingFolderName);
}

QString RemoteTree::parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QStringList RemoteTree::storagePaths() const
{
    QStringList paths;
    QDirIterator it(_storagePath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    const QString prefix = _storagePath + QLatin1Char('/');
    while (it.hasNext()) {
        const QString relative = it.next().mid(prefix.size());
        if (isValidPath(relative))
            paths.append(relative);
    }
    paths.sort();
    return paths;
}

int RemoteTree::rescanStorage()
{
    int changes = 0;
    const QStringList onDisk = storagePaths();
    const QSet<QString> present(onDisk.cbegin(), onDisk.cend());
    // Gone, or a file that became a folder or back: removed here, added again below.
    const QStringList known = paths();
    for (auto it = known.crbegin(); it != known.crend(); ++it) {
        const QFileInfo info(contentPath(*it));
        const Entry *entry = find(*it);
        if (!entry || (present.contains(*it) && info.isDir() == entry->isFolder()))
            continue;
        _entries.erase(*it);
        renewEtags(parentOf(*it));
        ++changes;
    }
    for (const QString &path : onDisk) {
        const QFileInfo info(contentPath(path));
        const qint64 modificationTime = info.lastModified().toSecsSinceEpoch();
        Entry *entry = findMutable(path);
        if (!entry) {
            const Entry *parent = find(parentOf(path));
            if (!parent || !parent->isFolder())
                continue;
            Entry &added = insert(path, info.isDir() ? EntryType::Folder : EntryType::File, modificationTime);
            added.size = info.isDir() ? 0 : info.size();
            rememberStored(added);
            renewEtags(path);
            if (!info.isDir())
                notifyContentStored(path);
            ++changes;
        } else if (!entry->isFolder() && storedChanged(*entry)) {
            takeInStoredChange(*entry);
            ++changes;
        }
    }
    return changes;
}

bool RemoteTree::refreshFromStorage(const QString &path)
{
    Entry *entry = findMutable(path);
    if (!entry || path.isEmpty())
        return false;
    const QFileInfo info(contentPath(path));
    if (!info.exists() || info.isSymLink() || info.isDir() != entry->isFolder()) {
        _entries.erase(_entries.lower_bound(descendantsBegin(path)), _entries.lower_bound(descendantsEnd(path)));
        _entries.erase(path);
        renewEtags(parentOf(path));
        return true;
    }
    if (entry->isFolder() || !storedChanged(*entry))
        return false;
    takeInStoredChange(*entry);
    return true;
}

bool RemoteTree::importStorage()
{
    _entries.clear();
    _nextFileId = 1;
    _identities = Identities::Stored;
    const QStringList paths = storagePaths();
    const QFileInfo rootInfo(_storagePath);
    insert(QString(), EntryType::Folder, rootInfo.lastModified().toSecsSinceEpoch(), IdCheck::Later);
    for (const QString &path : std::as_const(paths)) {
        const QFileInfo info(contentPath(path));
        if (!_entries.count(parentOf(path)))
            continue; // below a skipped entry
        Entry &entry = insert(path, info.isDir() ? EntryType::Folder : EntryType::File, info.lastModified().toSecsSinceEpoch(),
            IdCheck::Later);
        if (!entry.isFolder())
            entry.size = info.size();
    }
    makeStoredIdsUnique();
    // A file's etag as every later change gives it; a folder's from its children's,
    // deepest first.
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        Entry &entry = it->second;
        if (!entry.isFolder()) {
            rememberStored(entry);
            entry.etag = storedFileEtag(entry);
            continue;
        }
        QByteArray description = entry.path.toUtf8() + '\0' + QByteArray::number(entry.modificationTime);
        // With the children's names: a file renamed in the folder keeps its
        // etag, and the folder's must change all the same.
        for (const Entry *child : children(entry.path))
            description += '\0' + child->path.toUtf8() + '\0' + child->etag;
        entry.etag = shortHash(description);
    }
    return true;
}

RemoteTree::Entry &RemoteTree::insert(const QString &path, EntryType type, qint64 modificationTime, IdCheck idCheck)
{
    Entry entry;
    entry.path = path;
    entry.type = type;
    entry.modificationTime = modificationTime > 0 ? modificationTime : now();
    entry.creationTime = entry.modificationTime;
    if (_identities == Identities::Counted)
        entry.fileId = _nextFileId++;
    else
        entry.fileId = idCheck == IdCheck::Now ? newStoredId(path) : storedId(path).id;
    entry.etag = newEtag();
    entry.permissions = type == EntryType::Folder ? defaultFolderPermissions : defaultFilePermissions;
    return _entries.insert_or_assign(path, std::move(entry)).first->second;
}

QByteArray RemoteTree::newEtag()
{
    return shortHash("etag" + QByteArray::number(++_etagCounter));
}

void RemoteTree::renewEtags(const QString &path)
{
    QString current = path;
    while (true) {
        if (Entry *entry = findMutable(current))
            entry->etag = _identities == Identities::Stored && !entry->isFolder() ? storedFileEtag(*entry) : newEtag();
        if (current.isEmpty())
            return;
        current = parentOf(current);
    }
}

bool RemoteTree::canCreate(const QString &path) const
{
    if (path.isEmpty() || !isValidPath(path) || exists(path))
        return false;
    const Entry *parent = find(parentOf(path));
    return parent && parent->isFolder();
}

bool RemoteTree::addFolder(const QString &path, qint64 modificationTime)
{
    if (!canCreate(path) || !QDir().mkpath(contentPath(path)))
        return false;
    Entry &entry = insert(path, EntryType::Folder, modificationTime);
    setDiskModificationTime(contentPath(path), entry.modificationTime);
    renewEtags(parentOf(path));
    return true;
}

bool RemoteTree::addFile(const QString &path, const QByteArray &content, qint64 modificationTime)
{
    if (!canCreate(path))
        return false;
    QFile file(contentPath(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    Entry &entry = insert(path, EntryType::File, modificationTime);
    entry.size = content.size();
    setDiskModificationTime(file.fileName(), entry.modificationTime);
    rememberStored(entry);
    renewEtags(path);
    notifyContentStored(path);
    return true;
}

bool RemoteTree::addFileOfSize(const QString &path, qint64 size, char fill, qint64 modificationTime)
{
    if (!canCreate(path))
        return false;
    QFile file(contentPath(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray block(qMin<qint64>(size, 4 * 1024 * 1024), fill);
    for (qint64 written = 0; written < size;) {
        const qint64 piece = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), piece) != piece) {
            file.remove();
            return false;
        }
        written += piece;
    }
    file.close();
    Entry &entry = insert(path, EntryType::File, modificationTime);
    entry.size = size;
    setDiskModificationTime(file.fileName(), entry.modificationTime);
    rememberStored(entry);
    renewEtags(path);
    notifyContentStored(path);
    return true;
}

#define LNT_TREE_SETTER(function, type, member)              \
    bool RemoteTree::function(const QString &path, type value) \
    {                                                          \
        Entry *entry = findMutable(path);                      \
        if (!entry)                                            \
            return false;                                      \
        entry->member = value;                                 \
        return true;                                           \
    }

LNT_TREE_SETTER(setPermissions, const QByteArray &, permissions)
LNT_TREE_SETTER(setEtag, const QByteArray &, etag)
LNT_TREE_SETTER(setFileId, qint64, fileId)
LNT_TREE_SETTER(setChecksums, const QByteArray &, checksums)
LNT_TREE_SETTER(setShareTypes, const QList<int> &, shareTypes)
LNT_TREE_SETTER(setDeltaMetadata, bool, hasDeltaMetadata)
LNT_TREE_SETTER(setPrivateLink, const QString &, privateLink)
LNT_TREE_SETTER(setCreationTime, qint64, creationTime)
#undef LNT_TREE_SETTER

bool RemoteTree::setDirectDownload(const QString &path, const QString &url, const QString &cookies)
{
    Entry *entry = findMutable(path);
    if (!entry)
        return false;
    entry->directDownloadUrl = url;
    entry->directDownloadCookies = cookies;
    return true;
}

bool RemoteTree::setModificationTime(const QString &path, qint64 modificationTime)
{
    Entry *entry = findMutable(path);
    if (!entry)
        return false;
    entry->modificationTime = modificationTime;
    setDiskModificationTime(contentPath(path), modificationTime);
    rememberStored(*entry);
    if (_identities == Identities::Stored && !entry->isFolder())
        entry->etag = storedFileEtag(*entry); // derived from what is stored, which changed
    return true;
}

bool RemoteTree::setDeadProperty(const QString &path, const QByteArray &name, const QByteArray &value)
{
    Entry *entry = findMutable(path);
    if (!entry)
        return false;
    entry->deadProperties.insert(name, value);
    return true;
}

bool RemoteTree::removeDeadProperty(const QString &path, const QByteArray &name)
{
    Entry *entry = findMutable(path);
    if (!entry)
        return false;
    entry->deadProperties.remove(name);
    return true;
}

bool RemoteTree::touch(const QString &path)
{
    if (!exists(path))
        return false;
    renewEtags(path);
    return true;
}

bool RemoteTree::createFolder(const QString &path, qint64 creationTime)
{
    if (!addFolder(path))
        return false;
    if (creationTime > 0)
        findMutable(path)->creationTime = creationTime;
    return true;
}

bool RemoteTree::writeFile(const QString &path, const QString &sourceFile, qint64 modificationTime,
    qint64 creationTime, const QByteArray &checksums)
{
    Entry *existing = findMutable(path);
    if (existing ? existing->isFolder() : !canCreate(path))
        return false;
    const qint64 storedModificationTime = modificationTime > 0 ? modificationTime : now();
    // A file keeps its id when its content is replaced; a tree read from its storage
    // stores the id with the new content.
    const bool keepsStoredId = existing && _identities == Identities::Stored;
    QString keptIdError;
    // All that belongs to the new content is settled before one rename puts it in
    // place, so that a server killed at any moment leaves the old file or the new one,
    // each whole and with its id.
    const auto prepare = [&](const QString &file) {
        // Spooled bodies are private temporary files; stored content is readable like any file.
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        setDiskModificationTime(file, storedModificationTime);
        keptIdError.clear();
        if (keepsStoredId)
            writeKeptId(file, existing->fileId, &keptIdError);
    };
    const QString target = contentPath(path);
    const QByteArray targetName = QFile::encodeName(target);
    prepare(sourceFile);
    if (std::rename(QFile::encodeName(sourceFile).constData(), targetName.constData()) != 0) {
        if (errno != EXDEV)
            return false;
        // Another file system: copy beside the target, then replace it in one step.
        QTemporaryFile copy(stagingPath() + QStringLiteral("/copy-XXXXXX"));
        QFile source(sourceFile);
        if (!copy.open() || !source.open(QIODevice::ReadOnly))
            return false;
        while (!source.atEnd()) {
            const QByteArray block = source.read(4 * 1024 * 1024);
            if (block.isEmpty() || copy.write(block) != block.size())
                return false;
        }
        copy.close();
        prepare(copy.fileName());
        if (std::rename(QFile::encodeName(copy.fileName()).constData(), targetName.constData()) != 0)
            return false;
        copy.setAutoRemove(false);
    }
    Entry &entry = existing ? *existing : insert(path, EntryType::File, modificationTime);
    if (keepsStoredId && !keptIdError.isEmpty()) {
        // A file system without extended attributes: the id the stored file gives, as
        // a restart would see it.
        qWarning() << "test-server: cannot keep the id of" << path << "with its new content:" << keptIdError;
        entry.fileId = storedId(path).id;
    }
    entry.size = QFileInfo(target).size();
    entry.modificationTime = storedModificationTime;
    if (!existing && creationTime > 0)
        entry.creationTime = creationTime;
    entry.checksums = checksums;
    rememberStored(entry);
    renewEtags(path);
    notifyContentStored(path);
    return true;
}

bool RemoteTree::remove(const QString &path)
{
    const Entry *entry = find(path);
    if (!entry || path.isEmpty())
        return false;
    const QString stored = contentPath(path);
    const bool removed = entry->isFolder() ? QDir(stored).removeRecursively() : QFile::remove(stored);
    // Deleted behind the server: what the request asked for has happened already.
    const bool goneBefore = !QFileInfo::exists(stored) && !QFileInfo(stored).isSymLink();
    if (!removed && !goneBefore)
        return false;
    _entries.erase(_entries.lower_bound(descendantsBegin(path)), _entries.lower_bound(descendantsEnd(path)));
    _entries.erase(path);
    renewEtags(parentOf(path));
    return true;
}

bool RemoteTree::move(const QString &from, const QString &to)
{
    if (from.isEmpty() || !exists(from) || !canCreate(to) || to.startsWith(from + QLatin1Char('/')))
        return false;
    if (std::rename(QFile::encodeName(contentPath(from)).constData(), QFile::encodeName(contentPath(to)).constData()) != 0)
        return false;
    QStringList moved { from };
    for (auto it = _entries.lower_bound(descendantsBegin(from)); it != _entries.lower_bound(descendantsEnd(from)); ++it)
        moved.append(it->first);
    for (const QString &oldPath : std::as_const(moved)) {
        auto node = _entries.extract(oldPath);
        const QString newPath = to + oldPath.mid(from.size());
        node.key() = newPath;
        node.mapped().path = newPath;
        _entries.insert(std::move(node));
    }
    // A rename renews the moved object's status change time.
    rememberStored(*findMutable(to));
    renewEtags(parentOf(from));
    renewEtags(parentOf(to));
    return true;
}

const RemoteTree::Entry *RemoteTree::find(const QString &path) const
{
    const auto it = _entries.find(path);
    return it == _entries.end() ? nullptr : &it->second;
}

RemoteTree::Entry *RemoteTree::findMutable(const QString &path)
{
    const auto it = _entries.find(path);
    return it == _entries.end() ? nullptr : &it->second;
}

QList<const RemoteTree::Entry *> RemoteTree::children(const QString &path) const
{
    QList<const Entry *> result;
    const QString begin = descendantsBegin(path);
    const auto end = path.isEmpty() ? _entries.end() : _entries.lower_bound(descendantsEnd(path));
    for (auto it = _entries.lower_bound(begin); it != end; ++it) {
        if (it->first.isEmpty())
            continue; // the root itself
        if (it->first.indexOf(QLatin1Char('/'), begin.size()) < 0)
            result.append(&it->second);
    }
    return result;
}

QStringList RemoteTree::paths() const
{
    QStringList result;
    for (const auto &[path, entry] : _entries) {
        if (!path.isEmpty())
            result.append(path);
    }
    return result;
}

qint64 RemoteTree::totalSize(const QString &path) const
{
    const Entry *entry = find(path);
    if (!entry)
        return 0;
    if (!entry->isFolder())
        return entry->size;
    qint64 total = 0;
    const auto end = path.isEmpty() ? _entries.end() : _entries.lower_bound(descendantsEnd(path));
    for (auto it = _entries.lower_bound(descendantsBegin(path)); it != end; ++it)
        total += it->second.isFolder() ? 0 : it->second.size;
    return total;
}

QByteArray RemoteTree::content(const QString &path) const
{
    const Entry *entry = find(path);
    if (!entry || entry->isFolder())
        return {};
    QFile file(contentPath(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray RemoteTree::textId(const Entry &entry) const
{
    return QByteArray::number(entry.fileId).rightJustified(8, '0') + _instanceId;
}


void RemoteTree::notifyContentStored(const QString &path)
{
    if (_contentStored)
        _contentStored(path);
}

} // namespace Test
} // namespace LNT
