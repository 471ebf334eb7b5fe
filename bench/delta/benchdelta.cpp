// The delta engine over a generated file with 1 MiB blocks: control-file
// generation beside `sha1sum`, and seeding a delta state in write mode from an
// identical copy and from a copy with one byte inserted near the start, and in
// scan mode from the identical copy, beside `md5sum` (a read and a hash of the
// same bytes). Prints MB/s (10^6 bytes per second) and CPU seconds, the best of
// two rounds each; the file is read once beforehand so that every figure starts
// from the page cache. Seeding in write mode also writes the found blocks into a
// new output file.
//
// Usage: benchdelta [size in MiB, default 1024]

#include "benchsupport.h"
#include "zsync.h"
#include "zsyncfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr size_t blockSize = 1024 * 1024;

struct Figure
{
    double megabytesPerSecond = 0;
    double cpu = 0;
};

// The best of two rounds: the first write of a fresh file on a virtual machine
// can pay for the host backing new memory, which is no property of the code.
template <typename Run>
Figure measure(qint64 bytes, int who, Run run)
{
    Figure best;
    for (int round = 0; round < 2; ++round) {
        const double cpuBefore = LNT::Bench::cpuSeconds(who);
        QElapsedTimer timer;
        timer.start();
        run();
        const qint64 nanoseconds = timer.nsecsElapsed();
        const Figure figure {nanoseconds > 0 ? double(bytes) * 1000.0 / double(nanoseconds) : 0.0, LNT::Bench::cpuSeconds(who) - cpuBefore};
        if (figure.megabytesPerSecond > best.megabytesPerSecond)
            best = figure;
    }
    return best;
}

Figure measureTool(const QString &tool, const QString &path, qint64 bytes)
{
    return measure(bytes, RUSAGE_CHILDREN, [&] {
        QProcess process;
        process.start(tool, {path});
        process.waitForFinished(-1);
    });
}

void readOnce(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QByteArray buffer(8 << 20, Qt::Uninitialized);
    while (file.read(buffer.data(), buffer.size()) > 0) {
    }
}

bool writeControlFile(const QString &input, const QString &output)
{
    FILE *in = fopen(QFile::encodeName(input).constData(), "rb");
    FILE *sums = tmpfile();
    FILE *out = fopen(QFile::encodeName(output).constData(), "wb");
    zsyncfile_state_s *state = zsyncfile_init(blockSize);
    const bool ok = in && sums && out && zsyncfile_read_stream_write_blocksums(in, sums, 1, state) == 0
        && zsyncfile_write(out, sums, 8, 16, nullptr, -1, nullptr, 0, nullptr, 0, state) == 0;
    zsyncfile_finish(&state);
    for (FILE *f : {in, sums, out}) {
        if (f)
            fclose(f);
    }
    return ok;
}

// Seeds a fresh delta state from `local`; the number of blocks still missing.
int seed(const QString &control, const QString &local, const QString &output, int scan)
{
    FILE *controlStream = fopen(QFile::encodeName(control).constData(), "rb");
    zsync_state *zs = zsync_begin(controlStream, QFile::encodeName(output).constData());
    fclose(controlStream);
    if (!zs)
        return -1;
    FILE *in = fopen(QFile::encodeName(local).constData(), "rb");
    zsync_submit_source_file(zs, in, 0, scan);
    fclose(in);
    const int missing = rcksum_blocks_todo(zs->rs);
    zsync_end(zs);
    QFile::remove(output);
    return missing;
}

void print(const char *name, const Figure &figure, const char *note = "")
{
    printf("%-44s %9.1f MB/s %8.2f s CPU  %s\n", name, figure.megabytesPerSecond, figure.cpu, note);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024) << 20;
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    const QString inserted = dir.filePath(QStringLiteral("inserted"));
    const QString control = dir.filePath(QStringLiteral("target.zsync"));
    const QString output = dir.filePath(QStringLiteral("output"));
    // On disk before anything is measured: otherwise the first writer measured
    // waits for these pages to be written back.
    if (!LNT::Bench::generateFile(target, size, -1, LNT::Bench::Durability::Synced)
        || !LNT::Bench::generateFile(inserted, size, 1000, LNT::Bench::Durability::Synced)) {
        fprintf(stderr, "cannot write the test files in %s\n", qPrintable(dir.path()));
        return 1;
    }
    printf("file: %lld MiB, blocks of %zu bytes\n", size >> 20, blockSize);
    readOnce(target);

    print("sha1sum", measureTool(QStringLiteral("sha1sum"), target, size));
    bool written = false;
    print("control file generation", measure(size, RUSAGE_SELF, [&] { written = writeControlFile(target, control); }));
    if (!written) {
        fprintf(stderr, "control file generation failed\n");
        return 1;
    }

    readOnce(target);
    print("md5sum", measureTool(QStringLiteral("md5sum"), target, size));
    int missing = 0;
    const Figure identical = measure(size, RUSAGE_SELF, [&] { missing = seed(control, target, output, 0); });
    print("write-mode seeding, identical copy", identical, qPrintable(QStringLiteral("%1 blocks missing").arg(missing)));
    readOnce(inserted);
    const Figure shifted = measure(size, RUSAGE_SELF, [&] { missing = seed(control, inserted, output, 0); });
    print("write-mode seeding, one byte inserted", shifted, qPrintable(QStringLiteral("%1 blocks missing").arg(missing)));
    readOnce(target);
    const Figure scanned = measure(size, RUSAGE_SELF, [&] { missing = seed(control, target, output, 1); });
    print("scan-mode seeding, identical copy", scanned, qPrintable(QStringLiteral("%1 blocks missing").arg(missing)));
    return 0;
}
