// Browser checks of the chat list's export row, run by interface_browser.mjs
// with its page helpers: the save dialog with the proposed path and the Zip
// filter, a cancelled dialog leaving nothing behind, each step while the
// export runs, a second click then starting nothing, the outcome with its
// 1000-based size and the path as tooltip, a refusal's own words, and the
// dialog asked from no path where no Downloads folder is known.
// Screenshots in English and Chinese.
import assert from "node:assert/strict";
import path from "node:path";

const PROPOSED = "/home/ann/Downloads/velk-export-2026-03-02.zip";
const CHOSEN = "/home/ann/Downloads/chats";
const DONE = { path: `${CHOSEN}.zip`, bytes: 1234567, chats: 2, messages: 450, media: 3, media_missing: 0 };

export function chatExportChecks({ openPage, calls, dispatch, until, shotDir }) {
  const table = (extra) => ({
    velk_chat_account: { ok: { account_id: "u1", display_name: "Ann", signed_in: true } },
    web_tabs: { ok: { tabs: [], active: null } },
    velk_chat_language: { ok: null },
    update_menu: { ok: null },
    velk_chat_kept: { ok: null },
    velk_chat_list: { ok: [] },
    velk_chat_export_place: { ok: PROPOSED },
    ...extra,
  });
  const exportRow = async (page) => {
    await page.getByRole("tablist").first().waitFor();
    await page.locator("[data-entry=chats]").click();
    const row = page.locator("[data-view-id=chats][data-active=true] [data-chat-export]");
    await row.waitFor();
    return row;
  };

  async function chatExportStepsAndOutcome() {
    const words = {
      "en-US": { action: "Export all chats…", starting: "Starting…", chat: "Chat 1 of 2…", read: "200 messages read…",
        done: `2 chats, 450 messages, 1.2 MB — saved to ${DONE.path}`, shot: "chat-export.png" },
      "zh-CN": { action: "导出全部对话…", starting: "正在开始…", chat: "第 1 个对话，共 2 个…", read: "已读取 200 条消息…",
        done: `2 个对话，450 条消息，1.2 MB — 已保存到 ${DONE.path}`, shot: "chat-export-zh.png" },
    };
    for (const [locale, said] of Object.entries(words)) {
      const { page, context, problems } = await openPage(table({
        "plugin:dialog|save": [{ ok: null }, { ok: CHOSEN }],
        velk_chat_export: { hold: true },
      }), { locale, pausedClock: false });
      const row = await exportRow(page);
      const button = row.getByRole("button", { name: said.action });

      await button.click();
      await until(() => calls(page, "plugin:dialog|save"), (asked) => asked.length === 1, "the save dialog");
      assert.deepEqual((await calls(page, "plugin:dialog|save"))[0],
        { options: { defaultPath: PROPOSED, filters: [{ name: "Zip", extensions: ["zip"] }] } });
      await until(() => button.isEnabled(), Boolean, "a cancelled dialog ends the run");
      assert.equal(await row.getByRole("status").count(), 0, "no outcome after a cancel");
      assert.equal(await row.getByRole("alert").count(), 0, "no error after a cancel");
      assert.deepEqual(await calls(page, "velk_chat_export"), []);

      await button.click();
      await row.getByRole("status").filter({ hasText: said.starting }).waitFor();
      assert.deepEqual(await calls(page, "velk_chat_export"), [{ to: CHOSEN }], "the path as chosen; the core adds .zip");
      await dispatch(page, "velk-chat-export", { stage: "chat", done: 1, of: 2 });
      await row.getByRole("status").filter({ hasText: said.chat }).waitFor();
      await dispatch(page, "velk-chat-export", { stage: "read", done: 200, of: 0 });
      await row.getByRole("status").filter({ hasText: said.read }).waitFor();
      assert.ok(await button.isDisabled());
      await button.dispatchEvent("click");
      assert.equal((await calls(page, "velk_chat_export_place")).length, 2, "a click while running starts nothing");
      if (locale === "en-US") await page.screenshot({ path: path.join(shotDir, "chat-export-running.png") });

      await page.evaluate((done) => window.__release("velk_chat_export", { ok: done }), DONE);
      const outcome = row.getByRole("status");
      await outcome.filter({ hasText: said.done }).waitFor();
      assert.equal(await outcome.innerText(), said.done, "no missing-media sentence when none is missing");
      assert.equal(await outcome.getAttribute("title"), DONE.path);
      await dispatch(page, "velk-chat-export", { stage: "zipping", done: 0, of: 0 });
      await page.waitForTimeout(50);
      assert.equal(await outcome.innerText(), said.done, "steps after the end are not heard");
      assert.ok(await button.isEnabled());
      await page.screenshot({ path: path.join(shotDir, said.shot) });
      assert.deepEqual(problems, []);
      await context.close();
    }
  }

  async function chatExportRefusedAndMissing() {
    const refusal = `${DONE.path} is already there; save it somewhere else`;
    const { page, context, problems } = await openPage(table({
      "plugin:dialog|save": { ok: DONE.path },
      velk_chat_export: [{ ok: { ...DONE, media_missing: 2 } }, { err: refusal }],
    }), { locale: "en-US", pausedClock: false });
    const row = await exportRow(page);
    const button = row.getByRole("button", { name: "Export all chats…" });
    await button.click();
    await row.getByRole("status").filter({ hasText: "(2 pictures or files could not be included)" }).waitFor();
    await button.click();
    await row.getByRole("alert").filter({ hasText: refusal }).waitFor();
    assert.equal(await row.getByRole("alert").innerText(), refusal, "the refusal's own words");
    assert.equal(await row.getByRole("status").count(), 0, "a new run clears the last outcome");
    assert.deepEqual(problems, []);
    await context.close();
  }

  // Without a Downloads folder the dialog is still asked, from no path.
  async function chatExportWithoutAPlace() {
    const { page, context, problems } = await openPage(table({
      velk_chat_export_place: { err: "This computer has no Downloads folder." },
      "plugin:dialog|save": { ok: CHOSEN },
      velk_chat_export: { ok: DONE },
    }), { locale: "en-US", pausedClock: false });
    const row = await exportRow(page);
    await row.getByRole("button", { name: "Export all chats…" }).click();
    await row.getByRole("status").filter({ hasText: DONE.path }).waitFor();
    assert.deepEqual(await calls(page, "plugin:dialog|save"), [{ options: { filters: [{ name: "Zip", extensions: ["zip"] }] } }]);
    assert.deepEqual(await calls(page, "velk_chat_export"), [{ to: CHOSEN }]);
    assert.equal(await row.getByRole("alert").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [chatExportStepsAndOutcome, chatExportRefusedAndMissing, chatExportWithoutAPlace];
}
