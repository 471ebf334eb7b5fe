// Exclusion checks per second over generated paths: the walk's check
// (traversalPatternMatch) and, for comparison, the check without the walk's
// assumptions (fullPatternMatch). The rules are the system exclusion list that
// is installed with the program, plus generated patterns of the shapes a
// user's list holds (suffixes, prefixes, silent "]" forms, directory-only and
// full-path "/" forms).
//
// Usage: benchexclusion [number of paths, default 100000] [rounds, default 5]
//                       [system list, default ../Resources/sync-exclude.lst beside the program]

#include "excludedfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const char *const words[] = { "projects", "docs", "photos", "src", "notes", "music", "archive", "2021", "2022",
    "report", "invoice", "holiday", "draft", "final", "backup", "build", "lib", "data", "cache", "misc" };
const char *const extensions[] = { ".txt", ".pdf", ".jpg", ".png", ".docx", ".cpp", ".h", ".md", ".tmp", ".part",
    ".bak", ".xmp", "", ".odt", ".mp3", ".zip" };

// Patterns of each shape, most of which match none of the generated paths, as
// in a real list; the last few name words of the paths, so that some checks
// end in an exclusion.
QByteArray generatedPatterns()
{
    QByteArray list;
    for (int i = 0; i < 8; ++i) {
        const QByteArray number = QByteArray::number(i);
        list += "*.generated" + number + '\n'; // suffix
        list += "generated" + number + "_*\n"; // prefix
        list += "]*.silent" + number + '\n'; // silent suffix
        list += "]silent" + number + "_*\n"; // silent prefix
        list += "scratch" + number + "/\n"; // directory only
        list += "projects/*/generated" + number + "/\n"; // full path, directory only
        list += "docs/*.old" + number + '\n'; // full path
    }
    list += "*.tmp\n*.bak\ndraft_1*\n]*.part\nbuild/\n]cache/\nprojects/*/data/\ndocs/*.xmp\n"
            "]photos/[0-9][0-9][0-9][0-9]/*.jpg\n";
    return list;
}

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
    const QString systemList = argc > 3
        ? QString::fromLocal8Bit(argv[3])
        : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../Resources/sync-exclude.lst"));
    if (count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [number of paths] [rounds] [system list]\n", argv[0]);
        return 2;
    }
    if (!QFile::exists(systemList)) {
        std::fprintf(stderr, "no system exclusion list at %s\n", qPrintable(systemList));
        return 1;
    }

    QTemporaryDir dir;
    QFile userList(dir.filePath("user-exclude.lst"));
    if (!dir.isValid() || !userList.open(QIODevice::WriteOnly) || userList.write(generatedPatterns()) < 0) {
        std::fprintf(stderr, "cannot write the generated exclusion list\n");
        return 1;
    }
    userList.close();

    ExcludedFiles rules;
    rules.addExcludeFilePath(systemList);
    rules.addExcludeFilePath(userList.fileName());
    if (!rules.reloadExcludeFiles()) {
        std::fprintf(stderr, "cannot read the exclusion lists\n");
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
