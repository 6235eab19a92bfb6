#pragma once
// The request of an SMB server-side copy (FSCTL_SRV_COPYCHUNK_WRITE): the
// Windows client hands it to the file server, which copies the bytes between
// two files it holds without sending them over the network. Built here, apart
// from the call, so that its layout is checked on every platform.

#include <array>
#include <cstdint>
#include <string>

namespace brantel {

// The source file's opaque key, from FSCTL_SRV_REQUEST_RESUME_KEY.
using ResumeKey = std::array<unsigned char, 24>;

// What servers take in one request by default: at most 16 chunks of 1 MiB.
inline constexpr uint32_t kServerChunkBytes = 1u << 20;
inline constexpr uint32_t kServerChunksPerRequest = 16;

// SRV_COPYCHUNK_COPY for length bytes from srcOffset of the keyed file to
// dstOffset of the file the request is sent on, in chunks of at most
// kServerChunkBytes: the key (24 bytes), the chunk count and a reserved word
// (4 bytes each, little-endian), then per chunk its source and target offsets
// (8 bytes each), its length and a reserved word (4 bytes each). length is
// cut to what one request may carry; *requested says how much that is.
std::string copyChunkRequest(const ResumeKey& key, uint64_t srcOffset, uint64_t dstOffset,
                             uint64_t length, uint64_t* requested);

}  // namespace brantel
