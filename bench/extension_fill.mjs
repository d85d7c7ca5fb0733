// The extension's fill round trip against the fill route alone: from the
// popup's request to the page's fields filled (popup -> content script ->
// background -> velk-drusk-host, started by the browser per request -> the
// vault socket -> back), beside `curl --unix-socket` posting the same fill to
// the same socket. Both start one program per request. A developer tool, not
// a test; prints median and p95 of each and their ratio.
//   node bench/extension_fill.mjs <velk-terminal> <velk-account-standin> [rounds]

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { chromiumOrSkip } from "../ui/tests/chromium.mjs";
import { extensionRig } from "../ui/tests/extension_rig.mjs";

const [program, standinProgram, roundsText = "30"] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: extension_fill.mjs <velk-terminal> <velk-account-standin> [rounds]");
const rounds = Number(roundsText);

const chromium = await chromiumOrSkip();
const rig = await extensionRig(chromium, {
  program, standinProgram, prefix: "velk-extension-fill-bench-", stepUpSecs: 300,
  logins: (site) => [{ name: "Example mail", username: "ann@example.com", password: "s3cret-pass-word", urls: [site] }],
});

const stats = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] };
};

try {
  const [{ id }] = await rig.invoke("vault_list");
  const page = await rig.context.newPage();
  await page.goto(`${rig.site}/login`);
  const tab = await rig.tabOf(page);
  const popup = await rig.popupFor(tab);
  const extension = await popup.evaluate(async ([tabId, entry, n]) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      const answer = await chrome.tabs.sendMessage(tabId, { type: "fill", entry }, { frameId: 0 });
      if (!answer?.ok) throw new Error(JSON.stringify(answer));
      times.push(performance.now() - start);
    }
    return times;
  }, [tab, id, rounds]);
  assert.equal(await page.locator("#signin [name=pass]").inputValue(), "s3cret-pass-word");

  const socket = path.join(rig.dataHome, "Velk", "vault.sock");
  const body = JSON.stringify({ id, url: `${rig.site}/login` });
  const direct = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    const answer = execFileSync("curl", ["-sS", "--fail", "--unix-socket", socket, "-H", "content-type: application/json",
      "--data", body, "http://velk-terminal/v1/vault/fill"]).toString();
    direct.push(performance.now() - start);
    assert.ok(answer.includes("s3cret-pass-word"));
  }

  const ours = stats(extension);
  const route = stats(direct);
  console.log(`rounds: ${rounds}`);
  console.log(`extension fill round trip: median ${ours.median.toFixed(1)} ms, p95 ${ours.p95.toFixed(1)} ms`);
  console.log(`curl --unix-socket fill:   median ${route.median.toFixed(1)} ms, p95 ${route.p95.toFixed(1)} ms`);
  console.log(`ratio (extension / curl):  median ${(ours.median / route.median).toFixed(2)}, p95 ${(ours.p95 / route.p95).toFixed(2)}`);
} finally {
  await rig.close();
}
