#pragma once

#include <QHash>
#include <QPair>
#include <QString>

namespace LNT {

/// Reads login data from a netrc file: "machine", "login" and "password" entries
/// and one "default" entry. Tokens are separated by blanks, tabs and newlines;
/// quotes have no meaning, and unknown keys are skipped together with their value.
class NetrcParser
{
public:
    /// Login name and password.
    using NetrcLogin = QPair<QString, QString>;

    /// An empty path selects the user's "~/.netrc".
    explicit NetrcParser(const QString &file = QString());

    /// Reads the file. False when it cannot be read, when it ends with a key that
    /// lacks its value, or when it holds neither a host entry nor a default login
    /// with a login name or password; entries read before an error are kept.
    bool parse();
    /// The entry of exactly this host (case-sensitive), else the default login.
    NetrcLogin find(const QString &host) const;

    /// Stores the pending entry (as the default login when `isDefault`; a host
    /// entry needs both a machine and a login name) and clears all three arguments.
    void tryAddEntryAndClear(QString &machine, NetrcLogin &login, bool &isDefault);

    static const QString defaultKeyword;
    static const QString machineKeyword;
    static const QString loginKeyword;
    static const QString passwordKeyword;

private:
    QHash<QString, NetrcLogin> _entries;
    NetrcLogin _default;
    QString _netrcLocation;
};

} // namespace LNT
