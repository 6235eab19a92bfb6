#include "app/app.h"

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
constexpr auto kTrayEndLimit = 3s;
constexpr auto kHandOffLimit = 2s;
constexpr size_t kHandOffMaxBody = 2 * 1024 * 1024;
// The interface page carries this marker; other programs on the port do not.
constexpr std::string_view kPageMarker = "id=\"appTitle\"";

// What the tasks of one run share. Every thread holds it through a
// shared_ptr, so a thread that the shutdown abandons never outlives it.
// Members are destroyed in reverse order: the service (whose handlers use
// api) before api, api before the Manager.
struct Instance {
  std::unique_ptr<Manager> m;
  std::string url;
  Api api;
  OnceSignal closing;
  OnceSignal trayEnd;
  BoundedQueue<Status> finished{1};
  BoundedQueue<Status> ready{1};
  HttpService http;
};

void warn(Manager& m, EventCode code, const std::string& message) {
  Event e;
  e.Status = kWarning;
  e.Code = codeName(code);
  e.Message = message;
  m.addEvent(std::move(e));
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
  return browser(url);
}

Status run() {
  auto inst = std::make_shared<Instance>();
  Status s = inst->http.listen(kListenHost, kListenPort);
  if (!s.ok()) return handOff(profile(), s);

  // From here on an early return closes the listener with inst.
  s = Manager::NewManager(profile(), &inst->m);
  if (!s.ok()) return s;
  Manager& m = *inst->m;

  Api& api = inst->api;
  api.m = &m;
  api.token = uid();
  inst->url = std::string(kPagePrefix) + api.token;
  api.closeApp = [raw = inst.get()] { raw->closing.raise(); };
  api.notify = trayNotify;
  api.refresh = trayRefresh;
  inst->http.setRouter(apiRouter(api));

  const std::string session = dataFilePath(m.data(), DataFile::kSession);
  s = saveJSON(m.env(), session, sessionText(inst->url));
  if (!s.ok()) return s;

  std::thread serving([inst] { (void)inst->finished.tryPush(inst->http.serve()); });
  const TrayFeed feed{api.refresh, api.notify};
  std::jthread refresher(
      [inst, feed](std::stop_token stop) { feedTray(*inst->m, feed, kTrayRefreshPeriod, stop); });
  m.StartAll();

  TrayHooks hooks;
  hooks.open = [inst] { browser(inst->url).ignore(); };
  hooks.errors = [inst] { browser(inst->url + "&view=errors").ignore(); };
  hooks.quit = [inst] { inst->closing.raise(); };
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

  s = browser(inst->url);
  if (!s.ok()) warn(m, EventCode::kBrowserUnavailable, s.message());

  inst->closing.wait();

  refresher.request_stop();
  if (inst->http.shutdown(kServerShutdownLimit)) {
    serving.join();
  } else {
    serving.detach();  // holds inst until its connections end
  }
  stopTray();
  if (inst->trayEnd.waitFor(kTrayEndLimit)) {
    tray.join();
  } else {
    tray.detach();
  }
  m.StopAll();
  m.env()->remove(session).ignore();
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
