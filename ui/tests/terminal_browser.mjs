// The real application in served mode, in headless Chromium, against the
// real messaging stand-in: a person signs in with a number and the code the
// stand-in writes to its log, sees the application frame, finds a file from
// the box, restarts velk-terminal and is still signed in, signs out and sees
// the gate again. Screenshots of each step go to the screenshot folder.
//   node tests/terminal_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, firstLine, signIn, startAccountStandin, terminalEnvironment } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: terminal_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const home = mkdtempSync(path.join(tmpdir(), "velk-terminal-browser-"));
const children = [];

const standin = await startAccountStandin(standinProgram, home, children);

function startTerminal() {
  const child = spawn(program, ["--serve"], {
    stdio: ["ignore", "pipe", "ignore"],
    env: terminalEnvironment(home, standin.hosts),
  });
  children.push(child);
  return { child, address: firstLine(child, "velk-terminal") };
}

mkdirSync(path.join(home, "Documents"), { recursive: true });
writeFileSync(path.join(home, "Documents", "velkproof-notes.txt"), "notes kept to prove the box finds them\n");

const browser = await chromium.launch();
const shot = async (page, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `terminal-${name}.png`) });
};
try {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (message) => /Content Security Policy|Refused/.test(message.text()) && problems.push(message.text()));
  page.on("pageerror", (error) => problems.push(String(error)));
  const gate = page.getByRole("heading", { name: "Sign in to Velk" });
  const frame = page.getByRole("tablist");

  let terminal = startTerminal();
  await page.goto(await terminal.address);
  await gate.waitFor({ timeout: 30000 });
  const version = await page.evaluate(() => window.__velk.invoke("plugin:app|version"));
  assert.match(String(version), /^\d+\.\d+\.\d+/);
  await signIn(page, standin.codeFromLog, (name) => shot(page, name));
  await shot(page, "frame");

  await page.keyboard.press("Control+K");
  const box = page.getByRole("dialog", { name: "Ask, search, keep a thought, or go anywhere" });
  await box.waitFor();
  await box.getByRole("textbox").fill("velkproof");
  await box.getByRole("option").filter({ hasText: "velkproof-notes.txt" }).first().waitFor({ timeout: 90000 });
  await shot(page, "box");

  terminal.child.kill("SIGTERM");
  await ended(terminal.child);
  terminal = startTerminal();
  await page.goto(await terminal.address);
  await frame.waitFor({ timeout: 30000 });
  assert.equal(await gate.count(), 0, "still signed in after the restart");
  await shot(page, "after-restart");

  const signedOut = await page.evaluate(() => window.__velk.invoke("velk_chat_sign_out"));
  assert.deepEqual(signedOut, { was_signed_in: true, told_server: true });
  await gate.waitFor({ timeout: 30000 });
  await shot(page, "gate-again");
  assert.deepEqual(problems, [], "the page ran without errors or policy violations");
  console.log("signed in by number against the stand-in, stayed signed in across a restart, signed out");
} finally {
  await browser.close();
  for (const child of children) child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
}
