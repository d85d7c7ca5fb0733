import { describe, expect, it } from "vitest";
import { addressToOpen, looksLikeAddress, shownAddress } from "../../src/address";
import { pickDevice, lastWords, merge, type DeviceMessage } from "../../src/deviceChat";
import { decimalSize, extractionLabel, kindSymbol, longSize, noTextReason, shortSize, timeAgo } from "../../src/format";
import { initTexts, i18next } from "../../src/i18n";
import { visibleName } from "../../src/names";
import { openFailureKey } from "../../src/openFile";
import { normalise, summary, unkeptQuestions, type Remembered } from "../../src/searches";
import { tabTitle } from "../../src/webTabs";

// The case tables below are built while the file loads, so the texts come first.
await initTexts("en");

describe("sizes", () => {
  it.each([
    [1536, 100, "1.5 KB", "1.5 KB"],
    [153_600, 100, "150 KB", "150 KB"],
    [10_240, 100, "10.0 KB", "10 KB"],
    [10_240, 10, "10 KB", "10 KB"],
    [12, 100, "12 B", "12 B"],
    [0, 100, "0 B", "0 B"],
    [-5, 100, "0 B", "0 B"],
    [1024 ** 5 * 3, 100, "3072 TB", "3072 TB"],
    [1363, 100, "1.3 KB", "1.33 KB"],
  ])("%d bytes (limit %d) read %s and %s", (bytes, limit, short, long) => {
    expect(shortSize(bytes, limit)).toBe(short);
    expect(longSize(bytes)).toBe(long);
  });
});

describe("sizes in steps of 1000", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [9_949, "9.9 KB"],
    [12_345, "12 KB"],
    [999_999, "1000 KB"],
    [1_500_000, "1.5 MB"],
    [5_000_000_000_000, "5000 GB"],
  ])("%d bytes read %s", (bytes, expected) => {
    expect(decimalSize(bytes)).toBe(expected);
  });
});

describe("reading words in Chinese", () => {
  it.each([
    ["archive_extract", null, null, "压缩包内容"],
    ["ocr", "pp-ocr-onnx", 0.5, "文字识别 · pp-ocr-onnx · 50% 把握"],
    ["odd_type", null, null, ""],
  ])("%s reads %s", async (type, engine, confidence, expected) => {
    await i18next.changeLanguage("zh");
    try {
      expect(extractionLabel(type, engine, confidence)).toBe(expected);
    } finally {
      await i18next.changeLanguage("en");
    }
  });
});

describe("time ago", () => {
  const now = 10_000_000_000;
  it.each([
    [0, "unknown"],
    [now / 1000 + 50, "just now"],
    [now / 1000 - 30, "just now"],
    [now / 1000 - (59 * 60 + 59), "59 minutes ago"],
    [now / 1000 - 3600, "1 hour ago"],
    [now / 1000 - 86_400, "1 day ago"],
    [now / 1000 - 28 * 86_400, "4 weeks ago"],
    [now / 1000 - 35 * 86_400, new Date((now / 1000 - 35 * 86_400) * 1000).toLocaleDateString()],
  ])("%d reads %s", (seconds, expected) => {
    expect(timeAgo(seconds, now)).toBe(expected);
  });
});

describe("addresses", () => {
  it.each([
    ["passport", "en", "https://www.google.com/search?q=passport"],
    ["localhost:8080/a?b", "en", "https://localhost:8080/a?b"],
    ["read example.com", "en", "https://www.google.com/search?q=read%20example.com"],
    ["HTTPS://Example.com/x", "en", "HTTPS://Example.com/x"],
    ["example.com", "en", "https://example.com"],
    ["1.2", "en", "https://www.google.com/search?q=1.2"],
    ["天气", "zh-CN", "https://www.baidu.com/s?wd=%E5%A4%A9%E6%B0%94"],
    ["天气", "zh-Hans-CN", "https://www.baidu.com/s?wd=%E5%A4%A9%E6%B0%94"],
    ["天气", "zh-TW", "https://www.google.com/search?q=%E5%A4%A9%E6%B0%94"],
    ["   ", "en", undefined],
  ])("%j (%s) opens %s", (typed, tag, expected) => {
    expect(addressToOpen(typed, tag)).toBe(expected);
  });

  it.each([
    ["https://example.com/", "https://example.com"],
    ["https://example.com/a/", "https://example.com/a/"],
    ["about:blank", ""],
  ])("%s shows as %s", (url, shown) => {
    expect(shownAddress(url)).toBe(shown);
  });

  it("does not take a host whose last label starts with a digit", () => {
    expect(looksLikeAddress("version.2")).toBe(false);
  });
});

describe("tab titles", () => {
  it.each([
    [{ title: "  ", url: "https://news.example.org/a" }, "news.example.org"],
    [{ title: "", url: "about:blank" }, "New tab"],
    [{ title: " Kept ", url: "https://x.org" }, "Kept"],
    [{ title: "", url: "http://[bad" }, "New tab"],
  ])("%j is titled %s", (tab, title) => {
    expect(tabTitle(tab, "New tab")).toBe(title);
  });
});

describe("saved searches", () => {
  it("summarise a story without turns as empty", () => {
    expect(summary(normalise({ id: "a", question: "q", story: {} }))).toEqual({ found: 0, top: [], answer: "", turns: 0 });
  });

  it("summarise the last turn's sure facts before its page titles", () => {
    const record = normalise({
      id: "a",
      question: "q",
      story: {
        turns: [
          { question: "old", facts: [{ name: "x" }] },
          { facts: [{ name: "maybe", maybe: true }, { name: "sure" }], pages: [{ title: "" }, { title: "Page" }, { title: "More" }], answer: " yes " },
        ],
      },
    });
    expect(record.fresh).toEqual([]);
    expect(record.checked_ms).toBe(0);
    expect(summary(record, 2)).toEqual({ found: 5, top: ["sure", "Page"], answer: "yes", turns: 2 });
  });

  it("group typed questions that were not kept", () => {
    const choices: Remembered[] = [
      { id: 1, at_s: 10, typed: "Where is my passport?", chosen_lane: "ask" },
      { id: 2, at_s: 20, typed: "where is my passport? ", chosen_lane: "mine" },
      { id: 3, at_s: 30, typed: "example.com", chosen_lane: "go" },
      { id: 4, at_s: 40, typed: "Kept one", chosen_lane: "ask" },
      { id: 5, at_s: 5, typed: "   ", chosen_lane: "ask" },
    ];
    const kept = [normalise({ id: "k", question: " kept ONE", story: {} })];
    expect(unkeptQuestions(choices, kept)).toEqual([{ question: "where is my passport?", at_ms: 20_000, ids: [1, 2] }]);
  });
});

describe("devices chat", () => {
  const message = (seq: number, by: string, extra: Partial<DeviceMessage> = {}): DeviceMessage => ({
    seq, by, mine: false, to: "", text: `m${seq}`, at_ms: seq, ...extra,
  });
  const devices = [{ device_id: "me", current: true }, { device_id: "a" }, { device_id: "b" }];

  it.each([
    [[], [{ device_id: "me", current: true }], undefined, ""],
    [[message(1, "b"), message(2, "a", { mine: true })], devices, undefined, "b"],
    [[message(1, "zzz")], devices, undefined, "a"],
    [[message(1, "b")], devices, "", ""],
    [[message(1, "b")], devices, "gone", "b"],
  ])("pick from %j gives %j", (messages, list, chosen, expected) => {
    expect(pickDevice(messages, list, chosen)).toBe(expected);
  });

  it("merge replaces by sequence number and sorts", () => {
    const merged = merge([message(3, "a"), message(1, "a")], [message(1, "a", { text: "new" }), message(2, "b")]);
    expect(merged.map((entry) => [entry.seq, entry.text])).toEqual([[1, "new"], [2, "m2"], [3, "m3"]]);
  });

  it("last words keep each sender's newest message to this device", () => {
    const words = lastWords(
      [
        message(1, "a"),
        message(2, "a", { text: " ", attachment: { name: "f.pdf" } }),
        message(3, "a", { text: "", to: "other" }),
        message(4, "b", { notice: true }),
        message(5, "me"),
        message(6, "b", { text: "  " }),
      ],
      "me",
      0,
    );
    expect(words).toEqual([{ by: "a", seq: 2, at_ms: 2, text: "f.pdf" }]);
  });
});

describe("small words", () => {
  it.each([
    [kindSymbol("passport"), "🛂"],
    [kindSymbol("toString"), "•"],
    [noTextReason("waiting_for_ocr"), "not read yet — waiting for OCR"],
    [noTextReason("too_big_to_read"), "too big to read"],
    [extractionLabel("ocr", "tesseract_lstm", 0.876), "OCR · tesseract lstm · 88% sure"],
    [extractionLabel("odd_type"), ""],
    [extractionLabel("archive_extract"), "Archive contents"],
    [extractionLabel("odd_type", "tesseract", null), "tesseract"],
    [openFailureKey("Path does not exist: /x"), "common.openMoved"],
    [openFailureKey(new Error("No such file")), "common.openMoved"],
    [openFailureKey("permission denied"), "common.openFailed"],
  ])("%s is %s", (actual, expected) => {
    expect(actual).toBe(expected);
  });
});

describe("visible names", () => {
  it.each([
    ["right-to-left override", "invoice\u202efdp.exe", "invoicefdp.exe"],
    ["embeddings, isolates and marks", "\u202aa\u202bb\u202c\u202dc\u2066d\u2067e\u2068\u2069\u200e\u200f\u061c", "abcde"],
    ["separators and zero width", "Pixel\u2028 9\u2029\u200b\u2060\ufeff\u00ad", "Pixel 9"],
    ["controls", "a\tb\nc\u007f\u0085", "abc"],
    ["joiners stay", "\u{1f468}\u200d\u{1f469} \u0645\u06cc\u200c\u062e\u0648", "\u{1f468}\u200d\u{1f469} \u0645\u06cc\u200c\u062e\u0648"],
    ["right-to-left letters stay", "\u05e9\u05dc\u05d5\u05dd.pdf", "\u05e9\u05dc\u05d5\u05dd.pdf"],
  ])("%s", (_what, name, shown) => {
    expect(visibleName(name)).toBe(shown);
  });
});
