// The mail view's data and its talk with the core, apart from drawing: the
// preset asked for as the address is typed, and one account's mailbox (its
// pages, the minute refresh, the open message). An answer that comes back
// after a newer question was asked is dropped.
import { REFRESH_MS, PAGE, mergeNewest, moreAvailable, readLines, readMessage, readPreset, type Line, type Message, type Preset } from "./rules";

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

class Watched<S> {
  private listeners = new Set<() => void>();
  constructor(protected state: S) {}
  watch = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  snapshot = () => this.state;
  protected set(change: Partial<S>) {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }
}

export interface PresetState { address: string; preset: Preset | null }

export class PresetLookup extends Watched<PresetState> {
  constructor(private readonly invoke: Invoke) {
    super({ address: "", preset: null });
  }

  // Without an at sign nothing is asked and the preset goes.
  async typed(address: string) {
    this.set({ address, preset: null });
    if (!address.includes("@")) return;
    const answer = await this.invoke("mail_servers", { address }).catch(() => null);
    if (this.state.address === address) this.set({ preset: readPreset(answer) });
  }
}

export interface MailboxState {
  lines: Line[] | null;  // null until the first answer
  more: boolean;
  openPath: string | null;
  message: Message | null;
}

export class MailboxStore extends Watched<MailboxState> {
  constructor(private readonly address: string, private readonly invoke: Invoke) {
    super({ lines: null, more: false, openPath: null, message: null });
  }

  // The first page, then every minute the newest merged in, older pages kept.
  start(every = REFRESH_MS): () => void {
    void this.load();
    const timer = setInterval(() => void this.load(), every);
    return () => clearInterval(timer);
  }

  async load() {
    try {
      const page = readLines(await this.invoke("mail_messages", { address: this.address, offset: 0, limit: PAGE }));
      this.set(this.state.lines === null ? { lines: page, more: moreAvailable(page) } : { lines: mergeNewest(this.state.lines ?? [], page) });
    } catch {
      if (this.state.lines === null) this.set({ lines: [] });
    }
  }

  async older() {
    const shown = this.state.lines ?? [];
    try {
      const page = readLines(await this.invoke("mail_messages", { address: this.address, offset: shown.length, limit: PAGE }));
      this.set({ lines: [...(this.state.lines ?? []), ...page], more: moreAvailable(page) });
    } catch {
      // A refused older page changes nothing.
    }
  }

  async open(path: string) {
    this.set({ openPath: path });
    let message: Message | null = null;
    try {
      message = readMessage(await this.invoke("mail_message", { path }));
    } catch {
      message = null;
    }
    if (this.state.openPath === path) this.set({ message });
  }

  // After a send: the open message goes and the newest page is merged in.
  sent() {
    this.set({ message: null, openPath: null });
    void this.load();
  }
}
