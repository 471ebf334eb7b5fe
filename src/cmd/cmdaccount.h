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

/// Takes the netrc file's entry for the server (login name, password) in place of
/// `login`. An empty entry, which the netrc file gives for a host it does not know
/// when it has no default, changes nothing: it must not blank what "-u" and "-p" said.
void applyNetrcEntry(CmdLogin &login, const QPair<QString, QString> &entry);

/// The account of one nimbracmd process and what the runs need besides it.
struct CmdAccount
{
    LNT::AccountPtr account;
    ServerLocation location;
    CmdLogin login;
};

/// How a missing user name or password is obtained.
enum class LoginPrompt {
    Terminal, ///< asked for on the terminal
    None, ///< left empty
};

/// Builds the account for the command line's server URL: the WebDAV path
/// ("--nonshib", then "--davpath"), the login (URL, options, netrc file with "-n",
/// then the terminal), credentials that carry the "--trust" choice and the SSL
/// error handler of the terminal. The account's URL is the credential-free server
/// URL: the password lives in the credentials only, so that it cannot leak
/// through the URL into logs, texts made from the URL, or Qt's own use of a URL's
/// user info. A null account when none could be created.
CmdAccount createCmdAccount(const CmdOptions &options, LoginPrompt prompt);
