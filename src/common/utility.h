#pragma once

// Small helpers shared by every part of the sync core: case handling of file
// names, URL joining, sizes, durations and dates as text for people, the user
// agent, free disk space, conflict-file names, a lap-time stop watch and the
// desktop-integration calls of the host program.

#include "tidellib.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <ctime>
#include <functional>
#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcUtility)

namespace LNT {

static const QString dirSeparator = QStringLiteral("/");

namespace Utility {

    static const QString linkStyle = QStringLiteral("color:#0098FF; font-weight:450; text-decoration:none;");

    // --- Names and URLs ---

    /// True when the file system keeps the case of names but does not tell
    /// names apart by it, so names must be compared ignoring case. Fixed when
    /// the library loads; LANTERNA_TEST_CASE_PRESERVING overrides the platform's answer.
    TIDEL_EXPORT bool fsCasePreserving();

    /// A copy of the URL with the path joined to the URL's path (one "/"
    /// between them) and the query replaced by the given one.
    TIDEL_EXPORT QUrl concatUrlPath(const QUrl &url, const QString &concatPath,
        const QUrlQuery &queryItems = QUrlQuery());

    // --- Conflict files and name helpers ---

    /// The longest name one file system entry may have, in bytes.
    constexpr qsizetype maximumFileNameBytes = 255;
    /// The longest name, in UTF-16 units, that the exclusion rules let through.
    constexpr qsizetype maximumSyncedNameLength = 254;

    /// The longest start of `text` that takes at most `maximumBytes` in UTF-8 and
    /// at most `maximumLength` UTF-16 units, cut between two characters (never
    /// inside one, nor between a letter and its accents).
    TIDEL_EXPORT QString leftUtf8Bytes(const QString &text, qsizetype maximumBytes,
        qsizetype maximumLength = std::numeric_limits<qsizetype>::max());

    /// The name under which the local version of a file in conflict is kept:
    /// "notes.txt" becomes "notes (conflicted copy Ann 2022-06-08 134507).txt".
    /// The user name may be empty. A name that would not fit maximumFileNameBytes,
    /// or be longer than maximumSyncedNameLength, has its base name shortened; the
    /// marker and the extension stay.
    TIDEL_EXPORT QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user);
    /// The same name for the `copyNumber`-th copy of that file and time: 1 gives
    /// the name above; from 2 on the number follows the time inside the marker,
    /// "notes (conflicted copy Ann 2022-06-08 134507 2).txt", so that the name is
    /// still known as a conflict copy of "notes.txt".
    TIDEL_EXPORT QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user, int copyNumber);
    /// The first of those names, copy number 1 upwards, that `isTaken` does not
    /// report as taken; empty when the first `maximumConflictCopyNumber` all are.
    TIDEL_EXPORT QString makeFreeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user,
        const std::function<bool(const QString &name)> &isTaken);
    /// How many copies of one file and time makeFreeConflictFileName tries.
    constexpr int maximumConflictCopyNumber = 1000;

    /// Whether the last component of the path carries a conflict tag.
    TIDEL_EXPORT bool isConflictFile(const QString &name);
    TIDEL_EXPORT bool isConflictFile(const char *name);

    /// The name a conflict file was made from; empty when the name carries no conflict tag.
    TIDEL_EXPORT QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName);

    /// The name without the characters that file systems refuse or that are
    /// invisible (control and format characters).
    TIDEL_EXPORT QString sanitizeForFileName(const QString &name);

    /// Whether two existing local paths name the same file (links resolved;
    /// case ignored on case-preserving file systems). False when the first does not exist.
    TIDEL_EXPORT bool fileNamesEqual(const QString &fn1, const QString &fn2);

    /// An ETag without its quotes and the "-gzip" ending that servers add.
    TIDEL_EXPORT QByteArray normalizeEtag(QByteArray etag);

    // --- Text for people ---

    /// A byte count with 1024-based units: "1.5 MB", "15 MB", "2 KB", "1023 B".
    TIDEL_EXPORT QString octetsToString(qint64 octets);

    /// The value with `precision` decimals in the system locale, trailing zeros
    /// dropped, followed by a space and the unit when one is given.
    TIDEL_EXPORT QString compactFormatDouble(double value, int precision, const QString &unit = QString());

    /// A duration in its largest unit, rounded: "2 hour(s)".
    TIDEL_EXPORT QString durationToDescriptiveString1(quint64 msecs);

    /// A duration in its largest unit and the next smaller one: "1 minute(s) 30 second(s)".
    TIDEL_EXPORT QString durationToDescriptiveString2(quint64 msecs);

    /// How long ago `dt` was, seen from `from` (now when `from` is invalid).
    TIDEL_EXPORT QString timeAgoInWords(const QDateTime &dt, const QDateTime &from = QDateTime());

    /// Hexadecimal text split into pairs: "aa:bb:cc" or "aa bb cc".
    TIDEL_EXPORT QString formatFingerprint(const QByteArray &hash, bool colonSeparated = true);

    /// `text` fit for a terminal or a line of a log: every control character
    /// (C0, DEL, C1) shows as an escape, "\n", "\r", "\t" or "\xHH" ("\u0085"
    /// for C1), so that a name cannot move the cursor, change the terminal or
    /// end the line. Only for text that is shown: names in files and requests
    /// stay as they are.
    TIDEL_EXPORT QString escapeControlCharacters(const QString &text);

    TIDEL_EXPORT QString escape(const QString &text);
    TIDEL_EXPORT QString fileNameForGuiUse(const QString &name);
    TIDEL_EXPORT QString platformName();

    // --- Requests ---

    /// The "User-Agent" of every request.
    TIDEL_EXPORT QByteArray userAgentString();

    // --- Time and numbers ---

    /// Seconds since the epoch as a date; invalid for a value whose milliseconds do
    /// not fit in 64 bits (a corrupt file time or journal value).
    TIDEL_EXPORT QDateTime qDateTimeFromTime_t(qint64 t);
    TIDEL_EXPORT qint64 qDateTimeToTime_t(const QDateTime &dt);

    /// False for the two values that file systems report when they keep no creation date.
    TIDEL_EXPORT bool isCreationDateValid(qint64 t);

    /// The value as four big-endian bytes, and back (0 for fewer than four bytes).
    TIDEL_EXPORT QByteArray IntToArray(qint32 value);
    TIDEL_EXPORT qint32 ArrayToInt(const QByteArray &bytes);

    TIDEL_EXPORT void sleep(int seconds);
    TIDEL_EXPORT void usleep(int microseconds);

    // --- Files and volumes ---

    /// Bytes available to unprivileged users on the volume of the path; -1 on failure.
    TIDEL_EXPORT qint64 freeDiskSpace(const QString &path);

    /// The file-system type holding the path, or its nearest existing ancestor; empty when unknown.
    TIDEL_EXPORT QString fileSystemName(const QString &path);

    /// Writes `size` random 7-bit characters (a random size below 100 KiB for -1).
    TIDEL_EXPORT bool writeRandomFile(const QString &path, int size = -1);

    TIDEL_EXPORT QString versionOfInstalledBinary(const QString &path = QString());

    /// Ends the process at once, as a crash does. For testing crash reporting only.
    [[noreturn]] TIDEL_EXPORT void crash();

    // --- Lists ---

    using Subfolder = QPair<QString, qint64>;

    /// Order of (folder name, size) pairs by name, numbers compared by value and case ignored.
    TIDEL_EXPORT bool compareSubfolders(const Subfolder &a, const Subfolder &b);

    /// Orders the caller's list with compareSubfolders.
    TIDEL_EXPORT void sortSubfolders(QList<Subfolder> &list);

    // --- Desktop integration (answers "not available" where the desktop has none) ---

    TIDEL_EXPORT bool hasDarkSystray();

    /// Sets the file's creation date (seconds since the epoch); logs and returns false on failure.
    /// Where the system cannot set creation dates at all it returns false without a warning.
    TIDEL_EXPORT bool setCreationDate(const QString &path, time_t time);

    /// Whether the application starts with the user's session.
    TIDEL_EXPORT bool hasLaunchOnStartup(const QString &appName);
    TIDEL_EXPORT void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable);
    TIDEL_EXPORT bool hasSystemLaunchOnStartup(const QString &appName);

    /// Adds the folder to the file manager's favourites.
    TIDEL_EXPORT void setupFavLink(const QString &folder);

    /// The kind of icon a sync folder gets; any other value means no icon.
    enum IconType {
        ApplicationIcon = 0,
    };

    /// Gives the folder the icon of the type; false (and a warning) when that fails.
    TIDEL_EXPORT bool setFolderCustomIcon(const QString &folder, IconType iconType);

    /// The icon file of the type, empty for a type without icon.
    TIDEL_EXPORT QString getIconPath(IconType iconType);

    /// Named lap times of one measurement, kept in milliseconds from its start.
    /// Belongs to one thread.
    class TIDEL_EXPORT StopWatch
    {
    public:
        void start();
        /// Records the lap "_STOPWATCH_END" and stops; starts first when not running.
        quint64 stop();
        /// Records the elapsed time under the name and returns it; starts first when not running.
        quint64 addLapTime(const QString &lapName);
        void reset();

        QDateTime startTime() const;
        /// Start time plus the lap's duration; invalid when the lap is missing or 0.
        QDateTime timeOfLap(const QString &lapName) const;
        quint64 durationOfLap(const QString &lapName) const;

    private:
        QMap<QString, quint64> _lapTimes;
        QDateTime _startTime;
        QElapsedTimer _timer;
    };

} // namespace Utility
} // namespace LNT
