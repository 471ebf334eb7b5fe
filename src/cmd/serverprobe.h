#pragma once

#include "accountfwd.h"

#include <QString>

/// How asking the server for its capabilities ended.
enum class ServerProbeOutcome {
    Reached, ///< the capabilities are in
    LoginRefused, ///< the server refused the user name and password (401)
    Failed, ///< no server, another HTTP error, no OCS API
};

/// How asking the server ended, and why it failed when it did.
struct ServerProbeResult
{
    ServerProbeOutcome outcome = ServerProbeOutcome::Failed;
    /// The request's error text ("Connection refused", an SSL error, the HTTP
    /// status, a time-out); empty when the server was reached.
    QString errorString;
};

/// Asks the server's OCS API for its capabilities and then for the user's id and
/// display name, and gives both to the account. Each request runs a local event
/// loop until its answer is in. The result is that of the capabilities request;
/// the user request's outcome does not count.
ServerProbeResult probeServer(const LNT::AccountPtr &account);
