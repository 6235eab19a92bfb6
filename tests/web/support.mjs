// Shared pieces of the browser tests: the browser, the real program in a
// sandbox of its own, and small waiting helpers.
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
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
// content-security-policy refusals, which no test expects.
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
