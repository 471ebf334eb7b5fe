#pragma once

#include "abstractsslerrorhandler.h"

namespace LNT {

/// The command-line program's answer to SSL errors: it has nobody to ask, so it
/// goes by the "--trust" option, which it reads from the account's credentials
/// (`HttpCredentials::sslIsTrusted()`). Without it nothing is trusted.
class SimpleSslErrorHandler : public AbstractSslErrorHandler
{
public:
    ~SimpleSslErrorHandler() override;
    /// With trust, lists the certificate of every error (one per error, in order,
    /// repeats included) and returns true; false otherwise and when `certificates`
    /// is null.
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration,
        QList<QSslCertificate> *certificates, AccountPtr account) override;
};

} // namespace LNT
