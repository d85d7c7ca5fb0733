// The files, music and drive views' rules apart from drawing: which group a
// files tab lists, which kinds get a tab, a song's name and what plays next,
// and how a drive is named.

export interface Kind { key: string; label: string; label_zh: string | null; files: number; tag_id: number }
export interface GroupFile { id: number | string; path: string; name: string; shown: string; indexed_at: number }
export interface Drive { path: string; name: string; kind: "mac" | "external" | "network"; here: boolean; files: number }
export interface DriveContents {
  kinds: { what: string; count: number }[];
  folders: { path: string; name: string; files: number }[];
  latest: { path: string; name: string }[];
}
export interface Share { url: string; name: string; host: string }

export const FIXED_TABS = ["documents", "receipts", "ids"] as const;
export type FixedTab = (typeof FIXED_TABS)[number];
export type Tab = FixedTab | `kind:${string}`;

export const FILES_REFRESH_MS = 30_000;
export const FILES_LIMIT = 500;
export const MUSIC_LIMIT = 2000;
export const DRIVES_REFRESH_MS = 15_000;
export const SHARES_REFRESH_MS = 60_000;

const FIXED_GROUPS: Record<FixedTab, { axis: string; key: string }> = {
  documents: { axis: "format", key: "documents" },
  receipts: { axis: "tag", key: "receipt" },
  ids: { axis: "tag", key: "id_card" },
};

export const isFixedTab = (value: unknown): value is FixedTab => FIXED_TABS.includes(value as FixedTab);

export function groupOf(tab: Tab): { axis: string; key: string } {
  return isFixedTab(tab) ? FIXED_GROUPS[tab] : { axis: "tag", key: tab.slice("kind:".length) };
}

// The fixed tabs cover these kinds already.
const TABBED_ELSEWHERE = new Set(["receipt", "id_card", "document"]);

export function kindTabs(kinds: Kind[]): Kind[] {
  return kinds.filter((kind) => kind.files > 0 && !TABBED_ELSEWHERE.has(kind.key));
}

export { kindName } from "../format";

export const asList = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

// The file name without its last extension; a leading dot is no extension.
export function songName(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

// The song after `path` in the list; none after the last or when it left the list.
export function nextSong(list: GroupFile[], path: string): GroupFile | undefined {
  const at = list.findIndex((song) => song.path === path);
  return at < 0 ? undefined : list[at + 1];
}

// This computer goes by its alias, trimmed, else the platform's device name.
export function driveName(drive: Drive, alias: string, deviceName: string): string {
  if (drive.kind !== "mac") return drive.name;
  return alias.trim() || deviceName;
}
