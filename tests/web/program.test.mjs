// The page as the real program serves it: every test starts build/brantel (or
// BRANTEL_BIN) with a data folder of its own, drives the page in Chromium and
// checks what the program did. The program holds port 17682, so these tests
// run one after another.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  activityRows,
  brokenJob,
  dictionary,
  folders,
  holdClock,
  readPage,
  waitText,
  withProgram,
} from "./support.mjs";

const EN = dictionary().en;
// Elements of the page that take their text from the dictionary.
const LABELLED = readPage().split('data-i18n="').length - 1;
const TIMEOUT = { timeout: 120000 };

test("a Job created from the form is saved and listed", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page, browser }) => {
    assert.equal(await page.textContent("#jobs"), EN.noJobs);
    const [source, destination] = await folders(program, "in", "out");
    await page.fill("#name", "  Scans  ");
    await page.fill("#source", source);
    await page.fill("#destination", destination);
    await page.fill("#extensions", ".pdf, .png");
    await page.selectOption("#collision", "skip");
    await page.uncheck("#recursive");
    await page.check("#sha");
    await page.click("#save");

    await waitText(page, "#message", EN.jobSaved);
    await page.waitForSelector("#jobs li.job");
    assert.equal(await page.textContent("#jobs h3"), "Scans · Running");
    assert.equal(
      await page.textContent("#jobs li.job p"),
      `${source} → ${destination} | .pdf, .png | ${EN.skip}`,
    );
    assert.equal(await page.inputValue("#name"), "");
    assert.equal(await page.isChecked("#recursive"), true);

    const [job] = await program.api("GET", "/api/jobs");
    assert.match(job.id, /^[0-9a-f]{32}$/);
    assert.deepEqual(
      { ...job, id: "" },
      { id: "", name: "Scans", source, destination, extensions: ".pdf, .png", recursive: false, preserve: true,
        collision: "skip", sha: true, existing: true, enabled: true },
    );
    const save = browser.requests.find((r) => r.method === "POST" && r.path === "/api/jobs");
    assert.equal(save.headers["x-app-token"], program.token);
    assert.equal(save.headers["content-type"], "application/json");
    await page.waitForFunction(() => document.getElementById("running").textContent === "1", null, { timeout: 15000 });
  });
});

test("a file dropped into the source is copied and shows as a success", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page }) => {
    const [source, destination] = await folders(program, "in", "out");
    await program.saveJob({ name: "Inbox", source, destination });
    assert.equal(await page.textContent("#success"), "0");

    const content = "quarterly figures\n".repeat(100);
    await writeFile(join(source, "report.pdf"), content);
    await page.waitForFunction(
      () => [...document.querySelectorAll("#activity tr.success")].some((row) => row.cells[3].textContent === "report.pdf"),
      null,
      { timeout: 30000 },
    );
    const row = (await activityRows(page)).find((r) => r.cells[3] === "report.pdf");
    assert.deepEqual(row.cells.slice(1, 3), ["Inbox", EN.statusSuccess]);
    assert.equal(row.cells[4], join(destination, "report.pdf"));
    assert.equal(content.length, 1800);
    assert.equal(row.cells[5], "1,800", "bytes grouped as English writes them");
    assert.equal(row.cells[8], EN.copied);
    assert.equal(await page.textContent("#success"), "1");
    const colour = await page.$eval("#activity tr.success td", (cell) => getComputedStyle(cell).backgroundColor);
    assert.equal(colour, "rgb(233, 247, 238)");
    assert.equal(await readFile(join(destination, "report.pdf"), "utf8"), content);
  });
});

test("a Job with a missing source raises an Issue that is dismissed after confirming", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page }) => {
    await brokenJob(program);
    await waitText(page, "#issueCount", "(1)");
    assert.equal(await page.textContent("#issues h3"), `Broken · ${EN.source}`);
    assert.match(await page.textContent("#issues .reason"), new RegExp(`^${EN.sourceUnreadable}: .+`));
    assert.equal(await page.textContent("#errors"), "1");
    assert.match(await page.textContent("#tray"), / · 1 Open errors$/);
    assert.match(await page.getAttribute("#tray", "class"), /\b(bad|off)\b/);

    const dialogs = [];
    page.once("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    await page.click(`#issues button:has-text("${EN.ack}")`);
    await waitText(page, "#issueCount", "(0)");
    assert.deepEqual(dialogs, [EN.confirmAck]);
    assert.equal(await page.textContent("#issues"), EN.noIssues);
    assert.deepEqual(await program.api("GET", "/api/issues"), []);
    await page.waitForFunction(
      (text) => [...document.querySelectorAll("#activity tr")].some((row) => row.cells[8].textContent === text),
      EN.dismissed,
    );
  });
});

test("cancelling a confirmation sends nothing", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page, browser }) => {
    await brokenJob(program);
    await waitText(page, "#issueCount", "(1)");
    const asked = [];
    page.on("dialog", (dialog) => {
      asked.push(dialog.message());
      dialog.dismiss();
    });
    await page.click(`#jobs button:has-text("${EN.delete}")`);
    await page.click(`#issues button:has-text("${EN.ack}")`);
    await page.click("#quit");
    await sleep(500);
    assert.deepEqual(asked, [`${EN.confirmDelete}\nBroken`, EN.confirmAck, EN.confirmQuit]);
    const posts = browser.requests.filter((r) => r.method === "POST").map((r) => r.path);
    assert.deepEqual(posts, []);
    assert.equal((await program.api("GET", "/api/jobs")).length, 1);
    assert.equal((await program.api("GET", "/api/issues")).length, 1);
    assert.equal(program.exited, null);
    assert.equal(await page.textContent("#issueCount"), "(1)");
  });
});

test("edit fills the form and saving changes that Job", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page }) => {
    const [source, destination, other] = await folders(program, "in", "out", "other");
    const job = await program.saveJob({ name: "Ledger", source, destination, extensions: ".csv", collision: "overwrite", sha: true, recursive: false });
    await program.saveJob({ name: "Second", source, destination: other });
    await page.reload();
    await page.waitForSelector("#jobs li.job >> nth=1");

    await page.click(`#jobs li.job:has-text("Ledger") button:has-text("${EN.edit}")`);
    assert.equal(await page.textContent("#formTitle"), `${EN.editTitle}: Ledger`);
    const form = await page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll("#jobForm input, #jobForm select")].map((field) => [
          field.id,
          field.type === "checkbox" ? field.checked : field.value,
        ]),
      ),
    );
    assert.deepEqual(form, { ...job });

    await page.fill("#name", "Ledger 2026");
    await page.fill("#destination", other + "-ledger");
    await page.click("#save");
    await waitText(page, "#message", EN.jobSaved);
    assert.equal(await page.textContent("#formTitle"), EN.newJob);

    const jobs = await program.api("GET", "/api/jobs");
    assert.equal(jobs.length, 2);
    assert.deepEqual(jobs[0], { ...job, name: "Ledger 2026", destination: other + "-ledger" });
    await page.waitForSelector(`#jobs h3:has-text("Ledger 2026")`);
  });
});

test("German and Turkish change every label and stay after a reload", TIMEOUT, async () => {
  const D = dictionary();
  const labels = (page) =>
    page.evaluate(() => ({
      lang: document.documentElement.lang,
      texts: [...document.querySelectorAll("[data-i18n]")].map((node) => [node.dataset.i18n, node.textContent]),
      placeholders: [...document.querySelectorAll("[data-i18n-placeholder]")].map((node) => [
        node.dataset.i18nPlaceholder,
        node.placeholder,
      ]),
      jobs: document.getElementById("jobs").textContent,
      tray: document.getElementById("tray").textContent,
    }));
  const expect = (code, seen) => {
    assert.equal(seen.lang, code);
    assert.equal(seen.texts.length, LABELLED);
    assert.equal(seen.placeholders.length, 4);
    for (const [key, shown] of seen.texts) assert.equal(shown, D[code][key], `${code}.${key}`);
    for (const [key, shown] of seen.placeholders) assert.equal(shown, D[code][key], `${code}.${key}`);
    assert.equal(seen.jobs, D[code].noJobs);
    assert.ok(seen.tray.startsWith(D[code].trayOn) || seen.tray.startsWith(D[code].trayOff), seen.tray);
  };

  await withProgram({}, async ({ program, page }) => {
    for (const code of ["de", "tr"]) {
      await page.selectOption("#language", code);
      await waitText(page, "#jobs", D[code].noJobs);
      await sleep(300);
      expect(code, await labels(page));
      assert.deepEqual(await program.api("GET", "/api/language"), { language: code });

      await page.reload();
      await page.waitForFunction((text) => document.getElementById("jobs").textContent === text, D[code].noJobs);
      expect(code, await labels(page));
      assert.equal(await page.inputValue("#language"), code);
    }
    const saved = JSON.parse(await readFile(join(program.dataDir, "language.json"), "utf8"));
    assert.deepEqual(saved, { language: "tr" });
  });
});

test("the CSV download holds the history", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page }) => {
    const [source, destination] = await folders(program, "in", "out");
    const job = await program.saveJob({ name: "Archive, main", source, destination });
    await program.api("POST", "/api/delete", { id: job.id });

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#csv")]);
    assert.equal(download.suggestedFilename(), "activity.csv");
    const saved = join(program.root, "download.csv");
    await download.saveAs(saved);
    const bytes = await readFile(saved);
    assert.deepEqual(bytes, await program.api("GET", "/api/export"), "the file holds the answer unchanged");
    const csv = bytes.toString("utf8");
    assert.ok(csv.startsWith("\ufeffTimestamp,Job,Status,Filename,Destination,Bytes,Attempt,Duration (ms),Message\n"), csv);
    const lines = csv.slice(1).trimEnd().split("\n");
    assert.match(lines.find((line) => line.endsWith(",Job saved")), /^[^,]+,"Archive, main",Job,,,0,0,0,Job saved$/);
    assert.ok(lines.some((line) => line.endsWith(",Job deleted")), csv);
  });
});

test("the only-errors filter shows failures and changing it refreshes at once", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page, browser }) => {
    await brokenJob(program);
    await page.waitForFunction(() => document.querySelector("#activity tr.error"), null, { timeout: 15000 });
    const all = await activityRows(page);
    assert.ok(all.some((row) => row.cells[2] === "JOB"));

    const before = browser.requests.length;
    await page.check("#onlyErrors");
    await page.waitForFunction(() => ![...document.querySelectorAll("#activity tr")].some((r) => r.cells[2].textContent === "JOB"));
    const asked = browser.requests.slice(before).map((r) => r.path);
    assert.ok(asked.includes("/api/activity"), "a refresh follows the change");
    const statuses = new Set((await activityRows(page)).map((row) => row.cells[2]));
    assert.deepEqual([...statuses], [EN.statusError]);

    await page.uncheck("#onlyErrors");
    await page.waitForFunction(() => [...document.querySelectorAll("#activity tr")].some((r) => r.cells[2].textContent === "JOB"));
  });
});

test("the page opened with &view=errors starts filtered and at the open errors", TIMEOUT, async () => {
  await withProgram(
    { query: "&view=errors", viewport: { width: 1280, height: 700 }, setup: (program) => brokenJob(program) },
    async ({ page }) => {
      assert.equal(await page.isChecked("#onlyErrors"), true);
      assert.equal(await page.textContent("#issueCount"), "(1)");
      await page.waitForFunction(() => {
        const top = document.getElementById("issuesPanel").getBoundingClientRect().top;
        const bottom = document.documentElement.scrollHeight - window.innerHeight;
        return window.scrollY > 0 && (Math.abs(top) < 2 || Math.abs(window.scrollY - bottom) < 2);
      });
      assert.ok((await activityRows(page)).every((row) => row.cells[2] !== "JOB"));
    },
  );
});

test("a refused save shows the service's text in the message area", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page }) => {
    const [source] = await folders(program, "in");
    await page.fill("#name", "Nested");
    await page.fill("#source", source);
    await page.fill("#destination", join(source, "copies"));
    await page.click("#save");
    await waitText(page, "#message", `${EN.requestError}: destination cannot be inside source`);
    assert.equal(await page.inputValue("#name"), "Nested", "the form keeps what was typed");
    assert.equal(await program.api("GET", "/api/jobs"), null);
  });
});

test("quit replaces the page with the closed text and ends the program", TIMEOUT, async () => {
  await withProgram({ prepare: holdClock }, async ({ program, page }) => {
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#quit");
    await page.waitForFunction((text) => document.body.textContent.trim() === text, EN.closed);
    const ended = await Promise.race([program.exit, sleep(15000).then(() => null)]);
    assert.ok(ended, "program ended");
    assert.equal(existsSync(join(program.dataDir, "session.json")), false);
    await page.clock.runFor(8000);
    await sleep(300);
    assert.equal((await page.textContent("body")).trim(), EN.closed);
  });
});

test("a Job named like markup shows as text and opens no dialog", TIMEOUT, async () => {
  await withProgram({}, async ({ program, page }) => {
    const dialogs = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    const name = "<img src=x onerror=alert(1)>";
    const [source, destination] = await folders(program, "in", "out");
    await page.fill("#name", name);
    await page.fill("#source", source);
    await page.fill("#destination", destination);
    await page.click("#save");
    await page.waitForSelector("#jobs li.job");
    assert.equal(await page.textContent("#jobs h3"), `${name} · ${EN.active}`);
    await page.waitForFunction((text) => [...document.querySelectorAll("#activity td")].some((td) => td.textContent === text), name);
    assert.equal(await page.locator("img").count(), 0);
    await sleep(1000);
    assert.deepEqual(dialogs, []);
    assert.equal((await program.api("GET", "/api/jobs"))[0].name, name);
  });
});
