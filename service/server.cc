#include "service/server.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

#include "service/listener.h"
#include "service/socket_io.h"

namespace brantel {

namespace {

// The connection whose request the calling thread is serving: cpp-httplib
// runs the handlers and the error handler on the connection's own thread,
// inside process_request, and passes them only the request and the answer.
thread_local Connection* tCurrent = nullptr;

// Methods whose body httplib offers to a content reader; every other method
// is answered without reading a body.
bool takesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A body read through httplib's content reader. A request has a body only
// when it says so with Content-Length or chunked transfer coding; without
// either httplib would wait for the connection to close instead.
class ServerBody : public RequestBody {
 public:
  ServerBody(const httplib::Request& req, const httplib::ContentReader* reader, Connection* conn)
      : reader_(reader), conn_(conn) {
    bool coded = req.has_header("Transfer-Encoding");
    bool chunked = coded && equalNoCase(req.get_header_value("Transfer-Encoding"), "chunked");
    present_ = coded || req.get_header_value<uint64_t>("Content-Length") > 0;
    // Other codings are not understood, and httplib's reader would parse a
    // form body itself instead of handing over its bytes: such bodies are
    // never read.
    if ((coded && !chunked) || req.is_multipart_form_data()) reader_ = nullptr;
  }

  Status read(size_t ceiling, std::string* out) override {
    out->clear();
    if (used_) return Status::Error("http: request body read twice");
    used_ = true;
    if (!present_) return Status();
    if (reader_ == nullptr) return Status::Error("http: unsupported request body");
    bool over = false;
    size_t total = 0;
    drained_ = (*reader_)([&](const char* data, size_t n) {
      total += n;
      if (!over && out->size() + n <= ceiling) {
        out->append(data, n);
      } else if (!over) {
        over = true;
        out->clear();
      }
      return total <= ceiling + kBodyDrainLimit;
    });
    if (over) return Status::Error("http: request body too large");
    if (!drained_) return Status::Error("unexpected EOF");
    return Status();
  }

  // Reads what the handler left of the body so the connection can carry the
  // next request, but only what has arrived already: a body that its route
  // did not want (a refusal, most of all) is not worth waiting for, and a
  // client could make the wait as long as it likes. False when part of the
  // body is still to come; the connection then ends after the answer.
  bool finish(const std::function<SteadyTime()>& now) {
    if (!present_) return true;
    if (used_) return drained_;
    used_ = true;
    if (reader_ == nullptr) return false;
    if (conn_ != nullptr) conn_->setDeadline(now());
    size_t total = 0;
    bool drained = (*reader_)([&](const char*, size_t n) {
      total += n;
      return total <= kBodyDrainLimit;
    });
    if (conn_ != nullptr) conn_->clearDeadline();
    return drained;
  }

 private:
  const httplib::ContentReader* reader_;
  Connection* const conn_;
  bool present_ = false;
  bool used_ = false;
  bool drained_ = false;
};

// The text of the HTTP layer's own refusals.
std::string_view refusalText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 416:
      return "range not satisfiable";
    default:
      return "internal server error";
  }
}

// Runs each accepted connection's task on the accepting thread: the task
// only hands the socket on (see admit).
class OnTheSpot : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

size_t connectionLimitFor(size_t openFiles) {
  if (openFiles == 0) return kMaxConnections;
  if (openFiles <= kReservedFiles + 2 * kIdleThreads) return kIdleThreads;
  return std::min(kMaxConnections, (openFiles - kReservedFiles) / 2);
}

void HttpService::Server::closeUnused() {
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) closeListener(sock);
}

void HttpService::Server::widenBacklog() { brantel::widenBacklog(svr_sock_); }

bool HttpService::Server::process_and_close_socket(socket_t sock) {
  owner_->admit(sock);
  return true;
}

HttpService::HttpService(ServiceOptions options)
    : options_(std::move(options)), server_(this), threads_(kIdleThreads, options_.startThread) {
  server_.new_task_queue = [] { return new OnTheSpot; };
  server_.set_socket_options(setListenerOptions);
  // httplib writes an answer's header and body separately; without this the
  // body waits for the client's delayed acknowledgement of the header.
  server_.set_tcp_nodelay(true);
  // The connections apply their own limits (Connection); these are the
  // sockets' own, a backstop.
  auto seconds = [](std::chrono::milliseconds d) {
    return std::max<time_t>(1, static_cast<time_t>((d.count() + 999) / 1000));
  };
  server_.set_read_timeout(seconds(options_.limits.read), 0);
  server_.set_write_timeout(seconds(options_.limits.write), 0);
  // What the Keep-Alive header of every answer tells the client.
  server_.set_keep_alive_timeout(seconds(options_.idle));
  server_.set_keep_alive_max_count(1u << 20);
  // Bodies are measured against each route's own ceiling by the handlers.
  server_.set_payload_max_length(std::numeric_limits<size_t>::max());
  // Every answer, the HTTP layer's own refusals included, carries the
  // guard's three headers; the guard sets them again for what it answers.
  server_.set_default_headers({{"Cache-Control", "no-store"},
                               {"Referrer-Policy", "no-referrer"},
                               {"X-Content-Type-Options", "nosniff"}});
  server_.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && !res.content_provider_) {
          // The HTTP layer refused a request that it could not read: nothing
          // that follows on the connection can be trusted.
          errorAnswer(res, res.status, refusalText(res.status));
          setHeader(res, "Connection", "close");
          if (tCurrent != nullptr) tCurrent->closeAfterAnswer(true);
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (takesBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    handle(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  httplib::Server::HandlerWithContentReader withBody =
      [this](const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) { handle(req, res, &reader); };
  // Any path at all, line breaks included.
  const std::string any = "[\\s\\S]*";
  server_.Post(any, withBody);
  server_.Put(any, withBody);
  server_.Patch(any, withBody);
  server_.Delete(any, withBody);
}

HttpService::~HttpService() {
  MutexLock lock(&mu_);
  if (!serving_) server_.closeUnused();
}

void HttpService::handle(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  Connection* conn = tCurrent;
  if (stopping_.load()) {
    // After the service was stopped nothing is served, not even a refusal.
    if (conn != nullptr) {
      conn->dropAnswer();
      conn->closeAfterAnswer(false);
    }
    return;
  }
  ServerBody body(req, reader, conn);
  router_.serve(req, res, body);
  // httplib's reader marks a body that it could not read as 400; the
  // answer stays the route's.
  const int status = res.status;
  const bool drained = body.finish(options_.limits.now);
  res.status = status;
  const bool stopped = stopping_.load();
  if (!drained || stopped) {
    setHeader(res, "Connection", "close");
    if (conn != nullptr) conn->closeAfterAnswer(!drained);
  }
}

void HttpService::markWaiting(Conn* c) {
  if (c->waiting) return;
  c->waiting = true;
  c->waitingAt = waiting_.insert(waiting_.end(), c);
}

void HttpService::unmarkWaiting(Conn* c) {
  if (!c->waiting) return;
  c->waiting = false;
  waiting_.erase(c->waitingAt);
}

void HttpService::evict(Conn* c) {
  unmarkWaiting(c);
  if (c->stream.evicted()) return;
  admitted_--;
  c->stream.evict();
}

void HttpService::admit(socket_t sock) {
  keepFromChildren(sock);
  const SteadyTime accepted = options_.limits.now();
  auto* c = new Conn(sock, options_.limits);
  bool refused = false;
  {
    MutexLock lock(&mu_);
    if (stopping_.load()) {
      refused = true;
    } else if (admitted_ >= options_.maxConnections && waiting_.empty()) {
      refused = true;  // every connection is in the middle of a request
    } else {
      if (admitted_ >= options_.maxConnections) evict(waiting_.front());
      live_++;
      admitted_++;
    }
  }
  if (!refused) {
    auto serve = [this, c, accepted] { serveConnection(c, accepted); };
    if (!threads_.run(serve)) {
      // No thread is free and the system gives no new one: the connection
      // that has waited longest gives up its thread, as at the cap.
      bool queued = false;
      {
        MutexLock lock(&mu_);
        if (!waiting_.empty()) {
          evict(waiting_.front());
          queued = true;
        }
      }
      if (!queued || !threads_.runNext(serve)) {
        MutexLock lock(&mu_);
        admitted_--;
        live_--;
        refused = true;
        cv_.notifyAll();
      }
    }
  }
  if (refused) {
    c->stream.end(accepted);
    delete c;
  }
}

void HttpService::serveConnection(Conn* c, SteadyTime accepted) {
  tCurrent = &c->stream;
  const ConnectionLimits& limits = options_.limits;
  // An answer that waits for its client to read holds nothing the service
  // needs: such a connection may be evicted like one that waits for a
  // request, and after the stop it is ended at once.
  c->stream.onStall([this, c](bool stalled) {
    MutexLock lock(&mu_);
    if (!stalled) {
      unmarkWaiting(c);
      return;
    }
    stalls_++;
    markWaiting(c);
    if (stopping_.load()) evict(c);
  });
  {
    // Only a connection that has its thread can give it up: it may be
    // evicted from now on. One that waited for a thread past the stop is
    // not served.
    MutexLock lock(&mu_);
    markWaiting(c);
    if (stopping_.load()) evict(c);
  }
  // The first request's header is due within the header limit of the
  // connection's acceptance; a later one may wait for the idle limit, and
  // its header is then due within the header limit of its first byte.
  SteadyTime waitUntil = accepted + limits.header;
  SteadyTime headerDue = waitUntil;
  for (;;) {
    if (!c->stream.awaitRequest(waitUntil)) break;
    if (headerDue == SteadyTime::min()) headerDue = limits.now() + limits.header;
    c->stream.beginRequest(headerDue);
    bool clientCloses = false;
    bool answered =
        server_.serveRequest(c->stream, &clientCloses, [this, c](httplib::Request& req) {
          c->stream.endHeader();
          if (!c->stream.extensionMethod().empty()) req.method = c->stream.extensionMethod();
          MutexLock lock(&mu_);
          unmarkWaiting(c);
        });
    if (!answered || clientCloses || c->stream.closing() || c->stream.evicted()) break;
    MutexLock lock(&mu_);
    if (stopping_.load()) break;
    markWaiting(c);
    waitUntil = limits.now() + options_.idle;
    headerDue = SteadyTime::min();
  }
  // Ending may take a moment (Connection::end), timed from before the
  // connection can be seen waiting; meanwhile it may be evicted, in its turn
  // among the waiting ones (put first, connections that end soon anyway
  // were taken at such a rate under a flood of new ones that sockets ran
  // out). Its socket stays open until it is no longer listed.
  const SteadyTime ending = limits.now();
  {
    MutexLock lock(&mu_);
    if (!stopping_.load()) markWaiting(c);
  }
  c->stream.end(ending);
  {
    MutexLock lock(&mu_);
    unmarkWaiting(c);
    if (!c->stream.evicted()) admitted_--;
    live_--;
    cv_.notifyAll();
  }
  tCurrent = nullptr;
  delete c;
}

Status HttpService::listen(const std::string& host, int port) {
  if (server_.bind_to_port(host, port)) {
    server_.widenBacklog();
    return Status();
  }
  return Status::Error("listen tcp " + host + ":" + std::to_string(port) + ": " +
                       lastSocketError());
}

int HttpService::listenAny(const std::string& host) {
  int port = server_.bind_to_any_port(host);
  if (port > 0) server_.widenBacklog();
  return port;
}

Status HttpService::serve() {
  bool stopped = true;
  bool run = false;
  {
    MutexLock lock(&mu_);
    serving_ = true;
    if (stopping_.load()) {
      server_.closeUnused();
    } else {
      run = true;
    }
  }
  if (run) stopped = server_.listen_after_bind();
  {
    MutexLock lock(&mu_);
    while (live_ != 0) cv_.wait(&mu_);
  }
  threads_.shutdown();
  {
    MutexLock lock(&mu_);
    ended_ = true;
  }
  cv_.notifyAll();
  if (stopped) return Status();
  return Status::Error("http: accepting connections failed");
}

void HttpService::stopListener() {
  if (listenerStopped_ || ended_ || !serving_ || !server_.is_running()) return;
  listenerStopped_ = true;
  server_.stop();
}

void HttpService::stopServing() {
  MutexLock lock(&mu_);
  if (stopping_.load()) return;
  stopping_.store(true);
  while (!waiting_.empty()) evict(waiting_.front());
  stopListener();
}

bool HttpService::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  stopServing();
  MutexLock lock(&mu_);
  if (!serving_) {
    server_.closeUnused();
    return true;
  }
  // serve() may not have reached the accept loop yet; stop() only works
  // once it has, and must be called once only.
  while (!ended_ && !listenerStopped_ && !server_.is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.waitUntil(&mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  }
  stopListener();
  while (!ended_ && cv_.waitUntil(&mu_, deadline)) {
  }
  return ended_;
}

size_t HttpService::openConnections() {
  MutexLock lock(&mu_);
  return live_;
}

size_t HttpService::waitingConnections() {
  MutexLock lock(&mu_);
  return waiting_.size();
}

uint64_t HttpService::stalledAnswers() {
  MutexLock lock(&mu_);
  return stalls_;
}

}  // namespace brantel
