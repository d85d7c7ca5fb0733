// Browser checks of the contacts view, run by interface_browser.mjs with its
// page helpers: the kept copy shown at once and replaced by a shorter fresh
// list, a refused fresh list after a kept copy, the unreachable text, a
// refused open that stays, an open that switches to the chats, and outside
// names drawn as text only. Screenshots in English and Chinese.
import assert from "node:assert/strict";
import path from "node:path";

const ROWS = [
  { account_id: "a1", name: "zed", handle: "zed", starred: false },
  { account_id: "a2", name: "<b>Bea</b>", handle: "bea_1", starred: true },
  { account_id: "a3", name: "", handle: "", starred: false },
  { account_id: "a4", name: "amy", handle: "", starred: true },
];

export function contactsChecks({ openPage, calls, until, shotDir }) {
  const table = (extra) => ({
    velk_chat_account: { ok: { signed_in: true, id: "u1" } },
    web_tabs: { ok: { tabs: [], active: null } },
    velk_chat_language: { ok: null },
    update_menu: { ok: null },
    ...extra,
  });
  const openContacts = async (page) => {
    await page.getByRole("tablist").waitFor();
    await page.locator("[data-entry=contacts]").click();
    return page.locator("[data-view-id=contacts][data-active=true]");
  };
  const rows = (view) =>
    view.locator("[data-contact]").evaluateAll((buttons) => buttons.map((b) => [b.dataset.contact, b.innerText.replace(/\s+/g, " ").trim()]));

  async function contactsKeptThenFresh() {
    for (const [locale, count, fresh, shot] of [["en-US", "4 people", "1 person", "contacts.png"], ["zh-CN", "4 位联系人", "1 位联系人", "contacts-zh.png"]]) {
      const { page, context, problems } = await openPage(table({
        velk_chat_kept: { ok: ROWS },
        velk_chat_contacts: { hold: true },
        velk_chat_open_with: [{ err: "CODE_NOT_FOUND: no such account" }, { ok: "chat-1" }],
      }), { locale });
      const view = await openContacts(page);
      await view.getByText(count).waitFor();
      assert.deepEqual(await rows(view), [
        ["a2", "< <b>Bea</b> @bea_1 ★"], ["a4", "A amy ★"], ["a3", "?"], ["a1", "Z zed @zed"],
      ], "starred first, by name (punctuation before letters); a row without name or handle is ?");
      assert.equal(await view.locator("b").count(), 0, "an outside name is text, never markup");
      assert.deepEqual((await calls(page, "velk_chat_kept")).filter((args) => args.key === "contacts"), [{ key: "contacts" }]);
      await page.screenshot({ path: path.join(shotDir, shot) });

      await page.evaluate(() => window.__release("velk_chat_contacts", { ok: [{ account_id: "a1", name: "zed", handle: "zed", starred: false }] }));
      await view.getByText(fresh).waitFor();
      assert.deepEqual(await rows(view), [["a1", "Z zed @zed"]], "the fresh list replaces the kept one");

      await view.locator("[data-contact=a1]").click();
      await until(() => calls(page, "velk_chat_open_with"), (list) => list.length === 1, "the chat is asked for");
      await page.clock.runFor(100);
      assert.equal(await view.count(), 1, "a refused open stays in the contacts view");
      await view.locator("[data-contact=a1]").click();
      await page.locator("[data-view-id=chats][data-active=true]").waitFor();
      assert.deepEqual(await calls(page, "velk_chat_open_with"), [{ accountId: "a1" }, { accountId: "a1" }]);
      assert.deepEqual(problems, []);
      await context.close();
    }
  }

  async function contactsRefusedAfterAKeptCopy() {
    const { page, context } = await openPage(table({
      velk_chat_kept: { ok: ROWS.slice(0, 1) },
      velk_chat_contacts: { err: "Can't reach Velk." },
    }), { locale: "en-US" });
    const view = await openContacts(page);
    await until(() => calls(page, "velk_chat_contacts"), (list) => list.length === 1, "the fresh list is asked for");
    await page.clock.runFor(100);
    assert.deepEqual(await rows(view), [["a1", "Z zed @zed"]], "the kept copy stays");
    assert.equal(await view.getByText("Your contacts could not be reached.").count(), 0, "and no message shows");
    await context.close();

    const unreached = await openPage(table({ velk_chat_kept: { ok: null }, velk_chat_contacts: { err: "Can't reach Velk." } }), { locale: "en-US" });
    const empty = await openContacts(unreached.page);
    await empty.getByText("Your contacts could not be reached.").waitFor();
    await unreached.context.close();
  }

  return [contactsKeptThenFresh, contactsRefusedAfterAKeptCopy];
}
