// nimbracmd: synchronises one local folder with one folder on the server, from
// the terminal.
//
// Exit codes: 0 the last run succeeded and left no file in an error (also for
// "--help" and "--version"; a file still locked on the server is named, but no
// error), 1 the run failed or left files in an error, the server could not be
// reached or is not of the family, the local folder does not exist or is synced
// with placeholders by another program, 2 a bad command line.
//
// Standard output carries only the usage text of "--help", the version, the two
// login prompts and "Error connecting to server" (and the log under
// "--logdebug"); the log and every error message go to standard error.

#include "account.h"
#include "cmdaccount.h"
#include "cmdoptions.h"
#include "httpproxysetting.h"
#include "placeholderjournal.h"
#include "serverprobe.h"
#include "syncengine.h"
#include "syncfolderlock.h"
#include "syncpasses.h"
#include "utility.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>
#include <optional>

namespace {

enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2 };

/// Writes one line of the program's own. Names and texts in it may come from the
/// server or the command line: their control characters are shown escaped, so
/// that they cannot act on the terminal, and the line stays one line.
void printLine(FILE *stream, const QString &line)
{
    std::fprintf(stream, "%s\n", LNT::Utility::escapeControlCharacters(line).toLocal8Bit().constData());
}

/// Prints what a parse that does not lead to a run asks for; returns the exit code.
int finishWithoutRun(const CmdParseResult &parsed)
{
    switch (parsed.outcome) {
    case CmdParseResult::Outcome::Help:
        help(stdout);
        return ExitSuccess;
    case CmdParseResult::Outcome::Version:
        showVersion();
        return ExitSuccess;
    case CmdParseResult::Outcome::MissingSourceDir:
        printLine(stderr, QStringLiteral("Source dir '%1' does not exist.").arg(parsed.sourceDir));
        return ExitFailure;
    case CmdParseResult::Outcome::UsageError:
        printLine(stderr, QStringLiteral("nimbracmd: %1").arg(parsed.reason));
        std::fputc('\n', stderr);
        help(stderr);
        return ExitUsage;
    case CmdParseResult::Outcome::Run:
        break;
    }
    return ExitFailure;
}

/// Start-up errors end the program with their message on standard error, also
/// under "--silent": they are not log messages, which that option drops.
int failStartUp(const QString &message, ExitCode exitCode)
{
    printLine(stderr, message);
    std::fflush(stderr);
    return exitCode;
}

/// Drops every log message but fatal ones: those end the process, and must not
/// do so without a word.
void nullMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg)
        return;
    printLine(stderr, message);
    std::fflush(stderr);
}

/// The handler that was installed before escapingMessageHandler: the logger's
/// under "--logdebug", else Qt's own, which writes to standard error.
QtMessageHandler previousMessageHandler = nullptr;

/// Log messages quote names and texts from the server: their control
/// characters are shown escaped, as in the program's own lines, wherever the log
/// goes (a terminal most often).
void escapingMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    previousMessageHandler(type, context, LNT::Utility::escapeControlCharacters(message));
}

/// Under "--silent" no message but a fatal one is ever written: switching the
/// categories off spares building the lines (discovery alone logs two per file)
/// that the null handler would drop. Fatal messages cannot be switched off.
void disableEveryCategory(QLoggingCategory *category)
{
    for (const QtMsgType type : { QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg })
        category->setEnabled(type, false);
}

void setUpLogging(const CmdOptions &options)
{
    if (options.silent) {
        qInstallMessageHandler(nullMessageHandler);
        QLoggingCategory::installFilter(disableEveryCategory);
        return;
    }
    qSetMessagePattern(QStringLiteral("%{time MM-dd hh:mm:ss:zzz} [ %{type} %{category} ]%{if-debug}\t[ %{function} ]%{endif}:\t%{message}"));
    previousMessageHandler = qInstallMessageHandler(escapingMessageHandler);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);

    CmdOptions options;
    const CmdParseResult parsed = parseOptions(application.arguments(), options);
    hidePasswordArguments(argc, argv);
    if (parsed.outcome != CmdParseResult::Outcome::Run)
        return finishWithoutRun(parsed);

    setUpLogging(options);

    // A bad proxy is a bad command line: refused before anyone is asked for a password.
    std::optional<HttpProxySetting> proxy;
    if (!options.httpProxy.isEmpty()) {
        proxy = HttpProxySetting::parse(options.httpProxy);
        if (!proxy)
            return failStartUp(HttpProxySetting::formatError(), ExitUsage);
        proxy->applyToApplication();
    }

    // A folder that a host syncs with placeholders is refused before anyone is
    // asked for a password: syncing it here would upload every placeholder.
    const PlaceholderJournal placeholderJournal = findJournalWithPlaceholders(options.sourceDir);
    if (!placeholderJournal.isEmpty())
        return failStartUp(placeholderFolderMessage(options.sourceDir, placeholderJournal), ExitFailure);

    const CmdAccount cmdAccount = createCmdAccount(options, LoginPrompt::Terminal);
    if (!cmdAccount.account)
        return failStartUp(QStringLiteral("Could not initialize account!"), ExitFailure);
    // Every server path of the account holds the user name: without one, no
    // request can succeed, and a login with an empty name only earns a 401.
    if (cmdAccount.login.user.isEmpty())
        return failStartUp(missingUserMessage(cmdAccount.netrcShortfall.user), ExitFailure);
    // With prompts, a password still missing is one the prompt read nothing for
    // (the end of input, or an empty line): a login with none only earns a 401.
    if (options.interactive && cmdAccount.login.password.isEmpty())
        return failStartUp(missingPasswordMessage(cmdAccount.netrcShortfall.password), ExitFailure);

    if (!options.nonShib) {
        const ServerProbeResult probe = probeServer(cmdAccount.account);
        if (probe.outcome != ServerProbeOutcome::Reached) {
            std::fputs("Error connecting to server\n", stdout);
            std::fflush(stdout);
            if (probe.outcome == ServerProbeOutcome::LoginRefused) {
                // Without a prompt ("--non-interactive") a missing password is sent empty.
                const QString remedy = cmdAccount.login.password.isEmpty() ? QStringLiteral(". ") + missingPasswordMessage(cmdAccount.netrcShortfall.password)
                                                                           : QStringLiteral(": check the user name and password.");
                return failStartUp(QStringLiteral("The server refused the login of user \"%1\" (401)%2").arg(cmdAccount.login.user, remedy),
                    ExitFailure);
            }
            if (probe.outcome == ServerProbeOutcome::NotOfTheFamily)
                return failStartUp(notOfTheFamilyMessage(cmdAccount.location.credentialFreeUrl(), probe.errorString), ExitFailure);
            // Standard output keeps its one line; why goes to standard error, also under "--silent".
            return failStartUp(connectionFailureMessage(probe, cmdAccount.location.credentialFreeUrl(), options.trust), ExitFailure);
        }
    }

    LNT::SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    // Two processes on one folder would each take the other's half-done
    // downloads and journal entries for changes of the user.
    SyncFolderLock folderLock(options.sourceDir);
    if (!folderLock.tryLock())
        return failStartUp(folderLock.errorString(), ExitFailure);

    const SyncTarget target { options.sourceDir, cmdAccount.location.remoteFolder, cmdAccount.location.credentialFreeUrl(),
        cmdAccount.login.user };
    const SyncPassesResult result = runSyncPasses(cmdAccount.account, target, options);
    if (!result.fatalError.isEmpty())
        return failStartUp(result.fatalError, ExitFailure);
    // Said even under "--silent": a script must learn which files did not arrive,
    // also those the run left out without an error, and whether the run failed.
    QStringList lines = leftOutLines(result);
    const QString summary = failureSummary(result);
    if (!summary.isEmpty())
        lines << summary;
    for (const QString &line : std::as_const(lines))
        printLine(stderr, line);
    std::fflush(stderr);
    return result.exitCode;
}
