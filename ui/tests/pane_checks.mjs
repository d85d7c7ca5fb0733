// Browser checks of the conversation pane, run by interface_browser.mjs with
// its page helpers and a paused clock: a send pending then sent, a refused one
// resent under the same id; the typing throttle; stickiness to the bottom,
// paging back and the found message; a tapped answer already listed and a
// refused reaction; the members panel and mention suggestions; an approval
// through the master-password card; the path prompt standing in for the file
// chooser, and saving; a refused history and answers for a closed chat.
// Screenshots in English and Chinese.
import assert from "node:assert/strict";
import path from "node:path";

const row = (chat_id, kind, name, extra = {}) => ({
  chat_id, kind, name, line: "", at_ms: 0, unread: 0, pinned: false, muted: false, archived: false, mentioned: false, ...extra,
});
const ROWS = [row("c1", "direct", "Bea"), row("g1", "group", "Boat club"), row("b1", "bot", "Helper")];
const line = (seq, extra = {}) => ({
  seq, mine: false, from: "Bea", text: `line ${seq}`, at_ms: 0, notice: false, edited: false, buttons: [], tapped: "",
  approval: null, attachment: null, quote: null, can_edit: false, can_delete: false, reactions: [], can_react: true,
  names_me: false, ...extra,
});
const lines = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => line(from + i));

export function paneChecks({ openPage, calls, dispatch, until, shotDir }) {
  const table = (extra) => ({
    velk_chat_account: { ok: { account_id: "u1", display_name: "Ann", signed_in: true } },
    web_tabs: { ok: { tabs: [], active: null } },
    velk_chat_language: { ok: null },
    update_menu: { ok: null },
    velk_chat_kept: { ok: null },
    velk_chat_list: { ok: ROWS },
    velk_chat_typing: { ok: null },
    ...extra,
  });
  const openChat = async (page, chatId) => {
    await page.getByRole("tablist").first().waitFor();
    await page.locator("[data-entry=chats]").click();
    const view = page.locator("[data-view-id=chats][data-active=true]");
    await view.locator(`[data-chat=${chatId}]`).click();
    const pane = view.locator(`[data-pane=${chatId}]`);
    await pane.waitFor();
    return pane;
  };
  const seqs = (pane) => pane.locator("[data-lines] > [data-seq]").evaluateAll((all) => all.map((b) => Number(b.dataset.seq)));

  async function paneSendsResendsAndThrottlesTyping() {
    const { page, context, problems } = await openPage(table({
      velk_chat_history: { ok: [line(1, { text: "hello <b>Ann</b>" })] },
      velk_chat_send: [{ hold: true }],
    }), { locale: "en-US" });
    const pane = await openChat(page, "c1");
    await pane.getByText("hello <b>Ann</b>").waitFor();
    assert.equal(await pane.locator("b").count(), 0, "a message is text, never markup");
    const box = pane.getByLabel("Message");

    // Typing: one notice per 4 s, none for blank text.
    await box.fill("   ");
    await box.fill("h");
    await box.fill("hi");
    await page.clock.runFor(3999);
    await box.fill("hi ");
    assert.equal((await calls(page, "velk_chat_typing")).length, 1, "one notice within 4 s");
    await page.clock.runFor(1);
    await box.fill("hi t");
    assert.deepEqual(await calls(page, "velk_chat_typing"), [{ chatId: "c1" }, { chatId: "c1" }]);

    await box.fill("the keel");
    await box.press("Enter");
    await pane.locator("[data-pending]").getByText("Sending…").waitFor();
    assert.equal(await box.inputValue(), "", "the composer empties at once");
    const [first] = await calls(page, "velk_chat_send");
    assert.equal(first.text, "the keel");
    assert.match(first.clientMsgId, /^[0-9a-f-]{36}$/);
    await page.evaluate((sent) => window.__release("velk_chat_send", { ok: sent }), line(2, { mine: true, text: "the keel" }));
    await pane.locator("[data-seq='2']").waitFor();
    assert.equal(await pane.locator("[data-pending]").count(), 0);

    // Refused, then sent again under the same id.
    await page.evaluate(() => (window.__answers.velk_chat_send = [{ err: "the connection closed" }, { ok: null }]));
    await box.fill("the mast");
    await pane.locator("[data-send]").click();
    await pane.locator("[data-resend]").getByText("Not sent — send again").waitFor();
    await page.evaluate((sent) => (window.__answers.velk_chat_send = [{ ok: sent }]), line(3, { mine: true, text: "the mast" }));
    await pane.locator("[data-resend]").click();
    await pane.locator("[data-seq='3']").waitFor();
    const sends = await calls(page, "velk_chat_send");
    assert.equal(sends.length, 3);
    assert.equal(sends[2].clientMsgId, sends[1].clientMsgId, "a resend keeps its id");
    assert.notEqual(sends[1].clientMsgId, sends[0].clientMsgId);
    assert.equal(await pane.locator("[data-pending]").count(), 0);

    // Editing sends no typing notice.
    await page.clock.runFor(5000);
    await page.evaluate((shown) => (window.__answers.velk_chat_history = { ok: shown }),
      [line(1), line(2, { mine: true, can_edit: true, text: "the keel" })]);
    await dispatch(page, "velk-chat-changed", { chat_id: "c1" });
    await pane.locator("[data-seq='2']").getByRole("button", { name: "Edit" }).click();
    assert.equal(await box.inputValue(), "the keel");
    await pane.locator("[data-banner]").getByText("Editing your message").waitFor();
    await box.fill("the keel, sanded");
    assert.equal((await calls(page, "velk_chat_typing")).length, 2, "no notice while editing");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function paneScrollsPagesBackAndFindsTheMessage() {
    const { page, context, problems } = await openPage(table({
      velk_chat_history: [{ ok: lines(51, 110) }, { ok: lines(1, 110) }],
      velk_chat_search: { ok: { hits: [{ chat_id: "c1", chat_name: "Bea", chat_kind: "direct", seq: 20, who: "Bea", line: "line 20", at_ms: 0 }], cursor: "" } },
    }), { locale: "en-US" });
    await page.getByRole("tablist").first().waitFor();
    await page.locator("[data-entry=chats]").click();
    const view = page.locator("[data-view-id=chats][data-active=true]");
    await view.locator("[data-search]").fill("line");
    await view.locator("[data-search]").press("Enter");
    await view.locator("[data-hit='20']").click();
    const pane = view.locator("[data-pane=c1]");
    // Opened at its top for the note and the way back: the first of all 60 lines is drawn.
    await pane.locator("[data-seq='51'][aria-setsize='60']").waitFor();
    await pane.getByText("The message found is further back — use Earlier messages.").waitFor();
    await pane.getByRole("button", { name: "Earlier messages" }).click();
    // Line 20 drawn as the 20th of 110: the lines from 1 arrived.
    await pane.locator("[data-seq='20'][aria-posinset='20'][aria-setsize='110']").waitFor();
    const asked = await calls(page, "velk_chat_history");
    assert.deepEqual(asked.map((a) => a.since), [undefined, 1], "from the first shown line less 50, at least 1");
    assert.equal(await pane.locator("[data-found]").getAttribute("data-seq"), "20");
    assert.equal(await pane.locator("[data-further]").count(), 0);
    const found = await pane.locator("[data-found]").boundingBox();
    const list = await pane.locator("[data-lines]").boundingBox();
    assert.ok(Math.abs(found.y + found.height / 2 - (list.y + list.height / 2)) < found.height, "the found message is centred");
    await pane.locator("[data-earlier]").waitFor({ state: "visible" });
    await pane.locator("[data-earlier]").click();
    await until(() => calls(page, "velk_chat_history"), (list) => list.length === 3, "earlier again");
    await page.clock.runFor(50);
    assert.equal(await pane.locator("[data-earlier]").count(), 0, "50 before it stays; the same first line again ends it");
    assert.equal((await calls(page, "velk_chat_history"))[2].since, 1, "the window never shrinks");
    await view.getByRole("button", { name: "Chats" }).click();
    await view.getByRole("button", { name: "Clear search" }).click();

    // Without a found message the list follows new lines only while it is at the bottom.
    await page.evaluate((shown) => (window.__answers.velk_chat_history = { ok: shown }), lines(51, 110));
    await view.locator("[data-chat=c1]").click();
    await pane.locator("[data-seq='110']").waitFor();
    const distance = () => pane.locator("[data-lines]").evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight);
    await until(distance, (d) => d <= 1, "opened at the bottom");
    await page.evaluate((shown) => (window.__answers.velk_chat_history = { ok: shown }), lines(51, 111));
    await dispatch(page, "velk-chat-changed", { chat_id: "c1" });
    await pane.locator("[data-seq='111']").waitFor();
    await until(distance, (d) => d <= 1, "a new line is followed");
    await pane.locator("[data-lines]").evaluate((l) => { l.scrollTop = l.scrollHeight - l.clientHeight - 41; l.dispatchEvent(new Event("scroll")); });
    await page.evaluate((shown) => (window.__answers.velk_chat_history = { ok: shown }), lines(51, 112));
    await dispatch(page, "velk-chat-changed", { chat_id: "c1" });
    await pane.locator("[data-seq='112']").waitFor();
    await page.clock.runFor(50);
    assert.ok((await distance()) > 41, "41 px up, a new line does not pull the list down");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function paneTapsAndReacts() {
    const asking = line(5, { from: "Helper", text: "Deploy?", buttons: [{ label: "Yes", data: "y" }, { label: "No", data: "n" }] });
    const answer = line(6, { mine: true, from: "", text: "Yes" });
    const { page, context, problems } = await openPage(table({
      velk_chat_history: [{ ok: [asking] }, { ok: [{ ...asking, tapped: "Yes" }, answer] }],
      velk_chat_tap: { hold: true },
      velk_chat_react: { err: "CODE_FORBIDDEN: not in this chat" },
    }), { locale: "en-US" });
    const pane = await openChat(page, "b1");
    await pane.getByRole("button", { name: "Yes" }).click();
    // The answer comes with a live event before the tap's own reply.
    await dispatch(page, "velk-chat-changed", { chat_id: "b1" });
    await pane.locator("[data-seq='6']").waitFor();
    await page.evaluate((sent) => window.__release("velk_chat_tap", { ok: sent }), answer);
    await page.clock.runFor(50);
    assert.deepEqual(await seqs(pane), [5, 6], "the answer already listed is not added again");
    assert.equal(await pane.locator("[data-tap=Yes]").getAttribute("aria-pressed"), "true");
    assert.deepEqual(await calls(page, "velk_chat_tap"), [{ chatId: "b1", seq: 5, label: "Yes", data: "y" }]);

    await pane.locator("[data-seq='5']").getByRole("button", { name: "React" }).click();
    await pane.locator("[data-picker-emoji] button").nth(1).click();
    await pane.locator("[data-action-error]").getByText("Not in this chat.").waitFor();
    assert.deepEqual(await calls(page, "velk_chat_react"), [{ chatId: "b1", seq: 5, emoji: "❤️" }]);
    assert.equal(await pane.locator("[data-picker-emoji]").count(), 0, "a refusal still closes the picker");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function paneMembersPanel() {
    const members = [
      { account_id: "u1", name: "Ann", role: "owner", bot: false, me: true, can_remove: false },
      { account_id: "u2", name: "Bea", role: "member", bot: false, me: false, can_remove: true, admin_change: "make-admin" },
      { account_id: "u3", name: "Helper", role: "admin", bot: true, me: false, can_remove: true, admin_change: "remove-admin" },
    ];
    const { page, context, problems } = await openPage(table({
      velk_chat_history: { ok: [line(1, { from: "Bea" })] },
      velk_chat_members: { ok: members },
      velk_chat_set_admin: { ok: null },
      velk_chat_remove_member: { err: "CODE_FORBIDDEN: only admins may remove" },
      velk_chat_addable: { ok: [] },
      velk_chat_rename_group: { ok: "Sail club" },
      velk_chat_leave: { ok: null },
    }), { locale: "en-US" });
    const pane = await openChat(page, "g1");
    await pane.locator("[data-members]").click();
    const panel = pane.locator("[data-members-panel]");
    await panel.locator("[data-member=u1]").getByText("(you)").waitFor();
    assert.match(await panel.locator("[data-member=u3]").innerText(), /Helper\s*BOT\s*Admin\s*Remove as admin/);
    assert.equal(await pane.locator("[data-members]").getAttribute("aria-expanded"), "true");

    await panel.locator("[data-member=u2]").getByRole("button", { name: "Make admin" }).click();
    await until(() => calls(page, "velk_chat_members"), (list) => list.length === 2, "members fetched again");
    assert.deepEqual(await calls(page, "velk_chat_set_admin"), [{ chatId: "g1", accountId: "u2", admin: true }]);

    await panel.locator("[data-member=u3]").getByRole("button", { name: "Remove", exact: true }).click();
    await panel.getByRole("button", { name: "Remove from group" }).click();
    await pane.locator("[data-action-error]").getByText("Only admins may remove.").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Remove from group" }).count(), 0, "the question closes on a refusal too");

    await panel.locator("[data-add-people]").click();
    await panel.getByText("All your contacts are already in this group.").waitFor();

    await panel.getByRole("button", { name: "Rename group" }).click();
    assert.equal(await panel.getByLabel("Group name").inputValue(), "Boat club");
    await panel.getByLabel("Group name").fill("   ");
    assert.ok(await panel.getByRole("button", { name: "Save" }).isDisabled());
    await panel.getByLabel("Group name").fill("Sail club");
    await panel.getByRole("button", { name: "Save" }).click();
    await pane.locator("h2").getByText("Sail club").waitFor();

    // The mention suggestions come from the members, "all" only for owners and admins.
    const box = pane.getByLabel("Message");
    await box.fill("hi @");
    const chips = pane.getByRole("list", { name: "Mention" });
    await chips.getByRole("button", { name: "@everyone" }).waitFor();
    assert.deepEqual(await chips.getByRole("button").allInnerTexts(), ["@everyone", "@Bea", "@Helper"]);
    await chips.getByRole("button", { name: "@Bea" }).click();
    assert.equal(await box.inputValue(), "hi @Bea ");
    await page.screenshot({ path: path.join(shotDir, "chat-pane-members.png") });

    await panel.getByRole("button", { name: "Leave group" }).click();
    await panel.getByRole("button", { name: "Leave this group" }).click();
    await until(() => calls(page, "velk_chat_leave"), (list) => list.length === 1, "left");
    await page.locator("[data-view-id=chats][data-active=true] [data-chat=c1]").waitFor();
    assert.equal(await pane.count(), 0, "leaving closes the chat");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function paneApprovalWithTheStepUpCard() {
    const card = (state) => line(4, {
      from: "Helper", text: "Deploy the site",
      approval: { approval_id: "ap1", state, expires_at_ms: 0, needs_biometric: true },
    });
    const { page, context, problems } = await openPage(table({
      velk_chat_history: [{ ok: [card("pending")] }, { ok: [card("pending")] }, { ok: [card("approved")] }],
      velk_chat_decide: [{ err: "step_up_required" }, { ok: null }],
      vault_reprove: [{ err: "wrong password" }, { ok: null }],
    }), { locale: "en-US" });
    const pane = await openChat(page, "b1");
    await pane.getByRole("button", { name: "Approve" }).click();
    const prompt = page.getByRole("dialog");
    await prompt.waitFor();
    await prompt.getByLabel(/password/i).first().fill("wrong one");
    await prompt.getByLabel(/password/i).first().press("Enter");
    await until(() => calls(page, "vault_reprove"), (list) => list.length === 1, "the wrong password tried");
    await prompt.getByText("That is not the master password.").waitFor();
    assert.equal((await calls(page, "velk_chat_decide")).length, 1, "not tried again before a proof");
    await prompt.getByLabel(/password/i).first().fill("correct horse battery staple");
    await prompt.getByLabel(/password/i).first().press("Enter");
    await pane.getByText("Approved").waitFor();
    assert.deepEqual(await calls(page, "velk_chat_decide"), [
      { chatId: "b1", approvalId: "ap1", approve: true }, { chatId: "b1", approvalId: "ap1", approve: true },
    ]);
    assert.equal(await pane.getByText("Needs Face ID", { exact: false }).count(), 0, "never on Linux");
    assert.equal(await pane.locator("[data-action-error]").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();

    // Another refusal is the action error; a cancelled card sends nothing more.
    const other = await openPage(table({
      velk_chat_history: { ok: [card("pending")] },
      velk_chat_decide: [{ err: "Approving this needs a presence check: set up Passwords so your master password can confirm it." }, { err: "step_up_required" }],
    }), { locale: "en-US" });
    const otherPane = await openChat(other.page, "b1");
    await otherPane.getByRole("button", { name: "Approve" }).click();
    await otherPane.locator("[data-action-error]").getByText("Approving this needs a presence check", { exact: false }).waitFor();
    await otherPane.getByRole("button", { name: "Approve" }).click();
    await other.page.getByRole("dialog").getByRole("button", { name: "Not now" }).click();
    await other.page.clock.runFor(50);
    assert.equal((await calls(other.page, "velk_chat_decide")).length, 2);
    await other.context.close();
  }

  async function paneFilesThroughThePathPrompt() {
    for (const [locale, shot, words] of [
      ["en-US", "chat-pane-files.png", { attach: "Send a file", ok: "OK", cancel: "Cancel", save: "Save to Downloads", saved: "Saved to" }],
      ["zh-CN", "chat-pane-files-zh.png", { attach: "发送文件", ok: "确定", cancel: "取消", save: "存到“下载”", saved: "已保存到" }],
    ]) {
      const file = line(8, {
        text: "[File] paper.pdf", attachment: { kind: "file", name: "paper.pdf", bytes: 12_345, thumbnail: "", width: 0, height: 0 },
      });
      const photo = line(9, {
        text: "[Photo]", attachment: { kind: "picture", name: "", bytes: 999, thumbnail: "https://tracker.example/p.jpg", width: 10, height: 10 },
      });
      const sent = line(10, { mine: true, text: "[File] notes.txt", attachment: { kind: "file", name: "notes.txt", bytes: 1000, thumbnail: "", width: 0, height: 0 } });
      const { page, context, problems } = await openPage(table({
        velk_chat_history: { ok: [line(7, { text: "velk:facts v0 {\"photos\":1}" }), file, photo] },
        velk_chat_send_file: { ok: sent },
        velk_chat_save: { ok: "/home/ann/Downloads/paper.pdf" },
        layer_hide: { ok: null },
        "plugin:dialog|open": { ok: "/native/dialog" },
      }), { locale, served: true });
      const pane = await openChat(page, "c1");
      await pane.locator("[data-file]").getByText("12 KB").waitFor();
      assert.equal(await pane.locator("[data-seq='7']").getByText("velk:facts v0 {\"photos\":1}").count(), 1, "a malformed machine line stays raw");
      assert.equal(await pane.locator("img").count(), 0, "a preview from outside is never loaded");
      await pane.locator("[data-seq='9']").getByText("[Photo]").waitFor();

      await pane.getByRole("button", { name: words.attach }).click();
      const prompt = page.getByRole("dialog");
      await prompt.getByRole("button", { name: words.cancel }).click();
      await page.clock.runFor(50);
      assert.deepEqual(await calls(page, "velk_chat_send_file"), [], "a cancelled prompt sends nothing");
      await pane.getByRole("button", { name: words.attach }).click();
      await prompt.getByRole("textbox").fill("/home/ann/notes.txt");
      await prompt.getByRole("button", { name: words.ok }).click();
      await pane.locator("[data-seq='10'] [data-file]").getByText("1.0 KB").waitFor();
      assert.deepEqual(await calls(page, "velk_chat_send_file"), [{ chatId: "c1", path: "/home/ann/notes.txt" }]);
      assert.deepEqual(await calls(page, "plugin:dialog|open"), [], "the served shell's dialog is never asked");

      await pane.locator("[data-seq='8']").getByRole("button", { name: words.save }).click();
      await pane.locator("[data-seq='8'] [data-saved]").getByText(`${words.saved} /home/ann/Downloads/paper.pdf`).waitFor();
      await page.screenshot({ path: path.join(shotDir, shot) });
      assert.deepEqual(problems, []);
      await context.close();
    }
  }

  async function paneDropsAnswersForAClosedChatAndKeepsLinesOnARefusal() {
    const { page, context, problems } = await openPage(table({
      velk_chat_history: [{ ok: [line(1, { text: "first words" })] }, { err: "CODE_UNAVAILABLE: the service could not do that just now" }],
    }), { locale: "en-US" });
    const pane = await openChat(page, "c1");
    await pane.getByText("first words").waitFor();
    await dispatch(page, "velk-chat-changed", { chat_id: "c1" });
    await pane.locator("[data-history-error]").getByText("The service could not do that just now.").waitFor();
    assert.deepEqual(await seqs(pane), [1], "a refused reload keeps the lines shown");

    // A history and a send that answer after another chat opened are dropped there.
    await page.evaluate(() => (window.__answers.velk_chat_history = [{ hold: true }]));
    await page.evaluate(() => (window.__answers.velk_chat_send = [{ hold: true }]));
    await dispatch(page, "velk-chat-changed", { chat_id: "c1" });
    await pane.getByLabel("Message").fill("late words");
    await pane.getByLabel("Message").press("Enter");
    const view = page.locator("[data-view-id=chats][data-active=true]");
    await view.getByRole("button", { name: "Chats" }).click();
    await page.evaluate((own) => (window.__answers.velk_chat_history = { ok: own }), [line(20, { text: "group words" })]);
    await view.locator("[data-chat=g1]").click();
    const group = view.locator("[data-pane=g1]");
    await group.getByText("group words").waitFor();
    await page.evaluate((stale) => {
      window.__release("velk_chat_history", { ok: stale });
      window.__release("velk_chat_send", { ok: stale[0] });
    }, [line(9, { text: "from the other chat" })]);
    await page.clock.runFor(50);
    assert.equal(await group.getByText("from the other chat").count(), 0, "an answer for a closed chat is dropped");
    assert.equal(await group.locator("[data-pending]").count(), 0, "a pending send shows only in its own chat");
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [paneSendsResendsAndThrottlesTyping, paneScrollsPagesBackAndFindsTheMessage, paneTapsAndReacts,
    paneMembersPanel, paneApprovalWithTheStepUpCard, paneFilesThroughThePathPrompt, paneDropsAnswersForAClosedChatAndKeepsLinesOnARefusal];
}
