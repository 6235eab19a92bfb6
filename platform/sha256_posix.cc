/*
 * Implements Sha256 over OpenSSL's EVP digest calls, with one context per object that the
 * constructor makes and the destructor frees.
 */
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/sha256.h"

namespace brantel {

// EVP picks the CPU's SHA instructions where there are any.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    // A context that cannot be made or initialised ends the process, so the other methods never
    // see a null context.
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  return d;
}

}  // namespace brantel
