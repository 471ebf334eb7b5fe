/*
 * Checks how exclude patterns are parsed and matched, by running ExcludedFiles and a few free
 * helper functions against tables of inputs and expected results. Most matching tests hand list
 * content to rulesFromLists, which writes it to numbered files in a temporary directory shared by
 * the whole run, registers the paths in order and reloads them once. The rules are then queried
 * through the walk check, the full check or isExcluded, and the returned kind is compared. The two
 * matching tables share their common rows and add rows on which the checks must differ. The
 * remaining tests call the text conversions, the version directive and the reserved-word check
 * directly.
 */
#include "excludedfiles.h"
#include "utility.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// addColumn and QFETCH pass values through Qt's meta-type system, so the enum is declared to it
// before it serves as a column type.
Q_DECLARE_METATYPE(ExclusionKind)

namespace {

// Used both by the common rows and by conflictFileSwitch, so the conflict rule and the switch that
// turns it off are tried on the same name.
const QString conflictName = QStringLiteral("notes (conflicted copy Ann 2022-06-08 134507).txt");

} // namespace

// Qt Test runs the private slots as tests and calls the slot with the suffix _data first to fill a
// test's table. The functions under plain "private" are helpers and are not run by themselves.
class TestExcludedFiles : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so list files are still there when a test reloads its
    // rules a second time, as manualExcludes does. The destructor removes the directory with its
    // content.
    QTemporaryDir _dir;
    // Gives each list file its own name. With a fixed name, the second list of a test would
    // overwrite the first before the reload reads either of them.
    int _listCount = 0;

    // Returns the path of a new file holding exactly these bytes. The QFile is a local object, so
    // it is closed and flushed on return, before a reader can open the path. Failure ends the
    // program through qFatal, because QVERIFY leaves with a bare return and cannot be used in a
    // function that returns a value.
    QString writeList(const QByteArray &content)
    {
        const QString path = _dir.filePath(QStringLiteral("list%1.lst").arg(++_listCount));
        QFile file(path);
        // A short write counts as a failure too, since a truncated list would make later
        // comparisons misleading. The file is opened without the Text flag, so line endings reach
        // the disk as given; the "trimmed line" row needs its carriage return.
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Rules from list files given as their content, read in order.
    std::unique_ptr<ExcludedFiles> rulesFromLists(const QList<QByteArray> &lists, bool *reloaded = nullptr)
    {
        // The paths are registered before the single reload, in the order of the argument. That
        // order matters, because a removal line acts only on patterns read before it.
        auto rules = std::make_unique<ExcludedFiles>();
        for (const QByteArray &content : lists)
            rules->addExcludeFilePath(writeList(content));
        const bool ok = rules->reloadExcludeFiles();
        // A caller that passes no pointer does not learn of a failed reload directly; it would
        // only see it as a wrong match result. Tests that depend on the outcome pass a flag and
        // verify it.
        if (reloaded)
            *reloaded = ok;
        return rules;
    }

    // The columns shared by the two matching tables.
    static void addMatchColumns()
    {
        // Columns must exist before the first row, and each row has to stream its values in this
        // order with these exact types. A bare string literal is stored as a QString, which suits
        // "path", while values for "list" have to be wrapped in QByteArray.
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<ExclusionKind>("kind");
    }

    // Cases on which a walk and a full check agree.
    static void addCommonMatchRows()
    {
        // None of the names paired with this list ends in ".tmp", so their results come from the
        // built-in rules and not from the pattern. It shows that those rules also work when
        // patterns are loaded; the rows with an empty list show that they work without.
        const QByteArray journal = "*.tmp\n";
        QTest::newRow("glob") << QByteArray("*.tmp") << "a.tmp" << false << ExclusionList;
        // A pattern without a slash is tested against the last component, here "a.tmp", so the
        // depth of the entry does not matter.
        QTest::newRow("glob in subdirectory") << QByteArray("*.tmp") << "x/a.tmp" << false << ExclusionList;
        QTest::newRow("glob needs its suffix") << QByteArray("*.tmp") << "a.tmpx" << false << ExclusionNone;
        // The leading "]" is not part of the pattern. It only changes the kind that a match
        // reports.
        QTest::newRow("no-warning marker") << QByteArray("]*.tmp") << "x/a.tmp" << false << ExclusionListNoWarning;
        // Blanks, the tab and the carriage return around the pattern go, which leaves "*.log". A
        // list saved with Windows line endings therefore works like any other.
        QTest::newRow("trimmed line") << QByteArray("  *.log\t\r\n") << "a.log" << false << ExclusionList;
        QTest::newRow("comment") << QByteArray("# *.log") << "a.log" << false << ExclusionNone;
        QTest::newRow("question mark") << QByteArray("a?c") << "abc" << false << ExclusionList;
        // A trailing slash restricts the pattern to directories and does not make it a full-path
        // pattern, so "build/" also matches "src/build" in the next row.
        QTest::newRow("directory pattern, directory") << QByteArray("build/") << "build" << true << ExclusionList;
        QTest::newRow("directory pattern, deeper") << QByteArray("build/") << "src/build" << true << ExclusionList;
        QTest::newRow("directory pattern, file") << QByteArray("build/") << "build" << false << ExclusionNone;
        // A slash before the end makes the pattern a full path counted from the sync root. It is
        // compared with the whole path instead of the last component.
        QTest::newRow("full path") << QByteArray("docs/*.bak") << "docs/a.bak" << false << ExclusionList;
        QTest::newRow("full path is anchored") << QByteArray("docs/*.bak") << "other/docs/a.bak" << false
                                               << ExclusionNone;
        QTest::newRow("full path, star stops at slash") << QByteArray("docs/*.bak") << "docs/sub/a.bak" << false
                                                        << ExclusionNone;
        QTest::newRow("full path, no-warning") << QByteArray("]docs/*.bak") << "docs/a.bak" << false
                                               << ExclusionListNoWarning;
        QTest::newRow("full directory pattern") << QByteArray("docs/cache/") << "docs/cache" << true << ExclusionList;
        QTest::newRow("full directory pattern, file") << QByteArray("docs/cache/") << "docs/cache" << false
                                                      << ExclusionNone;
        // A first "[" would make the line a removal.
        QTest::newRow("bracket") << QByteArray("x[ab]") << "xb" << false << ExclusionList;
        QTest::newRow("bracket, other letter") << QByteArray("x[ab]") << "xc" << false << ExclusionNone;
        QTest::newRow("negated bracket") << QByteArray("x[!ab]") << "xc" << false << ExclusionList;
        QTest::newRow("negated bracket, excluded letter") << QByteArray("x[!ab]") << "xa" << false << ExclusionNone;
        // With no closing "]" the "[" stands for itself, so the pattern matches only the name
        // "x[abc" and not "x" followed by one of the letters.
        QTest::newRow("unclosed bracket is literal") << QByteArray("x[abc") << "x[abc" << false << ExclusionList;
        QTest::newRow("unclosed bracket, not a class") << QByteArray("x[abc") << "xa" << false << ExclusionNone;
        QTest::newRow("escaped star is literal") << QByteArray("\\*star") << "*star" << false << ExclusionList;
        QTest::newRow("escaped star, not a wildcard") << QByteArray("\\*star") << "xstar" << false << ExclusionNone;
        // The backslash keeps the line from being read as a comment, and the pattern becomes
        // "#hash".
        QTest::newRow("escaped number sign") << QByteArray("\\#hash") << "#hash" << false << ExclusionList;
        // The list reader turns "\?" into a plain "?" before the glob is converted (see the
        // expandEscapes table), so the question mark is a wildcard again. "\*" is left alone there
        // and stays literal.
        QTest::newRow("escaped question mark is a wildcard") << QByteArray("a\\?c") << "abc" << false << ExclusionList;
        QTest::newRow("regex characters are literal") << QByteArray("a.(b)+") << "a.(b)+" << false << ExclusionList;
        QTest::newRow("regex characters, no regex") << QByteArray("a.(b)+") << "ax(bb)" << false << ExclusionNone;
        // Expanding the escapes puts a null character behind the final backslash, so the pattern
        // asks for a character that neither "foo\" nor "foo" contains.
        QTest::newRow("backslash ending a line matches nothing") << QByteArray("foo\\") << "foo\\" << false
                                                                  << ExclusionNone;
        QTest::newRow("backslash ending a line, no prefix") << QByteArray("foo\\") << "foo" << false << ExclusionNone;
        // Holds only where fsCasePreserving() is false. In a run that ignores case, letterCase
        // expects this same pattern to match this same name.
        QTest::newRow("case matters") << QByteArray("*.TMP") << "a.tmp" << false << ExclusionNone;

        // Rules that no list can switch off.
        QTest::newRow("journal") << journal << "a/b/.sync_0123456789ab.db" << false << ExclusionSilent;
        // The name goes on after ".db", so the rule must not insist that ".db" ends the name.
        QTest::newRow("journal wal") << journal << ".sync_0123456789ab.db-wal" << false << ExclusionSilent;
        QTest::newRow("journal shm, deep") << journal << "a/b/c/.sync_0123456789ab.db-shm" << false
                                           << ExclusionSilent;
        // ".sync_.db" is exactly nine units long, the shortest name these rules look at, with
        // nothing between the prefix and ".db".
        QTest::newRow("journal, nine units") << journal << "d/.sync_.db" << false << ExclusionSilent;
        QTest::newRow("old journal name") << journal << "d/._sync_abc.db" << false << ExclusionSilent;
        QTest::newRow("journal needs .db") << journal << ".sync_0123456789ab" << false << ExclusionNone;
        QTest::newRow("journal, no patterns") << QByteArray() << "x/.sync_0123456789ab.db" << false
                                              << ExclusionSilent;
        QTest::newRow("sync log") << journal << "x/.LanternaSync.log.1" << false << ExclusionSilent;
        QTest::newRow("tidel journal") << journal << "x/.tidel_journal.db.ctmp" << false << ExclusionSilent;
        // The asterisk is part of the name, and the rules start at nine units.
        QTest::newRow("thumbnail") << journal << "x/.THUMB_*1" << false << ExclusionSilent;
        QTest::newRow("thumbnail, eight units") << journal << "x/.thumb_*" << false << ExclusionNone;
        QTest::newRow("thumbnail needs the asterisk") << journal << "x/.thumb_x1" << false << ExclusionNone;
        // This rule looks at the whole path and ignores letter case: the name is reserved only
        // directly below the sync root, and "a/Desktop.ini" two rows down is an ordinary file.
        QTest::newRow("desktop.ini at the top") << journal << "Desktop.ini" << false << ExclusionSilent;
        QTest::newRow("desktop.ini in upper case") << journal << "DESKTOP.INI" << false << ExclusionSilent;
        QTest::newRow("desktop.ini below the top") << journal << "a/Desktop.ini" << false << ExclusionNone;
        // The limit applies to the last component and not to the path: with "d/" in front this
        // path has 256 units and still passes, because its name has 254. One more unit in the name
        // gives ExclusionLongName.
        QTest::newRow("name of 254 units") << journal << "d/" + QString(254, u'n') << false << ExclusionNone;
        QTest::newRow("name of 255 units") << journal << "d/" + QString(255, u'n') << false << ExclusionLongName;
        QTest::newRow("long directory name") << QByteArray() << QString(255, u'n') << true << ExclusionLongName;
        QTest::newRow("invalid character") << journal << QStringLiteral("d/a") + QChar(0xFFFF) << false
                                           << ExclusionInvalidChar;
        // Only the entry's own name is searched for the conflict tag. The next row has the tag in
        // the parent directory and must stay ExclusionNone.
        QTest::newRow("conflict file") << journal << "d/" + conflictName << false << ExclusionConflict;
        QTest::newRow("conflict tag in a directory name") << journal << "x (conflicted copy 2022)/a.txt" << false
                                                          << ExclusionNone;
        QTest::newRow("no patterns") << QByteArray() << "a.tmp" << false << ExclusionNone;
    }

private slots:
    // When this slot fails, Qt Test skips the test functions, so writeList is not reached without
    // a usable directory.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
    }

    void traversalPatternMatch_data()
    {
        addMatchColumns();
        addCommonMatchRows();
        // A walk tests parents first, so only the entry's own name counts.
        QTest::newRow("below an excluded name") << QByteArray("*.tmp") << "a.tmp/b" << false << ExclusionNone;
        // The mirror image of the "below" rows in fullPatternMatch_data. A walk would have stopped
        // at "build" and not reached "x", so this check does not look at the parents again.
        QTest::newRow("below a directory pattern") << QByteArray("build/") << "build/x" << false << ExclusionNone;
    }
    void traversalPatternMatch()
    {
        // QFETCH finds a column by the name of the variable it declares, so these names and types
        // have to agree with addMatchColumns.
        QFETCH(QByteArray, list);
        QFETCH(QString, path);
        QFETCH(bool, isDirectory);
        QFETCH(ExclusionKind, kind);
        // The rules are built anew for each row, so no pattern or setting carries over from one
        // row to the next.
        const auto rules = rulesFromLists({ list });
        QCOMPARE(rules->traversalPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile), kind);
    }

    void fullPatternMatch_data()
    {
        addMatchColumns();
        addCommonMatchRows();
        // Without a walk, a base-name pattern matches any component.
        QTest::newRow("below an excluded name") << QByteArray("*.tmp") << "x/a.tmp/b" << false << ExclusionList;
        QTest::newRow("below a directory pattern") << QByteArray("build/") << "src/build/x" << false << ExclusionList;
        // The slash at the end limits the pattern to directories, yet "x" is a file. It is
        // excluded because its parent "docs/cache" matches, and a parent is a directory by
        // definition.
        QTest::newRow("below a full-path pattern") << QByteArray("docs/cache/") << "docs/cache/x" << false
                                                   << ExclusionList;
        // What lies below a match gets the kind of that match, so the "]" marker still counts one
        // level down.
        QTest::newRow("below, no-warning") << QByteArray("]build/") << "build/x" << true << ExclusionListNoWarning;
    }
    void fullPatternMatch()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, path);
        QFETCH(bool, isDirectory);
        QFETCH(ExclusionKind, kind);
        const auto rules = rulesFromLists({ list });
        QCOMPARE(rules->fullPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile), kind);
    }

    // Each row gives two lists, the system list read first and the user list second, to show how a
    // later line changes what earlier lines set up.
    void listsAct_data()
    {
        QTest::addColumn<QByteArray>("systemList");
        QTest::addColumn<QByteArray>("userList");
        QTest::addColumn<QString>("path");
        QTest::addColumn<ExclusionKind>("kind");
        // The middle pattern carries the no-warning marker, so rows can remove it, drop it or add
        // it to another pattern.
        const QByteArray system = "*.tmp\n]*.log\n*.bak\n";
        QTest::newRow("user removes a pattern") << system << QByteArray("[*.tmp") << "a.tmp" << ExclusionNone;
        // The removal is written without the "]" and still takes out "]*.log": patterns are
        // identified by their text without the marker.
        QTest::newRow("user removes a marked pattern") << system << QByteArray("[*.log") << "a.log" << ExclusionNone;
        QTest::newRow("removal leaves the others") << system << QByteArray("[*.tmp") << "a.bak" << ExclusionList;
        // Naming a pattern again replaces its kind. The later line wins, in this direction and, in
        // the next row, in the other one.
        QTest::newRow("user changes the marker") << system << QByteArray("]*.bak") << "a.bak" << ExclusionListNoWarning;
        QTest::newRow("user drops the marker") << system << QByteArray("*.log") << "a.log" << ExclusionList;
        QTest::newRow("removal acts only backwards") << QByteArray("[*.zip") << QByteArray("*.zip") << "a.zip"
                                                     << ExclusionList;
        QTest::newRow("removal then re-adding") << system << QByteArray("[*.tmp\n*.tmp") << "a.tmp" << ExclusionList;
        // These rows rely on the version an ExcludedFiles object starts with, which is 3.3.5
        // according to the "equal" row of versionDirective. 3.3.5 < 3.4.0 holds, so the line after
        // the directive is kept.
        QTest::newRow("kept by a version directive") << QByteArray() << QByteArray("#!version < 3.4.0\n*.keep")
                                                     << "a.keep" << ExclusionList;
        QTest::newRow("dropped by a version directive") << QByteArray() << QByteArray("#!version >= 3.4.0\n*.drop")
                                                        << "a.drop" << ExclusionNone;
        // A directive whose condition fails drops exactly one line: "*.drop" goes and "*.next" is
        // read normally.
        QTest::newRow("dropped line is not a comment") << QByteArray()
                                                       << QByteArray("#!version >= 3.4.0\n*.drop\n*.next") << "a.next"
                                                       << ExclusionList;
        // "3.4" has two parts instead of three, so the directive is not evaluated and the next
        // line stays in force.
        QTest::newRow("malformed directive keeps") << QByteArray() << QByteArray("#!version < 3.4\n*.two") << "a.two"
                                                   << ExclusionList;
    }
    void listsAct()
    {
        QFETCH(QByteArray, systemList);
        QFETCH(QByteArray, userList);
        QFETCH(QString, path);
        QFETCH(ExclusionKind, kind);
        bool reloaded = false;
        const auto rules = rulesFromLists({ systemList, userList }, &reloaded);
        QVERIFY(reloaded);
        // The paths have a single component, so there is no parent on which the walk and the full
        // check could disagree.
        QCOMPARE(rules->traversalPatternMatch(path, ItemTypeFile), kind);
        QCOMPARE(rules->fullPatternMatch(path, ItemTypeFile), kind);
    }

    // The missing file stands between two readable ones, which shows that reading goes on after a
    // failure. The reload reports false, but the patterns from both sides are active.
    void unreadableListLeavesTheOthers()
    {
        ExcludedFiles rules;
        rules.addExcludeFilePath(writeList("*.tmp"));
        // writeList only creates names of the form "list1.lst", so this file cannot exist.
        rules.addExcludeFilePath(_dir.filePath("missing.lst"));
        rules.addExcludeFilePath(writeList("*.bak"));
        QVERIFY(!rules.reloadExcludeFiles());
        QCOMPARE(rules.traversalPatternMatch("a.tmp", ItemTypeFile), ExclusionList);
        QCOMPARE(rules.traversalPatternMatch("a.bak", ItemTypeFile), ExclusionList);
    }

    // Bracket expressions reach the regular expression as written; a broken one
    // must neither crash the matcher nor switch off the other patterns.
    void brokenPatternsLeaveTheOthers()
    {
        // A first "[" would make a list line a removal, hence the leading letters.
        const QByteArray list = "a[]\na[!]\na[\\]\na[z-a]\na[[:nosuchclass:]]\na[\\p]\na[\\Q]\na[\n]\n\\\n(\n"
                                "{2}\n*?[\n$^\nx\\\n*.tmp\ndocs/*.bak\n";
        // Patterns added in code may start with "[", since that is not a removal there, so the
        // bare brackets can be tried here without a leading letter. "]" and "/" consist of nothing
        // but a marker.
        const QStringList manual = { "[]", "[!]", "[z-a]", "[\\E]", "[\\", "]", "/", "\\", "[[]" };
        // The setting changes the expression built for wildcards, "[^/]*" or ".*", so each broken
        // pattern is combined with both forms.
        for (bool matchSlash : { false, true }) {
            bool reloaded = false;
            const auto rules = rulesFromLists({ list }, &reloaded);
            QVERIFY(reloaded);
            for (const QString &pattern : manual)
                rules->addManualExclude(pattern);
            rules->setWildcardsMatchSlash(matchSlash);
            QCOMPARE(rules->traversalPatternMatch("x/a.tmp", ItemTypeFile), ExclusionList);
            QCOMPARE(rules->traversalPatternMatch("docs/a.bak", ItemTypeFile), ExclusionList);
            QCOMPARE(rules->fullPatternMatch("x/a.tmp", ItemTypeDirectory), ExclusionList);
            // The list has "(" on a line of its own. It must match as a literal character and not
            // open a group in the joined expression.
            QCOMPARE(rules->traversalPatternMatch("(", ItemTypeFile), ExclusionList);
            // The opposite danger: a broken pattern must not turn into one that matches ordinary
            // names.
            QCOMPARE(rules->traversalPatternMatch("a.txt", ItemTypeFile), ExclusionNone);
            QCOMPARE(rules->fullPatternMatch("x/a.txt", ItemTypeFile), ExclusionNone);
            // The results are ignored on purpose. These names resemble the broken patterns, and
            // the calls only have to return.
            for (const char *name : { "[", "]", "\\", "$^", "x\\", "{2}", "[]", "a[]", "a[!]" }) {
                rules->traversalPatternMatch(name, ItemTypeFile);
                rules->fullPatternMatch(name, ItemTypeDirectory);
            }
        }
    }

    // A name with a line feed is an ordinary name: wildcards match the line
    // feed, and a pattern does not match a name that only adds one at its end.
    void lineFeedInNames_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<ExclusionKind>("kind");
        // When wildcards match slashes, "*" becomes ".*", and a dot in a regular expression does
        // not match a line feed by default. The test runs this row with both settings to cover
        // that form.
        QTest::newRow("star over a line feed") << QByteArray("*.tmp") << "a\nb.tmp" << ExclusionList;
        QTest::newRow("question mark for a line feed") << QByteArray("a?b") << "a\nb" << ExclusionList;
        QTest::newRow("full path, star over a line feed") << QByteArray("docs/*.bak") << "docs/a\nb.bak" << ExclusionList;
        // In Perl-compatible expressions "$" also matches just before a final line feed. An
        // expression anchored that way would take "foo\n" for "foo" and exclude the wrong file.
        QTest::newRow("final line feed is part of the name") << QByteArray("foo") << "foo\n" << ExclusionNone;
        QTest::newRow("final line feed, full path") << QByteArray("docs/foo") << "docs/foo\n" << ExclusionNone;
        QTest::newRow("final line feed, directory") << QByteArray("build/") << "build\n" << ExclusionNone;
    }
    void lineFeedInNames()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, path);
        QFETCH(ExclusionKind, kind);
        const auto rules = rulesFromLists({ list });
        for (bool matchSlash : { false, true }) {
            rules->setWildcardsMatchSlash(matchSlash);
            for (const ItemType type : { ItemTypeFile, ItemTypeDirectory }) {
                // A directory pattern does not match a file's own name in any case, so the file
                // round would prove nothing about the line feed.
                if (list.endsWith('/') && type == ItemTypeFile)
                    continue;
                QCOMPARE(rules->traversalPatternMatch(path, type), kind);
                QCOMPARE(rules->fullPatternMatch(path, type), kind);
                QCOMPARE(rules->fullPatternMatch("x/" + path, type), list.contains('/') && !list.endsWith('/') ? ExclusionNone : kind);
            }
        }
    }

    // A pattern that makes the expression engine give up on a long name must
    // not switch off the patterns joined with it: a name the engine could not
    // decide on is excluded, never synced.
    void matchErrorExcludes()
    {
        // The first pattern needs nine times "a" and then a "b". The long name has sixty "a" and
        // no "b", so the engine tries a huge number of ways to spread the letters over the stars
        // before it runs into its limit.
        const auto rules = rulesFromLists({ "*a*a*a*a*a*a*a*a*a*b\n*.txt\n" });
        const QString longName = QString(60, u'a') + ".txt";
        for (bool matchSlash : { false, true }) {
            rules->setWildcardsMatchSlash(matchSlash);
            // ignoreMessage swallows one message and fails the test if that message does not come.
            // It therefore also proves that the engine did give up, and has to be set again before
            // the second call.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Exclusion patterns could not be matched against"));
            QCOMPARE(rules->traversalPatternMatch(longName, ItemTypeFile), ExclusionList);
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Exclusion patterns could not be matched against"));
            QCOMPARE(rules->fullPatternMatch("x/" + longName, ItemTypeFile), ExclusionList);
            // Nine "a" and a "b" are just enough for the pattern, and the engine can decide this
            // quickly. The pattern itself still works, and with "a.dat" below it still tells names
            // apart.
            QCOMPARE(rules->traversalPatternMatch(QString(9, u'a') + 'b', ItemTypeFile), ExclusionList);
            QCOMPARE(rules->traversalPatternMatch("a.dat", ItemTypeFile), ExclusionNone);
        }
        // Runs of stars are one star: no more work for the engine than one.
        const auto starRuns = rulesFromLists({ "**********************x\n" });
        // A match error would give ExclusionList, so ExclusionNone shows that the engine reached
        // an answer. The name stays below 255 units, even with the "x" added in the next line, so
        // the length rule does not interfere.
        QCOMPARE(starRuns->traversalPatternMatch(QString(250, u'a'), ItemTypeFile), ExclusionNone);
        QCOMPARE(starRuns->traversalPatternMatch(QString(250, u'a') + 'x', ItemTypeFile), ExclusionList);
    }

    // A line that is empty once its markers are gone names nothing; joined to
    // other patterns it must not become an alternative that matches the empty
    // name, which would exclude the sync folder itself.
    void emptyPatternsMatchNothing_data()
    {
        QTest::addColumn<QByteArray>("list");
        // In these rows the line before the empty pattern has the same markers, so the two would
        // be joined. "build/" and "/" would give an expression like "build|", whose second
        // alternative matches the empty name.
        QTest::newRow("directory marker alone") << QByteArray("build/\n/");
        QTest::newRow("no-warning marker alone") << QByteArray("]*.log\n]");
        QTest::newRow("both markers") << QByteArray("]cache/\n]/");
    }
    void emptyPatternsMatchNothing()
    {
        QFETCH(QByteArray, list);
        bool reloaded = false;
        const auto rules = rulesFromLists({ list }, &reloaded);
        QVERIFY(reloaded);
        for (const ItemType type : { ItemTypeFile, ItemTypeDirectory }) {
            // The empty path stands for the sync folder itself, relative to its own root.
            QCOMPARE(rules->fullPatternMatch(QString(), type), ExclusionNone);
            QCOMPARE(rules->fullPatternMatch("x/a.txt", type), ExclusionNone);
            QCOMPARE(rules->traversalPatternMatch("x/a.txt", type), ExclusionNone);
        }
        // The same question asked through absolute paths: a folder compared with itself leaves no
        // relative part, with or without the final slash.
        QTemporaryDir sync;
        QVERIFY(sync.isValid());
        QVERIFY(!rules->isExcluded(sync.path(), sync.path(), false));
        QVERIFY(!rules->isExcluded(sync.path() + '/', sync.path() + '/', false));
    }

    void wildcardsMatchSlash()
    {
        const auto rules = rulesFromLists({ "docs/*.bak\ntmp/?x" });
        QCOMPARE(rules->traversalPatternMatch("docs/sub/a.bak", ItemTypeFile), ExclusionNone);
        // The setting acts on patterns that are already loaded, with no reload in between. The
        // last check switches it back and gets the first result again.
        rules->setWildcardsMatchSlash(true);
        QCOMPARE(rules->traversalPatternMatch("docs/sub/a.bak", ItemTypeFile), ExclusionList);
        QCOMPARE(rules->fullPatternMatch("docs/sub/a.bak", ItemTypeFile), ExclusionList);
        // Only the wildcard is widened. The "docs/" in front still has to match from the root.
        QCOMPARE(rules->traversalPatternMatch("other/a.bak", ItemTypeFile), ExclusionNone);
        rules->setWildcardsMatchSlash(false);
        QCOMPARE(rules->traversalPatternMatch("docs/sub/a.bak", ItemTypeFile), ExclusionNone);
    }

    void manualExcludes()
    {
        const auto rules = rulesFromLists({ "*.tmp" });
        // Both markers work for patterns added in code: "]" selects the no-warning kind, and the
        // slash limits the pattern to directories.
        rules->addManualExclude("]cache/");
        rules->addManualExclude("[*.tmp"); // not a removal in code
        QCOMPARE(rules->traversalPatternMatch("cache", ItemTypeDirectory), ExclusionListNoWarning);
        QCOMPARE(rules->traversalPatternMatch("cache", ItemTypeFile), ExclusionNone);
        // Would fail if the "[*.tmp" above had removed the pattern that came from the list.
        QCOMPARE(rules->traversalPatternMatch("a.tmp", ItemTypeFile), ExclusionList);
        QCOMPARE(rules->traversalPatternMatch("[x.tmp", ItemTypeFile), ExclusionList);

        // Manual patterns survive a reload, and go with clearing.
        QVERIFY(rules->reloadExcludeFiles());
        QCOMPARE(rules->traversalPatternMatch("cache", ItemTypeDirectory), ExclusionListNoWarning);
        // Takes effect at once and touches only the patterns added in code; "*.tmp" from the list
        // file still matches afterwards.
        rules->clearManualExcludes();
        QCOMPARE(rules->traversalPatternMatch("cache", ItemTypeDirectory), ExclusionNone);
        QCOMPARE(rules->traversalPatternMatch("a.tmp", ItemTypeFile), ExclusionList);
    }

    void conflictFileSwitch()
    {
        // No list is added and nothing is reloaded, so the conflict rule is on from the start and
        // does not depend on patterns. The switch acts on the next query.
        ExcludedFiles rules;
        QCOMPARE(rules.traversalPatternMatch(conflictName, ItemTypeFile), ExclusionConflict);
        rules.setExcludeConflictFiles(false);
        QCOMPARE(rules.traversalPatternMatch(conflictName, ItemTypeFile), ExclusionNone);
        QCOMPARE(rules.fullPatternMatch("d/" + conflictName, ItemTypeFile), ExclusionNone);
    }

    // Works on absolute paths below real directories, because whether a directory pattern applies
    // depends on what is on disk. The files asked about are not created, so a name pattern such as
    // "*.tmp" does not need the entry to exist.
    void isExcluded()
    {
        QTemporaryDir sync;
        QVERIFY(sync.isValid());
        QDir root(sync.path());
        QVERIFY(root.mkpath("build"));
        QVERIFY(root.mkpath("src/.hidden"));
        QVERIFY(root.mkpath("src/sub"));
        const QString base = sync.path() + '/';
        auto rules = rulesFromLists({ "build/\n*.tmp" });

        QVERIFY(rules->isExcluded(base + "build", base, false));
        QVERIFY(rules->isExcluded(base + "src/sub/a.tmp", base, false));
        QVERIFY(!rules->isExcluded(base + "src/sub/a.txt", base, false));
        QVERIFY(!rules->isExcluded(base + "src/sub/", base, false));
        // A file named like a directory pattern is not a directory on disk.
        QVERIFY(!rules->isExcluded(base + "src/build", base, false));
        // The file matches no pattern itself. It is excluded because a directory between it and
        // the base is.
        QVERIFY(rules->isExcluded(base + "build/inside.txt", base, false));
        // A path outside the base folder counts as excluded, whatever the patterns say.
        QVERIFY(rules->isExcluded("/elsewhere/a.txt", base, false));

        // The last argument decides about hidden entries. When it is true, a leading dot excludes
        // an entry, whether the dot is on a parent as in the next line or on the name itself as in
        // ".profile".
        QVERIFY(!rules->isExcluded(base + "src/.hidden/a.txt", base, false));
        QVERIFY(rules->isExcluded(base + "src/.hidden/a.txt", base, true));
        QVERIFY(rules->isExcluded(base + "src/.profile", base, true));
        QVERIFY(!rules->isExcluded(base + "src/sub/a.txt", base, true));
    }

    void convertToRegexpSyntax_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("matchSlash");
        QTest::addColumn<QString>("expression");
        QTest::newRow("wildcards stop at slash") << "a*b?" << false << "a[^/]*b[^/]";
        QTest::newRow("wildcards match slash") << "a*b?" << true << "a.*b.";
        QTest::newRow("ordinary characters escaped") << "a.b+c" << false << "a\\.b\\+c";
        QTest::newRow("bracket copied") << "x[a-c]" << false << "x[a-c]";
        QTest::newRow("negated bracket") << "x[!ab]" << false << "x[^ab]";
        // The escaped "]" does not close the bracket, so the class runs on to the last "]" and
        // contains "a", "]" and "b".
        QTest::newRow("escaped closing bracket") << "[a\\]b]" << false << "[a\\]b]";
        QTest::newRow("unclosed bracket") << "a[b" << false << "a\\[b";
        QTest::newRow("escaped star") << "\\*a" << false << "\\*a";
        QTest::newRow("escaped backslash") << "\\\\" << false << "\\\\";
        // The backslash is matched as itself. Copied unchanged, "\x" would start a character code
        // in the regular expression.
        QTest::newRow("other escape is literal") << "\\x" << false << "\\\\x";
        QTest::newRow("backslash at the end") << "a\\" << false << "a\\\\";
        // Several stars in a row mean the same as one, but each would add another place for the
        // engine to backtrack. The star runs in matchErrorExcludes rely on this.
        QTest::newRow("run of stars is one star") << "a***b**" << false << "a[^/]*b[^/]*";
        QTest::newRow("run of stars matching slash") << "**/x" << true << ".*\\/x";
        // The pattern is a run of two stars, a literal star and one more wildcard. The last star
        // must not be merged into the run before the literal one.
        QTest::newRow("escaped star ends a run") << "**\\**" << false << "[^/]*\\*[^/]*";
    }
    void convertToRegexpSyntax()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, matchSlash);
        QFETCH(QString, expression);
        QCOMPARE(ExcludedFiles::convertToRegexpSyntax(pattern, matchSlash), expression);
    }

    // The trigger is the tail of a full-path pattern that can be compared with a base name. The
    // rows show how the choice of that tail depends on whether wildcards match slashes.
    void extractBnameTrigger_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("matchSlash");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("base name") << "docs/*.bak" << false << "*.bak";
        QTest::newRow("base name, wildcards match slash") << "docs/*.bak" << true << "*.bak";
        // A wildcard may swallow slashes: only what follows the last one before the end is sure.
        QTest::newRow("text behind the last wildcard") << "a/b*c?" << true << "*c?";
        // With no wildcard to cut at, the text after the last slash is used, as in the mode where
        // wildcards stop at slashes.
        QTest::newRow("no wildcard") << "a/bc" << true << "bc";
        QTest::newRow("wildcards only at the end") << "a/b*" << true << "b*";
        // The same pattern as in "text behind the last wildcard" with the other setting: the star
        // cannot reach past a slash, so "b" stays in the trigger.
        QTest::newRow("wildcards in the middle stay") << "a/b*c?" << false << "b*c?";
    }
    void extractBnameTrigger()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, matchSlash);
        QFETCH(QString, trigger);
        QCOMPARE(ExcludedFiles::extractBnameTrigger(pattern, matchSlash), trigger);
    }

    void expandEscapes_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("expanded");
        QTest::newRow("quotes") << QByteArray("\\\"a\\'") << QByteArray("\"a'");
        QTest::newRow("question mark and number sign") << QByteArray("\\?\\#") << QByteArray("?#");
        QTest::newRow("control characters") << QByteArray("\\a\\b\\f\\n\\r\\t\\v") << QByteArray("\a\b\f\n\r\t\v");
        // These escapes have a meaning for convertToRegexpSyntax, which reads them as literal
        // characters. Expanding "\*" here would turn it back into a wildcard.
        QTest::newRow("glob escapes stay") << QByteArray("\\*\\[\\\\") << QByteArray("\\*\\[\\\\");
        QTest::newRow("other escapes stay") << QByteArray("\\x\\]") << QByteArray("\\x\\]");
        // The expected value ends in a null byte, so its length is given: "a", "b", the backslash
        // and the null byte make four. Without the length the array would stop before the null
        // byte.
        QTest::newRow("trailing backslash") << QByteArray("ab\\") << QByteArray("ab\\\0", 4);
        QTest::newRow("lone backslash") << QByteArray("\\") << QByteArray("\\\0", 2);
        QTest::newRow("plain") << QByteArray("plain.txt") << QByteArray("plain.txt");
    }
    void expandEscapes()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, expanded);
        // The function changes the array in place, so the fetched input itself is compared
        // afterwards.
        tidel_exclude_expand_escapes(line);
        QCOMPARE(line, expanded);
    }

    void versionDirective_data()
    {
        QTest::addColumn<QByteArray>("directive");
        QTest::addColumn<bool>("keep");
        QTest::newRow("lower") << QByteArray("#!version < 3.4.0") << true;
        QTest::newRow("higher or equal") << QByteArray("#!version >= 3.4.0") << false;
        // Pins the version that a new object compares with to 3.3.5. The other rows with a
        // well-formed condition follow from it.
        QTest::newRow("equal") << QByteArray("#!version == 3.3.5") << true;
        QTest::newRow("not lower or equal") << QByteArray("#!version <= 3.3.4") << false;
        QTest::newRow("higher") << QByteArray("#!version > 3.3.4") << true;
        // 3.3.5 is not higher than 4.0, so a kept line shows that the directive was not evaluated.
        // The rows without an operator, with a double space and with an unknown operator are kept
        // in the same way.
        QTest::newRow("two-part version") << QByteArray("#!version > 4.0") << true;
        QTest::newRow("no operator") << QByteArray("#!version 9.9.9") << true;
        QTest::newRow("double space") << QByteArray("#!version  > 9.9.9") << true;
        QTest::newRow("unknown operator") << QByteArray("#!version != 3.3.5") << true;
        // Unlike a wrong number of parts, this does not count as malformed. The result is that of
        // reading "x" as zero: 3.3.5 < 3.0.0 is false, so the next line is dropped.
        QTest::newRow("part that is no number") << QByteArray("#!version < 3.x.0") << false;
    }
    void versionDirective()
    {
        QFETCH(QByteArray, directive);
        QFETCH(bool, keep);
        ExcludedFiles rules;
        QCOMPARE(rules.versionDirectiveKeepNextLine(directive), keep);
    }

    // After the version is set to 3.4.1, both conditions give the opposite of their results in the
    // versionDirective table.
    void clientVersion()
    {
        ExcludedFiles rules;
        rules.setClientVersion(3, 4, 1);
        QVERIFY(rules.versionDirectiveKeepNextLine("#!version >= 3.4.0"));
        QVERIFY(!rules.versionDirectiveKeepNextLine("#!version < 3.4.0"));
    }

    void reservedWords_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("reserved");
        QTest::newRow("drive") << "c:" << true;
        QTest::newRow("not a drive") << "1:" << false;
        QTest::newRow("device") << "con" << true;
        // A device name stays reserved with an extension behind it and in either letter case, but
        // "CONFIG" in the next row only begins like one.
        QTest::newRow("device with extension") << "NUL.txt" << true;
        QTest::newRow("device prefix") << "CONFIG" << false;
        QTest::newRow("port") << "Com1" << true;
        // Port names count from one, so a zero makes this an ordinary name.
        QTest::newRow("port zero") << "COM0" << false;
        QTest::newRow("port with extension") << "lpt9.log" << true;
        QTest::newRow("clock") << "clock$" << true;
        QTest::newRow("recycle bin") << "$RECYCLE.BIN" << true;
        QTest::newRow("ordinary") << "notes.txt" << false;
    }
    void reservedWords()
    {
        QFETCH(QString, name);
        QFETCH(bool, reserved);
        QCOMPARE(tidel_is_windows_reserved_word(name), reserved);
    }

    // Also run in a process that treats the file system as case-preserving.
    void letterCase()
    {
        // The expectations below are written in terms of this flag, so the same test serves runs
        // with either setting.
        const bool ignoreCase = LNT::Utility::fsCasePreserving();
        // Guards against a run whose switch did not take the environment's value.
        QCOMPARE(ignoreCase, qEnvironmentVariableIntValue("LANTERNA_TEST_CASE_PRESERVING") != 0);
        const auto rules = rulesFromLists({ "*.TMP\nDocs/*.bak" });
        // The sync folder's own path is compared like any other name.
        QCOMPARE(rules->isExcluded("/Sync/a.txt", "/sync/", false), !ignoreCase);
        // Excluded in both modes, for different reasons. With case respected, "/Sync" lies outside
        // "/sync/"; with case ignored, it lies inside and "a.TMP" matches the pattern.
        QCOMPARE(rules->isExcluded("/Sync/a.TMP", "/sync/", false), true);
        QCOMPARE(rules->traversalPatternMatch("a.tmp", ItemTypeFile), ignoreCase ? ExclusionList : ExclusionNone);
        QCOMPARE(rules->traversalPatternMatch("docs/a.BAK", ItemTypeFile), ignoreCase ? ExclusionList : ExclusionNone);
        QCOMPARE(rules->fullPatternMatch("x/A.tmp", ItemTypeFile), ignoreCase ? ExclusionList : ExclusionNone);
        // The spelling equals that of the pattern, so the match must hold in both modes.
        QCOMPARE(rules->traversalPatternMatch("a.TMP", ItemTypeFile), ExclusionList);
    }
};

// Creates a QCoreApplication, so the tests run without a display. The class is declared in a
// source file, which is why the generated moc code is included below it.
QTEST_GUILESS_MAIN(TestExcludedFiles)
#include "testexcludedfiles.moc"
