#include "service/server.h"

#include <cctype>
#include <limits>
#include <string_view>

#include "service/connection_threads.h"
#include "service/listener.h"

namespace brantel {

namespace {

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
  ServerBody(const httplib::Request& req, const httplib::ContentReader* reader) : reader_(reader) {
    bool coded = req.has_header("Transfer-Encoding");
    bool chunked = coded && equalNoCase(req.get_header_value("Transfer-Encoding"), "chunked");
    present_ = coded || req.get_header_value<uint64_t>("Content-Length") > 0;
    // Other codings are not understood; such a body is never read.
    if (coded && !chunked) reader_ = nullptr;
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

  // Reads what the handler left, so the connection can carry the next
  // request. False when part of the body is still on the connection.
  bool finish() {
    if (!present_) return true;
    if (used_) return drained_;
    used_ = true;
    if (reader_ == nullptr) return false;
    size_t total = 0;
    return (*reader_)([&](const char*, size_t n) {
      total += n;
      return total <= kBodyDrainLimit;
    });
  }

 private:
  const httplib::ContentReader* reader_;
  bool present_ = false;
  bool used_ = false;
  bool drained_ = false;
};

// Makes httplib close the connection once the answer is out. A content
// provider that reports failure after writing everything is the one way a
// handler can end a kept-alive connection. Every provider of this program
// writes its whole answer in one call.
void closeAfterAnswer(httplib::Response& res) {
  setHeader(res, "Connection", "close");
  if (res.content_provider_) {
    auto inner = std::move(res.content_provider_);
    res.content_provider_ = [inner](size_t offset, size_t length, httplib::DataSink& sink) {
      inner(offset, length, sink);
      return false;
    };
    return;
  }
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  res.content_length_ = body->size();
  if (body->empty()) setHeader(res, "Content-Length", "0");
  res.content_provider_ = [body](size_t offset, size_t length, httplib::DataSink& sink) {
    if (length > 0) sink.write(body->data() + offset, length);
    return false;
  };
}

}  // namespace

void HttpService::Server::closeUnused() {
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) closeListener(sock);
}

void HttpService::Server::widenBacklog() { brantel::widenBacklog(svr_sock_); }

HttpService::HttpService() {
  server_.new_task_queue = [] {
    return new ConnectionThreads(kIdleThreads, kMaxConnectionThreads);
  };
  server_.set_socket_options(setListenerOptions);
  // httplib writes an answer's header and body separately; without this the
  // body waits for the client's delayed acknowledgement of the header.
  server_.set_tcp_nodelay(true);
  server_.set_read_timeout(5, 0);
  // Answers have no time limit of their own; this only ends connections to
  // clients that stopped reading altogether.
  server_.set_write_timeout(24 * 3600, 0);
  server_.set_keep_alive_timeout(60);
  server_.set_keep_alive_max_count(1u << 20);
  // Bodies are measured against each route's own ceiling by the handlers.
  server_.set_payload_max_length(std::numeric_limits<size_t>::max());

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
  ServerBody body(req, reader);
  router_.serve(req, res, body);
  if (!body.finish()) closeAfterAnswer(res);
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
  {
    MutexLock lock(&mu_);
    serving_ = true;
  }
  bool stopped = server_.listen_after_bind();
  {
    MutexLock lock(&mu_);
    ended_ = true;
  }
  cv_.notifyAll();
  if (stopped) return Status();
  return Status::Error("http: accepting connections failed");
}

bool HttpService::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(&mu_);
  if (!serving_) {
    server_.closeUnused();
    return true;
  }
  // serve() may not have reached the accept loop yet; stop() only works
  // once it has, and must be called once only.
  while (!ended_ && !server_.is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.waitUntil(&mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  }
  if (!ended_) server_.stop();
  while (!ended_ && cv_.waitUntil(&mu_, deadline)) {
  }
  return ended_;
}

}  // namespace brantel
