#include "core/engine/workers.h"

namespace brantel {

Workers::~Workers() { stopAll(); }

void Workers::start(const std::string& id, std::function<void(std::stop_token)> body) {
  MutexLock lock(&mu_);
  if (running_.count(id)) return;
  running_[id] = std::make_unique<std::jthread>(std::move(body));
}

void Workers::stop(const std::string& id) {
  std::unique_ptr<std::jthread> w;
  {
    MutexLock lock(&mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    w = std::move(it->second);
    running_.erase(it);
  }
  w->request_stop();
  w->join();
}

void Workers::stopAll() {
  for (const std::string& id : ids()) stop(id);
}

int Workers::count() const {
  MutexLock lock(&mu_);
  return static_cast<int>(running_.size());
}

std::vector<std::string> Workers::ids() const {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [id, w] : running_) out.push_back(id);
  return out;
}

}  // namespace brantel
