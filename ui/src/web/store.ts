// The web view's data and its talk with the tab commands: the followed page,
// the address field, opening, going back and forth, where the pages lie, and
// the logins of the pages, the marks of the followed page and the play list.
// Every failure of an opening or marking command shows in the error line.
import { addressToOpen, searchLanguageTag } from "../address";
import { emit } from "../bridge";
import type { Wording } from "../passwords/rules";
import { failureText } from "../wording";
import type { WebTabs } from "../webTabs";
import { WebLogins, type LoginsState } from "./logins";
import { NO_MARKS, hasAddress, markedUrl, readMarks, stepPlay, tabOf, type Marks, type PlayList } from "./reading";
import { NOTHING_FOLLOWED, applyChanged, followTabs, hasTabs, rectOf, type Followed, type Rect, type Way } from "./rules";

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface WebState {
  tabs: WebTabs;
  followed: Followed;
  openedHere: boolean;
  info: Wording | null;
  error: string | null;
  restored: boolean;
  logins: LoginsState;
  marks: Marks;
  // The open note editor's text, or null while it is closed.
  editor: string | null;
  keeping: boolean;
  play: PlayList | null;
}

export class WebStore {
  readonly logins: WebLogins;
  private state: WebState;
  // Raised by every address change and keep, so a marks answer for what was before is dropped.
  private generation = 0;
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
      restored: false, logins: this.logins.current, marks: NO_MARKS, editor: null, keeping: false, play: null,
    };
  }

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  // A new tab list; an empty one forgets that a tab was opened from here.
  takeTabs(tabs: WebTabs): void {
    const followed = followTabs(this.state.followed, this.state.tabs, tabs);
    this.update({ tabs, openedHere: tabs.tabs.length === 0 ? false : this.state.openedHere });
    this.follow(followed);
  }

  changed(payload: unknown): void {
    this.follow(applyChanged(this.state.followed, payload));
  }

  // "web-marked": a passage mark kept the page.
  marked(payload: unknown): void {
    if (!hasAddress(this.state.followed.url) || markedUrl(payload) !== this.state.followed.url) return;
    this.generation++;
    this.update({ marks: { ...this.state.marks, kept: true } });
  }

  async keep(): Promise<void> {
    const url = this.state.followed.url;
    this.update({ error: null, keeping: true });
    try {
      await this.invoke("web_keep");
      this.generation++;
      if (url === this.state.followed.url) this.update({ marks: { ...this.state.marks, kept: true } });
    } catch (failure) {
      this.update({ error: failureText(failure) });
    } finally {
      this.update({ keeping: false });
    }
  }

  async like(): Promise<void> {
    const url = this.state.followed.url;
    try {
      const liked = await this.invoke("web_like", { url, liked: !this.state.marks.liked });
      if (url === this.state.followed.url) this.update({ marks: { ...this.state.marks, liked: liked === true } });
    } catch (failure) {
      this.update({ error: failureText(failure) });
    }
  }

  // The note button: opens the editor with the saved note, or closes it.
  toggleNote(): void {
    this.update({ editor: this.state.editor === null ? this.state.marks.note : null });
  }

  typeNote(editor: string): void {
    this.update({ editor });
  }

  closeNote(): void {
    this.update({ editor: null });
  }

  async saveNote(): Promise<void> {
    const url = this.state.followed.url;
    const body = this.state.editor ?? "";
    try {
      await this.invoke("web_note", { url, body });
      if (url === this.state.followed.url) this.update({ marks: { ...this.state.marks, note: body.trim() }, editor: null });
    } catch (failure) {
      this.update({ error: failureText(failure) });
    }
  }

  // Play what was watched: the first address in a new tab, the rest one after another in it.
  async play(urls: string[], area: Rect): Promise<void> {
    if (urls.length === 0) return;
    this.update({ error: null });
    try {
      const tab = tabOf(await this.invoke("web_new_tab", { url: urls[0], ...area }));
      this.update({ openedHere: true, play: tab === null ? null : { tab, urls, at: 0 } });
    } catch (failure) {
      this.update({ error: failureText(failure) });
    }
  }

  step(by: 1 | -1): void {
    if (!this.state.play) return;
    const { list, load } = stepPlay(this.state.play, by);
    this.update({ play: list });
    if (list && load) this.invoke("web_load", { id: list.tab, url: load }).catch(() => undefined);
  }

  mediaEnded(payload: unknown): void {
    if (this.state.play && tabOf(payload) === this.state.play.tab) this.step(1);
  }

  mediaKey(payload: unknown): void {
    const key = (payload ?? {}) as { next?: unknown; previous?: unknown; play?: unknown };
    if (key.next === true) this.step(1);
    else if (key.previous === true) this.step(-1);
    else {
      const tab = tabOf(payload);
      if (tab !== null) this.invoke("web_media", { id: tab, play: key.play === true }).catch(() => undefined);
    }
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
    await this.reopen(area);
  }

  async reopen(area: Rect): Promise<void> {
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

  // A new current address: what was said, offered and marked was about the page before.
  private follow(followed: Followed): void {
    const moved = followed.url !== this.state.followed.url;
    this.update({ followed });
    if (!moved) return;
    this.logins.moved();
    this.generation++;
    this.update({ info: null, editor: null, marks: NO_MARKS });
    if (!hasAddress(followed.url)) return;
    const asked = this.generation;
    this.invoke("web_marks", { url: followed.url }).then(
      (answer) => asked === this.generation && this.update({ marks: readMarks(answer) }),
      () => undefined,
    );
  }

  private update(change: Partial<WebState>): void {
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}
