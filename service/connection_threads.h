#pragma once

#include <deque>
#include <functional>

#include <httplib.h>

#include "platform/mutex.h"

namespace brantel {

// The server's connection threads. Every connection holds a thread for as
// long as it is open: while a kept-alive connection idles (up to 60 s), or
// while a slow client dribbles its header. A fixed pool would let a few
// hundred such connections starve everyone else, so a thread is added for
// every connection that finds none idle, up to a ceiling, and threads beyond
// the first few end after a while without work.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads(size_t keep, size_t ceiling) : keep_(keep), ceiling_(ceiling) {}
  ~ConnectionThreads() override = default;

  void enqueue(std::function<void()> fn) override EXCLUDES(mu_);
  // Ends every thread once the queued work is done; waits for them.
  void shutdown() override EXCLUDES(mu_);

 private:
  void work() EXCLUDES(mu_);

  const size_t keep_;
  const size_t ceiling_;
  Mutex mu_;
  CondVar wake_;
  CondVar ended_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace brantel
