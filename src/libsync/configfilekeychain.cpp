// The configuration's passwords, kept in the system keychain. Earlier versions kept
// them in the configuration file; they are still read from there when the keychain
// holds nothing, and removed from there whenever a new password is stored.

#include "configfile.h"

#include "keychainjobs.h"

#include <QEventLoop>
#include <QNetworkProxy>
#include <QSettings>

#include <qt6keychain/keychain.h>

namespace LNT {

namespace {
const QString proxyPasswordKeychainKey = QStringLiteral("proxy-password");
const QString certificatePasswordKeychainKey = QStringLiteral("client-certificate-password");
const QString legacyProxyPasswordKey = QStringLiteral("Proxy/pass");
const QString legacyCertificatePasswordKey = QStringLiteral("http_certificatePasswd");

// Settings are read synchronously; so are the keychain jobs behind them.
void runToEnd(QKeychain::Job *job)
{
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job->start();
    if (!finished)
        loop.exec();
}

QString readSecret(const QString &key)
{
    auto job = newReadKeychainJob(key);
    QString secret;
    QObject::connect(job, &QKeychain::Job::finished, job, [&secret](QKeychain::Job *finished) {
        if (finished->error() == QKeychain::NoError) {
            secret = static_cast<QKeychain::ReadPasswordJob *>(finished)->textData();
        } else if (finished->error() != QKeychain::EntryNotFound) {
            qCWarning(lcConfigFile) << "Could not read" << finished->key() << "from the keychain:"
                                    << finished->errorString();
        }
    });
    runToEnd(job);
    return secret;
}

// True when the keychain holds the password (or, for an empty one, no entry).
bool writeSecret(const QString &key, const QString &secret)
{
    bool stored = false;
    QKeychain::Job *job = nullptr;
    if (secret.isEmpty()) {
        job = newDeleteKeychainJob(key);
    } else {
        auto writeJob = newWriteKeychainJob(key);
        writeJob->setTextData(secret);
        job = writeJob;
    }
    QObject::connect(job, &QKeychain::Job::finished, job, [&stored, &secret](QKeychain::Job *finished) {
        stored = finished->error() == QKeychain::NoError
            || (secret.isEmpty() && finished->error() == QKeychain::EntryNotFound);
        if (!stored) {
            qCWarning(lcConfigFile) << "Could not store" << finished->key() << "in the keychain:"
                                    << finished->errorString();
        }
    });
    runToEnd(job);
    return stored;
}
} // namespace

void ConfigFile::setProxyType(int proxyType, const QString &host, int port, bool needsAuth, const QString &user,
    const QString &password)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Proxy/type"), proxyType);
    if (proxyType == QNetworkProxy::HttpProxy || proxyType == QNetworkProxy::Socks5Proxy) {
        settings.setValue(QStringLiteral("Proxy/host"), host);
        settings.setValue(QStringLiteral("Proxy/port"), port);
        settings.setValue(QStringLiteral("Proxy/needsAuth"), needsAuth);
        settings.setValue(QStringLiteral("Proxy/user"), user);
        writeSecret(proxyPasswordKeychainKey, password);
        settings.remove(legacyProxyPasswordKey);
    }
    settings.sync();
}

QString ConfigFile::proxyPassword() const
{
    const QString secret = readSecret(proxyPasswordKeychainKey);
    if (!secret.isEmpty())
        return secret;
    const QByteArray legacy = getValue(legacyProxyPasswordKey).toByteArray();
    return QString::fromUtf8(QByteArray::fromBase64(legacy));
}

void ConfigFile::setCertificatePasswd(const QString &password)
{
    writeSecret(certificatePasswordKeychainKey, password);
    // Earlier versions wrote it at the top level; the certificate path may also sit
    // in the default connection's section, so clear both.
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.remove(legacyCertificatePasswordKey);
    settings.sync();
    removeData(QString(), legacyCertificatePasswordKey);
}

QString ConfigFile::certificatePasswd() const
{
    const QString secret = readSecret(certificatePasswordKeychainKey);
    if (!secret.isEmpty())
        return secret;
    const QSettings settings(configFile(), QSettings::IniFormat);
    const QVariant topLevel = settings.value(legacyCertificatePasswordKey);
    if (topLevel.isValid())
        return topLevel.toString();
    return retrieveData(QString(), legacyCertificatePasswordKey).toString();
}

} // namespace LNT
