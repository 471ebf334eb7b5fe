#pragma once

#include "accountfwd.h"

/// Asks the server's OCS API for its capabilities and then for the user's id and
/// display name, and gives both to the account. Each request runs a local event
/// loop until its answer is in. False when the capabilities could not be fetched
/// (no server, an HTTP error such as a wrong password, no OCS API); the user
/// request's outcome does not count.
bool probeServer(const LNT::AccountPtr &account);
