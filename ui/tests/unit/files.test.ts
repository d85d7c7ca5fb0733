import { beforeAll, describe, expect, it } from "vitest";
import { initTexts } from "../../src/i18n";
import { driveName, groupOf, kindName, kindTabs, nextSong, songName, type Drive, type GroupFile, type Kind } from "../../src/files/rules";

beforeAll(() => initTexts("en"));

describe("files tabs", () => {
  it.each([
    ["documents", { axis: "format", key: "documents" }],
    ["receipts", { axis: "tag", key: "receipt" }],
    ["ids", { axis: "tag", key: "id_card" }],
    ["kind:contract", { axis: "tag", key: "contract" }],
  ] as const)("%s lists its group", (tab, group) => {
    expect(groupOf(tab)).toEqual(group);
  });

  const kind = (key: string, files: number, label_zh: string | null = null): Kind => ({ key, label: key, label_zh, files, tag_id: 1 });
  it("gives a tab to kinds with files that no fixed tab covers, in the listed order", () => {
    const kinds = [kind("tax", 2), kind("receipt", 5), kind("id_card", 1), kind("document", 9), kind("empty", 0), kind("contract", 1)];
    expect(kindTabs(kinds).map((k) => k.key)).toEqual(["tax", "contract"]);
  });
  it.each([
    ["en", "zh-name", "tax"], ["zh-CN", "zh-name", "zh-name"], ["zh", null, "tax"], ["zh", "", "tax"],
  ])("in %s with a Chinese label %j it is %s", (language, zh, shown) => {
    expect(kindName(kind("tax", 1, zh), language)).toBe(shown);
  });
});

describe("songs", () => {
  it.each([["Song.mp3", "Song"], ["a.b.flac", "a.b"], [".hidden", ".hidden"], ["plain", "plain"]])("%s is %s", (name, shown) => {
    expect(songName(name)).toBe(shown);
  });
  const list = ["a", "b", "c"].map((n): GroupFile => ({ id: n, path: `/m/${n}.mp3`, name: `${n}.mp3`, shown: "", indexed_at: 0 }));
  it.each([
    ["the next one", "/m/a.mp3", "/m/b.mp3"],
    ["none after the last", "/m/c.mp3", undefined],
    ["none when dropped from the list", "/m/x.mp3", undefined],
  ])("%s", (_, path, next) => {
    expect(nextSong(list, path)?.path).toBe(next);
  });
});

describe("drive names", () => {
  const drive = (kind: Drive["kind"], name = "Disk"): Drive => ({ path: "/p", name, kind, here: true, files: 0 });
  it.each([
    ["this computer by its alias", drive("mac"), "  Desk  ", "Desk"],
    ["this computer without an alias", drive("mac"), "   ", "Computer"],
    ["a disk by its own name", drive("external", "Backup"), "Desk", "Backup"],
  ])("%s", (_, d, alias, name) => {
    expect(driveName(d, alias, "Computer")).toBe(name);
  });
});
