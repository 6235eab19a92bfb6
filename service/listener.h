#pragma once

#include <string>

#include <httplib.h>

namespace brantel {

// Options for the listening socket. The port may be held by one listener
// only, so that a second instance fails to claim it; on POSIX the address
// may be reused while connections of an ended instance linger.
void setListenerOptions(socket_t sock);

// Lets the bound socket queue as many connections as the system allows;
// httplib listens with a backlog of 5, which a browser opening its
// connections, or a burst of clients, overflows.
void widenBacklog(socket_t sock);

// Closes a socket that is no longer needed.
void closeListener(socket_t sock);

// The system's text for the last socket error of the calling thread.
std::string lastSocketError();

}  // namespace brantel
