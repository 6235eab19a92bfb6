#pragma once

// The ladder of test fixtures: each rung adds one thing to the one below.
//
//   SandboxedTest    a temporary folder of the test's own (dir)
//   ManagerTest      a Manager over dir/"data", on a FakeClock and an Env the
//                    test can make fail (a FaultEnv unless told otherwise)
//   JobTest          a Job that SaveJob accepts, its source folder made
//
// Tests that need the system to behave otherwise go on in a child process:
// continueWhereModesHold (an account that read-only folders stop) and
// continueOnSmallDisk (a disk that fills up).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/manager.h"
#include "core/records.h"
#include "platform/path.h"
#include "tests/support/test_support.h"

namespace brantel::testing {

class SandboxedTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Opens a Manager over dataDir, failing the test when it cannot; null then.
std::unique_ptr<Manager> openManager(const std::string& dataDir, Env* env = Env::Default(),
                                     Clock* clock = Clock::Real());

// Makes path and the folders above it.
void makeFolder(const std::string& path);

template <typename EnvT>
class BasicManagerTest : public SandboxedTest {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override { m.reset(); }

  std::string dataDir() const { return dir.at("data"); }
  // Ends the Manager, if any, and opens a new one over the same folder, as a
  // restart of the program does.
  void reopen() {
    m.reset();
    m = openManager(dataDir(), &env, &clock);
  }

  FakeClock clock;
  EnvT env;
  std::unique_ptr<Manager> m;
};

using ManagerTest = BasicManagerTest<FaultEnv>;

// Sets the modification time of the file at path.
void touch(const std::string& path, TimePoint t);

template <typename EnvT>
class BasicJobTest : public BasicManagerTest<EnvT> {
 protected:
  void SetUp() override {
    src = this->dir.at("src");
    dst = this->dir.at("dst");
    makeFolder(src);
    // Files get real times, so the wall clock starts at the real time.
    this->clock.set(std::chrono::system_clock::now());
    BasicManagerTest<EnvT>::SetUp();
  }

  // An enabled Job from src to dst that copies the files already there and
  // renames on a name collision; the destination is left for the worker to make.
  Job job(const std::string& name = "Reports") const {
    Job j;
    j.Name = name;
    j.Source = src;
    j.Destination = dst;
    j.Collision = Collision::kRename;
    j.Existing = true;
    j.Enabled = true;
    return j;
  }

  // Saves j and waits until its worker sleeps before its first pass; returns
  // the Job's ID.
  std::string save(Job j) {
    EXPECT_TRUE(this->m->SaveJob(j).ok());
    std::string id = j.ID.empty() ? this->m->Jobs().back().ID : j.ID;
    EXPECT_TRUE(this->clock.waitForSleepers(this->m->Stats().RunningJobs));
    return id;
  }

  // Runs n passes of every running worker, one second apart.
  void passes(int n) {
    for (int i = 0; i < n; i++) {
      this->clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(this->clock.waitForSleepers(this->m->Stats().RunningJobs));
    }
  }

  // A file under src whose modification time lies well in the past.
  std::string put(const std::string& rel, const std::string& content) {
    std::string p = joinPath(src, rel);
    writeFile(p, content);
    touch(p, this->clock.now() - std::chrono::seconds(10));
    return p;
  }

  // The Events with code, oldest first.
  std::vector<Event> withCode(const std::string& code) {
    std::vector<Event> out;
    for (const Event& e : this->m->Events()) {
      if (e.Code == code) out.insert(out.begin(), e);
    }
    return out;
  }

  std::string src;
  std::string dst;
};

using JobTest = BasicJobTest<FaultEnv>;

// Whether this process is a child that ReruninChild started.
bool inChild();
// Runs the current test again in a child process, started by the shell
// command prefix (which ends with the program), with BRANTEL_CHILD set and
// the variable assignments of environment; returns whether the child passed.
bool ReruninChild(const std::string& prefix, const std::string& environment = "");
// Whether this process can create a file in a read-only folder (root can).
bool modesIgnored(const std::string& scratch);

// For tests of what a read-only folder refuses (POSIX only). True when the
// test goes on in this process: folder modes hold here, or this is the child.
// Otherwise the test is run again as "nobody" in a child whose result counts
// here, or skipped where that cannot be done, and the caller returns.
bool continueWhereModesHold(const std::string& scratch);

// For tests of a full disk (Linux only). True in a child, started from here,
// whose folder *mount (made under scratch) is a 1 MiB tmpfs of a user and
// mount namespace of its own; false in the parent, where the child's result
// counts (or the test is skipped where namespaces are not allowed), and the
// caller returns.
bool continueOnSmallDisk(const std::string& scratch, std::string* mount);

}  // namespace brantel::testing
