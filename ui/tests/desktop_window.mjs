// What the tests of the real application's desktop window share: the tools
// they need, a virtual screen with keys, clicks and screenshots, an https
// server under made-up names with its own certificate, and the proxy that
// takes the web tabs there.

import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import https from "node:https";
import net from "node:net";
import path from "node:path";
import { firstLine, pause } from "./served_terminal.mjs";

// Leaves with 77 (skipped) when a tool is missing.
export function needTools(tools) {
  for (const tool of tools) {
    if (!existsSync(tool)) {
      console.log(`skipped: ${tool} is missing`);
      process.exit(77);
    }
  }
}

// What `check` gives once it gives anything, tried `tries` times a tenth of a second apart.
export async function until(what, check, tries = 600) {
  for (let i = 0; i < tries; i++) {
    const value = await check();
    if (value) return value;
    await pause(100);
  }
  throw new Error(`gave up waiting: ${what}`);
}

// A loaded machine may draw late and drop a click or keys sent before then,
// so a step is done again until it shows its effect, `times` at most, each
// waiting `tries` tenths of a second.
export async function step(what, act, done, times = 5, tries = 50) {
  for (let attempt = 0; attempt < times; attempt++) {
    act();
    const value = await until(what, done, tries).catch(() => null);
    if (value) return value;
  }
  throw new Error(`never happened: ${what}`);
}

// Xvfb of 1440 x 900, and what a test does on it: xdotool, a screenshot of
// the whole screen into `shots`, and the pixels of one colour.
export async function startScreen(children, shots) {
  const xvfb = spawn("/usr/bin/Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1440x900x24"],
    { stdio: ["ignore", "pipe", "ignore"] });
  children.push(xvfb);
  const display = `:${(await firstLine(xvfb, "Xvfb")).trim()}`;
  const x = (...args) => execFileSync("/usr/bin/xdotool", args, { env: { DISPLAY: display }, encoding: "utf8" }).trim();
  const shot = (name) => {
    mkdirSync(shots, { recursive: true });
    const file = path.join(shots, name);
    execFileSync("/usr/bin/import", ["-display", display, "-window", "root", file]);
    return file;
  };
  // How many pixels of the screenshot are exactly this colour.
  const count = (file, colour) => {
    const histogram = execFileSync("/usr/bin/convert", [file, "-format", "%c", "histogram:info:-"], { encoding: "utf8" });
    const line = histogram.split("\n").find((l) => l.includes(`#${colour.toUpperCase()}`));
    return line ? Number(line.trim().split(":")[0]) : 0;
  };
  // Where on the screenshot this colour (give or take `fuzz` per cent) lies, or null when hardly anywhere.
  const boxOf = (file, colour, fuzz = 0) => {
    const box = execFileSync("/usr/bin/convert", [file, "-fuzz", `${fuzz}%`, "-fill", "black", "+opaque", `#${colour}`,
      "-fuzz", "0", "-format", "%@", "info:"],
      { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
    const [, w, h, left, top] = /^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(box) ?? [];
    return w && Number(w) > 50 ? { x: Number(left), y: Number(top), width: Number(w), height: Number(h) } : null;
  };
  return { display, x, shot, count, boxOf };
}

// An https server on 127.0.0.1 for `hosts`, under a certificate of its own
// written to `home`/cert.pem; `answer(request)` gives each page's HTML, or
// { type, body } for anything else.
export async function pageServer(home, hosts, answer) {
  const key = path.join(home, "key.pem");
  const certificate = path.join(home, "cert.pem");
  execFileSync("/usr/bin/openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", key, "-out", certificate, "-days", "1", "-subj", `/CN=${hosts[0]}`,
    "-addext", `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}`], { stdio: "ignore" });
  const server = https.createServer({ key: readFileSync(key), cert: readFileSync(certificate) }, (request, response) => {
    const answered = answer(request);
    const { type, body } = typeof answered === "string" ? { type: "text/html", body: answered } : answered;
    response.writeHead(200, { "Content-Type": type });
    response.end(body);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { server, certificate };
}

// A proxy on 127.0.0.1 that tunnels every CONNECT to `port`, whatever host it
// names; `asked` lists the hosts in order.
export async function connectProxy(port) {
  const asked = [];
  const proxy = net.createServer((client) => {
    client.once("data", (head) => {
      const [, host] = /^CONNECT ([^:\s]+):\d+/.exec(head.toString("latin1")) ?? [];
      if (!host) return client.destroy();
      asked.push(host);
      const upstream = net.connect(port, "127.0.0.1", () => {
        client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
        client.pipe(upstream).pipe(client);
      });
      upstream.on("error", () => client.destroy());
      client.on("error", () => upstream.destroy());
    });
  });
  await new Promise((done) => proxy.listen(0, "127.0.0.1", done));
  return { proxy, asked, url: `http://127.0.0.1:${proxy.address().port}` };
}

// What velk-terminal-tabs-test needs to send its tabs through the proxy to the server.
export function tabTrust(proxy, certificate, hosts) {
  return { VELK_TEST_WEB_PROXY: proxy.url, VELK_TEST_WEB_CERTIFICATE: certificate, VELK_TEST_WEB_HOSTS: hosts.join(",") };
}

// The application's desktop window on the screen of `x`, once it shows and
// has had time to draw; what the program logged so far is `log()`.
export async function startDesktop(program, environment, children, x) {
  const terminal = spawn(program, [], { stdio: ["ignore", "ignore", "pipe"], env: environment });
  children.push(terminal);
  let log = "";
  terminal.stderr.on("data", (chunk) => (log += chunk));
  const window = await until("the window", () => {
    try {
      return x("search", "--onlyvisible", "--pid", String(terminal.pid)).split("\n")[0];
    } catch {
      return null;
    }
  });
  await pause(3000);  // the interface draws
  return { terminal, window, log: () => log };
}
