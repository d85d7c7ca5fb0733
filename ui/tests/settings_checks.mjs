// Browser checks of the settings view and the About dialog, run by
// interface_browser.mjs with its page helpers, in English: saving the name,
// an offered update installed and relaunched, a deletion refused and retried
// with the same key, a crash report sent, and the About dialog's closing.
import assert from "node:assert/strict";
import path from "node:path";

const FINGERPRINT = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const REPORTS = [
  { file: "crash-1.txt", at_ms: Date.UTC(2026, 2, 1, 8), text: "signal 11\n  at korvex::scanner" },
  { file: "crash-2.txt", at_ms: Date.UTC(2026, 2, 1, 9), text: "signal 6" },
];
const REFUSAL = "deleting an account is not available in this build yet";

export function settingsChecks({ openPage, calls, request, until, shotDir }) {
  async function settingsView() {
    const { page, context, problems } = await openPage({
      velk_chat_account: { ok: { signed_in: true, id: "u1" } },
      web_tabs: { ok: { tabs: [], active: null } },
      layer_hide: { ok: null },
      get_local_identity: { ok: { alias: "Studio", fingerprint: FINGERPRINT } },
      set_local_identity_alias: { ok: { alias: "Attic", fingerprint: FINGERPRINT } },
      "plugin:app|version": { ok: "1.0.8" },
      "plugin:updater|check": { ok: { version: "1.0.9", body: "Faster search.\nFewer stops." } },
      "plugin:updater|download_and_install": { hold: true },
      velk_relaunch: { ok: null },
      velk_account_delete: [{ err: REFUSAL }, { ok: null }],
      crash_reports: [{ ok: REPORTS }, { ok: REPORTS.slice(1) }],
      crash_report_send: { ok: null },
    }, { locale: "en-US" });
    await page.getByRole("tablist").waitFor();
    assert.deepEqual(await calls(page, "plugin:updater|check"), [], "no check while the view is hidden");
    await page.locator("[data-entry=settings]").click();
    const view = page.locator("[data-view-id=settings][data-active=true]");
    await view.getByRole("heading", { name: "This computer", exact: true }).waitFor();

    const field = view.getByRole("textbox", { name: "This computer's name" });
    const save = view.getByRole("button", { name: "Save" });
    assert.equal(await field.inputValue(), "Studio");
    assert.ok(await save.isDisabled(), "the stored name cannot be saved again");
    await field.fill(" Studio  ");
    assert.ok(await save.isDisabled(), "nor with other spaces around it");
    await field.fill("Attic");
    await save.click();
    await view.getByText("Device alias saved.").waitFor();
    assert.deepEqual(await calls(page, "set_local_identity_alias"), [{ alias: "Attic" }]);
    await view.getByText(FINGERPRINT).waitFor();

    await view.getByText("This computer runs Velk Terminal 1.0.8.").waitFor();
    await view.getByText("Velk Terminal 1.0.9 is ready.").waitFor();
    assert.equal(await view.locator("[data-notes]").innerText(), "Faster search.\nFewer stops.");
    await page.screenshot({ path: path.join(shotDir, "settings.png") });
    await view.getByRole("button", { name: "Update and relaunch" }).click();
    await view.getByText("Installing…").waitFor();
    assert.deepEqual(await calls(page, "velk_relaunch"), [], "no relaunch before the install is done");
    await page.evaluate(() => window.__release("plugin:updater|download_and_install", { ok: null }));
    await until(() => calls(page, "velk_relaunch"), (list) => list.length === 1, "the relaunch follows the install");
    assert.equal(await view.getByRole("button", { name: "Update and relaunch" }).count(), 0);

    const number = view.getByRole("textbox", { name: "Your number, to confirm" });
    const remove = view.locator("[data-delete-account]");
    assert.ok(await remove.isDisabled(), "no number, no deletion");
    await number.fill("+86 138 0013 8000");
    await remove.click();
    await until(() => remove.innerText(), (label) => label === "Delete now — this can't be undone", "the first press arms");
    assert.deepEqual(await calls(page, "velk_account_delete"), [], "the first press sends nothing");
    await number.fill("+86 138 0013 8001");
    await until(() => remove.innerText(), (label) => label === "Delete account", "a changed number disarms");
    await view.getByLabel("Two-step password, if you set one").fill("two step");
    await remove.click();
    await remove.click();
    await view.getByText(REFUSAL).waitFor();
    assert.equal(await remove.innerText(), "Delete account", "a refusal disarms");
    await remove.click();
    await remove.click();
    await until(() => calls(page, "velk_account_delete"), (list) => list.length === 2, "the retry is sent");
    const [first, retry] = await calls(page, "velk_account_delete");
    assert.deepEqual(first, { number: "+86 138 0013 8001", password: "two step", key: first.key });
    assert.match(first.key, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(retry.key, first.key, "a retry keeps the key");
    await until(() => remove.isDisabled(), (disabled) => disabled, "a deleted account's button stays disabled");

    const crash = view.locator("[data-crash='crash-1.txt']");
    await crash.getByText("Show the report").click();
    await crash.getByText("at korvex::scanner").waitFor();
    await crash.getByRole("button", { name: "Send to the Velk team" }).click();
    await view.getByText("Sent. Thank you.").waitFor();
    await until(() => view.locator("[data-crash]").count(), (count) => count === 1, "the sent report leaves the list");
    assert.deepEqual(await calls(page, "crash_report_send"), [{ file: "crash-1.txt" }]);
    await view.locator("[data-crash]").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shotDir, "settings-after.png") });
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function aboutDialog() {
    const { page, context, problems } = await openPage({
      velk_chat_account: { ok: { signed_in: true, id: "u1" } },
      web_tabs: { ok: { tabs: [], active: null } },
      layer_hide: { ok: null },
    }, { locale: "en-US" });
    await page.getByRole("tablist").waitFor();
    const about = page.getByRole("dialog", { name: "About Velk" });
    const closed = (what) => until(() => about.count(), (count) => count === 0, what);
    for (const close of [
      () => page.locator("[data-about-layer]").click({ position: { x: 5, y: 5 } }),
      () => about.getByRole("button", { name: "Close" }).first().click(),
      () => about.getByRole("button", { name: "Close" }).last().click(),
    ]) {
      await request(page, "show:about");
      await about.waitFor();
      await about.getByText("Your private local search app").click();
      await page.clock.runFor(50);
      assert.equal(await about.count(), 1, "a click inside the card keeps it open");
      await close();
      await closed("the layer, the × and Close each close it");
    }
    await request(page, "show:about");
    assert.equal(await about.getByRole("link", { name: "hello@quillmarsh.example" }).getAttribute("href"), "mailto:hello@quillmarsh.example");
    await page.screenshot({ path: path.join(shotDir, "about.png") });
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [settingsView, aboutDialog];
}
