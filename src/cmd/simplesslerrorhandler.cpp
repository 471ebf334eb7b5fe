/*
 * Answers a connection's SSL errors from the trust flag in the account's credentials: either it
 * hands back the certificates concerned and accepts, or it refuses and leaves the list untouched.
 */
#include "simplesslerrorhandler.h"

#include "account.h"
#include "httpcredentials.h"

#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcSimpleSslErrorHandler, "sync.cmd.sslerrorhandler", QtInfoMsg)

SimpleSslErrorHandler::~SimpleSslErrorHandler() = default;

bool SimpleSslErrorHandler::handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration,
    QList<QSslCertificate> *certificates, AccountPtr account)
{
    Q_UNUSED(configuration)
    if (!certificates) {
        qCDebug(lcSimpleSslErrorHandler) << "Certs parameter required but is NULL!";
        return false;
    }
    // A null account, or credentials of another class than HttpCredentials, gives null here and
    // counts as no trust.
    const auto credentials = account ? qobject_cast<HttpCredentials *>(account->credentials()) : nullptr;
    if (!credentials || !credentials->sslIsTrusted())
        return false;

    for (const QSslError &error : std::as_const(errors))
        certificates->append(error.certificate());
    return true;
}

} // namespace LNT
