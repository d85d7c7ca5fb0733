// The history view's pure rules: the searches list that merges kept searches
// with typed questions whose results were not kept, the line under a kept
// search, where a profile line was learnt, and how a searched or read item of
// any of the person's devices is shown.
import { summary, unkeptQuestions, type Kept, type Remembered, type UnkeptQuestion } from "../searches";

export interface Line {
  line_id: string;
  text: string;
  from: string;
  asks: number;
  rests_on: string;
}
export interface Asked {
  ask_id: string;
  question: string;
  answer: string;
  at_ms: number;
  writer: string;
  model: string;
  facts: string[];
}

// One item of the account's activity, from whichever device recorded it.
export interface Done {
  activity_id: string;
  kind: string;
  text: string;
  subject: string;
  url: string;
  at_ms: number;
  from: string;
}

export type SearchRow = { kind: "kept"; at_ms: number; kept: Kept } | { kind: "unkept"; at_ms: number; unkept: UnkeptQuestion };

// Kept searches and unkept questions, newest first.
export function searchRows(kept: Kept[], box: Remembered[]): SearchRow[] {
  const rows: SearchRow[] = [
    ...kept.map((record) => ({ kind: "kept" as const, at_ms: record.at_ms, kept: record })),
    ...unkeptQuestions(box, kept).map((unkept) => ({ kind: "unkept" as const, at_ms: unkept.at_ms, unkept })),
  ];
  return rows.sort((a, b) => b.at_ms - a.at_ms);
}

// Appends only the ids not listed yet.
export function withEarlier(shown: Kept[], more: Kept[]): Kept[] {
  const ids = new Set(shown.map((record) => record.id));
  return [...shown, ...more.filter((record) => !ids.has(record.id))];
}

export type Part = { key: string; count?: number } | { text: string };

// What stands under a kept search's question: its fresh count, its time, what it
// found and its follow-ups.
export function keptLine(record: Kept, when: string): Part[] {
  const { found, turns } = summary(record);
  const parts: Part[] = [];
  if (record.fresh.length > 0) parts.push({ key: "searches.fresh", count: record.fresh.length });
  parts.push({ text: when });
  parts.push(found > 0 ? { key: "searches.found", count: found } : { key: "searches.nothingFound" });
  if (turns > 1) parts.push({ key: "searches.followUps", count: turns - 1 });
  return parts;
}

// The key (and count) naming where a line was learnt; another word stands as it is.
export function lineSource(line: Line): Part {
  switch (line.from) {
    case "velk": return { key: "history.fromVelk", count: line.asks };
    case "activity": return { key: "history.fromActivity" };
    case "here": return { key: "history.fromHere" };
    case "device": return { key: "history.fromDevice" };
    default: return { text: line.from };
  }
}

const KINDS = ["search", "read", "kept", "watch"];

// A search shows what was typed; anything else its text, else its subject.
export const doneText = (done: Done): string => (done.kind === "search" ? done.text : done.text || done.subject);

// What stands beside an item: its kind's word (a kind without one as it is),
// the channel of a watched one, where it came from and its time.
export function doneLine(done: Done, when: string): Part[] {
  const parts: Part[] = [KINDS.includes(done.kind) ? { key: `history.kind.${done.kind}` } : { text: done.kind }];
  if (done.kind === "watch" && done.subject) parts.push({ text: done.subject });
  parts.push(done.from === "here" ? { key: "history.fromHere" }
    : done.from === "device" ? { key: "history.fromDevice" } : { text: done.from });
  parts.push({ text: when });
  return parts;
}

// Appends only the items not listed yet.
export function withEarlierDone(shown: Done[], more: Done[]): Done[] {
  const ids = new Set(shown.map((done) => done.activity_id));
  return [...shown, ...more.filter((done) => !ids.has(done.activity_id))];
}

export const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
