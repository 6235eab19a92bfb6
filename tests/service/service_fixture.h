#pragma once
// An in-process service on an ephemeral loopback port, with a Manager on a
// temporary folder and the tray replaced by recorders.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/manager.h"
#include "service/http_client.h"
#include "service/routes.h"
#include "service/server.h"
#include "service/socket_io.h"
#include "tests/support/fixtures.h"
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

// One client connection, spoken to byte by byte.
class Raw {
 public:
  explicit Raw(int port) : sock_(connectTo("127.0.0.1", port)) {}
  ~Raw() {
    if (sock_ != INVALID_SOCKET) closeSocket(sock_);
  }
  bool connected() const { return sock_ != INVALID_SOCKET; }

  void send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long long n = sendSome(sock_, data.data() + done, data.size() - done);
      if (n < 0) return;
      if (n == 0 && waitSocket(sock_, true, std::chrono::seconds(10)) != SocketWait::kReady) {
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  // Reads until text has arrived times times in all; false when the server
  // closed, or was silent for 10 s, first.
  bool receiveUntil(const std::string& text, int times = 1) {
    while (count(text) < times) {
      if (!readSome(std::chrono::seconds(10))) return false;
    }
    return true;
  }

  // Reads until done() holds; false when the server closed, or was silent
  // for 10 s, first.
  template <typename F>
  bool receiveUntilThat(F done) {
    while (!done()) {
      if (!readSome(std::chrono::seconds(10))) return false;
    }
    return true;
  }

  // Reads until a whole answer (header and the body its Content-Length
  // declares) has arrived; false when the server closed, or was silent for
  // 10 s, first.
  bool receiveAnswer();

  // Whether the server ends the connection within limit (whatever it sent
  // before is kept in got()).
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      readSome(left);
    }
    return true;
  }

  // Whether the connection stays open, without a byte from the server,
  // for a while.
  bool quietFor(std::chrono::milliseconds d) {
    size_t before = got_.size();
    readSome(d);
    return !ended_ && got_.size() == before;
  }

  const std::string& got() const { return got_; }

 private:
  int count(const std::string& text) const {
    int n = 0;
    for (size_t at = got_.find(text); at != std::string::npos; at = got_.find(text, at + 1)) n++;
    return n;
  }

  bool readSome(std::chrono::milliseconds limit) {
    if (ended_) return false;
    if (waitSocket(sock_, false, limit) != SocketWait::kReady) return false;
    char buf[65536];
    long long n = receiveSome(sock_, buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  socket_t sock_;
  std::string got_;
  bool ended_ = false;
};

// An answer as it came over the connection, taken apart: the status line,
// the header fields as sent (names as written), and the body by its
// Content-Length. complete tells whether the header ended and the body had
// the declared length.
struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
};

RawAnswer parseAnswer(const std::string& raw);

inline bool Raw::receiveAnswer() {
  while (!parseAnswer(got_).complete) {
    if (!readSome(std::chrono::seconds(10))) return false;
  }
  return true;
}

inline RawAnswer parseAnswer(const std::string& raw) {
  RawAnswer a;
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return a;
  a.status = std::atoi(raw.c_str() + 9);
  size_t line = raw.find("\r\n") + 2;
  while (line < end + 2) {
    size_t next = raw.find("\r\n", line);
    std::string field = raw.substr(line, next - line);
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      size_t v = field.find_first_not_of(' ', colon + 1);
      a.headers.emplace_back(field.substr(0, colon), v == std::string::npos ? "" : field.substr(v));
    }
    line = next + 2;
  }
  std::string length = a.header("Content-Length");
  if (length.empty()) return a;
  size_t n = std::stoul(length);
  a.body = raw.substr(end + 4, n);
  a.complete = a.body.size() == n;
  return a;
}

class ServiceTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_NE(m, nullptr);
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
    ManagerTest::TearDown();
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
