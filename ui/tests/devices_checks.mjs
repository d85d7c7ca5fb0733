// Browser checks of the devices view and home's device notes, run by
// interface_browser.mjs with its page helpers and a paused clock: with only
// this computer listed no chat is shown; home's note from another device
// opens its chat; the device's holdings and last-seen line, its outside
// name drawn as text; a late kept copy of the chat never replacing the full
// history; a landed picture shown in the file manager without saving it
// again; a blank text not sent, a refused one resent; served, a file's path
// asked for by the page, a refused file worded. Screenshots in English and
// Chinese.
import assert from "node:assert/strict";
import path from "node:path";

const T0 = new Date("2026-03-02T09:00:00Z").getTime();
const HERE = { device_id: "here", name: "Desk", kind: "computer", current: true, summary: "", last_seen_at_ms: T0, signed_in_at_ms: T0 };
const PIXEL = {
  device_id: "pixel", name: "<b>Pixel</b>", kind: "toaster", current: false, summary: '{"photos":3,"ids":0,"songs":1}',
  last_seen_at_ms: T0 - 30 * 3_600_000, signed_in_at_ms: T0 - 90 * 86_400_000,
};
const WEB = { device_id: "web", name: "Browser", kind: "web", current: false, summary: "{", last_seen_at_ms: 0, signed_in_at_ms: T0 - 3 * 86_400_000 };
const THUMBNAIL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const line = (seq, extra) => ({
  seq, mine: false, from: "<b>Pixel</b>", text: "", at_ms: T0 - (10 - seq) * 60_000, notice: false, edited: false, buttons: [],
  tapped: "", approval: null, attachment: null, quote: null, can_edit: false, can_delete: false, reactions: [],
  can_react: true, names_me: false, by: "pixel", to: "", ...extra,
});
const HISTORY = [
  line(1, { text: "[Photo]", to: "here", attachment: { kind: "picture", name: "", bytes: 70, thumbnail: THUMBNAIL, width: 1, height: 1 } }),
  line(2, { text: "<i>on the train</i>" }),
  line(3, { mine: true, from: "", text: "see you", by: "here", to: "pixel" }),
];

export function devicesChecks({ openPage, calls, dispatch, until, shotDir }) {
  const table = (extra) => ({
    velk_chat_account: { ok: { account_id: "u1", display_name: "Ann", signed_in: true } },
    web_tabs: { ok: { tabs: [], active: null } },
    velk_chat_language: { ok: null },
    update_menu: { ok: null },
    velk_devices_chat: { ok: "dc" },
    velk_devices_seen: { ok: null },
    ...extra,
  });
  const openDevices = async (page) => {
    await page.getByRole("tablist").first().waitFor();
    await page.locator("[data-entry=velk-devices]").click();
    return page.locator("[data-view-id=velk-devices][data-active=true]");
  };

  async function onlyThisComputer() {
    const { page, context, problems } = await openPage(table({
      "velk_chat_kept|devices": { ok: [HERE] },
      velk_chat_devices: { ok: [HERE] },
    }), { locale: "en-US" });
    const view = await openDevices(page);
    const row = view.locator("[data-device=here]");
    await row.getByText("This computer").waitFor();
    assert.ok(await row.getByRole("button", { name: /Desk/ }).isDisabled(), "this computer's row is not a chat target");
    await until(() => calls(page, "velk_chat_devices"), (list) => list.length === 1, "the list is asked for");
    await page.clock.runFor(100);
    assert.equal(await view.locator("[data-devices-chat]").count(), 0, "no chat with only this computer");
    assert.equal(await page.locator("[data-home-notes]").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function noteChatAndFiles() {
    for (const [locale, shot] of [["en-US", "devices.png"], ["zh-CN", "devices-zh.png"]]) {
      const english = locale === "en-US";
      const { page, context, problems } = await openPage(table({
        "velk_chat_kept|devices": { ok: [HERE, PIXEL] },
        "velk_chat_kept|devices:chat": { hold: true },
        "velk_chat_kept|devices:seen": { ok: 0 },
        velk_chat_devices: { ok: [HERE, PIXEL, WEB] },
        velk_devices_history: { ok: HISTORY },
        velk_device_send: [{ err: "CODE_UNAVAILABLE: busy" }, { ok: line(4, { mine: true, from: "", text: "on my way", by: "", to: "" }) }],
        show_in_finder: { ok: null },
      }), { locale });

      // Home's note from the other device waits for the kept chat, then the history.
      const keptChat = async (times) => until(() => calls(page, "velk_chat_kept"),
        (list) => list.filter((args) => args.key === "devices:chat").length === times, "the kept chat is read");
      await keptChat(1);
      await page.evaluate(() => window.__release("velk_chat_kept|devices:chat", { ok: null }));
      const note = page.locator("[data-home-notes] [data-note=pixel]");
      await note.getByText("<i>on the train</i>").waitFor();
      assert.equal(await note.innerText().then((text) => text.includes("<b>Pixel</b>")), true, "the sender's name as text");
      await note.click();
      const view = page.locator("[data-view-id=velk-devices][data-active=true]");
      await view.waitFor();
      const chat = view.locator("[data-devices-chat]");
      await chat.locator("[data-message='2']").waitFor();
      assert.ok(await chat.getByRole("radio", { name: "<b>Pixel</b>" }).isChecked(), "the note's sender is the target");

      const pixel = view.locator("[data-device=pixel]");
      await pixel.locator("[data-holdings]").getByText(english ? "3 photos · 1 song" : "3 张照片 · 1 首歌").waitFor();
      await pixel.getByText(english ? "Last seen yesterday" : "上次在线：昨天").waitFor();
      assert.equal(await view.locator("[data-device=web] [data-holdings]").count(), 0, "an unreadable summary gives no line");
      assert.equal(await view.locator("b, i").count(), 0, "outside names and texts are never markup");
      await chat.locator("[data-message='2'] [data-from]").getByText(`<b>Pixel</b> → ${english ? "All devices" : "所有设备"}`).waitFor();
      await until(() => calls(page, "velk_devices_seen"), (list) => list.some((args) => args.seq === 2), "read up to the other's newest");

      // A late kept copy of the chat never replaces the full history.
      await dispatch(page, "velk-chat-landed", { chat_id: "dc", seq: 1, from: "<b>Pixel</b>", path: "/home/ann/Pictures/Pixel/a.png" });
      await keptChat(2);
      await page.evaluate((stale) => window.__release("velk_chat_kept|devices:chat", { ok: stale }), [line(2, { text: "stale" })]);
      await page.clock.runFor(100);
      assert.equal(await chat.getByText("stale").count(), 0);
      assert.equal(await chat.locator("[data-message]").count(), 3);

      // The landed picture is shown where it landed, not saved again.
      const picture = chat.locator("[data-message='1'] [data-attachment]");
      await picture.getByText(english ? "Saved — show in the file manager" : "已存好，在文件管理器中显示").waitFor();
      await picture.click();
      await until(() => calls(page, "show_in_finder"), (list) => list.length === 1, "shown in the file manager");
      assert.deepEqual(await calls(page, "show_in_finder"), [{ path: "/home/ann/Pictures/Pixel/a.png" }]);
      assert.deepEqual(await calls(page, "velk_chat_save"), []);

      // A blank text is not sent; a refused one is marked and sent again under its id.
      const field = chat.getByRole("textbox");
      const send = chat.getByRole("button", { name: english ? "Send" : "发送", exact: true });
      await field.fill("   ");
      assert.ok(await send.isDisabled());
      await field.press("Enter");
      await page.clock.runFor(100);
      assert.deepEqual(await calls(page, "velk_device_send"), []);
      assert.equal(await chat.locator("[data-pending]").count(), 0);
      await field.fill("  on my way ");
      await field.press("Enter");
      await chat.locator("[data-pending=failed]").getByText(english ? "Not sent — send again" : "未发送，点此重发").click();
      await chat.locator("[data-message='4']").waitFor();
      assert.equal(await chat.locator("[data-pending]").count(), 0);
      const sent = await calls(page, "velk_device_send");
      assert.equal(sent.length, 2);
      assert.deepEqual(sent[0], { deviceId: "pixel", text: "on my way", clientMsgId: sent[0].clientMsgId });
      assert.deepEqual(sent[1], sent[0], "resent as the same message");
      assert.match(sent[0].clientMsgId, /^[0-9a-f-]{36}$/);

      await page.screenshot({ path: path.join(shotDir, shot) });
      assert.deepEqual(problems, []);
      await context.close();
    }
  }

  // Served, the page asks for the file's path itself; a refused file is worded and leaves nothing pending.
  async function servedFileSend() {
    const { page, context, problems } = await openPage(table({
      "velk_chat_kept|devices": { ok: [HERE, PIXEL] },
      velk_chat_kept: { ok: null },
      velk_chat_devices: { ok: [HERE, PIXEL] },
      velk_devices_history: { ok: [] },
      velk_device_send_file: [{ err: "file too large" }, { ok: line(7, { mine: true, from: "", text: "[File] b.pdf", by: "", to: "",
        attachment: { kind: "file", name: "b.pdf", bytes: 3, thumbnail: "", width: 0, height: 0 } }) }],
      "plugin:dialog|open": { ok: "/native/dialog" },
    }), { locale: "en-US", served: true });
    const chat = (await openDevices(page)).locator("[data-devices-chat]");
    await chat.getByText("Nothing said among your devices yet.").waitFor();
    for (const [typed, outcome] of [["/home/ann/big.iso", "File too large."], ["/home/ann/b.pdf", "b.pdf"]]) {
      await chat.getByRole("button", { name: "Send a picture or file to <b>Pixel</b>" }).click();
      const prompt = page.getByRole("dialog", { name: "Open a file" });
      await prompt.getByLabel("Path on this computer").fill(typed);
      await prompt.getByLabel("Path on this computer").press("Enter");
      await chat.getByText(outcome, { exact: true }).waitFor();
    }
    assert.equal(await chat.locator("[data-chat-error]").count(), 0, "a send that worked clears the error");
    assert.deepEqual(await calls(page, "velk_device_send_file"),
      [{ deviceId: "pixel", path: "/home/ann/big.iso" }, { deviceId: "pixel", path: "/home/ann/b.pdf" }]);
    assert.deepEqual(await calls(page, "plugin:dialog|open"), [], "the served shell's dialog is never asked");
    assert.equal(await chat.locator("[data-pending]").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [onlyThisComputer, noteChatAndFiles, servedFileSend];
}
