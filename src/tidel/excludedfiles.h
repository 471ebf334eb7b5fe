#pragma once

// The exclusion rules of one sync folder: which local and remote paths take no
// part in synchronisation. Patterns come from exclusion list files and from
// code; built-in rules for the journal, over-long names, unusable characters,
// a top-level "Desktop.ini" and conflict files come first and cannot be
// switched off by any list.

#include "tidel.h"
#include "tidellib.h"

#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <tuple>

/// The answer of an exclusion check. Discovery produces the kinds that the
/// rules here do not (trailing space, hidden, stat failure, encoding, server).
enum ExclusionKind : int {
    ExclusionNone = 0,
    ExclusionSilent = 1, // built-in rule: excluded without a report
    ExclusionListNoWarning = 2, // a list pattern marked with "]"
    ExclusionList = 3, // an ordinary list pattern
    ExclusionInvalidChar = 4, // a UTF-16 code unit above 0xFFF8
    ExclusionTrailingSpace = 5,
    ExclusionLongName = 6, // base name longer than 254 UTF-16 units
    ExclusionHidden = 7,
    ExclusionStatFailed = 8,
    ExclusionConflict = 9, // a conflict file while those are excluded
    ExclusionCannotEncode = 10,
    ExclusionServerBlacklisted = 11,
};

/// Exclusion list files, patterns added in code and the built-in rules, compiled
/// into a few regular expressions so that a check costs at most two matches.
///
/// List file lines are glob patterns ("*" and "?" stop at "/" unless wildcards
/// match slashes; "[...]" bracket expressions). A trailing "/" limits a pattern
/// to directories, a pattern holding "/" matches from the sync root, a first
/// "]" excludes without a warning, and a first "[" removes a pattern read
/// before it. "#!version <op> x.y.z" keeps or drops the line after it.
///
/// An instance belongs to one thread at a time; reloading and checking must not
/// overlap.
class TIDEL_EXPORT ExcludedFiles : public QObject
{
    Q_OBJECT
public:
    ExcludedFiles();
    ~ExcludedFiles() override;

    /// Adds a list file (again, if already present); read by the next reload.
    void addExcludeFilePath(const QString &path);

    /// Whether conflict files are excluded (default true); applies to the next check.
    void setExcludeConflictFiles(bool exclude);

    /// Whether "*" and "?" also match "/" (default false); recompiles.
    void setWildcardsMatchSlash(bool matchSlash);

    /// The version that "#!version" directives compare with; applies to the next reload.
    void setClientVersion(int major, int minor, int patch);

    /// Adds a pattern in code and recompiles. Escapes are not expanded and a
    /// first "[" removes nothing; "]" and a trailing "/" act as in list files.
    void addManualExclude(const QString &pattern);

    /// Drops every pattern added in code, then reloads the list files.
    void clearManualExcludes();

    /// Whether the line after this "#!version" directive is kept. A directive
    /// that is not of the form "#!version <op> x.y.z" keeps it.
    bool versionDirectiveKeepNextLine(const QByteArray &directive) const;

    /// Compiles every active pattern into the expressions the checks use.
    void prepare();

    /// Whether an absolute local path below `basePath` is excluded; a path
    /// outside `basePath` always is. `basePath` is the sync folder ending in
    /// "/", so that what follows it is the path relative to the sync root.
    /// With `excludeHidden`, a hidden entry or one inside a hidden directory is
    /// excluded too.
    bool isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const;

    /// Check during a tree walk: `path` is relative to the sync root and every
    /// parent directory was checked before.
    ExclusionKind traversalPatternMatch(const QString &path, ItemType type) const;

    /// Check of a relative path without the walk's assumptions: base-name
    /// patterns match any component, directory-only ones any parent directory.
    ExclusionKind fullPatternMatch(const QString &path, ItemType type) const;

    /// One glob pattern as a regular expression.
    static QString convertToRegexpSyntax(const QString &pattern, bool wildcardsMatchSlash);

    /// The base-name part of a full-path pattern, used to decide cheaply
    /// whether the full path needs matching at all.
    static QString extractBnameTrigger(const QString &pattern, bool wildcardsMatchSlash);

public slots:
    /// Rebuilds every pattern from the list files and the patterns added in
    /// code, then recompiles. False when a list file could not be read; the
    /// other lists still apply.
    bool reloadExcludeFiles();

private:
    ExclusionKind matchKind(const QRegularExpression &expression, QStringView subject, bool *triggered) const;
    void removeExclude(const QString &pattern);

    QStringList _excludeFiles;
    QStringList _manualExcludes;
    QStringList _allExcludes;

    // Base names during a walk (patterns without "/" and the triggers of those with it).
    QRegularExpression _bnameTraversalRegexFile;
    QRegularExpression _bnameTraversalRegexDir;
    // Whole relative paths during a walk (patterns with "/").
    QRegularExpression _fullTraversalRegexFile;
    QRegularExpression _fullTraversalRegexDir;
    // Whole relative paths outside a walk (every pattern).
    QRegularExpression _fullRegexFile;
    QRegularExpression _fullRegexDir;

    bool _excludeConflictFiles = true;
    bool _wildcardsMatchSlash = false;
    std::tuple<int, int, int> _clientVersion;
};

/// Expands the escapes of one list line in place: \" \' \? \# stand for the
/// character, \a \b \f \n \r \t \v for the control character; any other
/// escape stays for the glob conversion. A backslash ending the line stays and
/// is followed by a NUL, so that the pattern matches no name.
TIDEL_EXPORT void tidel_exclude_expand_escapes(QByteArray &line);

/// Whether a name is reserved on Windows (drive designations, device names,
/// "CLOCK$", "$Recycle.Bin"), ignoring case.
TIDEL_EXPORT bool tidel_is_windows_reserved_word(QStringView name);
