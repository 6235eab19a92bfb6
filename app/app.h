#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/mutex.h"
#include "platform/path.h"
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
// the instance that holds it), locks the data folder for the rest of the
// process's life, creates the Manager on it, serves the page and the API,
// starts the tray refresher, the Job workers and the tray, opens the page in
// the browser, waits for the close signal and shuts everything down in
// order: the tray first, then the service, then the workers; when the
// user's session ends, the workers first, while the tray holds the end back.
// Returns no error after an orderly close or a successful hand-off.
Status run();

// How long a start waits for an instance that is still ending on the same
// data folder.
inline constexpr std::chrono::seconds kLockWait{10};

// Creates the data folder dir when missing and takes its lock
// ("instance.lock"), which only one process holds at a time. While another
// holds it, tries again every 100 ms for up to wait (by clock); then fails
// with "data folder busy; close the previous instance: " and the lock's
// error.
Status lockDataFolder(const std::string& dir, Clock* clock, std::chrono::milliseconds wait,
                      std::unique_ptr<FileLock>* out);

// The page that the browser is sent to instead of the page address, whose
// token must not appear on any command line: a file of the data folder,
// readable by its owner only, that forwards the browser to url.
std::string openPageHtml(const std::string& url);
// The file: URL of an absolute path.
std::string fileUrl(std::string_view absolutePath, PathStyle style = nativePathStyle());

// Opens url in the user's default browser without waiting; the error reports
// only a failure to start the launcher.
Status browser(const std::string& url);

// When the port is taken: asks the instance named by "session.json" in the
// data folder to answer its page, and opens that page through the data
// folder's "open.html" (written again when it does not forward to that
// page). Otherwise returns "port 17682 busy; close the previous instance: "
// and the listen error.
Status handOff(const std::string& dataDir, const Status& listenError);

// The error path of the program: writes message to "error.txt" in the data
// folder (created when missing) and shows it in a message box. Failures to
// write are ignored.
void reportFatal(const std::string& message);

}  // namespace brantel
