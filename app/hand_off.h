#pragma once

#include <string>

#include "platform/status.h"

namespace brantel {

// When the port is taken: asks the instance named by "session.json" in the
// data folder to answer its page, and opens that page through the data
// folder's "open.html" (written again when it does not forward to that
// page). Otherwise returns "port 17682 busy; close the previous instance: "
// and the listen error.
Status handOff(const std::string& dataDir, const Status& listenError);

}  // namespace brantel
