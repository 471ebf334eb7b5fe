/*
 * Splits the server URL typed on the command line into the server's own URL and the remote folder,
 * and separately tells what makes such a text unusable. Both start from withScheme(), so a bare
 * host means http in either. locateServer() reports no error: an unusable text still yields a
 * ServerLocation, and only serverUrlProblem() tells.
 */
#include "serverlocation.h"

#include <QStringList>

QUrl ServerLocation::credentialFreeUrl() const
{
    QUrl result = url;
    result.setUserName(QString());
    result.setPassword(QString());
    return result;
}

namespace {

const QLatin1String schemeSeparator("://");

/// The URL text with "http://" in front when it names no scheme. Without it
/// QUrl::fromUserInput would guess, and read "host:port" or "::::" as a scheme
/// or a local file.
QString withScheme(const QString &serverUrlText)
{
    return serverUrlText.contains(schemeSeparator) ? serverUrlText : QStringLiteral("http://") + serverUrlText;
}

} // namespace

ServerLocation locateServer(const QString &serverUrlText, const QString &davPath)
{
    QString text = withScheme(serverUrlText);
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    if (!text.contains(davPath))
        text += davPath;

    ServerLocation location;
    location.url = QUrl::fromUserInput(text);

    const QStringList parts = location.url.path(QUrl::FullyDecoded).split(QLatin1Char('/') + davPath);
    // The parts are decoded text, so a "%" in them is a literal character and must not be read as
    // an escape again.
    location.url.setPath(parts.value(0), QUrl::DecodedMode);

    QString scheme = location.url.scheme();
    // Replacing the common stem serves both schemes: "lanternas" keeps its "s" and becomes
    // "https".
    scheme.replace(QLatin1String("lanterna"), QLatin1String("http"));
    location.url.setScheme(scheme);

    location.remoteFolder = QLatin1Char('/') + parts.value(1);
    if (location.remoteFolder.endsWith(QLatin1Char('/')) && location.remoteFolder != QLatin1String("/"))
        location.remoteFolder.chop(1);
    return location;
}

QString serverUrlProblem(const QString &serverUrlText)
{
    const QString text = withScheme(serverUrlText);
    const qsizetype schemeEnd = text.indexOf(schemeSeparator);
    const QString scheme = text.left(schemeEnd).toLower();
    static const QStringList schemes { QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("lanterna"),
        QStringLiteral("lanternas") };
    if (!schemes.contains(scheme))
        return QStringLiteral("the server URL's scheme \"%1\" is none of http, https, lanterna and lanternas").arg(scheme);

    // Host and port are looked at before QUrl, whose error for a port beyond
    // 65535 names neither the port nor the range.
    const qsizetype authorityStart = schemeEnd + schemeSeparator.size();
    qsizetype authorityEnd = authorityStart;
    while (authorityEnd < text.size() && !QStringLiteral("/?#").contains(text.at(authorityEnd)))
        ++authorityEnd;
    const QString authority = text.mid(authorityStart, authorityEnd - authorityStart);
    // Without "@" the index is -1 and the whole authority stays. Taking the last one keeps an "@"
    // inside the password out of the host.
    const QString hostAndPort = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    // "[...]" holds an IPv6 address, with its own colons.
    const qsizetype hostEnd = hostAndPort.startsWith(QLatin1Char('['))
        ? hostAndPort.indexOf(QLatin1Char(']')) + 1
        : hostAndPort.indexOf(QLatin1Char(':'));
    // "[::1]:8080" has hostEnd 5, which gives "[::1]" and ":8080". A "[" that is never closed
    // gives 0, so the host counts as missing.
    const QString host = hostEnd < 0 ? hostAndPort : hostAndPort.left(hostEnd);
    if (host.isEmpty())
        return QStringLiteral("the server URL names no host");
    const QString port = hostEnd < 0 ? QString() : hostAndPort.mid(hostEnd);
    if (!port.isEmpty() && port != QLatin1String(":")) {
        bool isNumber = port.startsWith(QLatin1Char(':'));
        const QString digits = port.mid(1);
        for (const QChar c : digits)
            isNumber = isNumber && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        // At most five digits cannot overflow toInt(); anything else becomes 0, which the range
        // check refuses just as it does 70000.
        const int value = isNumber && digits.size() <= 5 ? digits.toInt() : 0;
        if (value < 1 || value > 65535)
            return QStringLiteral("the server URL's port is not a number from 1 to 65535");
    }

    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid())
        return QStringLiteral("the server URL is not a valid URL");
    if (url.host().isEmpty())
        return QStringLiteral("the server URL names no host");
    return QString();
}
