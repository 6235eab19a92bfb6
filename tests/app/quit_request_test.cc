// The --quit switch's request: against an instance with the program's own
// routes and guard on a loopback port, which ends the way run() does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/once_signal.h"
#include "app/quit_request.h"

#include "app/hand_off.h"
#include "core/data_folder.h"
#include "core/manager.h"
#include "platform/file_lock.h"
#include "platform/path.h"
#include "platform/system.h"
#include "service/http_client.h"
#include "service/routes.h"
#include "service/server.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::JumpClock;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string sessionFor(const std::string& token) {
  return "{\n  \"url\": \"" + std::string(kPagePrefix) + token + "\"\n}\n";
}

// An instance serving the program's routes with kToken, on a port of its
// own, with session.json in its data folder. A test ends it step by step.
class Instance {
 public:
  explicit Instance(const std::string& dataDir) : data_(dataDir) {
    m_ = testing::openManager(dataDir);
    api_.m = m_.get();
    api_.token = kToken;
    api_.closeApp = [this] {
      closes++;
      closing_.raise();
    };
    api_.notify = [](const Signal&) { return true; };
    api_.refresh = [] {};
    http_.setRouter(apiRouter(api_));
    port = http_.listenAny("127.0.0.1");
    EXPECT_GT(port, 0);
    serving_ = std::thread([this] { http_.serve().ignore(); });
  }

  ~Instance() { closePort(); }

  bool asked() const { return closing_.waitFor(std::chrono::milliseconds(0)); }

  void closePort() {
    if (!serving_.joinable()) return;
    EXPECT_TRUE(http_.shutdown(std::chrono::seconds(20)));
    serving_.join();
  }
  void removeSession() { Env::Default()->remove(joinPath(data_, "session.json")).ignore(); }
  // Takes the data folder's lock, as run() does; the system lets go of it
  // when the process ends, which releaseLock() stands for.
  void holdLock() {
    bool busy;
    EXPECT_TRUE(FileLock::acquire(dataFilePath(data_, DataFile::kLock), &lock_, &busy).ok());
  }
  void releaseLock() { lock_.reset(); }

  int port = 0;
  std::atomic<int> closes{0};

 private:
  const std::string data_;
  std::unique_ptr<Manager> m_;
  Api api_;
  OnceSignal closing_;
  HttpService http_;
  std::thread serving_;
  std::unique_ptr<FileLock> lock_;
};

// A loopback port that nothing listens on.
int freePort() {
  HttpService probe;
  return probe.listenAny("127.0.0.1");
}

// A listener of this user's on port when something listens there. For a
// system that names no owner of its listeners (Wine gives process 0), which
// the program takes for another user's.
PortListener usersListener(int port) {
  PortListener l;
  HttpClient cli(kListenHost, port);
  cli.setTimeouts(std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1));
  ClientAnswer answer;
  if (cli.send(ClientRequest(), &answer).ok()) l.holder = PortHolder::kUser;
  return l;
}

// Whether the system tells who owns a listener of this process.
bool systemNamesListenerOwners() {
  static const bool names = [] {
    HttpService probe;
    return portListener(probe.listenAny("127.0.0.1")).holder != PortHolder::kUnknown;
  }();
  return names;
}

class QuitRequestTest : public ::testing::Test {
 protected:
  QuitOptions options(int port) {
    QuitOptions o;
    o.dataDir = dir.path();
    o.port = port;
    o.limit = std::chrono::seconds(30);
    o.clock = &clock;
    if (!systemNamesListenerOwners()) o.listenerOf = usersListener;
    return o;
  }
  std::string session() const { return dir.at("session.json"); }

  TempDir dir;
  JumpClock clock;
};

TEST_F(QuitRequestTest, TheInstancesPortIsTheUsersAndAFreePortIsNobodys) {
  EXPECT_EQ(portListener(freePort()).holder, PortHolder::kNone);
  Instance inst(dir.path());
  const PortListener own = portListener(inst.port);
  if (!systemNamesListenerOwners()) {
    GTEST_SKIP() << "the system does not name the owners of listeners: " << own.detail;
  }
  EXPECT_EQ(own.holder, PortHolder::kUser) << own.detail;
}

TEST_F(QuitRequestTest, NeverSendsTheTokenToAListenerThatIsNotTheUsers) {
  const struct {
    const char* name;
    PortHolder holder;
    const char* detail;
    const char* error;  // nullptr: kNotRunning
  } cases[] = {
      {"another user's", PortHolder::kOther, "its listener belongs to user ada (uid 1001)",
       "port 17682 is used by another program or another user's session: its listener belongs "
       "to user ada (uid 1001)"},
      {"an owner the system does not tell", PortHolder::kUnknown, "",
       "port 17682 is used by another program or another user's session"},
      // Nobody listens by the system's table: the request would find no one.
      {"no listener", PortHolder::kNone, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance inst(dir.path());
    testing::writeFile(session(), sessionFor(kToken));
    QuitOptions o = options(inst.port);
    o.listenerOf = [&](int) {
      PortListener l;
      l.holder = c.holder;
      l.detail = c.detail;
      return l;
    };
    QuitOutcome outcome = QuitOutcome::kEnded;
    Status s = requestQuit(o, &outcome);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(outcome, QuitOutcome::kNotRunning);
    } else {
      EXPECT_EQ(s.message(), c.error);
    }
    EXPECT_FALSE(inst.asked());
    std::remove(session().c_str());
  }
}

TEST_F(QuitRequestTest, AListenerWithoutANamedOwnerIsTheUsersOnlyWhileAnInstanceHoldsTheFolder) {
  // Wine names no owner of any listener: the user's own data folder, locked
  // by a running instance, is what tells the instance's port from a
  // squatter's.
  const struct {
    PortHolder holder;
    bool locked;
    bool users;
  } cases[] = {
      {PortHolder::kUser, false, true},     {PortHolder::kUnknown, true, true},
      {PortHolder::kUnknown, false, false}, {PortHolder::kOther, true, false},
      {PortHolder::kNone, true, false},
  };
  const std::string lock = dataFilePath(dir.path(), DataFile::kLock);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.holder)) + (c.locked ? " locked" : ""));
    std::unique_ptr<FileLock> held;
    bool busy = false;
    if (c.locked) {
      ASSERT_TRUE(FileLock::acquire(lock, &held, &busy).ok());
    }
    PortListener l;
    l.holder = c.holder;
    EXPECT_EQ(listenerIsUsers(l, dir.path()), c.users);
  }
}

TEST_F(QuitRequestTest, FindsNothingToQuitOrRefusesWithoutAsking) {
  struct Case {
    const char* name;
    std::optional<std::string> sessionText;  // no session.json without one
    bool instanceRuns;
    const char* error;  // part of the error; nullptr: kNotRunning
  } cases[] = {
      {"nothing runs and no session.json", std::nullopt, false, nullptr},
      {"session.json left by a crash", sessionFor(kToken), false, nullptr},
      {"the port answers without session.json", std::nullopt, true, "session.json is missing"},
      {"session.json names another token", sessionFor(std::string(32, 'f')), true,
       "refused to quit: 403 unauthorized"},
      {"session.json names another address",
       "{\"url\":\"http://127.0.0.1:80/?key=" + kToken + "\"}", true, "holds no page address"},
      {"session.json without a token", sessionFor(""), true, "holds no page address"},
      {"session.json is not JSON", std::string("{\"url\":"), true, "holds no page address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(session().c_str());
    if (c.sessionText) testing::writeFile(session(), *c.sessionText);
    std::unique_ptr<Instance> inst;
    if (c.instanceRuns) inst = std::make_unique<Instance>(dir.at("instance"));

    QuitOutcome outcome = QuitOutcome::kEnded;
    Status s = requestQuit(options(inst ? inst->port : freePort()), &outcome);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(outcome, QuitOutcome::kNotRunning);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
      EXPECT_FALSE(inst->asked());
    }
    EXPECT_EQ(testing::exists(session()), c.sessionText.has_value());
    EXPECT_EQ(clock.waits, 0);
  }
}

TEST_F(QuitRequestTest, PassesTheGuardAndWaitsUntilTheInstanceHasEnded) {
  // Ended means all of: the port no longer answers, session.json is gone and
  // the data folder's lock is free, whichever comes last. run() closes the
  // port first, and the lock goes with the process.
  struct Case {
    const char* name;
    int closePortAt, removeSessionAt;  // the poll during which each happens
    int releaseLockAt;                 // 0: the instance holds no lock
  } cases[] = {
      {"session.json goes last", 1, 3, 0},
      {"the port closes last", 3, 1, 0},
      {"the lock goes last", 1, 2, 4},
      {"the lock goes first", 3, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance inst(dir.path());
    if (c.releaseLockAt > 0) inst.holdLock();
    testing::writeFile(session(), sessionFor(kToken));
    clock.waits = 0;
    clock.onWait = [&](int waits) {
      EXPECT_TRUE(inst.asked());
      if (waits == c.closePortAt) inst.closePort();
      if (waits == c.removeSessionAt) inst.removeSession();
      if (waits == c.releaseLockAt) inst.releaseLock();
    };

    QuitOutcome outcome = QuitOutcome::kNotRunning;
    Status s = requestQuit(options(inst.port), &outcome);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(outcome, QuitOutcome::kEnded);
    EXPECT_EQ(clock.waits, std::max({c.closePortAt, c.removeSessionAt, c.releaseLockAt}));
    EXPECT_EQ(inst.closes.load(), 1);
    EXPECT_FALSE(testing::exists(session()));
  }
}

// An instance that holds the data folder without serving its page is ending
// (or starting): it is waited for, never taken for one that does not run.
TEST_F(QuitRequestTest, WaitsForAnInstanceThatHoldsTheFolderWithoutServing) {
  std::unique_ptr<FileLock> ending;
  bool busy;
  ASSERT_TRUE(FileLock::acquire(dataFilePath(dir.path(), DataFile::kLock), &ending, &busy).ok());
  clock.onWait = [&](int waits) {
    if (waits == 5) ending.reset();
  };
  QuitOutcome outcome = QuitOutcome::kNotRunning;
  Status s = requestQuit(options(freePort()), &outcome);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(outcome, QuitOutcome::kEnded);
  EXPECT_EQ(clock.waits, 5);
}

// One that is starting is asked as soon as its page address is there.
TEST_F(QuitRequestTest, AsksAnInstanceThatIsStartingOnceItsAddressIsThere) {
  Instance inst(dir.at("instance"));
  inst.holdLock();
  QuitOptions o = options(inst.port);
  o.dataDir = dir.at("instance");
  const std::string starting = joinPath(o.dataDir, "session.json");
  inst.removeSession();
  clock.onWait = [&](int waits) {
    if (waits == 2) testing::writeFile(starting, sessionFor(kToken));
    if (waits == 3) {
      EXPECT_TRUE(inst.asked());
      inst.closePort();
      inst.removeSession();
      inst.releaseLock();
    }
  };
  QuitOutcome outcome = QuitOutcome::kNotRunning;
  Status s = requestQuit(o, &outcome);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(outcome, QuitOutcome::kEnded);
  EXPECT_EQ(inst.closes.load(), 1);
}

TEST_F(QuitRequestTest, GivesUpWhenTheInstanceDoesNotEndWithinTheLimit) {
  Instance inst(dir.path());
  testing::writeFile(session(), sessionFor(kToken));
  const TimePoint start = clock.now();

  QuitOutcome outcome;
  Status s = requestQuit(options(inst.port), &outcome);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "the running instance has not ended within 30 s");
  EXPECT_TRUE(inst.asked());
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(30));
  EXPECT_EQ(clock.waits, 150);  // every 200 ms
}

}  // namespace
}  // namespace brantel
