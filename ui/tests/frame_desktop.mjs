// The real application's desktop window on Xvfb at the screen's full size,
// signed in: a loopback https page opened in a tab covers the web view's
// area down to the window's bottom edge and no further, and once the person
// goes back to the home tab nothing covers the sidebar's head, where the
// application's name is.
//   node tests/frame_desktop.mjs <velk-terminal-tabs-test> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) without Xvfb, xdotool, ImageMagick, openssl or Chromium.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chromiumOrSkip } from "./chromium.mjs";
import { connectProxy, needTools, pageServer, startDesktop, startScreen, step, tabTrust, until } from "./desktop_window.mjs";
import { pause, privateHome, servedRun, signIn, startAccountStandin, terminalEnvironment } from "./served_terminal.mjs";

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram, "usage: frame_desktop.mjs <velk-terminal-tabs-test> <shots> <standin>");
needTools(["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/convert", "/usr/bin/openssl"]);
const chromium = await chromiumOrSkip();

const BLUE = "2060c0";
// The tab strip's wash over the web's world, and over the person's own.
const WEB_WASH = "e3dbff";
const HOME_WASH = "d9e6ff";
const PAGE = "https://fill.test/";

const children = [];
const home = privateHome("velk-frame-desktop-", children);
const { server, certificate } = await pageServer(home, ["fill.test"], () =>
  `<!doctype html><title>Fill</title><html style="height:100%"><body style="margin:0;height:100%;background:#${BLUE}"></body></html>`);
const proxy = await connectProxy(server.address().port);
const standin = await startAccountStandin(standinProgram, home, children);

await servedRun(chromium, program, home, standin.hosts, children, (page) => signIn(page, standin.codeFromLog));

const { display, x, shot, boxOf } = await startScreen(children, shots);
const run = await startDesktop(program, terminalEnvironment(home, standin.hosts, {
  DISPLAY: display, ...tabTrust(proxy, certificate, ["fill.test"]),
}), children, x);
const keys = (...args) => x("windowfocus", "--sync", run.window, ...args);
const click = (px, py) => x("mousemove", "--sync", String(Math.round(px)), String(Math.round(py)), "click", "1");
const geometry = (id) => {
  const at = Object.fromEntries(x("getwindowgeometry", "--shell", id).split("\n").map((line) => line.split("=")));
  return { x: Number(at.X), y: Number(at.Y), width: Number(at.WIDTH), height: Number(at.HEIGHT) };
};
const windowRect = () => geometry(run.window);
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
// How many pixels of a part of a screenshot are of each colour.
const colours = (file, { x: left, y: top, width, height }) => {
  const histogram = execFileSync("/usr/bin/convert", [file, "-crop", `${width}x${height}+${left}+${top}`, "+repage",
    "-format", "%c", "histogram:info:-"], { encoding: "utf8" });
  return histogram.split("\n").filter(Boolean).map((line) => {
    const [, count, r, g, b] = /^\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)/.exec(line) ?? [];
    return { count: Number(count), r: Number(r), g: Number(g), b: Number(b) };
  });
};

try {
  // The whole screen, as a person maximises the window.
  x("windowmove", "--sync", run.window, "0", "0");
  x("windowsize", "--sync", run.window, "1440", "900");
  await until("the window fills the screen", () => windowRect().width === 1440 && windowRect().height === 900);
  await until("the frame is drawn", () => boxOf(shot("frame-desktop-start.png"), HOME_WASH));

  const page = await step("the page in a tab", () => {
    keys("key", "ctrl+t");
    keys("type", "--delay", "20", PAGE);
    keys("key", "Return");
  }, () => boxOf(shot("frame-desktop-tab.png"), BLUE), 8, 80);
  const window = windowRect();
  const strip = boxOf(shot("frame-desktop-tab.png"), WEB_WASH);
  assert.ok(strip, "the web's strip is drawn");
  const pageBottom = page.y + page.height;
  assert.ok(Math.abs(pageBottom - (window.y + window.height)) <= 1,
    `the page ends at ${pageBottom}, the window at ${window.y + window.height}`);
  assert.ok(page.x >= window.x && page.x + page.width <= window.x + window.width && page.y > strip.y,
    `the page ${JSON.stringify(page)} lies inside the window ${JSON.stringify(window)} below the strip`);

  // Back to the home tab: the sidebar unfolds with the name at its head.
  await step("the home tab", () => click(strip.x + 20, strip.y + 28), () => boxOf(shot("frame-desktop-back.png"), HOME_WASH)
    && !boxOf(shot("frame-desktop-back.png"), BLUE));
  await pause(500);  // the sidebar's unfolding ends
  const head = { x: window.x, y: strip.y + 46, width: 224, height: 64 };
  // The pointer rests where it clicked, as a person's does: no window of the
  // application's own (such as a hint) comes up over the head meanwhile.
  for (let look = 0; look < 20; look++) {
    const over = x("search", "--onlyvisible", "--pid", String(run.terminal.pid)).split("\n")
      .filter((id) => id && id !== run.window).map((id) => ({ id, ...geometry(id) })).filter((other) => overlaps(other, head));
    assert.deepEqual(over, [], "nothing lies over the sidebar's head");
    await pause(100);
  }
  const seen = colours(shot("frame-desktop-back.png"), head);
  const total = seen.reduce((sum, colour) => sum + colour.count, 0);
  const white = seen.filter(({ r, g, b }) => r === 255 && g === 255 && b === 255).reduce((sum, c) => sum + c.count, 0);
  const dark = seen.filter(({ r, g, b }) => r + g + b < 200).reduce((sum, c) => sum + c.count, 0);
  assert.ok(white > total * 0.6, `the sidebar's head is its own white (${white} of ${total})`);
  assert.ok(dark > 30, `the name's letters show (${dark} dark pixels)`);

  keys("key", "ctrl+q");
  await until("the application ends", () => run.terminal.exitCode !== null);
  console.log("desktop frame: the page fills the web area to the window's bottom, and the sidebar's head shows after leaving it");
} finally {
  for (const child of children) child.kill("SIGKILL");
  server.close();
  proxy.proxy.close();
}
