#include "cmdoptions.h"

#include "httpproxysetting.h"
#include "logger.h"
#include "serverlocation.h"
#include "theme.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

namespace {

const char *const usageLines[] = {
    "nimbracmd - command line Nimbra client tool",
    "",
    "Usage: nimbracmd [OPTION] <source_dir> <server_url>",
    "",
    "A proxy can either be set manually using --httpproxy.",
    "Otherwise, the http_proxy, https_proxy and no_proxy environment variables are used.",
    "Requests to this machine (localhost, 127.0.0.1, ::1) never go through a proxy.",
    "",
    "Options:",
    "  --silent, -s           Don't be so verbose",
    "  --httpproxy [proxy]    Specify a http proxy to use.",
    "                         Proxy is http://server:port",
    "  --trust                Trust the SSL certification.",
    "  --exclude [file]       Exclude list file",
    "  --unsyncedfolders [file]    File containing the list of unsynced remote folders (selective sync)",
    "                         The list is kept in the folder's journal for later runs;",
    "                         an empty file syncs every folder again",
    "  --user, -u [name]      Use [name] as the login name",
    "  --password, -p [pass]  Use [pass] as password",
    "  -n                     Use netrc (5) for login",
    "  --non-interactive      Do not block execution with interaction",
    "  --nonshib              Use Non Shibboleth WebDAV authentication",
    "                         (path remote.php/nonshib-webdav/). Skips asking the server for",
    "                         its capabilities: its version is then unknown, and the file name",
    "                         rules of servers before 8.1 apply",
    "  --davpath [path]       Custom themed dav path, overrides --nonshib's. Used only with",
    "                         --nonshib or by a server without chunking 1.0 in its capabilities;",
    "                         others are reached at remote.php/dav/files/<user>/",
    "  --max-sync-retries [n] Retries maximum n times (default to 3)",
    "  --uplimit [n]          Limit the upload speed of files to n KB/s",
    "  --downlimit [n]        Limit the download speed of files to n KB/s",
    "  --deltasync, -ds       Enable delta sync (disabled by default)",
    "  --deltasyncmin [n]     Set delta sync minimum file size to n MiB (10 MiB default)",
    "  -h                     Sync hidden files, do not ignore them",
    "  --version, -v          Display version and exit",
    "  --logdebug             More verbose logging",
    "",
};

CmdParseResult usageError(const QString &reason)
{
    CmdParseResult result;
    result.outcome = CmdParseResult::Outcome::UsageError;
    result.reason = reason;
    return result;
}

QString numberRangeError(const QString &option, const QString &text)
{
    return QStringLiteral("%1 must be a whole number of 0 or more, not \"%2\"").arg(option, text);
}

bool isNumberOption(const QString &option)
{
    static const QStringList numberOptions = {
        QStringLiteral("--max-sync-retries"),
        QStringLiteral("--uplimit"),
        QStringLiteral("--downlimit"),
        QStringLiteral("--deltasyncmin"),
    };
    return numberOptions.contains(option);
}

/// Whether `text` is a negative number: a value, given where a count belongs,
/// though it starts with "-" as an option does.
bool isNegativeNumber(const QString &text)
{
    return text.size() > 1 && text.startsWith(QLatin1Char('-'))
        && std::all_of(text.cbegin() + 1, text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

/// `text` as a count of `unit`: ASCII digits only (no sign, no blanks), and the
/// product must not exceed `maximum`. An error text naming `option` otherwise.
std::optional<qint64> parseScaledNumber(const QString &option, const QString &text, qint64 unit, qint64 maximum,
    QString *error)
{
    const bool isDecimal = !text.isEmpty()
        && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
    if (!isDecimal) {
        *error = numberRangeError(option, text);
        return std::nullopt;
    }
    bool ok = false;
    const qulonglong count = text.toULongLong(&ok);
    if (!ok || count > qulonglong(maximum / unit)) {
        *error = QStringLiteral("%1 %2 is too large").arg(option, text);
        return std::nullopt;
    }
    return qint64(count) * unit;
}

bool isValueOption(const QString &option)
{
    static const QStringList valueOptions = {
        QStringLiteral("--httpproxy"),
        QStringLiteral("-u"),
        QStringLiteral("--user"),
        QStringLiteral("-p"),
        QStringLiteral("--password"),
        QStringLiteral("--exclude"),
        QStringLiteral("--unsyncedfolders"),
        QStringLiteral("--davpath"),
        QStringLiteral("--max-sync-retries"),
        QStringLiteral("--uplimit"),
        QStringLiteral("--downlimit"),
        QStringLiteral("--deltasyncmin"),
    };
    return valueOptions.contains(option);
}

/// Stores the value of a value option; an error text when the value is unusable.
QString applyValueOption(const QString &option, const QString &value, CmdOptions &options)
{
    constexpr qint64 intMaximum = std::numeric_limits<int>::max();
    QString error;
    if (option == QLatin1String("--httpproxy")) {
        // Any other scheme would be spoken to as an HTTP proxy.
        if (HttpProxySetting::parse(value))
            options.httpProxy = value;
        else
            error = HttpProxySetting::formatError();
    } else if (option == QLatin1String("-u") || option == QLatin1String("--user")) {
        options.user = value;
    } else if (option == QLatin1String("-p") || option == QLatin1String("--password")) {
        options.password = value;
    } else if (option == QLatin1String("--exclude")) {
        options.exclude = value;
    } else if (option == QLatin1String("--unsyncedfolders")) {
        options.unsyncedFolders = value;
    } else if (option == QLatin1String("--davpath")) {
        options.davPath = value;
    } else if (option == QLatin1String("--max-sync-retries")) {
        if (const auto retries = parseScaledNumber(option, value, 1, intMaximum, &error))
            options.maxSyncRetries = int(*retries);
    } else if (option == QLatin1String("--uplimit")) {
        if (const auto limit = parseScaledNumber(option, value, 1000, intMaximum, &error))
            options.uplimit = int(*limit);
    } else if (option == QLatin1String("--downlimit")) {
        if (const auto limit = parseScaledNumber(option, value, 1000, intMaximum, &error))
            options.downlimit = int(*limit);
    } else if (option == QLatin1String("--deltasyncmin")) {
        if (const auto size = parseScaledNumber(option, value, 1024 * 1024, std::numeric_limits<qint64>::max(), &error))
            options.deltaSyncMin = *size;
    }
    return error;
}

/// Sets a switch; false when `option` is none.
bool applySwitch(const QString &option, CmdOptions &options)
{
    if (option == QLatin1String("-s") || option == QLatin1String("--silent")) {
        options.silent = true;
    } else if (option == QLatin1String("--trust")) {
        options.trust = true;
    } else if (option == QLatin1String("-n")) {
        options.netrc = true;
    } else if (option == QLatin1String("-h")) {
        options.ignoreHiddenFiles = false;
    } else if (option == QLatin1String("--non-interactive")) {
        options.interactive = false;
    } else if (option == QLatin1String("--nonshib")) {
        options.nonShib = true;
    } else if (option == QLatin1String("-ds") || option == QLatin1String("--deltasync")) {
        options.deltaSync = true;
    } else if (option == QLatin1String("--logdebug")) {
        LNT::Logger::instance()->setLogFile(QStringLiteral("-"));
        LNT::Logger::instance()->setLogDebug(true);
    } else {
        return false;
    }
    return true;
}

} // namespace

CmdParseResult parseOptions(const QStringList &arguments, CmdOptions &options)
{
    QStringList remaining = arguments;
    if (remaining.size() < 3) {
        CmdParseResult result;
        const QString only = remaining.value(1);
        if (remaining.size() == 2 && (only == QLatin1String("-v") || only == QLatin1String("--version"))) {
            result.outcome = CmdParseResult::Outcome::Version;
            return result;
        }
        if (remaining.size() == 2 && only == QLatin1String("--help")) {
            result.outcome = CmdParseResult::Outcome::Help;
            return result;
        }
        return usageError(QStringLiteral("the local folder and the server URL are required"));
    }

    const QString serverUrl = remaining.takeLast();
    const QString sourceDirArgument = remaining.takeLast();

    for (int i = 1; i < remaining.size(); ++i) {
        const QString &option = remaining.at(i);
        if (isValueOption(option)) {
            // A value never starts with "-", so that a forgotten value does not swallow the next option;
            // a negative count is a value all the same, one out of range.
            if (i + 1 < remaining.size() && isNumberOption(option) && isNegativeNumber(remaining.at(i + 1)))
                return usageError(numberRangeError(option, remaining.at(i + 1)));
            if (i + 1 >= remaining.size() || remaining.at(i + 1).startsWith(QLatin1Char('-')))
                return usageError(QStringLiteral("%1 needs a value").arg(option));
            const QString error = applyValueOption(option, remaining.at(++i), options);
            if (!error.isEmpty())
                return usageError(error);
        } else if (!applySwitch(option, options)) {
            return usageError(QStringLiteral("unknown option \"%1\"").arg(option));
        }
    }

    // An empty folder argument (an unset variable in a script) must not turn into "/".
    if (sourceDirArgument.isEmpty())
        return usageError(QStringLiteral("the local folder is empty"));
    if (serverUrl.isEmpty())
        return usageError(QStringLiteral("the server URL is empty"));
    // A malformed URL would otherwise end up as a connection failure, or as a local file.
    const QString urlProblem = serverUrlProblem(serverUrl);
    if (!urlProblem.isEmpty())
        return usageError(urlProblem);

    QString sourceDir = sourceDirArgument;
    if (!sourceDir.endsWith(QLatin1Char('/')))
        sourceDir += QLatin1Char('/');
    // A trailing "/" would make the check fail for a file; either kind will do.
    QString existing = sourceDirArgument;
    while (existing.size() > 1 && existing.endsWith(QLatin1Char('/')))
        existing.chop(1);
    if (!QFileInfo::exists(existing)) {
        CmdParseResult result;
        result.outcome = CmdParseResult::Outcome::MissingSourceDir;
        result.sourceDir = sourceDir;
        return result;
    }

    QString absolute = QFileInfo(sourceDir).absoluteFilePath();
    if (!absolute.endsWith(QLatin1Char('/')))
        absolute += QLatin1Char('/');
    options.sourceDir = absolute;
    options.serverUrl = serverUrl;
    return {};
}

namespace {

void blank(char *begin, char *end)
{
    std::fill(begin, end, '*');
}

/// The password of "scheme://user:password@host/path" (the scheme may be missing).
void hideUrlPassword(char *url)
{
    char *const end = url + std::strlen(url);
    char *authority = std::strstr(url, "://");
    authority = authority ? authority + 3 : url;
    char *const authorityEnd = std::find_if(authority, end, [](char c) { return c == '/' || c == '?' || c == '#'; });
    // The host follows the last "@": the user info may hold a "@" of its own.
    const auto reversedAt = std::find(std::make_reverse_iterator(authorityEnd), std::make_reverse_iterator(authority), '@');
    if (reversedAt.base() == authority)
        return;
    char *const at = reversedAt.base() - 1;
    char *const colon = std::find(authority, at, ':');
    if (colon != at)
        blank(colon + 1, at);
}

} // namespace

void hidePasswordArguments(int argc, char **argv)
{
    if (argc < 3)
        return;
    // The same walk as parseOptions: options, then the folder and the URL.
    const int lastOption = argc - 3;
    for (int i = 1; i <= lastOption; ++i) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        if (!isValueOption(option))
            continue;
        if (i + 1 <= lastOption && (option == QLatin1String("-p") || option == QLatin1String("--password")))
            blank(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]));
        ++i;
    }
    hideUrlPassword(argv[argc - 1]);
}

void help(FILE *stream)
{
    for (const char *line : usageLines) {
        std::fputs(line, stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
}

void showVersion()
{
    const QByteArray text = LNT::Theme::instance()->versionSwitchOutput().toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}
