// The home view's pure rules: the greeting, the door counts and their kept
// copy, the since lead-in, the day windows, video times and each feed row's
// wording, and what the page copy view shows.
import type { CategoryCount, FileDashboard } from "../library/rules";
import { kindName } from "../format";
import type { Photo } from "../photos/rules";
import { storyOf, type Board } from "../thoughts/rules";

export interface What { label: string; label_zh: string | null }

export interface Row {
  at_ms: number;
  kind: string;
  title: string;
  line: string;
  open: string;
  count: number;
  what: What | null;
}

export interface ResumeItem {
  kind: "video" | "document" | "page" | "search" | "story";
  at_ms: number;
  title: string;
  line: string;
  open: string;
  position: number;
  duration: number;
}

// The kept board's next thing to do: the open story with an open action
// that changed last (the first of equals), as a resume card.
export function resumeStory(board: Board | undefined): ResumeItem | undefined {
  let next: { story: Board["stories"][number]; action: string } | undefined;
  for (const story of board?.stories ?? []) {
    const action = story.actions.find((candidate) => !candidate.done);
    if (story.done || !action || (next && story.newest <= next.story.newest)) continue;
    next = { story, action: action.text };
  }
  return next && { kind: "story", at_ms: 0, title: next.story.title, line: next.action, open: next.story.id, position: 0, duration: 0 };
}

// Three cards: the first three picks, or two and the story to go on with.
export const resumeCards = (picks: ResumeItem[], story: ResumeItem | undefined) =>
  story ? [...picks.slice(0, 2), story] : picks.slice(0, 3);

export interface Since { since_s: number; arrived: { what: string; count: number }[] }
export interface SinceItem { path: string; name: string; at_s: number }

export const DOOR_IDS = ["photos", "places", "documents", "receipts", "ids", "vault"] as const;
export type DoorId = (typeof DOOR_IDS)[number];
export interface Door { id: DoorId; count?: number }
export const DOORS_KEY = "home.doors";

export function greetingPart(hour: number): "late" | "morning" | "afternoon" | "evening" {
  if (hour < 5) return "late";
  if (hour < 12) return "morning";
  if (hour < 18) return "afternoon";
  return "evening";
}

const countOf = (list: CategoryCount[] | undefined, key: string) => list?.find((c) => c.key === key)?.count ?? 0;

// Fresh counts from the dashboard and the places count; none until the dashboard answered.
export function doorsFrom(dashboard: FileDashboard | undefined, places: number | undefined): Door[] | undefined {
  if (!dashboard) return undefined;
  const counts: Record<DoorId, number | undefined> = {
    photos: countOf(dashboard.formats, "photos"),
    places: places ?? 0,
    documents: countOf(dashboard.formats, "documents"),
    receipts: countOf(dashboard.kinds, "receipt"),
    ids: countOf(dashboard.kinds, "id_card"),
    vault: undefined,
  };
  return DOOR_IDS.map((id) => (counts[id] === undefined ? { id } : { id, count: counts[id] }));
}

// The kept doors: exactly six in their order, else nothing.
export function storedDoors(text: string | null): Door[] | undefined {
  if (!text) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!Array.isArray(parsed) || parsed.length !== DOOR_IDS.length) return undefined;
  const doors: Door[] = [];
  for (const [i, entry] of parsed.entries()) {
    if (typeof entry !== "object" || entry === null || (entry as Door).id !== DOOR_IDS[i]) return undefined;
    const count = (entry as Door).count;
    doors.push(typeof count === "number" ? { id: DOOR_IDS[i], count } : { id: DOOR_IDS[i] });
  }
  return doors;
}

// A since time 6.5 days back or more reads as "this week".
export const sinceIsWeek = (sinceS: number, nowMs: number) => nowMs - sinceS * 1000 >= 6.5 * 86_400_000;

// Day k (0 = today) from local midnight k days ago to the next; today ends a minute from now.
export function dayWindow(k: number, nowMs: number): { fromMs: number; toMs: number } {
  const start = new Date(nowMs);
  start.setHours(0, 0, 0, 0);
  start.setDate(start.getDate() - k);
  const end = new Date(start);
  end.setDate(end.getDate() + 1);
  return { fromMs: start.getTime(), toMs: k === 0 ? nowMs + 60_000 : end.getTime() };
}

// 3725 s reads 1:02:05, 65 s reads 1:05.
export function videoTime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, "0");
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return hours > 0 ? `${hours}:${two(minutes)}:${two(s % 60)}` : `${minutes}:${two(s % 60)}`;
}

// A kind the core names by its key alone carries the key as its label.
export const whatLabel = (what: What | null, language: string) => (what ? kindName(what, language) : "");

export interface RowWording {
  key: string;
  values: Record<string, unknown>;
  line: string;
  // A second line that is itself a text of the dictionaries.
  lineKey?: string;
  lineValues?: Record<string, unknown>;
}

// A row's text key with its values, and its second line; a thought's line
// names the kept board's story that holds it.
export function rowWording(row: Row, language: string, board?: Board): RowWording {
  const joined = (...parts: string[]) => parts.filter(Boolean).join(" · ");
  switch (row.kind) {
    case "search":
      return { key: "today.search", values: { words: row.title }, line: "" };
    case "fresh":
      return { key: "today.fresh", values: { words: row.title, count: row.count }, line: row.line };
    case "photos":
      return { key: "today.photos", values: { count: row.count }, line: whatLabel(row.what, language) };
    case "thought": {
      const story = storyOf(row, board);
      return story
        ? { key: "", values: {}, line: "", lineKey: "today.wentInto", lineValues: { story: story.title } }
        : { key: "", values: {}, line: "" };
    }
    case "document":
      return { key: "today.document", values: { title: row.title }, line: joined(whatLabel(row.what, language), row.line) };
    default:
      return { key: `today.${row.kind}`, values: { title: row.title }, line: row.line };
  }
}

// Newest first; the two halves of a day kept apart so each answer replaces its own.
export const dayRows = (feed: Row[], thoughts: Row[]) => [...feed, ...thoughts].sort((a, b) => b.at_ms - a.at_ms);

export type StatusLine =
  | { key: "home.reading" | "home.read"; read: number; found: number }
  | { key: "home.unreadable" | "home.nothingYet" };

export function statusLine(dashboard: FileDashboard | undefined, failed: boolean): StatusLine {
  const health = dashboard?.health;
  if (health && health.total > 0)
    return { key: (health.pending ?? 0) > 0 ? "home.reading" : "home.read", read: health.indexed ?? 0, found: health.total };
  return { key: failed ? "home.unreadable" : "home.nothingYet" };
}

export interface Finds {
  oldest: Photo | null;
  photos: number;
  first_year: number | null;
  last_year: number | null;
  ids: number;
  id_names: string[];
  receipts: number;
}
export interface PhotoYear { year: number; photos: Photo[] }
export interface Forgotten { count: number; shown: string; location: string }

// The finds card's photo line: the span when the years differ, else the count.
export function findsPhotos(finds: Pick<Finds, "photos" | "first_year" | "last_year">, n: string):
  { key: string; values: Record<string, unknown> } {
  const { photos, first_year: from, last_year: to } = finds;
  return from && to && to > from
    ? { key: "finds.photosSpan", values: { count: photos, n, from, to } }
    : { key: "finds.photos", values: { count: photos, n } };
}

// "1 year ago" counts by calendar years.
export const yearsAgo = (year: number, nowMs: number) => new Date(nowMs).getFullYear() - year;

export interface PageCopy { url: string; title: string; domain: string; at: number; kept: boolean; text: string }

// The answer of `web_copy`: a copy, null when the page is not kept, or
// undefined for an answer of another shape.
export function readCopy(value: unknown): PageCopy | null | undefined {
  if (value === null) return null;
  if (typeof value !== "object" || Array.isArray(value)) return undefined;
  const raw = value as Record<string, unknown>;
  const text = (field: unknown) => (typeof field === "string" ? field : "");
  return {
    url: text(raw.url), title: text(raw.title), domain: text(raw.domain),
    at: typeof raw.at === "number" && Number.isFinite(raw.at) ? raw.at : 0,
    kept: raw.kept === true, text: text(raw.text),
  };
}

export type CopyAnswer = { copy: PageCopy } | { missing: true } | { failed: string };

// What the copy view's body says when there are no words to show.
export function copyEmpty(answer: CopyAnswer): { key: string; values: Record<string, unknown> } | undefined {
  if ("failed" in answer) return { key: "web.copy.failed", values: { why: answer.failed } };
  if ("missing" in answer) return { key: "web.copy.none", values: {} };
  return answer.copy.text.trim() ? undefined : { key: "web.copy.noWords", values: {} };
}
