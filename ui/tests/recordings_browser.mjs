// The recordings view of the real application, in headless Chromium, served
// and signed in, with a private PulseAudio whose null sink's monitor is the
// default source while speech plays into it: Tools → Recording, record eight
// seconds (the level moves), stop; the recording is listed, plays through the
// asset address and is AAC; once Documents is added, its heard line comes
// from the speech reading. A stream range request from the page answers 206;
// one from another site is refused.
//   node tests/recordings_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium, playwright-core or PulseAudio is missing.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, pause, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();
if (!existsSync("/usr/bin/pulseaudio") || !existsSync("/usr/bin/paplay")) {
  console.log("PulseAudio is installed by the set-up script");
  process.exit(77);
}

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: recordings_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-recordings-browser-", children);
const runtime = path.join(home, "pulse");
mkdirSync(runtime, { recursive: true, mode: 0o700 });
const pulseEnv = { PATH: "/usr/bin:/bin", HOME: runtime, XDG_RUNTIME_DIR: runtime, PULSE_RUNTIME_PATH: runtime,
  PULSE_SERVER: `unix:${path.join(runtime, "native")}` };
const pulse = spawn("/usr/bin/pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
  "--use-pid-file=no", "-L", `module-native-protocol-unix socket=${path.join(runtime, "native")} auth-anonymous=1`,
  "-L", "module-null-sink sink_name=velk_null", "-L", "module-always-sink"], { stdio: "ignore", env: pulseEnv });
children.push(pulse);
const pactl = (...args) => execFileSync("/usr/bin/pactl", args, { env: pulseEnv, stdio: "ignore" });
await until(async () => { try { pactl("set-default-source", "velk_null.monitor"); return true; } catch { return false; } },
  Boolean, "PulseAudio listens");
pactl("set-default-sink", "velk_null");

// Speech, played over and over while the test runs: flite's 16 kHz voice,
// which the speech reading hears as clearly as a person reading aloud.
const speech = path.join(home, "speech.wav");
execFileSync("/usr/bin/flite", ["-voice", "kal16", "-t", "the garden report is ready for the meeting tomorrow morning",
  "-o", path.join(home, "raw.wav")]);
execFileSync("/usr/bin/sox", [path.join(home, "raw.wav"), speech, "pad", "0.3", "0.3"]);
let playing = true;
(async () => {
  while (playing) {
    const player = spawn("/usr/bin/paplay", [speech], { stdio: "ignore", env: pulseEnv });
    children.push(player);
    await ended(player);
  }
})();

const documents = path.join(home, "Documents");
mkdirSync(documents, { recursive: true });
mkdirSync(path.join(home, "config"), { recursive: true });
writeFileSync(path.join(home, "config", "user-dirs.dirs"), 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n');

const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address, log } = await startServedTerminal(program, home, standin.hosts, children,
  { PULSE_SERVER: pulseEnv.PULSE_SERVER, VELK_LOG: process.env.VELK_LOG ?? "warn" });

const browser = await chromium.launch();
try {
  const { context, page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog);
  mkdirSync(shots, { recursive: true });

  await page.locator("[data-entry=tools]").click();
  await page.locator("[data-view-id=tools][data-active=true] [data-tool=recording]").click();
  const view = page.locator("[data-view-id=recording][data-active=true]");
  await view.getByText("What you record is kept in Documents › Recordings, and found by what was said.").waitFor();
  await view.getByRole("button", { name: "Record" }).click();
  await until(() => view.locator("[data-level]").getAttribute("data-level").catch(() => "0"), (level) => Number(level) > 0,
    "the level moves");
  await view.locator("[data-elapsed]").getByText("0:08").waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(shots, "recording-en.png") });
  await view.getByRole("button", { name: "Stop" }).click();

  const item = view.locator("[data-recording-item]").first();
  await item.waitFor({ timeout: 30000 });
  const kept = await item.getAttribute("data-recording-item");
  assert.equal(path.dirname(kept), path.join(documents, "Recordings"));
  assert.ok(kept.endsWith(".m4a"), kept);
  const probed = execFileSync("/usr/bin/ffprobe", ["-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", kept]);
  assert.equal(String(probed).trim(), "aac");
  assert.deepEqual(readdirSync(path.join(home, "share", "Velk", "recording")), [], "nothing left in progress");

  const fromAsset = page.waitForResponse((r) => r.url().includes("/asset-"));
  await item.locator("button").first().click();
  const audio = view.locator("audio[data-playing]");
  await audio.waitFor();
  assert.ok([200, 206].includes((await fromAsset).status()), "the recording comes through the asset address");
  await until(() => audio.evaluate((a) => a.currentTime), (t) => t > 0, "the recording plays");
  await page.screenshot({ path: path.join(shots, "recording-playing-en.png") });

  // A media element of the page asks the stream scheme for a range and gets
  // it in part; a request from another site is refused.
  const media = await page.evaluate((file) => window.__velk.mediaAddress(`stream://local/videos/${encodeURIComponent(file)}`), kept);
  const ranged = page.waitForResponse((r) => r.url() === new URL(media, address).href);
  await page.evaluate((src) => { const probe = new Audio(); probe.src = src; probe.load(); }, media);
  const answer = await ranged;
  assert.equal(answer.status(), 206);
  assert.match(answer.headers()["content-range"], /^bytes 0-\d+\/\d+$/);
  const refused = await context.request.get(new URL(media, address).href, { headers: { Origin: "http://evil.example" } });
  assert.equal(refused.status(), 403);

  // What was said, once the engine has read Documents.
  await invoke("add_data_source", { path: documents });
  const dashboard = () => invoke("get_file_dashboard", { deviceId: null });
  await until(dashboard, (d) => d.health.total >= 1 && d.health.pending === 0, "Documents is read");
  let heard = "";
  for (let tries = 0; tries < 1200 && !heard; tries++) {
    const list = await invoke("recordings", {});
    heard = list.find((r) => r.path === kept)?.heard ?? "";
    if (!heard) await pause(250);
  }
  assert.ok(heard, `the recording's heard line comes from the speech reading\n${log()}`);
  await page.locator("[data-entry=home]").click();
  await page.locator("[data-entry=tools]").click();
  await page.locator("[data-view-id=tools][data-active=true] [data-tool=recording]").click();
  await view.locator("[data-heard]").first().waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(shots, "recordings-en.png") });

  assert.deepEqual(problems, []);
  playing = false;
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`recorded, listed, played and heard ("${heard}"); screenshots in ${shots}`);
} finally {
  playing = false;
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
