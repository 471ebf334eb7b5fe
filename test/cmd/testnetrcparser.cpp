// The netrc reader against small files written by the test.

#include "cmdaccount.h"
#include "netrcparser.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using LNT::NetrcParser;

// Checks the netrc reader in three ways: table rows parsed and looked up through NetrcParser, the
// messages netrcShortfallFor gives for the host h, and the path taken from HOME when none is
// passed. Row content goes through writeNetrc into one file that the rows share, so a row has to
// write before it parses and rows can't run side by side. The functions ending in _data only fill
// tables; Qt Test then runs the function of the same name without that ending once per row.
class TestNetrcParser : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and is deleted with it. The name "absent" must never be
    // created in here, because the "missing file" row relies on it.
    QTemporaryDir _dir;

    // Returns a null string when the file can't be opened or written in full, so callers check for
    // an empty path first. The local QFile closes on return, which flushes the bytes before a
    // parser opens the path.
    QString writeNetrc(const QByteArray &content) const
    {
        const QString path = _dir.filePath(QStringLiteral("netrc"));
        QFile file(path);
        // Rows reuse the file, so old content has to go: after a longer row, the 7 bytes of
        // "default" would otherwise be followed by leftovers. Empty content writes 0 bytes, which
        // equals its size and counts as success.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            return QString();
        return path;
    }

private slots:
    // The result of parse() and the fields found are separate expectations: a row may expect false
    // and still find a login. An empty field stands both for "no entry" and for "entry without
    // this field", since the comparison can't tell them apart.
    void parseAndFind_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");

        const QByteArray oneHost = "machine host1 login u1 password p1";
        QTest::newRow("one line") << oneHost << true << "host1" << "u1" << "p1";
        QTest::newRow("other host without default") << oneHost << true << "host2" << "" << "";
        // Host names match without regard to case, whichever side has the capitals: the question
        // here, the entry in the next row.
        QTest::newRow("host in capitals finds the entry") << oneHost << true << "HOST1" << "u1" << "p1";
        QTest::newRow("entry in capitals") << QByteArray("machine LOCALHOST login u password p") << true << "localhost" << "u" << "p";
        QTest::newRow("blanks, tabs and newlines") << QByteArray("\n machine\thost1\n\n  login \t u1\npassword   p1\t\n")
                                                  << true << "host1" << "u1" << "p1";
        QTest::newRow("keys in another order") << QByteArray("machine h password p login u") << true << "h" << "u" << "p";

        // An entry gives the fields it has; the caller keeps its own for the others.
        QTest::newRow("entry with a password only") << QByteArray("machine h password p") << true << "h" << "" << "p";
        QTest::newRow("entry with a login only") << QByteArray("machine h login u") << true << "h" << "u" << "";
        // One field is enough for the host's entry to be used alone: the result is an empty login
        // with p, not d with p. Only an entry with no field at all, as in the next row, gives way
        // to the default.
        QTest::newRow("entry with one field does not fall back to default")
            << QByteArray("machine h password p\ndefault login d password q") << true << "h" << "" << "p";
        QTest::newRow("entry without fields falls back to default")
            << QByteArray("machine h\ndefault login d password q") << true << "h" << "d" << "q";

        const QByteArray withDefault = "machine host1 login u1 password p1\ndefault login d password q";
        QTest::newRow("host before default") << withDefault << true << "host1" << "u1" << "p1";
        QTest::newRow("default for other hosts") << withDefault << true << "elsewhere" << "d" << "q";
        // The default's place in the file must not matter: h2 still gets its own u2 and p2 from
        // the later entry, and x gets d and q.
        const QByteArray machineAfterDefault = "default login d password q\nmachine h2 login u2 password p2";
        QTest::newRow("machine after default starts an entry") << machineAfterDefault << true << "h2" << "u2" << "p2";
        QTest::newRow("default before machine stays default") << machineAfterDefault << true << "x" << "d" << "q";
        QTest::newRow("default with a password only") << QByteArray("default password q") << true << "x" << "" << "q";
        QTest::newRow("empty default") << QByteArray("default") << false << "x" << "" << "";

        QTest::newRow("later entry wins")
            << QByteArray("machine h login u1 password p1\nmachine h login u2 password p2") << true << "h" << "u2" << "p2";
        QTest::newRow("unknown key is skipped with its value")
            << QByteArray("machine h account acct login u password p") << true << "h" << "u" << "p";
        // Keys, unlike hosts, are case-sensitive. "Machine" is passed over together with h, so the
        // login and password after it belong to no entry.
        QTest::newRow("capitalised key is unknown")
            << QByteArray("Machine h login u password p") << false << "h" << "" << "";
        QTest::newRow("double quotes enclose a token")
            << QByteArray("machine \"h\" login \"u\" password \"p\"") << true << "h" << "u" << "p";
        QTest::newRow("single quotes are characters") << QByteArray("machine h login u password 'p'") << true << "h" << "u" << "'p'";
        // A quote opens a quoted token only as its first character; here it comes after ab and
        // stays in the password.
        QTest::newRow("quotes inside a token are characters")
            << QByteArray("machine h login u password ab\"cd\"") << true << "h" << "u" << "ab\"cd\"";
        QTest::newRow("quoted token holds blanks and a hash")
            << QByteArray("machine h login \"u v\" password \"p w #x\"") << true << "h" << "u v" << "p w #x";
        QTest::newRow("backslash escapes")
            << QByteArray("machine h login u password \"a\\\"b\\\\c\\td\\ne\\rf\\qg\"") << true << "h" << "u"
            << "a\"b\\c\td\ne\rfqg";
        // An empty quoted token is a value, so the parse succeeds. Without the quotes the key
        // would have no value, as in "ends after password".
        QTest::newRow("quoted empty password") << QByteArray("machine h login u password \"\"") << true << "h" << "u" << "";
        QTest::newRow("UTF-8") << QByteArray("machine h login j\xc3\xbcrgen password p\xc3\xa4ss") << true << "h"
                               << QString::fromUtf8("j\xc3\xbcrgen") << QString::fromUtf8("p\xc3\xa4ss");

        // The key without a value spoils its whole entry: login u was read before it, yet the
        // expected login is empty. Entries completed earlier stay usable, as the next row shows.
        QTest::newRow("ends after password") << QByteArray("machine h login u password") << false << "h" << "" << "";
        QTest::newRow("earlier entries survive a missing value")
            << QByteArray("machine a login x password y\nmachine h login u password") << false << "a" << "x" << "y";
        QTest::newRow("unterminated quote") << QByteArray("machine a login x password y\nmachine h login u password \"p w")
                                            << false << "a" << "x" << "y";

        QTest::newRow("comment lines") << QByteArray("# my servers\nmachine h login u password p\n  # machine h login evil password evil\n")
                                       << true << "h" << "u" << "p";
        // The comment ends with its line, so "password evil" is dropped and the same entry goes on
        // with password p below.
        QTest::newRow("comment after a token")
            << QByteArray("machine h login u # password evil\npassword p # the end") << true << "h" << "u" << "p";
        QTest::newRow("hash inside a token") << QByteArray("machine h login u password p#x") << true << "h" << "u" << "p#x";
        QTest::newRow("a value cannot start a comment") << QByteArray("machine h login u password #p") << false << "h" << "" << "";
        // The carriage return has to count as a blank, or the password would come out as p
        // followed by that character.
        QTest::newRow("CR LF line ends") << QByteArray("machine h\r\nlogin u\r\npassword p\r\n") << true << "h" << "u" << "p";

        // A macro body may hold any words; it ends at the first empty line.
        QTest::newRow("macro body after the entry")
            << QByteArray("machine h login u password p\nmacdef init\nmachine h login evil password evil\n\n") << true << "h"
            << "u" << "p";
        QTest::newRow("entry after a macro body")
            << QByteArray("macdef init\ncd /\n\nmachine h login u password p\n") << true << "h" << "u" << "p";
        // The line that ends the macro holds only a carriage return here. If it didn't count as
        // empty, the macro would swallow the entry for g.
        QTest::newRow("macro body with CR LF line ends")
            << QByteArray("macdef init\r\nmachine h login evil password evil\r\n\r\nmachine g login u password p\r\n") << true << "g"
            << "u" << "p";
        // A line with one space is not empty, so the macro runs on to the end of the file and
        // takes the real entry for h with it.
        QTest::newRow("a blank line does not end a macro body")
            << QByteArray("macdef init\nmachine h login evil password evil\n \nmachine h login u password p\n") << false << "h" << ""
            << "";
        // Asks for h, not a, to show that the words in the macro made no entry. A macro may end
        // with the file, so the parse still succeeds.
        QTest::newRow("macro body up to the end of the file")
            << QByteArray("machine a login x password y\nmacdef init\nmachine h login evil password evil") << true << "h" << "" << "";

        QTest::newRow("empty file") << QByteArray() << false << "h" << "" << "";
        // The content is a marker that parseAndFind compares against, not text to be written.
        QTest::newRow("missing file") << QByteArray("<missing>") << false << "h" << "" << "";
    }

    void parseAndFind()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, parsed);
        QFETCH(QString, host);
        QFETCH(QString, login);
        QFETCH(QString, password);

        // The marker row gets a path with no file behind it. That path isn't empty, so it passes
        // the check below and reaches parse().
        const QString path = content == "<missing>" ? _dir.filePath(QStringLiteral("absent")) : writeNetrc(content);
        QVERIFY(!path.isEmpty());
        NetrcParser parser(path);
        QCOMPARE(parser.parse(), parsed);
        // Also runs for rows whose parse is expected to fail, since entries read before the break
        // must still be found.
        QCOMPARE(parser.find(host), NetrcParser::NetrcLogin(login, password));
    }

    // When no entry applies, both columns expect the same message about the file; when an entry
    // lacks one field, only that field's column has a message.
    void shortfall_data()
    {
        QTest::addColumn<QByteArray>("content");
        // What the message says is missing, with "%1" for the file's path; empty
        // where the file gives that field.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        const QString noEntry = QStringLiteral("the netrc file \"%1\" that -n reads has no entry for the host h, nor a default one");
        QTest::newRow("full entry") << QByteArray("machine h login u password p") << QString() << QString();
        // An entry with a login and no password: "-n" was given and found the
        // entry, so the message names what the entry lacks.
        QTest::newRow("entry without a password")
            << QByteArray("machine h login u") << QString()
            << QStringLiteral("the entry for the host h in the netrc file \"%1\" that -n reads has no password");
        QTest::newRow("entry without a login")
            << QByteArray("machine h password p")
            << QStringLiteral("the entry for the host h in the netrc file \"%1\" that -n reads has no login") << QString();
        QTest::newRow("default without a password")
            << QByteArray("machine other login o password q\ndefault login d") << QString()
            << QStringLiteral("the default entry in the netrc file \"%1\" that -n reads has no password");
        QTest::newRow("no entry for the host") << QByteArray("machine other login o password q") << noEntry << noEntry;
        const QString onlyMacros = QStringLiteral("the netrc file \"%1\" that -n reads holds only macros (macdef), no entry for the host h nor a default one");
        // A file with nothing but macros has its own wording; one entry for any host, as in the
        // next row, brings back the general message.
        QTest::newRow("macros only") << QByteArray("macdef init\ncd /\n\nmacdef bye\nquit\n") << onlyMacros << onlyMacros;
        QTest::newRow("a macro and another host's entry") << QByteArray("macdef init\ncd /\n\nmachine other login o password q\n") << noEntry
                                                          << noEntry;
        const QString brokeOff = QStringLiteral("the netrc file \"%1\" that -n reads breaks off (a key without its value, or a quote not closed)");
        QTest::newRow("breaks off") << QByteArray("machine h login u password") << brokeOff << brokeOff;
        // parse() returns false for an empty file as well, yet the message must not say that the
        // file breaks off.
        QTest::newRow("empty file") << QByteArray() << noEntry << noEntry;
    }

    // What "-n" tells the user when the netrc file gives no user name or no
    // password for the host: never a suggestion of the "-n" that was given.
    void shortfall()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, user);
        QFETCH(QString, password);

        const QString path = writeNetrc(content);
        QVERIFY(!path.isEmpty());
        const NetrcShortfall shortfall = netrcShortfallFor(path, QStringLiteral("h"));
        // The guard keeps arg() away from an empty string, where it would find no %1 and print a
        // warning.
        QCOMPARE(shortfall.user, user.isEmpty() ? QString() : user.arg(path));
        QCOMPARE(shortfall.password, password.isEmpty() ? QString() : password.arg(path));
        if (!password.isEmpty())
            QVERIFY2(!missingPasswordMessage(shortfall.password).contains(QLatin1String("or with -n")),
                qPrintable(missingPasswordMessage(shortfall.password)));
    }

    void emptyPathReadsTheHomeFolder()
    {
        // Saved because the variable belongs to the whole process, not to this test.
        const QByteArray previousHome = qgetenv("HOME");
        QVERIFY(qputenv("HOME", _dir.path().toLocal8Bit()));
        QFile file(_dir.filePath(QStringLiteral(".netrc")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("machine home.example login me password secret\n");
        // This QFile stays in scope while the parser reads, so the buffered bytes must be flushed
        // here.
        file.close();

        // Construction and parse both happen while HOME names the temporary folder, so the test
        // holds whichever of them works out the path.
        NetrcParser parser;
        const bool parsed = parser.parse();
        // Put back before the checks: a failing QVERIFY returns at once and would leave the
        // changed HOME to whatever runs next.
        qputenv("HOME", previousHome);
        QVERIFY(parsed);
        QCOMPARE(parser.find(QStringLiteral("home.example")), NetrcParser::NetrcLogin("me", "secret"));
    }
};

QTEST_GUILESS_MAIN(TestNetrcParser)
#include "testnetrcparser.moc"
