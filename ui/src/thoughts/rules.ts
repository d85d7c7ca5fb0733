// The thoughts board's pure rules: reading the account's board and the lately
// list, which stories show, a story card's closed line, and the terms a
// story's title shares with earlier searches.
import type { Kept } from "../searches";

export interface Action { text: string; done: boolean }
export interface StoryDay { day: string; text: string }
export interface Story {
  id: string;
  title: string;
  status: string;
  actions: Action[];
  next: string;
  due: string;
  thoughts: number;
  days: StoryDay[];
  sources: string[];
  done: boolean;
  newest: number;
}
export interface Board { stories: Story[]; composing: boolean; behind: boolean }
export interface Lately { at_ms: number; title: string; open: string }

export const SHOWN_STORIES = 6;
export const LATELY_KEPT = 3;

type Raw = Record<string, unknown>;
const isObject = (value: unknown): value is Raw => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown) => (typeof value === "string" ? value : "");
const number = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const objects = (value: unknown): Raw[] => (Array.isArray(value) ? value.filter(isObject) : []);

function readStory(raw: Raw): Story {
  return {
    id: String(raw.id ?? ""), title: text(raw.title), status: text(raw.status),
    actions: objects(raw.actions).map((action) => ({ text: text(action.text), done: action.done === true })),
    next: text(raw.next), due: text(raw.due), thoughts: number(raw.thoughts),
    days: objects(raw.days).map((day) => ({ day: text(day.day), text: text(day.text) })),
    sources: (Array.isArray(raw.sources) ? raw.sources : []).map(String),
    done: raw.done === true, newest: number(raw.newest),
  };
}

// None when the answer holds no board.
export function readBoard(value: unknown): Board | undefined {
  if (!isObject(value) || !Array.isArray(value.stories)) return undefined;
  return { stories: objects(value.stories).map(readStory), composing: value.composing === true, behind: value.behind === true };
}

export function readLately(value: unknown): Lately[] {
  return objects(value).map((raw) => ({ at_ms: number(raw.at_ms), title: text(raw.title), open: String(raw.open ?? "") }));
}

// A thought just kept goes first, still without its id; three at most.
export function withKept(lately: readonly Lately[], title: string, now: number): Lately[] {
  return [{ at_ms: now, title, open: "" }, ...lately].slice(0, LATELY_KEPT);
}

export function storyOf(thought: Lately, board: Board | undefined): Story | undefined {
  if (!thought.open) return undefined;
  return board?.stories.find((story) => story.sources.includes(thought.open));
}

// The open stories in the board's order; six unless all are asked for.
export function shownStories(board: Board | undefined, all: boolean): { shown: Story[]; beyond: number } {
  const open = (board?.stories ?? []).filter((story) => !story.done);
  return { shown: all ? open : open.slice(0, SHOWN_STORIES), beyond: Math.max(0, open.length - SHOWN_STORIES) };
}

// What a closed card says under its title: the first open action, else the status, else next.
export function storyGist(story: Story): string {
  return story.actions.find((action) => !action.done)?.text || story.status || story.next;
}

const STOP_WORDS = new Set([
  "the", "and", "for", "with", "from", "about", "this", "that", "into", "what", "when", "how", "on", "of", "to", "in", "a", "an",
]);
const LATIN_RUN = /[\p{Script=Latin}\p{N}]+/gu;
const IDEOGRAPH_RUN = /\p{Unified_Ideograph}+/gu;

// Latin runs of three or more letters and digits that are not stop words;
// for each run of ideographs, the run when it is one character, else every
// pair of neighbours.
export function terms(value: string): string[] {
  const lower = value.toLowerCase();
  const found: string[] = [];
  for (const [run] of lower.matchAll(LATIN_RUN)) if ([...run].length >= 3 && !STOP_WORDS.has(run)) found.push(run);
  for (const [run] of lower.matchAll(IDEOGRAPH_RUN)) {
    const chars = [...run];
    if (chars.length === 1) found.push(run);
    for (let i = 0; i + 1 < chars.length; i++) found.push(chars[i] + chars[i + 1]);
  }
  return found;
}

// The saved searches whose question shares a term with the title, three at most.
export function searchesSharing(title: string, kept: readonly Kept[]): Kept[] {
  const wanted = new Set(terms(title));
  if (wanted.size === 0) return [];
  return kept.filter((record) => terms(record.question).some((term) => wanted.has(term))).slice(0, 3);
}

// The local offset from UTC in minutes, east positive.
export const utcOffsetMinutes = (at = new Date()) => -at.getTimezoneOffset();
