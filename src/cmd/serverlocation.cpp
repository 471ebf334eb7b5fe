#include "serverlocation.h"

#include <QStringList>

QUrl ServerLocation::credentialFreeUrl() const
{
    QUrl result = url;
    result.setUserName(QString());
    result.setPassword(QString());
    return result;
}

ServerLocation locateServer(const QString &serverUrlText, const QString &davPath)
{
    QString text = serverUrlText;
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    if (!text.contains(davPath))
        text += davPath;

    ServerLocation location;
    location.url = QUrl::fromUserInput(text);

    const QStringList parts = location.url.path(QUrl::FullyDecoded).split(QLatin1Char('/') + davPath);
    location.url.setPath(parts.value(0), QUrl::DecodedMode);

    QString scheme = location.url.scheme();
    scheme.replace(QLatin1String("lanterna"), QLatin1String("http"));
    location.url.setScheme(scheme);

    location.remoteFolder = QLatin1Char('/') + parts.value(1);
    if (location.remoteFolder.endsWith(QLatin1Char('/')) && location.remoteFolder != QLatin1String("/"))
        location.remoteFolder.chop(1);
    return location;
}
