/*
 * Translates permission letters to bits and back through one alphabet string, so that parsing and
 * storing agree on the bit of each letter.
 */
#include "remotepermissions.h"

namespace LNT {

namespace {
    // Position in this alphabet is the bit number; the space stands for the not-null bit.
    const char alphabet[] = " WDNVCKRSMmz";
    // Leaves out the terminating NUL, which gives 12: the not-null bit and eleven letters.
    const int alphabetSize = int(sizeof(alphabet)) - 1;

    const int registered = qRegisterMetaType<RemotePermissions>();
}

RemotePermissions RemotePermissions::fromServerString(const QString &value)
{
    RemotePermissions permissions;
    permissions._value = notNullBit;
    for (const QChar character : value) {
        if (character.unicode() >= 0x80 || character == QLatin1Char(' '))
            continue;
        for (int bit = 1; bit < alphabetSize; ++bit) {
            if (alphabet[bit] == character.toLatin1()) {
                // "WD" ends as 1 | 2 | 4 = 7; a repeated letter changes nothing.
                permissions._value |= quint16(1u << bit);
                break;
            }
        }
    }
    return permissions;
}

RemotePermissions RemotePermissions::fromDbValue(const QByteArray &value)
{
    if (value.isEmpty())
        return RemotePermissions();
    return fromServerString(QString::fromUtf8(value));
}

QByteArray RemotePermissions::toDbValue() const
{
    Q_UNUSED(registered);
    if (isNull())
        return QByteArray();
    QByteArray letters;
    for (int bit = 1; bit < alphabetSize; ++bit) {
        if (_value & (1u << bit))
            letters += alphabet[bit];
    }
    // A known value without letters is written as a space, because fromDbValue() would read an
    // empty one back as null.
    if (letters.isEmpty())
        letters = " ";
    return letters;
}

} // namespace LNT
