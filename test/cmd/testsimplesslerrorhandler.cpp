// The command-line program's SSL decision: nothing is trusted unless the user
// said "--trust", which the handler reads from the account's credentials.

#include "account.h"
#include "httpcredentialstext.h"
#include "requestrunner.h"
#include "simplesslerrorhandler.h"
#include "testcertificate.h"
#include "testserver.h"

#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {

enum class CredentialsKind { None, Base, TextUntrusted, TextTrusted };

/// Credentials of the sync library itself, which know nothing of "--trust".
class PlainCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;
    // Reports the question as answered at once, so a request that asks for credentials does not
    // wait for input.
    void askFromUser() override { emit asked(); }
};

// Builds an account with exactly one of the four credential states. Both tests use it:
// selfSignedServer() exercises the handler installed here through a real request, while decision()
// calls a handler of its own and needs the account just for its credentials.
AccountPtr makeAccount(const QUrl &url, CredentialsKind kind)
{
    AccountPtr account = Account::create();
    account->setUrl(url);
    switch (kind) {
    case CredentialsKind::None:
        // The account keeps no credentials at all, so the handler has to cope with their absence
        // as well as with the wrong type.
        break;
    case CredentialsKind::Base:
        account->setCredentials(new PlainCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        break;
    case CredentialsKind::TextUntrusted:
    case CredentialsKind::TextTrusted: {
        auto credentials = new HttpCredentialsText(QStringLiteral("alice"), QStringLiteral("pw"));
        account->setCredentials(credentials);
        // Set explicitly for both text kinds, so the untrusted rows do not depend on the default
        // of the class.
        credentials->setSslTrusted(kind == CredentialsKind::TextTrusted);
        break;
    }
    }
    account->setSslErrorHandler(new SimpleSslErrorHandler);
    return account;
}

} // namespace

// QTest::addColumn and QFETCH need the enum as a metatype. The macro specializes a Qt template, so
// it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(CredentialsKind)

class TestSimpleSslErrorHandler : public QObject
{
    Q_OBJECT

private:
    TestServer _server;

private slots:
    // Runs before every data row, so each starts with a newly started server.
    void init()
    {
        _server.setCertificate(TestCertificate::localhost());
        QVERIFY2(_server.start(TestServer::Transport::Tls), qPrintable(_server.errorString()));
        _server.router().on("GET", QStringLiteral("/status.php"), HttpResponse::ok("{}", "application/json"));
    }

    void cleanup() { _server.stop(); }

    void selfSignedServer_data()
    {
        QTest::addColumn<bool>("trust");
        QTest::newRow("without --trust") << false;
        QTest::newRow("with --trust") << true;
    }

    void selfSignedServer()
    {
        QFETCH(bool, trust);
        const AccountPtr account = makeAccount(_server.url(), trust ? CredentialsKind::TextTrusted : CredentialsKind::TextUntrusted);

        const JobResult result = runRequest(account, "GET", _server.url(QStringLiteral("/status.php")));
        QVERIFY(result.finished);
        if (trust) {
            QCOMPARE(result.error, QNetworkReply::NoError);
            QCOMPARE(result.status, 200);
            QCOMPARE(account->approvedCerts(), QList<QSslCertificate>({ TestCertificate::localhost().certificate }));
        } else {
            QCOMPARE(result.error, QNetworkReply::SslHandshakeFailedError);
            // A refused handshake ends the connection before any HTTP is sent, so the route must
            // not have seen a request.
            QCOMPARE(_server.requests().size(), 0);
            QVERIFY(account->approvedCerts().isEmpty());
        }
    }

    void decision_data()
    {
        QTest::addColumn<CredentialsKind>("credentials");
        QTest::addColumn<bool>("withCertificateList");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("trusted") << CredentialsKind::TextTrusted << true << true;
        // Trust alone is not enough: with a null list the handler has nowhere to report the
        // approved certificates and must refuse.
        QTest::newRow("trusted without a list to fill") << CredentialsKind::TextTrusted << false << false;
        QTest::newRow("not trusted") << CredentialsKind::TextUntrusted << true << false;
        QTest::newRow("credentials that cannot be told to trust") << CredentialsKind::Base << true << false;
        QTest::newRow("no credentials") << CredentialsKind::None << true << false;
    }

    // One certificate per error, in the order of the errors, repeats included.
    void decision()
    {
        QFETCH(CredentialsKind, credentials);
        QFETCH(bool, withCertificateList);
        QFETCH(bool, accepted);

        const QSslCertificate first = TestCertificate::localhost().certificate;
        const TestCertificate other = TestCertificate::generate();
        QVERIFY2(other.isValid(), qPrintable(other.errorString));
        // The first certificate appears twice with another between, so removing duplicates would
        // give two entries instead of three, and grouping equal ones would change the order.
        const QList<QSslError> errors { QSslError(QSslError::SelfSignedCertificate, first),
            QSslError(QSslError::HostNameMismatch, other.certificate),
            QSslError(QSslError::CertificateExpired, first) };

        const AccountPtr account = makeAccount(_server.url(), credentials);
        SimpleSslErrorHandler handler;
        QList<QSslCertificate> certificates;
        // Calls the handler directly, without a connection, which allows error combinations that
        // the test server would not produce.
        QCOMPARE(handler.handleErrors(errors, QSslConfiguration(), withCertificateList ? &certificates : nullptr, account),
            accepted);
        // A refusal must also leave the list empty. In the null row the list was never passed, so
        // that check holds trivially there.
        if (accepted)
            QCOMPARE(certificates, QList<QSslCertificate>({ first, other.certificate, first }));
        else
            QVERIFY(certificates.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSimpleSslErrorHandler)
#include "testsimplesslerrorhandler.moc"
