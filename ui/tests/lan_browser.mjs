// Nearby file servers in the drive view and a drafted team file in the real application,
// served and signed in, in headless Chromium, on a network of the test's own
// (testing/scripts/private_mdns.sh: network, mount and process namespaces, a
// private avahi-daemon). avahi's tools announce an SMB server of another
// host; dnsmasq answers the work domain's mail exchanger and is this
// network's name server (a resolv.conf bound over the machine's, inside the
// mount namespace only); a stub bound over /usr/bin/gio records what the
// application asks it to open. Nothing outlives the process namespace.
//   node tests/lan_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium, playwright-core or the namespaces are missing.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { insidePrivateNetwork } from "./private_network.mjs";
import { ended, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";

insidePrivateNetwork(import.meta.url, "velk-lan-network-");
const args = process.argv.slice(2);

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram] = args;
assert.ok(program && standinProgram, "usage: lan_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-lan-browser-", children);
const work = path.join(home, "work");
mkdirSync(work);

// This network's own name server, answering the work domain.
writeFileSync(path.join(work, "dnsmasq.conf"),
  "no-resolv\nno-hosts\nport=53\nlisten-address=127.0.0.1\nbind-interfaces\nuser=root\nlocal=/test/\n" +
  "mx-host=acme.test,aspmx.l.google.com,10\n");
children.push(spawn("/usr/sbin/dnsmasq", ["--no-daemon", `--conf-file=${path.join(work, "dnsmasq.conf")}`], { stdio: "ignore" }));
writeFileSync(path.join(work, "resolv.conf"), "nameserver 127.0.0.1\nsearch office.acme.test\n");
// The opener: records its arguments.
const opened = path.join(work, "opened");
writeFileSync(path.join(work, "gio"), `#!/bin/sh\nprintf '%s\\n' "$@" >> ${opened}\n`);
chmodSync(path.join(work, "gio"), 0o755);
for (const [file, over] of [["resolv.conf", "/etc/resolv.conf"], ["gio", "/usr/bin/gio"]]) {
  const bound = spawnSync("/usr/bin/mount", ["--bind", path.join(work, file), over]);
  assert.equal(bound.status, 0, `mount --bind ${file}: ${bound.stderr}`);
}
// Another host's SMB server, announced.
children.push(spawn("/usr/bin/avahi-publish-address", ["-R", "office-nas.local", "10.77.0.9"], { stdio: "ignore" }));
children.push(spawn("/usr/bin/avahi-publish-service", ["-H", "office-nas.local", "Office NAS", "_smb._tcp", "445"], { stdio: "ignore" }));

// A home that reaches an SSH server, a code organisation and a cloud folder.
mkdirSync(path.join(home, ".ssh"));
writeFileSync(path.join(home, ".ssh/config"), "Host build\n  HostName build.acme.test\n");
mkdirSync(path.join(home, "code/site/.git"), { recursive: true });
writeFileSync(path.join(home, "code/site/.git/config"), '[remote "origin"]\n\turl = git@github.com:acme/site.git\n');
mkdirSync(path.join(home, "Library/CloudStorage/GoogleDrive-ann@acme.test"), { recursive: true });

const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { DBUS_SYSTEM_BUS_ADDRESS: process.env.DBUS_SYSTEM_BUS_ADDRESS });

const browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog);

  const nearby = await until(() => invoke("shares_nearby"), (list) => list.length > 0, "the announced server is found");
  assert.deepEqual(nearby, [{ name: "Office NAS", host: "office-nas.local", kind: "smb", url: "smb://office-nas.local" }]);

  // The drive view lists it, and a typed UNC path reaches the opener in its normal form.
  await page.locator("[data-entry=drive]").click();
  const drive = page.locator("[data-view-id=drive][data-active=true]");
  const listed = drive.locator("[data-nearby] [data-share='smb://office-nas.local']");
  await listed.getByText("Office NAS").waitFor({ timeout: 20000 });
  const typed = drive.getByRole("textbox", { name: /^Server address/ });
  await typed.fill(String.raw`\\nas\photos`);
  await drive.getByRole("button", { name: "Connect" }).last().click();
  await until(async () => typed.inputValue(), (value) => value === "", "the address field empties after connecting");
  assert.equal(readFileSync(opened, "utf8"), "open\nsmb://nas/photos\n");
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, "lan-drive.png") });
  const refused = await page.evaluate(() => window.__velk.invoke("connect_share", { address: "ftp://nas" }).then(() => "", String));
  assert.match(refused, /not a server address/);

  const draft = JSON.parse(await invoke("team_draft_file", { email: "ann@acme.test" }));
  assert.equal(draft.name, "Acme");
  assert.deepEqual(draft.sources.map((s) => [s.kind, s.at]).sort(), [
    ["code", "https://github.com/acme"],
    ["network", "office.acme.test"],
    ["server", "ssh://build.acme.test"],
  ]);
  assert.deepEqual(problems, []);
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`nearby: ${nearby.length} server; draft names ${draft.sources.length} places`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
