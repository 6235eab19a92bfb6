#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace brantel {

// The running Job workers: one thread per Job ID.
//
// Thread rules: mu_ guards only the registry; no thread is ever waited for
// while it is held, since the workers being stopped may still need the rest
// of the program to finish their step.
class Workers {
 public:
  Workers() = default;
  // Stops every worker still running.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts a thread that runs body, unless id has a worker already; the
  // body must return soon after its stop token is raised.
  void start(const std::string& id, std::function<void(std::stop_token)> body) EXCLUDES(mu_);
  // Stops the worker of id, if any, and returns once its thread has ended.
  void stop(const std::string& id) EXCLUDES(mu_);
  // Stops every worker, one after another.
  void stopAll() EXCLUDES(mu_);

  int count() const EXCLUDES(mu_);
  std::vector<std::string> ids() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<std::jthread>> running_ GUARDED_BY(mu_);
};

}  // namespace brantel
