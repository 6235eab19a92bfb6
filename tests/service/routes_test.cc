// The API routes through a real server on a loopback port: answers, body
// ceilings, errors of the Manager, the test notification and the export.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/records_json.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "service/http.h"
#include "tests/service/service_fixture.h"

namespace brantel {

// Declared here so the tests can compare the served page with the embedded one, counting token
// markers in both.
std::string_view uiHtml();

namespace {

using testing::Answer;
using testing::kToken;
using testing::POST;
using testing::Send;

// Counts overlapping occurrences too, because each search restarts one byte after the last hit:
// "aa" in "aaaa" counts 3.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// A body of exactly size bytes: json, then blanks.
std::string padded(std::string json, size_t size) {
  // Trailing blanks keep the body a single JSON value of exactly size bytes; a size below the
  // json's length would cut it instead.
  json.resize(size, ' ');
  return json;
}

class RoutesTest : public testing::ServiceTest {
 protected:
  // Builds the job body with the same writer the service answers with; the source folder is
  // created, the destination is not, and the job is disabled.
  std::string jobJson(const std::string& name = "Reports") {
    std::filesystem::create_directories(dir.at("src"));
    Job j;
    j.Name = name;
    j.Source = dir.at("src");
    j.Destination = dir.at("dst");
    j.Collision = Collision::kRename;
    j.Enabled = false;
    JsonWriter w;
    writeRecord(w, j);
    return w.take();
  }

  // Errors come as plain text with one trailing newline after the message.
  void expectError(const Answer& a, int status, const std::string& message) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, message + "\n");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  }

  // Successful JSON answers are status 200 with one trailing newline after the document.
  void expectJson(const Answer& a, const std::string& json) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json + "\n");
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  }
};

// The two empty lists differ in encoding: jobs and activity answer null, issues answers an empty
// array.
TEST_F(RoutesTest, EmptyListsAreNullButIssuesAreAnEmptyArray) {
  expectJson(get("/api/jobs"), "null");
  expectJson(get("/api/issues"), "[]");
  expectJson(get("/api/activity"), "null");
}

TEST_F(RoutesTest, PageCarriesTheTokenAtEveryMarker) {
  Answer a = get("/?key=" + kToken);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'; img-src 'self'");
  // No marker may survive the substitution.
  EXPECT_EQ(count(a.body, "@@TOKEN@@"), 0u);
  EXPECT_GE(count(uiHtml(), "@@TOKEN@@"), 1u);
  // Every token in the answer comes from a replaced marker or was already in the page.
  EXPECT_EQ(count(a.body, kToken), count(uiHtml(), "@@TOKEN@@") + count(uiHtml(), kToken));
  // Each "@@TOKEN@@" is 9 bytes and kToken is 32, so each marker adds 23 bytes: two markers make
  // the body 46 bytes longer than the page.
  EXPECT_EQ(a.body.size(), uiHtml().size() + count(uiHtml(), "@@TOKEN@@") * (kToken.size() - 9));

  Send s;
  s.path = "/index.html";
  expectError(send(s), 404, "404 page not found");
}

TEST_F(RoutesTest, PageEscapesATokenForHtml) {
  Api other;
  other.m = m.get();
  other.token = "a&b<c>\"d'";
  // The router is built on a second Api whose token holds every HTML special character, and it is
  // served directly without a socket.
  Router r = apiRouter(other);
  // A request body that always reads as empty and never fails.
  class NoBody : public RequestBody {
    Status read(size_t, std::string* out) override {
      out->clear();
      return Status();
    }
  } body;
  httplib::Request req;
  req.method = "GET";
  req.path = "/";
  req.headers.emplace("Host", "127.0.0.1:17682");
  req.params.emplace("key", other.token);
  httplib::Response res;
  r.serve(req, res, body);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find(other.token), std::string::npos);
  // The token appears only escaped: & as &amp;, < as &lt;, > as &gt;, the double quote as &#34;
  // and the single quote as &#39;.
  EXPECT_NE(res.body.find("a&amp;b&lt;c&gt;&#34;d&#39;"), std::string::npos);
}

TEST_F(RoutesTest, JobIsSavedAndListed) {
  expectJson(post("/api/jobs", jobJson()), "{\"ok\":true}");
  std::vector<Job> jobs = m->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  JsonWriter w;
  w.beginArray();
  // The listing is compared with the Manager's own stored record, so anything the Manager filled
  // in on saving appears on both sides.
  writeRecord(w, jobs[0]);
  w.endArray();
  expectJson(get("/api/jobs"), w.take());
}

TEST_F(RoutesTest, BadBodiesAreRefusedWithTheReadersTextAndChangeNothing) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> body;
    // For malformed bodies and bodies with no members of their own, only a non-empty text is
    // required.
    std::string message;  // empty: any text
  } cases[] = {
      {"enabled as a string", "/api/jobs", R"({"name":"x","enabled":"yes"})",
       "json: cannot unmarshal string into field \"enabled\" of type bool"},
      {"cooldown as text", "/api/alerts", R"({"cooldownMinutes":"5"})",
       "json: cannot unmarshal string into field \"cooldownMinutes\" of type int"},
      {"language as a number", "/api/language", R"({"language":7})",
       "json: cannot unmarshal number into field \"language\" of type string"},
      {"id as a list", "/api/delete", R"({"id":[]})",
       "json: cannot unmarshal array into field \"id\" of type string"},
      {"job as a list", "/api/jobs", "[]", "json: cannot unmarshal array into Job"},
      {"check as a string", "/api/check", "\"x\"", ""},
      {"resolve as null", "/api/resolve", "null", ""},
      {"malformed", "/api/jobs", "{\"name\":", ""},
      {"no body", "/api/language", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = post(c.path, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    if (!c.message.empty()) {
      EXPECT_EQ(a.body, c.message + "\n");
    }
    // More than the newline alone, so there is some message.
    EXPECT_GT(a.body.size(), 1u);
  }
  // None of the refused bodies changed jobs, alert settings or the default language "tr".
  EXPECT_TRUE(m->Jobs().empty());
  EXPECT_EQ(m->AlertSettings(), AlertSettings());
  EXPECT_EQ(m->Language(), "tr");
}

TEST_F(RoutesTest, OnlyTheFirstJsonValueIsRead) {
  // Text after the first complete value is ignored, so only "en" is applied.
  expectJson(post("/api/language", R"({"language":"en"} and then {"language":"de"})"),
             R"({"language":"en"})");
  EXPECT_EQ(m->Language(), "en");
}

TEST_F(RoutesTest, EveryBodyRouteHasItsCeiling) {
  // Bodies that the route refuses for their content only, so exactly the
  // ceiling gets past the reader and one byte more does not.
  struct Case {
    const char* path;
    size_t ceiling;
    std::string json;
  } cases[] = {
      {"/api/language", 1024, R"({"language":"fr"})"},
      {"/api/jobs", 65536, R"({"name":""})"},
      {"/api/delete", 1024, R"({"id":"none"})"},
      {"/api/check", 8192, R"({"source":"","destination":""})"},
      {"/api/alerts", 1024, R"({"cooldownMinutes":0})"},
      {"/api/resolve", 4096, R"({"jobId":"j","source":"s"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Exactly the ceiling must reach the route, which then refuses or accepts on content; it must
    // not be refused for size.
    Answer at = post(c.path, padded(c.json, c.ceiling));
    EXPECT_NE(at.body, "http: request body too large\n");
    EXPECT_TRUE(at.status == 200 || at.status == 400) << at.status;
    // One byte over the ceiling is refused by the reader with its own text.
    Answer over = post(c.path, padded(c.json, c.ceiling + 1));
    expectError(over, 400, "http: request body too large");
  }
  // Every accepted-size body had content the route refuses, such as an empty job name, so nothing
  // was saved.
  EXPECT_TRUE(m->Jobs().empty());
}

TEST_F(RoutesTest, OversizedJobIsNotSaved) {
  std::string big = jobJson();
  // A 70000-byte member goes in before the closing brace, pushing the body past the 65536-byte job
  // ceiling.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(70000, 'x') + "\"");
  expectError(post("/api/jobs", big), 400, "http: request body too large");
  EXPECT_TRUE(m->Jobs().empty());

  // The same through chunked transfer coding, whose length is not announced.
  Send chunked = POST("/api/jobs", big);
  // With chunked coding the length is only known while reading, so the ceiling must be enforced as
  // bytes arrive.
  chunked.chunked = true;
  expectError(send(chunked), 400, "http: request body too large");
  EXPECT_TRUE(m->Jobs().empty());
  // A body within the ceiling sent with chunked coding is accepted, so chunked coding by itself is
  // not what gets refused.
  chunked.body = jobJson();
  expectJson(send(chunked), R"({"ok":true})");
}

TEST_F(RoutesTest, ManagerErrorsComeBackAs400) {
  // A name of only a blank is refused like a missing one.
  expectError(post("/api/jobs", R"({"name":" ","source":"/a","destination":"/b"})"), 400,
              "job name, source and destination are required");
  expectError(post("/api/delete", R"({"id":"nope"})"), 400, "job not found");
  expectError(post("/api/resolve", R"({"jobId":"j","source":"/s"})"), 400, "issue not found");
}

TEST_F(RoutesTest, LanguageIsSavedAndRefreshesTheTray) {
  expectJson(get("/api/language"), R"({"language":"tr"})");
  expectError(post("/api/language", R"({"language":"fr"})"), 400,
              "unsupported language / desteklenmeyen dil");
  EXPECT_EQ(m->Language(), "tr");
  // refreshed counts tray refreshes; a refused language must not trigger one.
  EXPECT_EQ(refreshed.load(), 0);

  expectJson(post("/api/language", R"({"language":"de"})"), R"({"language":"de"})");
  EXPECT_EQ(m->Language(), "de");
  EXPECT_EQ(refreshed.load(), 1);
  expectJson(get("/api/language"), R"({"language":"de"})");
}

TEST_F(RoutesTest, AlertsTakeTheWholeRecordAndCheckTheCooldown) {
  // These are the defaults before anything is saved.
  expectJson(get("/api/alerts"), R"({"errors":true,"recovery":true,"cooldownMinutes":5})");
  for (const char* body :
       {R"({"errors":true,"cooldownMinutes":0})", R"({"errors":true,"cooldownMinutes":121})"}) {
    // 0 and 121 sit just outside the accepted range 1–120.
    expectError(post("/api/alerts", body), 400, "alert interval must be 1–120 minutes");
  }
  EXPECT_EQ(m->AlertSettings(), AlertSettings());

  // Left-out members are off, not the defaults.
  expectJson(post("/api/alerts", R"({"cooldownMinutes":120})"), R"({"ok":true})");
  // The record replaces the whole setting, so both flags become false.
  expectJson(get("/api/alerts"), R"({"errors":false,"recovery":false,"cooldownMinutes":120})");
  expectJson(post("/api/alerts", R"({"recovery":true,"cooldownMinutes":1})"), R"({"ok":true})");
  EXPECT_EQ(m->AlertSettings(), (AlertSettings{false, true, 1}));
}

TEST_F(RoutesTest, CheckAnswersItsFourMembersInNameOrder) {
  std::filesystem::create_directories(dir.at("src"));
  JsonWriter body;
  body.beginObject();
  body.member("source", dir.at("src"));
  body.member("destination", dir.at("dst"));
  body.endObject();
  Answer a = post("/api/check", body.take());
  ASSERT_EQ(a.status, 200);
  // 18 bytes is exactly the opening brace, the quoted name sourceMessage and the colon and quote
  // that begin its value.
  EXPECT_EQ(a.body.substr(0, 18), "{\"sourceMessage\":\"");
  size_t m1 = a.body.find("\"sourceOk\":true,\"targetMessage\":\"");
  size_t m2 = a.body.find("\"targetOk\":true}\n");
  EXPECT_NE(m1, std::string::npos) << a.body;
  EXPECT_NE(m2, std::string::npos) << a.body;
  // Members come in name order: sourceMessage, sourceOk, targetMessage, targetOk.
  EXPECT_LT(m1, m2);

  // A path that is not there is no request error.
  a = post("/api/check", R"({"source":"","destination":""})");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"sourceOk\":false"), std::string::npos);
}

TEST_F(RoutesTest, ActivityIssuesAndStatusShowTheManagersState) {
  Event e;
  e.JobID = "j1";
  e.Source = "/in/<a>.pdf";
  e.Job = "Reports";
  e.File = "<a>.pdf";
  e.Status = kFailure;
  e.Code = "transferFailed";
  e.Message = "disk & more";
  m->addEvent(e);

  Answer activity = get("/api/activity");
  ASSERT_EQ(activity.status, 200);
  EXPECT_EQ(activity.body.front(), '[');
  EXPECT_NE(activity.body.find("\\u003ca\\u003e.pdf"), std::string::npos) << activity.body;
  EXPECT_NE(activity.body.find("disk \\u0026 more"), std::string::npos);

  std::vector<Issue> issues = m->Issues();
  ASSERT_EQ(issues.size(), 1u);
  JsonWriter w;
  w.beginArray();
  writeRecord(w, issues[0]);
  w.endArray();
  expectJson(get("/api/issues"), w.take());

  // The single failure counts as one failed attempt today and one open error.
  expectJson(get("/api/status"), R"({"summary":{"runningJobs":0,"copying":0,"successToday":0,)"
                                 R"("failedAttemptsToday":1,"openErrors":1},"tray":false})");
  // trayOK is read on each request, so the next status reflects it.
  api.trayOK = true;
  EXPECT_NE(get("/api/status").body.find("\"tray\":true}"), std::string::npos);

  expectJson(post("/api/resolve", R"({"jobId":"j1","source":"/in/<a>.pdf"})"), R"({"ok":true})");
  expectJson(get("/api/issues"), "[]");
}

TEST_F(RoutesTest, AnIssueOfANameThatIsNotUtf8CanBeDismissedAsListed) {
  Event e;
  e.JobID = "j1";
  e.Source = "/in/x\xff.pdf";  // a Linux file name need not be UTF-8
  e.Status = kFailure;
  m->addEvent(e);
  Answer issues = get("/api/issues");
  ASSERT_EQ(issues.status, 200);
  // Parsing succeeds only if the service turned the invalid byte into valid UTF-8.
  nlohmann::json listed = nlohmann::json::parse(issues.body);  // valid UTF-8
  const std::string source = listed.at(0).at("source").get<std::string>();
  nlohmann::json body = {{"jobId", "j1"}, {"source", source}};
  // The source is sent back exactly as listed; the route must map it to the stored name.
  expectJson(post("/api/resolve", body.dump()), R"({"ok":true})");
  // The issue stored under the raw byte name is gone.
  EXPECT_FALSE(m->HasIssue("j1", "/in/x\xff.pdf"));
}

TEST_F(RoutesTest, TestNotificationNeedsTheTrayAndIsSpacedBy15Seconds) {
  Answer a = post("/api/testalert", std::nullopt);
  // The tray is unavailable by default, and nothing is handed to notify.
  expectError(a, 503, "tray unavailable");
  EXPECT_TRUE(notifications().empty());

  api.trayOK = true;
  expectJson(post("/api/testalert", std::nullopt), R"({"queued":true})");
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].Kind, SignalKind::kTest);
  EXPECT_EQ(notifications()[0].Job, "");
  EXPECT_EQ(notifications()[0].Open, 0);
  EXPECT_TRUE(notifications()[0].Notify);

  clock.advance(std::chrono::seconds(5));
  expectError(post("/api/testalert", "{}"), 429, "wait 15 seconds before another test");
  // Now one nanosecond short of kTestSpacingNs after the first test, so it is still refused.
  clock.advance(std::chrono::nanoseconds(kTestSpacingNs - 5'000'000'001));
  expectError(post("/api/testalert", "{}"), 429, "wait 15 seconds before another test");
  // Exactly kTestSpacingNs after the first test, the next one is accepted.
  clock.advance(std::chrono::nanoseconds(1));
  expectJson(post("/api/testalert", "{}"), R"({"queued":true})");

  // A notification the tray did not queue still counts for the spacing.
  clock.advance(std::chrono::seconds(15));
  // notify returns false, which the route reports as a full queue.
  notifyResult = false;
  expectError(post("/api/testalert", std::nullopt), 503, "notification queue full");
  notifyResult = true;
  clock.advance(std::chrono::seconds(14));
  // The unqueued attempt still restarted the spacing: 14 s later is too early.
  expectError(post("/api/testalert", std::nullopt), 429, "wait 15 seconds before another test");
  // Three handed over: the first, the one at the spacing and the unqueued one.
  EXPECT_EQ(notifications().size(), 3u);

  Send get;
  get.path = "/api/testalert";
  // The route takes POST only.
  expectError(send(get), 405, "method");
}

TEST_F(RoutesTest, OfConcurrentTestNotificationsOneWins) {
  api.trayOK = true;
  std::vector<std::future<int>> answers;
  // Eight posts race on the same clock instant.
  for (int i = 0; i < 8; i++) {
    answers.push_back(std::async(std::launch::async,
                                 [this] { return post("/api/testalert", std::nullopt).status; }));
  }
  int queued = 0, refused = 0;
  for (auto& f : answers) {
    int status = f.get();
    if (status == 200) queued++;
    if (status == 429) refused++;
  }
  // Exactly one is queued and seven get 429, so checking the spacing and recording the attempt
  // behave as one step.
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(RoutesTest, QuitAnswersThenClosesAndOnlyOnPost) {
  Send get;
  get.path = "/api/quit";
  expectError(send(get), 405, "method");
  // closed counts closeApp calls; the refused GET made none.
  EXPECT_EQ(closed.load(), 0);
  expectJson(post("/api/quit", std::nullopt), R"({"ok":true})");
  // The answer arrives, and the app is closed once.
  EXPECT_EQ(closed.load(), 1);
}

TEST_F(RoutesTest, ExportIsACsvDownloadInTheChosenLanguage) {
  // With the language "de", the export uses German texts.
  ASSERT_TRUE(m->SaveLanguage("de").ok());
  Event e;
  e.Status = kRecovered;
  e.Code = "sourceRecovered";
  e.Job = "Reports";
  m->addEvent(e);

  Answer a = get("/api/export");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"activity.csv\"");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // The CSV starts with the UTF-8 byte order mark.
  EXPECT_EQ(a.body.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(a.body.find("\nZeitstempel,"), std::string::npos - 1);
  // The recovered event's row carries the job name and the German status and message, with the
  // counts as 0.
  EXPECT_NE(a.body.find(",Reports,Behoben,,,0,0,0,Quellverbindung wiederhergestellt\n"),
            std::string::npos)
      << a.body;

  Send head;
  head.method = "HEAD";
  head.path = "/api/export";
  // HEAD is refused like any method other than GET.
  EXPECT_EQ(send(head).status, 405);
  expectError(post("/api/export", std::nullopt), 405, "method");
}

// A browser keeps up to six connections per page open between requests;
// each holds a server thread. Three pages' worth must not starve the next
// request (a stall would only end when an idle connection times out, after
// 60 s, beyond the client's 30 s limit).
TEST_F(RoutesTest, IdleKeptAliveConnectionsDoNotStallTheNextRequest) {
  std::vector<std::unique_ptr<HttpClient>> idle;
  // Eighteen is three pages of six connections each.
  for (int i = 0; i < 18; i++) {
    auto cli = client();
    cli->setKeepAlive(true);
    Send s;
    Answer a = send(*cli, s);
    ASSERT_EQ(a.status, 200) << i;
    // No Connection header, so the server keeps each connection alive.
    EXPECT_EQ(a.header("Connection"), "");
    idle.push_back(std::move(cli));
  }
  expectJson(get("/api/jobs"), "null");
  // Closing the idle connections before TearDown lets the shutdown finish.
  idle.clear();
}

TEST_F(RoutesTest, UnreadBodiesKeepTheConnectionUsableOrCloseIt) {
  auto cli = client();
  cli->setKeepAlive(true);
  // A small body that the route never reads is taken as far as it has
  // arrived by the answer (whether all of it has is the client's timing:
  // the server tests tell both cases apart); the client goes on either way.
  Answer a = send(*cli, POST("/api/quit", std::string(50000, ' ')));
  EXPECT_EQ(a.status, 200);
  a = send(*cli, Send());
  EXPECT_EQ(a.status, 200);
  // A refused request with a body, likewise.
  Send refused = POST("/api/jobs", jobJson());
  // Without an Origin the POST is refused with 403 before its body is read.
  refused.origin.reset();
  a = send(*cli, refused);
  EXPECT_EQ(a.status, 403);
  // The unread job body was taken, so the next request on the same connection is parsed cleanly.
  a = send(*cli, Send());
  EXPECT_EQ(a.status, 200);

  // One too large to drain ends the connection after its answer.
  a = send(*cli, POST("/api/jobs", std::string(kJobBodyLimit + kBodyDrainLimit + 4096, ' ')));
  expectError(a, 400, "http: request body too large");
  // The server ends the connection after answering instead of reading the rest.
  EXPECT_EQ(a.header("Connection"), "close");
  // The service goes on.
  expectJson(get("/api/jobs"), "null");
}

}  // namespace
}  // namespace brantel
