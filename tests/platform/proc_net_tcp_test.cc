#include "platform/proc_net_tcp.h"

#include <gtest/gtest.h>

#include <string>

namespace brantel {
namespace {

// Lines as a little-endian machine's kernel writes them (every machine the
// program is built for): 127.0.0.1 is 0100007F. Port 17682 is 4512.
constexpr const char* kHeading4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// Every table starts with its heading, so each row also checks that the heading yields no uid.
constexpr const char* kHeading6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one IPv4 row with a zero remote address; only the local address, state and uid vary, and
// the uid is the eighth field counting the slot.
std::string line4(const char* local, const char* state, const char* uid) {
  return std::string("   0: ") + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 31337 1 0000000000000000 "
         "100 0 0 10 0\n";
}

// The same row with 32-digit addresses; a row of one width in the other width's table gives no
// uid.
std::string line6(const char* local, const char* state, const char* uid) {
  return std::string("   0: ") + local + " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 31338 1 0000000000000000 "
         "100 0 0 10 0\n";
}

TEST(ProcNetTcpTest, FindsTheOwnersOfListenersThatTakeLoopbackConnections) {
  const struct {
    const char* name;
    bool ipv6;
    std::string lines;
    std::vector<uint32_t> uids;
  } cases[] = {
      {"on 127.0.0.1", false, line4("0100007F:4512", "0A", "1000"), {1000}},
      {"on every address", false, line4("00000000:4512", "0A", "65534"), {65534}},
      {"on another loopback address", false, line4("0200007F:4512", "0A", "1000"), {}},
      {"on a network address", false, line4("0101A8C0:4512", "0A", "1000"), {}},
      {"another port", false, line4("0100007F:4513", "0A", "1000"), {}},
      {"a connection, not a listener", false, line4("0100007F:4512", "01", "1000"), {}},
      {"two listeners",
       false,
       line4("0100007F:4512", "0A", "0") + line4("00000000:4512", "0A", "4731"),
       {0, 4731}},
      {"lower-case digits", false, line4("0100007f:4512", "0A", "7"), {7}},
      {"on ::", true, line6("00000000000000000000000000000000:4512", "0A", "4731"), {4731}},
      {"on ::ffff:127.0.0.1", true, line6("0000000000000000FFFF00000100007F:4512", "0A", "3"), {3}},
      {"on ::ffff:0.0.0.0", true, line6("0000000000000000FFFF000000000000:4512", "0A", "3"), {3}},
      {"on ::1", true, line6("00000000000000000000000001000000:4512", "0A", "3"), {}},
      {"an IPv4 line in the IPv6 table", true, line4("0100007F:4512", "0A", "3"), {}},
      {"an IPv6 line in the IPv4 table",
       false,
       line6("00000000000000000000000000000000:4512", "0A", "3"),
       {}},
      {"a short line", false, "   0: 0100007F:4512 00000000:0000 0A\n", {}},
      {"a uid that is not a number", false, line4("0100007F:4512", "0A", "x1"), {}},
      {"an address without a port", false, line4("0100007F", "0A", "1"), {}},
      {"no line end at the end",
       false,
       [] {
         // Dropping the final newline makes this row end the input without one, and it must still
         // count.
         std::string l = line4("0100007F:4512", "0A", "12");
         l.pop_back();
         return l;
       }(),
       {12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = (c.ipv6 ? kHeading6 : kHeading4) + c.lines;
    // The port is passed as a number and must equal the hex port of the row; uids come back in row
    // order, so the two-listener row wants {0, 4731}.
    EXPECT_EQ(loopbackListenerUids(table, c.ipv6, 17682), c.uids);
  }
  // Empty input, without even a heading, gives an empty list.
  EXPECT_TRUE(loopbackListenerUids("", false, 17682).empty());
}

}  // namespace
}  // namespace brantel
