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
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { MASTER, extensionRig } from "./extension_rig.mjs";
import { ended, signIn, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: extension_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const STEP_UP_SECS = 30;

// The companion browser's archive, as it would leave it.
function writeArchive(home) {
  const folder = path.join(home, "share", "Velk Browser");
  mkdirSync(folder, { recursive: true });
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
`, path.join(folder, "web_archive.db")]);
}

const rig = await extensionRig(chromium, {
  program, standinProgram, prefix: "velk-extension-browser-", stepUpSecs: STEP_UP_SECS, before: writeArchive,
  logins: (site) => [
    { name: "Example mail", username: "ann@example.com", password: "s3cret-pass-word", urls: [site] },
    { name: "Other site", username: "bob@other.example", password: "not-for-this-page", urls: ["https://other.example"] },
  ],
});
const { context, invoke, tabOf, popupFor, site, terminal } = rig;
const shot = async (page, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
};
try {
  // The archive's newest pages, as the library view asks for them.
  const recent = await invoke("get_web_archive_recent", { limit: 50 });
  assert.deepEqual(recent.map((page) => page.title), ["Sourdough notes", "Growing tea at home"]);
  assert.equal(await invoke("count_web_archive_pages"), 2);
  // And the library view shows them, past the sign-in gate.
  await signIn(rig.app, rig.standin.codeFromLog);
  await rig.app.evaluate(() => window.__velk.dispatch("velk-layer", { go: "dashboard" }));
  const library = rig.app.locator("[data-view-id=dashboard][data-active=true]");
  await library.getByText("Recent browsing").waitFor({ timeout: 30000 });
  await library.getByText("Sourdough notes").waitFor();
  await shot(rig.app, "library-archive");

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
  await plain.goto(`http://velk.test:${rig.plainPort}/login`);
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
  rig.clock.ahead(STEP_UP_SECS * 4);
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
  await rig.close();
}
console.log("extension_browser: ok");
