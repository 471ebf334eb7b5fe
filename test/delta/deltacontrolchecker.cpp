/*
 * Splits a control file into text header and binary records, then checks both against the content
 * they describe. firstDifference drives the work: it runs parse, compares the header fields, and
 * only then walks the records block by block, recomputing each block's sums. The header checks
 * come first because the block arithmetic depends on their values. No state is kept between calls,
 * and failures travel as text, with an empty string meaning success.
 */
#include "deltacontrolchecker.h"

#include <QCryptographicHash>

namespace {

void appendBigEndian(QByteArray &out, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xff));
}

} // namespace

DeltaControlChecker::Parsed DeltaControlChecker::parse(const QByteArray &control)
{
    Parsed parsed;
    qsizetype position = 0;
    for (;;) {
        const qsizetype newline = control.indexOf('\n', position);
        if (newline < 0) {
            parsed.error = QStringLiteral("the header does not end with an empty line");
            return parsed;
        }
        const QByteArray line = control.mid(position, newline - position);
        // Moves past the newline before the empty-line test, so that on leaving the loop position
        // is the first record byte. Record bytes that happen to equal a newline are therefore
        // never read as header lines.
        position = newline + 1;
        if (line.isEmpty())
            break;
        const qsizetype separator = line.indexOf(": ");
        // Zero is refused too, since a line starting with the separator has an empty tag.
        if (separator <= 0) {
            parsed.error = QStringLiteral("header line without \": \": %1").arg(QString::fromLatin1(line));
            return parsed;
        }
        const QByteArray tag = line.left(separator);
        const QByteArray value = line.mid(separator + 2);
        parsed.header.append({tag, value});
        if (tag == "Blocksize")
            parsed.blocksize = value.toLongLong();
        else if (tag == "Length")
            parsed.length = value.toLongLong();
        else if (tag == "SHA-1")
            parsed.sha1Hex = value;
        else if (tag == "Hash-Lengths") {
            const QList<QByteArray> parts = value.split(',');
            // With any other number of parts the defaults of 4 and 16 bytes stay in force.
            if (parts.size() == 3) {
                parsed.rollingBytes = parts[1].toInt();
                parsed.strongBytes = parts[2].toInt();
            }
        }
    }
    parsed.records = control.mid(position);
    return parsed;
}

QByteArray DeltaControlChecker::rollingSumBytes(const QByteArray &block, qint64 blocksize)
{
    quint32 a = 0;
    quint32 b = 0;
    for (qint64 i = 0; i < blocksize; ++i) {
        const quint32 byte = i < block.size() ? quint8(block[i]) : 0;
        a += byte;
        // The first byte weighs blocksize and the last weighs 1; both sums wrap modulo 2^32. For
        // bytes 1, 2, 3, 4 and blocksize 4, a is 10 and b is 4+6+6+4 = 20.
        b += quint32(blocksize - i) * byte;
    }
    QByteArray out;
    appendBigEndian(out, a);
    appendBigEndian(out, b);
    return out;
}

QString DeltaControlChecker::firstDifference(const QByteArray &control, const QByteArray &content)
{
    const Parsed parsed = parse(control);
    if (!parsed.error.isEmpty())
        return parsed.error;
    if (parsed.header.isEmpty() || parsed.header.first() != QPair<QByteArray, QByteArray>("zsync", "0.6.3"))
        return QStringLiteral("the first line is not \"zsync: 0.6.3\"");
    // A header without Length leaves -1, which matches no content, not even an empty one.
    if (parsed.length != content.size())
        return QStringLiteral("Length %1, file %2 bytes").arg(parsed.length).arg(content.size());
    // Must precede the division by blocksize below.
    if (parsed.blocksize <= 0)
        return QStringLiteral("no usable Blocksize");
    const QByteArray sha1 = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    if (parsed.sha1Hex != sha1)
        return QStringLiteral("SHA-1 %1, file %2").arg(QString::fromLatin1(parsed.sha1Hex), QString::fromLatin1(sha1));

    // Rounds up: 5000 bytes in blocks of 2048 give 3, the last holding 904 bytes. Empty content
    // gives 0, so the record area must be empty.
    const qint64 blocks = (content.size() + parsed.blocksize - 1) / parsed.blocksize;
    const int recordSize = parsed.rollingBytes + parsed.strongBytes;
    if (parsed.records.size() != blocks * recordSize)
        return QStringLiteral("record area of %1 bytes, expected %2 blocks of %3").arg(parsed.records.size()).arg(blocks).arg(recordSize);
    for (qint64 block = 0; block < blocks; ++block) {
        QByteArray data = content.mid(block * parsed.blocksize, parsed.blocksize);
        data.append(QByteArray(parsed.blocksize - data.size(), '\0'));
        const QByteArray record = parsed.records.mid(block * recordSize, recordSize);
        // Shortened rolling sums keep their tail: 4 bytes leave just b. The MD4 below keeps its
        // head instead.
        const QByteArray rolling = rollingSumBytes(data, parsed.blocksize).right(parsed.rollingBytes);
        if (record.left(parsed.rollingBytes) != rolling)
            return QStringLiteral("block %1: rolling sum %2, computed %3").arg(block)
                .arg(QString::fromLatin1(record.left(parsed.rollingBytes).toHex()), QString::fromLatin1(rolling.toHex()));
        const QByteArray strong = QCryptographicHash::hash(data, QCryptographicHash::Md4).left(parsed.strongBytes);
        if (record.mid(parsed.rollingBytes) != strong)
            return QStringLiteral("block %1: MD4 %2, computed %3").arg(block)
                .arg(QString::fromLatin1(record.mid(parsed.rollingBytes).toHex()), QString::fromLatin1(strong.toHex()));
    }
    return {};
}

bool DeltaControlChecker::occursIn(const QByteArray &haystack, const QByteArray &needle)
{
    // An empty needle matches at once; one longer than the haystack never enters the loop.
    for (qsizetype start = 0; start + needle.size() <= haystack.size(); ++start) {
        if (memcmp(haystack.constData() + start, needle.constData(), size_t(needle.size())) == 0)
            return true;
    }
    return false;
}
