// nimbracmd: synchronises one local folder with one folder on the server, from
// the terminal.
//
// Exit codes: 0 the last run succeeded (also for "--help" and "--version"),
// 1 the run failed or the local folder does not exist, 2 a bad command line.

#include "cmdoptions.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2 };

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
        std::fprintf(stderr, "Source dir '%s' does not exist.\n", parsed.sourceDir.toLocal8Bit().constData());
        return ExitFailure;
    case CmdParseResult::Outcome::UsageError:
        std::fprintf(stderr, "nimbracmd: %s\n\n", parsed.reason.toLocal8Bit().constData());
        help(stderr);
        return ExitUsage;
    case CmdParseResult::Outcome::Run:
        break;
    }
    return ExitFailure;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);

    CmdOptions options;
    const CmdParseResult parsed = parseOptions(application.arguments(), options);
    if (parsed.outcome != CmdParseResult::Outcome::Run)
        return finishWithoutRun(parsed);

    // The account set-up and the sync runs are not part of this build yet: say so
    // rather than report a sync that never happened as a success.
    std::fputs("nimbracmd: synchronisation is not available in this build\n", stderr);
    return ExitFailure;
}
