// The chats view's state and its talk with the core, apart from drawing: the
// account, the chat list (the kept copy until the core answers) kept current
// from what each change brings, typing marks, the search over every message,
// the picker that starts a direct chat or a group, and signing out. An older
// list load that answers after a newer one is dropped, and so is everything
// after the view closed.
import { invoke as bridgeInvoke, subscribe as bridgeSubscribe, type Release } from "../bridge";
import { people, shownName, type Person } from "../contacts/rules";
import { word } from "../wording";
import { readChange, type Change } from "./paneRules";
import {
  chatRows, expired, fixedRow, hitRow, provisional, rowFor, searchPage, shownRow, sortedRows, typingUntil, TYPING_TIMER_MS,
  type ChatRow, type Filter, type Hit,
} from "./rules";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
type Subscribe = (event: string, listener: (payload: unknown) => void) => Release;
type Timer = unknown;

export type AccountState = { state: "loading" } | { state: "signedIn"; name: string } | { state: "failed"; why: string };
export interface Found extends Person { me: boolean; contact: boolean }

export interface ChatsDeps {
  invoke?: Invoke;
  subscribe?: Subscribe;
  now?: () => number;
  startTimer?: (run: () => void, ms: number) => Timer;
  stopTimer?: (timer: Timer) => void;
  wording?: (failure: unknown) => string;
}

export interface ChatsState {
  account: AccountState;
  // Shown above the view; notTold words it as the sign-out that the service did not hear.
  notice: string;
  notTold: boolean;
  rows: ChatRow[] | undefined;
  listError: string;
  loadStamp: number;
  readMarks: ReadonlyMap<string, number>;
  filter: Filter;
  typing: ReadonlyMap<string, number>;
  open: ChatRow | undefined;
  foundSeq: number | undefined;
  query: string;
  hits: Hit[] | undefined;
  cursor: string;
  searchError: string;
  searching: boolean;
  contacts: Person[] | undefined;
  findQuery: string;
  found: Found | undefined;
  pickerError: string;
  groupMode: boolean;
  chosen: string[];
  title: string;
  making: boolean;
}

const NO_PICKER = { findQuery: "", found: undefined, contacts: undefined, groupMode: false, chosen: [], title: "" };

export class ChatsStore {
  private state: ChatsState = {
    account: { state: "loading" }, notice: "", notTold: false, rows: undefined, listError: "", loadStamp: 0, readMarks: new Map(),
    filter: "all", typing: new Map(), open: undefined, foundSeq: undefined, query: "", hits: undefined, cursor: "",
    searchError: "", searching: false, pickerError: "", making: false, ...NO_PICKER,
  };
  private readonly watchers = new Set<() => void>();
  private readonly invoke: Invoke;
  private readonly subscribe: Subscribe;
  private readonly now: () => number;
  private readonly startTimer: (run: () => void, ms: number) => Timer;
  private readonly stopTimer: (timer: Timer) => void;
  private readonly wording: (failure: unknown) => string;
  private readonly timers = new Set<Timer>();
  private releases: Release[] = [];
  private started = false;
  private generation = 0;
  private listing = false;
  private contactsArrived = false;
  private fixedChat: string | undefined;
  private closed = false;

  constructor(deps: ChatsDeps = {}) {
    this.invoke = deps.invoke ?? bridgeInvoke;
    this.subscribe = deps.subscribe ?? bridgeSubscribe;
    this.now = deps.now ?? Date.now;
    this.startTimer = deps.startTimer ?? ((run, ms) => setTimeout(run, ms));
    this.stopTimer = deps.stopTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    this.wording = deps.wording ?? word;
  }

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  close(): void {
    this.closed = true;
    this.listen(false);
    this.timers.forEach((timer) => this.stopTimer(timer));
    this.timers.clear();
    this.watchers.clear();
  }

  private get signedIn(): boolean {
    return this.state.account.state === "signedIn";
  }

  // The view is shown: the account is asked once, and a failed list again.
  setActive(active: boolean): void {
    if (!active) return;
    if (!this.started) {
      this.started = true;
      this.askAccount();
    } else if (this.state.listError) this.reload();
  }

  // The chat a view fixes this one to: it opens once the list holds it.
  setFixed(fixedChat: string | undefined): void {
    this.fixedChat = fixedChat;
    this.openFixed();
  }

  askAccount(): void {
    this.setAccount({ state: "loading" });
    this.invoke("velk_chat_account").then((value) => {
      if (!value || typeof value !== "object") return;
      const shown = value as Record<string, unknown>;
      this.setAccount({ state: "signedIn", name: String(shown.display_name || shown.account_id || "") });
    }, (failure) => this.setAccount({ state: "failed", why: this.wording(failure) }));
  }

  private setAccount(account: AccountState): void {
    const was = this.signedIn;
    this.set({ account });
    if (was === this.signedIn || this.closed) return;
    this.listen(this.signedIn);
    if (this.signedIn) this.reload();
    else this.set({ rows: undefined });
  }

  private listen(on: boolean): void {
    this.releases.forEach((release) => release());
    this.releases = on ? [
      this.subscribe("velk-chat-changed", (payload) => this.changed(readChange(payload))),
      this.subscribe("velk-chat-typing", (payload) => {
        const chatId = (payload as { chat_id?: unknown } | null)?.chat_id;
        if (typeof chatId === "string") this.typingIn(chatId);
      }),
      this.subscribe("velk-chat-signed-out", (payload) => {
        this.signedOut(typeof payload === "string" ? payload : "", false);
      }),
    ] : [];
  }

  // The list again: the kept copy while none is shown, then the core's.
  reload(): void {
    if (!this.signedIn) return;
    const mine = ++this.generation;
    const current = () => mine === this.generation;
    const start = this.now();
    this.listing = true;
    this.invoke("velk_chat_kept", { key: "list" }).then((kept) => {
      const copy = chatRows(kept);
      if (current() && copy && !this.state.rows) this.setRows({ rows: copy });
    }, () => {});
    this.invoke("velk_chat_list").then((fresh) => {
      if (!current()) return;
      this.setRows({ rows: chatRows(fresh) ?? [], loadStamp: start, listError: "" });
    }, (failure) => current() && this.set({ listError: this.wording(failure) })).finally(() => {
      if (current()) this.listing = false;
    });
  }

  // What a change brings to the list; it is asked again only for what the change lacks.
  private changed(change: Change): void {
    const { chatId } = change;
    if (chatId) this.set({ typing: withoutKey(this.state.typing, chatId) });
    if (!chatId) return this.reload();
    if (change.read) {
      // Another member's mark is not the person's own unread count.
      if (!change.read.mine) return;
      const row = this.state.rows?.find((shown) => shown.chat_id === chatId);
      if (row && row.unread === 0 && !row.mentioned) return;
      return this.reload();
    }
    const merged = this.merged(change);
    if (!merged) return this.reload();
    const readMarks = new Map(this.state.readMarks);
    readMarks.delete(chatId);
    this.set({ rows: merged, readMarks });
  }

  // The rows with an arrived line in its chat's row, or none when the row cannot
  // be told from the line: a chat not listed, a group's speaker to name, an
  // archived chat the line may bring back, a mark or count the line may change.
  private merged({ chatId, line, listLine }: Change): ChatRow[] | undefined {
    const { rows, readMarks, loadStamp } = this.state;
    const row = rows?.find((shown) => shown.chat_id === chatId);
    if (!rows || !row || !line || listLine === undefined || this.listing) return undefined;
    if (row.kind === "group" && !line.mine) return undefined;
    if (row.archived && !row.muted) return undefined;
    const shown = shownRow(row, readMarks, loadStamp);
    // A lone unread may be the person's own mark, which a new line does not add to.
    if (line.mine ? shown.mentioned : shown.unread === 1) return undefined;
    const next: ChatRow = {
      ...row, line: listLine, at_ms: line.at_ms,
      unread: line.mine ? 0 : shown.unread + 1, mentioned: shown.mentioned || line.names_me,
    };
    return sortedRows(rows.map((each) => (each === row ? next : each)));
  }

  private typingIn(chatId: string): void {
    this.set({ typing: new Map(this.state.typing).set(chatId, typingUntil(this.now())) });
    const timer = this.startTimer(() => {
      this.timers.delete(timer);
      this.set({ typing: expired(this.state.typing, chatId, this.now()) });
    }, TYPING_TIMER_MS);
    this.timers.add(timer);
  }

  private setRows(change: Partial<ChatsState>): void {
    this.set(change);
    this.openFixed();
  }
  private openFixed(): void {
    const { rows, open } = this.state;
    if (!this.fixedChat || !rows) return;
    const row = fixedRow(rows, this.fixedChat);
    if (row && open?.chat_id !== row.chat_id) this.set({ open: row, foundSeq: undefined });
  }

  // The list's own moves.
  setFilter(filter: Filter): void {
    this.set({ filter });
  }
  openChat(row: ChatRow): void {
    this.set({ open: row });
  }
  changeOpen(row: ChatRow): void {
    this.set({ open: row });
  }
  closeChat(): void {
    this.set({ open: undefined, foundSeq: undefined });
  }
  markRead(chatId: string): void {
    this.set({ readMarks: new Map(this.state.readMarks).set(chatId, this.now()) });
  }

  // Search over every message.
  setQuery(query: string): void {
    this.set({ query });
  }
  search(more: boolean): void {
    const { searching, query, cursor } = this.state;
    if (searching || !query.trim()) return;
    this.set({ searching: true, searchError: "" });
    this.invoke("velk_chat_search", more ? { query, cursor } : { query }).then((answer) => {
      const page = searchPage(answer);
      this.set({ hits: more ? [...(this.state.hits ?? []), ...page.hits] : page.hits, cursor: page.cursor });
    }, (failure) => this.set({ searchError: this.wording(failure) })).finally(() => this.set({ searching: false }));
  }
  clearSearch(): void {
    this.set({ query: "", hits: undefined, cursor: "", searchError: "" });
  }
  openHit(hit: Hit): void {
    this.set({ foundSeq: hit.seq, open: rowFor(this.state.rows, hit.chat_id, () => hitRow(hit)) });
  }

  // The picker.
  newChat(): void {
    this.contactsArrived = false;
    this.set({ pickerError: "", contacts: this.state.contacts ?? [] });
    this.invoke("velk_chat_kept", { key: "contacts" }).then((kept) => {
      const copy = people(kept);
      if (copy && !this.contactsArrived && this.state.contacts?.length === 0) this.set({ contacts: copy });
    }, () => {});
    this.loadContacts();
  }
  private loadContacts(): void {
    this.invoke("velk_chat_contacts").then((list) => {
      this.contactsArrived = true;
      this.set({ contacts: people(list) ?? [] });
    }, (failure) => this.set({ pickerError: this.wording(failure) }));
  }
  resetPicker(): void {
    this.set(NO_PICKER);
  }
  setFindQuery(findQuery: string): void {
    this.set({ findQuery });
  }
  setTitle(title: string): void {
    this.set({ title });
  }
  startGroup(): void {
    this.set({ groupMode: true });
  }
  find(): void {
    const { findQuery } = this.state;
    if (!findQuery.trim()) return;
    this.set({ pickerError: "", found: undefined });
    this.invoke("velk_chat_find", { query: findQuery }).then((answer) => {
      const [person] = people([answer]) ?? [];
      const raw = answer as Record<string, unknown>;
      if (person) this.set({ found: { ...person, me: raw.me === true, contact: raw.contact === true } });
    }, (failure) => this.set({ pickerError: this.wording(failure) }));
  }
  addFound(person: Found): void {
    this.invoke("velk_chat_add_contact", { accountId: person.account_id }).then(() => {
      this.set({ found: undefined, findQuery: "" });
      this.loadContacts();
    }, (failure) => this.set({ pickerError: this.wording(failure) }));
  }
  choose(person: Person): void {
    const { groupMode, chosen } = this.state;
    const id = person.account_id;
    if (groupMode) {
      this.set({ chosen: chosen.includes(id) ? chosen.filter((each) => each !== id) : [...chosen, id] });
      return;
    }
    this.invoke("velk_chat_open_with", { accountId: id }).then((chatId) => {
      const opened = String(chatId);
      this.resetPicker();
      this.set({ open: rowFor(this.state.rows, opened, () => provisional(opened, "direct", shownName(person))) });
      this.reload();
    }, (failure) => this.set({ pickerError: this.wording(failure) }));
  }
  makeGroup(): void {
    const { title, chosen } = this.state;
    this.set({ making: true, pickerError: "" });
    this.invoke("velk_chat_make_group", { title, members: chosen }).then((chatId) => {
      const name = title.trim();
      this.resetPicker();
      this.set({ open: provisional(String(chatId), "group", name) });
      this.reload();
    }, (failure) => this.set({ pickerError: this.wording(failure) })).finally(() => this.set({ making: false }));
  }

  signOut(): void {
    this.invoke("velk_chat_sign_out").then((outcome) => {
      this.signedOut("", (outcome as { told_server?: unknown } | null)?.told_server !== true);
    }, (failure) => this.set({ notice: this.wording(failure), notTold: false }));
  }
  private signedOut(notice: string, notTold: boolean): void {
    this.set({ notice, notTold, open: undefined, foundSeq: undefined, ...NO_PICKER });
    this.setAccount({ state: "loading" });
  }

  private set(change: Partial<ChatsState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}

function withoutKey(marks: ReadonlyMap<string, number>, key: string): ReadonlyMap<string, number> {
  if (!marks.has(key)) return marks;
  const next = new Map(marks);
  next.delete(key);
  return next;
}
