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
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { insidePrivateNetwork } from "./private_network.mjs";
import { askAbout, catalogued, teamDomain } from "./team_network.mjs";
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
// The organisation's team file, naming a share on the office's file server.
const teamFile = {
  velk_team: 1, name: "Acme", domains: ["acme.test"],
  sources: [{ kind: "share", name: "Acme Projects", at: "smb://office-nas.local/Projects" }],
};
const { published, close } = await teamDomain(work, children, { domain: "acme.test", mx: "aspmx.l.google.com", teamFile });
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

const browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC", viewport: { width: 1280, height: 1000 } });
  await page.evaluate(() => localStorage.setItem("ask-model", "llama3:8b"));
  assert.equal(await invoke("add_data_source", { path: cloud }), null);
  await catalogued(home, cloud, 3);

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
  await askAbout(page, "zephyrine launch", "zephyrine-plan.md");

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
  close();
  for (const c of children) c.kill("SIGKILL");
}
