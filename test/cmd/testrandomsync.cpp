// Random changes on both sides between runs of nimbracmd against the test-server
// program, as a user and another client would make them. Each round makes one to
// three changes on each side (the other client's through plain WebDAV requests),
// then runs the program until it is quiet: some runs are stopped at a random
// instant (SIGINT, SIGKILL), some meet a server failure (503 on a request, or an
// answer lost after the server carried the request out). After each round one
// checker looks at the whole:
//   - every text either side wrote and did not itself overwrite or remove is
//     still in a file somewhere, locally or on the server (a conflict copy
//     counts; the trash does not);
//   - both trees agree but for conflict copies;
//   - the last run exits 0;
//   - every DELETE the program sent removes what the user removed here.
// A failure names the seed, the round and every change and run so far. CI runs
// the fixed seeds below; LANTERNA_RANDOM_SYNC_SEEDS ("1-300" or "4,17") and
// LANTERNA_RANDOM_SYNC_ROUNDS run others, and LANTERNA_RANDOM_SYNC_KEEP keeps
// the folders, the request log and the runs' logs.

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
#include <functional>
#include <memory>
#include <optional>

namespace {

const QString serverUser = QStringLiteral("alice");
const QString serverPassword = QStringLiteral("Pw-9b2d5e");
constexpr int programTimeoutMs = 120000;
/// Runs after the changes (and the disturbed runs) until one exits 0 and changes nothing.
constexpr int maximumQuietRuns = 5;

const QList<int> ciSeeds { 1, 2, 3, 4, 5, 6 };
constexpr int ciRounds = 8;

bool isConflictCopy(const QString &path)
{
    return path.contains(QLatin1String("(conflicted copy"));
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
/// staging folder, partial downloads) are the program's own and left out, as it
/// leaves them out of the sync.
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

Tree withoutConflictCopies(const Tree &tree)
{
    Tree rest;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!isConflictCopy(it.key()))
            rest.insert(it.key(), it.value());
    }
    return rest;
}

/// A folder that holds conflict copies and no other file: the one side keeps
/// it for them when the other side removed it.
bool holdsOnlyConflictCopies(const Tree &tree, const QString &folder)
{
    bool holdsConflictCopy = false;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it->isFolder || !isBelowOrAt(it.key(), folder))
            continue;
        if (!isConflictCopy(it.key()))
            return false;
        holdsConflictCopy = true;
    }
    return holdsConflictCopy;
}

QString joined(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

/// A short name for a text in messages: its first line.
QString label(const QByteArray &text)
{
    return QString::fromUtf8(text.left(text.indexOf('\n')));
}

/// One side as the changes see it: the user's folder, or the server through WebDAV.
class Side
{
public:
    virtual ~Side() = default;
    virtual QString name() const = 0;
    virtual Tree tree() const = 0;
    virtual bool write(const QString &path, const QByteArray &content, bool withChecksum) = 0;
    virtual bool makeFolder(const QString &path) = 0;
    virtual bool remove(const QString &path) = 0;
    virtual bool move(const QString &from, const QString &to) = 0;
};

class LocalSide : public Side
{
public:
    explicit LocalSide(const QString &root)
        : _root(root)
    {
    }
    QString name() const override { return QStringLiteral("local"); }
    Tree tree() const override { return readTree(_root); }
    bool write(const QString &path, const QByteArray &content, bool) override
    {
        // Rewriting a file with as many bytes in the second it already carries
        // leaves nothing a comparison of size and time can see, here as in any
        // sync program that compares them: no change to expect to be synced.
        const QFileInfo before(absolute(path));
        if (before.isFile() && before.size() == content.size()
            && before.lastModified().toSecsSinceEpoch() == QDateTime::currentSecsSinceEpoch())
            return false;
        QFile file(absolute(path));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }
    bool makeFolder(const QString &path) override { return QDir().mkdir(absolute(path)); }
    bool remove(const QString &path) override
    {
        return QFileInfo(absolute(path)).isDir() ? QDir(absolute(path)).removeRecursively() : QFile::remove(absolute(path));
    }
    bool move(const QString &from, const QString &to) override { return QDir().rename(absolute(from), absolute(to)); }

private:
    QString absolute(const QString &path) const { return _root + QLatin1Char('/') + path; }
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
    QString name() const override { return QStringLiteral("server"); }
    Tree tree() const override { return readTree(_root); }
    bool write(const QString &path, const QByteArray &content, bool withChecksum) override
    {
        QNetworkRequest request = requestFor(path);
        request.setRawHeader("X-LT-Mtime", QByteArray::number(QDateTime::currentSecsSinceEpoch()));
        if (withChecksum)
            request.setRawHeader("LT-Checksum", "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        return finish(_manager.put(request, content));
    }
    bool makeFolder(const QString &path) override { return finish(_manager.sendCustomRequest(requestFor(path), "MKCOL")); }
    bool remove(const QString &path) override { return finish(_manager.sendCustomRequest(requestFor(path), "DELETE")); }
    bool move(const QString &from, const QString &to) override
    {
        QNetworkRequest request = requestFor(from);
        request.setRawHeader("Destination", QUrl(_webDavUrl() + to).toEncoded());
        request.setRawHeader("Overwrite", "F");
        return finish(_manager.sendCustomRequest(request, "MOVE"));
    }

private:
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
        QByteArray text = QStringLiteral("text %1 by %2 in round %3\n").arg(++_count).arg(side).arg(round).toUtf8();
        while (text.size() < size)
            text += QByteArray(qMin(size - text.size(), 63), char('a' + _count % 26)) + '\n';
        return text;
    }
    void written(const QByteArray &text) { _wanted.insert(text); }
    void dropped(const QByteArray &text) { _wanted.remove(text); }
    const QSet<QByteArray> &wanted() const { return _wanted; }

private:
    int _count = 0;
    QSet<QByteArray> _wanted;
};

/// One round's changes and what they tell the checker.
struct Round
{
    int number = 0;
    QRandomGenerator *random = nullptr;
    Texts *texts = nullptr;
    /// Paths the user removed here: a DELETE of one of them (or below) is theirs.
    QStringList locallyRemoved;
    /// Paths the user made here this round: a new folder may take the inode of
    /// a removed one, and the program then takes it for that one moved there
    /// and deletes below it what the user removed.
    QStringList locallyMade;
    /// The moves of either side (and the other client's alone), so that a DELETE
    /// of a moved path is traced to its source.
    QList<QPair<QString, QString>> moves;
    QList<QPair<QString, QString>> serverMoves;
    /// What the user moved away here: the program may delete it and upload it anew.
    QStringList locallyMovedAway;
    /// Paths the changes touched, for the server failures.
    QStringList touched;

    int pick(int count) { return int(random->bounded(count)); }
    /// Writes a text on a side; from then on it is wanted.
    bool write(Side &side, const QString &path, const QByteArray &text, bool withChecksum)
    {
        if (!side.write(path, text, withChecksum))
            return false;
        texts->written(text);
        return true;
    }
    bool chance(int percent) { return int(random->bounded(100)) < percent; }
    int textSize() { return chance(10) ? 60000 + pick(200000) : 40 + pick(400); }
};

/// The side's files, or folders, that are not conflict copies: what a change picks from.
QStringList entriesOf(const Tree &tree, bool wantFolders)
{
    QStringList paths;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it->isFolder == wantFolders && !isConflictCopy(it.key()))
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

/// One change on one side: its description, or nothing when the tree offers
/// no target for it (another kind is then picked).
using Change = std::function<std::optional<QString>(Round &, Side &, const Tree &)>;

struct ChangeKind
{
    const char *name;
    Change apply;
};

void made(Round &round, const Side &side, const QString &path)
{
    if (side.name() == QLatin1String("local"))
        round.locallyMade << path;
    round.touched << path;
}

void moved(Round &round, const Side &side, const QString &from, const QString &to)
{
    round.moves << qMakePair(from, to);
    if (side.name() == QLatin1String("local"))
        round.locallyMovedAway << from;
    else
        round.serverMoves << qMakePair(from, to);
    made(round, side, to);
    round.touched << from;
}

std::optional<QString> removed(Round &round, Side &side, const QString &path, const QString &description)
{
    if (side.name() == QLatin1String("local"))
        round.locallyRemoved << path;
    round.touched << path;
    return description;
}

/// The changes, one row each.
const QList<ChangeKind> &changeKinds()
{
    static const QList<ChangeKind> kinds {
        { "new file",
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QString path = freePath(round, tree, someFolder(round, tree), false);
                const bool withChecksum = round.chance(50);
                const QByteArray text = round.texts->make(side.name(), round.number, round.textSize());
                if (path.isEmpty() || !round.write(side, path, text, withChecksum))
                    return std::nullopt;
                made(round, side, path);
                return QStringLiteral("new file %1: %2%3").arg(path, label(text), withChecksum ? QString() : QStringLiteral(" (no checksum)"));
            } },
        { "edit",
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
                if (sameSize && text.size() != old.size())
                    return std::nullopt;
                if (!round.write(side, path, text, withChecksum))
                    return std::nullopt;
                round.texts->dropped(old);
                round.touched << path;
                return QStringLiteral("edit %1%2: %3%4").arg(path, sameSize ? QStringLiteral(" (same size)") : QString(), label(text),
                    withChecksum ? QString() : QStringLiteral(" (no checksum)"));
            } },
        { "store again",
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                // The same bytes written again: a new version with the old content.
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString path = files.at(round.pick(files.size()));
                const bool withChecksum = round.chance(50);
                if (!side.write(path, tree.value(path).content, withChecksum))
                    return std::nullopt;
                round.touched << path;
                return QStringLiteral("store %1 again%2").arg(path, withChecksum ? QString() : QStringLiteral(" (no checksum)"));
            } },
        { "delete file",
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString path = files.at(round.pick(files.size()));
                if (!side.remove(path))
                    return std::nullopt;
                dropTextsBelow(round, tree, path);
                return removed(round, side, path, QStringLiteral("delete file %1").arg(path));
            } },
        { "move file",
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
        { "new folder",
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QString path = freePath(round, tree, someFolder(round, tree), true);
                if (path.isEmpty() || !side.makeFolder(path))
                    return std::nullopt;
                made(round, side, path);
                if (!round.chance(60))
                    return QStringLiteral("new folder %1").arg(path);
                const QString file = joined(path, QStringLiteral("a.txt"));
                const QByteArray text = round.texts->make(side.name(), round.number, round.textSize());
                if (!round.write(side, file, text, true))
                    return std::nullopt;
                return QStringLiteral("new folder %1 with %2: %3").arg(path, file, label(text));
            } },
        { "delete folder",
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList folders = foldersOf(tree);
                if (folders.isEmpty())
                    return std::nullopt;
                const QString path = folders.at(round.pick(folders.size()));
                if (!side.remove(path))
                    return std::nullopt;
                dropTextsBelow(round, tree, path);
                return removed(round, side, path, QStringLiteral("delete folder %1").arg(path));
            } },
        { "move folder",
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
        { "file becomes folder",
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList files = filesOf(tree);
                if (files.isEmpty())
                    return std::nullopt;
                const QString path = files.at(round.pick(files.size()));
                const QString inside = joined(path, QStringLiteral("b.txt"));
                const QByteArray text = round.texts->make(side.name(), round.number, round.textSize());
                if (!side.remove(path) || !side.makeFolder(path) || !round.write(side, inside, text, true))
                    return std::nullopt;
                dropTextsBelow(round, tree, path);
                made(round, side, path);
                return removed(round, side, path, QStringLiteral("file %1 becomes a folder with %2: %3").arg(path, inside, label(text)));
            } },
        { "folder becomes file",
            [](Round &round, Side &side, const Tree &tree) -> std::optional<QString> {
                const QStringList folders = foldersOf(tree);
                if (folders.isEmpty())
                    return std::nullopt;
                const QString path = folders.at(round.pick(folders.size()));
                const QByteArray text = round.texts->make(side.name(), round.number, round.textSize());
                if (!side.remove(path) || !round.write(side, path, text, round.chance(50)))
                    return std::nullopt;
                dropTextsBelow(round, tree, path);
                made(round, side, path);
                return removed(round, side, path, QStringLiteral("folder %1 becomes a file: %2").arg(path, label(text)));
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

/// How a run ended.
struct RunResult
{
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardError;
    QString describe() const
    {
        if (!finished)
            return QStringLiteral("did not end within %1 s").arg(programTimeoutMs / 1000);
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

    QString webDavUrl() const
    {
        QString url = _server->url().toString();
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        return url + QStringLiteral("/remote.php/webdav/");
    }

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

    /// Runs the program; with `stop`, ends it after `stopAfterMs` (or as soon as
    /// it ended by itself).
    RunResult run(Stop stop = Stop::None, int stopAfterMs = 0)
    {
        QProcess process;
        process.setProgram(qEnvironmentVariable("NIMBRACMD"));
        process.setArguments({ QStringLiteral("--non-interactive"), QStringLiteral("-u"), serverUser, QStringLiteral("-p"), serverPassword,
            _localRoot, webDavUrl() });
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = _work->filePath(QStringLiteral("home"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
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
        QObject::connect(&stopper, &QTimer::timeout, &process, [&process, stop] {
            // A program that has just ended has no id: kill(0, ...) would signal
            // this test's whole process group instead.
            const pid_t pid = pid_t(process.processId());
            if (pid > 0)
                ::kill(pid, stop == Stop::Kill ? SIGKILL : SIGINT);
        });
        process.start();
        RunResult result;
        if (process.waitForStarted(programTimeoutMs) && process.state() != QProcess::NotRunning) {
            deadline.start(programTimeoutMs);
            if (stop != Stop::None)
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

    /// The DELETE requests the program sent under the WebDAV folder that succeeded,
    /// as tree paths.
    QStringList deletedOnServer() const
    {
        QStringList paths;
        QFile log(_work->filePath(QStringLiteral("requests.log")));
        if (!log.open(QIODevice::ReadOnly))
            return paths;
        const QString filesRoot = QStringLiteral("/remote.php/dav/files/%1/").arg(serverUser);
        const QString webDavRoot = QStringLiteral("/remote.php/webdav/");
        for (const QByteArray &line : log.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 3 || fields.at(0) != "DELETE" || !fields.at(2).startsWith('2'))
                continue;
            QString path = QUrl::fromPercentEncoding(fields.at(1));
            for (const QString &root : { filesRoot, webDavRoot }) {
                if (path.startsWith(root))
                    paths << path.mid(root.size()).chopped(path.endsWith(QLatin1Char('/')) ? 1 : 0);
            }
        }
        return paths;
    }

    /// The checker: what is wrong after a round, one line each.
    QStringList findings(const Round &round, const RunResult &last, int quietRuns)
    {
        QStringList found;
        if (!last.finished || last.crashed || last.exitCode != 0)
            found << QStringLiteral("the last run: %1, saying:\n%2").arg(last.describe(), programMessages(last.standardError));
        if (quietRuns > maximumQuietRuns)
            found << QStringLiteral("still changing after %1 runs").arg(maximumQuietRuns);

        const Tree local = readTree(_localRoot);
        const Tree server = readTree(_serverRoot);
        const Tree localSynced = withoutConflictCopies(local);
        const Tree serverSynced = withoutConflictCopies(server);
        QStringList paths = localSynced.keys() + serverSynced.keys();
        paths.removeDuplicates();
        paths.sort();
        for (const QString &path : paths) {
            const auto describe = [](const Tree &tree, const QString &path) {
                if (!tree.contains(path))
                    return QStringLiteral("missing");
                return tree.value(path).isFolder ? QStringLiteral("folder") : QStringLiteral("\"%1\"").arg(label(tree.value(path).content));
            };
            if (!serverSynced.contains(path) && holdsOnlyConflictCopies(local, path))
                continue;
            if (!localSynced.contains(path) && holdsOnlyConflictCopies(server, path))
                continue;
            if (localSynced.value(path) != serverSynced.value(path) || localSynced.contains(path) != serverSynced.contains(path))
                found << QStringLiteral("the trees differ at %1: local %2, server %3").arg(path, describe(localSynced, path), describe(serverSynced, path));
        }

        QSet<QByteArray> present;
        for (const Tree *tree : { &local, &server }) {
            for (const Entry &entry : *tree)
                present.insert(entry.content);
        }
        for (const QByteArray &text : round.texts->wanted()) {
            if (!present.contains(text))
                found << QStringLiteral("lost: \"%1\" is in no file on either side").arg(label(text));
        }

        // What the user removed or moved away (the program may delete and upload
        // it anew), also where a move of either side took it.
        QStringList removedHere = round.locallyRemoved + round.locallyMovedAway;
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto &[from, to] : round.moves) {
                for (const QString &removed : QStringList(removedHere)) {
                    if (isBelowOrAt(removed, from))
                        removedHere << to + removed.mid(from.size());
                    // The other client moved it out of a folder the user removed.
                    else if (isBelowOrAt(from, removed) && round.serverMoves.contains(qMakePair(from, to)))
                        removedHere << to;
                }
            }
        }
        for (const QString &deleted : deletedOnServer()) {
            const bool belowRemoved = std::any_of(removedHere.cbegin(), removedHere.cend(), [&](const QString &removed) {
                return isBelowOrAt(deleted, removed);
            });
            const bool belowMadeHere = !removedHere.isEmpty()
                && std::any_of(round.locallyMade.cbegin(), round.locallyMade.cend(), [&](const QString &made) {
                       return deleted != made && isBelowOrAt(deleted, made);
                   });
            if (!belowRemoved && !belowMadeHere)
                found << QStringLiteral("DELETE %1 on the server, which no one removed").arg(deleted);
        }
        return found;
    }

    /// One seed: an initial tree on the server, a first sync, then `rounds` rounds.
    void runSeed(int seed, int rounds)
    {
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
        QVERIFY2(first.exitCode == 0 && !first.crashed, qPrintable(QStringLiteral("seed %1, first sync: %2\n%3")
                                                                       .arg(seed)
                                                                       .arg(first.describe(), programMessages(first.standardError))));

        for (int number = 1; number <= rounds; ++number) {
            Round round;
            round.number = number;
            round.random = &random;
            round.texts = &texts;
            history.add(QStringLiteral("round %1:").arg(number));

            // One to three changes on each side, taken in turns.
            int localChanges = 1 + round.pick(3);
            int serverChanges = 1 + round.pick(3);
            while (localChanges + serverChanges > 0) {
                const bool onLocal = serverChanges == 0 || (localChanges > 0 && round.chance(50));
                Side &side = onLocal ? static_cast<Side &>(local) : static_cast<Side &>(server);
                (onLocal ? localChanges : serverChanges)--;
                for (int attempt = 0; attempt < 20; ++attempt) {
                    const ChangeKind &kind = changeKinds().at(round.pick(changeKinds().size()));
                    if (const std::optional<QString> done = kind.apply(round, side, side.tree())) {
                        history.add(QStringLiteral("  %1: %2").arg(side.name(), *done));
                        break;
                    }
                }
            }
            QFile::resize(_work->filePath(QStringLiteral("requests.log")), 0);

            // Some rounds begin with disturbed runs: a stop at a random instant, or
            // a server failure on a path the changes touched.
            const int disturbance = round.pick(4);
            if (disturbance == 1 || disturbance == 2) {
                const int stops = 1 + round.pick(2);
                for (int i = 0; i < stops; ++i) {
                    const Stop stop = round.chance(50) ? Stop::Interrupt : Stop::Kill;
                    const int after = round.pick(1500);
                    const RunResult stopped = run(stop, after);
                    history.add(QStringLiteral("  run stopped by %1 after %2 ms: %3")
                                    .arg(stop == Stop::Kill ? QStringLiteral("SIGKILL") : QStringLiteral("SIGINT"))
                                    .arg(after)
                                    .arg(stopped.describe()));
                }
            } else if (disturbance == 3 && !round.touched.isEmpty()) {
                const QString path = round.touched.at(round.pick(round.touched.size()));
                const QStringList fault = round.chance(50) ? QStringList { QStringLiteral("--answer"), QStringLiteral("*:%1=503*1").arg(path) }
                                                           : QStringList { QStringLiteral("--lose-answer"), QStringLiteral("*:%1*2").arg(path) };
                QVERIFY(startServer(fault));
                const RunResult faulted = run();
                history.add(QStringLiteral("  run with %1: %2").arg(fault.join(QLatin1Char(' ')), faulted.describe()));
                QVERIFY(startServer());
            }

            // Then runs until one exits 0 and changes nothing.
            RunResult last;
            int quietRuns = 0;
            while (quietRuns++ < maximumQuietRuns) {
                forgetHeldBackFiles();
                const Tree localBefore = readTree(_localRoot);
                const Tree serverBefore = readTree(_serverRoot);
                last = run();
                history.add(QStringLiteral("  run: %1").arg(last.describe()));
                if (last.finished && !last.crashed && last.exitCode == 0 && readTree(_localRoot) == localBefore
                    && readTree(_serverRoot) == serverBefore)
                    break;
            }

            const QStringList found = findings(round, last, quietRuns);
            if (!found.isEmpty()) {
                QFAIL(qPrintable(QStringLiteral("seed %1, round %2 (replay: LANTERNA_RANDOM_SYNC_SEEDS=%1 LANTERNA_RANDOM_SYNC_ROUNDS=%2):\n%3\n"
                                                "what happened:\n%4\nlocal folder:\n%5\nserver folder:\n%6\n%7")
                                     .arg(seed)
                                     .arg(number)
                                     .arg(found.join(QLatin1Char('\n')), history.lines.join(QLatin1Char('\n')), describe(readTree(_localRoot)),
                                         describe(readTree(_serverRoot)),
                                         _work->autoRemove() ? QStringLiteral("(LANTERNA_RANDOM_SYNC_KEEP=1 keeps the folders)")
                                                             : QStringLiteral("kept in %1").arg(_work->path()))));
            }
        }
    }

    static QString describe(const Tree &tree)
    {
        QStringList lines;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            lines << QStringLiteral("  %1 %2").arg(it.key(), it->isFolder ? QStringLiteral("(folder)") : QStringLiteral("\"%1\"").arg(label(it->content)));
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
    }

    void cleanup()
    {
        _server.reset();
        _serverPort = 0;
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
    }
};

QTEST_GUILESS_MAIN(TestRandomSync)
#include "testrandomsync.moc"
