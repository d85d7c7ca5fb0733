// The real application's desktop window on Xvfb, driven by keys and clicks
// as a person would: signed in, Ctrl+T and an address open a loopback https
// page whose ad box is hidden and whose tracker is never asked, a link on it
// opens a second tab, and both tabs come back after a restart.
//   node tests/web_tabs_desktop.mjs <velk-terminal-tabs-test> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) without Xvfb, xdotool, ImageMagick's import or openssl.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import https from "node:https";
import net from "node:net";
import path from "node:path";
import { firstLine, privateHome, startAccountStandin, terminalEnvironment } from "./served_terminal.mjs";

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram, "usage: web_tabs_desktop.mjs <velk-terminal-tabs-test> <shots> <standin>");
for (const tool of ["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/openssl"]) {
  if (!existsSync(tool)) {
    console.log(`skipped: ${tool} is missing`);
    process.exit(77);
  }
}

const pause = (ms) => new Promise((done) => setTimeout(done, ms));
async function until(what, check, tries = 600) {
  for (let i = 0; i < tries; i++) {
    const value = await check();
    if (value) return value;
    await pause(100);
  }
  throw new Error(`gave up waiting: ${what}`);
}

const children = [];
const home = privateHome("velk-web-tabs-", children);
const hosts = ["news.test", "cdn.test", "stats.doubleclick.net"];
execFileSync("/usr/bin/openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
  "-keyout", path.join(home, "key.pem"), "-out", path.join(home, "cert.pem"), "-days", "1", "-subj", "/CN=news.test",
  "-addext", `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}`], { stdio: "ignore" });

// The page fills the tab: its link is wherever the person clicks.
const news = `<!doctype html><title>News</title><body style="margin:0;background:#2060c0">
<ins class="adsbygoogle" style="display:block;width:300px;height:250px;background:#ff00ff">ad</ins>
<img src="https://stats.doubleclick.net/pixel.gif">
<a id="next" href="https://cdn.test/second" target="_blank" style="position:fixed;inset:0"></a></body>`;
const second = `<!doctype html><title>Second</title><body style="margin:0;background:#20a040"><h1>second</h1></body>`;
const server = https.createServer({ key: readFileSync(path.join(home, "key.pem")), cert: readFileSync(path.join(home, "cert.pem")) },
  (request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end(request.headers.host === "cdn.test" ? second : news);
  });
await new Promise((done) => server.listen(0, "127.0.0.1", done));

// Every CONNECT goes to the server above, whatever host it names.
const asked = [];
const proxy = net.createServer((client) => {
  client.once("data", (head) => {
    const [, host] = /^CONNECT ([^:\s]+):\d+/.exec(head.toString()) ?? [];
    if (!host) return client.destroy();
    asked.push(host);
    const upstream = net.connect(server.address().port, "127.0.0.1", () => {
      client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      client.pipe(upstream).pipe(client);
    });
    upstream.on("error", () => client.destroy());
    client.on("error", () => upstream.destroy());
  });
});
await new Promise((done) => proxy.listen(0, "127.0.0.1", done));

const xvfb = spawn("/usr/bin/Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1440x900x24"], { stdio: ["ignore", "pipe", "ignore"] });
children.push(xvfb);
const display = `:${(await firstLine(xvfb, "Xvfb")).trim()}`;
const x = (...args) => execFileSync("/usr/bin/xdotool", args, { env: { DISPLAY: display }, encoding: "utf8" }).trim();
const shot = (name) => {
  mkdirSync(shots, { recursive: true });
  const file = path.join(shots, name);
  execFileSync("/usr/bin/import", ["-display", display, "-window", "root", file]);
  return file;
};
// How many pixels of the screen are exactly this colour.
const count = (file, colour) => {
  const histogram = execFileSync("/usr/bin/convert", [file, "-format", "%c", "histogram:info:-"], { encoding: "utf8" });
  const line = histogram.split("\n").find((l) => l.includes(`#${colour.toUpperCase()}`));
  return line ? Number(line.trim().split(":")[0]) : 0;
};

const standin = await startAccountStandin(standinProgram, home, children);
const environment = terminalEnvironment(home, standin.hosts, {
  DISPLAY: display,
  VELK_TEST_WEB_PROXY: `http://127.0.0.1:${proxy.address().port}`,
  VELK_TEST_WEB_CERTIFICATE: path.join(home, "cert.pem"),
  VELK_TEST_WEB_HOSTS: hosts.join(","),
});
const tabsFile = path.join(home, "share", "Velk", "web-tabs.json");
const savedTabs = () => (existsSync(tabsFile) ? JSON.parse(readFileSync(tabsFile, "utf8")) : null);

async function startTerminal() {
  const terminal = spawn(program, [], { stdio: ["ignore", "ignore", "pipe"], env: environment });
  children.push(terminal);
  let log = "";
  terminal.stderr.on("data", (chunk) => (log += chunk));
  const window = await until("the window", () => {
    try {
      return x("search", "--onlyvisible", "--pid", String(terminal.pid)).split("\n")[0];
    } catch {
      return null;
    }
  });
  await pause(3000);  // the interface draws
  return { terminal, window, log: () => log };
}
const keys = (window, ...args) => x("windowfocus", "--sync", window, ...args);

try {
  let run = await startTerminal();
  // A loaded machine draws the gate late and keys sent before then go
  // nowhere, so each step is sent again until it has shown its effect.
  let code = null;
  for (let attempt = 0; attempt < 12 && !code; attempt++) {
    keys(run.window, "key", "ctrl+a");
    keys(run.window, "type", "--delay", "30", "+447700900123");
    keys(run.window, "key", "Return");
    code = await standin.codeFromLog(50).catch(() => null);
  }
  assert.ok(code, "the gate sent no code");
  await pause(1000);
  keys(run.window, "type", "--delay", "30", code);
  keys(run.window, "key", "Return");
  let opened = false;
  for (let attempt = 0; attempt < 12 && !opened; attempt++) {
    await pause(1500);
    keys(run.window, "key", "ctrl+t");
    await pause(1500);
    keys(run.window, "type", "--delay", "20", "https://news.test/");
    keys(run.window, "key", "Return");
    opened = await until("the page is saved as a tab", () => savedTabs()?.urls?.includes("https://news.test/"), 80)
      .catch(() => false);
  }
  assert.ok(opened, "the page never opened as a tab");
  await until("the page is drawn", () => count(shot("web-tabs-first.png"), "2060c0") > 10000);
  assert.equal(count(shot("web-tabs-first.png"), "ff00ff"), 0, "the ad box is hidden");
  assert.ok(asked.includes("news.test"), asked.join(" "));
  assert.ok(!asked.includes("stats.doubleclick.net"), `the tracker was asked: ${asked.join(" ")}`);

  // A click anywhere on the page follows its new-window link: a second tab.
  const geometry = x("getwindowgeometry", "--shell", run.window);
  const at = Object.fromEntries(geometry.split("\n").map((l) => l.split("=")));
  x("mousemove", "--sync", String(Number(at.X) + Number(at.WIDTH) / 2), String(Number(at.Y) + Number(at.HEIGHT) / 2), "click", "1");
  await until("the second tab is saved", () => savedTabs()?.urls?.length === 2);
  assert.deepEqual(savedTabs(), { urls: ["https://news.test/", "https://cdn.test/second"], active: 1 });
  await until("the second page is drawn", () => count(shot("web-tabs-two.png"), "20a040") > 10000);

  keys(run.window, "key", "ctrl+q");
  await until("the first run ends", () => run.terminal.exitCode !== null);

  run = await startTerminal();
  keys(run.window, "key", "ctrl+t");
  await until("the tabs are back", () => count(shot("web-tabs-restored.png"), "20a040") > 10000);
  assert.deepEqual(savedTabs(), { urls: ["https://news.test/", "https://cdn.test/second"], active: 1 });
  keys(run.window, "key", "ctrl+q");
  await until("the second run ends", () => run.terminal.exitCode !== null);
  console.log("desktop web tabs: a page under the rules, a link to a second tab, both back after a restart");
} finally {
  for (const child of children) child.kill("SIGKILL");
  server.close();
  proxy.close();
}
