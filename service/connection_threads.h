#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "platform/mutex.h"

namespace brantel {

// The threads that serve connections: every connection holds one for as long
// as it is open. A connection is handed to an idle thread, or to a new one;
// threads beyond the first few end after a while without work. How many
// connections there are at once is the server's business, not this pool's.
class ConnectionThreads {
 public:
  // Starts fn on a new thread of the system and lets it run on by itself;
  // false when the system refused one.
  using StartThread = std::function<bool(std::function<void()> fn)>;
  static bool startDetached(std::function<void()> fn);

  explicit ConnectionThreads(size_t keep, StartThread start = startDetached)
      : keep_(keep), start_(std::move(start)) {}
  // Waits for every thread, as shutdown() does.
  ~ConnectionThreads() { shutdown(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs fn on an idle thread or a new one. False, and fn is not run, when
  // no thread is idle and no new one could be started, or after shutdown().
  bool run(std::function<void()> fn) EXCLUDES(mu_);
  // Runs fn on the first thread that is done with its work, for a caller
  // that has just made one end its work. False, and fn is not run, when no
  // thread runs at all, or after shutdown().
  bool runNext(std::function<void()> fn) EXCLUDES(mu_);
  // Lets every thread end once its work is done and waits for them.
  void shutdown() EXCLUDES(mu_);

 private:
  void work(std::function<void()> first) EXCLUDES(mu_);

  const size_t keep_;
  const StartThread start_;
  Mutex mu_;
  CondVar wake_;
  CondVar ended_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace brantel
