// The reading memory in the real application's desktop window on Xvfb,
// driven by keys and the mouse: a loopback https page read for twenty
// seconds is in korvex.db's readings and the page history, kept from the
// toolbar, a passage dragged over and highlighted through the pill is stored
// and listed in the layer's page panel, and PlayPause sent over a private
// session bus pauses the tab playing a sox-made tone. Served mode then lists
// the history, finds the kept page by a word of its body, gives the passage
// and shows the page's kept words from the history and from the day feed.
//   node tests/reading_desktop.mjs <velk-terminal-tabs-test> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) without Xvfb, xdotool, ImageMagick, openssl, sox, sqlite3, D-Bus, PulseAudio or Chromium.

import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { connectProxy, needTools, pageServer, startDesktop, startScreen, step, tabTrust, until } from "./desktop_window.mjs";
import {
  ended, pause, privateHome, privateSessionBus, servedRun, signIn, startAccountStandin, terminalEnvironment,
} from "./served_terminal.mjs";

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram, "usage: reading_desktop.mjs <velk-terminal-tabs-test> <shots> <standin>");
needTools(["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/convert", "/usr/bin/openssl", "/usr/bin/sox",
  "/usr/bin/sqlite3", "/usr/bin/dbus-daemon", "/usr/bin/gdbus", "/usr/bin/pulseaudio", "/usr/bin/pactl"]);
const chromium = await chromiumOrSkip();

const BLUE = "2060c0";
const GOLD = "e0a020";
// The pill's rgba(28,28,30,.92) over the blue page.
const PILL = "1c212b";
const GREY = "808080";
const GREEN = "20a040";
const ORANGE = "c04020";
const ARTICLE = "https://read.test/article";

const children = [];
const home = privateHome("velk-reading-desktop-", children);

// A private PulseAudio with a null sink, so the tab has somewhere to play.
const runtime = path.join(home, "pulse");
mkdirSync(runtime, { recursive: true, mode: 0o700 });
const pulseEnv = { PATH: "/usr/bin:/bin", HOME: runtime, XDG_RUNTIME_DIR: runtime, PULSE_RUNTIME_PATH: runtime,
  PULSE_SERVER: `unix:${path.join(runtime, "native")}` };
children.push(spawn("/usr/bin/pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
  "--use-pid-file=no", "-L", `module-native-protocol-unix socket=${path.join(runtime, "native")} auth-anonymous=1`,
  "-L", "module-null-sink sink_name=velk_null", "-L", "module-always-sink"], { stdio: "ignore", env: pulseEnv }));
await until("PulseAudio listens", () => {
  try {
    execFileSync("/usr/bin/pactl", ["set-default-sink", "velk_null"], { env: pulseEnv, stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
});

// A session bus of its own, starting nothing on demand.
const busAddress = await privateSessionBus(home, children);
const player = (method, ...args) => spawnSync("/usr/bin/gdbus", ["call", "--session", "--dest", "org.mpris.MediaPlayer2.velk",
  "--object-path", "/org/mpris/MediaPlayer2", "--method", method, ...args],
{ encoding: "utf8", env: { PATH: "/usr/bin:/bin", DBUS_SESSION_BUS_ADDRESS: busAddress } });

const tone = path.join(home, "tone.wav");
execFileSync("/usr/bin/sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", tone, "synth", "3", "sine", "440", "vol", "0.2"]);

// White words on a blue page, the passage on gold at a known place; the last
// two paragraphs flow one under the other.
const article = `<!doctype html><html><head><title>Reading test</title></head>
<body style="margin:0;height:100vh;background:#${BLUE};color:white;font:22px sans-serif"><article>
<p style="position:absolute;left:60px;top:160px;margin:0">The first paragraph speaks of
<span id="passage" style="background:#${GOLD}">quiet harbours and lighthouses</span> at dusk.</p>
<p style="position:absolute;left:60px;top:240px;margin:0">A second paragraph about tomatoes.</p>
<div style="position:absolute;left:60px;top:320px"><p>Kelp grows by the pier.</p><p>Gulls nest on the roof.</p></div></article></body></html>`;
// Grey until the tone plays, green while it plays, orange once paused; a click starts it.
const listen = `<!doctype html><title>Tone</title>
<body style="margin:0;height:100vh;background:#${GREY}" onclick="document.querySelector('audio').play()">
<audio src="/tone.wav" loop></audio>
<script>
const audio = document.querySelector("audio");
audio.addEventListener("playing", () => (document.body.style.background = "#${GREEN}"));
audio.addEventListener("pause", () => (document.body.style.background = "#${ORANGE}"));
</script>`;
const hosts = ["read.test"];
const { server, certificate } = await pageServer(home, hosts, (request) =>
  request.url === "/tone.wav" ? { type: "audio/wav", body: readFileSync(tone) } : request.url === "/listen" ? listen : article);
const proxy = await connectProxy(server.address().port);
const standin = await startAccountStandin(standinProgram, home, children);

const db = path.join(home, "share", "Velk", "korvex.db");
const rows = (query) => {
  const run = spawnSync("/usr/bin/sqlite3", ["-json", "-cmd", ".timeout 10000", db, query], { encoding: "utf8" });
  return run.status === 0 && run.stdout.trim() ? JSON.parse(run.stdout) : [];
};
const marks = (motivation) =>
  rows(`SELECT body, selector FROM marks WHERE page_url = '${ARTICLE}' AND motivation = '${motivation}'`);

// Served mode with Chromium on the same home.
const served = (steps) => servedRun(chromium, program, home, standin.hosts, children, steps);


await served((page) => signIn(page, standin.codeFromLog));

const { display, x, shot, boxOf } = await startScreen(children, shots);
const run = await startDesktop(program, terminalEnvironment(home, standin.hosts, {
  DISPLAY: display,
  DBUS_SESSION_BUS_ADDRESS: busAddress,
  PULSE_SERVER: pulseEnv.PULSE_SERVER,
  ...tabTrust(proxy, certificate, hosts),
}), children, x);
const { terminal, window } = run;
const keys = (...args) => x("windowfocus", "--sync", window, ...args);
const click = (px, py) => x("mousemove", "--sync", String(Math.round(px)), String(Math.round(py)), "click", "1");
// Ctrl+T (or `focus`, which readies the address field) and an address, until the page's colour shows.
async function open(url, colour, name, focus = () => keys("key", "ctrl+t")) {
  for (let attempt = 0; attempt < 12; attempt++) {
    focus();
    await pause(1500);
    keys("type", "--delay", "20", url);
    keys("key", "Return");
    const area = await until("the page is drawn", () => boxOf(shot(name), colour), 80).catch(() => null);
    if (area) return area;
  }
  throw new Error(`${url} never showed\n${run.log()}`);
}

try {
  x("windowsize", "--sync", window, "1280", "860");
  x("windowmove", "--sync", window, "0", "0");
  await pause(1000);
  const area = await open(ARTICLE, BLUE, "reading-page.png");
  // The interface's own dark words are no pill: only the page is looked at.
  const inPage = (file, colour, fuzz) => {
    const crop = `${file}.page.png`;
    execFileSync("/usr/bin/convert", [file, "-crop", `${area.width}x${area.height}+${area.x}+${area.y}`, "+repage", crop]);
    const box = boxOf(crop, colour, fuzz);
    return box && { ...box, x: box.x + area.x, y: box.y + area.y };
  };

  // Twenty counted seconds: the page shows, and the mouse moves over it now and then.
  const read = await until("the reading is recorded", () => {
    x("mousemove", String(area.x + 400 + (Date.now() % 7)), String(area.y + 400));
    return rows(`SELECT seconds, kind FROM readings WHERE page_url = '${ARTICLE}'`)[0];
  }, 900);
  assert.ok(read.seconds >= 20 && read.kind === "page", JSON.stringify(read));

  // The toolbar's Keep sits left of the key button at its right end.
  await step("the page kept", () => click(area.x + area.width - 73, area.y - 24), () => marks("bookmarking").length === 1);

  // A drag over the gold passage shows the pill above it; its first button highlights.
  const passage = boxOf(shot("reading-before-drag.png"), GOLD);
  assert.ok(passage, "the passage is on the screen");
  const middle = passage.y + passage.height / 2;
  const pill = await step("the pill", () => {
    click(area.x + 300, area.y + 500);
    x("mousemove", "--sync", String(passage.x + 2), String(middle), "mousedown", "1",
      "mousemove", "--sync", String(passage.x + passage.width / 2), String(middle),
      "mousemove", "--sync", String(passage.x + passage.width - 2), String(middle), "mouseup", "1");
  }, () => inPage(shot("reading-pill.png"), PILL, 4), 5, 40);
  assert.ok(pill.y + pill.height <= passage.y, `the pill is above the passage: ${JSON.stringify({ pill, passage })}`);
  await step("the passage stored", () => click(pill.x + 30, pill.y + pill.height / 2), () => marks("highlighting").length === 1, 3, 100);
  const [highlight] = marks("highlighting");
  assert.match(JSON.stringify(highlight), /quiet harbours and lighthouses/);
  await pause(1000);
  shot("reading-highlighted.png");

  // The layer (Ctrl+Shift+L over a web page): the page steps aside for the sidebar and the page panel.
  await step("the layer", () => keys("key", "ctrl+shift+l"), () => {
    const now = boxOf(shot("reading-layer-panel.png"), BLUE);
    return !now || now.width < area.width - 100;
  });
  await pause(1500);
  shot("reading-layer-panel.png");
  await step("the layer folded", () => keys("key", "ctrl+shift+l"),
    () => boxOf(shot("reading-layer-folded.png"), BLUE)?.width >= area.width - 10);

  // A new, blank tab shows the page history.
  keys("key", "ctrl+t");
  await until("the history shows", () => !boxOf(shot("reading-history.png"), BLUE), 100);
  await pause(1500);
  shot("reading-history.png");

  // A tone played in a tab of its own; PlayPause on the session bus pauses it.
  // It opens in the blank tab, from the address field over the history.
  const tab = await open("https://read.test/listen", GREY, "reading-tone.png", () => {
    click(area.x + area.width / 2, area.y - 24);
    keys("key", "ctrl+a");
  });
  await step("the tone plays", () => click(tab.x + 300, tab.y + 300), () => boxOf(shot("reading-playing.png"), GREEN), 5, 100);
  await until("the player is on the bus", () => /Playing/.test(player("org.freedesktop.DBus.Properties.Get",
    "org.mpris.MediaPlayer2.Player", "PlaybackStatus").stdout), 300);
  const pressed = player("org.mpris.MediaPlayer2.Player.PlayPause");
  assert.equal(pressed.status, 0, pressed.stderr);
  await until("the tab paused", () => boxOf(shot("reading-paused.png"), ORANGE), 300);

  keys("key", "ctrl+q");
  await until("the desktop run ends", () => terminal.exitCode !== null, 300);
} catch (failure) {
  console.error(run.log());
  throw failure;
} finally {
  terminal.kill("SIGTERM");
  await ended(terminal);
}

// Served mode lists what was read, finds it by a body word and gives the passage.
await served(async (page, invoke) => {
  const history = await until("the history answers", async () => {
    const answer = await invoke("web_history").catch(() => null);
    return Array.isArray(answer) && answer;
  }, 300);
  const row = history.find((entry) => entry.url === ARTICLE);
  assert.ok(row && row.read === true && row.kept === true && row.highlights === 1, JSON.stringify(history));
  assert.ok(row.seconds >= 20, JSON.stringify(row));
  const found = await invoke("pages_search", { query: "tomatoes" });
  assert.deepEqual(found.map((entry) => entry.url), [ARTICLE]);
  const passages = await invoke("web_passages", { url: ARTICLE });
  assert.equal(passages.length, 1);
  assert.match(passages[0].quote.exact, /lighthouses/);
  await page.locator("aside").getByRole("button", { name: "Web", exact: true }).click();
  const list = page.locator("[data-view-id=browsing][data-active=true] [data-page-history]");
  await list.getByText("Reading test").waitFor({ timeout: 20000 });
  await page.screenshot({ path: path.join(shots, "reading-desktop-served-history.png") });

  // The page's kept words, from the list and from the day feed, paragraph by paragraph and never as markup.
  const copy = page.locator("[data-view-id='page-copy'][data-active=true]");
  const shownCopy = async (how) => {
    await copy.locator("[data-copy-body]").waitFor({ timeout: 20000 });
    const body = await copy.locator("[data-copy-body]").innerText();
    assert.match(body, /The first paragraph speaks of\s+quiet harbours and lighthouses\s+at dusk\./, how);
    assert.match(body, /A second paragraph about tomatoes\./, how);
    assert.match(body, /Kelp grows by the pier\.\n+Gulls nest on the roof\./, `${how}: one paragraph to a line`);
    assert.equal(await copy.locator("[data-copy-body] *").count(), 0, "the words are text");
    assert.equal(await copy.locator("[data-copy-title]").innerText(), "Reading test");
    assert.equal(await copy.locator("[data-copy-domain]").innerText(), "read.test");
    assert.equal(await copy.locator("[data-copy-kept]").innerText(), "Kept");
    assert.equal(await copy.locator("p").first().innerText(), "Web › Reading test");
  };
  await list.getByText("Reading test").click();
  await shownCopy("from the list");
  await page.locator("aside").getByRole("button", { name: "Me", exact: true }).click();
  await page.locator("[data-view-id=home][data-active=true] [data-day='0']").getByRole("button", { name: /Read Reading test/ }).click();
  await shownCopy("from the day feed");
  await page.screenshot({ path: path.join(shots, "reading-desktop-copy-en.png") });

  const chinese = await page.context().browser().newContext({ locale: "zh-CN", viewport: { width: 1280, height: 860 } });
  const zh = await chinese.newPage();
  // The run's key went from the address into the first tab's session.
  const key = await page.evaluate(() => sessionStorage.getItem("velk.served.key"));
  await zh.goto(`${new URL(page.url()).origin}/#key=${key}`);
  await zh.locator("[data-view-id=home][data-active=true]").waitFor({ timeout: 30000 });
  await zh.evaluate((url) => window.dispatchEvent(new CustomEvent("velk-open-copy", { detail: { url } })), ARTICLE);
  const copyZh = zh.locator("[data-view-id='page-copy'][data-active=true]");
  await copyZh.locator("[data-copy-body]").waitFor({ timeout: 20000 });
  await copyZh.locator("[data-copy-read]").filter({ hasText: /^读于 / }).waitFor();
  await copyZh.getByRole("button", { name: "打开网页" }).waitFor();
  await zh.screenshot({ path: path.join(shots, "reading-desktop-copy-zh.png") });
  await chinese.close();
});
for (const child of children) child.kill("SIGKILL");
server.close();
proxy.proxy.close();
console.log("desktop reading: read twenty seconds, kept, highlighted through the pill, in the layer and the history; PlayPause paused the tab");
