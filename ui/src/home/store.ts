// The home view's data apart from drawing: what arrived since the last look
// and the open kind's items, what to resume, the day feed (today, then
// earlier days on demand), the places count, the finds while the engine is
// reading, this day in earlier years, the photos that may be forgotten, the
// kept thoughts board that names the stories of the day's thoughts, and
// the door counts kept in local storage. The view stays mounted; each showing reloads, and every
// failure is silent, leaving the earlier values.
import { invoke as bridgeInvoke } from "../bridge";
import { pageStorage } from "../pageStorage";
import { readBoard, type Board } from "../thoughts/rules";
import {
  DOORS_KEY, dayRows, dayWindow, storedDoors,
  type Door, type Finds, type Forgotten, type PhotoYear, type ResumeItem, type Row, type Since, type SinceItem,
} from "./rules";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface Day { k: number; feed: Row[]; thoughts: Row[]; rows: Row[]; loaded: boolean }

export interface HomeState {
  now: number;
  name: string;
  since: Since | null;
  open: string | null;
  items: SinceItem[];
  resume: ResumeItem[];
  days: Day[];
  places?: number;
  keptDoors?: Door[];
  finds?: Finds;
  onThisDay: PhotoYear[];
  forgotten?: Forgotten;
  board?: Board;
}

export interface HomeDeps {
  invoke?: Invoke;
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
  now?: () => number;
}

export const REFRESH_MS = 15_000;

export class HomeStore {
  private state: HomeState;
  private readonly watchers = new Set<() => void>();
  private readonly invoke: Invoke;
  private readonly storage: Pick<Storage, "getItem" | "setItem"> | null;
  private readonly now: () => number;
  private generation = 0;

  constructor(deps: HomeDeps = {}) {
    this.invoke = deps.invoke ?? bridgeInvoke;
    this.storage = deps.storage === undefined ? pageStorage() ?? null : deps.storage;
    this.now = deps.now ?? Date.now;
    let kept: string | null = null;
    try {
      kept = this.storage?.getItem(DOORS_KEY) ?? null;
    } catch {
      kept = null;
    }
    this.state = { now: this.now(), name: "", since: null, open: null, items: [], resume: [], days: [], onThisDay: [],
      keptDoors: storedDoors(kept) };
    this.invoke("velk_chat_account").then((account) => {
      const name = (account as { display_name?: unknown } | null)?.display_name;
      if (typeof name === "string") this.set({ name: name.trim() });
    }, () => {});
  }

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  // The view became active: earlier days dropped, today and the rest asked again.
  activate(): void {
    this.generation += 1;
    this.set({ now: this.now(), days: [] });
    this.refresh();
    this.invoke("home_resume").then((picks) => this.set({ resume: picks as ResumeItem[] }), () => {});
    this.invoke("photos_on_this_day").then((years) => {
      if (Array.isArray(years)) this.set({ onThisDay: years as PhotoYear[] });
    }, () => {});
    this.invoke("board_kept").then((value) => {
      const board = readBoard(value);
      if (board) this.set({ board });
    }, () => {});
    this.loadFinds();
    this.loadDay(0);
  }

  // Asked at once and then with the upkeep while the engine is reading.
  loadFinds(): void {
    this.invoke("home_finds").then((finds) => {
      if (finds && typeof finds === "object") this.set({ finds: finds as Finds });
    }, () => {});
  }

  // The 15-second upkeep: the since line, the places count and the forgotten photos.
  refresh(): void {
    this.set({ now: this.now() });
    this.invoke("photos_forgotten").then((list) => {
      if (Array.isArray(list)) this.set({ forgotten: (list as Forgotten[])[0] });
    }, () => {});
    this.invoke("home_since").then((since) => this.set({ since: since as Since }), () => {});
    this.invoke("places_count").then((n) => {
      if (typeof n === "number") this.set({ places: n });
    }, () => {});
  }

  earlier(): void {
    const last = this.state.days.at(-1);
    this.loadDay(last ? last.k + 1 : 0);
  }

  toggle(what: string): void {
    if (this.state.open === what) {
      this.set({ open: null, items: [] });
      return;
    }
    this.set({ open: what, items: [] });
    this.invoke("home_since_items", { what }).then((items) => {
      if (this.state.open === what) this.set({ items: items as SinceItem[] });
    }, () => {
      if (this.state.open === what) this.set({ items: [] });
    });
  }

  keepDoors(doors: Door[]): void {
    try {
      this.storage?.setItem(DOORS_KEY, JSON.stringify(doors));
    } catch {
      // Storage that cannot be written is treated as empty.
    }
  }

  private loadDay(k: number): void {
    const generation = this.generation;
    const window = dayWindow(k, this.state.now);
    this.set({ days: [...this.state.days, { k, feed: [], thoughts: [], rows: [], loaded: false }] });
    const update = (change: Partial<Day>) => {
      if (generation !== this.generation) return;
      this.set({
        days: this.state.days.map((day) => {
          if (day.k !== k) return day;
          const next = { ...day, ...change };
          return { ...next, rows: dayRows(next.feed, next.thoughts) };
        }),
      });
    };
    this.invoke("home_today", window).then((rows) => update({ feed: rows as Row[], loaded: true }),
      () => update({ feed: [], loaded: true }));
    this.invoke("today_thoughts", window).then((rows) => update({ thoughts: rows as Row[] }), () => {});
  }

  private set(change: Partial<HomeState>): void {
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}
