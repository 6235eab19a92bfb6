#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <httplib.h>

namespace brantel {

using SteadyTime = std::chrono::steady_clock::time_point;

// The time limits and sizes that keep a client from holding a connection.
struct ConnectionLimits {
  // The whole request line and header of a request, from its first byte (for
  // the first request of a connection, from the moment it was accepted).
  std::chrono::milliseconds header = std::chrono::seconds(5);
  // Each read of a request body.
  std::chrono::milliseconds read = std::chrono::seconds(5);
  // How long a write of an answer waits for the client to make room for
  // it. The limit is on progress, not on the answer: one that keeps moving,
  // a long export to a slow reader, takes as long as it needs; one that
  // stands still this long ends its connection.
  std::chrono::milliseconds write = std::chrono::seconds(5);
  // Waits are made in slices of this length, so that an eviction from
  // another thread and the clock below are noticed within one slice.
  std::chrono::milliseconds slice = std::chrono::milliseconds(250);
  // Request line and header together; beyond this the request is refused.
  size_t headerBytes = 256 * 1024;
  // The clock of every limit above; tests move their own.
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// One accepted connection as a byte stream for cpp-httplib's request parser.
// While a request line and header are read it holds them to a whole-header
// deadline and a size limit, and presents them to the parser as follows:
//   - a method that the parser does not know (any other token, lower-case
//     ones included) reaches it as GET and is given back by
//     extensionMethod(), so that the routes, not the parser, refuse it;
//   - a "Range" header reaches it renamed ("Xange"): answers are always
//     whole.
// Owned and used by one connection thread; evict() may come from any thread.
class Connection : public httplib::Stream {
 public:
  Connection(socket_t sock, const ConnectionLimits& limits);
  // Closes the socket.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // httplib::Stream. Reads fail once a deadline has passed, after
  // evict(), and beyond the header size limit; writes fail after evict() or
  // dropAnswer().
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // Waits until the next request begins to arrive, at most until deadline.
  // False when none came: the deadline passed, the client closed the
  // connection or failed, or the connection was evicted.
  bool awaitRequest(SteadyTime deadline);
  // The next request's line and header must be complete by deadline.
  void beginRequest(SteadyTime deadline);
  // The header is complete: from here on each read has the read limit.
  void endHeader();
  // The method of the current request when the parser was shown GET in its
  // place; empty otherwise.
  const std::string& extensionMethod() const { return extensionMethod_; }

  // Reads until clearDeadline() wait no longer than deadline: once it has
  // passed they take only what has already arrived.
  void setDeadline(SteadyTime deadline) { deadline_ = deadline; }
  void clearDeadline() { deadline_ = SteadyTime::max(); }

  // Called on the connection's thread with true when a write has to wait
  // for the client to read, and with false when that wait is over (room,
  // failure, eviction). Set before the connection is served.
  void onStall(std::function<void(bool stalled)> f) { onStall_ = std::move(f); }

  // From any thread, while the socket is open: ends every wait, read and
  // write of this connection at once (within a slice on Windows).
  void evict();
  bool evicted() const { return evicted_.load(); }

  // Nothing more is written: the answer in progress is dropped.
  void dropAnswer() { dropped_ = true; }
  // The connection ends after the answer in progress. unread: the request
  // may have left input unread.
  void closeAfterAnswer(bool unread) {
    closing_ = true;
    unread_ = unread_ || unread;
  }
  bool closing() const { return closing_; }

  // Ends the connection; the socket stays open until the object goes. Where
  // input may have been left unread, it first sends the end of the stream
  // and reads what the client still sends, for a short while (see
  // connection.cc), so that the client reads the answer instead of a reset.
  // The linger is timed from from, a reading of the limits' clock.
  void end(SteadyTime from);

 private:
  enum class Fill { kData, kEnd, kFailed };
  // Receives more bytes into the buffer, waiting at most until deadline;
  // past it, takes only what has already arrived.
  Fill fill(SteadyTime deadline);
  // Waits at most until deadline for room to write.
  bool awaitRoom(SteadyTime deadline) const;
  // Makes sure the line that starts at pos_ is buffered whole (or is too long
  // to be a valid one) and presents it as the class comment says. -1 on
  // failure, 0 at the end of the stream before any byte of it, 1 otherwise.
  int prepareLine();
  void presentRequestLine();
  size_t buffered() const { return buf_.size() - pos_; }

  const socket_t sock_;
  const ConnectionLimits limits_;
  std::atomic<bool> evicted_{false};
  std::function<void(bool)> onStall_;

  std::string buf_;  // received, not yet handed out from pos_ on
  size_t pos_ = 0;
  bool inHeader_ = false;
  bool atLineStart_ = true;
  bool firstLine_ = false;
  bool blankLine_ = false;  // the line being handed out ends the header
  size_t lineEnd_ = 0;      // while handing out a header line: where it ends
  size_t headerBytes_ = 0;  // of the current request, handed out so far
  SteadyTime headerDeadline_ = SteadyTime::max();
  SteadyTime deadline_ = SteadyTime::max();
  std::string extensionMethod_;
  bool dropped_ = false;
  bool closing_ = false;
  bool unread_ = false;
};

}  // namespace brantel
