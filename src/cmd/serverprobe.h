#pragma once

#include "accountfwd.h"

#include <QNetworkReply>
#include <QString>
#include <QUrl>

/// How asking the server for its capabilities ended.
enum class ServerProbeOutcome {
    Reached, ///< the capabilities are in
    LoginRefused, ///< the server refused the user name and password (401)
    NotOfTheFamily, ///< something answers, but has no capabilities (404, or an answer without them)
    Failed, ///< no server, another HTTP error
};

/// How asking the server ended, and why it failed when it did.
struct ServerProbeResult
{
    ServerProbeOutcome outcome = ServerProbeOutcome::Failed;
    /// The request's error text ("Connection refused", an SSL error, the HTTP
    /// status, a time-out); empty when the server was reached.
    QString errorString;
    /// The request's network error; NoError when the server was reached.
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
};

/// Asks the server's OCS API for its capabilities and then for the user's id and
/// display name, and gives both to the account. Each request runs a local event
/// loop until its answer is in. The result is that of the capabilities request;
/// the user request's outcome does not count. A server of the family always has
/// capabilities: an answer of 404 (or 405, 410) or one that holds none comes
/// from something else, such as a web server that answers every path.
ServerProbeResult probeServer(const LNT::AccountPtr &account);

/// What nimbracmd says on standard error when the probe found something that is
/// not a server of the family at `serverUrl` (without credentials), with why.
QString notOfTheFamilyMessage(const QUrl &serverUrl, const QString &reason);

/// What to tell the user whose probe of `serverUrl` failed for another reason
/// than a refused login: the proxy's name when the proxy failed, the hint at
/// "--trust" when the server's certificate was refused (unless `trusted`).
QString connectionFailureMessage(const ServerProbeResult &probe, const QUrl &serverUrl, bool trusted);
