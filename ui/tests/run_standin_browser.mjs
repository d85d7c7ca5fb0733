// How `scripts/run` starts the messaging stand-in, case by case: whatever
// already listens on this machine, the application is handed the stand-in
// this run started, or none; the gate then either sends a code that shows in
// the run's own output or says plainly why it cannot. Each run ends with
// Ctrl+C and leaves no process behind.
//   node tests/run_standin_browser.mjs <build folder> <screenshot folder>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { nothingLeft, processesOn, startRun } from "./run_script.mjs";
import { ended, firstLine, privateHome } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [build, shots] = process.argv.slice(2);
assert.ok(build && shots, "usage: run_standin_browser.mjs <build folder> <screenshot folder>");
const standinProgram = path.join(build, "morva/velk-account-standin");
const children = [];

// The development port an earlier run used; someone else may hold it already,
// which is the case under test too.
function holdPort(port, server) {
  return new Promise((resolve) => {
    server.once("error", () => resolve(null));
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

// A stand-in of an earlier run, on the development port when it is free.
async function leftStandin(home) {
  const free = await holdPort(8081, net.createServer());
  const port = free ? 8081 : 0;
  if (free) await new Promise((resolve) => free.close(resolve));
  const child = spawn(standinProgram, [path.join(home, "earlier.db"), String(port)], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { PATH: "/usr/bin:/bin", VELK_LOG: "info" },
  });
  children.push(child);
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  await firstLine(child, "the earlier stand-in", () => log);
  return { stop: async () => (child.kill("SIGTERM"), ended(child)), log: () => log };
}

const SENT = "A code was sent to +447700900123.";
const cases = [
  {
    name: "port 8081 held by an unrelated listener",
    before: async () => {
      const held = await holdPort(8081, net.createServer((socket) => socket.end("not a stand-in\n")));
      return { after: async () => held && new Promise((resolve) => held.close(resolve)) };
    },
    gate: SENT,
    signsIn: true,
  },
  {
    name: "a stand-in left running by an earlier run",
    before: async (home) => {
      const earlier = await leftStandin(home);
      return {
        after: async () => {
          await earlier.stop();
          assert.doesNotMatch(earlier.log(), /Sign-in code/, "the earlier stand-in is not asked");
        },
      };
    },
    gate: SENT,
    signsIn: true,
  },
  {
    name: "the stand-in cannot start",
    // Its database path is taken by a folder.
    before: async (home) => {
      mkdirSync(path.join(home, ".local/share/Velk/account-standin.db"), { recursive: true });
      return {};
    },
    said: /^run: the messaging stand-in did not start, so signing in will not work in this run$/m,
    gate: "Can't reach Velk. Check the connection and try again.",
  },
  {
    name: "VELK_MORVA_HOSTS set to what is not a host",
    environment: { VELK_MORVA_HOSTS: "ws://127.0.0.1:8081" },
    noStandin: true,
    gate: "VELK_MORVA_HOSTS: not a morva host URL: ws://127.0.0.1:8081.",
  },
  {
    name: "an argument velk-terminal does not know",
    args: ["--no-such-option"],
    ends: /^velk-terminal: unknown argument: --no-such-option$/m,
  },
];

const browser = await chromium.launch();
mkdirSync(shots, { recursive: true });
try {
  for (const [index, test] of cases.entries()) {
    const home = privateHome("velk-run-standin-", children);
    const prepared = (await test.before?.(home)) ?? {};
    const run = startRun(build, home, test.args ?? ["--serve"], test.environment);
    children.push({ kill: (signal) => run.child.exitCode === null && process.kill(-run.child.pid, signal) });
    try {
      if (test.ends) await refused(test, run);
      else await throughTheGate(test, run, home, index);
    } finally {
      await prepared.after?.();
    }
    await nothingLeft(run, home);
    console.log(`ok: ${test.name}`);
  }
} finally {
  await browser.close();
}

// The application refuses what it does not know, as it would without the script.
async function refused(test, run) {
  assert.equal(await run.exited, 2, `${test.name}: refused as velk-terminal refuses it`);
  assert.match(run.output(), test.ends, `${test.name}: the refusal names it\n${run.said()}`);
  assert.doesNotMatch(run.output(), /Sign-in code/);
}

// The gate's answer to Send code, a sign-in where the run has a stand-in, and Ctrl+C.
async function throughTheGate(test, run, home, index) {
  const address = await run.address();
  if (test.said) assert.match(run.output(), test.said, test.name);
  if (test.noStandin) {
    const standins = processesOn(home).filter((pid) => /velk-account-standin/.test(readCommand(pid)));
    assert.deepEqual(standins, [], `${test.name}: no stand-in started`);
  }
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  await page.goto(address);
  await page.getByRole("textbox", { name: "Phone number" }).fill("+447700900123");
  await page.getByRole("button", { name: "Send code" }).click();
  await page.getByText(test.gate, { exact: true }).waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(shots, `run-standin-${index + 1}.png`) });
  if (test.signsIn) {
    await page.getByRole("textbox", { name: "Code" }).fill(await run.code());
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("tablist").waitFor({ timeout: 30000 });
  } else {
    assert.doesNotMatch(run.output(), /Sign-in code/, test.name);
  }
  await context.close();
  run.interrupt();
  assert.equal(await run.exited, 130, `${test.name}: Ctrl+C\n${run.said()}`);
}

function readCommand(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "latin1");
  } catch {
    return "";
  }
}
