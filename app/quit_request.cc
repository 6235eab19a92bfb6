#include "app/quit_request.h"

#include <algorithm>

#include "app/hand_off.h"
#include "app/instance_lock.h"
#include "core/data_folder.h"
#include "core/records_json.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/path.h"
#include "platform/system.h"
#include "service/http_client.h"

namespace brantel {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 5s;  // connecting, and each read and write of the request
constexpr auto kProbeLimit = 1s;

ClientRequest guardedRequest(const std::string& method, const std::string& path) {
  ClientRequest req;
  req.method = method;
  req.path = path;
  req.headers.emplace("Host", std::string(kServiceHost));
  return req;
}

// Whether anything answers an HTTP request on the port. A refused
// connection, the listener's usual state once an instance has begun its
// shutdown, answers no.
bool portAnswers(int port) {
  HttpClient cli(kListenHost, port);
  cli.setTimeouts(kProbeLimit, kProbeLimit, kProbeLimit);
  ClientAnswer answer;
  return cli.send(guardedRequest("GET", "/api/status"), &answer).ok();
}

bool fileExists(const std::string& path) {
  FileInfo info;
  return !Env::Default()->stat(path, &info).isNotFound();
}

// The token of the page address in session.json.
Status sessionToken(const std::string& path, std::string* token) {
  std::string text;
  Status s = Env::Default()->readFile(path, &text);
  if (!s.ok()) return s;
  nlohmann::json v;
  std::string url;
  if (!parseJsonDocument(text, &v).ok() || !v.is_object() || !getMember(v, "url", &url).ok() ||
      url.compare(0, kPagePrefix.size(), kPagePrefix) != 0 || url.size() == kPagePrefix.size()) {
    return Status::Error(path + " holds no page address");
  }
  *token = url.substr(kPagePrefix.size());
  return Status();
}

}  // namespace

Status requestQuit(const QuitOptions& o, QuitOutcome* outcome) {
  const std::string session = dataFilePath(o.dataDir, DataFile::kSession);
  const std::string lock = dataFilePath(o.dataDir, DataFile::kLock);
  const SteadyPoint deadline = o.clock->steadyNow() + o.limit;
  bool asked = false;
  bool waited = false;  // for an instance that held the folder without serving
  for (;;) {
    if (!asked) {
      std::string token;
      Status s = sessionToken(session, &token);
      // The token goes only to a listener of this user; with none at all
      // the request would find no one.
      const PortListener listener = s.ok() ? o.listenerOf(o.port) : PortListener();
      if (s.ok() && listener.holder != PortHolder::kNone && !listenerIsUsers(listener, o.dataDir)) {
        return foreignListener(listener);
      }
      if (s.ok()) {
        ClientRequest req = guardedRequest("POST", "/api/quit");
        req.headers.emplace("X-App-Token", token);
        req.headers.emplace("Origin", std::string(kServiceOrigin));
        req.body = "";
        HttpClient cli(kListenHost, o.port);
        cli.setTimeouts(kRequestLimit, kRequestLimit, kRequestLimit);
        ClientAnswer answer;
        if (listener.holder != PortHolder::kNone && cli.send(req, &answer).ok()) {
          if (answer.status != 200) {
            std::string why = answer.body;
            while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
            return Status::Error("the running instance refused to quit: " +
                                 std::to_string(answer.status) + " " + why);
          }
          asked = true;
        } else if (!lockHeld(lock)) {
          // No answer and no instance on the folder: session.json is a
          // crashed instance's.
          *outcome = QuitOutcome::kNotRunning;
          return Status();
        } else {
          waited = true;  // no answer, but an instance holds the folder: it is ending
        }
      } else if (!lockHeld(lock)) {
        if (!portAnswers(o.port)) {
          *outcome = waited ? QuitOutcome::kEnded : QuitOutcome::kNotRunning;
          return Status();
        }
        if (s.isNotFound()) {
          return Status::Error("port 17682 answers, but " + session + " is missing");
        }
        return s;
      } else {
        // An instance holds the folder without a page address: it is
        // starting (its session.json comes next) or ending.
        waited = true;
      }
    }

    // An instance removes session.json as the last step of its shutdown, and
    // the system lets go of its lock when the process has ended.
    if (!lockHeld(lock) && !fileExists(session) && !portAnswers(o.port)) {
      *outcome = QuitOutcome::kEnded;
      return Status();
    }
    const SteadyPoint now = o.clock->steadyNow();
    if (now >= deadline) {
      return Status::Error("the running instance has not ended within " +
                           std::to_string(o.limit.count() / 1000) + " s");
    }
    o.clock->waitUntil(std::min<SteadyPoint>(now + o.poll, deadline), std::stop_token());
  }
}

int quitMain() {
  QuitOptions o;
  o.dataDir = profile();
  Status s = o.dataDir.empty() ? noDataFolder() : checkDataFolder(o.dataDir);
  QuitOutcome outcome;
  if (s.ok()) s = requestQuit(o, &outcome);
  if (!s.ok()) {
    writeStderr("brantel " + std::string(kQuitSwitch) + ": " + s.message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace brantel
