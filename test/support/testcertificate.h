#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace LNT {
namespace Test {

/// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl
/// command when first asked for and kept in memory for the rest of the process.
/// No key ever lands in the source tree.
class TestCertificate
{
public:
    static const TestCertificate &localhost();

    bool isValid() const { return !certificate.isNull() && !privateKey.isNull(); }

    QSslCertificate certificate;
    QSslKey privateKey;
    QString errorString; ///< why generation failed
};

} // namespace Test
} // namespace LNT
