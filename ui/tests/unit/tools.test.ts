import { describe, expect, it } from "vitest";
import { en } from "../../src/texts/en";
import { zh } from "../../src/texts/zh";
import { TOOL_TILES, asState, elapsedText, levelPercent } from "../../src/tools/rules";

describe("recording view", () => {
  it.each([[0, "0:00"], [59, "0:59"], [61, "1:01"], [600, "10:00"], [3661, "1:01:01"], [36000, "10:00:00"], [-5, "0:00"]])(
    "%d seconds show as %s", (seconds, shown) => {
      expect(elapsedText(seconds)).toBe(shown);
    });
  it.each([[0.456, 46], [0, 0], [1, 100], [1.7, 100], [-0.2, 0], [Number.NaN, 0]])("a level of %d fills %d %%", (level, fill) => {
    expect(levelPercent(level)).toBe(fill);
  });
  it("takes only a state-shaped answer", () => {
    const state = { recording: true, started_ms: 1, seconds: 2, level: 0.1, silent: false };
    expect(asState(state)).toEqual(state);
    expect(asState(null)).toBeUndefined();
    expect(asState("recording")).toBeUndefined();
  });
});

describe("tools page", () => {
  it("has one tile, opening the recordings view", () => {
    expect(TOOL_TILES).toEqual([{ id: "recording", mark: "microphone", view: "recording" }]);
  });
  it.each([["en", en], ["zh", zh]])("the %s texts name no macOS places", (_, texts) => {
    const shown = JSON.stringify(texts.tools);
    for (const word of ["Mac", "Finder", "System Settings", "访达", "系统设置"]) expect(shown).not.toContain(word);
  });
});
