/*
 * Serialises an SMB copy-chunk request: the resume key, the chunk count, then one record per
 * chunk, with every integer written little-endian by put().
 */
#include "platform/server_copy.h"

#include <algorithm>

namespace brantel {
namespace {

void put(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string copyChunkRequest(const ResumeKey& key, uint64_t srcOffset, uint64_t dstOffset,
                             uint64_t length, uint64_t* requested) {
  length = std::min<uint64_t>(length, uint64_t{kServerChunkBytes} * kServerChunksPerRequest);
  const uint32_t chunks =
      static_cast<uint32_t>((length + kServerChunkBytes - 1) / kServerChunkBytes);
  std::string out(reinterpret_cast<const char*>(key.data()), key.size());
  put(&out, chunks, 4);
  put(&out, 0, 4);
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = std::min<uint64_t>(length - done, kServerChunkBytes);
    put(&out, srcOffset + done, 8);
    put(&out, dstOffset + done, 8);
    put(&out, n, 4);
    put(&out, 0, 4);
    done += n;
  }
  *requested = length;
  return out;
}

}  // namespace brantel
