#pragma once

#include <string>

#include "platform/status.h"
#include "platform/system.h"

namespace brantel {

// When the port is taken: asks the instance named by "session.json" in the
// data folder to answer its page, and opens that page through the data
// folder's "open.html" (written again when it does not forward to that
// page). Otherwise returns "port 17682 busy; close the previous instance: "
// and the listen error. Only a listener of this process's own user is ever
// sent the page address (its token); any other, or one whose owner is not
// known, gives foreignListener(). A data folder that checkDataFolder()
// refuses is neither read nor written.
Status handOff(const std::string& dataDir, const Status& listenError);

// "port 17682 is used by another program or another user's session: " and
// what is known of the listener's owner.
Status foreignListener(const PortListener& listener);

// Whether a request that carries the token may go to the listener of the
// port: one of this user's processes. Where the system names no owner (Wine
// tells none), the listener counts as the user's only while an instance
// holds the lock of the user's data folder dataDir, which other accounts
// cannot open: an instance claims the port before it takes the lock and
// keeps both until it ends, so the listener is that instance's, but for the
// moments in which it ends, when its token opens nothing any more.
bool listenerIsUsers(const PortListener& l, const std::string& dataDir);

}  // namespace brantel
