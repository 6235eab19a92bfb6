/*
 * Implements Sha256 over the BCrypt hashing calls reached through bcrypt(). The constructor opens
 * a SHA-256 provider and a hash object, update feeds data into the hash, finish writes the 32-byte
 * digest, and the destructor closes both handles.
 */
#include "platform/bcrypt_windows.h"

#include <algorithm>
#include <cstdlib>

#include "platform/sha256.h"

namespace brantel {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (bcrypt().openAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
      bcrypt().createHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    // If either call fails, the process ends.
    std::abort();
  }
}

Sha256::~Sha256() {
  if (impl_->hash) bcrypt().destroyHash(impl_->hash);
  if (impl_->alg) bcrypt().closeAlgorithmProvider(impl_->alg, 0);
}

void Sha256::update(const void* data, size_t size) {
  const auto* p = static_cast<const UCHAR*>(data);
  while (size > 0) {
    // BCrypt takes the length as a ULONG, so larger buffers go in pieces of at most 1 << 30 bytes.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    // The cast removes const only because the call's parameter type is non-const.
    bcrypt().hashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    size -= chunk;
  }
}

Digest Sha256::finish() {
  Digest d{};
  bcrypt().finishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

}  // namespace brantel
