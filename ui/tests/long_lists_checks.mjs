// Browser checks of the long lists, run by interface_browser.mjs with its page
// helpers: thousands of chats, contacts, history lines and devices-chat
// messages draw a screenful of rows, each still read as one of all of them;
// arrow keys walk the selection to the last row, keeping it in view; the
// devices chat merges new messages at its end and the pane opens a search
// hit far back in a long history centred.
import assert from "node:assert/strict";

// Far fewer than any of these lists, more than a tall window's worth with the rows either side.
const DRAWN_AT_MOST = 80;

const CHATS = 2_000;
const chatRow = (i) => ({
  chat_id: `c${i}`, kind: "direct", name: `Person ${i}`, line: `said ${i}`, at_ms: 0, unread: 0, pinned: false, pinned_at_ms: 0,
  muted: false, archived: false, mentioned: false,
});
const CONTACTS = 5_000;
// Out of order, so that the first and last rows are the sorted ones.
const contact = (i) => ({ account_id: `a${i}`, name: `Person ${String((i * 7919) % CONTACTS).padStart(4, "0")}`, handle: "", starred: false });
const LINES = 1_000;
const historyLine = (seq) => ({
  seq, mine: seq % 3 === 0, from: "Bea", text: seq % 5 === 0 ? `line ${seq}\nand a second line` : `line ${seq}`, at_ms: 0,
  notice: false, edited: false, buttons: [], tapped: "", approval: null, attachment: null, quote: null, can_edit: false,
  can_delete: false, reactions: [], can_react: true, names_me: false,
});
const MESSAGES = 5_000;
const FRESH = 200;
const HERE = { device_id: "here", name: "Desk", kind: "computer", current: true, summary: "", last_seen_at_ms: 0, signed_in_at_ms: 0 };
const PHONE = { device_id: "phone", name: "Phone", kind: "phone", current: false, summary: "", last_seen_at_ms: 0, signed_in_at_ms: 0 };
const message = (seq) => ({
  seq, mine: false, from: "Phone", text: `message ${seq}`, at_ms: 0, notice: false, attachment: null, by: "phone", to: "",
});
const range = (from, to, make) => Array.from({ length: to - from + 1 }, (_, i) => make(from + i));

// The focused row's place in its list, and whether it lies inside the area its list scrolls in.
function placeOfFocus() {
  const row = document.activeElement?.closest("[aria-posinset]");
  if (!row) return null;
  let box = row.parentElement;
  while (box && !/(auto|scroll)/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
  const shown = box.getBoundingClientRect();
  const at = row.getBoundingClientRect();
  return { at: Number(row.getAttribute("aria-posinset")), of: Number(row.getAttribute("aria-setsize")),
    inView: at.top >= shown.top - 1 && at.bottom <= shown.bottom + 1 };
}
const focusedRow = (page) => page.evaluate(`(${placeOfFocus})()`);

// In the page: `key` pressed on the focused element until its row is `to`; the first step that is not one row on and in view.
// React draws a keypress's changes in a microtask after it.
async function walkInPage(key, to, placeNow) {
  for (let from = placeNow().at; from !== to;) {
    document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    await Promise.resolve();
    const now = placeNow();
    if (!now || now.at !== from + (key === "ArrowDown" ? 1 : -1) || !now.inView) return { from, now };
    from = now.at;
  }
  return null;
}

export function longListsChecks({ openPage, dispatch, until }) {
  const table = (extra) => ({
    velk_chat_account: { ok: { account_id: "u1", display_name: "Ann", signed_in: true } },
    web_tabs: { ok: { tabs: [], active: null } },
    velk_chat_language: { ok: null },
    update_menu: { ok: null },
    velk_chat_kept: { ok: null },
    ...extra,
  });
  const drawn = (list) => list.locator("[aria-posinset]").count();
  const bounded = async (list, count, what) => {
    const rows = await drawn(list);
    assert.ok(rows > 0 && rows <= DRAWN_AT_MOST, `${what}: ${rows} rows drawn of ${count}`);
    assert.equal(await list.locator("[aria-posinset]").first().getAttribute("aria-setsize"), String(count), `${what} reads as all its rows`);
  };
  // Walks the selection with `key` to row `to`, each step one row on and in view; then one real key press further back and forth.
  const walk = async (page, key, to) => {
    assert.equal(await page.evaluate(`(${walkInPage})(${JSON.stringify(key)}, ${to}, ${placeOfFocus})`), null, `${key} moves one row at a time, in view`);
    const back = key === "ArrowDown" ? "ArrowUp" : "ArrowDown";
    await page.keyboard.press(back);
    await page.keyboard.press(key);
    assert.deepEqual(await focusedRow(page), { ...(await focusedRow(page)), at: to, inView: true });
  };

  async function chatsListOfThousands() {
    const { page, context, problems } = await openPage(table({ velk_chat_list: { ok: range(0, CHATS - 1, chatRow) } }), { locale: "en-US" });
    await page.getByRole("tablist").first().waitFor();
    await page.locator("[data-entry=chats]").click();
    const list = page.locator("[data-view-id=chats][data-active=true] ul[aria-label=Chats]");
    await list.locator("[data-chat=c0]").waitFor();
    await bounded(list, CHATS, "the chats list");

    await list.locator("[data-chat=c0]").focus();
    await walk(page, "ArrowDown", CHATS);
    await bounded(list, CHATS, "walked to its end, the chats list");
    await page.keyboard.press("ArrowDown");
    assert.equal((await focusedRow(page)).at, CHATS, "the last row stays selected");
    await page.keyboard.press("Home");
    assert.deepEqual(await focusedRow(page), { at: 1, of: CHATS, inView: true });
    await page.keyboard.press("End");
    assert.deepEqual(await focusedRow(page), { at: CHATS, of: CHATS, inView: true });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.chat), `c${CHATS - 1}`, "the last chat is the focused button");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function contactsOfThousands() {
    const { page, context, problems } = await openPage(table({ velk_chat_contacts: { ok: range(0, CONTACTS - 1, contact) } }), { locale: "en-US" });
    await page.getByRole("tablist").waitFor();
    await page.locator("[data-entry=contacts]").click();
    const view = page.locator("[data-view-id=contacts][data-active=true]");
    await view.getByText(`${CONTACTS} people`).waitFor();
    await bounded(view, CONTACTS, "the contacts");
    const first = view.locator("[aria-posinset='1'] [data-contact]");
    assert.match(await first.innerText(), /Person 0000/, "sorted by name");
    await first.focus();
    await page.keyboard.press("End");
    assert.deepEqual(await focusedRow(page), { at: CONTACTS, of: CONTACTS, inView: true });
    assert.match(await page.evaluate(() => document.activeElement.innerText), /Person 4999/, "the last name in order");
    await walk(page, "ArrowUp", CONTACTS - 40);
    await bounded(view, CONTACTS, "walked up, the contacts");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function longHistoryAndAFarHit() {
    const hit = { chat_id: "c1", chat_name: "Bea", chat_kind: "direct", seq: 20, who: "Bea", line: "line 20", at_ms: 0 };
    const { page, context, problems } = await openPage(table({
      velk_chat_list: { ok: [chatRow(1)] },
      velk_chat_history: { ok: range(1, LINES, historyLine) },
      velk_chat_search: { ok: { hits: [hit], cursor: "" } },
    }), { locale: "en-US" });
    await page.getByRole("tablist").first().waitFor();
    await page.locator("[data-entry=chats]").click();
    const view = page.locator("[data-view-id=chats][data-active=true]");
    await view.locator("[data-chat=c1]").click();
    const lines = view.locator("[data-pane=c1] [data-lines]");
    await lines.locator(`[data-seq='${LINES}']`).waitFor();
    await until(() => lines.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight), (d) => d <= 1, "opened at the newest line");
    await bounded(lines, LINES, "the history");
    await lines.locator(`[data-seq='${LINES}']`).focus();
    await walk(page, "ArrowUp", LINES - 30);
    await page.keyboard.press("Home");
    assert.deepEqual(await focusedRow(page), { at: 1, of: LINES, inView: true });
    await view.getByRole("button", { name: "Chats" }).click();

    await view.locator("[data-search]").fill("line");
    await view.locator("[data-search]").press("Enter");
    await view.locator("[data-hit='20']").click();
    const found = lines.locator("[data-found]");
    await found.waitFor();
    assert.equal(await found.getAttribute("data-seq"), "20");
    const [at, box] = [await found.boundingBox(), await lines.boundingBox()];
    assert.ok(Math.abs(at.y + at.height / 2 - (box.y + box.height / 2)) < at.height, "the hit far back is centred");
    await bounded(lines, LINES, "at the hit, the history");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function devicesChatOfThousandsMerges() {
    const { page, context, problems } = await openPage(table({
      "velk_chat_kept|devices": { ok: [HERE, PHONE] },
      velk_chat_devices: { ok: [HERE, PHONE] },
      // Home's notes read the history first, then the devices view; the refresh gets the new messages.
      velk_devices_history: [{ ok: range(1, MESSAGES, message) }, { ok: range(1, MESSAGES, message) }, { ok: range(MESSAGES + 1, MESSAGES + FRESH, message) }],
      velk_devices_chat: { ok: "dc" },
      velk_devices_seen: { ok: null },
    }), { locale: "en-US" });
    await page.getByRole("tablist").first().waitFor();
    await page.locator("[data-entry=velk-devices]").click();
    const chat = page.locator("[data-view-id=velk-devices][data-active=true] [data-devices-chat] [role=log]");
    await chat.locator(`[data-message='${MESSAGES}']`).waitFor();
    await bounded(chat, MESSAGES, "the devices chat");
    await dispatch(page, "velk-chat-changed", { chat_id: "dc" });
    await chat.locator(`[data-message='${MESSAGES + FRESH}']`).waitFor();
    await until(() => chat.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight), (d) => d <= 1, "the newest message in view");
    await bounded(chat, MESSAGES + FRESH, "merged, the devices chat");
    await chat.locator(`[data-message='${MESSAGES + FRESH}']`).focus();
    await walk(page, "ArrowUp", MESSAGES + FRESH - 20);
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [chatsListOfThousands, contactsOfThousands, longHistoryAndAFarHit, devicesChatOfThousandsMerges];
}
