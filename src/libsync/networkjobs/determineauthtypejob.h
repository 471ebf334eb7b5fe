#pragma once

#include "nimbrasynclib.h"

#include <QObject>
#include <QSharedPointer>

namespace LNT {

class Account;
using AccountPtr = QSharedPointer<Account>;

/// Finds out whether the server wants bearer tokens or basic authentication: sends
/// one PROPFIND to the WebDAV URL without credentials or cookies and reads the
/// "WWW-Authenticate" header of the refusal.
///
/// Emits authType exactly once, also when no answer comes (after 30 s), then
/// deletes itself.
class NIMBRASYNC_EXPORT DetermineAuthTypeJob : public QObject
{
    Q_OBJECT
public:
    enum AuthType {
        Bearer = 1, ///< the server offers bearer tokens
        Basic = 2, ///< anything else
    };
    Q_ENUM(AuthType)

    explicit DetermineAuthTypeJob(AccountPtr account, QObject *parent = nullptr);

    void start();

signals:
    void authType(LNT::DetermineAuthTypeJob::AuthType type);

private:
    AccountPtr _account;
};

} // namespace LNT
