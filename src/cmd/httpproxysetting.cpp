#include "httpproxysetting.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QStringList>
#include <QUrl>

#include <algorithm>

std::optional<HttpProxySetting> HttpProxySetting::parse(const QString &value)
{
    const QStringList parts = value.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return std::nullopt;

    if (parts.at(0).compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    HttpProxySetting setting;
    setting.host = parts.at(1);
    if (!setting.host.startsWith(QLatin1String("//")))
        return std::nullopt;
    setting.host.remove(0, 2);
    if (setting.host.isEmpty())
        return std::nullopt;

    // Anything but a port in range is refused rather than cut to 16 bits or read
    // as 0: a proxy on the wrong port would fail in ways far from this option.
    const QString &portText = parts.at(2);
    const bool isDecimal = !portText.isEmpty() && portText.size() <= 5
        && std::all_of(portText.cbegin(), portText.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
    const int port = isDecimal ? portText.toInt() : 0;
    if (port < 1 || port > 65535)
        return std::nullopt;
    setting.port = quint16(port);
    return setting;
}

QString HttpProxySetting::formatError()
{
    return QStringLiteral("Could not read httpproxy. The proxy should have the format \"http://hostname:port\".");
}

void HttpProxySetting::applyToApplication() const
{
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, port));
}

QString HttpProxySetting::proxyFor(const QUrl &url)
{
    // The application's proxy is the one of "--httpproxy"; without it the
    // system's configuration (http_proxy, https_proxy, no_proxy) decides.
    QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    if (proxy.type() == QNetworkProxy::DefaultProxy || proxy.type() == QNetworkProxy::NoProxy)
        proxy = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url)).value(0);
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
        return QStringLiteral("http://%1:%2").arg(proxy.hostName()).arg(proxy.port());
    case QNetworkProxy::Socks5Proxy:
        return QStringLiteral("socks5://%1:%2").arg(proxy.hostName()).arg(proxy.port());
    default:
        return QString();
    }
}
