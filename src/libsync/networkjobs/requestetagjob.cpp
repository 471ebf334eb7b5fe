/*
 * Asks for the getetag and resourcetype of one resource and boils the answer down to one ETag and
 * a collection flag. startRequest() sends a fixed body; finished() passes a failed reply on as an
 * HttpError, otherwise it reads the XML and normalises the ETag through parseEtag(). The flag is
 * set during that reading, so it is ready when the signals go out.
 */
#include "requestetagjob.h"

#include "parseetag.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QXmlStreamReader>

namespace LNT {

Q_LOGGING_CATEGORY(lcEtagJob, "sync.networkjob.etag", QtInfoMsg)

RequestEtagJob::RequestEtagJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void RequestEtagJob::startRequest()
{
    QNetworkRequest request;
    request.setRawHeader("Prefer", "return-minimal");
    request.setRawHeader("Depth", "0");
    auto body = new QBuffer(this);
    body->setData("<?xml version=\"1.0\" ?>\n"
                  "<d:propfind xmlns:d=\"DAV:\">\n"
                  "  <d:prop>\n"
                  "    <d:getetag/>\n"
                  "    <d:resourcetype/>\n"
                  "  </d:prop>\n"
                  "</d:propfind>\n");
    body->open(QIODevice::ReadOnly);
    QNetworkReply *sent = sendRequest("PROPFIND", makeDavUrl(path()), request, body);
    // Only logged here; the outcome is reported from finished().
    if (sent->error() != QNetworkReply::NoError)
        qCWarning(lcEtagJob) << "request network error: " << sent->errorString();
    AbstractNetworkJob::startRequest();
}

bool RequestEtagJob::finished()
{
    logFinished(lcEtagJob, "Request Etag");

    // A reply without a status gives 0 here, the value the HttpError then carries.
    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A 207 whose body did not arrive whole (cut, timed out) is a transport failure,
    // not an answer: the ETag read from it could be a piece of one.
    if (httpCode != 207 || reply()->error() != QNetworkReply::NoError) {
        emit finishedWithResult(HttpError { httpCode, errorString() });
        return true;
    }

    QXmlStreamReader reader(reply()->readAll());
    // Makes the prefix d known to the reader, so an answer that leaves out its declaration still
    // parses.
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
    QString etag;
    // A malformed answer ends the reading; what was read so far is the answer.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.namespaceUri() == QLatin1String("DAV:") && reader.name() == QLatin1String("getetag")) {
            const QString text = reader.readElementText();
            const QByteArray normalised = parseEtag(text.toUtf8().constData());
            // When stripping leaves nothing, the text stays as received: two bare quote characters
            // normalise to an empty value, so those two quotes are the result.
            etag += normalised.isEmpty() ? text : QString::fromUtf8(normalised);
        } else if (reader.namespaceUri() == QLatin1String("DAV:") && reader.name() == QLatin1String("collection")) {
            _isCollection = true;
        }
    }
    emit etagRetreived(etag);
    emit finishedWithResult(etag);
    return true;
}

} // namespace LNT
