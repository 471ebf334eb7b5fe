// nimbracmd's start-up in-process: the server URL and its split into server and
// remote folder, the login from URL, options and netrc file, the account it gets,
// the proxy option and the unsynced-folders list.

#include "account.h"
#include "cmdaccount.h"
#include "cmdoptions.h"
#include "httpcredentials.h"
#include "httpproxysetting.h"
#include "selectivesync.h"
#include "serverlocation.h"
#include "syncpasses.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestCmdStartup : public QObject
{
    Q_OBJECT

private slots:
    void locateServer_data()
    {
        QTest::addColumn<QString>("urlText");
        QTest::addColumn<QString>("davPath");
        QTest::addColumn<QString>("serverUrl");
        QTest::addColumn<QString>("remoteFolder");

        const QString webdav = QStringLiteral("remote.php/webdav/");
        QTest::newRow("folder below the WebDAV root") << "https://server/remote.php/webdav/a/b/" << webdav << "https://server" << "/a/b";
        QTest::newRow("server only") << "https://server" << webdav << "https://server" << "/";
        QTest::newRow("server below a path") << "https://server/sub/remote.php/webdav/x" << webdav << "https://server/sub" << "/x";
        QTest::newRow("WebDAV root with its slash") << "https://server/remote.php/webdav/" << webdav << "https://server" << "/";
        QTest::newRow("WebDAV root without its slash") << "https://server/remote.php/webdav" << webdav << "https://server" << "/";
        QTest::newRow("the path is case-sensitive") << "https://server/Remote.php/webdav/x" << webdav
                                                    << "https://server/Remote.php/webdav/x" << "/";
        QTest::newRow("lanterna means http") << "lanterna://server:8080/remote.php/webdav/d" << webdav << "http://server:8080" << "/d";
        QTest::newRow("lanternas means https") << "lanternas://server" << webdav << "https://server" << "/";
        QTest::newRow("scheme in capitals") << "LANTERNAS://server" << webdav << "https://server" << "/";
        QTest::newRow("no scheme") << "server/remote.php/webdav/d" << webdav << "http://server" << "/d";
        QTest::newRow("no scheme, host and port") << "localhost:8080/remote.php/webdav/d" << webdav << "http://localhost:8080" << "/d";
        QTest::newRow("encoded folder name") << "https://server/remote.php/webdav/a%20b/%C3%BC" << webdav << "https://server"
                                             << QStringLiteral("/a b/\u00fc");
        QTest::newRow("another WebDAV path") << "http://127.0.0.1:1234/dav/x/" << "dav/" << "http://127.0.0.1:1234" << "/x";
    }

    void locateServer()
    {
        QFETCH(QString, urlText);
        QFETCH(QString, davPath);
        QFETCH(QString, serverUrl);
        QFETCH(QString, remoteFolder);

        const ServerLocation location = ::locateServer(urlText, davPath);
        QCOMPARE(location.url.toString(), serverUrl);
        QCOMPARE(location.remoteFolder, remoteFolder);
    }

    // The password of the URL reaches the credentials, never the account's URL or
    // the journal's name.
    void accountUrlCarriesNoCredentials()
    {
        CmdOptions options;
        options.sourceDir = QStringLiteral("/tmp/folder/");
        options.serverUrl = QStringLiteral("http://alice:s%40cret@127.0.0.1:8080/remote.php/webdav/docs");
        options.interactive = false;

        const CmdAccount cmdAccount = createCmdAccount(options, LoginPrompt::None);
        QVERIFY(cmdAccount.account);
        const QUrl accountUrl = cmdAccount.account->url();
        QCOMPARE(accountUrl.toString(), QStringLiteral("http://127.0.0.1:8080"));
        QVERIFY(accountUrl.userInfo().isEmpty());
        QVERIFY(!cmdAccount.account->davUrl().toString().contains(QLatin1String("cret")));
        QCOMPARE(cmdAccount.login.user, QStringLiteral("alice"));
        QCOMPARE(cmdAccount.login.password, QStringLiteral("s@cret"));
        auto credentials = qobject_cast<LNT::HttpCredentials *>(cmdAccount.account->credentials());
        QVERIFY(credentials);
        QCOMPARE(credentials->user(), QStringLiteral("alice"));
        QCOMPARE(credentials->password(), QStringLiteral("s@cret"));
        QCOMPARE(cmdAccount.location.remoteFolder, QStringLiteral("/docs"));

        const QUrl withoutPassword(QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(LNT::SyncJournalDb::makeDbName(options.sourceDir, cmdAccount.location.credentialFreeUrl(), QStringLiteral("/docs"), QStringLiteral("alice")),
            LNT::SyncJournalDb::makeDbName(options.sourceDir, withoutPassword, QStringLiteral("/docs"), QStringLiteral("alice")));
    }

    void davPathOptions_data()
    {
        QTest::addColumn<bool>("nonShib");
        QTest::addColumn<QString>("davPath");
        QTest::addColumn<QString>("accountDavUrl");

        QTest::newRow("default") << false << QString() << "https://server/remote.php/webdav/";
        QTest::newRow("--nonshib") << true << QString() << "https://server/remote.php/nonshib-webdav/";
        QTest::newRow("--davpath wins over --nonshib") << true << "remote.php/webdav/" << "https://server/remote.php/webdav/";
    }

    void davPathOptions()
    {
        QFETCH(bool, nonShib);
        QFETCH(QString, davPath);
        QFETCH(QString, accountDavUrl);

        CmdOptions options;
        options.serverUrl = QStringLiteral("https://server");
        options.nonShib = nonShib;
        options.davPath = davPath;
        options.interactive = false;
        const CmdAccount cmdAccount = createCmdAccount(options, LoginPrompt::None);
        QCOMPARE(cmdAccount.account->davUrl().toString(), accountDavUrl);
        QCOMPARE(cmdAccount.location.remoteFolder, QStringLiteral("/"));
    }

    void login_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("netrcLogin");
        QTest::addColumn<QString>("netrcPassword");
        QTest::addColumn<QString>("expectedUser");
        QTest::addColumn<QString>("expectedPassword");

        QTest::newRow("from the URL") << "https://u:p@server" << "" << "" << "" << "" << "u" << "p";
        QTest::newRow("options win over the URL") << "https://u:p@server" << "o" << "q" << "" << "" << "o" << "q";
        QTest::newRow("only the password option") << "https://u:p@server" << "" << "q" << "" << "" << "u" << "q";
        QTest::newRow("netrc entry wins") << "https://server" << "o" << "q" << "n" << "m" << "n" << "m";
        // A netrc file that knows neither the host nor a default gives an empty pair.
        QTest::newRow("empty netrc entry changes nothing") << "https://server" << "o" << "q" << "" << "" << "o" << "q";
        // An entry replaces only the fields it has.
        QTest::newRow("netrc login only keeps the password") << "https://server" << "o" << "q" << "n" << "" << "n" << "q";
        QTest::newRow("netrc password only keeps the user") << "https://u:p@server" << "" << "" << "" << "m" << "u" << "m";
    }

    void login()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, netrcLogin);
        QFETCH(QString, netrcPassword);
        QFETCH(QString, expectedUser);
        QFETCH(QString, expectedPassword);

        CmdOptions options;
        options.user = user;
        options.password = password;
        CmdLogin login = loginFromCommandLine(QUrl(url), options);
        applyNetrcEntry(login, { netrcLogin, netrcPassword });
        QCOMPARE(login.user, expectedUser);
        QCOMPARE(login.password, expectedPassword);
    }

    void httpProxy_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        QTest::newRow("host and port") << "http://proxy:8080" << true << "proxy" << 8080;
        QTest::newRow("scheme in capitals") << "HTTP://proxy:3128" << true << "proxy" << 3128;
        // Spoken to as an HTTP proxy, any other kind would fail far from the option.
        QTest::newRow("SOCKS proxy") << "socks5://proxy:1080" << false << "" << 0;
        QTest::newRow("HTTPS proxy") << "https://proxy:3128" << false << "" << 0;
        QTest::newRow("no slashes") << "http:proxy:3128" << false << "" << 0;
        QTest::newRow("lowest port") << "http://proxy:1" << true << "proxy" << 1;
        QTest::newRow("highest port") << "http://proxy:65535" << true << "proxy" << 65535;
        QTest::newRow("no scheme") << "proxy:8080" << false << "" << 0;
        QTest::newRow("four parts") << "http://proxy:8080/x:y" << false << "" << 0;
        QTest::newRow("port not a number") << "http://proxy:port" << false << "" << 0;
        QTest::newRow("port 0") << "http://proxy:0" << false << "" << 0;
        QTest::newRow("port above 16 bits") << "http://proxy:65536" << false << "" << 0;
        QTest::newRow("port that would wrap to 80") << "http://proxy:65616" << false << "" << 0;
        QTest::newRow("negative port") << "http://proxy:-1" << false << "" << 0;
        QTest::newRow("empty port") << "http://proxy:" << false << "" << 0;
        QTest::newRow("empty host") << "http://:8080" << false << "" << 0;
    }

    void httpProxy()
    {
        QFETCH(QString, value);
        QFETCH(bool, valid);
        QFETCH(QString, host);
        QFETCH(int, port);

        const std::optional<HttpProxySetting> setting = HttpProxySetting::parse(value);
        QCOMPARE(setting.has_value(), valid);
        if (setting) {
            QCOMPARE(setting->host, host);
            QCOMPARE(int(setting->port), port);
        }
    }

    void unsyncedFolders_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("folders");

        QTest::newRow("blank, comment and plain lines") << QByteArray("\n   \n# comment\na\nb/\n") << QStringList { "a/", "b/" };
        QTest::newRow("CR LF line ends") << QByteArray("docs\r\n# note\r\n\r\nphotos/\r\n") << QStringList { "docs/", "photos/" };
        QTest::newRow("only one CR is dropped") << QByteArray("docs\r\r\n") << QStringList { "docs\r/" };
        QTest::newRow("leading blanks stay") << QByteArray("  docs") << QStringList { "  docs/" };
        QTest::newRow("comment after blanks") << QByteArray(" #x\n\t# y\n") << QStringList();
        QTest::newRow("nothing") << QByteArray() << QStringList();
        // Written as server paths: the same folders, each once.
        QTest::newRow("leading slash") << QByteArray("/docs\n/a/b/\n") << QStringList { "docs/", "a/b/" };
        QTest::newRow("one folder in three forms") << QByteArray("docs\n/docs\ndocs//\n") << QStringList { "docs/" };
        QTest::newRow("doubled slashes inside") << QByteArray("a//b\n//a/b\n a /b\n") << QStringList { "a/b/", " a /b/" };
        // The remote folder itself leaves out everything; the engine takes it so only alone.
        QTest::newRow("the remote folder") << QByteArray("docs\n//\nphotos\n") << QStringList { "/" };
        QTest::newRow("\".\" names nothing") << QByteArray("./docs\ndocs/./\n./a/./b/.\n") << QStringList { "docs/", "a/b/" };
        QTest::newRow("\".\" alone, the remote folder") << QByteArray("docs\n./.\n") << QStringList { "/" };
    }

    void unsyncedFolders()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, folders);
        QCOMPARE(parseUnsyncedFolders(content), folders);
    }

    void failureSummary_data()
    {
        QTest::addColumn<QList<FailedFile>>("failedFiles");
        QTest::addColumn<QString>("runError");
        QTest::addColumn<QString>("summary");

        const FailedFile plain { QStringLiteral("a.txt"), QStringLiteral("Locked"), false };
        const FailedFile fatal { QStringLiteral("b.bin"), QStringLiteral("No space"), true };
        QTest::newRow("one file") << QList<FailedFile> { plain } << QString() << "1 file could not be synchronised: \"a.txt\" (Locked)";
        QTest::newRow("two files") << QList<FailedFile> { plain, plain } << QString()
                                   << "2 files could not be synchronised, the first: \"a.txt\" (Locked)";
        // The files after a fatal error were never tried: the count does not hold them.
        QTest::newRow("the run stopped at the first")
            << QList<FailedFile> { fatal } << QString()
            << "1 file could not be synchronised: \"b.bin\" (No space). The sync stopped at this error: files it had not reached yet "
               "were not synchronised either.";
        QTest::newRow("the run stopped at a later one")
            << QList<FailedFile> { plain, fatal } << QString()
            << "2 files could not be synchronised, the first: \"a.txt\" (Locked). The sync stopped at the error of \"b.bin\": files it "
               "had not reached yet were not synchronised either.";
        // An error text stays on one line: its line break shows escaped, as a
        // name's would, for the text may quote one.
        QTest::newRow("the run failed as a whole") << QList<FailedFile>() << QStringLiteral("Aborted\nnow")
                                                   << "The sync failed: Aborted\\nnow";
        QTest::newRow("a name with control characters")
            << QList<FailedFile> { { QStringLiteral("evil\x1b]0;T\x07\rok\n.txt"), QStringLiteral("Locked\x1b[2K") } } << QString()
            << "1 file could not be synchronised: \"evil\\x1B]0;T\\x07\\rok\\n.txt\" (Locked\\x1B[2K)";
    }

    void failureSummary()
    {
        QFETCH(QList<FailedFile>, failedFiles);
        QFETCH(QString, runError);
        QFETCH(QString, summary);

        SyncPassesResult result;
        result.exitCode = 1;
        result.failedFiles = failedFiles;
        result.runError = runError;
        QCOMPARE(::failureSummary(result), summary);
    }

    // The list becomes the journal's black list, and the folders that enter or
    // leave it are listed from the server again by the next run.
    void selectiveSyncFixupStoresTheList()
    {
        QTemporaryDir dir;
        LNT::SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_test.db")));
        QVERIFY(journal.setSelectiveSyncList(LNT::SyncJournalDb::SelectiveSyncBlackList, { "a/", "b/" }));
        journal.close();

        selectiveSyncFixup(&journal, { "b/", "c/" });

        bool ok = false;
        QStringList stored = journal.getSelectiveSyncList(LNT::SyncJournalDb::SelectiveSyncBlackList, &ok);
        QVERIFY(ok);
        stored.sort();
        QCOMPARE(stored, (QStringList { "b/", "c/" }));
    }
};

QTEST_GUILESS_MAIN(TestCmdStartup)
#include "testcmdstartup.moc"
