// The chats view's pure rules: reading rows and search hits from the core,
// the filter tabs, hiding badges the person has just read, typing marks,
// provisional rows for chats not yet in the list, and time labels.
import { visibleName } from "../names";

export type Filter = "all" | "people" | "groups" | "bots" | "archived";
export const FILTERS: readonly Filter[] = ["all", "people", "groups", "bots", "archived"];

export interface ChatRow {
  chat_id: string;
  kind: string;
  name: string;
  line: string;
  at_ms: number;
  unread: number;
  pinned: boolean;
  pinned_at_ms: number;
  muted: boolean;
  archived: boolean;
  mentioned: boolean;
}

export interface Hit {
  chat_id: string;
  chat_name: string;
  chat_kind: string;
  seq: number;
  who: string;
  line: string;
  at_ms: number;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const name = (value: unknown) => visibleName(text(value));
const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const records = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((row): row is Record<string, unknown> => typeof row === "object" && row !== null) : [];

// A list from the core; anything else is no list.
export function chatRows(value: unknown): ChatRow[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return records(value).map((row) => ({
    chat_id: text(row.chat_id), kind: text(row.kind), name: name(row.name), line: text(row.line),
    at_ms: count(row.at_ms), unread: count(row.unread), pinned: row.pinned === true, pinned_at_ms: count(row.pinned_at_ms),
    muted: row.muted === true,
    archived: row.archived === true, mentioned: row.mentioned === true,
  }));
}

// The core's order: pinned first, the latest pinned on top, then the newest line.
export const sortedRows = (rows: ChatRow[]) =>
  [...rows].sort((a, b) => b.pinned_at_ms - a.pinned_at_ms || b.at_ms - a.at_ms || (a.chat_id < b.chat_id ? -1 : a.chat_id > b.chat_id ? 1 : 0));

// A search answer: its hits, the account's own chat left out, and the next cursor.
export function searchPage(value: unknown): { hits: Hit[]; cursor: string } {
  const page = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const hits = records(page.hits)
    .map((hit) => ({
      chat_id: text(hit.chat_id), chat_name: name(hit.chat_name), chat_kind: text(hit.chat_kind), seq: count(hit.seq),
      who: name(hit.who), line: text(hit.line), at_ms: count(hit.at_ms),
    }))
    .filter((hit) => hit.chat_kind !== "self");
  return { hits, cursor: text(page.cursor) };
}

// The rows a tab shows, in the order received; the own chat never.
export function filtered(rows: ChatRow[], filter: Filter): ChatRow[] {
  const listed = rows.filter((row) => row.kind !== "self");
  if (filter === "archived") return listed.filter((row) => row.archived);
  const kind = { all: "", people: "direct", groups: "group", bots: "bot" }[filter];
  return listed.filter((row) => !row.archived && (kind === "" || row.kind === kind));
}

// A chat looked at since the list load started shows no badge until a later load.
export function shownRow(row: ChatRow, readMarks: ReadonlyMap<string, number>, loadStamp: number): ChatRow {
  const looked = readMarks.get(row.chat_id);
  return looked !== undefined && looked >= loadStamp ? { ...row, unread: 0, mentioned: false } : row;
}

export const badgeCount = (unread: number) => (unread > 99 ? "99+" : String(unread));

export const TYPING_MS = 5000;
export const TYPING_TIMER_MS = 5050;
export const typingUntil = (now: number) => now + TYPING_MS;
export const isTyping = (marks: ReadonlyMap<string, number>, chatId: string, now: number) =>
  (marks.get(chatId) ?? 0) > now;
// After a timer: the mark goes unless it was renewed into the future.
export function expired(marks: ReadonlyMap<string, number>, chatId: string, now: number): Map<string, number> {
  const next = new Map(marks);
  if ((next.get(chatId) ?? 0) <= now) next.delete(chatId);
  return next;
}

// A chat the list does not hold yet, opened by a hit, a contact or a new group.
export function provisional(chatId: string, kind: string, name: string): ChatRow {
  return {
    chat_id: chatId, kind, name, line: "", at_ms: 0, unread: 0, pinned: false, pinned_at_ms: 0, muted: false, archived: false,
    mentioned: false,
  };
}
export const hitRow = (hit: Hit) => provisional(hit.chat_id, hit.chat_kind, hit.chat_name || hit.who);
export const rowFor = (rows: ChatRow[] | undefined, chatId: string, fallback: () => ChatRow) =>
  rows?.find((row) => row.chat_id === chatId) ?? fallback();

// The fixed chat's row: by id, or for "self" the account's own chat.
export const fixedRow = (rows: ChatRow[], fixed: string) =>
  rows.find((row) => (fixed === "self" ? row.kind === "self" : row.chat_id === fixed));

// Hour and minute for today, else short month and day, in the system's locale.
export function timeLabel(atMs: number, now: Date = new Date(), locale?: string): string {
  if (!atMs) return "";
  const at = new Date(atMs);
  const today = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  return today
    ? at.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" })
    : at.toLocaleDateString(locale, { month: "short", day: "numeric" });
}
