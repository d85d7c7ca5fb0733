// The team view in the real application, served and signed in, in headless
// Chromium, on a network of the test's own (testing/scripts/private_mdns.sh).
// dnsmasq is this network's name server: the work domain's mail is at Google
// and the domain itself is 127.0.0.1, where an HTTPS server of the test's own
// authority (bound over the machine's trusted roots, in the mount namespace
// only) publishes the team file, which names a share. The person types their
// work e-mail and sees the team's places and their own cloud folder with its
// read count; the account stand-in got one map holding only the team's rows;
// after a question answered here, "What left this computer" lists its
// receipt. Screenshots in English and Chinese.
//   node tests/team_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>
// Exits 77 (skipped) when Chromium, playwright-core or the namespaces are missing.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { insidePrivateNetwork } from "./private_network.mjs";
import { ended, firstLine, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";

insidePrivateNetwork(import.meta.url, "velk-team-network-");
const args = process.argv.slice(2);

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, modelProgram] = args;
assert.ok(program && standinProgram && modelProgram,
  "usage: team_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>");

const children = [];
const home = privateHome("velk-team-browser-", children);
const work = path.join(home, "work");
mkdirSync(work);
const run = (program, argv) => {
  const done = spawnSync(program, argv, { cwd: work });
  assert.equal(done.status, 0, `${program} ${argv.join(" ")}: ${done.stderr}`);
};

// An authority of the test's own, and the domain's certificate.
run("/usr/bin/openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
  "-subj", "/CN=Velk team test root", "-days", "2"]);
run("/usr/bin/openssl", ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "acme.key", "-out", "acme.csr", "-subj", "/CN=acme.test"]);
writeFileSync(path.join(work, "san.ext"), "subjectAltName=DNS:acme.test\n");
run("/usr/bin/openssl", ["x509", "-req", "-in", "acme.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
  "-out", "acme.pem", "-days", "2", "-extfile", "san.ext"]);

// This network's name server.
writeFileSync(path.join(work, "dnsmasq.conf"),
  "no-resolv\nno-hosts\nport=53\nlisten-address=127.0.0.1\nbind-interfaces\nuser=root\nlocal=/test/\n" +
  "mx-host=acme.test,aspmx.l.google.com,10\naddress=/acme.test/127.0.0.1\n");
children.push(spawn("/usr/sbin/dnsmasq", ["--no-daemon", `--conf-file=${path.join(work, "dnsmasq.conf")}`], { stdio: "ignore" }));
writeFileSync(path.join(work, "resolv.conf"), "nameserver 127.0.0.1\n");
for (const [file, over] of [["resolv.conf", "/etc/resolv.conf"], ["ca.pem", "/etc/ssl/certs/ca-certificates.crt"]]) {
  const bound = spawnSync("/usr/bin/mount", ["--bind", path.join(work, file), over]);
  assert.equal(bound.status, 0, `mount --bind ${file}: ${bound.stderr}`);
}

// The organisation's team file, naming a share on the office's file server.
const teamFile = {
  velk_team: 1, name: "Acme", domains: ["acme.test"],
  sources: [{ kind: "share", name: "Acme Projects", at: "smb://office-nas.local/Projects" }],
};
const published = [];
const https = createServer({ key: readFileSync(path.join(work, "acme.key")), cert: readFileSync(path.join(work, "acme.pem")) },
  (request, response) => {
    published.push(request.url);
    if (request.url !== "/.well-known/velk-team.json") return response.writeHead(404).end();
    response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(teamFile));
  });
await new Promise((resolve) => https.listen(443, "127.0.0.1", resolve));
// The office's file server, announced.
children.push(spawn("/usr/bin/avahi-publish-address", ["-R", "office-nas.local", "10.77.0.9"], { stdio: "ignore" }));
children.push(spawn("/usr/bin/avahi-publish-service", ["-H", "office-nas.local", "Office NAS", "_smb._tcp", "445"], { stdio: "ignore" }));

// The person's own cloud folder, with a document to ask about.
const cloud = path.join(home, "Dropbox");
mkdirSync(path.join(cloud, "Plans"), { recursive: true });
writeFileSync(path.join(cloud, "Plans/zephyrine-plan.md"), "# Zephyrine plan\n\nzephyrine plan: the launch is on 12 May\n");
writeFileSync(path.join(cloud, "Plans/budget.txt"), "budget for the zephyrine launch\n");
writeFileSync(path.join(cloud, "notes.txt"), "a note\n");

const standin = await startAccountStandin(standinProgram, home, children, ["--team-admin", "yes"]);
let standinLog = "";
standin.child.stderr.on("data", (chunk) => (standinLog += chunk));
const model = spawn(modelProgram, [path.join(home, "model-requests.jsonl")], { stdio: ["ignore", "pipe", "inherit"], env: { PATH: "/usr/bin:/bin" } });
children.push(model);
const modelUrl = await firstLine(model, "velk-model-standin");
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, {
  DBUS_SYSTEM_BUS_ADDRESS: process.env.DBUS_SYSTEM_BUS_ADDRESS, VELK_LOCAL_MODEL_SERVER: modelUrl });

const catalogued = () => {
  const db = path.join(home, "share/Velk/korvex.db");
  const counted = spawnSync("/usr/bin/sqlite3", ["-readonly", db, `SELECT COUNT(*) FROM files WHERE path LIKE '${cloud}/%'`]);
  return counted.status === 0 ? Number(String(counted.stdout).trim()) : 0;
};

const browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC", viewport: { width: 1280, height: 1000 } });
  await page.evaluate(() => localStorage.setItem("ask-model", "llama3:8b"));
  assert.equal(await invoke("add_data_source", { path: cloud }), null);
  await until(async () => catalogued(), (n) => n === 3, "the cloud folder's three files are catalogued");

  await page.locator("[data-entry=team]").click();
  const view = page.locator("[data-view-id=team][data-active=true]");
  await view.getByRole("textbox", { name: "Your work email" }).fill("  Ann@Acme.test ");
  await view.getByRole("button", { name: "Find what we have" }).click();
  const ours = view.locator("[data-places=team]");
  const yours = view.locator("[data-places=own]");
  await ours.getByText("The team's").waitFor({ timeout: 30000 });
  await ours.getByText("Gmail").waitFor();
  await ours.getByText("Acme Projects").waitFor();
  await yours.getByText("Your own").waitFor();
  const drive = yours.locator(`[data-place="${cloud}"]`);
  await drive.getByText("Dropbox", { exact: true }).waitFor();
  await drive.getByText(/^Read 3 files · /).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("velk.team.email")), "ann@acme.test");
  assert.ok(published.includes("/.well-known/velk-team.json"), "the team file was fetched");
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, "team-en.png"), fullPage: true });

  // One report, of the team's rows only.
  const teamNames = await ours.locator("[data-place]").evaluateAll((rows) =>
    rows.map((row) => row.querySelector("span.min-w-0 span")?.textContent ?? ""));
  await until(async () => standinLog, (log) => /team map told: \d+ sources/.test(log), "the map is told");
  const maps = await invoke("team_maps_all");
  assert.equal(maps.length, 1);
  assert.deepEqual(maps[0].sources.map((s) => s.name), teamNames);
  assert.ok(!maps[0].sources.some((s) => s.name === "Dropbox"), "the person's own folder is not told");
  assert.equal([...standinLog.matchAll(/team map told: /g)].length, 1, "one report");

  // A question answered here leaves a receipt.
  await page.keyboard.press("Control+K");
  const box = page.getByRole("dialog", { name: "Ask, search, keep a thought, or go anywhere" });
  await box.waitFor();
  let found = false;
  for (let tries = 0; tries < 30 && !found; tries++) {
    await box.getByRole("textbox").fill(tries % 2 ? "zephyrine launch " : "zephyrine launch");
    found = await box.getByRole("option").filter({ hasText: "zephyrine-plan.md" }).first()
      .waitFor({ timeout: 3000 }).then(() => true, () => false);
  }
  assert.ok(found, "the box finds the document");
  await box.getByRole("option").filter({ hasText: "Ask about “zephyrine launch”" }).click();
  const question = page.locator("[data-question]:not([hidden])");
  await question.locator("[data-footer]").getByText(/^The model was given only these \d+ facts/).waitFor({ timeout: 60000 });

  await page.locator("[data-entry=team]").click();
  const receipts = view.locator("[data-receipts]");
  await receipts.getByText("What left this computer").waitFor({ timeout: 30000 });
  await receipts.getByText(/^Nothing left this computer: llama3:8b read \d+ facts? here/).waitFor();
  await receipts.getByText(/zephyrine launch$/).waitFor();
  await page.screenshot({ path: path.join(shots, "team-receipt-en.png"), fullPage: true });

  const chinese = await browser.newContext({ locale: "zh-CN", timezoneId: "UTC", viewport: { width: 1280, height: 1000 } });
  const zh = await chinese.newPage();
  zh.on("pageerror", (e) => problems.push(String(e)));
  await zh.goto(address);
  await zh.locator("[data-entry=team]").click({ timeout: 30000 });
  const zhView = zh.locator("[data-view-id=team][data-active=true]");
  await zhView.getByRole("textbox", { name: "工作邮箱" }).fill("ann@acme.test");
  await zhView.getByRole("button", { name: "查找团队资料" }).click();
  await zhView.locator("[data-places=team]").getByText("团队的").waitFor({ timeout: 30000 });
  await zhView.locator("[data-places=own]").getByText("已读 3 个文件", { exact: false }).waitFor();
  await zhView.locator("[data-receipts]").getByText("离开这台电脑的").waitFor();
  await zh.screenshot({ path: path.join(shots, "team-zh.png"), fullPage: true });

  assert.deepEqual(problems, []);
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`team view: ${teamNames.length} team places told, the own folder read 3 files, one receipt`);
} finally {
  await browser.close();
  https.close();
  for (const c of children) c.kill("SIGKILL");
}
