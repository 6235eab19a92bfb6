// The page used as a person would use it, against the real program: double
// clicks, keyboard focus across refreshes, a selection being copied, results
// seen at three window widths, the program going away, fields at fault. The
// page's clock is held (holdClock), so every refresh happens when a test says.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  brokenJob,
  dictionary,
  eventually,
  folders,
  holdClock,
  nextRefresh,
  startProgram,
  waitText,
  withProgram,
} from "./support.mjs";

const EN = dictionary().en;
const TIMEOUT = { timeout: 180000 };

const posts = (browser, path) => browser.requests.filter((r) => r.method === "POST" && r.path === path);
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? "");
const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "");
const jobButton = (page, name, action) =>
  page
    .locator("#jobs li.job")
    .filter({ has: page.locator("h3", { hasText: new RegExp(`^${name} ·`) }) })
    .locator(`[data-action="${action}"]`);

// Where the result of a request shows: its text, its sign, whether it lies
// inside the window, and the live region that announces it.
async function result(page) {
  return page.evaluate(() => {
    const area = document.getElementById("message");
    const box = document.getElementById("notice").getBoundingClientRect();
    const live = area.closest("[aria-live], [role=status], [role=alert]");
    return {
      text: area.textContent,
      sign: document.getElementById("noticeIcon").textContent,
      inView: box.width > 40 && box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
      live: live ? live.getAttribute("aria-live") || live.getAttribute("role") : null,
    };
  });
}

test("a double click on any action button sends its request once", TIMEOUT, async () => {
  await withProgram({ setup: (program) => brokenJob(program) }, async ({ program, page, browser }) => {
    const dialogs = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    const [source, destination] = await folders(program, "in", "out");
    await page.fill("#name", "Scans");
    await page.fill("#source", source);
    await page.fill("#destination", destination);
    await page.dblclick("#save");
    await waitText(page, "#message", EN.jobSaved);
    await page.waitForSelector('#jobs h3:text("Scans · Running")');
    assert.equal(posts(browser, "/api/jobs").length, 1);
    assert.deepEqual((await program.api("GET", "/api/jobs")).map((job) => job.name), ["Broken", "Scans"]);

    // The rest, each with what shows that its one request has been answered.
    const table = [
      ["#saveAlerts", "/api/alerts", () => waitText(page, "#message", EN.alertsSaved)],
      ["#testAlert", "/api/testalert", () => page.waitForFunction(() => /^Test notification/.test(document.getElementById("message").textContent))],
      ["#check", "/api/check", () => page.waitForFunction(() => document.getElementById("message").textContent.startsWith("Connection result"))],
    ];
    for (const [selector, path, answered] of table) {
      await page.fill("#source", source);
      await page.fill("#destination", destination);
      await page.dblclick(selector);
      await answered();
      assert.equal(posts(browser, path).length, 1, selector);
    }
    // On a busy machine the first click's request may be answered before the
    // second click of the double click arrives: that click starts nothing.
    for (const [selector, path, answered] of table) {
      await page.evaluate(() => { document.getElementById("message").textContent = ""; });
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down({ clickCount: 1 });
      await page.mouse.up({ clickCount: 1 });
      await answered();
      await page.mouse.down({ clickCount: 2 });
      await page.mouse.up({ clickCount: 2 });
      await sleep(500); // nothing is waited for: a request would leave at once
      assert.equal(posts(browser, path).length, 2, selector);
    }

    await jobButton(page, "Scans", "toggle").dblclick();
    await page.waitForSelector('#jobs h3:text("Scans · Stopped")');
    assert.equal(posts(browser, "/api/jobs").length, 2, "one more save, for the stop");
    assert.equal((await program.api("GET", "/api/jobs"))[1].enabled, false);

    await page.locator("#issues [data-action=dismiss]").dblclick();
    await waitText(page, "#issueCount", "(0)");
    await jobButton(page, "Scans", "delete").dblclick();
    await page.waitForFunction(() => !document.querySelector("#jobs").textContent.includes("Scans"));
    assert.equal(posts(browser, "/api/resolve").length, 1);
    assert.equal(posts(browser, "/api/delete").length, 1);
    assert.deepEqual(dialogs, [EN.confirmAck, `${EN.confirmDelete}\nScans`]);
  });
});

test("focus on a list button and a selection in the activity survive two refreshes", TIMEOUT, async () => {
  const setup = async (program) => {
    await brokenJob(program, "Alpha");
    const [source, destination] = await folders(program, "b-in", "b-out");
    await program.saveJob({ name: "Beta", source, destination });
  };
  await withProgram({ setup, prepare: holdClock }, async ({ program, page }) => {
    // Keyboard: from Alpha's delete button, Tab reaches Beta's edit, then its stop.
    await jobButton(page, "Alpha", "delete").focus();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await focusedName(page), `${EN.stop} (Beta)`);

    // Meanwhile Beta is stopped elsewhere (its button now reads "Start") and a Job is added.
    const beta = (await program.api("GET", "/api/jobs")).find((job) => job.name === "Beta");
    await program.api("POST", "/api/jobs", { ...beta, enabled: false });
    await nextRefresh(page);
    const [source, destination] = await folders(program, "c-in", "c-out");
    await program.saveJob({ name: "Gamma", source, destination });
    await nextRefresh(page);
    assert.equal(await focusedName(page), `${EN.start} (Beta)`, "the same button of the same Job");
    await page.keyboard.press("Tab");
    assert.equal(await focusedName(page), `${EN.delete} (Beta)`, "the next Tab goes on from there");

    // A user selects the error message with the missing folder's path.
    const cell = page.locator("#activity tr.error td:last-child").first();
    const copied = await cell.textContent();
    assert.match(copied, /missing-Alpha/);
    await cell.scrollIntoViewIfNeeded();
    const line = await cell.evaluate((node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      const first = range.getClientRects()[0];
      return { left: first.left, right: first.right, y: first.top + first.height / 2 };
    });
    await page.mouse.move(line.left + 1, line.y);
    await page.mouse.down();
    await page.mouse.move(line.right - 1, line.y, { steps: 5 });
    await page.mouse.up();
    const selected = await page.evaluate(() => getSelection().toString());
    assert.ok(selected.length > 10 && copied.includes(selected.trim()), selected);

    const rows = await page.locator("#activity tr").count();
    await program.saveJob({ name: "Delta", source, destination: destination + "-d" });
    await nextRefresh(page);
    await nextRefresh(page);
    assert.equal(await page.evaluate(() => getSelection().toString()), selected);
    assert.equal(await page.locator("#activity tr").count(), rows, "the table waits while text is selected in it");

    // Once the selection ends, the newest rows show.
    await page.mouse.click(5, 5);
    await page.waitForFunction((before) => document.querySelectorAll("#activity tr").length > before, rows);
  });
});

// The results a user asks for, each with the sign that tells success (✓) from failure (!).
const RESULTS = [
  ["a refused save", "#save", `${EN.requestError}: destination cannot be inside source`, "!"],
  ["a save", "#save", EN.jobSaved, "✓"],
  ["the connection test", "#check", `${EN.connection} — ${EN.sourceOk}; ${EN.targetOk}`, "✓"],
  ["the settings", "#saveAlerts", EN.alertsSaved, "✓"],
  ["the test notification", "#testAlert", null, null],
];

for (const viewport of [
  { width: 1280, height: 800 },
  { width: 800, height: 900 },
  { width: 390, height: 844 },
]) {
  test(`every result shows inside the window and in a live region at ${viewport.width}×${viewport.height}`, TIMEOUT, async () => {
    await withProgram({ viewport }, async ({ program, page }) => {
      const [source, destination] = await folders(program, "in", "out");
      for (const [what, selector, expected, sign] of RESULTS) {
        await page.fill("#name", "Scans");
        await page.fill("#source", source);
        await page.fill("#destination", what === "a refused save" ? join(source, "copies") : destination);
        // Start from the top, as after reading the counts.
        await page.evaluate(() => window.scrollTo({ top: 0, behavior: "instant" }));
        const before = await page.textContent("#message");
        await page.click(selector);
        await page.waitForFunction((old) => document.getElementById("message").textContent !== old, before);
        const seen = await result(page);
        if (expected !== null) assert.equal(seen.text, expected, what);
        else assert.match(seen.text, /^(Test notification sent|Test notification failed: .+)/, what);
        const failed = seen.text.startsWith(EN.requestError) || seen.text.startsWith(EN.testFailed);
        assert.equal(seen.sign, sign ?? (failed ? "!" : "✓"), what);
        assert.ok(seen.inView, `${what}: the notice lies inside the window`);
        assert.equal(seen.live, "polite", what);
      }
    });
  });
}

test("stopping the program shows the lost connection within 10 s, and a new run asks for the page from the tray", TIMEOUT, async () => {
  let second;
  try {
    await withProgram({ setup: (program) => brokenJob(program), prepare: holdClock, viewport: { width: 1280, height: 800 } }, async ({ program, page, browser }) => {
      assert.equal(await page.textContent("#running"), "1");
      assert.equal(await page.textContent("#connectionState"), "");
      await program.api("POST", "/api/quit", {});
      await program.exit;

      await page.clock.runFor(10000);
      const banner = await page.waitForFunction(() => document.getElementById("connectionState").textContent, null, { timeout: 10000 });
      assert.ok((await banner.jsonValue()).startsWith(EN.unreachable), "plainly said");
      for (const id of ["running", "copying", "success", "errors"]) assert.equal(await page.textContent("#" + id), "–", id);
      assert.equal(await page.textContent("#tray"), EN.offline);
      // Seen wherever the page is scrolled.
      await page.evaluate(() => window.scrollTo({ top: document.body.scrollHeight, behavior: "instant" }));
      const box = await page.locator("#connectionState").boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 800, JSON.stringify(box));

      // The program runs again, with a new token that this page does not have.
      second = await startProgram();
      await page.clock.runFor(4000);
      await waitText(page, "#connectionState", EN.reopen);
      assert.equal(await page.textContent("#running"), "–");
      const asked = browser.requests.length;
      await page.clock.runFor(12000);
      assert.equal(browser.requests.length, asked, "no more requests with a token that cannot work");
    });
  } finally {
    await second?.quit();
  }
});

test("two arrow presses on the language choice both change the language", TIMEOUT, async () => {
  await withProgram({ language: "tr" }, async ({ program, page, browser }) => {
    await page.focus("#language");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.documentElement.lang === "de" && !document.getElementById("language").hasAttribute("aria-busy"));
    assert.deepEqual(posts(browser, "/api/language").map((r) => JSON.parse(r.body).language), ["en", "de"]);
    assert.deepEqual(await program.api("GET", "/api/language"), { language: "de" });
    assert.equal(await focusedId(page), "language");
    await waitText(page, "#jobs", dictionary().de.noJobs);
  });
});

test("the field at fault is marked and gets focus; empty fields send nothing", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page, browser }) => {
    const [source, destination] = await folders(program, "in", "out");
    const invalid = () =>
      page.evaluate(() => [...document.querySelectorAll('[aria-invalid="true"]')].map((node) => node.id));
    const required = await page.evaluate(() =>
      ["name", "source", "destination", "extensions"].map((id) => [
        document.getElementById(id).required,
        getComputedStyle(document.querySelector(`label[for=${id}]`), "::after").content.includes("*"),
      ]),
    );
    assert.deepEqual(required, [[true, true], [true, true], [true, true], [false, false]]);

    // Each case: what the form holds, the button, the fields then marked, and
    // what the service is asked.
    const cases = [
      [{}, "#save", ["name", "source", "destination"], 0],
      [{ name: "   ", source, destination }, "#save", ["name"], 0],
      [{ name: "Scans" }, "#check", ["source", "destination"], 0],
      [{ name: "Scans", source, destination, extensions: "pdf" }, "#save", ["extensions"], 1],
      [{ name: "Scans", source, destination: join(source, "copies") }, "#save", ["destination"], 1],
    ];
    for (const [form, selector, marked, sent] of cases) {
      await page.click("#new");
      for (const [id, value] of Object.entries(form)) await page.fill("#" + id, value);
      const before = browser.requests.filter((r) => r.method === "POST").length;
      await page.click(selector);
      await page.waitForFunction((id) => document.activeElement?.id === id, marked[0]);
      assert.deepEqual(await invalid(), marked, JSON.stringify(form));
      assert.equal(browser.requests.filter((r) => r.method === "POST").length - before, sent, JSON.stringify(form));
      for (const id of marked) {
        const note = await page.getAttribute("#" + id, "aria-describedby");
        assert.ok(note && (await page.isVisible("#" + note)), id);
      }
    }
    assert.equal(await page.textContent("#destinationError"), EN.destinationInside);
    assert.equal(await page.textContent("#message"), `${EN.requestError}: destination cannot be inside source`);
    // Typing into the field takes the mark away.
    await page.fill("#destination", destination);
    assert.deepEqual(await invalid(), []);
    assert.equal(await program.api("GET", "/api/jobs"), null);
  });
});

test("a cooldown that is not whole minutes from 1 to 120 is refused before sending", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page, browser }) => {
    for (const typed of ["5.5", "1e2", "0", "121", "-3", ""]) {
      await page.fill("#alertMinutes", typed);
      await page.click("#saveAlerts");
      await page.waitForFunction(() => document.getElementById("alertMinutes").getAttribute("aria-invalid") === "true");
      assert.equal(await focusedId(page), "alertMinutes", typed);
      assert.equal(await page.textContent("#alertMinutesError"), EN.cooldownRange, typed);
      assert.equal(posts(browser, "/api/alerts").length, 0, typed);
      await page.fill("#alertMinutes", "");
    }
    await page.fill("#alertMinutes", "60");
    await page.click("#saveAlerts");
    await waitText(page, "#message", EN.alertsSaved);
    assert.equal(await page.getAttribute("#alertMinutes", "aria-invalid"), null);
    assert.equal((await program.api("GET", "/api/alerts")).cooldownMinutes, 60);
  });
});

test("deleting another Job keeps unsaved edits; deleting the edited one empties the form", TIMEOUT, async () => {
  const setup = async (program) => {
    const [a, b, c] = await folders(program, "a", "b", "c");
    await program.saveJob({ name: "Ledger", source: a, destination: b });
    await program.saveJob({ name: "Scans", source: b, destination: c });
  };
  await withProgram({ setup }, async ({ program, page }) => {
    const asked = [];
    page.on("dialog", (dialog) => {
      asked.push(dialog.message());
      dialog.accept();
    });
    const ledger = (await program.api("GET", "/api/jobs"))[0];
    await jobButton(page, "Ledger", "edit").click();
    await page.fill("#destination", "/not/saved/yet");

    await jobButton(page, "Scans", "delete").click();
    await page.waitForFunction(() => !document.getElementById("jobs").textContent.includes("Scans"));
    assert.equal(await page.inputValue("#id"), ledger.id);
    assert.equal(await page.inputValue("#destination"), "/not/saved/yet");
    assert.equal(await page.textContent("#formTitle"), `${EN.editTitle}: Ledger`);

    await jobButton(page, "Ledger", "delete").click();
    await waitText(page, "#jobs", EN.noJobs);
    assert.equal(await page.inputValue("#id"), "");
    assert.equal(await page.inputValue("#destination"), "");
    assert.equal(await page.textContent("#formTitle"), EN.newJob);
    assert.deepEqual(asked, [`${EN.confirmDelete}\nScans`, `${EN.confirmDelete}\nLedger`]);
  });
});

test("the page loads with its icon and without a console error or a failed request", TIMEOUT, async () => {
  await withProgram({ open: false }, async ({ program, page, browser }) => {
    const pages = [];
    page.on("response", (response) => {
      if (new URL(response.url()).pathname === "/") pages.push(response.status());
    });
    await page.goto(program.url);
    // The icon is asked for after the document; wait for it, or for the error
    // that asking for /favicon.ico without the token would give.
    await eventually(() => pages.length >= 2 || browser.errors.length > 0, { what: "the icon request" });
    await page.waitForFunction(() => document.getElementById("jobs").children.length > 0);
    assert.deepEqual(browser.errors, []);
    assert.deepEqual(pages, [200, 200]);
  });
});
