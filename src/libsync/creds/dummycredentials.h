#pragma once

#include "abstractcredentials.h"

namespace LNT {

/// Credentials that sign nothing and are always ready: requests leave without
/// "Authorization", and no reply makes them invalid.
class NIMBRASYNC_EXPORT DummyCredentials : public AbstractCredentials
{
    Q_OBJECT
public:
    QString authType() const override;
    QString user() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    QString _user;
    QString _password;
};

} // namespace LNT
