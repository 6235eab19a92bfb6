#include "service/connection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "service/socket_io.h"

namespace brantel {

namespace {

// Longer lines are refused: the parser takes request lines and header lines
// of at most 8 KiB.
constexpr size_t kLongestLine = 16 * 1024;
constexpr size_t kReceiveSize = 16 * 1024;
// The end of a connection after an answer that left input unread (a body
// that its route refused or never read) lingers: it reads and throws away
// what the client still sends, so that a client that sent its whole request
// reads the answer instead of a reset, which closing on unread input would
// send. Such a client's bytes are on their way already, so the linger is
// short and ends as soon as they stop: after kLingerQuiet without a byte,
// after kLingerTime in all, or after kLingerBytes, whichever comes first.
// A client that goes on sending slowly is not waited for; it may get a
// reset. The server may evict a lingering connection at any time.
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kLingerQuiet = std::chrono::milliseconds(250);

// The methods that cpp-httplib's parser takes.
constexpr std::array<std::string_view, 10> kParserMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// An HTTP token: the characters a method may be made of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != lowerPrefix[i]) return false;
  }
  return true;
}

std::chrono::milliseconds until(SteadyTime now, SteadyTime deadline,
                                std::chrono::milliseconds slice) {
  if (deadline <= now) return std::chrono::milliseconds(0);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return std::min(left, slice);
}

}  // namespace

Connection::Connection(socket_t sock, const ConnectionLimits& limits)
    : sock_(sock), limits_(limits) {}

bool Connection::is_readable() const {
  return buffered() > 0 || waitSocket(sock_, false, limits_.read) == SocketWait::kReady;
}

bool Connection::is_writable() const {
  if (dropped_ || evicted_) return false;
  switch (waitSocket(sock_, true, std::chrono::milliseconds(0))) {
    case SocketWait::kReady:
      return !evicted_;
    case SocketWait::kError:
      return false;
    case SocketWait::kTimeout:
      break;
  }
  // The client has not read what it was sent: the answer stalls. The limit
  // runs from before anyone is told.
  const SteadyTime deadline = limits_.now() + limits_.write;
  if (onStall_) onStall_(true);
  const bool room = awaitRoom(deadline);
  if (onStall_) onStall_(false);
  return room;
}

bool Connection::awaitRoom(SteadyTime deadline) const {
  for (;;) {
    if (evicted_) return false;
    SteadyTime now = limits_.now();
    if (now >= deadline) return false;
    switch (waitSocket(sock_, true, until(now, deadline, limits_.slice))) {
      case SocketWait::kReady:
        return !evicted_;
      case SocketWait::kError:
        return false;
      case SocketWait::kTimeout:
        break;
    }
  }
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (size == 0) return 0;
  // A send takes only what fits, so that every wait for room is one that
  // is_writable() measures and that an eviction ends.
  for (;;) {
    if (!is_writable()) return -1;
    long long n = sendSome(sock_, ptr, size);
    if (n != 0) return static_cast<ssize_t>(n);
  }
}

Connection::Fill Connection::fill(SteadyTime deadline) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= kReceiveSize) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  for (;;) {
    if (evicted_) return Fill::kFailed;
    SteadyTime now = limits_.now();
    // Past the deadline this is one look without waiting.
    switch (waitSocket(sock_, false, until(now, deadline, limits_.slice))) {
      case SocketWait::kError:
        return Fill::kFailed;
      case SocketWait::kTimeout:
        if (now >= deadline) return Fill::kFailed;
        continue;
      case SocketWait::kReady:
        break;
    }
    if (evicted_) return Fill::kFailed;
    char tmp[kReceiveSize];
    long long n = receiveSome(sock_, tmp, sizeof tmp);
    if (n < 0) return Fill::kFailed;
    if (n == 0) return Fill::kEnd;
    buf_.append(tmp, static_cast<size_t>(n));
    return Fill::kData;
  }
}

int Connection::prepareLine() {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      lineEnd_ = nl + 1;
      break;
    }
    if (buffered() > kLongestLine) return -1;
    Fill f = fill(std::min(headerDeadline_, deadline_));
    if (f == Fill::kFailed) return -1;
    if (f == Fill::kEnd) {
      if (buffered() == 0) return 0;
      lineEnd_ = buf_.size();  // a torn last line: the parser refuses it
      break;
    }
  }
  const size_t length = lineEnd_ - pos_;
  if (length > kLongestLine || headerBytes_ + length > limits_.headerBytes) return -1;
  std::string_view line(buf_.data() + pos_, length);
  blankLine_ = !firstLine_ && line == "\r\n";
  if (firstLine_) {
    presentRequestLine();
  } else if (startsWithNoCase(line, "range:")) {
    buf_[pos_] = 'X';
  }
  return 1;
}

void Connection::presentRequestLine() {
  std::string_view line(buf_.data() + pos_, lineEnd_ - pos_);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view method = line.substr(0, space);
  if (!isToken(method) ||
      std::find(kParserMethods.begin(), kParserMethods.end(), method) != kParserMethods.end()) {
    return;
  }
  extensionMethod_.assign(method);
  buf_.replace(pos_, method.size(), "GET");
  lineEnd_ = lineEnd_ - method.size() + 3;
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (evicted_) return -1;
  if (inHeader_) {
    if (atLineStart_) {
      int r = prepareLine();
      if (r <= 0) return r;
      atLineStart_ = false;
    }
    size_t n = std::min(size, lineEnd_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    headerBytes_ += n;
    if (pos_ == lineEnd_) {
      atLineStart_ = true;
      firstLine_ = false;
      // The blank line ends the header: what follows is a body, shown as it is.
      if (blankLine_) inHeader_ = false;
    }
    return static_cast<ssize_t>(n);
  }
  if (buffered() == 0) {
    Fill f = fill(std::min(limits_.now() + limits_.read, deadline_));
    if (f == Fill::kFailed) return -1;
    if (f == Fill::kEnd) return 0;
  }
  size_t n = std::min(size, buffered());
  std::memcpy(ptr, buf_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  socketAddress(sock_, false, &ip, &port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  socketAddress(sock_, true, &ip, &port);
}

bool Connection::awaitRequest(SteadyTime deadline) {
  return buffered() > 0 || fill(deadline) == Fill::kData;
}

void Connection::beginRequest(SteadyTime deadline) {
  inHeader_ = true;
  atLineStart_ = true;
  firstLine_ = true;
  blankLine_ = false;
  headerBytes_ = 0;
  headerDeadline_ = deadline;
  extensionMethod_.clear();
}

void Connection::endHeader() {
  inHeader_ = false;
  headerDeadline_ = SteadyTime::max();
}

void Connection::evict() {
  evicted_ = true;
  shutdownBoth(sock_);
}

Connection::~Connection() { closeSocket(sock_); }

void Connection::end(SteadyTime from) {
  if (unread_ && !evicted_ && !dropped_) {
    shutdownSending(sock_);
    buf_.clear();
    pos_ = 0;
    const SteadyTime deadline = from + kLingerTime;
    SteadyTime quietUntil = from + kLingerQuiet;
    size_t discarded = 0;
    while (discarded < kLingerBytes && fill(std::min(deadline, quietUntil)) == Fill::kData) {
      discarded += buf_.size();
      buf_.clear();
      pos_ = 0;
      quietUntil = limits_.now() + kLingerQuiet;
    }
  }
  shutdownBoth(sock_);
}

}  // namespace brantel
