#pragma once

#include <utility>

namespace brantel {

// Runs an action when it goes out of scope, unless released first: clean-up
// that must happen on every way out of a function.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (armed_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace brantel
