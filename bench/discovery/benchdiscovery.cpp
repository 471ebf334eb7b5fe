// Discovery of an unchanged tree, as every sync run without changes pays it:
// 100,000 files in about 1,100 folders, the same tree on disk and served by
// the test-server program (a process of its own), and a journal with one record
// per entry as a finished sync leaves it. It prints the median of three full
// local discoveries beside the median of three runs of
//     find <folder> -printf '%s %T@ %i\n' > /dev/null
// on the same tree, the peak resident memory of this process, and a second
// figure with every folder's etag invalidated, so that every folder is listed
// on the server as well.
//
// Usage: benchdiscovery [files] [top folders] [sub-folders per top folder]
//        (defaults: 100000 10 109: 1,100 folders with the root's ten)
// The test-server program is taken from this program's folder.

#include "account.h"
#include "benchsupport.h"
#include "discoveryphase.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "processdirectoryjob.h"
#include "remotetree.h"
#include "syncjournaldb.h"
#include "testserverprocess.h"
#include "tidel_vio_local.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace LNT;

namespace {

constexpr qint64 treeTime = 1700000000;

struct Shape
{
    int files = 100000;
    int topFolders = 10;
    int subFolders = 109;
};

QString folderPath(const Shape &shape, int index)
{
    const int top = index / shape.subFolders;
    const int sub = index % shape.subFolders;
    return QStringLiteral("top%1/sub%2").arg(top, 2, 10, QLatin1Char('0')).arg(sub, 3, 10, QLatin1Char('0'));
}

/// The same tree below `root`: fixed times, small distinct contents.
bool writeTree(const QString &root, const Shape &shape)
{
    const int leaves = shape.topFolders * shape.subFolders;
    for (int leaf = 0; leaf < leaves; ++leaf) {
        if (!QDir().mkpath(root + QLatin1Char('/') + folderPath(shape, leaf)))
            return false;
    }
    for (int file = 0; file < shape.files; ++file) {
        const QString path = root + QLatin1Char('/') + folderPath(shape, file % leaves)
            + QStringLiteral("/file%1.txt").arg(file, 6, 10, QLatin1Char('0'));
        QFile out(path);
        const QByteArray content = "content of file " + QByteArray::number(file) + '\n';
        if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size())
            return false;
        out.close();
        if (!FileSystem::setModTime(path, time_t(treeTime)))
            return false;
    }
    // Folders too, deepest first, so that nothing touches them afterwards.
    for (int leaf = 0; leaf < leaves; ++leaf)
        FileSystem::setModTime(root + QLatin1Char('/') + folderPath(shape, leaf), time_t(treeTime));
    for (int top = 0; top < shape.topFolders; ++top)
        FileSystem::setModTime(root + QStringLiteral("/top%1").arg(top, 2, 10, QLatin1Char('0')), time_t(treeTime));
    return FileSystem::setModTime(root, time_t(treeTime));
}

/// In a child process, so that the server tree read here does not count in the
/// measuring process's memory: one journal record per entry, with the ids,
/// etags and permissions the test-server program gives the same folder and the
/// local inodes.
int prepareJournal(const QString &serverRoot, const QString &localRoot, const QString &journalPath)
{
    Test::RemoteTree tree(serverRoot);
    if (!tree.importStorage()) {
        fprintf(stderr, "cannot read %s\n", qPrintable(serverRoot));
        return 1;
    }
    SyncJournalDb journal(journalPath);
    if (!journal.open())
        return 1;
    int records = 0;
    for (const QString &path : tree.paths()) {
        const Test::RemoteTree::Entry *entry = tree.find(path);
        if (!entry || path.startsWith(QLatin1String(Test::RemoteTree::stagingFolderName)))
            continue;
        tidel_file_stat_t stat;
        if (tidel_vio_local_stat((localRoot + QLatin1Char('/') + path).toUtf8().constData(), &stat) != 0) {
            fprintf(stderr, "missing local entry %s\n", qPrintable(path));
            return 1;
        }
        SyncJournalFileRecord record;
        record._path = path.toUtf8();
        record._inode = stat.inode;
        record._creationTime = stat.creationTime;
        record._modtime = entry->modificationTime;
        record._type = entry->isFolder() ? ItemTypeDirectory : ItemTypeFile;
        record._etag = entry->etag;
        record._fileId = tree.textId(*entry);
        record._fileSize = entry->isFolder() ? 0 : entry->size;
        record._remotePerm = RemotePermissions::fromServerString(QString::fromLatin1(entry->permissions));
        record._checksumHeader = entry->checksums;
        if (!journal.setFileRecord(record))
            return 1;
        if (++records % 5000 == 0)
            journal.commit(QStringLiteral("bench records"));
    }
    journal.commit(QStringLiteral("bench records"));
    journal.close();
    printf("%d\n", records);
    return 0;
}

struct RunResult
{
    double seconds = 0;
    int items = 0;
    int changed = 0; ///< items with an instruction other than NONE
    bool finished = false;
    QString error;
};

RunResult discover(const AccountPtr &account, SyncJournalDb &journal, ExcludedFiles &excludes, const QString &localRoot)
{
    RunResult result;
    bool ok = false;
    DiscoveryPhase phase;
    DiscoveryPhase::Settings settings;
    settings._account = account;
    settings._excludes = &excludes;
    settings._journal = &journal;
    settings._localFolder = localRoot + QLatin1Char('/');
    settings._remoteFolder = QStringLiteral("/");
    settings._shouldDiscoverLocally = [](const QString &) { return true; };
    settings._selectiveSyncBlackList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    settings._selectiveSyncWhiteList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
    phase.setSettings(std::move(settings));
    QEventLoop loop;
    QObject::connect(&phase, &DiscoveryPhase::itemDiscovered, [&result](const SyncFileItemPtr &item) {
        ++result.items;
        if (item->_instruction != TIDEL_INSTRUCTION_NONE)
            ++result.changed;
    });
    QObject::connect(&phase, &DiscoveryPhase::finished, &loop, [&] {
        result.finished = true;
        loop.quit();
    });
    QObject::connect(&phase, &DiscoveryPhase::fatalError, &loop, [&](const QString &text) {
        result.error = text;
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    auto rootJob = new ProcessDirectoryJob(&phase, PinState::KeepLocal, &phase);
    phase.startJob(rootJob);
    loop.exec();
    result.seconds = timer.nsecsElapsed() / 1e9;
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

double findSeconds(const QString &root)
{
    QElapsedTimer timer;
    timer.start();
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start(QStringLiteral("find"), { root, QStringLiteral("-printf"), QStringLiteral("%s %T@ %i\\n") });
    find.waitForFinished(-1);
    return timer.nsecsElapsed() / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long peakResidentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // The per-entry log lines would go to a log file in a sync run; here they
    // would only measure the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false"));
    QStringList arguments = application.arguments();
    if (arguments.size() == 5 && arguments.at(1) == QLatin1String("--prepare-journal"))
        return prepareJournal(arguments.at(2), arguments.at(3), arguments.at(4));
    registerSyncFileItemMetaTypes();

    Shape shape;
    if (arguments.size() > 1)
        shape.files = arguments.at(1).toInt();
    if (arguments.size() > 2)
        shape.topFolders = arguments.at(2).toInt();
    if (arguments.size() > 3)
        shape.subFolders = arguments.at(3).toInt();
    const int folders = shape.topFolders * (shape.subFolders + 1);

    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    const QString localRoot = work.filePath(QStringLiteral("local"));
    const QString serverRoot = work.filePath(QStringLiteral("server"));
    const QString journalPath = work.filePath(QStringLiteral("journal.db"));
    QElapsedTimer setUp;
    setUp.start();
    if (!writeTree(localRoot, shape) || !writeTree(serverRoot, shape)) {
        fprintf(stderr, "cannot write the trees in %s\n", qPrintable(work.path()));
        return 1;
    }
    QProcess prepare;
    prepare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    prepare.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--prepare-journal"), serverRoot, localRoot, journalPath });
    if (!prepare.waitForFinished(-1) || prepare.exitCode() != 0) {
        fprintf(stderr, "the journal could not be prepared\n");
        return 1;
    }
    const int records = prepare.readAllStandardOutput().trimmed().toInt();
    Test::TestServerProcess server;
    server.setRoot(serverRoot);
    if (!Bench::startTestServer(server, 600000))
        return 1;
    printf("tree: %d files in %d folders (and the root), journal with %d records; set-up %.1f s\n", shape.files, folders,
        records, setUp.elapsed() / 1000.0);
    fflush(stdout);

    AccountPtr account = Bench::serverAccount(server);
    SyncJournalDb journal(journalPath);
    if (!journal.open())
        return 1;
    ExcludedFiles excludes;

    // One warm-up of each, so that both start with the same cached tree.
    findSeconds(localRoot);
    RunResult warmUp = discover(account, journal, excludes, localRoot);
    if (!warmUp.finished) {
        fprintf(stderr, "discovery failed: %s\n", qPrintable(warmUp.error));
        return 1;
    }

    std::vector<double> findTimes;
    std::vector<double> discoveryTimes;
    RunResult last;
    for (int run = 0; run < 3; ++run) {
        findTimes.push_back(findSeconds(localRoot));
        last = discover(account, journal, excludes, localRoot);
        if (!last.finished) {
            fprintf(stderr, "discovery failed: %s\n", qPrintable(last.error));
            return 1;
        }
        discoveryTimes.push_back(last.seconds);
    }
    const long peakUnchanged = peakResidentKilobytes();
    const double findMedian = median(findTimes);
    const double discoveryMedian = median(discoveryTimes);
    printf("find -printf '%%s %%T@ %%i\\n' > /dev/null: median %.3f s (runs %.3f %.3f %.3f)\n", findMedian, findTimes[0],
        findTimes[1], findTimes[2]);
    printf("unchanged, full local discovery: median %.3f s (runs %.3f %.3f %.3f), %d items, %d not NONE\n", discoveryMedian,
        discoveryTimes[0], discoveryTimes[1], discoveryTimes[2], last.items, last.changed);
    printf("  ratio to find: %.2f (target at most 2.5)\n", discoveryMedian / findMedian);
    printf("  peak resident memory of this process: %.1f MB (target at most 150)\n", peakUnchanged / 1024.0);

    std::vector<double> invalidatedTimes;
    for (int run = 0; run < 3; ++run) {
        journal.forceRemoteDiscoveryNextSync();
        last = discover(account, journal, excludes, localRoot);
        if (!last.finished) {
            fprintf(stderr, "discovery failed: %s\n", qPrintable(last.error));
            return 1;
        }
        invalidatedTimes.push_back(last.seconds);
    }
    printf("every folder's etag invalidated (all folders listed on the server): median %.3f s (runs %.3f %.3f %.3f), "
           "%d items, %d not NONE\n",
        median(invalidatedTimes), invalidatedTimes[0], invalidatedTimes[1], invalidatedTimes[2], last.items, last.changed);
    printf("  peak resident memory of this process after it: %.1f MB\n", peakResidentKilobytes() / 1024.0);
    journal.close();
    return 0;
}
