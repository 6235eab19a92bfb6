/*
 * Shapes answers and gates requests for the local service. Router::serve fills a Call with the
 * host and the decoded path, redirects any path that canonicalPath would change, then hands the
 * Call to the exact-match handler, or else to the handler of "/". Handlers built by guard check
 * c.host, a token and, for POST, the Origin before their own code runs. Headers are set through
 * setHeader so each carries one value.
 */
#include "service/http.h"

#include <cctype>

#include "platform/path.h"

namespace brantel {

void setHeader(httplib::Response& res, const std::string& name, std::string value) {
  // headers is a multimap: emplace alone would add a second value beside the old one, so every
  // value of name is erased first.
  res.headers.erase(name);
  res.headers.emplace(name, std::move(value));
}

void writeJSON(httplib::Response& res, std::string json) {
  res.status = 200;
  json.push_back('\n');
  res.body = std::move(json);
  setHeader(res, "Content-Type", "application/json; charset=utf-8");
}

void errorAnswer(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.body.assign(message);
  res.body.push_back('\n');
  setHeader(res, "Content-Type", "text/plain; charset=utf-8");
  setHeader(res, "X-Content-Type-Options", "nosniff");
}

void fail(httplib::Response& res, const Status& error) { errorAnswer(res, 400, error.message()); }

bool allowMethod(Call& c, std::string_view method) {
  if (c.req.method == method) return true;
  errorAnswer(c.res, 405, "method");
  return false;
}

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, so the time taken tells nothing about where the
  // first difference is.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    // Any differing bit survives the OR, so diff stays 0 only when every byte pair matches.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Handler guard(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](Call& c) {
    setHeader(c.res, "Cache-Control", "no-store");
    setHeader(c.res, "Referrer-Policy", "no-referrer");
    setHeader(c.res, "X-Content-Type-Options", "nosniff");
    if (c.host != kServiceHost) return errorAnswer(c.res, 403, "invalid host");

    std::string presented;
    // An absent parameter or header leaves presented empty. On "/" the X-App-Token header is
    // ignored; on every other path the key parameter is.
    if (c.path == "/") {
      if (c.req.has_param("key")) presented = c.req.get_param_value("key");
    } else if (c.req.has_header("X-App-Token")) {
      presented = c.req.get_header_value("X-App-Token");
    }
    if (!sameToken(presented, token)) return errorAnswer(c.res, 403, "unauthorized");

    // Zero or several Origin headers fail the count test even if one of them matches; other
    // methods are not checked for Origin at all.
    if (c.req.method == "POST" && (c.req.get_header_value_count("Origin") != 1 ||
                                   c.req.get_header_value("Origin") != kServiceOrigin)) {
      return errorAnswer(c.res, 403, "invalid origin");
    }
    next(c);
  };
}

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  // Example: "a//b/./c/" becomes "/a//b/./c/", cleanPath gives "/a/b/c", and the trailing slash of
  // p is put back below, giving "/a/b/c/". The check below reads p, not clean, and exempts "/" so
  // the root never becomes "//".
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string clean = cleanPath(p, PathStyle::kPosix);
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Percent-encodes what may not stand in the path of a Location header.
std::string escapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

void Router::add(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }

void Router::serve(const httplib::Request& req, httplib::Response& res, RequestBody& body) const {
  Call c{req, res, body, {}, req.path};
  // Two Host headers name no single host; an empty host is refused by the guard.
  if (req.get_header_value_count("Host") == 1) c.host = req.get_header_value("Host");
  if (startsWithNoCase(c.path, "http://")) {
    // An absolute target names the host itself.
    std::string_view rest = std::string_view(c.path).substr(7);
    size_t slash = rest.find('/');
    c.host = std::string(rest.substr(0, slash));
    c.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  }

  std::string canonical = canonicalPath(c.path);
  // The redirect comes before any route, so the guard's host and token checks never run for it,
  // and it sets the guard's three headers itself.
  if (canonical != c.path) {
    std::string location = escapePath(canonical);
    size_t query = req.target.find('?');
    // The query comes from the raw target; a bare "?" with nothing after it is left off. Example:
    // "/a/../b?x=1" redirects to "/b?x=1".
    if (query != std::string::npos && query + 1 < req.target.size()) {
      location += req.target.substr(query);
    }
    res.status = 301;
    setHeader(res, "Location", std::move(location));
    // Browsers keep permanent redirects for good unless told otherwise.
    setHeader(res, "Cache-Control", "no-store");
    setHeader(res, "Referrer-Policy", "no-referrer");
    setHeader(res, "X-Content-Type-Options", "nosniff");
    return;
  }

  auto it = routes_.find(c.path);
  if (it == routes_.end()) it = routes_.find(std::string_view("/"));
  if (it == routes_.end()) return errorAnswer(res, 404, "404 page not found");
  it->second(c);
}

}  // namespace brantel
