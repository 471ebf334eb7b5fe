#pragma once

// The permission letters the server reports for a file or directory, as a set
// of bits. It keeps three states apart: null (the server reported nothing),
// known without any permission, and a set of letters; the journal stores them
// as "", " " and the letters.

#include "tidellib.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace LNT {

class TIDEL_EXPORT RemotePermissions
{
public:
    /// Bit numbers; bit 0 marks a known (not-null) value.
    enum Permissions {
        PermWrite = 1, // W
        PermDelete = 2, // D
        PermRename = 3, // N
        PermMove = 4, // V
        PermAddFile = 5, // C
        PermAddSubfolder = 6, // K
        PermReshare = 7, // R
        PermShared = 8, // S
        PermMounted = 9, // M
        PermMountedBelow = 10, // m
        PermLetterZ = 11, // z
    };

    /// The null value: no permissions reported.
    RemotePermissions() = default;

    /// From the server's text: known, with the bit of every alphabet letter in
    /// it; other characters are ignored.
    static RemotePermissions fromServerString(const QString &value);

    /// From the journal's stored form: empty is null, anything else as fromServerString.
    static RemotePermissions fromDbValue(const QByteArray &value);

    /// Empty for null, " " for no letter, else the letters in alphabet order (WDNVCKRSMmz).
    QByteArray toDbValue() const;
    QByteArray toString() const { return toDbValue(); }

    bool isNull() const { return !(_value & notNullBit); }
    bool hasPermission(Permissions permission) const { return _value & (1u << permission); }
    /// Setting a permission makes the value known.
    void setPermission(Permissions permission) { _value |= quint16((1u << permission) | notNullBit); }
    void unsetPermission(Permissions permission) { _value &= quint16(~(1u << permission)); }

    /// The bits as stored: bit 0 not-null, bits 1 to 11 the letters.
    quint16 value() const { return _value; }
    /// The value whose `value()` is `bits`, for forms that carry the bits.
    static RemotePermissions fromValue(quint16 bits)
    {
        RemotePermissions permissions;
        permissions._value = bits;
        return permissions;
    }

    friend bool operator==(RemotePermissions a, RemotePermissions b) { return a._value == b._value; }
    friend bool operator!=(RemotePermissions a, RemotePermissions b) { return a._value != b._value; }

private:
    static constexpr quint16 notNullBit = 1;
    quint16 _value = 0;
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::RemotePermissions)
