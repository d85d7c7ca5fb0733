// What the browser tests of the real application share: its children's
// first lines, the messaging stand-in with the sign-in codes it logs, the
// served application's environment on a private home, and signing in
// through the gate and making a vault.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A private home for one run; whatever ends the script, it goes and nothing
// the script started outlives it.
export function privateHome(prefix, children) {
  const home = mkdtempSync(path.join(tmpdir(), prefix));
  process.on("exit", () => {
    for (const child of children) child.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
  });
  return home;
}

// What `read` gives once `ok` holds of it, tried for half a minute.
export async function until(read, ok, what) {
  for (let tries = 0; tries < 300; tries++) {
    const value = await read();
    if (ok(value)) return value;
    await pause(100);
  }
  throw new Error(`timed out: ${what}`);
}

// For a test that sets up "today" and reads it back later: waits while the
// local day is younger than `margin` seconds or has fewer than that left,
// so the test never runs across midnight.
export async function clearOfMidnight(margin) {
  for (;;) {
    const now = new Date();
    const midnight = new Date(now).setHours(0, 0, 0, 0);
    const since = (now - midnight) / 1000;
    const left = (new Date(now).setHours(24, 0, 0, 0) - now) / 1000;
    if (since >= margin && left >= margin) return;
    await pause(1000);
  }
}

// A child's first line of output: where it listens.
export function firstLine(child, name, said = () => "") {
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${name} ended (${code})\n${said()}`)));
  });
}

export function ended(child) {
  return child.exitCode !== null ? Promise.resolve() : new Promise((resolve) => child.once("exit", resolve));
}

// The messaging stand-in on a free port, its database in `home`; `flags`
// come before its database (such as its model server).
export async function startAccountStandin(program, home, children, flags = []) {
  const child = spawn(program, [...flags, path.join(home, "standin.db"), "0"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { PATH: "/usr/bin:/bin", VELK_LOG: "info" },
  });
  children.push(child);
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  const hosts = await firstLine(child, "velk-account-standin");
  // The code the stand-in wrote to its log for the masked number, looked
  // for `patience` times a tenth of a second.
  const codeFromLog = async (patience = 300) => {
    for (let tries = 0; tries < patience; tries++) {
      // The latest: a gate asked again sends a fresh code.
      const found = [...log.matchAll(/Sign-in code for [^:]+: (\d{6})/g)].at(-1);
      if (found) return found[1];
      await pause(100);
    }
    throw new Error(`no code in the stand-in's log:\n${log}`);
  };
  return { child, hosts, codeFromLog };
}

// The model hub for an application a test starts: a port on this machine
// that refuses, so that no model download leaves it.
export const loopbackModelHub = { VELK_MODEL_ENDPOINT: "http://127.0.0.1:9", HF_ENDPOINT: "http://127.0.0.1:9" };

// velk-terminal's environment on a private home, signing in against `hosts`.
export function terminalEnvironment(home, hosts, more = {}) {
  return {
    PATH: "/usr/bin:/bin",
    HOME: home,
    XDG_DATA_HOME: path.join(home, "share"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    VELK_LOG: "warn",
    VELK_MORVA_HOSTS: hosts,
    // No peer node outside a network namespace of the test's own.
    VELK_P2P: "off",
    ...loopbackModelHub,
    ...more,
  };
}

// velk-terminal served on a private home, signing in against `hosts`; its
// address once it listens, and what it logged so far.
export async function startServedTerminal(program, home, hosts, children, more = {}) {
  const terminal = spawn(program, ["--serve"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: terminalEnvironment(home, hosts, more),
  });
  children.push(terminal);
  let log = "";
  terminal.stderr.on("data", (c) => (log += c));
  const address = await firstLine(terminal, "velk-terminal", () => log);
  return { terminal, address, log: () => log };
}

// Through the gate with a number and the code the stand-in logged; `shot`
// is called after each step that shows something new.
export async function signIn(page, codeFromLog, shot = async () => {}, phone = "+447700900123") {
  await page.getByRole("textbox", { name: "Phone number" }).fill(phone);
  await shot("gate-number");
  await page.getByRole("button", { name: "Send code" }).click();
  await page.getByText(`A code was sent to ${phone}.`).waitFor({ timeout: 30000 });
  await page.getByRole("textbox", { name: "Code" }).fill(await codeFromLog());
  await shot("gate-code");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("tablist").waitFor({ timeout: 30000 });
}

// The page's call of an application command.
export const invokeOn = (page) => (command, args = {}) =>
  page.evaluate(([c, a]) => window.__velk.invoke(c, a), [command, args]);

// A page of a new browser context on the served interface, signed in; the
// page's uncaught errors gather in `problems`. `options` are the context's.
export async function signedInPage(browser, address, codeFromLog, options = {}, phone = undefined) {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 900 }, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(address);
  await page.getByRole("heading", { name: "Sign in to Velk" }).waitFor({ timeout: 30000 });
  await signIn(page, codeFromLog, undefined, phone);
  return { context, page, problems, invoke: invokeOn(page) };
}

// One run in served mode on `home`: a Chromium page on the interface for
// `steps(page, invoke)`, then the browser and the program end.
export async function servedRun(chromium, program, home, hosts, children, steps) {
  const { terminal, address } = await startServedTerminal(program, home, hosts, children);
  const browser = await chromium.launch();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    await page.goto(address);
    await steps(page, invokeOn(page));
  } finally {
    await browser.close();
  }
  terminal.kill("SIGTERM");
  await ended(terminal);
}

// velk-terminal's clock moved by libfaketime as `file` says ("+400s"); the
// monotonic clock, which timers run on, is left alone. libfaketime cannot
// start beside jemalloc: the tests that use it are given
// velk-terminal-clock-test, the same program on glibc's heap.
const FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
export function movableClock(file) {
  if (!existsSync(FAKETIME)) throw new Error("libfaketime is installed by the set-up script");
  writeFileSync(file, "+0s\n");
  return {
    environment: { LD_PRELOAD: FAKETIME, FAKETIME_TIMESTAMP_FILE: file, FAKETIME_CACHE_DURATION: "1", FAKETIME_DONT_FAKE_MONOTONIC: "1" },
    ahead: (seconds) => writeFileSync(file, `+${seconds}s\n`),
  };
}

// Creates the vault from the passwords view's gate (`view`) with `master`,
// through the Recovery Key's writing down and confirming, up to the browser
// extension's panel; `shot` is called while the key is shown.
export async function createVault(view, master, shot = async () => {}) {
  await view.getByRole("region", { name: "Create your vault" }).waitFor({ timeout: 20000 });
  await view.getByLabel("Master password", { exact: true }).fill(master);
  await view.getByLabel("Confirm password").fill(master);
  await view.getByRole("button", { name: "Create vault" }).click();
  await view.getByRole("region", { name: "Write down your Recovery Key" }).waitFor({ timeout: 20000 });
  await shot();
  const words = await view.getByRole("list", { name: "Recovery Key words" }).locator("li").allInnerTexts();
  assert.equal(words.length, 24, "the Recovery Key is 24 words");
  await view.getByRole("button", { name: "I have written it down" }).click();
  await view.getByRole("region", { name: "Confirm your Recovery Key" }).waitFor();
  const fields = view.getByRole("textbox", { name: /^Word \d+$/ });
  const n = await fields.count();
  for (let i = 0; i < n; i++) {
    const f = fields.nth(i);
    const label = await f.getAttribute("aria-label") ?? (await f.evaluate((el) => el.labels?.[0]?.innerText ?? ""));
    const pos = Number(/(\d+)/.exec(label)[1]);
    await f.fill(words[pos - 1].replace(/^\d+\.?\s*/, "").trim());
  }
  await view.getByRole("button", { name: "Confirm" }).click();
  await view.getByRole("region", { name: "Add Velk to your browser" }).waitFor({ timeout: 20000 });
}

// A session bus of the test's own in `home`, starting nothing on demand (so
// no Secret Service answers there); its address.
export async function privateSessionBus(home, children) {
  const config = path.join(home, "bus.conf");
  mkdirSync(path.join(home, "bus"));
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${path.join(home, "bus")}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
  const bus = spawn("/usr/bin/dbus-daemon", [`--config-file=${config}`, "--nofork", "--nopidfile", "--print-address=1"],
    { stdio: ["ignore", "pipe", "inherit"] });
  children.push(bus);
  return (await firstLine(bus, "dbus-daemon")).trim();
}
