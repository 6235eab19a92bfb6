// Shared pieces of the browser tests: the browser, the real program in a
// sandbox of its own, and small waiting helpers.
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const pagePath = join(repoRoot, "web/ui.html");
export const programPath = resolve(repoRoot, process.env.BRANTEL_BIN || "build/brantel");
export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

export const HOST = "127.0.0.1:17682";
export const ORIGIN = "http://127.0.0.1:17682";

export function readPage() {
  return readFileSync(pagePath, "utf8");
}

// The page's own dictionary, so that tests compare against the texts it ships.
export function dictionary(html = readPage()) {
  const match = html.match(/<script type="application\/json" id="dictionary">([\s\S]*?)<\/script>/);
  if (!match) throw new Error("page has no dictionary element");
  return JSON.parse(match[1]);
}

export async function tempDir(prefix) {
  return mkdtemp(join(tmpdir(), prefix));
}

// One Chromium with a fresh profile. `problems` collects script errors and
// content-security-policy refusals, which no test expects; `errors` collects
// every console error and failed request, which a lost connection causes.
export async function openBrowser({ width = 1280, height = 900 } = {}) {
  const profile = await tempDir("brantel-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
    ],
    viewport: { width, height },
    locale: "en-US",
    acceptDownloads: true,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("console", (message) => {
    if (/Content.Security.Policy|Refused to/i.test(message.text())) problems.push(message.text());
  });
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push("console: " + message.text());
  });
  page.on("requestfailed", (request) => errors.push("failed: " + request.url() + " " + request.failure()?.errorText));
  const requests = [];
  page.on("request", (request) => {
    requests.push({
      method: request.method(),
      path: new URL(request.url()).pathname,
      headers: request.headers(),
      body: request.postData(),
    });
  });
  return {
    context,
    page,
    problems,
    errors,
    requests,
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Polls `check` until it returns a truthy value; the value is returned.
export async function eventually(check, { timeout = 20000, interval = 200, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${last}`);
    await sleep(interval);
  }
}

function portTaken() {
  return new Promise((done) => {
    const socket = connect({ host: "127.0.0.1", port: 17682 });
    socket.once("connect", () => {
      socket.destroy();
      done(true);
    });
    socket.once("error", () => done(false));
  });
}

// Starts the program with its own data folder and a stand-in `xdg-open` that
// only records the address, and waits until it has written session.json. The
// port is shared with anything else on the machine that runs the program, so
// a taken port is waited for (BRANTEL_PORT_WAIT seconds, 120 by default), and
// a start that handed over to such an instance is tried again.
export async function startProgram() {
  if (!existsSync(programPath)) throw new Error(`no program at ${programPath}; build it or set BRANTEL_BIN`);
  const deadline = Date.now() + Number(process.env.BRANTEL_PORT_WAIT ?? 120) * 1000;
  for (;;) {
    await eventually(async () => !(await portTaken()), {
      timeout: Math.max(0, deadline - Date.now()),
      interval: 500,
      what: "port 17682 to be free (another instance is running)",
    });
    try {
      return await startOnce();
    } catch (error) {
      if (!(await portTaken()) || Date.now() > deadline) throw error;
    }
  }
}

async function startOnce() {
  const root = await tempDir("brantel-web-");
  const appData = join(root, "appdata");
  const bin = join(root, "bin");
  const opened = join(root, "opened.txt");
  await mkdir(appData);
  await mkdir(bin);
  const opener = `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`;
  for (const name of ["xdg-open", "sensible-browser", "x-www-browser", "www-browser"]) {
    await writeFile(join(bin, name), opener);
    await chmod(join(bin, name), 0o755);
  }

  const env = { ...process.env, LOCALAPPDATA: appData, PATH: `${bin}:${process.env.PATH}` };
  delete env.BROWSER;
  const child = spawn(programPath, [], { env, cwd: root, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  let exited = null;
  const exit = new Promise((done) =>
    child.once("exit", (code, signal) => {
      exited = { code, signal };
      done(exited);
    }),
  );

  const dataDir = join(appData, "Brantel");
  const sessionFile = join(dataDir, "session.json");
  let url;
  try {
    url = await eventually(
      async () => {
        if (exited) return { ended: exited };
        const session = JSON.parse(await readFile(sessionFile, "utf8"));
        return session.url;
      },
      { timeout: 20000, what: "session.json" },
    );
    if (url.ended) {
      const error = existsSync(join(dataDir, "error.txt")) ? await readFile(join(dataDir, "error.txt"), "utf8") : "";
      throw new Error(`program ended (${JSON.stringify(url.ended)}) ${error} ${output}`);
    }
  } catch (error) {
    child.kill("SIGKILL");
    await rm(root, { recursive: true, force: true });
    throw error;
  }
  const token = new URL(url).searchParams.get("key");

  const program = {
    root,
    appData,
    dataDir,
    url,
    token,
    child,
    opened,
    exit,
    get exited() {
      return exited;
    },
    output: () => output,
    // A call of the JSON API as the page makes it; the export comes back as bytes.
    async api(method, path, body) {
      const headers = { "X-App-Token": token };
      if (method === "POST") headers.Origin = ORIGIN;
      if (body !== undefined) headers["Content-Type"] = "application/json";
      const answer = await fetch(ORIGIN + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const bytes = Buffer.from(await answer.arrayBuffer());
      if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${bytes}`);
      return path === "/api/export" ? bytes : JSON.parse(bytes.toString("utf8"));
    },
    async saveJob(fields) {
      const job = {
        id: "",
        name: "",
        source: "",
        destination: "",
        extensions: "",
        collision: "rename",
        recursive: true,
        preserve: true,
        sha: false,
        existing: true,
        enabled: true,
        ...fields,
      };
      await program.api("POST", "/api/jobs", job);
      const jobs = (await program.api("GET", "/api/jobs")) ?? [];
      return jobs.find((stored) => stored.name === job.name.trim());
    },
    async quit() {
      if (!exited) {
        await program.api("POST", "/api/quit", {}).catch(() => {});
        const ended = await Promise.race([exit, sleep(10000).then(() => null)]);
        if (!ended) {
          child.kill("SIGKILL");
          await exit;
        }
      }
      await rm(root, { recursive: true, force: true });
    },
  };
  return program;
}

// Opens the page and waits for its first refresh to have rendered.
export async function openPage(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("jobs")?.children.length > 0);
}

// Text of the visible activity rows, one array of cells per row.
export async function activityRows(page) {
  return page.$$eval("#activity tr", (rows) =>
    rows.map((row) => ({ className: row.className, cells: [...row.cells].map((cell) => cell.textContent) })),
  );
}

// The page's timers wait for the test: the clock stands still from before the
// page opens, and `nextRefresh` lets the 4 seconds of one refresh pass.
export async function holdClock(page) {
  await page.clock.install({ time: Date.now() });
  // The installed clock runs until it is paused: the pause is set from the
  // time of the call, never behind a clock that a busy machine let run on.
  await page.clock.pauseAt(Date.now() + 2000);
}

// Runs the page's refresh timer once (after `holdClock`) and waits until that
// refresh has rendered, which the time of the last update shows.
export async function nextRefresh(page) {
  const before = await page.getAttribute("#updated", "datetime");
  await page.clock.runFor(4000);
  await page.waitForFunction(
    (old) => document.getElementById("updated").getAttribute("datetime") !== old,
    before,
    { timeout: 15000 },
  );
}

export const waitText = (page, selector, expected, timeout = 15000) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], { timeout });

// Runs the program with its language set (English unless told otherwise), opens
// the page and hands both to `body`; quits the program afterwards. `setup` runs
// before the browser starts, `prepare` before the page opens.
export async function withProgram(options, body) {
  const program = await startProgram();
  let browser;
  try {
    await program.api("POST", "/api/language", { language: options.language ?? "en" });
    if (options.setup) await options.setup(program);
    browser = await openBrowser(options.viewport);
    if (options.prepare) await options.prepare(browser.page);
    if (options.open !== false) await openPage(browser.page, program.url + (options.query ?? ""));
    await body({ program, page: browser.page, browser });
    if (browser.problems.length) throw new Error("page problems: " + browser.problems.join("\n"));
  } finally {
    await browser?.close();
    await program.quit();
  }
}

export async function folders(program, ...names) {
  const paths = names.map((name) => join(program.root, name));
  for (const path of paths) await mkdir(path, { recursive: true });
  return paths;
}

// A Job whose source folder does not exist, and its open Issue.
export async function brokenJob(program, name = "Broken") {
  const [destination] = await folders(program, "out-" + name.replace(/\W/g, ""));
  const job = await program.saveJob({ name, source: join(program.root, "missing-" + name.replace(/\W/g, "")), destination });
  await eventually(async () => (await program.api("GET", "/api/issues")).some((issue) => issue.jobId === job.id), {
    what: "the Issue",
  });
  return job;
}

// Runs axe-core in the page (evaluated through the browser's debugging
// protocol, so the page's content security policy does not apply) and returns
// its violations, each as "rule: target …" lines.
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  return violations;
}

// The contrast of every visible control's outline against what lies behind it,
// taken from computed styles: the better of its border and its own fill, as
// either one can show where the control is.
export async function controlContrasts(page) {
  return page.evaluate(() => {
    const channels = (colour) => {
      const m = colour.match(/rgba?\(([\d.]+)[, ]+([\d.]+)[, ]+([\d.]+)(?:[,/ ]+([\d.]+))?/);
      return m ? { rgb: [m[1], m[2], m[3]].map(Number), alpha: m[4] === undefined ? 1 : Number(m[4]) } : null;
    };
    const luminance = ([r, g, b]) => {
      const linear = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    };
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const behind = (node) => {
      for (let at = node.parentElement; at; at = at.parentElement) {
        const fill = channels(getComputedStyle(at).backgroundColor);
        if (fill && fill.alpha > 0) return fill.rgb;
      }
      return [255, 255, 255];
    };
    const controls = document.querySelectorAll('input[type="text"], input[type="number"], select, button');
    return [...controls]
      .filter((node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility === "visible")
      .map((node) => {
        const style = getComputedStyle(node);
        const ground = behind(node);
        const border = channels(style.borderTopColor);
        const fill = channels(style.backgroundColor);
        const borderRatio = parseFloat(style.borderTopWidth) > 0 && border.alpha > 0 ? ratio(border.rgb, ground) : 1;
        const fillRatio = fill.alpha > 0 ? ratio(fill.rgb, ground) : 1;
        const name = node.id || node.getAttribute("aria-label") || node.textContent.trim();
        return { control: node.tagName.toLowerCase() + " " + name, ratio: Math.max(borderRatio, fillRatio) };
      });
  });
}
