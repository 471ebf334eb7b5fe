// The account's SSL trust (configuration, approved and rejected certificates, the
// error handler) and its app password in the system keychain.

#include "account.h"

#include "abstractcredentials.h"
#include "abstractnetworkjob.h"
#include "keychainjobs.h"
#include "theme.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <algorithm>

#include <qt6keychain/keychain.h>

namespace LNT {

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

namespace {
const QString appPasswordSuffix = QStringLiteral("_app-password");

bool isAtLeastTls12(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_2:
    case QSsl::TlsV1_2OrLater:
    case QSsl::TlsV1_3:
    case QSsl::TlsV1_3OrLater:
        return true;
    default:
        return false;
    }
}
} // namespace

QSslConfiguration Account::getOrCreateSslConfig()
{
    if (!_sslConfiguration.isNull()) {
        if (isAtLeastTls12(_sslConfiguration.protocol()))
            return _sslConfiguration;
        QSslConfiguration configuration = _sslConfiguration;
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        return configuration;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Older protocol versions are broken; no server we support needs them.
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Reuse TLS sessions across the account's requests.
    configuration.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
    configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    return configuration;
}

void Account::setApprovedCerts(const QList<QSslCertificate> &certificates)
{
    _approvedCerts = certificates;
}

void Account::addApprovedCerts(const QList<QSslCertificate> &certificates)
{
    _approvedCerts.append(certificates);
}

void Account::resetRejectedCertificates()
{
    _rejectedCertificates.clear();
}

void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    if (handler != _sslErrorHandler.get())
        _sslErrorHandler.reset(handler);
}

void Account::slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // The user's decision must not count against the request's time-out.
    NetworkJobTimeoutPauser pauser(reply);

    QString description;
    {
        QDebug stream(&description);
        stream << "SSL-Errors happened for url " << reply->url().toString(QUrl::RemoveUserInfo);
        for (const QSslError &error : std::as_const(errors)) {
            stream << "\tError in " << error.certificate() << ":" << error.errorString() << "(" << int(error.error())
                   << ")"
                   << "\n";
        }
    }

    // Trust stays with this account and with exactly the certificates approved: the
    // server must present an approved certificate, and every error must be about one.
    const QSslCertificate presented = reply->sslConfiguration().peerCertificate();
    const bool allApproved = !errors.isEmpty() && !presented.isNull() && _approvedCerts.contains(presented)
        && std::all_of(errors.cbegin(), errors.cend(), [this](const QSslError &error) {
               return !error.certificate().isNull() && _approvedCerts.contains(error.certificate());
           });
    if (allApproved) {
        qCInfo(lcAccount) << description << "Certs are known and trusted! This is not an actual error.";
        reply->ignoreSslErrors(errors);
        return;
    }

    const bool allRejected = std::all_of(errors.cbegin(), errors.cend(),
        [this](const QSslError &error) { return _rejectedCertificates.contains(error.certificate()); });
    if (allRejected) {
        qCInfo(lcAccount) << description << "Certs not trusted by user decision, returning.";
        return;
    }

    if (!_sslErrorHandler) {
        qCWarning(lcAccount) << description << "called without valid SSL error handler for account" << _url;
        return;
    }

    // A handler that asks the user may run an event loop: neither the manager nor the
    // reply may disappear under us meanwhile (the manager) or unnoticed (the reply).
    const QSharedPointer<QNetworkAccessManager> keepManager = _networkAccessManager;
    const QPointer<QNetworkReply> guardedReply = reply;
    QList<QSslCertificate> approved;
    const bool accepted = _sslErrorHandler->handleErrors(errors, reply->sslConfiguration(), &approved, sharedFromThis());
    if (!guardedReply)
        return;

    if (accepted) {
        addApprovedCerts(approved);
        emit wantsAccountSaved(this);
        qCInfo(lcAccount) << description << "Certs are known and trusted! This is not an actual error.";
        // Exactly these errors: a different certificate later raises its own errors.
        guardedReply->ignoreSslErrors(errors);
    } else {
        for (const QSslError &error : std::as_const(errors)) {
            if (!_rejectedCertificates.contains(error.certificate()))
                _rejectedCertificates.append(error.certificate());
        }
    }
}

void Account::setAppPassword(const QString &password)
{
    const QString key = AbstractCredentials::keychainKey(_url.toString(), davUser() + appPasswordSuffix, id());
    qCDebug(lcAccount) << "setAppPassword" << key;
    auto job = newWriteKeychainJob(key);
    job->setBinaryData(password.toUtf8());
    onKeychainJobFinished(job, this, [](QKeychain::Job *finishedJob) {
        if (finishedJob->error() != QKeychain::NoError)
            qCWarning(lcAccount) << "appPassword write error" << finishedJob->errorString();
        else
            qCInfo(lcAccount) << "appPassword stored in keychain";
    });
    job->start();
}

void Account::retrieveAppPassword()
{
    if (!_credentials) {
        // Without credentials there is no user to find the entry by: nothing can be read.
        qCWarning(lcAccount) << "appPassword read error" << "no credentials";
        emit appPasswordRetrieved(QString());
        return;
    }
    const QString key = AbstractCredentials::keychainKey(_url.toString(), _credentials->user() + appPasswordSuffix, id());
    qCDebug(lcAccount) << "retrieveAppPassword" << key;
    auto job = newReadKeychainJob(key);
    onKeychainJobFinished(job, this, [this](QKeychain::Job *finishedJob) {
        const QByteArray data = static_cast<QKeychain::ReadPasswordJob *>(finishedJob)->binaryData();
        QString password;
        if (finishedJob->error() == QKeychain::NoError && !data.isEmpty()) {
            qCInfo(lcAccount) << "appPassword read from keychain";
            password = QString::fromUtf8(data);
        } else {
            qCWarning(lcAccount) << "appPassword read error" << finishedJob->errorString();
        }
        emit appPasswordRetrieved(password);
    });
    job->start();
}

void Account::deleteAppPassword()
{
    const QString key = _credentials
        ? AbstractCredentials::keychainKey(_url.toString(), _credentials->user() + appPasswordSuffix, id())
        : QString();
    if (key.isEmpty()) {
        qCDebug(lcAccount) << "appPassword is empty";
        return;
    }
    newDeleteKeychainJob(key)->start();
}

} // namespace LNT
