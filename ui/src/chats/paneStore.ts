// One open chat's state and its talk with the core, apart from drawing: the
// history paged back, what arrives while it is open, the composer's draft,
// mentions, reply and edit, the sends still pending, the members panel and
// every action on a line. Opening another chat starts afresh; an answer that
// arrives for a chat no longer open, or after the pane closed, is dropped.
import { invoke as bridgeInvoke, shell, subscribe as bridgeSubscribe, type Release } from "../bridge";
import { STEP_UP_REQUIRED } from "../passwords/rules";
import { CLOSED_PROMPT, StepUpAsk, type StepUpState } from "../passwords/stepUp";
import { vaultClient } from "../passwords/vaultClient";
import { pickFolder, savedSomewhere, type PickFolder } from "../saveFolder";
import { failureText, word } from "../wording";
import {
  appendUnlessThere, chooseSuggestion, earlierSince, keepMentions, mergeArrived, moreEarlier, readChange, readLines,
  readMembers, readOneLine, readPersons, sendArgs, typedMention, typingDue,
  type Line, type Member, type Mention, type Pending, type Suggestion,
} from "./paneRules";
import { dropPending, lastTyping, markTyping, putPending } from "./pending";
import type { ChatRow } from "./rules";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
type Subscribe = (event: string, listener: (payload: unknown) => void) => Release;

// What outlives one pane: the sends still pending and when typing was last told.
export interface Outlives {
  putPending: (pending: Pending) => void;
  dropPending: (id: string) => void;
  lastTyping: (chatId: string) => number | undefined;
  markTyping: (chatId: string, at: number) => void;
}

// What the pane tells the chats view around it.
export interface PaneOwner {
  onRead: (chatId: string) => void;
  onClose: () => void;
  onChatChange: (chat: ChatRow) => void;
  onListChanged: () => void;
}

export interface PaneDeps {
  invoke?: Invoke;
  subscribe?: Subscribe;
  pickFile?: () => Promise<unknown>;
  // Where to save when the core knows no Downloads folder.
  pickFolder?: PickFolder;
  newId?: () => string;
  now?: () => number;
  wording?: (failure: unknown) => string;
  outlives?: Outlives;
}

export interface PaneState {
  chat: ChatRow | undefined;
  looking: boolean;
  lines: Line[] | undefined;
  historyError: string;
  more: boolean;
  loadingEarlier: boolean;
  busy: boolean;
  actionError: string;
  saved: ReadonlyMap<number, string>;
  saving: number | undefined;
  members: Member[] | undefined;
  addable: { account_id: string; name: string }[] | undefined;
  removing: string | undefined;
  renameText: string | undefined;
  leaving: boolean;
  picker: number | undefined;
  deleting: number | undefined;
  draft: string;
  mentions: Mention[];
  replyTo: Line | undefined;
  editing: Line | undefined;
  mentionable: Member[] | undefined;
  stepUp: StepUpState;
}

const NOBODY: PaneOwner = { onRead: () => {}, onClose: () => {}, onChatChange: () => {}, onListChanged: () => {} };
const OWN_OUTLIVES: Outlives = { putPending, dropPending, lastTyping, markTyping };

// What a newly opened chat starts from.
const opened = (chat: ChatRow | undefined, looking: boolean, kept: Pick<PaneState, "busy" | "saving" | "picker" | "stepUp">): PaneState => ({
  chat, looking, lines: undefined, historyError: "", more: false, loadingEarlier: false, actionError: "", saved: new Map(),
  members: undefined, addable: undefined, removing: undefined, renameText: undefined, leaving: false, deleting: undefined,
  draft: "", mentions: [], replyTo: undefined, editing: undefined, mentionable: undefined, ...kept,
});

export class PaneStore {
  private state: PaneState = opened(undefined, false, { busy: false, saving: undefined, picker: undefined, stepUp: CLOSED_PROMPT });
  private readonly watchers = new Set<() => void>();
  private readonly invoke: Invoke;
  private readonly pickFile: () => Promise<unknown>;
  private readonly pickFolder: PickFolder;
  private readonly newId: () => string;
  private readonly now: () => number;
  private readonly wording: (failure: unknown) => string;
  private readonly outlives: Outlives;
  private readonly release: Release;
  private readonly steps: StepUpAsk;
  private owner: PaneOwner = NOBODY;
  // The oldest seq asked for; 0 asks for the newest page only.
  private since = 0;
  private prevFirst: number | undefined;
  private generation = 0;
  // Own lines that arrived while a send of the chat was on its way, and how many are.
  private held: Line[] = [];
  private sending = new Map<string, number>();
  private closed = false;

  constructor(deps: PaneDeps = {}) {
    this.invoke = deps.invoke ?? bridgeInvoke;
    this.pickFile = deps.pickFile ?? (() => shell.open({ multiple: false, directory: false }));
    this.pickFolder = deps.pickFolder ?? pickFolder;
    this.newId = deps.newId ?? (() => crypto.randomUUID());
    this.now = deps.now ?? Date.now;
    this.wording = deps.wording ?? word;
    this.outlives = deps.outlives ?? OWN_OUTLIVES;
    this.steps = new StepUpAsk((password) => vaultClient(this.invoke).reprove(password), (stepUp) => this.set({ stepUp }));
    this.release = (deps.subscribe ?? bridgeSubscribe)("velk-chat-changed", (payload) => this.changed(payload));
  }

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;
  get stepUps(): StepUpAsk {
    return this.steps;
  }

  close(): void {
    this.closed = true;
    this.release();
    this.watchers.clear();
  }

  setOwner(owner: PaneOwner): void {
    this.owner = owner;
  }

  // The chat to show: another chat starts afresh, the same one takes the row's news.
  show(chat: ChatRow, looking: boolean): void {
    const { chat: was, busy, saving, picker, stepUp } = this.state;
    if (was?.chat_id === chat.chat_id) {
      // A look marks the chat read; a bot chat's lines are worded apart.
      const again = looking !== this.state.looking || chat.kind !== was.kind;
      this.set({ chat, looking });
      if (again) this.load();
      return;
    }
    this.since = 0;
    this.prevFirst = undefined;
    this.held = [];
    this.state = opened(chat, looking, { busy, saving, picker, stepUp });
    this.changedNow();
    const id = chat.chat_id;
    this.invoke("velk_chat_kept", { key: `history:${id}` }).then((kept) => {
      const copy = readLines(kept);
      if (copy && this.stillOpen(id) && !this.state.lines) this.set({ lines: copy });
    }, () => {});
    this.load();
  }

  // The whole window again, from the since asked for.
  reload(): void {
    this.load();
  }

  earlier(): void {
    const { lines, loadingEarlier } = this.state;
    if (!lines?.length || loadingEarlier) return;
    this.since = earlierSince(lines[0].seq);
    this.set({ loadingEarlier: true });
    this.load();
  }

  private get chatId(): string {
    return this.state.chat?.chat_id ?? "";
  }
  private stillOpen(id: string): boolean {
    return !this.closed && this.chatId === id;
  }

  private load(): void {
    const chat = this.state.chat;
    if (!chat) return;
    const id = chat.chat_id;
    const mine = ++this.generation;
    const asked = this.since;
    const looking = this.state.looking;
    const current = () => this.stillOpen(id) && mine === this.generation;
    this.invoke("velk_chat_history", {
      chatId: id, botChat: chat.kind === "bot", ...(asked !== 0 ? { since: asked } : {}), ...(looking ? {} : { looking: false }),
    }).then((answer) => {
      if (!current()) return;
      const got = readLines(answer) ?? [];
      const first = got[0]?.seq;
      const more = moreEarlier(this.state.more, this.prevFirst, first, asked !== 0, got.length);
      this.prevFirst = first;
      this.set({ lines: got, more, historyError: "" });
      if (looking) this.owner.onRead(id);
    }, (failure) => {
      if (current()) this.set({ historyError: this.wording(failure) });
    }).finally(() => {
      if (current()) this.set({ loadingEarlier: false });
    });
  }

  // Only the lines from `seq` on, merged into the window: for a speaker's name
  // the arrived line lacks, and for the read mark that a look sends.
  private loadFrom(seq: number): void {
    const chat = this.state.chat;
    if (!chat) return;
    const id = chat.chat_id;
    const mine = this.generation;
    const looking = this.state.looking;
    this.invoke("velk_chat_history", {
      chatId: id, botChat: chat.kind === "bot", since: seq, ...(looking ? {} : { looking: false }),
    }).then((answer) => {
      const fresh = readLines(answer);
      if (!fresh || !this.stillOpen(id) || mine !== this.generation) return;
      this.set({ lines: mergeArrived(this.state.lines ?? [], fresh) });
      if (looking) this.owner.onRead(id);
    }, () => {});
  }

  // What a change for this chat asks of the pane.
  private changed(payload: unknown): void {
    const change = readChange(payload);
    if (change.chatId === undefined) return this.load();
    if (change.chatId !== this.chatId) return;
    // Read marks change nothing a line shows.
    if (change.read) return;
    const { line } = change;
    const { lines, chat, looking } = this.state;
    if (!line || !lines) return this.load();
    if (lines.some((shown) => shown.seq === line.seq)) return;
    // Drawn now, it would stand beside its own pending bubble until the send answers.
    if (line.mine && this.sending.has(this.chatId)) {
      this.held.push(line);
      return;
    }
    // Someone else's line wants their name in a group and a read mark when looked at.
    if (!line.mine && (chat?.kind === "group" || looking)) return this.loadFrom(line.seq);
    this.set({ lines: mergeArrived(lines, [line]) });
  }

  // One busy action at a time; an answer for another chat is dropped.
  private act(run: () => Promise<unknown>, then?: (answer: unknown) => void, always?: () => void): void {
    const id = this.chatId;
    this.set({ busy: true, actionError: "" });
    run().then((answer) => this.stillOpen(id) && then?.(answer), (failure) => this.stillOpen(id) && this.refused(failure))
      .finally(() => {
        this.set({ busy: false });
        if (this.stillOpen(id)) always?.();
      });
  }
  private refused(failure: unknown): void {
    this.set({ actionError: this.wording(failure) });
  }

  // The composer.
  type(next: string): void {
    const { draft, mentions, editing, chat, mentionable } = this.state;
    const id = this.chatId;
    this.set({ mentions: keepMentions(draft, next, mentions), draft: next });
    const now = this.now();
    if (!editing && next.trim() && typingDue(this.outlives.lastTyping(id), now)) {
      this.outlives.markTyping(id, now);
      this.invoke("velk_chat_typing", { chatId: id }).catch(() => {});
    }
    if (chat?.kind === "group" && !mentionable && typedMention(next))
      this.invoke("velk_chat_members", { chatId: id }).then((list) => this.stillOpen(id) && this.set({ mentionable: readMembers(list) }), () => {});
  }
  // The mention being typed, when the chat is a group and no edit is open.
  typed(): { at: number; word: string } | undefined {
    const { chat, editing, draft } = this.state;
    return chat?.kind === "group" && !editing ? typedMention(draft) : undefined;
  }
  choose(suggestion: Suggestion): void {
    const typed = this.typed();
    if (!typed) return;
    const { draft, mentions } = this.state;
    const chosen = chooseSuggestion(draft, typed.at, suggestion);
    this.set({ mentions: [...keepMentions(draft, chosen.text, mentions), chosen.mention], draft: chosen.text });
  }

  // Sends the draft, or saves the edit; false when there was nothing to do.
  send(): boolean {
    const { busy, draft, editing, replyTo, mentions } = this.state;
    if (busy || !draft.trim()) return false;
    const chatId = this.chatId;
    if (editing) {
      const seq = editing.seq;
      this.act(() => this.invoke("velk_chat_edit", { chatId, seq, text: draft }), () => {
        this.set({ editing: undefined, draft: "", mentions: [] });
        this.load();
      });
      return true;
    }
    this.deliver({ id: this.newId(), chatId, text: draft, replyTo: replyTo?.seq, mentions, failed: false });
    this.set({ draft: "", mentions: [], replyTo: undefined });
    return true;
  }
  resend(message: Pending): void {
    this.deliver(message);
  }
  private deliver(message: Pending): void {
    const { chatId } = message;
    this.outlives.putPending({ ...message, failed: false });
    this.sending.set(chatId, (this.sending.get(chatId) ?? 0) + 1);
    this.invoke("velk_chat_send", sendArgs(message)).then((answer) => {
      this.outlives.dropPending(message.id);
      const line = readOneLine(answer);
      this.sent(chatId, line ? [line] : []);
      // A reply's quote is worded by the core.
      if (line && message.replyTo !== undefined && this.stillOpen(chatId)) this.load();
    }, () => {
      this.outlives.putPending({ ...message, failed: true });
      this.sent(chatId, []);
    });
  }
  // Once the chat's last send answered, its lines and the held ones are drawn.
  private sent(chatId: string, answered: Line[]): void {
    const left = (this.sending.get(chatId) ?? 1) - 1;
    if (left > 0) this.sending.set(chatId, left);
    else this.sending.delete(chatId);
    if (!this.stillOpen(chatId)) return;
    const shown = this.state.lines;
    let lines = answered.reduce((all, line) => appendUnlessThere(all, line), shown ?? []);
    if (left === 0 && this.held.length) {
      lines = mergeArrived(lines, this.held);
      this.held = [];
    }
    if (lines !== shown && (shown || answered.length)) this.set({ lines });
  }

  startReply(line: Line): void {
    this.set({ editing: undefined, replyTo: line });
  }
  startEdit(line: Line): void {
    this.set({ replyTo: undefined, editing: line, draft: line.text, mentions: [] });
  }
  cancelBanner(): void {
    if (this.state.editing) this.set({ editing: undefined, draft: "" });
    else this.set({ replyTo: undefined });
  }

  // Actions on a line.
  togglePicker(seq: number): void {
    this.set({ picker: this.state.picker === seq ? undefined : seq });
  }
  askDelete(seq: number | undefined): void {
    this.set({ deleting: seq });
  }
  react(line: Line, emoji: string): void {
    const chatId = this.chatId;
    const mine = line.reactions.some((r) => r.emoji === emoji && r.mine);
    this.act(() => this.invoke("velk_chat_react", { chatId, seq: line.seq, emoji: mine ? "" : emoji }), undefined, () => {
      this.set({ picker: undefined });
      this.load();
    });
  }
  remove(seq: number): void {
    const chatId = this.chatId;
    this.act(() => this.invoke("velk_chat_delete", { chatId, seq }), undefined, () => {
      this.set({ deleting: undefined });
      this.load();
    });
  }
  tap(line: Line, button: { label: string; data: string }): void {
    const chatId = this.chatId;
    this.act(() => this.invoke("velk_chat_tap", { chatId, seq: line.seq, label: button.label, data: button.data }), (answer) => {
      const sent = readOneLine(answer);
      const shown = this.state.lines;
      if (!sent || !shown || shown.some((l) => l.seq === sent.seq)) return;
      this.set({ lines: [...shown.map((l) => (l.seq === line.seq ? { ...l, tapped: button.label } : l)), sent] });
    });
  }
  // A presence-checked approval asks for the master password once, then tries again.
  decide(approvalId: string, approve: boolean): void {
    const chatId = this.chatId;
    this.act(async () => {
      const ask = () => this.invoke("velk_chat_decide", { chatId, approvalId, approve });
      try {
        return await ask();
      } catch (failure) {
        if (failureText(failure) !== STEP_UP_REQUIRED) throw failure;
        if ((await this.steps.ask("app")) !== "password") return null;
        return ask();
      }
    }, undefined, () => this.load());
  }
  save(seq: number): void {
    const id = this.chatId;
    this.set({ saving: seq, actionError: "" });
    savedSomewhere((folder) => this.invoke("velk_chat_save", folder ? { chatId: id, seq, folder } : { chatId: id, seq }), this.pickFolder)
      .then((path) => {
        if (path !== null && this.stillOpen(id)) this.set({ saved: new Map(this.state.saved).set(seq, String(path)) });
      }, (failure) => this.stillOpen(id) && this.refused(failure))
      .finally(() => this.set({ saving: undefined }));
  }
  async sendFile(): Promise<void> {
    this.set({ actionError: "" });
    const id = this.chatId;
    const picked = await this.pickFile();
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== "string" || !path || !this.stillOpen(id)) return;
    this.act(() => this.invoke("velk_chat_send_file", { chatId: id, path }), (answer) => {
      const line = readOneLine(answer);
      if (line) this.set({ lines: this.state.lines ? appendUnlessThere(this.state.lines, line) : [line] });
    });
  }

  // The chat's place in the list.
  listing(what: "pin" | "mute" | "archive", on: boolean): void {
    const chat = this.state.chat;
    if (!chat) return;
    const id = chat.chat_id;
    this.set({ busy: true, actionError: "" });
    this.invoke("velk_chat_listing", { chatId: id, what, on }).then(() => {
      if (this.stillOpen(id)) {
        if (what === "archive") this.owner.onClose();
        else this.owner.onChatChange({ ...chat, [what === "pin" ? "pinned" : "muted"]: on });
      }
      this.owner.onListChanged();
    }, (failure) => this.stillOpen(id) && this.refused(failure)).finally(() => this.set({ busy: false }));
  }

  // A group's members.
  myRole(): string {
    const { mentionable, members } = this.state;
    return (mentionable ?? members)?.find((m) => m.me)?.role ?? "member";
  }
  toggleMembers(): void {
    if (this.state.members) {
      this.set({ members: undefined, leaving: false });
      return;
    }
    const id = this.chatId;
    this.set({ actionError: "" });
    this.invoke("velk_chat_members", { chatId: id }).then((list) => this.stillOpen(id) && this.set({ members: readMembers(list) }),
      (failure) => this.stillOpen(id) && this.refused(failure));
  }
  private afterMembers(closeAddable: boolean): void {
    const id = this.chatId;
    if (closeAddable) this.set({ addable: undefined });
    this.invoke("velk_chat_members", { chatId: id }).then((list) => this.stillOpen(id) && this.set({ members: readMembers(list) }),
      (failure) => this.refused(failure));
    this.load();
  }
  setAdmin(member: Member): void {
    const chatId = this.chatId;
    this.act(() => this.invoke("velk_chat_set_admin", { chatId, accountId: member.account_id, admin: member.admin_change === "make-admin" }),
      () => this.afterMembers(false));
  }
  askRemove(accountId: string | undefined): void {
    this.set({ removing: accountId });
  }
  removeMember(accountId: string): void {
    const chatId = this.chatId;
    this.act(() => this.invoke("velk_chat_remove_member", { chatId, accountId }), () => this.afterMembers(true),
      () => this.set({ removing: undefined }));
  }
  addMember(accountId: string): void {
    const chatId = this.chatId;
    this.act(() => this.invoke("velk_chat_add_member", { chatId, accountId }), () => this.afterMembers(true),
      () => this.set({ removing: undefined }));
  }
  toggleAddable(): void {
    if (this.state.addable) {
      this.set({ addable: undefined });
      return;
    }
    const id = this.chatId;
    this.invoke("velk_chat_addable", { chatId: id }).then((list) => this.stillOpen(id) && this.set({ addable: readPersons(list) }),
      (failure) => this.stillOpen(id) && this.refused(failure));
  }
  editName(renameText: string | undefined): void {
    this.set({ renameText });
  }
  rename(): void {
    const chat = this.state.chat;
    if (!chat) return;
    const id = chat.chat_id;
    const title = this.state.renameText ?? "";
    this.set({ busy: true, actionError: "" });
    this.invoke("velk_chat_rename_group", { chatId: id, title }).then((name) => {
      if (this.stillOpen(id)) {
        this.owner.onChatChange({ ...chat, name: String(name) });
        this.set({ renameText: undefined });
        this.load();
      }
      this.owner.onListChanged();
    }, (failure) => this.stillOpen(id) && this.refused(failure)).finally(() => this.set({ busy: false }));
  }
  askLeave(leaving: boolean): void {
    this.set({ leaving });
  }
  leave(): void {
    const id = this.chatId;
    this.set({ busy: true, actionError: "" });
    this.invoke("velk_chat_leave", { chatId: id }).then(() => {
      if (this.stillOpen(id)) this.owner.onClose();
      this.owner.onListChanged();
    }, (failure) => this.stillOpen(id) && this.refused(failure)).finally(() => this.set({ busy: false, leaving: false }));
  }

  private set(change: Partial<PaneState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...change };
    this.changedNow();
  }
  private changedNow(): void {
    for (const watcher of [...this.watchers]) watcher();
  }
}
