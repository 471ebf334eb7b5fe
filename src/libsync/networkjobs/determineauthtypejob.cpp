#include "determineauthtypejob.h"

#include "account.h"
#include "simplenetworkjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace LNT {

Q_LOGGING_CATEGORY(lcDetermineAuthTypeJob, "sync.networkjob.determineauthtype", QtInfoMsg)

DetermineAuthTypeJob::DetermineAuthTypeJob(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

void DetermineAuthTypeJob::start()
{
    qCInfo(lcDetermineAuthTypeJob) << "Determining auth type for" << _account->davUrl();

    QNetworkRequest request;
    // No credentials, no cached authentication and no cookies: the server must
    // treat the probe as a stranger to say what it offers.
    request.setAttribute(QNetworkRequest::User, true);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);

    SimpleNetworkJob *job = _account->sendRequest("PROPFIND", _account->davUrl(), request);
    job->setTimeout(30 * 1000);
    // The expected refusal must not mark the account's credentials invalid.
    job->setIgnoreCredentialFailure(true);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        const QByteArray authChallenge = reply ? reply->rawHeader("WWW-Authenticate").toLower() : QByteArray();
        AuthType result = Basic;
        if (authChallenge.contains("bearer ")) {
            result = Bearer;
        } else if (authChallenge.isEmpty()) {
            qCWarning(lcDetermineAuthTypeJob) << "Did not receive WWW-Authenticate reply to auth-test PROPFIND";
        }
        qCInfo(lcDetermineAuthTypeJob) << "Auth type for" << _account->davUrl() << "is" << int(result);
        emit authType(result);
        deleteLater();
    });
}

} // namespace LNT
