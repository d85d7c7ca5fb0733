// The pieces the extension's browser test and its benchmark share: a
// sign-in page served over https and plain http on 127.0.0.1, and the real
// application served on a private home with Chromium loading the extension it
// installed, its vault made and filled over the served IPC.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { firstLine, movableClock, privateHome, startAccountStandin, terminalEnvironment, until } from "./served_terminal.mjs";

export const EXTENSION_ID = "gofillmggfcbnmaopplhgkaoammdabmp";
export const MASTER = "correct horse battery staple";

// The sign-in page: a sign-in form, and a sign-up form with two password
// fields that a login must never go into. Every input and change is noted.
const LOGIN_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>
<form id="signin" action="/signed-in" method="post">
  <input name="user" type="email" aria-label="Email"><input name="pass" type="password" aria-label="Password">
  <button>Sign in</button>
</form>
<form id="signup">
  <input name="new-user" type="text" aria-label="New user"><input name="new-pass" type="password" aria-label="New password">
  <input name="again" type="password" aria-label="Again"><button type="button">Sign up</button>
</form>
<script>
  window.seen = [];
  for (const input of document.querySelectorAll("input"))
    for (const kind of ["input", "change"]) input.addEventListener(kind, () => window.seen.push(input.name + ":" + kind));
</script></body></html>`;

function answerPage(request, response) {
  response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  response.end(request.url.startsWith("/signed-in") ? "<!doctype html><title>Welcome</title><p>Welcome back.</p>" : LOGIN_PAGE);
}

const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

// Everything a run needs, up to a vault holding `logins(site)`; `before(home)`
// runs before the application starts. Whatever ends the script, the children go.
export async function extensionRig(chromium, { program, standinProgram, prefix, stepUpSecs = 30, logins, before = () => {} }) {
  const children = [];
  const home = privateHome(prefix, children);
  const clock = movableClock(path.join(home, "vault-clock"));
  const dataHome = path.join(home, "share");
  // Chromium counts as set up when its profile folder exists; this one is the
  // run's, below the configuration folder both programs are given.
  const configHome = path.join(home, "config");
  const profile = path.join(configHome, "chromium");
  mkdirSync(profile, { recursive: true });
  before(home);

  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
    "-keyout", path.join(home, "page.key"), "-out", path.join(home, "page.crt")], { stdio: "ignore" });
  const securePage = https.createServer({ key: readFileSync(path.join(home, "page.key")), cert: readFileSync(path.join(home, "page.crt")) }, answerPage);
  const plainPage = http.createServer(answerPage);
  const site = `https://127.0.0.1:${await listen(securePage)}`;
  const plainPort = await listen(plainPage);

  const standin = await startAccountStandin(standinProgram, home, children);
  const terminal = spawn(program, ["--serve"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: terminalEnvironment(home, standin.hosts, {
      XDG_CONFIG_HOME: configHome,
      VELK_STEP_UP_SECS: String(stepUpSecs),
      ...clock.environment,
    }),
  });
  children.push(terminal);
  let log = ""; terminal.stderr.on("data", (c) => (log += c));
  const address = await firstLine(terminal, "velk-terminal", () => log);

  const installed = path.join(dataHome, "Velk", "browser-extension");
  const hostManifest = path.join(profile, "NativeMessagingHosts", "io.quillmarsh.velk.terminal.drusk_host.json");
  await until(() => existsSync(hostManifest) && existsSync(path.join(installed, "manifest.json")), Boolean,
    `the start installs the extension and writes the host's manifest\n${log}`);
  assert.deepEqual(JSON.parse(readFileSync(hostManifest, "utf8")).allowed_origins, [`chrome-extension://${EXTENSION_ID}/`]);

  const context = await chromium.launchWithExtension(profile, installed, {
    // The host the browser starts finds the application's socket through the same data folder.
    env: { PATH: "/usr/bin:/bin", HOME: home, XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome },
    args: ["--ignore-certificate-errors", "--host-resolver-rules=MAP velk.test 127.0.0.1", "--disable-features=HttpsUpgrades"],
  });
  const close = async () => {
    await context.close();
    securePage.close();
    plainPage.close();
    for (const c of children) c.kill("SIGKILL");
  };
  try {
    const worker = context.serviceWorkers()[0] ?? await context.waitForEvent("serviceworker", { timeout: 30000 });
    assert.equal(new URL(worker.url()).host, EXTENSION_ID, "the extension loads under the key's id");

    // The vault, made and filled over the served IPC.
    const app = await context.newPage();
    await app.goto(address);
    await app.waitForFunction(() => window.__velk?.invoke, null, { timeout: 30000 });
    const invoke = (command, args = {}) => app.evaluate(([c, a]) => window.__velk.invoke(c, a), [command, args]);
    await invoke("vault_init", { masterPassword: MASTER });
    for (const login of logins(site)) await invoke("vault_add", { login: { totp: null, note: null, ...login } });

    // The popup, opened as a page of its own, serves the tab it is given.
    const tabOf = async (page) => {
      await page.bringToFront();
      return worker.evaluate(async () => (await chrome.tabs.query({ active: true, lastFocusedWindow: true }))[0].id);
    };
    const popupFor = async (tab) => {
      const popup = await context.newPage();
      await popup.setViewportSize({ width: 330, height: 260 });
      await popup.goto(`chrome-extension://${EXTENSION_ID}/popup.html?tab=${tab}`);
      await popup.getByRole("status").filter({ hasNotText: "Asking Velk…" }).waitFor({ timeout: 30000 });
      return popup;
    };
    return { home, dataHome, clock, site, plainPort, terminal, context, app, standin, invoke, tabOf, popupFor, close };
  } catch (failure) {
    await close();
    throw failure;
  }
}
