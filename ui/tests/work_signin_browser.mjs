// Signing in with a work address through the gate of the real application,
// served, in headless Chromium: the address is typed with spaces and
// capitals, the account stand-in mails a code (its log), the code is typed
// with spaces and the frame shows. The test's own network has dnsmasq as its
// name server, which knows no mail servers for the domain, so a mailed code
// is the way. Screenshots of the code step in English and Chinese.
//   node tests/work_signin_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium, playwright-core or the namespaces are missing.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { insidePrivateNetwork } from "./private_network.mjs";
import { ended, pause, privateHome, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";

insidePrivateNetwork(import.meta.url, "velk-work-network-");
const chromium = await chromiumOrSkip();
const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram,
  "usage: work_signin_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");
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

const standin = await startAccountStandin(standinProgram, home, children);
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
  assert.deepEqual(problems, []);
} finally {
  await browser.close();
  terminal.kill("SIGTERM");
  await ended(terminal);
  for (const child of children) child.kill("SIGKILL");
}
console.log("work sign-in through the gate: ok");
