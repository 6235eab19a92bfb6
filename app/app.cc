#include "app/app.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "app/tray_feed.h"
#include "core/data_folder.h"
#include "core/manager.h"
#include "core/records_json.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "platform/system.h"
#include "service/http_client.h"
#include "service/routes.h"
#include "service/server.h"
#include "tray/tray.h"

namespace brantel {

void OnceSignal::raise() {
  {
    MutexLock lock(&mu_);
    raised_ = true;
  }
  cv_.notifyAll();
}

void OnceSignal::wait() const {
  MutexLock lock(&mu_);
  while (!raised_) cv_.wait(&mu_);
}

bool OnceSignal::waitFor(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(&mu_);
  while (!raised_ && cv_.waitUntil(&mu_, deadline)) {
  }
  return raised_;
}

Status browser(const std::string& url) { return openBrowser(url); }

namespace {

using namespace std::chrono_literals;

constexpr auto kServerShutdownLimit = 5s;
// At the end of the session: how long the window thread holds the end back
// while the Jobs stop, and how long open connections then get. Windows
// waits about 5 s before it offers the user to end the program anyway.
constexpr auto kEndSessionLimit = 4s;
constexpr auto kEndSessionServerLimit = 500ms;
constexpr auto kTrayEndLimit = 3s;
constexpr auto kHandOffLimit = 2s;
constexpr size_t kHandOffMaxBody = 2 * 1024 * 1024;
// The interface page carries this marker; other programs on the port do not.
constexpr std::string_view kPageMarker = "id=\"appTitle\"";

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

// Writes the page that forwards to url at path, owner-only, replacing it in
// one step.
Status writeOpenPage(Env* env, const std::string& path, const std::string& url) {
  return saveJSON(env, path, openPageHtml(url));
}

// The file: URL of a file of the data folder.
std::string dataFileUrl(const std::string& path) {
  std::string abs = path;
  absolutePath(path, &abs).ignore();
  return fileUrl(abs);
}

std::string sessionText(const std::string& url) {
  JsonWriter w(true);
  w.beginObject();
  w.member("url", url);
  w.endObject();
  return w.take();
}

Status waitReady(BoundedQueue<Status>& ready) {
  for (;;) {
    if (std::optional<Status> s = ready.popFor(std::stop_token(), std::chrono::hours(1))) {
      return *s;
    }
  }
}

// GETs url from the service address within kHandOffLimit for the whole
// exchange. Fills the status (0 without an answer) and at most
// kHandOffMaxBody bytes of the body; a failure part-way keeps what came.
void fetchPage(const std::string& url, int* status, std::string* body) {
  HttpClient cli(kListenHost, kListenPort);
  cli.setTimeouts(kHandOffLimit, kHandOffLimit, kHandOffLimit);
  const auto deadline = std::chrono::steady_clock::now() + kHandOffLimit;

  // Socket time limits bound each step; this bounds the whole exchange.
  OnceSignal done;
  std::thread watchdog([&] {
    if (!done.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()))) {
      cli.stop();
    }
  });

  // A failure part-way keeps the status and what was read.
  cli.get(
         url.substr(kServiceOrigin.size()), [&](int s) { *status = s; },
         [&](const char* data, size_t n) {
           body->append(data, std::min(n, kHandOffMaxBody - body->size()));
           return body->size() < kHandOffMaxBody && std::chrono::steady_clock::now() < deadline;
         })
      .ignore();

  done.raise();
  watchdog.join();
}

}  // namespace

Status handOff(const std::string& dataDir, const Status& listenError) {
  const Status busy =
      Status::Error("port 17682 busy; close the previous instance: " + listenError.message());
  std::string text;
  if (!Env::Default()->readFile(dataFilePath(dataDir, DataFile::kSession), &text).ok()) return busy;
  nlohmann::json v;
  if (!parseJsonDocument(text, &v).ok() || !v.is_object()) return busy;
  std::string url;
  if (!getMember(v, "url", &url).ok() || url.compare(0, kPagePrefix.size(), kPagePrefix) != 0) {
    return busy;
  }
  int status = 0;
  std::string body;
  fetchPage(url, &status, &body);
  if (status != 200 || body.find(kPageMarker) == std::string::npos) return busy;
  // The running instance wrote the page that forwards to its address when
  // it started; the address itself is never handed to the launcher.
  const std::string page = dataFilePath(dataDir, DataFile::kOpenPage);
  std::string written;
  Env* env = Env::Default();
  if (!env->readFile(page, &written).ok() || written != openPageHtml(url)) {
    Status s = writeOpenPage(env, page, url);
    if (!s.ok()) return s;
  }
  return browser(dataFileUrl(page));
}

std::string openPageHtml(const std::string& url) {
  const std::string to = htmlEscape(url);
  return "<!doctype html>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         to +
         "\">\n"
         "<title>Brantel</title>\n"
         "<a href=\"" +
         to + "\">Brantel</a>\n";
}

std::string fileUrl(std::string_view absolutePath, PathStyle style) {
  std::string path(absolutePath);
  std::string url = "file://";
  if (style == PathStyle::kWindows) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    // "C:/x" takes a third slash; a share "//server/x" names its host.
    if (path.compare(0, 2, "//") == 0) {
      path.erase(0, 2);
    } else {
      url.push_back('/');
    }
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-._~/:").find(ch) != std::string_view::npos) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

Status lockDataFolder(const std::string& dir, Clock* clock, std::chrono::milliseconds wait,
                      std::unique_ptr<FileLock>* out) {
  Status s = Env::Default()->createDirs(dir, kPrivateDir);
  if (!s.ok()) return s;
  const std::string path = dataFilePath(dir, DataFile::kLock);
  const SteadyPoint deadline = clock->steadyNow() + wait;
  for (;;) {
    bool busy = false;
    s = FileLock::acquire(path, out, &busy);
    if (s.ok() || !busy) return s;
    // Another instance holds the folder: one that is ending lets go soon.
    const SteadyPoint now = clock->steadyNow();
    if (now >= deadline) {
      return Status::Error("data folder busy; close the previous instance: " + s.message());
    }
    clock->waitUntil(std::min<SteadyPoint>(now + std::chrono::milliseconds(100), deadline),
                     std::stop_token());
  }
}

Status run() {
  ServiceOptions options;
  // Slow clients must not take the files that the Jobs and the log need:
  // the limit goes as high as the system allows, and connections stay well
  // below it.
  options.maxConnections = connectionLimitFor(raiseOpenFileLimit());
  auto inst = std::make_shared<Instance>(std::move(options));
  Status s = inst->http.listen(kListenHost, kListenPort);
  if (!s.ok()) return handOff(profile(), s);

  // From here on an early return closes the listener with inst. The lock
  // stays until the process ends, so that no other instance works on the
  // folder before this one has finished.
  const std::string dir = profile();
  Env* const env = Env::Default();
  s = lockDataFolder(dir, Clock::Real(), kLockWait, &inst->lock);
  if (!s.ok()) return s;
  s = Manager::NewManager(dir, &inst->m);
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
  const auto stopJobs = [&] {
    m.StopAll();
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
    stopJobs();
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
    stopJobs();
  }
  refresher.join();

  // Ending after shutdown() is the orderly way and reports ok; an error here
  // is one the listener met by itself.
  std::optional<Status> end = inst->finished.tryPop();
  if (end && !end->ok()) return *end;
  return Status();
}

void reportFatal(const std::string& message) {
  const std::string dir = profile();
  Env* env = Env::Default();
  env->createDirs(dir, kPrivateDir).ignore();
  env->writeFileSynced(dataFilePath(dir, DataFile::kError), WriteMode::kTruncate, kPrivateFile,
                       message)
      .ignore();
  showFatal(message);
}

}  // namespace brantel
