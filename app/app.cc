#include "app/app.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "app/hand_off.h"
#include "app/instance_lock.h"
#include "app/once_signal.h"
#include "app/page_files.h"
#include "app/tray_feed.h"
#include "core/data_folder.h"
#include "core/manager.h"
#include "core/vocabulary.h"
#include "platform/env.h"
#include "platform/system.h"
#include "service/routes.h"
#include "service/server.h"
#include "tray/tray.h"

namespace brantel {

namespace {

using namespace std::chrono_literals;

constexpr auto kServerShutdownLimit = 5s;
// At the end of the session: how long the window thread holds the end back
// while the Jobs stop, and how long open connections then get. Windows
// waits about 5 s before it offers the user to end the program anyway.
constexpr auto kEndSessionLimit = 4s;
constexpr auto kEndSessionServerLimit = 500ms;
constexpr auto kTrayEndLimit = 3s;
// How long the Jobs get to stop. A worker held by a share that does not
// answer is left behind after it: the process ends without it.
constexpr auto kWorkersStopLimit = 3s;
constexpr auto kEndSessionWorkersLimit = 2500ms;

// What the tasks of one run share. Every thread holds it through a
// shared_ptr, so a thread that the shutdown abandons never outlives it.
// Members are destroyed in reverse order: the service (whose handlers use
// api) before api, api before the Manager, the Manager before the lock.
struct Instance {
  explicit Instance(ServiceOptions options) : http(std::move(options)) {}

  std::unique_ptr<FileLock> lock;
  std::unique_ptr<Manager> m;
  std::string url;
  std::string openUrl;        // file: URL of the page that forwards to url
  std::string openErrorsUrl;  // the same, to url's errors view
  Api api;
  OnceSignal closing;
  OnceSignal trayEnd;
  // Raised by the tray when the user's session ends, before closing; the
  // tray's thread then waits for stopped, raised once the Jobs have stopped
  // and the data folder is written.
  std::atomic<bool> sessionEnding{false};
  OnceSignal stopped;
  BoundedQueue<Status> finished{1};
  BoundedQueue<Status> ready{1};
  HttpService http;

  // The close signal. Requests stop being served at once, before the signal
  // is raised, so that nothing the service does comes after it.
  void closeApp() {
    http.stopServing();
    closing.raise();
  }
};

void warn(Manager& m, EventCode code, const std::string& message) {
  Event e;
  e.Status = kWarning;
  e.Code = codeName(code);
  e.Message = message;
  m.addEvent(std::move(e));
}

Status waitReady(BoundedQueue<Status>& ready) {
  for (;;) {
    if (std::optional<Status> s = ready.popFor(std::stop_token(), std::chrono::hours(1))) {
      return *s;
    }
  }
}

}  // namespace

Status run() {
  ServiceOptions options;
  // Slow clients must not take the files that the Jobs and the log need:
  // the limit goes as high as the system allows, and connections stay well
  // below it.
  options.maxConnections = connectionLimitFor(raiseOpenFileLimit());
  auto inst = std::make_shared<Instance>(std::move(options));
  // Before any thread starts: the system's requests to end the process
  // (sign-out, a service manager's stop, Ctrl+C) close it the way the quit
  // route does. One that comes before the instance waits for the close
  // signal leaves it raised, and the instance ends as soon as it has started.
  // The handler lives as long as the process and must not keep the
  // instance (and with it the Manager and the folder's lock) from ending.
  routeStopSignals([weak = std::weak_ptr<Instance>(inst)] {
    if (std::shared_ptr<Instance> i = weak.lock()) i->closeApp();
  });
  const std::string dir = profile();
  if (dir.empty()) return noDataFolder();
  Status s = inst->http.listen(kListenHost, kListenPort);
  if (!s.ok()) return handOff(dir, s);

  // From here on an early return closes the listener with inst. The lock
  // stays until the process ends, so that no other instance works on the
  // folder before this one has finished. Nothing is written into a folder
  // that another account can change or has prepared.
  Env::Default()->createDirs(dir, kPrivateDir).ignore();
  s = checkDataFolder(dir);
  if (!s.ok()) return s;
  s = lockDataFolder(dir, Clock::Real(), kLockWait, &inst->lock);
  if (!s.ok()) return s;
  // The files of the data folder that this function writes go through the
  // Manager's Env.
  Env* env = Env::Default();
  Manager::Options managerOptions;
  managerOptions.env = env;
  s = Manager::NewManager(dir, &inst->m, managerOptions);
  if (!s.ok()) return s;
  Manager& m = *inst->m;

  Api& api = inst->api;
  api.m = &m;
  api.token = uid();
  inst->url = std::string(kPagePrefix) + api.token;
  api.closeApp = [raw = inst.get()] { raw->closeApp(); };
  api.notify = trayNotify;
  api.refresh = trayRefresh;
  inst->http.setRouter(apiRouter(api));

  // The browser is sent to these files: a command line, which other
  // accounts can read, never holds the token.
  const std::string openPage = dataFilePath(dir, DataFile::kOpenPage);
  const std::string openErrorsPage = dataFilePath(dir, DataFile::kOpenErrorsPage);
  s = writeOpenPage(env, openPage, inst->url);
  if (s.ok()) s = writeOpenPage(env, openErrorsPage, inst->url + "&view=errors");
  if (!s.ok()) return s;
  inst->openUrl = dataFileUrl(openPage);
  inst->openErrorsUrl = dataFileUrl(openErrorsPage);
  const std::string session = dataFilePath(dir, DataFile::kSession);
  s = saveJSON(env, session, sessionText(inst->url));
  if (!s.ok()) return s;

  std::thread serving([inst] { (void)inst->finished.tryPush(inst->http.serve()); });
  const TrayFeed feed{api.refresh, api.notify};
  std::jthread refresher(
      [inst, feed](std::stop_token stop) { feedTray(*inst->m, feed, kTrayRefreshPeriod, stop); });
  m.StartAll();

  TrayHooks hooks;
  hooks.open = [inst] { browser(inst->openUrl).ignore(); };
  hooks.errors = [inst] { browser(inst->openErrorsUrl).ignore(); };
  hooks.quit = [inst] { inst->closeApp(); };
  hooks.endSession = [inst] {
    inst->sessionEnding.store(true);
    inst->closeApp();
    inst->stopped.waitFor(kEndSessionLimit);
  };
  hooks.stats = [inst] { return inst->m->Stats(); };
  hooks.language = [inst] { return inst->m->Language(); };
  std::thread tray([inst, hooks = std::move(hooks)] {
    runTray(hooks, inst->ready);
    inst->trayEnd.raise();
  });

  Status trayStatus = waitReady(inst->ready);
  if (trayStatus.ok()) {
    api.trayOK.store(true);
    api.refresh();
    previousSessionNotice(m, feed);
  } else {
    warn(m, EventCode::kTrayUnavailable, trayStatus.message());
  }

  s = browser(inst->openUrl);
  if (!s.ok()) warn(m, EventCode::kBrowserUnavailable, s.message());

  inst->closing.wait();

  refresher.request_stop();
  bool workersEnded = true;
  const auto stopJobs = [&](std::chrono::milliseconds limit) {
    workersEnded = m.StopAll(limit);
    m.saveCheckpoint();
    env->remove(session).ignore();
    env->remove(openPage).ignore();
    env->remove(openErrorsPage).ignore();
    inst->stopped.raise();
  };
  if (inst->sessionEnding.load()) {
    // The session ends and the process may be ended at any moment: the Jobs
    // stop first (a cancelled copy removes its temporary file) while the
    // tray's thread waits for them; the tray goes with the session.
    stopJobs(kEndSessionWorkersLimit);
    tray.detach();
    if (inst->http.shutdown(kEndSessionServerLimit)) {
      serving.join();
    } else {
      serving.detach();
    }
  } else {
    // The close signal has stopped the service's requests; the icon goes
    // first, so that nothing offers the program any more while it ends.
    stopTray();
    if (inst->trayEnd.waitFor(kTrayEndLimit)) {
      tray.join();
    } else {
      tray.detach();
    }
    if (inst->http.shutdown(kServerShutdownLimit)) {
      serving.join();
    } else {
      serving.detach();  // holds inst until its connections end
    }
    stopJobs(kWorkersStopLimit);
  }
  refresher.join();
  // A worker still held by a share uses the Manager, whose end would wait
  // for it: the Manager is left to the end of the process. The data folder's
  // lock goes with inst, so that a new start can follow at once.
  if (!workersEnded) (void)inst->m.release();

  // Ending after shutdown() is the orderly way and reports ok; an error here
  // is one the listener met by itself.
  std::optional<Status> end = inst->finished.tryPop();
  if (end && !end->ok()) return *end;
  return Status();
}

void reportFatal(const std::string& message) {
  const std::string dir = profile();
  Env* env = Env::Default();
  // A refused data folder, or none, gets no error.txt: the message is shown
  // (printed on POSIX) and nothing else.
  if (!dir.empty() && env->createDirs(dir, kPrivateDir).ok() && checkDataFolder(dir).ok()) {
    env->writeFileSynced(dataFilePath(dir, DataFile::kError), WriteMode::kTruncate, kPrivateFile,
                         message)
        .ignore();
  }
  showFatal(message);
}

}  // namespace brantel
