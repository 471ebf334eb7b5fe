#include "cmdaccount.h"

#include "account.h"
#include "cmdoptions.h"
#include "httpcredentialstext.h"
#include "netrcparser.h"
#include "simplesslerrorhandler.h"
#include "terminalprompt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

CmdLogin loginFromCommandLine(const QUrl &url, const CmdOptions &options)
{
    CmdLogin login { url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded) };
    if (!options.user.isEmpty())
        login.user = options.user;
    if (!options.password.isEmpty())
        login.password = options.password;
    return login;
}

void applyNetrcEntry(CmdLogin &login, const QPair<QString, QString> &entry)
{
    if (!entry.first.isEmpty())
        login.user = entry.first;
    if (!entry.second.isEmpty())
        login.password = entry.second;
}

namespace {

/// Ends the line of a user-name prompt that read nothing: the program stops, and
/// its message must not continue the prompt's line.
void endPromptLine()
{
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

/// Asks on the terminal for what the login lacks: the user name, then the password.
void askForMissingLogin(CmdLogin &login)
{
    if (login.user.isEmpty()) {
        std::fputs("Please enter user name: ", stdout);
        std::fflush(stdout);
        login.user = readStandardInputLine();
        if (login.user.isEmpty()) {
            endPromptLine();
            return;
        }
    }
    // The password prompt ends its line itself.
    if (login.password.isEmpty())
        login.password = queryPassword(login.user);
}

} // namespace

CmdAccount createCmdAccount(const CmdOptions &options, LoginPrompt prompt)
{
    CmdAccount result;
    result.account = LNT::Account::create();
    if (!result.account)
        return result;
    LNT::Account &account = *result.account;

    if (options.nonShib)
        account.setNonShib(true);
    if (!options.davPath.isEmpty())
        account.setDavPath(options.davPath);
    // Without capabilities yet, this is the stored path with a trailing "/".
    result.location = locateServer(options.serverUrl, account.davPath());

    result.login = loginFromCommandLine(result.location.url, options);
    if (options.netrc) {
        const QString netrcPath = QDir::homePath() + QStringLiteral("/.netrc");
        result.netrcShortfall = netrcShortfallFor(netrcPath, result.location.url.host());
        LNT::NetrcParser netrc(netrcPath);
        netrc.parse();
        // A file that breaks off is not used at all: its last entry may lack a part.
        if (!netrc.brokeOff())
            applyNetrcEntry(result.login, netrc.find(result.location.url.host()));
    }
    if (options.interactive && prompt == LoginPrompt::Terminal)
        askForMissingLogin(result.login);

    auto credentials = new HttpCredentialsText(result.login.user, result.login.password);
    credentials->setInteractive(options.interactive);
    account.setCredentials(credentials);
    if (options.trust)
        credentials->setSslTrusted(true);
    account.setUrl(result.location.credentialFreeUrl());
    account.setSslErrorHandler(new LNT::SimpleSslErrorHandler);
    return result;
}

NetrcShortfall netrcShortfallFor(const QString &path, const QString &host)
{
    const auto wholeFile = [](const QString &problem) { return NetrcShortfall { problem, problem }; };
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return wholeFile(QStringLiteral("the netrc file \"%1\" that -n reads does not exist").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return wholeFile(QStringLiteral("the netrc file \"%1\" that -n reads cannot be read: %2").arg(path, file.errorString()));
    LNT::NetrcParser netrc(path);
    // A file that breaks off is not used at all: its last entry may lack a part.
    if (!netrc.parse() && netrc.brokeOff())
        return wholeFile(QStringLiteral("the netrc file \"%1\" that -n reads breaks off (a key without its value, or a quote not closed)").arg(path));
    if (netrc.holdsOnlyMacros())
        return wholeFile(QStringLiteral("the netrc file \"%1\" that -n reads holds only macros (macdef), no entry for the host %2 nor a default one")
                             .arg(path, host));
    const LNT::NetrcParser::NetrcLogin entry = netrc.find(host);
    if (entry.first.isEmpty() && entry.second.isEmpty())
        return wholeFile(QStringLiteral("the netrc file \"%1\" that -n reads has no entry for the host %2, nor a default one").arg(path, host));
    // An entry with one of the two fields: the other one is what is missing.
    const QString which = netrc.hasEntryFor(host) ? QStringLiteral("the entry for the host %1").arg(host) : QStringLiteral("the default entry");
    NetrcShortfall shortfall;
    if (entry.first.isEmpty())
        shortfall.user = QStringLiteral("%1 in the netrc file \"%2\" that -n reads has no login").arg(which, path);
    if (entry.second.isEmpty())
        shortfall.password = QStringLiteral("%1 in the netrc file \"%2\" that -n reads has no password").arg(which, path);
    return shortfall;
}

QString missingUserMessage(const QString &netrcProblem)
{
    if (!netrcProblem.isEmpty())
        return QStringLiteral("No user name to log in with: %1. Give the name there, with -u <name>, or in the server URL "
                              "(https://name@server/...).")
            .arg(netrcProblem);
    return QStringLiteral("No user name to log in with: give it with -u <name>, in the server URL (https://name@server/...), "
                          "or with -n from the netrc file (~/.netrc).");
}

QString missingPasswordMessage(const QString &netrcProblem)
{
    if (!netrcProblem.isEmpty())
        return QStringLiteral("No password was given: %1. Give the password there, with -p <password>, or in the server URL "
                              "(https://name:password@server/...).")
            .arg(netrcProblem);
    return QStringLiteral("No password was given: give it with -p <password>, in the server URL "
                          "(https://name:password@server/...), or with -n from the netrc file (~/.netrc).");
}
