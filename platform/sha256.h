#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace brantel {

using Digest = std::array<uint8_t, 32>;

// Incremental SHA-256 (OpenSSL on Linux, BCrypt on Windows).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brantel
