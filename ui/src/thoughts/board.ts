// The thoughts board's data apart from drawing: the account's board, kept and
// refreshed (up to eight tries three seconds apart while it is composing, a
// newer refresh ending an older one), the last thoughts said, and keeping a
// new one. A command that fails or is not there yet leaves what is shown.
import type { Reading } from "../box/rules";
import { readings } from "../box/search";
import { invoke as bridgeInvoke } from "../bridge";
import { readFacts, type Fact } from "../question/rules";
import { searches, type Kept } from "../searches";
import { readBoard, readLately, searchesSharing, utcOffsetMinutes, withKept, type Board, type Lately } from "./rules";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export type Status =
  | { key: "thoughts.wentInto"; names: string }
  | { key: "thoughts.keptNothing" | "box.keptWaiting" | "thoughts.keptReading" | "thoughts.notKept" };

export interface BoardState {
  board?: Board;
  lately: Lately[];
  status?: Status;
  keeping: boolean;
}

export const TRIES = 8;
export const TRY_MS = 3000;

export interface BoardDeps {
  invoke?: Invoke;
  now?: () => number;
  wait?: (ms: number) => Promise<void>;
}

export class BoardStore {
  private state: BoardState = { lately: [], keeping: false };
  private readonly watchers = new Set<() => void>();
  private readonly invoke: Invoke;
  private readonly now: () => number;
  private readonly wait: (ms: number) => Promise<void>;
  private generation = 0;
  // The board as the application answered it: passed back whole as `before`,
  // since the application reads that strictly.
  private answered: unknown = null;

  constructor(deps: BoardDeps = {}) {
    this.invoke = deps.invoke ?? bridgeInvoke;
    this.now = deps.now ?? Date.now;
    this.wait = deps.wait ?? ((ms) => new Promise((done) => setTimeout(done, ms)));
  }

  watch = (watcher: () => void) => {
    this.watchers.add(watcher);
    return () => void this.watchers.delete(watcher);
  };
  snapshot = () => this.state;

  // The home view became active.
  async activate(): Promise<void> {
    const kept = this.state.board ? undefined : this.invoke("board_kept").then((value) => {
      const read = readBoard(value);
      if (read && !this.state.board) this.answered = value;
      return read;
    }, () => undefined);
    const lately = this.state.lately.length > 0 ? undefined
      : this.invoke("velk_chat_kept", { key: "thoughts:lately" }).then(readLately, () => []);
    const [board, earlier] = await Promise.all([kept, lately]);
    if (board && !this.state.board) this.set({ board });
    if (earlier?.length && this.state.lately.length === 0) this.set({ lately: earlier });
    this.refreshLately();
    await this.refresh(undefined);
  }

  refreshLately(): void {
    this.invoke("thoughts_lately").then((value) => {
      const lately = readLately(value);
      if (lately.length > 0) this.set({ lately });
    }, () => {});
    this.invoke("thoughts_keep").catch(() => {});
  }

  async refresh(before: Board | undefined): Promise<void> {
    const generation = ++this.generation;
    for (let attempt = 1; attempt <= TRIES; attempt++) {
      if (attempt > 1) await this.wait(TRY_MS);
      if (generation !== this.generation) return;
      let answer: unknown;
      try {
        answer = await this.invoke("board_get", {
          utcOffsetMinutes: utcOffsetMinutes(new Date(this.now())), before: before ? this.answered : null,
        });
      } catch {
        return;
      }
      if (generation !== this.generation) return;
      const got = (answer as { board?: unknown } | null)?.board;
      const board = readBoard(got);
      if (!board) return;
      this.answered = got;
      this.set({ board });
      const landed = (answer as { landed?: unknown }).landed;
      const names = Array.isArray(landed) ? landed.map(String) : [];
      if (before && names.length > 0) return this.set({ status: { key: "thoughts.wentInto", names: names.join("」「") } });
      if (!board.composing || attempt === TRIES) {
        if (before) this.set({ status: { key: "thoughts.keptNothing" } });
        return;
      }
    }
  }

  async keep(typed: string): Promise<boolean> {
    const text = typed.trim();
    if (!text || this.state.keeping) return false;
    this.set({ keeping: true });
    try {
      const answer = (await this.invoke("thought_keep", { text, cameFrom: "" })) as { sent?: unknown } | null;
      this.set({ keeping: false, lately: withKept(this.state.lately, text, this.now()) });
      if (answer?.sent !== true) {
        this.set({ status: { key: "box.keptWaiting" } });
        return true;
      }
      this.set({ status: { key: "thoughts.keptReading" } });
      this.refreshLately();
      void this.refresh(this.state.board);
      return true;
    } catch {
      this.set({ keeping: false, status: { key: "thoughts.notKept" } });
      return false;
    }
  }

  private set(change: Partial<BoardState>): void {
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}

export interface Nearby { files: Fact[]; pages: Reading[]; searches: Kept[] }

const looked = new Map<string, Promise<Nearby>>();

// What this computer holds about a story, looked up once per story for as
// long as the page lives; each failing part counts as nothing.
export function nearby(story: { id: string; title: string }, invoke: Invoke = bridgeInvoke): Promise<Nearby> {
  const kept = looked.get(story.id);
  if (kept) return kept;
  const title = story.title.trim();
  const found = !title
    ? Promise.resolve({ files: [], pages: [], searches: [] })
    : Promise.all([
      invoke("ask", { question: title }).then((answer) => readFacts((answer as { facts?: unknown } | null)?.facts), () => []),
      invoke("reads_search", { query: title }).then(readings, () => []),
      searches.list(200).catch(() => []),
    ]).then(([facts, readings, saved]) => ({
      files: facts.filter((fact) => !fact.maybe && fact.path).slice(0, 5),
      pages: readings.filter((reading) => reading.kind === "page").slice(0, 3),
      searches: searchesSharing(title, saved),
    }));
  looked.set(story.id, found);
  return found;
}
