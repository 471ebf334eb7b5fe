#pragma once

#include "accountfwd.h"
#include "nimbrasynclib.h"

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>

namespace LNT {

/// Decides, for the account's owner, whether a connection with SSL errors may go on.
/// The account asks it only about certificates it has neither approved nor rejected.
class NIMBRASYNC_EXPORT AbstractSslErrorHandler
{
public:
    virtual ~AbstractSslErrorHandler() = default;
    /// True lets the connection go on. The handler lists in `certificates` the ones
    /// to trust for this account from now on; false refuses the connection.
    virtual bool handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration,
        QList<QSslCertificate> *certificates, AccountPtr account) = 0;
};

} // namespace LNT
