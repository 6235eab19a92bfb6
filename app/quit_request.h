#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/status.h"
#include "platform/system.h"
#include "service/http.h"

namespace brantel {

// The command-line switch that asks the running instance to quit instead of
// starting one. The installer and the uninstaller use it before they replace
// or remove the program's files.
inline constexpr std::string_view kQuitSwitch = "--quit";

// What a quit request found.
enum class QuitOutcome {
  kEnded,       // an instance was running and has ended since
  kNotRunning,  // no instance served the port: there was nothing to quit
};

struct QuitOptions {
  std::string dataDir;  // the data folder holding session.json
  // The port to connect to. Requests always name the Host 127.0.0.1:17682,
  // which the guard demands; tests serve on another port.
  int port = kListenPort;
  std::chrono::milliseconds limit = std::chrono::seconds(30);  // for the instance to end
  std::chrono::milliseconds poll = std::chrono::milliseconds(200);
  Clock* clock = Clock::Real();
  // Who holds the port's listener: only one of this user's is sent the
  // token. Tests stand in for it where the system does not tell.
  std::function<PortListener(int port)> listenerOf = portListener;
};

// Asks the instance named by session.json in the data folder to quit, with
// POST /api/quit carrying the token of its page address and the Host and
// Origin that the guard requires, then waits until it has ended: the data
// folder's lock is free (the system lets go of it only when the process has
// ended), its session.json is gone (an instance removes it as the last step
// of its shutdown) and the port no longer answers. An instance that holds
// the lock without a page address is waited for in the same way: it is
// ending, or starting, when it is asked once its session.json is there.
//
// kNotRunning, at once and touching nothing: nobody holds the lock, and
// there is no session.json and the port does not answer, or the request
// finds no one on the port (a session.json left behind by a crash stays).
// Errors: the port answers but session.json is missing, unreadable or holds
// no page address; the port's listener is not this user's (foreignListener()
// of app/hand_off.h: it is never sent the token); the instance refuses the
// request; it has not ended within limit.
Status requestQuit(const QuitOptions& options, QuitOutcome* outcome);

// The switch's whole run on the data folder that profile() names, once
// checkDataFolder() has passed it. Returns
// the exit code: 0 when no instance runs any more (it ended, or none was
// running), 1 on an error, whose text goes to standard error.
int quitMain();

}  // namespace brantel
