#include <winsock2.h>

#include "platform/windows_text.h"
#include "service/listener.h"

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

}  // namespace brantel
