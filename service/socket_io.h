#pragma once
// The socket operations that the server's connections need, one half per
// operating system (socket_io_posix.cc, socket_io_windows.cc). Every function
// may be called from any thread; none of them closes a socket but
// closeSocket.

#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

namespace brantel {

enum class SocketWait { kReady, kTimeout, kError };

// Waits at most limit until sock has something to read (data, its end, or
// an error to report), or room to write when forWrite is set.
SocketWait waitSocket(socket_t sock, bool forWrite, std::chrono::milliseconds limit);

// One receive of at most size bytes: the count, 0 at the end of the stream,
// -1 on an error.
long long receiveSome(socket_t sock, char* buf, size_t size);
// One send of at most size bytes, of what fits at once: the count, 0 when
// nothing fits, or -1 on an error. Never waits, and never raises a signal
// when the peer has gone.
long long sendSome(socket_t sock, const char* buf, size_t size);

// Sends the end of the stream; reading goes on.
void shutdownSending(socket_t sock);
// Ends both directions. A thread waiting in waitSocket on sock wakes up (at
// once on Linux; on Windows at its next look, since it waits in slices).
void shutdownBoth(socket_t sock);
void closeSocket(socket_t sock);

// Keeps sock out of processes that this one starts.
void keepFromChildren(socket_t sock);

// The numeric address and port of this end (local) or of the peer.
void socketAddress(socket_t sock, bool local, std::string* ip, int* port);

// A connection to the IPv4 address ip (numeric) and port, as a client; for
// tests, which talk to the server byte by byte. INVALID_SOCKET on failure.
socket_t connectTo(const std::string& ip, int port);

}  // namespace brantel
