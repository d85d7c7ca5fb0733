// Updating a served install end to end, in headless Chromium: velk-terminal
// (built to trust the tests' update key) runs from an install folder of its
// own, told of a release server on loopback. The settings view offers 1.0.9
// with its notes; "Update and relaunch" swaps the install and the application
// comes back served from the new one. A later release whose package was
// altered after signing shows the failure and leaves the install as it was.
// A crash report written by a crashing child is sent and kept by the account
// stand-in.
//   node tests/updates_browser.mjs <velk-terminal-update-test> <korvex-reader> <velk-account-standin>
//        <crash_child> <update secret key> <screenshot folder>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import readline from "node:readline";
import { chromiumOrSkip } from "./chromium.mjs";
import { firstLine, privateHome, signIn, startAccountStandin, terminalEnvironment, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, reader, standinProgram, crashChild, secretKey, shots] = process.argv.slice(2);
assert.ok(program && reader && standinProgram && crashChild && secretKey, "usage: see the head of this file");

const children = [];
const home = privateHome("velk-updates-browser-", children);

// An install: the program and its reader, stripped so a package of them stays small.
const installFolder = (folder, release) => {
  mkdirSync(folder, { recursive: true });
  execFileSync("objcopy", ["--strip-all", program, path.join(folder, "velk-terminal")]);
  execFileSync("objcopy", ["--strip-all", reader, path.join(folder, "korvex-reader")]);
  writeFileSync(path.join(folder, "RELEASE"), `${release}\n`);
};
const install = path.join(home, "opt", "velk");
installFolder(install, "1.0.8");

// The 1.0.9 package and its signature; 1.0.10's package is changed after signing.
const next = path.join(home, "next");
installFolder(next, "1.0.9");
const packages = {};
const signed = {};
for (const version of ["1.0.9", "1.0.10"]) {
  const tar = path.join(home, `velk-${version}.tar`);
  execFileSync("tar", ["-C", next, "-cf", tar, "."]);
  execFileSync("minisign", ["-S", "-s", secretKey, "-m", tar, "-x", `${tar}.minisig`, "-t", `velk ${version}`]);
  signed[version] = readFileSync(`${tar}.minisig`).toString("base64");
  packages[version] = readFileSync(tar);
}
packages["1.0.10"][packages["1.0.10"].length - 2000] ^= 0xff;

let offered = "1.0.9";
const server = createServer((request, response) => {
  const { port } = server.address();
  if (request.url === "/velk/terminal/latest.json") {
    response.setHeader("Content-Type", "application/json");
    response.end(JSON.stringify({
      version: offered, notes: `What is new in ${offered}:\nfaster search.`, pub_date: "2026-12-01T00:00:00Z",
      platforms: { "linux-x86_64": { url: `http://127.0.0.1:${port}/velk-${offered}.tar`, signature: signed[offered] } },
    }));
  } else if (request.url === `/velk-${offered}.tar`) {
    response.end(packages[offered]);
  } else {
    response.statusCode = 404;
    response.end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

const standin = await startAccountStandin(standinProgram, home, children);
const environment = terminalEnvironment(home, standin.hosts, { VELK_UPDATE_ORIGIN: `http://127.0.0.1:${server.address().port}` });
// A crash written by a child with this home waits in the logs folder.
spawn(crashChild, ["exception"], { env: environment, stdio: "ignore" });
await until(() => existsSync(path.join(home, "share", "Velk", "logs")), (there) => there, "the crash report");

const terminal = spawn(path.join(install, "velk-terminal"), ["--serve"], { stdio: ["ignore", "pipe", "pipe"], env: environment });
children.push(terminal);
let log = ""; terminal.stderr.on("data", (c) => (log += c));
// The relaunched instance inherits the same output, and says its address in
// the next block it prints once started.
const lines = readline.createInterface({ input: terminal.stdout })[Symbol.asyncIterator]();
const nextAddress = async () => {
  for (;;) {
    const { value, done } = await lines.next();
    if (done) return undefined;
    if (/^http:\/\/127\.0\.0\.1:\d+\/#key=\S+$/.test(value)) return value;
  }
};

const browser = await chromium.launch();
const shot = async (page, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `updates-${name}.png`) });
};
const settingsOf = async (page) => {
  await page.locator("[data-entry=settings]").click();
  return page.locator("[data-view-id=settings][data-active=true]");
};
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(await nextAddress());
  await signIn(page, standin.codeFromLog);
  let view = await settingsOf(page);
  await view.getByText("Velk Terminal 1.0.9 is ready.").waitFor({ timeout: 30000 });
  await view.getByText("What is new in 1.0.9:").waitFor();
  await view.getByText("This computer runs Velk Terminal 1.0.8.").waitFor();

  // The crash report goes to the makers and the stand-in keeps it.
  await view.getByRole("button", { name: "Send to the Velk team" }).click();
  await view.getByText("Sent. Thank you.").waitFor({ timeout: 30000 });
  const kept = execFileSync("sqlite3", [path.join(home, "standin.db"), "SELECT count(*) FROM crash_reports"]).toString().trim();
  assert.equal(kept, "1", "the stand-in kept the report");
  await shot(page, "ready");

  await view.getByRole("button", { name: "Update and relaunch" }).click();
  const relaunched = await nextAddress();
  assert.ok(relaunched, `the application came back:\n${log}`);
  assert.equal(readFileSync(path.join(install, "RELEASE"), "utf8"), "1.0.9\n", "the install was swapped");
  await page.goto(relaunched);
  offered = "1.0.10";
  view = await settingsOf(page);
  await view.getByText("Velk Terminal 1.0.10 is ready.").waitFor({ timeout: 30000 });
  await view.getByRole("button", { name: "Update and relaunch" }).click();
  await view.getByText(/^Could not check for updates: the package does not match its signature/).waitFor({ timeout: 30000 });
  await shot(page, "refused");
  assert.equal(readFileSync(path.join(install, "RELEASE"), "utf8"), "1.0.9\n", "the install is as it was");
  console.log("offered 1.0.9, installed and relaunched it, refused an altered 1.0.10, sent a crash report");
} finally {
  await browser.close();
  server.close();
  for (const c of children) c.kill("SIGKILL");
  // The relaunched instance runs in a session of its own.
  try {
    execFileSync("pkill", ["-KILL", "-f", path.join(install, "velk-terminal")]);
  } catch {
    // Nothing was left running.
  }
}
