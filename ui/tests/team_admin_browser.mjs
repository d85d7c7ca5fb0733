// Team administration in two real applications, served on one account
// stand-in, in headless Chromium, on a network of the test's own: the domain
// has no mail exchanger, so each person links their work address with the
// code the stand-in mails (its log), and publishes a team file. The member's
// question leaves a receipt; the admin (named at the stand-in's start) sees
// both people, the member's receipt, takes the member off after the
// confirming press, sees the address taken off and lets it back.
// Screenshots in English and Chinese.
//   node tests/team_admin_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>
// Exits 77 (skipped) when Chromium, playwright-core or the namespaces are missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { insidePrivateNetwork } from "./private_network.mjs";
import { ended, firstLine, pause, privateHome, signedInPage, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";
import { askAbout, catalogued, teamDomain } from "./team_network.mjs";

insidePrivateNetwork(import.meta.url, "velk-team-admin-network-");
const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, modelProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && modelProgram,
  "usage: team_admin_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>");
mkdirSync(shots, { recursive: true });

const children = [];
const adminHome = privateHome("velk-team-admin-", children);
const memberHome = privateHome("velk-team-member-", children);
const work = path.join(adminHome, "work");
mkdirSync(work);
const teamFile = {
  velk_team: 1, name: "Acme", domains: ["acme.test"],
  sources: [{ kind: "share", name: "Acme Projects", at: "smb://office-nas.local/Projects" }],
};
const domain = await teamDomain(work, children, { domain: "acme.test", teamFile });

const standin = await startAccountStandin(standinProgram, adminHome, children, ["--team-admin", "boss@acme.test"]);
let standinLog = "";
standin.child.stderr.on("data", (chunk) => (standinLog += chunk));
const model = spawn(modelProgram, [path.join(memberHome, "model-requests.jsonl")], { stdio: ["ignore", "pipe", "inherit"], env: { PATH: "/usr/bin:/bin" } });
children.push(model);
const modelUrl = await firstLine(model, "velk-model-standin");
const bus = { DBUS_SYSTEM_BUS_ADDRESS: process.env.DBUS_SYSTEM_BUS_ADDRESS };
const admin = await startServedTerminal(program, adminHome, standin.hosts, children, bus);
const member = await startServedTerminal(program, memberHome, standin.hosts, children, { ...bus, VELK_LOCAL_MODEL_SERVER: modelUrl });

// The latest work code the stand-in logged for the masked address.
async function workCode(masked) {
  for (let tries = 0; tries < 300; tries++) {
    const found = [...standinLog.matchAll(/Work code for ([^:]+): (\d{6})/g)].filter((m) => m[1] === masked).at(-1);
    if (found) return found[2];
    await pause(100);
  }
  throw new Error(`no work code for ${masked} in the stand-in's log:\n${standinLog}`);
}

// The team view with the address typed and linked through its work row.
async function linkedTeamView(page, email) {
  await page.locator("[data-entry=team]").click();
  const view = page.locator("[data-view-id=team][data-active=true]");
  await view.getByRole("textbox", { name: "Your work email" }).fill(email);
  await view.getByRole("button", { name: "Find what we have" }).click();
  const row = view.locator("[data-work-sign-in]");
  await row.getByRole("button", { name: "Continue with your work account" }).click();
  await row.getByText("We mailed a code to your work email. Type it here.").waitFor({ timeout: 30000 });
  await row.getByRole("textbox", { name: "Code" }).fill(await workCode(`${email[0]}•••@acme.test`));
  await row.getByRole("button", { name: "Continue with your work account" }).click();
  await view.getByText(`Signed in with ${email}`).waitFor({ timeout: 30000 });
  return view;
}

const context = { timezoneId: "UTC", viewport: { width: 1280, height: 1000 } };
const browser = await chromium.launch();
try {
  // The member links, and a question answered on their computer leaves a receipt for the team.
  const ann = await signedInPage(browser, member.address, standin.codeFromLog, context, "+447700900124");
  await ann.page.evaluate(() => localStorage.setItem("ask-model", "llama3:8b"));
  const cloud = path.join(memberHome, "Dropbox");
  mkdirSync(cloud);
  writeFileSync(path.join(cloud, "zephyrine-plan.md"), "# Zephyrine plan\n\nzephyrine plan: the launch is on 12 May\n");
  assert.equal(await ann.invoke("add_data_source", { path: cloud }), null);
  await catalogued(memberHome, cloud, 1);
  await linkedTeamView(ann.page, "ann@acme.test");
  // The team map's fetch runs beside the sign-in and can end after it.
  for (let tries = 0; tries < 300 && !domain.published.includes("/.well-known/velk-team.json"); tries++) await pause(100);
  assert.ok(domain.published.includes("/.well-known/velk-team.json"), "the team file was fetched");
  await askAbout(ann.page, "zephyrine launch", "zephyrine-plan.md");

  // The admin sees both, the member's receipt among the team's.
  const boss = await signedInPage(browser, admin.address, standin.codeFromLog, context);
  const view = await linkedTeamView(boss.page, "boss@acme.test");
  const people = view.getByRole("listitem").filter({ has: boss.page.getByRole("button", { name: /^Take off/ }) });
  await people.getByText("ann@acme.test").first().waitFor({ timeout: 30000 });
  await view.getByText("People on Velk").waitFor();
  await view.getByText(/ · you · admin$/).waitFor();
  const teamReceipts = view.locator("[data-team-receipts]");
  await teamReceipts.getByText("What left the team's computers").waitFor({ timeout: 30000 });
  await teamReceipts.getByText(/^Nothing left this computer: llama3:8b read \d+ facts? here/).waitFor();
  await teamReceipts.getByText(/^ann@acme\.test · /).waitFor();
  await boss.page.screenshot({ path: path.join(shots, "team-admin-en.png"), fullPage: true });

  const chinese = await browser.newContext({ ...context, locale: "zh-CN" });
  const zh = await chinese.newPage();
  zh.on("pageerror", (e) => boss.problems.push(String(e)));
  await zh.goto(admin.address);
  await zh.locator("[data-entry=team]").click({ timeout: 30000 });
  const zhView = zh.locator("[data-view-id=team][data-active=true]");
  await zhView.getByText("团队成员").waitFor({ timeout: 30000 });
  await zhView.getByText(/ · 你 · 管理员$/).waitFor();
  await zhView.locator("[data-team-receipts]").getByText("离开团队电脑的").waitFor({ timeout: 30000 });
  await zh.screenshot({ path: path.join(shots, "team-admin-zh.png"), fullPage: true });

  // Taken off after the confirming press; the overview lists the address and lets it back.
  await people.getByRole("button", { name: "Take off the team" }).click();
  await people.getByRole("button", { name: "Take off — they left" }).click();
  await people.waitFor({ state: "detached" });
  assert.match(await ann.invoke("team_members").then(() => "listed", (e) => String(e)), /\bwork:none\b/);
  await boss.page.reload();
  await boss.page.locator("[data-entry=team]").click({ timeout: 30000 });
  const overview = view.locator("[data-team-overview]");
  await overview.getByText("Taken off the team — they stay off until let back").waitFor({ timeout: 30000 });
  const gone = overview.getByRole("listitem").filter({ hasText: "ann@acme.test" });
  await gone.getByRole("button", { name: "Let back" }).waitFor();
  await boss.page.screenshot({ path: path.join(shots, "team-admin-taken-off-en.png"), fullPage: true });

  await zh.reload();
  await zh.locator("[data-entry=team]").click({ timeout: 30000 });
  await zhView.getByText("已移出团队——在放回之前不能回到团队").waitFor({ timeout: 30000 });
  await zh.screenshot({ path: path.join(shots, "team-admin-taken-off-zh.png"), fullPage: true });

  await gone.getByRole("button", { name: "Let back" }).click();
  await gone.waitFor({ state: "detached" });
  assert.deepEqual(await boss.invoke("team_taken_off"), []);

  assert.deepEqual([...ann.problems, ...boss.problems], []);
  for (const { terminal } of [admin, member]) {
    terminal.kill("SIGTERM");
    await ended(terminal);
  }
  console.log("team administration: both listed, the member's receipt shown, taken off and let back");
} finally {
  await browser.close();
  domain.close();
  for (const c of children) c.kill("SIGKILL");
}
