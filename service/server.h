#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <httplib.h>

#include "platform/mutex.h"
#include "platform/status.h"
#include "service/http.h"

namespace brantel {

// Threads that serve connections: a kept-alive connection holds its thread
// while idle (a browser keeps up to six per page), and so does a client that
// sends its header slowly. Threads are added as connections need them, up to
// the ceiling; kIdleThreads of them stay when there is nothing to do.
inline constexpr size_t kIdleThreads = 16;
inline constexpr size_t kMaxConnectionThreads = 2048;
// What the server reads of a body that its handler left unread, so the
// connection can carry the next request; beyond this it is closed instead.
inline constexpr size_t kBodyDrainLimit = 1024 * 1024;

// The HTTP/1.1 service: one loopback listener, the router as the handler of
// every request of every method. Reading a request line and header may pause
// at most 5 s; a kept-alive connection may stay idle for 60 s.
class HttpService {
 public:
  HttpService();
  // Closes a listener that never served.
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Claims host:port. The error is the system's reason, prefixed like
  // "listen tcp 127.0.0.1:17682: ".
  Status listen(const std::string& host, int port);
  // Claims a free port of host (for tests); returns it, or -1.
  int listenAny(const std::string& host);

  // Installs the router; called once, before serve().
  void setRouter(Router router) { router_ = std::move(router); }

  // Serves on the claimed listener until shutdown(); returns an error only
  // when the listener failed by itself. Called once, on a thread of its own.
  Status serve();

  // Stops accepting connections and waits up to limit for serve() to return,
  // that is for the requests in progress to finish and kept-alive
  // connections to end. Returns false when the limit passed first; serve()
  // then still runs and the object must be kept alive until it returns.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  // Exposes the listening socket, so one that never served can be closed.
  class Server : public httplib::Server {
   public:
    void closeUnused();
    void widenBacklog();
  };

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);

  Router router_;
  Server server_;

  Mutex mu_;
  CondVar cv_;
  bool serving_ GUARDED_BY(mu_) = false;  // serve() was called
  bool ended_ GUARDED_BY(mu_) = false;    // serve() has returned
};

}  // namespace brantel
