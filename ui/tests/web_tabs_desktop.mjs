// The real application's desktop window on Xvfb, driven by keys and clicks
// as a person would: signed in, Ctrl+T and an address open a loopback https
// page whose ad box is hidden and whose tracker is never asked, a link on it
// opens a second tab, and both tabs come back after a restart.
//   node tests/web_tabs_desktop.mjs <velk-terminal-tabs-test> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) without Xvfb, xdotool, ImageMagick's import or openssl.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { connectProxy, needTools, pageServer, startDesktop, startScreen, step, tabTrust, until } from "./desktop_window.mjs";
import { pause, privateHome, startAccountStandin, terminalEnvironment } from "./served_terminal.mjs";

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram, "usage: web_tabs_desktop.mjs <velk-terminal-tabs-test> <shots> <standin>");
needTools(["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/openssl"]);

const children = [];
const home = privateHome("velk-web-tabs-", children);
const hosts = ["news.test", "cdn.test", "stats.doubleclick.net"];

// The page fills the tab: its link is wherever the person clicks.
const news = `<!doctype html><title>News</title><body style="margin:0;background:#2060c0">
<ins class="adsbygoogle" style="display:block;width:300px;height:250px;background:#ff00ff">ad</ins>
<img src="https://stats.doubleclick.net/pixel.gif">
<a id="next" href="https://cdn.test/second" target="_blank" style="position:fixed;inset:0"></a></body>`;
const second = `<!doctype html><title>Second</title><body style="margin:0;background:#20a040"><h1>second</h1></body>`;
const { server, certificate } = await pageServer(home, hosts, (request) => (request.headers.host === "cdn.test" ? second : news));
// Every CONNECT goes to the server above, whatever host it names.
const proxy = await connectProxy(server.address().port);
const { display, x, shot, count } = await startScreen(children, shots);

const standin = await startAccountStandin(standinProgram, home, children);
const environment = terminalEnvironment(home, standin.hosts, { DISPLAY: display, ...tabTrust(proxy, certificate, hosts) });
const tabsFile = path.join(home, "share", "Velk", "web-tabs.json");
const savedTabs = () => (existsSync(tabsFile) ? JSON.parse(readFileSync(tabsFile, "utf8")) : null);

const startTerminal = () => startDesktop(program, environment, children, x);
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
    // A tab an attempt opened on a mangled address (a key lost) is given the
    // address again through its field, so no extra tab is left behind.
    keys(run.window, "key", (savedTabs()?.urls?.length ?? 0) > 0 ? "ctrl+l" : "ctrl+t");
    await pause(1500);
    keys(run.window, "type", "--delay", "20", "https://news.test/");
    keys(run.window, "key", "Return");
    opened = await until("the page is saved as a tab", () => savedTabs()?.urls?.includes("https://news.test/"), 80)
      .catch(() => false);
  }
  assert.ok(opened, "the page never opened as a tab");
  await until("the page is drawn", () => count(shot("web-tabs-first.png"), "2060c0") > 10000);
  assert.equal(count(shot("web-tabs-first.png"), "ff00ff"), 0, "the ad box is hidden");
  assert.ok(proxy.asked.includes("news.test"), proxy.asked.join(" "));
  assert.ok(!proxy.asked.includes("stats.doubleclick.net"), `the tracker was asked: ${proxy.asked.join(" ")}`);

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
  // Keys sent before the frame is drawn go nowhere.
  await until("the frame is drawn", () => count(shot("web-tabs-restart.png"), "d9e6ff") > 20000);
  // A loaded machine may still drop the key after the frame is drawn.
  await step("the tabs are back", () => keys(run.window, "key", "ctrl+t"),
    () => count(shot("web-tabs-restored.png"), "20a040") > 10000, 4, 200);
  assert.deepEqual(savedTabs(), { urls: ["https://news.test/", "https://cdn.test/second"], active: 1 });
  keys(run.window, "key", "ctrl+q");
  await until("the second run ends", () => run.terminal.exitCode !== null);
  console.log("desktop web tabs: a page under the rules, a link to a second tab, both back after a restart");
} finally {
  for (const child of children) child.kill("SIGKILL");
  server.close();
  proxy.proxy.close();
}
