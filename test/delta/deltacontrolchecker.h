#pragma once

// An independent reading of delta control files, for tests: it parses a control
// file on its own, recomputes every block's rolling sum and MD4 from scratch (no
// rolling update, no buckets) and the whole file's SHA-1, and names the first
// place where the control file and the file it describes disagree. It shares no
// code with the sync library's delta engine.

#include <QByteArray>
#include <QList>
#include <QString>

class DeltaControlChecker
{
public:
    struct Parsed
    {
        QList<QPair<QByteArray, QByteArray>> header; // tag, value, in file order
        qint64 blocksize = 0;
        qint64 length = -1;
        int rollingBytes = 4;
        int strongBytes = 16;
        QByteArray sha1Hex;
        QByteArray records;
        QString error; // empty when the file could be split into header and records
    };

    /// Splits a control file into its header and record area.
    static Parsed parse(const QByteArray &control);

    /// The first difference between `control` and the file `content` it should
    /// describe, in words; empty when they agree.
    static QString firstDifference(const QByteArray &control, const QByteArray &content);

    /// The 8 rolling-sum bytes of one block (`a` then `b`, big-endian), summed from
    /// scratch over the block padded with zeros to `blocksize`.
    static QByteArray rollingSumBytes(const QByteArray &block, qint64 blocksize);

    /// Whether `needle` occurs byte for byte somewhere in `haystack` (brute force).
    static bool occursIn(const QByteArray &haystack, const QByteArray &needle);
};
