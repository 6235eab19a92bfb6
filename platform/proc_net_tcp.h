#pragma once
// Reading Linux's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6).
// Portable text handling, so that its tests run everywhere.

#include <cstdint>
#include <string_view>
#include <vector>

namespace brantel {

// The owners (uids) of the sockets in table that listen on port at an
// address which takes connections to 127.0.0.1: 127.0.0.1 or 0.0.0.0 in the
// IPv4 table (ipv6 false); "::", "::ffff:127.0.0.1" or "::ffff:0.0.0.0" in
// the IPv6 table. Addresses are read as the kernel of this machine writes
// them: each group of 8 hexadecimal digits is a 32-bit word in the
// machine's byte order. Lines that do not parse are skipped.
std::vector<uint32_t> loopbackListenerUids(std::string_view table, bool ipv6, int port);

}  // namespace brantel
