import { describe, expect, it } from "vitest";
import {
  findLocation, locationShown, months, pictureOf, placeGroups, spanOf, storageGroups, yearsText,
  type Photo, type Place, type Storage,
} from "../../src/photos/rules";

// Local times, so the months hold in any zone.
const at = (year: number, month: number, day = 10) => new Date(year, month - 1, day, 12).getTime();
const compare = new Intl.Collator("en").compare;

function place(key: string, change: Partial<Place> = {}): Place {
  const trail = key.split("/").filter(Boolean).slice(2);
  return {
    storage: "this_mac", storage_name: "", key, name: trail.at(-1) ?? "", trail,
    location: key.split("/").slice(0, 4).join("/"), location_name: trail[0] ?? "",
    shown: key.replace("/home/u", "~"), ...change,
  };
}

let serial = 0;
function photo(folder: Place, taken_ms: number, change: Partial<Photo> = {}): Photo {
  serial += 1;
  return {
    id: String(serial), path: `${folder.key}/IMG_${serial}.jpg`, name: `IMG_${serial}.jpg`, taken_ms,
    camera: "", place_name: "", place: folder, away: false, ...change,
  };
}

describe("years of a group", () => {
  it.each([
    ["one year, shown once", [at(2021, 3), at(2021, 9)], " · 2021"],
    ["first and last", [at(2023, 1), at(2019, 5), at(2021, 2)], " · 2019–2023"],
    ["undated photos ignored", [0, at(2020, 1), -5], " · 2020"],
    ["only undated", [0, -1], ""],
    ["none", [], ""],
  ])("%s", (_, times, text) => {
    const folder = place("/home/u/Pictures");
    expect(yearsText(spanOf(times.map((ms) => photo(folder, ms))))).toBe(text);
  });
});

describe("a location's shown path", () => {
  it.each([
    ["no trail", "~/Pictures", [], "~/Pictures"],
    ["one name", "~/Pictures", ["Pictures"], "~/Pictures"],
    ["two names", "~/Pictures/Trip", ["Pictures", "Trip"], "~/Pictures"],
    ["three names", "/media/u/Disk/Old/2019/Rome", ["Old", "2019", "Rome"], "/media/u/Disk/Old"],
    ["a trail longer than the path", "~/a", ["x", "y", "z"], "~"],
  ])("%s", (_, shown, trail, expected) => {
    expect(locationShown(shown, trail)).toBe(expected);
  });
});

describe("groups by where photos were found", () => {
  const pictures = place("/home/u/Pictures");
  const trip = place("/home/u/Pictures/Trip");
  const desk = place("/home/u/Desktop");
  const disk = (name: string, key: string) =>
    place(key, { storage: "external_disk", storage_name: name, location: key, location_name: "", trail: [], shown: key });
  const back = disk("Back", "/media/u/Back");
  const backup = disk("Backup", "/media/u/Backup");
  const wechat = place("/home/u/WeChat", { storage: "wechat" as Storage, shown: "" });

  const photos = [
    photo(pictures, at(2020, 1)), photo(trip, at(2022, 6)), photo(trip, at(2021, 6)), photo(trip, 0),
    photo(desk, at(2019, 2)), photo(back, at(2018, 1), { away: true }), photo(backup, at(2017, 1), { away: true }),
    photo(backup, at(2016, 1)), photo(wechat, at(2024, 1)),
  ];
  const groups = storageGroups(photos, compare);

  it("orders storages by kind, then name, and marks one away only when every photo is", () => {
    expect(groups.map((g) => [g.kind, g.name, g.away])).toEqual([
      ["this_mac", "", false], ["external_disk", "Back", true], ["external_disk", "Backup", false], ["wechat", "", false],
    ]);
  });

  it("gathers folders into locations, fullest first, newest photo first", () => {
    const [mac] = groups;
    expect(mac.locations.map((l) => [l.key, l.shown, l.photos.length, l.from, l.to])).toEqual([
      ["/home/u/Pictures", "~/Pictures", 4, 2020, 2022],
      ["/home/u/Desktop", "~/Desktop", 1, 2019, 2019],
    ]);
    const folders = mac.locations[0].places;
    expect(folders.map((f) => [f.place.key, f.photos.length])).toEqual([["/home/u/Pictures/Trip", 3], ["/home/u/Pictures", 1]]);
    expect(folders[0].photos.map((p) => p.taken_ms)).toEqual([at(2022, 6), at(2021, 6), 0]);
  });

  it("ties on count go by shown path in the language's order", () => {
    const a = place("/home/u/b"), b = place("/home/u/A");
    const tied = storageGroups([photo(a, at(2020, 1)), photo(b, at(2020, 1))], compare);
    expect(tied[0].locations.map((l) => l.shown)).toEqual(["~/A", "~/b"]);
  });
});

describe("the location photos are listed under", () => {
  // As the core describes a folder: outside home its trail starts at the disk's root.
  const outside = (key: string): Place => {
    const trail = key.split("/").filter(Boolean);
    return {
      storage: "this_mac", storage_name: "", key, name: trail.at(-1) ?? "", trail,
      location: `/${trail[0] ?? ""}`, location_name: trail[0] ?? "", shown: key,
    };
  };
  it.each([
    ["a folder in home's folder", place("/home/u/Pictures/Trip"), ["/home/u/Pictures", "Pictures", "~/Pictures"]],
    ["home's own folder", place("/home/u/Pictures"), ["/home/u/Pictures", "Pictures", "~/Pictures"]],
    ["deep outside home", outside("/tmp/run/docs/photos"), ["/tmp/run/docs/photos", "photos", "/tmp/run/docs/photos"]],
    ["one folder below the root", outside("/srv"), ["/srv", "srv", "/srv"]],
    ["a disk's folder", place("/media/u/Disk/Old/Rome", {
      storage: "external_disk", storage_name: "Disk", trail: ["Old", "Rome"], location: "/media/u/Disk/Old",
      location_name: "Old", shown: "/media/u/Disk/Old/Rome" }), ["/media/u/Disk/Old", "Old", "/media/u/Disk/Old"]],
  ])("%s", (_, folder, [key, name, shown]) => {
    const [location] = storageGroups([photo(folder, at(2020, 1))], compare)[0].locations;
    expect([location.key, location.name, location.shown]).toEqual([key, name, shown]);
  });

  it("keeps two folders under one root folder apart", () => {
    const groups = storageGroups([photo(outside("/tmp/a/photos"), at(2020, 1)), photo(outside("/tmp/b/photos"), at(2021, 1))], compare);
    expect(groups[0].locations.map((l) => l.shown)).toEqual(["/tmp/a/photos", "/tmp/b/photos"]);
  });

  it("is found by its own key, or by the core's location as the home view asks", () => {
    const groups = storageGroups([photo(outside("/tmp/a/photos"), at(2020, 1)), photo(place("/home/u/Pictures/Trip"), at(2021, 1))], compare);
    expect(findLocation(groups, "/tmp/a/photos")?.location.shown).toBe("/tmp/a/photos");
    expect(findLocation(groups, "/tmp")?.location.shown).toBe("/tmp/a/photos");
    expect(findLocation(groups, "/home/u/Pictures")?.location.shown).toBe("~/Pictures");
    expect(findLocation(groups, "/srv")).toBeUndefined();
  });
});

describe("months", () => {
  const folder = place("/home/u/Pictures");
  it("groups by local year and month from the newest back, the undated last", () => {
    const list = [photo(folder, 0), photo(folder, at(2021, 12, 31)), photo(folder, at(2022, 1, 1)),
      photo(folder, at(2021, 12, 1)), photo(folder, at(2019, 7))];
    expect(months(list).map((m) => [m.key, m.photos.length])).toEqual([
      ["2022-01", 1], ["2021-12", 2], ["2019-07", 1], ["", 1],
    ]);
    expect(months(list)[1].photos.map((p) => p.taken_ms)).toEqual([at(2021, 12, 31), at(2021, 12, 1)]);
  });
  it("no photos, no months", () => expect(months([])).toEqual([]));
});

describe("places where photos were taken", () => {
  const folder = place("/home/u/Pictures");
  it("leaves the unnamed out, fullest first, ties by name", () => {
    const named = (name: string, ms: number) => photo(folder, ms, { place_name: name });
    const groups = placeGroups([named("Rome", at(2019, 1)), named("Oslo", at(2023, 1)), named("Rome", at(2021, 1)),
      named("Bergen", 0), named("", at(2020, 1)), named("  ", at(2020, 1))], compare);
    expect(groups.map((g) => [g.name, g.photos.length, yearsText(g)])).toEqual([
      ["Rome", 2, " · 2019–2021"], ["Bergen", 1, ""], ["Oslo", 1, " · 2023"],
    ]);
  });
});

describe("a photo's picture", () => {
  const address = (path: string, size: number) => `asset:${path}@${size}`;
  it.each([
    ["a file", { path: "/home/u/a.jpg", away: false }, { address: "asset:/home/u/a.jpg@320" }],
    ["a file on an away disk", { path: "/media/u/D/a.jpg", away: true }, { none: true }],
    ["a Photos asset", { path: "photos-library://X/a.heic", away: false }, { ask: "photos-library://X/a.heic" }],
  ])("%s", (_, photo, picture) => {
    expect(pictureOf(photo, 320, address)).toEqual(picture);
  });
});
