#include <winsock2.h>

#include "platform/windows_text.h"
#include "service/listener.h"
#include "service/server.h"

namespace brantel {

void setListenerOptions(socket_t sock) {
  // Without this, a socket with SO_REUSEADDR could take over the port.
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

void widenBacklog(socket_t) {
  // Windows keeps the first backlog of a listening socket; this build
  // compiles httplib with CPPHTTPLIB_LISTEN_BACKLOG set to SOMAXCONN.
}

void closeListener(socket_t sock) { ::closesocket(sock); }

std::string lastSocketError() { return systemMessage(static_cast<DWORD>(::WSAGetLastError())); }

httplib::TaskQueue* newConnectionThreads() {
  // The growing pool stalled requests for tens of seconds in the Windows
  // build under Wine (its timed condition waits), so Windows keeps a fixed
  // pool, large enough for many pages and slow clients.
  return new httplib::ThreadPool(kFixedConnectionThreads);
}

}  // namespace brantel
