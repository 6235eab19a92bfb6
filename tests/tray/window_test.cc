/*
 * Tests TrayWindow by running it on a thread of its own against a FakeShell that records icon
 * calls, menu steps, posts, default handling and message results. The fixture starts the window,
 * waits for the one Status it puts on ready, then posts shell messages or post-box requests and
 * waits for the shell to be idle before reading the records. Hooks that the tray starts go through
 * startTask into a list the test runs itself, so a test can check both that a hook was asked for
 * and that nothing ran on the window thread. The last tests check acceptOpen's 700 ms throttle on
 * its own and through requestOpen with a fake clock.
 */
#include "tray/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "platform/utf16.h"
#include "tests/support/test_support.h"
#include "tests/tray/fake_shell.h"
#include "tray/decisions.h"
#include "tray/tray.h"

namespace brantel {
namespace {

using testing::FakeClock;
using testing::FakeShell;
using testing::shown;

// Runs a TrayWindow on a thread of its own against a FakeShell, with a post
// box of its own. Hooks count their calls; the tasks the tray starts are
// collected, not run, so a test sees both that a hook was asked for and that
// it did not run on the window thread.
class TrayWindowTest : public ::testing::Test {
 protected:
  // Tests that leave the loop running are ended here by stopping the post box; destroying a still
  // joinable std::thread would otherwise call std::terminate.
  void TearDown() override {
    if (loop.joinable()) {
      box.stop();
      loop.join();
    }
  }

  // The fake clock makes the open throttle move only with clock.advance, and startTask queues each
  // task under mu instead of starting a thread, so runTasks decides when a hook runs and on which
  // thread.
  TrayOptions options() {
    TrayOptions o;
    o.clock = &clock;
    o.startTask = [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(f));
    };
    return o;
  }

  // The tray's whole life on the calling thread, as runTray has it.
  void runWindow(TrayHooks h, TrayShell& s, BoundedQueue<Status>& q, TrayOptions o) {
    // The window is built, run and destroyed on the calling thread, so whatever its destructor
    // does happens there once run returns.
    TrayWindow tray(std::move(h), s, box, std::move(o));
    tray.run(q);
  }

  // Each action hook counts into an atomic; stats and language copy the fields under mu because
  // the window thread calls them while the test thread changes them through show().
  TrayHooks hooks() {
    TrayHooks h;
    h.open = [this] { opens++; };
    h.errors = [this] { errorViews++; };
    h.quit = [this] { quits++; };
    // Records the calling thread so the session test can check that this hook ran on the window
    // thread and not as a collected task.
    h.endSession = [this] {
      endSessionThread = std::this_thread::get_id();
      endSessions++;
    };
    h.stats = [this] {
      std::lock_guard lock(mu);
      return stats;
    };
    h.language = [this] {
      std::lock_guard lock(mu);
      return language;
    };
    return h;
  }

  // Starts the tray and returns the one value it put on ready.
  Status start() {
    // The loop thread is joined by the test or by TearDown; popFor waits up to 20 seconds, and a
    // missing value becomes an error Status so the test fails instead of hanging.
    loop = std::thread([this] { runWindow(hooks(), shell, ready, options()); });
    std::optional<Status> st = ready.popFor(std::stop_token(), std::chrono::seconds(20));
    if (!st) return Status::Error("no value on ready");
    return *st;
  }

  // Delivers an icon event as the shell does (the icon's ID in the high
  // bits), with the position of the event in anchor.
  void iconEvent(uint32_t event, uintptr_t anchor = 0) {
    // The event goes in the low 16 bits and icon ID 1 above them, so mouse move 0x200 arrives as
    // 0x10200. An ASSERT inside this void helper returns only from the helper, and waitIdle makes
    // the handler's effects visible before the caller reads the records.
    ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, kMsgIcon, anchor, (1 << 16) | event));
    ASSERT_TRUE(shell.waitIdle());
  }

  // Runs the collected tasks on this thread; returns how many there were.
  size_t runTasks() {
    // Swapping under the lock and running outside it means a task that starts another task does
    // not block on mu, and a second call runs only what was started since the first.
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      run.swap(tasks);
    }
    for (auto& f : run) f();
    return run.size();
  }

  // Picks the recorded icon calls of one operation, so a test can take the latest kNimModify or
  // count kNimAdd calls across a restart.
  std::vector<FakeShell::IconCall> callsWith(uint32_t op) {
    std::vector<FakeShell::IconCall> out;
    for (auto& c : shell.iconCalls())
      if (c.op == op) out.push_back(c);
    return out;
  }

  FakeShell shell;
  TrayPostBox box;
  FakeClock clock;
  BoundedQueue<Status> ready{2};
  std::thread loop;
  // What the hooks report; changed through show() once the tray runs.
  void show(Stats s, std::string lang = "en") {
    std::lock_guard lock(mu);
    stats = s;
    language = std::move(lang);
  }
  Stats stats;                  // guarded by mu
  std::string language = "en";  // guarded by mu
  // Atomic because endSession counts on the window thread and, without a collecting startTask,
  // hooks run on other threads, while the test thread reads the counts.
  std::atomic<int> opens{0}, errorViews{0}, quits{0}, endSessions{0};
  std::thread::id endSessionThread;
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
};

// Checks the first three icon calls in order: an add with the title as tooltip and version 0, a
// switch to version 4, then a modify with the icon and tooltip for the counts shown before start.
TEST_F(TrayWindowTest, StartAddsTheIconWithTheTitleThenShowsTheCounts) {
  const Stats counts{.RunningJobs = 2,
                     .Copying = 1,
                     .SuccessToday = 14,
                     .FailedAttemptsToday = 3,
                     .OpenErrors = 0};
  show(counts);
  ASSERT_TRUE(start().ok());
  // Lets any handling still pending after ready was filled finish before the calls are counted.
  ASSERT_TRUE(shell.waitIdle());

  EXPECT_EQ(box.window(), FakeShell::kWindow);
  EXPECT_EQ(shell.registeredName, u"TaskbarCreated");
  EXPECT_EQ(shell.className, u"BrantelLocaleTray");
  EXPECT_EQ(shell.classIcon, kIdiApplication);

  auto calls = shell.iconCalls();
  ASSERT_EQ(calls.size(), 3u);
  const IconData& add = calls[0].data;
  EXPECT_EQ(calls[0].op, kNimAdd);
  EXPECT_EQ(add.window, FakeShell::kWindow);
  EXPECT_EQ(add.id, 1u);
  EXPECT_EQ(add.flags, 0x87u);
  EXPECT_EQ(add.callback, 32769u);
  EXPECT_EQ(add.icon, kIdiApplication);
  EXPECT_EQ(shown(add.tip), nt("en", "title"));
  EXPECT_EQ(add.version, 0u);

  EXPECT_EQ(calls[1].op, kNimSetVersion);
  EXPECT_EQ(calls[1].data.version, 4u);

  const IconData& modify = calls[2].data;
  EXPECT_EQ(calls[2].op, kNimModify);
  EXPECT_EQ(modify.flags, 0x86u);
  EXPECT_EQ(modify.id, 1u);
  EXPECT_EQ(modify.icon, kIdiInformation);
  EXPECT_EQ(shown(modify.tip), tooltipText(counts, "en"));
}

// Each failure runs on the test thread with a fresh FakeShell and must return after one error
// Status. Only the failed icon add leaves a window to destroy, and there the icon is deleted
// without a version switch.
TEST_F(TrayWindowTest, FailedStartsPutOneErrorOnReadyAndReturn) {
  struct Case {
    const char* name;
    void (*setUp)(FakeShell&);
    const char* want;
    bool windowDestroyed;
  } cases[] = {
      {"class", [](FakeShell& s) { s.failClass = true; }, "window class: class refused", false},
      {"window", [](FakeShell& s) { s.failWindow = true; }, "tray window: no desktop", false},
      {"no notification area", [](FakeShell& s) { s.failAdds = 1; }, "tray icon unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell local;
    c.setUp(local);
    BoundedQueue<Status> q(2);
    runWindow(hooks(), local, q, options());  // returns: it would hang in the loop otherwise

    ASSERT_EQ(q.size(), 1u);
    Status st = *q.tryPop();
    EXPECT_EQ(st.message(), c.want);
    // In every case the box is left without a window, so later stops and notifications through it
    // reach nothing.
    EXPECT_EQ(box.window(), 0u);
    EXPECT_EQ(local.destroyed, c.windowDestroyed ? 1 : 0);
    EXPECT_FALSE(local.alive());
    if (c.windowDestroyed) {
      auto calls = local.iconCalls();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].op, kNimAdd);
      EXPECT_EQ(calls[1].op, kNimDelete);  // no version switch after a failed add
    }
  }
}

// start() already took the one Status, so a normal stop must add no second value to ready.
TEST_F(TrayWindowTest, ReadyGetsNothingMoreWhenTheTrayEnds) {
  ASSERT_TRUE(start().ok());
  box.stop();
  loop.join();
  EXPECT_EQ(ready.size(), 0u);
}

// With the information and error icons missing, both the open-errors state and the running state
// show the application icon instead.
TEST_F(TrayWindowTest, MissingStateIconsShowTheIdleIcon) {
  shell.missingIcons = {kIdiInformation, kIdiError};
  show({.OpenErrors = 3});
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  EXPECT_EQ(callsWith(kNimModify).back().data.icon, kIdiApplication);

  show({.RunningJobs = 1});
  box.refresh();
  ASSERT_TRUE(shell.waitIdle());
  EXPECT_EQ(callsWith(kNimModify).back().data.icon, kIdiApplication);
}

// Each step changes the stats and the language together before a refresh: open errors give the
// error icon, running jobs the information icon, no activity the application icon, and the tooltip
// must equal tooltipText in that step's language.
TEST_F(TrayWindowTest, RefreshFollowsTheStatsAndTheLanguage) {
  ASSERT_TRUE(start().ok());
  struct Step {
    Stats stats;
    const char* lang;
    Handle icon;
  } steps[] = {
      {{.RunningJobs = 0, .OpenErrors = 3}, "en", kIdiError},
      {{.RunningJobs = 2, .Copying = 1}, "de", kIdiInformation},
      {{}, "tr", kIdiApplication},
  };
  for (const Step& s : steps) {
    show(s.stats, s.lang);
    box.refresh();
    ASSERT_TRUE(shell.waitIdle());
    IconData d = callsWith(kNimModify).back().data;
    EXPECT_EQ(d.icon, s.icon) << s.lang;
    EXPECT_EQ(shown(d.tip), tooltipText(s.stats, s.lang));
  }
}

// The counts change through show() without a refresh, so the re-add after the restart message must
// carry the icon and tooltip shown before it, already at version 4, and only the following modify
// shows the fresh counts.
TEST_F(TrayWindowTest, ShellRestartAddsTheLastIconAgainThenRefreshes) {
  show({.RunningJobs = 1, .OpenErrors = 2});
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  show({.RunningJobs = 1, .OpenErrors = 0});
  // Clearing the records leaves only the calls caused by the restart message to count.
  shell.clearRecords();

  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, shell.taskbarMessage, 0, 0));
  ASSERT_TRUE(shell.waitIdle());
  auto calls = shell.iconCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, kNimAdd);
  EXPECT_EQ(calls[0].data.flags, 0x87u);
  EXPECT_EQ(calls[0].data.callback, 32769u);
  EXPECT_EQ(calls[0].data.version, 4u);
  EXPECT_EQ(calls[0].data.icon, kIdiError);  // as it was before the restart
  EXPECT_EQ(shown(calls[0].data.tip), tooltipText({.RunningJobs = 1, .OpenErrors = 2}, "en"));
  EXPECT_EQ(calls[1].op, kNimSetVersion);
  EXPECT_EQ(calls[2].op, kNimModify);  // fresh counts right after
  EXPECT_EQ(calls[2].data.icon, kIdiInformation);
}

// With one add failing after a restart, the tray skips the version switch, still sends a modify
// and keeps its window; the next restart message tries the add again, so two adds are recorded in
// all.
TEST_F(TrayWindowTest, FailedAddAfterShellRestartKeepsTheTrayRunning) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  shell.failAdds = 1;
  shell.clearRecords();
  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, shell.taskbarMessage, 0, 0));
  ASSERT_TRUE(shell.waitIdle());
  auto calls = shell.iconCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, kNimAdd);
  EXPECT_EQ(calls[1].op, kNimModify);
  EXPECT_EQ(box.window(), FakeShell::kWindow);

  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, shell.taskbarMessage, 0, 0));
  ASSERT_TRUE(shell.waitIdle());
  EXPECT_EQ(callsWith(kNimAdd).size(), 2u);
}

// When the restart message registers as 0, a posted kWmNull must not be taken for a restart: it
// makes no icon call and goes once to default handling.
TEST_F(TrayWindowTest, WithoutTaskbarCreatedMessageZeroIsNotTakenForIt) {
  shell.taskbarMessage = 0;
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  shell.clearRecords();
  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, kWmNull, 0, 0));
  ASSERT_TRUE(shell.waitIdle());
  EXPECT_TRUE(shell.iconCalls().empty());
  ASSERT_EQ(shell.defaults().size(), 1u);
  EXPECT_EQ(shell.defaults()[0].msg, kWmNull);
}

// A close posted from outside ends the loop without box.stop(); the tray deletes icon ID 1 and
// clears the box's window, after which notify returns false.
TEST_F(TrayWindowTest, CloseFromOutsideEndsTheTrayLikeStopTray) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, kWmClose, 0, 0));
  loop.join();
  EXPECT_EQ(box.window(), 0u);
  EXPECT_EQ(shell.iconCalls().back().op, kNimDelete);
  EXPECT_EQ(shell.iconCalls().back().data.id, 1u);
  EXPECT_FALSE(box.notify({SignalKind::kTest, "", 0, true}));
}

// failLoop makes the fake message loop return without any stop; the icon must still be deleted,
// the window destroyed once, the box cleared and nothing more put on ready.
TEST_F(TrayWindowTest, ALoopEndingByItselfTakesTheIconAndTheWindowAlong) {
  shell.failLoop = true;
  ASSERT_TRUE(start().ok());
  loop.join();  // returns without a stop
  EXPECT_EQ(shell.destroyed, 1);
  EXPECT_FALSE(shell.alive());
  EXPECT_EQ(shell.iconCalls().back().op, kNimDelete);
  EXPECT_EQ(box.window(), 0u);
  EXPECT_FALSE(box.notify({SignalKind::kTest, "", 0, true}));
  EXPECT_EQ(ready.size(), 0u);
}

// A stop before the window exists posts nothing, two stops while running end the tray once, and a
// stop after the end adds no post, checked by comparing the post counts.
TEST_F(TrayWindowTest, TwoStopsEndTheTrayOnce) {
  box.stop();  // no window yet: nothing posted
  EXPECT_TRUE(shell.posts().empty());
  ASSERT_TRUE(start().ok());
  box.stop();
  box.stop();
  loop.join();
  EXPECT_EQ(shell.destroyed, 1);
  EXPECT_EQ(callsWith(kNimDelete).size(), 1u);
  size_t posts = shell.posts().size();
  box.stop();  // after the end: nothing posted
  EXPECT_EQ(shell.posts().size(), posts);
}

// Only the context menu event opens a menu; right button up alone does nothing, and left button
// up, select and key select open the interface.
TEST_F(TrayWindowTest, IconEvents) {
  struct Case {
    const char* name;
    uint32_t event;
    int opens, errorViews, menus;
  } cases[] = {
      {"left button up", kWmLButtonUp, 1, 0, 0},  {"select", kNinSelect, 1, 0, 0},
      {"key select", kNinKeySelect, 1, 0, 0},     {"balloon click", kNinBalloonUserClick, 0, 1, 0},
      {"right button up", kWmRButtonUp, 0, 0, 0},  // the context menu event follows
      {"context menu", kWmContextMenu, 0, 0, 1},  {"mouse move", 0x200, 0, 0, 0},
      {"left button down", 0x201, 0, 0, 0},       {"right button down", 0x204, 0, 0, 0},
      {"balloon shown", 0x402, 0, 0, 0},          {"balloon timed out", 0x404, 0, 0, 0},
  };
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second between cases keeps the 700 ms open throttle from refusing an open because of the
    // case before.
    clock.advance(std::chrono::seconds(1));
    opens = errorViews = 0;
    shell.clearRecords();
    iconEvent(c.event);
    // Hooks are only started as tasks, so no count can have changed before runTasks.
    EXPECT_EQ(opens + errorViews, 0) << "a hook ran on the window thread";
    runTasks();
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(errorViews, c.errorViews);
    int menus = 0;
    for (auto& s : shell.menuSteps()) menus += s == "track";
    EXPECT_EQ(menus, c.menus);
    // A dismissed menu hands the focus back to the icons.
    auto icons = shell.iconCalls();
    // Only a menu leads to an icon call, the set-focus call after a dismissed menu; other events
    // make no call and send nothing to default handling.
    ASSERT_EQ(icons.size(), static_cast<size_t>(c.menus));
    if (c.menus == 1) {
      EXPECT_EQ(icons[0].op, kNimSetFocus);
    }
    if (c.menus == 0) {
      EXPECT_TRUE(shell.defaults().empty());
    }
  }
}

// Up and select from one click come at the same fake instant, so only the first opens; 500 ms
// later an up is refused, and 300 ms after that, 800 ms after the accepted one, a key select opens
// again.
TEST_F(TrayWindowTest, OneClickWithUpAndSelectOpensOnce) {
  ASSERT_TRUE(start().ok());
  iconEvent(kWmLButtonUp);
  iconEvent(kNinSelect);
  EXPECT_EQ(runTasks(), 1u);
  clock.advance(std::chrono::milliseconds(500));
  iconEvent(kWmLButtonUp);
  EXPECT_EQ(runTasks(), 0u);
  clock.advance(std::chrono::milliseconds(300));
  iconEvent(kNinKeySelect);
  EXPECT_EQ(runTasks(), 1u);
  EXPECT_EQ(opens, 2);
}

// With startTask empty the tray starts real threads; the balloon-click hook reports its thread
// through a promise, and it must be neither the window thread nor the test thread.
TEST_F(TrayWindowTest, HooksRunOnNewThreads) {
  std::promise<std::thread::id> ran;
  TrayHooks h = hooks();
  h.errors = [&] { ran.set_value(std::this_thread::get_id()); };
  TrayOptions o = options();
  o.startTask = {};  // real detached threads
  loop = std::thread([&] { runWindow(h, shell, ready, o); });
  std::optional<Status> st = ready.popFor(std::stop_token(), std::chrono::seconds(20));
  ASSERT_TRUE(st && st->ok());
  iconEvent(kNinBalloonUserClick);
  std::future<std::thread::id> f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::thread::id hookThread = f.get();
  EXPECT_NE(hookThread, shell.windowThread);
  EXPECT_NE(hookThread, std::this_thread::get_id());
}

// Each case raises RunningJobs to a new n, so the menu text matches only if the counts are read
// when the menu opens. Choice 101 opens, 102 quits, 103 shows the errors, while 0 and the unknown
// commands 1 and 999 start nothing.
TEST_F(TrayWindowTest, MenuShowsTheCountsOfTheMomentAndActsOnTheChoice) {
  struct Case {
    uint32_t choice;
    int opens, errorViews, quits;
  } cases[] = {
      {0, 0, 0, 0}, {101, 1, 0, 0}, {102, 0, 0, 1}, {103, 0, 1, 0}, {1, 0, 0, 0}, {999, 0, 0, 0},
  };
  show({}, "de");
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    n++;
    clock.advance(std::chrono::seconds(1));
    const Stats counts{.RunningJobs = n,
                       .Copying = 2,
                       .SuccessToday = 3,
                       .FailedAttemptsToday = 4,
                       .OpenErrors = 5};
    show(counts, "de");
    shell.menuChoice = c.choice;
    shell.clearRecords();
    opens = errorViews = quits = 0;
    iconEvent(kWmContextMenu);
    EXPECT_EQ(opens + errorViews + quits, 0) << "a hook ran on the window thread";
    runTasks();
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(errorViews, c.errorViews);
    EXPECT_EQ(quits, c.quits);

    // The menu is created, given eight items, placed at the cursor, its window brought to the
    // foreground, tracked and then destroyed.
    EXPECT_EQ(shell.menuSteps(),
              (std::vector<std::string>{"create", "append", "append", "append", "append", "append",
                                        "append", "append", "append", "cursor", "foreground",
                                        "track", "destroy"}));
    auto items = shell.menuItems();
    // Index 0 is a grayed line with command 0, index 3 a separator without text, index 4 has
    // command 101 and index 7 is exit with command 102.
    ASSERT_EQ(items.size(), 8u);
    const std::vector<MenuEntry> want = menuEntries(counts, "de");
    EXPECT_EQ(utf16ToUtf8(items[0].text), want[0].text);
    EXPECT_EQ(items[0].flags, kMenuGrayed);
    EXPECT_EQ(items[0].command, 0u);
    EXPECT_EQ(utf16ToUtf8(items[2].text), want[2].text);
    EXPECT_EQ(items[3].flags, kMenuSeparator);
    EXPECT_EQ(items[3].text, u"");
    EXPECT_EQ(items[4].command, 101u);
    EXPECT_EQ(utf16ToUtf8(items[7].text), nt("de", "exit"));
    EXPECT_EQ(items[7].command, 102u);

    // With an anchor of 0 the tray asks for the cursor, which the fake shell gives as 640, 12.
    EXPECT_EQ(shell.trackFlags, 0x102u);
    EXPECT_EQ(shell.trackedAt.x, 640);
    EXPECT_EQ(shell.trackedAt.y, 12);
    auto posts = shell.posts();
    // After tracking, the tray posts one kWmNull to its own window on top of the posts made
    // before.
    ASSERT_EQ(posts.size(), shell.postsBeforeTrack + 1);  // the icon event, then WM_NULL
    EXPECT_EQ(posts.back().msg, kWmNull);
    EXPECT_EQ(posts.back().window, FakeShell::kWindow);
  }
}

// The anchor holds x in the low 16 bits and y in the high 16, read as signed: (700 << 16) | 1200
// gives 1200, 700, and 0xFFF6 gives x = -10. A zero anchor makes the tray read the cursor instead,
// and a right button up before the context menu event still opens just one menu.
TEST_F(TrayWindowTest, ARightClickOpensOneMenuWhereTheShellSays) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  const struct {
    const char* name;
    uintptr_t anchor;
    int32_t x, y;
    bool cursor;
  } cases[] = {
      {"at the icon, from the keyboard", (700u << 16) | 1200u, 1200, 700, false},
      {"left of the primary screen", (20u << 16) | 0xFFF6u, -10, 20, false},
      {"no position given", 0, 640, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.clearRecords();
    shell.menuChoice = 101;  // chosen: the focus goes with the choice
    iconEvent(kWmRButtonUp, c.anchor);
    iconEvent(kWmContextMenu, c.anchor);
    auto steps = shell.menuSteps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "track"), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "cursor"), c.cursor ? 1 : 0);
    EXPECT_EQ(shell.trackedAt.x, c.x);
    EXPECT_EQ(shell.trackedAt.y, c.y);
    EXPECT_TRUE(shell.iconCalls().empty());
    // The open chosen in this round must not throttle the next round's choice.
    clock.advance(std::chrono::seconds(1));
    runTasks();
  }
}

// The query is answered 1, an end-session message with 0 runs nothing, and one with 1 runs
// endSession on the window thread itself, not as a task, before it is answered; none of the three
// goes to default handling.
TEST_F(TrayWindowTest, TheEndOfTheSessionStopsTheProgramBeforeTheAnswer) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  shell.clearRecords();
  // Asked first: the end may go ahead.
  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, kWmQueryEndSession, 0, 0));
  // Cancelled by another program: nothing stops.
  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, kWmEndSession, 0, 0));
  ASSERT_TRUE(shell.waitIdle());
  EXPECT_EQ(endSessions, 0);
  // Ending: the hook has run on the window thread by the time the message
  // is answered, after which the process may be ended.
  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, kWmEndSession, 1, 0));
  ASSERT_TRUE(shell.waitIdle());
  EXPECT_EQ(endSessions, 1);
  EXPECT_EQ(endSessionThread, shell.windowThread);
  EXPECT_EQ(runTasks(), 0u);
  auto results = shell.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (std::pair<uint32_t, intptr_t>{kWmQueryEndSession, 1}));
  EXPECT_EQ(results[1].first, kWmEndSession);
  EXPECT_TRUE(shell.defaults().empty());
}

// When the menu cannot be created, only the create step happens and the preset choice 102 never
// starts quit.
TEST_F(TrayWindowTest, NoMenuWhenItCannotBeCreated) {
  shell.failMenu = true;
  shell.menuChoice = 102;
  ASSERT_TRUE(start().ok());
  iconEvent(kWmContextMenu);
  EXPECT_EQ(shell.menuSteps(), std::vector<std::string>{"create"});
  EXPECT_EQ(runTasks(), 0u);
}

// Of three notifications, the one with notify false is dropped; the other two become modifies in
// queue order, each carrying a balloon with its own info flags but no icon change. A re-add
// afterwards carries no balloon fields, yet keeps the information icon for one running Job.
TEST_F(TrayWindowTest, BalloonsInQueueOrderWithoutChangingTheIcon) {
  show({.RunningJobs = 1});
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  shell.clearRecords();

  ASSERT_TRUE(box.notify({SignalKind::kError, "Reports", 2, true}));
  ASSERT_TRUE(
      box.notify({SignalKind::kRecovery, "Reports", 0, false}));  // dropped on the window thread
  ASSERT_TRUE(box.notify({SignalKind::kRecovery, "Reports", 0, true}));
  ASSERT_TRUE(shell.waitIdle());
  auto calls = shell.iconCalls();
  ASSERT_EQ(calls.size(), 2u);

  const IconData& first = calls[0].data;
  EXPECT_EQ(calls[0].op, kNimModify);
  EXPECT_EQ(first.flags, 0x50u);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.window, FakeShell::kWindow);
  const Balloon error = balloonFor({SignalKind::kError, "Reports", 2, true}, "en");
  EXPECT_EQ(shown(first.infoTitle), error.title);
  EXPECT_EQ(shown(first.info), error.text);
  EXPECT_EQ(first.infoFlags, 3u);
  EXPECT_EQ(shown(calls[1].data.infoTitle),
            balloonFor({SignalKind::kRecovery, "Reports", 0, true}, "en").title);
  EXPECT_EQ(calls[1].data.infoFlags, 1u);

  // The balloon went out on a copy: a later re-add carries no balloon.
  ASSERT_TRUE(shell.postMessage(FakeShell::kWindow, shell.taskbarMessage, 0, 0));
  ASSERT_TRUE(shell.waitIdle());
  IconData again = callsWith(kNimAdd).back().data;
  EXPECT_EQ(again.flags, 0x87u);
  EXPECT_EQ(shown(again.info), "");
  EXPECT_EQ(shown(again.infoTitle), "");
  EXPECT_EQ(again.infoFlags, 0u);
  EXPECT_EQ(again.icon, kIdiInformation);
}

// Without notify, nothing is sent to the shell and nothing stays queued in the box.
TEST_F(TrayWindowTest, NotificationWithoutNotifyShowsNothing) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(shell.waitIdle());
  shell.clearRecords();
  ASSERT_TRUE(box.notify({SignalKind::kError, "Reports", 4, false}));
  ASSERT_TRUE(shell.waitIdle());
  EXPECT_TRUE(shell.iconCalls().empty());  // neither balloon nor tooltip
  EXPECT_EQ(box.queued(), 0u);
}

// The filled German error text begins with the 300-letter name, so cutting it to 255 units leaves
// only J letters. The 8-byte name holding a NUL makes the shown recovery text stop at Re.
TEST_F(TrayWindowTest, LongBalloonTextsAreCut) {
  show({}, "de");
  ASSERT_TRUE(start().ok());
  std::string job(300, 'J');
  ASSERT_TRUE(box.notify({SignalKind::kError, job, 1, true}));
  ASSERT_TRUE(box.notify({SignalKind::kRecovery, std::string("Re\0ports", 8), 0, true}));
  ASSERT_TRUE(shell.waitIdle());
  auto balloons = callsWith(kNimModify);
  ASSERT_GE(balloons.size(), 2u);
  const IconData& cut = balloons[balloons.size() - 2].data;
  EXPECT_EQ(shown(cut.info), std::string(255, 'J'));
  EXPECT_EQ(shown(cut.infoTitle), nt("de", "title") + " \u2014 " + nt("de", "failure"));
  // A Job name with a NUL ends the text there.
  EXPECT_EQ(shown(balloons.back().data.info), "Re");
}

// The open throttle, without a running window loop.
constexpr int64_t kMs = 1'000'000;

// A request is accepted when at least 700 ms have passed since the last accepted one, and refused
// requests leave that time alone. In the burst, 0 is accepted, 1, 2, 3 and 699 ms are refused,
// 1400 ms is accepted and 1401 ms refused, giving 2. When the clock is set back, times before the
// last accepted one and 650 ms are refused, then 701 ms is accepted.
TEST(OpenThrottle, AcceptsOneRequestPer700Milliseconds) {
  struct Case {
    const char* name;
    std::vector<int64_t> at;  // request times in ns after the first, accepted one
    int want;
  } cases[] = {
      {"500 ms apart", {0, 500 * kMs}, 1},
      {"800 ms apart", {0, 800 * kMs}, 2},
      {"exactly 700 ms", {0, 700 * kMs}, 2},
      {"a nanosecond short", {0, 700 * kMs - 1}, 1},
      {"refused requests do not extend the wait", {0, 400 * kMs, 600 * kMs, 710 * kMs}, 2},
      {"clock set back", {0, -1000 * kMs, -250 * kMs, 650 * kMs, 701 * kMs}, 2},
      {"burst", {0, 1, 2, 3, 699 * kMs, 1400 * kMs, 1401 * kMs}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A large positive base keeps every offset, the negative ones too, far above the starting last
    // value.
    const int64_t base = 1'772'366'400LL * 1'000'000'000;  // 2026-03-01 12:00 UTC
    // With last at 0, the first request at base is always far enough away to be accepted.
    std::atomic<int64_t> last{0};
    int accepted = 0;
    for (int64_t t : c.at) accepted += acceptOpen(last, base + t);
    EXPECT_EQ(accepted, c.want);
  }
}

// Two threads released together ask at the same instant, 5 s after last = 1; exactly one must be
// accepted and last must then hold that instant, over 500 rounds to give a race a chance to show.
TEST(OpenThrottle, TwoRequestsAtTheSameInstantFromTwoThreadsOpenOnce) {
  for (int round = 0; round < 500; round++) {
    std::atomic<int64_t> last{1};
    std::atomic<bool> go{false};
    std::atomic<int> accepted{0};
    auto request = [&] {
      while (!go.load()) {
      }
      accepted += acceptOpen(last, 5'000'000'000);
    };
    std::thread a(request), b(request);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(accepted.load(), 1) << "round " << round;
    ASSERT_EQ(last.load(), 5'000'000'000);
  }
}

// requestOpen reads the fake clock and starts the open hook through startTask: accepted at 0,
// refused at 500 ms, accepted at 800 ms. lastOpen then equals the clock's current steady time,
// since the clock has not moved since the second accepted request.
TEST(OpenThrottle, RequestOpenUsesTheTrayClockAndStartsTheOpenHook) {
  testing::FakeClock clock;
  std::vector<std::function<void()>> started;
  int opened = 0;
  TrayHooks hooks;
  hooks.open = [&] { opened++; };
  FakeShell shell;
  TrayPostBox box;
  TrayOptions options;
  options.clock = &clock;
  options.startTask = [&](std::function<void()> f) { started.push_back(std::move(f)); };
  TrayWindow tray(hooks, shell, box, options);

  tray.requestOpen();
  clock.advance(std::chrono::milliseconds(500));
  tray.requestOpen();
  EXPECT_EQ(started.size(), 1u);
  clock.advance(std::chrono::milliseconds(300));
  tray.requestOpen();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(opened, 0);  // started as tasks, not run by the caller
  for (auto& f : started) f();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(tray.lastOpen(), steadyNanos(clock.steadyNow()));
}

}  // namespace
}  // namespace brantel
