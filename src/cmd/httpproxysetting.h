#pragma once

#include <QString>

#include <optional>

/// The proxy of "--httpproxy", written "http://hostname:port".
struct HttpProxySetting
{
    QString host;
    quint16 port = 0;

    /// The value split at ":" must give exactly three parts: a scheme (which is not
    /// looked at), "//" and the host, and a port from 1 to 65535 in decimal digits.
    /// Nothing for any other value.
    static std::optional<HttpProxySetting> parse(const QString &value);
    /// Says what parse() expects; for a value it refused.
    static QString formatError();

    /// Makes this the proxy of every request of the process, without user name and
    /// password, in place of the system's proxy configuration.
    void applyToApplication() const;
};
