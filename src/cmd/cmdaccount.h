#pragma once

#include "accountfwd.h"
#include "serverlocation.h"

#include <QPair>
#include <QString>

struct CmdOptions;

/// A user name and password as the command line gathers them.
struct CmdLogin
{
    QString user;
    QString password;
};

/// The login the server URL carries, overridden by "-u" and "-p" where given.
CmdLogin loginFromCommandLine(const QUrl &url, const CmdOptions &options);

/// Takes the fields that the netrc file's entry for the server (login name,
/// password) has in place of those of `login`. A field the entry lacks changes
/// nothing: an entry with a login name only must not blank the password of "-p",
/// nor must the empty entry of a host the file does not know.
void applyNetrcEntry(CmdLogin &login, const QPair<QString, QString> &entry);

/// Why a netrc file gave no user name, and why no password, for a host: the
/// file does not exist, cannot be read, breaks off, holds only macros, has no
/// entry for the host and no default, or its entry lacks that field. Each is
/// empty when the file gave it.
struct NetrcShortfall
{
    QString user;
    QString password;
};

/// The account of one nimbracmd process and what the runs need besides it.
struct CmdAccount
{
    LNT::AccountPtr account;
    ServerLocation location;
    CmdLogin login;
    /// With "-n": why the netrc file gave no user name, and why no password, for
    /// the server's host; empty without "-n".
    NetrcShortfall netrcShortfall;
};

/// How a missing user name or password is obtained.
enum class LoginPrompt {
    Terminal, ///< asked for on the terminal
    None, ///< left empty
};

/// Builds the account for the command line's server URL: the WebDAV path
/// ("--nonshib", then "--davpath"), the login (URL, options, netrc file with "-n",
/// then the terminal; no password is asked for while the user name is missing),
/// credentials that carry the "--trust" choice and the SSL error handler of the
/// terminal. The account's URL is the credential-free server
/// URL: the password lives in the credentials only, so that it cannot leak
/// through the URL into logs, texts made from the URL, or Qt's own use of a URL's
/// user info. A null account when none could be created.
CmdAccount createCmdAccount(const CmdOptions &options, LoginPrompt prompt);

/// What to tell the user who gave no user name: the ways to give one, and what
/// "-n" found when it found none (`NetrcShortfall::user`).
QString missingUserMessage(const QString &netrcProblem = QString());

/// What to tell the user who gave no password at its prompt: the ways to give
/// one, and what "-n" found when it found none (`NetrcShortfall::password`).
QString missingPasswordMessage(const QString &netrcProblem = QString());

/// Why the netrc file at `path` gives no login name, and why no password, for `host`.
NetrcShortfall netrcShortfallFor(const QString &path, const QString &host);
