// Browser checks of the chats view, run by interface_browser.mjs with its page
// helpers: the kept list at once, a slower answer of an older load dropped,
// filters, badges, typing marks and outside names drawn as text only; worded
// refusals; both outcomes of signing out and a refused one; the own chat
// opened in the thoughts view. Screenshots in English and Chinese.
import assert from "node:assert/strict";
import path from "node:path";

const row = (chat_id, kind, name, extra = {}) => ({
  chat_id, kind, name, line: `${name} said hi`, at_ms: 0, unread: 0, pinned: false, pinned_at_ms: 0,
  muted: false, archived: false, mentioned: false, ...extra,
});
const KEPT = [row("me", "self", "Notes to myself"), row("c1", "direct", "<b>Bea</b>", { unread: 120 })];
const FRESH = [
  ...KEPT,
  row("g1", "group", "Boat club", { pinned: true, mentioned: true, unread: 2 }),
  row("b1", "bot", "Helper", { muted: true }),
  row("old", "direct", "Old friend", { archived: true }),
];

export function chatsChecks({ openPage, calls, dispatch, until, shotDir }) {
  const table = (extra) => ({
    velk_chat_account: { ok: { account_id: "u1", display_name: "Ann", signed_in: true } },
    web_tabs: { ok: { tabs: [], active: null } },
    velk_chat_language: { ok: null },
    update_menu: { ok: null },
    ...extra,
  });
  const openChats = async (page) => {
    await page.getByRole("tablist").first().waitFor();
    await page.locator("[data-entry=chats]").click();
    return page.locator("[data-view-id=chats][data-active=true]");
  };
  const listed = (view) =>
    view.locator("[data-chat]").evaluateAll((rows) => rows.map((r) => [r.dataset.chat, r.innerText.replace(/\s+/g, " ").trim()]));

  async function chatsListAndLiveMarks() {
    for (const [locale, shot, typing] of [["en-US", "chats.png", "typing…"], ["zh-CN", "chats-zh.png", "正在输入…"]]) {
      const { page, context, problems } = await openPage(table({
        velk_chat_kept: { ok: KEPT },
        velk_chat_list: [{ hold: true }, { ok: FRESH }],
      }), { locale });
      const view = await openChats(page);
      await view.locator("[data-chat=c1]").waitFor();
      assert.deepEqual(await listed(view), [["c1", "<b>Bea</b> <b>Bea</b> said hi 99+"]], "the kept copy, the own chat left out");
      assert.equal(await view.locator("b").count(), 0, "an outside name is text, never markup");

      // A change asks for a newer load; the older, slower answer is dropped.
      await dispatch(page, "velk-chat-changed", { chat_id: null });
      await view.locator("[data-chat=g1]").waitFor();
      await page.evaluate((rows) => window.__release("velk_chat_list", { ok: rows }), [KEPT[0]]);
      await page.clock.runFor(50);
      assert.deepEqual((await listed(view)).map(([id]) => id), ["c1", "g1", "b1"], "the received order, archived left out");
      await view.locator("[data-filter=archived]").click();
      assert.deepEqual((await listed(view)).map(([id]) => id), ["old"]);
      await view.locator("[data-filter=bots]").click();
      assert.match((await listed(view))[0][1], /BOT/);
      await view.locator("[data-filter=all]").click();

      await dispatch(page, "velk-chat-typing", { chat_id: "c1", member_id: "x" });
      await view.locator("[data-chat=c1] [data-line]").getByText(typing).waitFor();
      await page.clock.runFor(3000);
      await dispatch(page, "velk-chat-typing", { chat_id: "c1", member_id: "x" });
      await page.clock.runFor(2100);
      assert.equal(await view.locator("[data-chat=c1] [data-line]").innerText(), typing, "renewed, the first timer does not end it");
      await page.clock.runFor(3000);
      assert.equal(await view.locator("[data-chat=c1] [data-line]").innerText(), "<b>Bea</b> said hi");
      await page.screenshot({ path: path.join(shotDir, shot) });
      assert.deepEqual(problems, []);
      await context.close();
    }
  }

  async function chatsRefusalsAndSignOut() {
    const { page, context, problems } = await openPage(table({
      velk_chat_kept: { ok: null },
      velk_chat_list: [{ err: "CODE_UNAVAILABLE: the service could not do that just now" }, { ok: FRESH }],
      velk_chat_search: { err: "CODE_INVALID: a search needs words" },
      velk_chat_sign_out: [
        { err: "the data folder could not be read" },
        { ok: { was_signed_in: true, told_server: false } },
      ],
    }), { locale: "en-US" });
    const view = await openChats(page);
    await view.getByRole("alert").getByText("The service could not do that just now.").waitFor();
    await view.getByText("Try again").click();
    await view.locator("[data-chat=g1]").waitFor();
    assert.equal(await view.getByRole("alert").count(), 0, "a list that came clears its error");

    await view.locator("[data-search]").fill("keel");
    await view.locator("[data-search]").press("Enter");
    await view.getByRole("alert").getByText("A search needs words.").waitFor();

    await view.locator("[data-sign-out]").click();
    await view.locator("[data-notice]").getByText("The data folder could not be read.").waitFor();
    assert.equal(await view.locator("[data-sign-out]").count(), 1, "a refused sign-out leaves the person signed in");
    assert.equal(await view.locator("[data-sign-out]").innerText(), "Sign out of this computer");
    await view.locator("[data-sign-out]").click();
    await view.locator("[data-notice]").getByText(
      "Signed out here, but Velk could not be reached to end the session. Remove this computer under Devices on your phone.").waitFor();
    assert.deepEqual(problems, []);
    await context.close();

    const told = await openPage(table({
      velk_chat_kept: { ok: null }, velk_chat_list: { ok: FRESH },
      velk_chat_sign_out: { ok: { was_signed_in: true, told_server: true } },
    }), { locale: "en-US" });
    const toldView = await openChats(told.page);
    await toldView.locator("[data-sign-out]").click();
    await until(() => calls(told.page, "velk_chat_sign_out"), (list) => list.length === 1, "signed out");
    await told.page.clock.runFor(50);
    assert.equal(await toldView.locator("[data-notice]").count(), 0, "a told service leaves no notice");
    await told.context.close();
  }

  async function chatsFixedOnTheOwnChat() {
    const { page, context, problems } = await openPage(table({
      velk_chat_kept: { ok: null }, velk_chat_list: { ok: FRESH }, thoughts_keep: { ok: null },
      board_kept: { ok: { stories: [], composing: false, behind: false } },
    }), { locale: "en-US" });
    const board = page.locator("[data-view-id=home][data-active=true] [data-thoughts-board]");
    await board.getByRole("button", { name: /^✎ Thoughts/ }).click();
    const view = page.locator("[data-view-id=thoughts][data-active=true]");
    await view.locator("[data-open-chat=me]").getByText("Notes to myself").waitFor();
    assert.equal(await view.locator("[data-open-chat=me]").getByText("Chats").count(), 0, "no way out of a fixed chat");
    assert.equal(await view.locator("[data-search]").count(), 0);
    assert.equal((await calls(page, "thoughts_keep")).length, 2, "the view's showing keeps, beside home's lately list");
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [chatsListAndLiveMarks, chatsRefusalsAndSignOut, chatsFixedOnTheOwnChat];
}
