// File records of a journal the size of a large sync folder: writes inside one
// transaction (as propagation does between two commit points), single lookups
// by path (as discovery does) and the walks over the tree. Each round uses a
// fresh journal; the figures are the medians of the rounds.
//
// Usage: benchjournalrecords [records] [rounds]   (defaults: 100000, 5)

#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using namespace LNT;

namespace {

const int filesPerFolder = 100;

QByteArray folderPath(int folder)
{
    // Folders of 100 files, in groups of 100 folders.
    return "group" + QByteArray::number(folder / 100) + "/folder" + QByteArray::number(folder);
}

SyncJournalFileRecord makeRecord(int i)
{
    SyncJournalFileRecord record;
    record._path = folderPath(i / filesPerFolder) + "/file-" + QByteArray::number(i) + ".dat";
    record._type = ItemTypeFile;
    record._inode = quint64(1000 + i);
    record._modtime = 1700000000 + i;
    record._creationTime = 1600000000;
    record._etag = "5f0b1c2d3e4f" + QByteArray::number(i);
    record._fileId = QByteArray::number(100000000 + i) + "ocabcdef";
    record._fileSize = 4096 + i;
    record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVR"));
    record._checksumHeader = "SHA1:2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
    return record;
}

enum Figure { NewRows, ReplacedRows, RandomLookups, FolderLookups, WalkAll, ListAll, FigureCount };

// One round on a fresh journal: the elapsed nanoseconds of each figure; empty on failure.
std::vector<qint64> runRound(const QString &dbPath, std::vector<SyncJournalFileRecord> records)
{
    SyncJournalDb journal(dbPath);
    if (!journal.open())
        return {};
    const int count = int(records.size());
    std::vector<qint64> ns(FigureCount);
    QElapsedTimer timer;

    timer.start();
    journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    for (const auto &record : records) {
        if (!journal.setFileRecord(record))
            return {};
    }
    journal.commit(QStringLiteral("bench"), false);
    ns[NewRows] = timer.nsecsElapsed();

    // Replacing every record, as a run that saw every file change does.
    for (auto &record : records)
        record._modtime += 1;
    timer.restart();
    journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    for (const auto &record : records)
        journal.setFileRecord(record);
    journal.commit(QStringLiteral("bench"), false);
    ns[ReplacedRows] = timer.nsecsElapsed();

    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));

    int found = 0;
    SyncJournalFileRecord record;
    timer.restart();
    for (const size_t i : order) {
        journal.getFileRecord(records[i]._path, &record);
        found += record.isValid() ? 1 : 0;
    }
    ns[RandomLookups] = timer.nsecsElapsed();

    timer.restart();
    for (const auto &written : records) {
        journal.getFileRecord(written._path, &record);
        found += record.isValid() ? 1 : 0;
    }
    ns[FolderLookups] = timer.nsecsElapsed();

    int walked = 0;
    timer.restart();
    journal.getFilesBelowPath(QByteArray(), [&walked](const SyncJournalFileRecord &) { ++walked; });
    ns[WalkAll] = timer.nsecsElapsed();

    int listed = 0;
    const int folders = count / filesPerFolder;
    timer.restart();
    for (int folder = 0; folder < folders; ++folder)
        journal.listFilesInPath(folderPath(folder), [&listed](const SyncJournalFileRecord &) { ++listed; });
    ns[ListAll] = timer.nsecsElapsed();

    if (found != 2 * count || walked != count || listed != folders * filesPerFolder) {
        std::fprintf(stderr, "wrong counts: found %d, walked %d, listed %d of %d\n", found, walked, listed, count);
        return {};
    }
    return ns;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Every write logs a line at info level; a sync run sends them to its log
    // file, the figures here are about the database.
    QLoggingCategory::setFilterRules(QStringLiteral("common.database.info=false"));

    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    QTemporaryDir dir;
    if (!dir.isValid() || count < filesPerFolder || rounds <= 0) {
        std::fprintf(stderr, "no temporary folder, or bad record or round count\n");
        return 1;
    }

    std::vector<SyncJournalFileRecord> records;
    records.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        records.push_back(makeRecord(i));

    std::vector<std::vector<qint64>> figures(FigureCount);
    for (int round = 0; round < rounds; ++round) {
        const auto ns = runRound(dir.filePath(QStringLiteral(".sync_bench%1.db").arg(round)), records);
        if (ns.empty()) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        for (int figure = 0; figure < FigureCount; ++figure)
            figures[size_t(figure)].push_back(ns[size_t(figure)]);
    }
    const auto median = [&](Figure figure) {
        auto values = figures[size_t(figure)];
        std::sort(values.begin(), values.end());
        return double(values[values.size() / 2]);
    };
    const auto perSecond = [&](Figure figure) { return double(count) * 1e9 / median(figure); };

    std::printf("journal of %d file records, median of %d rounds\n", count, rounds);
    std::printf("setFileRecord, new rows, one transaction:       %9.0f writes/s\n", perSecond(NewRows));
    std::printf("setFileRecord, replacing rows, one transaction: %9.0f writes/s\n", perSecond(ReplacedRows));
    std::printf("getFileRecord, random order:                    %9.0f lookups/s\n", perSecond(RandomLookups));
    std::printf("getFileRecord, folder by folder:                %9.0f lookups/s\n", perSecond(FolderLookups));
    std::printf("getFilesBelowPath over the whole tree:          %9.1f ms\n", median(WalkAll) / 1e6);
    std::printf("listFilesInPath of all %d folders:            %9.1f ms\n", count / filesPerFolder, median(ListAll) / 1e6);
    return 0;
}
