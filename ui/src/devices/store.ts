// The devices view's state and its talk with the core, apart from drawing:
// the account's devices (the kept copy until the core answers), signing one
// out, and the devices chat with its pending messages, its read mark and the
// files that landed or were saved. The view stays mounted; answers that
// arrive after it was closed are dropped.
import { invoke as bridgeInvoke, shell, subscribe as bridgeSubscribe, type Release } from "../bridge";
import { highest, highestNotMine, merge, pickDevice } from "../deviceChat";
import { pickFolder, savedSomewhere, type PickFolder } from "../saveFolder";
import { newSearchId } from "../searches";
import { word } from "../wording";
import {
  markPending, readDevices, readMessage, readMessages, sendable, withoutPending, withPending,
  type AccountDevice, type ChatMessage, type Pending,
} from "./rules";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
type Subscribe = (event: string, listener: (payload: unknown) => void) => Release;

export interface DevicesDeps {
  invoke?: Invoke;
  subscribe?: Subscribe;
  pickFile?: () => Promise<unknown>;
  // Where to save when the core knows no Downloads folder.
  pickFolder?: PickFolder;
  newId?: () => string;
  wording?: (failure: unknown) => string;
}

export interface DevicesState {
  devices: AccountDevice[] | null;
  asked: string | null;
  confirming: string | null;
  status: string;
  messages: ChatMessage[] | null;
  pending: Pending[];
  typed: string;
  chosen: string | null;
  chatId: string;
  paths: Record<number, string>;
  sendingFile: boolean;
  error: string;
}

export class DevicesStore {
  private state: DevicesState = {
    devices: null, asked: null, confirming: null, status: "", messages: null, pending: [], typed: "", chosen: null,
    chatId: "", paths: {}, sendingFile: false, error: "",
  };
  private readonly watchers = new Set<() => void>();
  private readonly invoke: Invoke;
  private readonly pickFile: () => Promise<unknown>;
  private readonly pickFolder: PickFolder;
  private readonly newId: () => string;
  private readonly wording: (failure: unknown) => string;
  private readonly releases: Release[];
  private devicesArrived = false;
  private historyArrived = false;
  private chatStarted = false;
  private active = false;
  private seenSent = 0;
  private closed = false;

  constructor(deps: DevicesDeps = {}) {
    this.invoke = deps.invoke ?? bridgeInvoke;
    this.pickFile = deps.pickFile ?? (() => shell.open({ multiple: false, directory: false }));
    this.pickFolder = deps.pickFolder ?? pickFolder;
    this.newId = deps.newId ?? (() => newSearchId());
    this.wording = deps.wording ?? word;
    const subscribe = deps.subscribe ?? bridgeSubscribe;
    this.releases = [
      subscribe("velk-chat-changed", (payload) => {
        if (this.isOurChat(payload)) this.refresh();
      }),
      subscribe("velk-chat-landed", (payload) => {
        const { seq, path } = (payload ?? {}) as { seq?: unknown; path?: unknown };
        if (this.isOurChat(payload) && typeof seq === "number" && typeof path === "string") this.record(seq, path);
      }),
    ];
  }

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  close(): void {
    this.closed = true;
    for (const release of this.releases) release();
    this.watchers.clear();
  }

  // The view is shown (true) or hidden (false).
  setActive(active: boolean): void {
    this.active = active;
    if (!active) return;
    this.seenSent = 0;
    this.loadDevices();
    this.markSeen();
  }

  // The device a row or another view asked for; the chosen target goes with it.
  ask(deviceId: string): void {
    this.set({ asked: deviceId, chosen: null });
  }

  askSignOut(deviceId: string | null): void {
    this.set({ confirming: deviceId });
  }

  async signOut(device: AccountDevice): Promise<void> {
    this.set({ status: "", confirming: null });
    try {
      if (device.current) await this.invoke("velk_chat_sign_out");
      else {
        await this.invoke("velk_chat_sign_out_device", { deviceId: device.device_id });
        this.loadDevices();
      }
    } catch (failure) {
      this.set({ status: this.wording(failure) });
    }
  }

  thisDevice(): string {
    return this.state.devices?.find((device) => device.current)?.device_id ?? "";
  }

  // Whom the next message goes to: the person's choice, else the default rule.
  target(): string {
    const { chosen, messages, devices, asked } = this.state;
    return chosen ?? pickDevice(messages ?? [], devices ?? [], asked ?? undefined);
  }

  choose(target: string): void {
    this.set({ chosen: target });
  }

  type(typed: string): void {
    this.set({ typed });
  }

  // The chat is loaded once, when it is first shown.
  startChat(): void {
    if (this.chatStarted) return;
    this.chatStarted = true;
    this.invoke("velk_chat_kept", { key: "devices:chat" }).then((kept) => {
      const messages = readMessages(kept);
      if (messages && !this.historyArrived && !this.state.messages?.length) this.set({ messages });
    }, () => undefined);
    this.fullLoad();
    this.invoke("velk_devices_chat").then((chatId) => {
      if (typeof chatId === "string") this.set({ chatId });
    }, () => undefined);
  }

  sendText(): void {
    const text = sendable(this.state.typed);
    if (!text) return;
    const pending = { id: this.newId(), text, to: this.target(), failed: false };
    this.set({ pending: withPending(this.state.pending, pending), typed: "", error: "" });
    void this.deliver(pending);
  }

  resend(id: string): void {
    const pending = this.state.pending.find((entry) => entry.id === id);
    if (!pending || !pending.failed) return;
    this.set({ pending: markPending(this.state.pending, id, false) });
    void this.deliver({ ...pending, failed: false });
  }

  async sendFile(): Promise<void> {
    if (this.state.sendingFile) return;
    const chosen = await this.pickFile().catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== "string" || !path) return;
    const to = this.target();
    this.set({ sendingFile: true, error: "" });
    try {
      this.mergeSent(await this.invoke("velk_device_send_file", { deviceId: to, path }), to);
    } catch (failure) {
      this.set({ error: this.wording(failure) });
    }
    this.set({ sendingFile: false });
  }

  // A received attachment: its landed or saved path, else saved now; then shown in the file manager.
  async save(seq: number): Promise<void> {
    const { chatId } = this.state;
    if (!chatId) return;
    try {
      let path = this.state.paths[seq];
      if (!path) {
        const saved = await savedSomewhere(
          (folder) => this.invoke("velk_chat_save", folder ? { chatId, seq, folder } : { chatId, seq }), this.pickFolder);
        if (typeof saved !== "string" || !saved) return;
        path = saved;
        this.record(seq, path);
      }
      await this.invoke("show_in_finder", { path });
    } catch (failure) {
      this.set({ error: this.wording(failure) });
    }
  }

  private async deliver(pending: Pending): Promise<void> {
    try {
      const sent = await this.invoke("velk_device_send", { deviceId: pending.to, text: pending.text, clientMsgId: pending.id });
      this.set({ pending: withoutPending(this.state.pending, pending.id) });
      this.mergeSent(sent, pending.to);
    } catch {
      this.set({ pending: markPending(this.state.pending, pending.id, true) });
    }
  }

  private mergeSent(sent: unknown, to: string): void {
    const line = readMessage(sent);
    if (!line) return;
    const message = { ...line, by: this.thisDevice(), to, addressed: true };
    this.set({ messages: merge(this.state.messages ?? [], [message]) });
  }

  private loadDevices(): void {
    this.invoke("velk_chat_kept", { key: "devices" }).then((kept) => {
      const devices = readDevices(kept);
      if (devices && !this.devicesArrived && this.state.devices === null) this.set({ devices });
    }, () => undefined);
    this.invoke("velk_chat_devices").then((answer) => {
      const devices = readDevices(answer);
      if (!devices) return;
      this.devicesArrived = true;
      this.set({ devices });
    }, () => undefined);
  }

  private fullLoad(): void {
    this.invoke("velk_devices_history").then((answer) => {
      const messages = readMessages(answer);
      if (!messages) return;
      this.historyArrived = true;
      this.set({ messages });
    }, (failure) => {
      this.set({ messages: this.state.messages ?? [], error: this.wording(failure) });
    });
  }

  private refresh(): void {
    const since = highest(this.state.messages ?? []);
    if (since <= 0) {
      this.fullLoad();
      return;
    }
    this.invoke("velk_devices_history", { since }).then((answer) => {
      const fresh = readMessages(answer);
      if (fresh) this.set({ messages: merge(this.state.messages ?? [], fresh) });
    }, () => undefined);
  }

  private record(seq: number, path: string): void {
    this.set({ paths: { ...this.state.paths, [seq]: path } });
  }

  private isOurChat(payload: unknown): boolean {
    const chatId = (payload as { chat_id?: unknown } | null)?.chat_id;
    return Boolean(this.state.chatId) && chatId === this.state.chatId;
  }

  private markSeen(): void {
    const seq = highestNotMine(this.state.messages ?? []);
    if (!this.active || seq <= this.seenSent) return;
    this.seenSent = seq;
    this.invoke("velk_devices_seen", { seq }).catch(() => undefined);
  }

  private set(change: Partial<DevicesState>): void {
    if (this.closed) return;
    const before = this.state;
    this.state = { ...before, ...change };
    if (this.state.messages !== before.messages) this.markSeen();
    for (const watcher of [...this.watchers]) watcher();
  }
}
