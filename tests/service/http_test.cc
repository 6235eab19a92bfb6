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

class GuardTest : public testing::ServiceTest {
 protected:
  // The job list answers the JSON null, which these tests take to mean that no request created a
  // job.
  void expectNoJobs() { EXPECT_EQ(get("/api/jobs").body, "null\n"); }
};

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

// What the HTTP layer reads and answers by itself: methods its parser does
// not know, requests it cannot parse, Range headers, and bodies that the
// guard refuses or that a route cannot read. Each answer is whole (it has
// its length) and carries the guard's three headers; a refusal is never
// turned into another status, and nothing is done for a refused request.
TEST_F(GuardTest, TheHttpLayerAnswersCompletelyAndNeverOverridesARefusal) {
  // The header lines are written out by hand because these requests go over a raw connection, not
  // through Send.
  const std::string host = "Host: 127.0.0.1:17682\r\n";
  const std::string token = "X-App-Token: " + kToken + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:17682\r\n";
  // Joins the head, a Content-Type, a Content-Length equal to body.size(), the blank line and the
  // body, so the server reads exactly that many bytes.
  auto withBody = [](const std::string& head, const std::string& type, const std::string& body) {
    return head + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // A 2 MiB body, 2 × 1024 × 1024 = 2097152 spaces.
  const std::string big(2 * 1024 * 1024, ' ');
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\n--b--\r\n";
  const std::string multipart = "multipart/form-data; boundary=b";
  // In these cases an unknown method, lower case included, gets 405 only after the guard: without
  // a token it gets 403, and on the page it is served. A bad request line or version gets 400 and
  // closes. A Range header, whatever its case, is ignored. A refused body and an unreadable form
  // body both end the connection.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // the whole body, or its start for a page
    bool closes;       // the answer ends the connection
  } cases[] = {
      {"unknown method", "BREW /api/status HTTP/1.1\r\n" + host + token + "\r\n", 405, "method\n",
       false},
      {"lower-case method", "get /api/status HTTP/1.1\r\n" + host + token + "\r\n", 405, "method\n",
       false},
      {"unknown method without token", "BREW /api/status HTTP/1.1\r\n" + host + "\r\n", 403,
       "unauthorized\n", false},
      {"unknown method on the page", "BREW /?key=" + kToken + " HTTP/1.1\r\n" + host + "\r\n", 200,
       "<!doctype html>", false},
      {"request line with four parts", "GET / HTTP/1.1 extra\r\n" + host + "\r\n", 400,
       "bad request\n", true},
      {"unknown version", "GET /api/status HTTP/9.9\r\n" + host + token + "\r\n", 400,
       "bad request\n", true},
      {"range of an answer",
       "GET /api/status HTTP/1.1\r\n" + host + token + "Range: bytes=0-3\r\n\r\n", 200,
       "{\"summary\":", false},
      {"range that cannot be read",
       "GET /api/status HTTP/1.1\r\n" + host + token + "range: bytes=x\r\n\r\n", 200,
       "{\"summary\":", false},
      {"range of the page",
       "GET /?key=" + kToken + " HTTP/1.1\r\n" + host + "RANGE: bytes=-5\r\n\r\n", 200,
       "<!doctype html>", false},
      {"2 MiB body without origin",
       withBody("POST /api/jobs HTTP/1.1\r\n" + host + token, "application/json", big), 403,
       "invalid origin\n", true},
      {"2 MiB body without token",
       withBody("POST /api/quit HTTP/1.1\r\n" + host + origin, "application/json", big), 403,
       "unauthorized\n", true},
      {"form body without origin",
       withBody("POST /api/quit HTTP/1.1\r\n" + host + token, multipart, form), 403,
       "invalid origin\n", true},
      {"form body to a route that reads its body",
       withBody("POST /api/jobs HTTP/1.1\r\n" + host + token + origin, multipart, form), 400,
       "http: unsupported request body\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh raw connection for each case, so a close in one case cannot affect the next.
    testing::Raw conn(port);
    conn.send(c.request);
    conn.receiveAnswer();
    // A closing case waits up to ten seconds for the close. Otherwise the connection counts as
    // open if it stays quiet for 100 ms. Inside the loop this bool hides the fixture's closed
    // counter.
    bool closed = c.closes ? conn.closedWithin(std::chrono::seconds(10))
                           : !conn.quietFor(std::chrono::milliseconds(100));
    testing::RawAnswer a = testing::parseAnswer(conn.got());
    EXPECT_EQ(a.status, c.status) << conn.got().substr(0, 300);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.body.substr(0, c.body.size()), c.body);
    if (c.status != 200) {
      EXPECT_EQ(a.body, c.body);
    }
    // No answer carries Content-Range, so a Range header never turns a whole answer into a partial
    // one.
    EXPECT_EQ(a.header("Content-Range"), "");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(closed, c.closes);
    // The Connection: close header must agree with whether the connection actually closed.
    EXPECT_EQ(a.header("Connection") == "close", c.closes);
  }
  // Outside the loop, closed is the fixture's quit counter again. Zero quits and no jobs show that
  // no refused request did any work.
  EXPECT_EQ(closed.load(), 0);
  expectNoJobs();
}

// A route that does not read its body is served whatever the body: the quit
// answers and quits once, never one without the other.
TEST_F(GuardTest, QuitIsServedWhateverItsBody) {
  // The right host, token and origin; each case changes only the body type and length.
  const std::string head =
      "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:17682\r\nX-App-Token: " + kToken +
      "\r\nOrigin: http://127.0.0.1:17682\r\n";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
  } cases[] = {
      {"2 MiB body", "application/json", std::string(2 * 1024 * 1024, ' ')},
      {"form body", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ny\r\n--b--\r\n"},
  };
  // quits counts the cases so far, so after each case the fixture's counter must have risen by
  // exactly one: the quit both answered and ran, once.
  int quits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Raw conn(port);
    conn.send(head + "Content-Type: " + c.type +
              "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    // The quit ends the connection, so waiting for the close collects the whole answer before it
    // is parsed.
    conn.closedWithin(std::chrono::seconds(10));
    testing::RawAnswer a = testing::parseAnswer(conn.got());
    EXPECT_EQ(a.status, 200) << conn.got().substr(0, 300);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    EXPECT_EQ(closed.load(), ++quits);
  }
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
  // query copied raw from the target. For example, "//a b/#" becomes "/a b/#", escaped to
  // "/a%20b/%23", and the raw query "q=%20&k" follows unchanged. An empty query, as in "/./?",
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
