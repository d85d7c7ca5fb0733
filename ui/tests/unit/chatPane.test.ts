import { beforeAll, describe, expect, it } from "vitest";
import { initTexts, textIn } from "../../src/i18n";
import {
  appendUnlessThere, atBottom, chooseSuggestion, earlierSince, keepMentions, machineSentence, moreEarlier, pictureBox,
  readLine, readLines, replyBanner, safeThumbnail, sendArgs, suggestions, typedMention, typingDue,
  type Line, type Member, type Mention,
} from "../../src/chats/paneRules";

beforeAll(() => initTexts("en", "linux"));

const line = (seq: number, extra: Record<string, unknown> = {}): Line => readLine({ seq, text: `line ${seq}`, ...extra });
const member = (account_id: string, name: string, extra: Partial<Member> = {}): Member => ({
  account_id, name, role: "member", bot: false, me: false, can_remove: false, admin_change: "", ...extra,
});

describe("whether earlier messages are offered", () => {
  it.each<[string, boolean, number | undefined, number | undefined, boolean, number, boolean]>([
    ["a first load of exactly 50", false, undefined, 101, false, 50, true],
    ["a first load of 49", false, undefined, 2, false, 49, false],
    ["an earlier load reaching 30 before the previous first", true, 101, 71, true, 80, false],
    ["an earlier load reaching 50 before", true, 101, 51, true, 100, true],
    ["an earlier load reaching 80 before", true, 101, 21, true, 130, true],
    ["an earlier load that brings the same first line", true, 101, 101, true, 50, false],
    ["a live reload without since keeps a set flag", true, 101, 102, false, 50, true],
    ["a live reload without since keeps a cleared flag", false, 1, 2, false, 50, false],
    ["an empty reload keeps the flag", true, 101, undefined, false, 0, true],
  ])("%s", (_, was, prev, first, sinceSent, returned, expected) => {
    expect(moreEarlier(was, prev, first, sinceSent, returned)).toBe(expected);
  });

  it.each([[120, 70], [51, 1], [30, 1], [1, 1]])("earlier than %d asks from %d", (first, since) => {
    expect(earlierSince(first)).toBe(since);
  });

  it.each([[1000, 560, 400, true], [1000, 559, 400, false], [400, 0, 400, true]])(
    "height %d, top %d, visible %d: at the bottom %s", (height, top, visible, expected) => {
      expect(atBottom(height, top, visible)).toBe(expected);
    });
});

describe("the typing notice", () => {
  it.each([[undefined, 0, true], [1000, 4999, false], [1000, 5000, true]])("last %s, now %d: due %s", (last, now, due) => {
    expect(typingDue(last, now)).toBe(due);
  });
});

describe("a mention being typed", () => {
  it.each<[string, { at: number; word: string } | undefined]>([
    ["hello @Al", { at: 6, word: "Al" }],
    ["@", { at: 0, word: "" }],
    ["hi@Al", undefined],
    ["hello @Al ", undefined],
    ["hello", undefined],
    ["a @b@c", undefined],
    ["😀 @Bo", { at: 2, word: "Bo" }],
    ["line one\n@Zoë", { at: 9, word: "Zoë" }],
  ])("%j", (text, expected) => expect(typedMention(text)).toEqual(expected));
});

describe("mention suggestions", () => {
  const members = [
    member("me", "Alma", { me: true, role: "owner" }), member("a1", "Alice"), member("a2", "alan"), member("b1", "Bob"),
  ];
  const withRole = (role: string) => members.map((m) => (m.me ? { ...m, role } : m));
  it.each<[string, string, string[]]>([
    ["owner", "Al", ["", "a1", "a2"]],
    ["admin", "", ["", "a1", "a2", "b1"]],
    ["member", "al", ["a1", "a2"]],
    ["member", "", ["a1", "a2", "b1"]],
    ["owner", "bo", ["b1"]],
    ["owner", "alls", []],
  ])("a %s typing @%s is offered %j", (role, word, ids) => {
    expect(suggestions(withRole(role), word, role).map((s) => s.account_id)).toEqual(ids);
  });

  it.each<[string, number, string, number, string, Mention]>([
    ["hi @Al", 3, "Alice", 3, "hi @Alice ", { offset: 3, length: 6, account_id: "a1" }],
    ["hi @Alxyz!", 3, "Alice", 3, "hi @Alice ", { offset: 3, length: 6, account_id: "a1" }],
    ["😀 @A", 2, "Alice", 2, "😀 @Alice ", { offset: 2, length: 6, account_id: "a1" }],
    ["@e", 0, "all", 0, "@all ", { offset: 0, length: 4, account_id: "" }],
  ])("choosing in %j", (text, at, name, _, expected, mention) => {
    const chosen = chooseSuggestion(text, at, { account_id: mention.account_id, name });
    expect(chosen.text).toBe(expected);
    expect(chosen.mention).toEqual(mention);
  });
});

describe("mentions kept in place", () => {
  const bo: Mention = { offset: 3, length: 3, account_id: "b1" };
  it.each<[string, string, string, Mention[]]>([
    ["a character typed before it moves it by one", "hi @Bo x", "hi! @Bo x", [{ ...bo, offset: 4 }]],
    ["an emoji typed before it moves it by one code point", "hi @Bo x", "😀hi @Bo x", [{ ...bo, offset: 4 }]],
    ["text typed after it leaves it", "hi @Bo x", "hi @Bo xyz", [bo]],
    ["a character deleted inside drops it", "hi @Bo x", "hi @B x", []],
    ["a character typed inside drops it", "hi @Bo x", "hi @Bxo x", []],
    ["a character typed right at its end leaves it", "hi @Bo x", "hi @Bob x", [bo]],
    ["the name edited away drops it", "hi @Bo x", "hi x", []],
    ["a character deleted just before moves it back", "hi @Bo x", "h @Bo x", [{ ...bo, offset: 2 }]],
    ["the whole text cleared drops it", "hi @Bo x", "", []],
  ])("%s", (_, before, after, kept) => expect(keepMentions(before, after, [bo])).toEqual(kept));

  it("an emoji before the mention counts once, as the core counts", () => {
    const text = "😀 @Bea";
    const chosen = chooseSuggestion("😀 @B", 2, { account_id: "b1", name: "Bea" });
    expect(chosen.text.startsWith(text)).toBe(true);
    expect(Array.from(chosen.text).slice(chosen.mention.offset, chosen.mention.offset + chosen.mention.length).join("")).toBe("@Bea");
    // Typing after it moves nothing; typing another emoji in front moves it by one.
    expect(keepMentions(chosen.text, `${chosen.text}hi`, [chosen.mention])).toEqual([chosen.mention]);
    expect(keepMentions(chosen.text, `🎉${chosen.text}`, [chosen.mention])).toEqual([{ ...chosen.mention, offset: 3 }]);
  });
});

describe("machine lines of the devices chat", () => {
  const facts = (payload: object) => `velk:facts v0 ${JSON.stringify(payload)}`;
  const full = { photos: 3, documents: 4, receipts: 5, ids: 1, places: 9 };
  it.each<[string, string, string | undefined, string | undefined]>([
    ["facts", facts(full), "This device holds 3 photos, 4 documents, 5 receipts, 1 IDs", "这台设备上有 3 张照片、4 份文件、5 张票据、1 份证件"],
    ["facts without places", facts({ photos: 3, documents: 4, receipts: 5, ids: 1 }), undefined, undefined],
    ["facts with a count as text", facts({ ...full, ids: "1" }), undefined, undefined],
    ["facts that are no JSON", "velk:facts v0 {photos", undefined, undefined],
    ["asked", "velk:facts? v0", "Asked what this device holds", "问了这台设备有什么"],
    ["searched", "velk:search v0  tax 2025 ", 'Searched here for "tax 2025"', "在这里搜索了「tax 2025」"],
    ["a search of nothing", "velk:search v0   ", undefined, undefined],
    ["found", 'velk:hits v0 {"query":"tax","hits":[{},{}]}', '2 found here for "tax"', "「tax」在这里找到 2 条"],
    ["hits without a list", 'velk:hits v0 {"query":"tax","hits":{}}', undefined, undefined],
    ["scanned", "velk:device v0 abc", "Scanned this computer's card: now one of its devices", "扫了这台电脑的二维码：成了它的设备"],
    ["asked for a file", "velk:send v0 /home/ann/Tax/return.pdf", "Asked for return.pdf", "要了「return.pdf」"],
    ["asked for a folder path", "velk:send v0 /home/ann/Tax/", "Asked for /home/ann/Tax/", "要了「/home/ann/Tax/」"],
    ["another version", "velk:facts? v1", undefined, undefined],
    ["another verb", "velk:wave v0 hi", undefined, undefined],
    ["no space after the verb", "velk:facts?", undefined, undefined],
    ["plain text", "facts v0 {}", undefined, undefined],
  ])("%s", async (_, text, english, chinese) => {
    const sentence = machineSentence(text);
    if (english === undefined) {
      expect(sentence).toBeUndefined();
      return;
    }
    expect(sentence).toBeDefined();
    expect(textIn("en", sentence!.key, sentence!.values)).toBe(english);
    expect(textIn("zh", sentence!.key, sentence!.values)).toBe(chinese);
  });
});

describe("bubbles", () => {
  it.each<[string, Record<string, unknown>, string, string]>([
    ["the own line", { mine: true, from: "Ann" }, "Replying to you: line 7", "回复 你: line 7"],
    ["another's line", { from: "Bea" }, "Replying to Bea: line 7", "回复 Bea: line 7"],
    ["a line without a sender", {}, "Replying to Boat club: line 7", "回复 Boat club: line 7"],
  ])("the banner over %s", (_, extra, english, chinese) => {
    expect(replyBanner(line(7, extra), "Boat club", (key) => textIn("en", key))).toBe(english);
    expect(replyBanner(line(7, extra), "Boat club", (key) => textIn("zh", key))).toBe(chinese);
  });

  it.each([
    ["data:image/jpeg;base64,/9j/", "data:image/jpeg;base64,/9j/"],
    ["data:image/png;base64,iVBOR", ""],
    ["https://tracker.example/p.jpg", ""],
    ["javascript:alert(1)", ""],
  ])("a preview at %s is drawn from %j", (address, drawn) => {
    expect(safeThumbnail(address)).toBe(drawn);
    expect(readLine({ seq: 1, attachment: { kind: "picture", thumbnail: address } }).attachment?.thumbnail).toBe(drawn);
  });

  it.each<[number, number, { width: number; height?: number }]>([
    [100, 50, { width: 100, height: 50 }],
    [480, 240, { width: 240, height: 120 }],
    [0, 0, { width: 240 }],
    [300, 0, { width: 240 }],
  ])("a %dx%d picture is drawn %j", (width, height, box) => expect(pictureBox(width, height)).toEqual(box));

  it("reads a history defensively: wrong types become empty, a non-list is none", () => {
    expect(readLines({ seq: 1 })).toBeUndefined();
    const [read] = readLines([{ seq: "3", text: 5, buttons: [{ label: "Yes" }, null], reactions: "x", mine: "yes" }, 7])!;
    expect(read).toMatchObject({ seq: 0, text: "", mine: false, buttons: [{ label: "Yes", data: "" }], reactions: [] });
  });

  it("an answer already listed is not added twice", () => {
    const shown = [line(1), line(2)];
    expect(appendUnlessThere(shown, line(2, { text: "again" }))).toBe(shown);
    expect(appendUnlessThere(shown, line(3)).map((l) => l.seq)).toEqual([1, 2, 3]);
  });

  it("a send carries a reply and mentions only when there are some", () => {
    const mention = { offset: 0, length: 4, account_id: "b1" };
    expect(sendArgs({ id: "u", chatId: "c", text: "hi", mentions: [], failed: false }))
      .toEqual({ chatId: "c", text: "hi", clientMsgId: "u" });
    expect(sendArgs({ id: "u", chatId: "c", text: "@Bea", replyTo: 0, mentions: [mention], failed: true }))
      .toEqual({ chatId: "c", text: "@Bea", clientMsgId: "u", replyTo: 0, mentions: [mention] });
  });
});
