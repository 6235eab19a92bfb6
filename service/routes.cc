/*
 * Builds the router of the local interface. Every route is wrapped in guard with api.token. The
 * page route serves the embedded page with its placeholder filled. Each API route checks its
 * method, reads any JSON body through its own ceiling, calls the Manager and answers with
 * writeJSON, or with fail (400) carrying the first error met. The routes share only the Api
 * object, of which testAlertRoute alone writes a member, lastTest.
 */
#include "service/routes.h"

#include <string>
#include <vector>

#include "core/records_json.h"
#include "service/export.h"
#include "service/page.h"

namespace brantel {

std::string htmlEscape(std::string_view s) {
  std::string out;
  // Only these five characters change; every other byte, non-ASCII included, is copied as is.
  // Example: "a<b" gives "a&lt;b".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

using nlohmann::json;

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  // Occurrences are replaced left to right without overlap, the search resuming after each match:
  // "xAAx" with "A" to "B" gives "xBBx".
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos).append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// Reads the body through its ceiling and decodes its first JSON value, which
// must be an object.
Status readObject(Call& c, size_t ceiling, const char* what, json* v) {
  std::string text;
  // Body errors, such as a second read or an oversized body, are returned unchanged.
  Status s = c.body.read(ceiling, &text);
  if (!s.ok()) return s;
  s = parseFirstJsonValue(text, v);
  if (!s.ok()) return s;
  // The message joins jsonTypeName of the value with what, the caller's name for the expected
  // type.
  if (!v->is_object()) {
    return Status::Error(std::string("json: cannot unmarshal ") + jsonTypeName(*v) + " into " +
                         what);
  }
  return Status();
}

// Reads string members of a small request object, in order.
Status readStrings(Call& c, size_t ceiling, const char* what,
                   std::initializer_list<std::pair<const char*, std::string*>> members) {
  json v;
  Status s = readObject(c, ceiling, what, &v);
  // The loop stops at the first failure, so the error reported is the earliest one and later
  // members stay unread.
  for (auto [name, out] : members) {
    if (!s.ok()) break;
    s = getMember(v, name, out);
  }
  return s;
}

std::string okObject() {
  JsonWriter w;
  w.beginObject();
  w.member("ok", true);
  w.endObject();
  return w.take();
}

std::string languageObject(const std::string& lang) {
  JsonWriter w;
  w.beginObject();
  w.member("language", lang);
  w.endObject();
  return w.take();
}

void pageRoute(const std::string& page, Call& c) {
  // The router also sends every unrouted path here. The guard has run first, so such a path gets
  // 404 only with the right host and X-App-Token, and 403 otherwise.
  if (c.path != "/") return errorAnswer(c.res, 404, "404 page not found");
  c.res.status = 200;
  c.res.body = page;
  setHeader(c.res, "Content-Type", "text/html; charset=utf-8");
  // Scripts and styles may only be inline; requests and images may go to the page's own origin
  // only, and nothing else is allowed.
  setHeader(c.res, "Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'; img-src 'self'");
}

void languageRoute(Api& api, Call& c) {
  // GET answers the saved language; any method other than GET or POST gets 405.
  if (c.req.method == "GET") return writeJSON(c.res, languageObject(api.m->Language()));
  if (!allowMethod(c, "POST")) return;
  std::string lang;
  Status s = readStrings(c, kLanguageBodyLimit, "language request", {{"language", &lang}});
  // Saving happens only after the body parsed, and refresh below only after the save succeeded.
  if (s.ok()) s = api.m->SaveLanguage(lang);
  if (!s.ok()) return fail(c.res, s);
  // The tray takes up the new language at once.
  api.refresh();
  writeJSON(c.res, languageObject(lang));
}

void jobsRoute(Api& api, Call& c) {
  if (c.req.method == "GET") {
    std::vector<Job> jobs = api.m->Jobs();
    JsonWriter w;
    // No jobs answer null, not an empty array; issuesRoute below always answers an array.
    if (jobs.empty()) {
      w.null();
    } else {
      w.beginArray();
      for (const Job& j : jobs) writeRecord(w, j);
      w.endArray();
    }
    return writeJSON(c.res, w.take());
  }
  if (!allowMethod(c, "POST")) return;
  json v;
  Job j;
  Status s = readObject(c, kJobBodyLimit, "Job", &v);
  if (s.ok()) s = readRecord(v, &j);
  if (s.ok()) s = api.m->SaveJob(j);
  if (!s.ok()) return fail(c.res, s);
  writeJSON(c.res, okObject());
}

void deleteRoute(Api& api, Call& c) {
  if (!allowMethod(c, "POST")) return;
  std::string id;
  Status s = readStrings(c, kDeleteBodyLimit, "delete request", {{"id", &id}});
  if (s.ok()) s = api.m->DeleteJob(id);
  if (!s.ok()) return fail(c.res, s);
  writeJSON(c.res, okObject());
}

void checkRoute(Api& api, Call& c) {
  if (!allowMethod(c, "POST")) return;
  std::string source, destination;
  Status s = readStrings(c, kCheckBodyLimit, "check request",
                         {{"source", &source}, {"destination", &destination}});
  if (!s.ok()) return fail(c.res, s);
  CheckResult r = api.m->CheckPaths(source, destination);
  JsonWriter w;
  w.beginObject();
  w.member("sourceMessage", r.sourceMessage);
  w.member("sourceOk", r.sourceOk);
  w.member("targetMessage", r.targetMessage);
  w.member("targetOk", r.targetOk);
  w.endObject();
  writeJSON(c.res, w.take());
}

void activityRoute(Api& api, Call& c) {
  if (!allowMethod(c, "GET")) return;
  std::vector<Event> events = api.m->Events();
  JsonWriter w;
  if (events.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const Event& e : events) writeRecord(w, e);
    w.endArray();
  }
  writeJSON(c.res, w.take());
}

void issuesRoute(Api& api, Call& c) {
  if (!allowMethod(c, "GET")) return;
  JsonWriter w;
  w.beginArray();
  for (const Issue& i : api.m->Issues()) writeRecord(w, i);
  w.endArray();
  writeJSON(c.res, w.take());
}

void statusRoute(Api& api, Call& c) {
  if (!allowMethod(c, "GET")) return;
  Stats stats = api.m->Stats();
  JsonWriter w;
  w.beginObject();
  w.key("summary");
  writeRecord(w, stats);
  w.member("tray", api.trayOK.load());
  w.endObject();
  writeJSON(c.res, w.take());
}

void alertsRoute(Api& api, Call& c) {
  if (c.req.method == "GET") {
    JsonWriter w;
    writeRecord(w, api.m->AlertSettings());
    return writeJSON(c.res, w.take());
  }
  if (!allowMethod(c, "POST")) return;
  json v;
  // Members the body leaves out count as off and 0, not as the defaults.
  AlertSettings a{false, false, 0};
  Status s = readObject(c, kAlertsBodyLimit, "AlertSettings", &v);
  if (s.ok()) s = readRecord(v, &a);
  if (s.ok()) s = api.m->SaveAlerts(a);
  if (!s.ok()) return fail(c.res, s);
  writeJSON(c.res, okObject());
}

void resolveRoute(Api& api, Call& c) {
  if (!allowMethod(c, "POST")) return;
  std::string jobId, source;
  Status s = readStrings(c, kResolveBodyLimit, "resolve request",
                         {{"jobId", &jobId}, {"source", &source}});
  if (s.ok()) s = api.m->Dismiss(jobId, source);
  if (!s.ok()) return fail(c.res, s);
  writeJSON(c.res, okObject());
}

void testAlertRoute(Api& api, Call& c) {
  if (!allowMethod(c, "POST")) return;
  // The tray check comes before the spacing test, so a refusal for an absent tray leaves lastTest
  // as it was.
  if (!api.trayOK.load()) return errorAnswer(c.res, 503, "tray unavailable");
  int64_t now = steadyNanos(api.clock->steadyNow());
  int64_t old = api.lastTest.load();
  // Unsigned arithmetic: the difference wraps like a signed 64-bit one would.
  auto since = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(old));
  // old 0 means no test yet, so the first one always passes. Example: now 20,000,000,000 and old
  // 10,000,000,000 give since 10,000,000,000, under 15,000,000,000, so 429.
  bool tooSoon = old != 0 && since < kTestSpacingNs;
  // The swap fails when another request changed lastTest after the load; that one won and this one
  // is refused. lastTest moves before notify, so a test refused with 503 below still starts the
  // 15-second spacing.
  if (tooSoon || !api.lastTest.compare_exchange_strong(old, now)) {
    return errorAnswer(c.res, 429, "wait 15 seconds before another test");
  }
  Signal test;
  test.Kind = SignalKind::kTest;
  test.Notify = true;
  if (!api.notify(test)) return errorAnswer(c.res, 503, "notification queue full");
  JsonWriter w;
  w.beginObject();
  w.member("queued", true);
  w.endObject();
  writeJSON(c.res, w.take());
}

void exportRoute(Api& api, Call& c) {
  if (!allowMethod(c, "GET")) return;
  // The language is read once here and captured by value, so the file uses the language at the
  // moment of the request.
  std::string lang = api.m->Language();
  c.res.status = 200;
  setHeader(c.res, "Content-Disposition", "attachment; filename=\"activity.csv\"");
  // The provider runs after this handler has returned, on the same
  // connection thread; it writes the whole answer in one call.
  c.res.set_chunked_content_provider("text/csv; charset=utf-8",
                                     [m = api.m, lang](size_t, httplib::DataSink& sink) {
                                       exportActivity(*m, lang, [&](std::string_view chunk) {
                                         // The callback returns write's result to exportActivity.
                                         return sink.write(chunk.data(), chunk.size());
                                       });
                                       sink.done();
                                       return true;
                                     });
}

void quitRoute(Api& api, Call& c) {
  if (!allowMethod(c, "POST")) return;
  writeJSON(c.res, okObject());
  // The shutdown stops accepting and lets requests in progress finish, so
  // this answer still goes out after the close signal.
  api.closeApp();
}

}  // namespace

Router apiRouter(Api& api) {
  Router r;
  // The token is HTML-escaped before it replaces every placeholder; the page is built once and
  // copied into the "/" handler.
  const std::string page = replaceAll(uiHtml(), "@@TOKEN@@", htmlEscape(api.token));
  auto add = [&](const char* path, void (*route)(Api&, Call&)) {
    // Each handler keeps api by reference and route as a plain function pointer; guard gets its
    // own copy of the token.
    r.add(path, guard(api.token, [&api, route](Call& c) { route(api, c); }));
  };
  // The page route takes the page instead of api, so it is registered without the add helper.
  r.add("/", guard(api.token, [page](Call& c) { pageRoute(page, c); }));
  add("/api/language", languageRoute);
  add("/api/jobs", jobsRoute);
  add("/api/delete", deleteRoute);
  add("/api/check", checkRoute);
  add("/api/activity", activityRoute);
  add("/api/issues", issuesRoute);
  add("/api/status", statusRoute);
  add("/api/alerts", alertsRoute);
  add("/api/resolve", resolveRoute);
  add("/api/testalert", testAlertRoute);
  add("/api/export", exportRoute);
  add("/api/quit", quitRoute);
  return r;
}

}  // namespace brantel
