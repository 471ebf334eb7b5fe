// HttpCredentials and the account's app password against a real keychain.

#include "credentialsfixture.h"
#include "testcertificate.h"

#include <QSignalSpy>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {
// Every test works on its own server URL, so entries of one test never meet another's.
QUrl serverUrl(const QString &name)
{
    return QUrl(QStringLiteral("https://keychain-%1.example.org/cloud").arg(name));
}

// Builds the key the credentials are expected to use, independently of their own code. The URL
// ends in /cloud without a slash, so one is added: alice with account-7 gives alice:, the URL, /
// and :account-7. Without an id the result is the older form, which ends at the slash.
QString keyOf(const QString &name, const QUrl &url, const QString &accountId = QString())
{
    QString key = name + QLatin1Char(':') + url.toString() + QLatin1Char('/');
    if (!accountId.isEmpty())
        key += QLatin1Char(':') + accountId;
    return key;
}

// URL and id are set before the credentials, because the keychain keys are made from both.
AccountPtr makeAccount(const QUrl &url, const QString &id, HttpCredentials *credentials)
{
    AccountPtr account = Account::create();
    account->setUrl(url);
    account->setId(id);
    account->setCredentials(credentials);
    return account;
}

// Credentials that have nothing at hand yet, as after a start of the program.
TestHttpCredentials *credentialsToFetch(const AccountPtr &account, const QString &user, bool oauth = false)
{
    // The null password and setReady(false) leave the fetch as the one source of a password.
    // setCredentials() replaces what makeAccount() put in, and the two settings stand for what
    // persist() leaves on an account: the user and whether the entry is a refresh token.
    auto credentials = new TestHttpCredentials(user, QString());
    credentials->setReady(false);
    account->setCredentials(credentials);
    account->setCredentialSetting(QStringLiteral("user"), user);
    account->setCredentialSetting(QStringLiteral("oauth"), oauth);
    return credentials;
}

// Polls for up to 10 seconds and returns as soon as the state matches, or false if it does not
// come about. With exists set to true it returns at once for an entry that is already there, which
// says nothing about a later deletion.
bool waitForEntry(const QString &key, bool exists = true)
{
    return QTest::qWaitFor([&] { return readKeychainEntry(key).exists() == exists; }, 10000);
}
} // namespace

// The tests set up one side and check the other: what the credentials write is read with the
// fixture's keychain helpers, and what the helpers write is fetched by the credentials. Results
// that arrive through the event loop are awaited with signal spies or waitForEntry().
class TestHttpCredentialsKeychain : public QObject
{
    Q_OBJECT

private slots:
    void init() { REQUIRE_KEYCHAIN(); }

    void persistWritesEveryEntryUnderTheAccountId_data()
    {
        QTest::addColumn<bool>("oauth");
        QTest::addColumn<bool>("withClientCertificate");
        QTest::newRow("password") << false << false;
        QTest::newRow("refresh token") << true << false;
        QTest::newRow("password and client certificate") << false << true;
    }

    void persistWritesEveryEntryUnderTheAccountId()
    {
        QFETCH(bool, oauth);
        QFETCH(bool, withClientCertificate);
        const TestCertificate &certificate = TestCertificate::localhost();
        QVERIFY2(certificate.isValid(), qPrintable(certificate.errorString));
        // The row's tag makes the host unique per row; "refresh token" becomes refresh-token,
        // since a host name cannot hold a space.
        const QUrl url = serverUrl(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QString accountId = QStringLiteral("account-7");

        // With a refresh token set the credentials count as OAuth2 and pw-1 plays the access
        // token, which is not what gets stored: the entry then holds rt-1.
        auto credentials = new TestHttpCredentials(QStringLiteral("alice"), QStringLiteral("pw-1"));
        if (oauth)
            credentials->setRefreshToken(QStringLiteral("rt-1"));
        if (withClientCertificate)
            credentials->setClientCertificate(certificate.certificate, certificate.privateKey);
        AccountPtr account = makeAccount(url, accountId, credentials);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);

        credentials->persist();

        const QString passwordKey = keyOf(QStringLiteral("alice"), url, accountId);
        // The password entry is the one waited for. The certificate and key entries are read
        // further down without a wait, so the test counts on persist() having written them by the
        // time the password appears.
        QVERIFY(waitForEntry(passwordKey));
        QCOMPARE(readKeychainEntry(passwordKey).data, oauth ? QByteArray("rt-1") : QByteArray("pw-1"));
        QVERIFY(!readKeychainEntry(keyOf(QStringLiteral("alice"), url)).exists());
        QCOMPARE(saved.count(), 1);
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("alice"));
        QCOMPARE(account->credentialSetting(QStringLiteral("oauth")).toBool(), oauth);

        const KeychainEntry certificateEntry = readKeychainEntry(keyOf(QStringLiteral("alice_clientCertificatePEM"), url, accountId));
        const KeychainEntry keyEntry = readKeychainEntry(keyOf(QStringLiteral("alice_clientKeyPEM"), url, accountId));
        QCOMPARE(certificateEntry.exists(), withClientCertificate);
        QCOMPARE(keyEntry.exists(), withClientCertificate);
        if (withClientCertificate) {
            QCOMPARE(certificateEntry.data, certificate.certificate.toPem());
            QCOMPARE(keyEntry.data, certificate.privateKey.toPem());
        }

        if (oauth)
            return; // reading a refresh token back ends in a token refresh: see the OAuth2 tests
        // A second account with the same URL and id, hence the same keys, plays the restarted
        // program. The credentials given here are replaced in the next line.
        AccountPtr restarted = makeAccount(url, accountId, new TestHttpCredentials(QStringLiteral("alice"), QString()));
        auto fetching = credentialsToFetch(restarted, QStringLiteral("alice"));
        QSignalSpy fetched(fetching, &AbstractCredentials::fetched);
        fetching->fetchFromKeychain();
        // wait() counts signals that arrive while it runs, so fetched() has to come from the event
        // loop; emitted inside fetchFromKeychain() it would be missed and the wait would time out.
        QVERIFY(fetched.wait(10000));
        QVERIFY(fetching->ready());
        QCOMPARE(fetching->password(), QStringLiteral("pw-1"));
        QCOMPARE(fetching->clientSslCertificate(), withClientCertificate ? certificate.certificate : QSslCertificate());
        QCOMPARE(fetching->clientSslKey(), withClientCertificate ? certificate.privateKey : QSslKey());
        QCOMPARE(fetching->askCount, 0);
        QTest::qWait(50);
        QCOMPARE(fetched.count(), 1);
    }

    void olderKeyFormIsMigrated_data()
    {
        QTest::addColumn<bool>("newEntryExists");
        QTest::newRow("only the older form") << false;
        QTest::newRow("both forms") << true;
    }

    // Plants entries under the older keys and fetches. With only the older form present, the
    // values must be delivered, written under the account's keys and removed from the old ones;
    // with a current password present, the older password entry must stay.
    void olderKeyFormIsMigrated()
    {
        QFETCH(bool, newEntryExists);
        const TestCertificate &certificate = TestCertificate::localhost();
        QVERIFY2(certificate.isValid(), qPrintable(certificate.errorString));
        const QUrl url = serverUrl(newEntryExists ? QStringLiteral("migrate-both") : QStringLiteral("migrate-old"));
        const QString accountId = QStringLiteral("account-9");
        const QString oldPasswordKey = keyOf(QStringLiteral("bob"), url);
        const QString newPasswordKey = keyOf(QStringLiteral("bob"), url, accountId);
        const QString oldCertificateKey = keyOf(QStringLiteral("bob_clientCertificatePEM"), url);
        const QString oldKeyKey = keyOf(QStringLiteral("bob_clientKeyPEM"), url);
        // Entries of an earlier run in the same keyring would hide the migration.
        for (const QString &name : { QStringLiteral("bob"), QStringLiteral("bob_clientCertificatePEM"), QStringLiteral("bob_clientKeyPEM") })
            deleteKeychainEntry(keyOf(name, url, accountId));
        QCOMPARE(writeKeychainText(oldPasswordKey, QStringLiteral("old-form-pw")), QKeychain::NoError);
        QCOMPARE(writeKeychainEntry(oldCertificateKey, certificate.certificate.toPem()), QKeychain::NoError);
        QCOMPARE(writeKeychainEntry(oldKeyKey, certificate.privateKey.toPem()), QKeychain::NoError);
        // Only the password gets a current entry. Certificate and key are planted in this row just
        // under the older keys, so the fetch must also get ready when the current form holds no
        // certificate.
        if (newEntryExists)
            QCOMPARE(writeKeychainText(newPasswordKey, QStringLiteral("new-form-pw")), QKeychain::NoError);

        AccountPtr account = makeAccount(url, accountId, new TestHttpCredentials(QStringLiteral("bob"), QString()));
        auto credentials = credentialsToFetch(account, QStringLiteral("bob"));
        QSignalSpy fetched(credentials, &AbstractCredentials::fetched);
        // ignoreMessage() is also a demand: QtTest fails the test if the message does not come, so
        // these lines prove that the fetch went through the legacy read and the migration.
        if (!newEntryExists) {
            QTest::ignoreMessage(QtWarningMsg, "Could not find keychain entries, attempting to read from legacy locations");
            QTest::ignoreMessage(QtWarningMsg, "Migrated old keychain entries");
        }
        credentials->fetchFromKeychain();
        QVERIFY(fetched.wait(10000));
        QVERIFY(credentials->ready());
        QCOMPARE(credentials->askCount, 0);

        if (newEntryExists) {
            // The current form wins; the older entries are not touched.
            QCOMPARE(credentials->password(), QStringLiteral("new-form-pw"));
            QVERIFY(readKeychainEntry(oldPasswordKey).exists());
            return;
        }
        QCOMPARE(credentials->password(), QStringLiteral("old-form-pw"));
        QCOMPARE(credentials->clientSslCertificate(), certificate.certificate);
        QCOMPARE(credentials->clientSslKey(), certificate.privateKey);
        // fetched() may come before the migration is written, so the new password is waited for.
        // Once it is there, certificate and key are expected to be there too and are read
        // directly.
        QVERIFY(waitForEntry(newPasswordKey));
        QCOMPARE(readKeychainEntry(newPasswordKey).data, QByteArray("old-form-pw"));
        QCOMPARE(readKeychainEntry(keyOf(QStringLiteral("bob_clientCertificatePEM"), url, accountId)).data,
            certificate.certificate.toPem());
        QCOMPARE(readKeychainEntry(keyOf(QStringLiteral("bob_clientKeyPEM"), url, accountId)).data, certificate.privateKey.toPem());
        QVERIFY(waitForEntry(oldPasswordKey, false));
        QVERIFY(waitForEntry(oldCertificateKey, false));
        QVERIFY(waitForEntry(oldKeyKey, false));

        // The next start finds everything under the current form.
        AccountPtr restarted = makeAccount(url, accountId, new TestHttpCredentials(QStringLiteral("bob"), QString()));
        auto again = credentialsToFetch(restarted, QStringLiteral("bob"));
        QSignalSpy fetchedAgain(again, &AbstractCredentials::fetched);
        again->fetchFromKeychain();
        QVERIFY(fetchedAgain.wait(10000));
        QCOMPARE(again->password(), QStringLiteral("old-form-pw"));
        QCOMPARE(again->clientSslKey(), certificate.privateKey);
    }

    void entryMissingUnderBothFormsLeavesTheCredentialsUnready_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("user would type a password") << QStringLiteral("typed-pw");
        QTest::newRow("user would give nothing") << QString();
    }

    // The fetch ends in fetched() without a password; asking the user is up to the owner.
    void entryMissingUnderBothFormsLeavesTheCredentialsUnready()
    {
        QFETCH(QString, answer);
        // A null answer stands for the user who gives nothing, and isNull() tells the two rows
        // apart to give each its own URL.
        const QUrl url = serverUrl(answer.isNull() ? QStringLiteral("ask-nothing") : QStringLiteral("ask-typed"));
        AccountPtr account = makeAccount(url, QStringLiteral("account-3"), new TestHttpCredentials(QStringLiteral("carol"), QString()));
        auto credentials = credentialsToFetch(account, QStringLiteral("carol"));
        // Held ready in case the credentials ask. Both rows expect the same outcome, so an answer
        // that had been used would show as a password in the first.
        credentials->answer = answer;
        QSignalSpy fetched(credentials, &AbstractCredentials::fetched);
        QSignalSpy asked(credentials, &AbstractCredentials::asked);
        QTest::ignoreMessage(QtWarningMsg, "Could not find keychain entries, attempting to read from legacy locations");

        credentials->fetchFromKeychain();

        QVERIFY(fetched.wait(10000));
        QCOMPARE(credentials->askCount, 0);
        QCOMPARE(asked.count(), 0);
        QVERIFY(!credentials->ready());
        // isNull() and not isEmpty(), because an empty password is a value while a null one means
        // that there is none.
        QVERIFY(credentials->password().isNull());
        QVERIFY(credentials->fetchErrorString().isEmpty());
        QTest::qWait(50);
        QCOMPARE(fetched.count(), 1);
        QVERIFY(!readKeychainEntry(keyOf(QStringLiteral("carol"), url, QStringLiteral("account-3"))).exists());
    }

    void invalidateTokenForgetsThePassword_data()
    {
        QTest::addColumn<bool>("oauth");
        QTest::addColumn<bool>("entryKept");
        QTest::newRow("basic: entry deleted") << false << false;
        QTest::newRow("oauth: refresh token kept") << true << true;
    }

    // For basic credentials the forgotten password takes its entry with it. With OAuth2 the access
    // token is forgotten but the stored refresh token stays, since a new access token can be had
    // with it.
    void invalidateTokenForgetsThePassword()
    {
        QFETCH(bool, oauth);
        QFETCH(bool, entryKept);
        const QUrl url = serverUrl(oauth ? QStringLiteral("invalidate-oauth") : QStringLiteral("invalidate-basic"));
        auto credentials = new TestHttpCredentials(QStringLiteral("dave"), QStringLiteral("pw-or-token"));
        if (oauth)
            credentials->setRefreshToken(QStringLiteral("rt-dave"));
        AccountPtr account = makeAccount(url, QStringLiteral("account-5"), credentials);
        credentials->persist();
        const QString key = keyOf(QStringLiteral("dave"), url, QStringLiteral("account-5"));
        // The write must have landed before invalidateToken(); otherwise an absent entry could
        // mean a write still to come.
        QVERIFY(waitForEntry(key));

        credentials->invalidateToken();

        QVERIFY(!credentials->ready());
        QVERIFY(credentials->password().isEmpty());
        QCOMPARE(credentials->isUsingOAuth(), oauth);
        // For the OAuth2 row this returns at once, the entry being there already. The pause and
        // the second look catch a deletion, or in the basic row a rewrite, that comes late.
        QVERIFY(waitForEntry(key, entryKept));
        QTest::qWait(100);
        QCOMPARE(readKeychainEntry(key).exists(), entryKept);
    }

    void ownerMayWaitForTheKeychainInTheFinalSignal_data()
    {
        QTest::addColumn<bool>("appPassword");
        QTest::newRow("fetched after the read chain") << false;
        QTest::newRow("app password retrieved") << true;
    }

    // An owner that reacts to the signal by reading another secret at once (a settings
    // getter waits for its keychain job) must get it: the keychain runs one job at a
    // time, and the job behind the signal must be over by then.
    void ownerMayWaitForTheKeychainInTheFinalSignal()
    {
        QFETCH(bool, appPassword);
        const QUrl url = serverUrl(appPassword ? QStringLiteral("nested-app-password") : QStringLiteral("nested-fetch"));
        const QString accountId = QStringLiteral("account-11");
        const QString otherKey = keyOf(QStringLiteral("other-secret"), url);
        QCOMPARE(writeKeychainEntry(otherKey, "other-value"), QKeychain::NoError);
        QCOMPARE(writeKeychainText(keyOf(QStringLiteral("frank"), url, accountId), QStringLiteral("pw-frank")), QKeychain::NoError);
        AccountPtr account = makeAccount(url, accountId, new TestHttpCredentials(QStringLiteral("frank"), QStringLiteral("pw")));
        auto credentials = credentialsToFetch(account, QStringLiteral("frank"));

        KeychainEntry readInside;
        int signalCount = 0;
        // Runs inside the emission, as sender and receiver share a thread, and reads a second
        // entry before it returns. If the job behind the signal still held the keychain, this read
        // could not get its turn and readInside would not hold the value.
        auto readOther = [&] {
            ++signalCount;
            readInside = readKeychainEntry(otherKey);
        };
        if (appPassword) {
            account->setAppPassword(QStringLiteral("app-pw"));
            connect(account.data(), &Account::appPasswordRetrieved, this, readOther);
            account->retrieveAppPassword();
        } else {
            connect(credentials, &AbstractCredentials::fetched, this, readOther);
            credentials->fetchFromKeychain();
        }

        // The counter rises before the nested read, but the condition is looked at again only
        // after the slot has returned, so readInside is filled by then.
        QVERIFY(QTest::qWaitFor([&] { return signalCount > 0; }, 10000));
        QCOMPARE(signalCount, 1);
        QVERIFY2(readInside.exists(), qPrintable(readInside.errorString));
        QCOMPARE(readInside.data, QByteArray("other-value"));
        if (!appPassword)
            QCOMPARE(credentials->password(), QStringLiteral("pw-frank"));
        deleteKeychainEntry(otherKey);
    }

    void appPasswordSurvivesARoundTrip_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("ascii") << QStringLiteral("app-pw-123");
        QTest::newRow("non-ascii") << QStringLiteral("Pässwörd ✓ 密码 €");
    }

    void appPasswordSurvivesARoundTrip()
    {
        QFETCH(QString, password);
        const QUrl url = serverUrl(QStringLiteral("app-password-") + QString::fromLatin1(QTest::currentDataTag()));
        AccountPtr account = makeAccount(url, QStringLiteral("account-1"), new TestHttpCredentials(QStringLiteral("erin"), QStringLiteral("pw")));
        QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);

        // There is no wait between the two calls: the retrieval has to see the password just set,
        // so the write must come first in the keychain's order.
        account->setAppPassword(password);
        account->retrieveAppPassword();
        QVERIFY(retrieved.wait(10000));
        // takeFirst() empties the spy, so that the next look at its first entry is at the second
        // retrieval.
        QCOMPARE(retrieved.takeFirst().at(0).toString(), password);
        QVERIFY(readKeychainEntry(keyOf(QStringLiteral("erin_app-password"), url, QStringLiteral("account-1"))).exists());

        account->deleteAppPassword();
        // Only the start of the message is fixed, whatever error text follows. A missing entry
        // still ends in the signal, with an empty string, so a caller waiting for it is not left
        // hanging.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^appPassword read error")));
        account->retrieveAppPassword();
        QVERIFY(retrieved.wait(10000));
        QCOMPARE(retrieved.takeFirst().at(0).toString(), QString());
    }

    // The app password needs the credentials' user; an account without them answers
    // with an empty password instead of crashing, and deletes nothing.
    void appPasswordWithoutCredentials()
    {
        AccountPtr account = Account::create();
        account->setUrl(serverUrl(QStringLiteral("app-password-no-credentials")));
        QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^appPassword read error")));
        account->retrieveAppPassword();
        // Counted without a wait: with no credentials the signal has to be emitted inside
        // retrieveAppPassword().
        QCOMPARE(retrieved.count(), 1);
        QCOMPARE(retrieved.first().at(0).toString(), QString());
        account->deleteAppPassword();
    }
};

QTEST_GUILESS_MAIN(TestHttpCredentialsKeychain)
#include "testhttpcredentials.moc"
