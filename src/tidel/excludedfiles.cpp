/*
 * Decides which paths are left out of the sync, from fixed rules for special files and unusable
 * names and from wildcard patterns read from lists or added by hand. The patterns gather in
 * _allExcludes, and prepare() joins them into regular expressions; matching reads those, so a
 * changed pattern counts once prepare() has run. A walk tests the base name of an entry first and
 * the whole path only when that name fits a full-path pattern. A path asked about on its own is
 * tested in all its components instead. The fixed rules come first in both cases.
 */
#include "excludedfiles.h"

#include "utility.h"
#include "version.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcExclude, "sync.tidel.exclude", QtInfoMsg)

namespace {

using namespace Qt::Literals::StringLiterals;

// Matches nothing; stands in for an empty group so that every expression keeps its shape.
const QString matchNothing = QStringLiteral("a^");

// The first rule that fits decides, so a conflict file with an overlong name is reported as
// ExclusionLongName. The path is relative to the sync folder.
ExclusionKind builtinRules(const QString &path, bool excludeConflictFiles)
{
    const auto slash = path.lastIndexOf(u'/');
    // Without a slash lastIndexOf gives -1, and the base name is the whole path.
    const QStringView baseName = QStringView(path).mid(slash + 1);

    // Below nine units no name can be one of the journal's or log's files.
    if (baseName.size() >= 9) {
        if (baseName.startsWith(u'.')) {
            // The prefix alone is not enough: "._sync_ab12.db-wal" is left out silently, while
            // ".sync_notes" goes on to the other rules. The prefix may be in either case, ".db"
            // only in lower case.
            const bool journal = baseName.contains(".db"_L1, Qt::CaseSensitive)
                && (baseName.startsWith("._sync_"_L1, Qt::CaseInsensitive)
                    || baseName.startsWith(".sync_"_L1, Qt::CaseInsensitive)
                    || baseName.startsWith(".tidel_journal.db"_L1, Qt::CaseInsensitive));
            if (journal || baseName.startsWith(".lanternasync.log"_L1, Qt::CaseInsensitive)
                || baseName.startsWith(".thumb_*"_L1, Qt::CaseInsensitive)) {
                return ExclusionSilent;
            }
        }
        if (baseName.size() > LNT::Utility::maximumSyncedNameLength)
            return ExclusionLongName;
    }

    // Looks at the UTF-16 units of the whole path, folders included. Surrogate pairs have units
    // from 0xD800 to 0xDFFF and pass; U+FFFD, which Qt puts in place of bytes it cannot decode,
    // does not.
    for (const QChar c : path) {
        if (c.unicode() > 0xFFF8)
            return ExclusionInvalidChar;
    }

    // Applies only at the top of the sync folder: "photos/Desktop.ini" is not caught here.
    if (slash < 0 && path.compare("Desktop.ini"_L1, Qt::CaseInsensitive) == 0)
        return ExclusionSilent;

    if (excludeConflictFiles && LNT::Utility::isConflictFile(path))
        return ExclusionConflict;

    return ExclusionNone;
}

void appendAlternative(QString &group, const QString &alternative)
{
    if (!group.isEmpty())
        group.append(u'|');
    group.append(alternative);
}

// Uses the same kind of group and anchors as the joined expressions, and must get the same
// options, so that the answer holds for them too. The empty trigger of a base-name pattern passes.
bool compilesAlone(const QString &expression, QRegularExpression::PatternOptions options)
{
    return QRegularExpression("^(?:"_L1 + expression + ")\\z"_L1, options).isValid();
}

QString orNothing(const QString &group)
{
    return group.isEmpty() ? matchNothing : group;
}

} // namespace

ExcludedFiles::ExcludedFiles()
    : _clientVersion(TIDEL_VERSION_MAJOR, TIDEL_VERSION_MINOR, TIDEL_VERSION_PATCH)
{
}

ExcludedFiles::~ExcludedFiles() = default;

// Only remembers the path; the list is read by the next reloadExcludeFiles(), in the order the
// paths were added.
void ExcludedFiles::addExcludeFilePath(const QString &path)
{
    _excludeFiles.append(path);
}

// Needs no prepare(): the flag is handed to the fixed rules on each match and is part of no
// expression.
void ExcludedFiles::setExcludeConflictFiles(bool exclude)
{
    _excludeConflictFiles = exclude;
}

void ExcludedFiles::setWildcardsMatchSlash(bool matchSlash)
{
    _wildcardsMatchSlash = matchSlash;
    // The setting is written into the expressions (".*" or "[^/]*" for a star), so they have to be
    // built again.
    prepare();
}

// The version is compared only while lists are read, so patterns already loaded stay as they are
// until reloadExcludeFiles().
void ExcludedFiles::setClientVersion(int major, int minor, int patch)
{
    _clientVersion = std::make_tuple(major, minor, patch);
}

void ExcludedFiles::addManualExclude(const QString &pattern)
{
    // Kept twice: here to survive a reload, which empties _allExcludes, and there to take effect
    // at once.
    _manualExcludes.append(pattern);
    _allExcludes.append(pattern);
    prepare();
}

void ExcludedFiles::clearManualExcludes()
{
    _manualExcludes.clear();
    // _allExcludes does not tell manual entries from listed ones, so it is rebuilt from the lists.
    reloadExcludeFiles();
}

// Takes out one entry, with or without the "]" marker: "foo" finds "foo" first, else "]foo". An
// unknown pattern changes nothing. The expressions keep the pattern until prepare() runs, which is
// left to the caller.
void ExcludedFiles::removeExclude(const QString &pattern)
{
    auto index = _allExcludes.indexOf(pattern);
    if (index < 0)
        index = _allExcludes.indexOf(u']' + pattern);
    if (index >= 0)
        _allExcludes.removeAt(index);
}

// Rebuilds _allExcludes from nothing: the lists in order, then the manual patterns. A later line
// can therefore undo or re-mark a pattern from an earlier list. False means that at least one list
// could not be opened.
bool ExcludedFiles::reloadExcludeFiles()
{
    _allExcludes.clear();
    bool success = true;
    for (const QString &listPath : qAsConst(_excludeFiles)) {
        QFile file(listPath);
        if (!file.open(QIODevice::ReadOnly)) {
            // The other lists still apply; the caller decides what a missing list means.
            qCWarning(lcExclude) << "Could not read exclusion list" << listPath << file.errorString();
            success = false;
            continue;
        }
        while (!file.atEnd()) {
            QByteArray line = file.readLine().trimmed();
            // A directive whose condition fails swallows the line after it, whatever that line
            // holds. The directive itself starts with "#" and is dropped below as a comment.
            if (line.startsWith("#!version") && !versionDirectiveKeepNextLine(line))
                file.readLine();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            // Comes after the comment test, so that a line starting with "\#" gives a pattern
            // starting with "#" instead of being skipped.
            tidel_exclude_expand_escapes(line);
            const QString entry = QString::fromUtf8(line);

            // "[foo" adds nothing but takes back "foo" or "]foo" from the lines read so far.
            if (entry.startsWith(u'[')) {
                removeExclude(entry.mid(1));
                continue;
            }
            // A repeated pattern moves to the end and takes the marker of its last line.
            removeExclude(entry.startsWith(u']') ? entry.mid(1) : entry);
            _allExcludes.append(entry);
        }
    }
    // Added after the loop, so that a "[" line in a list cannot take back a manual pattern.
    _allExcludes.append(_manualExcludes);
    prepare();
    return success;
}

// True keeps the next line. A malformed directive or an unknown operator keeps it as well, so only
// a readable condition that fails drops a pattern. With client version 3.1.0, "#!version < 3.0.0"
// gives false and the next line is skipped.
bool ExcludedFiles::versionDirectiveKeepNextLine(const QByteArray &directive) const
{
    if (!directive.startsWith("#!version"))
        return true;
    const QList<QByteArray> parts = directive.split(' ');
    // The split is at each single space, so a doubled space gives four parts and the directive
    // counts as malformed.
    if (parts.size() != 3)
        return true;
    const QByteArray &op = parts[1];
    const QList<QByteArray> numbers = parts[2].split('.');
    if (numbers.size() != 3)
        return true;
    // A part that is no number counts as 0, which toInt gives on failure.
    const auto version = std::make_tuple(numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt());
    // Tuples compare part by part as numbers, so 2.10.0 is above 2.9.5.
    if (op == "<=")
        return _clientVersion <= version;
    if (op == "<")
        return _clientVersion < version;
    if (op == ">")
        return _clientVersion > version;
    if (op == ">=")
        return _clientVersion >= version;
    if (op == "==")
        return _clientVersion == version;
    return true;
}

// Translates one wildcard pattern in a single pass. Ordinary characters collect in a run that is
// escaped as a whole when a special one ends it. With wildcardsMatchSlash off, "a.b*" becomes
// "a\.b[^/]*". The result has no anchors; prepare() adds them.
QString ExcludedFiles::convertToRegexpSyntax(const QString &pattern, bool wildcardsMatchSlash)
{
    QString regex;
    const auto length = pattern.size();
    qsizetype runStart = 0; // start of the ordinary characters not yet written
    auto flushRun = [&](qsizetype end) {
        if (end > runStart)
            regex.append(QRegularExpression::escape(QStringView(pattern).mid(runStart, end - runStart)));
    };

    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = pattern.at(i);
        if (c == u'*') {
            flushRun(i);
            // A run of stars matches what one star matches; each one more would
            // multiply the work of a failing match.
            while (i + 1 < length && pattern.at(i + 1) == u'*')
                ++i;
            regex.append(wildcardsMatchSlash ? ".*"_L1 : "[^/]*"_L1);
            runStart = i + 1;
        } else if (c == u'?') {
            flushRun(i);
            regex.append(wildcardsMatchSlash ? "."_L1 : "[^/]"_L1);
            runStart = i + 1;
        } else if (c == u'[') {
            flushRun(i);
            qsizetype close = i + 1;
            // Ends at the first "]" that has no backslash before it. Without one, the "[" is an
            // ordinary character and is written escaped.
            while (close < length && !(pattern.at(close) == u']' && pattern.at(close - 1) != u'\\'))
                ++close;
            if (close < length) {
                QString bracket = pattern.mid(i, close - i + 1);
                // Only the negation sign differs between the two syntaxes: "[!ab]" becomes
                // "[^ab]". The rest goes over unescaped, which is why prepare() test-compiles each
                // pattern.
                if (bracket.startsWith("[!"_L1))
                    bracket[1] = u'^';
                regex.append(bracket);
                i = close;
            } else {
                regex.append("\\["_L1);
            }
            runStart = i + 1;
        } else if (c == u'\\') {
            // A backslash with nothing after it stands for itself.
            if (i + 1 == length) {
                flushRun(i);
                regex.append("\\\\"_L1);
                runStart = i + 1;
            } else {
                const QChar next = pattern.at(i + 1);
                // An escaped special character matches literally: "a\*b" fits only the name "a*b".
                // The run restarts behind both characters.
                if (next == u'*' || next == u'?' || next == u'[' || next == u'\\') {
                    flushRun(i);
                    regex.append(QRegularExpression::escape(QString(next)));
                    runStart = i + 2;
                }
                // Otherwise both stay in the run as ordinary characters.
                ++i;
            }
        }
    }
    flushRun(length);
    return regex;
}

// Gives the pattern a base name must fit before the full path is worth matching. It may fit too
// many names, but one too few would lose an exclusion. With wildcards kept off slashes, the part
// after the last slash is exact enough.
QString ExcludedFiles::extractBnameTrigger(const QString &pattern, bool wildcardsMatchSlash)
{
    const QString baseName = pattern.mid(pattern.lastIndexOf(u'/') + 1);
    if (!wildcardsMatchSlash)
        return baseName;

    // A wildcard may have swallowed slashes, so only what follows the last
    // wildcard before the end is sure to be part of the base name.
    auto isWildcard = [](QChar c) { return c == u'*' || c == u'?'; };
    qsizetype i = baseName.size() - 1;
    // Wildcards at the end are stepped over first, then the text before them back to the next
    // wildcard. For "a/b*c*" the base name "b*c*" becomes "*c*", so that "c1" in "a/bx/c1" still
    // triggers.
    while (i >= 0 && isWildcard(baseName.at(i)))
        --i;
    while (i >= 0 && !isWildcard(baseName.at(i)))
        --i;
    if (i < 0)
        return baseName;
    return u'*' + baseName.mid(i + 1);
}

// Must run after each change to _allExcludes or _wildcardsMatchSlash, as the expressions are built
// only here.
void ExcludedFiles::prepare()
{
    // Groups by pattern kind: full paths or base names, any entry or
    // directories only, ordinary or no-warning; plus the base-name triggers of
    // full-path patterns.
    QString fullAnyExclude, fullAnyNoWarning, fullDirExclude, fullDirNoWarning;
    QString bnameAnyExclude, bnameAnyNoWarning, bnameDirExclude, bnameDirNoWarning;
    QString triggerAny, triggerDir;

    // A file name may hold a line feed: wildcards match it like any other
    // character, and the expressions end only at the very end of the name
    // (written \z, since $ also matches before a final line feed).
    QRegularExpression::PatternOptions options = QRegularExpression::DotMatchesEverythingOption;
    if (LNT::Utility::fsCasePreserving())
        options |= QRegularExpression::CaseInsensitiveOption;

    for (QString pattern : qAsConst(_allExcludes)) {
        // An escaped "\n" or "\r" at the start of a list line arrives here as the real character;
        // such entries are ignored.
        if (pattern.startsWith(u'\n') || pattern.startsWith(u'\r'))
            continue;
        // Markers come off from the outside in: "]build/" is directory-only, then no-warning, and
        // leaves "build". The slash has to go before the test for a full path, or "build/" would
        // count as one.
        const bool directoryOnly = pattern.endsWith(u'/');
        if (directoryOnly)
            pattern.chop(1);
        const bool noWarning = pattern.startsWith(u']');
        if (noWarning)
            pattern.remove(0, 1);
        // Nothing left names no entry; joined to other patterns an empty
        // alternative would match the empty name, which is the sync folder itself.
        if (pattern.isEmpty())
            continue;
        const bool fullPath = pattern.contains(u'/');

        const QString converted = convertToRegexpSyntax(pattern, _wildcardsMatchSlash);
        // The trigger is matched against base names, which hold no slash, so its wildcards can be
        // the simple form that matches everything.
        const QString trigger =
            fullPath ? convertToRegexpSyntax(extractBnameTrigger(pattern, _wildcardsMatchSlash), true) : QString();
        // A bracket expression goes to the regular expression as written; one
        // that does not compile on its own would break every other pattern
        // joined with it, so it is left out.
        if (!compilesAlone(converted, options) || !compilesAlone(trigger, options)) {
            qCWarning(lcExclude) << "Ignoring exclusion pattern that cannot be compiled:" << pattern;
            continue;
        }

        if (fullPath) {
            if (directoryOnly)
                appendAlternative(noWarning ? fullDirNoWarning : fullDirExclude, converted);
            else
                appendAlternative(noWarning ? fullAnyNoWarning : fullAnyExclude, converted);
            // Ordinary and no-warning patterns share the trigger; which kind applies is settled by
            // the full-path expression.
            appendAlternative(directoryOnly ? triggerDir : triggerAny, trigger);
        } else if (directoryOnly) {
            appendAlternative(noWarning ? bnameDirNoWarning : bnameDirExclude, converted);
        } else {
            appendAlternative(noWarning ? bnameAnyNoWarning : bnameAnyExclude, converted);
        }
    }

    // An empty group would match the empty name, and so would an empty side in the joins below.
    fullAnyExclude = orNothing(fullAnyExclude);
    fullAnyNoWarning = orNothing(fullAnyNoWarning);
    fullDirExclude = orNothing(fullDirExclude);
    fullDirNoWarning = orNothing(fullDirNoWarning);
    bnameAnyExclude = orNothing(bnameAnyExclude);
    bnameAnyNoWarning = orNothing(bnameAnyNoWarning);
    bnameDirExclude = orNothing(bnameDirExclude);
    bnameDirNoWarning = orNothing(bnameDirNoWarning);
    triggerAny = orNothing(triggerAny);
    triggerDir = orNothing(triggerDir);

    auto compile = [options](QRegularExpression &expression, const QString &pattern) {
        expression.setPattern(pattern);
        expression.setPatternOptions(options);
        // Compiles at once, so that the cost falls here and not on the first path matched.
        expression.optimize();
        // Matching with an invalid expression gives an invalid result, which matchKind() reports
        // as ExclusionList.
        if (!expression.isValid())
            qCCritical(lcExclude) << "Exclusion expression does not compile:" << expression.errorString();
    };

    // The groups are tried in order at the start of the name: an ordinary pattern wins over a
    // no-warning one, and the trigger counts only when neither fits. Directory-only patterns are
    // absent, since a file cannot fit them.
    compile(_bnameTraversalRegexFile,
        "^(?P<exclude>"_L1 + bnameAnyExclude + ")\\z|"_L1
            + "^(?P<excluderemove>"_L1 + bnameAnyNoWarning + ")\\z|"_L1
            + "^(?P<trigger>"_L1 + triggerAny + ")\\z"_L1);
    compile(_bnameTraversalRegexDir,
        "^(?P<exclude>"_L1 + bnameAnyExclude + u'|' + bnameDirExclude + ")\\z|"_L1
            + "^(?P<excluderemove>"_L1 + bnameAnyNoWarning + u'|' + bnameDirNoWarning + ")\\z|"_L1
            + "^(?P<trigger>"_L1 + triggerAny + u'|' + triggerDir + ")\\z"_L1);

    // Ending at "\z" or "/" makes "a/b" cover "a/b" and "a/b/c" but not "a/bc".
    compile(_fullTraversalRegexFile,
        "^(?P<exclude>"_L1 + fullAnyExclude + ")(?:\\z|/)"_L1 + u'|'
            + "^(?P<excluderemove>"_L1 + fullAnyNoWarning + ")(?:\\z|/)"_L1);
    compile(_fullTraversalRegexDir,
        "^(?P<exclude>"_L1 + fullAnyExclude + u'|' + fullDirExclude + ")(?:\\z|/)"_L1 + u'|'
            + "^(?P<excluderemove>"_L1 + fullAnyNoWarning + u'|' + fullDirNoWarning + ")(?:\\z|/)"_L1);

    // Outside a walk a base-name pattern may match any component, and a
    // directory-only pattern any directory that has the file below it: a file
    // inside an excluded directory is excluded too, also when that directory
    // was named by its full path.
    auto fullFileAlternatives = [](const QString &fullAny, const QString &fullDir, const QString &bnameAny,
                                    const QString &bnameDir) {
        // Directory-only groups need a slash behind them: "build/" excludes the file
        // "src/build/x.o", but not a file that is itself called "src/build".
        return "^(?:"_L1 + fullAny + ")(?:\\z|/)"_L1 + u'|'
            + "^(?:"_L1 + fullDir + ")/"_L1 + u'|'
            + "(?:^|/)(?:"_L1 + bnameAny + ")(?:\\z|/)"_L1 + u'|'
            + "(?:^|/)(?:"_L1 + bnameDir + ")/"_L1;
    };
    auto fullDirAlternatives = [](const QString &fullAny, const QString &fullDir, const QString &bnameAny,
                                   const QString &bnameDir) {
        // The path itself is a directory here, so directory-only patterns may also end at its last
        // component.
        return "^(?:"_L1 + fullAny + u'|' + fullDir + ")(?:\\z|/)"_L1 + u'|'
            + "(?:^|/)(?:"_L1 + bnameAny + u'|' + bnameDir + ")(?:\\z|/)"_L1;
    };
    // Has no trigger group, since the whole path is matched straight away.
    compile(_fullRegexFile,
        "(?P<exclude>"_L1 + fullFileAlternatives(fullAnyExclude, fullDirExclude, bnameAnyExclude, bnameDirExclude)
            + ")|"_L1 + "(?P<excluderemove>"_L1
            + fullFileAlternatives(fullAnyNoWarning, fullDirNoWarning, bnameAnyNoWarning, bnameDirNoWarning) + u')');
    compile(_fullRegexDir,
        "(?P<exclude>"_L1 + fullDirAlternatives(fullAnyExclude, fullDirExclude, bnameAnyExclude, bnameDirExclude)
            + ")|"_L1 + "(?P<excluderemove>"_L1
            + fullDirAlternatives(fullAnyNoWarning, fullDirNoWarning, bnameAnyNoWarning, bnameDirNoWarning) + u')');
}

// Turns the named group that matched into a kind. A match in neither exclusion group can only be
// the trigger; it sets the flag and still returns ExclusionNone. The flag is never cleared here,
// so the caller starts it as false.
ExclusionKind ExcludedFiles::matchKind(const QRegularExpression &expression, QStringView subject, bool *triggered) const
{
    const QRegularExpressionMatch match = expression.match(subject);
    if (!match.isValid()) {
        // The engine gave up (a match limit on a long name): the path may well
        // be excluded, and syncing what the user excluded is the worse mistake.
        qCWarning(lcExclude) << "Exclusion patterns could not be matched against" << subject.toString()
                             << "- treating it as excluded";
        return ExclusionList;
    }
    if (!match.hasMatch())
        return ExclusionNone;
    if (match.hasCaptured(u"exclude"))
        return ExclusionList;
    if (match.hasCaptured(u"excluderemove"))
        return ExclusionListNoWarning;
    if (triggered)
        *triggered = true;
    return ExclusionNone;
}

// For walks that go down from the top and do not enter excluded directories: base-name patterns
// are tested against the last component only. With the pattern "build", "build" is excluded but
// "build/x.o" is not, as its parent should have been stopped before.
ExclusionKind ExcludedFiles::traversalPatternMatch(const QString &path, ItemType type) const
{
    const ExclusionKind builtin = builtinRules(path, _excludeConflictFiles);
    if (builtin != ExclusionNone)
        return builtin;
    if (_allExcludes.isEmpty())
        return ExclusionNone;

    const bool isDirectory = type == ItemTypeDirectory;
    const QStringView baseName = QStringView(path).mid(path.lastIndexOf(u'/') + 1);
    bool triggered = false;
    const ExclusionKind kind =
        matchKind(isDirectory ? _bnameTraversalRegexDir : _bnameTraversalRegexFile, baseName, &triggered);
    // A base-name pattern that fits decides at once, even if a full-path pattern of another kind
    // would fit too.
    if (kind != ExclusionNone || !triggered)
        return kind;

    // The base name fits a full-path pattern: only now is the whole path worth matching.
    return matchKind(isDirectory ? _fullTraversalRegexDir : _fullTraversalRegexFile, path, nullptr);
}

// For a path whose parents were not tested: with the pattern "build", "build/x.o" is excluded
// here. This runs the largest expressions on the whole path, so it costs more than the test used
// in a walk.
ExclusionKind ExcludedFiles::fullPatternMatch(const QString &path, ItemType type) const
{
    const ExclusionKind builtin = builtinRules(path, _excludeConflictFiles);
    if (builtin != ExclusionNone)
        return builtin;
    if (_allExcludes.isEmpty())
        return ExclusionNone;
    return matchKind(type == ItemTypeDirectory ? _fullRegexDir : _fullRegexFile, path, nullptr);
}

// Takes full paths. basePath needs its trailing slash: "/s/" and "/s/a/b" leave "a/b", while a
// leftover slash in front would keep patterns tied to the start from fitting.
bool ExcludedFiles::isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const
{
    const Qt::CaseSensitivity caseSensitivity =
        LNT::Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (!filePath.startsWith(basePath, caseSensitivity))
        return true;

    if (excludeHidden) {
        QString path = filePath;
        // Climbs from the entry to the sync folder, so that an entry inside a hidden folder counts
        // as hidden. The sync folder itself is not tested and may be hidden.
        while (path.size() > basePath.size()) {
            const QFileInfo info(path);
            if (info.isHidden() || info.fileName().startsWith(u'.'))
                return true;
            const QString parent = info.absolutePath();
            // At the file system root the parent is no shorter than the path; without this the
            // loop would not end.
            if (parent.size() >= path.size())
                break;
            path = parent;
        }
    }

    QString relative = filePath.mid(basePath.size());
    // With the slash left on, the base name would be empty and no rule for names could apply.
    if (relative.endsWith(u'/'))
        relative.chop(1);
    // The type is read from disk and follows links. A path that does not exist counts as a file,
    // so a directory-only pattern fits it only through a parent.
    const ItemType type = QFileInfo(filePath).isDir() ? ItemTypeDirectory : ItemTypeFile;
    return fullPatternMatch(relative, type) != ExclusionNone;
}

// First of two escape passes, replacing the line in place. Escapes not known here keep their
// backslash, so that "\*", "\[" and "\\" reach convertToRegexpSyntax(), which makes them literal.
void tidel_exclude_expand_escapes(QByteArray &line)
{
    QByteArray expanded;
    // The result outgrows the line by one byte at most, when a dangling backslash becomes two
    // bytes.
    expanded.reserve(line.size() + 1);
    const auto length = line.size();
    for (qsizetype i = 0; i < length; ++i) {
        const char c = line.at(i);
        if (c != '\\') {
            expanded.append(c);
            continue;
        }
        if (i + 1 == length) {
            // A dangling escape makes the pattern match nothing rather than
            // something unintended.
            expanded.append('\\');
            expanded.append('\0');
            break;
        }
        const char next = line.at(++i);
        switch (next) {
        case '"':
        case '\'':
        case '?':
        case '#':
            expanded.append(next);
            break;
        case 'a': expanded.append('\a'); break;
        case 'b': expanded.append('\b'); break;
        case 'f': expanded.append('\f'); break;
        case 'n': expanded.append('\n'); break;
        case 'r': expanded.append('\r'); break;
        case 't': expanded.append('\t'); break;
        case 'v': expanded.append('\v'); break;
        default:
            expanded.append('\\');
            expanded.append(next);
            break;
        }
    }
    line = expanded;
}

// Tests a single name, not a path. A drive such as "C:" counts, in either case.
bool tidel_is_windows_reserved_word(QStringView name)
{
    const auto length = name.size();
    if (length == 2 && name.at(1) == u':') {
        const char16_t drive = name.at(0).unicode();
        if ((drive >= u'a' && drive <= u'z') || (drive >= u'A' && drive <= u'Z'))
            return true;
    }

    // Device names alone or with an extension.
    auto isDevice = [&](qsizetype stemLength) {
        // A dot must follow the stem directly: "CON.txt" is reserved, "CONFIG" is not.
        return length == stemLength || (length > stemLength && name.at(stemLength) == u'.');
    };
    if (isDevice(3)) {
        for (const auto device : { "CON"_L1, "PRN"_L1, "AUX"_L1, "NUL"_L1 }) {
            if (name.startsWith(device, Qt::CaseInsensitive))
                return true;
        }
    }
    // isDevice(4) comes first because it ensures a fourth character for at(3). "COM1" and
    // "lpt9.log" are reserved; "COM0" and "COM10" are not.
    if (isDevice(4) && name.at(3) >= u'1' && name.at(3) <= u'9'
        && (name.startsWith("COM"_L1, Qt::CaseInsensitive) || name.startsWith("LPT"_L1, Qt::CaseInsensitive))) {
        return true;
    }

    return name.compare("CLOCK$"_L1, Qt::CaseInsensitive) == 0
        || name.compare("$Recycle.Bin"_L1, Qt::CaseInsensitive) == 0;
}
