/*
 * Builds and takes apart the names of conflict copies, turns sizes, durations and dates into text
 * for people, and wraps small file system, time and desktop calls. Conflict names are a round
 * trip: the marker written when a copy is named is what the recognising and base-name functions
 * search for, so the two sides must change together. Both duration texts pick their units from one
 * table. Desktop requests go on to the NMB functions. A StopWatch keeps its laps in its own
 * members and starts itself at the first lap if nobody did.
 */
#include "utility.h"

#include "platform.h"
#include "version.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/statvfs.h>

// Messages below info level are off by default, so the debug line in setCreationDate shows only
// when this category is turned up.
Q_LOGGING_CATEGORY(lcUtility, "common.utility", QtInfoMsg)

namespace LNT {
namespace Utility {

namespace {

    // This is just the default; the environment variable read below can select either behaviour on
    // any system.
    bool platformIsCasePreserving()
    {
#if defined(Q_OS_MACOS) || defined(Q_OS_WIN)
        return true;
#else
        return false;
#endif
    }

    // Unset or empty means the platform's default. "1" gives true, " 0 " gives false after
    // trimming, and "yes" gives false because it is no number.
    bool readCasePreserving()
    {
        const QByteArray value = qgetenv("LANTERNA_TEST_CASE_PRESERVING");
        if (value.isEmpty())
            return platformIsCasePreserving();
        // A value that is no number counts as 0.
        return value.trimmed().toInt(nullptr, 10) != 0;
    }

    // Read once when the library loads; it must not change while names are compared.
    const bool casePreserving = readCasePreserving();

    // Left open at the end because a user name and the time follow. It must stay a part of the
    // marker that makeConflictFileName writes, or new copies would no longer be recognised.
    const char conflictTagNew[] = "(conflicted copy";
    // A second form that is recognised and removed, but not written by the functions here.
    const char conflictTagOld[] = "_conflict-";

    // The name is kept as untranslated source text and translated at each use, so the text follows
    // the translation and plural form that apply at that moment.
    struct DurationUnit
    {
        const char *name;
        quint64 msecs;

        QString describe(quint64 count) const
        {
            // The count fits an int: the largest quint64 of milliseconds is about 585 million
            // years, and smaller units are used only below the size of the next larger one.
            return QCoreApplication::translate("Utility", name, nullptr, int(count));
        }
    };

    // Largest first; the last one (seconds) is used for anything shorter.
    const DurationUnit durationUnits[] = {
        { QT_TRANSLATE_NOOP("Utility", "%n year(s)"), 365 * 24 * 3600 * 1000ULL },
        { QT_TRANSLATE_NOOP("Utility", "%n month(s)"), 30 * 24 * 3600 * 1000ULL },
        { QT_TRANSLATE_NOOP("Utility", "%n day(s)"), 24 * 3600 * 1000ULL },
        { QT_TRANSLATE_NOOP("Utility", "%n hour(s)"), 3600 * 1000ULL },
        { QT_TRANSLATE_NOOP("Utility", "%n minute(s)"), 60 * 1000ULL },
        { QT_TRANSLATE_NOOP("Utility", "%n second(s)"), 1000ULL },
    };
    const int durationUnitCount = int(sizeof(durationUnits) / sizeof(durationUnits[0]));

    // Gives the first unit that is not longer than msecs: 90000 ms stops at minutes. The loop ends
    // at the last entry, so 500 ms gives seconds and the index is always inside the table.
    int largestDurationUnit(quint64 msecs)
    {
        int index = 0;
        while (index < durationUnitCount - 1 && msecs < durationUnits[index].msecs)
            ++index;
        return index;
    }

    const char applicationIconPath[] = "../Resources/nimbra-mac.icns";
    // A lap name reserved for stop(); a lap added under it by a caller would be overwritten.
    const char stopWatchEndLap[] = "_STOPWATCH_END";

} // namespace

bool fsCasePreserving()
{
    return casePreserving;
}

// Joins the two paths with one slash between them: "/dav/" with "/a" and "/dav" with "a" both give
// "/dav/a". An empty concatPath leaves the path as it was.
QUrl concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems)
{
    QString path = url.path(QUrl::FullyDecoded);
    if (!concatPath.isEmpty()) {
        const bool pathEndsWithSlash = path.endsWith(QLatin1Char('/'));
        const bool addedStartsWithSlash = concatPath.startsWith(QLatin1Char('/'));
        if (pathEndsWithSlash && addedStartsWithSlash)
            path.chop(1);
        else if (!pathEndsWithSlash && !addedStartsWithSlash)
            path += QLatin1Char('/');
        path += concatPath;
    }
    QUrl result(url);
    // The path was read decoded and must be set decoded: a "%", "?" or "#" in a file name is then
    // taken literally and encoded, not parsed as part of the URL.
    result.setPath(path, QUrl::DecodedMode);
    // Replaces the query of the given URL; its old items are not merged in.
    result.setQuery(queryItems);
    return result;
}

// --- Conflict files and name helpers ---

QString leftUtf8Bytes(const QString &text, qsizetype maximumBytes, qsizetype maximumLength)
{
    // Two limits apply together: bytes in UTF-8, and length in UTF-16 units.
    if (text.toUtf8().size() <= maximumBytes && text.size() <= maximumLength)
        return text;
    // Cut only where one user-perceived character ends: never inside a multibyte
    // character or a surrogate pair, nor between a letter and its accents.
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    // The last boundary known to fit; bytes runs ahead of it by the character being tried.
    qsizetype cut = 0;
    qsizetype bytes = 0;
    // toNextBoundary gives -1 after the end of the text, which ends the loop.
    for (qsizetype next = boundaries.toNextBoundary(); next > 0; next = boundaries.toNextBoundary()) {
        // With a limit of 4 bytes, "aé" followed by an emoji counts 1, 3 and then 7, so the cut
        // stays after "é".
        bytes += QStringView(text).mid(cut, next - cut).toUtf8().size();
        if (next > maximumLength || bytes > maximumBytes)
            break;
        cut = next;
    }
    // Empty when not even the first character fits.
    return text.left(cut);
}

QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user)
{
    return makeConflictFileName(fn, dt, user, 1);
}

QString makeFreeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user,
    const std::function<bool(const QString &name)> &isTaken)
{
    // Two versions of one file can be kept in the same second (a local file and
    // what the user wrote into its placeholder): the later one gets a number.
    for (int copyNumber = 1; copyNumber <= maximumConflictCopyNumber; ++copyNumber) {
        // Number 1 adds nothing to the name; from 2 on the number stands before the closing
        // parenthesis. isTaken is asked about each candidate in turn.
        const QString name = makeConflictFileName(fn, dt, user, copyNumber);
        if (!isTaken(name))
            return name;
    }
    // All numbers up to the limit are taken. The empty string is no usable name, so the caller
    // must check for it.
    return QString();
}

// Puts a marker before the last extension: "docs/a.txt" for user "me" becomes "docs/a (conflicted
// copy me DATE TIME).txt". An empty user leaves out just the name.
QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user, int copyNumber)
{
    QString conflictFileName = fn;
    qsizetype insertAt = conflictFileName.lastIndexOf(QLatin1Char('.'));
    // The slash tells which dots count. In "docs.d/file" the dot at 4 lies before the slash at 6,
    // and in ".profile" the dot is at 0 with the slash at -1; in both the marker goes to the end.
    const qsizetype lastSlash = conflictFileName.lastIndexOf(QLatin1Char('/'));
    // No extension: a dot in a directory name, or the leading dot of a hidden file.
    if (insertAt <= lastSlash + 1)
        insertAt = conflictFileName.size();

    QString marker = QStringLiteral(" (conflicted copy ");
    if (!user.isEmpty()) {
        // Parentheses would end the marker early when the base name is derived again.
        QString userName = sanitizeForFileName(user);
        userName.replace(QLatin1Char('('), QLatin1Char('_'));
        userName.replace(QLatin1Char(')'), QLatin1Char('_'));
        marker += userName + QLatin1Char(' ');
    }
    // The time is written without colons, which sanitizeForFileName also strips from names.
    marker += dt.toString(QStringLiteral("yyyy-MM-dd hhmmss"));
    if (copyNumber > 1)
        marker += QLatin1Char(' ') + QString::number(copyNumber);
    marker += QLatin1Char(')');

    // The copy must fit the file system's limit on one name, and the limit on
    // the length of names that are synced: the base name gives way, the marker
    // and the extension stay, so that the copy is still known as a conflict copy
    // of that kind of file.
    const QString directory = conflictFileName.left(lastSlash + 1);
    // For "docs/a.txt" the slash is at 4 and the dot at 6: the directory is "docs/", the base name
    // "a" and the extension ".txt". The directory does not count towards the limits, which hold
    // for one name.
    QString baseName = conflictFileName.mid(lastSlash + 1, insertAt - lastSlash - 1);
    QString extension = conflictFileName.mid(insertAt);
    const auto bytes = [](const QString &text) { return text.toUtf8().size(); };
    // Both limits are needed: accented letters take more bytes than units, while plain ASCII can
    // reach the length limit first.
    if (bytes(baseName) + bytes(marker) + bytes(extension) > maximumFileNameBytes
        || baseName.size() + marker.size() + extension.size() > maximumSyncedNameLength) {
        // Equality counts as too long, since it would leave no room at all for the base name.
        if (bytes(marker) + bytes(extension) >= maximumFileNameBytes || marker.size() + extension.size() >= maximumSyncedNameLength) {
            // An extension too long to keep: it becomes part of the base name.
            baseName += extension;
            extension.clear();
        }
        // The base name gets what marker and extension leave over; qMax keeps that room from going
        // below zero.
        baseName = leftUtf8Bytes(baseName, qMax<qsizetype>(0, maximumFileNameBytes - bytes(marker) - bytes(extension)),
            qMax<qsizetype>(0, maximumSyncedNameLength - marker.size() - extension.size()));
    }
    return directory + baseName + marker + extension;
}

bool isConflictFile(const QString &name)
{
    // Just the last path component is searched, so an ordinary file inside a directory with such a
    // name is no conflict file.
    const QString baseName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    return baseName.contains(QLatin1String(conflictTagOld)) || baseName.contains(QLatin1String(conflictTagNew));
}

// Gives the same answer as the QString overload without building a QString. A null name is no
// conflict file.
bool isConflictFile(const char *name)
{
    if (!name)
        return false;
    const char *baseName = std::strrchr(name, '/');
    // Without a slash the whole string is the name.
    baseName = baseName ? baseName + 1 : name;
    return std::strstr(baseName, conflictTagOld) || std::strstr(baseName, conflictTagNew);
}

// Cuts the tag out and joins what stands before and after it: "a_conflict-1.txt" gives "a.txt".
// Searching from the end removes just the last tag, so a copy of a conflict copy goes back one
// step. Empty when there is no tag.
QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName)
{
    const qsizetype startOld = conflictName.lastIndexOf(conflictTagOld);
    qsizetype startNew = conflictName.lastIndexOf(conflictTagNew);
    // The space before the parenthesis belongs to the marker; left in, it would make "a .txt" out
    // of a copy of "a.txt". The test for > 0 keeps the index inside the array.
    if (startNew > 0 && conflictName.at(startNew - 1) == ' ')
        startNew -= 1;

    // The user name inside a " (conflicted copy " tag may itself hold
    // "_conflict-": when that tag is there, it is the one that counts.
    const qsizetype tagStart = startNew != -1 ? startNew : startOld;
    if (tagStart == -1)
        return QByteArray();

    // Without a closing parenthesis to go by, the tag runs up to the last dot behind it, or to the
    // end of the name if there is none.
    qsizetype tagEnd = conflictName.size();
    const qsizetype lastDot = conflictName.lastIndexOf('.');
    if (lastDot > tagStart)
        tagEnd = lastDot;
    // The new form has a clear end, which overrides the dot: a user name such as "j.d" would
    // otherwise end the tag too early. Parentheses in user names were replaced when the marker was
    // made, so the first one closes it.
    if (tagStart == startNew) {
        const qsizetype closing = conflictName.indexOf(')', tagStart);
        if (closing != -1)
            tagEnd = closing + 1;
    }
    return conflictName.left(tagStart) + conflictName.mid(tagEnd);
}

// Unwanted characters are dropped, not replaced: "a/b:c" gives "abc". The result can be empty.
QString sanitizeForFileName(const QString &name)
{
    static const QString invalid = QStringLiteral("/?<>\\:*|\"");
    QString result;
    result.reserve(name.size());
    // Code points, not UTF-16 units: format characters exist outside the BMP too.
    for (const char32_t codePoint : name.toUcs4()) {
        const QChar::Category category = QChar::category(codePoint);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        // The forbidden characters are all ASCII, so the range test comes first and larger code
        // points are not squeezed into one QChar here.
        if (codePoint < 0x80 && invalid.contains(QChar(codePoint)))
            continue;
        // Code points above U+FFFF take two UTF-16 units and must be put back as a pair.
        if (QChar::requiresSurrogates(codePoint)) {
            result += QChar(QChar::highSurrogate(codePoint));
            result += QChar(QChar::lowSurrogate(codePoint));
        } else {
            result += QChar(codePoint);
        }
    }
    return result;
}

// Compares what the paths lead to, with symbolic links and ".." resolved, not the strings as
// given.
bool fileNamesEqual(const QString &fn1, const QString &fn2)
{
    const QString canonical1 = QDir(fn1).canonicalPath();
    const QString canonical2 = QDir(fn2).canonicalPath();
    // canonicalPath is empty for a path that does not exist. Without this check two missing paths
    // would count as equal; if just the second is missing, the comparison below fails anyway.
    if (canonical1.isEmpty())
        return false;
    return canonical1.compare(canonical2, fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

// Brings the spellings of one etag to the bare value: "abc" in quotes, abc-gzip, and a -gzip
// suffix inside or behind the quotes all give abc.
QByteArray normalizeEtag(QByteArray etag)
{
    // The suffix inside the quotes goes together with the closing quote, 6 characters, and then
    // the opening one.
    if (etag.startsWith('"') && etag.endsWith("-gzip\"")) {
        etag.chop(6);
        etag.remove(0, 1);
    }
    // Must run before the quotes are tested: a suffix behind the closing quote hides that quote
    // from the next check.
    if (etag.endsWith("-gzip"))
        etag.chop(5);
    if (etag.startsWith('"') && etag.endsWith('"')) {
        etag.chop(1);
        etag.remove(0, 1);
    }
    etag.squeeze();
    return etag;
}

// --- Text for people ---

QString octetsToString(qint64 octets)
{
    // Units are steps of 1024, so 1024 octets are shown as 1 KB.
    constexpr qint64 kb = 1024;
    constexpr qint64 mb = 1024 * kb;
    constexpr qint64 gb = 1024 * mb;

    QString text;
    double value = double(octets);
    // Stays true for bytes and KB, so 1536 octets are shown as 2 KB.
    bool wholeNumber = true;
    if (octets >= gb) {
        text = QCoreApplication::translate("Utility", "%L1 GB");
        value /= gb;
        wholeNumber = false;
    } else if (octets >= mb) {
        text = QCoreApplication::translate("Utility", "%L1 MB");
        value /= mb;
        wholeNumber = false;
    } else if (octets >= kb) {
        text = QCoreApplication::translate("Utility", "%L1 KB");
        value /= kb;
    } else {
        text = QCoreApplication::translate("Utility", "%L1 B");
    }
    // Small sizes keep one decimal ("1.5 MB"); larger ones need no more precision.
    if (value > 9.95)
        wholeNumber = true;
    if (wholeNumber)
        return text.arg(qRound64(value));
    // Two significant digits: 1.54 gives 1.5. Values above 9.95 went the other way because they
    // would round to 10.
    return text.arg(value, 0, 'g', 2);
}

// Formats with the system locale and then drops trailing zeros: with precision 2, 2.5 gives "2.5"
// and 3 gives "3", each with the locale's own decimal point.
QString compactFormatDouble(double value, int precision, const QString &unit)
{
    const QLocale locale = QLocale::system();
    QString text = locale.toString(value, 'f', precision);
    const QString decimalPoint = locale.decimalPoint();
    // Zeros are dropped only behind a decimal point; otherwise 100 with precision 0 would shrink
    // to 1.
    if (text.contains(decimalPoint)) {
        // The locale may use other digits than ASCII ones, and its zero may be longer than one
        // QChar, hence the chop by its size.
        while (text.endsWith(locale.zeroDigit()))
            text.chop(locale.zeroDigit().size());
        if (text.endsWith(decimalPoint))
            text.chop(decimalPoint.size());
    }
    if (!unit.isEmpty())
        text += QLatin1Char(' ') + unit;
    return text;
}

// One unit, rounded: 5400000 ms is 1.5 hours and gives 2 hours.
QString durationToDescriptiveString1(quint64 msecs)
{
    const DurationUnit &unit = durationUnits[largestDurationUnit(msecs)];
    return unit.describe(quint64(qRound64(double(msecs) / double(unit.msecs))));
}

QString durationToDescriptiveString2(quint64 msecs)
{
    const int index = largestDurationUnit(msecs);
    const DurationUnit &unit = durationUnits[index];
    // Rounded down here, because the rest goes into the second part: 5430000 ms gives 1 hour, and
    // the remaining 30.5 minutes round to 31.
    const QString firstPart = unit.describe(msecs / unit.msecs);
    // Seconds have no smaller unit in the table, so index + 1 would be past its end.
    if (index == durationUnitCount - 1)
        return firstPart;

    const DurationUnit &smaller = durationUnits[index + 1];
    const quint64 remainder = quint64(qRound64(double(msecs % unit.msecs) / double(smaller.msecs)));
    // A rest that rounds to nothing is left out: one hour and 20 seconds is just 1 hour.
    if (remainder == 0)
        return firstPart;
    return QCoreApplication::translate("Utility", "%1 %2").arg(firstPart, smaller.describe(remainder));
}

QString timeAgoInWords(const QDateTime &dt, const QDateTime &from)
{
    // A valid from stands in for the current time, which makes the result repeatable.
    const QDateTime now = from.isValid() ? from : QDateTime::currentDateTimeUtc();

    // Calendar days are counted on dt's own clock: dates read in two zones
    // (dt in local time, now in UTC) could differ by a day minutes apart.
    const qint64 days = dt.daysTo(now.toOffsetFromUtc(dt.offsetFromUtc()));
    // Calendar days come before hours: ten minutes to midnight, seen ten minutes after it, is 1
    // day ago.
    if (days > 0)
        return QObject::tr("%n day(s) ago", "", int(days));

    const qint64 seconds = dt.secsTo(now);
    // A later day gives negative days and also arrives here, as does a later time on the same day.
    if (seconds < 0)
        return QObject::tr("in the future");

    // Hours are rounded down, so 1 hour 59 minutes is 1 hour ago.
    const qint64 hours = seconds / 3600;
    if (hours > 0)
        return QObject::tr("%n hour(s) ago", "", int(hours));

    // Minutes are rounded: from 30 seconds on it is 1 minute ago. That leaves 5 to 29 seconds for
    // "Less than a minute ago" and 0 to 4 for "now".
    const qint64 minutes = qRound64(seconds / 60.0);
    if (minutes != 0)
        return QObject::tr("%n minute(s) ago", "", int(minutes));
    if (seconds > 4)
        return QObject::tr("Less than a minute ago");
    return QObject::tr("now");
}

QString formatFingerprint(const QByteArray &hash, bool colonSeparated)
{
    QString text;
    // The hash must already be hexadecimal text, two characters a byte: "a1b2c3" gives "a1:b2:c3"
    // or "a1 b2 c3". An odd last character is left out.
    const qsizetype pairs = hash.size() / 2;
    for (qsizetype index = 0; index < pairs; ++index) {
        if (index > 0)
            text += colonSeparated ? QLatin1Char(':') : QLatin1Char(' ');
        text += QLatin1String(hash.constData() + 2 * index, 2);
    }
    return text;
}

// Makes control characters visible, including DEL and the range 0x80 to 0x9f. Backslashes already
// in the text stay as they are, so the result is for reading and cannot be turned back reliably.
QString escapeControlCharacters(const QString &text)
{
    const auto isControl = [](QChar c) { return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f); };
    // Text without control characters is returned as it is, without building a new string.
    if (std::none_of(text.cbegin(), text.cend(), isControl))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!isControl(c)) {
            escaped += c;
        } else if (c == QLatin1Char('\n')) {
            escaped += QLatin1String("\\n");
        } else if (c == QLatin1Char('\r')) {
            escaped += QLatin1String("\\r");
        } else if (c == QLatin1Char('\t')) {
            escaped += QLatin1String("\\t");
        } else if (c.unicode() <= 0x7f) {
            // Two hexadecimal digits are enough up to 0x7f: the escape character 0x1b becomes
            // \x1B.
            escaped += QLatin1String("\\x") + QString::number(c.unicode(), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        } else {
            escaped += QLatin1String("\\u") + QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'));
        }
    }
    return escaped;
}

QString escape(const QString &text)
{
    return text.toHtmlEscaped();
}

QString fileNameForGuiUse(const QString &name)
{
    QString result = name;
    // macOS shows a colon in a stored file name as a slash, so the text matches what the Finder
    // displays.
    result.replace(QLatin1Char(':'), QLatin1Char('/'));
    return result;
}

QString platformName()
{
    return QSysInfo::prettyProductName();
}

// --- Requests ---

QByteArray userAgentString()
{
    return QStringLiteral("Mozilla/5.0 (%1) pelago/%2 (%3)")
        .arg(QStringLiteral("Macintosh"), QStringLiteral(TIDEL_VERSION_STRING), QStringLiteral("Nimbra"))
        .toLatin1();
}

// --- Time and numbers ---

QDateTime qDateTimeFromTime_t(qint64 t)
{
    // Keeps t * 1000 from overflowing; a time outside the range gives an invalid QDateTime.
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1000;
    if (t > limit || t < -limit)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(t * 1000);
}

qint64 qDateTimeToTime_t(const QDateTime &dt)
{
    // Whole seconds, cut towards zero: 1999 ms gives 1.
    return dt.toMSecsSinceEpoch() / 1000;
}

bool isCreationDateValid(qint64 t)
{
    // 24 January 1984 08:00:00 UTC: what some file systems report for "no creation date".
    return t != 0 && t != 443779200;
}

// Four bytes, most significant first: 258 becomes 00 00 01 02. ArrayToInt must use the same byte
// order.
QByteArray IntToArray(qint32 value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << value;
    return bytes;
}

qint32 ArrayToInt(const QByteArray &bytes)
{
    // Too few bytes give 0, the same as a stored 0. Bytes after the fourth are ignored.
    if (bytes.size() < 4)
        return 0;
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    qint32 value = 0;
    stream >> value;
    return value;
}

// Blocks the calling thread, including its event loop. The value must not be negative, as the cast
// would turn it into a huge one.
void sleep(int seconds)
{
    QThread::sleep(static_cast<unsigned long>(seconds));
}

void usleep(int microseconds)
{
    QThread::usleep(static_cast<unsigned long>(microseconds));
}

// --- Files and volumes ---

qint64 freeDiskSpace(const QString &path)
{
    struct statvfs stat;
    if (statvfs(path.toLocal8Bit().constData(), &stat) != 0)
        return -1;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // first so that the product is computed in 64 bits. The -1 above means failure and must be
    // told apart from a full disk.
    return qint64(stat.f_bavail) * qint64(stat.f_frsize);
}

// Also answers for a path that does not exist yet, by asking about its nearest existing parent.
QString fileSystemName(const QString &path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).absolutePath();
        // The root is its own parent, so this stops a climb that found nothing.
        if (parent == existing)
            return QString();
        existing = parent;
    }
    const QStorageInfo storage(existing);
    if (!storage.isValid())
        return QString();
    return QString::fromUtf8(storage.fileSystemType());
}

bool writeRandomFile(const QString &path, int size)
{
    QRandomGenerator generator{ quint32(QDateTime::currentMSecsSinceEpoch()) };
    // A size of -1 asks for a random length from 0 to 102399.
    if (size == -1)
        size = int(generator.bounded(100 * 1024));

    QString text;
    text.reserve(size);
    // Values 0 to 127 take one byte each in UTF-8, so size is also the number of bytes before any
    // line end conversion. Control characters are among them.
    for (int index = 0; index < size; ++index)
        text += QChar(char16_t(generator.bounded(128)));

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    // Declared after the file, so it is destroyed first and writes out its buffer while the file
    // is still open.
    QTextStream out(&file);
    out << text;
    return true;
}

QString versionOfInstalledBinary(const QString &)
{
    return QString();
}

void crash()
{
    // Ends the process at once with SIGABRT; no destructors or exit handlers run.
    std::abort();
}

// --- Lists ---

bool compareSubfolders(const Subfolder &a, const Subfolder &b)
{
    // The C locale's collator compares code units only and has no numeric mode.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    // Numbers inside names compare by value, so "Folder 2" comes before "Folder 10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Must be a strict "less than", as std::sort requires: names that compare as equal give false
    // both ways round.
    return collator.compare(a.first, b.first) < 0;
}

void sortSubfolders(QList<Subfolder> &list)
{
    // std::sort is not stable, so entries whose names compare as equal may end up in either order.
    std::sort(list.begin(), list.end(), compareSubfolders);
}

// --- Desktop integration ---

bool hasDarkSystray()
{
    return NMB::hasDarkSystray();
}

// False means that the date was not set, either because the system cannot do it or because the
// call failed; only a failure is logged as a warning.
bool setCreationDate(const QString &path, time_t time)
{
    if (!NMB::canSetCreationDate()) {
        // Nothing failed: this system keeps no creation date a program could set.
        qCDebug(lcUtility) << "Creation dates cannot be set on this system, left as they are for" << path;
        return false;
    }
    if (NMB::setCreationDate(path, time))
        return true;
    qCWarning(lcUtility) << "Error setting creationTime for" << path;
    return false;
}

namespace {
    // The executable sits in Contents/MacOS of the bundle; the bundle is two levels up.
    QString applicationBundlePath()
    {
        // absolutePath removes the "..", which leaves the plain path of the bundle.
        return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../..")).absolutePath();
    }
}

bool hasLaunchOnStartup(const QString &)
{
    // The argument is not used: the login item is looked up by the bundle's path, the same one
    // setLaunchOnStartup registers.
    return NMB::hasLoginItem(applicationBundlePath());
}

void setLaunchOnStartup(const QString &, const QString &, bool enable)
{
    NMB::setLoginItem(applicationBundlePath(), enable);
}

bool hasSystemLaunchOnStartup(const QString &)
{
    return false;
}

void setupFavLink(const QString &folder)
{
    NMB::addFavouriteFolder(folder);
}

bool setFolderCustomIcon(const QString &folder, IconType iconType)
{
    // Other icon types leave the folder alone, and that counts as success.
    if (iconType != ApplicationIcon)
        return true;
    const QString iconPath = getIconPath(iconType);
    if (NMB::setFolderCustomIcon(folder, iconPath))
        return true;
    qCWarning(lcUtility) << "Error setting custom icon" << iconPath << "for folder" << folder;
    return false;
}

QString getIconPath(IconType iconType)
{
    if (iconType == ApplicationIcon)
        return QString::fromLatin1(applicationIconPath);
    return QString();
}

// --- StopWatch ---

void StopWatch::start()
{
    // The wall clock time is the base for timeOfLap, while durations come from the timer. Laps of
    // an earlier run stay until reset() clears them.
    _startTime = QDateTime::currentDateTimeUtc();
    _timer.start();
}

quint64 StopWatch::stop()
{
    // The recorded end lap and the returned duration are one reading of the timer.
    const quint64 duration = addLapTime(QLatin1String(stopWatchEndLap));
    // Must follow the end lap: addLapTime would find an invalid timer and start the watch again.
    _timer.invalidate();
    return duration;
}

quint64 StopWatch::addLapTime(const QString &lapName)
{
    // The first lap starts a watch that is not running, so it measures about 0 ms. The same
    // happens when stop() is called without a start.
    if (!_timer.isValid())
        start();
    const quint64 elapsed = quint64(_timer.elapsed());
    // A lap name used again replaces the earlier time.
    _lapTimes[lapName] = elapsed;
    return elapsed;
}

void StopWatch::reset()
{
    _timer.invalidate();
    _startTime = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    _lapTimes.clear();
}

QDateTime StopWatch::startTime() const
{
    return _startTime;
}

QDateTime StopWatch::timeOfLap(const QString &lapName) const
{
    const quint64 duration = durationOfLap(lapName);
    // A duration of 0 stands for a lap that was not recorded, so a lap taken within the first
    // millisecond also gives an invalid time.
    if (duration == 0)
        return QDateTime();
    return _startTime.addMSecs(qint64(duration));
}

quint64 StopWatch::durationOfLap(const QString &lapName) const
{
    // An unknown name gives 0 and adds no entry.
    return _lapTimes.value(lapName, 0);
}

} // namespace Utility
} // namespace LNT
