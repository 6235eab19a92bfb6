#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <httplib.h>

#include "platform/status.h"

namespace brantel {

// The service's fixed address and the forms that name it.
inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 17682;
inline constexpr std::string_view kServiceHost = "127.0.0.1:17682";
inline constexpr std::string_view kServiceOrigin = "http://127.0.0.1:17682";
inline constexpr std::string_view kPagePrefix = "http://127.0.0.1:17682/?key=";

// A request's body. It is read at most once; whatever is left unread is dealt
// with by the server after the handler returns.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the whole body into *out. Fails with "http: request body too large"
  // when it holds more than ceiling bytes, or with the reading error; a
  // request without a body reads as empty.
  virtual Status read(size_t ceiling, std::string* out) = 0;
};

// One request on its way through the router: the request, the answer being
// written, and what the router worked out from the request line.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  RequestBody& body;
  std::string host;  // the Host header, or the authority of an absolute target
  std::string path;  // the decoded path, without the authority of an absolute target
};

// Handlers run on the server's connection threads, many at once.
using Handler = std::function<void(Call&)>;

// Sets a header, replacing every value it had.
void setHeader(httplib::Response& res, const std::string& name, std::string value);

// 200 with "application/json; charset=utf-8" and json plus a line feed.
void writeJSON(httplib::Response& res, std::string json);
// The one error form: status, "text/plain; charset=utf-8", nosniff, and the
// message plus a line feed.
void errorAnswer(httplib::Response& res, int status, std::string_view message);
// 400 with the error's text.
void fail(httplib::Response& res, const Status& error);
// Whether the request uses method (compared exactly); answers 405 "method"
// when it does not.
bool allowMethod(Call& c, std::string_view method);

// Constant-time comparison: the time taken depends on the lengths only.
bool sameToken(std::string_view a, std::string_view b);

// The request guard: marks every answer no-store, no-referrer and nosniff,
// then lets a request reach next only if it names the Host "127.0.0.1:17682",
// presents token (the query parameter "key" on the path "/", the header
// "X-App-Token" elsewhere) and, for a POST, the Origin
// "http://127.0.0.1:17682". Refusals are 403 "invalid host", "unauthorized"
// or "invalid origin", checked in that order. Stateless.
Handler guard(std::string token, Handler next);

// The path with doubled slashes and "." and ".." segments removed, always
// rooted, a trailing slash kept.
std::string canonicalPath(std::string_view path);

// Maps exact paths to handlers. Paths are registered before serving starts
// and never change afterwards, so serve() needs no lock.
class Router {
 public:
  // Registers h for path; the handler of "/" also answers every path that
  // has no handler of its own.
  void add(std::string path, Handler h);

  // Answers one request. A path that is not canonical is redirected (301) to
  // its canonical form, query kept, before any handler runs.
  void serve(const httplib::Request& req, httplib::Response& res, RequestBody& body) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace brantel
