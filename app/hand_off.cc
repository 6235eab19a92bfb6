#include "app/hand_off.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "app/instance_lock.h"
#include "app/once_signal.h"
#include "app/page_files.h"
#include "core/data_folder.h"
#include "core/records_json.h"
#include "platform/env.h"
#include "service/http.h"
#include "service/http_client.h"

namespace brantel {

namespace {

using namespace std::chrono_literals;

constexpr auto kHandOffLimit = 2s;
constexpr size_t kHandOffMaxBody = 2 * 1024 * 1024;
// The interface page carries this marker; other programs on the port do not.
constexpr std::string_view kPageMarker = "id=\"appTitle\"";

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

bool listenerIsUsers(const PortListener& l, const std::string& dataDir) {
  switch (l.holder) {
    case PortHolder::kUser:
      return true;
    case PortHolder::kUnknown:
      return lockHeld(dataFilePath(dataDir, DataFile::kLock));
    default:
      return false;
  }
}

Status foreignListener(const PortListener& listener) {
  std::string text = "port 17682 is used by another program or another user's session";
  if (!listener.detail.empty()) text += ": " + listener.detail;
  return Status::Error(text);
}

Status handOff(const std::string& dataDir, const Status& listenError) {
  const Status busy =
      Status::Error("port 17682 busy; close the previous instance: " + listenError.message());
  // Another account's program on the port, answering with a page that looks
  // like ours, would otherwise get the token and be shown as the interface.
  const PortListener listener = portListener(kListenPort);
  if (listener.holder == PortHolder::kNone) return busy;  // it has gone meanwhile
  Status checked = checkDataFolder(dataDir);
  if (!checked.ok()) return checked;
  if (!listenerIsUsers(listener, dataDir)) return foreignListener(listener);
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

}  // namespace brantel
