// The photo views' rules apart from drawing: photos grouped by where they were
// found (storage, location, folder), by month and by the place they were
// taken, the years a group spans, and how a photo's picture is addressed.

import { localFileAddress } from "../bridge";

export type Storage =
  "photos_library" | "this_mac" | "icloud_drive" | "cloud" | "external_disk" | "network_drive" | "wechat";

export interface Place {
  storage: Storage;
  storage_name: string;
  key: string;
  name: string;
  trail: string[];
  location: string;
  location_name: string;
  shown: string;
}

export interface Photo {
  id: string;
  path: string;
  name: string;
  taken_ms: number;
  camera: string;
  place_name: string;
  place: Place;
  away: boolean;
}

export interface Span { from?: number; to?: number }
export interface FolderGroup extends Span { place: Place; photos: Photo[] }
export interface Location extends Span { key: string; name: string; shown: string; places: FolderGroup[]; photos: Photo[] }
export interface StorageGroup { kind: Storage; name: string; locations: Location[]; away: boolean }
export interface Month { key: string; year: number; month: number; photos: Photo[] }
export interface PlaceGroup extends Span { name: string; photos: Photo[] }

export type Compare = (a: string, b: string) => number;

export const LIBRARY_PREFIX = "photos-library://";
export const STORAGE_ORDER: Storage[] =
  ["photos_library", "this_mac", "icloud_drive", "cloud", "external_disk", "network_drive", "wechat"];
export const SIZES = { card: 160, feed: 256, grid: 320, viewer: 2048 } as const;

export const dated = (photo: Photo) => photo.taken_ms > 0;

const newestFirst = (photos: Photo[]) => [...photos].sort((a, b) => b.taken_ms - a.taken_ms);

// First and last local year of the dated photos; none when none is dated.
export function spanOf(photos: Photo[]): Span {
  const years = photos.filter(dated).map((p) => new Date(p.taken_ms).getFullYear());
  return years.length ? { from: Math.min(...years), to: Math.max(...years) } : {};
}

// "", " · 2019" or " · 2019–2023".
export function yearsText(span: Span): string {
  if (span.from === undefined || span.to === undefined) return "";
  return span.from === span.to ? ` · ${span.from}` : ` · ${span.from}–${span.to}`;
}

// The folder's shown path less one trailing part for each trail name beyond the first.
export function locationShown(shown: string, trail: string[]): string {
  const drop = trail.length - 1;
  if (drop <= 0) return shown;
  const parts = shown.split("/");
  return parts.slice(0, Math.max(parts.length - drop, 1)).join("/") || shown;
}

// Where photos on this computer lie outside home, the first folder below the
// disk's root (/tmp, /srv) says nothing of them: the folder holding them is
// their location there.
function locationOf(place: Place): { key: string; name: string; shown: string } {
  if (place.storage === "this_mac" && !place.shown.startsWith("~")) {
    return { key: place.key, name: place.name, shown: place.shown };
  }
  return { key: place.location, name: place.location_name, shown: locationShown(place.shown, place.trail) };
}

const byCountThen = <T extends { photos: Photo[] }>(key: (item: T) => string, compare: Compare) =>
  (a: T, b: T) => b.photos.length - a.photos.length || compare(key(a), key(b));

function gather<T>(items: T[], keyOf: (item: T) => string): Map<string, T[]> {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const key = keyOf(item);
    const group = groups.get(key);
    if (group) group.push(item);
    else groups.set(key, [item]);
  }
  return groups;
}

export function folderGroups(photos: Photo[]): FolderGroup[] {
  return [...gather(newestFirst(photos), (p) => p.place.key).values()]
    .map((list) => ({ place: list[0].place, photos: list, ...spanOf(list) }));
}

export function storageGroups(photos: Photo[], compare: Compare): StorageGroup[] {
  const folders = folderGroups(photos);
  const storages = gather(folders, (f) => `${f.place.storage}\u0000${f.place.storage_name}`);
  const groups = [...storages.values()].map((inStorage): StorageGroup => {
    const locations = [...gather(inStorage, (f) => locationOf(f.place).key).values()].map((places): Location => {
      const all = newestFirst(places.flatMap((f) => f.photos));
      return {
        ...locationOf(places[0].place),
        places: [...places].sort(byCountThen((f: FolderGroup) => f.place.shown, compare)),
        photos: all, ...spanOf(all),
      };
    });
    return {
      kind: inStorage[0].place.storage, name: inStorage[0].place.storage_name,
      locations: locations.sort(byCountThen((l: Location) => l.shown, compare)),
      away: inStorage.every((f) => f.photos.every((p) => p.away)),
    };
  });
  const rank = (kind: Storage) => STORAGE_ORDER.indexOf(kind);
  return groups.sort((a, b) => rank(a.kind) - rank(b.kind) || compare(a.name, b.name));
}

// Local year and month, newest first; the undated last under the key "".
export function months(photos: Photo[]): Month[] {
  const sorted = newestFirst(photos);
  const keyOf = (p: Photo) => {
    if (!dated(p)) return "";
    const at = new Date(p.taken_ms);
    return `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, "0")}`;
  };
  const groups = [...gather(sorted, keyOf).entries()].map(([key, list]): Month => ({
    key, year: key ? Number(key.slice(0, 4)) : 0, month: key ? Number(key.slice(5)) : 0, photos: list,
  }));
  return groups.sort((a, b) => (a.key === "" ? 1 : b.key === "" ? -1 : b.key.localeCompare(a.key)));
}

export function placeGroups(photos: Photo[], compare: Compare): PlaceGroup[] {
  const named = photos.filter((p) => p.place_name.trim() !== "");
  return [...gather(newestFirst(named), (p) => p.place_name).entries()]
    .map(([name, list]) => ({ name, photos: list, ...spanOf(list) }))
    .sort(byCountThen((g: PlaceGroup) => g.name, compare));
}

export function findLocation(groups: StorageGroup[], key: string): { storage: StorageGroup; location: Location } | undefined {
  for (const storage of groups) {
    // The home view asks by the core's location, which outside home holds several of these.
    const location = storage.locations.find((l) => l.key === key) ??
      storage.locations.find((l) => l.places.some((f) => f.place.location === key));
    if (location) return { storage, location };
  }
  return undefined;
}

// The text key and values naming a storage group; a cloud's name is its own.
export function storageWords(kind: Storage, name: string): { key: string; values?: Record<string, string> } | { text: string } {
  switch (kind) {
    case "photos_library": return { key: "photos.places.library" };
    case "this_mac": return { key: "photos.places.thisMac" };
    case "icloud_drive": return { key: "photos.places.icloud" };
    case "external_disk": return { key: "photos.places.disk", values: { name } };
    case "network_drive": return { key: "photos.places.network", values: { name } };
    case "wechat": return { key: "common.wechat" };
    default: return { text: name };
  }
}

// How a picture is fetched: a Photos asset asks the core once it is seen, a
// photo on an away disk has none, any other is the local-file address.
export type Picture = { ask: string } | { address: string } | { none: true };

export function pictureOf(photo: Pick<Photo, "path" | "away">, size: number,
  address: (path: string, size: number) => string = localFileAddress): Picture {
  if (photo.path.startsWith(LIBRARY_PREFIX)) return { ask: photo.path };
  if (photo.away) return { none: true };
  return { address: address(photo.path, size) };
}

// The folder button: the Photos app for the library, else the folder itself.
export const opensPhotosApp = (key: string) => key.startsWith(LIBRARY_PREFIX);

export type Access = "not_asked" | "denied" | "allowed" | "limited" | "empty" | "unavailable";
const ACCESS: Access[] = ["not_asked", "denied", "allowed", "limited", "empty", "unavailable"];
export const accessWord = (value: unknown): Access =>
  ACCESS.includes(value as Access) ? (value as Access) : "unavailable";

// The photos of a gallery answer; anything else reads as none.
export const asPhotos = (value: unknown): Photo[] =>
  Array.isArray(value) ? value.filter((p): p is Photo => p && typeof p.path === "string" && p.place) : [];

export const GALLERY_REFRESH_MS = 30_000;
