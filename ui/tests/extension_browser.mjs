// Our browser extension filling a login end to end: the real application,
// served on a private home, writes its native-messaging manifest into the
// Chromium profile and installs the extension; headless Chromium loads that
// installed copy, and the popup fills the login a vault made over the served
// IPC holds for the test's https page. Then a locked vault, a stale proof and
// a stopped application each show their own words in the popup. A sign-in
// with a login the vault lacks is offered for saving and kept. The served
// IPC also reads a page archive the test writes.
//   node tests/extension_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync, readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, firstLine, privateHome, startAccountStandin, terminalEnvironment, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: extension_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const EXTENSION_ID = "gofillmggfcbnmaopplhgkaoammdabmp";
const FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
assert.ok(existsSync(FAKETIME), "libfaketime is installed by the set-up script");
const STEP_UP_SECS = 30;
const MASTER = "correct horse battery staple";

const children = [];
const home = privateHome("velk-extension-browser-", children);
const clockFile = path.join(home, "vault-clock");
writeFileSync(clockFile, "+0s\n");
const dataHome = path.join(home, "share");
// Chromium counts as set up when its profile folder exists; this one is the test's.
const profile = path.join(home, ".config", "chromium");
mkdirSync(profile, { recursive: true });

// The companion browser's archive, as it would leave it.
const archiveFolder = path.join(dataHome, "Velk Browser");
mkdirSync(archiveFolder, { recursive: true });
execFileSync("python3", ["-c", `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE pages (id INTEGER PRIMARY KEY, url TEXT, title TEXT, domain TEXT, snippet TEXT, content_path TEXT,
                    word_count INTEGER, indexed_at INTEGER, format TEXT);
CREATE VIRTUAL TABLE pages_fts USING fts5(title, snippet);
INSERT INTO pages VALUES (1, 'https://example.org/tea', 'Growing tea at home', 'example.org', 'Leaves', '', 420, 100, 'markdown');
INSERT INTO pages VALUES (2, 'https://example.org/bread', 'Sourdough notes', 'example.org', 'Starter', '', 900, 200, 'markdown');
INSERT INTO pages_fts (rowid, title, snippet) SELECT id, title, snippet FROM pages;
""")
db.commit()
`, path.join(archiveFolder, "web_archive.db")]);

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
const answerPage = (request, response) => {
  response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  response.end(request.url.startsWith("/signed-in") ? "<!doctype html><title>Welcome</title><p>Welcome back.</p>" : LOGIN_PAGE);
};
execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
  "-keyout", path.join(home, "page.key"), "-out", path.join(home, "page.crt")], { stdio: "ignore" });
const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
const securePage = https.createServer({ key: readFileSync(path.join(home, "page.key")), cert: readFileSync(path.join(home, "page.crt")) }, answerPage);
const plainPage = http.createServer(answerPage);
const securePort = await listen(securePage);
const plainPort = await listen(plainPage);
const site = `https://127.0.0.1:${securePort}`;

const standin = await startAccountStandin(standinProgram, home, children);
const terminal = spawn(program, ["--serve"], {
  stdio: ["ignore", "pipe", "pipe"],
  env: terminalEnvironment(home, standin.hosts, {
    VELK_STEP_UP_SECS: String(STEP_UP_SECS),
    LD_PRELOAD: FAKETIME,
    FAKETIME_TIMESTAMP_FILE: clockFile,
    FAKETIME_CACHE_DURATION: "1",
    FAKETIME_DONT_FAKE_MONOTONIC: "1",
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
  env: { PATH: "/usr/bin:/bin", HOME: home, XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: path.join(home, "config") },
  args: ["--ignore-certificate-errors", "--host-resolver-rules=MAP velk.test 127.0.0.1", "--disable-features=HttpsUpgrades"],
});
const shot = async (page, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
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
  const login = (name, username, password, url) => ({ name, username, password, urls: [url], totp: null, note: null });
  await invoke("vault_add", { login: login("Example mail", "ann@example.com", "s3cret-pass-word", site) });
  await invoke("vault_add", { login: login("Other site", "bob@other.example", "not-for-this-page", "https://other.example") });

  // The archive's newest pages, as the library view asks for them.
  const recent = await invoke("get_web_archive_recent", { limit: 50 });
  assert.deepEqual(recent.map((page) => page.title), ["Sourdough notes", "Growing tea at home"]);
  assert.equal(await invoke("count_web_archive_pages"), 2);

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
  const said = async (popup, text) => {
    await popup.getByRole("alert").filter({ hasText: text }).waitFor({ timeout: 30000 });
  };

  const page = await context.newPage();
  await page.goto(`${site}/login`);
  const tab = await tabOf(page);
  let popup = await popupFor(tab);
  assert.match(await popup.getByRole("status").innerText(), /^Connected to Velk's helper 0\.1\.0$/);
  const fill = popup.getByRole("button", { name: "Fill ann@example.com" });
  await fill.waitFor({ timeout: 30000 });
  assert.equal(await popup.getByRole("button").count(), 1, "the other site's login is not offered");
  await shot(popup, "extension-popup");
  await fill.click();
  await said(popup, "Filled.");
  assert.equal(await page.locator("#signin [name=user]").inputValue(), "ann@example.com");
  assert.equal(await page.locator("#signin [name=pass]").inputValue(), "s3cret-pass-word");
  for (const name of ["new-user", "new-pass", "again"]) {
    assert.equal(await page.locator(`#signup [name=${name}]`).inputValue(), "", `the sign-up form's ${name} stays empty`);
  }
  const seen = await page.evaluate(() => window.seen);
  for (const event of ["user:input", "user:change", "pass:input", "pass:change"]) assert.ok(seen.includes(event), `${event} in ${seen}`);
  await popup.close();

  // Signing in with a login the vault lacks: the next page offers to keep it.
  const signingIn = await context.newPage();
  await signingIn.goto(`${site}/login`);
  await signingIn.locator("#signin [name=user]").fill("carol@example.com");
  await signingIn.locator("#signin [name=pass]").fill("carols-own-secret");
  await signingIn.getByRole("button", { name: "Sign in" }).click();
  const offer = signingIn.getByRole("dialog", { name: "Save in Velk" });
  await offer.getByText("Save the login for carol@example.com in Velk?").waitFor({ timeout: 30000 });
  await offer.getByRole("button", { name: "Save" }).click();
  await offer.getByText("Saved in Velk.").waitFor({ timeout: 30000 });
  const kept = await invoke("vault_list");
  assert.ok(JSON.stringify(kept).includes("carol@example.com"), "the login signed in with is kept");
  await signingIn.close();

  // Plain http on another machine's name: nothing is offered there.
  const plain = await context.newPage();
  await plain.goto(`http://velk.test:${plainPort}/login`);
  popup = await popupFor(await tabOf(plain));
  await said(popup, "Velk fills logins only on secure (https) pages and on this computer's own pages.");
  assert.equal(await popup.getByRole("button").count(), 0);
  await popup.close();

  // A locked vault.
  await invoke("vault_lock");
  popup = await popupFor(await tabOf(page));
  await said(popup, "The vault is locked. Unlock it in Velk Terminal, then try again.");
  await popup.close();

  // Unlocked again, then the proof runs out: fill asks for a step-up.
  await invoke("vault_unlock", { masterPassword: MASTER });
  writeFileSync(clockFile, `+${STEP_UP_SECS * 4}s\n`);
  await until(() => invoke("vault_step_up_status"), (fresh) => fresh === false, "a stale proof");
  popup = await popupFor(await tabOf(page));
  await popup.getByRole("button", { name: "Fill ann@example.com" }).click();
  await said(popup, "Confirm it is you in Velk Terminal, then try again.");
  await popup.close();

  // The application stopped: the host's own words.
  terminal.kill("SIGTERM");
  await ended(terminal);
  popup = await popupFor(await tabOf(page));
  await said(popup, "Velk Terminal is not running (its vault socket is not there)");
  await popup.close();
} finally {
  await context.close();
  securePage.close();
  plainPage.close();
  for (const c of children) c.kill("SIGKILL");
}
console.log("extension_browser: ok");
