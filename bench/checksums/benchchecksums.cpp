// Checksum throughput over a generated file, beside "openssl dgst" (the
// reference for what this machine can do) and the coreutils tools on the same
// file in the same run. Prints MB/s (10^6 bytes per second); the best of a few
// rounds counts, after one untimed pass has put the file in the page cache.
// Each round runs every contender of a type once in turn, so that a busy
// moment of a shared machine does not fall on one contender alone.
//
// Usage: benchchecksums [size in MiB, default 1024] [rounds, default 3]

#include "benchsupport.h"
#include "checksums.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

using namespace LNT;

namespace {

double megabytesPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return nanoseconds > 0 ? double(bytes) * 1000.0 / double(nanoseconds) : 0.0;
}

// The first word of a tool's output: the checksum of "md5sum", "openssl dgst -r"
// and their kin. Null when the tool cannot be run or fails.
QByteArray runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput().split(' ').value(0).trimmed();
}

// One way of computing a type's checksum of the file, with its best rate.
struct Contender {
    std::function<QByteArray()> run;
    double bestRate = 0;
    QByteArray checksum;
    bool available = true;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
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
    if (!Bench::generateFile(path, size, -1, Bench::Durability::Flushed)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    // Warm the page cache so that every contender reads from memory.
    ComputeChecksum::computeNowOnFile(path, checksumTypeAdler32);

    struct Type {
        const char *name;
        const char *openSslName; // argument of "openssl dgst -<name>", if it has one
        const char *coreutilsTool; // coreutils tool for the same algorithm, if any
    };
    const Type types[] = {
        { checksumTypeMd5, "md5", "md5sum" },
        { checksumTypeSha1, "sha1", "sha1sum" },
        { checksumTypeSha256, "sha256", "sha256sum" },
        { checksumTypeSha3_256, "sha3-256", nullptr },
        { checksumTypeAdler32, nullptr, nullptr },
    };

    std::printf("checksum throughput over %lld MiB, best of %d (MB/s)\n", sizeMiB, rounds);
    std::printf("%-10s %10s %10s %10s %12s %10s\n", "type", "ours", "openssl", "of openssl", "coreutils", "tool");
    bool allAgree = true;
    for (const Type &type : types) {
        Contender ours;
        ours.run = [&] { return ComputeChecksum::computeNowOnFile(path, type.name); };
        Contender openSsl;
        openSsl.available = type.openSslName != nullptr;
        openSsl.run = [&] {
            return runTool(QStringLiteral("openssl"),
                { QStringLiteral("dgst"), QLatin1Char('-') + QLatin1String(type.openSslName), QStringLiteral("-r"), path });
        };
        Contender coreutils;
        coreutils.available = type.coreutilsTool != nullptr;
        coreutils.run = [&] { return runTool(QString::fromLatin1(type.coreutilsTool), { path }); };

        Contender *const contenders[] = { &ours, &openSsl, &coreutils };
        for (int round = 0; round < rounds; ++round) {
            for (Contender *contender : contenders) {
                if (!contender->available)
                    continue;
                QElapsedTimer timer;
                timer.start();
                contender->checksum = contender->run();
                // A run that fails is quick and proves nothing about speed.
                if (!contender->checksum.isEmpty())
                    contender->bestRate = qMax(contender->bestRate, megabytesPerSecond(size, timer.nsecsElapsed()));
            }
        }

        const auto rate = [](const Contender &contender) {
            return contender.available ? QByteArray::number(contender.bestRate, 'f', 0) : QByteArray("-");
        };
        const QByteArray ofOpenSsl = openSsl.available && openSsl.bestRate > 0
            ? QByteArray::number(100.0 * ours.bestRate / openSsl.bestRate, 'f', 0) + '%'
            : QByteArray("-");
        bool agree = !ours.checksum.isEmpty();
        for (const Contender *contender : { &openSsl, &coreutils })
            agree = agree && (!contender->available || contender->checksum == ours.checksum);
        allAgree = allAgree && agree;
        std::printf("%-10s %10s %10s %10s %12s %10s%s\n", type.name, rate(ours).constData(), rate(openSsl).constData(),
            ofOpenSsl.constData(), rate(coreutils).constData(), type.coreutilsTool ? type.coreutilsTool : "-",
            agree ? "" : "  RESULTS DIFFER");
    }
    return allAgree ? 0 : 1;
}
