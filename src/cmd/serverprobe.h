#pragma once

#include "accountfwd.h"

/// How asking the server for its capabilities ended.
enum class ServerProbeOutcome {
    Reached, ///< the capabilities are in
    LoginRefused, ///< the server refused the user name and password (401)
    Failed, ///< no server, another HTTP error, no OCS API
};

/// Asks the server's OCS API for its capabilities and then for the user's id and
/// display name, and gives both to the account. Each request runs a local event
/// loop until its answer is in. The outcome is that of the capabilities request;
/// the user request's outcome does not count.
ServerProbeOutcome probeServer(const LNT::AccountPtr &account);
