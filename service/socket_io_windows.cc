/*
 * Implements the same socket operations with Winsock. select gives a one-shot wait with no retry
 * loop, because Winsock reports no EINTR. Lengths are capped to fit Winsock's int parameters. A
 * non-waiting send is made by switching the socket to non-blocking mode for that one call and
 * switching it back afterwards.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "service/socket_io.h"

namespace brantel {

SocketWait waitSocket(socket_t sock, bool forWrite, std::chrono::milliseconds limit) {
  // A set of one socket: Windows keeps fd_set as a list, so any socket value
  // fits.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock, &set);
  // The socket also goes into the exception set, so an error condition on it ends the wait as
  // ready, and the next call reports the error.
  fd_set errors = set;
  timeval tv;
  const long long ms = std::max<long long>(0, limit.count());
  // The millisecond limit is split into seconds and microseconds. For example, 1500 ms becomes
  // tv_sec 1 and tv_usec 500000.
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  // The first argument is ignored by Winsock; only the set that matches forWrite is watched,
  // together with the errors.
  int n = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors, &tv);
  if (n > 0) return SocketWait::kReady;
  if (n == 0) return SocketWait::kTimeout;
  return SocketWait::kError;
}

long long receiveSome(socket_t sock, char* buf, size_t size) {
  // recv takes an int length, so at most 2^30 bytes are asked for in one call; the caller gets a
  // short count and reads again.
  int n = ::recv(sock, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long long sendSome(socket_t sock, const char* buf, size_t size) {
  // Windows has no flag for one send that does not wait: the socket is made
  // non-blocking for it (its reads and waits are not affected: they read
  // only what a wait found).
  u_long on = 1;
  ::ioctlsocket(sock, FIONBIO, &on);
  int n = ::send(sock, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  // The error code is taken before blocking mode is restored, so the second ioctlsocket call
  // cannot replace it.
  const int error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  u_long off = 0;
  ::ioctlsocket(sock, FIONBIO, &off);
  if (n != SOCKET_ERROR) return n;
  // WSAEWOULDBLOCK means the send buffer is full and maps to 0, matching the POSIX EAGAIN case.
  return error == WSAEWOULDBLOCK ? 0 : -1;
}

void shutdownSending(socket_t sock) { ::shutdown(sock, SD_SEND); }

void shutdownBoth(socket_t sock) { ::shutdown(sock, SD_BOTH); }

void closeSocket(socket_t sock) { ::closesocket(sock); }

void keepFromChildren(socket_t sock) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
}

void socketAddress(socket_t sock, bool local, std::string* ip, int* port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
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
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return INVALID_SOCKET;
  // Winsock has no SOCK_CLOEXEC; a socket that must stay out of children needs keepFromChildren.
  socket_t sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return sock;
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(sock);
    return INVALID_SOCKET;
  }
  return sock;
}

}  // namespace brantel
