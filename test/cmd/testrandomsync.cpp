// Random changes on both sides between runs of nimbracmd against the test-server
// program, as a user and another client would make them. Each round makes one to
// three changes on each side (the other client's through plain WebDAV requests),
// then runs the program until it is quiet: some runs are stopped at a random
// instant (SIGINT, SIGKILL), some meet a server failure (503 on a request, an
// answer lost after the server carried the request out, a folder listing that
// fails with 503 or 403), some meet a change made while they run, and some
// rounds add their changes to the next round's without a run. The checker:
//   - every run that exits 0 (and met no change while it ran) leaves both trees
//     in agreement, but for conflict copies and the names it printed;
//   - once runs are quiet, per path: what only one side changed is that side's
//     on both sides (an edit, a new file, a removal, a move), what no side
//     changed is as it was, and a conflict copy stands only where both sides
//     changed a file, the server's text at the path and the user's in the copy;
//   - every text either side wrote and did not itself overwrite or remove is
//     still in a file somewhere (a conflict copy counts; the trash does not);
//   - hidden and excluded files stay on their side only;
//   - the last run exits 0;
//   - every DELETE the program sent removes what the user removed here (or
//     where a move of either side took it).
// A failure names the seed, the round and every change and run so far. CI runs
// the fixed seeds below; LANTERNA_RANDOM_SYNC_SEEDS ("1-300" or "4,17") and
// LANTERNA_RANDOM_SYNC_ROUNDS run others, LANTERNA_RANDOM_SYNC_OFF switches
// kinds of change or fault off by name ("stop,listing failure"),
// LANTERNA_RANDOM_SYNC_SEED_SECONDS bounds each seed, and
// LANTERNA_RANDOM_SYNC_KEEP keeps the folders, the request log and the runs'
// logs. The test checks itself against a stand-in program with known faults
// (standInsAreCaught).

#include "syncjournaldb.h"
#include "testserverprocess.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <utime.h>

namespace {

const QString serverUser = QStringLiteral("alice");
const QString serverPassword = QStringLiteral("Pw-9b2d5e");
constexpr int programTimeoutMs = 120000;
/// Runs after the changes (and the disturbed runs) until one exits 0 and changes nothing.
constexpr int maximumQuietRuns = 5;
/// A seed's own limit, so that one seed that hangs does not cut the seeds after it.
constexpr int defaultSeedSeconds = 600;

const QList<int> ciSeeds { 1, 2, 3, 4, 5, 6 };
constexpr int ciRounds = 8;
/// Kinds of change or fault that CI's seeds leave out: each still meets a fault
/// of the program that is not mended (LANTERNA_RANDOM_SYNC_OFF= runs them).
/// A server failure on what the user removed here (a listing or a download
/// below a removed folder) leaves runs failing for good on a file of it.
const QStringList ciKindsOff { QStringLiteral("failure below a removal") };

/// Uploads in several chunks from this size on; the files the changes write
/// reach it now and then.
const QByteArray chunkSize = "65536";

bool isConflictCopy(const QString &path)
{
    return path.contains(QLatin1String("(conflicted copy"));
}

/// The path a conflict copy is a copy of.
QString conflictBasePath(const QString &copy)
{
    static const QRegularExpression marker(QStringLiteral(" \\(conflicted copy [^)]*\\)"));
    return QString(copy).remove(marker);
}

/// A name the system's exclusion list leaves out (an editor's backup).
bool isExcludedName(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::any_of(parts.cbegin(), parts.cend(), [](const QString &part) { return part.endsWith(QLatin1Char('~')); });
}

/// One file (its content) or folder.
struct Entry
{
    bool isFolder = false;
    QByteArray content;
    bool operator==(const Entry &other) const { return isFolder == other.isFolder && content == other.content; }
    bool operator!=(const Entry &other) const { return !(*this == other); }
};

/// A side's files and folders by path; hidden entries (the journal, the server's
/// staging folder, partial downloads, the user's hidden files) are left out, as
/// the program leaves them out of the sync.
using Tree = QMap<QString, Entry>;

Tree readTree(const QString &root)
{
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        Entry entry;
        entry.isFolder = it.fileInfo().isDir();
        if (!entry.isFolder) {
            QFile file(it.filePath());
            if (file.open(QIODevice::ReadOnly))
                entry.content = file.readAll();
        }
        tree.insert(QDir(root).relativeFilePath(it.filePath()), entry);
    }
    return tree;
}

bool isBelowOrAt(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

/// What the sync keeps equal on both sides: no conflict copies, no excluded names.
Tree syncedPart(const Tree &tree)
{
    Tree rest;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!isConflictCopy(it.key()) && !isExcludedName(it.key()))
            rest.insert(it.key(), it.value());
    }
    return rest;
}

/// The conflict copies in a tree: a copied folder once, not what it holds.
QSet<QString> conflictCopiesOf(const Tree &tree)
{
    QSet<QString> copies;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!isConflictCopy(it.key()))
            continue;
        const QStringList parts = it.key().split(QLatin1Char('/'));
        qsizetype depth = 0;
        while (!isConflictCopy(parts.at(depth)))
            ++depth;
        copies.insert(parts.mid(0, depth + 1).join(QLatin1Char('/')));
    }
    return copies;
}

/// A folder that holds nothing the sync carries (only conflict copies, excluded
/// or hidden files): one side keeps it for them when the other side removed it.
bool holdsOnlyUnsynced(const QString &root, const Tree &tree, const QString &folder)
{
    if (!tree.value(folder).isFolder)
        return false;
    bool holdsSomething = false;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it->isFolder || !isBelowOrAt(it.key(), folder))
            continue;
        if (!isConflictCopy(it.key()) && !isExcludedName(it.key()))
            return false;
        holdsSomething = true;
    }
    if (holdsSomething)
        return true;
    QDirIterator hidden(root + QLatin1Char('/') + folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    return hidden.hasNext();
}

QString joined(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

/// A short name for a text in messages: its first line.
QString label(const QByteArray &text)
{
    if (text.isEmpty())
        return QStringLiteral("(empty)");
    return QString::fromUtf8(text.left(text.indexOf('\n')));
}

QString describeEntry(const std::optional<Entry> &entry)
{
    if (!entry)
        return QStringLiteral("missing");
    return entry->isFolder ? QStringLiteral("folder") : QStringLiteral("\"%1\"").arg(label(entry->content));
}

std::optional<Entry> entryAt(const Tree &tree, const QString &path)
{
    const auto it = tree.constFind(path);
    if (it == tree.cend())
        return std::nullopt;
    return *it;
}

/// Equal as the sync sees them: the same type, and for files the same bytes.
bool sameEntry(const std::optional<Entry> &one, const std::optional<Entry> &other)
{
    if (!one || !other)
        return one.has_value() == other.has_value();
    return *one == *other;
}

/// One side as the changes see it: the user's folder, or the server through WebDAV.
class Side
{
public:
    enum class Which { Local, Server };
    virtual ~Side() = default;
    virtual Which which() const = 0;
    QString name() const { return which() == Which::Local ? QStringLiteral("local") : QStringLiteral("server"); }
    virtual Tree tree() const = 0;
    /// Writes a file; with `modificationTime` (seconds), it carries that time.
    virtual bool write(const QString &path, const QByteArray &content, bool withChecksum, std::optional<qint64> modificationTime = {}) = 0;
    virtual bool makeFolder(const QString &path) = 0;
    virtual bool remove(const QString &path) = 0;
    /// Moves an entry to a free name.
    virtual bool move(const QString &from, const QString &to) = 0;
    /// Moves a file onto an existing file, which it replaces.
    virtual bool moveOver(const QString &from, const QString &to) = 0;
    /// The place where the side keeps `path` (also a hidden one).
    virtual QString storagePath(const QString &path) const = 0;
};

class LocalSide : public Side
{
public:
    explicit LocalSide(const QString &root)
        : _root(root)
    {
    }
    Which which() const override { return Which::Local; }
    Tree tree() const override { return readTree(_root); }
    bool write(const QString &path, const QByteArray &content, bool, std::optional<qint64> modificationTime) override
    {
        // Rewriting a file with as many bytes in the second it already carries
        // leaves nothing a comparison of size and time can see, here as in any
        // sync program that compares them: no change to expect to be synced.
        const QFileInfo before(storagePath(path));
        if (!modificationTime && before.isFile() && before.size() == content.size()
            && before.lastModified().toSecsSinceEpoch() == QDateTime::currentSecsSinceEpoch())
            return false;
        QFile file(storagePath(path));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            return false;
        file.close();
        if (!modificationTime)
            return true;
        const utimbuf times { time_t(*modificationTime), time_t(*modificationTime) };
        return ::utime(QFile::encodeName(storagePath(path)).constData(), &times) == 0;
    }
    bool makeFolder(const QString &path) override { return QDir().mkdir(storagePath(path)); }
    bool remove(const QString &path) override
    {
        return QFileInfo(storagePath(path)).isDir() ? QDir(storagePath(path)).removeRecursively() : QFile::remove(storagePath(path));
    }
    bool move(const QString &from, const QString &to) override { return QDir().rename(storagePath(from), storagePath(to)); }
    bool moveOver(const QString &from, const QString &to) override
    {
        return ::rename(QFile::encodeName(storagePath(from)).constData(), QFile::encodeName(storagePath(to)).constData()) == 0;
    }
    QString storagePath(const QString &path) const override { return _root + QLatin1Char('/') + path; }

private:
    QString _root;
};

/// Another client: every change a WebDAV request; the tree read where the server keeps it.
class ServerSide : public Side
{
public:
    ServerSide(const QString &root, const std::function<QString()> &webDavUrl)
        : _root(root)
        , _webDavUrl(webDavUrl)
    {
    }
    Which which() const override { return Which::Server; }
    Tree tree() const override { return readTree(_root); }
    bool write(const QString &path, const QByteArray &content, bool withChecksum, std::optional<qint64> modificationTime) override
    {
        QNetworkRequest request = requestFor(path);
        request.setRawHeader("X-LT-Mtime", QByteArray::number(modificationTime.value_or(QDateTime::currentSecsSinceEpoch())));
        if (withChecksum)
            request.setRawHeader("LT-Checksum", "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        return finish(_manager.put(request, content));
    }
    bool makeFolder(const QString &path) override { return finish(_manager.sendCustomRequest(requestFor(path), "MKCOL")); }
    bool remove(const QString &path) override { return finish(_manager.sendCustomRequest(requestFor(path), "DELETE")); }
    bool move(const QString &from, const QString &to) override { return sendMove(from, to, "F"); }
    bool moveOver(const QString &from, const QString &to) override { return sendMove(from, to, "T"); }
    QString storagePath(const QString &path) const override { return _root + QLatin1Char('/') + path; }

private:
    bool sendMove(const QString &from, const QString &to, const QByteArray &overwrite)
    {
        QNetworkRequest request = requestFor(from);
        request.setRawHeader("Destination", QUrl(_webDavUrl() + to).toEncoded());
        request.setRawHeader("Overwrite", overwrite);
        return finish(_manager.sendCustomRequest(request, "MOVE"));
    }
    QNetworkRequest requestFor(const QString &path) const
    {
        QNetworkRequest request(QUrl(_webDavUrl() + path));
        request.setRawHeader("Authorization", "Basic " + (serverUser + QLatin1Char(':') + serverPassword).toUtf8().toBase64());
        return request;
    }
    static bool finish(QNetworkReply *reply)
    {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError;
        if (!ok)
            qWarning("%s %s: %s", reply->operation() == QNetworkAccessManager::PutOperation ? "PUT" : "request",
                qPrintable(reply->url().path()), qPrintable(reply->errorString()));
        delete reply;
        return ok;
    }

    QString _root;
    std::function<QString()> _webDavUrl;
    QNetworkAccessManager _manager;
};

/// What one seed did so far, for the failure message.
struct History
{
    QStringList lines;
    void add(const QString &line) { lines << line; }
};

/// The texts written so far: every write is a text of its own, wanted until the
/// side that wrote it, or the other one, overwrites or removes it there (it then
/// saw the text it dropped).
class Texts
{
public:
    QByteArray make(const QString &side, int round, int size)
    {
        ++_count;
        if (size == 0)
            return QByteArray();
        QByteArray text = QStringLiteral("text %1 by %2 in round %3\n").arg(_count).arg(side).arg(round).toUtf8();
        while (text.size() < size)
            text += QByteArray(qMin(size - text.size(), 63), char('a' + _count % 26)) + '\n';
        return text;
    }
    int count() const { return _count; }
    /// An empty file is no text of its own: the checks of its path see to it.
    void written(const QByteArray &text)
    {
        if (!text.isEmpty())
            _wanted.insert(text);
    }
    void dropped(const QByteArray &text) { _wanted.remove(text); }
    const QSet<QByteArray> &wanted() const { return _wanted; }

private:
    int _count = 0;
    QSet<QByteArray> _wanted;
};

struct Move
{
    QString from;
    QString to;
};

/// The path `path` had before `moves` (made in this order) took it where it is.
QString originOf(QString path, const QList<Move> &moves)
{
    for (auto it = moves.crbegin(); it != moves.crend(); ++it) {
        if (isBelowOrAt(path, it->to))
            path = it->from + path.mid(it->to.size());
    }
    return path;
}

/// Every path `path` may have had before `moves`: through each move that
/// reaches it, and through none (a file moved into a folder that another
/// move took there stands where that folder's content stands too).
QStringList originsOf(const QString &path, const QList<Move> &moves)
{
    QStringList origins { path };
    for (auto it = moves.crbegin(); it != moves.crend(); ++it) {
        for (const QString &known : QStringList(origins)) {
            if (isBelowOrAt(known, it->to)) {
                const QString before = it->from + known.mid(it->to.size());
                if (!origins.contains(before))
                    origins << before;
            }
        }
    }
    return origins;
}

/// Whether a change at one of `changed` concerns `path`: at it, above it or below it.
bool concerns(const QSet<QString> &changed, const QString &path)
{
    return std::any_of(changed.cbegin(), changed.cend(), [&](const QString &other) {
        return isBelowOrAt(path, other) || isBelowOrAt(other, path);
    });
}

/// A hidden or excluded file a side made: the program leaves it where it is.
struct LeftOutFile
{
    Side::Which side;
    QString path;
    QByteArray content;
};

/// What both sides did since the trees last agreed: one or more rounds of
/// changes, and changes made while a run was going.
struct Changes
{
    /// The paths each side's changes touched (what a move left and reached).
    QSet<QString> local;
    QSet<QString> server;
    /// Paths changed while a run was going: what the run saw of them is unknown.
    QSet<QString> duringRun;
    QList<Move> localMoves;
    QList<Move> serverMoves;
    /// Paths the user removed here: a DELETE of one of them (or below, or
    /// where a move of either side took it) is theirs.
    QStringList locallyRemoved;
    /// Paths the user moved away here: the program may delete one and upload
    /// it anew, also where the other client moved it.
    QStringList locallyMovedAway;
    /// The inodes of what the user removed here: a folder made later may get
    /// one, and the program then takes it for the removed one moved there.
    QMap<quint64, QString> removedInodes;
    QStringList locallyMadeFolders;
    /// Paths the changes touched, for the server failures.
    QStringList touched;
    QList<LeftOutFile> leftOut;
    /// Files the other client gave an older time than the one here: the
    /// program keeps the local file as a conflict copy, as the server's
    /// version may be an older one restored.
    QSet<QString> serverTimesSetBack;

    QSet<QString> &of(Side::Which which) { return which == Side::Which::Local ? local : server; }
    bool isEmpty() const { return local.isEmpty() && server.isEmpty() && duringRun.isEmpty(); }
};

/// One round's changes and what they tell the checker.
struct Round
{
    int number = 0;
    QRandomGenerator *random = nullptr;
    Texts *texts = nullptr;
    Changes *changes = nullptr;
    /// Set while a run is going: the changes made then are the run's to meet.
    bool duringRun = false;
    /// Kinds of size that the changes do not make ("chunked", "delta", "empty").
    QStringList sizesOff;
    /// The draws of the test's first version, whose seeds it replays.
    bool classic = false;

    int pick(int count) { return int(random->bounded(count)); }
    bool chance(int percent) { return int(random->bounded(100)) < percent; }
    /// Writes a text on a side; from then on it is wanted.
    bool write(Side &side, const QString &path, const QByteArray &text, bool withChecksum, std::optional<qint64> modificationTime = {})
    {
        if (!side.write(path, text, withChecksum, modificationTime))
            return false;
        texts->written(text);
        return true;
    }
    /// Mostly short texts; now and then an empty file, one above the chunk size,
    /// or one large enough for delta sync.
    int textSize()
    {
        if (classic)
            return chance(10) ? 60000 + pick(200000) : 40 + pick(400);
        const int kind = pick(100);
        if (kind < 4 && !sizesOff.contains(QLatin1String("empty")))
            return 0;
        if (kind < 7 && !sizesOff.contains(QLatin1String("delta")))
            return 1024 * 1024 + pick(300000);
        if (kind < 17 && !sizesOff.contains(QLatin1String("chunked")))
            return 60000 + pick(200000);
        return 40 + pick(400);
    }
    void touch(const Side &side, const QString &path)
    {
        changes->of(side.which()).insert(path);
        if (duringRun)
            changes->duringRun.insert(path);
        changes->touched << path;
    }
};

/// The side's files, or folders, that are not conflict copies: what a change picks from.
QStringList entriesOf(const Tree &tree, bool wantFolders)
{
    QStringList paths;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it->isFolder == wantFolders && !isConflictCopy(it.key()) && !isExcludedName(it.key()))
            paths << it.key();
    }
    return paths;
}
QStringList filesOf(const Tree &tree)
{
    return entriesOf(tree, false);
}
QStringList foldersOf(const Tree &tree)
{
    return entriesOf(tree, true);
}

/// A name from a small set, so that the two sides meet on the same names; none
/// the folder has on this side. Empty when all are taken.
QString freePath(Round &round, const Tree &tree, const QString &folder, bool isFolder)
{
    static const QStringList fileNames { "a.txt", "b.txt", "c.txt", "d.txt" };
    static const QStringList folderNames { "A", "B", "C" };
    const QStringList &names = isFolder ? folderNames : fileNames;
    const int first = round.pick(names.size());
    for (int i = 0; i < names.size(); ++i) {
        const QString path = joined(folder, names.at((first + i) % names.size()));
        if (!tree.contains(path))
            return path;
    }
    return QString();
}

/// A folder to add to: the root or one of the side's folders, at most two deep.
QString someFolder(Round &round, const Tree &tree)
{
    QStringList folders { QString() };
    for (const QString &folder : foldersOf(tree)) {
        if (folder.count(QLatin1Char('/')) < 1)
            folders << folder;
    }
    return folders.at(round.pick(folders.size()));
}

/// Every text below `path` on the side: removed with it, seen by the side that removes it.
void dropTextsBelow(Round &round, const Tree &tree, const QString &path)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!it->isFolder && isBelowOrAt(it.key(), path))
            round.texts->dropped(it->content);
    }
}

quint64 inodeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? quint64(status.st_ino) : 0;
}

/// Before a removal here: the inodes it frees.
void noteInodes(Round &round, const Side &side, const Tree &tree, const QString &path)
{
    if (side.which() != Side::Which::Local)
        return;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (isBelowOrAt(it.key(), path)) {
            if (const quint64 inode = inodeOf(side.storagePath(it.key())))
                round.changes->removedInodes.insert(inode, it.key());
        }
    }
}

/// One change on one side: its description, or nothing when the tree offers
/// no target for it (another kind is then picked).
using Change = std::function<std::optional<QString>(Round &, Side &, const Tree &)>;

struct ChangeKind
{
    const char *name;
    /// How often it is picked, against the others.
    int weight;
    Change apply;
};

void made(Round &round, const Side &side, const QString &path, bool isFolder)
{
    if (side.which() == Side::Which::Local && isFolder)
        round.changes->locallyMadeFolders << path;
    round.touch(side, path);
}

void moved(Round &round, const Side &side, const QString &from, const QString &to)
{
    (side.which() == Side::Which::Local ? round.changes->localMoves : round.changes->serverMoves) << Move { from, to };
    if (side.which() == Side::Which::Local)
        round.changes->locallyMovedAway << from;
    round.touch(side, to);
    round.touch(side, from);
}

std::optional<QString> removed(Round &round, Side &side, const QString &path, const QString &description)
{
    if (side.which() == Side::Which::Local)
        round.changes->locallyRemoved << path;
    round.touch(side, path);
    return description;
}

QString checksumNote(bool withChecksum)
{
    return withChecksum ? QString() : QStringLiteral(" (no checksum)");
}

/// The name with its first letter's case turned: another name on this system.
QString caseTurned(const QString &path)
{
    const int start = int(path.lastIndexOf(QLatin1Char('/'))) + 1;
    QString turned = path;
    const QChar first = turned.at(start);
    turned[start] = first.isUpper() ? first.toLower() : first.toUpper();
    return turned;
}

/// The changes, one row each.
const QList<ChangeKind> &changeKinds()
{
    static const QList<ChangeKind> kinds {
        { "new file", 10,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QString path = freePath(round, tree, someFolder(round, tree), false);
                const bool withChecksum = round.chance(50);
                const QByteArray text = round.texts->make(side.name(), round.number, round.textSize());
                if (path.isEmpty() || !round.write(side, path, text, withChecksum))
                    return std::nullopt;
                made(round, side, path, false);
                return QStringLiteral("new file %1: %2 (%3 bytes)%4").arg(path, label(text)).arg(text.size()).arg(checksumNote(withChecksum));
            } },
        { "edit", 10,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString path = files.at(round.pick(files.size()));
                // Some edits keep the size (and, on a quick round, the second).
                const bool sameSize = round.chance(40);
                const bool withChecksum = round.chance(50);
                const QByteArray old = tree.value(path).content;
                const QByteArray text = round.texts->make(side.name(), round.number, sameSize ? int(old.size()) : round.textSize());
                if ((sameSize && text.size() != old.size()) || text == old)
                    return std::nullopt;
                if (!round.write(side, path, text, withChecksum))
                    return std::nullopt;
                round.texts->dropped(old);
                round.touch(side, path);
                return QStringLiteral("edit %1%2: %3 (%4 bytes)%5")
                    .arg(path, sameSize ? QStringLiteral(" (same size)") : QString(), label(text))
                    .arg(text.size())
                    .arg(checksumNote(withChecksum));
            } },
        { "store again", 5,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                // The same bytes written again: a new version with the old content.
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString path = files.at(round.pick(files.size()));
                const bool withChecksum = round.chance(50);
                if (!side.write(path, tree.value(path).content, withChecksum))
                    return std::nullopt;
                round.touch(side, path);
                return QStringLiteral("store %1 again%2").arg(path, checksumNote(withChecksum));
            } },
        { "time set back", 4,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                // A file that gets an older time, with new content or its own: a
                // restored backup, a copy that keeps its time.
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString path = files.at(round.pick(files.size()));
                const QByteArray old = tree.value(path).content;
                const bool newContent = round.chance(60);
                const QByteArray text = newContent ? round.texts->make(side.name(), round.number, round.textSize()) : old;
                const qint64 time = QDateTime::currentSecsSinceEpoch() - 86400 - round.pick(86400 * 30);
                // The same bytes again are the synced content, not a text of its own.
                if (newContent ? !round.write(side, path, text, true, time) : !side.write(path, text, true, time))
                    return std::nullopt;
                if (text != old)
                    round.texts->dropped(old);
                if (side.which() == Side::Which::Server)
                    round.changes->serverTimesSetBack.insert(path);
                round.touch(side, path);
                return QStringLiteral("set the time of %1 back%2").arg(path, newContent ? QStringLiteral(" with %1").arg(label(text)) : QString());
            } },
        { "delete file", 8,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString path = files.at(round.pick(files.size()));
                noteInodes(round, side, tree, path);
                if (!side.remove(path))
                    return std::nullopt;
                dropTextsBelow(round, tree, path);
                return removed(round, side, path, QStringLiteral("delete file %1").arg(path));
            } },
        { "move file", 8,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString from = files.at(round.pick(files.size()));
                const QString to = freePath(round, tree, someFolder(round, tree), false);
                if (to.isEmpty() || !side.move(from, to))
                    return std::nullopt;
                moved(round, side, from, to);
                return QStringLiteral("move file %1 to %2").arg(from, to);
            } },
        { "move onto a file", 4,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                // A rename onto an existing name: the file there is replaced.
                const QStringList files = filesOf(tree);
                if (files.size() < 2)
                    return std::nullopt;
                const QString from = files.at(round.pick(files.size()));
                const QString to = files.at(round.pick(files.size()));
                if (from == to)
                    return std::nullopt;
                if (side.which() == Side::Which::Local)
                    noteInodes(round, side, tree, to);
                if (!side.moveOver(from, to))
                    return std::nullopt;
                round.texts->dropped(tree.value(to).content);
                if (side.which() == Side::Which::Local)
                    round.changes->locallyRemoved << to;
                moved(round, side, from, to);
                return QStringLiteral("move file %1 onto %2").arg(from, to);
            } },
        { "case-only rename", 3,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList entries = filesOf(tree) + foldersOf(tree);
                if (entries.isEmpty())
                    return std::nullopt;
                const QString from = entries.at(round.pick(entries.size()));
                const QString to = caseTurned(from);
                if (tree.contains(to) || !side.move(from, to))
                    return std::nullopt;
                moved(round, side, from, to);
                return QStringLiteral("rename %1 to %2").arg(from, to);
            } },
        { "new folder", 7,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QString path = freePath(round, tree, someFolder(round, tree), true);
                if (path.isEmpty() || !side.makeFolder(path))
                    return std::nullopt;
                made(round, side, path, true);
                if (!round.chance(60))
                    return QStringLiteral("new folder %1").arg(path);
                const QString file = joined(path, QStringLiteral("a.txt"));
                const QByteArray text = round.texts->make(side.name(), round.number, round.textSize());
                if (!round.write(side, file, text, true))
                    return std::nullopt;
                return QStringLiteral("new folder %1 with %2: %3").arg(path, file, label(text));
            } },
        { "delete folder", 5,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList folders = foldersOf(tree);
                if (folders.isEmpty())
                    return std::nullopt;
                const QString path = folders.at(round.pick(folders.size()));
                noteInodes(round, side, tree, path);
                if (!side.remove(path))
                    return std::nullopt;
                dropTextsBelow(round, tree, path);
                return removed(round, side, path, QStringLiteral("delete folder %1").arg(path));
            } },
        { "move folder", 6,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList folders = foldersOf(tree);
                if (folders.isEmpty())
                    return std::nullopt;
                const QString from = folders.at(round.pick(folders.size()));
                const QString target = someFolder(round, tree);
                if (isBelowOrAt(target, from))
                    return std::nullopt;
                const QString to = freePath(round, tree, target, true);
                if (to.isEmpty() || !side.move(from, to))
                    return std::nullopt;
                moved(round, side, from, to);
                return QStringLiteral("move folder %1 to %2").arg(from, to);
            } },
        { "file becomes folder", 3,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString path = files.at(round.pick(files.size()));
                const QString inside = joined(path, QStringLiteral("b.txt"));
                const QByteArray text = round.texts->make(side.name(), round.number, round.textSize());
                noteInodes(round, side, tree, path);
                if (!side.remove(path) || !side.makeFolder(path) || !round.write(side, inside, text, true))
                    return std::nullopt;
                dropTextsBelow(round, tree, path);
                made(round, side, path, true);
                return removed(round, side, path, QStringLiteral("file %1 becomes a folder with %2: %3").arg(path, inside, label(text)));
            } },
        { "folder becomes file", 3,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList folders = foldersOf(tree);
                if (folders.isEmpty())
                    return std::nullopt;
                const QString path = folders.at(round.pick(folders.size()));
                const QByteArray text = round.texts->make(side.name(), round.number, round.textSize());
                noteInodes(round, side, tree, path);
                if (!side.remove(path) || !round.write(side, path, text, round.chance(50)))
                    return std::nullopt;
                dropTextsBelow(round, tree, path);
                made(round, side, path, false);
                return removed(round, side, path, QStringLiteral("folder %1 becomes a file: %2").arg(path, label(text)));
            } },
        { "hidden or excluded file", 3,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                // A hidden file, or an editor's backup the exclusion list names:
                // the program leaves it on its side.
                const QString folder = someFolder(round, tree);
                const int number = round.texts->count() + 1;
                const QString path = joined(folder,
                    round.chance(50) ? QStringLiteral(".hidden-%1.txt").arg(number) : QStringLiteral("notes-%1.txt~").arg(number));
                const QByteArray text = round.texts->make(side.name(), round.number, 40 + round.pick(100));
                if (!side.write(path, text, true))
                    return std::nullopt;
                round.changes->leftOut << LeftOutFile { side.which(), path, text };
                return QStringLiteral("left-out file %1: %2").arg(path, label(text));
            } },
        { "remove everything", 1,
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                // The journal ends up empty when the next run removes it all.
                QStringList top;
                for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                    if (!it.key().contains(QLatin1Char('/')) && !isConflictCopy(it.key()) && !isExcludedName(it.key()))
                        top << it.key();
                }
                if (top.isEmpty())
                    return std::nullopt;
                for (const QString &path : top) {
                    noteInodes(round, side, tree, path);
                    if (!side.remove(path))
                        return std::nullopt;
                    dropTextsBelow(round, tree, path);
                    removed(round, side, path, QString());
                }
                return QStringLiteral("remove everything (%1)").arg(top.join(QStringLiteral(", ")));
            } },
    };
    return kinds;
}

/// The kinds of the test's first version, in their order there.
const QStringList &classicKinds()
{
    static const QStringList kinds { "new file", "edit", "store again", "delete file", "move file", "new folder", "delete folder",
        "move folder", "file becomes folder", "folder becomes file" };
    return kinds;
}

/// Changes made alike or together on both sides: (local, server) trees in,
/// a description out.
struct PairedKind
{
    const char *name;
    std::function<std::optional<QString>(Round &, Side &, Side &)> apply;
};

const QList<PairedKind> &pairedKinds()
{
    static const QList<PairedKind> kinds {
        { "same rename on both sides",
            [](Round &round, Side &local, Side &server) -> std::optional<QString> {
                const Tree localTree = local.tree();
                const Tree serverTree = server.tree();
                QStringList candidates;
                for (const QString &path : filesOf(localTree) + foldersOf(localTree)) {
                    if (serverTree.contains(path) && serverTree.value(path) == localTree.value(path))
                        candidates << path;
                }
                if (candidates.isEmpty())
                    return std::nullopt;
                const QString from = candidates.at(round.pick(candidates.size()));
                const bool isFolder = localTree.value(from).isFolder;
                const QString folder = someFolder(round, localTree);
                if (isBelowOrAt(folder, from) || (!folder.isEmpty() && !serverTree.value(folder).isFolder))
                    return std::nullopt;
                const QString to = freePath(round, localTree, folder, isFolder);
                if (to.isEmpty() || serverTree.contains(to) || !local.move(from, to))
                    return std::nullopt;
                moved(round, local, from, to);
                if (!server.move(from, to))
                    return QStringLiteral("rename %1 to %2 here (the server's refused)").arg(from, to);
                moved(round, server, from, to);
                return QStringLiteral("rename %1 to %2 on both sides").arg(from, to);
            } },
        { "move meets type change",
            [](Round &round, Side &local, Side &server) -> std::optional<QString> {
                // The user moves something into a folder (or moves a folder
                // away) while the other client makes that folder, or one below
                // the moved one, a file.
                const Tree localTree = local.tree();
                const Tree serverTree = server.tree();
                const QStringList folders = foldersOf(localTree);
                if (folders.isEmpty())
                    return std::nullopt;
                QString moveDescription;
                QString becomesFile;
                if (round.chance(50)) {
                    const QString target = folders.at(round.pick(folders.size()));
                    const QStringList files = filesOf(localTree);
                    if (files.isEmpty() || !serverTree.value(target).isFolder)
                        return std::nullopt;
                    const QString from = files.at(round.pick(files.size()));
                    if (isBelowOrAt(from, target))
                        return std::nullopt;
                    const QString to = freePath(round, localTree, target, false);
                    if (to.isEmpty() || !local.move(from, to))
                        return std::nullopt;
                    moved(round, local, from, to);
                    moveDescription = QStringLiteral("move file %1 to %2").arg(from, to);
                    becomesFile = target;
                } else {
                    QStringList withSubfolder;
                    for (const QString &folder : folders) {
                        if (folder.contains(QLatin1Char('/')) && serverTree.value(folder).isFolder)
                            withSubfolder << folder;
                    }
                    if (withSubfolder.isEmpty())
                        return std::nullopt;
                    becomesFile = withSubfolder.at(round.pick(withSubfolder.size()));
                    const QString from = becomesFile.section(QLatin1Char('/'), 0, 0);
                    const QString to = freePath(round, localTree, QString(), true);
                    if (to.isEmpty() || serverTree.contains(to) || !local.move(from, to))
                        return std::nullopt;
                    moved(round, local, from, to);
                    moveDescription = QStringLiteral("move folder %1 to %2").arg(from, to);
                }
                const QByteArray text = round.texts->make(server.name(), round.number, round.textSize());
                if (!server.remove(becomesFile) || !round.write(server, becomesFile, text, true))
                    return QStringLiteral("%1 here (the server's type change failed)").arg(moveDescription);
                dropTextsBelow(round, serverTree, becomesFile);
                round.touch(server, becomesFile);
                return QStringLiteral("%1 here; on the server folder %2 becomes a file: %3").arg(moveDescription, becomesFile, label(text));
            } },
    };
    return kinds;
}

/// What the program said on standard error, without its log lines.
QString programMessages(const QByteArray &standardError)
{
    static const QRegularExpression logLine(QStringLiteral("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"));
    QStringList lines;
    for (const QString &line : QString::fromUtf8(standardError).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!logLine.match(line).hasMatch())
            lines << QStringLiteral("    ") + line;
    }
    return lines.mid(qMax(0, lines.size() - 30)).join(QLatin1Char('\n'));
}

/// The names a run said it left out ("Not synchronised", "Moved to the trash").
QStringList namedPaths(const QByteArray &standardError)
{
    static const QRegularExpression named(QStringLiteral("^(?:Not synchronised|Moved to the trash): \"(.*)\"(?: \\(|$)"));
    QStringList paths;
    for (const QString &line : QString::fromUtf8(standardError).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = named.match(line);
        if (match.hasMatch())
            paths << match.captured(1);
    }
    return paths;
}

/// How a run ended.
struct RunResult
{
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardError;
    bool succeeded() const { return finished && !crashed && exitCode == 0; }
    QString describe() const
    {
        if (!finished)
            return QStringLiteral("did not end in time");
        if (crashed)
            return QStringLiteral("ended by a signal");
        if (exitCode == 0)
            return QStringLiteral("exit 0");
        const QString said = programMessages(standardError).trimmed();
        return QStringLiteral("exit %1 (%2)").arg(exitCode).arg(said.section(QLatin1Char('\n'), -1).trimmed());
    }
};

/// How a disturbed run is stopped.
enum class Stop { None, Interrupt, Kill };

/// The kinds of change and fault switched off: CI's, or LANTERNA_RANDOM_SYNC_OFF's.
QStringList kindsOff()
{
    if (qEnvironmentVariableIsSet("LANTERNA_RANDOM_SYNC_OFF"))
        return qEnvironmentVariable("LANTERNA_RANDOM_SYNC_OFF").split(QLatin1Char(','), Qt::SkipEmptyParts);
    return ciKindsOff;
}

} // namespace

class TestRandomSync : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _work;
    std::unique_ptr<LNT::Test::TestServerProcess> _server;
    QString _serverRoot;
    QString _localRoot;
    /// The port of the seed's first server: a restart keeps it, as a real
    /// server keeps its address, so the runs keep their journal.
    int _serverPort = 0;
    /// The program the runs start: nimbracmd, or the stand-in with a fault.
    QString _standIn;
    QStringList _off;
    QElapsedTimer _seedClock;
    qint64 _seedLimitMs = 0;
    QStringList _failures;
    /// LANTERNA_RANDOM_SYNC_CLASSIC: the kinds and draws of the test's first
    /// version (no delta sync, no small chunks), so that its seeds replay
    /// under the checks of this one.
    bool _classic = false;

    QString webDavUrl() const
    {
        QString url = _server->url().toString();
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        return url + QStringLiteral("/remote.php/webdav/");
    }

    bool isOff(const QString &kind) const { return _off.contains(kind); }

    bool startServer(const QStringList &faults = {})
    {
        if (_server)
            _server->stop();
        _server = std::make_unique<LNT::Test::TestServerProcess>();
        _server->setProgram(qEnvironmentVariable("TEST_SERVER"));
        _server->setRoot(_serverRoot);
        _server->setAccount(serverUser, serverPassword);
        _server->setRequestLog(_work->filePath(QStringLiteral("requests.log")));
        QStringList arguments = faults;
        if (_serverPort != 0)
            arguments << QStringLiteral("--port") << QString::number(_serverPort);
        _server->setExtraArguments(arguments);
        _server->setErrorOutput(LNT::Test::TestServerProcess::ErrorOutput::Captured);
        if (_server->start()) {
            _serverPort = _server->url().port();
            return true;
        }
        qWarning("%s", qPrintable(_server->errorString()));
        return false;
    }

    qint64 seedTimeLeftMs() const { return _seedLimitMs - _seedClock.elapsed(); }

    /// Runs the program; with `stop`, ends it after `stopAfterMs` (or as soon as
    /// it ended by itself); with `during`, calls it `stopAfterMs` after the start
    /// while the program runs.
    RunResult run(Stop stop = Stop::None, int stopAfterMs = 0, const std::function<void()> &during = {})
    {
        QProcess process;
        const QString nimbracmd = qEnvironmentVariable("NIMBRACMD");
        process.setProgram(_standIn.isEmpty() ? nimbracmd : qEnvironmentVariable("RANDOM_SYNC_STAND_IN"));
        QStringList arguments { QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"), serverPassword };
        if (!isOff(QStringLiteral("delta")))
            arguments << QStringLiteral("--deltasync") << QStringLiteral("--deltasyncmin") << QStringLiteral("1");
        process.setArguments(arguments + QStringList { _localRoot, webDavUrl() });
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = _work->filePath(QStringLiteral("home"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        if (!isOff(QStringLiteral("chunked"))) {
            environment.insert(QStringLiteral("LANTERNA_CHUNK_SIZE"), QString::fromLatin1(chunkSize));
            environment.insert(QStringLiteral("LANTERNA_MAX_CHUNK_SIZE"), QString::fromLatin1(chunkSize));
        }
        if (!_standIn.isEmpty()) {
            environment.insert(QStringLiteral("RANDOM_SYNC_STAND_IN_FAULT"), _standIn);
            environment.insert(QStringLiteral("RANDOM_SYNC_STAND_IN_PROGRAM"), nimbracmd);
            environment.insert(QStringLiteral("RANDOM_SYNC_STAND_IN_SERVER_ROOT"), _serverRoot);
            environment.insert(QStringLiteral("RANDOM_SYNC_STAND_IN_STATE"), _work->filePath(QStringLiteral("stand-in.state")));
        }
        for (const char *proxy : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY" })
            environment.remove(QString::fromLatin1(proxy));
        process.setProcessEnvironment(environment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());

        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        QTimer stopper;
        stopper.setSingleShot(true);
        QObject::connect(&stopper, &QTimer::timeout, &process, [&process, stop, &during] {
            if (during) {
                if (process.state() == QProcess::Running)
                    during();
                return;
            }
            // A program that has just ended has no id: kill(0, ...) would signal
            // this test's whole process group instead.
            const pid_t pid = pid_t(process.processId());
            if (pid > 0)
                ::kill(pid, stop == Stop::Kill ? SIGKILL : SIGINT);
        });
        process.start();
        RunResult result;
        if (process.waitForStarted(programTimeoutMs) && process.state() != QProcess::NotRunning) {
            deadline.start(int(qBound<qint64>(1000, seedTimeLeftMs(), qint64(programTimeoutMs))));
            if (stop != Stop::None || during)
                stopper.start(stopAfterMs);
            loop.exec();
        }
        stopper.stop();
        result.finished = process.state() == QProcess::NotRunning && process.error() != QProcess::FailedToStart;
        if (!result.finished) {
            process.kill();
            process.waitForFinished();
        }
        result.crashed = process.exitStatus() != QProcess::NormalExit;
        result.exitCode = process.exitCode();
        result.standardError = process.readAllStandardError();
        QFile log(_work->filePath(QStringLiteral("runs.log")));
        if (log.open(QIODevice::WriteOnly | QIODevice::Append))
            log.write("==== run: " + result.describe().toUtf8() + '\n' + result.standardError);
        return result;
    }

    /// A failure the user's waiting would end: what the runs held back after a
    /// server failure is tried again now, not after its retry delay.
    void forgetHeldBackFiles()
    {
        const QStringList journals = QDir(_localRoot).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden);
        for (const QString &name : journals) {
            LNT::SyncJournalDb journal(_localRoot + QLatin1Char('/') + name);
            journal.wipeErrorBlacklist();
            journal.close();
        }
    }

    /// The DELETE requests the program sent that succeeded, as tree paths. The
    /// program speaks to the files root; the other client, whose changes may
    /// come while a run is going, to the plain WebDAV root.
    QStringList deletedOnServer() const
    {
        QStringList paths;
        QFile log(_work->filePath(QStringLiteral("requests.log")));
        if (!log.open(QIODevice::ReadOnly))
            return paths;
        const QString filesRoot = QStringLiteral("/remote.php/dav/files/%1/").arg(serverUser);
        for (const QByteArray &line : log.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 3 || fields.at(0) != "DELETE" || !fields.at(2).startsWith('2'))
                continue;
            const QString path = QUrl::fromPercentEncoding(fields.at(1));
            if (path.startsWith(filesRoot))
                paths << path.mid(filesRoot.size()).chopped(path.endsWith(QLatin1Char('/')) ? 1 : 0);
        }
        return paths;
    }

    /// After a run that exits 0: both sides agree, but for conflict copies and
    /// what the run named.
    QStringList disagreements(const RunResult &result) const
    {
        QStringList found;
        const QStringList named = namedPaths(result.standardError);
        const Tree local = readTree(_localRoot);
        const Tree server = readTree(_serverRoot);
        const Tree localSynced = syncedPart(local);
        const Tree serverSynced = syncedPart(server);
        QStringList paths = localSynced.keys() + serverSynced.keys();
        paths.removeDuplicates();
        paths.sort();
        for (const QString &path : paths) {
            if (std::any_of(named.cbegin(), named.cend(), [&](const QString &name) { return isBelowOrAt(path, name); }))
                continue;
            if (!serverSynced.contains(path) && holdsOnlyUnsynced(_localRoot, local, path))
                continue;
            if (!localSynced.contains(path) && holdsOnlyUnsynced(_serverRoot, server, path))
                continue;
            if (!sameEntry(entryAt(localSynced, path), entryAt(serverSynced, path)))
                found << QStringLiteral("the trees differ at %1: local %2, server %3")
                             .arg(path, describeEntry(entryAt(localSynced, path)), describeEntry(entryAt(serverSynced, path)));
        }
        return found;
    }

    /// Where each path must be once runs are quiet, from what each side changed
    /// since the trees last agreed (`base`), and the sides right after the changes.
    QStringList modelFindings(const Changes &changes, const Tree &base, const Tree &localAfter, const Tree &serverAfter,
        const QSet<QString> &knownConflictCopies) const
    {
        QStringList found;
        const Tree local = readTree(_localRoot);
        const Tree server = readTree(_serverRoot);
        const Tree localSynced = syncedPart(local);
        const Tree serverSynced = syncedPart(server);

        QStringList paths = base.keys() + localAfter.keys() + serverAfter.keys() + localSynced.keys() + serverSynced.keys();
        paths.removeDuplicates();
        paths.sort();
        // Whether `side`'s changes concern the path, also through a move of the
        // other side: at the place the path came from, or where it went.
        const auto changedOn = [&](const QString &path, const QSet<QString> &side, const QList<Move> &otherMoves) {
            const QStringList origins = originsOf(path, otherMoves);
            if (std::any_of(origins.cbegin(), origins.cend(), [&](const QString &origin) { return concerns(side, origin); }))
                return true;
            return std::any_of(otherMoves.cbegin(), otherMoves.cend(), [&](const Move &move) {
                return (isBelowOrAt(path, move.from) || isBelowOrAt(move.from, path)) && concerns(side, move.to);
            });
        };
        QMap<QString, QByteArray> conflictsExpected;
        for (const QString &path : paths) {
            if (isConflictCopy(path) || isExcludedName(path))
                continue;
            if (changedOn(path, changes.duringRun, changes.localMoves) || changedOn(path, changes.duringRun, changes.serverMoves))
                continue;
            const bool changedHere = changedOn(path, changes.local, changes.serverMoves);
            const bool changedThere = changedOn(path, changes.server, changes.localMoves);
            const std::optional<Entry> localEntry = entryAt(localAfter, path);
            const std::optional<Entry> serverEntry = entryAt(serverAfter, path);
            const std::optional<Entry> baseEntry = entryAt(base, path);
            std::optional<Entry> expected;
            QString why;
            if (!changedHere && !changedThere) {
                expected = baseEntry;
                why = QStringLiteral("no side changed it");
            } else if (changedHere && !changedThere) {
                expected = localEntry;
                why = QStringLiteral("only the user changed it");
            } else if (changedThere && !changedHere) {
                expected = serverEntry;
                why = QStringLiteral("only the other client changed it");
            } else if (sameEntry(localEntry, serverEntry) && !(localEntry && localEntry->isFolder)
                && originOf(path, changes.localMoves) == originOf(path, changes.serverMoves)) {
                expected = localEntry;
                why = QStringLiteral("both sides made it the same");
            } else if (localEntry && serverEntry && baseEntry && !localEntry->isFolder && !serverEntry->isFolder && !baseEntry->isFolder
                && localEntry->content != baseEntry->content && serverEntry->content != baseEntry->content
                && originOf(path, changes.localMoves) == path && originOf(path, changes.serverMoves) == path
                && !changes.local.contains(path.section(QLatin1Char('/'), 0, -2)) && !changes.server.contains(path.section(QLatin1Char('/'), 0, -2))) {
                // Both edited the file: the server's text at the path, the user's in a conflict copy.
                expected = serverEntry;
                why = QStringLiteral("both sides edited it: the server's text stays at the path");
                conflictsExpected.insert(path, localEntry->content);
            } else {
                continue;
            }
            // A file the user put in place of a server folder that holds files
            // left out here: the folder stays on both sides (those files with
            // it on the server), and the user's text goes to a conflict copy.
            const bool folderKeptForLeftOut = changedHere && !changedThere && expected && !expected->isFolder
                && holdsOnlyUnsynced(_serverRoot, server, path);
            if (folderKeptForLeftOut)
                conflictsExpected.insert(path, expected->content);
            const auto check = [&](const Tree &finalTree, const Tree &whole, const QString &root, const QString &sideName) {
                const std::optional<Entry> actual = entryAt(finalTree, path);
                if (sameEntry(actual, expected))
                    return;
                if (actual && actual->isFolder && folderKeptForLeftOut)
                    return;
                if (actual && actual->isFolder && (!expected || !expected->isFolder) && holdsOnlyUnsynced(root, whole, path))
                    return;
                found << QStringLiteral("%1 on the %2 is %3, not %4: %5")
                             .arg(path, sideName, describeEntry(actual), describeEntry(expected), why);
            };
            // A folder's entry checks only its type; what it holds is checked path by path.
            check(localSynced, local, _localRoot, QStringLiteral("local side"));
            check(serverSynced, server, _serverRoot, QStringLiteral("server"));
        }

        // Conflict copies: only where both sides changed the file, the user's text in one.
        for (const QString &copy : conflictCopiesOf(local) + conflictCopiesOf(server)) {
            // A copy made before may have moved with its folder since: it is
            // known by its name, which carries the second it was made.
            if (knownConflictCopies.contains(copy.section(QLatin1Char('/'), -1)))
                continue;
            const QString basePath = conflictBasePath(copy);
            const bool bothChanged = (changedOn(basePath, changes.local, changes.serverMoves) && changedOn(basePath, changes.server, changes.localMoves))
                || changedOn(basePath, changes.duringRun, changes.localMoves) || changedOn(basePath, changes.duringRun, changes.serverMoves)
                || changes.serverTimesSetBack.contains(basePath) || conflictsExpected.contains(basePath);
            if (!bothChanged)
                found << QStringLiteral("conflict copy %1 of %2, which only one side changed").arg(copy, basePath);
        }
        for (auto it = conflictsExpected.cbegin(); it != conflictsExpected.cend(); ++it) {
            bool copied = false;
            for (auto entry = local.cbegin(); entry != local.cend(); ++entry) {
                if (isConflictCopy(entry.key()) && conflictBasePath(entry.key()) == it.key() && entry->content == it.value())
                    copied = true;
            }
            if (!copied)
                found << QStringLiteral("no conflict copy of %1 here holds the user's \"%2\"").arg(it.key(), label(it.value()));
        }

        // Hidden and excluded files stay where they were made.
        for (const LeftOutFile &file : changes.leftOut) {
            const QString own = file.side == Side::Which::Local ? _localRoot : _serverRoot;
            const QString other = file.side == Side::Which::Local ? _serverRoot : _localRoot;
            if (QFileInfo::exists(other + QLatin1Char('/') + file.path))
                found << QStringLiteral("%1 (left out by the program) reached the other side").arg(file.path);
            const QString folder = file.path.section(QLatin1Char('/'), 0, -2);
            if (folder.isEmpty() || (!concerns(changes.local, folder) && !concerns(changes.server, folder) && !concerns(changes.duringRun, folder))) {
                QFile kept(own + QLatin1Char('/') + file.path);
                if (!kept.open(QIODevice::ReadOnly) || kept.readAll() != file.content)
                    found << QStringLiteral("%1 (left out by the program) is gone or changed").arg(file.path);
            }
        }
        return found;
    }

    /// The paths and where `moves` took them; with `outOfFolders`, also what
    /// the moves took out of them (the other client's moves out of a folder
    /// the user removed).
    static QStringList followedThrough(QStringList paths, const QList<Move> &moves, bool outOfFolders)
    {
        // A chain of moves takes at most one pass each; moves that lead back
        // below their own source (A to B/A, then B to A) would grow paths
        // without end.
        qsizetype passesLeft = moves.size() + 1;
        for (bool grew = true; grew && passesLeft-- > 0;) {
            grew = false;
            for (const Move &move : moves) {
                for (const QString &path : QStringList(paths)) {
                    QString reached;
                    if (isBelowOrAt(path, move.from))
                        reached = move.to + path.mid(move.from.size());
                    else if (outOfFolders && isBelowOrAt(move.from, path))
                        reached = move.to;
                    if (!reached.isEmpty() && !paths.contains(reached)) {
                        paths << reached;
                        grew = true;
                    }
                }
            }
        }
        return paths;
    }

    /// Every successful DELETE must remove what the user removed or moved away
    /// here, also where a move of either side took it.
    QStringList deleteFindings(const Changes &changes) const
    {
        QStringList found;
        // A removal follows the moves of both sides; a move's source only the
        // other client's (where the user put it is not what they removed).
        QStringList removedHere = followedThrough(followedThrough(changes.locallyRemoved, changes.localMoves, false), changes.serverMoves, true);
        for (const QString &source : changes.locallyMovedAway) {
            // Its server copy goes where a later move of a folder above it here takes it.
            QList<Move> others;
            for (const Move &move : changes.localMoves) {
                if (move.from != source)
                    others << move;
            }
            removedHere << followedThrough(followedThrough({ source }, others, false), changes.serverMoves, true);
        }
        // A folder made here on the inode of a removed one: the program takes it
        // for that one moved there, and deletes what it no longer holds.
        QStringList reusedInodes;
        for (const QString &made : changes.locallyMadeFolders) {
            const quint64 inode = inodeOf(_localRoot + QLatin1Char('/') + made);
            if (inode != 0 && changes.removedInodes.contains(inode))
                reusedInodes << made;
        }
        for (const QString &deleted : deletedOnServer()) {
            const bool belowRemoved = std::any_of(removedHere.cbegin(), removedHere.cend(), [&](const QString &removed) {
                return isBelowOrAt(deleted, removed);
            });
            const bool belowReused = std::any_of(reusedInodes.cbegin(), reusedInodes.cend(), [&](const QString &made) {
                return deleted != made && isBelowOrAt(deleted, made);
            });
            if (!belowRemoved && !belowReused)
                found << QStringLiteral("DELETE %1 on the server, which no one removed").arg(deleted);
        }
        return found;
    }

    /// What both sides hold alike: a folder one side keeps only for conflict
    /// copies, excluded or hidden files is no part of it.
    Tree agreedPart() const
    {
        const Tree local = syncedPart(readTree(_localRoot));
        const Tree server = syncedPart(readTree(_serverRoot));
        Tree agreed;
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            if (local.contains(it.key()) && local.value(it.key()) == it.value())
                agreed.insert(it.key(), it.value());
        }
        return agreed;
    }

    /// The paths a server failure may hit: with "failure below a removal"
    /// off, none at or below what the user removed or moved away here.
    QStringList failurePaths(const Changes &changes, const QStringList &paths) const
    {
        if (!isOff(QStringLiteral("failure below a removal")))
            return paths;
        QStringList allowed;
        for (const QString &path : paths) {
            const QStringList removedHere = changes.locallyRemoved + changes.locallyMovedAway;
            if (std::none_of(removedHere.cbegin(), removedHere.cend(), [&](const QString &removed) { return isBelowOrAt(path, removed); }))
                allowed << path;
        }
        return allowed;
    }

    /// A side picked for a change: each as likely, while it has changes left.
    void makeChanges(Round &round, LocalSide &local, ServerSide &server, int localChanges, int serverChanges, History &history)
    {
        QList<ChangeKind> kinds;
        int totalWeight = 0;
        for (const ChangeKind &kind : changeKinds()) {
            if (!isOff(QString::fromLatin1(kind.name)) && (!round.classic || classicKinds().contains(QLatin1String(kind.name)))) {
                kinds << kind;
                totalWeight += kind.weight;
            }
        }
        QList<PairedKind> paired;
        for (const PairedKind &kind : pairedKinds()) {
            if (!isOff(QString::fromLatin1(kind.name)))
                paired << kind;
        }
        if (!round.classic && !paired.isEmpty() && localChanges > 0 && serverChanges > 0 && round.chance(12)) {
            const PairedKind &kind = paired.at(round.pick(paired.size()));
            if (const std::optional<QString> done = kind.apply(round, local, server)) {
                history.add(QStringLiteral("  both: %1").arg(*done));
                --localChanges;
                --serverChanges;
            }
        }
        while (localChanges + serverChanges > 0 && totalWeight > 0) {
            const bool onLocal = serverChanges == 0 || (localChanges > 0 && round.chance(50));
            Side &side = onLocal ? static_cast<Side &>(local) : static_cast<Side &>(server);
            (onLocal ? localChanges : serverChanges)--;
            for (int attempt = 0; attempt < 20; ++attempt) {
                int ticket = round.classic ? round.pick(int(kinds.size())) : round.pick(totalWeight);
                const ChangeKind *kind = &kinds.constFirst();
                for (const ChangeKind &candidate : kinds) {
                    const int weight = round.classic ? 1 : candidate.weight;
                    if (ticket < weight) {
                        kind = &candidate;
                        break;
                    }
                    ticket -= weight;
                }
                if (const std::optional<QString> done = kind->apply(round, side, side.tree())) {
                    history.add(QStringLiteral("  %1: %2").arg(side.name(), *done));
                    break;
                }
            }
        }
    }

    void fail(int seed, int number, const QStringList &found, const History &history)
    {
        _failures << QStringLiteral("seed %1, round %2 (replay: LANTERNA_RANDOM_SYNC_SEEDS=%1 LANTERNA_RANDOM_SYNC_ROUNDS=%2):\n%3\n"
                                    "what happened:\n%4\nlocal folder:\n%5\nserver folder:\n%6\n%7")
                         .arg(seed)
                         .arg(number)
                         .arg(found.join(QLatin1Char('\n')), history.lines.join(QLatin1Char('\n')), describe(readTree(_localRoot)),
                             describe(readTree(_serverRoot)),
                             _work->autoRemove() ? QStringLiteral("(LANTERNA_RANDOM_SYNC_KEEP=1 keeps the folders)")
                                                 : QStringLiteral("kept in %1").arg(_work->path()));
    }

    /// Checks a run that exits 0 and met no change while it ran.
    bool checkRun(const RunResult &result, const QString &what, QStringList &found) const
    {
        if (!result.succeeded())
            return true;
        const QStringList differ = disagreements(result);
        for (const QString &line : differ)
            found << QStringLiteral("%1 exited 0, yet %2").arg(what, line);
        return differ.isEmpty();
    }

    /// One seed: an initial tree on the server, a first sync, then `rounds`
    /// rounds; the first failure ends it, in `_failures`.
    void runSeed(int seed, int rounds)
    {
        _seedClock.start();
        _seedLimitMs = 1000LL
            * (qEnvironmentVariableIsSet("LANTERNA_RANDOM_SYNC_SEED_SECONDS") ? qEnvironmentVariableIntValue("LANTERNA_RANDOM_SYNC_SEED_SECONDS")
                                                                              : defaultSeedSeconds);
        QRandomGenerator random(static_cast<quint32>(seed));
        Texts texts;
        History history;
        LocalSide local(_localRoot);
        ServerSide server(_serverRoot, [this] { return webDavUrl(); });

        // The start: a few files and folders on the server, synced down.
        for (const QString &path : { QStringLiteral("A"), QStringLiteral("A/B") })
            QVERIFY(QDir(_serverRoot).mkpath(path));
        for (const QString &path : { QStringLiteral("a.txt"), QStringLiteral("A/b.txt"), QStringLiteral("A/B/c.txt") }) {
            QFile file(_serverRoot + QLatin1Char('/') + path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray text = texts.make(QStringLiteral("server"), 0, 40 + int(random.bounded(200)));
            QVERIFY(file.write(text) == text.size());
            texts.written(text);
        }
        QVERIFY(startServer());
        const RunResult first = run();
        if (!first.succeeded()) {
            fail(seed, 0, { QStringLiteral("the first sync: %1\n%2").arg(first.describe(), programMessages(first.standardError)) }, history);
            return;
        }

        Tree base = agreedPart();
        QSet<QString> knownConflictCopies;
        Changes changes;
        Tree localAfter;
        Tree serverAfter;
        QStringList sizesOff;
        for (const char *size : { "empty", "delta", "chunked" }) {
            if (isOff(QString::fromLatin1(size)))
                sizesOff << QString::fromLatin1(size);
        }
        for (int number = 1; number <= rounds; ++number) {
            if (seedTimeLeftMs() <= 0) {
                fail(seed, number, { QStringLiteral("the seed took longer than its limit of %1 s (LANTERNA_RANDOM_SYNC_SEED_SECONDS)").arg(_seedLimitMs / 1000) },
                    history);
                return;
            }
            Round round;
            round.number = number;
            round.random = &random;
            round.texts = &texts;
            round.changes = &changes;
            round.sizesOff = sizesOff;
            round.classic = _classic;
            history.add(QStringLiteral("round %1:").arg(number));

            // One to three changes on each side.
            const int localChanges = 1 + round.pick(3);
            const int serverChanges = 1 + round.pick(3);
            makeChanges(round, local, server, localChanges, serverChanges, history);
            localAfter = readTree(_localRoot);
            serverAfter = readTree(_serverRoot);
            // A folder made on the inode of a removed one is that one moved
            // there, as far as any program that follows inodes can tell.
            for (const QString &made : changes.locallyMadeFolders) {
                const quint64 inode = inodeOf(_localRoot + QLatin1Char('/') + made);
                const QString removedPath = changes.removedInodes.value(inode);
                if (inode != 0 && !removedPath.isEmpty()
                    && std::none_of(changes.localMoves.cbegin(), changes.localMoves.cend(), [&](const Move &move) { return move.to == made; }))
                    changes.localMoves << Move { removedPath, made };
            }

            // Some rounds leave their changes to the next one, unsynced.
            if (!round.classic && number < rounds && !isOff(QStringLiteral("no run")) && round.chance(10)) {
                history.add(QStringLiteral("  (no run)"));
                continue;
            }
            QFile::resize(_work->filePath(QStringLiteral("requests.log")), 0);

            // Some rounds begin with disturbed runs: a stop at a random instant,
            // a server failure on a path the changes touched, a failed listing
            // of a folder (while the user removes it or one above), or a change
            // made while a run is going.
            QStringList found;
            const int disturbance = round.pick(round.classic ? 4 : 6);
            if ((disturbance == 1 || disturbance == 2) && !isOff(QStringLiteral("stop"))) {
                const int stops = 1 + round.pick(2);
                for (int i = 0; i < stops; ++i) {
                    const Stop stop = round.chance(50) ? Stop::Interrupt : Stop::Kill;
                    const int after = round.pick(1500);
                    const RunResult stopped = run(stop, after);
                    const QString what = QStringLiteral("run stopped by %1 after %2 ms")
                                             .arg(stop == Stop::Kill ? QStringLiteral("SIGKILL") : QStringLiteral("SIGINT"))
                                             .arg(after);
                    history.add(QStringLiteral("  %1: %2").arg(what, stopped.describe()));
                    checkRun(stopped, QStringLiteral("the ") + what, found);
                }
            } else if (disturbance == 3 && !isOff(QStringLiteral("server failure"))
                && !failurePaths(changes, changes.touched).isEmpty()) {
                const QStringList paths = failurePaths(changes, changes.touched);
                const QString path = paths.at(round.pick(paths.size()));
                const QStringList fault = round.chance(50) ? QStringList { QStringLiteral("--answer"), QStringLiteral("*:%1=503*1").arg(path) }
                                                           : QStringList { QStringLiteral("--lose-answer"), QStringLiteral("*:%1*2").arg(path) };
                QVERIFY(startServer(fault));
                const RunResult faulted = run();
                const QString what = QStringLiteral("run with %1").arg(fault.join(QLatin1Char(' ')));
                history.add(QStringLiteral("  %1: %2").arg(what, faulted.describe()));
                QVERIFY(startServer());
                checkRun(faulted, QStringLiteral("the ") + what, found);
            } else if (disturbance == 4 && !isOff(QStringLiteral("listing failure"))) {
                const QStringList folders = failurePaths(changes, foldersOf(readTree(_serverRoot)));
                if (!folders.isEmpty()) {
                    const QString folder = folders.at(round.pick(folders.size()));
                    // The user removes the folder, or one above it, here as it fails.
                    const QString top = folder.section(QLatin1Char('/'), 0, round.pick(int(folder.count(QLatin1Char('/'))) + 1));
                    const Tree localTree = readTree(_localRoot);
                    if (round.chance(60) && localTree.value(top).isFolder && !isOff(QStringLiteral("failure below a removal"))) {
                        noteInodes(round, local, localTree, top);
                        if (local.remove(top)) {
                            dropTextsBelow(round, localTree, top);
                            removed(round, local, top, QString());
                            history.add(QStringLiteral("  local: delete folder %1").arg(top));
                            localAfter = readTree(_localRoot);
                        }
                    }
                    QString status = round.chance(50) ? QStringLiteral("503") : QStringLiteral("403");
                    // A refused listing where the other client moved a folder: a kind of its own, to switch off by name.
                    const bool atServerMove = std::any_of(changes.serverMoves.cbegin(), changes.serverMoves.cend(), [&](const Move &move) {
                        return isBelowOrAt(folder, move.to) || isBelowOrAt(move.to, folder);
                    });
                    if (status == QLatin1String("403") && atServerMove && isOff(QStringLiteral("refused listing at a move")))
                        status = QStringLiteral("503");
                    const QStringList fault { QStringLiteral("--answer"), QStringLiteral("PROPFIND:%1=%2*1").arg(folder, status) };
                    QVERIFY(startServer(fault));
                    const RunResult faulted = run();
                    const QString what = QStringLiteral("run with %1").arg(fault.join(QLatin1Char(' ')));
                    history.add(QStringLiteral("  %1: %2").arg(what, faulted.describe()));
                    QVERIFY(startServer());
                    checkRun(faulted, QStringLiteral("the ") + what, found);
                }
            } else if (disturbance == 5 && !isOff(QStringLiteral("change during a run"))) {
                const bool onLocal = round.chance(50);
                const int after = round.pick(1500);
                const RunResult during = run(Stop::None, after, [&] {
                    round.duringRun = true;
                    makeChanges(round, local, server, onLocal ? 1 : 0, onLocal ? 0 : 1, history);
                    round.duringRun = false;
                });
                history.add(QStringLiteral("  run with a change %1 ms after its start: %2").arg(after).arg(during.describe()));
            }

            // Then runs until one exits 0 and changes nothing.
            RunResult last;
            int quietRuns = 0;
            while (quietRuns++ < maximumQuietRuns && seedTimeLeftMs() > 0) {
                forgetHeldBackFiles();
                const Tree localBefore = readTree(_localRoot);
                const Tree serverBefore = readTree(_serverRoot);
                last = run();
                history.add(QStringLiteral("  run: %1").arg(last.describe()));
                checkRun(last, QStringLiteral("a run"), found);
                if (last.succeeded() && readTree(_localRoot) == localBefore && readTree(_serverRoot) == serverBefore)
                    break;
            }

            if (!last.succeeded())
                found << QStringLiteral("the last run: %1, saying:\n%2").arg(last.describe(), programMessages(last.standardError));
            if (quietRuns > maximumQuietRuns)
                found << QStringLiteral("still changing after %1 runs").arg(maximumQuietRuns);
            found << modelFindings(changes, base, localAfter, serverAfter, knownConflictCopies);
            QSet<QByteArray> present;
            for (const Tree &tree : { readTree(_localRoot), readTree(_serverRoot) }) {
                for (const Entry &entry : tree)
                    present.insert(entry.content);
            }
            for (const QByteArray &text : texts.wanted()) {
                if (!present.contains(text))
                    found << QStringLiteral("lost: \"%1\" is in no file on either side").arg(label(text));
            }
            found << deleteFindings(changes);
            found.removeDuplicates();
            if (!found.isEmpty()) {
                fail(seed, number, found, history);
                return;
            }
            base = agreedPart();
            knownConflictCopies.clear();
            for (const QString &copy : conflictCopiesOf(readTree(_localRoot)) + conflictCopiesOf(readTree(_serverRoot)))
                knownConflictCopies.insert(copy.section(QLatin1Char('/'), -1));
            changes = Changes();
        }
    }

    static QString describe(const Tree &tree)
    {
        QStringList lines;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            lines << QStringLiteral("  %1 %2").arg(it.key(), describeEntry(*it));
        return lines.join(QLatin1Char('\n'));
    }

    /// The seeds to run: LANTERNA_RANDOM_SYNC_SEEDS ("1-300", "4,17") or CI's.
    static QList<int> seeds()
    {
        const QString text = qEnvironmentVariable("LANTERNA_RANDOM_SYNC_SEEDS");
        if (text.isEmpty())
            return ciSeeds;
        QList<int> seeds;
        for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QStringList range = part.split(QLatin1Char('-'));
            const int from = range.constFirst().toInt();
            const int to = range.constLast().toInt();
            for (int seed = from; seed <= to; ++seed)
                seeds << seed;
        }
        return seeds;
    }

private slots:
    void initTestCase()
    {
        // The journal's own messages, each time the held-back files are forgotten.
        QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
        QVERIFY2(QFileInfo(qEnvironmentVariable("NIMBRACMD")).isExecutable(), "NIMBRACMD must name the program");
        QVERIFY2(QFileInfo(qEnvironmentVariable("TEST_SERVER")).isExecutable(), "TEST_SERVER must name the test-server program");
    }

    void init()
    {
        _work = std::make_unique<QTemporaryDir>();
        QVERIFY(_work->isValid());
        // Kept for a look at both folders, the request log and every run's log (runs.log).
        _work->setAutoRemove(!qEnvironmentVariableIsSet("LANTERNA_RANDOM_SYNC_KEEP"));
        _serverRoot = _work->filePath(QStringLiteral("server"));
        _localRoot = _work->filePath(QStringLiteral("local"));
        for (const QString &folder : { _serverRoot, _localRoot, _work->filePath(QStringLiteral("home")) })
            QVERIFY(QDir().mkpath(folder));
        _classic = qEnvironmentVariableIsSet("LANTERNA_RANDOM_SYNC_CLASSIC");
        _off = kindsOff();
        if (_classic)
            _off << QStringLiteral("delta") << QStringLiteral("chunked");
        _failures.clear();
    }

    void cleanup()
    {
        _server.reset();
        _serverPort = 0;
        _standIn.clear();
        _work.reset();
    }

    void randomRounds_data()
    {
        QTest::addColumn<int>("seed");
        for (int seed : seeds())
            QTest::addRow("seed %d", seed) << seed;
    }

    void randomRounds()
    {
        QFETCH(int, seed);
        const int rounds = qEnvironmentVariableIsSet("LANTERNA_RANDOM_SYNC_ROUNDS") ? qEnvironmentVariableIntValue("LANTERNA_RANDOM_SYNC_ROUNDS")
                                                                                     : ciRounds;
        runSeed(seed, rounds);
        if (!_failures.isEmpty())
            QFAIL(qPrintable(_failures.join(QLatin1Char('\n'))));
    }

    // The test's check of itself: a program with one of these faults fails
    // within the seeds and rounds given (stops and changes during a run are
    // left out: the stand-in runs nimbracmd as a child of its own).
    void standInsAreCaught_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QList<int>>("seeds");
        QTest::addColumn<int>("rounds");
        /// What the check that must catch it says.
        QTest::addColumn<QString>("finding");
        QTest::newRow("edits set aside as conflict copies") << QStringLiteral("edits-set-aside") << QList<int> { 1, 2, 3 } << 8
                                                            << QStringLiteral("only the user changed it");
        QTest::newRow("deleted and moved files restored")
            << QStringLiteral("removals-restored") << QList<int> { 1, 2 } << 5 << QStringLiteral(", not missing: only the user changed it");
        QTest::newRow("a move left half done") << QStringLiteral("half-move") << QList<int> { 1, 2, 3 } << 8
                                               << QStringLiteral("exited 0, yet the trees differ");
        QTest::newRow("a file deleted on both sides") << QStringLiteral("delete-both") << QList<int> { 1 } << 3 << QStringLiteral("lost: ");
        QTest::newRow("a byte flipped") << QStringLiteral("flip-byte") << QList<int> { 1 } << 3 << QStringLiteral("exited 0, yet the trees differ");
        QTest::newRow("exit 0 without syncing") << QStringLiteral("no-sync") << QList<int> { 1 } << 3
                                                << QStringLiteral("exited 0, yet the trees differ");
        QTest::newRow("a DELETE no one asked for") << QStringLiteral("unasked-delete") << QList<int> { 1 } << 3
                                                   << QStringLiteral("on the server, which no one removed");
    }
    void standInsAreCaught()
    {
        QFETCH(QString, fault);
        QFETCH(QList<int>, seeds);
        QFETCH(int, rounds);
        QFETCH(QString, finding);
        if (!qEnvironmentVariableIsSet("LANTERNA_RANDOM_SYNC_SELF_CHECK"))
            QSKIP("the self-check is an entry of its own (LANTERNA_RANDOM_SYNC_SELF_CHECK=1)");
        QVERIFY2(QFileInfo(qEnvironmentVariable("RANDOM_SYNC_STAND_IN")).isExecutable(), "RANDOM_SYNC_STAND_IN must name the stand-in");
        _off = kindsOff() + QStringList { QStringLiteral("stop"), QStringLiteral("change during a run") };
        for (int seed : seeds) {
            _standIn = fault;
            runSeed(seed, rounds);
            if (!_failures.isEmpty())
                break;
            // The next seed in fresh folders.
            cleanup();
            init();
            _off << QStringLiteral("stop") << QStringLiteral("change during a run");
        }
        QVERIFY2(!_failures.isEmpty(), "a program with this fault passed");
        const QString first = _failures.constFirst();
        qInfo("caught: %s", qPrintable(first.section(QLatin1Char('\n'), 0, 1)));
        // The fault must be what fails it, not the stand-in's own trouble.
        QVERIFY2(!first.contains(QLatin1String("the first sync")), qPrintable(first));
        QVERIFY2(first.contains(finding), qPrintable(first));
    }
};

int main(int argc, char *argv[])
{
    // Each seed has a limit of its own (LANTERNA_RANDOM_SYNC_SEED_SECONDS): the
    // test function's, which spans the seeds, must not cut a long run short.
    qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(std::numeric_limits<int>::max()));
    QCoreApplication app(argc, argv);
    TestRandomSync test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testrandomsync.moc"
