#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/listener.h"

namespace brantel {

void setListenerOptions(socket_t sock) {
  // SO_REUSEADDR, never SO_REUSEPORT: with the latter a second instance
  // would share the port instead of failing to claim it.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widenBacklog(socket_t sock) {
  // Listening again on a listening socket only changes its backlog.
  ::listen(sock, SOMAXCONN);
}

void closeListener(socket_t sock) { ::close(sock); }

std::string lastSocketError() { return ::strerror(errno); }

}  // namespace brantel
