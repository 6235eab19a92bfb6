#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <httplib.h>

#include "platform/mutex.h"
#include "platform/status.h"
#include "service/connection.h"
#include "service/connection_threads.h"
#include "service/http.h"

namespace brantel {

// Threads that stay when there is nothing to do.
inline constexpr size_t kIdleThreads = 16;
// The most connections held at once, however many files the process may open.
inline constexpr size_t kMaxConnections = 2048;
// Files kept for everything but connections: the Jobs' scans and copies, the
// activity log and the other data files.
inline constexpr size_t kReservedFiles = 256;
// What the server reads of a body that its handler left unread, so the
// connection can carry the next request (only what has arrived by then is
// read); beyond this it is closed instead.
inline constexpr size_t kBodyDrainLimit = 1024 * 1024;

// The connections to hold at once when the process may have openFiles files
// open (0: no limit known). Each connection may take two: its socket and a
// file that its request reads (the export).
size_t connectionLimitFor(size_t openFiles);

struct ServiceOptions {
  // The header deadline (5 s), the read and write limits, and their clock.
  ConnectionLimits limits;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle = std::chrono::seconds(5);
  // Connections held at once. A connection that comes when there are this
  // many takes the place of one that is ending after its answer, or else of
  // the one that has waited longest for a request, for the rest of its
  // header, or for its client to read its answer; when all of them are in
  // the middle of a request, it is refused (closed at once).
  size_t maxConnections = kMaxConnections;
  // How connection threads are started. A connection for which no thread
  // is free and none can be started takes the thread of the one that has
  // waited longest; when no connection waits, it is refused.
  ConnectionThreads::StartThread startThread = ConnectionThreads::startDetached;
};

// The HTTP/1.1 service: one loopback listener, the router as the handler of
// every request of every method. Every answer carries the three protective
// headers of the guard; the HTTP layer's own refusals (a request it cannot
// parse) come in the error form and close the connection.
class HttpService {
 public:
  explicit HttpService(ServiceOptions options = {});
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

  // Serves on the claimed listener until the service is stopped and every
  // connection has ended; returns an error only when the listener failed by
  // itself. Called once, on a thread of its own.
  Status serve() EXCLUDES(mu_);

  // Ends the service's work at once: no request is handled any more (one
  // that arrives gets no answer and its connection closes), the listener is
  // closed, connections waiting for a request or for their client to read
  // are closed, and the others once their answers are out. Any thread, any
  // number of times, also from a handler; only the first call acts.
  void stopServing() EXCLUDES(mu_);

  // stopServing(), then waits up to limit for serve() to return, that is for
  // the requests in progress to finish. Returns false when the limit passed
  // first; serve() then still runs and the object must be kept alive until
  // it returns.
  bool shutdown(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // Connections open now, and of them those waiting for a request or its
  // header or for their client to read (tests).
  size_t openConnections() EXCLUDES(mu_);
  size_t waitingConnections() EXCLUDES(mu_);
  // How many times an answer had to wait for its client to read (tests).
  uint64_t stalledAnswers() EXCLUDES(mu_);

 private:
  // cpp-httplib's server with the connection handling replaced: it hands
  // every accepted socket to admit() on the accepting thread.
  class Server : public httplib::Server {
   public:
    explicit Server(HttpService* owner) : owner_(owner) {}
    void closeUnused();
    void widenBacklog();
    // Reads one request from strm, runs its handler and writes the answer.
    // setup sees the request once its header is complete.
    bool serveRequest(httplib::Stream& strm, bool* clientCloses,
                      const std::function<void(httplib::Request&)>& setup) {
      return process_request(strm, false, *clientCloses, setup);
    }

   private:
    bool process_and_close_socket(socket_t sock) override;
    HttpService* const owner_;
  };

  // A connection as the service keeps track of it.
  struct Conn {
    Conn(socket_t sock, const ConnectionLimits& limits) : stream(sock, limits) {}
    Connection stream;
    // Set while the connection waits for a request or its header, for its
    // client to read the answer, and while it ends: such connections may be
    // evicted.
    bool waiting = false;
    std::list<Conn*>::iterator waitingAt;
  };

  void admit(socket_t sock) EXCLUDES(mu_);
  void serveConnection(Conn* c, SteadyTime accepted) EXCLUDES(mu_);
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  // Lists c as waiting, last (the one waiting longest is evicted first).
  void markWaiting(Conn* c) REQUIRES(mu_);
  void unmarkWaiting(Conn* c) REQUIRES(mu_);
  void evict(Conn* c) REQUIRES(mu_);
  void stopListener() REQUIRES(mu_);

  // Constant after construction.
  const ServiceOptions options_;
  Router router_;  // set before serve()
  Server server_;
  ConnectionThreads threads_;
  std::atomic<bool> stopping_{false};  // written under mu_

  Mutex mu_;
  CondVar cv_;
  bool serving_ GUARDED_BY(mu_) = false;          // serve() was called
  bool listenerStopped_ GUARDED_BY(mu_) = false;  // stop() was called
  bool ended_ GUARDED_BY(mu_) = false;            // serve() has returned
  size_t live_ GUARDED_BY(mu_) = 0;               // connections with a thread or about to get one
  size_t admitted_ GUARDED_BY(mu_) = 0;           // of them, those not evicted
  uint64_t stalls_ GUARDED_BY(mu_) = 0;           // see stalledAnswers()
  // Waiting connections, the next to be evicted first: those that are
  // ending, then the others, the one waiting longest first.
  std::list<Conn*> waiting_ GUARDED_BY(mu_);
};

}  // namespace brantel
