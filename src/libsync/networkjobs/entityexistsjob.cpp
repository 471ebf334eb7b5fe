/*
 * Sends one HEAD request, which brings back status and headers without a body, and passes the
 * finished reply on unjudged: a 404 arrives through the same signal as a success.
 */
#include "entityexistsjob.h"

#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcEntityExistsJob, "sync.networkjob.entityexists", QtInfoMsg)

EntityExistsJob::EntityExistsJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void EntityExistsJob::startRequest()
{
    sendRequest("HEAD", makeAccountUrl(path()));
    AbstractNetworkJob::startRequest();
}

bool EntityExistsJob::finished()
{
    logFinished(lcEntityExistsJob, "HEAD");
    emit exists(reply());
    return true;
}

} // namespace LNT
