// The question view's pure rules: reading the services' records, wording an
// answer's failure and the lines around the facts, shaping the fact list, the
// turns a saved search reopens with, and matching stories to a question.
import { textIn } from "../i18n";
import type { Device } from "../deviceChat";
import { failureText } from "../wording";

export interface Fact {
  path: string;
  name: string;
  shown: string;
  snippet: string;
  why: string[];
  maybe: boolean;
  copies: string[];
}
export interface Counted {
  what: string;
  n: number;
  place: string;
  when_said: string;
}
export interface Answerer {
  model: string;
  at: string;
  masked: boolean;
}
export interface KeptPage {
  id: string;
  url: string;
  title: string;
  domain: string;
  snippet: string;
}
export interface Result {
  facts: Fact[];
  counted: Counted | null;
}
export interface EarlierTurn {
  question: string;
  answer: string;
}
export interface StoredTurn extends EarlierTurn {
  facts: Fact[];
  counted: Counted | null;
  pages: KeptPage[];
  answeredBy: Answerer | null;
}

// Only this many earlier turns are shown and sent with an answer.
export const EARLIER_SHOWN = 5;

type Loose = Record<string, unknown>;
const isObject = (value: unknown): value is Loose => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value: unknown) => (typeof value === "string" ? value : "");
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

export function readFact(raw: unknown): Fact | undefined {
  if (!isObject(raw)) return undefined;
  const path = textOf(raw.path);
  const name = textOf(raw.name);
  if (!path && !name) return undefined;
  return {
    path, name, shown: textOf(raw.shown), snippet: textOf(raw.snippet),
    why: texts(raw.why), maybe: raw.maybe === true, copies: texts(raw.copies),
  };
}

export function readFacts(value: unknown): Fact[] {
  return Array.isArray(value) ? value.map(readFact).filter((fact): fact is Fact => fact !== undefined) : [];
}

export function readCounted(value: unknown): Counted | null {
  if (!isObject(value) || typeof value.what !== "string" || typeof value.n !== "number") return null;
  return { what: value.what, n: value.n, place: textOf(value.place), when_said: textOf(value.when_said) };
}

export function readAnswerer(value: unknown): Answerer | null {
  if (!isObject(value)) return null;
  return { model: textOf(value.model), at: textOf(value.at), masked: value.masked === true };
}

export function readPages(value: unknown): KeptPage[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).filter((page) => typeof page.url === "string").map((page) => ({
    id: String(page.id ?? page.url), url: textOf(page.url), title: textOf(page.title),
    domain: textOf(page.domain), snippet: textOf(page.snippet),
  }));
}

// The open web page as a fact of the question; `web_read` gives {url, title, text}.
export function pageFact(read: unknown): Fact | undefined {
  if (!isObject(read) || typeof read.url !== "string" || !read.url) return undefined;
  let host = "";
  try {
    host = new URL(read.url).hostname;
  } catch {
    // An address without a host is still the page's own fact.
  }
  return { path: read.url, name: textOf(read.title), shown: host, snippet: textOf(read.text), why: ["page"], maybe: false, copies: [] };
}

export function lastEarlier(earlier: readonly EarlierTurn[]): EarlierTurn[] {
  return earlier.slice(-EARLIER_SHOWN).map(({ question, answer }) => ({ question, answer }));
}

export function earlierLine(turn: EarlierTurn): string {
  return turn.answer ? `${turn.question} › ${turn.answer}` : turn.question;
}

const TEAM_REFUSED = " is not a model your team allows";
const VELK_LIMIT = /velk limit, again in (\d+) min/;

// The answer service's failure texts are fixed phrases; anything else is shown as it came.
export function wordAnswerError(failure: unknown, language: string): string {
  const raw = failureText(failure);
  const refused = raw.indexOf(TEAM_REFUSED);
  if (refused >= 0) {
    const model = raw.slice(0, refused).replace(/^Error: /, "");
    return textIn(language, "home.ask.teamRefused", { model });
  }
  const limit = VELK_LIMIT.exec(raw);
  if (limit) {
    const minutes = Number(limit[1]);
    return minutes < 60
      ? textIn(language, "home.ask.velkLimitMinutes", { count: minutes })
      : textIn(language, "home.ask.velkLimitHours", { count: Math.ceil(minutes / 60) });
  }
  if (raw.includes("chosen model not answering")) return textIn(language, "home.ask.chosenGone");
  if (raw.includes("no model")) return textIn(language, "home.ask.noModel");
  return raw;
}

export function countLine(counted: Counted, language: string): string {
  const parts = [textIn(language, `home.ask.counted.${counted.what}`, { count: counted.n })];
  if (counted.place) parts.push(counted.place);
  if (counted.when_said) parts.push(counted.when_said);
  return parts.join(" · ");
}

export function evidence(why: readonly string[], language: string): string {
  return why.map((arm) => textIn(language, `home.ask.why.${arm}`)).join(" · ");
}

export function shownPlace(shown: string, language: string): string {
  return shown === "WeChat" ? textIn(language, "common.wechat") : shown;
}

export function footerText(result: Result, pages: number, answeredBy: Answerer | null, language: string): string {
  if (!answeredBy) {
    const found = result.facts.length + pages;
    return found > 0 ? textIn(language, "home.ask.found", { count: found }) : textIn(language, "home.ask.nothing");
  }
  const values = { count: result.facts.filter((fact) => !fact.maybe).length, model: answeredBy.model, at: answeredBy.at };
  const given = textIn(language, answeredBy.at ? "home.ask.givenAt" : "home.ask.given", values);
  return answeredBy.masked ? `${given} · ${textIn(language, "home.ask.masked")}` : given;
}

export interface FactRow {
  key: string;
  n: number;
  fact: Fact;
  maybeHeading: boolean;
  fresh: boolean;
}

export function factRows(facts: readonly Fact[], freshPaths: readonly string[]): FactRow[] {
  return facts.map((fact, index) => ({
    key: fact.path || fact.name,
    n: index + 1,
    fact,
    maybeHeading: fact.maybe && !facts[index - 1]?.maybe,
    fresh: Boolean(fact.path) && freshPaths.includes(fact.path),
  }));
}

export function withoutMarks(snippet: string): string {
  return snippet.replace(/<\/?b>/g, "");
}

export function keptAtLabel(atMs: number, language: string): string {
  const when = new Intl.DateTimeFormat(language, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" })
    .format(new Date(atMs));
  return textIn(language, "searches.keptAt", { when });
}

export interface Opening {
  current: StoredTurn;
  stored: StoredTurn[];
  freshPaths: string[];
}

export function readStoredTurn(raw: unknown): StoredTurn {
  const turn = isObject(raw) ? raw : {};
  return {
    question: textOf(turn.question), answer: textOf(turn.answer), facts: readFacts(turn.facts),
    counted: readCounted(turn.counted), pages: readPages(turn.pages), answeredBy: readAnswerer(turn.answeredBy),
  };
}

// A reopened saved search: its last turn is current, with the facts found
// since it was last seen listed first.
export function openingOf(kept: { question: string; fresh: unknown[]; story: { turns: unknown[] } }): Opening {
  const turns = kept.story.turns.map(readStoredTurn);
  const last = turns.at(-1) ?? { ...readStoredTurn({}), question: kept.question };
  const fresh = readFacts(kept.fresh);
  return {
    current: { ...last, facts: [...fresh, ...last.facts] },
    stored: turns.slice(0, -1),
    freshPaths: fresh.map((fact) => fact.path).filter(Boolean),
  };
}

export interface DeviceHit {
  path: string;
  name: string;
  snippet: string;
  why: string[];
}
export interface DeviceHits {
  chatId: string;
  device: string;
  hits: DeviceHit[];
}

// A `velk-device-hits` payload, only when it answers the current look-up.
export function hitsFor(payload: unknown, query: string): DeviceHits | undefined {
  if (!isObject(payload) || !isObject(payload.hits) || payload.hits.query !== query) return undefined;
  if (typeof payload.chat_id !== "string") return undefined;
  const hits = (Array.isArray(payload.hits.hits) ? payload.hits.hits : []).filter(isObject).map((hit) => ({
    path: textOf(hit.path), name: textOf(hit.name), snippet: textOf(hit.snippet), why: texts(hit.why),
  }));
  return { chatId: payload.chat_id, device: textOf(payload.device), hits };
}

export interface Target {
  id: string;
  name: string;
}

export function otherDevices(list: unknown): Target[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((device): device is Device & { name?: unknown } => isObject(device) && typeof device.device_id === "string")
    .filter((device) => !device.current)
    .map((device) => ({ id: device.device_id, name: textOf(device.name) || device.device_id }));
}

export function sendFailureKey(failure: unknown): string {
  return failureText(failure) === "secret" ? "home.ask.keptHere" : "home.ask.notSent";
}

export interface Story {
  id: string;
  title: string;
  status: string;
  actions: { text: string }[];
  sources: unknown[];
  done: boolean;
  newest: number;
}
export interface Thought {
  title: string;
  open: string;
  at_ms: number;
}

export function readStories(board: unknown): Story[] {
  if (!isObject(board) || !Array.isArray(board.stories)) return [];
  return board.stories.filter(isObject).map((story) => ({
    id: String(story.id ?? ""), title: textOf(story.title), status: textOf(story.status),
    actions: (Array.isArray(story.actions) ? story.actions : []).filter(isObject).map((action) => ({ text: textOf(action.text) })),
    sources: Array.isArray(story.sources) ? story.sources : [], done: story.done === true,
    newest: typeof story.newest === "number" ? story.newest : 0,
  }));
}

export function readThoughts(value: unknown): Thought[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).map((thought) => ({
    title: textOf(thought.title), open: String(thought.open ?? ""), at_ms: typeof thought.at_ms === "number" ? thought.at_ms : 0,
  }));
}

const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const LATIN_OR_DIGIT = /^[\p{Script=Latin}\p{N}]/u;

// A Latin word or number must start a word of the text; other scripts may match anywhere.
export function wordMatches(word: string, text: string): boolean {
  if (!LATIN_OR_DIGIT.test(word)) return text.includes(word);
  for (let at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
    if (at === 0 || !LETTER_OR_DIGIT.test(text[at - 1])) return true;
  }
  return false;
}

export function matchingStories(query: string, stories: readonly Story[]): Story[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [];
  const scored = stories
    .map((story) => {
      const haystack = [story.title, story.status, ...story.actions.map((action) => action.text)].join(" \n ").toLowerCase();
      const title = story.title.toLowerCase();
      return { story, all: words.every((word) => wordMatches(word, haystack)), inTitle: words.filter((word) => wordMatches(word, title)).length };
    })
    .filter((entry) => entry.all);
  scored.sort((a, b) => b.inTitle - a.inTitle || Number(a.story.done) - Number(b.story.done) || b.story.newest - a.story.newest);
  return scored.map((entry) => entry.story);
}

export function storyOf(thought: Thought, stories: readonly Story[]): Story | undefined {
  return stories.find((story) => story.sources.some((source) => String(source) === thought.open));
}

// A thought's time: the time of day when it is today, else the short month and day.
export function thoughtTime(atMs: number, nowMs: number, language: string): string {
  const at = new Date(atMs);
  const today = at.toDateString() === new Date(nowMs).toDateString();
  const shape: Intl.DateTimeFormatOptions = today ? { hour: "2-digit", minute: "2-digit" } : { month: "short", day: "numeric" };
  return new Intl.DateTimeFormat(language, shape).format(at);
}
