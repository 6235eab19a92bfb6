// A small stand-in for the program's loopback API: it serves the page with the
// same substitution, guard and content security policy, keeps its answers in
// plain fields that a test sets, and logs every request. It lets the page's
// own logic be checked quickly and in corners the real program rarely reaches
// (tray on with open errors, null lists, failing routes, slow answers).
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { readPage } from "./support.mjs";

const CSP =
  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'";

function json(value) {
  return JSON.stringify(value).replace(/[<>&]/g, (c) => "\\u00" + c.charCodeAt(0).toString(16));
}

export async function startMock({ transformPage = (html) => html } = {}) {
  const token = randomBytes(16).toString("hex");
  const state = {
    jobs: null,
    events: null,
    issues: [],
    summary: { runningJobs: 0, copying: 0, successToday: 0, failedAttemptsToday: 0, openErrors: 0 },
    tray: false,
    alerts: { errors: true, recovery: true, cooldownMinutes: 5 },
    language: "en",
    csv: "\ufeffTimestamp,Job,Status,Filename,Destination,Bytes,Attempt,Duration (ms),Message\n",
  };
  // "METHOD /path" → { status, text } answered instead of the route.
  const failures = new Map();
  // "METHOD /path" → promise that the answer waits for.
  const holds = new Map();
  const requests = [];
  // While set, every API request is cut off as by a program that has ended.
  const control = { down: false };

  let host = "";
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, "http://" + host);
    let body = "";
    for await (const chunk of request) body += chunk;
    const entry = {
      method: request.method,
      path: url.pathname,
      headers: request.headers,
      body: body === "" ? undefined : JSON.parse(body),
      at: Date.now(),
    };
    requests.push(entry);

    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Referrer-Policy", "no-referrer");
    response.setHeader("X-Content-Type-Options", "nosniff");
    const fail = (status, message) => {
      response.writeHead(status, { "Content-Type": "text/plain; charset=utf-8" });
      response.end(message + "\n");
    };
    const answer = (value) => {
      response.writeHead(200, { "Content-Type": "application/json; charset=utf-8" });
      response.end(json(value) + "\n");
    };

    if (request.headers.host !== host) return fail(403, "invalid host");
    const presented = url.pathname === "/" ? url.searchParams.get("key") : request.headers["x-app-token"];
    if (presented !== token) return fail(403, "unauthorized");
    if (request.method === "POST" && request.headers.origin !== "http://" + host) return fail(403, "invalid origin");

    if (control.down && url.pathname !== "/") return request.socket.destroy();
    const key = request.method + " " + url.pathname;
    if (holds.has(key)) await holds.get(key);
    if (failures.has(key)) {
      const { status, text } = failures.get(key);
      return fail(status, text);
    }

    switch (key) {
      case "GET /api/jobs":
        return answer(state.jobs);
      case "POST /api/jobs": {
        const job = entry.body;
        const jobs = state.jobs ?? [];
        const at = jobs.findIndex((stored) => stored.id === job.id && job.id !== "");
        if (at >= 0) jobs[at] = job;
        else jobs.push({ ...job, id: randomBytes(16).toString("hex") });
        state.jobs = jobs;
        return answer({ ok: true });
      }
      case "POST /api/delete":
        state.jobs = (state.jobs ?? []).filter((job) => job.id !== entry.body.id);
        if (state.jobs.length === 0) state.jobs = null;
        return answer({ ok: true });
      case "POST /api/check":
        return answer({ sourceMessage: "", sourceOk: true, targetMessage: "permission denied", targetOk: false });
      case "GET /api/activity":
        return answer(state.events);
      case "GET /api/issues":
        return answer(state.issues);
      case "POST /api/resolve":
        state.issues = (state.issues ?? []).filter(
          (issue) => !(issue.jobId === entry.body.jobId && issue.source === entry.body.source),
        );
        return answer({ ok: true });
      case "GET /api/status":
        return answer({ summary: state.summary, tray: state.tray });
      case "GET /api/alerts":
        return answer(state.alerts);
      case "POST /api/alerts":
        state.alerts = entry.body;
        return answer({ ok: true });
      case "GET /api/language":
        return answer({ language: state.language });
      case "POST /api/language":
        if (!["tr", "en", "de"].includes(entry.body.language)) {
          return fail(400, "unsupported language / desteklenmeyen dil");
        }
        state.language = entry.body.language;
        return answer({ language: state.language });
      case "POST /api/testalert":
        return answer({ queued: true });
      case "GET /api/export":
        response.writeHead(200, {
          "Content-Type": "text/csv; charset=utf-8",
          "Content-Disposition": 'attachment; filename="activity.csv"',
        });
        return response.end(state.csv);
      case "POST /api/quit":
        return answer({ ok: true });
    }
    if (url.pathname !== "/") return fail(404, "404 page not found");
    const page = transformPage(readPage()).replaceAll("@@TOKEN@@", token);
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Content-Security-Policy": CSP });
    response.end(page);
  });

  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  host = "127.0.0.1:" + server.address().port;

  return {
    token,
    state,
    requests,
    failures,
    url: `http://${host}/?key=${token}`,
    set down(value) {
      control.down = value;
    },
    // Makes answers of `key` wait until the returned function is called.
    hold(key) {
      let release;
      holds.set(
        key,
        new Promise((done) => (release = done)),
      );
      return () => {
        holds.delete(key);
        release();
      };
    },
    posts(path) {
      return requests.filter((r) => r.method === "POST" && r.path === path);
    },
    close() {
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}
