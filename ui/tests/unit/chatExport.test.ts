import { beforeAll, describe, expect, it } from "vitest";
import { doneOf, doneText, progressText, stepOf } from "../../src/chats/ExportRow";
import { i18next, initTexts } from "../../src/i18n";

beforeAll(() => initTexts("en"));

const tIn = (language: string) => i18next.getFixedT(language) as (key: string, values?: Record<string, unknown>) => string;

describe("chat export progress", () => {
  it.each([
    [undefined, "en", "Starting…"],
    [{ stage: "chat", done: 2, of: 5 }, "en", "Chat 2 of 5…"],
    [{ stage: "read", done: 400, of: 0 }, "en", "400 messages read…"],
    [{ stage: "fetched", done: 1, of: 3 }, "en", "1 of 3 pictures and files…"],
    [{ stage: "zipping", done: 0, of: 0 }, "en", "Writing the zip…"],
    [{ stage: "something new", done: 1, of: 1 }, "en", "Starting…"],
    [{ stage: "chat", done: 2, of: 5 }, "zh", "第 2 个对话，共 5 个…"],
    [{ stage: "fetched", done: 1, of: 3 }, "zh", "图片和文件 1 / 3…"],
    [undefined, "zh", "正在开始…"],
  ])("%j in %s reads %s", (step, language, text) => {
    expect(progressText(tIn(language), step)).toBe(text);
  });

  it("reads a step's numbers as 0 when they are missing or not numbers", () => {
    expect(stepOf({ stage: "read", done: "7" })).toEqual({ stage: "read", done: 0, of: 0 });
    expect(stepOf({ done: 1 })).toBeUndefined();
    expect(stepOf(null)).toBeUndefined();
  });
});

describe("chat export outcome", () => {
  const done = { path: "/home/a/Downloads/velk-export-2026-12-27.zip", bytes: 1_234_567, chats: 3, messages: 40, media: 2, media_missing: 0 };

  it("says what was saved in 1000-based sizes, and nothing of missing media when none are missing", () => {
    expect(doneText(tIn("en"), done)).toEqual({ saved: "3 chats, 40 messages, 1.2 MB — saved to", missing: "" });
    expect(doneText(tIn("zh"), done).saved).toBe("3 个对话，40 条消息，1.2 MB — 已保存到");
  });

  it("counts the pictures and files left out", () => {
    expect(doneText(tIn("en"), { ...done, media_missing: 2 }).missing).toBe("(2 pictures or files could not be included)");
    expect(doneText(tIn("zh"), { ...done, media_missing: 2 }).missing).toBe("（有 2 个图片或文件未能包含）");
  });

  it("takes only the answer's known keys, numbers or 0", () => {
    expect(doneOf({ path: "/x.zip", bytes: 5, chats: "1", extra: true })).toEqual(
      { path: "/x.zip", bytes: 5, chats: 0, messages: 0, media: 0, media_missing: 0 });
  });
});
