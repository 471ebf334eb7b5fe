// Exclusion checks per second over generated paths with a realistic list of
// about 40 patterns: the walk's check (traversalPatternMatch) and, for
// comparison, the check without the walk's assumptions (fullPatternMatch).
//
// Usage: benchexclusion [number of paths, default 100000] [rounds, default 5]

#include "excludedfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Patterns of the kind a system list and a user's list hold together.
const char exclusionList[] = R"(# system list
*~
~$*
.~lock.*
~*.tmp
]*.~*
]Icon\r*
].DS_Store
].ds_store
*.textClipping
._*
]Thumbs.db
]photothumb.db
System Volume Information
.*.sw?
.*.*sw?
].TemporaryItems
].Trashes
].DocumentRevisions-V100
].Trash-*
.fseventd
.apdisk
Cache.db
.directory
*.part
*.filepart
*.crdownload
*.kate-swp
*.gnucash.tmp-*
.synkron.*
.sync.ffs_db
.symform
.symform-store
.fuse_hidden*
*.unison
.nfs*
My Saved Places.
\#*#
*.sb-*
# user list
node_modules/
build/
projects/*/cache/
docs/*.bak
]photos/[0-9][0-9][0-9][0-9]/*.xmp
)";

const char *const words[] = { "projects", "docs", "photos", "src", "notes", "music", "archive", "2021", "2022",
    "report", "invoice", "holiday", "draft", "final", "backup", "build", "lib", "data", "cache", "misc" };
const char *const extensions[] = { ".txt", ".pdf", ".jpg", ".png", ".docx", ".cpp", ".h", ".md", ".tmp", ".part",
    ".bak", ".xmp", "", ".odt", ".mp3", ".zip" };

QStringList generatePaths(int count)
{
    QRandomGenerator random(20221216);
    auto pick = [&random](const auto &array) {
        return QString::fromLatin1(array[random.bounded(int(std::size(array)))]);
    };
    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int depth = 1 + random.bounded(6);
        QString path;
        for (int level = 1; level < depth; ++level)
            path += pick(words) + u'/';
        path += pick(words) + u'_' + QString::number(random.bounded(100000)) + pick(extensions);
        paths.append(path);
    }
    return paths;
}

template <typename Check>
double checksPerSecond(const QStringList &paths, int rounds, Check check, qint64 *excluded)
{
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        qint64 count = 0;
        QElapsedTimer timer;
        timer.start();
        for (const QString &path : paths)
            count += check(path) != ExclusionNone;
        const qint64 nanoseconds = timer.nsecsElapsed();
        best = qMax(best, double(paths.size()) * 1e9 / double(qMax<qint64>(nanoseconds, 1)));
        *excluded = count;
    }
    return best;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    if (count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [number of paths] [rounds]\n", argv[0]);
        return 2;
    }

    QTemporaryDir dir;
    QFile list(dir.filePath("sync-exclude.lst"));
    if (!dir.isValid() || !list.open(QIODevice::WriteOnly) || list.write(exclusionList) < 0) {
        std::fprintf(stderr, "cannot write the exclusion list\n");
        return 1;
    }
    list.close();

    ExcludedFiles rules;
    rules.addExcludeFilePath(list.fileName());
    if (!rules.reloadExcludeFiles()) {
        std::fprintf(stderr, "cannot read the exclusion list\n");
        return 1;
    }

    const QStringList paths = generatePaths(count);
    // Directories and files alternate, as in a walk.
    int index = 0;
    auto type = [&index]() { return (index++ & 1) ? ItemTypeDirectory : ItemTypeFile; };

    qint64 excluded = 0;
    const double traversal = checksPerSecond(paths, rounds,
        [&](const QString &path) { return rules.traversalPatternMatch(path, type()); }, &excluded);
    std::printf("traversalPatternMatch: %.0f checks/s over %d paths, best of %d (%lld excluded)\n", traversal, count,
        rounds, excluded);
    const double full = checksPerSecond(paths, rounds,
        [&](const QString &path) { return rules.fullPatternMatch(path, type()); }, &excluded);
    std::printf("fullPatternMatch:      %.0f checks/s over %d paths, best of %d (%lld excluded)\n", full, count, rounds,
        excluded);
    return 0;
}
