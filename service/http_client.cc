/*
 * Wraps a cpp-httplib client behind Impl. send copies a ClientRequest into an httplib::Request,
 * attaches its body either whole or through a chunked content provider, and copies the answer
 * back; get streams an answer through callbacks instead.
 */
#include "service/http_client.h"

#include <httplib.h>

namespace brantel {

struct HttpClient::Impl {
  Impl(const std::string& host, int port) : cli(host, port) {}
  httplib::Client cli;
};

namespace {

Status clientError(httplib::Error e) {
  return Status::Error("http client: " + httplib::to_string(e));
}

}  // namespace

HttpClient::HttpClient(const std::string& host, int port)
    : impl_(std::make_unique<Impl>(host, port)) {}

HttpClient::~HttpClient() = default;

void HttpClient::setTimeouts(std::chrono::seconds connect, std::chrono::seconds read,
                             std::chrono::seconds write) {
  // Whole seconds; the microsecond part is always 0.
  impl_->cli.set_connection_timeout(static_cast<time_t>(connect.count()), 0);
  impl_->cli.set_read_timeout(static_cast<time_t>(read.count()), 0);
  impl_->cli.set_write_timeout(static_cast<time_t>(write.count()), 0);
}

void HttpClient::setKeepAlive(bool on) { impl_->cli.set_keep_alive(on); }

Status HttpClient::send(const ClientRequest& req, ClientAnswer* out) {
  httplib::Request r;
  r.method = req.method;
  r.path = req.path;
  r.headers = req.headers;
  if (req.body && req.chunked) {
    // The provider holds its own copy of the body through the shared pointer, apart from req's
    // lifetime; it ignores offset and length and writes everything in one call.
    auto body = std::make_shared<std::string>(*req.body);
    r.content_provider_ = [body](size_t, size_t, httplib::DataSink& sink) {
      sink.write(body->data(), body->size());
      sink.done();
      return true;
    };
    r.is_chunked_content_provider_ = true;
    r.headers.emplace("Transfer-Encoding", "chunked");
  } else if (req.body) {
    r.body = *req.body;
  }
  httplib::Result result = impl_->cli.send(r);
  // On failure out is left untouched and the error names httplib's reason.
  if (!result) return clientError(result.error());
  out->status = result->status;
  out->headers = result->headers;
  out->body = result->body;
  return Status();
}

Status HttpClient::get(const std::string& path, const std::function<void(int)>& onStatus,
                       const std::function<bool(const char*, size_t)>& onBody) {
  httplib::Result result = impl_->cli.Get(
      path, httplib::Headers(),
      [&](const httplib::Response& r) {
        onStatus(r.status);
        // Returning true lets the body follow; only onBody returning false stops the transfer.
        return true;
      },
      [&](const char* data, size_t n) { return onBody(data, n); });
  if (!result) return clientError(result.error());
  return Status();
}

void HttpClient::stop() { impl_->cli.stop(); }

}  // namespace brantel
