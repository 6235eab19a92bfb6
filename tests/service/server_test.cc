// The server's connection handling through real loopback sockets: the time
// limits (on a clock the test moves), the connection cap, threads that
// cannot be started, and stopping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/server.h"
#include "service/socket_io.h"
#include "tests/service/service_fixture.h"

namespace brantel {
namespace {

using namespace std::chrono_literals;
using testing::parseAnswer;
using testing::Raw;
using testing::RawAnswer;

// A steady clock that moves only when the test moves it.
class ManualTime {
 public:
  SteadyTime now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  const SteadyTime base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

std::string request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:17682\r\n\r\n";
}

// A POST that announces a body of length bytes and sends the first sent of them.
std::string post(const std::string& path, size_t length, size_t sent) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1:17682\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(sent, 'b');
}

constexpr size_t kBig = 64 * 1024 * 1024;

// A service with two routes: "/" answers "hello" at once, "/wait" holds its
// request until the test lets it go.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServiceOptions o = {}) {
    o.limits.now = [this] { return time.now(); };
    o.limits.slice = 5ms;
    Router r;
    r.add("/", [](Call& c) {
      c.res.status = 200;
      c.res.body = "hello";
    });
    // More than the sockets of both ends hold, so that a client that does
    // not read keeps the answer waiting.
    r.add("/big", [](Call& c) {
      c.res.status = 200;
      c.res.body.assign(kBig, 'x');
    });
    // Refuses without reading the body.
    r.add("/refuse", [](Call& c) {
      c.res.status = 403;
      c.res.body = "no";
    });
    r.add("/wait", [this](Call& c) {
      std::unique_lock lock(mu);
      entered++;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      c.res.status = 200;
      c.res.body = "done";
    });
    http = std::make_unique<HttpService>(std::move(o));
    http->setRouter(std::move(r));
    port = http->listenAny("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { served = http->serve(); });
    // The first request sets up cpp-httplib's parser tables, inside the
    // library, where ThreadSanitizer cannot see that doing so is safe; later
    // requests may come at once.
    {
      Raw first(port);
      first.send(request("/"));
      ASSERT_TRUE(first.receiveUntil("hello"));
    }
    ASSERT_TRUE(waitOpen(0));
  }

  void TearDown() override {
    release();
    if (http) {
      EXPECT_TRUE(http->shutdown(20s));
      serving.join();
      EXPECT_TRUE(served.ok()) << served.message();
    }
  }

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  // Waits until the service holds n connections, or n waiting for a
  // request (the service has then read the clock for their limits).
  bool waitOpen(size_t n) {
    return eventually([&] { return http->openConnections() == n; });
  }
  bool waitWaiting(size_t n) {
    return eventually([&] { return http->waitingConnections() == n; });
  }
  bool waitStalls(uint64_t n) {
    return eventually([&] { return http->stalledAnswers() >= n; });
  }
  // Whether condition holds all through a short while.
  template <typename F>
  static bool holds(F condition) {
    const auto end = std::chrono::steady_clock::now() + 30ms;
    while (std::chrono::steady_clock::now() < end) {
      if (!condition()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  template <typename F>
  static bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  ManualTime time;
  std::unique_ptr<HttpService> http;
  int port = 0;
  std::thread serving;
  Status served;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;        // guarded by mu
  bool released = false;  // guarded by mu
};

TEST_F(ServerTest, RequestHeaderIsDueFiveSecondsAfterTheConnectionHoweverItTrickles) {
  start();
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:17682\r\nX-Slow: abcdef";
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a byte a second" : "nothing sent");
    Raw c(port);
    ASSERT_TRUE(waitWaiting(1));
    for (size_t second = 0; second < 5; second++) {
      // Every read gets a byte well within the read limit.
      if (trickle) c.send(head.substr(second, 1));
      EXPECT_TRUE(c.quietFor(30ms)) << "closed after " << second << " s";
      time.advance(1s);
    }
    EXPECT_TRUE(c.closedWithin(10s));
    EXPECT_EQ(c.got(), "");
    ASSERT_TRUE(waitOpen(0));
  }
}

TEST_F(ServerTest, KeptAliveConnectionIsClosedAfterFiveIdleSeconds) {
  start();
  Raw c(port);
  c.send(request("/"));
  ASSERT_TRUE(c.receiveUntil("hello"));
  EXPECT_NE(c.got().find("Keep-Alive: timeout=5"), std::string::npos) << c.got();
  ASSERT_TRUE(waitWaiting(1));
  time.advance(4s);
  EXPECT_TRUE(c.quietFor(30ms));
  // A request within the limit is served, and the idle time starts again.
  c.send(request("/"));
  ASSERT_TRUE(c.receiveUntil("hello", 2));
  ASSERT_TRUE(waitWaiting(1));
  time.advance(4s);
  EXPECT_TRUE(c.quietFor(30ms));
  time.advance(1s);
  EXPECT_TRUE(c.closedWithin(10s));
}

// The write limit is on progress: each time the client reads, the answer
// has five more seconds; when it stops reading, the connection ends.
TEST_F(ServerTest, AnAnswerTakesAsLongAsItMovesAndEndsFiveSecondsAfterItStalls) {
  start();
  Raw c(port);
  c.send(request("/big"));
  ASSERT_TRUE(waitStalls(1));
  for (uint64_t read = 1; read <= 4; read++) {
    SCOPED_TRACE(read);
    time.advance(4s);
    EXPECT_TRUE(holds([&] { return http->openConnections() == 1; }));
    // Reads until the answer has moved on and stalled again.
    ASSERT_TRUE(c.receiveUntilThat([&] { return http->stalledAnswers() > read; }));
  }
  // 16 s in all; now the client stops reading.
  time.advance(4s);
  EXPECT_TRUE(holds([&] { return http->openConnections() == 1; }));
  time.advance(1s);
  EXPECT_TRUE(waitOpen(0));
  EXPECT_LT(c.got().size(), kBig);
}

TEST_F(ServerTest, AtTheCapAConnectionWhoseAnswerIsStuckGivesWay) {
  ServiceOptions o;
  o.maxConnections = 2;
  start(o);
  Raw busy(port);
  busy.send(request("/wait"));
  ASSERT_TRUE(waitEntered(1));
  Raw stuck(port);
  stuck.send(request("/big"));
  ASSERT_TRUE(waitStalls(1));
  ASSERT_TRUE(waitWaiting(1));

  // The clock stands still: only the eviction ends the stuck one.
  Raw next(port);
  next.send(request("/"));
  EXPECT_TRUE(next.receiveUntil("hello"));
  EXPECT_TRUE(stuck.closedWithin(10s));
  EXPECT_LT(stuck.got().size(), kBig);
  release();
  EXPECT_TRUE(busy.receiveUntil("done"));
}

// A body that its route does not read is not waited for: what has arrived
// by the answer is taken and the connection carries on; otherwise it ends
// after the answer, lingering briefly, and evictably, for what the client
// still sends.
TEST_F(ServerTest, AnUnreadBodyIsTakenOnlyAsFarAsItHasArrived) {
  start();
  {
    SCOPED_TRACE("whole body sent");
    Raw c(port);
    c.send(post("/refuse", 100, 100));
    ASSERT_TRUE(c.receiveAnswer());
    RawAnswer a = parseAnswer(c.got());
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.header("Connection"), "");
    c.send(request("/"));
    EXPECT_TRUE(c.receiveUntil("hello"));
  }
  ASSERT_TRUE(waitOpen(0));
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "the rest trickles in" : "the rest never comes");
    Raw c(port);
    // The clock stands still: the answer does not wait for the body.
    c.send(post("/refuse", 100000, 10));
    ASSERT_TRUE(c.receiveAnswer());
    RawAnswer a = parseAnswer(c.got());
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(10s));  // the end of the stream, after the answer
    ASSERT_TRUE(waitWaiting(1));       // lingering, may be evicted
    if (trickle) {
      // A byte every 200 ms keeps the linger going, for a second at most.
      for (int i = 0; i < 4; i++) {
        c.send("b");
        time.advance(200ms);
        EXPECT_TRUE(holds([&] { return http->openConnections() == 1; })) << i;
      }
      c.send("b");
      time.advance(200ms);
    } else {
      time.advance(200ms);
      EXPECT_TRUE(holds([&] { return http->openConnections() == 1; }));
      time.advance(50ms);
    }
    EXPECT_TRUE(waitOpen(0));
  }
}

TEST_F(ServerTest, AtTheCapANewConnectionTakesThePlaceOfTheOneWaitingLongest) {
  ServiceOptions o;
  o.maxConnections = 3;
  start(o);
  Raw oldest(port);
  ASSERT_TRUE(waitOpen(1));
  Raw idle(port);  // a kept-alive connection between two requests
  idle.send(request("/"));
  ASSERT_TRUE(idle.receiveUntil("hello"));
  Raw partial(port);
  partial.send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(waitOpen(3));

  Raw next(port);
  next.send(request("/"));
  EXPECT_TRUE(next.receiveUntil("hello"));
  EXPECT_TRUE(oldest.closedWithin(10s));
  EXPECT_TRUE(idle.quietFor(30ms));
  EXPECT_TRUE(partial.quietFor(30ms));
}

TEST_F(ServerTest, WhenEveryConnectionIsInTheMiddleOfARequestANewOneIsRefused) {
  ServiceOptions o;
  o.maxConnections = 2;
  start(o);
  Raw first(port), second(port);
  first.send(request("/wait"));
  second.send(request("/wait"));
  ASSERT_TRUE(waitEntered(2));

  Raw refused(port);
  EXPECT_TRUE(refused.closedWithin(10s));
  EXPECT_EQ(refused.got(), "");

  release();
  EXPECT_TRUE(first.receiveUntil("done"));
  EXPECT_TRUE(second.receiveUntil("done"));
  Raw after(port);
  after.send(request("/"));
  EXPECT_TRUE(after.receiveUntil("hello"));
}

// At the system's limit of threads, a new connection takes the thread of
// the one that has waited longest; when none waits, it is refused, and
// serving goes on.
TEST_F(ServerTest, AConnectionThatGetsNoThreadTakesAWaitingOnesOrIsRefused) {
  std::atomic<bool> failing{false};
  ServiceOptions o;
  o.startThread = [&failing](std::function<void()> fn) {
    return !failing.load() && ConnectionThreads::startDetached(std::move(fn));
  };
  start(o);
  Raw busy(port);
  busy.send(request("/wait"));
  ASSERT_TRUE(waitEntered(1));
  Raw idle(port);
  idle.send(request("/"));
  ASSERT_TRUE(idle.receiveUntil("hello"));
  ASSERT_TRUE(waitWaiting(1));

  failing = true;
  Raw next(port);
  next.send(request("/"));
  EXPECT_TRUE(next.receiveUntil("hello"));
  EXPECT_TRUE(idle.closedWithin(10s));
  ASSERT_TRUE(waitWaiting(1));  // next, between requests
  Raw after(port);
  after.send(request("/"));
  EXPECT_TRUE(after.receiveUntil("hello"));
  EXPECT_TRUE(next.closedWithin(10s));
  ASSERT_TRUE(waitWaiting(1));  // after, between requests

  // Every thread in the middle of a request, none to be had: refused.
  Raw second(port);
  second.send(request("/wait"));
  ASSERT_TRUE(waitEntered(2));
  ASSERT_TRUE(waitWaiting(0));
  Raw refused(port);
  refused.send(request("/"));
  EXPECT_TRUE(refused.closedWithin(10s));
  EXPECT_EQ(refused.got(), "");

  failing = false;
  Raw later(port);
  later.send(request("/"));
  EXPECT_TRUE(later.receiveUntil("hello"));
  release();
  EXPECT_TRUE(busy.receiveUntil("done"));
}

TEST_F(ServerTest, StoppingClosesWaitingConnectionsAtOnceAndServesNothingMore) {
  start();
  Raw idle(port);
  idle.send(request("/"));
  ASSERT_TRUE(idle.receiveUntil("hello"));
  Raw partial(port);
  partial.send("GET / HTTP/1.1\r\n");
  Raw stuck(port);  // its client does not read
  stuck.send(request("/big"));
  ASSERT_TRUE(waitStalls(1));
  Raw busy(port);
  // A second request waits behind the first on the same connection.
  busy.send(request("/wait") + request("/"));
  ASSERT_TRUE(waitEntered(1));
  ASSERT_TRUE(waitOpen(4));

  http->stopServing();
  // The clock stands still: nothing but the stop ends them.
  EXPECT_TRUE(idle.closedWithin(10s));
  EXPECT_TRUE(stuck.closedWithin(10s));
  EXPECT_LT(stuck.got().size(), kBig);
  EXPECT_TRUE(partial.closedWithin(10s));
  EXPECT_EQ(partial.got(), "");
  Raw late(port);
  EXPECT_TRUE(!late.connected() || late.closedWithin(10s));

  // The request in progress is answered, and nothing after it.
  release();
  EXPECT_TRUE(busy.closedWithin(10s));
  EXPECT_NE(busy.got().find("done"), std::string::npos) << busy.got();
  EXPECT_NE(busy.got().find("Connection: close"), std::string::npos) << busy.got();
  EXPECT_EQ(busy.got().find("hello"), std::string::npos) << busy.got();
}

}  // namespace
}  // namespace brantel
