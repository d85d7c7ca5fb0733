// The README's run command as a person starts it from a terminal: its own
// process group, so Ctrl+C reaches every process in it, on a private home
// whose set-up is already done (the clone's third-party and interface
// packages are installed, the build folder is built).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { loopbackModelHub, pause, until } from "./served_terminal.mjs";

export const runScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../scripts/run");

// `scripts/run ...args` on `home`, building (nothing, when it is built) into
// `build`; `more` is added to its environment.
export function startRun(build, home, args, more = {}) {
  const child = spawn(runScript, args, {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: { PATH: "/usr/bin:/bin", HOME: home, VELK_BUILD_DIR: build, VELK_P2P: "off", ...loopbackModelHub, ...more },
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (err += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  const said = () => `--- stdout\n${out}\n--- stderr\n${err}`;
  // What `pattern` matches in its output once it is there.
  const awaitOutput = async (pattern, what) => {
    for (;;) {
      const found = [...`${out}\n${err}`.matchAll(pattern)].at(-1);
      if (found) return found;
      if (child.exitCode !== null) throw new Error(`scripts/run ended before ${what}\n${said()}`);
      await pause(100);
    }
  };
  return {
    child,
    exited,
    said,
    output: () => `${out}\n${err}`,
    awaitOutput,
    address: async () => (await awaitOutput(/^http:\/\/127\.0\.0\.1:\d+\/#key=\S+$/gm, "its address"))[0],
    // What it prints for a person once started: the address to open, then the
    // services in the form a second instance takes.
    block: async () => {
      const [, address, hosts, sync] = await awaitOutput(new RegExp([
        /^(http:\/\/127\.0\.0\.1:\d+\/#key=\S+)$/,
        /^A second instance, on another HOME, reaches the same services with:$/,
        /^VELK_MORVA_HOSTS=(ws:\/\/127\.0\.0\.1:\d+\/v0\/ws)$/,
        /^VELK_SYNC_SERVER=(http:\/\/127\.0\.0\.1:\d+)$/,
      ].map((line) => line.source).join("\n"), "gm"), "the block it prints once started");
      return { address, hosts, sync };
    },
    // The latest code, as one plain line: a gate asked again sends a new one.
    code: async () => (await awaitOutput(/^Sign-in code for \S+: (\d{6})$/gm, "a sign-in code"))[1],
    // Ctrl+C in its terminal.
    interrupt: () => process.kill(-child.pid, "SIGINT"),
  };
}

// The processes that run on `home`, by their environment or their arguments.
export function processesOn(home) {
  const mine = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const environment = readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
      const argv = readFileSync(`/proc/${pid}/cmdline`, "latin1");
      if (environment.includes(`HOME=${home}`) || argv.includes(home)) mine.push(pid);
    } catch {
      // Gone meanwhile, or another user's.
    }
  }
  return mine;
}

// Once it ended, nothing it started is left.
export async function nothingLeft(run, home) {
  await run.exited;
  const left = await until(() => processesOn(home), (pids) => pids.length === 0, "its processes to end").catch(
    () => processesOn(home),
  );
  assert.deepEqual(left, [], `processes left on ${home}: ${left.join(" ")}\n${run.said()}`);
}
