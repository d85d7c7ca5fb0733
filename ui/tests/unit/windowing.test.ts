import { describe, expect, it } from "vitest";
import { movedTo, offsetsOf, scrollFor, spanOf, type Placement } from "../../src/windowing";

// Rows 0..4 of heights 10, 20, 30, 40, 50: tops 0, 10, 30, 60, 100, whole height 150.
const uneven = offsetsOf([10, 20, 30, 40, 50]);
// A thousand rows of 50 px.
const even = offsetsOf(Array.from({ length: 1000 }, () => 50));

describe("where rows start", () => {
  it("sums heights into tops and the whole height", () => {
    expect([...uneven]).toEqual([0, 10, 30, 60, 100, 150]);
    expect([...offsetsOf([])]).toEqual([0]);
  });
});

describe("which rows a viewport draws", () => {
  it.each<[string, Float64Array, number, number, number, [number, number]]>([
    ["the top of uneven rows", uneven, 0, 25, 0, [0, 2]],
    ["a viewport starting inside a row takes that row", uneven, 15, 20, 0, [1, 3]],
    ["a viewport ending on a row's top leaves that row out", uneven, 0, 30, 0, [0, 2]],
    ["the last rows", uneven, 120, 30, 0, [4, 5]],
    ["a viewport past the end keeps the last row", uneven, 400, 30, 0, [4, 5]],
    ["a negative top (overscrolled) starts at the first row", uneven, -20, 25, 0, [0, 1]],
    ["overscan widens both ways", uneven, 30, 30, 1, [1, 4]],
    ["overscan stops at the ends", uneven, 0, 150, 3, [0, 5]],
    ["the middle of a thousand", even, 25_000, 500, 0, [500, 510]],
    ["the middle of a thousand with overscan", even, 25_010, 500, 6, [494, 517]],
    ["the end of a thousand", even, 49_500, 500, 6, [984, 1000]],
    ["a viewport not yet laid out draws its first row", even, 0, 0, 0, [0, 1]],
  ])("%s", (_, offsets, top, height, overscan, [start, end]) => {
    expect(spanOf(offsets, top, height, overscan)).toEqual({ start, end });
  });

  it("draws nothing of an empty list", () => {
    expect(spanOf(offsetsOf([]), 0, 500, 6)).toEqual({ start: 0, end: 0 });
  });
});

describe("where to scroll to show a row", () => {
  it.each<[string, number, number, number, Placement, number]>([
    ["a row above the viewport comes to its top", 1, 60, 40, "nearest", 10],
    ["a row below comes to its bottom", 3, 0, 50, "nearest", 50],
    ["a row in view stays where it is", 2, 20, 50, "nearest", 20],
    ["a row taller than the viewport shows its top", 4, 0, 30, "nearest", 100],
    ["centred", 2, 0, 40, "center", 25],
    ["centring the first row cannot go above the top", 0, 50, 40, "center", 0],
    ["to the start", 3, 0, 40, "start", 60],
    ["the start of the last row stops at the list's end", 4, 0, 80, "start", 70],
    ["to the end", 3, 0, 40, "end", 60],
    ["a list shorter than its viewport never scrolls", 4, 0, 500, "end", 0],
  ])("%s", (_, index, top, height, placement, expected) => {
    expect(scrollFor(uneven, index, top, height, placement)).toBe(expected);
  });
});

describe("where a key moves the selection", () => {
  it.each<[string, number | undefined, number, number | undefined]>([
    ["ArrowDown", 3, 10, 4],
    ["ArrowDown", 9, 10, 9],
    ["ArrowDown", undefined, 10, 0],
    ["ArrowUp", 3, 10, 2],
    ["ArrowUp", 0, 10, 0],
    ["ArrowUp", undefined, 10, 9],
    ["PageDown", 2, 10, 6],
    ["PageDown", 8, 10, 9],
    ["PageDown", undefined, 10, 3],
    ["PageUp", 7, 10, 3],
    ["PageUp", 2, 10, 0],
    ["PageUp", undefined, 10, 6],
    ["Home", 5, 10, 0],
    ["End", 5, 10, 9],
    ["End", undefined, 10_000, 9_999],
    ["Enter", 5, 10, undefined],
    ["ArrowDown", undefined, 0, undefined],
  ])("%s from %s of %d rows goes to %s", (key, index, count, expected) => {
    expect(movedTo(key, index, count, 4)).toBe(expected);
  });

  it("a page of no rows still moves by one", () => {
    expect(movedTo("PageDown", 2, 10, 0)).toBe(3);
  });
});
