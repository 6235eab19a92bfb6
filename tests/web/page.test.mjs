// The page's own logic, against the stand-in API of mock-service.mjs: fast,
// and able to reach states the real program rarely shows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { setTimeout as sleep } from "node:timers/promises";
import { startMock } from "./mock-service.mjs";
import {
  activityRows,
  axeViolations,
  controlContrasts,
  dictionary,
  eventually,
  holdClock,
  nextRefresh,
  openBrowser,
  openPage,
  readPage,
} from "./support.mjs";

const KEYS = (
  "title subtitle language quit hint running copying successToday openErrors newJob jobName source " +
  "destination extensions collision rename overwrite skip recursive preserve sha existing enabled saveJob " +
  "new check jobHint jobsTitle jobsHint alertsTitle alertErrors alertRecovery alertInterval saveAlerts " +
  "testAlert alertHint issuesTitle activityTitle activityHint onlyErrors csv time job status file target " +
  "bytes attempt duration message namePlaceholder sourcePlaceholder targetPlaceholder extPlaceholder " +
  "noJobs noIssues edit stop start delete active paused allFiles ack confirmDelete confirmQuit confirmAck " +
  "closed jobSaved alertsSaved testSent testFailed requestError connection sourceOk targetOk sourceFail " +
  "targetFail trayOn trayOff editTitle statusSuccess statusError statusSkipped statusRecovered " +
  "statusDismissed statusWarning copied fileSkipped sourceRecovered sourceUnreadable stateWrite " +
  "transferFailed jobSavedCode jobDeleted dismissed trayUnavailable browserUnavailable"
).split(" ");

// Texts the page adds after the fixed keys, the same in every language: the
// program's later event codes, then the page's own texts.
const ADDED = (
  "targetReplaced futureTime fileInUse requiredHint fieldRequired extensionsInvalid destinationInside cooldownRange lastUpdate unreachable " +
  "staleHint reopen reconnected offline closeNotice"
).split(" ");

// Rows whose wording is fixed in all three languages: key, tr, en, de.
const FIXED = [
  ["title", "Brantel Pro", "Brantel Pro", "Brantel Pro"],
  ["extPlaceholder", ".pdf,.png", ".pdf,.png", ".pdf,.png"],
  ["statusSuccess", "Başarılı", "Successful", "Erfolgreich"],
  ["statusError", "Hata", "Error", "Fehler"],
  ["statusSkipped", "Atlandı", "Skipped", "Übersprungen"],
  ["statusRecovered", "Düzeldi", "Recovered", "Behoben"],
  ["statusDismissed", "Kapatıldı", "Dismissed", "Geschlossen"],
  ["statusWarning", "Uyarı", "Warning", "Warnung"],
  ["copied", "Aktarım tamamlandı", "Transfer complete", "Übertragung abgeschlossen"],
  ["fileSkipped", "Hedef dosya zaten mevcut", "Destination file already exists", "Zieldatei ist bereits vorhanden"],
  [
    "sourceRecovered",
    "Kaynak bağlantısı yeniden kuruldu",
    "Source connection restored",
    "Quellverbindung wiederhergestellt",
  ],
  ["sourceUnreadable", "Kaynak okunamadı", "Cannot read source", "Quelle nicht lesbar"],
  ["stateWrite", "Durum kaydedilemedi", "Cannot save state", "Status kann nicht gespeichert werden"],
  ["transferFailed", "Aktarım başarısız", "Transfer failed", "Übertragung fehlgeschlagen"],
  ["jobSavedCode", "Job kaydedildi", "Job saved", "Job gespeichert"],
  ["jobDeleted", "Job silindi", "Job deleted", "Job gelöscht"],
  ["dismissed", "Kullanıcı tarafından kapatıldı", "Dismissed by user", "Vom Benutzer geschlossen"],
  ["trayUnavailable", "Tepsi kullanılamıyor", "Tray unavailable", "Infobereich nicht verfügbar"],
  ["browserUnavailable", "Tarayıcı açılamadı", "Could not open browser", "Browser konnte nicht geöffnet werden"],
];

const ENGLISH = {
  hint: "Jobs keep running when you close the browser. Reopen the interface from the system tray icon.",
  extensions: "Extensions (empty: all files)",
  rename: "Rename — copy under a unique name",
  overwrite: "Overwrite — replace existing file",
  skip: "Skip — keep existing file",
  saveJob: "Save / Start job",
  alertInterval: "Alert cooldown per job (minutes)",
  alertHint:
    "Retries do not create separate alerts. Windows Do Not Disturb may hide notifications; open errors remain visible here.",
  activityHint: "Most recent 500 entries are shown; CSV includes the full history.",
  onlyErrors: "Show only error history",
  jobSaved: "Job saved.",
  alertsSaved: "Notification settings saved.",
  testSent: "Test notification sent to Windows. If it is hidden, check Do Not Disturb.",
  testFailed: "Test notification failed",
  requestError: "Request failed",
  connection: "Connection result",
  sourceOk: "Source is accessible",
  targetOk: "Destination write and rename succeeded",
  sourceFail: "Source is inaccessible",
  targetFail: "Destination is inaccessible",
  trayOn: "Tray active",
  trayOff: "Tray unavailable",
  active: "Running",
  paused: "Stopped",
  allFiles: "All files",
  ack: "Reviewed: dismiss",
  confirmDelete: "Delete this job?",
  confirmQuit: "Exit and stop all monitoring jobs?",
  confirmAck: "The issue can reopen on the next attempt if it persists. Dismiss?",
  closed: "Application stopped. You may close this tab.",
  editTitle: "Edit job",
};

const ENGLISH_ADDED = dictionary().en;

const JOB = {
  id: "0123456789abcdef0123456789abcdef",
  name: "Invoices",
  source: "/srv/in",
  destination: "/srv/out",
  extensions: ".pdf, .png",
  recursive: true,
  preserve: false,
  collision: "skip",
  sha: true,
  existing: false,
  enabled: true,
};

// Runs `body` with a stand-in API and a browser; the page is opened unless
// `open` is false. Fails on any script error or policy refusal.
async function withPage(options, body) {
  const mock = await startMock(options);
  if (options.setup) options.setup(mock.state);
  const browser = await openBrowser(options.viewport);
  try {
    if (options.prepare) await options.prepare(browser.page);
    if (options.open !== false) await openPage(browser.page, mock.url + (options.query ?? ""));
    await body({ mock, page: browser.page, browser });
    assert.deepEqual(browser.problems, []);
  } finally {
    await browser.close();
    await mock.close();
  }
}

const text = (page, selector) => page.textContent(selector);
const waitText = (page, selector, expected) =>
  page.waitForFunction(
    ([s, e]) => document.querySelector(s)?.textContent === e,
    [selector, expected],
    { timeout: 10000 },
  );

test("the dictionary has the 98 keys in order in every language, then its additions, with the fixed rows as given", () => {
  const html = readPage();
  const D = dictionary(html);
  assert.deepEqual(Object.keys(D), ["tr", "en", "de"]);
  for (const code of ["tr", "en", "de"]) {
    assert.deepEqual(Object.keys(D[code]), [...KEYS, ...ADDED], code);
    for (const key of [...KEYS, ...ADDED]) assert.ok(D[code][key].trim() !== "", `${code}.${key} is empty`);
  }
  for (const [key, tr, en, de] of FIXED) assert.deepEqual([D.tr[key], D.en[key], D.de[key]], [tr, en, de], key);
  for (const [key, en] of Object.entries(ENGLISH)) assert.equal(D.en[key], en, key);
  // Turkish and German must not fall back to English wording.
  const english = new Set(Object.values(ENGLISH));
  for (const code of ["tr", "de"]) {
    for (const key of Object.keys(ENGLISH)) assert.ok(!english.has(D[code][key]), `${code}.${key}`);
    for (const key of ADDED) assert.notEqual(D[code][key], D.en[key], `${code}.${key}`);
  }
  assert.equal(html.split("@@TOKEN@@").length, 2, "token placeholder stands once");
  assert.match(html, /const token = "@@TOKEN@@";/);
  assert.equal(html.split('id="appTitle"').length, 2);
});

test("the page inserts no markup, needs no inline handlers and loads nothing", () => {
  // The one link is the icon, which names the page's own address: the only
  // address that the guard lets the browser fetch without the token header.
  const icon = '<link rel="icon" href="#">';
  assert.equal(readPage().split(icon).length, 2, "the icon link stands once");
  const html = readPage().replace(icon, "");
  const forbidden = [
    [/innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/, "markup or code from text"],
    [/<[^>]+\son[a-z]+\s*=/i, "inline event handler attribute"],
    [/https?:\/\/|@import|\burl\(|data:|<link|<img|\ssrc=/i, "something loaded from elsewhere"],
  ];
  for (const [pattern, what] of forbidden) assert.equal(html.match(pattern)?.[0], undefined, what);
});

test("null lists render as empty and the later steps still run", async () => {
  await withPage(
    {
      setup(state) {
        state.jobs = null;
        state.events = null;
        state.issues = null;
        state.summary.runningJobs = 2;
      },
    },
    async ({ page }) => {
      const D = dictionary().en;
      assert.equal(await text(page, "#jobs"), D.noJobs);
      assert.equal(await text(page, "#issueCount"), "(0)");
      assert.equal(await text(page, "#issues"), D.noIssues);
      assert.equal(await page.locator("#activity tr").count(), 0);
      assert.equal(await text(page, "#running"), "2");
      assert.equal(await text(page, "#message"), "");
    },
  );
});

test("the tray badge reads and looks after the tray flag and the open errors", async () => {
  await withPage({}, async ({ page, mock }) => {
    const look = () => page.getAttribute("#tray", "class");
    assert.equal(await text(page, "#tray"), "Tray unavailable");
    assert.equal(await look(), "badge off");

    mock.state.tray = true;
    mock.state.summary.openErrors = 3;
    await waitText(page, "#tray", "Tray active · 3 Open errors");
    assert.equal(await look(), "badge bad");
    assert.equal(await text(page, "#errors"), "3");
    const colour = await page.$eval("#tray", (node) => getComputedStyle(node).backgroundColor);
    assert.equal(colour, "rgb(255, 224, 225)");

    mock.state.tray = false;
    await waitText(page, "#tray", "Tray unavailable · 3 Open errors");
    assert.equal(await look(), "badge off");
    assert.equal(await page.$eval("#tray", (node) => getComputedStyle(node).backgroundColor), "rgb(255, 237, 202)");

    mock.state.tray = true;
    mock.state.summary.openErrors = 0;
    await waitText(page, "#tray", "Tray active");
    assert.equal(await look(), "badge");
  });
});

test("every refresh sends its six requests at once, each with the token", async () => {
  await withPage({ prepare: holdClock }, async ({ page, mock }) => {
    const release = mock.hold("GET /api/language");
    const since = mock.requests.length;
    const paths = () => mock.requests.slice(since).map((r) => r.path);
    await page.clock.runFor(4000);
    // While one answer is held back, the other five of the same refresh are already out.
    await eventually(
      () => ["/api/jobs", "/api/activity", "/api/status", "/api/issues", "/api/alerts"].every((p) => paths().includes(p)),
      { timeout: 10000, what: "the other five requests" },
    );
    release();
    for (const request of mock.requests.filter((r) => r.path.startsWith("/api/"))) {
      assert.equal(request.headers["x-app-token"], mock.token, request.path);
    }

    await page.click("#testAlert");
    await waitText(page, "#message", ENGLISH.testSent);
    const [post] = mock.posts("/api/testalert");
    assert.equal(post.headers["content-type"], "application/json");
    assert.deepEqual(post.body, {});
  });
});

test("a saved language the dictionary lacks is not taken; one from another window is", async () => {
  await withPage({ setup: (state) => (state.language = "fr") }, async ({ page, mock }) => {
    assert.equal(await page.getAttribute("html", "lang"), "tr");
    assert.equal(await text(page, "#jobs"), dictionary().tr.noJobs);
    mock.state.language = "de";
    await waitText(page, "#jobs", dictionary().de.noJobs);
    assert.equal(await page.inputValue("#language"), "de");
    assert.equal(await page.title(), "Brantel Pro");
  });
});

test("a key missing in the language falls back to English, then to the key itself", async () => {
  const transformPage = (html) => {
    const D = dictionary(html);
    delete D.de.jobsHint;
    for (const code of Object.keys(D)) delete D[code].csv;
    return html.replace(/(id="dictionary">)[\s\S]*?(<\/script>)/, (_, open, close) => open + JSON.stringify(D) + close);
  };
  await withPage({ transformPage, setup: (state) => (state.language = "de") }, async ({ page }) => {
    const D = dictionary();
    assert.equal(await page.textContent("[data-i18n=jobsHint]"), D.en.jobsHint);
    assert.equal(await text(page, "#csv"), "csv");
    assert.equal(await page.textContent("[data-i18n=jobsTitle]"), D.de.jobsTitle);
  });
});

test("activity rows show localized times, status words, details and their looks", async () => {
  const events = [
    { jobId: "j", time: "2026-03-01T14:05:09+03:00", job: "A", status: "BAŞARILI", file: "a.pdf",
      destination: "/out/a.pdf", bytes: 12, attempt: 1, duration: 7, code: "copied", message: "" },
    { jobId: "j", source: "/in/b.pdf", time: "2026-03-01T14:05:08+03:00", job: "A", status: "HATA",
      file: "b.pdf", destination: "/out/b.pdf", bytes: 3, attempt: 2, duration: 1, code: "transferFailed",
      message: "disk full" },
    { jobId: "j", time: "2026-03-01T14:05:07+03:00", job: "A", status: "JOB", file: "", destination: "",
      bytes: 0, attempt: 0, duration: 0, code: "jobSaved", message: "" },
    { time: "not a time", job: "", status: "UYARI", code: "mystery", message: "something odd" },
    { jobId: "j", time: "2026-03-01T14:05:06+03:00", job: "A", status: "KURTARILDI", code: "sourceRecovered", message: "" },
    { jobId: "j", time: "2026-03-01T14:05:05+03:00", job: "A", status: "KAPATILDI", code: "dismissed", message: "" },
  ];
  await withPage({ setup: (state) => (state.events = events) }, async ({ page }) => {
    const rows = await activityRows(page);
    const stamp = await page.evaluate(
      () => new Intl.DateTimeFormat("en-US", { dateStyle: "medium", timeStyle: "medium" }).format(new Date("2026-03-01T14:05:09+03:00")),
    );
    assert.deepEqual(rows[0], {
      className: "success",
      cells: [stamp, "A", "Successful", "a.pdf", "/out/a.pdf", "12", "1", "7", "Transfer complete"],
    });
    assert.equal(rows[1].className, "error");
    assert.deepEqual(rows[1].cells.slice(2), ["Error", "b.pdf", "/out/b.pdf", "3", "2", "1", "Transfer failed: disk full"]);
    assert.deepEqual([rows[2].cells[2], rows[2].cells[8]], ["JOB", "Job saved"]);
    assert.deepEqual(rows[3].cells, ["not a time", "", "Warning", "", "", "", "", "", "something odd"]);
    assert.deepEqual([rows[4].cells[2], rows[4].cells[8]], ["Recovered", "Source connection restored"]);
    assert.equal(rows[2].className, "");

    const colours = await page.$$eval("#activity tr td:first-child", (cells) =>
      cells.slice(0, 2).map((cell) => getComputedStyle(cell).backgroundColor),
    );
    assert.notEqual(colours[0], colours[1]);

    await page.check("#onlyErrors");
    await page.waitForFunction(() => document.querySelectorAll("#activity tr").length === 3);
    const statuses = (await activityRows(page)).map((row) => row.cells[2]);
    assert.deepEqual(statuses, ["Error", "Recovered", "Dismissed"]);
  });
});

test("issues list the file or the source, the reason and the last time; dismissing asks first", async () => {
  const issues = [
    { jobId: "j1", job: "Scans", file: "", source: "/missing", code: "sourceUnreadable",
      message: "no such file or directory", since: "2026-03-01T10:00:00Z", last: "2026-03-01T10:05:00Z" },
    { jobId: "j2", job: "Docs", file: "x.pdf", source: "/in/x.pdf", code: "transferFailed",
      message: "", since: "2026-03-01T09:00:00Z", last: "2026-03-01T09:00:00Z" },
  ];
  await withPage({ setup: (state) => (state.issues = issues) }, async ({ page, mock }) => {
    assert.equal(await text(page, "#issueCount"), "(2)");
    const items = await page.$$eval("#issues li", (nodes) =>
      nodes.map((node) => [...node.querySelectorAll("h3, p")].map((part) => part.textContent)),
    );
    assert.equal(items[0][0], "Scans · Source folder");
    assert.equal(items[0][1], "Cannot read source: no such file or directory");
    assert.notEqual(items[0][2], "2026-03-01T10:05:00Z");
    assert.deepEqual(items[1].slice(0, 2), ["Docs · x.pdf", "Transfer failed"]);
    const edge = await page.$eval("#issues li", (node) => getComputedStyle(node).borderLeftColor);
    assert.notEqual(edge, "rgba(0, 0, 0, 0)");

    const dialogs = [];
    page.once("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    await page.click("#issues li:first-child button");
    await sleep(300);
    assert.equal(mock.posts("/api/resolve").length, 0);

    page.once("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    await page.click("#issues li:first-child button");
    await waitText(page, "#issueCount", "(1)");
    assert.deepEqual(dialogs, [ENGLISH.confirmAck, ENGLISH.confirmAck]);
    assert.deepEqual(mock.posts("/api/resolve").map((r) => r.body), [{ jobId: "j1", source: "/missing" }]);
  });
});

test("notification settings are put in once and then left as the user set them", async () => {
  await withPage(
    { setup: (state) => (state.alerts = { errors: true, recovery: false, cooldownMinutes: 17 }), prepare: holdClock },
    async ({ page, mock }) => {
      assert.equal(await page.isChecked("#alertErrors"), true);
      assert.equal(await page.isChecked("#alertRecovery"), false);
      assert.equal(await page.inputValue("#alertMinutes"), "17");
      await page.uncheck("#alertErrors");
      await page.fill("#alertMinutes", "30");
      const before = mock.requests.filter((r) => r.path === "/api/alerts").length;
      await nextRefresh(page);
      await nextRefresh(page);
      await eventually(() => mock.requests.filter((r) => r.path === "/api/alerts").length >= before + 2, {
        what: "two more refreshes",
      });
      await sleep(200);
      assert.equal(await page.isChecked("#alertErrors"), false);
      assert.equal(await page.inputValue("#alertMinutes"), "30");

      await page.click("#saveAlerts");
      await waitText(page, "#message", ENGLISH.alertsSaved);
      assert.deepEqual(mock.posts("/api/alerts")[0].body, { errors: false, recovery: false, cooldownMinutes: 30 });

      // A refusal by the service itself (the page stops an out-of-range value before sending).
      mock.failures.set("POST /api/alerts", { status: 400, text: "alert interval must be 1–120 minutes" });
      await page.fill("#alertMinutes", "60");
      await page.click("#saveAlerts");
      await waitText(page, "#message", "Request failed: alert interval must be 1–120 minutes");
    },
  );
});

test("the language choice keeps focus, sends one change at a time and is restored when it fails", async () => {
  await withPage({}, async ({ page, mock }) => {
    await page.focus("#language");
    const release = mock.hold("POST /api/language");
    await page.selectOption("#language", "de");
    await page.waitForFunction(() => document.getElementById("language").getAttribute("aria-busy") === "true");
    assert.equal(await text(page, "#csv"), "Export CSV");
    // A second choice while the first is on its way waits for it.
    await page.selectOption("#language", "tr");
    await sleep(300);
    assert.deepEqual(mock.posts("/api/language").map((r) => r.body.language), ["de"]);
    assert.equal(await page.isDisabled("#language"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "language");
    release();
    await waitText(page, "#csv", dictionary().tr.csv);
    assert.deepEqual(mock.posts("/api/language").map((r) => r.body.language), ["de", "tr"]);
    assert.equal(await page.getAttribute("#language", "aria-busy"), null);
    assert.equal(await page.getAttribute("html", "lang"), "tr");
    assert.equal(mock.state.language, "tr");

    await page.selectOption("#language", "de");
    await waitText(page, "#csv", dictionary().de.csv);
    mock.failures.set("POST /api/language", { status: 400, text: "read-only file system" });
    await page.selectOption("#language", "tr");
    await waitText(page, "#message", "Anfrage fehlgeschlagen: read-only file system");
    assert.equal(await page.inputValue("#language"), "de");
    assert.equal(await text(page, "#csv"), dictionary().de.csv);
    assert.equal(await page.getAttribute("#language", "aria-busy"), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), "language");
  });
});

test("failures show in the message area or in an alert box, with the service's text", async () => {
  await withPage({ setup: (state) => (state.jobs = [JOB]) }, async ({ page, mock }) => {
    // A failed refresh keeps what is on the screen.
    mock.failures.set("GET /api/issues", { status: 500, text: "boom" });
    await waitText(page, "#message", "Request failed: boom");
    assert.match(await text(page, "#jobs"), /Invoices/);
    mock.failures.delete("GET /api/issues");

    mock.failures.set("POST /api/testalert", { status: 429, text: "wait 15 seconds before another test" });
    await page.click("#testAlert");
    await waitText(page, "#message", "Test notification failed: wait 15 seconds before another test");

    await page.fill("#source", "/srv/in");
    await page.fill("#destination", "/srv/out");
    await page.click("#check");
    await waitText(page, "#message", "Connection result — Source is accessible; Destination is inaccessible: permission denied");

    mock.failures.set("POST /api/jobs", { status: 400, text: "job not found" });
    const alerts = [];
    page.on("dialog", (dialog) => {
      alerts.push([dialog.type(), dialog.message()]);
      dialog.accept();
    });
    await page.click("#jobs li button:has-text('Stop')");
    await eventually(() => alerts.length === 1, { what: "alert box" });
    assert.deepEqual(alerts[0], ["alert", "Request failed: job not found"]);
    assert.deepEqual(mock.posts("/api/jobs")[0].body, { ...JOB, enabled: false });

    mock.failures.set("GET /api/export", { status: 500, text: "export failed" });
    await page.click("#csv");
    await eventually(() => alerts.length === 2, { what: "alert box" });
    assert.deepEqual(alerts[1], ["alert", "Request failed: export failed"]);
  });
});

test("edit fills the form with the Job and new empties it", async () => {
  await withPage({ setup: (state) => (state.jobs = [JOB]) }, async ({ page, mock }) => {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.click("#jobs li button:has-text('Edit')");
    const form = () =>
      page.evaluate(() => {
        const value = (id) => document.getElementById(id).value;
        const checked = (id) => document.getElementById(id).checked;
        return {
          id: value("id"), name: value("name"), source: value("source"), destination: value("destination"),
          extensions: value("extensions"), collision: value("collision"), recursive: checked("recursive"),
          preserve: checked("preserve"), sha: checked("sha"), existing: checked("existing"), enabled: checked("enabled"),
        };
      });
    assert.deepEqual(await form(), { ...JOB });
    assert.equal(await text(page, "#formTitle"), "Edit job: Invoices");
    await page.waitForFunction(() => window.scrollY === 0);

    // A language change keeps the heading of the Job being edited.
    await page.selectOption("#language", "de");
    await waitText(page, "#formTitle", "Job bearbeiten: Invoices");

    await page.fill("#destination", "/srv/archive");
    await page.click("#save");
    await waitText(page, "#message", "Job gespeichert.");
    assert.deepEqual(mock.posts("/api/jobs")[0].body, { ...JOB, destination: "/srv/archive" });
    assert.equal(await text(page, "#formTitle"), "Neuer Job");
    assert.deepEqual(await form(), {
      id: "", name: "", source: "", destination: "", extensions: "", collision: "rename",
      recursive: true, preserve: true, sha: false, existing: true, enabled: true,
    });

    await page.click("#jobs li button:has-text('Bearbeiten')");
    await page.click("#new");
    assert.equal((await form()).id, "");
    assert.equal(await text(page, "#formTitle"), "Neuer Job");
  });
});

test("the page opened in the errors view starts filtered and scrolls to the Issues once", async () => {
  const issues = [{ jobId: "j", job: "A", file: "f", source: "/in/f", code: "transferFailed", message: "m",
    since: "2026-03-01T10:00:00Z", last: "2026-03-01T10:00:00Z" }];
  await withPage(
    { query: "&view=errors", viewport: { width: 1280, height: 700 }, setup: (state) => (state.issues = issues), prepare: holdClock },
    async ({ page }) => {
      assert.equal(await page.isChecked("#onlyErrors"), true);
      // The page starts its scroll a moment after the first refresh.
      await page.clock.runFor(1000);
      // Scrolled until the panel is at the top, or as far as the page goes.
      await page.waitForFunction(() => {
        const top = document.getElementById("issuesPanel").getBoundingClientRect().top;
        const bottom = document.documentElement.scrollHeight - window.innerHeight;
        return window.scrollY > 0 && (Math.abs(top) < 2 || Math.abs(window.scrollY - bottom) < 2);
      });
      // Once the smooth scroll has come to rest, later refreshes must not scroll again.
      const scrollAtRest = () => {
        let last = -1;
        return eventually(async () => {
          const now = await page.evaluate(() => window.scrollY);
          const still = now === last;
          last = now;
          return still;
        }, { interval: 300, what: "the scroll to end" });
      };
      await scrollAtRest();
      await page.evaluate(() => window.scrollTo({ top: 0, behavior: "instant" }));
      await nextRefresh(page);
      await page.clock.runFor(1000);
      await scrollAtRest();
      assert.ok((await page.evaluate(() => window.scrollY)) < 50, "scrolled to the Issues again");
    },
  );
});

test("quit asks first and then leaves only the closed text, whatever refreshes follow", async () => {
  await withPage({ prepare: holdClock }, async ({ page, mock }) => {
    page.once("dialog", (dialog) => dialog.dismiss());
    await page.click("#quit");
    await sleep(300);
    assert.equal(mock.posts("/api/quit").length, 0);
    assert.equal(await page.locator("#jobs").count(), 1);

    page.once("dialog", (dialog) => {
      assert.equal(dialog.message(), ENGLISH.confirmQuit);
      dialog.accept();
    });
    await page.click("#quit");
    await page.waitForFunction(() => !document.getElementById("jobs"));
    assert.equal((await page.textContent("body")).trim(), ENGLISH.closed);
    const requests = mock.requests.length;
    await page.clock.runFor(8000);
    await sleep(300);
    assert.equal(mock.requests.length, requests, "no refresh after quitting");
    assert.equal((await page.textContent("body")).trim(), ENGLISH.closed);
  });
});

test("texts from the service are shown as text, never as markup", async () => {
  const name = "<img src=x onerror=alert(1)>";
  await withPage(
    {
      setup(state) {
        state.jobs = [{ ...JOB, name }];
        state.events = [{ jobId: JOB.id, time: "<b>now</b>", job: name, status: "<i>HATA</i>", file: name,
          destination: "", bytes: 0, attempt: 0, duration: 0, code: "transferFailed", message: "<script>alert(2)</script>" }];
        state.issues = [{ jobId: JOB.id, job: name, file: name, source: "/x", code: "x", message: name,
          since: "", last: "<u>later</u>" }];
      },
    },
    async ({ page }) => {
      const dialogs = [];
      page.on("dialog", (dialog) => {
        dialogs.push(dialog.message());
        dialog.dismiss();
      });
      assert.match(await text(page, "#jobs h3"), /^<img src=x onerror=alert\(1\)> · Running$/);
      assert.equal(await page.locator("main img, main b, main i, main u, main script").count(), 0);
      const row = (await activityRows(page))[0].cells;
      assert.deepEqual([row[0], row[1], row[2], row[8]], ["<b>now</b>", name, "<i>HATA</i>", "Transfer failed: <script>alert(2)</script>"]);
      await sleep(500);
      assert.deepEqual(dialogs, []);
    },
  );
});

test("the CSV answer is offered as activity.csv and its address released 10 s later", async () => {
  await withPage({ open: false }, async ({ mock, page }) => {
    mock.state.csv = "\ufeffTimestamp,Job\n2026-03-01T10:00:00Z,A\n";
    await page.addInitScript(() => {
      window.addresses = [];
      const create = URL.createObjectURL.bind(URL);
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.createObjectURL = (blob) => {
        const address = create(blob);
        window.addresses.push({ address, made: performance.now() });
        return address;
      };
      URL.revokeObjectURL = (address) => {
        const entry = window.addresses.find((a) => a.address === address);
        if (entry) entry.released = performance.now();
        revoke(address);
      };
    });
    await holdClock(page);
    await openPage(page, mock.url);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#csv")]);
    assert.equal(download.suggestedFilename(), "activity.csv");
    const saved = (await download.path()) ?? "";
    assert.equal(await readFile(saved, "utf8"), mock.state.csv);
    assert.equal(mock.requests.find((r) => r.path === "/api/export").headers["x-app-token"], mock.token);
    await page.clock.runFor(9000);
    assert.equal(await page.evaluate(() => window.addresses[0].released), undefined);
    await page.clock.runFor(1000);
    const entry = await eventually(() => page.evaluate(() => window.addresses[0].released && window.addresses[0]), {
      timeout: 5000,
      what: "the address to be released",
    });
    assert.ok(entry.released - entry.made >= 10000, JSON.stringify(entry));
    assert.equal(await page.locator("a").count(), 0, "the temporary link is gone");
  });
});

// A richer state for checks of the whole page: Jobs, Issues and activity.
const ISSUES = [
  { jobId: "j1", job: "Scans", file: "", source: "/missing", code: "sourceUnreadable",
    message: "no such file or directory", since: "2026-03-01T10:00:00Z", last: "2026-03-01T10:05:00Z" },
  { jobId: "j2", job: "Docs", file: "x.pdf", source: "/in/x.pdf", code: "transferFailed",
    message: "disk full", since: "2026-03-01T09:00:00Z", last: "2026-03-01T09:00:00Z" },
  { jobId: "j2", job: "Docs", file: "y.pdf", source: "/in/y.pdf", code: "transferFailed",
    message: "disk full", since: "2026-03-01T09:00:00Z", last: "2026-03-01T09:00:00Z" },
];
const EVENTS = [
  { jobId: "j", source: "/srv/scanner/2026/03/scan-0001_final.pdf", time: "2026-03-01T14:05:09+03:00", job: "A",
    status: "BAŞARILI", file: "scan-0001_final.pdf", destination: "/srv/archive/scanner/2026/03/scan-0001_final.pdf",
    bytes: 1234567, attempt: 1, duration: 2048, code: "copied", message: "" },
  { jobId: "j", source: "/in/b.pdf", time: "2026-03-01T14:05:08+03:00", job: "A", status: "HATA", file: "b.pdf",
    destination: "/out/b.pdf", bytes: 0, attempt: 2, duration: 0, code: "transferFailed", message: "disk full" },
  { jobId: "j", time: "2026-03-01T14:05:07+03:00", job: "A", status: "JOB", file: "", destination: "",
    bytes: 0, attempt: 0, duration: 0, code: "jobSaved", message: "" },
];
function rich(state) {
  state.jobs = [JOB, { ...JOB, id: "fedcba9876543210fedcba9876543210", name: "Scans", enabled: false }];
  state.issues = structuredClone(ISSUES);
  state.events = EVENTS;
  state.tray = true;
  state.summary.openErrors = 3;
}

test("a button whose request is on its way sends nothing more, keeps focus and says it is busy", async () => {
  // Button, route held back, and how the page is brought to press it.
  const table = [
    ["#save", "POST /api/jobs", async (page) => {
      await page.fill("#name", "N");
      await page.fill("#source", "/a");
      await page.fill("#destination", "/b");
    }],
    ["#check", "POST /api/check", async (page) => {
      await page.fill("#source", "/a");
      await page.fill("#destination", "/b");
    }],
    ["#saveAlerts", "POST /api/alerts", async () => {}],
    ["#testAlert", "POST /api/testalert", async () => {}],
    ['#jobs [aria-label="Stop (Invoices)"]', "POST /api/jobs", async () => {}],
    ['#jobs [aria-label="Delete (Invoices)"]', "POST /api/delete", async () => {}],
    ['#issues [aria-label="Reviewed: dismiss (Scans · Source folder)"]', "POST /api/resolve", async () => {}],
  ];
  await withPage({ setup: rich }, async ({ page, mock }) => {
    page.on("dialog", (dialog) => dialog.accept());
    for (const [selector, key, ready] of table) {
      await ready(page);
      const [method, path] = key.split(" ");
      const before = mock.requests.filter((r) => r.method === method && r.path === path).length;
      const release = mock.hold(key);
      await page.click(selector);
      await page.waitForFunction((s) => document.querySelector(s)?.getAttribute("aria-disabled") === "true", selector);
      // Pressed again, by mouse and by keyboard (the browser's own checks would refuse the busy button).
      await page.click(selector, { force: true });
      await page.keyboard.press("Enter");
      await sleep(200);
      assert.equal(mock.requests.filter((r) => r.method === method && r.path === path).length - before, 1, selector);
      assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), selector), true, selector);
      release();
      await page.waitForFunction((s) => !document.querySelector(s)?.hasAttribute("aria-disabled"), selector);
    }
  });
});

test("when the focused Issue goes away, focus moves to the one now in its place, then to the heading", async () => {
  await withPage({ setup: rich, prepare: holdClock }, async ({ page, mock }) => {
    page.on("dialog", (dialog) => dialog.accept());
    const focused = () => page.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.id);
    await page.focus('[aria-label="Reviewed: dismiss (Docs · x.pdf)"]');
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("issueCount").textContent === "(2)");
    assert.equal(await focused(), "Reviewed: dismiss (Docs · y.pdf)");
    // Gone elsewhere: the refresh moves focus on all the same.
    mock.state.issues = mock.state.issues.slice(0, 1);
    await nextRefresh(page);
    assert.equal(await focused(), "Reviewed: dismiss (Scans · Source folder)");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("issueCount").textContent === "(0)");
    assert.equal(await focused(), "issuesTitle");
  });
});

test("a lost connection shows in view, greys the figures, clears when the service answers again, and a refused token stops the refreshes", async () => {
  await withPage({ setup: rich, prepare: holdClock, viewport: { width: 390, height: 844 } }, async ({ page, mock }) => {
    assert.equal(await text(page, "#errors"), "3");
    mock.down = true;
    await page.clock.runFor(4000);
    await page.waitForFunction(() => document.getElementById("connectionState").textContent !== "");
    const banner = await text(page, "#connectionState");
    assert.ok(banner.startsWith(ENGLISH_ADDED.unreachable + " " + ENGLISH_ADDED.staleHint + " Last update: "), banner);
    assert.deepEqual(await page.$$eval(".count .figure", (nodes) => nodes.map((n) => n.textContent)), ["–", "–", "–", "–"]);
    assert.equal(await text(page, "#tray"), ENGLISH_ADDED.offline);
    assert.equal(await page.getAttribute("#connectionState", "role"), "alert");
    assert.equal(await text(page, "#message"), "", "said once, in the connection line");

    // Actions say plainly what is wrong.
    await page.click("#testAlert");
    await waitText(page, "#message", "Test notification failed: " + ENGLISH_ADDED.unreachable);

    mock.down = false;
    await nextRefresh(page);
    assert.equal(await text(page, "#connectionState"), ENGLISH_ADDED.reconnected);
    assert.equal(await text(page, "#errors"), "3");
    await nextRefresh(page);
    assert.equal(await text(page, "#connectionState"), "");

    for (const path of ["/api/jobs", "/api/activity", "/api/status", "/api/issues", "/api/alerts", "/api/language"]) {
      mock.failures.set("GET " + path, { status: 403, text: "unauthorized" });
    }
    await page.clock.runFor(4000);
    await waitText(page, "#connectionState", ENGLISH_ADDED.reopen);
    const asked = mock.requests.length;
    await page.clock.runFor(20000);
    await sleep(200);
    assert.equal(mock.requests.length, asked);
  });
});

test("activity cells: counts only for files, grouped in the current language, and no breaks inside names", async () => {
  await withPage({ setup: rich, viewport: { width: 1280, height: 900 } }, async ({ page, mock }) => {
    const rows = await activityRows(page);
    assert.deepEqual(rows[0].cells.slice(5, 8), ["1,234,567", "1", "2,048"]);
    assert.deepEqual(rows[1].cells.slice(5, 8), ["0", "2", "0"], "a file's zeros are figures");
    assert.deepEqual(rows[2].cells.slice(5, 8), ["", "", ""], "a row about a Job has no counts");
    // Lines end only after a separator (/ \\ _ - or a space), never inside a name,
    // and the text copied from a cell is the path as it is.
    const breaks = await page.$$eval("#activity tr:first-child td", (cells) =>
      [cells[3], cells[4]].map((cell) => {
        const after = [];
        let top = null;
        let previous = "";
        for (const node of cell.childNodes) {
          if (node.nodeType !== Node.TEXT_NODE) continue;
          for (let at = 0; at < node.length; at++) {
            const range = document.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + 1);
            const rect = range.getClientRects()[0];
            if (top !== null && rect && rect.top > top + 2) after.push(previous);
            if (rect) top = rect.top;
            previous = node.data[at];
          }
        }
        return { after, copied: cell.textContent, width: cell.getBoundingClientRect().width };
      }),
    );
    for (const cell of breaks) {
      assert.ok(cell.after.every((c) => "/\\_- ".includes(c)), JSON.stringify(cell));
      assert.ok(cell.width <= 240, JSON.stringify(cell));
    }
    assert.ok(breaks[1].after.length > 0, "the long path does wrap");
    assert.equal(breaks[1].copied, EVENTS[0].destination);

    mock.state.language = "de";
    await page.waitForFunction(() => document.documentElement.lang === "de");
    await page.waitForFunction(() => document.querySelector("#activity td.num").textContent === "1.234.567");
  });
});

test("list buttons are named with their Job or Issue, and the table box with its heading", async () => {
  await withPage({ setup: rich }, async ({ page }) => {
    const names = await page.$$eval("#jobs button, #issues button", (nodes) => nodes.map((n) => n.getAttribute("aria-label")));
    assert.deepEqual(names, [
      "Edit (Invoices)", "Stop (Invoices)", "Delete (Invoices)",
      "Edit (Scans)", "Start (Scans)", "Delete (Scans)",
      "Reviewed: dismiss (Scans · Source folder)", "Reviewed: dismiss (Docs · x.pdf)", "Reviewed: dismiss (Docs · y.pdf)",
    ]);
    assert.equal(await page.getAttribute(".table-box", "role"), "group");
  });
});

test("the notice can be closed by its button or Escape, and focus goes back where it was", async () => {
  await withPage({}, async ({ page }) => {
    await page.click("#saveAlerts");
    await waitText(page, "#message", ENGLISH.alertsSaved);
    assert.equal(await page.getAttribute("#noticeClose", "aria-label"), ENGLISH_ADDED.closeNotice);
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "testAlert");
    await page.focus("#noticeClose");
    await page.keyboard.press("Enter");
    await waitText(page, "#message", "");
    assert.equal(await page.evaluate(() => document.activeElement.id), "testAlert");
    assert.equal(await page.isVisible("#noticeClose"), false);

    await page.click("#testAlert");
    await waitText(page, "#message", ENGLISH.testSent);
    await page.keyboard.press("Escape");
    await waitText(page, "#message", "");
  });
});

test("with many Jobs the list scrolls in its panel and the settings stay beside the form", async () => {
  const many = Array.from({ length: 30 }, (_, at) => ({ ...JOB, id: String(at).padStart(32, "0"), name: "Job " + at }));
  await withPage({ setup: (state) => (state.jobs = many), viewport: { width: 1280, height: 800 } }, async ({ page }) => {
    const layout = await page.evaluate(() => {
      const list = document.getElementById("jobs");
      const form = document.getElementById("jobForm").closest(".panel").getBoundingClientRect();
      const alerts = document.querySelector(".alerts").getBoundingClientRect();
      return { scrolls: list.scrollHeight > list.clientHeight, alertsTop: alerts.top, formBottom: form.bottom };
    });
    assert.ok(layout.scrolls, "the list scrolls");
    assert.ok(layout.alertsTop < layout.formBottom, JSON.stringify(layout));
  });
});

for (const viewport of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
  test(`no accessibility violations, and control borders at 3:1, at ${viewport.width} px`, async () => {
    // The clock runs (axe waits on the page's timers), and is moved on to the next refresh.
    await withPage({ setup: rich, prepare: (page) => page.clock.install(), viewport }, async ({ page, mock }) => {
      const states = [["the page with Jobs, Issues and activity", async () => {}]];
      states.push(["a failure notice and fields at fault", async () => {
        await page.click("#save");
        await page.waitForFunction(() => document.querySelector('[aria-invalid="true"]'));
        mock.failures.set("POST /api/testalert", { status: 503, text: "tray unavailable" });
        await page.click("#testAlert");
        await waitText(page, "#message", "Test notification failed: tray unavailable");
      }]);
      states.push(["the lost connection", async () => {
        mock.down = true;
        await page.clock.runFor(4000);
        await page.waitForFunction(() => document.getElementById("connectionState").textContent !== "", null, { timeout: 10000 });
      }]);
      for (const [state, reach] of states) {
        await reach();
        assert.deepEqual(await axeViolations(page), [], state);
        const weak = (await controlContrasts(page)).filter((c) => c.ratio < 3);
        assert.deepEqual(weak, [], state);
      }
    });
  });
}
