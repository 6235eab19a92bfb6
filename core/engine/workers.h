#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_call.h"
#include "platform/clock.h"
#include "platform/mutex.h"

namespace brantel {

// The running Job workers: at most one thread per Job ID.
//
// A worker asked to stop may be held in a call into the file system (a share
// that stopped answering) for as long as the share takes, so nothing here
// waits for one without a bound. A worker asked to stop whose thread has not
// ended yet is "stopping": it is asked again, every kCancelPeriod while
// someone waits for it, to give up the blocking call it is in (where the
// system can cancel one); a start of its Job meanwhile is held back and
// runs when that thread ends, so that a Job never has two workers at once.
//
// Thread rules: mu_ guards the registry; no thread is waited for while it is
// held. A worker's thread takes mu_ when it begins (to leave its canceller)
// and when it ends (to hand over to the start that waited for it).
class Workers {
 public:
  static constexpr std::chrono::milliseconds kCancelPeriod{250};

  // Called on a worker's thread as it begins: what cancels the blocking call
  // that thread is in (blockingCallCanceller; tests give their own).
  using Canceller = std::function<std::function<void()>()>;

  // clock: what the waits for stopping workers are measured on.
  explicit Workers(Clock* clock, Canceller canceller = blockingCallCanceller)
      : clock_(clock), canceller_(std::move(canceller)) {}
  // Stops every worker and waits for every thread, however long that takes:
  // whoever destroys this knows that no worker is held for good.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts a thread that runs body, unless id has a running worker already;
  // when id's worker is stopping, body runs once its thread has ended (a
  // later start or stop of id replaces or drops it). The body must return
  // soon after its stop token is raised, or after the blocking call it is
  // in has been cancelled.
  void start(const std::string& id, std::function<void(std::stop_token)> body) EXCLUDES(mu_);
  // Asks the worker of id to stop, and drops a start waiting for it; does
  // not wait.
  void requestStop(const std::string& id) EXCLUDES(mu_);
  // Waits, at most for limit, until the worker of id that was asked to stop
  // has ended. True when it has (or there was none).
  bool awaitStopped(const std::string& id, std::chrono::milliseconds limit) EXCLUDES(mu_);
  // requestStop(id), then awaitStopped(id, limit).
  bool stop(const std::string& id, std::chrono::milliseconds limit) EXCLUDES(mu_);
  // Asks every worker to stop at once, then waits at most limit for all of
  // them together. True when every thread has ended.
  bool stopAll(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // The Jobs whose worker runs, or will run once its stopping predecessor
  // has ended.
  int count() const EXCLUDES(mu_);
  std::vector<std::string> ids() const EXCLUDES(mu_);

 private:
  struct Thread {
    std::jthread thread;
    // Cancels the blocking call the thread is in; set by the thread itself.
    std::function<void()> cancel;
    // Raised when the body has returned.
    std::stop_source ended;
  };
  struct Slot {
    std::shared_ptr<Thread> current;
    bool stopping = false;
    // The start that waits for a stopping thread.
    std::function<void(std::stop_token)> next;
  };

  void launch(const std::string& id, Slot* slot, std::function<void(std::stop_token)> body)
      REQUIRES(mu_);
  // On the worker's own thread, when its body has returned.
  void finished(const std::string& id, const std::shared_ptr<Thread>& t) EXCLUDES(mu_);
  std::shared_ptr<Thread> stopLocked(const std::string& id) REQUIRES(mu_);
  // Waits for each of threads until deadline, cancelling their blocking
  // calls meanwhile; true when all have ended.
  bool await(const std::vector<std::shared_ptr<Thread>>& threads, SteadyPoint deadline)
      EXCLUDES(mu_);
  // Joins the threads that have ended.
  void reap() EXCLUDES(mu_);

  Clock* const clock_;
  const Canceller canceller_;
  mutable Mutex mu_;
  CondVar changed_;  // a thread ended
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);
  // Threads whose bodies have returned; a thread cannot join itself, so the
  // next caller joins them.
  std::vector<std::jthread> ended_ GUARDED_BY(mu_);
};

}  // namespace brantel
