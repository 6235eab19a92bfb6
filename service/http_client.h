#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "platform/status.h"

namespace brantel {

// One request of HttpClient.
struct ClientRequest {
  std::string method = "GET";
  std::string path = "/";    // sent as given, query included
  httplib::Headers headers;  // a Host header here replaces the default one
  std::optional<std::string> body;
  bool chunked = false;  // send the body with chunked transfer coding
};

struct ClientAnswer {
  int status = 0;
  httplib::Headers headers;  // values as cpp-httplib reads them (percent-decoded)
  std::string body;
};

// An HTTP/1.1 client for one host and port, over cpp-httplib. Every use of
// cpp-httplib's client goes through here, behind a pointer, so that callers
// never depend on the layout of its classes (the installed library's depends
// on its build options, which the brantel_http target sets). One request at a
// time; stop() may be called from any thread.
class HttpClient {
 public:
  HttpClient(const std::string& host, int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Time limits of connecting and of each single read and write.
  void setTimeouts(std::chrono::seconds connect, std::chrono::seconds read,
                   std::chrono::seconds write);
  // Keeps the connection open for the next request.
  void setKeepAlive(bool on);

  // Sends req and reads the whole answer. The error tells why no answer came.
  Status send(const ClientRequest& req, ClientAnswer* out);

  // GETs path: onStatus receives the status once the header is read, then
  // onBody the body in pieces until it returns false. The error reports a
  // failure to connect, or that the exchange ended early (the pieces already
  // delivered stand).
  Status get(const std::string& path, const std::function<void(int)>& onStatus,
             const std::function<bool(const char*, size_t)>& onBody);

  // Ends a request in progress by shutting its connection down.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brantel
