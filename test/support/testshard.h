#pragma once

#include <QByteArray>
#include <QtGlobal>

/// Splits the cases of one long test program over several CTest entries that
/// run side by side. Each entry sets LANTERNA_TEST_SHARD to "index/count"
/// (index from 1); a case belongs to one shard, chosen by its function's
/// name, so every row of a data-driven case runs in the same shard. Without
/// the variable every case runs here.
namespace TestShard {

/// True when the case named `functionName` runs in this process.
inline bool runsHere(const char *functionName)
{
    const QByteArray shard = qgetenv("LANTERNA_TEST_SHARD");
    const qsizetype slash = shard.indexOf('/');
    if (slash <= 0)
        return true;
    bool indexOk = false;
    bool countOk = false;
    const uint index = shard.left(slash).toUInt(&indexOk);
    const uint count = shard.mid(slash + 1).toUInt(&countOk);
    if (!indexOk || !countOk || count == 0 || index == 0 || index > count)
        qFatal("LANTERNA_TEST_SHARD must be \"index/count\" with 1 <= index <= count, not \"%s\"", shard.constData());
    // FNV-1a: the same case lands in the same shard on every machine and run.
    quint32 hash = 2166136261u;
    for (const char *c = functionName; *c; ++c) {
        hash ^= quint8(*c);
        hash *= 16777619u;
    }
    return hash % count == index - 1;
}

} // namespace TestShard
