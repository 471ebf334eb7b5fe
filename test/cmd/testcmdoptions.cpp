// The command-line parser in-process: argument lists against the options they
// give or the outcome they end in.

#include "cmdoptions.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using Outcome = CmdParseResult::Outcome;

namespace {

// Every field, so that a comparison shows which one differs.
QVariantMap fields(const CmdOptions &options)
{
    return {
        { QStringLiteral("sourceDir"), options.sourceDir },
        { QStringLiteral("serverUrl"), options.serverUrl },
        { QStringLiteral("user"), options.user },
        { QStringLiteral("password"), options.password },
        { QStringLiteral("httpProxy"), options.httpProxy },
        { QStringLiteral("silent"), options.silent },
        { QStringLiteral("trust"), options.trust },
        { QStringLiteral("netrc"), options.netrc },
        { QStringLiteral("interactive"), options.interactive },
        { QStringLiteral("ignoreHiddenFiles"), options.ignoreHiddenFiles },
        { QStringLiteral("nonShib"), options.nonShib },
        { QStringLiteral("exclude"), options.exclude },
        { QStringLiteral("unsyncedFolders"), options.unsyncedFolders },
        { QStringLiteral("davPath"), options.davPath },
        { QStringLiteral("maxSyncRetries"), options.maxSyncRetries },
        { QStringLiteral("downlimit"), options.downlimit },
        { QStringLiteral("uplimit"), options.uplimit },
        { QStringLiteral("deltaSync"), options.deltaSync },
        { QStringLiteral("deltaSyncMin"), options.deltaSyncMin },
    };
}

} // namespace

class TestCmdOptions : public QObject
{
    Q_OBJECT

private:
    // <root>/sync is the local folder, <root>/file a plain file; the tests run in <root>.
    QTemporaryDir _root;
    QString _syncDir;
    QString _previousCurrent;

    // "%DIR" and "%FILE" in the arguments stand for the folder and the file.
    QStringList expand(const QStringList &arguments) const
    {
        QStringList expanded { QStringLiteral("nimbracmd") };
        for (QString argument : arguments) {
            argument.replace(QLatin1String("%DIR"), _syncDir);
            argument.replace(QLatin1String("%FILE"), _root.filePath(QStringLiteral("file")));
            expanded << argument;
        }
        return expanded;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(QDir(_root.path()).mkdir(QStringLiteral("sync")));
        _syncDir = _root.filePath(QStringLiteral("sync"));
        QFile file(_root.filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        _previousCurrent = QDir::currentPath();
        QVERIFY(QDir::setCurrent(_root.path()));
    }

    void cleanupTestCase() { QDir::setCurrent(_previousCurrent); }

    void optionsToRunWith_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The fields that differ from the defaults; "sourceDir" relative to the test's root.
        QTest::addColumn<QVariantMap>("changed");

        const auto row = [](const char *name, const QStringList &arguments, QVariantMap changed) {
            if (!changed.contains(QStringLiteral("sourceDir")))
                changed.insert(QStringLiteral("sourceDir"), QStringLiteral("sync/"));
            changed.insert(QStringLiteral("serverUrl"), QStringLiteral("https://server/remote.php/webdav/"));
            QTest::newRow(name) << (arguments + QStringList { QStringLiteral("https://server/remote.php/webdav/") })
                                << changed;
        };
        row("no options", { "%DIR" }, {});
        row("folder with trailing slash", { "%DIR/" }, {});
        row("relative folder", { "sync" }, {});
        row("relative folder with dots", { "./sync/../sync" }, {});
        row("current folder", { "." }, { { "sourceDir", "" } });
        row("a file is accepted", { "%FILE" }, { { "sourceDir", "file/" } });
        row("-h syncs hidden files", { "-h", "%DIR" }, { { "ignoreHiddenFiles", false } });
        row("short switches", { "-s", "-n", "-ds", "--trust", "--non-interactive", "--nonshib", "%DIR" },
            { { "silent", true }, { "netrc", true }, { "deltaSync", true }, { "trust", true }, { "interactive", false },
                { "nonShib", true } });
        row("long switches", { "--silent", "--deltasync", "%DIR" }, { { "silent", true }, { "deltaSync", true } });
        row("text values", { "--user", "alice", "--password", "p w", "--httpproxy", "http://proxy:8080", "--exclude",
                               "ex.lst", "--unsyncedfolders", "unsynced.lst", "--davpath", "dav/", "%DIR" },
            { { "user", "alice" }, { "password", "p w" }, { "httpProxy", "http://proxy:8080" }, { "exclude", "ex.lst" },
                { "unsyncedFolders", "unsynced.lst" }, { "davPath", "dav/" } });
        row("short value options", { "-u", "bob", "-p", "secret", "%DIR" }, { { "user", "bob" }, { "password", "secret" } });
        row("an empty value is a value", { "--user", "", "%DIR" }, {});
        row("numbers", { "--uplimit", "50", "--downlimit", "7", "--deltasyncmin", "5", "--max-sync-retries", "0", "%DIR" },
            { { "uplimit", 50000 }, { "downlimit", 7000 }, { "deltaSyncMin", qint64(5242880) },
                { "maxSyncRetries", 0 } });
        row("leading zeros", { "--uplimit", "007", "%DIR" }, { { "uplimit", 7000 } });
        row("largest limit", { "--uplimit", "2147483", "%DIR" }, { { "uplimit", 2147483000 } });
        row("largest retry count", { "--max-sync-retries", "2147483647", "%DIR" }, { { "maxSyncRetries", 2147483647 } });
        row("largest delta-sync minimum", { "--deltasyncmin", "8796093022207", "%DIR" },
            { { "deltaSyncMin", qint64(8796093022207LL * 1048576) } });
        row("later value wins", { "--user", "first", "-u", "second", "--uplimit", "1", "--uplimit", "2", "%DIR" },
            { { "user", "second" }, { "uplimit", 2000 } });
        row("options in any order", { "--trust", "-u", "carol", "-h", "--deltasyncmin", "1", "-s", "%DIR" },
            { { "trust", true }, { "user", "carol" }, { "ignoreHiddenFiles", false }, { "deltaSyncMin", qint64(1048576) },
                { "silent", true } });
    }

    void optionsToRunWith()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QVariantMap, changed);
        QVariantMap expected = fields(CmdOptions());
        for (auto it = changed.cbegin(); it != changed.cend(); ++it)
            expected.insert(it.key(), it.value());
        expected.insert(QStringLiteral("sourceDir"), _root.path() + QLatin1Char('/') + changed.value("sourceDir").toString());

        CmdOptions options;
        const CmdParseResult result = parseOptions(expand(arguments), options);
        QCOMPARE(result.outcome, Outcome::Run);
        QCOMPARE(fields(options), expected);
    }

    void outcomes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Outcome>("outcome");
        // Must appear in the reason of a usage error.
        QTest::addColumn<QString>("reasonMentions");

        const QString url = QStringLiteral("https://server");
        QTest::newRow("no arguments") << QStringList() << Outcome::UsageError << QString();
        QTest::newRow("one argument") << QStringList { "%DIR" } << Outcome::UsageError << QString();
        QTest::newRow("-h alone is no help") << QStringList { "-h" } << Outcome::UsageError << QString();
        QTest::newRow("--help alone") << QStringList { "--help" } << Outcome::Help << QString();
        QTest::newRow("-v alone") << QStringList { "-v" } << Outcome::Version << QString();
        QTest::newRow("--version alone") << QStringList { "--version" } << Outcome::Version << QString();
        QTest::newRow("-v after other arguments") << QStringList { "-s", "-v", "%DIR", url } << Outcome::UsageError << "-v";
        QTest::newRow("--help with other arguments") << QStringList { "--help", "%DIR", url } << Outcome::UsageError
                                                     << "--help";
        QTest::newRow("unknown option") << QStringList { "--bogus", "%DIR", url } << Outcome::UsageError << "--bogus";
        QTest::newRow("options are case-sensitive") << QStringList { "--Trust", "%DIR", url } << Outcome::UsageError
                                                    << "--Trust";
        QTest::newRow("value starting with -") << QStringList { "--user", "-x", "%DIR", url } << Outcome::UsageError
                                               << "--user";
        QTest::newRow("switch where a value belongs") << QStringList { "--user", "--trust", "%DIR", url }
                                                     << Outcome::UsageError << "--user";
        QTest::newRow("value option before the folder")
            << QStringList { "-s", "--password", "%DIR", url } << Outcome::UsageError << "--password";
        QTest::newRow("retries not a number") << QStringList { "--max-sync-retries", "x", "%DIR", url }
                                              << Outcome::UsageError << "--max-sync-retries";
        // A negative count is a value out of range, not a missing one.
        QTest::newRow("negative retries") << QStringList { "--max-sync-retries", "-1", "%DIR", url } << Outcome::UsageError
                                          << "--max-sync-retries must be a whole number of 0 or more, not \"-1\"";
        QTest::newRow("negative uplimit") << QStringList { "--uplimit", "-5", "%DIR", url } << Outcome::UsageError
                                          << "--uplimit must be a whole number of 0 or more, not \"-5\"";
        QTest::newRow("negative downlimit") << QStringList { "--downlimit", "-0", "%DIR", url } << Outcome::UsageError
                                            << "--downlimit must be a whole number of 0 or more";
        QTest::newRow("retries not a number, message") << QStringList { "--max-sync-retries", "x", "%DIR", url } << Outcome::UsageError
                                                       << "--max-sync-retries must be a whole number of 0 or more, not \"x\"";
        QTest::newRow("an option after a count option still needs a value")
            << QStringList { "--uplimit", "-s", "%DIR", url } << Outcome::UsageError << "--uplimit needs a value";
        QTest::newRow("retries with a sign") << QStringList { "--max-sync-retries", "+3", "%DIR", url }
                                             << Outcome::UsageError << "--max-sync-retries";
        QTest::newRow("retries too large") << QStringList { "--max-sync-retries", "2147483648", "%DIR", url }
                                           << Outcome::UsageError << "--max-sync-retries";
        QTest::newRow("uplimit with a blank") << QStringList { "--uplimit", " 5", "%DIR", url } << Outcome::UsageError
                                              << "--uplimit";
        QTest::newRow("uplimit overflows") << QStringList { "--uplimit", "2147484", "%DIR", url } << Outcome::UsageError
                                           << "--uplimit";
        QTest::newRow("downlimit empty") << QStringList { "--downlimit", "", "%DIR", url } << Outcome::UsageError
                                         << "--downlimit";
        QTest::newRow("downlimit beyond 64 bits") << QStringList { "--downlimit", "99999999999999999999", "%DIR", url }
                                                  << Outcome::UsageError << "--downlimit";
        QTest::newRow("deltasyncmin fraction") << QStringList { "--deltasyncmin", "1.5", "%DIR", url }
                                               << Outcome::UsageError << "--deltasyncmin";
        QTest::newRow("deltasyncmin overflows") << QStringList { "--deltasyncmin", "8796093022208", "%DIR", url }
                                                << Outcome::UsageError << "--deltasyncmin";
        QTest::newRow("empty server URL") << QStringList { "%DIR", "" } << Outcome::UsageError << "URL";
        QTest::newRow("empty local folder") << QStringList { "", url } << Outcome::UsageError << "folder";
        QTest::newRow("missing folder") << QStringList { "%DIR/missing", url } << Outcome::MissingSourceDir << QString();

        // A URL that cannot name a server is a usage error, not a failed connection or a local file.
        QTest::newRow("file URL") << QStringList { "%DIR", "file:///etc/" } << Outcome::UsageError << "scheme \"file\"";
        QTest::newRow("ftp URL") << QStringList { "%DIR", "ftp://server/" } << Outcome::UsageError << "scheme \"ftp\"";
        QTest::newRow("only colons") << QStringList { "%DIR", "::::" } << Outcome::UsageError << "no host";
        QTest::newRow("no host") << QStringList { "%DIR", "https://:8080/remote.php/webdav/" } << Outcome::UsageError
                                 << "no host";
        QTest::newRow("login but no host") << QStringList { "%DIR", "https://alice:secret@/" } << Outcome::UsageError
                                           << "no host";
        QTest::newRow("port above 65535") << QStringList { "%DIR", "http://127.0.0.1:99999/" } << Outcome::UsageError
                                          << "port";
        QTest::newRow("port 0") << QStringList { "%DIR", "http://127.0.0.1:0/" } << Outcome::UsageError << "port";
        QTest::newRow("port not a number") << QStringList { "%DIR", "http://server:http/" } << Outcome::UsageError
                                           << "port";
        QTest::newRow("negative port") << QStringList { "%DIR", "http://server:-1/" } << Outcome::UsageError << "port";
        QTest::newRow("IPv6 port above 65535") << QStringList { "%DIR", "http://[::1]:65536/" } << Outcome::UsageError
                                               << "port";
        QTest::newRow("blank in the host") << QStringList { "%DIR", "http://ser ver/" } << Outcome::UsageError
                                           << "not a valid URL";
    }

    void outcomes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Outcome, outcome);
        QFETCH(QString, reasonMentions);

        CmdOptions options;
        const CmdParseResult result = parseOptions(expand(arguments), options);
        QCOMPARE(result.outcome, outcome);
        if (outcome == Outcome::UsageError)
            QVERIFY2(result.reason.contains(reasonMentions), qPrintable(result.reason));
        if (outcome == Outcome::MissingSourceDir)
            QCOMPARE(result.sourceDir, _syncDir + QStringLiteral("/missing/"));
        // Nothing to run with: the positional arguments are not taken over.
        QVERIFY(options.sourceDir.isEmpty());
        QVERIFY(options.serverUrl.isEmpty());
    }

    void serverUrlsAccepted_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("https") << "https://server/remote.php/webdav/";
        QTest::newRow("lanterna with a port") << "lanterna://server:8080/x";
        QTest::newRow("scheme in capitals") << "LANTERNAS://server";
        QTest::newRow("no scheme") << "server/remote.php/webdav/d";
        QTest::newRow("no scheme, address and port") << "127.0.0.1:1234";
        QTest::newRow("lowest port") << "http://server:1/";
        QTest::newRow("highest port") << "http://server:65535/";
        QTest::newRow("empty port") << "http://server:/";
        QTest::newRow("IPv6 address") << "http://[::1]:8080/";
        QTest::newRow("login in the URL") << "https://alice:s%40cret:x@server/";
        QTest::newRow("colon in the path") << "https://server/remote.php/webdav/a:b";
    }

    void serverUrlsAccepted()
    {
        QFETCH(QString, url);
        CmdOptions options;
        const CmdParseResult result = parseOptions(expand({ QStringLiteral("%DIR"), url }), options);
        QVERIFY2(result.outcome == Outcome::Run, qPrintable(result.reason));
        QCOMPARE(options.serverUrl, url);
    }

    // The reason is printed: it must not repeat a password of the URL.
    void urlProblemsHideThePassword()
    {
        CmdOptions options;
        const CmdParseResult result
            = parseOptions(expand({ QStringLiteral("%DIR"), QStringLiteral("http://alice:Secret-9@server:99999/") }), options);
        QCOMPARE(result.outcome, Outcome::UsageError);
        QVERIFY(!result.reason.contains(QLatin1String("Secret-9")));
    }

    void hidePasswordArguments_data()
    {
        QTest::addColumn<QByteArrayList>("arguments");
        QTest::addColumn<QByteArrayList>("hidden");

        const QByteArray url = "https://server/remote.php/webdav/";
        QTest::newRow("-p") << QByteArrayList { "nimbracmd", "-u", "alice", "-p", "secret", "-s", "/dir", url }
                            << QByteArrayList { "nimbracmd", "-u", "alice", "-p", "******", "-s", "/dir", url };
        QTest::newRow("--password, twice") << QByteArrayList { "nimbracmd", "--password", "one", "--password", "two", "/dir", url }
                                           << QByteArrayList { "nimbracmd", "--password", "***", "--password", "***", "/dir", url };
        QTest::newRow("a value that reads -p is no option")
            << QByteArrayList { "nimbracmd", "--user", "-p", "/dir", url } << QByteArrayList { "nimbracmd", "--user", "-p", "/dir", url };
        QTest::newRow("-p without its value keeps the folder")
            << QByteArrayList { "nimbracmd", "-p", "/dir", url } << QByteArrayList { "nimbracmd", "-p", "/dir", url };
        QTest::newRow("password in the URL") << QByteArrayList { "nimbracmd", "/dir", "https://alice:s%40cret@server/remote.php/webdav/" }
                                             << QByteArrayList { "nimbracmd", "/dir", "https://alice:********@server/remote.php/webdav/" };
        QTest::newRow("@ in the password") << QByteArrayList { "nimbracmd", "/dir", "http://alice:a@b:c@server:8080" }
                                           << QByteArrayList { "nimbracmd", "/dir", "http://alice:*****@server:8080" };
        QTest::newRow("URL without a scheme") << QByteArrayList { "nimbracmd", "/dir", "alice:pw@server/x" }
                                              << QByteArrayList { "nimbracmd", "/dir", "alice:**@server/x" };
        QTest::newRow("user without password") << QByteArrayList { "nimbracmd", "/dir", "https://alice@server:8080/" }
                                               << QByteArrayList { "nimbracmd", "/dir", "https://alice@server:8080/" };
        QTest::newRow("@ and : in the path only") << QByteArrayList { "nimbracmd", "/dir", "https://server/a:b@c" }
                                                  << QByteArrayList { "nimbracmd", "/dir", "https://server/a:b@c" };
        QTest::newRow("too few arguments") << QByteArrayList { "nimbracmd", "-p" } << QByteArrayList { "nimbracmd", "-p" };
    }

    // The bytes are overwritten where they lie: the process list reads them there.
    void hidePasswordArguments()
    {
        QFETCH(QByteArrayList, arguments);
        QFETCH(QByteArrayList, hidden);

        QByteArrayList storage = arguments;
        std::vector<char *> argv;
        for (QByteArray &argument : storage)
            argv.push_back(argument.data());
        const std::vector<char *> pointers = argv;
        ::hidePasswordArguments(int(argv.size()), argv.data());

        QCOMPARE(argv, pointers);
        QByteArrayList result;
        for (const char *argument : argv)
            result << QByteArray(argument);
        QCOMPARE(result, hidden);
    }

    void logDebugSwitchesTheLoggerWhileParsing()
    {
        CmdOptions options;
        QVERIFY(!LNT::Logger::instance()->logDebug());
        // The walk stops at the unknown option: what came before has taken effect.
        const CmdParseResult result
            = parseOptions(expand({ QStringLiteral("--logdebug"), QStringLiteral("--bogus"), QStringLiteral("%DIR"),
                               QStringLiteral("https://server") }),
                options);
        QCOMPARE(result.outcome, Outcome::UsageError);
        QVERIFY(LNT::Logger::instance()->logDebug());
        QVERIFY(!LNT::Logger::instance()->isNoop());
        LNT::Logger::instance()->setLogDebug(false);
        LNT::Logger::instance()->setLogFile(QString());
    }
};

QTEST_GUILESS_MAIN(TestCmdOptions)
#include "testcmdoptions.moc"
