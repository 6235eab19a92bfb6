#pragma once
// An in-process service on an ephemeral loopback port, with a Manager on a
// temporary folder and the tray replaced by recorders.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "service/http_client.h"
#include "service/routes.h"
#include "service/server.h"
#include "tests/support/test_support.h"

namespace brantel::testing {

inline const std::string kToken = "0123456789abcdef0123456789abcdef";

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  size_t headerCount(const std::string& name) const { return headers.count(name); }
};

// One request; by default a GET that passes the guard.
struct Send {
  std::string method = "GET";
  std::string path = "/api/status";
  std::vector<std::string> hosts = {"127.0.0.1:17682"};
  std::optional<std::string> token = kToken;  // X-App-Token
  std::optional<std::string> origin;          // Origin; POST() sets it
  std::optional<std::string> body;
  httplib::Headers extra;
  bool chunked = false;  // send the body with chunked transfer coding
};

inline Send POST(std::string path, std::optional<std::string> body = std::nullopt) {
  Send s;
  s.method = "POST";
  s.path = std::move(path);
  s.origin = "http://127.0.0.1:17682";
  s.body = std::move(body);
  return s;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Manager::NewManager(dir.at("data"), &m).ok());
    api.m = m.get();
    api.token = kToken;
    api.clock = &clock;
    api.closeApp = [this] { closed++; };
    api.notify = [this](const Signal& s) {
      std::lock_guard lock(mu);
      notified.push_back(s);
      return notifyResult.load();
    };
    api.refresh = [this] { refreshed++; };
    http = std::make_unique<HttpService>();
    http->setRouter(apiRouter(api));
    port = http->listenAny("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { served = http->serve(); });
  }

  void TearDown() override {
    EXPECT_TRUE(http->shutdown(std::chrono::seconds(20)));
    serving.join();
    EXPECT_TRUE(served.ok()) << served.message();
    http.reset();
    m.reset();
  }

  std::unique_ptr<HttpClient> client() {
    auto cli = std::make_unique<HttpClient>("127.0.0.1", port);
    cli->setTimeouts(std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30));
    return cli;
  }

  Answer send(const Send& s) { return send(*client(), s); }

  Answer send(HttpClient& cli, const Send& s) {
    ClientRequest req;
    req.method = s.method;
    req.path = s.path;
    for (const auto& h : s.hosts) req.headers.emplace("Host", h);
    if (s.token) req.headers.emplace("X-App-Token", *s.token);
    if (s.origin) req.headers.emplace("Origin", *s.origin);
    for (const auto& h : s.extra) req.headers.insert(h);
    if (s.body) {
      req.body = *s.body;
      req.headers.emplace("Content-Type", "application/json");
    }
    req.chunked = s.chunked;
    Answer a;
    ClientAnswer got;
    if (!cli.send(req, &got).ok()) return a;
    a.status = got.status;
    a.body = std::move(got.body);
    a.headers = std::move(got.headers);
    return a;
  }

  Answer get(const std::string& path) {
    Send s;
    s.path = path;
    return send(s);
  }
  Answer post(const std::string& path, std::optional<std::string> body) {
    return send(POST(path, std::move(body)));
  }

  std::vector<Signal> notifications() {
    std::lock_guard lock(mu);
    return notified;
  }

  TempDir dir;
  FakeClock clock;
  std::unique_ptr<Manager> m;
  Api api;
  std::unique_ptr<HttpService> http;
  int port = 0;
  std::thread serving;
  Status served;

  std::atomic<int> closed{0};
  std::atomic<int> refreshed{0};
  std::atomic<bool> notifyResult{true};
  std::mutex mu;
  std::vector<Signal> notified;  // guarded by mu
};

}  // namespace brantel::testing
