// Signing in with a work address through the gate of the real application,
// served, in headless Chromium: the address is typed with spaces and
// capitals, the account stand-in mails a code (its log), the code is typed
// with spaces and the frame shows. The test's own network has dnsmasq as its
// name server, which knows no mail servers for the domain, so a mailed code
// is the way. Screenshots of the code step in English and Chinese.
// Then the browser road, on the identity providers' stand-in as the
// development provider, with a "browser" that follows the redirects as curl:
// a second computer signs in through the gate as a Google address and copies
// the stand-in's drive; a third, signed in by phone, links a Feishu address
// in the team view and keeps a Feishu drive access.
//   node tests/work_signin_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-identity-provider>
// Exits 77 (skipped) when Chromium, playwright-core or the namespaces are missing.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { insidePrivateNetwork } from "./private_network.mjs";
import { ended, firstLine, pause, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";

insidePrivateNetwork(import.meta.url, "velk-work-network-");
const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, providerProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && providerProgram,
  "usage: work_signin_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-identity-provider>");
mkdirSync(shots, { recursive: true });

const children = [];
const home = privateHome("velk-work-signin-", children);
// This network's name server: nothing under .example.
writeFileSync(path.join(home, "dnsmasq.conf"),
  "no-resolv\nno-hosts\nport=53\nlisten-address=127.0.0.1\nbind-interfaces\nuser=root\nlocal=/example/\n");
children.push(spawn("/usr/sbin/dnsmasq", ["--no-daemon", `--conf-file=${path.join(home, "dnsmasq.conf")}`], { stdio: "ignore" }));
writeFileSync(path.join(home, "resolv.conf"), "nameserver 127.0.0.1\n");
const bound = spawnSync("/usr/bin/mount", ["--bind", path.join(home, "resolv.conf"), "/etc/resolv.conf"]);
assert.equal(bound.status, 0, `mount --bind resolv.conf: ${bound.stderr}`);

const provider = spawn(providerProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
children.push(provider);
const idp = await firstLine(provider, "velk-identity-provider");
const standin = await startAccountStandin(standinProgram, home, children, ["--work-provider", idp]);
let standinLog = "";
standin.child.stderr.on("data", (chunk) => (standinLog += chunk));
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children);

// The latest work code the stand-in logged for the masked address.
async function workCode(masked) {
  for (let tries = 0; tries < 300; tries++) {
    const found = [...standinLog.matchAll(/Work code for ([^:]+): (\d{6})/g)].filter((m) => m[1] === masked).at(-1);
    if (found) return found[2];
    await pause(100);
  }
  throw new Error(`no work code for ${masked} in the stand-in's log:\n${standinLog}`);
}

// The gate's work step to its code step; `texts` are the page's language's.
async function toCodeStep(page, typed, texts) {
  await page.goto(address);
  await page.getByRole("button", { name: texts.withWork }).click({ timeout: 30000 });
  await page.getByRole("textbox", { name: texts.email }).fill(typed);
  await page.getByRole("button", { name: texts.continue }).click();
  await page.getByText(texts.mailedTo).waitFor({ timeout: 30000 }).catch(async (e) => {
    throw new Error(`${e.message}\nthe page said: ${await page.locator("body").innerText()}`);
  });
}

// A computer of its own whose work sign-in goes through the development
// provider in `role`, its "browser" following the redirects with curl.
async function browserRoadTerminal(role) {
  const own = privateHome(`velk-work-${role}-`, children);
  const opener = path.join(own, "browser");
  writeFileSync(opener, '#!/bin/sh\nexec /usr/bin/curl -sS -L -o /dev/null --max-time 60 "$1"\n', { mode: 0o700 });
  const served = await startServedTerminal(program, own, standin.hosts, children,
    { VELK_WORK_DEV_IDP: idp, VELK_WORK_DEV_PROVIDER: role, BROWSER: opener });
  return { ...served, home: own };
}

// The drive access a home keeps among its secrets (the file store: no Secret Service here).
function driveAccess(own) {
  const folder = path.join(own, "share/Velk/secrets");
  for (const name of existsSync(folder) ? readdirSync(folder) : []) {
    const text = readFileSync(path.join(folder, name), "utf8");
    if (text.includes('"provider"')) return JSON.parse(text);
  }
  return {};
}

const browser = await chromium.launch();
try {
  const zh = await browser.newPage({ locale: "zh-CN", viewport: { width: 1280, height: 860 } });
  await toCodeStep(zh, "bo@acme.example", {
    withWork: "使用工作邮箱登录", email: "工作邮箱", continue: "使用工作账号继续",
    mailedTo: "验证码已发到 bo@acme.example",
  });
  await zh.screenshot({ path: path.join(shots, "work-signin-code-zh.png") });

  const page = await browser.newPage({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await toCodeStep(page, "  Ann@ACME.example ", {
    withWork: "Sign in with your work email", email: "Your work email", continue: "Continue with your work account",
    mailedTo: "We mailed a code to ann@acme.example",
  });
  const code = await workCode("a•••@acme.example");
  await page.getByRole("textbox", { name: "Code" }).fill(`${code.slice(0, 3)} ${code.slice(3)}`);
  await page.screenshot({ path: path.join(shots, "work-signin-code-en.png") });
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("tablist").waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(shots, "work-signin-frame-en.png") });

  // A signed-out computer signs in through the browser as a Google address, and its drive is copied.
  const google = await browserRoadTerminal("google");
  const gate = await browser.newPage({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  gate.on("pageerror", (e) => problems.push(String(e)));
  await gate.goto(google.address);
  await gate.getByRole("button", { name: "Sign in with your work email" }).click({ timeout: 30000 });
  await gate.getByRole("textbox", { name: "Your work email" }).fill(" Cy@Acme.Example ");
  await gate.screenshot({ path: path.join(shots, "work-signin-browser-en.png") });
  await gate.getByRole("button", { name: "Continue with your work account" }).click();
  await gate.getByRole("tablist").waitFor({ timeout: 60000 });
  await gate.screenshot({ path: path.join(shots, "work-signin-browser-frame-en.png") });
  const invokeG = (command, args = {}) => gate.evaluate(([c, a]) => window.__velk.invoke(c, a), [command, args]);
  const mirrored = await until(() => invokeG("team_drive_mirror").then((v) => ({ v }), (e) => ({ e: String(e) })),
    (r) => r.v || !/work:mirroring/.test(r.e), "the drive mirror ends");
  assert.ok(mirrored.v, `the drive is copied: ${mirrored.e}`);
  assert.equal(mirrored.v.failed, 0);
  assert.ok(existsSync(path.join(mirrored.v.root, "My Drive/Reports/q3 summary.txt")), `copied under ${mirrored.v.root}`);
  assert.equal(driveAccess(google.home).provider, "google");

  // A computer signed in by phone links a Feishu address in the team view.
  provider.stdin.write("person li@feishu.example Li\n");
  const feishu = await browserRoadTerminal("feishu");
  const li = await signedInPage(browser, feishu.address, standin.codeFromLog, { viewport: { width: 1280, height: 860 } });
  await li.page.locator("[data-entry=team]").click();
  const team = li.page.locator("[data-view-id=team][data-active=true]");
  await team.getByRole("textbox", { name: "Your work email" }).fill("li@feishu.example");
  await team.getByRole("button", { name: "Find what we have" }).click();
  await team.locator("[data-work-sign-in]").getByRole("button", { name: "Continue with your work account" }).click();
  await team.getByText("Signed in with li@feishu.example").waitFor({ timeout: 60000 });
  await li.page.screenshot({ path: path.join(shots, "work-signin-feishu-en.png") });
  const access = driveAccess(feishu.home);
  assert.deepEqual([access.provider, access.email], ["feishu", "li@feishu.example"]);
  // The page keeps what it linked; a Chinese page of the same browser profile shows it.
  const kept = await li.page.evaluate(() => [localStorage.getItem("velk.team.email"), localStorage.getItem("velk.team.linked")]);
  const zhTeam = await browser.newPage({ locale: "zh-CN", viewport: { width: 1280, height: 860 } });
  await zhTeam.addInitScript(([email, linked]) => {
    localStorage.setItem("velk.team.email", email);
    localStorage.setItem("velk.team.linked", linked);
  }, kept);
  await zhTeam.goto(feishu.address);
  await zhTeam.locator("[data-entry=team]").click({ timeout: 30000 });
  await zhTeam.locator("[data-view-id=team][data-active=true]").getByText("已用 li@feishu.example 登录").waitFor({ timeout: 30000 });
  await zhTeam.screenshot({ path: path.join(shots, "work-signin-feishu-zh.png") });

  assert.deepEqual([...problems, ...li.problems], []);
  for (const { terminal: other } of [google, feishu]) {
    other.kill("SIGTERM");
    await ended(other);
  }
} finally {
  await browser.close();
  terminal.kill("SIGTERM");
  await ended(terminal);
  for (const child of children) child.kill("SIGKILL");
}
console.log("work sign-in through the gate: ok");
