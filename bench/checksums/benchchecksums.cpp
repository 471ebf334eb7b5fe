// Checksum throughput over a generated file, beside the coreutils tools on the
// same file in the same run. Prints MB/s (10^6 bytes per second); the best of
// a few rounds counts, after one untimed pass has put the file in the page cache.
// The column "bare" is the algorithm alone over content already in memory (at
// most 256 MiB of it): the ceiling that no reading loop can pass.
//
// Usage: benchchecksums [size in MiB, default 1024] [rounds, default 2]

#include "checksums.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

#include <zlib.h>

using namespace LNT;

namespace {

bool generateFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Incompressible content that no tool can shortcut.
    QByteArray block(4 << 20, Qt::Uninitialized);
    quint64 state = 0x9E3779B97F4A7C15ull;
    for (qint64 written = 0; written < size;) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (qsizetype i = 0; i < block.size() / qsizetype(sizeof(quint64)); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        const qint64 chunk = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), chunk) != chunk)
            return false;
        written += chunk;
    }
    return file.flush();
}

double megabytesPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return nanoseconds > 0 ? double(bytes) * 1000.0 / double(nanoseconds) : 0.0;
}

// Best throughput of `rounds` runs of `run`, which returns the checksum text.
template <typename Run>
double measure(int rounds, qint64 size, Run run, QByteArray *checksum)
{
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        *checksum = run();
        best = qMax(best, megabytesPerSecond(size, timer.nsecsElapsed()));
    }
    return best;
}

// The algorithm of the type over content in memory, with no device in between.
QByteArray bareChecksum(const QByteArray &type, const QByteArray &content)
{
    if (type == checksumTypeAdler32) {
        uLong adler = adler32(0L, Z_NULL, 0);
        for (qsizetype offset = 0; offset < content.size(); offset += 1 << 30) {
            const qsizetype length = qMin<qsizetype>(1 << 30, content.size() - offset);
            adler = adler32(adler, reinterpret_cast<const Bytef *>(content.constData() + offset), uInt(length));
        }
        return QByteArray::number(quint64(adler), 16);
    }
    const QCryptographicHash::Algorithm algorithm = type == checksumTypeMd5 ? QCryptographicHash::Md5
        : type == checksumTypeSha1                                          ? QCryptographicHash::Sha1
        : type == checksumTypeSha256                                        ? QCryptographicHash::Sha256
                                                                            : QCryptographicHash::Sha3_256;
    return QCryptographicHash::hash(content, algorithm).toHex();
}

QByteArray runTool(const QString &tool, const QString &path)
{
    QProcess process;
    process.start(tool, { path });
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput().split(' ').value(0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 2;
    if (sizeMiB <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [size in MiB] [rounds]\n", argv[0]);
        return 2;
    }
    const qint64 size = sizeMiB << 20;

    QTemporaryDir dir; // per user, mode 0700, removed with its file on exit
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary directory\n");
        return 1;
    }
    const QString path = dir.filePath("checksum-bench.bin");
    if (!generateFile(path, size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    // Warm the page cache so that every contender reads from memory.
    ComputeChecksum::computeNowOnFile(path, checksumTypeAdler32);

    struct Contender {
        const char *type;
        const char *tool; // coreutils tool for the same algorithm, if any
    };
    const Contender contenders[] = {
        { checksumTypeMd5, "md5sum" },
        { checksumTypeSha1, "sha1sum" },
        { checksumTypeSha256, "sha256sum" },
        { checksumTypeSha3_256, nullptr },
        { checksumTypeAdler32, nullptr },
    };

    QByteArray inMemory;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
            return 1;
        }
        inMemory = file.read(qMin<qint64>(size, qint64(256) << 20));
    }

    std::printf("checksum throughput over %lld MiB, best of %d (MB/s)\n", sizeMiB, rounds);
    std::printf("%-10s %10s %10s %8s %12s %10s %8s\n", "type", "ours", "bare", "ratio", "coreutils", "tool",
        "ratio");
    bool allAgree = true;
    for (const Contender &contender : contenders) {
        QByteArray ours;
        const double oursRate = measure(rounds, size, [&] {
            return ComputeChecksum::computeNowOnFile(path, contender.type);
        }, &ours);
        QByteArray bare;
        const double bareRate = measure(rounds, inMemory.size(), [&] {
            return bareChecksum(contender.type, inMemory);
        }, &bare);
        std::printf("%-10s %10.0f %10.0f %7.0f%%", contender.type, oursRate, bareRate,
            bareRate > 0 ? 100.0 * oursRate / bareRate : 0.0);
        if (!contender.tool) {
            std::printf(" %12s %10s %8s\n", "-", "-", "-");
            continue;
        }
        QByteArray theirs;
        const double toolRate = measure(rounds, size, [&] { return runTool(contender.tool, path); }, &theirs);
        const bool agree = ours == theirs;
        allAgree = allAgree && agree;
        std::printf(" %12.0f %10s %7.0f%%%s\n", toolRate, contender.tool,
            toolRate > 0 ? 100.0 * oursRate / toolRate : 0.0, agree ? "" : "  RESULTS DIFFER");
    }
    return allAgree ? 0 : 1;
}
