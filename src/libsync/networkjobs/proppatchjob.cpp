/*
 * Writes the property map into one PROPPATCH body, sends it and reduces the answer to success or
 * failure. startRequest() builds the whole body before sending; an empty map only causes a warning
 * and is still sent. finished() goes by status and network error and leaves the 207 body unread.
 */
#include "proppatchjob.h"

#include "davpropertyname.h"

#include <QBuffer>
#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcProppatchJob, "sync.networkjob.proppatch", QtInfoMsg)

namespace {

QByteArray requestBody(const QMap<QByteArray, QByteArray> &properties)
{
    QByteArray body = "<?xml version=\"1.0\" ?>\n<d:propertyupdate xmlns:d=\"DAV:\">\n  <d:set><d:prop>\n";
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const DavPropertyName name = DavPropertyName::fromString(it.key());
        body += "    <" + name.localName;
        // Only the prefix d is bound to DAV: and there is no default namespace, so a name without
        // a URI stays in no namespace. The key urn:x:color with the value red gives an element
        // color with xmlns urn:x that holds red.
        if (!name.namespaceUri.isEmpty())
            body += " xmlns=\"" + name.namespaceUri + "\" ";
        body += '>' + it.value() + "</" + name.localName + ">\n";
    }
    body += "  </d:prop></d:set>\n</d:propertyupdate>\n";
    return body;
}

} // namespace

ProppatchJob::ProppatchJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void ProppatchJob::startRequest()
{
    if (_properties.isEmpty())
        qCWarning(lcProppatchJob) << "Proppatch with no properties!";

    auto body = new QBuffer(this);
    body->setData(requestBody(_properties));
    body->open(QIODevice::ReadOnly);
    sendRequest("PROPPATCH", makeDavUrl(path()), QNetworkRequest(), body);
    AbstractNetworkJob::startRequest();
}

bool ProppatchJob::finished()
{
    logFinished(lcProppatchJob, "PROPPATCH");

    // A reply without a status gives 0, which counts as a failure below.
    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A 207 whose body did not arrive whole (cut, timed out) is a transport failure.
    if (httpCode == 207 && reply()->error() == QNetworkReply::NoError) {
        emit success();
    } else {
        const QString location = httpCode == 302 ? QString::fromUtf8(reply()->rawHeader("Location")) : QString();
        qCWarning(lcProppatchJob) << "*not* successful, http result code is" << httpCode << location;
        emit finishedWithError();
    }
    return true;
}

} // namespace LNT
