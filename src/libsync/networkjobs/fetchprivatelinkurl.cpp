#include "fetchprivatelinkurl.h"

#include "account.h"
#include "davnamespaces.h"
#include "propfindjob.h"

#include <QVariantMap>

namespace LNT {

void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId, QObject *target,
    std::function<void(const QString &url)> targetFun)
{
    // Without a receiver there is no one to call, and nothing to bind the query's life to.
    if (!target)
        return;

    QString fallbackLink;
    if (!numericFileId.isEmpty())
        fallbackLink = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    // A child of the target: destroying the target ends the query and both connections.
    auto job = new PropfindJob(account, remotePath, target);
    job->setProperties({ familyNamespaceUri + ":fileid", familyNamespaceUri + ":privatelink" });
    job->setTimeout(10 * 1000);
    QObject::connect(job, &PropfindJob::result, target, [account, fallbackLink, targetFun](const QVariantMap &result) {
        const QString privateLink = result.value(QStringLiteral("privatelink")).toString();
        const QByteArray fileId = result.value(QStringLiteral("fileid")).toByteArray();
        if (!privateLink.isEmpty())
            targetFun(privateLink);
        else if (!fileId.isEmpty())
            targetFun(account->deprecatedPrivateLinkUrl(fileId).toString(QUrl::FullyEncoded));
        else
            targetFun(fallbackLink);
    });
    QObject::connect(job, &PropfindJob::finishedWithError, target, [fallbackLink, targetFun] { targetFun(fallbackLink); });
    job->start();
}

} // namespace LNT
