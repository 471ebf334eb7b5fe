#pragma once

#include <QString>
#include <QUrl>

/// Where the command line's server URL points: the server (its URL without the
/// WebDAV path) and the folder below the WebDAV root that is synchronised.
struct ServerLocation
{
    /// The server's URL as given, without the WebDAV path and with the scheme
    /// mapped ("lanterna" to "http", "lanternas" to "https"). It still carries
    /// the user name and password the command line gave it.
    QUrl url;
    /// Starts with "/"; "/" for the WebDAV root, otherwise without a trailing "/".
    QString remoteFolder;

    /// `url` without user name and password: what the account gets, and what the
    /// journal's name is made from.
    QUrl credentialFreeUrl() const;
};

/// Reads the server URL of the command line. The WebDAV path `davPath` (without a
/// leading "/", ending in "/", such as "remote.php/webdav/") is appended unless
/// the text already contains it; the URL's path is then split at "/" + `davPath`
/// into the server's own path and the remote folder. For example, with
/// "remote.php/webdav/":
///   https://server/remote.php/webdav/a/b/  -> https://server,      /a/b
///   https://server                         -> https://server,      /
///   https://server/sub/remote.php/webdav/x -> https://server/sub,  /x
ServerLocation locateServer(const QString &serverUrlText, const QString &davPath);

/// What makes the command line's server URL unusable, in words for the user;
/// empty when it is usable. The scheme must be http, https, lanterna or
/// lanternas (a text without "://" means http), the URL must name a host, and
/// a port must be a number from 1 to 65535. The text never repeats the URL,
/// which may carry a password.
QString serverUrlProblem(const QString &serverUrlText);
