/*
 * Builds a PROPFIND body from the property names, sends it and flattens the multistatus answer
 * into one map. After ruling out failed replies, finished() walks the XML with a stack of open
 * element names. That stack tells a property from the elements around it: whatever opens directly
 * inside prop is one.
 */
#include "propfindjob.h"

#include "davpropertyname.h"
#include "lscoljob.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QStack>
#include <QXmlStreamReader>

namespace LNT {

Q_LOGGING_CATEGORY(lcPropfindJob, "sync.networkjob.propfind", QtInfoMsg)

namespace {

// Unlike the listing, every namespace is declared on its own element.
QByteArray requestBody(const QList<QByteArray> &properties)
{
    QByteArray body = "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\">\n  <d:prop>\n";
    for (const QByteArray &property : properties) {
        const DavPropertyName name = DavPropertyName::fromString(property);
        // An empty namespace is the plain-name case and takes the prefix d, which the root element
        // binds to DAV:.
        if (name.namespaceUri.isEmpty())
            body += "    <d:" + name.localName + " />\n";
        else
            body += "    <" + name.localName + " xmlns=\"" + name.namespaceUri + "\" />\n";
    }
    body += "  </d:prop>\n</d:propfind>\n";
    return body;
}

} // namespace

PropfindJob::PropfindJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void PropfindJob::startRequest()
{
    if (_properties.isEmpty())
        qCWarning(lcLsColJob) << "Propfind with no properties!";

    QNetworkRequest request;
    request.setPriority(QNetworkRequest::HighPriority);
    request.setRawHeader("Prefer", "return-minimal");
    request.setRawHeader("Depth", "0");
    auto body = new QBuffer(this);
    body->setData(requestBody(_properties));
    body->open(QIODevice::ReadOnly);
    sendRequest("PROPFIND", makeDavUrl(path()), request, body);
    AbstractNetworkJob::startRequest();
}

bool PropfindJob::finished()
{
    logFinished(lcPropfindJob, "PROPFIND");

    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A 207 whose body did not arrive whole (cut, timed out) is a transport failure.
    if (httpCode != 207 || reply()->error() != QNetworkReply::NoError) {
        const QString location = httpCode == 302 ? QString::fromUtf8(reply()->rawHeader("Location")) : QString();
        qCWarning(lcPropfindJob) << "*not* successful, http result code is" << httpCode << location;
        emit finishedWithError(reply());
        return true;
    }

    QXmlStreamReader reader(reply()->readAll());
    // Lets the reader resolve the prefix d even in an answer that uses it without declaring it,
    // which would otherwise be a parse error.
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
    QStack<QString> elements;
    QVariantMap values;
    // Every propstat counts, whatever its status: a property the server does not
    // know arrives with an empty text.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            const QString name = reader.name().toString();
            // Reading the text also consumes the end tag, so a property never lands on the stack
            // and prop stays on top for the next one. Text of child elements is dropped: a
            // resourcetype that holds only a collection element gives an empty text. A name met
            // twice keeps the later value.
            if (!elements.isEmpty() && elements.top() == QLatin1String("prop"))
                values.insert(name, reader.readElementText(QXmlStreamReader::SkipChildElements));
            else
                elements.push(name);
        } else if (type == QXmlStreamReader::EndElement) {
            if (!elements.isEmpty() && elements.top() == reader.name())
                elements.pop();
        }
    }
    // Values read before a syntax error are dropped, so result() never carries part of an answer.
    if (reader.hasError()) {
        qCWarning(lcPropfindJob) << "XML parser error: " << reader.errorString();
        emit finishedWithError(reply());
    } else {
        emit result(values);
    }
    return true;
}

} // namespace LNT
