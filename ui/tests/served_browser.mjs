// Drives the served mode with headless Chromium: the embedded interface shows
// its sign-in gate, the page's bridge calls a command and receives an event;
// a wrong key and a foreign origin are refused.
//   node tests/served_browser.mjs <served_probe>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import readline from "node:readline";
import { chromiumOrSkip } from "./chromium.mjs";

const chromium = await chromiumOrSkip();

const probePath = process.argv[2];
assert.ok(probePath, "usage: served_browser.mjs <served_probe>");

function startProbe() {
  const child = spawn(probePath, [], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const address = new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`served_probe ended (${code})`)));
  });
  return { child, address };
}

// A page on another local origin that tries the core's socket with the right key.
function foreignServer(coreOrigin, key) {
  const page = `<!doctype html><script>
    window.outcome = new Promise((resolve) => {
      const socket = new WebSocket("${coreOrigin.replace("http", "ws")}/ipc");
      socket.onopen = () => socket.send(JSON.stringify({ type: "auth", key: "${key}" }));
      socket.onmessage = (m) => resolve("answered: " + m.data);
      socket.onclose = () => resolve("closed");
    });
  </script>`;
  const server = http.createServer((_, response) => {
    response.setHeader("Content-Type", "text/html");
    response.end(page);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const probe = startProbe();
const browser = await chromium.launch();
try {
  const address = await probe.address;
  const url = new URL(address);
  const key = new URLSearchParams(url.hash.slice(1)).get("key");
  assert.match(key, /^[0-9a-f]{64}$/);

  const page = await browser.newPage();
  const problems = [];
  // The page logs failed calls of commands this probe lacks; only script errors
  // and policy refusals are problems here.
  page.on("console", (message) => /Content Security Policy|Refused/.test(message.text()) && problems.push(message.text()));
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(address);
  await page.waitForFunction(() => window.__velk !== undefined);

  // No account service answers here, so the gate shows the sign-in view.
  await page.getByRole("heading", { name: "Sign in to Velk" }).waitFor();
  const paint = await page.evaluate(() =>
    performance.getEntriesByType("paint").map((entry) => `${entry.name} ${Math.round(entry.startTime)} ms`),
  );
  console.log(`served sign-in gate paint: ${paint.join(", ")}`);

  // The served page names its platform before the interface draws a word.
  const told = await page.evaluate(() => document.querySelector('meta[name="velk-platform"]')?.content);
  assert.equal(told, process.platform === "darwin" ? "macos" : "linux");

  // The key leaves the visible address once read.
  assert.equal(new URL(page.url()).hash, "");

  const echoed = await page.evaluate(() => window.__velk.invoke("echo", { a: [1, "ü"], b: null }));
  assert.deepEqual(echoed, { a: [1, "ü"], b: null });

  const refusal = await page.evaluate(() => window.__velk.invoke("missing").then(() => "resolved", (e) => e.message));
  assert.equal(refusal, "unknown command missing");

  const delivered = await page.evaluate(async () => {
    let deliver;
    const received = new Promise((resolve) => (deliver = resolve));
    await window.__velk.listen("pong", deliver);
    await window.__velk.invoke("emit", { event: "pong", payload: { n: 1 } });
    return received;
  });
  assert.deepEqual(delivered, { n: 1 });

  // A reload keeps the key for this tab only.
  await page.reload();
  await page.waitForFunction(() => window.__velk !== undefined);
  assert.deepEqual(await page.evaluate(() => window.__velk.invoke("echo", { again: true })), { again: true });
  assert.deepEqual(problems, [], "the page ran without errors or policy violations");

  const wrongKey = await browser.newPage();
  await wrongKey.goto(`${url.origin}/#key=${"0".repeat(64)}`);
  await wrongKey.waitForFunction(() => window.__velk !== undefined);
  const wrongKeyOutcome = await wrongKey.evaluate(() =>
    window.__velk.invoke("echo", {}).then(() => "resolved", (e) => e.message),
  );
  assert.equal(wrongKeyOutcome, "the core closed the connection");

  const foreign = await foreignServer(url.origin, key);
  const foreignPage = await browser.newPage();
  await foreignPage.goto(`http://127.0.0.1:${foreign.address().port}/`);
  assert.equal(await foreignPage.evaluate(() => window.outcome), "closed");
  foreign.close();

  console.log("served mode: call, event, wrong key and foreign origin behave");
} finally {
  await browser.close();
  probe.child.kill();
}
