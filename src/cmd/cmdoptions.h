#pragma once

#include <QString>
#include <QStringList>

#include <cstdio>

/// What the command line asks of nimbracmd: the local folder, the server URL and
/// the options. Owned by the program's main function; the defaults below hold for
/// every option that is not given.
struct CmdOptions
{
    QString sourceDir; ///< absolute, always ending in "/"
    QString serverUrl;
    QString user;
    QString password;
    QString httpProxy;
    bool silent = false;
    bool trust = false;
    bool netrc = false;
    bool interactive = true;
    bool ignoreHiddenFiles = true;
    bool nonShib = false;
    QString exclude;
    QString unsyncedFolders;
    QString davPath;
    int maxSyncRetries = 3;
    int downlimit = 0; ///< bytes per second, 0 for no limit
    int uplimit = 0; ///< bytes per second, 0 for no limit
    bool deltaSync = false;
    qint64 deltaSyncMin = 10 * 1024 * 1024; ///< bytes
};

/// How parsing the command line ended. Parsing never ends the process: the
/// caller prints what the outcome asks for and picks the exit code.
struct CmdParseResult
{
    enum class Outcome {
        Run, ///< the options are complete: synchronise
        Help, ///< "--help" alone: the usage text on standard output
        Version, ///< "-v" or "--version" alone: the version text
        MissingSourceDir, ///< no file or folder at the local path (`sourceDir` names it)
        UsageError, ///< a bad command line; `reason` says what is wrong
    };

    Outcome outcome = Outcome::Run;
    QString reason;
    /// For MissingSourceDir: the path as given, with "/" appended.
    QString sourceDir;
};

/// Fills `options` from the process arguments (the program name first): options in
/// any order, then the local folder and the server URL as the last two arguments.
/// Only fields of options that are present change. "--logdebug" sends the log
/// to standard output with debug messages on as soon as it is seen.
CmdParseResult parseOptions(const QStringList &arguments, CmdOptions &options);

/// Overwrites, in place, the bytes of the passwords that the process arguments
/// carry: the value of "-p" or "--password", and the password of a server URL
/// written "scheme://user:password@host". The process list (/proc/<pid>/cmdline)
/// then no longer shows them. Call it once the arguments are parsed:
/// QCoreApplication::arguments() reads the same bytes.
void hidePasswordArguments(int argc, char **argv);

/// Writes the usage text to `stream` (standard output for "--help", standard
/// error after a usage error), flushing each line.
void help(FILE *stream);

/// Writes the theme's version text to standard output.
void showVersion();
