#pragma once

#include <QHash>
#include <QPair>
#include <QString>

namespace LNT {

/// Reads login data from a netrc file in its conventional format: "machine",
/// "login" and "password" entries and one "default" entry. Tokens are separated
/// by blanks, tabs and line ends (LF or CR LF); a "#" at the start of a token
/// begins a comment that runs to the end of the line; a token in double quotes
/// may hold blanks, with backslash escapes inside; a "macdef" body is skipped up
/// to the next empty line; other keys are skipped together with their value.
class NetrcParser
{
public:
    /// Login name and password.
    using NetrcLogin = QPair<QString, QString>;

    /// An empty path selects the user's "~/.netrc".
    explicit NetrcParser(const QString &file = QString());

    /// Reads the file. False when it cannot be read, when it ends with a key that
    /// lacks its value or inside a quoted token, or when it holds neither a host
    /// entry nor a default login with a login name or password; entries read
    /// before an error are kept.
    bool parse();
    /// The entry of this host (host names compared without regard to case), else
    /// the default login. A field the entry does not have is empty.
    NetrcLogin find(const QString &host) const;
    /// Whether the last parse() stopped at an error in the file: a key without
    /// its value at the end, or a quoted token that is not closed.
    bool brokeOff() const { return _brokeOff; }
    /// Whether the last parse() found macros ("macdef") and no "machine" nor
    /// "default" entry at all: a file for ftp's macros only.
    bool holdsOnlyMacros() const { return _sawMacro && !_sawEntry; }
    /// Whether the file has an entry of its own for `host` (compared without
    /// regard to case), rather than leaving it to the default login.
    bool hasEntryFor(const QString &host) const { return _entries.contains(host.toLower()); }

    /// Stores the pending entry (as the default login when `isDefault`; a host
    /// entry needs a machine and a login name or password; a later entry for a
    /// host replaces an earlier one) and clears all three arguments.
    void tryAddEntryAndClear(QString &machine, NetrcLogin &login, bool &isDefault);

    static const QString defaultKeyword;
    static const QString machineKeyword;
    static const QString loginKeyword;
    static const QString passwordKeyword;
    static const QString macdefKeyword;

private:
    QHash<QString, NetrcLogin> _entries;
    NetrcLogin _default;
    QString _netrcLocation;
    bool _brokeOff = false;
    bool _sawMacro = false;
    bool _sawEntry = false;
};

} // namespace LNT
