// The account's SSL trust against the loopback server with a self-signed certificate
// made at test time.

#include "abstractsslerrorhandler.h"
#include "credentialsfixture.h"
#include "testcertificate.h"
#include "testserver.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {
/// Answers with `accept` and approves the certificate of every error, as the
/// command-line program does when told to trust the server.
class RecordingSslErrorHandler : public AbstractSslErrorHandler
{
public:
    explicit RecordingSslErrorHandler(bool accept)
        : accept(accept)
    {
    }
    // Records the call before deciding, so refusals are counted too. When it accepts, it appends
    // one certificate per error without removing duplicates: two errors about the same certificate
    // append it twice.
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certificates,
        AccountPtr account) override
    {
        ++calls;
        lastErrors = errors;
        lastAccount = account.data();
        if (!accept)
            return false;
        for (const QSslError &error : std::as_const(errors))
            certificates->append(error.certificate());
        return true;
    }

    // Can be changed between requests, so one account can approve a first certificate and refuse a
    // later one.
    bool accept;
    int calls = 0;
    QList<QSslError> lastErrors;
    Account *lastAccount = nullptr; // not a strong reference: the account owns the handler
};

// The handler pointer is for inspection only. It stays null without a handler and must not be used
// once the account is gone, as the account owns the object.
struct SslAccount
{
    AccountPtr account;
    RecordingSslErrorHandler *handler = nullptr;
};

// `accept` matters only together with `withHandler`; otherwise no handler is installed and nobody
// can approve a certificate.
SslAccount makeAccount(const TestServer &server, bool withHandler, bool accept)
{
    SslAccount result;
    result.account = Account::create();
    result.account->setUrl(server.url(QStringLiteral("/")));
    result.account->setCredentials(new TestHttpCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
    if (withHandler) {
        result.handler = new RecordingSslErrorHandler(accept);
        result.account->setSslErrorHandler(result.handler);
    }
    return result;
}

// A fresh connection, so that the next request goes through a new TLS handshake.
JobResult runOnNewConnection(const SslAccount &ssl, const QUrl &url)
{
    ssl.account->clearQNAMCache();
    return runRequest(ssl.account, "GET", url);
}

// Searches the whole list, because one handshake can report several errors; an empty list gives
// false.
bool containsError(const QList<QSslError> &errors, QSslError::SslError kind)
{
    return std::any_of(errors.cbegin(), errors.cend(), [kind](const QSslError &error) { return error.error() == kind; });
}
} // namespace

class TestAccountSsl : public QObject
{
    Q_OBJECT

private:
    TestServer _server;
    QUrl _resource;

private slots:
    // Qt Test calls this before each test function and again for each data row, so no row depends
    // on a server that an earlier one used. The resource URL is taken only once the server has
    // started.
    void init()
    {
        _server.setCertificate(TestCertificate::localhost());
        QVERIFY2(_server.start(TestServer::Transport::Tls), qPrintable(_server.errorString()));
        _server.router().on("GET", QStringLiteral("/status.php"), HttpResponse::ok("{}", "application/json"));
        _resource = _server.url(QStringLiteral("/status.php"));
    }

    // Also runs after a failed check, so the next init() finds the server stopped.
    void cleanup() { _server.stop(); }

    void untrustedCertificateFails_data()
    {
        QTest::addColumn<bool>("withHandler");
        QTest::newRow("without handler") << false;
        QTest::newRow("handler refuses") << true;
    }

    void untrustedCertificateFails()
    {
        QFETCH(bool, withHandler);
        const SslAccount ssl = makeAccount(_server, withHandler, false);

        const JobResult first = runRequest(ssl.account, "GET", _resource);
        QVERIFY(first.finished);
        QCOMPARE(first.error, QNetworkReply::SslHandshakeFailedError);
        QVERIFY(ssl.account->approvedCerts().isEmpty());
        // The handler is null in this row, and everything below dereferences it.
        if (!withHandler)
            return;
        QCOMPARE(ssl.handler->calls, 1);
        QVERIFY(containsError(ssl.handler->lastErrors, QSslError::SelfSignedCertificate));
        QCOMPARE(ssl.handler->lastAccount, ssl.account.data());

        // A refusal is remembered: the same certificate fails without asking again...
        QCOMPARE(runOnNewConnection(ssl, _resource).error, QNetworkReply::SslHandshakeFailedError);
        // The network error is the same whether or not the handler was asked, so only the call
        // count shows that the refusal was remembered: it stays at 1 here and rises to 2 after the
        // reset.
        QCOMPARE(ssl.handler->calls, 1);
        // ...until the refusals are forgotten.
        ssl.account->resetRejectedCertificates();
        QCOMPARE(runOnNewConnection(ssl, _resource).error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(ssl.handler->calls, 2);
    }

    // Follows one account through three handshakes. The handler's count goes to 1 when it
    // approves, stays at 1 for the known certificate, and reaches 2 when the server presents
    // another one.
    void acceptedCertificateIsTrustedForThatAccountAndCertificateOnly()
    {
        const QSslCertificate certificate = TestCertificate::localhost().certificate;
        const SslAccount trusting = makeAccount(_server, true, true);
        // Must exist before the first request, since a spy records only what is emitted after its
        // creation.
        QSignalSpy saved(trusting.account.data(), &Account::wantsAccountSaved);

        const JobResult accepted = runRequest(trusting.account, "GET", _resource);
        QCOMPARE(accepted.error, QNetworkReply::NoError);
        QCOMPARE(accepted.status, 200);
        QCOMPARE(trusting.handler->calls, 1);
        QCOMPARE(trusting.account->approvedCerts(), QList<QSslCertificate>({ certificate }));
        QCOMPARE(saved.count(), 1);
        // Nothing leaks into the trust of the whole process.
        QVERIFY(!QSslConfiguration::defaultConfiguration().caCertificates().contains(certificate));
        // The approval is kept apart from the account's CA list too, which is why a later
        // handshake still reports errors that have to be ignored.
        QVERIFY(!trusting.account->getOrCreateSslConfig().caCertificates().contains(certificate));

        // The same certificate on a new connection: errors again, but known and ignored.
        QSignalSpy errors(trusting.account->networkAccessManager(), &QNetworkAccessManager::sslErrors);
        QCOMPARE(runOnNewConnection(trusting, _resource).status, 200);
        QCOMPARE(trusting.handler->calls, 1);
        // Proves that a new handshake took place. With a reused connection there would be no
        // error, and the 200 above would say nothing about the stored approval.
        QVERIFY(errors.count() >= 1);

        // Another account on the same server has approved nothing.
        const SslAccount other = makeAccount(_server, true, false);
        QCOMPARE(runRequest(other.account, "GET", _resource).error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(other.handler->calls, 1);

        // The server changes its certificate: the approval does not cover the new one.
        const TestCertificate changed = TestCertificate::generate();
        QVERIFY2(changed.isValid(), qPrintable(changed.errorString));
        _server.stop();
        _server.setCertificate(changed);
        QVERIFY2(_server.start(TestServer::Transport::Tls), qPrintable(_server.errorString()));
        _server.router().on("GET", QStringLiteral("/status.php"), HttpResponse::ok("{}", "application/json"));
        // From here on only an earlier approval could let a request through. If it wrongly covered
        // the new certificate, the request would succeed and the count would stay at 1.
        trusting.handler->accept = false;
        // The URL is asked for again because `_resource` was taken before the restart.
        const JobResult afterChange = runOnNewConnection(trusting, _server.url(QStringLiteral("/status.php")));
        QCOMPARE(afterChange.error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(trusting.handler->calls, 2);
        QCOMPARE(trusting.handler->lastErrors.first().certificate(), changed.certificate);
        // The refused certificate was not added to the one approved earlier.
        QCOMPARE(trusting.account->approvedCerts().size(), 1);
    }

    // TLS 1.2 is a lower bound, not a fixed value: weaker stored settings are raised to it, while
    // the stricter 1.3 setting must survive.
    void sslConfigurationRequiresTls12_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("storedProtocol");
        QTest::addColumn<int>("expectedProtocol");
        // The 0 is a filler: the stored protocol is not read when `stored` is false.
        QTest::newRow("fresh") << false << 0 << int(QSsl::TlsV1_2OrLater);
        // Qt marks the old protocol value as deprecated; the warning is silenced for this row
        // alone.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        QTest::newRow("stored TLS 1.0 or later") << true << int(QSsl::TlsV1_0OrLater) << int(QSsl::TlsV1_2OrLater);
        QT_WARNING_POP
        QTest::newRow("stored any protocol") << true << int(QSsl::AnyProtocol) << int(QSsl::TlsV1_2OrLater);
        QTest::newRow("stored TLS 1.3 or later") << true << int(QSsl::TlsV1_3OrLater) << int(QSsl::TlsV1_3OrLater);
    }

    void sslConfigurationRequiresTls12()
    {
        QFETCH(bool, stored);
        QFETCH(int, storedProtocol);
        QFETCH(int, expectedProtocol);
        const SslAccount ssl = makeAccount(_server, false, false);
        if (stored) {
            // Starts from the default configuration, so the protocol is the only thing the row
            // changes.
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setProtocol(QSsl::SslProtocol(storedProtocol));
            ssl.account->setSslConfiguration(configuration);
        }
        const QSslConfiguration configuration = ssl.account->getOrCreateSslConfig();
        QCOMPARE(int(configuration.protocol()), expectedProtocol);
        // These options switch features off, so false means that session tickets, sharing and
        // persistence are enabled. This is checked only for a configuration the account creates
        // itself, not for a stored one.
        if (!stored) {
            QVERIFY(!configuration.testSslOption(QSsl::SslOptionDisableSessionTickets));
            QVERIFY(!configuration.testSslOption(QSsl::SslOptionDisableSessionSharing));
            QVERIFY(!configuration.testSslOption(QSsl::SslOptionDisableSessionPersistence));
        }
    }
};

QTEST_GUILESS_MAIN(TestAccountSsl)
#include "testaccountssl.moc"
