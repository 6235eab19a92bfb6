#pragma once

#include <chrono>
#include <string>

#include "platform/mutex.h"
#include "platform/status.h"

namespace brantel {

// A signal that is raised at most once and never lowered. Any thread may
// raise it, any number of times, also concurrently; every raise after the
// first does nothing.
class OnceSignal {
 public:
  void raise() EXCLUDES(mu_);
  void wait() const EXCLUDES(mu_);
  // Waits at most limit; returns whether the signal was raised.
  bool waitFor(std::chrono::milliseconds limit) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

// The whole life of the instance: claims 127.0.0.1:17682 (or hands over to
// the instance that holds it), creates the Manager on the data folder, serves
// the page and the API, starts the tray refresher, the Job workers and the
// tray, opens the page in the browser, waits for the close signal and shuts
// everything down in order. Returns no error after an orderly close or a
// successful hand-off.
Status run();

// Opens url in the user's default browser without waiting; the error reports
// only a failure to start the launcher.
Status browser(const std::string& url);

// When the port is taken: asks the instance named by "session.json" in the
// data folder to answer its page, and opens that page. Otherwise returns
// "port 17682 busy; close the previous instance: " and the listen error.
Status handOff(const std::string& dataDir, const Status& listenError);

// The error path of the program: writes message to "error.txt" in the data
// folder (created when missing) and shows it in a message box. Failures to
// write are ignored.
void reportFatal(const std::string& message);

}  // namespace brantel
