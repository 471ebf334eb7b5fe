/*
 * Lists a folder with a PROPFIND of depth 1 and turns the multistatus answer into signals.
 * LsColJob builds the request body from _properties, checks status and content type in finished,
 * and gives the body to an LsColXMLParser whose signals it relays as its own. The parser walks the
 * XML once, emitting each entry as its response element closes, and the subfolder list and the
 * success signal only after the whole document has held up. Sizes go directly into the job's
 * _sizes.
 */
#include "lscoljob.h"

#include "account.h"
#include "davnamespaces.h"
#include "davpropertyname.h"

#include <QBuffer>
#include <QXmlStreamReader>

namespace LNT {

Q_LOGGING_CATEGORY(lcLsColJob, "sync.networkjob.lscol", QtInfoMsg)

namespace {

const QLatin1String davNamespace("DAV:");

// The family's and the sibling's namespaces get the short prefixes the servers
// know; any other namespace is declared on its own element.
QByteArray requestBody(const QList<QByteArray> &properties)
{
    QByteArray body = "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\" xmlns:lt=\"" + familyNamespaceUri
        + "\" xmlns:vs=\"" + siblingNamespaceUri + "\">\n  <d:prop>\n";
    for (const QByteArray &property : properties) {
        // The plain name "getetag" becomes d:getetag, while familyNamespaceUri + ":size" becomes
        // lt:size.
        const DavPropertyName name = DavPropertyName::fromString(property);
        if (name.namespaceUri.isEmpty())
            body += "    <d:" + name.localName + " />\n";
        else if (name.namespaceUri == familyNamespaceUri)
            body += "    <lt:" + name.localName + " />\n";
        else if (name.namespaceUri == siblingNamespaceUri)
            body += "    <vs:" + name.localName + " />\n";
        else
            body += "    <" + name.localName + " xmlns=\"" + name.namespaceUri + "\" />\n";
    }
    body += "  </d:prop>\n</d:propfind>\n";
    return body;
}

// The content of the property element the reader stands on, as flat text: nested
// elements are written back as "<name>" and "</name>" without attributes or
// namespaces. Leaves the reader on the property's end element.
QString readPropertyContent(QXmlStreamReader &reader)
{
    QString content;
    // Starts at 1 for the property element itself, which the caller has already read. For a
    // resourcetype holding a collection element the depth goes 1, 2, 1, 0, and at 0 the property's
    // own end tag is left out of the text.
    int depth = 1;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::Characters:
            content += reader.text();
            break;
        case QXmlStreamReader::StartElement:
            ++depth;
            content += QLatin1Char('<') + reader.name().toString() + QLatin1Char('>');
            break;
        case QXmlStreamReader::EndElement:
            if (--depth == 0)
                return content;
            content += QStringLiteral("</") + reader.name().toString() + QLatin1Char('>');
            break;
        default:
            break;
        }
    }
    // Reached only when the input ends or breaks inside the property; the caller's loop then stops
    // too and its hasError check reports the failure.
    return content;
}

// The entry for the listed path itself, as a server names a file (the listed path
// is asked for with a trailing "/", a file's href comes without one).
bool isListedPathItself(const QString &href, const QString &expectedPath)
{
    // With "/dav/a/" expected, 7 characters, only the 6 characters of "/dav/a" pass; a shorter
    // parent such as "/dav" does not.
    return expectedPath.endsWith(QLatin1Char('/')) && href.size() == expectedPath.size() - 1 && expectedPath.startsWith(href);
}

} // namespace

// expectedPath must be percent-decoded, as the hrefs are decoded before the comparison; sizes may
// be null. On false errorString tells why, but entries may already have gone out through
// directoryListingIterated, so a receiver must not take the listing as complete before
// finishedWithoutError.
bool LsColXMLParser::parse(const QByteArray &xml, QHash<QString, qint64> *sizes, const QString &expectedPath)
{
    QXmlStreamReader reader(xml);
    // Some servers use the "d" prefix without declaring it.
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), davNamespace));

    QStringList folders;
    QString currentHref;
    QMap<QString, QString> currentPropstatProperties;
    QMap<QString, QString> acceptedProperties;
    bool insidePropstat = false;
    bool insideProp = false;
    bool insideMultistatus = false;
    bool currentPropstatIs200 = false;

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        const QString name = reader.name().toString();
        const bool isDavElement = reader.namespaceUri() == davNamespace;

        if (type == QXmlStreamReader::StartElement) {
            if (isDavElement) {
                if (name == QLatin1String("href")) {
                    // "/dav/a%20b" becomes "/dav/a b" here. readElementText also consumes the end
                    // tag, so the loop goes on behind the href element.
                    const QString href = QUrl::fromPercentEncoding(reader.readElementText().toUtf8());
                    if (!href.startsWith(expectedPath) && !isListedPathItself(href, expectedPath)) {
                        qCWarning(lcLsColJob) << "Invalid href" << href << "expected starting with" << expectedPath;
                        _errorString = tr("The server's listing names an entry outside the folder: %1").arg(href);
                        return false;
                    }
                    currentHref = href;
                    continue;
                }
                if (name == QLatin1String("propstat")) {
                    insidePropstat = true;
                } else if (name == QLatin1String("status") && insidePropstat) {
                    // Only remembered at this point: the status may stand before or after the
                    // properties, so the decision falls when the propstat closes.
                    currentPropstatIs200 = reader.readElementText().startsWith(QLatin1String("HTTP/1.1 200"));
                    continue;
                } else if (name == QLatin1String("prop")) {
                    insideProp = true;
                    // Skips the property branch below, which would otherwise read the prop
                    // container itself as one property.
                    continue;
                } else if (name == QLatin1String("multistatus")) {
                    // Checked after the loop, so that well-formed XML of another kind, such as an
                    // XHTML page, is not taken for an empty folder.
                    insideMultistatus = true;
                    continue;
                }
            }
            if (insidePropstat && insideProp) {
                // Consumes everything up to the property's end tag, so elements nested in a
                // property never reach the structural checks of this loop.
                const QString content = readPropertyContent(reader);
                // The flattened text keeps the names of nested elements, which is why a search for
                // the word is enough to tell a folder.
                if (name == QLatin1String("resourcetype") && content.contains(QLatin1String("collection"))) {
                    folders.append(currentHref);
                } else if (name == QLatin1String("size")) {
                    // An empty or non-numeric size gets no entry in sizes but stays among the
                    // properties as text. The key is the href as the server wrote it, with a
                    // trailing slash still on it.
                    bool isNumber = false;
                    const qint64 size = content.toLongLong(&isNumber, 10);
                    if (isNumber && sizes)
                        sizes->insert(currentHref, size);
                }
                currentPropstatProperties.insert(name, content);
            }
        } else if (type == QXmlStreamReader::EndElement && isDavElement) {
            if (name == QLatin1String("response")) {
                // Only directoryListingIterated gets the path without the slash: a folder
                // "/dav/a/b/" is announced there as "/dav/a/b" but keeps its slash in folders and
                // sizes.
                if (currentHref.endsWith(QLatin1Char('/')))
                    currentHref.chop(1);
                emit directoryListingIterated(currentHref, acceptedProperties);
                currentHref.clear();
                acceptedProperties.clear();
            } else if (name == QLatin1String("propstat")) {
                // Servers group properties by status: if size comes under 200 and another property
                // under 404, only size reaches the entry's map.
                if (currentPropstatIs200)
                    acceptedProperties = currentPropstatProperties;
                currentPropstatProperties.clear();
                insidePropstat = false;
                currentPropstatIs200 = false;
            } else if (name == QLatin1String("prop")) {
                insideProp = false;
            }
        }
    }

    // A document that stops in the middle also counts as an error here, so a truncated listing
    // does not pass for a shorter folder.
    if (reader.hasError()) {
        qCWarning(lcLsColJob) << "ERROR" << reader.errorString() << xml;
        _errorString = tr("The server's listing is not well-formed XML (line %1, column %2): %3")
                           .arg(reader.lineNumber())
                           .arg(reader.columnNumber())
                           .arg(reader.errorString());
        return false;
    }
    if (!insideMultistatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?" << xml;
        _errorString = tr("The server's listing holds no WebDAV multistatus element");
        return false;
    }
    // The listed folder is in this list too when the server includes its entry, since a depth of 1
    // covers the folder and its direct children.
    emit directoryListingSubfolders(folders);
    emit finishedWithoutError();
    return true;
}

LsColJob::LsColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

LsColJob::LsColJob(AccountPtr account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
}

void LsColJob::startRequest()
{
    // Only logged; the request still goes out with an empty prop element.
    if (_properties.isEmpty())
        qCWarning(lcLsColJob) << "Propfind with no properties!";

    QNetworkRequest request;
    request.setRawHeader("Prefer", "return-minimal");
    request.setRawHeader("Depth", "1");
    // The body is read while the request is being sent, after this method has returned, so the
    // buffer is owned by the job and lives as long as it does.
    auto body = new QBuffer(this);
    body->setData(requestBody(_properties));
    body->open(QIODevice::ReadOnly);
    // A valid URL from the second constructor wins; that constructor leaves the path empty.
    sendRequest("PROPFIND", _url.isValid() ? _url : makeDavUrl(path()), request, body);
    AbstractNetworkJob::startRequest();
}

bool LsColJob::finished()
{
    logFinished(lcLsColJob, "LSCOL");

    const QString contentType = QString::fromLatin1(reply()->rawHeader("Content-Type"));
    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only the family's exact spelling is accepted: another one is not a listing of ours.
    // A 207 whose body did not arrive whole (cut, timed out) is a transport failure.
    if (httpCode == 207 && reply()->error() == QNetworkReply::NoError
        && contentType.contains(QLatin1String("application/xml; charset=utf-8"))) {
        // The parser can live on the stack because parse does all its work, including its signals,
        // before it returns.
        LsColXMLParser parser;
        connect(&parser, &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
        connect(&parser, &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
        connect(&parser, &LsColXMLParser::finishedWithError, this, &LsColJob::finishedWithError);
        connect(&parser, &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);
        // Decoded in full to match the decoded hrefs; in encoded form a folder with a space in its
        // name would fail the prefix check.
        const QString expectedPath = reply()->request().url().path(QUrl::FullyDecoded);
        if (!parser.parse(reply()->readAll(), &_sizes, expectedPath)) {
            // Stored before the signal, so a receiver of finishedWithError can already ask for the
            // reason. On success parse has emitted finishedWithoutError itself, and nothing more
            // is sent here.
            _listingErrorString = parser.errorString();
            emit finishedWithError(reply());
        }
    } else {
        emit finishedWithError(reply());
    }
    return true;
}

} // namespace LNT
