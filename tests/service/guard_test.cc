// The request guard and the router, through a real server on a loopback port.

#include <gtest/gtest.h>

#include <string>

#include "service/http.h"
#include "tests/service/service_fixture.h"

namespace brantel {
namespace {

using testing::Answer;
using testing::kToken;
using testing::POST;
using testing::Send;

// Upper-cases ASCII letters. The cast to unsigned char keeps std::toupper defined for bytes above
// 0x7F.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ServiceTest supplies the send, get and closed members these tests use.
class GuardTest : public testing::ServiceTest {};

// The cases fix the order of the checks: Host first (a wrong host wins over a missing token), then
// the token, then Origin for POST, then method and path. The page accepts the token only as the
// key query parameter, and the API only as the header. Both are compared exactly and
// case-sensitively, and a right key in second place is refused.
TEST_F(GuardTest, RefusesInOrderAndMarksEveryAnswer) {
  const std::string page = "/?key=" + kToken;
  auto pageGet = [&](std::string path) {
    Send s;
    s.path = std::move(path);
    s.token.reset();
    return s;
  };
  auto with = [](Send s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    Send request;
    int status;
    std::string body;  // the whole body for refusals; a prefix otherwise
  } cases[] = {
      {"page with key", pageGet(page), 200, "<!doctype html>"},
      {"page from localhost", with(pageGet(page), [](Send& s) { s.hosts = {"localhost:17682"}; }),
       403, "invalid host\n"},
      {"page with another port", with(pageGet(page), [](Send& s) { s.hosts = {"127.0.0.1:80"}; }),
       403, "invalid host\n"},
      {"two Host headers",
       with(pageGet(page),
            [](Send& s) {
              // Two Host headers are refused even when both carry the expected value.
              s.hosts = {"127.0.0.1:17682", "127.0.0.1:17682"};
            }),
       403, "invalid host\n"},
      {"wrong host before missing token",
       with(pageGet("/"), [](Send& s) { s.hosts = {"evil.example"}; }), 403, "invalid host\n"},
      {"page with header token only", with(pageGet("/"), [](Send& s) { s.token = kToken; }), 403,
       "unauthorized\n"},
      {"page with empty key", pageGet("/?key="), 403, "unauthorized\n"},
      {"page with key in upper case", pageGet("/?key=" + upper(kToken)), 403, "unauthorized\n"},
      {"page with key one short", pageGet("/?key=" + kToken.substr(1)), 403, "unauthorized\n"},
      {"page with key one long", pageGet(page + "0"), 403, "unauthorized\n"},
      {"page with the right key second", pageGet("/?key=x&key=" + kToken), 403, "unauthorized\n"},
      {"api with key but no header", pageGet("/api/jobs?key=" + kToken), 403, "unauthorized\n"},
      {"api with header in upper case", with(Send(), [](Send& s) { s.token = upper(kToken); }), 403,
       "unauthorized\n"},
      {"api with header", Send(), 200, "{\"summary\":"},
      {"absolute target names the host",
       with(Send(),
            [](Send& s) {
              // An absolute-form target supplies the host that is checked, so the evil.example
              // Host header does not decide.
              s.path = "http://127.0.0.1:17682/api/status";
              s.hosts = {"evil.example"};
            }),
       200, "{\"summary\":"},
      {"absolute target with another host",
       with(Send(), [](Send& s) { s.path = "http://localhost:17682/api/status"; }), 403,
       "invalid host\n"},
      {"post without origin", with(POST("/api/quit"), [](Send& s) { s.origin.reset(); }), 403,
       "invalid origin\n"},
      {"post with empty origin", with(POST("/api/quit"), [](Send& s) { s.origin = ""; }), 403,
       "invalid origin\n"},
      {"post with trailing slash",
       with(POST("/api/quit"), [](Send& s) { s.origin = "http://127.0.0.1:17682/"; }), 403,
       "invalid origin\n"},
      {"post from localhost",
       with(POST("/api/quit"), [](Send& s) { s.origin = "http://localhost:17682"; }), 403,
       "invalid origin\n"},
      {"post without token before origin",
       with(POST("/api/quit"),
            [](Send& s) {
              // With neither token nor origin the answer is "unauthorized", so the token is
              // checked before the origin.
              s.token.reset();
              s.origin.reset();
            }),
       403, "unauthorized\n"},
      {"put passes whatever its origin",
       with(Send(),
            [](Send& s) {
              // PUT gets 405 whatever its Origin, not "invalid origin", so only POST has its
              // origin checked among these methods.
              s.method = "PUT";
              s.origin = "http://evil.example";
            }),
       405, "method\n"},
      {"delete", with(Send(), [](Send& s) { s.method = "DELETE"; }), 405, "method\n"},
      {"patch", with(Send(), [](Send& s) { s.method = "PATCH"; }), 405, "method\n"},
      {"options", with(Send(), [](Send& s) { s.method = "OPTIONS"; }), 405, "method\n"},
      {"trace", with(Send(), [](Send& s) { s.method = "TRACE"; }), 405, "method\n"},
      {"unknown path with token", with(Send(), [](Send& s) { s.path = "/api/nothing"; }), 404,
       "404 page not found\n"},
      {"unknown path without token",
       with(Send(),
            [](Send& s) {
              // Without a token, an unknown path gets 403 instead of 404, because the guard
              // answers before any route is looked up.
              s.path = "/api/nothing";
              s.token.reset();
            }),
       403, "unauthorized\n"},
  };

  // Every answer, refusal or not, carries the three guard headers, with X-Content-Type-Options
  // exactly once. Refusals also carry a plain-text body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = send(c.request);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body.substr(0, c.body.size()), c.body);
    } else {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.headerCount("X-Content-Type-Options"), 1u);
  }
  EXPECT_EQ(closed.load(), 0);  // no refused quit got through
}

// HEAD on the default API request is refused with 405. HEAD on the page with its key gets 200, the
// page's content type and an empty body.
TEST_F(GuardTest, HeadIsRefusedOnApiRoutesButReachesThePage) {
  Send head;
  head.method = "HEAD";
  EXPECT_EQ(send(head).status, 405);

  head.path = "/?key=" + kToken;
  head.token.reset();
  Answer a = send(head);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, "");
}

// canonicalPath collapses repeated slashes, drops "." segments, resolves ".." without going above
// the root, adds a missing leading slash, and keeps a trailing slash unless the result is the
// root. "..x" is an ordinary name. For example, "/api/x/../status" loses "x" and "..", giving
// "/api/status".
TEST(CanonicalPathTest, CleansLikeAPathAndKeepsATrailingSlash) {
  struct Case {
    const char* path;
    const char* canonical;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/status", "/api/status"},
      {"/api/status/", "/api/status/"},
      {"//api//status", "/api/status"},
      {"/api/./status", "/api/status"},
      {"/api/x/../status", "/api/status"},
      {"/../api/status", "/api/status"},
      {"/./", "/"},
      {"/api/..", "/"},
      {"/api/../", "/"},
      {"api/status", "/api/status"},
      {"/.hidden/..x", "/.hidden/..x"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalPath(c.path), c.canonical) << c.path;
}

// Each request has a foreign Host and no token, yet gets 301. The redirect to the canonical path,
// with its query kept, happens before the guard runs.
TEST_F(GuardTest, NonCanonicalPathsAreRedirectedBeforeTheGuard) {
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"//api//status", "/api/status"},
      {"/api/./jobs?x=1&y=2", "/api/jobs?x=1&y=2"},
      {"/a/../?key=abc", "/?key=abc"},
      {"/./", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Send s;
    s.path = c.path;
    s.hosts = {"evil.example"};  // the guard would refuse this
    s.token.reset();
    Answer a = send(s);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header("Location"), c.location);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }
  // A trailing slash is canonical: no redirect, an unknown path.
  Answer a = get("/api/status/");
  EXPECT_EQ(a.status, 404);
}

// The router on its own: the Location header as written, before any client
// decodes it.
TEST(RouterTest, RedirectEscapesThePathAndKeepsTheRawQuery) {
  // A body that is always empty and always reads without error, since serve takes a RequestBody
  // even for GET.
  class NoBody : public RequestBody {
    Status read(size_t, std::string* out) override {
      out->clear();
      return Status();
    }
  } body;
  // Location is built from the decoded path, made canonical and then percent-escaped, with the
  // query copied raw from the target. For example, path "/x/..//?" becomes "/?", and escaping
  // gives "/%3F". Its target has no real query, so none is added. An empty query, as in "/./?",
  // adds no "?".
  Router r;
  struct Case {
    std::string path;    // as decoded by the server
    std::string target;  // as sent
    std::string location;
  } cases[] = {
      {"/x/..//?", "/x/..//%3F", "/%3F"},
      {"//a b/#", "//a%20b/%23?q=%20&k", "/a%20b/%23?q=%20&k"},
      {"/./\xC3\xBC", "/./%C3%BC", "/%C3%BC"},
      {"/./", "/./?", "/"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = "GET";
    req.path = c.path;
    req.target = c.target;
    httplib::Response res;
    r.serve(req, res, body);
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.target;
  }
}

// The guard on its own, without a server: next runs only for a request that
// passes, and sees it unchanged.
TEST(GuardOnlyTest, NextRunsOnlyForRequestsThatPass) {
  // The same always-empty body as in RouterTest.
  class NoBody : public RequestBody {
    Status read(size_t, std::string* out) override {
      out->clear();
      return Status();
    }
  } body;
  int reached = 0;
  Router r;
  // guard wraps the handler so that it runs only once the checks pass. The handler counts its
  // calls and checks the path it is given.
  r.add("/api/x", guard(kToken, [&](Call& c) {
          reached++;
          EXPECT_EQ(c.path, "/api/x");
          c.res.status = 204;
        }));

  // A POST with the right Host and token but no Origin is refused, and the handler never runs.
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/x";
  req.headers.emplace("Host", "127.0.0.1:17682");
  req.headers.emplace("X-App-Token", kToken);
  httplib::Response res;
  r.serve(req, res, body);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(reached, 0);

  // emplace adds Origin to the same request. With it the handler runs once, and its 204 reaches
  // the response.
  req.headers.emplace("Origin", "http://127.0.0.1:17682");
  httplib::Response ok;
  r.serve(req, ok, body);
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace brantel
