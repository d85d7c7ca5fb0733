// What the web view and the page history make of the reading memory's
// answers, apart from drawing: history rows and their filters, day headings,
// media times, snippets, and the steps of the play list.

export interface HistoryRow {
  url: string;
  open: string;
  title: string;
  domain: string;
  kind: string;
  at: number;
  read: boolean;
  kept: boolean;
  liked: boolean;
  note: string;
  highlights: number;
  channel: string;
  position: number;
  duration: number;
  snippet: string;
}

export type Filter = "all" | "read" | "watched" | "kept" | "marked";
export const FILTERS: Filter[] = ["all", "read", "watched", "kept", "marked"];

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const number = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object";

// The rows of a web_history answer; anything but a list is none, a row without an address is dropped.
export function readHistory(answer: unknown): HistoryRow[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((row): row is Record<string, unknown> => isObject(row) && text(row.url) !== "").map((row) => ({
    url: text(row.url), open: text(row.open) || text(row.url), title: text(row.title), domain: text(row.domain),
    kind: text(row.kind) || "page", at: number(row.at), read: row.read === true, kept: row.kept === true,
    liked: row.liked === true, note: text(row.note), highlights: number(row.highlights), channel: text(row.channel),
    position: number(row.position), duration: number(row.duration), snippet: text(row.snippet),
  }));
}

export function hasMarks(row: HistoryRow): boolean {
  return row.note !== "" || row.highlights > 0 || row.liked;
}

export function passes(row: HistoryRow, filter: Filter): boolean {
  switch (filter) {
    case "read": return row.read && row.kind === "page";
    case "watched": return row.read && row.kind !== "page";
    case "kept": return row.kept;
    case "marked": return hasMarks(row);
    default: return true;
  }
}

const DAY_MS = 86_400_000;

// "today", "yesterday", or the visit's local date; `now` and the visit in milliseconds.
export function dayOf(atMs: number, nowMs: number): string {
  const midnight = new Date(nowMs);
  midnight.setHours(0, 0, 0, 0);
  if (atMs >= midnight.getTime()) return "today";
  if (atMs >= midnight.getTime() - DAY_MS) return "yesterday";
  const day = new Date(atMs);
  return `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, "0")}-${String(day.getDate()).padStart(2, "0")}`;
}

// The rows in the order given, each with the heading to write before it, if the day changed from the row before.
export function withDays(rows: HistoryRow[], nowMs: number): { row: HistoryRow; heading: string | null }[] {
  let last: string | null = null;
  return rows.map((row) => {
    const day = dayOf(row.at * 1000, nowMs);
    const heading = day === last ? null : day;
    last = day;
    return { row, heading };
  });
}

// Minutes and two-digit seconds, the seconds rounded.
export function clock(seconds: number): string {
  const whole = Math.max(0, Math.round(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// How much of a medium was played, at most all of it; none without a duration.
export function played(row: HistoryRow): number | null {
  if (row.kind === "page" || row.duration <= 0) return null;
  return Math.min(1, Math.max(0, row.position / row.duration));
}

export interface SnippetPiece {
  text: string;
  marked: boolean;
}

// A snippet as text pieces, marked between the exact "<b>" and "</b>" the
// searches put round found words; every other character, "<" included, stays text.
export function snippetPieces(snippet: string): SnippetPiece[] {
  const pieces: SnippetPiece[] = [];
  let rest = snippet;
  while (rest) {
    const open = rest.indexOf("<b>");
    const close = open < 0 ? -1 : rest.indexOf("</b>", open + 3);
    if (open < 0 || close < 0) {
      pieces.push({ text: rest, marked: false });
      break;
    }
    if (open > 0) pieces.push({ text: rest.slice(0, open), marked: false });
    if (close > open + 3) pieces.push({ text: rest.slice(open + 3, close), marked: true });
    rest = rest.slice(close + 4);
  }
  return pieces;
}

export interface PlayList {
  tab: string | number;
  urls: string[];
  at: number;
}

// One step of the play list: past its end it ends, before its start nothing moves.
export function stepPlay(list: PlayList, by: 1 | -1): { list: PlayList | null; load: string | null } {
  const at = list.at + by;
  if (at >= list.urls.length) return { list: null, load: null };
  if (at < 0) return { list, load: null };
  return { list: { ...list, at }, load: list.urls[at] };
}

// A tab named by an event: the id itself, or an object's `tab`, as it came:
// the application reads its tab ids as numbers and refuses them as text.
export function tabOf(payload: unknown): string | number | null {
  const tab = isObject(payload) ? payload.tab : payload;
  return typeof tab === "string" || typeof tab === "number" ? tab : null;
}

export interface Marks {
  kept: boolean;
  liked: boolean;
  note: string;
}

export const NO_MARKS: Marks = { kept: false, liked: false, note: "" };

export function readMarks(answer: unknown): Marks {
  if (!isObject(answer)) return NO_MARKS;
  return { kept: answer.kept === true, liked: answer.liked === true, note: text(answer.note) };
}

// Marks are kept for web pages only: an empty or blank address has none.
export function hasAddress(url: string): boolean {
  return url !== "" && url !== "about:blank";
}

// The address a `web-marked` event names: the text itself, or an object's `url`.
export function markedUrl(payload: unknown): string {
  return typeof payload === "string" ? payload : isObject(payload) ? text(payload.url) : "";
}
