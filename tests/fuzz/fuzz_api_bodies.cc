// Sends arbitrary bodies to every POST route through the router, past the
// guard. Every answer must be one of the statuses the routes give; nothing
// may crash or hang. The Manager works in a scratch folder behind an Env that
// refuses changes anywhere else, and its clock never ticks, so Jobs that get
// saved never scan.
#include <cstdlib>
#include <set>

#include "core/manager.h"
#include "service/http.h"
#include "service/routes.h"
#include "tests/fuzz/sandbox.h"

namespace {

using namespace brantel;

class FrozenClock : public Clock {
 public:
  TimePoint now() override { return TimePoint(std::chrono::seconds(1772366400)); }
  SteadyPoint steadyNow() override { return SteadyPoint(std::chrono::seconds(1000)); }
  bool waitUntil(SteadyPoint, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
};

class StringBody : public RequestBody {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Status read(size_t ceiling, std::string* out) override {
    if (s_.size() > ceiling) return Status::Error("http: request body too large");
    *out = s_;
    return Status();
  }

 private:
  std::string s_;
};

struct World {
  fuzzing::SandboxEnv env{fuzzing::scratchFolder()};
  FrozenClock clock;
  std::unique_ptr<Manager> m;
  Api api;
  Router router;

  World() {
    Manager::Options options;
    options.env = &env;
    options.clock = &clock;
    if (!Manager::NewManager(fuzzing::scratchFolder() + "/api", &m, options).ok()) abort();
    api.m = m.get();
    api.token = "0123456789abcdef0123456789abcdef";
    api.clock = &clock;
    api.closeApp = [] {};
    api.notify = [](const Signal&) { return false; };
    api.refresh = [] {};
    router = apiRouter(api);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  static const char* const kRoutes[] = {"/api/language",  "/api/jobs",   "/api/delete",
                                        "/api/check",     "/api/alerts", "/api/resolve",
                                        "/api/testalert", "/api/quit"};
  if (size == 0) return 0;
  httplib::Request req;
  req.method = "POST";
  req.path = kRoutes[data[0] % 8];
  req.target = req.path;
  req.headers.emplace("Host", "127.0.0.1:17682");
  req.headers.emplace("X-App-Token", w.api.token);
  req.headers.emplace("Origin", "http://127.0.0.1:17682");
  httplib::Response res;
  StringBody body(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  w.router.serve(req, res, body);
  static const std::set<int> kAllowed = {200, 400, 429, 503};
  if (!kAllowed.count(res.status)) abort();
  if (res.status != 200 && (res.body.empty() || res.body.back() != '\n')) abort();
  // Keep the Job list small: saved Jobs are removed again.
  if (w.m->Jobs().size() > 20) {
    for (const Job& j : w.m->Jobs()) (void)w.m->DeleteJob(j.ID);
  }
  return 0;
}
