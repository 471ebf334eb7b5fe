/*
 * Supplies what kinds of credentials share: a one-time binding to an account, a default that
 * declines to retry failed jobs, and the naming of keychain entries from the arguments alone.
 */
#include "abstractcredentials.h"

#include "asserts.h"

#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcCredentials, "sync.abstractcredentials", QtInfoMsg)

AbstractCredentials::AbstractCredentials() = default;

AbstractCredentials::~AbstractCredentials() = default;

void AbstractCredentials::setAccount(Account *account)
{
    ENFORCE(!_account, "should only setAccount once");
    _account = account;
}

bool AbstractCredentials::retryIfNeeded(AbstractNetworkJob *)
{
    return false;
}

QString AbstractCredentials::keychainKey(const QString &url, const QString &user, const QString &accountId)
{
    QString serverUrl = url;
    if (serverUrl.isEmpty()) {
        qCWarning(lcCredentials) << "Empty url in keyChain, error!";
        return QString();
    }
    if (user.isEmpty()) {
        qCWarning(lcCredentials) << "Error: User is empty!";
        return QString();
    }
    // Adds the slash so that "srv" and "srv/" name the same entry: user "ann" with account id "7"
    // gives "ann:srv/:7" for both.
    if (!serverUrl.endsWith(QLatin1Char('/')))
        serverUrl.append(QLatin1Char('/'));
    QString key = user + QLatin1Char(':') + serverUrl;
    if (!accountId.isEmpty())
        key += QLatin1Char(':') + accountId;
    return key;
}

} // namespace LNT
