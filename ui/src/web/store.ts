// The web view's data and its talk with the tab commands: the followed page,
// the address field, opening, going back and forth, where the pages lie, and
// the logins of the pages. Every failure of an opening command shows in the
// error line.
import { addressToOpen, searchLanguageTag } from "../address";
import { emit } from "../bridge";
import type { Wording } from "../passwords/rules";
import { failureText } from "../wording";
import type { WebTabs } from "../webTabs";
import { WebLogins, type LoginsState } from "./logins";
import { NOTHING_FOLLOWED, applyChanged, followActive, hasTabs, rectOf, type Followed, type Rect, type Way } from "./rules";

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface WebState {
  tabs: WebTabs;
  followed: Followed;
  openedHere: boolean;
  info: Wording | null;
  error: string | null;
  restored: boolean;
  logins: LoginsState;
}

export class WebStore {
  readonly logins: WebLogins;
  private state: WebState;
  private readonly watchers = new Set<() => void>();

  constructor(
    private readonly invoke: Invoke,
    private readonly language: () => string = () => searchLanguageTag(),
    emitEvent: (event: string) => Promise<void> = emit,
  ) {
    const lines = { info: (info: Wording | null) => this.update({ info }), error: (error: string | null) => this.update({ error }) };
    this.logins = new WebLogins(invoke, lines, emitEvent, (logins) => this.update({ logins }));
    this.state = {
      tabs: { tabs: [], active: null }, followed: NOTHING_FOLLOWED, openedHere: false, info: null, error: null,
      restored: false, logins: this.logins.current,
    };
  }

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  // A new tab list; an empty one forgets that a tab was opened from here.
  takeTabs(tabs: WebTabs): void {
    const followed = tabs.active !== this.state.followed.tabId ? followActive(tabs) : this.state.followed;
    if (followed.url !== this.state.followed.url) this.addressMoved();
    this.update({ tabs, followed, openedHere: tabs.tabs.length === 0 ? false : this.state.openedHere });
  }

  changed(payload: unknown): void {
    const followed = applyChanged(this.state.followed, payload);
    if (followed.url !== this.state.followed.url) this.addressMoved();
    this.update({ followed });
  }

  type(field: string): void {
    this.update({ followed: { ...this.state.followed, field, editing: true } });
  }

  stopEditing(): void {
    this.update({ followed: { ...this.state.followed, editing: false } });
  }

  // Enter in the field: an address, or a web search of the words.
  async submit(area: Rect): Promise<void> {
    const url = addressToOpen(this.state.followed.field, this.language());
    if (!url) return;
    await this.open(url, area);
  }

  async open(url: string, area: Rect): Promise<void> {
    this.update({ error: null, followed: { ...this.state.followed, editing: false } });
    try {
      await this.invoke("web_open", { url, ...area });
      this.update({ openedHere: true });
    } catch (failure) {
      this.update({ error: failureText(failure) });
    }
  }

  async newTab(area: Rect, url = "about:blank"): Promise<boolean> {
    this.update({ error: null, followed: { ...this.state.followed, editing: false, field: "" } });
    try {
      await this.invoke("web_new_tab", { url, ...area });
      this.update({ openedHere: true });
      return true;
    } catch (failure) {
      this.update({ error: failureText(failure) });
      return false;
    }
  }

  // Failures here are of no use to the person: the buttons simply do nothing.
  go(way: Way): void {
    this.invoke("web_go", { to: way }).catch(() => undefined);
  }

  // Last time's pages, once, the first time the view shows.
  async restoreOnce(area: Rect): Promise<void> {
    if (this.state.restored) return;
    this.update({ restored: true });
    try {
      if ((await this.invoke("web_restore", { ...area })) === true) this.update({ openedHere: true });
    } catch {
      // Nothing was reopened.
    }
  }

  // Where the pages lie: shown over the area while active with tabs, hidden otherwise.
  place(active: boolean, area: Element | null): void {
    if (!active) {
      this.invoke("web_hide").catch(() => undefined);
      return;
    }
    if (area && hasTabs(this.state.tabs, this.state.openedHere)) this.invoke("web_show", { ...rectOf(area) }).catch(() => undefined);
  }

  moved(area: Element): void {
    if (hasTabs(this.state.tabs, this.state.openedHere)) this.invoke("web_bounds", { ...rectOf(area) }).catch(() => undefined);
  }

  // What was said and offered was about the page before.
  private addressMoved(): void {
    this.logins.moved();
    this.update({ info: null });
  }

  private update(change: Partial<WebState>): void {
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}
