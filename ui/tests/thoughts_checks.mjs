// Browser checks of home's thoughts board, run by interface_browser.mjs with
// its page helpers and a paused clock: the kept board's first six open
// stories and the "more" button, a story opened from elsewhere with what
// this computer holds about it, a kept thought that lands in a story after
// the board stopped composing, one kept while the account is away, and the
// thoughts view finding them by the trimmed query.
import assert from "node:assert/strict";
import path from "node:path";

const story = (n, extra = {}) => ({
  id: `s${n}`, title: `Story ${n}`, status: `status ${n}`, actions: [], next: "", due: "", thoughts: 1, days: [],
  sources: [], done: false, newest: n, ...extra,
});
const BOAT = story(7, {
  title: "Boat repairs", due: "Fri", thoughts: 2, sources: ["41"], next: "book the slipway",
  actions: [{ text: "buy paint", done: true }, { text: "sand the keel", done: false }],
  days: [{ day: "Mon", text: "asked the yard" }],
});
const BOARD = { stories: [story(0, { done: true }), ...[1, 2, 3, 4, 5, 6].map((n) => story(n)), BOAT], composing: false, behind: false };

export function thoughtsChecks({ openPage, calls, request, until, shotDir }) {
  const table = (extra = {}) => ({
    velk_chat_account: { ok: { signed_in: true, id: "u1" } },
    web_tabs: { ok: { tabs: [], active: null } },
    board_kept: { ok: BOARD },
    thoughts_lately: { ok: [{ at_ms: new Date("2026-03-01T10:00:00Z").getTime(), title: "sand it first", open: "41" }] },
    ask: { ok: { facts: [{ path: "/home/ann/boat/quote.pdf", name: "quote.pdf", why: ["words"] }, { path: "/x", name: "maybe.pdf", maybe: true }] } },
    searches_list: { ok: [{ id: "k1", question: "boat insurance", at_ms: 1, updated_ms: 1, story: { turns: [{ facts: [{ name: "a" }] }] } },
      { id: "k2", question: "the tax form", at_ms: 1, updated_ms: 1, story: { turns: [] } }] },
    ...extra,
  });

  async function storiesOnTheBoard() {
    const { page, context, problems } = await openPage(table(), { locale: "en-US", timezoneId: "UTC" });
    const board = page.locator("[data-view-id=home][data-active=true] [data-thoughts-board]");
    await board.getByText("Story 6").waitFor();
    assert.equal(await board.locator("#story-s7, #story-s0").count(), 0, "six open stories show, the done one never");
    await board.getByText("sand it first").waitFor();
    await board.getByRole("button", { name: "1 more" }).click();
    await board.getByText("by Fri · from 2 thoughts").waitFor();
    await board.getByRole("button", { name: "Fewer" }).click();

    await board.getByRole("button", { name: "Went into “Boat repairs”. Open it." }).click();
    const card = board.locator("#story-s7");
    await card.getByText("○ sand the keel").waitFor();
    await card.getByText("Next: book the slipway").waitFor();
    await card.getByText("Mon · asked the yard").waitFor();
    const nearby = card.locator("[data-story-nearby]");
    await nearby.getByText("On this computer").waitFor();
    await nearby.getByText("quote.pdf").waitFor();
    await nearby.getByText("Searched “boat insurance”").waitFor();
    assert.equal(await nearby.getByText("maybe.pdf").count(), 0, "a maybe is not listed");
    assert.equal(await nearby.getByText(/tax form/).count(), 0, "a search sharing no term is not listed");
    assert.deepEqual(await calls(page, "ask"), [{ question: "Boat repairs" }]);
    assert.deepEqual(await calls(page, "thoughts_keep"), [{}], "the copy is brought up to date beside the lately list");
    await card.screenshot({ path: path.join(shotDir, "thoughts-story.png") });

    await card.getByRole("button", { name: /Boat repairs/ }).click();
    await request(page, "velk-open-story", { id: "s7" });
    await card.getByText("○ sand the keel").waitFor();
    assert.deepEqual(await calls(page, "ask"), [{ question: "Boat repairs" }], "a story is looked up once");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function keepingThoughts() {
    const { page, context, problems } = await openPage(table({
      board_kept: { err: "command board_kept is not available in this build yet" },
      thoughts_lately: { ok: [] },
      thought_keep: [{ ok: { sent: true } }, { ok: { sent: false } }],
      board_get: [{ ok: { board: { stories: [], composing: false } } },
        { ok: { board: { stories: [BOAT], composing: true }, landed: [] } },
        { ok: { board: { stories: [BOAT], composing: false }, landed: ["Boat repairs", "Sea"] } }],
    }), { locale: "en-US", timezoneId: "UTC" });
    const board = page.locator("[data-view-id=home][data-active=true] [data-thoughts-board]");
    const field = board.getByRole("textbox", { name: "What's on your mind? Throw it in." });
    await until(() => calls(page, "board_get"), (list) => list.length === 1, "the board is asked for");
    await field.fill("  sand the keel\u00a0");
    await field.press("Enter");
    await board.getByText("Kept. Velk is reading it…").waitFor();
    assert.deepEqual(await calls(page, "thought_keep"), [{ text: "sand the keel", cameFrom: "" }]);
    assert.equal(await field.inputValue(), "");
    await board.getByText("Sending…").waitFor();
    await until(() => calls(page, "board_get"), (list) => list.length === 2, "the board is asked again at once");
    await page.clock.runFor(3000);
    await board.getByText("Went into 「Boat repairs」「Sea」").waitFor();
    assert.equal((await calls(page, "board_get")).length, 3);

    await field.fill("call the yard");
    await board.getByRole("button", { name: "Keep it" }).click();
    await board.getByText("Kept on this computer — it goes to Thoughts when Velk can reach your account").waitFor();
    await page.clock.runFor(9000);
    assert.equal((await calls(page, "board_get")).length, 3, "a thought still waiting does not refresh the board");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function findingThoughts() {
    const { page, context, problems } = await openPage(table({
      thoughts_found: { ok: [{ title: "sand the keel", open: "41", at_ms: new Date("2026-03-02T08:15:00Z").getTime() }] },
    }), { locale: "en-US", timezoneId: "UTC" });
    const board = page.locator("[data-view-id=home][data-active=true] [data-thoughts-board]");
    await board.getByRole("button", { name: /^✎ Thoughts/ }).click();
    const view = page.locator("[data-view-id=thoughts][data-active=true]");
    const find = view.getByRole("searchbox", { name: "Find a thought" });
    await find.fill("   ");
    await find.fill("  Keel ");
    await view.getByText("sand the keel").waitFor();
    await view.getByText("08:15 AM").waitFor();
    assert.deepEqual(await calls(page, "thoughts_found"), [{ query: "Keel" }], "trimmed, and never blank");
    assert.equal((await calls(page, "thoughts_keep")).length, 2, "the view's showing keeps, beside home's lately list");
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [storiesOnTheBoard, keepingThoughts, findingThoughts];
}
