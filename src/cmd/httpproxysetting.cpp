#include "httpproxysetting.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QStringList>

#include <algorithm>

std::optional<HttpProxySetting> HttpProxySetting::parse(const QString &value)
{
    const QStringList parts = value.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return std::nullopt;

    HttpProxySetting setting;
    setting.host = parts.at(1);
    if (setting.host.startsWith(QLatin1String("//")))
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
