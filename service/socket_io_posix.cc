/*
 * Implements the socket operations on POSIX systems with poll, recv and send. Each call retries
 * when a signal interrupts it (EINTR), so callers see only readiness, a timeout, data counts or a
 * real error. Sends use per-call flags, so the socket itself stays in blocking mode and reads are
 * unaffected.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/socket_io.h"

namespace brantel {

SocketWait waitSocket(socket_t sock, bool forWrite, std::chrono::milliseconds limit) {
  pollfd p{};
  p.fd = sock;
  p.events = forWrite ? POLLOUT : POLLIN;
  // The deadline is fixed once, so a wait that a signal interrupts resumes with only the time that
  // is left. For example, a 5000 ms limit interrupted after 1200 ms polls again for about 3800 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A limit that has already passed is clamped to 0, which makes poll only look and return at
    // once.
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return SocketWait::kReady;  // POLLHUP and POLLERR count: the next call reports them
    if (n == 0) return SocketWait::kTimeout;
    if (errno != EINTR) return SocketWait::kError;
  }
}

long long receiveSome(socket_t sock, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(sock, buf, size, 0);
    // Only EINTR retries; the end of the stream (0) and other errors (-1 with errno set) go
    // straight back to the caller.
    if (n >= 0 || errno != EINTR) return n;
  }
}

long long sendSome(socket_t sock, const char* buf, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE. MSG_DONTWAIT makes just
    // this call non-blocking, without changing the socket's mode.
    ssize_t n = ::send(sock, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    // A full send buffer reports 0, "nothing fits", so the caller can wait for room with
    // waitSocket.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

void shutdownSending(socket_t sock) { ::shutdown(sock, SHUT_WR); }

void shutdownBoth(socket_t sock) { ::shutdown(sock, SHUT_RDWR); }

void closeSocket(socket_t sock) { ::close(sock); }

void keepFromChildren(socket_t sock) {
  // The current descriptor flags are read and FD_CLOEXEC is added to them, so no other flag is
  // lost; if the read fails, nothing is changed.
  int flags = ::fcntl(sock, F_GETFD);
  if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

void socketAddress(socket_t sock, bool local, std::string* ip, int* port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  // The outputs are reset first, so a failed lookup or an unknown address family leaves an empty
  // ip and port 0.
  ip->clear();
  *port = 0;
  if ((local ? ::getsockname(sock, sa, &len) : ::getpeername(sock, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    *port = ntohs(in->sin6_port);
  }
  *ip = text;
}

socket_t connectTo(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for a valid numeric IPv4 address; host names and malformed text fail
  // here, before any socket exists.
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return INVALID_SOCKET;
  // SOCK_CLOEXEC keeps the socket out of child processes from the moment it is created.
  socket_t sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock == INVALID_SOCKET) return sock;
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return INVALID_SOCKET;
  }
  return sock;
}

}  // namespace brantel
