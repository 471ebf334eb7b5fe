/*
 * Checks rules of an account that mostly need no server: display and drive names, the WebDAV path
 * and its encoding, version numbers, requests to save, keychain keys and cookies. Many tests take
 * an account from accountOn(), change a setting and read the result back, or count signals with a
 * QSignalSpy created beforehand. In davPath() several settings act on one result, so its steps
 * build on each other and their order matters. Only dummyCredentials() starts a TestServer and
 * sends a request.
 */
#include "networkfixture.h"

#include "cookiejar.h"
#include "dummycredentials.h"

#include <QNetworkCookieJar>

using namespace LNT;
using namespace LNT::Test;

// The account's own rules (names, paths, versions, settings), its credentials
// interface and its cookie jar across manager changes.
class TestAccount : public QObject
{
    Q_OBJECT

    static AccountPtr accountOn(const QString &url)
    {
        AccountPtr account = Account::create();
        account->setCredentials(new TestCredentials);
        account->setUrl(QUrl(url));
        return account;
    }

private slots:
    void displayName_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no port") << "https://cloud.example.org/" << "alice@cloud.example.org";
        // QUrl keeps a port that is written out, so it is displayName() that has to drop the usual
        // 443 and 80, while 8443 stays visible.
        QTest::newRow("443") << "https://cloud.example.org:443/" << "alice@cloud.example.org";
        QTest::newRow("80") << "http://cloud.example.org:80/" << "alice@cloud.example.org";
        QTest::newRow("8443") << "https://cloud.example.org:8443/" << "alice@cloud.example.org:8443";
    }
    void displayName()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(accountOn(url)->displayName(), expected);
    }

    void driveId_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("three labels and a path") << "https://cloud.example.org/sub" << "cloud";
        QTest::newRow("one label") << "https://server" << "server";
        // Without a scheme QUrl reads the text as a relative path and has no host, so there is no
        // first label to return.
        QTest::newRow("too few parts") << "server" << "";
    }
    void driveId()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(accountOn(url)->driveId(), expected);
    }

    void davPath()
    {
        // Any forced value gets in the way here, because the test needs the path both before and
        // after the server announces chunking.
        if (!qEnvironmentVariableIsEmpty("LANTERNA_CHUNKING_NG"))
            QSKIP("the upload protocol is forced by the environment");
        AccountPtr account = accountOn(QStringLiteral("https://cloud.example.org/sub"));
        QCOMPARE(account->davPath(), QStringLiteral("remote.php/webdav/"));
        // The account's URL has no slash at its end; its folder "sub" must be kept all the same
        // and not be replaced by the relative path.
        QCOMPARE(account->davUrl(), QUrl(QStringLiteral("https://cloud.example.org/sub/remote.php/webdav/")));
        // Given without a slash at the end, the path is expected back with one.
        account->setDavPath(QStringLiteral("custom/dav"));
        QCOMPARE(account->davPath(), QStringLiteral("custom/dav/"));
        // From here on each setting overrides those before it: the nonshib path wins over the
        // custom one, and the chunking capability wins over both although neither is taken back.
        account->setNonShib(true);
        QCOMPARE(account->davPath(), QStringLiteral("remote.php/nonshib-webdav/"));
        account->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") } } } });
        QCOMPARE(account->davPath(), QStringLiteral("/remote.php/dav/files/alice/"));
        // The path begins with a slash here, yet it must still be placed below /sub, with no
        // doubled slash between them.
        QCOMPARE(account->davUrl(), QUrl(QStringLiteral("https://cloud.example.org/sub/remote.php/dav/files/alice/")));
    }

    // A user id is one path segment of the WebDAV URL whatever characters it holds.
    void davUrlWithSpecialCharactersInUser_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("encodedPath");
        QTest::newRow("space and at sign") << QStringLiteral("jo doe@corp") << QByteArray("/sub/remote.php/dav/files/jo%20doe@corp/");
        QTest::newRow("query and fragment marks") << QStringLiteral("a?b#c") << QByteArray("/sub/remote.php/dav/files/a%3Fb%23c/");
        // The user id is plain text, so its percent sign is encoded once more: 100%25 becomes
        // 100%2525. Taken as already encoded, it would turn into the different user 100%.
        QTest::newRow("percent sign") << QStringLiteral("100%25") << QByteArray("/sub/remote.php/dav/files/100%2525/");
        // The letter U+00FC is the two bytes C3 BC in UTF-8, and each is percent-encoded.
        QTest::newRow("non-ASCII") << QStringLiteral("J\u00fcrgen") << QByteArray("/sub/remote.php/dav/files/J%C3%BCrgen/");
    }
    void davUrlWithSpecialCharactersInUser()
    {
        // Only 0 matters here, as it would turn off the path that holds the user id; a value that
        // forces the protocol on does not disturb this test.
        if (qgetenv("LANTERNA_CHUNKING_NG") == "0")
            QSKIP("the upload protocol is forced off by the environment");
        QFETCH(QString, user);
        QFETCH(QByteArray, encodedPath);
        AccountPtr account = accountOn(QStringLiteral("https://cloud.example.org/sub/"));
        account->setDavUser(user);
        account->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") } } } });
        const QUrl url = account->davUrl();
        QCOMPARE(url.path(QUrl::FullyEncoded).toLatin1(), encodedPath);
        // An unencoded ? or # would end the path early and move the rest of the user id into the
        // query or the fragment.
        QVERIFY(!url.hasQuery());
        QVERIFY(!url.hasFragment());
        QCOMPARE(url.path(QUrl::FullyDecoded), QStringLiteral("/sub/remote.php/dav/files/") + user + QLatin1Char('/'));
    }

    void deprecatedPrivateLinkUrl()
    {
        AccountPtr account = accountOn(QStringLiteral("https://cloud.example.org/sub"));
        QCOMPARE(account->deprecatedPrivateLinkUrl("123"), QUrl(QStringLiteral("https://cloud.example.org/sub/index.php/f/123")));
        account->setUserVisibleHost(QStringLiteral("visible.example.org"));
        QCOMPARE(account->deprecatedPrivateLinkUrl("123").host(), QStringLiteral("visible.example.org"));
    }

    void davUserChangesAskForSaving()
    {
        AccountPtr account = accountOn(QStringLiteral("https://cloud.example.org/"));
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QCOMPARE(account->davUser(), QStringLiteral("alice"));
        account->setDavUser(QStringLiteral("bob"));
        account->setDavUser(QStringLiteral("bob"));
        // Two calls but one signal: setting the same user again must not ask for another save.
        QCOMPARE(saved.count(), 1);
        QCOMPARE(account->davUser(), QStringLiteral("bob"));
    }

    void credentialSettings()
    {
        AccountPtr account = Account::create();
        // Without credentials a read gives a null value, the same as a read of a key that was
        // never written.
        QVERIFY(account->credentialSetting(QStringLiteral("user")).isNull());
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("ignored"));
        account->setCredentials(new TestCredentials);
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("alice"));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("alice"));
        QVERIFY(account->credentialSetting(QStringLiteral("other")).isNull());
    }

    void serverVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("unsupported");
        QTest::newRow("unknown") << "" << 0 << false;
        // Each of the three parts takes one byte, major first: 9, 1 and 4 give 0x090104. This is
        // below 0x0A0000, the number of 10.0.0, which is still supported.
        QTest::newRow("9.1.4") << "9.1.4" << 0x090104 << true;
        QTest::newRow("10.0.0") << "10.0.0" << 0x0A0000 << false;
        QTest::newRow("10") << "10" << 0x0A0000 << false;
        QTest::newRow("10.8 as 10.8.0") << "10.8" << 0x0A0800 << false;
        QTest::newRow("fourth part ignored") << "1.2.3.4" << 0x010203 << true;
        // The last part, "1 Vespera", is not a number and counts as 0. The version is unsupported
        // although its number lies between those of the supported 10.0.0 and 10.8.
        QTest::newRow("sibling product") << "10.2.1 Vespera" << 0x0A0200 << true;
        // Text without numbers gives 0 like an unknown version, and neither is reported as
        // unsupported.
        QTest::newRow("not numbers") << "x.y" << 0 << false;
    }
    void serverVersion()
    {
        QFETCH(QString, version);
        QFETCH(int, number);
        QFETCH(bool, unsupported);
        AccountPtr account = Account::create();
        account->setServerVersion(version);
        QCOMPARE(account->serverVersionInt(), number);
        QCOMPARE(account->serverVersionUnsupported(), unsupported);
    }

    void serverVersionChangedCarriesBothVersions()
    {
        AccountPtr account = Account::create();
        account->setServerVersion(QStringLiteral("10.1.0"));
        QSignalSpy changed(account.data(), &Account::serverVersionChanged);
        // Setting the same version again must stay silent; the later change then has to be the
        // only signal counted.
        account->setServerVersion(QStringLiteral("10.1.0"));
        QCOMPARE(changed.count(), 0);
        account->setServerVersion(QStringLiteral("10.2.0"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(1).toString(), QStringLiteral("10.1.0"));
        QCOMPARE(changed.first().at(2).toString(), QStringLiteral("10.2.0"));
    }

    void cookieJarSurvivesManagerChanges()
    {
        AccountPtr account = accountOn(QStringLiteral("https://cloud.example.org/"));
        const QUrl url(QStringLiteral("https://cloud.example.org/"));
        QVERIFY(account->networkAccessManager()->cookieJar()->setCookiesFromUrl({ QNetworkCookie("session", "1") }, url));
        QNetworkCookieJar *jar = account->networkAccessManager()->cookieJar();

        // A QNetworkAccessManager becomes the parent of its cookie jar and would delete it along
        // with itself. The jar therefore has to move to the new manager before the old one goes,
        // and the pointer comparison shows that it is the same object and not a copy.
        account->resetNetworkAccessManager();
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);
        account->setCredentials(new TestCredentials);
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);
        QCOMPARE(jar->cookiesForUrl(url).size(), 1);
        // Let the replaced managers go; the jar must outlive them.
        QTest::qWait(10);
        QCOMPARE(account->networkAccessManager()->cookieJar()->cookiesForUrl(url).size(), 1);

        QNetworkAccessManager borrower;
        // Putting a jar into a manager normally hands over ownership. The parent must stay the
        // account's manager, or the jar would be deleted with borrower at the end of this
        // function.
        account->lendCookieJarTo(&borrower);
        QCOMPARE(borrower.cookieJar(), jar);
        QCOMPARE(jar->parent(), account->networkAccessManager());

        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        account->clearCookieJar();
        QCOMPARE(saved.count(), 1);
        // The old pointer is used on purpose: clearing has to empty the jar in use, not put a new
        // one in its place.
        QVERIFY(jar->cookiesForUrl(url).isEmpty());
        QVERIFY(account->cookieJarPath().endsWith(QLatin1String("/cookies.db")));
    }

    void keychainKey_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("accountId");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("warning");
        // The URL gets a slash at its end if it has none, and the account id follows after a
        // colon. With an empty id, as in the next row, that last part is left out.
        QTest::newRow("with id") << "https://h/sub" << "alice" << "0" << "alice:https://h/sub/:0" << "";
        QTest::newRow("slash kept single") << "https://h/" << "alice_clientKeyPEM" << "" << "alice_clientKeyPEM:https://h/" << "";
        QTest::newRow("empty url") << "" << "" << "0" << QString() << "Empty url in keyChain, error!";
        QTest::newRow("empty user") << "https://h" << "" << "0" << QString() << "Error: User is empty!";
    }
    void keychainKey()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, accountId);
        QFETCH(QString, expected);
        QFETCH(QString, warning);
        // Announces the expected warning; QtTest fails the row if it never comes, so the message
        // text is checked as well.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        const QString key = AbstractCredentials::keychainKey(url, user, accountId);
        QCOMPARE(key, expected);
        // QCOMPARE takes a null and an empty string as equal, so being null, the sign of a refused
        // key, is compared separately.
        QCOMPARE(key.isNull(), expected.isNull());
    }

    void dummyCredentials()
    {
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = Account::create();
        auto credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("dummy");
        account->setCredentials(credentials);
        account->setUrl(server.url());
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        QSignalSpy asked(account.data(), &Account::credentialsAsked);
        credentials->fetchFromKeychain();
        credentials->askFromUser();
        // No event loop runs between the calls and this check, so both answers have to be given
        // during the calls themselves.
        QCOMPARE(fetched.count(), 1);
        QCOMPARE(asked.count(), 1);
        QVERIFY(credentials->ready());
        QCOMPARE(account->davUser(), QStringLiteral("dummy"));

        // With every request answered by 401, the request must still finish, carry no
        // Authorization header and not be reported as invalid credentials.
        server.router().setFallback([](const HttpRequest &) { return HttpResponse::withStatus(401); });
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        QVERIFY(runRequest(account, "GET", server.url("/")).finished);
        QVERIFY(!server.requests().first().hasHeader("Authorization"));
        QCOMPARE(invalid.count(), 0);
    }
};

QTEST_MAIN(TestAccount)
#include "testaccount.moc"
