// Arbitrary request lines and headers through the router and the guard. A
// request may reach a route only when it names the service's host, presents
// the run's token where the guard reads it, and, for a POST, the service's
// origin; every answer carries the three protective headers.
#include <cstdlib>
#include <string>

#include "service/http.h"

namespace {

using namespace brantel;

const std::string kToken = "0123456789abcdef0123456789abcdef";

class NoBody : public RequestBody {
 public:
  Status read(size_t, std::string* out) override {
    out->clear();
    return Status();
  }
};

std::string header(const httplib::Request& req, const char* name, size_t* count) {
  *count = req.get_header_value_count(name);
  return req.get_header_value(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Router router = [] {
    Router r;
    auto reached = [](Call& c) {
      c.res.status = 299;  // marks a request that got past the guard
    };
    r.add("/", guard(kToken, reached));
    r.add("/api/status", guard(kToken, reached));
    return r;
  }();

  // Input: method, path, query and header lines separated by '\n';
  // headers as "name:value".
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = in.find('\n', start);
    lines.push_back(in.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.size() < 3) return 0;
  httplib::Request req;
  req.method = lines[0];
  req.path = lines[1];
  req.target = lines[1] + (lines[2].empty() ? "" : "?" + lines[2]);
  if (!lines[2].empty()) req.params.emplace("key", lines[2]);
  for (size_t i = 3; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace(lines[i].substr(0, colon), lines[i].substr(colon + 1));
  }
  httplib::Response res;
  NoBody body;
  router.serve(req, res, body);

  if (res.status == 301) return 0;  // redirected before any route
  if (res.get_header_value("Cache-Control") != "no-store" ||
      res.get_header_value("Referrer-Policy") != "no-referrer" ||
      res.get_header_value("X-Content-Type-Options") != "nosniff") {
    abort();
  }
  if (res.status != 299) return 0;
  size_t n;
  std::string host = header(req, "Host", &n);
  bool absolute = req.path.size() >= 7 && (req.path.compare(0, 7, "http://") == 0 ||
                                           req.path.compare(0, 7, "HTTP://") == 0);
  if (!absolute && (n != 1 || host != "127.0.0.1:17682")) abort();
  bool root = req.path == "/" || (absolute && req.path.find('/', 7) == std::string::npos);
  std::string presented = root ? lines[2] : header(req, "X-App-Token", &n);
  if (!root && presented != kToken) abort();
  if (root && !absolute && presented != kToken) abort();
  if (req.method == "POST") {
    std::string origin = header(req, "Origin", &n);
    if (n != 1 || origin != "http://127.0.0.1:17682") abort();
  }
  return 0;
}
