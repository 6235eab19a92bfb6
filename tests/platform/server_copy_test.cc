/*
 * Builds copy-chunk requests and reads them back byte by byte to check their layout: the 24-byte
 * key, a 4-byte chunk count, 4 reserved zero bytes, then 24 bytes per chunk with an 8-byte source
 * offset, an 8-byte target offset, a 4-byte length and 4 reserved zero bytes.
 */
#include "platform/server_copy.h"

#include <gtest/gtest.h>

namespace brantel {
namespace {

// Reads a little-endian value of the given width, starting at the highest byte; bytes 03 00 00 00
// give 3.
uint64_t field(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The layout a file server reads (SRV_COPYCHUNK_COPY), checked field by
// field: the request is never sent on these machines, which have no server.
TEST(ServerCopyTest, RequestCarriesTheKeyAndContiguousChunksWithinTheServersLimits) {
  ResumeKey key;
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<unsigned char>(0xA0 + i);
  struct Case {
    uint64_t length;
    uint64_t wantRequested;
    uint32_t wantChunks;
    uint64_t wantLast;  // length of the last chunk
  } cases[] = {
      {1, 1, 1, 1},
      {kServerChunkBytes, kServerChunkBytes, 1, kServerChunkBytes},
      {kServerChunkBytes + 5, kServerChunkBytes + 5, 2, 5},
      {16ull << 20, 16ull << 20, 16, kServerChunkBytes},
      {5ull << 30, 16ull << 20, 16, kServerChunkBytes},  // cut to one request
  };
  // src needs more than 32 bits, so every 8-byte offset field must keep its high bytes to match.
  const uint64_t src = 0x1'0000'0003, dst = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    uint64_t requested = 0;
    // requested is how much this request covers: a 5 GiB length is cut to 16 MiB, and the caller
    // must come back for the rest.
    std::string b = copyChunkRequest(key, src, dst, c.length, &requested);
    EXPECT_EQ(requested, c.wantRequested);
    // 32 header bytes plus 24 per chunk, so 16 chunks make 416 bytes.
    ASSERT_EQ(b.size(), 32u + 24u * c.wantChunks);
    EXPECT_EQ(b.substr(0, 24), std::string(reinterpret_cast<const char*>(key.data()), 24));
    EXPECT_EQ(field(b, 24, 4), c.wantChunks);
    EXPECT_EQ(field(b, 28, 4), 0u);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < c.wantChunks; i++) {
      const size_t at = 32 + 24 * i;
      // Chunks are contiguous: each starts at both offsets plus the lengths before it.
      EXPECT_EQ(field(b, at, 8), src + sum);
      EXPECT_EQ(field(b, at + 8, 8), dst + sum);
      const uint64_t n = field(b, at + 16, 4);
      EXPECT_LE(n, kServerChunkBytes);
      EXPECT_EQ(field(b, at + 20, 4), 0u);
      if (i + 1 == c.wantChunks) {
        EXPECT_EQ(n, c.wantLast);
      }
      sum += n;
    }
    EXPECT_EQ(sum, requested);
  }
}

}  // namespace
}  // namespace brantel
