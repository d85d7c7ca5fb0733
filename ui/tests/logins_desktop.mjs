// Logins in the real application's desktop window on Xvfb, driven by keys and
// clicks as a person would. The vault is made first in served mode (Chromium);
// then, on the desktop, a sign-in typed into a loopback https page in a tab
// shows the keep row, Keep hands over to the passwords view while the vault is
// locked and files the login once it is open (the vault socket lists it), and
// Fill on the page asks for the master password once and fills both fields
// through the page's own listeners.
//   node tests/logins_desktop.mjs <velk-terminal-tabs-test> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) without Xvfb, xdotool, ImageMagick, openssl, curl or Chromium.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { connectProxy, needTools, pageServer, startDesktop, startScreen, step, tabTrust, until } from "./desktop_window.mjs";
import {
  createVault, ended, pause, privateHome, servedRun, signIn, startAccountStandin, terminalEnvironment,
} from "./served_terminal.mjs";

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram, "usage: logins_desktop.mjs <velk-terminal-tabs-test> <shots> <standin>");
needTools(["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/convert", "/usr/bin/openssl", "/usr/bin/curl"]);
const chromium = await chromiumOrSkip();

const MASTER = "correct horse battery staple";
const BLUE = "2060c0";
const GREEN = "20a040";
const TYPED = "c02060";

const children = [];
const home = privateHome("velk-logins-desktop-", children);

// Fields at known places on a blue page; it turns green once the fill (not
// the person's typing, whose events are trusted) has set both fields.
const signInPage = `<!doctype html><title>Sign in</title>
<body style="margin:0;height:100vh;background:#${BLUE}">
<form onsubmit="event.preventDefault(); window.sent = true">
<input id="user" style="position:absolute;left:40px;top:40px;width:240px;height:40px;font-size:20px">
<input id="pw" type="password" style="position:absolute;left:40px;top:120px;width:240px;height:40px;font-size:20px">
<button style="position:absolute;left:40px;top:200px">Sign in</button></form>
<div id="typed" style="position:absolute;left:400px;top:40px;width:200px;height:200px"></div>
<script>
// A loaded machine may drop keys: the test sends Enter only once both fields hold what it typed.
addEventListener("input", () => {
  const whole = document.getElementById("user").value === "ada" && document.getElementById("pw").value === "typed-pa55";
  document.getElementById("typed").style.background = whole ? "#${TYPED}" : "";
}, true);
const set = new Set();
addEventListener("input", (e) => {
  if (e.isTrusted) return;
  set.add(e.target.id);
  if (set.has("user") && set.has("pw") && document.getElementById("pw").value !== "")
    document.body.style.background = "#${GREEN}";
}, true);
</script>`;
const hosts = ["login.test"];
const { server, certificate } = await pageServer(home, hosts, () => signInPage);
const proxy = await connectProxy(server.address().port);

const standin = await startAccountStandin(standinProgram, home, children);
const socket = path.join(home, "share", "Velk", "vault.sock");
const vaultMatches = () => {
  try {
    return JSON.parse(execFileSync("/usr/bin/curl", ["-sf", "--unix-socket", socket, "-X", "POST",
      "-H", "Content-Type: application/json", "-d", JSON.stringify({ url: "https://login.test/" }),
      "http://localhost/v1/vault/match"], { encoding: "utf8" }));
  } catch {
    return null;
  }
};

// Served first: sign in and make the vault.
await servedRun(chromium, program, home, standin.hosts, children, async (page) => {
  await signIn(page, standin.codeFromLog);
  await page.locator("[data-entry=passwords]").click();
  await createVault(page.locator("[data-view-id=passwords][data-active=true]"), MASTER);
});

const { display, x, shot, boxOf } = await startScreen(children, shots);
const click = (px, py) => x("mousemove", "--sync", String(Math.round(px)), String(Math.round(py)), "click", "1");
const type = (text) => x("type", "--delay", "30", text);
const press = (key) => x("key", key);

const run = await startDesktop(program, terminalEnvironment(home, standin.hosts, {
  DISPLAY: display,
  VELK_STEP_UP_SECS: "2",
  ...tabTrust(proxy, certificate, hosts),
}), children, x);
const { terminal, window } = run;
try {
  x("windowsize", "--sync", window, "1280", "860");
  x("windowmove", "--sync", window, "0", "0");
  await pause(1000);
  let area = null;
  for (let attempt = 0; attempt < 12 && !area; attempt++) {
    x("windowfocus", "--sync", window, "key", "ctrl+t");
    await pause(1500);
    x("windowfocus", "--sync", window, "type", "--delay", "20", "https://login.test/");
    x("windowfocus", "--sync", window, "key", "Return");
    area = await until("the page is drawn", () => boxOf(shot("logins-page.png"), BLUE), 80).catch(() => null);
  }
  assert.ok(area, `the page never showed\n${run.log()}`);

  await step("the sign-in typed", () => {
    click(area.x + 160, area.y + 60);
    press("ctrl+a");
    type("ada");
    click(area.x + 160, area.y + 140);
    press("ctrl+a");
    type("typed-pa55");
  }, () => boxOf(shot("logins-typed.png"), TYPED));
  press("Return");
  // The keep row pushes the page down; its Keep sits at its right end.
  await until("the keep row", () => {
    const now = boxOf(shot("logins-keep-row.png"), BLUE);
    return now && now.y > area.y + 10;
  }, 100);
  await pause(1000);
  shot("logins-keep-row.png");
  const keep = { x: area.x + area.width - 106, y: area.y + 18 };
  // The vault is locked after the restart: the passwords view takes over, its field ready.
  await step("the passwords view", () => click(keep.x, keep.y), () => !boxOf(shot("logins-unlock.png"), BLUE));
  // Typed once: a second try would add to what the field holds.
  type(MASTER);
  press("Return");
  await until("the vault unlocked", () => vaultMatches() !== null, 600);
  // Back to the page through its tab; the row waited there.
  await step("the page again", () => click(830, 58), () => boxOf(shot("logins-back.png"), BLUE));
  const matches = await step("the login in the vault", () => click(keep.x, keep.y), () => vaultMatches()?.length > 0 && vaultMatches());
  assert.equal(matches[0].username, "ada", JSON.stringify(matches));
  await pause(500);
  shot("logins-kept.png");

  // Reload, let the proof lapse, then Fill: the master password once, and both fields filled.
  click(area.x + 77, area.y - 24);
  await pause(3000);
  // The card asking for it is the interface's own: the page steps aside meanwhile.
  await step("the proof asked for", () => click(area.x + area.width - 17, area.y - 24),
    () => !boxOf(shot("logins-prove.png"), BLUE));
  await pause(500);
  type(MASTER);
  press("Return");
  await until("the page filled", () => boxOf(shot("logins-filled.png"), GREEN), 600);
  console.log("desktop logins: a typed sign-in kept after unlocking, then filled after one proof");
} finally {
  terminal.kill("SIGTERM");
  await ended(terminal);
  for (const child of children) child.kill("SIGKILL");
  server.close();
  proxy.proxy.close();
}
