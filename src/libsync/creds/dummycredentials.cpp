/*
 * Fulfils the credentials interface without keychain, token or prompt: fetching and asking emit
 * their signals at once, while persisting, invalidating and forgetting do nothing.
 */
#include "dummycredentials.h"

#include "accessmanager.h"

namespace LNT {

QString DummyCredentials::authType() const
{
    return QStringLiteral("dummy");
}

QString DummyCredentials::user() const
{
    return _user;
}

QNetworkAccessManager *DummyCredentials::createQNAM() const
{
    return new AccessManager;
}

bool DummyCredentials::ready() const
{
    return true;
}

void DummyCredentials::fetchFromKeychain()
{
    // Set before the signal, so directly connected slots already see wasFetched() as true.
    _wasFetched = true;
    emit fetched();
}

void DummyCredentials::askFromUser()
{
    emit asked();
}

bool DummyCredentials::stillValid(QNetworkReply *)
{
    return true;
}

void DummyCredentials::persist()
{
}

void DummyCredentials::invalidateToken()
{
}

void DummyCredentials::forgetSensitiveData()
{
}

} // namespace LNT
