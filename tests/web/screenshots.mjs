// Takes the page's pictures for the documentation, in English, from the real
// program with a few Jobs, open errors and activity rows, at three window
// widths (the whole page), and the window as it shows a lost connection:
//   node screenshots.mjs   → docs/screenshots/page-1280.png, page-800.png,
//                            page-390.png and page-lost-1280.png
// The program holds port 17682; run it where no other instance does, e.g.
//   unshare -n sh -c 'ip link set lo up && node tests/web/screenshots.mjs'

import { mkdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, openBrowser, openPage, repoRoot, startProgram } from "./support.mjs";

const out = join(repoRoot, "docs/screenshots");
// A short, fixed folder, so that the pictures show readable paths.
const shares = join(tmpdir(), "shares");
await rm(shares, { recursive: true, force: true });
const program = await startProgram();
try {
  await program.api("POST", "/api/language", { language: "en" });
  const folder = (name) => join(shares, name);
  for (const name of ["scanner", "archive", "invoices", "finance"]) await mkdir(folder(name), { recursive: true });
  // A destination that is a file, so that copies into it fail.
  await writeFile(folder("blocked"), "");

  await program.saveJob({ name: "Scanner inbox", source: folder("scanner"), destination: folder("archive"), extensions: ".pdf, .png" });
  await program.saveJob({ name: "Invoices to finance", source: folder("invoices"), destination: folder("blocked"), sha: true });
  await program.saveJob({ name: "Branch office", source: folder("branch-office"), destination: folder("finance") });
  await program.saveJob({ name: "Weekly reports", source: folder("finance"), destination: folder("archive"), collision: "skip", enabled: false });

  for (const [name, size] of [["scan-0001.pdf", 48213], ["scan-0002.pdf", 91544], ["cover.png", 20480]]) {
    await writeFile(join(folder("scanner"), name), "x".repeat(size));
  }
  await writeFile(join(folder("invoices"), "INV-2026-0412.pdf"), "invoice");
  await eventually(
    async () => {
      const events = (await program.api("GET", "/api/activity")) ?? [];
      return events.filter((e) => e.status === "BAŞARILI").length >= 3 && events.some((e) => e.code === "transferFailed");
    },
    { timeout: 40000, what: "copies and a failure" },
  );

  await mkdir(out, { recursive: true });
  for (const [width, height] of [[1280, 800], [800, 900], [390, 844]]) {
    const browser = await openBrowser({ width, height });
    try {
      await openPage(browser.page, program.url);
      await browser.page.waitForTimeout(500);
      await browser.page.screenshot({ path: join(out, `page-${width}.png`), fullPage: true });
      if (browser.problems.length) throw new Error(browser.problems.join("\n"));
    } finally {
      await browser.close();
    }
  }

  // The same page once the program has gone: the window as the user sees it.
  const browser = await openBrowser({ width: 1280, height: 800 });
  try {
    await openPage(browser.page, program.url);
    await program.api("POST", "/api/quit", {});
    await program.exit;
    await browser.page.waitForFunction(() => document.getElementById("connectionState").textContent !== "", null, {
      timeout: 15000,
    });
    await browser.page.screenshot({ path: join(out, "page-lost-1280.png") });
  } finally {
    await browser.close();
  }
  console.log("written to", out);
} finally {
  await program.quit();
  await rm(shares, { recursive: true, force: true });
}
