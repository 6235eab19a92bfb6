/*
 * Keeps at most one thread per Job ID in slots_, each slot holding the current thread, a stopping
 * flag and a start queued behind it. launch spawns a jthread that stores its canceller, runs the
 * body and calls finished, which moves its jthread into ended_ for a later reap and either
 * launches the queued body or erases the slot. The stop calls mark slots stopping and raise stop
 * tokens; await polls each thread's ended source up to a deadline, calling its canceller between
 * slices.
 */
#include "core/engine/workers.h"

#include <algorithm>

namespace brantel {

Workers::~Workers() {
  {
    MutexLock lock(&mu_);
    // stopLocked clears every queued start, so no slot relaunches and each erases itself when its
    // thread ends.
    for (auto& [id, slot] : slots_) (void)stopLocked(id);
    // Every slot goes when its thread ends: no start waits any more.
    while (!slots_.empty()) changed_.wait(&mu_);
  }
  // The threads that ended last still sit in ended_ and are joined here, outside mu_.
  reap();
}

void Workers::launch(const std::string& id, Slot* slot, std::function<void(std::stop_token)> body) {
  auto t = std::make_shared<Thread>();
  // Set before the thread exists, so a stop request finds current even before the thread runs.
  slot->current = t;
  slot->stopping = false;
  // The thread takes mu_ before it touches its slot, and this holds mu_
  // until t->thread is set.
  t->thread = std::jthread([this, id, t, body = std::move(body)](std::stop_token stop) {
    // Obtained on the new thread itself, outside mu_, so the canceller belongs to that thread; the
    // lock only guards storing it.
    std::function<void()> cancel = canceller_();
    {
      MutexLock lock(&mu_);
      t->cancel = std::move(cancel);
    }
    body(stop);
    finished(id, t);
  });
}

void Workers::finished(const std::string& id, const std::shared_ptr<Thread>& t) {
  MutexLock lock(&mu_);
  t->ended.request_stop();
  // A thread cannot join itself, so its jthread is handed to the next reap; t may still be
  // referenced by waiters in await.
  ended_.push_back(std::move(t->thread));
  auto it = slots_.find(id);
  if (it != slots_.end() && it->second.current == t) {
    if (it->second.next) {
      // The queued body starts from the ending thread while mu_ is held, which launch requires.
      launch(id, &it->second, std::exchange(it->second.next, nullptr));
    } else {
      slots_.erase(it);
    }
  }
  changed_.notifyAll();
}

void Workers::start(const std::string& id, std::function<void(std::stop_token)> body) {
  // Joins happen before mu_ is taken, since no thread is waited for while mu_ is held.
  reap();
  MutexLock lock(&mu_);
  auto [it, fresh] = slots_.try_emplace(id);
  Slot& slot = it->second;
  if (fresh) {
    launch(id, &slot, std::move(body));
  } else if (slot.stopping) {
    slot.next = std::move(body);
  }
}

std::shared_ptr<Workers::Thread> Workers::stopLocked(const std::string& id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return nullptr;
  Slot& slot = it->second;
  slot.next = nullptr;
  slot.stopping = true;
  slot.current->thread.request_stop();
  return slot.current;
}

void Workers::requestStop(const std::string& id) {
  MutexLock lock(&mu_);
  (void)stopLocked(id);
}

bool Workers::await(const std::vector<std::shared_ptr<Thread>>& threads, SteadyPoint deadline) {
  bool all = true;
  for (const auto& t : threads) {
    const std::stop_token ended = t->ended.get_token();
    while (!ended.stop_requested()) {
      const SteadyPoint now = clock_->steadyNow();
      if (now >= deadline) break;
      // Waits in slices of kCancelPeriod: a 1000 ms limit gives up to four slices, each followed
      // by a cancel call while the thread has not ended.
      if (!clock_->waitUntil(std::min(deadline, now + kCancelPeriod), ended)) break;
      // Still there after a while: it may be held in a blocking call.
      std::function<void()> cancel;
      {
        MutexLock lock(&mu_);
        // Copied under mu_ and called outside it; empty while the thread has not stored its
        // canceller yet.
        cancel = t->cancel;
      }
      if (cancel) cancel();
    }
    all = all && ended.stop_requested();
  }
  reap();
  return all;
}

bool Workers::awaitStopped(const std::string& id, std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Thread>> threads;
  {
    MutexLock lock(&mu_);
    auto it = slots_.find(id);
    // A slot not asked to stop yields no thread, so the wait returns true at once.
    if (it != slots_.end() && it->second.stopping) threads.push_back(it->second.current);
  }
  return await(threads, clock_->steadyNow() + limit);
}

bool Workers::stop(const std::string& id, std::chrono::milliseconds limit) {
  requestStop(id);
  return awaitStopped(id, limit);
}

bool Workers::stopAll(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Thread>> threads;
  {
    MutexLock lock(&mu_);
    for (auto& [id, slot] : slots_) threads.push_back(stopLocked(id));
  }
  return await(threads, clock_->steadyNow() + limit);
}

void Workers::reap() {
  std::vector<std::jthread> done;
  {
    MutexLock lock(&mu_);
    // Taken under mu_, joined outside it.
    done.swap(ended_);
  }
  for (auto& t : done) t.join();
}

int Workers::count() const { return static_cast<int>(ids().size()); }

std::vector<std::string> Workers::ids() const {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [id, slot] : slots_) {
    // A stopping slot counts only when a start waits behind it.
    if (!slot.stopping || slot.next) out.push_back(id);
  }
  return out;
}

}  // namespace brantel
