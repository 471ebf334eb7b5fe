// Lists a generated tree with the local directory functions, as discovery
// does (one directory at a time, every entry through the mode without
// placeholders), and times it beside find(1) printing size, modification time
// and inode of every entry of the same tree.
//
// Usage: benchvio [files] [folder]   (defaults: 100000 files, a temporary folder)

#include "tidel_vio_local.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const int filesPerFolder = 1000;

bool generateTree(const QString &root, int files)
{
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QStringLiteral("/folder%1").arg(i / filesPerFolder, 4, 10, QLatin1Char('0'));
        if (i % filesPerFolder == 0 && !QDir().mkpath(folder))
            return false;
        QFile file(folder + QStringLiteral("/file-%1.dat").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(i)) < 0)
            return false;
    }
    return true;
}

/// Lists the tree below root; the number of entries seen.
qint64 listTree(const QString &root, LNT::Vfs *vfs)
{
    qint64 entries = 0;
    QStringList pending { root };
    while (!pending.isEmpty()) {
        const QString folder = pending.takeLast();
        tidel_vio_handle_t *handle = tidel_vio_local_opendir(folder);
        if (!handle)
            continue;
        while (auto entry = tidel_vio_local_readdir(handle, vfs)) {
            ++entries;
            if (entry->type == ItemTypeDirectory)
                pending.append(folder + QLatin1Char('/') + QString::fromUtf8(entry->name));
        }
        tidel_vio_local_closedir(handle);
    }
    return entries;
}

double runFind(const QString &root)
{
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    find.start(QStringLiteral("find"), { root, QStringLiteral("-printf"), QStringLiteral("%s %T@ %i\\n") });
    find.waitForFinished(-1);
    return timer.nsecsElapsed() / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int files = arguments.size() > 1 ? arguments.at(1).toInt() : 100000;

    QTemporaryDir temporary;
    const QString root = arguments.size() > 2 ? arguments.at(2) : temporary.path();
    QTextStream out(stdout);
    QElapsedTimer timer;
    timer.start();
    if (!generateTree(root, files)) {
        out << "could not generate the tree in " << root << Qt::endl;
        return 1;
    }
    out << "generated " << files << " files in " << (files + filesPerFolder - 1) / filesPerFolder << " folders in "
        << timer.elapsed() << " ms" << Qt::endl;

    LNT::VfsOff vfs(nullptr);
    // Warm the caches for both, then alternate so both see the same state.
    runFind(root);
    const qint64 entries = listTree(root, &vfs);
    std::vector<double> vioTimes;
    std::vector<double> findTimes;
    for (int round = 0; round < 7; ++round) {
        timer.restart();
        listTree(root, &vfs);
        vioTimes.push_back(timer.nsecsElapsed() / 1e6);
        findTimes.push_back(runFind(root));
    }
    const double vio = median(vioTimes);
    const double find = median(findTimes);
    out << "entries listed: " << entries << Qt::endl;
    out << QStringLiteral("vio listing: %1 ms (median of 7)").arg(vio, 0, 'f', 1) << Qt::endl;
    out << QStringLiteral("find -printf '%s %T@ %i\\n': %1 ms (median of 7)").arg(find, 0, 'f', 1) << Qt::endl;
    out << QStringLiteral("vio speed relative to find: %1 %").arg(100.0 * find / vio, 0, 'f', 0) << Qt::endl;
    return 0;
}
