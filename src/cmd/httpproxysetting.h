#pragma once

#include <QString>

#include <optional>

class QUrl;

/// The proxy of "--httpproxy", written "http://hostname:port".
struct HttpProxySetting
{
    QString host;
    quint16 port = 0;

    /// The value split at ":" must give exactly three parts: the scheme "http" (in
    /// any case), "//" and the host, and a port from 1 to 65535 in decimal digits.
    /// Nothing for any other value: a SOCKS or HTTPS proxy would be spoken to as an
    /// HTTP proxy, and fail in ways far from this option.
    static std::optional<HttpProxySetting> parse(const QString &value);
    /// Says what parse() expects; for a value it refused.
    static QString formatError();

    /// Makes this the proxy of every request of the process, without user name and
    /// password, in place of the system's proxy configuration.
    void applyToApplication() const;

    /// The proxy that requests to `url` go through, as "http://host:port" (the
    /// scheme of its kind); empty when they go to the server directly.
    static QString proxyFor(const QUrl &url);
};
