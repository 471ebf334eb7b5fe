/*
 * Sends a MKCOL without a body to the given URL, or to the DAV URL of path() when that URL is not
 * valid, and turns the end of the reply into the public signal.
 */
#include "mkcoljob.h"

#include "utility.h"

#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcMkColJob, "sync.networkjob.mkcol", QtInfoMsg)

MkColJob::MkColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

MkColJob::MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
}

void MkColJob::startRequest()
{
    QNetworkRequest request;
    request.setRawHeader("Prefer", "return-minimal");
    request.setRawHeader("Content-Length", "0");
    if (Utility::isCreationDateValid(_creationTime))
        request.setRawHeader("x-lt-ctime", QByteArray::number(_creationTime));
    // Set last, since setRawHeader() replaces a header already set under the same name.
    for (auto it = _extraHeaders.cbegin(); it != _extraHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    sendRequest("MKCOL", _url.isValid() ? _url : makeDavUrl(path()), request);
    AbstractNetworkJob::startRequest();
}

bool MkColJob::finished()
{
    logFinished(lcMkColJob, "MKCOL");
    // The argument selects the signal; this method takes none.
    emit finished(reply()->error());
    return true;
}

} // namespace LNT
