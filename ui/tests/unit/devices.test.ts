import { beforeAll, describe, expect, it } from "vitest";
import { initTexts, textIn } from "../../src/i18n";
import {
  holdings, iconOf, isThumbnail, readDevices, readMessages, relativeDay, sentToLabel, statusOf, targetLabel,
  type AccountDevice,
} from "../../src/devices/rules";
import { DevicesStore } from "../../src/devices/store";
import { core } from "./scriptedCore";

beforeAll(() => initTexts("en", "linux"));

const device = (device_id: string, extra: Partial<AccountDevice> = {}): AccountDevice => ({
  device_id, name: device_id.toUpperCase(), kind: "phone", current: false, summary: "", last_seen_at_ms: 0,
  signed_in_at_ms: 0, ...extra,
});
const HERE = device("here", { current: true, kind: "computer" });
const PHONE = device("phone");
const TABLET = device("tablet");

describe("holdings line", () => {
  const line = (summary: string, language = "en") =>
    holdings(summary).map(({ key, count }) => textIn(language, key, { count })).join(" · ");

  it.each([
    ["counts above 0 in order, zero left out", '{"songs":1,"ids":0,"photos":3}', "3 photos · 1 song"],
    ["every kind, singular", '{"photos":1,"papers":1,"receipts":1,"ids":1,"songs":1}', "1 photo · 1 paper · 1 receipt · 1 ID · 1 song"],
    ["missing counts", '{"papers":2}', "2 papers"],
    ["counts that are not numbers", '{"photos":"5","ids":true,"songs":null}', ""],
    ["a negative count", '{"photos":-2,"receipts":4}', "4 receipts"],
    ["not JSON", "photos: 3", ""],
    ["half an object", "{", ""],
    ["an array", "[3,1]", ""],
    ["a bare number", "7", ""],
    ["empty", "", ""],
  ])("%s", (_, summary, expected) => {
    expect(line(summary)).toBe(expected);
  });

  it("reads in Chinese", () => {
    expect(line('{"photos":3,"songs":1}', "zh")).toBe("3 张照片 · 1 首歌");
  });
});

describe("relative day and status", () => {
  const NOW = new Date(2026, 2, 2, 9).getTime();
  const HOUR = 3_600_000;

  it.each([
    ["30 hours ago", NOW - 30 * HOUR, "en", "yesterday"],
    ["30 hours ago in Chinese", NOW - 30 * HOUR, "zh", "昨天"],
    ["a minute ago", NOW - 60_000, "en", "today"],
    ["in the future", NOW + 5 * 24 * HOUR, "en", "today"],
    ["in the future in Chinese", NOW + HOUR, "zh", "今天"],
    ["three and a half days ago", NOW - 84 * HOUR, "en", "3 days ago"],
  ])("%s", (_, at, language, expected) => {
    expect(relativeDay(at, NOW, language)).toBe(expected);
  });

  it.each([
    ["this device", HERE, { key: "devices.thisMac" }],
    ["seen", device("a", { last_seen_at_ms: 5, signed_in_at_ms: 2 }), { key: "devices.seen", atMs: 5 }],
    ["never seen", device("a", { signed_in_at_ms: 2 }), { key: "devices.signedIn", atMs: 2 }],
  ])("%s", (_, entry, expected) => {
    expect(statusOf(entry)).toEqual(expected);
  });

  it("names this device by the platform", () => {
    expect([textIn("en", "devices.thisMac"), textIn("zh", "devices.thisMac")]).toEqual(["This computer", "这台电脑"]);
    expect([textIn("en", "devices.chat.saved"), textIn("zh", "devices.chat.saved")])
      .toEqual(["Saved — show in the file manager", "已存好，在文件管理器中显示"]);
  });
});

describe("reading the core", () => {
  it("keeps devices with an id and draws an unknown kind as a phone", () => {
    const devices = readDevices([{ device_id: "a", name: "<b>Ann</b>", kind: "toaster" }, { name: "no id" }, 3]);
    expect(devices?.map((entry) => [entry.device_id, entry.name, iconOf(entry.kind)])).toEqual([["a", "<b>Ann</b>", "phone"]]);
    expect([iconOf("computer"), iconOf("web")]).toEqual(["laptop", "globe"]);
    expect(readDevices({ device_id: "a" })).toBeUndefined();
  });

  it("reads device, sender and file names as they are drawn, and the text as it came", () => {
    const [device] = readDevices([{ device_id: "a", name: "Pixel\u202e9 orP\u2028" }])!;
    expect(device.name).toBe("Pixel9 orP");
    const [message] = readMessages([{ seq: 1, text: "\u202bright to left", from: "desk\u200b\u2067",
      attachment: { kind: "file", name: "invoice\u202efdp.exe" } }])!;
    expect([message.from, message.attachment?.name, message.text]).toEqual(["desk", "invoicefdp.exe", "\u202bright to left"]);
  });

  it.each([
    ["an object", { seq: 1 }, undefined],
    ["a text", "[]", undefined],
    ["lines without a positive whole seq", [{ seq: 0 }, { seq: 2.5 }, { seq: "3" }, { seq: 4, text: "ok" }], [4]],
  ])("history that is %s", (_, answer, seqs) => {
    expect(readMessages(answer)?.map((message) => message.seq)).toEqual(seqs);
  });

  it.each([
    ["a picture's data", "data:image/jpeg;base64,/9j/4AAQ==", true],
    ["a web address", "https://example.org/a.jpg", false],
    ["script", "javascript:alert(1)", false],
    ["markup in the data", 'data:image/png;base64,AA"><script>', false],
    ["another data type", "data:text/html;base64,PGI+", false],
  ])("a thumbnail that is %s", (_, address, drawn) => {
    expect(isThumbnail(address)).toBe(drawn);
  });
});

describe("labels", () => {
  const devices = [HERE, PHONE];
  const message = (to: unknown) => readMessages([{ seq: 1, to }])![0];

  it.each([
    ["to this device", message("here"), null],
    ["with no addressee", message(undefined), null],
    ["to all", message(""), { key: "devices.chat.all" }],
    ["to a listed device", message("phone"), { name: "PHONE" }],
    ["to a device no longer listed", message("gone"), { key: "devices.chat.another" }],
  ])("a message %s", (_, entry, expected) => {
    expect(sentToLabel(entry, devices, "here")).toEqual(expected);
  });

  it.each([
    ["all", "", { key: "devices.chat.allYours" }],
    ["a listed device", "phone", { name: "PHONE" }],
    ["an unknown device", "gone", { key: "devices.chat.another" }],
  ])("the target %s", (_, target, expected) => {
    expect(targetLabel(target, devices)).toEqual(expected);
  });
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const line = (seq: number, extra: Record<string, unknown> = {}) =>
  ({ seq, mine: false, notice: false, text: `m${seq}`, by: "phone", to: "", from: "PHONE", at_ms: seq, attachment: null, ...extra });

async function opened(
  answers: Record<string, unknown[]>, extra: { pickFile?: () => Promise<unknown>; pickFolder?: () => Promise<unknown> } = {},
) {
  const scripted = core({
    velk_chat_kept: [{ ok: null }], velk_chat_devices: [{ ok: [HERE, PHONE, TABLET] }], velk_devices_chat: [{ ok: "c1" }],
    velk_devices_history: [{ ok: [] }], velk_devices_seen: [{ ok: null }], ...answers,
  });
  let ids = 0;
  const store = new DevicesStore({
    invoke: scripted.invoke, subscribe: scripted.subscribe, newId: () => `id${++ids}`, wording: (failure) => `worded ${String(failure)}`,
    ...extra,
  });
  store.setActive(true);
  await settle();
  store.startChat();
  await settle();
  return { store, ...scripted };
}

describe("the target", () => {
  it.each([
    ["nothing said, nothing asked: the first other device", [], null, null, "phone"],
    ["the latest other sender", [line(1, { by: "tablet" }), line(2, { by: "phone", mine: true })], null, null, "tablet"],
    ["the device asked for", [line(1, { by: "tablet" })], "phone", null, "phone"],
    ["a device asked for that is gone", [line(1, { by: "tablet" })], "gone", null, "tablet"],
    ["all asked for", [], "", null, ""],
    ["the person's choice", [line(1, { by: "tablet" })], "phone", "", ""],
  ])("%s", async (_, history, asked, chosen, expected) => {
    const { store } = await opened({ velk_devices_history: [{ ok: history }] });
    if (asked !== null) store.ask(asked);
    if (chosen !== null) store.choose(chosen);
    expect(store.target()).toBe(expected);
  });

  it("asking for another device drops the choice", async () => {
    const { store } = await opened({});
    store.choose("");
    store.ask("tablet");
    expect(store.target()).toBe("tablet");
  });
});

describe("sending text", () => {
  it("sends the trimmed text as pending, and merges the answer in by this device and its target", async () => {
    const { store, named, release } = await opened({ velk_device_send: [{ hold: true }] });
    store.type("  hello <b>there</b>  ");
    store.sendText();
    expect(store.snapshot().pending).toEqual([{ id: "id1", text: "hello <b>there</b>", to: "phone", failed: false }]);
    expect(store.snapshot().typed).toBe("");
    expect(named("velk_device_send")).toEqual([{ deviceId: "phone", text: "hello <b>there</b>", clientMsgId: "id1" }]);
    release("velk_device_send", { ok: { seq: 9, mine: true, text: "hello <b>there</b>", at_ms: 1, from: "" } });
    await settle();
    expect(store.snapshot().pending).toEqual([]);
    expect(store.snapshot().messages?.map(({ seq, by, to, mine }) => ({ seq, by, to, mine })))
      .toEqual([{ seq: 9, by: "here", to: "phone", mine: true }]);
  });

  it("keeps a refused message as failed, and resends it under the same id", async () => {
    const { store, named } = await opened({ velk_device_send: [{ err: "CODE_UNAVAILABLE: busy" }, { ok: line(3, { mine: true }) }] });
    store.choose("");
    store.type("to all");
    store.sendText();
    await settle();
    expect(store.snapshot().pending).toEqual([{ id: "id1", text: "to all", to: "", failed: true }]);
    store.resend("id1");
    expect(store.snapshot().pending[0]?.failed).toBe(false);
    await settle();
    expect(store.snapshot().pending).toEqual([]);
    expect(named("velk_device_send")).toEqual([
      { deviceId: "", text: "to all", clientMsgId: "id1" }, { deviceId: "", text: "to all", clientMsgId: "id1" },
    ]);
  });

  it.each([["empty", ""], ["spaces", "   "], ["a line break", " \n "]])("does not send %s", async (_, typed) => {
    const { store, named } = await opened({});
    store.type(typed);
    store.sendText();
    expect([store.snapshot().pending, named("velk_device_send")]).toEqual([[], []]);
  });
});

describe("the chat's history", () => {
  it.each([["a full history", [line(5)], [5]], ["an empty history", [], []]])(
    "never lets a late kept copy replace %s", async (_, history, seqs) => {
      const { store, release } = await opened({ velk_chat_kept: [{ ok: null }, { hold: true }], velk_devices_history: [{ ok: history }] });
      release("velk_chat_kept", { ok: [line(1), line(2)] });
      await settle();
      expect(store.snapshot().messages?.map((message) => message.seq)).toEqual(seqs);
    });

  it("shows the kept copy until the history comes, and keeps it when the history fails", async () => {
    const { store } = await opened({
      velk_chat_kept: [{ ok: null }, { ok: [line(1)] }], velk_devices_history: [{ err: "the connection closed" }],
    });
    expect(store.snapshot().messages?.map((message) => message.seq)).toEqual([1]);
    expect(store.snapshot().error).toBe("worded the connection closed");
  });

  it("refreshes from the highest seq on a change of its own chat only, and ignores an answer that is no list", async () => {
    const { store, emit, named } = await opened({
      velk_devices_history: [{ ok: [line(4)] }, { ok: [line(4, { text: "edited" }), line(6)] }, { ok: { not: "a list" } }],
    });
    emit("velk-chat-changed", { chat_id: "other" });
    emit("velk-chat-changed", { chat_id: "c1" });
    await settle();
    emit("velk-chat-changed", { chat_id: "c1" });
    await settle();
    expect(named("velk_devices_history")).toEqual([undefined, { since: 4 }, { since: 6 }]);
    expect(store.snapshot().messages?.map((message) => [message.seq, message.text])).toEqual([[4, "edited"], [6, "m6"]]);
  });

  it("marks the chat read up to the newest message from another device, once per showing", async () => {
    const { store, named, emit } = await opened({
      velk_devices_history: [{ ok: [line(3), line(7, { mine: true })] }, { ok: [line(8)] }],
    });
    expect(named("velk_devices_seen")).toEqual([{ seq: 3 }]);
    emit("velk-chat-changed", { chat_id: "c1" });
    await settle();
    store.setActive(false);
    store.setActive(true);
    await settle();
    expect(named("velk_devices_seen")).toEqual([{ seq: 3 }, { seq: 8 }, { seq: 8 }]);
  });
});

describe("files", () => {
  const picture = line(4, { attachment: { kind: "picture", name: "", thumbnail: "" } });

  it("shows a landed file without saving it again", async () => {
    const { store, named, emit } = await opened({ velk_devices_history: [{ ok: [picture] }], show_in_finder: [{ ok: null }] });
    emit("velk-chat-landed", { chat_id: "c1", seq: 4, from: "PHONE", path: "/home/a/Pictures/PHONE/a.jpg" });
    await store.save(4);
    expect([named("velk_chat_save"), named("show_in_finder")]).toEqual([[], [{ path: "/home/a/Pictures/PHONE/a.jpg" }]]);
  });

  it("saves once, then reuses the saved path; a failure is worded", async () => {
    const { store, named } = await opened({
      velk_devices_history: [{ ok: [picture] }], velk_chat_save: [{ ok: "/home/a/Downloads/a.jpg" }],
      show_in_finder: [{ err: "no file manager" }, { ok: null }],
    });
    await store.save(4);
    expect(store.snapshot().error).toBe("worded no file manager");
    await store.save(4);
    expect(named("velk_chat_save")).toEqual([{ chatId: "c1", seq: 4 }]);
    expect(named("show_in_finder")).toEqual([{ path: "/home/a/Downloads/a.jpg" }, { path: "/home/a/Downloads/a.jpg" }]);
  });

  it("asks for a folder when the core knows no Downloads folder, and saves there", async () => {
    const { store, named } = await opened({
      velk_devices_history: [{ ok: [picture] }],
      velk_chat_save: [{ err: "This computer has no Downloads folder." }, { ok: "/srv/in/a.jpg" }],
      show_in_finder: [{ ok: null }],
    }, { pickFolder: async () => "/srv/in" });
    await store.save(4);
    expect(named("velk_chat_save")).toEqual([{ chatId: "c1", seq: 4 }, { chatId: "c1", seq: 4, folder: "/srv/in" }]);
    expect([named("show_in_finder"), store.snapshot().error]).toEqual([[{ path: "/srv/in/a.jpg" }], ""]);
  });

  it.each([
    ["a chosen file is sent to the target", "/home/a/b.pdf", { ok: line(5, { mine: true }) }, [5], ""],
    ["no file chosen", null, { ok: line(5) }, [], ""],
    ["a refused file", "/home/a/b.pdf", { err: "file too large" }, [], "worded file too large"],
  ])("%s", async (_, chosen, answer, seqs, error) => {
    const { store, named } = await opened({ velk_device_send_file: [answer] }, { pickFile: async () => chosen });
    await store.sendFile();
    expect(named("velk_device_send_file")).toEqual(chosen ? [{ deviceId: "phone", path: chosen }] : []);
    expect(store.snapshot().messages?.map((message) => message.seq)).toEqual(seqs);
    expect([store.snapshot().error, store.snapshot().pending, store.snapshot().sendingFile]).toEqual([error, [], false]);
  });
});

describe("devices and sign-out", () => {
  it("never lets a late kept list replace the devices the core gave", async () => {
    const scripted = core({ velk_chat_kept: [{ hold: true }], velk_chat_devices: [{ ok: [HERE] }] });
    const store = new DevicesStore({ invoke: scripted.invoke, subscribe: scripted.subscribe });
    store.setActive(true);
    await settle();
    scripted.release("velk_chat_kept", { ok: [HERE, PHONE] });
    await settle();
    expect(store.snapshot().devices?.map((entry) => entry.device_id)).toEqual(["here"]);
  });

  it("keeps the kept list when the core's list fails, however late the kept one comes", async () => {
    const scripted = core({ velk_chat_kept: [{ hold: true }], velk_chat_devices: [{ err: "the connection closed" }] });
    const store = new DevicesStore({ invoke: scripted.invoke, subscribe: scripted.subscribe });
    store.setActive(true);
    await settle();
    scripted.release("velk_chat_kept", { ok: [HERE, PHONE] });
    await settle();
    expect(store.snapshot().devices?.map((entry) => entry.device_id)).toEqual(["here", "phone"]);
  });

  it.each([
    ["another device, then the list again", PHONE, { ok: null }, [[], [{ deviceId: "phone" }]], 2, ""],
    ["this device", HERE, { ok: null }, [[undefined], []], 1, ""],
    ["a refusal", PHONE, { err: "CODE_FORBIDDEN: no" }, [[], [{ deviceId: "phone" }]], 1, "worded CODE_FORBIDDEN: no"],
  ])("signs out %s", async (_, which, answer, calls, listings, status) => {
    const { store, named } = await opened({ velk_chat_sign_out: [answer], velk_chat_sign_out_device: [answer] });
    store.askSignOut(which.device_id);
    await store.signOut(which);
    await settle();
    expect([named("velk_chat_sign_out"), named("velk_chat_sign_out_device")]).toEqual(calls);
    expect(named("velk_chat_devices").length).toBe(listings);
    expect([store.snapshot().status, store.snapshot().confirming]).toEqual([status, null]);
  });
});
