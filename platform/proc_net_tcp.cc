/*
 * Scans the text of a Linux TCP socket table for listening sockets on one port whose local address
 * takes IPv4 loopback connections, and returns each one's uid. Each line is split by fields(). Its
 * local address is cut at the colon into an address, which parseAddress turns into bytes for
 * takesLoopback, and a port read by parseHex; the uid is read by parseDecimal. Every parser
 * returns nullopt on malformed text, and that line is then skipped.
 */
#include "platform/proc_net_tcp.h"

#include <array>
#include <cstring>
#include <optional>

namespace brantel {

namespace {

constexpr std::string_view kListenState = "0A";  // TCP_LISTEN

std::optional<uint64_t> parseHex(std::string_view s) {
  // At most 16 digits are taken, so v * 16 cannot overflow 64 bits.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<uint32_t> parseDecimal(std::string_view s) {
  // Ten digits always fit in 64 bits; the check below then rejects values such as 4294967296 that
  // do not fit in 32.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The address's bytes in network order from the kernel's words.
template <size_t N>
std::optional<std::array<unsigned char, N>> parseAddress(std::string_view hex) {
  if (hex.size() != N * 2) return std::nullopt;
  std::array<unsigned char, N> out{};
  for (size_t w = 0; w < N / 4; w++) {
    std::optional<uint64_t> word = parseHex(hex.substr(w * 8, 8));
    if (!word) return std::nullopt;
    const uint32_t v = static_cast<uint32_t>(*word);
    std::memcpy(out.data() + w * 4, &v, 4);
  }
  return out;
}

bool takesLoopback(const unsigned char* v4) {
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  static constexpr unsigned char kAny[4] = {0, 0, 0, 0};
  // Only these two exact addresses count; other 127.x.x.x addresses do not.
  return std::memcmp(v4, kLoopback, 4) == 0 || std::memcmp(v4, kAny, 4) == 0;
}

bool takesLoopback(std::string_view hex, bool ipv6) {
  if (!ipv6) {
    auto a = parseAddress<4>(hex);
    return a && takesLoopback(a->data());
  }
  auto a = parseAddress<16>(hex);
  if (!a) return false;
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(a->data(), kZero, 16) == 0) return true;  // "::"
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The first 12 bytes must be the IPv4-mapped prefix ::ffff:, and the last 4 then follow the IPv4
  // rule, so "::1" is not accepted.
  return std::memcmp(a->data(), kMapped, 12) == 0 && takesLoopback(a->data() + 12);
}

// The line's fields, split at runs of spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::vector<uint32_t> loopbackListenerUids(std::string_view table, bool ipv6, int port) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
  // uid timeout inode ..."; the first line is the heading.
  std::vector<uint32_t> uids;
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A last line without a newline is still read, and a trailing newline ends the loop with an
    // empty table.
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    std::vector<std::string_view> f = fields(line);
    // The heading fails the test on f[0], which must end in ':' as slot numbers do; "0A" is the
    // listening state, and at least eight fields are needed to reach the uid in f[7].
    if (f.size() < 8 || f[0].empty() || f[0].back() != ':' || f[3] != kListenState) continue;
    const std::string_view local = f[1];
    const size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::optional<uint64_t> localPort = parseHex(local.substr(colon + 1));
    // The port is in hexadecimal, so 8080 appears as "1F90".
    if (!localPort || *localPort != static_cast<uint64_t>(port)) continue;
    if (!takesLoopback(local.substr(0, colon), ipv6)) continue;
    std::optional<uint32_t> uid = parseDecimal(f[7]);
    // Each matching socket adds its uid, so duplicates are kept.
    if (uid) uids.push_back(*uid);
  }
  return uids;
}

}  // namespace brantel
