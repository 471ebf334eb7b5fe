/*
 * Checks the Utility helpers that the client shares: conflict file names, text made fit for file
 * names and terminals, URLs, texts for people, time and number conversions, and a few calls that
 * touch the disk or the desktop. A table-driven test comes as a pair: the slot ending in _data
 * declares typed columns and named rows, then Qt Test runs its partner once per row, which fetches
 * the columns by name and compares. Column names and types must agree between the two, or the
 * fetch fails at run time. The tests pass no results to one another; what they have in common is
 * the default locale, set before the first of them.
 */
#include "utility.h"

#include <QTemporaryDir>
#include <QtTest>
#include <limits>

using namespace LNT;

class TestUtility : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this slot by its name, once, before the first test function.
    void initTestCase()
    {
        // The expected texts below, such as "1.5 MB", are written with a decimal point. The C
        // locale keeps them from depending on the language settings of the machine that runs the
        // tests.
        QLocale::setDefault(QLocale::c());
    }

    // --- The case switch (run once per environment setting, see CMakeLists.txt) ---

    void casePreservingSwitch()
    {
        // The expected value has to come from outside, because the right answer depends on the
        // environment the process was started in. An ordinary run without the variable skips
        // instead of failing.
        if (!qEnvironmentVariableIsSet("LANTERNA_EXPECT_CASE_PRESERVING"))
            QSKIP("runs only with an expected value from the environment");
        // A value other than 0 expects true. Text that is not a number reads as 0 and so expects
        // false.
        QCOMPARE(Utility::fsCasePreserving(), qEnvironmentVariableIntValue("LANTERNA_EXPECT_CASE_PRESERVING") != 0);
    }

    // --- Conflict files ---

    void conflictNameRoundTrip_data()
    {
        // Each row must survive the whole round trip: the name made from fileName and user equals
        // conflictName, and the base name read back from it is fileName again.
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("conflictName");
        QTest::newRow("extension") << "notes.txt" << "Ann" << "notes (conflicted copy Ann 2022-06-08 134507).txt";
        QTest::newRow("no user") << "notes.txt" << "" << "notes (conflicted copy 2022-06-08 134507).txt";
        // The leading dot of a hidden file does not start an extension. Otherwise the marker would
        // land before ".profile" and the copy would no longer be hidden.
        QTest::newRow("hidden file") << ".profile" << "Ann" << ".profile (conflicted copy Ann 2022-06-08 134507)";
        // A dot counts only in the last path component. Taking the one in "a.b" would put the
        // marker into the directory name and so point to another directory.
        QTest::newRow("dot in directory only") << "a.b/c" << "Ann" << "a.b/c (conflicted copy Ann 2022-06-08 134507)";
        QTest::newRow("hidden file in directory") << "dir/.profile" << "" << "dir/.profile (conflicted copy 2022-06-08 134507)";
        // Only the part after the last dot is the extension, so ".tar" stays in front of the
        // marker and ".gz" behind it.
        QTest::newRow("two extensions") << "dir/archive.tar.gz" << "Ann"
                                        << "dir/archive.tar (conflicted copy Ann 2022-06-08 134507).gz";
        // Parentheses turn into underscores, since a ")" in the user name would look like the end
        // of the marker. Characters that are unsafe in a file name are dropped: "A(n)n/x:y"
        // becomes "A_n_nxy".
        QTest::newRow("unsafe user name") << "notes.txt" << "A(n)n/x:y"
                                          << "notes (conflicted copy A_n_nxy 2022-06-08 134507).txt";
        // Here the only dot after the start of the name is inside the marker. Reading the base
        // name back must not take ". _Doe_ ..." for an extension.
        QTest::newRow("user name with dot") << ".profile" << "J. (Doe)"
                                            << ".profile (conflicted copy J. _Doe_ 2022-06-08 134507)";
        // The user name contains the older tag "_conflict-", which must not be mistaken for the
        // place where the marker begins.
        QTest::newRow("user name with the old tag") << "notes.txt" << "ann_conflict-x"
                                                    << "notes (conflicted copy ann_conflict-x 2022-06-08 134507).txt";
    }
    void conflictNameRoundTrip()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, user);
        QFETCH(QString, conflictName);
        // A fixed UTC time gives the "2022-06-08 134507" of the expected names; the leading zeros
        // of month, day and seconds are kept.
        const QDateTime when(QDate(2022, 6, 8), QTime(13, 45, 7), Qt::UTC);

        const QString made = Utility::makeConflictFileName(fileName, when, user);
        QCOMPARE(made, conflictName);
        QVERIFY(Utility::isConflictFile(made));
        // The overload for raw UTF-8 must agree with the one for QString. The temporary byte array
        // lives until the call has returned, which is as long as the pointer is needed.
        QVERIFY(Utility::isConflictFile(made.toUtf8().constData()));
        QVERIFY(!Utility::isConflictFile(fileName));
        QCOMPARE(Utility::conflictFileBaseNameFromPattern(made.toUtf8()), fileName.toUtf8());
    }

    // A conflict copy must be a name the file system takes: the base name is
    // shortened between two characters; the marker and the extension stay.
    void conflictNameFitsOneFileName_data()
    {
        // The column extension is what must still follow the marker after shortening. It is empty
        // where the name has no extension or where the extension is itself too long to keep.
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("extension");
        // Without a user the marker takes 36 bytes, with "Ann" 40. Here 40 and the 4 of ".txt"
        // leave 210 of the 250 letters, for a name of 254.
        QTest::newRow("ASCII") << QString(250, QLatin1Char('a')) + ".txt" << "Ann" << ".txt";
        // The byte limit decides here: 255 less 36 for the marker and 4 for ".txt" leaves 215
        // bytes, room for 71 characters of three bytes. The name then has 253 bytes but only 111
        // characters.
        QTest::newRow("three-byte characters") << "dir/" + QString(84, QChar(0x65E5)) + ".txt" << "" << ".txt";
        QTest::newRow("two-byte characters") << QString(126, QChar(0xE9)) + ".md" << "" << ".md";
        // Each of these characters takes four bytes in UTF-8 and two QChars in a QString, so a cut
        // at an arbitrary QChar could leave half a character behind.
        QTest::newRow("characters beyond 16 bits") << QString::fromUtf8("\xF0\x9F\x98\x80").repeated(62) + ".txt" << "Ann" << ".txt";
        // The letter and its accent are two code points that show as one character; a cut between
        // them would change the last letter.
        QTest::newRow("letters with combining accents") << QStringLiteral("e\u0301").repeated(80) + ".txt" << "" << ".txt";
        QTest::newRow("hidden file") << "." + QString(254, QLatin1Char('h')) << "" << "";
        // Keeping 252 letters of extension would leave no room for the marker. The whole name is
        // then treated as the base, shortened at its end, and the marker comes last.
        QTest::newRow("extension too long to keep") << "a." + QString(252, QLatin1Char('x')) << "" << "";
    }
    void conflictNameFitsOneFileName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, user);
        QFETCH(QString, extension);
        const QDateTime when(QDate(2022, 6, 8), QTime(13, 45, 7), Qt::UTC);
        const QString marker = user.isEmpty() ? QStringLiteral(" (conflicted copy 2022-06-08 134507)")
                                              : QStringLiteral(" (conflicted copy %1 2022-06-08 134507)").arg(user);

        const QString made = Utility::makeConflictFileName(fileName, when, user);
        // Without a slash lastIndexOf gives -1, so left(0) makes the directory empty and the
        // checks below work on the whole name.
        const QString directory = fileName.left(fileName.lastIndexOf(QLatin1Char('/')) + 1);
        QVERIFY(made.startsWith(directory));
        const QString name = made.mid(directory.size());
        // Fits one file name, and the exclusion rules let it sync.
        QVERIFY2(name.toUtf8().size() <= 255, qPrintable(QString::number(name.toUtf8().size())));
        // This counts UTF-16 units, not bytes. For plain ASCII it is the tighter of the two
        // limits, 254 against 255.
        QVERIFY(name.size() <= 254);
        // A character takes at most four bytes, so a cut that wastes nothing leaves at most three
        // bytes free, a size of 252 or more. The other way to be full is to reach 254 units. The
        // emoji row gives 52 * 4 + 44 = 252.
        QVERIFY(name.toUtf8().size() > 255 - 4 || name.size() == 254); // shortened no more than needed
        QVERIFY(name.endsWith(marker + extension));
        const QString baseName = name.left(name.size() - marker.size() - extension.size());
        QVERIFY(!baseName.isEmpty());
        // The shortened base is an unchanged beginning of the original name; nothing is replaced
        // or left out in the middle.
        QVERIFY(fileName.mid(directory.size()).startsWith(baseName));
        // Half a surrogate pair does not survive the way to UTF-8 and back, so a cut inside a
        // character shows as a difference.
        QCOMPARE(QString::fromUtf8(name.toUtf8()), name); // no broken character
        QVERIFY(!baseName.back().isHighSurrogate());
        // The base must end with a whole pair of letter and accent, not with a bare "e".
        if (fileName.contains(QChar(0x301)))
            QVERIFY(baseName.endsWith(QChar(0x301)));
        QVERIFY(Utility::isConflictFile(made));
        QVERIFY(Utility::isConflictFile(made.toUtf8().constData()));
        // The computed limits are also tried on a real file system, by creating a file with the
        // name.
        QTemporaryDir dir;
        QFile file(dir.filePath(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    }

    // Two versions of one file kept in the same second: the first name that is
    // not taken, the same form with a number after the time, still a conflict
    // copy of the same file and still one file name.
    void freeConflictName_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("takenCopies"); ///< how many names from the first on are taken
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing taken") << "dir/notes.txt" << "Ann" << 0
                                       << "dir/notes (conflicted copy Ann 2022-06-08 134507).txt";
        QTest::newRow("the plain name taken") << "dir/notes.txt" << "Ann" << 1
                                              << "dir/notes (conflicted copy Ann 2022-06-08 134507 2).txt";
        QTest::newRow("two taken, no user, no extension") << ".profile" << "" << 2
                                                          << ".profile (conflicted copy 2022-06-08 134507 3)";
        // The number adds two bytes to the marker, so 38 + 4 leaves 212 letters: 212 + 38 + 4 =
        // 254. The base is shortened again to make room for the number.
        QTest::newRow("long name taken") << QString(250, QLatin1Char('a')) + ".txt" << "" << 1
                                         << QString(212, QLatin1Char('a')) + " (conflicted copy 2022-06-08 134507 2).txt";
        // When the numbers run out the result is an empty string, not a name that is already
        // taken. Callers have to handle that case.
        QTest::newRow("every name taken") << "notes.txt" << "" << Utility::maximumConflictCopyNumber << "";
    }
    void freeConflictName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, user);
        QFETCH(int, takenCopies);
        QFETCH(QString, expected);
        const QDateTime when(QDate(2022, 6, 8), QTime(13, 45, 7), Qt::UTC);
        QSet<QString> taken;
        // Copy 1 is the plain name without a number, so takenCopies = 2 occupies the plain name
        // and "... 2", and the first free one is "... 3".
        for (int copy = 1; copy <= takenCopies; ++copy)
            taken.insert(Utility::makeConflictFileName(fileName, when, user, copy));
        QCOMPARE(taken.size(), takenCopies); // every number gives another name
        QStringList asked;

        // The predicate answers true for a name that is taken. Recording the questions shows how
        // far the search went.
        const QString made = Utility::makeFreeConflictFileName(fileName, when, user, [&](const QString &name) {
            asked << name;
            return taken.contains(name);
        });
        QCOMPARE(made, expected);
        // The search stops at the first free name, after takenCopies + 1 questions. With every
        // name taken it stops at the maximum instead of asking once more.
        QCOMPARE(asked.size(), qMin(takenCopies + 1, Utility::maximumConflictCopyNumber));
        // The checks below need a name; the row with every name taken has none.
        if (made.isEmpty())
            return;
        QCOMPARE(Utility::makeConflictFileName(fileName, when, user, 1), Utility::makeConflictFileName(fileName, when, user));
        QVERIFY(Utility::isConflictFile(made));
        // A shortened base cannot be turned back into the original name, so the long row, 254 + 40
        // bytes, is left out of this comparison.
        if (fileName.toUtf8().size() + 40 < Utility::maximumFileNameBytes) // not shortened
            QCOMPARE(Utility::conflictFileBaseNameFromPattern(made.toUtf8()), fileName.toUtf8());
        const QString name = made.mid(made.lastIndexOf(QLatin1Char('/')) + 1);
        QVERIFY(name.toUtf8().size() <= Utility::maximumFileNameBytes);
        QVERIFY(name.size() <= Utility::maximumSyncedNameLength);
    }

    void isConflictFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isConflict");
        // Both the present tag and the older "_conflict-" count, but only in the last path
        // component and in exactly this case. A file inside a directory that carries the tag is an
        // ordinary file.
        QTest::newRow("new tag") << "a/b (conflicted copy 2022-06-08 134507).txt" << true;
        QTest::newRow("old tag") << "a/b_conflict-20220608-134507.txt" << true;
        QTest::newRow("tag in directory only") << "b (conflicted copy 2022-06-08 134507)/c.txt" << false;
        QTest::newRow("old tag in directory only") << "b_conflict-1/c.txt" << false;
        QTest::newRow("case differs") << "b (Conflicted Copy 2022).txt" << false;
        QTest::newRow("plain") << "notes.txt" << false;
    }
    void isConflictFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, isConflict);
        QCOMPARE(Utility::isConflictFile(path), isConflict);
        QCOMPARE(Utility::isConflictFile(path.toUtf8().constData()), isConflict);
    }

    void conflictBaseName_data()
    {
        QTest::addColumn<QByteArray>("conflictName");
        QTest::addColumn<QByteArray>("baseName");
        // The base name is what stands before the tag plus what follows the marker. The older tag
        // has no closing sign, so there everything up to the last dot is dropped.
        QTest::newRow("new tag") << QByteArray("notes (conflicted copy Ann 2022-06-08 134507).txt") << QByteArray("notes.txt");
        QTest::newRow("old tag") << QByteArray("notes_conflict-20220608-134507.txt") << QByteArray("notes.txt");
        QTest::newRow("old tag without extension") << QByteArray("notes_conflict-20220608") << QByteArray("notes");
        // An empty result means that the name is not a conflict copy. A null and an empty
        // QByteArray compare equal, so the test does not tell them apart.
        QTest::newRow("no tag") << QByteArray("notes.txt") << QByteArray();
        // Without a ")" the end of the marker is unknown, and the last dot is taken as the start
        // of the extension.
        QTest::newRow("no closing parenthesis") << QByteArray("notes (conflicted copy Ann.txt") << QByteArray("notes.txt");
        QTest::newRow("no closing parenthesis, no dot") << QByteArray("notes (conflicted copy Ann") << QByteArray("notes");
        // The tag is also found without the usual space before it, and nothing but the extension
        // is left.
        QTest::newRow("tag at start") << QByteArray("(conflicted copy 2022).txt") << QByteArray(".txt");
        QTest::newRow("in a directory") << QByteArray("a.b/c (conflicted copy 2022-06-08 134507)") << QByteArray("a.b/c");
        // The new tag decides when both occur, whichever comes last.
        QTest::newRow("old tag inside the user name") << QByteArray("notes (conflicted copy ann_conflict-x 2022-06-08 134507).txt")
                                                      << QByteArray("notes.txt");
        // Only the outer marker is removed: a conflict copy of an older conflict copy leads back
        // to that older copy, not to the first file.
        QTest::newRow("old tag in the base name") << QByteArray("a_conflict-1 (conflicted copy 2022-06-08 134507).txt")
                                                  << QByteArray("a_conflict-1.txt");
    }
    void conflictBaseName()
    {
        QFETCH(QByteArray, conflictName);
        QFETCH(QByteArray, baseName);
        QCOMPARE(Utility::conflictFileBaseNameFromPattern(conflictName), baseName);
    }

    void sanitizeForFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sanitized");
        QTest::newRow("unsafe characters") << "a/b?c<d>e\\f:g*h|i\"j" << "abcdefghij";
        QTest::newRow("control characters") << QString("a\tb\nc") + QChar(0x7f) << "abc";
        QTest::newRow("format characters") << QString("a") + QChar(0x200b) + "b" + QChar(0xfeff) << "ab";
        // This character is a surrogate pair in a QString, so testing one QChar at a time would
        // miss it. The emoji in the next row is a pair too and has to stay.
        QTest::newRow("format character outside the BMP") << QString("a") + QString::fromUcs4(U"\U000E0001") + "b" << "ab";
        QTest::newRow("emoji kept") << QString::fromUcs4(U"x\U0001F600y") << QString::fromUcs4(U"x\U0001F600y");
        // Parentheses are legal in a file name and stay here; turning them into underscores
        // belongs to making conflict names.
        QTest::newRow("accents and parentheses kept") << QString::fromUtf8("Zoë (2)") << QString::fromUtf8("Zoë (2)");
    }
    void sanitizeForFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, sanitized);
        QCOMPARE(Utility::sanitizeForFileName(name), sanitized);
    }

    void escapeControlCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        // Backslashes are not doubled, so the escaped text is for reading only: a real line end
        // and a typed "\n" look the same afterwards.
        QTest::newRow("plain text unchanged") << QString::fromUtf8("Grüße 日本 a\\b \"c\"") << QString::fromUtf8("Grüße 日本 a\\b \"c\"");
        QTest::newRow("line ends and tab") << "a\nb\rc\td" << "a\\nb\\rc\\td";
        // A terminal title, a line erased, a bell: each sequence shows as text.
        QTest::newRow("escape sequences") << "evil\x1b]0;TITLE\x07\x1b[2K" << "evil\\x1B]0;TITLE\\x07\\x1B[2K";
        // The NUL goes in as a QChar because a string literal would end there. DEL lies outside
        // the range below 0x20 and needs its own handling.
        QTest::newRow("NUL and DEL") << QString(QChar(0)) + "x" + QChar(0x7f) << "\\x00x\\x7F";
        QTest::newRow("C1: CSI and NEL") << QString("a") + QChar(0x9b) + "b" + QChar(0x85) << "a\\u009Bb\\u0085";
        QTest::newRow("first printable above C1 unchanged") << QString(QChar(0xa0)) << QString(QChar(0xa0));
    }
    // What is shown on a terminal never holds a control character, and stays one line.
    void escapeControlCharacters()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(Utility::escapeControlCharacters(text), escaped);
    }

    void fileNamesEqual()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath("File.txt");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.close();
        QVERIFY(QFile::link(file, dir.filePath("link")));

        QVERIFY(Utility::fileNamesEqual(file, file));
        // A link and its target count as the same file, and so do two spellings of one path.
        QVERIFY(Utility::fileNamesEqual(dir.filePath("link"), file));
        QVERIFY(Utility::fileNamesEqual(dir.path() + "/./File.txt", file));
        // Paths are equal only if the file exists: a missing file does not even equal itself.
        QVERIFY(!Utility::fileNamesEqual(dir.filePath("missing"), dir.filePath("missing")));
        QVERIFY(!Utility::fileNamesEqual(file, dir.filePath("missing")));
        // Where case matters, "file.txt" is another name and no such file was made. On a
        // case-preserving system it could find "File.txt", so the check is left out there.
        if (!Utility::fsCasePreserving())
            QVERIFY(!Utility::fileNamesEqual(file, dir.filePath("file.txt")));
    }

    void normalizeEtag_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("normalized");
        QTest::newRow("quoted") << QByteArray("\"abc\"") << QByteArray("abc");
        QTest::newRow("bare") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("quoted gzip") << QByteArray("\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("bare gzip") << QByteArray("abc-gzip") << QByteArray("abc");
        // A lone quote is both the first and the last character; taking off two characters would
        // go below length zero.
        QTest::newRow("single quote") << QByteArray("\"") << QByteArray("");
        QTest::newRow("empty") << QByteArray("") << QByteArray("");
        QTest::newRow("inner quote kept") << QByteArray("a\"b") << QByteArray("a\"b");
    }
    void normalizeEtag()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, normalized);
        QCOMPARE(Utility::normalizeEtag(etag), normalized);
    }

    // --- URLs ---

    void concatUrlPath_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both slashes") << "https://h/base/" << "/x" << "" << "https://h/base/x";
        QTest::newRow("no slash") << "https://h/base" << "x" << "" << "https://h/base/x";
        QTest::newRow("one slash") << "https://h/base/" << "x" << "" << "https://h/base/x";
        // An empty path adds no slash either. The query given replaces that of the URL, and an
        // empty one removes it.
        QTest::newRow("empty path keeps path, replaces query") << "https://h/base?old=1" << "" << "new=2"
                                                               << "https://h/base?new=2";
        QTest::newRow("empty query removes query") << "https://h/base?old=1" << "x" << "" << "https://h/base/x";
        // The URL is already encoded and stays so, while the path is plain text: its "%" becomes
        // "%25" and its space "%20".
        QTest::newRow("encoded characters") << "https://h/my%20dir" << "a b%c" << "" << "https://h/my%20dir/a%20b%25c";
    }
    void concatUrlPath()
    {
        QFETCH(QString, url);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QString, expected);
        QCOMPARE(Utility::concatUrlPath(QUrl(url), path, QUrlQuery(query)).toString(QUrl::FullyEncoded), expected);
    }

    // --- Text for people ---

    void octetsToString_data()
    {
        QTest::addColumn<qint64>("octets");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1 KB";
        // Kilobytes show no decimals, so 1.5 becomes 2. The units are powers of 1024, although
        // they are labelled KB, MB and GB.
        QTest::newRow("1536") << qint64(1536) << "2 KB";
        QTest::newRow("1 MiB") << qint64(1048576) << "1 MB";
        QTest::newRow("1.5 MiB") << qint64(1572864) << "1.5 MB";
        // 10380902 / 1048576 is just below 9.9 and is rounded to one decimal.
        QTest::newRow("9.9 MiB") << qint64(10380902) << "9.9 MB";
        QTest::newRow("15 MiB") << qint64(15728640) << "15 MB";
        QTest::newRow("1 GiB") << qint64(1073741824) << "1 GB";
        QTest::newRow("2.5 GiB") << qint64(2684354560) << "2.5 GB";
        QTest::newRow("100 GiB") << qint64(107374182400) << "100 GB";
    }
    void octetsToString()
    {
        QFETCH(qint64, octets);
        QFETCH(QString, text);
        QCOMPARE(Utility::octetsToString(octets), text);
    }

    void compactFormatDouble_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("text");
        QTest::newRow("trailing zero") << 2.50 << 2 << "" << "2.5";
        QTest::newRow("whole") << 3.00 << 2 << "" << "3";
        // Trailing zeros go only after a decimal point. Cutting them from "100" would leave "1".
        QTest::newRow("no decimals keeps digits") << 100.0 << 0 << "" << "100";
        QTest::newRow("rounded") << 1.236 << 2 << "" << "1.24";
        QTest::newRow("unit") << 2.50 << 2 << "MB" << "2.5 MB";
    }
    void compactFormatDouble()
    {
        QFETCH(double, value);
        QFETCH(int, precision);
        QFETCH(QString, unit);
        QFETCH(QString, text);
        QCOMPARE(Utility::compactFormatDouble(value, precision, unit), text);
    }

    void durationTexts_data()
    {
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("oneUnit");
        QTest::addColumn<QString>("twoUnits");
        QTest::newRow("below a second") << quint64(400) << "0 second(s)" << "0 second(s)";
        QTest::newRow("45 s") << quint64(45000) << "45 second(s)" << "45 second(s)";
        // The text with one unit rounds to the nearest, and rounding does not carry over into the
        // next unit: 59.999 s is 60 seconds, not 1 minute. The text with two units cuts off and
        // gives 59.
        QTest::newRow("59.999 s") << quint64(59999) << "60 second(s)" << "59 second(s)";
        QTest::newRow("90 s") << quint64(90000) << "2 minute(s)" << "1 minute(s) 30 second(s)";
        // A second unit of zero is left out.
        QTest::newRow("1 h") << quint64(3600000) << "1 hour(s)" << "1 hour(s)";
        QTest::newRow("1.5 h") << quint64(5400000) << "2 hour(s)" << "1 hour(s) 30 minute(s)";
        QTest::newRow("1 day 2 h") << quint64(93600000) << "1 day(s)" << "1 day(s) 2 hour(s)";
        // A month counts as 30 days, so 40 days are 1 month and 10 days. The quint64 factor
        // matters, as 40 * 86400000 does not fit a 32-bit int.
        QTest::newRow("40 days") << quint64(40) * 86400000 << "1 month(s)" << "1 month(s) 10 day(s)";
        QTest::newRow("2 years") << quint64(2) * 31536000000ULL << "2 year(s)" << "2 year(s)";
    }
    void durationTexts()
    {
        QFETCH(quint64, msecs);
        QFETCH(QString, oneUnit);
        QFETCH(QString, twoUnits);
        QCOMPARE(Utility::durationToDescriptiveString1(msecs), oneUnit);
        QCOMPARE(Utility::durationToDescriptiveString2(msecs), twoUnits);
    }

    void timeAgoInWords_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QTime>("fromTime"); // UTC
        QTest::addColumn<int>("offset"); // of the date-time being described, seconds east of UTC
        // Midday, so that hours ago never cross midnight.
        const QTime midday(12, 0);
        QTest::newRow("3 s") << qint64(3) << "now" << midday << 0;
        QTest::newRow("20 s") << qint64(20) << "Less than a minute ago" << midday << 0;
        // From 20 s to 40 s the text changes from less than a minute to one minute, while hours
        // are cut off: 2 h 59 min stays 2 hours.
        QTest::newRow("40 s") << qint64(40) << "1 minute(s) ago" << midday << 0;
        QTest::newRow("2 h 59 min") << qint64(2 * 3600 + 59 * 60) << "2 hour(s) ago" << midday << 0;
        QTest::newRow("3 days") << qint64(3 * 86400) << "3 day(s) ago" << midday << 0;
        QTest::newRow("future") << qint64(-60) << "in the future" << midday << 0;
        // Days are calendar days: a midnight in between makes one.
        QTest::newRow("yesterday evening") << qint64(2 * 3600) << "1 day(s) ago" << QTime(1, 0) << 0;
        // Both dates are read in the same zone: past midnight in UTC but not
        // yet where the described time was taken, no day has passed.
        QTest::newRow("other zone, same evening") << qint64(300) << "5 minute(s) ago" << QTime(1, 0) << -5 * 3600;
        // 23:05 UTC is already 04:05 on the next day at +5 hours. The described time is five
        // minutes ahead, whichever dates the two zones show.
        QTest::newRow("other zone, future") << qint64(-300) << "in the future" << QTime(23, 0) << 5 * 3600;
    }
    void timeAgoInWords()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);
        QFETCH(QTime, fromTime);
        QFETCH(int, offset);
        const QDateTime from(QDate(2022, 6, 8), fromTime, Qt::UTC);
        // A negative secondsAgo gives a later moment. toOffsetFromUtc keeps the moment and changes
        // only the clock and the date it is read with.
        const QDateTime described = from.addSecs(-secondsAgo).toOffsetFromUtc(offset);
        QCOMPARE(Utility::timeAgoInWords(described, from), text);
    }

    void formatFingerprint_data()
    {
        QTest::addColumn<QByteArray>("hash");
        QTest::addColumn<bool>("colons");
        QTest::addColumn<QString>("text");
        QTest::newRow("colons") << QByteArray("aabbcc") << true << "aa:bb:cc";
        // Digits go in pairs, and the last one without a partner is dropped.
        QTest::newRow("spaces, odd length") << QByteArray("aabbc") << false << "aa bb";
        QTest::newRow("empty") << QByteArray() << true << "";
    }
    void formatFingerprint()
    {
        QFETCH(QByteArray, hash);
        QFETCH(bool, colons);
        QFETCH(QString, text);
        QCOMPARE(Utility::formatFingerprint(hash, colons), text);
    }

    void userAgent()
    {
        // The whole string is compared, so a new version, build number or platform part has to be
        // changed here as well.
        QCOMPARE(Utility::userAgentString(),
            QByteArray("Mozilla/5.0 (Macintosh) pelago/3.3.5 (build 20220608) (Nimbra)"));
    }

    // --- Time and numbers ---

    void creationDateValidity_data()
    {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<bool>("valid");
        QTest::newRow("0") << qint64(0) << false;
        // The limit itself is not valid; the next row shows that one second more is.
        QTest::newRow("1984 placeholder") << qint64(443779200) << false;
        QTest::newRow("one second later") << qint64(443779201) << true;
    }
    void creationDateValidity()
    {
        QFETCH(qint64, time);
        QFETCH(bool, valid);
        QCOMPARE(Utility::isCreationDateValid(time), valid);
    }

    void timeConversions()
    {
        QCOMPARE(Utility::qDateTimeToTime_t(Utility::qDateTimeFromTime_t(784111777)), qint64(784111777));
        // Truncated toward zero, also before the epoch.
        QCOMPARE(Utility::qDateTimeToTime_t(QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC)), qint64(-1));
        QCOMPARE(Utility::qDateTimeToTime_t(QDateTime::fromMSecsSinceEpoch(1999, Qt::UTC)), qint64(1));

        // A corrupt time whose milliseconds do not fit gives no date rather than an overflow.
        const qint64 largest = std::numeric_limits<qint64>::max() / 1000;
        QCOMPARE(Utility::qDateTimeFromTime_t(largest).toMSecsSinceEpoch(), largest * 1000);
        QCOMPARE(Utility::qDateTimeFromTime_t(-largest).toMSecsSinceEpoch(), -largest * 1000);
        for (const qint64 corrupt : { largest + 1, -largest - 1, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min() })
            QVERIFY(!Utility::qDateTimeFromTime_t(corrupt).isValid());
    }

    void intBytes()
    {
        // The most significant byte comes first. The length is given because the literal contains
        // NUL bytes and would otherwise count as empty.
        QCOMPARE(Utility::IntToArray(1), QByteArray("\x00\x00\x00\x01", 4));
        QCOMPARE(Utility::ArrayToInt(QByteArray("\x00\x00\x00\x01", 4)), 1);
        QCOMPARE(Utility::ArrayToInt(Utility::IntToArray(-123456)), -123456);
        // Input that is not four bytes long gives 0, which a caller cannot tell from a stored 0.
        QCOMPARE(Utility::ArrayToInt(QByteArray("\x00\x01", 2)), 0);
    }

    // --- Files and volumes ---

    void volumes()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(Utility::freeDiskSpace(dir.path()) > 0);
        QCOMPARE(Utility::freeDiskSpace(dir.filePath("missing")), qint64(-1));

        const QString type = Utility::fileSystemName(dir.path());
        QVERIFY(!type.isEmpty());
        // For a path that does not exist yet the answer comes from the part that does, here the
        // temporary directory.
        QCOMPARE(Utility::fileSystemName(dir.filePath("missing/below/file")), type);
    }

    void writeRandomFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(Utility::writeRandomFile(dir.filePath("random"), 1000));
        QFile file(dir.filePath("random"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QCOMPARE(content.size(), 1000);
        // The cast matters where char is signed: a byte of 128 or more would be negative there and
        // pass a plain comparison.
        for (const char c : content)
            QVERIFY(uchar(c) < 128);
        // A missing parent directory is not created; the call reports failure.
        QVERIFY(!Utility::writeRandomFile(dir.filePath("missing/random"), 10));
    }

    void sortSubfolders()
    {
        // Plain string order would put "Folder10" before "folder2", as "F" sorts before "f" and
        // "1" before "2". The expected order ignores case and compares the digits as numbers.
        QList<Utility::Subfolder> list = { { "Folder10", 1 }, { "folder2", 2 }, { "Alpha", 3 } };
        Utility::sortSubfolders(list);
        QCOMPARE(list.at(0).first, QString("Alpha"));
        QCOMPARE(list.at(1).first, QString("folder2"));
        QCOMPARE(list.at(2).first, QString("Folder10"));
    }

    // --- Stop watch ---

    void stopWatch()
    {
        // A new watch is already running, so stop() gives a total without start() before it. It
        // files that total as the lap "_STOPWATCH_END".
        Utility::StopWatch watch;
        const quint64 total = watch.stop();
        // About 0; the bound only leaves room for a loaded machine.
        QVERIFY(total < 10000);
        QCOMPARE(watch.durationOfLap("_STOPWATCH_END"), total);
        QVERIFY(watch.startTime().isValid());

        watch.reset();
        // After reset() the start time is the epoch and the laps are gone. An unknown lap has the
        // duration 0.
        QCOMPARE(watch.startTime(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        QCOMPARE(watch.durationOfLap("_STOPWATCH_END"), quint64(0));

        watch.start();
        QTest::qSleep(20);
        const quint64 lap = watch.addLapTime("lap");
        // Only a lower bound, because a sleep may last longer than asked for on a busy machine.
        QVERIFY(lap >= 20);
        QCOMPARE(watch.durationOfLap("lap"), lap);
        QCOMPARE(watch.timeOfLap("lap"), watch.startTime().addMSecs(qint64(lap)));
        QVERIFY(!watch.timeOfLap("missing").isValid());
    }

    // --- Desktop integration where the desktop has none ---

    void desktopIntegrationNotAvailable()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(!Utility::hasDarkSystray());
        QVERIFY(!Utility::hasLaunchOnStartup("Nimbra"));
        // Switching it on must do nothing and cause no error; the next check finds it still off.
        Utility::setLaunchOnStartup("Nimbra", "Nimbra", true);
        QVERIFY(!Utility::hasLaunchOnStartup("Nimbra"));
        QVERIFY(!Utility::hasSystemLaunchOnStartup("Nimbra"));
        // This has no result to check; it only has to return.
        Utility::setupFavLink(dir.path());

        QCOMPARE(Utility::getIconPath(Utility::ApplicationIcon), QString("../Resources/nimbra-mac.icns"));
        // A type without an icon gives an empty path.
        QCOMPARE(Utility::getIconPath(Utility::IconType(1)), QString());
        // ignoreMessage also demands the warning: the test fails if the next call does not print
        // it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error setting custom icon .* for folder "));
        QVERIFY(!Utility::setFolderCustomIcon(dir.path(), Utility::ApplicationIcon));
        // With no icon to set there is nothing to do, and that counts as success, without a
        // warning.
        QVERIFY(Utility::setFolderCustomIcon(dir.path(), Utility::IconType(1)));

        // Nothing failed where creation dates cannot be set: no warning for every download.
        QTest::failOnWarning(QRegularExpression("creationTime"));
        QVERIFY(!Utility::setCreationDate(dir.path(), 784111777));
    }
};

// Creates a main() without a GUI application, so the tests also run where there is no display. The
// moc output is included after it because the class with Q_OBJECT is declared in a source file,
// not in a header.
QTEST_GUILESS_MAIN(TestUtility)
#include "testutility.moc"
