#pragma once

#include "nimbrasynclib.h"

#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;

namespace LNT {

class AbstractNetworkJob;
class Account;

/// The interface of every kind of credentials of an account: how its requests are
/// signed (through the network access manager it creates), how its secrets are
/// loaded and stored, and what a failed reply means. It also owns the rule that
/// names every keychain entry of the system (`keychainKey`).
class NIMBRASYNC_EXPORT AbstractCredentials : public QObject
{
    Q_OBJECT
public:
    AbstractCredentials();
    ~AbstractCredentials() override;

    /// Binds the credentials to their account; a second call ends the process.
    virtual void setAccount(Account *account);

    virtual QString authType() const = 0;
    virtual QString user() const = 0;
    /// A new network access manager that signs requests; the caller owns it.
    virtual QNetworkAccessManager *createQNAM() const = 0;
    virtual bool ready() const = 0;
    virtual void fetchFromKeychain() = 0;
    virtual void askFromUser() = 0;
    virtual bool stillValid(QNetworkReply *reply) = 0;
    virtual void persist() = 0;
    virtual void invalidateToken() = 0;
    virtual void forgetSensitiveData() = 0;
    /// True when the credentials take a failed job over (to send it again later).
    virtual bool retryIfNeeded(AbstractNetworkJob *job);

    /// The name of a keychain entry: the user part, ":", the server URL ending in "/",
    /// and ":" plus the account id when one is given. A null text (with a warning)
    /// when the URL or the user part is empty.
    static QString keychainKey(const QString &url, const QString &user, const QString &accountId);

    bool wasFetched() const { return _wasFetched; }

signals:
    /// The secrets have been loaded, or loading has ended without them.
    void fetched();
    /// The user has been asked for the secrets.
    void asked();

protected:
    Account *_account = nullptr;
    bool _wasFetched = false;
};

} // namespace LNT
