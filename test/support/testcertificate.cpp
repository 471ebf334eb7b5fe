/*
 * Makes a self-signed certificate and its key by running openssl in a temporary folder, then reads
 * both into memory. The folder goes away when generate() returns, so nothing may refer to the
 * files afterwards. A failure is not thrown but told by an invalid result with an error text.
 */
#include "testcertificate.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace LNT {
namespace Test {

namespace {
TestCertificate generate()
{
    TestCertificate result;
    QTemporaryDir dir;
    if (!dir.isValid()) {
        result.errorString = QStringLiteral("cannot create a temporary folder: %1").arg(dir.errorString());
        return result;
    }
    const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
    const QString certificatePath = dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    // Error output joins standard output, so that the readAll() below also brings openssl's own
    // messages into the error text.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
            QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certificatePath,
            QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
            QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1") });
    // A command that cannot be started also ends up here, as waitForFinished() then returns false.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        result.errorString = QStringLiteral("openssl failed: %1 %2")
                                 .arg(openssl.errorString(), QString::fromLocal8Bit(openssl.readAll()));
        return result;
    }
    QFile keyFile(keyPath);
    QFile certificateFile(certificatePath);
    if (!keyFile.open(QIODevice::ReadOnly) || !certificateFile.open(QIODevice::ReadOnly)) {
        result.errorString = QStringLiteral("cannot read what openssl wrote");
        return result;
    }
    result.privateKey = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    result.certificate = QSslCertificate(certificateFile.readAll(), QSsl::Pem);
    if (!result.isValid())
        result.errorString = QStringLiteral("openssl wrote a key or certificate Qt cannot read");
    return result;
}
} // namespace

const TestCertificate &TestCertificate::localhost()
{
    // Generated once, on the first call; a failed result is kept too, so later calls do not try
    // again.
    static const TestCertificate certificate = generate();
    return certificate;
}

} // namespace Test
} // namespace LNT
